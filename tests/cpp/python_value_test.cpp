// Classification, hashing, equality and debug text of values, and the contents
// of value indexes, checked over an embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "index/core/index.h"
#include "index/core/mutation_lock.h"
#include "index/core/objects/id_alloc.h"
#include "index/core/query/query.h"
#include "index/core/structures/fx_hash.h"
#include "index/core/structures/string_interner/interner.h"
#include "index/interfaces/py_indexable.h"
#include "index/interfaces/value_py.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "test_support.h"

namespace kavrel {
namespace {

// GoogleTest runs SetUp once before the first test. The thread that initialises the interpreter
// keeps the GIL afterwards, so test bodies can call the Python API directly and must give the GIL
// up explicitly where a test needs that.
class Interpreter : public ::testing::Environment {
 public:
  // The argument 0 leaves Python's signal handlers uninstalled, so Ctrl-C still ends the test
  // binary in the usual way.
  void SetUp() override { Py_InitializeEx(0); }
};
// Registration happens during static initialisation, which puts it before RUN_ALL_TESTS.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Evaluates one Python expression and returns an owned reference, or an empty one after printing
// the error. The globals are a fresh dict for each call, so expressions cannot see one another's
// names; modules are reached through `__import__`. The caller must hold the GIL.
py::Ref eval(const char* expr) {
  py::Ref globals = py::Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  // Py_eval_input accepts a single expression, not statements, which is why the test tables build
  // classes with `type(...)` and lists with lambdas. The result is a new reference, hence the
  // steal.
  py::Ref out = py::Ref::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  // PyErr_Print also clears the pending exception, so a bad expression does not disturb the Python
  // calls that follow.
  if (!out) PyErr_Print();
  return out;
}

// Drops its own reference to the evaluated object on return, so whatever the caller reads later
// has to be kept alive by the PyValue itself. Two calls with the same text evaluate it twice,
// which matters for lists and plain objects, as they come out distinct.
PyValue value_of(const char* expr) {
  py::Ref obj = eval(expr);
  EXPECT_TRUE(obj) << expr;
  return classify(obj.get());
}

// A builtin type and its subclass part ways here: a list is Iterable, an instance of a class
// derived from list is Unknown. Numbers go by value as well: Decimal('2.5') is exactly a double
// and becomes Float, while Fraction(1, 3) is neither an int nor a double and lands in BigInt, the
// kind that also holds exact ratios.
TEST(Classification, KindsFollowTheExactType) {
  struct Case {
    const char* expr;
    ValueKind kind;
  } cases[] = {
      {"True", ValueKind::Bool},
      {"1", ValueKind::Int},
      {"1.0", ValueKind::Float},
      {"'x'", ValueKind::Str},
      {"[1, 2]", ValueKind::Iterable},
      {"(1,)", ValueKind::Iterable},
      {"{'a': 1}", ValueKind::Iterable},
      {"{1}", ValueKind::Iterable},
      {"frozenset({1})", ValueKind::Unknown},
      {"b'x'", ValueKind::Keyed},
      {"None", ValueKind::Keyed},
      {"__import__('datetime').date(2026, 12, 15)", ValueKind::Keyed},
      {"__import__('datetime').timedelta(1)", ValueKind::Keyed},
      {"__import__('enum').IntEnum('E', 'A').A", ValueKind::Int},
      {"__import__('enum').Enum('E', 'A').A", ValueKind::Keyed},
      {"__import__('decimal').Decimal('2.5')", ValueKind::Float},
      {"__import__('fractions').Fraction(1, 3)", ValueKind::BigInt},
      {"bytearray(b'x')", ValueKind::Unknown},
      {"type('B', (bytes,), {})(b'x')", ValueKind::Unknown},
      {"type('D', (__import__('datetime').date,), {})(2026, 1, 1)", ValueKind::Unknown},
      {"object()", ValueKind::Unknown},
      {"type('L', (list,), {})()", ValueKind::Unknown},
      {"type('I', (int,), {})(3)", ValueKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of(c.expr).kind(), c.kind) << c.expr;
}

TEST(Classification, IndexableInstancesAndDerivedOnesAreInd) {
  PyObject* type = reinterpret_cast<PyObject*>(indexable_type());
  py::Ref plain = py::Ref::steal(PyObject_CallNoArgs(type));
  ASSERT_TRUE(plain);
  PyValue v = classify(plain.get());
  ASSERT_EQ(v.kind(), ValueKind::Ind);
  EXPECT_EQ(v.as_ind().id(), indexable_data(plain.get()).id);
  // The value reports the object's own identifier but is not marked as its owner.
  EXPECT_FALSE(v.as_ind().native_part->owns_id);

  py::Ref bases = py::Ref::steal(Py_BuildValue("(O)", type));
  // Calling `type` with a name, a tuple of bases and a dict creates a class at run time, as a
  // `class Derived(Indexable)` statement would. Its instances must still be recognised although
  // their exact type differs from the indexable type.
  py::Ref derived_type = py::Ref::steal(PyObject_CallFunction(
      reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "Derived", bases.get(), PyDict_New()));
  ASSERT_TRUE(derived_type);
  py::Ref derived = py::Ref::steal(PyObject_CallNoArgs(derived_type.get()));
  EXPECT_EQ(classify(derived.get()).kind(), ValueKind::Ind);
}

// A lone surrogate is a legal Python str but has no UTF-8 form. classify reports this by throwing
// PyErrSet while the Python exception stays pending, so the test can inspect that exception after
// the C++ one has been caught.
TEST(Classification, UnencodableStrRaises) {
  py::Ref obj = eval("'\\ud800'");
  EXPECT_THROW(classify(obj.get()), py::PyErrSet);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeEncodeError));
  // The exception has to go before the next evaluation, because Python code must not be run with
  // an error already set.
  PyErr_Clear();
  // Both ends of the int64 range are still plain Int. One step further, 2**63 is a BigInt, as the
  // next test checks.
  EXPECT_EQ(value_of("2**63 - 1").as_int(), INT64_MAX);
  EXPECT_EQ(value_of("-2**63").as_int(), INT64_MIN);
}

TEST(Classification, IntsBeyondInt64KeepTheirExactValue) {
  // The key of a big int is that of the largest key number not above it: equal
  // to the double `lo` when that is the number or the nearest key below it,
  // else strictly between the doubles `lo` and `hi`.
  struct Case {
    const char* expr;
    double lo, hi;
    bool exact;
  } cases[] = {
      {"2**63", 0x1p63, 0x1p63, true},
      {"2**64", 0x1p64, 0x1p64, true},
      {"2**64 + 1", 0x1p64, 0x1p64, false},
      {"-(2**64)", -0x1p64, -0x1p64, true},
      {"-(2**64) - 1", -0x1.0000000000001p64, -0x1p64, false},
      {"2**1024 - 1", DBL_MAX, HUGE_VAL, false},
      {"2**1024 + 1", DBL_MAX, HUGE_VAL, false},
      {"-(2**1024)", -HUGE_VAL, -HUGE_VAL, false},
  };
  // Equal bounds in a row mean the key is exactly that double; different bounds mean it falls
  // strictly between them. Take -(2**64) - 1: doubles just beyond -2**64 are 4096 apart, so it
  // lies between -(2**64 + 4096) and -2**64. 2**64 + 1 has the key of 2**64 itself, and `exact` is
  // false to record that the key is not the whole value.
  for (const Case& c : cases) {
    PyValue v = value_of(c.expr);
    ASSERT_EQ(v.kind(), ValueKind::BigInt) << c.expr;
    EXPECT_EQ(v.as_big().exact, c.exact) << c.expr;
    EXPECT_TRUE(v.is_number()) << c.expr;
    if (c.lo == c.hi) {
      EXPECT_EQ(numeric_key(v), NumKey::of_double(c.lo)) << c.expr;
    } else {
      EXPECT_GT(numeric_key(v), NumKey::of_double(c.lo)) << c.expr;
      EXPECT_LT(numeric_key(v), NumKey::of_double(c.hi)) << c.expr;
    }
  }
  // Beyond the doubles, the order of the keys must still follow the integers'.
  EXPECT_LE(numeric_key(value_of("2**1024 - 1")), numeric_key(value_of("2**1024")));
  // The test allows equal keys, since different integers may share one. 2**1023 + 2**971 is itself
  // a double, well below DBL_MAX, while 2**1024 - 1 lies above DBL_MAX.
  EXPECT_LE(numeric_key(value_of("2**1023 + 2**971")), numeric_key(value_of("2**1024 - 1")));
  EXPECT_EQ(value_of("2**64 + 1"), value_of("2**64 + 1"));
  // Both integers lie between the neighbouring doubles 2**64 and 2**64 + 4096, so equality cannot
  // rest on a conversion to double and has to compare the exact integers.
  EXPECT_FALSE(value_of("2**64 + 1") == value_of("2**64 + 3"));
  EXPECT_LT(compare_big(value_of("-(2**70)").as_big(), value_of("-(2**69)").as_big()), 0);
  EXPECT_GT(compare_big(value_of("2**70 + 1").as_big(), value_of("2**70").as_big()), 0);
  py::Ref back = py::Ref::steal(value_to_python(value_of("10**30")));
  py::Ref expected = eval("10**30");
  // PyObject_RichCompareBool returns 1 for equal, 0 for unequal and -1 on error, so comparing with
  // 1 also catches a failed comparison.
  EXPECT_EQ(PyObject_RichCompareBool(back.get(), expected.get(), Py_EQ), 1);
}

TEST(Classification, RationalsKeyedJustBelowTheirExactValue) {
  // A Decimal or Fraction that is neither an int nor a double keeps its reduced
  // ratio; its key lies strictly between the doubles `lo` and `hi` around it.
  struct Case {
    const char* expr;
    double lo, hi;
  } cases[] = {
      {"__import__('fractions').Fraction(1, 3)", 0x1.5555555555555p-2, 0x1.5555555555556p-2},
      {"__import__('fractions').Fraction(-1, 3)", -0x1.5555555555556p-2, -0x1.5555555555555p-2},
      {"__import__('decimal').Decimal('0.1')", 0x1.9999999999999p-4, 0x1.999999999999ap-4},
      {"__import__('decimal').Decimal('-0.1')", -0x1.999999999999ap-4, -0x1.9999999999999p-4},
      {"__import__('decimal').Decimal('1e-400')", 0.0, 0x1p-1074},
      {"__import__('decimal').Decimal('-1e-400')", -0x1p-1074, -0.0},
  };
  for (const Case& c : cases) {
    py::Ref obj = eval(c.expr);
    ASSERT_TRUE(obj) << c.expr;
    PyValue v = classify(obj.get());
    ASSERT_EQ(v.kind(), ValueKind::BigInt) << c.expr;
    EXPECT_TRUE(v.is_inexact_number()) << c.expr;
    // Below the smallest subnormal the key is zero's; the value lies above it.
    EXPECT_GE(numeric_key(v), NumKey::of_double(c.lo)) << c.expr;
    // The strict bound rules out rounding to the nearest double. The double nearest to 0.1 is
    // 0x1.999999999999ap-4, which lies above 0.1, so a key made that way would equal `hi` and sort
    // the value too high.
    EXPECT_LT(numeric_key(v), NumKey::of_double(c.hi)) << c.expr;
    py::Ref back = py::Ref::steal(value_to_python(v));
    // Pointer identity, not mere equality: converting back yields the original Decimal or Fraction
    // object, so its type and its spelling survive.
    EXPECT_EQ(back.get(), obj.get()) << c.expr;
  }
}

TEST(ValueEquality, RationalsCompareExactly) {
  py::Ref d = eval("__import__('decimal').Decimal");
  py::Ref f = eval("__import__('fractions').Fraction");
  // `args` is the text of a Python tuple, which PyObject_CallObject spreads into positional
  // arguments: "(1, 10)" with Fraction makes Fraction(1, 10).
  auto big = [](PyObject* type, const char* args) {
    py::Ref tuple = eval(args);
    py::Ref obj = py::Ref::steal(PyObject_CallObject(type, tuple.get()));
    EXPECT_TRUE(obj) << args;
    return classify(obj.get());
  };
  // Equality works on the reduced ratio and ignores the Python type: Decimal('0.1') is 1/10, the
  // same as Fraction(1, 10). In the next check '0.10' reduces to 1/10 too.
  EXPECT_EQ(big(d.get(), "('0.1',)"), big(f.get(), "(1, 10)"));
  EXPECT_EQ(big(d.get(), "('0.10',)"), big(d.get(), "('0.1',)"));
  EXPECT_FALSE(big(f.get(), "(1, 3)") == big(f.get(), "(1, 10)"));
  struct Order {
    const char* a;
    const char* b;
    int expected;
  } orders[] = {
      {"(1, 3)", "(2, 3)", -1},
      {"(-1, 3)", "(-2, 3)", 1},
      {"(10**40 + 1, 3)", "(10**40 + 2, 3)", -1},
      {"(2**200 + 1, 2**199)", "(2**200 + 3, 2**199)", -1},
      {"(7, 3)", "(7, 3)", 0},
      {"(-5, 3)", "(1, 3)", -1},
  };
  // Each pair is compared both ways, so the sign must flip with the operands. 10**40 + 2 is
  // divisible by 3, so that row sets a true ratio against a whole number. (2**200 + 1) / 2**199
  // and (2**200 + 3) / 2**199 both round to the double 2.0, so only exact arithmetic can order
  // them.
  for (const Order& o : orders) {
    EXPECT_EQ(compare_big(big(f.get(), o.a).as_big(), big(f.get(), o.b).as_big()), o.expected)
        << o.a << " " << o.b;
    EXPECT_EQ(compare_big(big(f.get(), o.b).as_big(), big(f.get(), o.a).as_big()), -o.expected)
        << o.b << " " << o.a;
  }
  // Against a big int: 10**30 + 1/3 lies above 10**30 and below 10**30 + 1.
  const BigIntValue r = big(f.get(), "(3 * 10**30 + 1, 3)").as_big();
  EXPECT_GT(compare_big(r, value_of("10**30").as_big()), 0);
  EXPECT_LT(compare_big(r, value_of("10**30 + 1").as_big()), 0);
}

TEST(Boundary, FatalFailureBecomesFatalError) {
  // boundary turns the C++ failure into a pending Python exception and a null result, the usual C
  // API convention. The lambda has no return statement, so its return type must be written out or
  // it would be deduced as void.
  PyObject* result = py::boundary([]() -> PyObject* { fatal("broken invariant"); });
  EXPECT_EQ(result, nullptr);
  // An assertion that ends the test, because PyErr_ExceptionMatches may only be called while an
  // exception is set.
  ASSERT_NE(PyErr_Occurred(), nullptr);
  // Derived from BaseException directly: `except Exception` does not catch it.
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
  PyErr_Clear();
}

TEST(Classification, ContainersCaptureTheirElementsRecursively) {
  PyValue v = value_of("[[1, 2], ('a',), {}]");
  // A reference into `v`, which has to stay alive as long as `outer` is used.
  const auto& outer = *v.as_iterable().elements;
  ASSERT_EQ(outer.size(), 3u);
  EXPECT_EQ(outer[0].as_iterable().elements->at(1).as_int(), 2);
  EXPECT_EQ(outer[1].as_iterable().kind, IterableKind::Tuple);
  EXPECT_EQ(outer[1].as_iterable().elements->at(0).as_str().view(), "a");
  EXPECT_TRUE(outer[2].as_iterable().elements->empty());  // a dict records nothing

  // The lambda appends the list to itself and returns it, giving [7, <the list itself>].
  // Classification has to notice the repeat or it would recurse without end: the inner occurrence
  // is recorded as an iterable with no elements.
  py::Ref self_list = eval("(lambda l: (l.append(l), l)[1])([7])");
  PyValue cyclic = classify(self_list.get());
  const auto& elements = *cyclic.as_iterable().elements;
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].as_int(), 7);
  EXPECT_TRUE(elements[1].as_iterable().elements->empty());
}

