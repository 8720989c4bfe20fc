// Identifier allocator: a free list in front of a non-wrapping atomic counter.
#include "index/core/objects/id_alloc.h"

#include <optional>
#include <string>

#include "sync/fatal_error.h"

namespace kavrel {

std::atomic<uint32_t> GLOBAL_ID_COUNTER{1};

Mutex<std::vector<uint32_t>>& free_id_list() {
  static auto* const free_ids = [] {
    auto* m = new Mutex<std::vector<uint32_t>>();
    m->set_rank(rank_of(LockRank::FreeIds));
    return m;
  }();
  return *free_ids;
}

namespace {

// Allocations left before the test switch fails one; negative: off.
std::atomic<int64_t> g_fail_after{-1};

// Consumes one allocation of the test switch; true when this one must fail.
bool injected_failure() {
  int64_t left = g_fail_after.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) {
      // One failure per setting: what the failed operation gives back can be
      // handed out again.
      g_fail_after.compare_exchange_strong(left, -1);
      return true;
    }
    if (g_fail_after.compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}

// Takes the counter's next value, or nullopt when it is exhausted. Advances
// with a compare-exchange so an exhausted counter stays at 0 and concurrent
// callers can never push it past 2^32 - 1 into a second round of ids.
std::optional<uint32_t> take_from_counter() {
  uint32_t next = GLOBAL_ID_COUNTER.load();
  do {
    if (next == 0) return std::nullopt;
    // next == 2^32 - 1 stores 0: the last id is handed out and the counter is
    // marked exhausted.
  } while (!GLOBAL_ID_COUNTER.compare_exchange_weak(next, next + 1));
  return next;
}

}  // namespace

uint32_t allocate_id() {
  std::optional<uint32_t> id;
  if (!injected_failure()) {
    // The free list and the counter are consulted under one hold of free_id_list(),
    // so "no freed id and counter exhausted" is a single consistent
    // observation rather than a race with a concurrent free_id.
    auto free_ids = free_id_list().lock();
    if (!free_ids->empty()) {
      id = free_ids->back();
      free_ids->pop_back();
    } else {
      id = take_from_counter();
    }
  }  // released before throwing, so the failure cannot poison free_id_list()
  if (!id) {
    throw OverflowFailure("Kavrel identifier space exhausted: " + std::to_string(UINT32_MAX) +
                          " objects are alive");
  }
  return *id;
}

std::vector<uint32_t> allocate_ids(size_t n) {
  std::vector<uint32_t> out;
  try {
    out.reserve(n);
    while (out.size() < n) out.push_back(allocate_id());
  } catch (...) {
    for (uint32_t id : out) free_id(id);
    throw;
  }
  return out;
}

void free_id(uint32_t id) noexcept {
  if (id == 0) return;
  try {
    free_id_list().lock()->push_back(id);
  } catch (...) {
    // The free list could not grow (or free_id_list() is poisoned): the id is
    // lost to reuse, which is safe. Undo paths give identifiers back while
    // memory has run out, and must not fail for it.
  }
}

void free_ids(const Bitmap& ids) noexcept {
  if (ids.is_empty()) return;
  try {
    auto free_list = free_id_list().lock();
    free_list->reserve(free_list->size() + ids.cardinality());
    ids.for_each([&](uint32_t id) {
      if (id != 0) free_list->push_back(id);
    });
  } catch (...) {
    // Only a failed allocation of the free list can land here; the ids are
    // then lost to reuse, which is safe (never handed out twice).
  }
}

namespace test_hooks {

uint32_t set_id_counter_for_tests(uint32_t value) {
  return GLOBAL_ID_COUNTER.exchange(value);
}

void fail_id_alloc_after(int64_t n) {
  g_fail_after.store(n < 0 ? -1 : n);
}

uint64_t live_id_count() {
  auto free_list = free_id_list().lock();
  uint32_t next = GLOBAL_ID_COUNTER.load();
  uint64_t handed_out = next == 0 ? UINT32_MAX : uint64_t(next) - 1;
  return handed_out - free_list->size();
}

}  // namespace test_hooks

}  // namespace kavrel
