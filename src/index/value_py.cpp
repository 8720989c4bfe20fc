// PyValue: classification of Python objects, conversion back, and the
// collector's view of the references a value holds. Requires the GIL.
#include "index/value_py.h"

#include <Python.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"
#include "index/indexable.h"
#include "index/py_indexable.h"
#include "index/types.h"
#include "python/errors.h"
#include "python/ref.h"

namespace kavrel {

// ----------------------------------------------------------- classification

namespace {

bool is_numpy_bool_type(PyTypeObject* t) {
  py::Ref module =
      py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (!m) {
    PyErr_Clear();
    return false;
  }
  std::string_view name = t->tp_name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  return std::strcmp(m, "numpy") == 0 && (name == "bool_" || name == "bool");
}

// Element lists of containers release each other: a list nested 100,000 deep
// would recurse as deep, with or without the GIL. A list released while a
// release is already running on this thread waits in a list that the
// outermost release works through, so the native stack stays flat.
thread_local std::vector<std::vector<PyValue>*>* t_pending_elements = nullptr;

// The magnitude of an int outside int64, read through int.to_bytes.
BigIntValue big_int(PyObject* obj, bool negative) {
  py::Ref magnitude = py::Ref::steal(py::check(PyNumber_Absolute(obj)));
  py::Ref bits =
      py::Ref::steal(py::check(PyObject_CallMethod(magnitude.get(), "bit_length", nullptr)));
  const Py_ssize_t n = (PyLong_AsSsize_t(bits.get()) + 7) / 8;
  if (n < 0 || PyErr_Occurred()) throw py::PyErrSet{};
  py::Ref bytes =
      py::Ref::steal(py::check(PyObject_CallMethod(magnitude.get(), "to_bytes", "ns", n, "big")));
  char* data = nullptr;
  Py_ssize_t size = 0;
  py::check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  BigIntValue b;
  b.magnitude = std::make_shared<const std::string>(data, static_cast<size_t>(size));
  b.negative = negative;
  NumKey key = NumKey::of_magnitude(negative, *b.magnitude, b.exact);
  b.key_hi = key.hi;
  b.key_lo = key.lo;
  return b;
}

struct ElementsRelease {
  void operator()(std::vector<PyValue>* elements) const noexcept {
    if (t_pending_elements) {
      try {
        t_pending_elements->push_back(elements);
        return;
      } catch (...) {
        // No room to defer: released here, one level deeper.
      }
      delete elements;
      return;
    }
    std::vector<std::vector<PyValue>*> pending;
    t_pending_elements = &pending;
    delete elements;
    while (!pending.empty()) {
      std::vector<PyValue>* next = pending.back();
      pending.pop_back();
      delete next;
    }
    t_pending_elements = nullptr;
  }
};

// Classification with an explicit stack of the containers being captured, so
// that a value nested as deep as the interpreter allows needs no native stack
// per level. Each open container counts as one level of the interpreter's
// recursion (Py_EnterRecursiveCall), so nesting past its limit raises
// RecursionError as the interpreter's own repr would.
class Classifier {
 public:
  // After an error: every open container leaves the interpreter's recursion
  // count it entered.
  ~Classifier() {
    for (size_t i = 0; i < open_.size(); ++i) Py_LeaveRecursiveCall();
  }

  PyValue run(PyObject* root) {
    PyValue value;
    if (classify_or_open(root, value)) return value;
    for (;;) {
      py::Ref item = next_item(open_.back());
      if (item) {
        PyValue element;
        if (classify_or_open(item.get(), element))
          open_.back().elements->push_back(std::move(element));
        continue;  // an opened container is now the top
      }
      PyValue finished = close_top();
      if (open_.empty()) return finished;
      open_.back().elements->push_back(std::move(finished));
    }
  }

 private:
  struct Open {
    py::Ref container;  // held: classifying elements may run Python code
    IterableKind kind;
    std::shared_ptr<std::vector<PyValue>> elements;
    py::Ref iter;  // sets; lists and tuples are read by position
    Py_ssize_t next = 0;
  };
  std::vector<Open> open_;
  // The containers of open_, to stop a container that holds itself.
  std::unordered_set<PyObject*> open_set_;

