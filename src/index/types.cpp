// Lazily filled type cells. All access happens with the GIL held, which
// serialises the filling; a NumPy import may drop the GIL midway, in which case
// a second thread may repeat the attempt, and the first stored result wins.
#include "index/types.h"

#include "index/py_indexable.h"
#include "python/ref.h"

namespace kavrel {

namespace {

enum class Cell { Unknown, Present, Absent };

struct NumpyCell {
  const char* attr;
  Cell state = Cell::Unknown;
  PyTypeObject* type = nullptr;
};

NumpyCell NP_INT64_CELL{"int64"};
NumpyCell NP_FLOAT64_CELL{"float64"};
NumpyCell NP_STR_CELL{"str_"};
NumpyCell NP_BOOL_CELL{"bool_"};

PyTypeObject* numpy_type(NumpyCell& cell) {
  if (cell.state == Cell::Unknown) {
    py::Ref module = py::Ref::steal(PyImport_ImportModule("numpy"));
    PyTypeObject* found = nullptr;
    if (module) {
      py::Ref attr = py::Ref::steal(PyObject_GetAttrString(module.get(), cell.attr));
      if (attr && PyType_Check(attr.get())) found = reinterpret_cast<PyTypeObject*>(attr.release());
    }
    PyErr_Clear();
    if (cell.state == Cell::Unknown) {
      cell.type = found;  // strong reference kept for the process
      cell.state = found ? Cell::Present : Cell::Absent;
    } else {
      Py_XDECREF(found);
    }
  }
  return cell.type;
}

TypeSet make_set(PyTypeObject* builtin, NumpyCell& np) {
  TypeSet s;
  s.entries[0] = builtin;
  s.entries[1] = numpy_type(np);
  return s;
}

}  // namespace

TypeSet INT_TYPES() {
  return make_set(&PyLong_Type, NP_INT64_CELL);
}
TypeSet FLOAT_TYPES() {
  return make_set(&PyFloat_Type, NP_FLOAT64_CELL);
}
TypeSet STR_TYPES() {
  return make_set(&PyUnicode_Type, NP_STR_CELL);
}
TypeSet BOOL_TYPES() {
  return make_set(&PyBool_Type, NP_BOOL_CELL);
}
PyTypeObject* INDEXABLE_TYPE() {
  return indexable_type();
}

}  // namespace kavrel
