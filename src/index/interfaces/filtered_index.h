// The Python class FilteredIndex: a narrowed view sharing its engine's value
// indexes and object store, with a fixed identifier set of its own.
#pragma once

#include <Python.h>

#include "index/core/index.h"

namespace kavrel {

PyTypeObject* filtered_index_type();
// A new view of `parts`, made from the Index `source` or from another view:
// the view keeps the Index whose engine it reads alive.
PyObject* wrap_view(ViewParts parts, PyObject* source);

// A new list of the stored objects of `ids`, ascending; filler slots and slots
// stored at or after `epoch` skipped.
PyObject* collect_objects(const RwLock<ItemStore>& items, const Bitmap& ids,
                          uint64_t epoch = kEveryStoredObject);

}  // namespace kavrel
