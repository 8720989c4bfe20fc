// Boundary translation of C++ exceptions into Python exceptions.
#include "python/errors.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "python/gil.h"
#include "python/ref.h"
#include "sync/fatal_error.h"

namespace kavrel::py {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrSet{};
}

std::string type_qualname(PyObject* obj) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name) {
    const char* s = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (s) return s;
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

std::string cannot_convert_message(PyObject* obj, const char* target) {
  std::string msg = "'";
  msg.append(type_qualname(obj))
      .append("' object cannot be converted to '")
      .append(target)
      .append("'");
  return msg;
}

void raise_cannot_convert(PyObject* obj, const char* target) {
  raise(PyExc_TypeError, cannot_convert_message(obj, target));
}

PyObject* fatal_error_type() {
  // Created with the GIL held; the GIL serialises the first call.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "Kavrel.FatalError",
        "An internal invariant of Kavrel was broken; the affected index may be unusable.",
        PyExc_BaseException, nullptr);
    if (!type) {
      PyErr_Print();
      std::fprintf(stderr, "Kavrel: cannot create FatalError\n");
      std::abort();
    }
  }
  return type;
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(fatal_error_type(), "attempted to fetch exception but none was set");
    }
  } catch (const OverflowFailure& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const FatalError& e) {
    PyErr_SetString(fatal_error_type(), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A size beyond what a container can hold: as much out of memory as a
    // failed allocation, and recoverable in the same way.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(fatal_error_type(), e.what());
  } catch (...) {
    PyErr_SetString(fatal_error_type(), "unknown native exception");
  }
}

}  // namespace kavrel::py
