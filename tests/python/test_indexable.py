"""Indexable objects: creation, reads, assignments, deletion, dir, repr, lifetime."""

import enum
import gc
import math
import weakref
from decimal import Decimal

import pytest

from Kavrel import Index, Indexable, PyQueryExpr as Q

from child_process import run_python


def same_set(got, expected):
    return sorted(map(id, got)) == sorted(map(id, expected))


class Plain:
    """An arbitrary, weak-referenceable user object."""


class WeakIndexable(Indexable):
    """Derived class: gets __dict__ and __weakref__ from the interpreter."""


class IntSub(int):
    pass


class ListSub(list):
    pass


class Level(enum.IntEnum):
    HIGH = 3


class Color(str, enum.Enum):
    RED = "red"


# ---------------------------------------------------------------- creation


def test_keyword_creation_and_repr():
    obj = Indexable(a=1, b="x")
    assert obj.a == 1
    assert obj.b == "x"
    assert repr(obj) == "<Indexable with 2 attributes>"


@pytest.mark.parametrize(
    "args, kwargs, expected_count",
    [
        ((), {}, 0),
        ((1, 2), {}, 0),
        (("a", None, [1]), {}, 0),
        ((1,), {"a": 2}, 1),
        ((), {"a": 1, "b": 2, "c": 3}, 3),
        ((), {f"k{i}": i for i in range(20)}, 20),
    ],
)
def test_positional_arguments_are_ignored(args, kwargs, expected_count):
    obj = Indexable(*args, **kwargs)
    assert repr(obj) == f"<Indexable with {expected_count} attributes>"
    for k, v in kwargs.items():
        assert getattr(obj, k) == v


def test_derived_class_repr_uses_the_same_text():
    class Person(Indexable):
        pass

    p = Person(name="n", age=3, tags=[1])
    assert repr(p) == "<Indexable with 3 attributes>"
    assert str(p) == repr(p)


def test_repr_counts_entries_after_assignments():
    obj = Indexable(a=1)
    obj.a = 2  # replace: count unchanged
    assert repr(obj) == "<Indexable with 1 attributes>"
    obj.b = 3
    assert repr(obj) == "<Indexable with 2 attributes>"
    for i in range(10):  # beyond the inline small map
        setattr(obj, f"extra{i}", i)
    assert repr(obj) == "<Indexable with 12 attributes>"
    assert [getattr(obj, f"extra{i}") for i in range(10)] == list(range(10))


def test_plain_indexable_has_no_instance_dict():
    obj = Indexable(a=1)
    assert not hasattr(obj, "__dict__")


# ---------------------------------------------------------------- reads

_list = [1, 2]
_tuple = (1, "a")
_dict = {"k": 1}
_set = {1, 2}
_plain = Plain()
_inner = Indexable(z=1)
_frozen = frozenset({1})
_bytes = b"ab"
_intsub = IntSub(5)
_listsub = ListSub([1])


@pytest.mark.parametrize(
    "value",
    [_list, _tuple, _dict, _set, _plain, _inner, _frozen, _bytes, _intsub, _listsub, None],
    ids=lambda v: type(v).__name__,
)
def test_non_scalar_values_read_back_as_the_same_object(value):
    obj = Indexable(x=value)
    assert obj.x is value
    other = Indexable()
    other.x = value
    assert other.x is value


@pytest.mark.parametrize(
    "value, expected_type",
    [
        (0, int),
        (-(2**63), int),
        (2**63 - 1, int),
        (1.5, float),
        (-0.0, float),
        (float("inf"), float),
        ("", str),
        ("short", str),
        ("a string that is clearly longer than twenty-three bytes", str),
        ("ünïcødé ☃ 𝄞", str),
        (True, bool),
        (False, bool),
    ],
    ids=repr,
)
def test_scalars_read_back_equal_with_builtin_type(value, expected_type):
    obj = Indexable(x=value)
    got = obj.x
    assert type(got) is expected_type
    assert got == value
    if expected_type is float:
        assert math.copysign(1.0, got) == math.copysign(1.0, value)
    # Built-in scalars read back as the stored object itself, however assigned.
    assert got is value
    other = Indexable()
    other.x = value
    assert other.x is value and other.x is other.x


def test_nan_reads_back_as_nan():
    obj = Indexable(x=float("nan"))
    assert type(obj.x) is float and math.isnan(obj.x)


