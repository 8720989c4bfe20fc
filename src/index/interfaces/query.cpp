// PyQueryExpr: construction, argument conversion and the text form.
#include "index/interfaces/query.h"

#include <string>
#include <utility>

#include "index/interfaces/pickling.h"
#include "index/interfaces/value_py.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "python/type_object.h"

namespace kavrel {

namespace {

using Op = QueryExpr::Op;

// Garbage collection. Every Python reference in a tree is taken by the leaf
// constructor that classified the value, and its leaf object reports it. A
// combined query (and_, or_, not_) shares its operands' values and holds its
// operand objects in `operands`, a tuple it reports instead: so each reference
// is reported exactly once, by an object that keeps it alive, whatever other
// trees share it. Leaves have no `operands` (null).
// A combined query's `expr.children` point into the trees of its operand
// objects: operands are shared, never copied, so building a node costs only
// the node, and the tuple keeps them alive as long as the node.
// `joined_by` is And or Or for a node that `&` or `|` built, which a further
// `&` (`|`) extends instead of nesting: `a & b & c` is the one node that
// and_(a, b, c) builds. Nodes of and_() and or_() stay as written, so every
// tree an operator builds is the tree of the and_/or_ call with the same
// grouping. Any other op (a leaf, not_) never extends.
struct QueryExprObject {
  PyObject_HEAD QueryExpr expr;
  PyObject* operands;
  QueryExpr::Op joined_by;
};

PyTypeObject* g_type = nullptr;

QueryExprObject* as_query(PyObject* self) {
  return reinterpret_cast<QueryExprObject*>(self);
}

// Steals `operands` (null for a leaf). `joined_by` as in QueryExprObject.
PyObject* wrap(QueryExpr expr, py::Ref operands = {}, Op joined_by = Op::Not) {
  PyTypeObject* type = query_expr_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw py::PyErrSet{};
  new (&as_query(self)->expr) QueryExpr(std::move(expr));
  as_query(self)->operands = operands.release();
  as_query(self)->joined_by = joined_by;
  return self;
}

void dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  // A chain of combined queries releases its operands one inside the other;
  // the trashcan bounds that recursion.
  Py_TRASHCAN_BEGIN(self, dealloc) PyTypeObject* type = Py_TYPE(self);
  as_query(self)->expr.~QueryExpr();
  Py_CLEAR(as_query(self)->operands);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  QueryExprObject* q = as_query(self);
  Py_VISIT(q->operands);
  if (q->operands) return 0;
  for (const PyValue& v : q->expr.values)
    if (int r = visit_value_references(v, visit, arg)) return r;
  return 0;
}

// Leaves the object a query of no terms.
int clear(PyObject* self) noexcept {
  QueryExprObject* q = as_query(self);
  // The tree goes before the operands its children point into.
  QueryExpr dropped = std::exchange(q->expr, QueryExpr::node(Op::And, {}));
  q->joined_by = Op::Not;  // no operands left to extend a chain with
  Py_CLEAR(q->operands);
  return 0;
}

// A new tuple of the operand objects of a combined query.
py::Ref operand_tuple(PyObject* const* args, Py_ssize_t nargs) {
  py::Ref tuple = py::Ref::steal(py::check(PyTuple_New(nargs)));
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
  return tuple;
}

SmallString convert_attr(PyObject* attr) {
  return py::convert_arg("attr", [&] {
    if (!PyUnicode_Check(attr)) py::raise_cannot_convert(attr, "PyString");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(attr, &n);
    if (!s) throw py::PyErrSet{};
    return SmallString(std::string_view(s, static_cast<size_t>(n)));
  });
}

template <Op op>
PyObject* binary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const std::string fname = std::string("PyQueryExpr.") +
                                     (op == Op::Eq         ? "eq"
                                      : op == Op::Ne       ? "ne"
                                      : op == Op::Gt       ? "gt"
                                      : op == Op::Ge       ? "ge"
                                      : op == Op::Lt       ? "lt"
                                      : op == Op::Le       ? "le"
                                      : op == Op::StartsWi ? "starts_with"
                                      : op == Op::EndsWi   ? "ends_with"
                                                           : "contains") +
                                     "()";
    static const py::ArgParser parser(fname.c_str(), {"attr", "value"});
    PyObject* a[2];
    parser.parse_fastcall(args, nargs, kwnames, a);
    SmallString path = convert_attr(a[0]);
    std::vector<PyValue> values;
    values.push_back(classify(a[1]));
    return wrap(QueryExpr::leaf(op, std::move(path), std::move(values)));
  });
}

