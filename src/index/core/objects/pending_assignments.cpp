/*
 * Keeps a plain list of borrowed entry pointers, searched linearly, with an atomic count and
 * generation beside it for threads that wait without the lock.
 */
#include "index/core/objects/pending_assignments.h"

#include <algorithm>
#include <new>
#include <utility>

namespace kavrel {

PendingAssignments& pending_assignments() {
  static auto* list = new PendingAssignments();  // lives for the process
  return *list;
}

const PendingAssignment* PendingAssignments::find(uint32_t object) const noexcept {
  for (const PendingAssignment* e : entries_)
    if (e->object == object) return e;
  return nullptr;
}

void PendingAssignments::add(PendingAssignment* entry) {
  entries_.push_back(entry);
  count_.fetch_add(1);
}

void PendingAssignments::remove(PendingAssignment* entry) noexcept {
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  if (it == entries_.end()) return;
  entries_.erase(it);
  count_.fetch_sub(1);
  // Bumped after the erase, so a waiter that read the old generation either wakes or does not
  // block at all.
  generation_.fetch_add(1);
  generation_.notify_all();
}

std::vector<PendingAssignment*> PendingAssignments::take_all_in_forked_child() noexcept {
  std::vector<PendingAssignment*> out;
  out.swap(entries_);
  count_.store(0);
  // No notify is needed: only the forking thread exists in the child.
  generation_.fetch_add(1);
  return out;
}

}  // namespace kavrel
