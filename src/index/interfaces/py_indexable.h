// The Python class Indexable.
//
// Instances are the interpreter's object header followed by IndexableData.
// Plain Indexable instances come from a free list of 512 slots; derived classes
// are allocated by the interpreter (and get their own instance dictionary, which
// attribute assignments never write).
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "index/core/objects/indexable.h"
#include "index/interfaces/indexable_object.h"
#include "python/ref.h"

namespace kavrel {

bool is_indexable(PyObject* obj);

// The attributes of the instance `self`, in map order: each one's identifier
// and a new reference to its value as an attribute read returns it. Requires
// the GIL; FatalError when the map is poisoned, std::bad_alloc, and what
// conversion raises (PyErrSet).
std::vector<std::pair<uint32_t, py::Ref>> attribute_values(PyObject* self);

// After fork() in the child, once the locks are reset: the attribute maps
// take the values of the large assignments that other threads had carried
// into the engines but not yet into the maps (index/core/objects/pending_assignments.h).
// References released meanwhile are queued.
void finish_pending_in_forked_child() noexcept;

}  // namespace kavrel
