// The module's one argument parser.
//
// Produces the interpreter-style TypeErrors for every Python-callable:
//   "f() missing 1 required positional argument: 'a'"
//   "f() takes 0 positional arguments but 1 was given"
//   "f() got an unexpected keyword argument 'k'"
//   "f() got multiple values for argument 'k'"
// and wraps conversion TypeErrors as "argument 'name': ..." with the original
// error as __cause__. All functions require the GIL and throw PyErrSet.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <vector>

#include "python/errors.h"
#include "python/ref.h"

namespace kavrel::py {

class ArgParser {
 public:
  // Names of optional parameters that may only be given by keyword.
  struct KeywordOnly {
    std::initializer_list<const char*> names;
  };

  // `fname` includes the parentheses, e.g. "Index.add_object()". Every parameter
  // is required and positional-or-keyword.
  ArgParser(const char* fname, std::initializer_list<const char*> params)
      : fname_(fname), params_(params) {}
  // As above, then optional keyword-only parameters (as after `*` in a def).
  ArgParser(const char* fname, std::initializer_list<const char*> params, KeywordOnly keyword_only)
      : fname_(fname), params_(params), keyword_only_(keyword_only.names) {}

  // Fast-call convention; `out` receives one borrowed reference per parameter,
  // the keyword-only ones last (null for those not given).
  void parse_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** out) const;
  // Tuple-and-dict convention (either may be null).
  void parse_tuple_dict(PyObject* args, PyObject* kwargs, PyObject** out) const;

  const char* name() const { return fname_; }

 private:
  const char* fname_;
  std::vector<const char*> params_;
  std::vector<const char*> keyword_only_;
};

// For `f(*args)` callables: rejects every keyword, returns nothing.
void reject_keywords_fastcall(const char* fname, PyObject* kwnames);
// For `f(**kwargs)` callables: rejects positional arguments.
void reject_positional(const char* fname, Py_ssize_t nargs);

// Call with a Python error set that came from converting argument `name`:
// a TypeError becomes "argument 'name': <message>" chained to the original;
// other errors pass unchanged. Always throws PyErrSet.
[[noreturn]] void reraise_arg_error(const char* name);

// Runs `convert()`; a PyErrSet from it is re-raised through reraise_arg_error.
template <typename F>
auto convert_arg(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PyErrSet&) {
    reraise_arg_error(name);
  }
}

// The capacity to reserve for a sequence that reports `hint` elements of
// `element_size` bytes. A reported length is only a hint (`__len__` may say
// anything, and range(10**15) says the truth): one that no memory of this
// machine could hold raises MemoryError, as list() does; any other reserves at
// most a bounded amount, and the result grows as elements really arrive.
size_t capacity_for_hint(Py_ssize_t hint, size_t element_size);

// Converts a sequence argument element by element, as a `Vec` extraction does:
// a str is refused ("Can't extract `str` to `Vec`"), a non-sequence raises
// "'T' object cannot be converted to 'Sequence'", and errors of iteration or of
// `convert(PyObject*)` propagate. Wrap it in convert_arg for the name prefix.
template <typename T, typename F>
std::vector<T> extract_sequence(PyObject* seq, F&& convert) {
  if (PyUnicode_Check(seq)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq)) raise_cannot_convert(seq, "Sequence");
  std::vector<T> out;
  Py_ssize_t hint = PySequence_Size(seq);
  if (hint < 0) {
    // A length beyond Py_ssize_t (range(2**64)) is a hint no memory could
    // hold; any other failure of __len__ only leaves us without a hint.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) hint = PY_SSIZE_T_MAX;
    PyErr_Clear();
  }
  if (hint >= 0) out.reserve(capacity_for_hint(hint, sizeof(T)));
  Ref iter = Ref::steal(check(PyObject_GetIter(seq)));
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) out.push_back(convert(item.get()));
  if (PyErr_Occurred()) throw PyErrSet{};
  return out;
}

}  // namespace kavrel::py
