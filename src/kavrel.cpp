// Module entry: PyInit_Kavrel and sum_as_string.
//
// Single-phase initialisation: the module object is created once per process
// and handed out again on re-import; a second interpreter is refused because
// the engines and type objects are process-wide.
#include <Python.h>

// Engine threads read Python ints, floats and strings without the GIL; nothing
// keeps those objects still on a free-threaded interpreter.
#ifdef Py_GIL_DISABLED
#error "Kavrel does not support free-threaded Python builds (Py_GIL_DISABLED) yet"
#endif

#include <atomic>
#include <cstdint>
#include <string>

#include "index/core/item_store.h"
#include "index/core/mutation_lock.h"
#include "index/core/narrowing_log.h"
#include "index/core/objects/attribute_map.h"
#include "index/core/objects/id_alloc.h"
#include "index/core/objects/indexable.h"
#include "index/core/query/query.h"
#include "index/core/structures/string_interner/interner.h"
#include "index/interfaces/filtered_index.h"
#include "index/interfaces/index.h"
#include "index/interfaces/pickling.h"
#include "index/interfaces/py_indexable.h"
#include "index/interfaces/query.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "runtime/at_fork.h"

namespace kavrel {
namespace {

std::atomic<int64_t> initialised_interpreter{-1};
PyObject* module_object = nullptr;

size_t to_size_t(PyObject* obj) {
  py::Ref index = py::Ref::borrow(obj);
  if (!PyLong_Check(obj)) index = py::Ref::steal(py::check(PyNumber_Index(obj)));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::PyErrSet{};
  if (v > SIZE_MAX)
    py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<size_t>(v);
}

PyObject* sum_as_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("sum_as_string()", {"a", "b"});
    PyObject* a[2];
    parser.parse_fastcall(args, nargs, kwnames, a);
    size_t x = py::convert_arg("a", [&] { return to_size_t(a[0]); });
    size_t y = py::convert_arg("b", [&] { return to_size_t(a[1]); });
    // The sum is exact even beyond size_t: widened to 128 bits.
    unsigned __int128 sum = static_cast<unsigned __int128>(x) + y;
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
      sum /= 10;
    } while (sum != 0);
    PyObject* out =
        PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size()));
    if (!out) {
      PyErr_Clear();
      fatal("failed to create the result string");
    }
    return out;
  });
}

PyObject* set_narrowing_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("set_narrowing_log()", {"enabled"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    bool enabled = py::convert_arg("enabled", [&] {
      if (!PyBool_Check(a[0])) py::raise_cannot_convert(a[0], "PyBool");
      return a[0] == Py_True;
    });
    set_narrowing_log_enabled(enabled);
    Py_RETURN_NONE;
  });
}

PyMethodDef set_narrowing_log_def = {
    "set_narrowing_log",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(set_narrowing_log)),
    METH_FASTCALL | METH_KEYWORDS,
    "set_narrowing_log(enabled)\n--\n\nTurns the standard-error lines that Index.reduce() "
    "writes for nested value indexes on (True, the default) or off (False) for the whole "
    "process."};

