// The memory layout of an Indexable instance (the interpreter's object header
// followed by IndexableData and the read view of its attributes) and the class
// object. Code that only recognises instances and reads their native part
// (value classification) needs this, not the rest of the class (py_indexable.h).
#pragma once

#include <Python.h>

#include <cstdint>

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
// Defined with the class, in py_indexable.cpp.
PyTypeObject* indexable_type();

// The native part of `obj`, an instance of Indexable or of a class derived from it.
inline IndexableData& indexable_data(PyObject* obj) {
  return reinterpret_cast<IndexableObject*>(obj)->data;
}

}  // namespace kavrel
