// Indexable: creation, attribute interception, __dir__, __repr__, free list.
//
// Assignment protocol (the order matters):
//   1. classify the value with the GIL held (errors leave everything unchanged);
//   2. release the GIL, take MUTATION_LOCK;
//   3. for every live engine in the object's list: remove the old value, add the
//      new one (the attribute map still holds the old value meanwhile);
//   4. store the new value in the attribute map; release MUTATION_LOCK;
//   5. take the GIL back and only then drop the old value's references.
#include "index/py_indexable.h"

#include <string>
#include <vector>

#include "index/core/index.h"
#include "index/core/mutation_lock.h"
#include "index/core/structures/string_interner/interner.h"
#include "index/value_py.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "python/type_object.h"

namespace kavrel {

namespace {

constexpr size_t kFreeListSlots = 512;
// Guarded by the GIL: only tp_new and tp_dealloc touch it.
std::vector<PyObject*>* g_free_list = nullptr;

PyObject* indexable_new(PyTypeObject* type, PyObject* /*args*/, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    py::drain_deferred();
    if (kwargs && !PyDict_Check(kwargs)) {
      PyErr_SetString(PyExc_TypeError, py::cannot_convert_message(kwargs, "PyDict").c_str());
      py::reraise_arg_error("kwargs");
    }
    AttributeMap attributes;
    if (kwargs) {
      attributes.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_ssize_t n = 0;
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
        if (!name) {
          PyErr_Clear();  // a key that cannot be encoded is skipped
          continue;
        }
        uint32_t attr = INTERNER().intern(std::string_view(name, static_cast<size_t>(n)));
        attributes.insert(attr, classify(value));
      }
    }
    IndexableData data = IndexableData::fresh(std::move(attributes));
    PyObject* self;
    if (type == indexable_type() && g_free_list && !g_free_list->empty()) {
      self = g_free_list->back();
      g_free_list->pop_back();
      PyObject_Init(self, type);
    } else {
      self = type->tp_alloc(type, 0);
      if (!self) throw py::PyErrSet{};
    }
    new (&indexable_data(self)) IndexableData(std::move(data));
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    return self;
  });
}

void indexable_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Releasing the attribute values may release objects that hold further
  // objects (a linked chain); the trashcan bounds that recursion.
  Py_TRASHCAN_BEGIN(self, indexable_dealloc) PyTypeObject* type = Py_TYPE(self);
  indexable_data(self).~IndexableData();
  if (type == indexable_type() && (!g_free_list || g_free_list->size() < kFreeListSlots - 1)) {
    if (!g_free_list) g_free_list = new std::vector<PyObject*>();
    g_free_list->push_back(self);
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// Garbage collection. Attribute values may hold the object itself or objects
// that point back to it, so Indexable takes part in cycle collection. Every
// Python reference held by a value in the object's attribute map is reported,
// whoever else shares its handle: what the object reports must depend only on
// what it holds, because engine threads copy and drop handles without the GIL,
// between the collector's passes. Reporting a shared handle is sound because
// engines hold copies of an object's values only while they hold the object
// itself (directly, or as the child of an object they hold): the object is then
// reachable, and so is everything it reports.
void visit_value(const PyValue& v, visitproc visit, void* arg, int& result) {
  auto report = [&](const py::SharedPyRef& ref) {
    if (!result && ref) result = visit(ref.get(), arg);
  };
  report(v.obj);
  if (auto* it = std::get_if<IterableValue>(&v.primitave)) {
    report(it->container);
    if (it->elements)
      for (const PyValue& e : *it->elements) visit_value(e, visit, arg, result);
  } else if (auto* ind = std::get_if<StoredIndexable>(&v.primitave)) {
    report(ind->python_handle);
  }
}

int indexable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  IndexableData& data = indexable_data(self);
  if (!data.attributes || data.attributes->is_poisoned()) return 0;
  int result = 0;
  auto map = data.attributes->lock(kAttributesPoison);
  map->for_each([&](const uint32_t&, const PyValue& v) { visit_value(v, visit, arg, result); });
  return result;
}

int indexable_clear(PyObject* self) {
  IndexableData& data = indexable_data(self);
  if (!data.attributes || data.attributes->is_poisoned()) return 0;
  AttributeMap dropped;  // released after the unlock, with the GIL held
  {
    auto map = data.attributes->lock(kAttributesPoison);
    std::swap(*map, dropped);
  }
  return 0;
}

PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  return py::boundary([&]() -> PyObject* {
    if (!PyUnicode_Check(name)) {
      PyErr_SetString(PyExc_TypeError, py::cannot_convert_message(name, "PyString").c_str());
      py::reraise_arg_error("name");
    }
    try {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(name, &n);
      if (!s) py::raise(PyExc_AttributeError, "Invalid attribute name");
      std::optional<PyValue> found;
      {
        IndexableData& data = indexable_data(self);
        auto map = data.attributes->lock(kAttributesPoison);
        uint32_t attr = INTERNER().intern(std::string_view(s, static_cast<size_t>(n)));
        if (const PyValue* v = map->get(attr)) found = *v;
      }
      if (found) return value_to_python(*found);
      return py::check(PyObject_GenericGetAttr(self, name));
    } catch (const py::PyErrSet&) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_AttributeError, name);
      }
      throw;
    }
  });
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py::boundary_int([&]() -> int {
    py::drain_deferred();
    if (!value) py::raise(PyExc_AttributeError, "can't delete attribute");
    if (!PyUnicode_Check(name)) {
      PyErr_SetString(PyExc_TypeError, py::cannot_convert_message(name, "PyString").c_str());
      py::reraise_arg_error("name");
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (!s) throw py::PyErrSet{};
    std::string_view attr_name(s, static_cast<size_t>(n));
    PyValue v = classify(value);
    IndexableData& data = indexable_data(self);

    // Released after the GIL is back, so their Python references go at once.
    std::optional<PyValue> old, replaced;
    std::vector<std::shared_ptr<IndexAPI>> engines;
    {
      py::GilRelease nogil;
      auto mutation = MUTATION_LOCK().lock();
      uint32_t attr = INTERNER().intern(attr_name);
      {
        auto map = data.attributes->lock(kAttributesPoison);
        if (const PyValue* current = map->get(attr)) old = *current;
      }
      engines = data.live_indexes();
      for (const auto& engine : engines)
        engine->replace_index(data.id, attr, old ? &*old : nullptr, v);
      auto map = data.attributes->lock(kAttributesPoison);
      replaced = map->replace(attr, std::move(v));
    }
    engines.clear();
    py::drain_deferred();
    return 0;
  });
}

PyObject* indexable_dir(PyObject* self, PyObject*) {
  return py::boundary([&]() -> PyObject* {
    std::vector<uint32_t> ids;
    {
      auto map = indexable_data(self).attributes->lock(kAttributesPoison);
      map->for_each([&](const uint32_t& k, const PyValue&) { ids.push_back(k); });
    }
    auto snapshot = INTERNER().load();
    py::Ref out = py::Ref::steal(py::check(PyList_New(0)));
    for (uint32_t id : ids) {
      std::string_view name = snapshot->name(id);
      py::Ref s = py::Ref::steal(py::check(
          PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
      py::check_status(PyList_Append(out.get(), s.get()));
    }
    py::Ref builtins = py::Ref::steal(py::check(PyImport_ImportModule("builtins")));
    py::Ref object = py::Ref::steal(py::check(PyObject_GetAttrString(builtins.get(), "object")));
    py::Ref dir =
        py::Ref::steal(py::check(PyObject_CallMethod(object.get(), "__dir__", "O", self)));
    if (!PyList_Check(dir.get())) py::raise_cannot_convert(dir.get(), "PyList");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dir.get()); ++i)
      py::check_status(PyList_Append(out.get(), PyList_GET_ITEM(dir.get(), i)));
    return out.release();
  });
}

PyObject* indexable_repr(PyObject* self) {
  return py::boundary([&]() -> PyObject* {
    size_t n = indexable_data(self).attributes->lock(kAttributesPoison)->size();
    return py::check(PyUnicode_FromFormat("<Indexable with %zu attributes>", n));
  });
}

PyMethodDef indexable_methods[] = {
    {"__dir__", indexable_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot indexable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(indexable_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indexable_dealloc)},
    {Py_tp_getattro, reinterpret_cast<void*>(indexable_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(indexable_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(indexable_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(indexable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(indexable_clear)},
    {Py_tp_methods, indexable_methods},
    {Py_tp_doc, const_cast<char*>("Indexable(*_args, **kwargs)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec indexable_definition = {
    "builtins.Indexable",
    static_cast<int>(sizeof(IndexableObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    indexable_slots,
};

}  // namespace

PyTypeObject* indexable_type() {
  static PyTypeObject* type = nullptr;
  return py::lazy_type(type, &indexable_definition, "Indexable");
}

bool is_indexable(PyObject* obj) {
  return PyObject_TypeCheck(obj, indexable_type());
}

void ensure_placeholders() {
  static bool done = false;
  if (done) return;
  auto native = std::make_shared<IndexableData>(IndexableData::fresh());
  PyTypeObject* type = indexable_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw py::PyErrSet{};
  new (&indexable_data(obj)) IndexableData(IndexableData::fresh());
  if (!PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
  set_filler_item(StoredItem{py::SharedPyRef::steal(obj), std::move(native)});
  DEFAULT_INDEX_ARC();
  done = true;
}

}  // namespace kavrel
