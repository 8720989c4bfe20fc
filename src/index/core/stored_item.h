// StoredItem: one slot of an engine's object store.
//
// `python_handle` keeps the Python object alive while the engine holds it;
// `owned_handle` is a non-owning copy of its native part, held inline. A slot
// holds an object exactly when `owned_handle` is not empty.
#pragma once

#include <cstdint>
#include <memory>

#include "index/indexable.h"
#include "index/object_ref.h"

namespace kavrel {

// Where an Indexable instance keeps its native part, counted in bytes from the
// object's address (the binding layer's layout, indexable_object.h). Set once,
// before any engine stores an object (ensure_placeholders()); stores find a
// stored object's part through it.
void set_native_part_offset(size_t offset) noexcept;
extern size_t g_native_part_offset;
inline const IndexableData& native_part(const py::RawObject* obj) {
  return *reinterpret_cast<const IndexableData*>(reinterpret_cast<const char*>(obj) +
                                                 g_native_part_offset);
}

struct StoredItem {
  py::SharedPyRef python_handle;
  UnownedPart owned_handle;
  // The store serial (next_store_serial) of the moment this slot received its
  // object; set by the engine that stores it.
  uint64_t stored_at = 0;

  bool is_filler() const;
  uint32_t id() const { return owned_handle->id; }
};

// The filler item: the placeholders DEFAULT_PY_INDEXABLE_ARC and
// DEFAULT_INDEXABLE_ARC. Set up by ensure_placeholders() (binding layer, with
// the GIL) before any engine exists; FatalError if used before.
const StoredItem& filler_item();
// The two halves of the filler item.
inline const UnownedPart& DEFAULT_INDEXABLE_ARC() {
  return filler_item().owned_handle;
}
inline const py::SharedPyRef& DEFAULT_PY_INDEXABLE_ARC() {
  return filler_item().python_handle;
}
void set_filler_item(StoredItem item);

// A process-wide, strictly increasing serial. Taken for a slot before its
// identifier enters the engine's `ids`, so a view that sees the identifier has
// a later epoch than the slot.
uint64_t next_store_serial();
// The serial the next slot will take: a view's epoch.
uint64_t current_store_serial();

}  // namespace kavrel
