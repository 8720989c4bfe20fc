// Errors across the module boundary.
//
// Inside the module, failures travel as C++ exceptions:
//  - PyErrSet: a Python exception is already set (an API call failed, or we set
//    one on purpose); the boundary just returns the error indicator.
//  - kavrel::FatalError: a broken invariant; becomes the Python FatalError.
//  - std::bad_alloc, std::length_error: an allocation that cannot be made (most
//    often sized by a Python input); becomes MemoryError, the process lives on.
// Every function the interpreter calls runs its body through `boundary`, so no
// C++ exception ever unwinds into the interpreter, and references released
// without the GIL are released for good there (drain_at_boundary). The forced unwind by which
// CPython ends a daemon thread at interpreter exit (a Python call inside the
// body asked for the GIL) cannot be converted, and must not be swallowed: the
// thread parks there instead (see gil.h).
#pragma once

#include <Python.h>

#include <string>

#include "python/gil.h"

namespace kavrel::py {

struct PyErrSet {};

// Throws PyErrSet if `o` is null (a failed API call with an error set).
inline PyObject* check(PyObject* o) {
  if (!o) throw PyErrSet{};
  return o;
}
inline void check_status(int status) {
  if (status < 0) throw PyErrSet{};
}

// Sets `type` with `message` and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// "'T' object cannot be converted to 'Target'" as a TypeError.
[[noreturn]] void raise_cannot_convert(PyObject* obj, const char* target);
std::string cannot_convert_message(PyObject* obj, const char* target);

// The Python FatalError class (BaseException subclass), created on first use.
PyObject* fatal_error_type();

// Converts the in-flight C++ exception into the Python error indicator.
// Must be called from a catch block, with the GIL held.
void set_error_from_current_exception();

// The C++ runtime keeps a thread's exception state (libstdc++'s
// __cxa_eh_globals) in thread-local storage that glibc allocates on the
// thread's first use of it; when that allocation fails, glibc ends the process
// ("cannot allocate memory for thread-local data"). Left alone, the first use
// is the thread's first throw, most often a std::bad_alloc: exactly when
// memory has run out. So every entry point makes the state exist before its
// body runs, once per thread (the flag lives in the module's static TLS block,
// which glibc allocates with the thread, never lazily). If the few bytes it
// takes cannot be had, the entry point fails with MemoryError instead, having
// thrown nothing and changed nothing. prepare_thread() returns false with
// MemoryError set then (it needs the GIL); a deallocator or tp_clear, which
// must not set an error, asks `quietly` and then avoids throwing.
namespace detail {
[[gnu::tls_model("initial-exec")]] inline thread_local bool t_exception_state_ready = false;
bool make_exception_state(bool quietly) noexcept;
}  // namespace detail

inline bool prepare_thread(bool quietly = false) noexcept {
  if (detail::t_exception_state_ready) [[likely]]
    return true;
  return detail::make_exception_state(quietly);
}

// Releases the references queued while no GIL was held (gil.h), at a point
// where the GIL is held and no native lock is: the boundary runs it on the way
// in and on the way out of every entry point, failed or not, so no entry point
// drains by hand. A release may run Python code (finalizers), which the
// interpreter runs with a pending exception saved and restored.
inline void drain_at_boundary() noexcept {
  try {
    drain_deferred();
  } catch (...) {
    if (handling_forced_unwind()) park_forever();
    std::terminate();  // as any exception leaving a noexcept frame
  }
}

template <typename F>
PyObject* boundary(F&& body) noexcept {
  if (!prepare_thread()) return nullptr;
  try {
    drain_deferred();
    PyObject* result = body();
    drain_deferred();
    return result;
  } catch (...) {
    if (handling_forced_unwind()) park_forever();
    set_error_from_current_exception();
    drain_at_boundary();
    return nullptr;
  }
}

template <typename F>
int boundary_int(F&& body) noexcept {
  if (!prepare_thread()) return -1;
  try {
    drain_deferred();
    const int result = body();
    drain_deferred();
    return result;
  } catch (...) {
    if (handling_forced_unwind()) park_forever();
    set_error_from_current_exception();
    drain_at_boundary();
    return -1;
  }
}

// The qualified name of `type(obj)` as UTF-8.
std::string type_qualname(PyObject* obj);

}  // namespace kavrel::py
