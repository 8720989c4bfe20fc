"""Query expression objects: construction, text form, argument errors and evaluation."""

import functools
import math
import operator
import re
import struct

import pytest

import Kavrel
from Kavrel import FilteredIndex, Index, Indexable, PyQueryExpr as Q


def ids(objs):
    return [id(o) for o in objs]


def ordered_index(values_by_attr):
    """Objects in identifier order, each given attributes afterwards.

    values_by_attr: list of dicts (a missing key means the attribute is
    absent). Returns (index, objects) where objects[i] got values_by_attr[i]
    and index.collect() lists them in the same order.
    """
    scratch = Index()
    scratch.add_object_many([Indexable() for _ in values_by_attr])
    objs = scratch.collect()
    for obj, attrs in zip(objs, values_by_attr):
        for k, v in attrs.items():
            setattr(obj, k, v)
    idx = Index()
    idx.add_object_many(objs)
    assert ids(idx.collect()) == ids(objs)
    return idx, objs


def run(target, query):
    return ids(target.reduced_query(query).collect())


# ---------------------------------------------------------------- text form

HEX = r"0x[0-9a-f]+"
PYVALUE = r"PyValue \{ obj: Some\(Py\((?P<addr>0x[0-9a-f]+)\)\), primitave: (?P<prim>.*), hash: (?P<hash>\d+) \}"


def multiplicative_hash(words):
    h = 0
    for w in words:
        h = ((h + w) * 0x93D765DD) & 0xFFFFFFFF
    return ((h << 15) | (h >> 17)) & 0xFFFFFFFF


def float_words(x):
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    return [bits & 0xFFFFFFFF, bits >> 32]


def int_words(v):
    u = v & 0xFFFFFFFFFFFFFFFF
    return [u & 0xFFFFFFFF, u >> 32]


def parse_single(text, variant="Eq", path="a"):
    prefix = f'<QueryExpr: {variant}("{path}", '
    assert text.startswith(prefix), text
    assert text.endswith(")>"), text
    body = text[len(prefix) : -2]
    m = re.fullmatch(PYVALUE, body)
    assert m, body
    return m


@pytest.mark.parametrize("build, expected", [(Q.and_, "<QueryExpr: And([])>"), (Q.or_, "<QueryExpr: Or([])>")])
def test_empty_and_or_text(build, expected):
    assert repr(build()) == expected
    assert str(build()) == expected


def test_eq_text_has_exact_prefix_and_object_address():
    value = 1
    text = repr(Q.eq("a", value))
    prefix = '<QueryExpr: Eq("a", PyValue { obj: Some(Py(0x'
    assert text.startswith(prefix)
    m = parse_single(text)
    assert int(m["addr"], 16) == id(value)
    assert m["prim"] == "Int(1)"
    assert int(m["hash"]) == multiplicative_hash(int_words(1) + [1])


@pytest.mark.parametrize(
    "value, primitive, words",
    [
        (0, "Int(0)", int_words(0) + [1]),
        (-7, "Int(-7)", int_words(-7) + [1]),
        (2**63 - 1, f"Int({2**63 - 1})", int_words(2**63 - 1) + [1]),
        (-(2**63), f"Int({-(2**63)})", int_words(-(2**63)) + [1]),
        (2.5, "Float(2.5)", float_words(2.5) + [2]),
        (1.0, "Float(1.0)", float_words(1.0) + [2]),
        (-0.0, "Float(-0.0)", float_words(-0.0) + [2]),
        (0.1, "Float(0.1)", float_words(0.1) + [2]),
        (1e15, "Float(1000000000000000.0)", float_words(1e15) + [2]),
        (1e16, "Float(1e16)", float_words(1e16) + [2]),
        (1.5e300, "Float(1.5e300)", float_words(1.5e300) + [2]),
        (0.0001, "Float(0.0001)", float_words(0.0001) + [2]),
        (1e-5, "Float(1e-5)", float_words(1e-5) + [2]),
        (float("inf"), "Float(inf)", float_words(float("inf")) + [2]),
        (float("-inf"), "Float(-inf)", float_words(float("-inf")) + [2]),
        (True, "Bool(true)", [1, 0, 4]),
        (False, "Bool(false)", [0, 0, 4]),
        (bytearray(b"x"), "Unknown", [7]),
        (object(), "Unknown", [7]),
        (1j, "Unknown", [7]),
        (frozenset(), "Unknown", [7]),
    ],
    ids=repr,
)
def test_value_text_and_hash(value, primitive, words):
    m = parse_single(repr(Q.eq("a", value)))
    assert int(m["addr"], 16) == id(value)
    assert m["prim"] == primitive
    assert int(m["hash"]) == multiplicative_hash(words)


def test_nan_text():
    nan = float("nan")
    m = parse_single(repr(Q.eq("a", nan)))
    assert m["prim"] == "Float(NaN)"
    assert int(m["hash"]) == multiplicative_hash(float_words(nan) + [2])


@pytest.mark.parametrize(
    "value, primitive",
    [
        ("a", 'Str("a")'),
        ("", 'Str("")'),
        ('q"b\\c\n\t', 'Str("q\\"b\\\\c\\n\\t")'),
        ("é☃", 'Str("é☃")'),
        ("x" * 40, 'Str("' + "x" * 40 + '")'),
    ],
    ids=["a", "empty", "escapes", "unicode", "long"],
)
def test_string_value_text(value, primitive):
    m = parse_single(repr(Q.eq("a", value)))
    assert m["prim"] == primitive


@pytest.mark.parametrize(
    "make, kind",
    [(lambda: [1], "List"), (lambda: (1,), "Tuple"), (lambda: {1}, "Set"), (lambda: {"k": 1}, "Dict")],
    ids=["list", "tuple", "set", "dict"],
)
def test_container_value_text(make, kind):
    value = make()
    m = parse_single(repr(Q.eq("a", value)))
    assert int(m["addr"], 16) == id(value)
    inner = re.fullmatch(rf"Iterable\({kind}\(Py\(({HEX})\)\)\)", m["prim"])
    assert inner, m["prim"]
    assert int(inner.group(1), 16) == id(value)


def test_indexable_value_text():
    obj = Indexable(a=1)
    m = parse_single(repr(Q.eq("a", obj)))
    assert int(m["addr"], 16) == id(obj)
    prim = m["prim"]
    assert prim.startswith("Ind(StoredIndexable { python_handle: ")
    assert "owned_handle: IndexAPI { id: " in prim
    assert "attributes: " in prim
    assert hex(id(obj)) in prim
    # the same object gives the same hash; another object a different one
    same_again = parse_single(repr(Q.eq("b", obj)), path="b")
    assert same_again["hash"] == m["hash"]
    other = parse_single(repr(Q.eq("a", Indexable(a=1))))
    assert other["hash"] != m["hash"]


