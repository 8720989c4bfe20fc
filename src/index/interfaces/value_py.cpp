// PyValue: classification of Python objects, conversion back, and the
// collector's view of the references a value holds. Requires the GIL.
#include "index/interfaces/value_py.h"

#include <Python.h>
#include <datetime.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "index/core/objects/indexable.h"
#include "index/core/structures/numeric_order.h"
#include "index/interfaces/indexable_object.h"
#include "index/interfaces/types.h"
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

int64_t bit_length(PyObject* v) {
  py::Ref bits = py::Ref::steal(py::check(PyObject_CallMethod(v, "bit_length", nullptr)));
  const long long n = PyLong_AsLongLong(bits.get());
  if (n == -1 && PyErr_Occurred()) throw py::PyErrSet{};
  return n;
}

// The big-endian bytes of a non-negative int, without leading zero byte.
std::shared_ptr<const std::string> magnitude_bytes(PyObject* magnitude) {
  const Py_ssize_t n = static_cast<Py_ssize_t>((bit_length(magnitude) + 7) / 8);
  py::Ref bytes =
      py::Ref::steal(py::check(PyObject_CallMethod(magnitude, "to_bytes", "ns", n, "big")));
  char* data = nullptr;
  Py_ssize_t size = 0;
  py::check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  return std::make_shared<const std::string>(data, static_cast<size_t>(size));
}

// The magnitude of an int outside int64, read through int.to_bytes.
BigIntValue big_int(PyObject* obj, bool negative) {
  py::Ref magnitude = py::Ref::steal(py::check(PyNumber_Absolute(obj)));
  BigIntValue b;
  b.magnitude = magnitude_bytes(magnitude.get());
  b.negative = negative;
  NumKey key = NumKey::of_magnitude(negative, *b.magnitude, b.exact);
  b.key_hi = key.hi;
  b.key_lo = key.lo;
  return b;
}

// An int or an instance of an int subclass (an IntEnum member) as a number.
CastValue int_cast(PyObject* obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::PyErrSet{};
  if (overflow) return big_int(obj, overflow < 0);
  return static_cast<int64_t>(v);
}

py::Ref shifted_left(PyObject* v, int64_t by) {
  py::Ref count = py::Ref::steal(py::check(PyLong_FromLongLong(by)));
  return py::Ref::steal(py::check(PyNumber_Lshift(v, count.get())));
}

bool is_less(PyObject* a, PyObject* b) {
  const int r = PyObject_RichCompareBool(a, b, Py_LT);
  if (r < 0) throw py::PyErrSet{};
  return r == 1;
}

// The number numerator / denominator (denominator > 1, the two coprime, so
// the fraction is never an integer) with its key.
BigIntValue rational(PyObject* numerator, PyObject* denominator) {
  py::Ref zero = py::Ref::steal(py::check(PyLong_FromLong(0)));
  const bool negative = is_less(numerator, zero.get());
  py::Ref n = py::Ref::steal(py::check(PyNumber_Absolute(numerator)));
  PyObject* q = denominator;
  int64_t e = bit_length(n.get()) - bit_length(q);
  if (e >= 0 ? is_less(n.get(), shifted_left(q, e).get())
             : is_less(shifted_left(n.get(), -e).get(), q))
    --e;
  BigIntValue b;
  {
    std::string parts = *magnitude_bytes(n.get());
    const std::shared_ptr<const std::string> d = magnitude_bytes(q);
    parts += *d;
    b.magnitude = std::make_shared<const std::string>(std::move(parts));
    b.denominator_size = static_cast<uint32_t>(d->size());
  }
  b.negative = negative;
  NumKey key;
  if (e >= 1024) {
    // Beyond the finite doubles: keyed as an int of that size would be.
    b.exact = false;
    key = negative ? NumKey::of_double(-std::numeric_limits<double>::infinity())
                   : NumKey::largest_finite();
  } else {
    const int64_t s = e < -1022 ? 1085 : 63 - e;
    py::Ref num = s >= 0 ? shifted_left(n.get(), s) : n;
    py::Ref den = s >= 0 ? py::Ref::borrow(q) : shifted_left(q, -s);
    py::Ref qr = py::Ref::steal(py::check(PyNumber_Divmod(num.get(), den.get())));
    const unsigned long long m = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(qr.get(), 0));
    if (m == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::PyErrSet{};
    const int remainder = PyObject_IsTrue(PyTuple_GET_ITEM(qr.get(), 1));
    if (remainder < 0) throw py::PyErrSet{};
    b.exact = remainder == 0;
    key = NumKey::of_rational(negative, e, m, b.exact);
  }
  b.key_hi = key.hi;
  b.key_lo = key.lo;
  return b;
}

