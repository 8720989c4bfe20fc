// The members of an Index or a FilteredIndex: count, membership, iteration.
//
// An Index's members are its engine's identifier set (`live`). A view's are the
// identifiers of its own fixed set that are still in `live`: objects that left
// the engine after the view was made are neither counted, found nor returned.
// Membership is by identity: the store slot of the object's identifier must
// hold that very object, stored before the view was made (an identifier
// recycled since then names an object the view never held).
//
// All functions require the GIL. Locks are taken in the engine's order (ids,
// then items), for reading, and never held while Python code runs.
#pragma once

#include <Python.h>

#include <memory>

#include "index/core/filtered_index.h"
#include "python/errors.h"
#include "python/gil.h"

namespace kavrel {

// `fixed` is null for an Index, else the view's own identifier set.
struct MemberSet {
  const RwLock<Bitmap>& live;
  const RwLock<ItemStore>& items;
  const Bitmap* fixed;
  // Slots stored at or after this serial are not members (a view's epoch).
  uint64_t epoch = kEveryStoredObject;
};

uint64_t count_members(const MemberSet& set);
// False for anything that is not an Indexable.
bool holds_object(const MemberSet& set, PyObject* obj);

// A new iterator over the members, ascending by identifier. `owner` (borrowed)
// is the Index or the view iterated: the iterator keeps it alive, and with it
// `fixed` unchanged, and reports it to the collector, which finds the objects
// of the shared store through it (an Index reachable only through one of its
// objects stays reachable while its iterator is).
PyObject* iterate_members(std::shared_ptr<const RwLock<Bitmap>> live,
                          std::shared_ptr<const RwLock<ItemStore>> items, PyObject* owner,
                          const Bitmap* fixed, uint64_t epoch = kEveryStoredObject);

// The sq_length and sq_contains slots of a class whose members `MembersOf`
// names; both classes share them so that len() and `in` agree everywhere.
template <MemberSet (*MembersOf)(PyObject*)>
Py_ssize_t members_length(PyObject* self) {
  Py_ssize_t n = -1;  // stays -1, with the error set, if counting fails
  py::boundary_int([&]() -> int {
    n = static_cast<Py_ssize_t>(count_members(MembersOf(self)));
    return 0;
  });
  return n;
}

template <MemberSet (*MembersOf)(PyObject*)>
int members_contains(PyObject* self, PyObject* obj) {
  return py::boundary_int([&]() -> int { return holds_object(MembersOf(self), obj) ? 1 : 0; });
}

// The tp_repr slot of both classes: "<Index of 3 objects>", the count len()
// gives. Every count takes the plural, as "<Indexable with 1 attributes>" does,
// so the text has one form a program can read back.
template <MemberSet (*MembersOf)(PyObject*)>
PyObject* members_repr(PyObject* self) {
  return py::boundary([&]() -> PyObject* {
    const auto n = static_cast<unsigned long long>(count_members(MembersOf(self)));
    return py::check(PyUnicode_FromFormat("<%s of %llu objects>", _PyType_Name(Py_TYPE(self)), n));
  });
}

}  // namespace kavrel
