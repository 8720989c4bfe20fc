// Classification of Python objects into PyValues and conversion back.
// Everything here requires the GIL and throws py::PyErrSet on Python errors.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "index/core/objects/value.h"

namespace kavrel {

// Classifies `obj` (borrowed; the value takes its own reference). An int outside
// the signed 64-bit range raises OverflowError and a str that cannot be encoded
// as UTF-8 raises UnicodeEncodeError; nothing else raises.
PyValue classify(PyObject* obj);

// Whether `obj` is a Decimal that classify() holds as an unknown value
// because its exponent is beyond ±4096 (its exact value would cost memory in
// proportion to the exponent): stored, never compared. Never raises.
bool is_uncaptured_decimal(PyObject* obj);

// Whether the exact tuple `tuple` holds only exact ints within int64, floats,
// bools and strs, which an attribute map then holds as the tuple alone
// (EntryForm::ScalarTuple). Makes every str item's UTF-8 form, so that reading
// the elements later needs no interpreter. Never raises: a str without a UTF-8
// form makes the answer false, and classification reports its error.
bool is_scalar_tuple(PyObject* tuple);

// A new reference to the value as Python sees it on attribute reads.
PyObject* value_to_python(const PyValue& v, PyObject* source);
inline PyObject* value_to_python(const PyValue& v) {
  return value_to_python(v, v.obj.get());
}

// Visits every Python reference `v` holds, once per reference (the source
// object, a container's object and elements, an indexable's handle), for the
// garbage-collector traversal of an owner to which those references belong.
// Returns the first non-zero result of `visit`. Never throws.
int visit_value_references(const PyValue& v, visitproc visit, void* arg) noexcept;

}  // namespace kavrel