def test_numpy_values_text_and_hash_match_builtins():
    np = pytest.importorskip("numpy")
    pairs = [(np.int64(5), 5), (np.float64(2.5), 2.5), (np.str_("x"), "x"), (np.bool_(True), True)]
    for np_value, builtin in pairs:
        a = parse_single(repr(Q.eq("a", np_value)))
        b = parse_single(repr(Q.eq("a", builtin)))
        assert a["prim"] == b["prim"]
        assert a["hash"] == b["hash"]
        assert int(a["addr"], 16) == id(np_value)


def test_hash_consistency_between_values():
    def h(v):
        return parse_single(repr(Q.eq("a", v)))["hash"]

    big = 10**12
    assert h(big) == h(int(str(big)))  # equal values, distinct objects
    assert h("some text") == h("".join(["some ", "text"]))
    assert len({h(1), h(1.0), h(True)}) == 3
    assert h(0.0) != h(-0.0)


@pytest.mark.parametrize(
    "path, printed",
    [
        ("plain", "plain"),
        ("owner.name", "owner.name"),
        ('a"b', 'a\\"b'),
        ("a\\b", "a\\\\b"),
        ("a\tb", "a\\tb"),
        ("a\rb", "a\\rb"),
        ("a\nb", "a\\nb"),
        ("a\x00b", "a\\0b"),
        ("it's", "it's"),
        ("é☃", "é☃"),
        ("\U0001f600", "\U0001f600"),
        ("a b", "a b"),
        ("a\x01b", "a\\u{1}b"),
        ("a\x7fb", "a\\u{7f}b"),
        ("e\u0301", "e\\u{301}"),
        ("a\u200bb", "a\\u{200b}b"),
        ("a\u00a0b", "a\\u{a0}b"),
        ("a\u2028b", "a\\u{2028}b"),
        ("a\ue000b", "a\\u{e000}b"),
        ("a\u0378b", "a\\u{378}b"),
        ("", ""),
    ],
    ids=repr,
)
def test_path_escapes(path, printed):
    text = repr(Q.eq(path, 1))
    assert text.startswith(f'<QueryExpr: Eq("{printed}", PyValue {{ ')
    assert "\n" not in text


@pytest.mark.parametrize(
    "build, variant",
    [
        (Q.eq, "Eq"),
        (Q.ne, "Ne"),
        (Q.gt, "Gt"),
        (Q.ge, "Ge"),
        (Q.lt, "Lt"),
        (Q.le, "Le"),
        (Q.starts_with, "StartsWi"),
        (Q.ends_with, "EndsWi"),
        (Q.contains, "Contains"),
    ],
)
def test_binary_operator_variant_names(build, variant):
    m = parse_single(repr(build("p", 3)), variant=variant, path="p")
    assert m["prim"] == "Int(3)"


def test_starts_with_and_ends_with_use_shortened_names():
    s = repr(Q.starts_with("name", "x"))
    e = repr(Q.ends_with("name", "x"))
    assert "StartsWi(" in s and "StartsWith" not in s
    assert "EndsWi(" in e and "EndsWith" not in e


def test_between_text():
    text = repr(Q.bt("age", 1, 2.5))
    m = re.fullmatch(r'<QueryExpr: Bt\("age", (' + PYVALUE.replace("?P<addr>", "").replace("?P<prim>", "").replace("?P<hash>", "") + r"), (.*)\)>", text)
    assert m, text
    assert "primitave: Int(1)," in m.group(1)
    assert "primitave: Float(2.5)," in m.group(m.lastindex)


def test_in_and_not_text():
    text = repr(Q.not_(Q.in_("age", [1, "x"])))
    assert text.startswith('<QueryExpr: Not(In("age", [PyValue { obj: Some(Py(0x')
    assert text.endswith(" }]))>")
    assert text.count("PyValue {") == 2
    assert text.index("Int(1)") < text.index('Str("x")')
    assert repr(Q.in_("age", [])) == '<QueryExpr: In("age", [])>'


def test_and_or_text_nest_children_in_order():
    e1, e2 = Q.eq("a", 1), Q.gt("b", 2)
    text = repr(Q.or_(Q.and_(e1, e2), Q.not_(e1)))
    inner_and = "And([" + repr(e1)[len("<QueryExpr: ") : -1] + ", " + repr(e2)[len("<QueryExpr: ") : -1] + "])"
    inner_not = "Not(" + repr(e1)[len("<QueryExpr: ") : -1] + ")"
    assert text == f"<QueryExpr: Or([{inner_and}, {inner_not}])>"


def test_combining_the_same_object_twice_copies_the_tree():
    e = Q.eq("x", 1)
    body = repr(e)[len("<QueryExpr: ") : -1]
    both = Q.and_(e, e)
    assert repr(both) == f"<QueryExpr: And([{body}, {body}])>"
    # the original is unchanged and still usable
    assert repr(e) == f"<QueryExpr: {body}>"


def test_query_objects_use_identity_equality_and_hash():
    a, b = Q.eq("x", 1), Q.eq("x", 1)
    assert a == a and a != b
    assert hash(a) == hash(a)
    assert len({a, b}) == 2


def test_static_methods_are_callable_on_instances():
    e = Q.eq("x", 1)
    assert repr(e.and_()) == "<QueryExpr: And([])>"
    assert e.eq("y", 2) is not e


def test_no_attributes_can_be_set_on_query_objects():
    e = Q.eq("x", 1)
    with pytest.raises(AttributeError):
        e.extra = 1


# ---------------------------------------------------------------- argument handling


class StrSub(str):
    pass