// Decimals with exponents beyond this are not captured: their exact ratio would
// take memory and time in proportion to the exponent.
constexpr long kMaxDecimalExponent = 4096;

bool decimal_exponent_too_large(PyObject* obj) {
  py::Ref parts = py::Ref::steal(PyObject_CallMethod(obj, "as_tuple", nullptr));
  if (!parts) {
    PyErr_Clear();
    return true;
  }
  py::Ref exponent = py::Ref::steal(PyObject_GetAttrString(parts.get(), "exponent"));
  if (!exponent) {
    PyErr_Clear();
    return true;
  }
  if (!PyLong_Check(exponent.get())) return false;  // 'n', 'N', 'F': NaN or infinity
  int overflow = 0;
  const long x = PyLong_AsLongAndOverflow(exponent.get(), &overflow);
  return overflow != 0 || x > kMaxDecimalExponent || x < -kMaxDecimalExponent;
}

// A Decimal or a Fraction as Python compares it with ints and floats: an int
// when it is integral, a double when it is one exactly, else a rational.
CastValue exact_number_cast(PyObject* obj, bool decimal) {
  if (decimal && decimal_exponent_too_large(obj)) return UnknownValue{};
  py::Ref ratio = py::Ref::steal(PyObject_CallMethod(obj, "as_integer_ratio", nullptr));
  if (!ratio) {
    // Infinities and NaNs have no ratio; a signalling NaN has no float either
    // and, like every NaN, equals nothing.
    PyErr_Clear();
    const double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::numeric_limits<double>::quiet_NaN();
    }
    return d;
  }
  if (!PyTuple_Check(ratio.get()) || PyTuple_GET_SIZE(ratio.get()) != 2 ||
      !PyLong_Check(PyTuple_GET_ITEM(ratio.get(), 0)) ||
      !PyLong_Check(PyTuple_GET_ITEM(ratio.get(), 1)))
    return UnknownValue{};
  PyObject* numerator = PyTuple_GET_ITEM(ratio.get(), 0);
  PyObject* denominator = PyTuple_GET_ITEM(ratio.get(), 1);
  int overflow = 0;
  if (PyLong_AsLongLongAndOverflow(denominator, &overflow) == 1 && !overflow)
    return int_cast(numerator);
  if (PyErr_Occurred()) throw py::PyErrSet{};
  // Python compares a float with a Decimal or Fraction exactly.
  py::Ref f = py::Ref::steal(PyNumber_Float(obj));
  if (f) {
    const int same = PyObject_RichCompareBool(f.get(), obj, Py_EQ);
    if (same == 1) return PyFloat_AS_DOUBLE(f.get());
    if (same < 0) PyErr_Clear();
  } else {
    PyErr_Clear();  // beyond the doubles
  }
  return rational(numerator, denominator);
}

// ---- the types found through the modules the program imported

PyObject* loaded_module_attr(const char* module, const char* attr) {
  PyObject* m = PyDict_GetItemString(PyImport_GetModuleDict(), module);  // borrowed
  if (!m) return nullptr;
  PyObject* a = PyObject_GetAttrString(m, attr);
  if (!a) PyErr_Clear();
  return a;  // kept for the process
}

