// The Python class Index: one shared pointer to its engine.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "index/core/index.h"

namespace kavrel {

PyTypeObject* index_type();
// A new Index object holding `engine`.
PyObject* wrap_engine(std::shared_ptr<IndexAPI> engine);

// Copies of the stored items of `ids` (ascending, filler slots and slots stored
// at or after `epoch` skipped), each with a Python reference of its own: every
// store reports its references to the collector, so no two stores may share
// one. Requires the GIL.
std::vector<StoredItem> owned_items_of(const RwLock<ItemStore>& items, const Bitmap& ids,
                                       uint64_t epoch = kEveryStoredObject);

}  // namespace kavrel