class UserSeq:
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "call",
    [
        lambda: Q.eq(attr="x", value=1),
        lambda: Q.eq("x", value=1),
        lambda: Q.bt(attr="x", lower=1, upper=2),
        lambda: Q.in_(attr="x", values=[1]),
        lambda: Q.not_(exprs=Q.eq("x", 1)),
        lambda: Q.eq(StrSub("x"), 1),
        lambda: Q.in_("x", (1, 2)),
        lambda: Q.in_("x", range(3)),
        lambda: Q.in_("x", UserSeq([1, 2])),
        lambda: Q.in_("x", []),
        lambda: Q.and_(Q.eq("x", 1)),
        lambda: Q.or_(Q.eq("x", 1), Q.eq("x", 2), Q.eq("x", 3)),
        lambda: Q.bt("x", "a", "z"),
        lambda: Q.gt("x", None),
        lambda: Q.starts_with("x", 5),
    ],
)
def test_accepted_calls(call):
    assert type(call()) is Q


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Q.eq(1, 2), "argument 'attr': 'int' object cannot be converted to 'PyString'"),
        (lambda: Q.bt(None, 1, 2), "argument 'attr': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: Q.in_(b"x", [1]), "argument 'attr': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: Q.bt("x", 1), "PyQueryExpr.bt() missing 1 required positional argument: 'upper'"),
        (lambda: Q.bt("x"), "PyQueryExpr.bt() missing 2 required positional arguments: 'lower' and 'upper'"),
        (lambda: Q.eq(), "PyQueryExpr.eq() missing 2 required positional arguments: 'attr' and 'value'"),
        (lambda: Q.eq("x", 1, 2), "PyQueryExpr.eq() takes 2 positional arguments but 3 were given"),
        (lambda: Q.ne("x", 1, y=2), "PyQueryExpr.ne() got an unexpected keyword argument 'y'"),
        (lambda: Q.gt("x", 1, attr="y"), "PyQueryExpr.gt() got multiple values for argument 'attr'"),
        (lambda: Q.in_("x", "ab"), "argument 'values': Can't extract `str` to `Vec`"),
        (lambda: Q.in_("x", {1, 2}), "argument 'values': 'set' object cannot be converted to 'Sequence'"),
        (lambda: Q.in_("x", {1: 2}), "argument 'values': 'dict' object cannot be converted to 'Sequence'"),
        (lambda: Q.in_("x", (i for i in [1])), "argument 'values': 'generator' object cannot be converted to 'Sequence'"),
        (lambda: Q.in_("x", 5), "argument 'values': 'int' object cannot be converted to 'Sequence'"),
        (lambda: Q.and_(Q.eq("x", 1), 1), "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.or_("x"), "argument 'exprs': 'str' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.not_(1), "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
        (lambda: Q.and_(x=Q.eq("x", 1)), "PyQueryExpr.and_() got an unexpected keyword argument 'x'"),
        (lambda: Q.or_(exprs=Q.eq("x", 1)), "PyQueryExpr.or_() got an unexpected keyword argument 'exprs'"),
        (lambda: Q.not_(), "PyQueryExpr.not_() missing 1 required positional argument: 'exprs'"),
        (lambda: Q.not_(Q.eq("x", 1), Q.eq("x", 1)), "PyQueryExpr.not_() takes 1 positional argument but 2 were given"),
        (lambda: Q.starts_with("x"), "PyQueryExpr.starts_with() missing 1 required positional argument: 'value'"),
        (lambda: Q.contains(value="v"), "PyQueryExpr.contains() missing 1 required positional argument: 'attr'"),
        (lambda: Q.in_("x"), "PyQueryExpr.in_() missing 1 required positional argument: 'values'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: Q.eq(1, 2), "attr"),
        (lambda: Q.in_("x", {1}), "values"),
        (lambda: Q.and_(1), "exprs"),
        (lambda: Q.not_("e"), "exprs"),
    ],
)
def test_conversion_errors_are_chained(call, param):
    with pytest.raises(TypeError) as exc:
        call()
    cause = exc.value.__cause__
    assert isinstance(cause, TypeError)
    assert str(exc.value) == f"argument '{param}': {cause}"


