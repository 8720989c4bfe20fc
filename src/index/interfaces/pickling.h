// Pickling and copying.
//
// Indexable objects travel as their class and attribute values: unpickling
// or copying makes a new object, in no index, whose attributes equal the
// originals (deep copies copy the values too). An Index travels as its objects
// in identifier order and comes back as a new index holding them; objects
// shared by indexes pickled together stay shared, through pickle's memo. Views
// and query expressions refuse, saying what to do instead.
//
// The classes keep their interpreter-visible module (`builtins`), where pickle
// cannot find them by name, so objects are rebuilt through two module-level
// helpers, `Kavrel._rebuild_indexable()` and `Kavrel._rebuild_index()`, that
// pickles refer to by name.
#pragma once

#include <Python.h>

namespace kavrel {

// Indexable.__reduce__, __getstate__ and __setstate__.
PyObject* indexable_reduce(PyObject* self, PyObject*);
PyObject* indexable_getstate(PyObject* self, PyObject*);
PyObject* indexable_setstate(PyObject* self, PyObject* state);

// The TypeError of classes that do not pickle: "cannot pickle 'T' object: <advice>".
PyObject* refuse_pickling(PyObject* self, const char* advice);

// A new reference to the module-level helper `name` of Kavrel.
PyObject* pickle_helper(const char* name);

// Adds the helpers to the module (GIL held; throws PyErrSet).
void add_pickle_helpers(PyObject* module);

}  // namespace kavrel
