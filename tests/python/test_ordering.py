"""sorted_by, count_by, distinct, min and max against Python's own answers over the same
objects: sorted(), collections.Counter, min() and max() wherever Python defines them,
and the documented order of kinds where it does not."""

import datetime
import enum
import math
from collections import Counter
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, strategies as st

from Kavrel import Index, Indexable, PyQueryExpr as Q
from child_process import run_child


class Item(Indexable):
    pass


class Color(enum.Enum):
    RED = 1


UTC = datetime.timezone.utc
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))
MISSING = object()

# The documented order of kinds: numbers and bools, str, bytes, date, naive datetime,
# aware datetime, naive time, aware time, timedelta.
def rank(v):
    """The place of a value's kind in the order, None for a value with no place."""
    if isinstance(v, float) and math.isnan(v):
        return None
    if isinstance(v, (bool, int, float, Fraction, Decimal)):
        return 0
    if isinstance(v, str):
        return 1
    if isinstance(v, bytes):
        return 2
    if isinstance(v, datetime.datetime):
        return 4 if v.tzinfo is None else 5
    if isinstance(v, datetime.date):
        return 3
    if isinstance(v, datetime.time):
        return 6 if v.tzinfo is None else 7
    if isinstance(v, datetime.timedelta):
        return 8
    return None


def value(o, path):
    for name in path.split("."):
        o = getattr(o, name, MISSING)
        if o is MISSING:
            return MISSING
    return o


def expected_order(objs, path, reverse=False):
    """The objects (given in identifier order) as sorted_by documents them: ordered values
    by kind then as Python sorts them, stable; the rest after them in identifier order."""
    ordered = [o for o in objs if rank(value(o, path)) is not None]
    rest = [o for o in objs if rank(value(o, path)) is None]
    # Python compares only within a kind: the kind's place first, the values only then.
    return sorted(ordered, key=lambda o: (rank(value(o, path)), value(o, path)),
                  reverse=reverse) + rest


def elements(v):
    """The values an attribute holds: the distinct elements of a container (at any depth),
    the value itself otherwise."""
    if isinstance(v, (list, tuple, set, frozenset)):
        out = []
        for e in v:
            for x in elements(e):
                if not any(x == y and type(x) is type(y) for y in out):
                    out.append(x)
        return out
    return [v]


def expected_counts(objs, path):
    counts = Counter()
    for o in objs:
        v = value(o, path)
        if v is MISSING:
            continue
        for e in set(x for x in elements(v) if rank(x) is not None):
            counts[e] += 1
    return counts


def build(values, attr="a"):
    objs = []
    for v in values:
        o = Item()
        if v is not MISSING:
            setattr(o, attr, v)
        objs.append(o)
    idx = Index()
    idx.add_object_many(objs)
    return idx


def same_objects(got, want):
    assert [id(o) for o in got] == [id(o) for o in want]


# One kind each: Python orders these itself.
SINGLE_KINDS = {
    "ints": [5, -3, 0, 2**40, -(2**62), 7, 5, 0],
    "floats": [2.5, -0.0, 0.0, float("inf"), -float("inf"), 1e-300, -1.5, 2.5],
    "ints and floats": [1, 1.0, 0.5, 3, -2.25, 2**53, 2.0**53, 2**53 + 1, 0],
    "bools and numbers": [True, 1, 0, False, 0.5, 2, True, -1],
    "big ints": [2**80, 2**80 + 1, -(2**90), 2**80, 3, 2**64, 2**64 - 1, 10**30],
    "rationals": [Fraction(1, 3), Decimal("0.1"), 0.1, Fraction(1, 3), Decimal("2.5"), 2],
    "strs": ["b", "a", "", "ab", "é", "z" * 40, "a", "\U0001f600", "B"],
    "bytes": [b"b", b"", b"a\x00", b"a", b"\xff", b"a"],
    "dates": [datetime.date(2020, 1, 2), datetime.date(1, 1, 1), datetime.date(2020, 1, 2)],
    "naive datetimes": [datetime.datetime(2020, 1, 1, 12), datetime.datetime(2019, 5, 5),
                        datetime.datetime(2020, 1, 1, 12, 0, 0, 1)],
    "aware datetimes": [datetime.datetime(2020, 1, 1, 12, tzinfo=UTC),
                        datetime.datetime(2020, 1, 1, 13, tzinfo=PLUS2),
                        datetime.datetime(2020, 1, 1, 11, tzinfo=UTC)],
    "times": [datetime.time(12), datetime.time(0, 0, 1), datetime.time(23, 59)],
    "timedeltas": [datetime.timedelta(days=-1), datetime.timedelta(0),
                   datetime.timedelta(seconds=5), datetime.timedelta(days=3)],
}