def test_in_iteration_errors():
    class RaisesType(UserSeq):
        def __getitem__(self, i):
            if i == 0:
                return 1
            raise TypeError("bad element")

    class RaisesValue(UserSeq):
        def __getitem__(self, i):
            raise ValueError("bad value")

    with pytest.raises(TypeError) as exc:
        Q.in_("x", RaisesType([1, 2]))
    assert str(exc.value) == "argument 'values': bad element"
    with pytest.raises(ValueError) as exc:
        Q.in_("x", RaisesValue([1]))
    assert str(exc.value) == "bad value"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: Q.contains("x", "\ud800"), UnicodeEncodeError),
        (lambda: Q.eq("\ud800", 1), UnicodeEncodeError),
    ],
)
def test_unclassifiable_operands_raise(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------- evaluation: numbers

NUMBER_VALUES = [
    -(2**63),
    -1e300,
    float("-inf"),
    -5,
    -1.5,
    -1,
    0,
    0.0,
    -0.0,
    1,
    1.0,
    1.5,
    2,
    2.5,
    3,
    5,
    2**53,
    2**53 + 1,
    float(2**53),
    2**63 - 1,
    1e300,
    float("inf"),
]
OTHER_VALUES = [True, False, "1", "a", None, [7], (8,), Indexable(v=1)]
MISSING = object()


@pytest.fixture(scope="module")
def numbers():
    values = NUMBER_VALUES + OTHER_VALUES + [MISSING]
    idx, objs = ordered_index([{} if v is MISSING else {"x": v} for v in values])
    return idx, objs, values


def is_number(v):
    return type(v) in (int, float)


def holders(objs, values, pred):
    return [id(o) for o, v in zip(objs, values) if v is not MISSING and pred(v)]


def contains_deep(v, pred):
    if type(v) in (list, tuple, set):
        return any(contains_deep(e, pred) for e in v)
    return pred(v)


def eq_pred(operand):
    if type(operand) is bool:
        return lambda v: contains_deep(v, lambda e: type(e) is bool and e == operand)
    if is_number(operand):
        return lambda v: contains_deep(v, lambda e: is_number(e) and e == operand)
    if type(operand) is str:
        return lambda v: contains_deep(v, lambda e: type(e) is str and e == operand)
    if operand is None:
        return lambda v: contains_deep(v, lambda e: e is None)
    return lambda v: False


RANGE_OPS = {
    "gt": lambda a, b: a > b,
    "ge": lambda a, b: a >= b,
    "lt": lambda a, b: a < b,
    "le": lambda a, b: a <= b,
}

NUMBER_OPERANDS = [0, -0.0, 1, 1.0, 1.5, -1, -1.5, 2**53, float(2**53), 2**53 + 1, 2**63 - 1, -(2**63), 1e300, float("inf"), float("-inf"), 3,
                   2**63, -(2**63) - 1, 10**20, 2**64 + 1]


@pytest.mark.parametrize("operand", NUMBER_OPERANDS + [True, False, "1", None], ids=repr)
@pytest.mark.parametrize("op", ["eq", "ne"] + list(RANGE_OPS))
def test_number_operators(numbers, op, operand):
    idx, objs, values = numbers
    all_ids = ids(objs)
    if op == "eq":
        expected = holders(objs, values, eq_pred(operand))
    elif op == "ne":
        matched = set(holders(objs, values, eq_pred(operand)))
        expected = [i for i in all_ids if i not in matched]
    elif is_number(operand):
        cmp = RANGE_OPS[op]
        # Like equality, a range matches numbers held directly or inside containers.
        expected = holders(objs, values, lambda v: contains_deep(v, lambda e: is_number(e) and cmp(e, operand)))
    elif type(operand) is str:
        # strings are ordered among strings only
        cmp = RANGE_OPS[op]
        expected = holders(objs, values, lambda v: contains_deep(v, lambda e: type(e) is str and cmp(e, operand)))
    else:
        expected = []
    assert run(idx, getattr(Q, op)("x", operand)) == expected


@pytest.mark.parametrize(
    "lower, upper",
    [(1, 3), (3, 1), (-5, 5), (1.5, 2), (-1.5, 1.5), (0, 0), (-0.0, 0), (2**53, 2**53), (float("-inf"), float("inf")), (2.5, 2.5), (-(2**63), 2**63 - 1)],
    ids=repr,
)
def test_between(numbers, lower, upper):
    idx, objs, values = numbers
    expected = holders(objs, values, lambda v: contains_deep(v, lambda e: is_number(e) and lower <= e <= upper))
    assert run(idx, Q.bt("x", lower, upper)) == expected


def test_between_named_cases(numbers):
    idx, objs, values = numbers

    def xs(query):
        return [v for o, v in zip(objs, values) if id(o) in set(run(idx, query))]

    assert sorted(xs(Q.bt("x", 1, 3))) == [1, 1.0, 1.5, 2, 2.5, 3]
    assert xs(Q.bt("x", 3, 1)) == []
    assert 2 in xs(Q.bt("x", 1.5, 2)) and 1 not in xs(Q.bt("x", 1.5, 2))
    assert {-5, 0, 5} <= set(xs(Q.bt("x", -5, 5)))


@pytest.mark.parametrize(
    "lower, upper, names",
    [(1, "z", "'int' and 'str'"), ("a", 1, "'str' and 'int'"), (True, 3, "'bool' and 'int'"),
     (1, False, "'int' and 'bool'"), (None, 3, "'NoneType' and 'int'"),
     (1, [2], "'int' and 'list'"), (Indexable(), 1, "'Indexable' and 'int'"),
     ("a", b"z", "'str' and 'bytes'")],
    ids=repr,
)
def test_between_needs_two_numbers_or_two_strings(numbers, lower, upper, names):
    idx, objs, values = numbers
    with pytest.raises(TypeError) as exc:
        Q.bt("x", lower, upper)
    assert str(exc.value) == ("PyQueryExpr.bt() bounds must be two numbers (int or float) or two "
                              f"strings, not {names}")
    # the index stays usable
    assert len(idx.collect()) == len(objs)
    assert run(idx, Q.bt("x", 1, 1)) == holders(objs, values, lambda v: is_number(v) and v == 1)


def test_between_strings_on_a_view_and_nested_path():
    inner = Indexable(y="b")
    idx, objs = ordered_index([{"o": inner, "x": "b"}, {"x": 2}])
    assert idx.reduced().reduced_query(Q.bt("x", "a", "c")).collect() == objs[:1]
    assert idx.reduced_query(Q.bt("o.y", "a", "b")).collect() == objs[:1]
    assert idx.reduced_query(Q.bt("o.y", "c", "a")).collect() == []


def test_int_float_bool_are_distinct_for_equality():
    np = None
    try:
        import numpy as np  # noqa: F811
    except ImportError:
        pass
    values = [1, 1.0, True, 0, False, 2]
    if np is not None:
        values.append(np.int64(1))
    idx, objs = ordered_index([{"x": v} for v in values])

    def xs(query):
        got = set(run(idx, query))
        return [v for o, v in zip(objs, values) if id(o) in got]

    one = xs(Q.eq("x", 1))
    assert [type(v).__name__ for v in one] == ["int", "float"] + (["int64"] if np is not None else [])
    assert xs(Q.eq("x", 1.0)) == one
    assert xs(Q.eq("x", True)) == [True]
    assert xs(Q.eq("x", False)) == [False]
    assert [type(v) for v in xs(Q.eq("x", 0))] == [int]
    assert [o for o in idx.get_by_attribute(x=True)] == [objs[2]]
    if np is not None:
        assert xs(Q.eq("x", np.int64(1))) == one
        assert xs(Q.eq("x", np.float64(1.0))) == one
        assert xs(Q.eq("x", np.bool_(True))) == [True]


def test_numpy_float_and_str_values_are_found_by_builtin_operands():
    np = pytest.importorskip("numpy")
    idx, objs = ordered_index([{"x": np.float64(2.5), "s": np.str_("abc")}, {"x": 2.5, "s": "abc"}])
    assert run(idx, Q.eq("x", 2.5)) == ids(objs)
    assert run(idx, Q.gt("x", np.int64(2))) == ids(objs)
    assert run(idx, Q.eq("s", "abc")) == ids(objs)
    assert run(idx, Q.starts_with("s", np.str_("ab"))) == ids(objs)


def test_subnormal_numbers_keep_numeric_order():
    tiny = 5e-324
    values = [0, tiny, -tiny, 2.2250738585072014e-308, 1e-310, -1e-310]
    idx, objs = ordered_index([{"x": v} for v in values])

    def xs(query):
        got = set(run(idx, query))
        return sorted(v for o, v in zip(objs, values) if id(o) in got)

    assert xs(Q.gt("x", 0)) == sorted(v for v in values if v > 0)
    assert xs(Q.lt("x", 0)) == sorted(v for v in values if v < 0)
    assert xs(Q.gt("x", tiny)) == sorted(v for v in values if v > tiny)
    assert xs(Q.eq("x", 1e-310)) == [1e-310]
    assert xs(Q.lt("x", 2.2250738585072014e-308)) == sorted(v for v in values if v < 2.2250738585072014e-308)


# ---------------------------------------------------------------- evaluation: NaN


def negative_nan():
    return struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]


@pytest.fixture(scope="module")
def nans():
    pos, neg = float("nan"), negative_nan()
    assert math.copysign(1, neg) < 0
    values = [pos, neg, 1.0, float("inf"), float("-inf"), "s", MISSING]
    idx, objs = ordered_index([{} if v is MISSING else {"x": v, "o": Indexable(x=v)} for v in values])
    return idx, objs, values


@pytest.mark.parametrize("nan", [float("nan"), negative_nan()], ids=["nan", "-nan"])
def test_nan_equals_nothing(nans, nan):
    idx, objs, _ = nans
    assert run(idx, Q.eq("x", nan)) == []
    assert run(idx, Q.in_("x", [nan])) == []
    assert run(idx, Q.in_("x", [nan, 1.0])) == [id(objs[2])]
    assert idx.get_by_attribute(x=nan) == []
    assert idx.reduced(x=nan).collect() == []
    assert idx.get_by_attribute(**{"o.x": nan}) == []
    assert run(idx, Q.eq("o.x", nan)) == []
    assert run(idx, Q.ne("x", nan)) == ids(objs)
    assert run(idx, Q.not_(Q.eq("x", nan))) == ids(objs)


@pytest.mark.parametrize("operand", [0, 1.0, float("inf"), float("-inf"), 10**20, float("nan"),
                                     negative_nan()], ids=repr)
@pytest.mark.parametrize("op", list(RANGE_OPS))
@pytest.mark.parametrize("path", ["x", "o.x"])
def test_no_range_comparison_with_nan_is_true(nans, op, operand, path):
    """Stored NaNs (either sign) are never in range; a NaN operand matches nothing."""
    idx, objs, values = nans
    expected = [id(o) for o, v in zip(objs, values)
                if type(v) is float and RANGE_OPS[op](v, operand)]
    assert set(run(idx, getattr(Q, op)(path, operand))) == set(expected)
    assert set(run(idx, Q.not_(getattr(Q, op)(path, operand)))) == set(ids(objs)) - set(expected)