// A tuple of exact scalars is held as the tuple alone; the elements engines
// read from it without the GIL are those classification builds, in order.
TEST(Classification, ScalarTuplesReadWithoutTheGilMatchClassification) {
  // These rows cover the empty tuple, both int64 limits, negative zero, NaN, both booleans, the
  // empty string, and characters taking one to four bytes in UTF-8.
  const char* eligible[] = {"()", "(1, -7, 2**63 - 1, -2**63)",
                            "(2.5, -0.0, float('nan'), True, False)",
                            "('', 'a', 'é☃𝄞', 'a string longer than twenty-three bytes')"};
  for (const char* expr : eligible) {
    py::Ref tuple = eval(expr);
    ASSERT_TRUE(is_scalar_tuple(tuple.get())) << expr;
    PyValue classified = classify(tuple.get());
    AttributeEntry entry = AttributeEntry::of_scalar_tuple(Py_NewRef(tuple.get()));
    PyValue read;
    {
      // Reading happens with the GIL released, so it may not touch reference counts or call the
      // Python API. `read` is declared outside the block so the checks can use it once the GIL is
      // back.
      py::GilRelease nogil;
      read = entry.value();
    }
    ASSERT_EQ(read.kind(), ValueKind::Iterable) << expr;
    // The elements alone: engines never hold the tuple.
    EXPECT_FALSE(read.obj);
    EXPECT_FALSE(read.as_iterable().container);
    EXPECT_EQ(read.as_iterable().kind, IterableKind::Tuple);
    EXPECT_TRUE(read.as_iterable().scalar_elements);
    const auto& want = *classified.as_iterable().elements;
    const auto& got = *read.as_iterable().elements;
    ASSERT_EQ(got.size(), want.size()) << expr;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind(), want[i].kind()) << expr << " [" << i << "]";
      EXPECT_EQ(got[i].cached_hash(), want[i].cached_hash()) << expr << " [" << i << "]";
      // NaN equals nothing, itself included, so that element is compared by kind and hash alone.
      if (!want[i].is_nan()) {
        EXPECT_TRUE(got[i] == want[i]) << expr << " [" << i << "]";
      }
    }
  }
  const char* refused[] = {"(2**63,)",
                           "(1, [2])",
                           "((1,),)",
                           "(None,)",
                           "('\\ud800',)",
                           "(1, b'x')",
                           "(1, __import__('fractions').Fraction(1, 3))"};
  for (const char* expr : refused) {
    py::Ref tuple = eval(expr);
    ASSERT_TRUE(tuple) << expr;
    EXPECT_FALSE(is_scalar_tuple(tuple.get())) << expr;
    // Refusal is a plain answer, not an error. The tuple with a lone surrogate is the telling
    // case: its failed encoding must not leave a UnicodeEncodeError pending.
    EXPECT_FALSE(PyErr_Occurred()) << expr;
  }
}