// Set once with the GIL held, kept for the process: no value of these types
// exists before their module is loaded, so a miss is looked up again later.
PyObject* g_enum_meta = nullptr;
PyObject* g_decimal_type = nullptr;
PyObject* g_fraction_type = nullptr;

bool is_enum_type(PyTypeObject* t) {
  PyTypeObject* meta = Py_TYPE(t);
  if (meta == &PyType_Type) return false;
  if (!g_enum_meta) g_enum_meta = loaded_module_attr("enum", "EnumType");
  if (!g_enum_meta || !PyType_Check(g_enum_meta)) return false;
  return PyType_IsSubtype(meta, reinterpret_cast<PyTypeObject*>(g_enum_meta)) != 0;
}

// `type_name` is the type's tp_name ("decimal.Decimal" for the C type, the
// bare name for a class): until the type is found, other types are told apart
// without a module lookup.
bool is_type_of(PyObject*& cell, PyTypeObject* t, const char* module, const char* name,
                const char* type_name) {
  if (cell) return reinterpret_cast<PyObject*>(t) == cell;
  if (std::strcmp(t->tp_name, type_name) != 0) return false;
  cell = loaded_module_attr(module, name);
  return cell && reinterpret_cast<PyObject*>(t) == cell;
}

PyObject* g_timestamp_type = nullptr;

// pandas.Timestamp, a datetime subclass with nanoseconds, which
// DataFrame.to_dict() gives for datetime columns. Its type name is the bare
// "Timestamp" (a class compiled from Python source) or, for a build that
// makes it an extension type, "pandas...Timestamp"; the type itself is taken
// from the loaded pandas module, so that no other class of that name passes.
bool is_pandas_timestamp(PyTypeObject* t) {
  if (g_timestamp_type) return reinterpret_cast<PyObject*>(t) == g_timestamp_type;
  const std::string_view name = t->tp_name;
  const bool qualified = name.substr(0, 7) == "pandas." && name.size() > 10 &&
                         name.substr(name.size() - 10) == ".Timestamp";
  if (name != "Timestamp" && !qualified) return false;
  g_timestamp_type = loaded_module_attr("pandas", "Timestamp");
  return g_timestamp_type && reinterpret_cast<PyObject*>(t) == g_timestamp_type;
}

bool datetime_api() {
  if (PyDateTimeAPI) return true;
  if (!PyDict_GetItemString(PyImport_GetModuleDict(), "datetime")) return false;
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) PyErr_Clear();
  return PyDateTimeAPI != nullptr;
}

// ---- keys of the keyed families

class KeyWriter {
 public:
  explicit KeyWriter(KeyFamily f) { buf_[n_++] = static_cast<char>(f); }
  KeyWriter& be(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) buf_[n_++] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  KeyedValue done() const { return KeyedValue{SmallString(std::string_view(buf_, n_))}; }

 private:
  char buf_[24];
  size_t n_ = 0;
};

constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;
constexpr uint64_t kSignBias = uint64_t{1} << 63;

// Days from 0001-01-01 (ordinal 1), the proleptic Gregorian calendar.
int64_t ordinal_of(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 719163;
}