@pytest.mark.parametrize("lo, hi", [(float("-inf"), float("inf")), (float("nan"), 1.0),
                                    (0, float("nan")), (negative_nan(), float("nan"))], ids=repr)
def test_between_never_matches_nan(nans, lo, hi):
    idx, objs, values = nans
    expected = [id(o) for o, v in zip(objs, values) if type(v) is float and lo <= v <= hi]
    assert set(run(idx, Q.bt("x", lo, hi))) == set(expected)


# ---------------------------------------------------------------- evaluation: strings

STRING_VALUES = [
    "ab",
    "abcd",
    "xa",
    "a",
    "",
    "b",
    "cab",
    "zzzzzzzzzzzzab",
    "a string longer than twenty-three bytes",
    "é☃",
    ["red", "blue"],
    ("nested", ["deep", ("deeper",)]),
    {"setmember"},
    {"dictkey": "dictvalue"},
    5,
    None,
    True,
    MISSING,
]


@pytest.fixture(scope="module")
def strings():
    idx, objs = ordered_index([{} if v is MISSING else {"name": v} for v in STRING_VALUES])
    return idx, objs, STRING_VALUES


def any_str(v, pred):
    return contains_deep(v, lambda e: type(e) is str and pred(e))


STRING_MATCHES = {
    "starts_with": lambda s: (lambda e: e.startswith(s)),
    "ends_with": lambda s: (lambda e: e.endswith(s)),
    "contains": lambda s: (lambda e: s in e),
}

STRING_OPERANDS = ["", "a", "b", "ab", "abcd", "cd", "xa", "ca", "zab", "zz", "red", "deep", "deeper", "setmember", "dictkey",
                   "é", "☃", "twenty", "bytes", "a string longer than twenty-three bytes", "q"]


@pytest.mark.parametrize("operand", STRING_OPERANDS, ids=repr)
@pytest.mark.parametrize("op", ["eq", "ne"] + list(STRING_MATCHES))
def test_string_operators(strings, op, operand):
    idx, objs, values = strings
    if op == "eq":
        expected = holders(objs, values, eq_pred(operand))
    elif op == "ne":
        matched = set(holders(objs, values, eq_pred(operand)))
        expected = [i for i in ids(objs) if i not in matched]
    else:
        expected = holders(objs, values, lambda v: any_str(v, STRING_MATCHES[op](operand)))
    assert run(idx, getattr(Q, op)("name", operand)) == expected


@pytest.mark.parametrize("operand", STRING_OPERANDS, ids=repr)
@pytest.mark.parametrize("op", list(RANGE_OPS))
def test_string_ranges_follow_python_order(strings, op, operand):
    """Code point order, container elements included; numbers, None and bools
    never match a string bound."""
    idx, objs, values = strings
    expected = holders(objs, values, lambda v: any_str(v, lambda e: RANGE_OPS[op](e, operand)))
    assert run(idx, getattr(Q, op)("name", operand)) == expected


@pytest.mark.parametrize("lo, hi", [("a", "b"), ("ab", "abcd"), ("b", "a"), ("", "\U0010ffff"),
                                    ("deep", "deep"), ("é", "☃")], ids=repr)
def test_string_between(strings, lo, hi):
    idx, objs, values = strings
    expected = holders(objs, values, lambda v: any_str(v, lambda e: lo <= e <= hi))
    assert run(idx, Q.bt("name", lo, hi)) == expected


def test_iso_dates_as_strings():
    days = ["2026-12-15", "2026-01-05", "2025-12-31", "2026-12-01", "2027-01-01"]
    idx, objs = ordered_index([{"day": d} for d in days] + [{"day": 20261215}])
    got = {objs.index(o) for o in idx.reduced_query(Q.bt("day", "2026-01-01", "2026-12-31")).collect()}
    assert got == {0, 1, 3}
    assert {objs.index(o) for o in idx.reduced_query(Q.ge("day", "2026-12-15")).collect()} == {0, 4}
    assert idx.reduced_query(Q.gt("day", 20000000)).collect() == [objs[5]]


def test_string_named_cases():
    idx, (ab, abcd) = ordered_index([{"name": "ab"}, {"name": "abcd"}])
    assert run(idx, Q.starts_with("name", "ab")) == [id(ab), id(abcd)]
    assert run(idx, Q.ends_with("name", "cd")) == [id(abcd)]
    assert run(idx, Q.starts_with("name", "abcd")) == [id(abcd)]
    idx2, (xa, a) = ordered_index([{"name": "xa"}, {"name": "a"}])
    assert run(idx2, Q.eq("name", "a")) == [id(a)]
    assert idx2.get_by_attribute(name="a") == [a]
    assert run(idx2, Q.starts_with("name", "a")) == [id(a)]


def test_empty_string_equality_finds_exactly_empty_strings():
    idx, objs = ordered_index([{"s": ""}, {"s": "a"}, {"s": "xy"}, {}, {"s": ["", "z"]}])
    assert run(idx, Q.eq("s", "")) == [id(objs[0]), id(objs[4])]
    assert idx.get_by_attribute(s="") == [objs[0], objs[4]]


def string_elements(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, (list, tuple)):
        for e in value:
            yield from string_elements(e)


# Every string has "" as its prefix, suffix and substring, "" itself included
# ("".startswith("") is True), at the top level and inside containers, in the
# positional frame and among the long strings kept whole.
EMPTY_OPERAND_VALUES = [
    "", "a", "xy", "q" * 80, 5, None, b"", [""], ["", "z"], [5, ("",)], [], ["q" * 80], [b"x"],
]


@pytest.mark.parametrize("match, method", [
    (Q.starts_with, str.startswith), (Q.ends_with, str.endswith), (Q.contains, str.__contains__),
])
def test_empty_operand_matches_every_string(match, method):
    layout = [{"s": v} for v in EMPTY_OPERAND_VALUES] + [{}]
    idx, objs = ordered_index(layout)
    def holds_match(o):
        return any(method(e, "") for e in string_elements(getattr(o, "s", None)))
    want = [id(o) for o in objs if holds_match(o)]
    assert run(idx, match("s", "")) == want
    assert run(idx, Q.not_(match("s", ""))) == [id(o) for o in objs if not holds_match(o)]
    # Only "" itself: its holders stay found after the others leave.
    for o in objs:
        if getattr(o, "s", None) != "":
            o.s = 7
    assert run(idx, match("s", "")) == [id(o) for o in objs if getattr(o, "s", None) == ""]


