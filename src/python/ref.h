// Owned and borrowed references to Python objects.
//
// Ref owns one strong reference and releases it on destruction; Borrowed never
// owns. Conversion is explicit: Ref::steal / Ref::borrow / release(). Both
// require the GIL for every operation that touches reference counts, except a
// Ref destroyed while the interpreter exits in another thread (see gil.h).
#pragma once

#include <Python.h>

#include <utility>

#include "python/gil.h"

namespace kavrel::py {

class Borrowed {
 public:
  constexpr Borrowed() = default;
  constexpr explicit Borrowed(PyObject* o) : o_(o) {}
  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null, e.g. a failed API call).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Takes a new reference on a borrowed one.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  static Ref borrow(Borrowed b) { return borrow(b.get()); }

  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  // Releasing may run Python code that gives up the GIL; if the interpreter is
  // finalizing, re-taking it ends this thread with a forced unwind, which must
  // not leave a noexcept destructor: the thread parks here instead.
  ~Ref() {
    if (!o_ || exiting_elsewhere()) return;
    try {
      Py_DECREF(o_);
    } catch (...) {
      if (handling_forced_unwind()) park_forever();
      std::terminate();  // as any exception leaving a noexcept frame
    }
  }

  PyObject* get() const { return o_; }
  Borrowed borrowed() const { return Borrowed(o_); }
  // Gives up ownership; returns the new reference the caller now owns.
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

}  // namespace kavrel::py