PyObject* bt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("PyQueryExpr.bt()", {"attr", "lower", "upper"});
    PyObject* a[3];
    parser.parse_fastcall(args, nargs, kwnames, a);
    SmallString path = convert_attr(a[0]);
    std::vector<PyValue> values;
    values.push_back(classify(a[1]));
    values.push_back(classify(a[2]));
    // Numbers are ordered among themselves and strings among themselves; a
    // bool is not a number here, as in the value indexes.
    const bool numbers = values[0].is_number() && values[1].is_number();
    const bool strings = values[0].kind() == ValueKind::Str && values[1].kind() == ValueKind::Str;
    // Dates, datetimes, times, durations and bytes are ordered within their
    // own family (a naive and an aware datetime are two families).
    const bool keyed = values[0].kind() == ValueKind::Keyed &&
                       values[1].kind() == ValueKind::Keyed && values[0].as_keyed().ordered() &&
                       values[0].as_keyed().family() == values[1].as_keyed().family();
    // Bounds of two such families, or one and a value of no ordered kind, get
    // a message of their own; the message for numbers and strings is unchanged.
    auto ordered_keyed = [](const PyValue& v) {
      return v.kind() == ValueKind::Keyed && v.as_keyed().ordered();
    };
    auto number_or_string = [](const PyValue& v) {
      return v.is_number() || v.kind() == ValueKind::Str;
    };
    if (!keyed && (ordered_keyed(values[0]) || ordered_keyed(values[1])) &&
        !number_or_string(values[0]) && !number_or_string(values[1])) {
      py::raise(PyExc_TypeError,
                "PyQueryExpr.bt() bounds must be two values Python can order against each other, "
                "not '" +
                    py::type_qualname(a[1]) + "' and '" + py::type_qualname(a[2]) + "'");
    }
    if (!numbers && !strings && !keyed) {
      // A Decimal too large to be compared looks like any uncomparable value;
      // the message names the reason, which its type alone does not tell.
      for (int i = 0; i < 2; ++i) {
        if (values[i].kind() != ValueKind::Unknown || !is_uncaptured_decimal(a[i + 1])) continue;
        py::raise(PyExc_TypeError,
                  std::string("PyQueryExpr.bt() ") + (i == 0 ? "lower" : "upper") +
                      " bound is a Decimal whose exponent is beyond ±4096: Kavrel stores such "
                      "numbers but never compares them (their exact value would cost memory in "
                      "proportion to the exponent), so they cannot bound a range");
      }
      py::raise(PyExc_TypeError,
                "PyQueryExpr.bt() bounds must be two numbers (int or float) or two strings, not '" +
                    py::type_qualname(a[1]) + "' and '" + py::type_qualname(a[2]) + "'");
    }
    return wrap(QueryExpr::leaf(Op::Bt, std::move(path), std::move(values)));
  });
}

PyObject* in_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("PyQueryExpr.in_()", {"attr", "values"});
    PyObject* a[2];
    parser.parse_fastcall(args, nargs, kwnames, a);
    SmallString path = convert_attr(a[0]);
    std::vector<PyValue> values = py::convert_arg("values", [&] {
      return py::extract_sequence<PyValue>(a[1], [](PyObject* e) { return classify(e); });
    });
    return wrap(QueryExpr::leaf(Op::In, std::move(path), std::move(values)));
  });
}

// The tree of a PyQueryExpr argument, borrowed from it.
const QueryExpr& tree_of(PyObject* obj, const char* arg) {
  return py::convert_arg(arg, [&]() -> const QueryExpr& {
    if (!PyObject_TypeCheck(obj, query_expr_type())) py::raise_cannot_convert(obj, "PyQueryExpr");
    return as_query(obj)->expr;
  });
}

// A node over the argument objects' trees, which it holds.
PyObject* combine_nodes(Op op, PyObject* const* args, Py_ssize_t nargs, Op joined_by = Op::Not) {
  std::vector<const QueryExpr*> terms;
  terms.reserve(static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) terms.push_back(&tree_of(args[i], "exprs"));
  return wrap(QueryExpr::node(op, std::move(terms)), operand_tuple(args, nargs), joined_by);
}

template <Op op>
PyObject* combine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    const char* fname = op == Op::And ? "PyQueryExpr.and_()" : "PyQueryExpr.or_()";
    py::reject_keywords_fastcall(fname, kwnames);
    return combine_nodes(op, args, nargs);
  });
}