PyObject* exit_hook(PyObject*, PyObject*) {
  py::note_interpreter_exit();
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_kavrel_exit_hook", exit_hook, METH_NOARGS, nullptr};

void register_exit_hook() {
  py::Ref hook = py::Ref::steal(py::check(PyCFunction_New(&exit_hook_def, nullptr)));
  py::Ref atexit = py::Ref::steal(py::check(PyImport_ImportModule("atexit")));
  py::Ref done =
      py::Ref::steal(py::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
}

// The process-wide locks, put back to unlocked in the child of fork()
// (runtime/at_fork.h): every lock that a thread holding the GIL may hold at a
// fork made by a thread without it.
constexpr ChildReset kForkChildResets[] = {
    []() noexcept { mutation_lock().reset_in_forked_child(); },
    []() noexcept { writer_queue().reset_in_forked_child(); },
    []() noexcept { free_id_list().reset_in_forked_child(); },
    []() noexcept { interner().reset_in_forked_child(); },
    []() noexcept { reset_entry_pools_in_forked_child(); },
    []() noexcept { ItemStore::reset_pool_in_forked_child(); },
    []() noexcept { LockStripes<AttributeStripes>::reset_in_forked_child(); },
    []() noexcept { LockStripes<IndexListStripes>::reset_in_forked_child(); },
    []() noexcept { py::reset_release_queue_in_forked_child(); },
    []() noexcept { finish_pending_in_forked_child(); },
};

PyMethodDef sum_as_string_def = {
    "sum_as_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(sum_as_string)),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."};

// Test hook, not in __all__: how many identifiers (of objects) are handed out
// and not given back.
PyObject* live_identifiers(PyObject*, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    return py::check(PyLong_FromUnsignedLongLong(test_hooks::live_id_count()));
  });
}

PyMethodDef live_identifiers_def = {"_live_identifiers", live_identifiers, METH_NOARGS,
                                    "Identifiers in use (test hook)."};

// Test hook, not in __all__: the next identifier allocation after `n` more
// fails as if the identifier space were exhausted (once); a negative `n` turns
// that off.
PyObject* fail_id_alloc_after(PyObject*, PyObject* arg) {
  return py::boundary([&]() -> PyObject* {
    long long n = PyLong_AsLongLong(arg);
    if (n == -1 && PyErr_Occurred()) throw py::PyErrSet{};
    test_hooks::fail_id_alloc_after(n);
    Py_RETURN_NONE;
  });
}

PyMethodDef fail_id_alloc_after_def = {"_fail_id_alloc_after", fail_id_alloc_after, METH_O,
                                       "Fail one identifier allocation (test hook)."};

// Test hook, not in __all__: the next container element inserted after `n`
// more fails as if memory ran out (once); a negative `n` turns that off.
PyObject* fail_element_insert_after(PyObject*, PyObject* arg) {
  return py::boundary([&]() -> PyObject* {
    long long n = PyLong_AsLongLong(arg);
    if (n == -1 && PyErr_Occurred()) throw py::PyErrSet{};
    test_hooks::fail_element_insert_after(n);
    Py_RETURN_NONE;
  });
}

PyMethodDef fail_element_insert_after_def = {"_fail_element_insert_after",
                                             fail_element_insert_after, METH_O,
                                             "Fail one container element insertion (test hook)."};

// Test hook, not in __all__ nor in the stubs: raises FatalError naming the
// first broken invariant of an Index's structures, value indexes and nested
// engines.
PyObject* validate(PyObject*, PyObject* index) {
  return py::boundary([&]() -> PyObject* {
    validate_index(index);
    Py_RETURN_NONE;
  });
}

PyMethodDef validate_def = {"_validate", validate, METH_O,
                            "Check an Index's invariants (test hook)."};

// Test hook, not in __all__: how many attribute names have been interned.
PyObject* interned_names(PyObject*, PyObject*) {
  return py::boundary(
      [&]() -> PyObject* { return py::check(PyLong_FromSize_t(interner().load()->size())); });
}

PyMethodDef interned_names_def = {"_interned_names", interned_names, METH_NOARGS,
                                  "Attribute names interned (test hook)."};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Kavrel",
    "Kavrel: a Python module with a native implementation that indexes Python objects by "
    "attribute.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void add_to_module(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  py::Ref n = py::Ref::steal(py::check(PyUnicode_FromString(name)));
  py::check_status(PyList_Append(all, n.get()));
  py::check_status(PyObject_SetAttr(module, n.get(), value));
}