def test_contains_finds_occurrences_anywhere_after_growth():
    texts = ["q" * 30 + "needle", "needle" + "q" * 30, "q" * 15 + "needle" + "q" * 15, "short", "needl", "eedle"]
    idx, objs = ordered_index([{"t": t} for t in texts])
    assert run(idx, Q.contains("t", "needle")) == ids(objs[:3])
    assert run(idx, Q.ends_with("t", "needle")) == [id(objs[0])]
    assert run(idx, Q.starts_with("t", "needle")) == [id(objs[1])]
    # strings added later (after the frame grew) and replacements are found too
    extra = Indexable(t="xneedlex")
    idx.add_object(extra)
    objs[3].t = "shortneedle"
    assert set(run(idx, Q.contains("t", "needle"))) == set(ids(objs[:4]) + [id(extra)])
    assert run(idx, Q.eq("t", "short")) == []


@pytest.mark.parametrize("op", ["starts_with", "ends_with", "contains"])
@pytest.mark.parametrize("operand", [5, 1.5, True, None, ["a"]], ids=repr)
def test_string_matches_with_non_string_operand_find_nothing(strings, op, operand):
    idx, _, _ = strings
    assert run(idx, getattr(Q, op)("name", operand)) == []


@pytest.mark.parametrize("op", ["gt", "ge", "lt", "le"])
@pytest.mark.parametrize("operand", [True, None, [1]], ids=repr)
def test_ranges_with_operand_neither_number_nor_string_find_nothing(numbers, op, operand):
    idx, _, _ = numbers
    assert run(idx, getattr(Q, op)("x", operand)) == []


@pytest.mark.parametrize("op", ["gt", "ge", "lt", "le"])
@pytest.mark.parametrize("operand", ["a", "", "0"], ids=repr)
def test_ranges_with_string_operand_find_strings_only(numbers, op, operand):
    idx, objs, values = numbers
    expected = holders(objs, values, lambda v: contains_deep(v, lambda e: type(e) is str and RANGE_OPS[op](e, operand)))
    assert run(idx, getattr(Q, op)("x", operand)) == expected


# ---------------------------------------------------------------- containers, identity values


def test_container_elements_at_any_depth_find_the_object():
    idx, objs = ordered_index(
        [
            {"x": [[1, 2], [3]]},
            {"x": (4, ("five", [6.5]))},
            {"x": {7, "seven"}},
            {"x": [True]},
            {"x": {"k": 8}},
            {"x": 1},
        ]
    )
    a, b, c, d, e, f = (id(o) for o in objs)
    assert run(idx, Q.eq("x", 1)) == [a, f]
    assert run(idx, Q.eq("x", 3)) == [a]
    assert run(idx, Q.eq("x", "five")) == [b]
    assert run(idx, Q.eq("x", 6.5)) == [b]
    assert run(idx, Q.eq("x", 7)) == [c]
    assert run(idx, Q.eq("x", True)) == [d]
    assert run(idx, Q.eq("x", 8)) == []
    assert run(idx, Q.eq("x", "k")) == []
    assert run(idx, Q.in_("x", [3, "seven"])) == [a, c]
    assert run(idx, Q.starts_with("x", "fi")) == [b]
    assert run(idx, Q.ne("x", 3)) == [b, c, d, e, f]
    assert idx.get_by_attribute(x=2) == [objs[0]]


BIG = 2**70 + 1  # lies between two numeric keys: compared exactly


@pytest.mark.parametrize(
    "query, want",
    [
        # Each element against both bounds: 1 and 100 hold none between 50 and 60.
        (Q.bt("x", 50, 60), [1, 2]),
        (Q.bt("x", 1, 1), [0, 4]),
        (Q.gt("x", 99), [0, 3, 5]),
        (Q.lt("x", 1.5), [0, 4, 5, 6]),
        (Q.bt("x", BIG, BIG), [5]),
        (Q.bt("x", BIG + 1, BIG + 1), []),
        (Q.gt("x", BIG), [3]),
        (Q.ge("x", BIG), [3, 5]),
        (Q.eq("x", BIG), [5]),
        (Q.eq("x", 1), [0, 4]),
        (Q.eq("x", 1.0), [0, 4]),
        (Q.bt("x", "b", "c"), [6]),
        (Q.starts_with("x", "bo"), [6]),
        (Q.ends_with("x", "x"), [6]),
        (Q.contains("x", "ox"), [6]),
        (Q.eq("x", True), [4]),
        (Q.ne("x", 100), [1, 2, 3, 4, 5, 6]),
    ],
)
def test_container_elements_compare_one_by_one(query, want):
    values = [[1, 100], [55], (70, [52.5]), [BIG * 4, 3], [True, 1, 1], [BIG, -5], ["box", 0]]
    idx, objs = ordered_index([{"x": v} for v in values])
    assert run(idx, query) == [id(objs[i]) for i in want]
    # The same after every container is taken out and put back.
    for o, v in zip(objs, values):
        o.x = 0
        o.x = v
    assert run(idx, query) == [id(objs[i]) for i in want]
    Kavrel._validate(idx)


def test_container_reassignment_replaces_elements():
    idx, (obj, other) = ordered_index([{"x": ["red", "blue"]}, {"x": ["red"]}])
    assert run(idx, Q.eq("x", "red")) == [id(obj), id(other)]
    obj.x = 5
    assert run(idx, Q.eq("x", "red")) == [id(other)]
    assert run(idx, Q.eq("x", "blue")) == []
    assert run(idx, Q.eq("x", 5)) == [id(obj)]
    obj.x = ("blue",)
    assert run(idx, Q.eq("x", "blue")) == [id(obj)]
    assert run(idx, Q.eq("x", 5)) == []


def test_identity_values():
    shared = Indexable(tag="s")
    lookalike = Indexable(tag="s")
    lst = [1]
    idx, objs = ordered_index([{"o": shared}, {"o": shared}, {"o": lookalike}, {"o": lst}, {"o": None}])
    assert run(idx, Q.eq("o", shared)) == ids(objs[:2])
    assert run(idx, Q.eq("o", lookalike)) == [id(objs[2])]
    assert run(idx, Q.eq("o", Indexable(tag="s"))) == []
    assert run(idx, Q.eq("o", lst)) == []  # a container value equals only itself
    assert run(idx, Q.eq("o", None)) == [id(objs[4])]
    assert run(idx, Q.eq("o", object())) == []
    assert run(idx, Q.ne("o", None)) == ids(objs[:4])
    assert run(idx, Q.ne("o", object())) == ids(objs)
    assert idx.get_by_attribute(o=shared) == objs[:2]


# ---------------------------------------------------------------- combinators


@pytest.fixture(scope="module")
def grid():
    values = [{"a": a, "b": b} for a in range(4) for b in range(3)] + [{"a": 9}, {}]
    idx, objs = ordered_index(values)
    return idx, objs, values


def test_empty_combinators(grid):
    idx, objs, _ = grid
    assert run(idx, Q.and_()) == ids(objs)
    assert run(idx, Q.or_()) == []
    assert run(idx, Q.in_("a", [])) == []
    assert run(idx, Q.not_(Q.and_())) == []
    assert run(idx, Q.not_(Q.or_())) == ids(objs)