@pytest.mark.parametrize("values", SINGLE_KINDS.values(), ids=SINGLE_KINDS.keys())
@pytest.mark.parametrize("reverse", [False, True])
def test_single_kind_orders_as_python_sorted(values, reverse):
    idx = build(values)
    objs = idx.collect()
    want = sorted(objs, key=lambda o: o.a, reverse=reverse)
    same_objects(idx.sorted_by("a", reverse=reverse), want)
    for k in (0, 1, 3, len(objs), len(objs) + 5):
        same_objects(idx.sorted_by("a", reverse=reverse, limit=k), want[:k])


@pytest.mark.parametrize("values", SINGLE_KINDS.values(), ids=SINGLE_KINDS.keys())
def test_single_kind_aggregates_as_python(values):
    idx = build(values)
    objs = idx.collect()
    plain = [o.a for o in objs]
    assert idx.count_by("a") == Counter(plain)
    for fn, got in ((min, idx.min("a")), (max, idx.max("a"))):
        want = fn(plain)
        assert got == want and type(got) is type(want), fn.__name__
    distinct = idx.distinct("a")
    assert distinct == sorted(distinct)
    # Distinct as queries tell values apart: each finds exactly its holders.
    for v in distinct:
        assert len(idx.reduced_query(Q.eq("a", v))) == sum(
            1 for x in plain if x == v and isinstance(x, bool) == isinstance(v, bool))
    assert sum(len(idx.reduced_query(Q.eq("a", v))) for v in distinct) == len(plain)


def test_mixed_kinds_and_unordered_values_follow_the_documented_order():
    values = ["m", 3, None, float("nan"), b"q", MISSING, datetime.date(2000, 1, 1), -1.5,
              Color.RED, datetime.timedelta(1), datetime.time(1), True, [1, 2], "a",
              datetime.datetime(2000, 1, 1), datetime.datetime(2000, 1, 1, tzinfo=UTC),
              datetime.time(1, tzinfo=UTC), Item(), (3,), 3]
    idx = build(values)
    objs = idx.collect()
    for reverse in (False, True):
        want = expected_order(objs, "a", reverse)
        same_objects(idx.sorted_by("a", reverse=reverse), want)
        same_objects(idx.sorted_by("a", reverse=reverse, limit=4), want[:4])
    assert idx.count_by("a") == expected_counts(objs, "a")
    ordered = [v for v in values if rank(v) is not None]
    assert idx.min("a") == -1.5
    assert idx.max("a") == datetime.timedelta(1)
    # True and 1 are two values (as queries tell them apart), met in identifier order.
    distinct = idx.distinct("a")
    first_true = next(i for i, o in enumerate(objs) if value(o, "a") is True)
    first_one = next(i for i, o in enumerate(objs) if value(o, "a") == [1, 2])
    ones = [True, 1] if first_true < first_one else [1, True]
    assert distinct[:5] == [-1.5] + ones + [2, 3]
    assert [type(v) for v in distinct[1:3]] == [type(v) for v in ones]
    assert len(distinct) == len(set(map(repr, ordered))) + 2  # the elements 1 and 2


@pytest.mark.parametrize("container", [list, tuple, set])
def test_container_elements_count_once_per_holder(container):
    values = [container([1, 2]), container([2]), 2, container(["x", 1]), container([]),
              container([(2, 3)]) if container is not set else {2, 3}, MISSING]
    if container is not set:
        values.append(container([2, 2, 2]))
    idx = build(values)
    objs = idx.collect()
    assert idx.count_by("a") == expected_counts(objs, "a")
    assert idx.distinct("a") == [1, 2, 3, "x"]
    assert (idx.min("a"), idx.max("a")) == (1, "x")
    # Objects are ordered by their own value: containers have no place in that order.
    same_objects(idx.sorted_by("a"), expected_order(objs, "a"))