int64_t delta_micros(PyObject* delta) {
  return PyDateTime_DELTA_GET_DAYS(delta) * kMicrosPerDay +
         PyDateTime_DELTA_GET_SECONDS(delta) * 1000000LL + PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

// The UTC offset of an aware datetime or time in microseconds, or nullopt
// when it is naive (no tzinfo, or one whose utcoffset() is None). Raises what
// utcoffset() raises.
std::optional<int64_t> utc_offset(PyObject* obj, PyObject* tzinfo) {
  if (tzinfo == Py_None) return std::nullopt;
  py::Ref offset = py::Ref::steal(py::check(PyObject_CallMethod(obj, "utcoffset", nullptr)));
  if (offset.get() == Py_None) return std::nullopt;
  if (!PyDelta_Check(offset.get())) return std::nullopt;
  return delta_micros(offset.get());
}

int64_t time_of_day_micros(int h, int mi, int sec, int us) {
  return ((h * 60LL + mi) * 60LL + sec) * 1000000LL + us;
}

std::optional<KeyedValue> datetime_key(PyObject* obj, PyTypeObject* t) {
  if (t == PyDateTimeAPI->DateTimeType) {
    const int64_t ordinal =
        ordinal_of(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj));
    const int64_t micros =
        time_of_day_micros(PyDateTime_DATE_GET_HOUR(obj), PyDateTime_DATE_GET_MINUTE(obj),
                           PyDateTime_DATE_GET_SECOND(obj), PyDateTime_DATE_GET_MICROSECOND(obj));
    std::optional<int64_t> offset = utc_offset(obj, PyDateTime_DATE_GET_TZINFO(obj));
    if (!offset)
      return KeyWriter(KeyFamily::DateTime)
          .be(static_cast<uint64_t>(ordinal), 4)
          .be(static_cast<uint64_t>(micros), 5)
          .done();
    const int64_t instant = ordinal * kMicrosPerDay + micros - *offset;
    return KeyWriter(KeyFamily::DateTimeAware)
        .be(static_cast<uint64_t>(instant) + kSignBias, 8)
        .done();
  }
  if (t == PyDateTimeAPI->DateType) {
    const int64_t ordinal =
        ordinal_of(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj));
    return KeyWriter(KeyFamily::Date).be(static_cast<uint64_t>(ordinal), 4).done();
  }
  if (t == PyDateTimeAPI->TimeType) {
    const int64_t micros =
        time_of_day_micros(PyDateTime_TIME_GET_HOUR(obj), PyDateTime_TIME_GET_MINUTE(obj),
                           PyDateTime_TIME_GET_SECOND(obj), PyDateTime_TIME_GET_MICROSECOND(obj));
    std::optional<int64_t> offset = utc_offset(obj, PyDateTime_TIME_GET_TZINFO(obj));
    if (!offset) return KeyWriter(KeyFamily::Time).be(static_cast<uint64_t>(micros), 5).done();
    return KeyWriter(KeyFamily::TimeAware)
        .be(static_cast<uint64_t>(micros - *offset) + kSignBias, 8)
        .done();
  }
  if (t == PyDateTimeAPI->DeltaType) {
    // Normalised: 0 <= seconds < 86400 and 0 <= microseconds < 10^6, so
    // (days, microsecond of the day) is the duration's order.
    const int64_t days = PyDateTime_DELTA_GET_DAYS(obj);
    const int64_t micros =
        PyDateTime_DELTA_GET_SECONDS(obj) * 1000000LL + PyDateTime_DELTA_GET_MICROSECONDS(obj);
    return KeyWriter(KeyFamily::TimeDelta)
        .be(static_cast<uint64_t>(days + (int64_t{1} << 31)), 4)
        .be(static_cast<uint64_t>(micros), 5)
        .done();
  }
  return std::nullopt;
}

// Instants finer than a microsecond (pandas.Timestamp's nanoseconds, a
// datetime64 of ns to as units) extend the key of their datetime with the
// attoseconds within its microsecond, 5 bytes, only when there are some: a
// key is a prefix of every finer key of the same microsecond, and keys order
// as byte strings, so the order of instants is kept, and one without a
// fraction has the very key of the datetime it equals.
constexpr int64_t kAttosPerMicro = 1000000000000LL;

KeyedValue with_sub_micro(KeyedValue key, int64_t attos) {
  if (attos == 0) return key;
  std::string bytes(key.key.view());
  for (int i = 4; i >= 0; --i)
    bytes += static_cast<char>((static_cast<uint64_t>(attos) >> (8 * i)) & 0xFF);
  return KeyedValue{SmallString(bytes)};
}

