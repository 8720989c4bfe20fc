// PyValue: hashing, equality, classification, conversion and debug text.
#include "index/value.h"

#include <Python.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "index/core/structures/fx_hash.h"
#include "index/core/structures/ordered_bitmap/ordered_bitmap.h"
#include "index/indexable.h"
#include "index/py_indexable.h"
#include "index/types.h"
#include "index/value_py.h"
#include "python/errors.h"
#include "python/ref.h"

namespace kavrel {

uint32_t StoredIndexable::id() const {
  return owned_handle->id;
}

// -------------------------------------------------------------------- hash

uint64_t hash_cast_value(const CastValue& v, const void* iterable_identity) {
  FxHasher32 h;
  switch (v.index()) {
    case 0:
      h.write_u64(static_cast<uint64_t>(std::get<int64_t>(v)));
      break;
    case 1: {
      uint64_t bits;
      double d = std::get<double>(v);
      std::memcpy(&bits, &d, 8);
      h.write_u64(bits);
      break;
    }
    case 2:
      h.write_u64(hash_bytes64(std::get<SmallString>(v).view()));
      h.write_u32(0xFF);
      break;
    case 3:
      h.write_u32(std::get<bool>(v) ? 1 : 0);
      h.write_u32(0);
      break;
    case 4:
      h.write_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(iterable_identity)));
      h.write_u32(0);
      break;
    case 5:
      h.write_u32(static_cast<uint32_t>(
          reinterpret_cast<uintptr_t>(std::get<StoredIndexable>(v).python_handle.get())));
      h.write_u32(0);
      break;
    case 7: {
      const BigIntValue& b = std::get<BigIntValue>(v);
      h.write_u64(hash_bytes64(*b.magnitude));
      h.write_u32(b.negative ? 1 : 0);
      break;
    }
    default:
      break;
  }
  h.write_u32(static_cast<uint32_t>(v.index() + 1));
  return h.finish();
}

PyValue::PyValue(py::SharedPyRef o, CastValue p) : obj(std::move(o)), primitave(std::move(p)) {
  const void* identity = nullptr;
  if (auto* it = std::get_if<IterableValue>(&primitave)) identity = it->elements.get();
  hash = hash_cast_value(primitave, identity);
}

int compare_big(const BigIntValue& a, const BigIntValue& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  // Magnitudes without leading zero bytes: the longer is the larger.
  const std::string &x = *a.magnitude, &y = *b.magnitude;
  int m = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1)
                               : std::memcmp(x.data(), y.data(), x.size());
  if (m != 0) m = m < 0 ? -1 : 1;
  return a.negative ? -m : m;
}

bool PyValue::is_nan() const {
  return kind() == ValueKind::Float && std::isnan(as_float());
}

// ---------------------------------------------------------------- equality

bool PyValue::operator==(const PyValue& other) const {
  if (hash != other.hash) return false;
  const CastValue& b = other.primitave;
  switch (primitave.index()) {
    case 0: {
      int64_t a = std::get<int64_t>(primitave);
      if (auto* i = std::get_if<int64_t>(&b)) return *i == a;
      if (auto* f = std::get_if<double>(&b)) return *f == static_cast<double>(a);
      if (auto* t = std::get_if<bool>(&b)) return (*t ? 1 : 0) == a;
      return false;
    }
    case 1: {
      double a = std::get<double>(primitave);
      if (auto* f = std::get_if<double>(&b)) return *f == a;
      if (auto* i = std::get_if<int64_t>(&b)) return static_cast<double>(*i) == a;
      return false;
    }
    case 2:
      if (auto* s = std::get_if<SmallString>(&b)) return *s == std::get<SmallString>(primitave);
      return false;
    case 3: {
      bool a = std::get<bool>(primitave);
      if (auto* t = std::get_if<bool>(&b)) return *t == a;
      if (auto* i = std::get_if<int64_t>(&b)) return *i == (a ? 1 : 0);
      return false;
    }
    case 4:
      if (auto* it = std::get_if<IterableValue>(&b))
        return it->elements == std::get<IterableValue>(primitave).elements;
      return false;
    case 5:
      if (auto* ind = std::get_if<StoredIndexable>(&b))
        return ind->python_handle.get() == std::get<StoredIndexable>(primitave).python_handle.get();
      return false;
    case 7:
      // Outside int64, so never equal to an Int; a Float has another hash.
      if (auto* big = std::get_if<BigIntValue>(&b))
        return compare_big(*big, std::get<BigIntValue>(primitave)) == 0;
      return false;
    default:
      return false;  // Unknown equals nothing, itself included
  }
}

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