def test_true_and_one_share_a_dict_key_but_stay_distinct_values():
    idx = build([1, True, 1.0, False, 0, [True, 1]])
    objs = idx.collect()
    counts = idx.count_by("a")
    assert counts == {1: 4, 0: 2} == Counter(
        e for o in objs for e in {x for x in elements(o.a)})
    assert [type(v) for v in idx.distinct("a")] == [bool, int, int, bool] or \
        [type(v) for v in idx.distinct("a")] == [int, bool, int, bool]
    assert len(idx.reduced_query(Q.eq("a", True))) == 2
    # Python's min keeps the first minimal value it meets, in identifier order.
    scalars = [o.a for o in objs if not isinstance(o.a, list)]
    assert type(idx.min("a")) is type(min(scalars))
    assert type(idx.max("a")) is type(max(scalars))


def test_nan_none_and_missing_have_no_ordered_value():
    for values in ([], [float("nan")], [None, MISSING], [Color.RED, [], Item()]):
        idx = build(values)
        assert idx.count_by("a") == {}
        assert idx.distinct("a") == []
        for fn in (idx.min, idx.max):
            with pytest.raises(ValueError):
                fn("a")
        same_objects(idx.sorted_by("a"), idx.collect())
        same_objects(idx.sorted_by("a", reverse=True), idx.collect())
    empty = Index()
    assert empty.sorted_by("a") == [] and empty.count_by("nothing") == {}


def test_answers_follow_assignments_deletions_and_removals():
    idx = build([5, 1, 3, 2, 4, "s"])
    objs = idx.collect()
    objs[0].a = 0
    del objs[1].a
    objs[2].a = "b"
    objs[3].a = float("nan")
    idx.remove_object(objs[4])
    objs[4].a = -100  # no longer a member: changes nothing here
    members = idx.collect()
    same_objects(idx.sorted_by("a"), expected_order(members, "a"))
    same_objects(idx.sorted_by("a", reverse=True), expected_order(members, "a", True))
    assert idx.count_by("a") == expected_counts(members, "a")
    assert idx.min("a") == min(o.a for o in members if rank(value(o, "a")) == 0)
    assert idx.max("a") == max(o.a for o in members if rank(value(o, "a")) == 1)


def test_views_order_and_count_their_own_members():
    idx = build(list(range(20)) + ["x", 2.5])
    for o in idx.collect():
        o.b = "even" if isinstance(o.a, int) and o.a % 2 == 0 else "other"
    view = idx.reduced_query(Q.eq("b", "even"))
    members = view.collect()
    same_objects(view.sorted_by("a", reverse=True), expected_order(members, "a", True))
    same_objects(view.sorted_by("a", limit=3), expected_order(members, "a")[:3])
    assert view.count_by("a") == expected_counts(members, "a")
    assert (view.min("a"), view.max("a")) == (0, 18)
    assert view.count_by("b") == {"even": 10}
    # A member leaving the index leaves the view's answers too.
    idx.remove_object(next(o for o in members if o.a == 0))
    assert view.min("a") == 2
    narrower = view.reduced_query(Q.gt("a", 10))
    assert narrower.distinct("a") == [12, 14, 16, 18]


def test_narrowing_and_union_keep_answers_current():
    idx = build([3, 1, 2, "z"])
    for i, o in enumerate(idx.collect()):
        o.k = i % 2
    other = build([0.5, 9, "a"])
    idx.union_with(other)
    members = idx.collect()
    same_objects(idx.sorted_by("a"), expected_order(members, "a"))
    assert idx.count_by("a") == expected_counts(members, "a")
    idx.reduce(k=1)
    members = idx.collect()
    same_objects(idx.sorted_by("a"), expected_order(members, "a"))
    assert idx.count_by("a") == expected_counts(members, "a")
    assert idx.min("a") == min(o.a for o in members if not isinstance(o.a, str))


