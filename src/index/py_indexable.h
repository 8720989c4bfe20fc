// The Python class Indexable.
//
// Instances are the interpreter's object header followed by IndexableData.
// Plain Indexable instances come from a free list of 512 slots; derived classes
// are allocated by the interpreter (and get their own instance dictionary, which
// attribute assignments never write).
#pragma once

#include <Python.h>

#include "index/indexable.h"

namespace kavrel {

struct IndexableObject {
  PyObject_HEAD IndexableData data;
};

// The class object, created on first use (GIL held). FatalError "failed to
// create type object for Indexable" after printing the Python error on failure.
PyTypeObject* indexable_type();
bool is_indexable(PyObject* obj);
inline IndexableData& indexable_data(PyObject* obj) {
  return reinterpret_cast<IndexableObject*>(obj)->data;
}

// Creates the placeholder objects (filler item) once. Requires the GIL.
void ensure_placeholders();

}  // namespace kavrel
