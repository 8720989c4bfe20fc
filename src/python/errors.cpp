// Boundary translation of C++ exceptions into Python exceptions.
#include "python/errors.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>

#include "python/gil.h"
#include "python/ref.h"
#include "sync/fatal_error.h"

namespace kavrel::py {

namespace detail {
bool make_exception_state(bool quietly) noexcept {
  // glibc takes the block from malloc (size and alignment of libstdc++'s
  // block: a small request). Blocks of those sizes are taken and given back
  // first, so that the request finds one in this thread's cache, or the
  // entry point gives up here while nothing has been thrown yet.
  constexpr size_t kProbeSizes[] = {16, 32, 48, 64, 96, 128, 256};
  void* probes[std::size(kProbeSizes)] = {};
  bool available = true;
  for (size_t i = 0; i < std::size(kProbeSizes) && available; ++i)
    available = (probes[i] = std::malloc(kProbeSizes[i])) != nullptr;
  for (void* p : probes) std::free(p);
  if (!available) {
    if (!quietly) PyErr_NoMemory();
    return false;
  }
  // Reading the state makes glibc allocate it for this thread. The runtime
  // declares the call pure: only a use of its result keeps it.
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
  t_exception_state_ready = true;
  return true;
}
}  // namespace detail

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
