// Python type registry: the type sets values are classified against.
//
// The built-in entry of each set is fixed. The NumPy entry is never imported by
// Kavrel: it is looked up in the modules the program has already imported, and
// only for a value whose type names itself "numpy.*" (no NumPy scalar can exist
// before NumPy is imported), so programs without NumPy never pay for the lookup
// and NumPy imported after the first object is still recognised. Once found, the
// NumPy type is kept for the process (a strong reference).
// Membership is by identity of the exact type (subclasses never match).
#pragma once

#include <Python.h>

#include <cstdint>

namespace kavrel {

struct NumpyCell {
  const char* attr;              // attribute of the numpy module, e.g. "int64"
  PyTypeObject* type = nullptr;  // set once, with the GIL held
};

// Requires the GIL. True when `t` is the NumPy type the cell names, filling the
// cell if NumPy is loaded and the cell still empty. Runs no Python code.
bool numpy_type_matches(NumpyCell& cell, PyTypeObject* t);

struct TypeSet {
  PyTypeObject* builtin;
  NumpyCell* numpy;
  // Requires the GIL.
  bool contains(PyTypeObject* t) const {
    if (t == builtin) return true;
    return numpy->type ? t == numpy->type : numpy_type_matches(*numpy, t);
  }
};

// The NumPy scalar types classified past the exact cells above, by the
// abstract NumPy type they derive from. Only types named "numpy.*" are
// considered, so a class of the program's own deriving from a NumPy scalar
// is none of them, as a subclass of int is no int here.
enum class NumpyScalar : uint8_t {
  None,
  Integer,     // every width, signed or not
  Float,       // float16, float32, float64: exact as a double
  LongDouble,  // wider than a double where the platform has it
  DateTime64,
};

// Requires the GIL. Runs no Python code; never imports NumPy.
NumpyScalar numpy_scalar_kind(PyTypeObject* t);

// The module attribute `name` of NumPy when the program has imported it
// (borrowed, from the module's own dictionary), else null. Requires the GIL.
PyObject* loaded_numpy_attr(const char* name);

// All require the GIL.
TypeSet int_types();
TypeSet float_types();
TypeSet str_types();
TypeSet bool_types();

}  // namespace kavrel