// Pins the hash to an independent computation. Words are folded in 32-bit arithmetic that wraps,
// then the result is rotated left by 15 bits and widened. A number contributes its low half, its
// high half and a word for its kind: 5 gives 5, 0, 1, and 1.0, whose bits are 0x3FF0000000000000,
// gives 0, 0x3FF00000, 2.
TEST(ValueHash, FollowsTheWordSequences) {
  auto expected = [](std::initializer_list<uint32_t> words) {
    uint32_t h = 0;
    for (uint32_t w : words) h = (h + w) * 0x93d765ddu;
    return static_cast<uint64_t>((h << 15) | (h >> 17));
  };
  EXPECT_EQ(value_of("5").hash, expected({5, 0, 1}));
  EXPECT_EQ(value_of("-1").hash, expected({0xFFFFFFFFu, 0xFFFFFFFFu, 1}));
  EXPECT_EQ(value_of("1.0").hash, expected({0, 0x3FF00000u, 2}));
  EXPECT_EQ(value_of("True").hash, expected({1, 0, 4}));
  // An unknown value hashes to its kind word alone, so two different unknown objects share a hash
  // and the hash cannot tell them apart.
  EXPECT_EQ(value_of("object()").hash, expected({7}));
  uint64_t digest = hash_bytes64("ab");
  // A string goes through a 64-bit digest first. Both halves of that digest come before the
  // closing words 0xFF and 3.
  EXPECT_EQ(value_of("'ab'").hash, expected({static_cast<uint32_t>(digest),
                                             static_cast<uint32_t>(digest >> 32), 0xFF, 3}));
}