PyObject* not_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::boundary([&]() -> PyObject* {
    static const py::ArgParser parser("PyQueryExpr.not_()", {"exprs"});
    PyObject* a[1];
    parser.parse_fastcall(args, nargs, kwnames, a);
    return combine_nodes(Op::Not, a, 1);
  });
}

// `a & b` and `a | b`. An operand that is not a PyQueryExpr gives
// NotImplemented, so the interpreter tries the other side and then raises its
// own TypeError ("unsupported operand type(s) for &: ..."). An operand the same
// operator built contributes its operands (they are the node's own operand
// objects, so the new node holds what its children point into); a chain of n
// operators thus copies O(n^2) pointers in all, which and_(*terms) avoids.
template <Op op>
PyObject* join(PyObject* left, PyObject* right) {
  return py::boundary([&]() -> PyObject* {
    PyTypeObject* type = query_expr_type();
    if (!PyObject_TypeCheck(left, type) || !PyObject_TypeCheck(right, type))
      Py_RETURN_NOTIMPLEMENTED;
    std::vector<PyObject*> operands;
    for (PyObject* side : {left, right}) {
      const QueryExprObject* q = as_query(side);
      if (q->joined_by != op) {
        operands.push_back(side);
        continue;
      }
      const Py_ssize_t n = PyTuple_GET_SIZE(q->operands);
      for (Py_ssize_t i = 0; i < n; ++i) operands.push_back(PyTuple_GET_ITEM(q->operands, i));
    }
    return combine_nodes(op, operands.data(), static_cast<Py_ssize_t>(operands.size()), op);
  });
}

// `~q`: the node not_(q) builds.
PyObject* invert(PyObject* self) {
  return py::boundary([&]() -> PyObject* { return combine_nodes(Op::Not, &self, 1); });
}

void print_leaf(const QueryExpr& e, std::string& out) {
  if (e.op == Op::In) {
    out += debug_quote(e.path.view()) + ", [";
    for (size_t i = 0; i < e.values.size(); ++i) {
      if (i) out += ", ";
      out += e.values[i].debug_text();
    }
    out += "]";
  } else {
    out += debug_quote(e.path.view());
    for (const PyValue& v : e.values) out += ", " + v.debug_text();
  }
}

// Depth-first with an explicit stack, so any depth prints.
void print_tree(const QueryExpr& root, std::string& out) {
  struct Open {
    const QueryExpr* node;
    size_t next;  // index of the next operand to print
  };
  std::vector<Open> open;
  auto begin = [&](const QueryExpr& e) {
    out += QueryExpr::variant_name(e.op);
    out += "(";
    if (e.has_path()) {
      print_leaf(e, out);
      out += ")";
      return;
    }
    if (e.op != Op::Not) out += "[";
    open.push_back(Open{&e, 0});
  };
  begin(root);
  while (!open.empty()) {
    const QueryExpr& e = *open.back().node;
    const size_t i = open.back().next++;
    if (i < e.children.size()) {
      if (i) out += ", ";
      begin(*e.children[i]);
      continue;
    }
    if (e.op != Op::Not) out += "]";
    out += ")";
    open.pop_back();
  }
}

