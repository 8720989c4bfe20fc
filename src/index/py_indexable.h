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

// Where attribute reads find a small attribute map's entries without visiting
// the shared block that holds the map: a copy of its entry pointer and count,
// which every writer of the map (all of them hold the GIL) renews after each
// change. Unless `direct`, readers go to the map itself: it has grown past its
// small form, or a change to it is under way or failed (the map then reports
// its poison).
struct AttributeView {
  const AttributeEntry* entries = nullptr;
  uint32_t count = 0;
  bool direct = false;
};

struct IndexableObject {
  PyObject_HEAD IndexableData data;
  AttributeView view;  // read and written only with the GIL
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