TEST(ValueEquality, KindsAndNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1", "True", false},
      {"'a'", "'a'", true},
      {"'a'", "'A'", false},
      {"0.0", "-0.0", false},
      {"float('nan')", "float('nan')", false},
      {"[1]", "[1]", false},
      {"None", "None", true},
      {"object()", "object()", false},
      {"b'ab'", "b'ab'", true},
      {"b'ab'", "'ab'", false},
      {"__import__('datetime').date(2026, 1, 1)", "__import__('datetime').datetime(2026, 1, 1)",
       false},
      {"2.5", "2.5", true},
  };
  // Both sides are evaluated separately, so "[1]" against "[1]" compares two distinct lists, which
  // are unequal here although Python calls them equal. Kinds do not mix either: 1 differs from 1.0
  // and from True, and 0.0 differs from -0.0.
  for (const Case& c : cases)
    EXPECT_EQ(value_of(c.a) == value_of(c.b), c.equal) << c.a << " vs " << c.b;

  PyValue list = value_of("[1]");
  PyValue copy = list;
  EXPECT_TRUE(list == copy);  // a copy of the very same stored value
  PyValue unknown = value_of("object()");
  // Unlike a container, an unknown value does not even equal itself, so code that looks for a
  // stored unknown by equality will not find it.
  EXPECT_FALSE(unknown == unknown);
}