GRID_QUERIES = [
    (lambda: Q.and_(Q.gt("a", 1), Q.eq("b", 2)), lambda v: v.get("a", -1) > 1 and v.get("b") == 2),
    (lambda: Q.and_(Q.eq("b", 2), Q.gt("a", 1)), lambda v: v.get("a", -1) > 1 and v.get("b") == 2),
    (lambda: Q.or_(Q.eq("a", 0), Q.eq("b", 1)), lambda v: v.get("a") == 0 or v.get("b") == 1),
    (lambda: Q.not_(Q.eq("a", 1)), lambda v: v.get("a") != 1),
    (lambda: Q.ne("b", 0), lambda v: v.get("b") != 0),
    (lambda: Q.not_(Q.ne("b", 0)), lambda v: v.get("b") == 0),
    (lambda: Q.in_("a", [0, 3, 9, 42]), lambda v: v.get("a") in (0, 3, 9)),
    (lambda: Q.in_("a", (2,)), lambda v: v.get("a") == 2),
    (lambda: Q.and_(Q.or_(Q.eq("a", 0), Q.eq("a", 3)), Q.not_(Q.eq("b", 1))), lambda v: v.get("a") in (0, 3) and v.get("b") != 1),
    (lambda: Q.or_(Q.and_(Q.ge("a", 2), Q.le("b", 0)), Q.eq("a", 9)), lambda v: ("b" in v and v["a"] >= 2 and v["b"] <= 0) or v.get("a") == 9),
    (lambda: Q.and_(Q.bt("a", 1, 2), Q.lt("b", 2), Q.ne("a", 2)), lambda v: 1 <= v.get("a", -1) <= 2 and v.get("b", 9) < 2 and v.get("a") != 2),
    (lambda: Q.not_(Q.not_(Q.eq("a", 3))), lambda v: v.get("a") == 3),
    (lambda: Q.and_(Q.eq("a", 1), Q.eq("a", 2)), lambda v: False),
    (lambda: Q.or_(Q.eq("nosuch", 1), Q.ne("nosuch", 1)), lambda v: True),
]


@pytest.mark.parametrize("make, pred", GRID_QUERIES, ids=lambda x: "")
def test_combinators(grid, make, pred):
    idx, objs, values = grid
    expected = [id(o) for o, v in zip(objs, values) if pred(v)]
    assert run(idx, make()) == expected


def test_missing_attribute(grid):
    idx, objs, _ = grid
    assert run(idx, Q.eq("nosuch", 1)) == []
    assert run(idx, Q.ne("nosuch", 1)) == ids(objs)
    assert run(idx, Q.not_(Q.eq("nosuch", 1))) == ids(objs)
    assert run(idx, Q.gt("nosuch", 1)) == []
    assert run(idx, Q.bt("nosuch_entirely_new_name_xyz", "a", "z")) == []


@pytest.mark.parametrize(
    "make",
    [
        lambda: Q.not_(Q.eq("a", 1)),
        lambda: Q.ne("a", 1),
        lambda: Q.or_(Q.eq("a", 0), Q.eq("a", 3)),
        lambda: Q.eq("a", 0),
        lambda: Q.in_("a", [0, 1]),
        lambda: Q.and_(),
        lambda: Q.ne("nosuch", 1),
    ],
    ids=["not", "ne", "or", "eq", "in", "and-empty", "ne-missing"],
)
def test_results_are_relative_to_the_view(grid, make):
    idx, objs, values = grid
    view = idx.reduced(b=1)
    in_view = [id(o) for o, v in zip(objs, values) if v.get("b") == 1]
    assert ids(view.collect()) == in_view
    full = set(run(idx, make()))
    assert run(view, make()) == [i for i in in_view if i in full]


def test_keyword_conjunction_equals_and_of_eq(grid):
    idx, objs, values = grid
    expected = [id(o) for o, v in zip(objs, values) if v.get("a") == 2 and v.get("b") == 1]
    assert ids(idx.get_by_attribute(a=2, b=1)) == expected
    assert ids(idx.get_by_attribute(b=1, a=2)) == expected
    assert run(idx, Q.and_(Q.eq("a", 2), Q.eq("b", 1))) == expected
    assert ids(idx.reduced().reduced(a=2, b=1).collect()) == expected


# ---------------------------------------------------------------- operators

A, B, C, D = Q.eq("a", 1), Q.gt("b", 0), Q.lt("a", 3), Q.ne("b", 2)
AND_AB = Q.and_(A, B)

# Each operator expression with the and_/or_/not_ call that builds the same tree.
OPERATOR_TREES = [
    (lambda: A & B, lambda: Q.and_(A, B)),
    (lambda: A | B, lambda: Q.or_(A, B)),
    (lambda: ~A, lambda: Q.not_(A)),
    (lambda: A & B & C, lambda: Q.and_(A, B, C)),
    (lambda: A & (B & C), lambda: Q.and_(A, B, C)),
    (lambda: (A & B) & (C & D), lambda: Q.and_(A, B, C, D)),
    (lambda: A | B | C | D, lambda: Q.or_(A, B, C, D)),
    (lambda: A | B & C, lambda: Q.or_(A, Q.and_(B, C))),
    (lambda: (A | B) & C, lambda: Q.and_(Q.or_(A, B), C)),
    (lambda: A & B | C & D, lambda: Q.or_(Q.and_(A, B), Q.and_(C, D))),
    (lambda: ~(A & B) & C, lambda: Q.and_(Q.not_(Q.and_(A, B)), C)),
    (lambda: ~~A, lambda: Q.not_(Q.not_(A))),
    (lambda: ~A | ~B, lambda: Q.or_(Q.not_(A), Q.not_(B))),
    # A node that and_/or_ built stays one operand, as in the call with the
    # same grouping; only what an operator built is extended.
    (lambda: AND_AB & C, lambda: Q.and_(AND_AB, C)),
    (lambda: C & AND_AB, lambda: Q.and_(C, AND_AB)),
    (lambda: Q.or_(A, B) | C, lambda: Q.or_(Q.or_(A, B), C)),
    (lambda: Q.and_() & A, lambda: Q.and_(Q.and_(), A)),
    (lambda: A & A, lambda: Q.and_(A, A)),
    (lambda: (A & B) & (A & B), lambda: Q.and_(A, B, A, B)),
]


@pytest.mark.parametrize("operators, call", OPERATOR_TREES, ids=lambda x: "")
def test_operators_build_the_trees_of_the_combinators(grid, operators, call):
    idx, _, _ = grid
    built, expected = operators(), call()
    assert repr(built) == repr(expected)
    assert run(idx, built) == run(idx, expected)
    assert run(idx.reduced(b=1), built) == run(idx.reduced(b=1), expected)