@pytest.mark.parametrize(
    "make, expected_type, expected",
    [
        (lambda np: np.int64(3), int, 3),
        (lambda np: np.int64(-(2**63)), int, -(2**63)),
        (lambda np: np.float64(2.5), float, 2.5),
        (lambda np: np.str_("x"), str, "x"),
        (lambda np: np.bool_(True), bool, True),
        (lambda np: np.bool_(False), bool, False),
    ],
    ids=["int64", "int64-min", "float64", "str_", "bool_-true", "bool_-false"],
)
def test_numpy_scalars_read_back_as_builtins(make, expected_type, expected):
    np = pytest.importorskip("numpy")
    value = make(np)
    for obj in (Indexable(x=value), Indexable()):
        obj.x = value
        got = obj.x
        assert type(got) is expected_type
        assert got == expected
        if expected_type is bool:
            assert got is expected


def test_missing_attribute_error_text_is_exactly_the_name():
    obj = Indexable(a=1)
    with pytest.raises(AttributeError) as exc:
        obj.missing_name
    assert str(exc.value) == "missing_name"
    assert exc.value.args == ("missing_name",)


def test_missing_attribute_on_derived_class_error_text_is_the_name():
    class Derived(Indexable):
        pass

    with pytest.raises(AttributeError) as exc:
        Derived().nope
    assert exc.value.args == ("nope",)


def test_unencodable_attribute_name_read_raises_attribute_error_with_name():
    obj = Indexable(a=1)
    with pytest.raises(AttributeError) as exc:
        getattr(obj, "\ud800")
    assert exc.value.args == ("\ud800",)


def test_reads_by_one_name_follow_each_objects_own_attributes():
    """Objects whose attributes were given in different orders, differ in number,
    lost one to deletion or are too wide to share their names with others, read
    in turn by the same names: each read returns that object's own value (a
    position remembered from one object must never serve another)."""
    wide_names = ["w%d" % i for i in range(300)]
    cases = []  # (object, the values it must read back)

    def make(names, tag):
        o = WeakIndexable()
        expected = {}
        for name in names:
            setattr(o, name, (tag, name))
            expected[name] = (tag, name)
        cases.append((o, expected))
        return o, expected

    make(["x", "y", "z"], 0)
    make(["z", "y", "x"], 1)
    make(["y"], 2)
    make(["q", "x", "y", "z"], 3)
    make(wide_names + ["x", "z"], 4)
    make(["x", "z"] + wide_names, 5)
    o, expected = make(["x", "y", "z"], 6)
    del o.x
    del expected["x"]
    o, expected = make(["x", "y", "z"], 7)
    o.y = "new"
    expected["y"] = "new"
    for _ in range(3):
        for o, expected in cases + cases[::-1]:
            for name in ("x", "y", "z", "w0", "w299"):
                if name in expected:
                    assert getattr(o, name) == expected[name], (name, expected)
                else:
                    with pytest.raises(AttributeError):
                        getattr(o, name)
            # The same reads written as attribute loads (the names interned in code).
            assert o.y == expected["y"] if "y" in expected else not hasattr(o, "y")
            assert o.z == expected["z"] if "z" in expected else not hasattr(o, "z")


def test_getattr_default_and_hasattr():
    obj = Indexable(a=1)
    assert getattr(obj, "b", "dflt") == "dflt"
    assert hasattr(obj, "a")
    assert not hasattr(obj, "b")


def test_generic_lookup_finds_class_attributes_and_methods():
    class Derived(Indexable):
        kind = "derived"

        def hello(self):
            return "hi"

    d = Derived(a=1)
    assert d.kind == "derived"
    assert d.hello() == "hi"
    assert d.__class__ is Derived


# ---------------------------------------------------------------- deletion


def test_deleting_a_missing_attribute_raises_and_changes_nothing():
    obj = Indexable(a=1)
    with pytest.raises(AttributeError, match="missing"):
        delattr(obj, "missing")
    assert obj.a == 1
    assert repr(obj) == "<Indexable with 1 attributes>"


def test_deletion_on_derived_class_also_removes_dict_entries():
    d = WeakIndexable(a=1)
    d.__dict__["own"] = 5
    for name in ("a", "own"):
        delattr(d, name)
        with pytest.raises(AttributeError, match=name):
            getattr(d, name)
        with pytest.raises(AttributeError, match=name):
            delattr(d, name)