TEST(ValueEquality, NumpyScalarsEqualBuiltins) {
  py::Ref np = py::Ref::steal(PyImport_ImportModule("numpy"));
  if (!np) {
    // The failed import leaves an exception pending, which would otherwise carry over into the
    // tests that run after this skip.
    PyErr_Clear();
    GTEST_SKIP() << "numpy not installed";
  }
  EXPECT_TRUE(value_of("__import__('numpy').int64(5)") == value_of("5"));
  EXPECT_TRUE(value_of("__import__('numpy').float64(2.5)") == value_of("2.5"));
  EXPECT_EQ(value_of("__import__('numpy').bool_(True)").kind(), ValueKind::Bool);
  // Every width is the number it equals; a float32 its exact value.
  EXPECT_TRUE(value_of("__import__('numpy').int32(5)") == value_of("5"));
  EXPECT_TRUE(value_of("__import__('numpy').uint8(200)") == value_of("200"));
  EXPECT_TRUE(value_of("__import__('numpy').float32(0.5)") == value_of("0.5"));
  // float32(0.1) widens to about 0.10000000149, a different double from 0.1. The next check
  // confirms that it equals its own widened value.
  EXPECT_FALSE(value_of("__import__('numpy').float32(0.1)") == value_of("0.1"));
  EXPECT_TRUE(value_of("__import__('numpy').float32(0.1)") ==
              value_of("float(__import__('numpy').float32(0.1))"));
  EXPECT_EQ(value_of("__import__('numpy').complex64(1)").kind(), ValueKind::Unknown);
}

TEST(ValueDebugText, ScalarsAndQuoting) {
  struct Case {
    const char* expr;
    const char* primitave;
  } cases[] = {
      {"5", "Int(5)"},
      {"1.0", "Float(1.0)"},
      {"0.1", "Float(0.1)"},
      {"1e16", "Float(1e16)"},
      {"1.5e-5", "Float(1.5e-5)"},
      {"0.0001", "Float(0.0001)"},
      {"-123456.75", "Float(-123456.75)"},
      {"float('nan')", "Float(NaN)"},
      {"float('-inf')", "Float(-inf)"},
      {"True", "Bool(true)"},
      {"'a\"b\\\\c\\n\\t\\r\\x00'", "Str(\"a\\\"b\\\\c\\n\\t\\r\\0\")"},
      {"'é\\u0301\\x07'", "Str(\"é\\u{301}\\u{7}\")"},
      {"None", "None"},
      {"object()", "Unknown"},
      {"b'a\\x00\"'", "Bytes(b\"a\\x00\\\"\")"},
      {"__import__('datetime').date(2026, 12, 15)", "Date(2026-12-15)"},
      {"__import__('datetime').datetime(1, 1, 1, 0, 0, 0, 5)",
       "DateTime(0001-01-01T00:00:00.000005)"},
      {"__import__('datetime').timedelta(-1, 5)", "TimeDelta(-1 day, 0:00:05)"},
      {"__import__('fractions').Fraction(-1, 3)", "Rational(-1/3)"},
  };
  for (const Case& c : cases) {
    PyValue v = value_of(c.expr);
    std::string text = v.debug_text();
    std::string want =
        std::string("primitave: ") + c.primitave + ", hash: " + std::to_string(v.hash) + " }";
    // The expected text includes the hash and the closing brace but not the start, because the
    // object's address printed there changes from run to run.
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // rfind with position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("PyValue { obj: Some(Py(0x", 0), 0u) << text;
  }
}

// ------------------------------------------------------ deferred releases

TEST(DeferredRelease, ReferencesDroppedWithoutTheGilWaitForTheNextEntry) {
  // Starts from an empty queue, because the exact count of one checked below would otherwise
  // include releases left by earlier tests.
  py::drain_deferred();
  py::Ref obj = py::Ref::steal(PyList_New(0));
  Py_ssize_t before = Py_REFCNT(obj.get());
  py::SharedPyRef handle = py::SharedPyRef::borrow(obj.get());
  ASSERT_EQ(Py_REFCNT(obj.get()), before + 1);
  {
    py::GilRelease nogil;
    // The handle is moved into the thread, so the thread holds the last copy and drops it without
    // ever taking the GIL. The join makes sure the drop has happened before the count is read.
    std::thread([h = std::move(handle)]() mutable { h = py::SharedPyRef(); }).join();
  }
  EXPECT_EQ(py::deferred_count(), 1u);
  EXPECT_EQ(Py_REFCNT(obj.get()), before + 1);  // not released without the GIL
  py::drain_deferred();
  EXPECT_EQ(py::deferred_count(), 0u);
  EXPECT_EQ(Py_REFCNT(obj.get()), before);
}