def test_extending_a_chain_leaves_the_chain_as_it_was():
    ab = A & B
    before = repr(ab)
    abc = ab & C
    abd = ab | D
    assert repr(ab) == before == repr(Q.and_(A, B))
    assert repr(abc) == repr(Q.and_(A, B, C))
    assert repr(abd) == repr(Q.or_(Q.and_(A, B), D))


def test_long_operator_chains_are_one_node(grid):
    idx, objs, values = grid
    terms = [Q.ne("a", v) for v in range(3)] * 200
    chained = functools.reduce(operator.and_, terms)
    assert repr(chained) == repr(Q.and_(*terms))
    assert run(idx, chained) == [id(o) for o, v in zip(objs, values) if v.get("a") not in (0, 1, 2)]
    either = functools.reduce(operator.or_, [Q.eq("a", v) for v in range(3)] * 200)
    assert run(idx, either) == [id(o) for o, v in zip(objs, values) if v.get("a") in (0, 1, 2)]


class ReflectsAnd:
    def __rand__(self, other):
        return ("rand", other)

    def __ror__(self, other):
        return ("ror", other)


@pytest.mark.parametrize("other", [1, None, "a", True, [A], {"a": 1}, Indexable(a=1), object()],
                         ids=repr)
@pytest.mark.parametrize("op, symbol", [(operator.and_, "&"), (operator.or_, "|")])
def test_operators_refuse_other_operands_as_python_does(op, symbol, other):
    for left, right in ((A, other), (other, A)):
        with pytest.raises(TypeError) as exc:
            op(left, right)
        assert str(exc.value).startswith(f"unsupported operand type(s) for {symbol}: ")
    # NotImplemented, not an error of our own: the other operand's reflected
    # method gets its turn, as with any Python class.
    assert op(A, ReflectsAnd()) == ("r" + op.__name__.rstrip("_"), A)


def test_invert_and_operators_keep_identity_equality():
    assert (A & B) != (A & B) and (A & B) != Q.and_(A, B)
    ab = A & B
    assert ab == ab and hash(ab) == hash(ab)
    assert ~A is not ~A and (~A) != Q.not_(A)
    assert type(A).__eq__ is object.__eq__


# ---------------------------------------------------------------- dotted paths


@pytest.fixture
def family():
    city_a = Indexable(city="oslo", pop=700)
    city_b = Indexable(city="rome", pop=2800)
    ann = Indexable(name="ann", age=30, home=city_a)
    bob = Indexable(name="bob", age=40, home=city_b)
    cat = Indexable(owner=ann, y=3)
    dog = Indexable(owner=bob, y=4)
    fish = Indexable(owner=ann, y=5)
    rock = Indexable(y=3)
    idx = Index()
    idx.add_object_many([cat, dog, fish, rock])
    order = idx.collect()
    return idx, order, dict(cat=cat, dog=dog, fish=fish, rock=rock, ann=ann, bob=bob, city_a=city_a, city_b=city_b)


def named(order, *objs):
    wanted = {id(o) for o in objs}
    return [id(o) for o in order if id(o) in wanted]


def test_dotted_paths(family):
    idx, order, f = family
    cat, dog, fish, rock = f["cat"], f["dog"], f["fish"], f["rock"]
    assert run(idx, Q.eq("owner.name", "ann")) == named(order, cat, fish)
    assert run(idx, Q.ne("owner.name", "ann")) == named(order, dog, rock)
    assert run(idx, Q.gt("owner.age", 35)) == named(order, dog)
    assert run(idx, Q.bt("owner.age", 30, 40)) == named(order, cat, dog, fish)
    assert run(idx, Q.in_("owner.name", ["bob", "zed"])) == named(order, dog)
    assert run(idx, Q.starts_with("owner.name", "a")) == named(order, cat, fish)
    assert run(idx, Q.contains("owner.home.city", "om")) == named(order, dog)
    assert run(idx, Q.ge("owner.home.pop", 1000)) == named(order, dog)
    assert run(idx, Q.not_(Q.eq("owner.home.city", "oslo"))) == named(order, dog, rock)
    assert run(idx, Q.eq("nosuch.y", 3)) == []
    assert run(idx, Q.ne("nosuch.y", 3)) == named(order, cat, dog, fish, rock)
    assert run(idx, Q.eq("owner.nosuch", 3)) == []
    assert run(idx, Q.eq("y", 3)) == named(order, cat, rock)
    assert run(idx, Q.eq("owner", f["ann"])) == named(order, cat, fish)
    assert ids(idx.get_by_attribute(**{"owner.home.city": "rome"})) == named(order, dog)


def test_dotted_paths_follow_assignments(family):
    idx, order, f = family
    f["ann"].name = "anna"
    assert run(idx, Q.eq("owner.name", "ann")) == []
    assert run(idx, Q.eq("owner.name", "anna")) == named(order, f["cat"], f["fish"])
    f["fish"].owner = f["bob"]
    assert run(idx, Q.eq("owner.name", "bob")) == named(order, f["dog"], f["fish"])
    assert run(idx, Q.eq("owner.name", "anna")) == named(order, f["cat"])
    f["city_b"].city = "paris"
    assert run(idx, Q.eq("owner.home.city", "paris")) == named(order, f["dog"], f["fish"])


def test_dotted_paths_on_a_view(family):
    idx, order, f = family
    view = idx.reduced_query(Q.lt("y", 5))  # cat, dog, rock
    assert isinstance(view, FilteredIndex)
    assert run(view, Q.eq("owner.name", "ann")) == named(order, f["cat"])
    assert run(view, Q.ne("owner.name", "ann")) == named(order, f["dog"], f["rock"])


def test_mutual_references_evaluate_without_wrong_answers():
    a, b = Indexable(name="a"), Indexable(name="b")
    a.peer = b
    b.peer = a
    idx = Index()
    idx.add_object_many([a, b])
    order = idx.collect()
    assert run(idx, Q.eq("peer.name", "b")) == named(order, a)
    assert run(idx, Q.eq("peer.name", "a")) == named(order, b)
    # deeper levels of a cycle may be cut off, but never give a wrong object
    assert set(run(idx, Q.eq("peer.peer.name", "b"))) <= {id(b)}
    assert set(run(idx, Q.eq("peer.peer.name", "a"))) <= {id(a)}


@pytest.mark.parametrize("by_assignment", [False, True], ids=["set-before-add", "assigned-after-add"])
def test_object_referring_to_itself_is_found_through_its_own_path(by_assignment):
    a = Indexable(name="a")
    other = Indexable(name="o", me=Indexable(name="x"))
    if not by_assignment:
        a.me = a
    idx = Index()
    idx.add_object_many([a, other])
    if by_assignment:
        a.me = a
    order = idx.collect()
    assert run(idx, Q.eq("me", a)) == named(order, a)
    assert run(idx, Q.eq("me.name", "x")) == named(order, other)
    assert run(idx, Q.eq("me.name", "a")) == named(order, a)