def test_deletion_keeps_the_object_in_the_index():
    obj = Indexable(a=1)
    idx = Index()
    idx.add_object(obj)
    del obj.a
    assert idx.get_by_attribute(a=1) == []
    assert idx.collect() == [obj]


# ---------------------------------------------------------------- dir


def test_dir_lists_attribute_names_then_default_listing():
    obj = Indexable(alpha=1, beta="x")
    listing = obj.__dir__()
    assert isinstance(listing, list)
    assert sorted(listing[:2]) == ["alpha", "beta"]
    assert listing[2:] == object.__dir__(obj)
    names = dir(obj)
    for expected in ("alpha", "beta", "__class__", "__repr__"):
        assert expected in names


def test_dir_of_derived_object_includes_class_members_and_new_assignments():
    class Derived(Indexable):
        def method(self):
            return None

    d = Derived(a=1)
    d.b = 2
    listing = d.__dir__()
    assert sorted(listing[:2]) == ["a", "b"]
    assert "method" in listing[2:]


# ---------------------------------------------------------------- assignment


def test_property_handles_assignment_and_keeps_reading():
    calls = []

    class WithProp(Indexable):
        @property
        def p(self):
            calls.append("get")
            return "property"

        @p.setter
        def p(self, value):
            calls.append("set")

    obj = WithProp()
    obj.p = 5
    assert obj.p == "property"
    assert calls == ["set", "get"]
    assert type(obj).p.fget is not None  # class attribute unchanged


def test_method_name_is_shadowed_by_assignment_class_unchanged():
    class WithMethod(Indexable):
        def m(self):
            return "method"

    obj = WithMethod()
    obj.m = 7
    assert obj.m == 7
    assert WithMethod.m(obj) == "method"
    assert WithMethod().m() == "method"


def test_derived_instance_dict_is_never_written_by_assignments():
    d = WeakIndexable(a=1)
    d.b = 2
    d.a = 3
    assert d.__dict__ == {}
    assert (d.a, d.b) == (3, 2)


def test_derived_dict_entry_is_shadowed_by_stored_attribute():
    d = WeakIndexable()
    d.__dict__["x"] = "from-dict"
    assert d.x == "from-dict"
    d.x = "stored"
    assert d.x == "stored"
    assert d.__dict__ == {"x": "from-dict"}


def test_assignment_with_non_str_name_is_an_argument_error():
    obj = Indexable(a=1)
    with pytest.raises(TypeError) as exc:
        obj.__setattr__(1, 2)
    assert str(exc.value).startswith("argument 'name': ")
    assert repr(obj) == "<Indexable with 1 attributes>"


def test_assignment_with_unencodable_name_raises_encoding_error():
    obj = Indexable(a=1)
    with pytest.raises(UnicodeEncodeError):
        setattr(obj, "\ud800", 1)
    assert repr(obj) == "<Indexable with 1 attributes>"


@pytest.fixture
def indexed_pair():
    """An object with x=1 and s='old' held by two indexes."""
    obj = Indexable(x=1, s="old")
    other = Indexable(x=2, s="other")
    first, second = Index(), Index()
    for idx in (first, second):
        idx.add_object(obj)
        idx.add_object(other)
    return obj, other, first, second


def test_one_assignment_updates_every_index(indexed_pair):
    obj, other, first, second = indexed_pair
    obj.x = 10
    for idx in (first, second):
        assert idx.get_by_attribute(x=10) == [obj]
        assert idx.get_by_attribute(x=1) == []
        assert idx.get_by_attribute(x=2) == [other]


def test_assigning_the_same_value_leaves_answers_unchanged(indexed_pair):
    obj, other, first, second = indexed_pair
    obj.x = 1
    obj.s = "old"
    for idx in (first, second):
        assert idx.get_by_attribute(x=1) == [obj]
        assert idx.get_by_attribute(s="old") == [obj]
        assert same_set(idx.reduced_query(Q.gt("x", 0)).collect(), [obj, other])


def test_assignment_after_an_index_is_destroyed(indexed_pair):
    obj, other, first, second = indexed_pair
    del first
    gc.collect()
    obj.x = 42
    assert obj.x == 42
    third = Index()
    third.add_object(obj)
    obj.x = 43
    assert second.get_by_attribute(x=43) == [obj]
    assert third.get_by_attribute(x=43) == [obj]
    assert third.get_by_attribute(x=42) == []


