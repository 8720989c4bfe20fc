// The ordering and aggregate methods of Index and FilteredIndex: sorted_by,
// count_by, distinct, min and max, read from the value indexes' order
// (core/query/ordering.h) without visiting the objects.
#pragma once

#include <Python.h>

#include <cstdint>

#include "index/core/filtered_index.h"

namespace kavrel {

// The members a method ranges over: an Index's engine (`fixed` null) or a
// view (its own identifier set and epoch), with the engine's parts.
struct OrderingSource {
  const RwLock<QueryMaps>& maps;
  const RwLock<Bitmap>& live;
  const RwLock<ItemStore>& items;
  const Bitmap* fixed;
  uint64_t epoch;
  bool strict;
  const char* type_name;  // "Index" or "FilteredIndex", for messages
};

// The methods' bodies, each under the caller's py::boundary; require the GIL.
// Arguments are in the fast-call convention.
PyObject* ordering_sorted_by(const OrderingSource& source, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* ordering_count_by(const OrderingSource& source, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* ordering_distinct(const OrderingSource& source, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* ordering_extreme(const OrderingSource& source, bool maximum, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames);

// The method table entries and docstrings both classes share.
extern const char* const kSortedByDoc;
extern const char* const kCountByDoc;
extern const char* const kDistinctDoc;
extern const char* const kMinDoc;
extern const char* const kMaxDoc;

}  // namespace kavrel