// Ordinals of 0001-01-01 and 9999-12-31, the days a datetime can name.
constexpr int64_t kMinOrdinal = 1;
constexpr int64_t kMaxOrdinal = 3652059;
constexpr int64_t kUnixEpochOrdinal = 719163;

// `a` divided by `b` (b > 0), rounded down; `rem` gets a - result * b.
__int128 floor_divmod(__int128 a, __int128 b, __int128& rem) {
  __int128 q = a / b;
  rem = a % b;
  if (rem < 0) {
    rem += b;
    --q;
  }
  return q;
}

// A numpy.datetime64 as Python compares the value its item() gives: a date
// for units of a day or coarser, a naive datetime for hours to microseconds.
// Finer units, whose item() is a bare int, compare as the naive datetime at
// their instant (with their fraction of a microsecond). NaT equals nothing,
// as NumPy has it, and so do instants outside the years 1 to 9999, which no
// date or datetime can equal. Raises what NumPy raises reading the value.
CastValue datetime64_cast(PyObject* obj) {
  PyObject* datetime_data = loaded_numpy_attr("datetime_data");  // borrowed
  if (!datetime_data) return UnknownValue{};
  py::Ref dtype = py::Ref::steal(py::check(PyObject_GetAttrString(obj, "dtype")));
  py::Ref meta =
      py::Ref::steal(py::check(PyObject_CallFunctionObjArgs(datetime_data, dtype.get(), nullptr)));
  if (!PyTuple_Check(meta.get()) || PyTuple_GET_SIZE(meta.get()) != 2) return UnknownValue{};
  const char* unit = PyUnicode_Check(PyTuple_GET_ITEM(meta.get(), 0))
                         ? PyUnicode_AsUTF8(PyTuple_GET_ITEM(meta.get(), 0))
                         : nullptr;
  if (!unit) throw py::PyErrSet{};
  const long long count = PyLong_AsLongLong(PyTuple_GET_ITEM(meta.get(), 1));
  if (count == -1 && PyErr_Occurred()) throw py::PyErrSet{};
  py::Ref raw = py::Ref::steal(py::check(PyObject_CallMethod(obj, "astype", "s", "int64")));
  py::Ref as_int = py::Ref::steal(py::check(PyNumber_Index(raw.get())));
  const long long v = PyLong_AsLongLong(as_int.get());
  if (v == -1 && PyErr_Occurred()) throw py::PyErrSet{};
  if (v == std::numeric_limits<long long>::min()) return UnknownValue{};  // NaT
  const __int128 n = static_cast<__int128>(v) * count;
  const std::string_view u = unit;
  __int128 rem = 0;
  int64_t days = 0;
  bool is_date = true;
  __int128 attos = 0;  // of the day, for datetimes
  if (u == "Y" || u == "M") {
    const __int128 months = u == "Y" ? n * 12 : n;
    __int128 month0 = 0;
    const __int128 years = floor_divmod(months, 12, month0);
    if (1970 + years < 1 || 1970 + years > 9999) return UnknownValue{};
    days = ordinal_of(1970 + static_cast<int64_t>(years), static_cast<int64_t>(month0) + 1, 1) -
           kUnixEpochOrdinal;
  } else if (u == "W" || u == "D") {
    const __int128 d = u == "W" ? n * 7 : n;
    if (d < kMinOrdinal - kUnixEpochOrdinal || d > kMaxOrdinal - kUnixEpochOrdinal)
      return UnknownValue{};
    days = static_cast<int64_t>(d);
  } else {
    constexpr __int128 kAttosPerSecond = static_cast<__int128>(1000000) * kAttosPerMicro;
    __int128 per_unit;
    if (u == "h") {
      per_unit = 3600 * kAttosPerSecond;
    } else if (u == "m") {
      per_unit = 60 * kAttosPerSecond;
    } else if (u == "s") {
      per_unit = kAttosPerSecond;
    } else if (u == "ms") {
      per_unit = kAttosPerSecond / 1000;
    } else if (u == "us") {
      per_unit = kAttosPerMicro;
    } else if (u == "ns") {
      per_unit = kAttosPerMicro / 1000;
    } else if (u == "ps") {
      per_unit = 1000000;
    } else if (u == "fs") {
      per_unit = 1000;
    } else if (u == "as") {
      per_unit = 1;
    } else {
      return UnknownValue{};  // "generic": a unitless value names no instant
    }
    // |n| may reach 2^94 and per_unit 2^62, whose product would overflow;
    // 2^100 attoseconds is beyond the year 9999 already.
    const __int128 limit = (static_cast<__int128>(1) << 100) / per_unit;
    if (n > limit || n < -limit) return UnknownValue{};
    const __int128 total = n * per_unit;
    const __int128 d = floor_divmod(total, static_cast<__int128>(86400) * kAttosPerSecond, rem);
    if (d < kMinOrdinal - kUnixEpochOrdinal || d > kMaxOrdinal - kUnixEpochOrdinal)
      return UnknownValue{};
    days = static_cast<int64_t>(d);
    attos = rem;
    is_date = false;
  }
  const int64_t ordinal = days + kUnixEpochOrdinal;
  if (is_date) return KeyWriter(KeyFamily::Date).be(static_cast<uint64_t>(ordinal), 4).done();
  const auto micros = static_cast<int64_t>(attos / kAttosPerMicro);
  return with_sub_micro(KeyWriter(KeyFamily::DateTime)
                            .be(static_cast<uint64_t>(ordinal), 4)
                            .be(static_cast<uint64_t>(micros), 5)
                            .done(),
                        static_cast<int64_t>(attos % kAttosPerMicro));
}