TEST(DeferredRelease, ScopeDefersEvenWithTheGil) {
  py::drain_deferred();
  py::Ref obj = py::Ref::steal(PyList_New(0));
  Py_ssize_t before = Py_REFCNT(obj.get());
  {
    py::DeferDecrefScope defer;
    // The temporary dies at the end of this statement, while the scope is still open. The count
    // stays one higher even though this thread holds the GIL, and falls back with the drain after
    // the scope.
    py::SharedPyRef::borrow(obj.get());  // dropped at once, inside the scope
    EXPECT_EQ(Py_REFCNT(obj.get()), before + 1);
  }
  py::drain_deferred();
  EXPECT_EQ(Py_REFCNT(obj.get()), before);
}

TEST(DeferredRelease, HandleCopiedByManyThreadsAtOnceReleasesOnce) {
  // Every round starts from a handle that was never copied, so the threads race
  // to install its shared count.
  py::drain_deferred();
  py::Ref obj = py::Ref::steal(PyList_New(0));
  Py_ssize_t before = Py_REFCNT(obj.get());
  for (int round = 0; round < 200; ++round) {
    py::SharedPyRef source = py::SharedPyRef::borrow(obj.get());
    {
      py::GilRelease nogil;
      test_support::parallelize(4, [&](int) {
        // Four threads make 50 copies each of the same source, giving 200 copies and 200 drops per
        // round, none of them with the GIL.
        std::vector<py::SharedPyRef> copies(50, source);
        for (const auto& c : copies) ASSERT_EQ(c.get(), obj.get());
      });
    }
    py::drain_deferred();
    // Checked after each round: a lost release would leave the count above `before + 1`, and a
    // doubled one would take it below.
    ASSERT_EQ(Py_REFCNT(obj.get()), before + 1);  // the source still holds it
  }
  py::drain_deferred();
  EXPECT_EQ(Py_REFCNT(obj.get()), before);
}

// ---------------------------------------------------------------- engines

// Only mutation_lock() makes a token, and engines and value indexes change only
// with one: a change without the lock does not compile.
static_assert(!std::is_default_constructible_v<MutationToken>);
// A token that could be copied or moved might be kept after the lock was let go, and would then
// allow changes without it.
static_assert(!std::is_copy_constructible_v<MutationToken>);
static_assert(!std::is_move_constructible_v<MutationToken>);
// Nor does the lock hand its token out except through a guard.
template <typename Lock>
concept HandsOutValueUnlocked = requires(Lock& lock) { lock.unsafe_get(); };
static_assert(!HandsOutValueUnlocked<Mutex<MutationToken>>);
// The counterpart to the check above: it shows that the concept does detect `unsafe_get` where it
// exists, so the refusal is not merely the result of a wrong name.
static_assert(HandsOutValueUnlocked<RwLock<Bitmap>>);
template <typename Engine>
concept ChangesWithoutToken =
    requires(Engine& e, const StoredItem& item) { e.add_object(item); } ||
    requires(Engine& e, const PyValue& v) { e.remove_index(0u, 0u, v); } ||
    requires(Engine& e, const Bitmap& keep) { e.keep_only(keep, nullptr); };
static_assert(!ChangesWithoutToken<IndexAPI>);
template <typename ValueIndex>
concept InsertsWithoutToken = requires(ValueIndex& qm, const PyValue& v) { qm.insert(v, 0u); };
static_assert(!InsertsWithoutToken<QueryMap>);
// Confirms that the call compiles once a token is given, so the checks above fail for want of the
// token and not because of the other arguments.
static_assert(requires(IndexAPI& e, const MutationToken& token, const StoredItem& item) {
  e.add_object(token, item);
});

// Engine mutation as the module runs it: under the mutation lock, whose token
// `f` is given, GIL released.
template <typename F>
auto mutate(F&& f) {
  // The GIL is given up before the lock is requested. Waiting for the lock with the GIL held could
  // deadlock against a lock holder that needs the GIL. By the time the GIL is taken back,
  // with_mutation has returned. `f` therefore runs without the GIL and must not use the Python
  // API.
  py::GilRelease nogil;
  return with_mutation(std::forward<F>(f));
}

// One Python object with one attribute, `x`, held by one engine. The constructor sets the
// attribute first, so adding the object indexes a value that is already there; later calls to
// set() reach the engine through the attribute assignment itself. `attr` must be interned from the
// same name that set() assigns.
struct IndexedObject {
  py::Ref obj;
  std::shared_ptr<IndexAPI> engine = IndexAPI::create();
  uint32_t attr = interner().intern("x");

  explicit IndexedObject(const char* value_expr) {
    obj = py::Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(indexable_type())));
    set(value_expr);
    StoredItem item{py::SharedPyRef::borrow(obj.get()), UnownedPart(indexable_data(obj.get()))};
    mutate([&](const MutationToken& token) { engine->add_object(token, item); });
  }
  void set(const char* value_expr) {
    py::Ref v = eval(value_expr);
    EXPECT_EQ(PyObject_SetAttrString(obj.get(), "x", v.get()), 0);
  }
  uint32_t id() const { return indexable_data(obj.get()).id; }
  std::shared_ptr<QueryMap> value_index() const { return engine->value_index(attr); }
};

// The identifiers holding the number of key `k`, whichever form the numbers take.
Bitmap number_holders(const QueryMap& qm, NumKey k) {
  // The read guard is kept in a named variable because eq reads the column through it, so the lock
  // has to last for the whole lookup.
  auto column = qm.numeric().read();
  return qm.numbers().read()->eq(*column, k, nullptr);
}

