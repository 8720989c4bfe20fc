// Assignments whose engine part is done and whose attribute map has not yet
// taken the new value.
//
// An assignment of a large container (or over one) does its engine work
// without the GIL, so that other Python threads run meanwhile: classifying
// the value needs the interpreter, updating the value indexes does not. The
// attribute map, which readers holding the GIL read without a lock, can only
// change with the GIL; and mutation_lock() is never held while waiting for the
// GIL. So the assignment runs in two holds of mutation_lock(): the engines
// first (GIL released), then the map (GIL held). Between the two, the engines
// hold the new value and the map the old one, and the assignment is listed
// here:
//  - every engine writer reads the object's values through the list
//    (IndexableData::read_attributes and its kin under the mutation token),
//    so it sees what the engines hold;
//  - an assignment or deletion of the same object waits until the entry
//    leaves (holding no lock and not the GIL), so changes of one object never
//    interleave;
//  - attribute reads see the old value until the map takes the new one, as
//    if the assignment had not happened yet.
// The list is changed and read only by holders of mutation_lock(); `any()` and
// the generation are atomics, read without it for the waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "index/core/objects/value.h"

namespace kavrel {

struct PendingAssignment {
  void* self = nullptr;  // the Python object, borrowed: the assigning thread holds a reference
  uint32_t object = 0;   // its identifier (engines hold copies of its native part)
  uint32_t attr = 0;
  std::optional<PyValue> value;  // null: a deletion
};

class PendingAssignments {
 public:
  bool any() const noexcept { return count_.load(std::memory_order_relaxed) != 0; }
  // The entry of the object of identifier `object`, null when it has none.
  // Caller holds mutation_lock().
  const PendingAssignment* find(uint32_t object) const noexcept;
  // Caller holds mutation_lock(). add throws std::bad_alloc, listing nothing.
  void add(PendingAssignment* entry);
  void remove(PendingAssignment* entry) noexcept;
  // Changes whenever an entry leaves.
  uint32_t generation() const noexcept { return generation_.load(); }
  // Waits until the generation is no longer `seen`. Holding no lock, without
  // the GIL.
  void wait_for_change(uint32_t seen) const noexcept { generation_.wait(seen); }
  // After fork(): the entries of threads that are gone, taken out.
  std::vector<PendingAssignment*> take_all_in_forked_child() noexcept;

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> generation_{0};
  std::vector<PendingAssignment*> entries_;
};

PendingAssignments& pending_assignments();

}  // namespace kavrel