// A NumPy scalar of a kind the exact cells do not hold, as Python compares it
// with ints and floats: integers of every width as the int they equal, floats
// as their exact value (a float32 0.1 is 0.100000001490116..., which NumPy's own
// == with 0.1 rounds away), long doubles exactly, as a Fraction would hold them.
std::optional<CastValue> numpy_scalar_cast(PyObject* obj, PyTypeObject* t) {
  switch (numpy_scalar_kind(t)) {
    case NumpyScalar::None:
      return std::nullopt;
    case NumpyScalar::Integer: {
      py::Ref as_int = py::Ref::steal(py::check(PyNumber_Index(obj)));
      return int_cast(as_int.get());
    }
    case NumpyScalar::Float: {
      // float16 and float32 widen to a double exactly.
      const double d = PyFloat_AsDouble(obj);
      if (d == -1.0 && PyErr_Occurred()) throw py::PyErrSet{};
      return d;
    }
    case NumpyScalar::LongDouble:
      return exact_number_cast(obj, false);
    case NumpyScalar::DateTime64:
      try {
        return datetime64_cast(obj);
      } catch (const py::PyErrSet&) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
        PyErr_Clear();
        return UnknownValue{};
      }
  }
  return std::nullopt;
}

SmallString utf8_of(PyObject* obj) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) throw py::PyErrSet{};
  return SmallString(std::string_view(s, static_cast<size_t>(n)));
}