  static PyValue make(PyObject* obj, CastValue v) {
    return PyValue(py::SharedPyRef::borrow(obj), std::move(v));
  }

  // Sets `out` and returns true, or opens `obj` as a container to capture and
  // returns false.
  bool classify_or_open(PyObject* obj, PyValue& out) {
    PyTypeObject* t = Py_TYPE(obj);
    // The built-in scalar types first: no type-set lookups on the common path.
    if (t == &PyFloat_Type) {
      out = make(obj, PyFloat_AS_DOUBLE(obj));
      return true;
    }
    if (t == &PyBool_Type) {
      out = make(obj, obj == Py_True);
      return true;
    }
    if (t == &PyLong_Type || INT_TYPES().contains(t)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (v == -1 && PyErr_Occurred()) throw py::PyErrSet{};
      if (overflow) {
        out = make(obj, big_int(obj, overflow < 0));
        return true;
      }
      out = make(obj, static_cast<int64_t>(v));
      return true;
    }
    if (FLOAT_TYPES().contains(t)) {
      double d = t == &PyFloat_Type ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
      if (d == -1.0 && PyErr_Occurred()) throw py::PyErrSet{};
      out = make(obj, d);
      return true;
    }
    if (STR_TYPES().contains(t)) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
      if (!s) throw py::PyErrSet{};
      out = make(obj, SmallString(std::string_view(s, static_cast<size_t>(n))));
      return true;
    }
    if (BOOL_TYPES().contains(t)) {
      if (t == &PyBool_Type) {
        out = make(obj, obj == Py_True);
        return true;
      }
      if (!is_numpy_bool_type(t) || !t->tp_as_number || !t->tp_as_number->nb_bool)
        fatal("NumPy boolean without a truth value");
      int truth = t->tp_as_number->nb_bool(obj);
      if (truth < 0) {
        PyErr_Clear();
        fatal("NumPy boolean without a truth value");
      }
      out = make(obj, truth == 1);
      return true;
    }
    int sub = PyObject_IsSubclass(reinterpret_cast<PyObject*>(t),
                                  reinterpret_cast<PyObject*>(INDEXABLE_TYPE()));
    if (sub < 0) PyErr_Clear();
    if (sub == 1) {
      out = make(
          obj, StoredIndexable{py::SharedPyRef::borrow(obj), indexable_data(obj).shared_unowned()});
      return true;
    }
    IterableKind kind;
    if (t == &PyList_Type) {
      kind = IterableKind::List;
    } else if (t == &PyTuple_Type) {
      kind = IterableKind::Tuple;
    } else if (t == &PyDict_Type) {
      kind = IterableKind::Dict;
    } else if (t == &PySet_Type) {
      kind = IterableKind::Set;
    } else {
      out = make(obj, UnknownValue{});
      return true;
    }
    std::shared_ptr<std::vector<PyValue>> elements(new std::vector<PyValue>(), ElementsRelease{});
    if (kind == IterableKind::Dict || open_set_.count(obj)) {
      out = container_value(obj, kind, std::move(elements));
      return true;
    }
    Open top{py::Ref::borrow(obj), kind, std::move(elements), py::Ref(), 0};
    if (kind == IterableKind::Set) {
      top.iter = py::Ref::steal(py::check(PyObject_GetIter(obj)));
    } else {
      top.elements->reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(obj)));
    }
    if (Py_EnterRecursiveCall(" while indexing a nested container")) throw py::PyErrSet{};
    try {
      open_set_.insert(obj);
      open_.push_back(std::move(top));
    } catch (...) {
      open_set_.erase(obj);
      Py_LeaveRecursiveCall();
      throw;
    }
    return false;
  }

  // The next element of `top` (a new reference), or null when it has no more.
  static py::Ref next_item(Open& top) {
    if (top.kind == IterableKind::Set) {
      py::Ref item = py::Ref::steal(PyIter_Next(top.iter.get()));
      if (!item && PyErr_Occurred()) throw py::PyErrSet{};
      return item;
    }
    // The length is re-read each step, so a container changed by element
    // classification is never over-read.
    PyObject* c = top.container.get();
    if (top.next >= PySequence_Fast_GET_SIZE(c)) return py::Ref();
    return py::Ref::borrow(PySequence_Fast_GET_ITEM(c, top.next++));
  }

  static PyValue container_value(PyObject* obj, IterableKind kind,
                                 std::shared_ptr<std::vector<PyValue>> elements) {
    IterableValue it{kind, py::SharedPyRef::borrow(obj), std::move(elements)};
    return PyValue(py::SharedPyRef::borrow(obj), std::move(it));
  }

  PyValue close_top() {
    Open top = std::move(open_.back());
    open_.pop_back();
    open_set_.erase(top.container.get());
    Py_LeaveRecursiveCall();
    return container_value(top.container.get(), top.kind, std::move(top.elements));
  }
};

}  // namespace

