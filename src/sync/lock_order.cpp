// Lock-rank and GIL checks of debug builds (see lock_order.h).
#include "sync/lock_order.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "sync/fatal_error.h"

namespace kavrel::lock_checks {

namespace {

// Ranks this thread holds, in acquisition order. Guards may be released out of
// order (a guard unlocked early), so a release forgets the last entry of its
// rank wherever it is.
std::vector<uint32_t>& held() {
  thread_local std::vector<uint32_t> ranks;
  return ranks;
}

std::atomic<bool (*)()> g_gil_probe{nullptr};

std::string ranks_text() {
  std::string out;
  for (uint32_t r : held()) out += (out.empty() ? "" : ", ") + std::to_string(r);
  return out;
}

}  // namespace

void before_acquire(uint32_t rank, bool shared) {
  if (rank == 0) return;
  const std::vector<uint32_t>& ranks = held();
  if (ranks.empty()) return;
  const uint32_t top = *std::max_element(ranks.begin(), ranks.end());
  if (rank > top) return;
  // Union reads the other engine's part of the rank it writes; only the holder
  // of the mutation lock does that.
  const bool mutation_held =
      std::find(ranks.begin(), ranks.end(), rank_of(LockRank::Mutation)) != ranks.end();
  if (rank == top && shared && mutation_held) return;
  fatal("lock order violated: taking a lock of rank " + std::to_string(rank) +
        " while holding ranks [" + ranks_text() + "] (see sync/lock_order.h)");
}

void acquired(uint32_t rank) noexcept {
  if (rank == 0) return;
  try {
    held().push_back(rank);
  } catch (...) {
    // Without memory the lock goes unrecorded: later checks see less.
  }
}

void released(uint32_t rank) noexcept {
  if (rank == 0) return;
  std::vector<uint32_t>& ranks = held();
  for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
    if (*it == rank) {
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