// Values past the built-in scalars, indexables and containers. Exact types
// only, as for int and str: a subclass may compare otherwise. Enum members are
// the exception: they equal their value type's value when they have one
// (IntEnum, IntFlag, StrEnum, float mixins), else only themselves.
CastValue other_cast(PyObject* obj, PyTypeObject* t) {
  if (t == &PyBytes_Type) {
    std::string key(1, static_cast<char>(KeyFamily::Bytes));
    key.append(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return KeyedValue{SmallString(key)};
  }
  if (is_enum_type(t)) {
    if (PyLong_Check(obj)) return int_cast(obj);
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    if (PyUnicode_Check(obj)) return utf8_of(obj);
    return KeyWriter(KeyFamily::Enum).be(reinterpret_cast<uintptr_t>(obj), 8).done();
  }
  if (datetime_api()) {
    try {
      if (std::optional<KeyedValue> k = datetime_key(obj, t)) return std::move(*k);
    } catch (const py::PyErrSet&) {
      // A tzinfo whose utcoffset() fails: Python could not compare the value
      // either, so it is held as an unknown value.
      PyErr_Clear();
      return UnknownValue{};
    }
  }
  if (is_pandas_timestamp(t) && datetime_api()) {
    try {
      std::optional<KeyedValue> k = datetime_key(obj, PyDateTimeAPI->DateTimeType);
      py::Ref nanos = py::Ref::steal(py::check(PyObject_GetAttrString(obj, "nanosecond")));
      const long ns = PyLong_AsLong(nanos.get());
      if (ns == -1 && PyErr_Occurred()) throw py::PyErrSet{};
      if (k) return with_sub_micro(std::move(*k), static_cast<int64_t>(ns) * 1000000000LL);
    } catch (const py::PyErrSet&) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
      PyErr_Clear();  // as for datetimes: what cannot be read cannot be compared
    }
    return UnknownValue{};
  }
  if (is_type_of(g_decimal_type, t, "decimal", "Decimal", "decimal.Decimal"))
    return exact_number_cast(obj, true);
  if (is_type_of(g_fraction_type, t, "fractions", "Fraction", "Fraction"))
    return exact_number_cast(obj, false);
  return UnknownValue{};
}

}  // namespace

bool is_uncaptured_decimal(PyObject* obj) {
  return is_type_of(g_decimal_type, Py_TYPE(obj), "decimal", "Decimal", "decimal.Decimal") &&
         decimal_exponent_too_large(obj);
}