PyObject* repr(PyObject* self) {
  return py::boundary([&]() -> PyObject* {
    std::string text = "<QueryExpr: ";
    print_tree(as_query(self)->expr, text);
    text += ">";
    return py::check(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

PyObject* reduce(PyObject* self, PyObject*) {
  return refuse_pickling(self,
                         "pickle the values it is built from and build it again with the "
                         "PyQueryExpr constructors");
}

#define KAVREL_STATIC(name, fn, sig)                                          \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), \
   METH_FASTCALL | METH_KEYWORDS | METH_STATIC, sig}

PyMethodDef methods[] = {
    KAVREL_STATIC("eq", binary<Op::Eq>,
                  "eq(attr, value)\n--\n\n"
                  "The attribute equals `value`; for a list, tuple or set attribute, one of its\n"
                  "elements (at any depth) equals it."),
    KAVREL_STATIC("ne", binary<Op::Ne>,
                  "ne(attr, value)\n--\n\n"
                  "The negation of `eq`: objects without the attribute match too."),
    KAVREL_STATIC("gt", binary<Op::Gt>,
                  "gt(attr, value)\n--\n\n"
                  "The attribute is greater than `value`, compared as Python compares them within\n"
                  "one family (numbers, strings, bytes, dates, ...), never across families."),
    KAVREL_STATIC("ge", binary<Op::Ge>,
                  "ge(attr, value)\n--\n\n"
                  "The attribute is greater than or equal to `value`."),
    KAVREL_STATIC("le", binary<Op::Le>,
                  "le(attr, value)\n--\n\n"
                  "The attribute is less than or equal to `value`."),
    KAVREL_STATIC("bt", bt,
                  "bt(attr, lower, upper)\n--\n\n"
                  "The attribute lies between two numbers, both bounds included.\n"
                  "The attribute lies between two strings, both bounds included.\n"
                  "The attribute lies between two byte strings, both bounds included.\n"
                  "The attribute lies between two dates, or two datetimes (both naive or both\n"
                  "aware), both bounds included.\n"
                  "The attribute lies between two times of day, both bounds included.\n"
                  "The attribute lies between two durations, both bounds included."),
    KAVREL_STATIC("lt", binary<Op::Lt>,
                  "lt(attr, value)\n--\n\n"
                  "The attribute is less than `value`."),
    KAVREL_STATIC("in_", in_,
                  "in_(attr, values)\n--\n\n"
                  "The attribute equals one of `values` (a list, tuple or other sequence)."),
    KAVREL_STATIC("and_", combine<Op::And>,
                  "and_(*exprs)\n--\n\n"
                  "Every expression holds; with none, every object matches."),
    KAVREL_STATIC("or_", combine<Op::Or>,
                  "or_(*exprs)\n--\n\n"
                  "At least one expression holds; with none, no object matches."),
    KAVREL_STATIC("not_", not_,
                  "not_(exprs)\n--\n\n"
                  "The expression does not hold."),
    KAVREL_STATIC("starts_with", binary<Op::StartsWi>,
                  "starts_with(attr, value)\n--\n\n"
                  "The string (or bytes) attribute starts with `value`."),
    KAVREL_STATIC("ends_with", binary<Op::EndsWi>,
                  "ends_with(attr, value)\n--\n\n"
                  "The string attribute ends with `value`."),
    KAVREL_STATIC("contains", binary<Op::Contains>,
                  "contains(attr, value)\n--\n\n"
                  "The string attribute contains `value`."),
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(py::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc,
     const_cast<char*>(
         "A query expression, built by the static constructors below and evaluated by\n"
         "`Index.reduced_query` or `FilteredIndex.reduced_query`.\n"
         "\n"
         "`attr` is an attribute name or a dotted path through nested `Indexable` objects\n"
         "(`\"owner.name\"`). An object that lacks the attribute matches no comparison except\n"
         "`ne` and `not_`. Expressions are immutable and can be reused and combined; they\n"
         "cannot be constructed directly or pickled.\n"
         "\n"
         "`q1 & q2`, `q1 | q2` and `~q` build the trees of `and_`, `or_` and `not_`; a chain of\n"
         "one operator is one node (`a & b & c` is `and_(a, b, c)`). `==` is identity.")},
    {Py_nb_and, reinterpret_cast<void*>(join<Op::And>)},
    {Py_nb_or, reinterpret_cast<void*>(join<Op::Or>)},
    {Py_nb_invert, reinterpret_cast<void*>(invert)},
    {0, nullptr},
};

PyType_Spec type_definition = {"builtins.PyQueryExpr", static_cast<int>(sizeof(QueryExprObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

PyTypeObject* query_expr_type() {
  return py::lazy_type(g_type, &type_definition, "PyQueryExpr");
}

const QueryExpr& query_expr_from(PyObject* obj, const char* arg) {
  const QueryExpr& expr = tree_of(obj, arg);
  // Refused before the interpreter is given up: deeper than the interpreter's
  // own recursion limit is deeper than any call the interpreter would make.
  if (expr.depth > static_cast<uint32_t>(Py_GetRecursionLimit()))
    py::raise(PyExc_RecursionError, "maximum recursion depth exceeded while evaluating a query");
  return expr;
}

std::vector<QueryExpr> kwargs_to_query(PyObject* kwargs) {
  std::vector<QueryExpr> terms;
  if (!kwargs) return terms;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (!s) throw py::PyErrSet{};
    std::vector<PyValue> values;
    values.push_back(classify(value));
    terms.push_back(QueryExpr::leaf(
        Op::Eq, SmallString(std::string_view(s, static_cast<size_t>(n))), std::move(values)));
  }
  return terms;
}

}  // namespace kavrel