void populate(PyObject* module) {
  py::Ref all = py::Ref::steal(py::check(PyList_New(0)));
  py::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  py::Ref module_name = py::Ref::steal(py::check(PyUnicode_FromString("Kavrel")));
  py::Ref fn = py::Ref::steal(
      py::check(PyCMethod_New(&sum_as_string_def, module, module_name.get(), nullptr)));
  py::Ref fn_name = py::Ref::steal(py::check(PyObject_GetAttrString(fn.get(), "__name__")));
  if (!PyUnicode_Check(fn_name.get())) py::raise_cannot_convert(fn_name.get(), "PyString");
  add_to_module(module, all.get(), PyUnicode_AsUTF8(fn_name.get()), fn.get());
  add_to_module(module, all.get(), "Index", reinterpret_cast<PyObject*>(index_type()));
  add_to_module(module, all.get(), "Indexable", reinterpret_cast<PyObject*>(indexable_type()));
  add_to_module(module, all.get(), "FilteredIndex",
                reinterpret_cast<PyObject*>(filtered_index_type()));
  add_to_module(module, all.get(), "PyQueryExpr", reinterpret_cast<PyObject*>(query_expr_type()));
  // Not in __all__: the exception raised for broken invariants, for callers
  // that want to name it.
  py::check_status(PyObject_SetAttrString(module, "FatalError", py::fatal_error_type()));
  // Not in __all__ either: the process-wide switch of the narrowing log.
  py::Ref log_switch = py::Ref::steal(
      py::check(PyCMethod_New(&set_narrowing_log_def, module, module_name.get(), nullptr)));
  py::check_status(PyObject_SetAttrString(module, "set_narrowing_log", log_switch.get()));
  static bool process_hooks_installed = false;
  if (!process_hooks_installed) {
    register_exit_hook();
    if (!install_fork_handlers(kForkChildResets))
      py::raise(PyExc_ImportError, "Kavrel could not register its fork handlers");
    process_hooks_installed = true;
  }
  py::Ref hook = py::Ref::steal(
      py::check(PyCMethod_New(&live_identifiers_def, module, module_name.get(), nullptr)));
  py::check_status(PyObject_SetAttrString(module, "_live_identifiers", hook.get()));
  hook = py::Ref::steal(
      py::check(PyCMethod_New(&fail_id_alloc_after_def, module, module_name.get(), nullptr)));
  py::check_status(PyObject_SetAttrString(module, "_fail_id_alloc_after", hook.get()));
  hook = py::Ref::steal(
      py::check(PyCMethod_New(&fail_element_insert_after_def, module, module_name.get(), nullptr)));
  py::check_status(PyObject_SetAttrString(module, "_fail_element_insert_after", hook.get()));
  hook = py::Ref::steal(
      py::check(PyCMethod_New(&interned_names_def, module, module_name.get(), nullptr)));
  py::check_status(PyObject_SetAttrString(module, "_interned_names", hook.get()));
  hook =
      py::Ref::steal(py::check(PyCMethod_New(&validate_def, module, module_name.get(), nullptr)));
  py::check_status(PyObject_SetAttrString(module, "_validate", hook.get()));
  // Not in __all__ either: what pickles refer to by name.
  add_pickle_helpers(module);
  // Not in __all__ either; the build takes it from pyproject.toml, the one place
  // the version is written.
  py::check_status(PyModule_AddStringConstant(module, "__version__", KAVREL_VERSION));
}

PyObject* init() {
  return py::boundary([&]() -> PyObject* {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw py::PyErrSet{};
    int64_t expected = -1;
    if (!initialised_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      py::raise(
          PyExc_ImportError,
          "Kavrel does not support sub-interpreters: it can only be imported once per process");
    }
    if (module_object) return Py_NewRef(module_object);
    PyObject* module = py::check(PyModule_Create2(&module_def, 1013));
    try {
      populate(module);
    } catch (...) {
      Py_DECREF(module);
      throw;
    }
    module_object = module;
    return Py_NewRef(module);
  });
}

}  // namespace
}  // namespace kavrel

PyMODINIT_FUNC PyInit_Kavrel(void) {
  return kavrel::init();
}