# Tuples of plain scalars, and tuples that hold something else. A list of the
# same elements is the reference: queries must find a tuple's holder exactly
# when they find the list's, however and whenever the holder joined the index.
_LONG = "a string clearly longer than twenty-three bytes"
_TUPLES = [
    (1, "a", 2.5, True),
    ("é☃", -7, _LONG),
    (),
    (2**63 - 1, -(2**63), 0.0, -0.0, float("nan"), False),
    (2**70, 1),
    ("a", [1, "é☃"]),
]
_OPERANDS = [1, 0, -7, 2.5, 0.0, True, False, "a", "é☃", _LONG, 2**63 - 1, -(2**63), 2**70, 5]


def _holders(value, when):
    """An indexed object holding `value` under "v", reached through the path
    the result names; `when` is the moment the value arrives."""
    idx = Index()
    if when == "created":
        obj = Indexable(v=value)
        idx.add_object(obj)
    elif when == "assigned":
        obj = Indexable(v=0)
        obj.v = value
        idx.add_object(obj)
    elif when == "indexed":
        obj = Indexable(v=0)
        idx.add_object(obj)
        obj.v = value
    else:  # the child of an indexed object, found through it
        obj = Indexable(v=value)
        idx.add_object(Indexable(child=obj))
        return idx, obj, "child.v"
    return idx, obj, "v"


@pytest.mark.parametrize("when", ["created", "assigned", "indexed", "child"])
def test_tuple_elements_are_found_as_a_list_of_them_is(when):
    cases = []
    for t in _TUPLES:
        for held in (t, list(t)):
            cases.append(_holders(held, when))

    def found(q):
        return [bool(idx.reduced_query(Q.eq(path, q)).collect()) for idx, _, path in cases]

    for q in _OPERANDS:
        got = found(q)
        assert got[0::2] == got[1::2], q
    for i, t in enumerate(_TUPLES):
        for e in t:
            if isinstance(e, list) or e != e:
                continue
            assert found(e)[2 * i], (t, e)
    # Reassignment takes every element out and puts the new ones in.
    for k, (idx, obj, path) in enumerate(cases):
        obj.v = (5, "z") if k % 2 == 0 else [5, "z"]
    for q in _OPERANDS:
        assert found(q) == [q == 5] * len(cases), q
    assert found("z") == [True] * len(cases)


@pytest.mark.parametrize(
    "bad_value, error",
    [
        ("\ud800", UnicodeEncodeError),
        ("ok\udfffok", UnicodeEncodeError),
        (("ok", "\ud800"), UnicodeEncodeError),
    ],
    ids=["lone-surrogate", "embedded-surrogate", "surrogate-in-tuple"],
)
def test_unclassifiable_value_changes_nothing(indexed_pair, bad_value, error):
    obj, other, first, second = indexed_pair
    with pytest.raises(error):
        obj.x = bad_value
    with pytest.raises(error):
        obj.s = bad_value
    with pytest.raises(error):
        obj.fresh = bad_value
    assert obj.x == 1 and obj.s == "old"
    assert not hasattr(obj, "fresh")
    assert repr(obj) == "<Indexable with 2 attributes>"
    for idx in (first, second):
        assert idx.get_by_attribute(x=1) == [obj]
        assert idx.get_by_attribute(s="old") == [obj]
        assert same_set(idx.reduced_query(Q.ge("x", 1)).collect(), [obj, other])
        assert same_set(idx.reduced_query(Q.starts_with("s", "o")).collect(), [obj, other])
        assert idx.reduced_query(Q.eq("fresh", 1)).collect() == []
        assert same_set(idx.reduced_query(Q.ne("fresh", 1)).collect(), [obj, other])


@pytest.mark.parametrize(
    "bad_value, error",
    [("\ud800", UnicodeEncodeError)],
    ids=["surrogate"],
)
def test_unclassifiable_value_at_creation_raises(bad_value, error):
    with pytest.raises(error):
        Indexable(a=1, x=bad_value)


# ---------------------------------------------------------------- lifetime


def test_old_value_is_released_after_reassignment_of_indexed_object():
    obj = Indexable()
    idx = Index()
    idx.add_object(obj)
    for make in (Plain, lambda: [Plain()], lambda: WeakIndexable(k=1)):
        value = make()
        probe = value[0] if isinstance(value, list) else value
        ref = weakref.ref(probe)
        obj.v = value
        del value, probe
        obj.v = 5
        gc.collect()
        assert ref() is None
    assert idx.get_by_attribute(v=5) == [obj]