def test_dotted_paths():
    children = [Item(x=v) for v in (3, 1, "s", 2, 1)]
    parents = [Item(c=c) for c in children] + [Item(c=Item()), Item(c=5), Item()]
    shared = Item(c=children[1])  # two parents reach the same child
    parents.append(shared)
    idx = Index()
    idx.add_object_many(parents)
    members = idx.collect()
    for reverse in (False, True):
        same_objects(idx.sorted_by("c.x", reverse=reverse),
                     expected_order(members, "c.x", reverse))
    assert idx.count_by("c.x") == expected_counts(members, "c.x")
    assert idx.distinct("c.x") == [1, 2, 3, "s"]
    assert (idx.min("c.x"), idx.max("c.x")) == (1, "s")
    # The children are indexed (reached) but are no members: their own `x` counts for none.
    assert idx.count_by("x") == {} and idx.distinct("x") == []
    same_objects(idx.sorted_by("x", limit=3), members[:3])
    with pytest.raises(ValueError):
        idx.min("x")
    children[0].x = -7
    assert idx.sorted_by("c.x", limit=1)[0] is parents[0]
    assert idx.min("c.x") == -7


def test_a_member_reached_through_several_objects_takes_its_first_place():
    idx = Index()
    p = Item(c=[Item(x=5), Item(x=1)])
    q = Item(c=[Item(x=3)])
    idx.add_object_many([p, q])
    same_objects(idx.sorted_by("c.x"), [p, q])
    same_objects(idx.sorted_by("c.x", reverse=True), [p, q])
    assert idx.count_by("c.x") == {1: 1, 3: 1, 5: 1}


def test_exact_python_values_come_back():
    values = [Decimal("2.50"), Fraction(7, 2), 2**100, datetime.date(2021, 3, 4), b"by",
              "str", 1.0]
    idx = build(values)
    got = idx.distinct("a")
    for v in values:
        assert any(g == v and type(g) is type(v) for g in got), v
    assert type(idx.min("a")) is float and idx.max("a") == datetime.date(2021, 3, 4)


def test_large_limits_and_wide_postings():
    # Many objects per value and many values: the limited walk must stop exactly.
    idx = build([i % 7 for i in range(3000)] + [i * 0.5 for i in range(3000)])
    objs = idx.collect()
    want = sorted(objs, key=lambda o: o.a)
    for k in (1, 10, 500, 2999, 3001, 6000):
        same_objects(idx.sorted_by("a", limit=k), want[:k])
    view = idx.reduced_query(Q.lt("a", 3))
    members = view.collect()
    same_objects(view.sorted_by("a"), sorted(members, key=lambda o: o.a))
    same_objects(view.sorted_by("a", reverse=True, limit=50),
                 sorted(members, key=lambda o: o.a, reverse=True)[:50])


scalars = st.one_of(
    st.integers(-5, 5), st.integers(-(2**70), 2**70), st.floats(allow_nan=True, width=32),
    st.booleans(), st.text(max_size=3), st.none(), st.just(MISSING),
    st.dates(datetime.date(2000, 1, 1), datetime.date(2000, 1, 9)))
values = st.one_of(scalars, st.lists(st.integers(-3, 3), max_size=3))


@given(st.lists(values, max_size=25), st.lists(st.tuples(st.integers(0, 24), values),
                                               max_size=8), st.integers(-1, 3))
def test_random_values_against_python(initial, changes, bound):
    idx = build(initial)
    objs = idx.collect()
    for i, v in changes:
        if objs:
            o = objs[i % len(objs)]
            if v is MISSING:
                if hasattr(o, "a"):
                    del o.a
            else:
                o.a = v
    for source in (idx, idx.reduced_query(Q.ge("a", bound))):
        members = source.collect()
        for reverse in (False, True):
            want = expected_order(members, "a", reverse)
            same_objects(source.sorted_by("a", reverse=reverse), want)
            same_objects(source.sorted_by("a", reverse=reverse, limit=3), want[:3])
        got = source.count_by("a")
        assert got == expected_counts(members, "a")
        ranked = [e for o in members for e in elements(value(o, "a")) if rank(e) is not None]
        if not ranked:
            with pytest.raises(ValueError):
                source.min("a")
        else:
            first = min(rank(e) for e in ranked)
            last = max(rank(e) for e in ranked)
            assert source.min("a") == min(e for e in ranked if rank(e) == first)
            assert source.max("a") == max(e for e in ranked if rank(e) == last)