// The holders of numeric elements of key `k`, ascending.
std::vector<uint32_t> element_number_holders(const NumberElements& numbers, int64_t k) {
  // The same key serves as both inclusive ends of the range, which turns the range visit into a
  // lookup of one number. Holders arrive either as a posting or as a single identifier, so both
  // callbacks collect. Repeats are not removed, so an identifier reported twice would make the
  // comparisons in the tests fail.
  const NumKey key = NumKey::of_int(k);
  std::vector<uint32_t> out;
  numbers.visit_range(
      &key, true, &key, true,
      [&](const Posting& p) { p.for_each([&](uint32_t id) { out.push_back(id); }); },
      [&](uint32_t id) { out.push_back(id); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ValueIndexContents, ContainerElementsLiveUnderTheirHolderUntilReassigned) {
  IndexedObject o("[1, 'a', True, 1, 'a']");
  auto qm = o.value_index();
  ASSERT_TRUE(qm);
  const std::vector<uint32_t> holder{o.id()};
  {
    // The read guard lives in this block so that it is gone before the reassignment below, which
    // has to change the same elements and could not while this thread was still reading them.
    auto elements = qm->elements().read();
    const Posting* a = elements->strings.find(SmallString("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(element_number_holders(elements->numbers, 1), holder);
    EXPECT_EQ(a->to_bitmap().to_vector(), holder);
    EXPECT_EQ(elements->with_true.to_vector(), holder);
    EXPECT_TRUE(elements->with_false.is_empty());
    // The list contains 1 twice, yet one number is recorded. True is not counted as the number 1
    // either; it is kept apart in `with_true`.
    EXPECT_EQ(elements->numbers.size(), 1u);
    EXPECT_EQ(elements->strings.distinct(), 1u);
  }
  // Nothing is held for the object directly.
  EXPECT_TRUE(qm->numbers().read()->is_empty());
  EXPECT_TRUE(qm->strings().read()->is_empty());
  EXPECT_TRUE(qm->boolean().read()->all_ids().is_empty());

  // Reassigned to another container: elements held twice leave once, the
  // new ones come in.
  o.set("(2, 'a')");
  {
    auto elements = qm->elements().read();
    EXPECT_TRUE(element_number_holders(elements->numbers, 1).empty());
    EXPECT_EQ(element_number_holders(elements->numbers, 2), holder);
    ASSERT_TRUE(elements->strings.find(SmallString("a")));
    EXPECT_TRUE(elements->with_true.is_empty());
  }
  o.set("5");
  // A scalar takes over from the container: no element may remain, and the number is now held for
  // the object directly.
  EXPECT_TRUE(qm->elements().read()->is_empty());
  EXPECT_EQ(number_holders(*qm, NumKey::of_int(5)).to_vector(), holder);
}

TEST(ValueIndexContents, ContainersTakeNoIdentifiers) {
  const uint64_t before = test_hooks::live_id_count();
  {
    IndexedObject o("[1, 'a', [2, 3], (True,)]");
    EXPECT_EQ(test_hooks::live_id_count(), before + 1);  // the object alone
    o.engine.reset();
    // Dropping the engine does not free the identifier, which belongs to the object and goes when
    // the object does.
    EXPECT_EQ(test_hooks::live_id_count(), before + 1);
  }
  EXPECT_EQ(test_hooks::live_id_count(), before);
}

TEST(ValueIndexContents, NestedContainerElementsResolveToTheObject) {
  IndexedObject o("[[1, 2], [3, [4]]]");
  auto qm = o.value_index();
  auto elements = qm->elements().read();
  for (int k : {1, 2, 3, 4})
    EXPECT_EQ(element_number_holders(elements->numbers, k), std::vector<uint32_t>{o.id()}) << k;
}

TEST(ValueIndexContents, UnknownValuesAreRecordedOnceAndLeaveOnReassignment) {
  IndexedObject o("object()");
  auto qm = o.value_index();
  ASSERT_TRUE(qm);
  EXPECT_TRUE(qm->unknown_ids().read()->contains(o.id()));
  // Each assignment replaces one unknown value with another. Since unknown values are not equal
  // even to themselves, the old record cannot be found by comparing values. The object must still
  // be listed exactly once, and the assignment of 7 must remove it.
  for (int i = 0; i < 100; ++i) o.set("object()");
  EXPECT_EQ(qm->unknown_ids().read()->cardinality(), 1u);
  o.set("7");
  EXPECT_TRUE(qm->unknown_ids().read()->is_empty());
}

TEST(ValueIndexContents, KeyedValuesLiveInTheKeyedPostingsUntilReassigned) {
  IndexedObject o("None");
  auto qm = o.value_index();
  ASSERT_TRUE(qm);
  const PyValue none = value_of("None");
  // The key comes from a separately classified None, so the lookup works by equal content and not
  // by the stored value itself.
  const Posting* p = qm->keyed().read()->find(none.as_keyed().key);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->contains(o.id()));
  EXPECT_TRUE(qm->unknown_ids().read()->is_empty());
  o.set("__import__('datetime').date(2026, 12, 15)");
  EXPECT_FALSE(qm->keyed().read()->find(none.as_keyed().key));
  // The date is now the one key left, so the key for None was removed and not just emptied.
  EXPECT_EQ(qm->keyed().read()->distinct(), 1u);
  o.set("3");
  EXPECT_TRUE(qm->keyed().read()->is_empty());
}

TEST(ValueIndexContents, EmptiedValueIndexIsReset) {
  IndexedObject o("'text'");
  ASSERT_TRUE(o.value_index());
  // The engine is the object's only index: removing the value through the
  // engine empties and resets the attribute's value index.
  PyValue current = value_of("'text'");
  // Removes just the engine's record of the value; the Python object keeps its attribute. The
  // value passed in was classified from a fresh string, so it has to match the stored one by
  // content.
  mutate(
      [&](const MutationToken& token) { o.engine->remove_index(token, o.id(), o.attr, current); });
  EXPECT_FALSE(o.value_index());
}

// ---------------------------------------------------------------- removal

StoredItem item_of(PyObject* obj) {
  return StoredItem{py::SharedPyRef::borrow(obj), UnownedPart(indexable_data(obj))};
}

py::Ref new_indexable() {
  return py::Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(indexable_type())));
}

TEST(ObjectRemoval, LeavesNoTraceOfContainerElements) {
  IndexedObject o("[1, 'a', [True, 2.5]]");
  auto qm = o.value_index();
  ASSERT_TRUE(qm);
  ASSERT_FALSE(qm->elements().read()->is_empty());

  // Removal hands back the stored item, whose handle still refers to the object. An empty handle
  // is the sign that nothing was removed.
  StoredItem out = mutate([&](const MutationToken& token) {
    return o.engine->remove_object(token, o.id(), o.obj.get());
  });
  ASSERT_TRUE(out.python_handle);
  EXPECT_EQ(out.python_handle.get(), o.obj.get());
  EXPECT_TRUE(o.engine->ids()->read()->is_empty());
  EXPECT_FALSE(o.engine->items()->read()->contains(o.id()));
  EXPECT_TRUE(indexable_data(o.obj.get()).live_indexes().empty());
  // `qm` shares ownership of the value index, so its contents can still be checked after the
  // engine has let go of it.
  EXPECT_TRUE(qm->elements().read()->is_empty());
  EXPECT_FALSE(o.value_index());  // emptied, so reset
  // Not held any more, or another object under the identifier: nothing happens.
  EXPECT_FALSE(mutate([&](const MutationToken& token) {
                 return o.engine->remove_object(token, o.id(), o.obj.get());
               }).python_handle);
}

TEST(ObjectRemoval, RefusesAnotherObjectUnderTheSameIdentifier) {
  IndexedObject o("1");
  py::Ref other = new_indexable();
  // The identifier is right but the object is not. The engine compares the object as well, so a
  // stale or mistaken identifier cannot remove somebody else's entry.
  EXPECT_FALSE(mutate([&](const MutationToken& token) {
                 return o.engine->remove_object(token, o.id(), other.get());
               }).python_handle);
  EXPECT_TRUE(o.engine->ids()->read()->contains(o.id()));
}

TEST(ObjectRemoval, ReferencedChildLeavesWithItsLastHolder) {
  py::Ref child = new_indexable();
  py::Ref name = eval("'c'");
  ASSERT_EQ(PyObject_SetAttrString(child.get(), "name", name.get()), 0);
  std::shared_ptr<IndexAPI> engine = IndexAPI::create();
  py::Ref a = new_indexable(), b = new_indexable();
  for (PyObject* owner : {a.get(), b.get()}) {
    // The child is never added to the engine itself; it is reached solely as the value of `p` on
    // the two owners.
    ASSERT_EQ(PyObject_SetAttrString(owner, "p", child.get()), 0);
    StoredItem item = item_of(owner);
    mutate([&](const MutationToken& token) { engine->add_object(token, item); });
  }
  const uint32_t p = interner().intern("p");
  auto qm = engine->value_index(p);
  const uint32_t c = indexable_data(child.get()).id;
  const uint32_t ida = indexable_data(a.get()).id, idb = indexable_data(b.get()).id;

  ASSERT_TRUE(mutate([&](const MutationToken& token) {
                return engine->remove_object(token, ida, a.get());
              }).python_handle);
  // With `a` gone, `b` is the one remaining holder of the child, so the child stays in `held`. It
  // is absent from `ids` because it was not added as an object in its own right.
  EXPECT_EQ(qm->holders_of(Bitmap{c}).to_vector(), std::vector<uint32_t>{idb});
  EXPECT_TRUE(engine->held()->read()->contains(c));
  EXPECT_FALSE(engine->ids()->read()->contains(c));

  ASSERT_TRUE(mutate([&](const MutationToken& token) {
                return engine->remove_object(token, idb, b.get());
              }).python_handle);
  // The engine may have dropped the emptied value index altogether, or kept it with no relation
  // left; either outcome passes.
  EXPECT_TRUE(engine->value_index(p) == nullptr || qm->relation().read()->empty());
  EXPECT_FALSE(engine->held()->read()->contains(c));
  // The child no longer lists the engine, nor do the owners.
  EXPECT_TRUE(indexable_data(child.get()).live_indexes().empty());
  EXPECT_TRUE(indexable_data(a.get()).live_indexes().empty());
  EXPECT_TRUE(indexable_data(b.get()).live_indexes().empty());
  // Removal ran without the GIL, so references dropped there may still be queued. Draining here
  // releases them before the next test starts counting.
  py::drain_deferred();
}

}  // namespace
}  // namespace kavrel
