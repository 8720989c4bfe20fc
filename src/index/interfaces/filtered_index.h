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

// The objects of `view` that its engine still has as members (an object may
// stay indexed, and stored, as reachable after it left), in ascending
// identifier order. Needs the GIL; returns a new list.
PyObject* collect_objects(const ViewParts& view);

}  // namespace kavrel
