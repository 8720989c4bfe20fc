/*
 * Creates heap types once per cache slot and supplies a tp_new that always raises TypeError.
 */
#include "python/type_object.h"

#include <string>

#include "python/errors.h"
#include "sync/fatal_error.h"

namespace kavrel::py {

PyTypeObject* lazy_type(PyTypeObject*& cache, PyType_Spec* definition, const char* name) {
  if (!cache) {
    PyObject* t = PyType_FromSpec(definition);
    if (!t) {
      // Printing also clears the Python error indicator before the C++ exception leaves.
      PyErr_Print();
      fatal(std::string("failed to create type object for ") + name);
    }
    // The cache keeps the new reference; callers get it borrowed.
    cache = reinterpret_cast<PyTypeObject*>(t);
  }
  return cache;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

}  // namespace kavrel::py
