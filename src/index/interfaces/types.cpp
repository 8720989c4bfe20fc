// Type cells. Every access happens with the GIL held, which serialises the
// filling of the NumPy cells; nothing here runs Python code, so the GIL is never
// dropped midway.
#include "index/interfaces/types.h"

#include <cstring>

namespace kavrel {

namespace {

NumpyCell NP_INT64_CELL{"int64"};
NumpyCell NP_FLOAT64_CELL{"float64"};
NumpyCell NP_STR_CELL{"str_"};
NumpyCell NP_BOOL_CELL{"bool_"};
NumpyCell NP_INTEGER_CELL{"integer"};
NumpyCell NP_FLOATING_CELL{"floating"};
NumpyCell NP_LONGDOUBLE_CELL{"longdouble"};
NumpyCell NP_DATETIME64_CELL{"datetime64"};

// Borrowed reference to the numpy module if the program has imported it (it may
// still be initialising), else null. Never imports.
PyObject* loaded_numpy() {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* mod = modules ? PyDict_GetItemString(modules, "numpy") : nullptr;
  return mod && PyModule_Check(mod) ? mod : nullptr;
}

// The type the cell names, filling the cell on first success; null while
// NumPy is not loaded (or still initialising).
PyTypeObject* numpy_type(NumpyCell& cell) {
  if (cell.type) return cell.type;
  PyObject* found = loaded_numpy_attr(cell.attr);
  if (!found || !PyType_Check(found)) return nullptr;
  Py_INCREF(found);
  cell.type = reinterpret_cast<PyTypeObject*>(found);
  return cell.type;
}

bool derives_from(PyTypeObject* t, NumpyCell& cell) {
  PyTypeObject* base = numpy_type(cell);
  return base && PyType_IsSubtype(t, base);
}

}  // namespace

PyObject* loaded_numpy_attr(const char* name) {
  PyObject* np = loaded_numpy();
  return np ? PyDict_GetItemString(PyModule_GetDict(np), name) : nullptr;
}

NumpyScalar numpy_scalar_kind(PyTypeObject* t) {
  if (std::strncmp(t->tp_name, "numpy.", 6) != 0) return NumpyScalar::None;
  if (derives_from(t, NP_INTEGER_CELL)) return NumpyScalar::Integer;
  if (derives_from(t, NP_FLOATING_CELL))
    return t == numpy_type(NP_LONGDOUBLE_CELL) ? NumpyScalar::LongDouble : NumpyScalar::Float;
  if (t == numpy_type(NP_DATETIME64_CELL)) return NumpyScalar::DateTime64;
  return NumpyScalar::None;
}

bool numpy_type_matches(NumpyCell& cell, PyTypeObject* t) {
  if (std::strncmp(t->tp_name, "numpy.", 6) != 0) return false;
  PyObject* np = loaded_numpy();
  if (!np) return false;
  // The module's own dictionary: no module __getattr__, no Python code. A NumPy
  // still initialising may not have the name yet; the cell then stays empty.
  PyObject* found = PyDict_GetItemString(PyModule_GetDict(np), cell.attr);
  if (!found || !PyType_Check(found)) return false;
  Py_INCREF(found);
  cell.type = reinterpret_cast<PyTypeObject*>(found);
  return t == cell.type;
}

TypeSet int_types() {
  return {&PyLong_Type, &NP_INT64_CELL};
}
TypeSet float_types() {
  return {&PyFloat_Type, &NP_FLOAT64_CELL};
}
TypeSet str_types() {
  return {&PyUnicode_Type, &NP_STR_CELL};
}
TypeSet bool_types() {
  return {&PyBool_Type, &NP_BOOL_CELL};
}

}  // namespace kavrel
