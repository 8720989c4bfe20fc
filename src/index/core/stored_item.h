// StoredItem: one slot of an engine's object store.
//
// `python_handle` keeps the Python object alive while the engine holds it;
// `native_part` is a non-owning copy of its native part, held inline. A slot
// holds an object exactly when `native_part` is not empty.
#pragma once

#include <cstdint>
#include <memory>

#include "index/core/objects/indexable.h"
#include "index/core/objects/object_ref.h"

namespace kavrel {

// Where an Indexable instance keeps its native part, counted in bytes from the
// object's address (the binding layer's layout, indexable_object.h). Set once,
// before any engine stores an object (at static initialisation of py_indexable.cpp); stores find a
// stored object's part through it.
void set_native_part_offset(size_t offset) noexcept;
extern size_t g_native_part_offset;
inline const IndexableData& native_part(const py::RawObject* obj) {
  return *reinterpret_cast<const IndexableData*>(reinterpret_cast<const char*>(obj) +
                                                 g_native_part_offset);
}

struct StoredItem {
  py::SharedPyRef python_handle;
  UnownedPart native_part;
  // The store serial (next_store_serial) of the moment this slot received its
  // object; set by the engine that stores it.
  uint64_t stored_at = 0;

  uint32_t id() const { return native_part->id; }
};

// A process-wide, strictly increasing serial. Taken for a slot before its
// identifier enters the engine's `ids`, so a view that sees the identifier has
// a later epoch than the slot.
uint64_t next_store_serial();
// The serial the next slot will take: a view's epoch.
uint64_t current_store_serial();

}  // namespace kavrel
