// Pickling and copying of Indexable objects; the module's rebuild helpers.
#include "index/interfaces/pickling.h"

#include <string_view>
#include <vector>

#include "index/core/structures/string_interner/interner.h"
#include "index/interfaces/index.h"
#include "index/interfaces/py_indexable.h"
#include "index/interfaces/value_py.h"
#include "python/errors.h"
#include "python/ref.h"

namespace kavrel {

namespace {

// A new reference to `module`.`name`.
py::Ref import_attr(const char* module, const char* name) {
  py::Ref m = py::Ref::steal(py::check(PyImport_ImportModule(module)));
  return py::Ref::steal(py::check(PyObject_GetAttrString(m.get(), name)));
}

// The instance dictionary of a derived class's object; null when there is none.
py::Ref instance_dict(PyObject* self) {
  // The generic lookup bypasses any __getattribute__ or __getattr__ a derived class defines, so
  // such overrides cannot change what is saved or restored.
  py::Ref key = py::Ref::steal(py::check(PyUnicode_FromString("__dict__")));
  PyObject* d = PyObject_GenericGetAttr(self, key.get());
  if (!d) {
    // Only AttributeError means that there is no dictionary; another error, such as running out of
    // memory, goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::PyErrSet{};
    PyErr_Clear();
  }
  return py::Ref::steal(d);
}

PyObject* rebuild_indexable(PyObject*, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    return py::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(indexable_type())));
  });
}

// _rebuild_index(strict=False): pickles of strict indexes pass True.
PyObject* rebuild_index(PyObject*, PyObject* args) {
  return py::boundary([&]() -> PyObject* {
    PyObject* type = reinterpret_cast<PyObject*>(index_type());
    if (PyTuple_GET_SIZE(args) == 0) return py::check(PyObject_CallNoArgs(type));
    if (PyTuple_GET_SIZE(args) != 1)
      py::raise(PyExc_TypeError, "_rebuild_index() takes at most 1 argument");
    py::Ref no_args = py::Ref::steal(py::check(PyTuple_New(0)));
    py::Ref kwargs = py::Ref::steal(py::check(PyDict_New()));
    py::check_status(PyDict_SetItemString(kwargs.get(), "strict", PyTuple_GET_ITEM(args, 0)));
    return py::check(PyObject_Call(type, no_args.get(), kwargs.get()));
  });
}

PyMethodDef helpers[] = {
    {"_rebuild_indexable", rebuild_indexable, METH_NOARGS,
     "_rebuild_indexable()\n--\n\nA new Indexable without attributes (used by unpickling)."},
    {"_rebuild_index", rebuild_index, METH_VARARGS,
     "_rebuild_index(strict=False, /)\n--\n\nA new, empty Index (used by unpickling)."},
    {nullptr, nullptr, 0, nullptr},
};

// A borrowed reference to the interned str of attribute `attr`, made once per
// attribute for the process: pickling writes one per object and attribute.
// Needs the GIL (which guards the cache).
PyObject* attribute_name_object(uint32_t attr, std::string_view name) {
  static auto* cache = new std::vector<PyObject*>();  // lives for the process
  if (attr >= cache->size()) cache->resize(size_t(attr) + 1, nullptr);
  PyObject*& slot = (*cache)[attr];
  if (!slot) {
    PyObject* s =
        py::check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyUnicode_InternInPlace(&s);
    slot = s;
  }
  return slot;
}

// A borrowed reference to `module`.`name`, imported once for the process.
PyObject* cached_attr(PyObject*& cell, const char* module, const char* name) {
  if (!cell) cell = import_attr(module, name).release();
  return cell;
}

constexpr const char* kStateError =
    "Indexable.__setstate__() expects a dict of attribute values, or a pair of that dict and "
    "an instance dictionary";

}  // namespace

PyObject* indexable_getstate(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    auto attrs = attribute_values(self);
    auto names = interner().load();
    py::Ref state = py::Ref::steal(py::check(PyDict_New()));
    for (const auto& [attr, value] : attrs)
      py::check_status(
          PyDict_SetItem(state.get(), attribute_name_object(attr, names->name(attr)), value.get()));
    py::Ref extra = instance_dict(self);
    if (extra && PyDict_Check(extra.get()) && PyDict_GET_SIZE(extra.get()) > 0)
      return py::check(PyTuple_Pack(2, state.get(), extra.get()));
    return state.release();
  });
}