// --------------------------------------------------------------- debug text

namespace {

bool decode_utf8(std::string_view s, size_t& i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  if (i + static_cast<size_t>(extra) >= s.size()) return extra == 0;
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return true;
}

bool is_combining(uint32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits, in scientific form: d.ddde[+-]x
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  double mag = std::fabs(d);
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append("e").append(std::to_string(exp));
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits).append(static_cast<size_t>(point) - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<size_t>(point))
        .append(".")
        .append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string py_ref_text(const void* p) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "Py(0x%" PRIxPTR ")", reinterpret_cast<uintptr_t>(p));
  return buf;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = i;
    uint32_t cp;
    if (!decode_utf8(s, i, cp)) {
      i = begin + 1;
      out += "\\u{fffd}";
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if ((cp < 0x7F && cp >= 0x20) ||
        (cp >= 0x80 && Py_UNICODE_ISPRINTABLE(cp) && !is_combining(cp))) {
      out.append(s.substr(begin, i - begin));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

namespace {

std::string attributes_text(const IndexableData& data);

// Decimal digits of a big-endian magnitude (schoolbook division by 10^9).
std::string decimal_digits(const std::string& magnitude) {
  std::vector<uint32_t> words;  // base 2^32, most significant first
  size_t lead = magnitude.size() % 4;
  uint32_t w = 0;
  for (size_t i = 0; i < magnitude.size(); ++i) {
    w = (w << 8) | static_cast<unsigned char>(magnitude[i]);
    if ((i + 1) % 4 == lead || (lead == 0 && (i + 1) % 4 == 0)) {
      words.push_back(w);
      w = 0;
    }
  }
  std::string out;
  while (!words.empty()) {
    uint64_t rem = 0;
    for (uint32_t& word : words) {
      uint64_t cur = (rem << 32) | word;
      word = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (!words.empty() && words.front() == 0) words.erase(words.begin());
    for (int k = 0; k < 9; ++k) {
      out += static_cast<char>('0' + rem % 10);
      rem /= 10;
      if (words.empty() && rem == 0) break;
    }
  }
  if (out.empty()) return std::string(1, '0');
  return std::string(out.rbegin(), out.rend());
}

std::string cast_text(const CastValue& v) {
  switch (v.index()) {
    case 0:
      return "Int(" + std::to_string(std::get<int64_t>(v)) + ")";
    case 1:
      return "Float(" + format_float(std::get<double>(v)) + ")";
    case 2:
      return "Str(" + debug_quote(std::get<SmallString>(v).view()) + ")";
    case 3:
      return std::string("Bool(") + (std::get<bool>(v) ? "true" : "false") + ")";
    case 4: {
      const auto& it = std::get<IterableValue>(v);
      static const char* const kKinds[] = {"List", "Dict", "Tuple", "Set"};
      return std::string("Iterable(") + kKinds[static_cast<int>(it.kind)] + "(" +
             py_ref_text(it.container.get()) + "))";
    }
    case 7:
      return "Int(" + std::string(std::get<BigIntValue>(v).negative ? "-" : "") +
             decimal_digits(*std::get<BigIntValue>(v).magnitude) + ")";
    case 5: {
      const auto& ind = std::get<StoredIndexable>(v);
      return "Ind(StoredIndexable { python_handle: " + py_ref_text(ind.python_handle.get()) +
             ", owned_handle: IndexAPI { id: " + std::to_string(ind.owned_handle->id) +
             ", attributes: " + attributes_text(*ind.owned_handle) + " } })";
    }
    default:
      return "Unknown";
  }
}

std::string attributes_text(const IndexableData& data) {
  // Attribute maps may be shared with other threads; a poisoned or busy map is
  // shown by its size only.
  auto map = data.attributes->lock("cannot read from indexable");
  return std::string(map->is_small() ? "SmallMap" : "Map") + "(" + std::to_string(map->size()) +
         " entries)";
}

}  // namespace

std::string PyValue::debug_text() const {
  std::string obj_text = obj ? "Some(" + py_ref_text(obj.get()) + ")" : "None";
  return "PyValue { obj: " + obj_text + ", primitave: " + cast_text(primitave) +
         ", hash: " + std::to_string(hash) + " }";
}

}  // namespace kavrel