@pytest.mark.parametrize("call, error", [
    (lambda i: i.sorted_by(), "missing 1 required positional argument: 'attr'"),
    (lambda i: i.sorted_by("a", "b"), "takes 1 positional argument but 2 were given"),
    (lambda i: i.sorted_by(3), "argument 'attr'"),
    (lambda i: i.sorted_by("a", limit="x"), "argument 'limit'"),
    (lambda i: i.sorted_by("a", order=1), "unexpected keyword argument 'order'"),
    (lambda i: i.count_by("a", reverse=True), "unexpected keyword argument 'reverse'"),
    (lambda i: i.min(attr="a", **{"attr2": 1}), "unexpected keyword argument 'attr2'"),
])
def test_argument_errors(call, error):
    with pytest.raises(TypeError, match=error):
        call(build([1]))


def test_negative_limit_is_refused_and_none_means_all():
    idx = build([2, 1])
    with pytest.raises(ValueError):
        idx.sorted_by("a", limit=-1)
    assert [o.a for o in idx.sorted_by(attr="a", limit=None)] == [1, 2]
    assert [o.a for o in idx.sorted_by("a", limit=2**70)] == [1, 2]


def test_strict_index_refuses_unknown_names():
    idx = Index(strict=True)
    idx.add_object(Item(a=1))
    for call in (idx.sorted_by, idx.count_by, idx.distinct, idx.min, idx.max,
                 idx.reduced(a=1).sorted_by):
        with pytest.raises(KeyError, match="ab"):
            call("ab")
    assert Index().count_by("ab") == {}


NAIVE = datetime.datetime(2020, 1, 1)
AWARE = datetime.datetime(2020, 1, 1, tzinfo=UTC)


def python_error(held, op, bound):
    try:
        op(held, bound)
    except TypeError as e:
        return str(e)
    return None


@pytest.mark.parametrize("held, bound", [
    ([1, 2], "x"), ([1.5], "x"), (["a", "b"], 3), ([True], "x"), ([NAIVE], AWARE),
    ([AWARE], NAIVE), ([datetime.time(1)], datetime.time(1, tzinfo=UTC)),
    ([b"x"], 1), (["s"], None), ([datetime.date(2020, 1, 1)], 5),
])
def test_strict_ranges_whose_bound_compares_with_nothing_raise_as_python(held, bound):
    import operator
    strict = build(held)
    strict = Index(strict=True)
    strict.add_object_many([Item(a=v) for v in held])
    for query, op in ((Q.gt, operator.gt), (Q.ge, operator.ge), (Q.lt, operator.lt),
                      (Q.le, operator.le)):
        with pytest.raises(TypeError) as raised:
            strict.reduced_query(query("a", bound))
        want = python_error(held[0], op, bound)
        assert str(raised.value) == want
        # The default index keeps answering: nothing matches.
        lenient = build(held)
        assert len(lenient.reduced_query(query("a", bound))) == 0
    with pytest.raises(TypeError):
        strict.reduced(a=held[0]).reduced_query(Q.not_(Q.gt("a", bound)))


@pytest.mark.parametrize("held, bound", [
    ([1, "a"], "b"), ([1, "a"], 0), ([NAIVE, AWARE], AWARE), ([None, 3], 2.5),
    ([True], 0.5), ([[1, 2]], 1), ([Item()], 1), ([None], 1),
])
def test_strict_ranges_that_compare_with_something_answer(held, bound):
    strict = Index(strict=True)
    strict.add_object_many([Item(a=v) for v in held] + [Item(b=1)])
    lenient = build(held)
    for query in (Q.gt, Q.le):
        q = query("a", bound)
        assert len(strict.reduced_query(q)) == len(lenient.reduced_query(q))