def test_values_are_released_with_the_object():
    holder = Plain()
    ref = weakref.ref(holder)
    obj = Indexable(x=holder, y=[holder])
    del holder
    assert ref() is not None
    del obj
    gc.collect()
    assert ref() is None


def test_object_lives_while_indexed_and_is_freed_after_index_goes():
    obj = WeakIndexable(a=1)
    ref = weakref.ref(obj)
    idx = Index()
    idx.add_object(obj)
    del obj
    gc.collect()
    assert ref() is not None
    assert idx.collect() == [ref()]
    del idx
    gc.collect()
    assert ref() is None


@pytest.mark.rss_threshold
def test_creating_and_dropping_many_objects_keeps_memory_flat():
    proc = run_python(
        """
        import gc, tracemalloc
        from Kavrel import Indexable

        def rss_kib():
            with open("/proc/self/statm") as f:
                pages = int(f.read().split()[1])
            import resource
            return pages * resource.getpagesize() // 1024

        long_text = "x" * 40

        class Derived(Indexable):
            pass

        def churn(n):
            for i in range(n):
                o = Indexable(a=i, b=long_text, c=[i], d=1.5)
                o.a = i + 1
                d = Derived(k=i)
                del o, d

        churn(200_000)  # warm-up: free lists, interner, allocator arenas
        gc.collect()
        tracemalloc.start()
        before_rss = rss_kib()
        snap_before = tracemalloc.take_snapshot()
        churn(200_000)
        gc.collect()
        snap_after = tracemalloc.take_snapshot()
        after_rss = rss_kib()
        py_growth = sum(s.size_diff for s in snap_after.compare_to(snap_before, "filename"))
        print(after_rss - before_rss, py_growth)
        """
    )
    assert proc.returncode == 0, proc.stderr
    rss_growth_kib, py_growth = map(int, proc.stdout.split())
    # A leak of even 50 bytes per object would exceed these bounds.
    assert rss_growth_kib < 8 * 1024, rss_growth_kib
    assert py_growth < 1024 * 1024, py_growth


class Node(Indexable):
    pass


def _self_cycle():
    a = Node(name="a")
    a.me = a
    return a


def _pair_cycle():
    a, b = Node(name="a"), Node(name="b")
    a.peer, b.peer = b, a
    return a


def _cycle_through_containers():
    a, b = Node(name="a"), Node(name="b")
    a.items = [b, (1, [b]), {b}]
    b.owner = a
    return a


@pytest.mark.parametrize("make", [_self_cycle, _pair_cycle, _cycle_through_containers])
def test_reference_cycles_through_attributes_are_collected(make):
    import gc
    import weakref

    gc.collect()
    ref = weakref.ref(make())
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "value",
    [12345, -(2**63), 2.5, "text", True, Level.HIGH, Color.RED, Decimal("1.5"), 2**70,
     [1, 2], (1, "a"), (1, [2]), Plain(), Indexable(z=1), None],
    ids=lambda v: type(v).__name__,
)
@pytest.mark.parametrize("indexed", [False, True], ids=["no-index", "indexed"])
def test_collector_is_told_of_every_value_but_the_builtin_scalars(value, indexed):
    obj = WeakIndexable(v=0)
    obj.v = value
    if indexed:
        idx = Index()
        idx.add_object(obj)
    reported = any(r is value for r in gc.get_referents(obj))
    builtin_scalar = type(value) in (int, float, str, bool)
    assert reported == (not builtin_scalar and value is not None)


def test_cycle_held_by_an_index_lives_until_the_index_goes():
    import gc
    import weakref

    a = _pair_cycle()
    idx = Index()
    idx.add_object(a)
    ref = weakref.ref(a)
    del a
    gc.collect()
    assert ref() is not None and idx.get_by_attribute(name="a") == [ref()]
    assert idx.reduced_query(Q.eq("peer.name", "b")).collect() == [ref()]
    del idx
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("gone", ["a", "b", "c"])
def test_reads_after_a_deletion_see_exactly_the_remaining_attributes(gone):
    obj = Indexable(a=1, b="two", c=[3])
    kept = {"a": 1, "b": "two", "c": [3]}
    del kept[gone]
    delattr(obj, gone)
    with pytest.raises(AttributeError):
        getattr(obj, gone)
    assert {name: getattr(obj, name) for name in kept} == kept
    setattr(obj, gone, 4.5)
    assert getattr(obj, gone) == 4.5 and repr(obj) == "<Indexable with 3 attributes>"


