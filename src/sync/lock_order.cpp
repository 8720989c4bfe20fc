// Lock-rank and GIL checks of debug builds (see lock_order.h).
#include "sync/lock_order.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "sync/fatal_error.h"

namespace kavrel::lock_checks {

namespace {

struct Held {
  uint32_t rank;
  bool shared;
};

// Locks this thread holds, in acquisition order. Guards may be released out of
// order (a guard unlocked early), so a release forgets the last entry of its
// rank wherever it is.
std::vector<Held>& held() {
  thread_local std::vector<Held> ranks;
  return ranks;
}

bool holds(uint32_t rank, bool exclusive) {
  for (const Held& h : held())
    if (h.rank == rank && (!exclusive || !h.shared)) return true;
  return false;
}

// The engine level of a value-index part's rank, or -1 for any other rank.
int64_t value_part_level(uint32_t rank) {
  if (rank < kEngineBase || rank >= rank_of(LockRank::ObjectAttributes)) return -1;
  const uint32_t part = (rank - kEngineBase) % kLevelStride;
  if (part < static_cast<uint32_t>(LockRank::VPositional)) return -1;
  return (rank - kEngineBase) / kLevelStride;
}

std::atomic<bool (*)()> g_gil_probe{nullptr};

std::string ranks_text() {
  std::string out;
  for (const Held& h : held()) out += (out.empty() ? "" : ", ") + std::to_string(h.rank);
  return out;
}

}  // namespace

void before_acquire(uint32_t rank, bool /*shared*/) {
  if (rank == 0) return;
  const std::vector<Held>& ranks = held();
  if (ranks.empty()) return;
  uint32_t top = 0;
  for (const Held& h : ranks) top = std::max(top, h.rank);
  if (rank > top) return;
  // The two exceptions of the table.
  const int64_t level = value_part_level(rank);
  if (level >= 0 && holds(engine_rank(LockRank::EngineMaps, static_cast<uint32_t>(level)), true))
    return;
  if (rank == top && holds(rank_of(LockRank::Mutation), true)) return;
  fatal("lock order violated: taking a lock of rank " + std::to_string(rank) +
        " while holding ranks [" + ranks_text() + "] (see sync/lock_order.h)");
}

void acquired(uint32_t rank, bool shared) noexcept {
  if (rank == 0) return;
  try {
    held().push_back(Held{rank, shared});
  } catch (...) {
    // Without memory the lock goes unrecorded: later checks see less.
  }
}

void released(uint32_t rank) noexcept {
  if (rank == 0) return;
  std::vector<Held>& ranks = held();
  for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
    if (it->rank == rank) {
      ranks.erase(std::next(it).base());
      return;
    }
  }
}

void require_no_locks(const char* what) {
  if (held().empty()) return;
  fatal(std::string(what) + " while holding locks of ranks [" + ranks_text() +
        "] (see sync/lock_order.h)");
}

void require_gil_released(const char* what) {
  bool (*probe)() = g_gil_probe.load();
  if (probe && probe()) fatal(std::string(what) + " with the GIL held");
}

void set_gil_probe(bool (*holds_gil)()) noexcept {
  g_gil_probe.store(holds_gil);
}

size_t held_count() noexcept {
  return held().size();
}

}  // namespace kavrel::lock_checks