CONCURRENT = r"""
import random, threading
from Kavrel import Index, Indexable, PyQueryExpr as Q
class Item(Indexable):
    pass
objs = [Item(a=i % 50, b=str(i % 7)) for i in range(3000)]
idx = Index()
idx.add_object_many(objs)
stop = threading.Event()
errors = []
ALLOWED = set(range(100)) | {"x", "y", 2.5}
def writer(seed):
    rng = random.Random(seed)
    while not stop.is_set():
        o = objs[rng.randrange(len(objs))]
        choice = rng.random()
        if choice < 0.4:
            o.a = rng.randrange(100)
        elif choice < 0.6:
            o.a = rng.choice(["x", "y", [1, 2], 2.5, None])
        elif choice < 0.7 and hasattr(o, "a"):
            del o.a
        else:
            o.b = str(rng.randrange(7))
def reader(seed):
    rng = random.Random(seed)
    try:
        for _ in range(150):
            source = idx if rng.random() < 0.5 else idx.reduced_query(Q.lt("b", "4"))
            got = source.sorted_by("a", reverse=rng.random() < 0.5, limit=rng.choice([None, 5]))
            assert len(set(map(id, got))) == len(got)
            counts = source.count_by("a")
            assert all(n > 0 for n in counts.values())
            # Each value once, and only values some object held: a value read from an
            # object whose assignment was half done must not stand for another group.
            assert set(counts) <= ALLOWED, set(counts) - ALLOWED
            values = source.distinct("a")
            assert len(values) == len(set(values)) and set(values) <= ALLOWED, values
            try:
                source.min("a"); source.max("a")
            except ValueError:
                pass
            source.distinct("b")
    except Exception as e:
        errors.append(e)
writers = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
readers = [threading.Thread(target=reader, args=(10 + i,)) for i in range(3)]
for t in writers + readers:
    t.start()
for t in readers:
    t.join()
stop.set()
for t in writers:
    t.join()
assert not errors, errors
# Quiet again: the answers are Python's.
members = idx.collect()
ordered = sorted((o for o in members if isinstance(getattr(o, "a", None), (int, float))
                  and not isinstance(o.a, bool)), key=lambda o: o.a)
assert [id(o) for o in idx.sorted_by("a")[:len(ordered)]] == [id(o) for o in ordered]
print("ORDERING-OK")
"""


def test_orderings_and_counts_while_other_threads_assign():
    run_child(CONCURRENT, timeout=120, marker="ORDERING-OK")


@pytest.mark.parametrize("picked", [1, 5, 30])
def test_small_views_of_many_values(picked):
    # A view small against the distinct values: ordered from its members' keys.
    values = [i * 0.25 for i in range(2000)] + list(range(-1000, 1000)) + [True, False] * 5
    values += [float("nan"), MISSING, 2**60, -0.0]
    idx = build(values)
    objs = idx.collect()
    step = max(1, len(objs) // picked)
    for i, o in enumerate(objs):
        o.pick = i % step == 0
    view = idx.reduced(pick=True)
    members = view.collect()
    for reverse in (False, True):
        want = expected_order(members, "a", reverse)
        same_objects(view.sorted_by("a", reverse=reverse), want)
        same_objects(view.sorted_by("a", reverse=reverse, limit=2), want[:2])
    ordered = [value(o, "a") for o in members if rank(value(o, "a")) is not None]
    if ordered:
        for fn, got in ((min, view.min("a")), (max, view.max("a"))):
            assert got == fn(ordered) and type(got) is type(fn(ordered)), fn.__name__
    else:
        with pytest.raises(ValueError):
            view.min("a")
    # Bools tied with the numbers 0 and 1: the first in identifier order wins.
    ties = idx.reduced_query(Q.in_("a", [True, 1, False, 0]))
    tied = ties.collect()
    assert type(ties.min("a")) is type(min(o.a for o in tied))
    assert type(ties.max("a")) is type(max(o.a for o in tied))


HALF_DONE_ASSIGNMENTS = r"""
import random, threading
from Kavrel import Index, Indexable
class Item(Indexable):
    pass
# Few objects and values, so readers often meet an assignment that has changed
# the value indexes but not yet the object's own attribute.
objs = [Item(a=i % 4 * 1.5) for i in range(8)]
idx = Index()
idx.add_object_many(objs)
stop = threading.Event()
bad = []
def writer(seed):
    rng = random.Random(seed)
    while not stop.is_set():
        objs[rng.randrange(len(objs))].a = rng.randrange(4) * 1.5
def reader():
    for _ in range(5000):
        counts = idx.count_by("a")
        values = idx.distinct("a")
        if (set(counts) - {0.0, 1.5, 3.0, 4.5} or sum(counts.values()) != len(objs)
                or len(values) != len(set(values))):
            bad.append((counts, values))
writers = [threading.Thread(target=writer, args=(i,)) for i in range(3)]
readers = [threading.Thread(target=reader) for _ in range(2)]
for t in writers + readers:
    t.start()
for t in readers:
    t.join()
stop.set()
for t in writers:
    t.join()
assert not bad, (len(bad), bad[:3])
print("VALUES-OK")
"""


def test_values_stand_for_their_group_while_assignments_run():
    run_child(HALF_DONE_ASSIGNMENTS, timeout=300, marker="VALUES-OK")