namespace {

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
    if (obj == Py_None) {
      out = make(obj, KeyedValue::none());
      return true;
    }
    if (t == &PyLong_Type || int_types().contains(t)) {
      out = make(obj, int_cast(obj));
      return true;
    }
    if (float_types().contains(t)) {
      double d = t == &PyFloat_Type ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
      if (d == -1.0 && PyErr_Occurred()) throw py::PyErrSet{};
      out = make(obj, d);
      return true;
    }
    if (str_types().contains(t)) {
      out = make(obj, utf8_of(obj));
      return true;
    }
    if (bool_types().contains(t)) {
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
    if (std::optional<CastValue> np = numpy_scalar_cast(obj, t)) {
      out = make(obj, std::move(*np));
      return true;
    }
    int sub = PyObject_IsSubclass(reinterpret_cast<PyObject*>(t),
                                  reinterpret_cast<PyObject*>(indexable_type()));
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
      out = make(obj, other_cast(obj, t));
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
    bool scalars = true;
    for (const PyValue& e : *elements) {
      PyTypeObject* t = e.obj ? Py_TYPE(e.obj.get()) : nullptr;
      if (t != &PyLong_Type && t != &PyFloat_Type && t != &PyUnicode_Type && t != &PyBool_Type) {
        scalars = false;
        break;
      }
    }
    IterableValue it{kind, scalars, py::SharedPyRef::borrow(obj), std::move(elements)};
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
      if (!it->scalar_elements && it->elements && !it->elements->empty()) {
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

bool is_scalar_tuple(PyObject* tuple) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    PyTypeObject* t = Py_TYPE(item);
    if (t == &PyLong_Type) {
      int overflow = 0;
      if (PyLong_AsLongLongAndOverflow(item, &overflow) == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (overflow) return false;
    } else if (t == &PyUnicode_Type) {
      if (!PyUnicode_AsUTF8AndSize(item, nullptr)) {
        PyErr_Clear();
        return false;
      }
    } else if (t != &PyFloat_Type && t != &PyBool_Type) {
      return false;
    }
  }
  return true;
}

PyValue classify(PyObject* obj) {
  Classifier c;
  return c.run(obj);
}

PyObject* value_to_python(const PyValue& v, PyObject* source) {
  // The stored object itself (an enum member stays a member, a Decimal a
  // Decimal); only NumPy scalars are converted to the built-in type they
  // classify as.
  if (source) {
    PyTypeObject* t = Py_TYPE(source);
    bool builtin =
        t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type;
    const bool scalar_kind = v.kind() < ValueKind::Iterable || v.kind() == ValueKind::BigInt;
    if (builtin || !scalar_kind || std::strncmp(t->tp_name, "numpy.", 6) != 0)
      return Py_NewRef(source);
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
    case ValueKind::BigInt:
      // A NumPy integer beyond int64 (a large uint64) reads back as an int
      // too, as every smaller one does.
      if (source && numpy_scalar_kind(Py_TYPE(source)) == NumpyScalar::Integer)
        return py::check(PyNumber_Index(source));
      return Py_NewRef(source);
    default:
      return Py_NewRef(source);
  }
}

namespace {
bool python_printable(uint32_t cp) {
  return Py_UNICODE_ISPRINTABLE(cp);
}
// Debug text judges printable characters as the interpreter's repr does, in
// every program that links the binding layer.
[[maybe_unused]] const bool kPrintableInstalled = (set_printable_test(python_printable), true);

// The elements of a tuple is_scalar_tuple() accepted, without the GIL: the
// entry holds the tuple, the tuple its items, and none of them ever changes.
// For these exact types, with every str's UTF-8 form made beforehand, each
// call below only reads the object: no allocation, no reference count
// change, no error.
std::shared_ptr<const std::vector<PyValue>> read_scalar_tuple(py::RawObject* tuple) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  auto elements = std::make_shared<std::vector<PyValue>>();
  elements->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    PyTypeObject* t = Py_TYPE(item);
    if (t == &PyLong_Type) {
      int overflow = 0;
      const auto v = static_cast<int64_t>(PyLong_AsLongLongAndOverflow(item, &overflow));
      elements->emplace_back(py::SharedPyRef(), CastValue(std::in_place_type<int64_t>, v));
    } else if (t == &PyFloat_Type) {
      elements->emplace_back(py::SharedPyRef(), CastValue(PyFloat_AS_DOUBLE(item)));
    } else if (t == &PyBool_Type) {
      elements->emplace_back(py::SharedPyRef(), CastValue(item == Py_True));
    } else {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
      elements->emplace_back(py::SharedPyRef(),
                             SmallString(std::string_view(utf8, static_cast<size_t>(size))));
    }
  }
  return elements;
}
[[maybe_unused]] const bool kScalarTupleReaderInstalled =
    (set_scalar_tuple_reader(read_scalar_tuple), true);

// The payloads of the exact built-in scalars an attribute entry holds as their
// objects alone, without the GIL, on the same grounds as read_scalar_tuple:
// the entry made sure the int fits and the str holds its UTF-8 form.
int64_t read_int_payload(py::RawObject* obj) noexcept {
  int overflow = 0;
  return static_cast<int64_t>(PyLong_AsLongLongAndOverflow(obj, &overflow));
}
double read_float_payload(py::RawObject* obj) noexcept {
  return PyFloat_AS_DOUBLE(obj);
}
const char* read_str_payload(py::RawObject* obj) noexcept {
  return PyUnicode_AsUTF8AndSize(obj, nullptr);
}
constexpr ScalarPayloadReader kPayloadReader{read_int_payload, read_float_payload,
                                             read_str_payload};
[[maybe_unused]] const bool kPayloadReaderInstalled =
    (set_scalar_payload_reader(&kPayloadReader), true);
}  // namespace

}  // namespace kavrel
