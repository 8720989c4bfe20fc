// Argument parsing with interpreter-style messages.
#include "python/args.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kavrel::py {

namespace {

// Quotes and joins names for an error message: one gives 'a', two give 'a' and 'b', three give
// 'a', 'b', and 'c'.
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

[[noreturn]] void too_many_positional(const char* fname, size_t takes, Py_ssize_t given) {
  std::string msg = std::string(fname) + " takes " + std::to_string(takes) +
                    " positional argument" + (takes == 1 ? "" : "s") + " but " +
                    std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, msg);
}

[[noreturn]] void unexpected_keyword(const char* fname, PyObject* key) {
  // Despite its name, this holds str(key), so the only quotes in the message are those added
  // below; it also has to outlive k, which points into its UTF-8 buffer.
  Ref repr = Ref::steal(PyObject_Str(key));
  const char* k = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
  if (!k) throw PyErrSet{};
  raise(PyExc_TypeError, std::string(fname) + " got an unexpected keyword argument '" + k + "'");
}

}  // namespace

void reject_positional(const char* fname, Py_ssize_t nargs) {
  if (nargs > 0) too_many_positional(fname, 0, nargs);
}

void reject_keywords_fastcall(const char* fname, PyObject* kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
    unexpected_keyword(fname, PyTuple_GET_ITEM(kwnames, 0));
}

// Fills out with borrowed references, positional parameters first and keyword-only ones after
// them, so out needs room for both groups. An omitted keyword-only argument stays null for the
// caller to handle.
void ArgParser::parse_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               PyObject** out) const {
  const size_t n = params_.size();
  const size_t all = n + keyword_only_.size();
  if (static_cast<size_t>(nargs) > n) too_many_positional(fname_, n, nargs);
  for (size_t i = 0; i < all; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  auto name_at = [&](size_t i) { return i < n ? params_[i] : keyword_only_[i - n]; };
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* ks = PyUnicode_AsUTF8(key);
      if (!ks) throw PyErrSet{};
      size_t i = 0;
      while (i < all && std::strcmp(name_at(i), ks) != 0) ++i;
      if (i == all) unexpected_keyword(fname_, key);
      // The slot may have been filled by position or by an earlier keyword.
      if (out[i]) {
        raise(PyExc_TypeError,
              std::string(fname_) + " got multiple values for argument '" + ks + "'");
      }
      // Keyword values follow the positional ones in args: with nargs 1, the first keyword's value
      // is args[1].
      out[i] = args[nargs + k];
    }
  }
  std::vector<const char*> missing;
  // Stops at n, so only positional parameters are required here.
  for (size_t i = 0; i < n; ++i)
    if (!out[i]) missing.push_back(params_[i]);
  if (!missing.empty()) {
    raise(PyExc_TypeError, std::string(fname_) + " missing " + std::to_string(missing.size()) +
                               " required positional argument" + (missing.size() == 1 ? "" : "s") +
                               ": " + join_names(missing));
  }
}

// Lays the tuple and dict out as a fastcall argument array and delegates. The pointers in out are
// borrowed from args and kwargs, so they stay valid after flat and names are gone.
void ArgParser::parse_tuple_dict(PyObject* args, PyObject* kwargs, PyObject** out) const {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> flat;
  Ref names;
  if (args)
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    names = Ref::steal(check(PyTuple_New(PyDict_GET_SIZE(kwargs))));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next lends the key while PyTuple_SET_ITEM steals a reference, so one is taken
      // first.
      Py_INCREF(key);
      PyTuple_SET_ITEM(names.get(), k++, key);
      flat.push_back(value);
    }
  }
  parse_fastcall(flat.data(), nargs, names.get(), out);
}

// Turns a length hint into a reservation: 1,000,000 gives 65,536, while a hint whose elements
// could not fit in physical memory raises MemoryError.
size_t capacity_for_hint(Py_ssize_t hint, size_t element_size) {
  // Reserved up front at most; beyond it the vector's own doubling takes over,
  // so a lying hint costs nothing and a true one costs a few reallocations.
  constexpr size_t kMaxReserved = size_t{1} << 16;
  static const size_t physical = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page)
                                 : SIZE_MAX;
  }();
  const size_t n = static_cast<size_t>(hint);
  // Dividing avoids the overflow that n * element_size could hit, and an element size of zero
  // skips the check.
  if (element_size && n > physical / element_size) {
    PyErr_NoMemory();
    throw PyErrSet{};
  }
  return std::min(n, kMaxReserved);
}

// Prefixes a pending TypeError with the argument's name and chains the original as its cause;
// other exceptions propagate unchanged. It never returns normally.
void reraise_arg_error(const char* name) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
  PyObject *type, *value, *tb;
  // Fetching clears the error indicator, so str() below runs with no exception pending;
  // normalizing ensures value is an exception instance.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) {
    // Fetching separates the traceback from the exception, so it is reattached to remain visible
    // on the cause.
    PyException_SetTraceback(value, tb);
    Py_DECREF(tb);
  }
  Py_XDECREF(type);
  Ref cause = Ref::steal(value);
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (!text) throw PyErrSet{};
  Ref msg = Ref::steal(check(PyUnicode_FromFormat("argument '%s': %U", name, text.get())));
  Ref err = Ref::steal(check(PyObject_CallOneArg(PyExc_TypeError, msg.get())));
  PyException_SetCause(err.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, err.get());
  throw PyErrSet{};
}

}  // namespace kavrel::py
