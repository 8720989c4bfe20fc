// The memory layout of an Indexable instance (the interpreter's object header
// followed by IndexableData and the read view of its attributes) and the class
// object. Code that only recognises instances and reads their native part
// (value classification) needs this, not the rest of the class (py_indexable.h).
#pragma once

#include <Python.h>

#include <cstdint>

#include "index/core/objects/indexable.h"

namespace kavrel {

// Where attribute reads find an object's attribute map without visiting the
// shared block that holds the map: a copy of its entry pointer (the map's
// header, with its size and position table, sits in front of the entries, see
// AttributeMap::find_in), which every writer of the map (all of them hold the
// GIL) renews after each change. Unless `view_direct`, readers go to the map
// itself: a change to it is under way or failed (the map then reports its
// poison). `view_untracked` tells, while `view_direct`, that no entry of the
// view holds an object the garbage collector tracks, so that traversal need
// not read the entries at all (they sit in another block, a cache miss per
// object). The flags sit in the tail padding of `data`, so that the instance
// with its dictionary and weak-reference slots fits the allocator's 80-byte
// class: whoever constructs `data` in place (which may write that padding)
// renews the view afterwards (refresh_view).
struct IndexableObject {
  PyObject_HEAD const AttributeEntry* view_entries;  // read and written only with the GIL
  [[no_unique_address]] IndexableData data;
  bool view_direct;
  bool view_untracked;
};
static_assert(sizeof(IndexableObject) == sizeof(PyObject) + 8 + sizeof(IndexableData),
              "the view's flags no longer fit the native part's padding");

// The class object, created on first use (GIL held). FatalError "failed to
// create type object for Indexable" after printing the Python error on failure.
// Defined with the class, in py_indexable.cpp.
PyTypeObject* indexable_type();

// The native part of `obj`, an instance of Indexable or of a class derived from it.
inline IndexableData& indexable_data(PyObject* obj) {
  return reinterpret_cast<IndexableObject*>(obj)->data;
}

}  // namespace kavrel