PyObject* indexable_setstate(PyObject* self, PyObject* state) {
  return py::boundary([&]() -> PyObject* {
    PyObject* attrs = state;
    PyObject* extra = Py_None;
    // A tuple of another length stays in `attrs` and fails the dict check below. None is accepted
    // for either part and restores nothing.
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
      attrs = PyTuple_GET_ITEM(state, 0);
      extra = PyTuple_GET_ITEM(state, 1);
    }
    // Both parts are checked before the first assignment, so a state of the wrong shape leaves the
    // object unchanged.
    if ((attrs != Py_None && !PyDict_Check(attrs)) || (extra != Py_None && !PyDict_Check(extra)))
      py::raise(PyExc_TypeError, kStateError);
    if (attrs != Py_None) {
      // The native assignment, whatever __setattr__ a derived class defines
      // (a frozen or validating one would refuse the restore).
      setattrofunc assign = indexable_type()->tp_setattro;
      // The list holds its own references to the pairs, so code run by an assignment cannot
      // disturb the loop by changing the dict.
      py::Ref items = py::Ref::steal(py::check(PyDict_Items(attrs)));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        // A failure here ends the restore; attributes assigned earlier in the loop stay set.
        py::check_status(assign(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)));
      }
    }
    if (extra != Py_None && PyDict_GET_SIZE(extra) > 0) {
      py::Ref d = instance_dict(self);
      if (!d) py::raise(PyExc_TypeError, kStateError);
      // Merges: entries already in the dictionary stay unless `extra` has the same key.
      py::check_status(PyDict_Update(d.get(), extra));
    }
    Py_RETURN_NONE;
  });
}

PyObject* indexable_reduce(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    // The state: our own __getstate__ called directly unless a class overrides
    // it (the lookup, not the call through the method machinery, is per object).
    static PyObject* getstate_name = [] {
      PyObject* s = py::check(PyUnicode_InternFromString("__getstate__"));
      return s;  // lives for the process
    }();
    static PyObject* own_getstate = nullptr;
    if (!own_getstate) own_getstate = _PyType_Lookup(indexable_type(), getstate_name);
    py::Ref state;
    if (own_getstate && _PyType_Lookup(Py_TYPE(self), getstate_name) == own_getstate) {
      state = py::Ref::steal(py::check(indexable_getstate(self, nullptr)));
    } else {
      state = py::Ref::steal(py::check(PyObject_CallMethodNoArgs(self, getstate_name)));
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    static PyObject* rebuild = nullptr;
    static PyObject* newobj = nullptr;
    static PyObject* no_args = nullptr;
    if (Py_TYPE(self) == indexable_type()) {
      if (!no_args) no_args = py::check(PyTuple_New(0));
      return py::check(PyTuple_Pack(3, cached_attr(rebuild, "Kavrel", "_rebuild_indexable"),
                                    no_args, state.get()));
    }
    // Derived classes are found by name; the object is made by cls.__new__(cls)
    // without running __init__, then given its state.
    py::Ref args = py::Ref::steal(py::check(PyTuple_Pack(1, type)));
    return py::check(
        PyTuple_Pack(3, cached_attr(newobj, "copyreg", "__newobj__"), args.get(), state.get()));
  });
}

// Sets the error and returns null instead of throwing, so a method can return the result directly
// without py::boundary.
PyObject* refuse_pickling(PyObject* self, const char* advice) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object: %s", _PyType_Name(Py_TYPE(self)),
               advice);
  return nullptr;
}

// Throws PyErrSet when the import or lookup fails, so callers need a py::boundary around it.
PyObject* pickle_helper(const char* name) {
  return import_attr("Kavrel", name).release();
}

void add_pickle_helpers(PyObject* module) {
  py::Ref module_name = py::Ref::steal(py::check(PyUnicode_FromString("Kavrel")));
  for (PyMethodDef* def = helpers; def->ml_name; ++def) {
    // The module name becomes the function's __module__, which pickle writes with the function's
    // name to find it again on loading.
    py::Ref fn = py::Ref::steal(py::check(PyCMethod_New(def, module, module_name.get(), nullptr)));
    py::check_status(PyObject_SetAttrString(module, def->ml_name, fn.get()));
  }
}

}  // namespace kavrel
