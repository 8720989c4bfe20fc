// Lazily created heap types.
#pragma once

#include <Python.h>

namespace kavrel::py {

// Creates the type from `definition` on first call (GIL held) and caches it for the
// process. On failure the Python error is printed and FatalError
// "failed to create type object for <name>" is thrown.
PyTypeObject* lazy_type(PyTypeObject*& cache, PyType_Spec* definition, const char* name);

// tp_new of classes without a constructor: "No constructor defined for X".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace kavrel::py