int visit_value_references(const PyValue& v, visitproc visit, void* arg) noexcept {
  // Nested containers are walked with a stack of their own: a value may be
  // nested as deep as the interpreter's recursion limit allows, and the
  // collector may run on any thread's stack. Without room for that stack the
  // references below are not reported, which only keeps them alive.
  // The first levels live on the native stack: the collector visits every
  // tracked object's values on each pass, so the usual shallow value costs no
  // allocation.
  struct Level {
    const std::vector<PyValue>* elements;
    size_t next;
  };
  constexpr size_t kInlineLevels = 8;
  Level inline_levels[kInlineLevels];
  std::vector<Level> deeper;
  size_t depth = 0;
  auto top = [&]() -> Level& {
    return depth <= kInlineLevels ? inline_levels[depth - 1] : deeper.back();
  };
  const PyValue* current = &v;
  for (;;) {
    Py_VISIT(current->obj.get());
    if (auto* it = std::get_if<IterableValue>(&current->primitave)) {
      Py_VISIT(it->container.get());
      if (it->elements && !it->elements->empty()) {
        Level level{it->elements.get(), 0};
        if (depth < kInlineLevels) {
          inline_levels[depth] = level;
        } else {
          try {
            deeper.push_back(level);
          } catch (...) {
            return 0;
          }
        }
        ++depth;
      }
    } else if (auto* ind = std::get_if<StoredIndexable>(&current->primitave)) {
      Py_VISIT(ind->python_handle.get());
    }
    while (depth > 0 && top().next == top().elements->size()) {
      if (depth > kInlineLevels) deeper.pop_back();
      --depth;
    }
    if (depth == 0) return 0;
    Level& level = top();
    current = &(*level.elements)[level.next++];
  }
}

PyValue classify(PyObject* obj) {
  Classifier c;
  return c.run(obj);
}

PyObject* value_to_python(const PyValue& v) {
  // The stored object itself whenever Python would see the same type; only
  // NumPy scalars are converted to the built-in type they classify as.
  PyObject* source = v.obj.get();
  if (source) {
    PyTypeObject* t = Py_TYPE(source);
    bool builtin =
        t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type;
    if (builtin || v.kind() >= ValueKind::Iterable) return Py_NewRef(source);
  }
  switch (v.kind()) {
    case ValueKind::Int:
      return py::check(PyLong_FromLongLong(v.as_int()));
    case ValueKind::Float:
      return py::check(PyFloat_FromDouble(v.as_float()));
    case ValueKind::Str: {
      std::string_view s = v.as_str().view();
      return py::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case ValueKind::Bool:
      return Py_NewRef(v.as_bool() ? Py_True : Py_False);
    default:
      return Py_NewRef(v.obj.get());
  }
}

namespace {
bool python_printable(uint32_t cp) {
  return Py_UNICODE_ISPRINTABLE(cp);
}
// Debug text judges printable characters as the interpreter's repr does, in
// every program that links the binding layer.
[[maybe_unused]] const bool kPrintableInstalled = (set_printable_test(python_printable), true);
}  // namespace

}  // namespace kavrel
