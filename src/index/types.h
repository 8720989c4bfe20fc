// Python type registry: the type sets values are classified against.
//
// Every cell is filled on first use with the GIL held and then never changes.
// NumPy is optional: its scalar types join the sets when `import numpy`
// succeeds the first time it is tried; absence is silent and final.
// Membership is by identity of the exact type (subclasses never match).
#pragma once

#include <Python.h>

namespace kavrel {

struct TypeSet {
  PyTypeObject* entries[2] = {nullptr, nullptr};
  bool contains(PyTypeObject* t) const {
    return t == entries[0] || (entries[1] && t == entries[1]);
  }
};

// All require the GIL.
TypeSet INT_TYPES();
TypeSet FLOAT_TYPES();
TypeSet STR_TYPES();
TypeSet BOOL_TYPES();
PyTypeObject* INDEXABLE_TYPE();

}  // namespace kavrel
