// The Python class Indexable.
//
// Instances are the interpreter's object header followed by IndexableData.
// Plain Indexable instances come from a free list of 512 slots; derived classes
// are allocated by the interpreter (and get their own instance dictionary, which
// attribute assignments never write).
#pragma once

#include <Python.h>

#include "index/indexable.h"
#include "index/indexable_object.h"

namespace kavrel {

bool is_indexable(PyObject* obj);

// Creates the placeholder objects (filler item) once. Requires the GIL.
void ensure_placeholders();

}  // namespace kavrel