@pytest.mark.parametrize("count", [8, 9, 30])
def test_objects_with_many_attributes_read_every_value_through_changes(count):
    values = {f"attr{i}": v for i, v in enumerate([i if i % 3 else f"s{i}" for i in range(count)])}
    obj = Indexable(**values)
    for name in list(values)[::4]:
        delattr(obj, name)
        del values[name]
    values["late"] = 2.5
    obj.late = 2.5
    assert {name: getattr(obj, name) for name in values} == values
    assert all(getattr(obj, name) is value for name, value in values.items())
    assert repr(obj) == f"<Indexable with {len(values)} attributes>"


class WideRecord(Indexable):
    pass


@pytest.mark.parametrize("width", [1, 8, 9, 25, 60, 300])
def test_wide_objects_agree_with_a_model_through_changes(width):
    """Random assignments and deletions over up to `width` names, checked after
    every step against an insertion-ordered dict: values read back, the order
    __dir__() lists them in, the count repr gives, and exactly the values the
    collector must be told of (everything but built-in scalars and None,
    including after a tracked value is replaced or deleted). A pickle round
    trip keeps values and order. KAVREL_SEED=<n> replays a run."""
    import os
    import pickle
    import random

    seed = int(os.environ.get("KAVREL_SEED") or random.randrange(2**32))
    print("KAVREL_SEED", seed)
    rng = random.Random(seed)
    target = Indexable(t=1)
    pool = [7, -3, 2.5, "word", True, None, 2**70, [1, 2], (1, "a"), target, Level.HIGH]
    names = [f"f{i}" for i in range(2 * width)]
    obj, model = WideRecord(), {}
    for step in range(8 * width + 20):
        name = rng.choice(names)
        if rng.random() < 0.7 and (len(model) < width or name in model):
            value = rng.choice(pool)
            setattr(obj, name, value)
            model[name] = value
        elif name in model:
            delattr(obj, name)
            del model[name]
        context = (seed, step)
        assert all(getattr(obj, k) is v or getattr(obj, k) == v for k, v in model.items()), context
        assert obj.__dir__()[: len(model)] == list(model), context
        assert repr(obj) == f"<Indexable with {len(model)} attributes>", context
        # Besides the values: the class and the (empty) instance dictionary.
        told = [r for r in gc.get_referents(obj) if r is not type(obj) and r is not vars(obj)]
        expected = [v for v in model.values()
                    if type(v) not in (int, float, str, bool) and v is not None]
        # A box holding more than one reference to its object reports each.
        assert set(map(id, told)) == set(map(id, expected)), (context, told, expected)
    # A pickle copies the values, the referenced Indexable too (a new object
    # with its own attributes).
    copy = pickle.loads(pickle.dumps(obj))
    assert copy.__dir__()[: len(model)] == list(model)
    for k, v in model.items():
        if v is target:
            assert isinstance(getattr(copy, k), Indexable) and getattr(copy, k).t == 1
        else:
            assert getattr(copy, k) == v, k


def test_construction_refuses_an_unencodable_name_as_setattr_does():
    with pytest.raises(UnicodeEncodeError):
        setattr(Indexable(), "\ud800", 2)
    with pytest.raises(UnicodeEncodeError):
        Indexable(**{"ok": 1, "\ud800": 2})


class WithProperties(Indexable):
    @property
    def reads_missing(self):
        return self.really_missing

    @property
    def raises_itself(self):
        raise AttributeError("from the getter")


@pytest.mark.parametrize("name, expected_args", [
    ("reads_missing", ("really_missing",)),   # the attribute the getter needed
    ("raises_itself", ("from the getter",)),  # what the getter raised
    ("not_defined", ("not_defined",)),        # nothing of that name: the name
])
def test_attribute_error_inside_a_property_is_kept(name, expected_args):
    with pytest.raises(AttributeError) as exc:
        getattr(WithProperties(), name)
    assert exc.value.args == expected_args
    assert not hasattr(WithProperties(), name)
