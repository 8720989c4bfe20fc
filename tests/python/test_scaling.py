"""Costs that must stay proportional: attribute names, index registrations,
identifiers of container elements, long strings and object stores."""

import gc
import os

import pytest

import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

from child_process import SANITIZED, run_child


class Obj(Indexable):
    pass


def _collect_garbage():
    for _ in range(3):
        gc.collect()


# ------------------------------------------------- one object in many indexes


def test_one_object_in_many_indexes_is_registered_in_linear_time():
    """40,000 registrations of one object: quadratic registration took minutes
    for 16,000. Every index still sees the object's later assignments, dropped
    indexes stop being updated and the survivors keep answering."""
    code = r'''
from Kavrel import Index, Indexable

o = Indexable(v=0)
indexes = []
for _ in range(40000):
    idx = Index()
    idx.add_object(o)
    indexes.append(idx)
o.v = 1
assert all(idx.get_by_attribute(v=1) == [o] for idx in indexes)
del indexes[::2]
for _ in range(40000):
    Index().add_object(o)  # dropped at once: a dead entry each
o.v = 2
assert all(idx.get_by_attribute(v=2) == [o] for idx in indexes)
assert all(idx.get_by_attribute(v=1) == [] for idx in indexes)
print("CHILD-OK")
'''
    run_child(code, timeout=240, marker="CHILD-OK")


def test_object_added_twice_to_one_index_is_still_found_once():
    o = Obj(v=1)
    idx = Index()
    idx.add_object(o)
    idx.add_object(o)
    o.v = 2
    assert idx.get_by_attribute(v=2) == [o]
    assert idx.get_by_attribute(v=1) == []


# ------------------------------------- container elements take no identifiers


def _with_lists(n):
    return [Obj(tags=list(range(10)), names=("a", "b", "c"), k=i) for i in range(n)]


def _build_add(objs):
    idx = Index()
    for o in objs:
        idx.add_object(o)
    return idx


def _build_many(objs):
    idx = Index()
    idx.add_object_many(objs)
    return idx


def _build_union(objs):
    a, b = Index(), Index()
    a.add_object_many(objs[: len(objs) // 2])
    b.add_object_many(objs[len(objs) // 2:])
    a.union_with(b)
    return a


def _build_rebase(objs):
    return _build_many(objs).reduced_query(Q.ge("k", 0)).rebase()


def _build_reduce(objs):
    idx = _build_many(objs)
    idx.reduce(k=3)
    return idx


def _build_nested(objs):
    """The lists sit one level down, in the value index's nested engine."""
    return _build_many([Obj(child=o) for o in objs])


@pytest.mark.parametrize("build", [_build_add, _build_many, _build_union, _build_rebase,
                                   _build_reduce, _build_nested])
def test_indexing_containers_takes_no_identifiers(build):
    objs = _with_lists(100)
    _collect_garbage()
    baseline = Kavrel._live_identifiers()
    nested = build is _build_nested
    for _ in range(10):
        idx = build(objs)
        if nested:
            _collect_garbage()  # the parents made for this build are objects of their own
            baseline_now = baseline + len(objs)
        else:
            baseline_now = baseline
        assert Kavrel._live_identifiers() == baseline_now
        path = "child.tags" if nested else "tags"
        assert len(idx.reduced_query(Q.eq(path, 7)).collect()) in (1, 100)
        assert len(idx.reduced_query(Q.eq("child.names" if nested else "names", "b"))
                   .collect()) in (1, 100)
        Kavrel._validate(idx)
        del idx
        _collect_garbage()
        assert Kavrel._live_identifiers() == baseline


def test_view_answers_on_containers_after_its_index_is_dropped():
    objs = _with_lists(20)
    _collect_garbage()
    baseline = Kavrel._live_identifiers()
    idx = _build_many(objs)
    view = idx.reduced(k=4)
    del idx
    _collect_garbage()
    assert Kavrel._live_identifiers() == baseline
    assert view.reduced_query(Q.eq("tags", 9)).collect() == [objs[4]]
    assert view.reduced_query(Q.eq("names", "c")).collect() == [objs[4]]
    del view
    _collect_garbage()
    assert Kavrel._live_identifiers() == baseline


# ---------------------------------------------------------- attribute names


def test_missing_names_are_read_without_interning_them():
    o = Obj(present=1)
    before = Kavrel._interned_names()
    for i in range(500):
        assert getattr(o, f"never_assigned_{i}", None) is None
    assert Index().reduced_query(Q.eq("never_assigned_query", 1)).collect() == []
    assert Kavrel._interned_names() == before
    o.assigned_later = 2
    assert Kavrel._interned_names() == before + 1
    assert o.assigned_later == 2


def test_many_distinct_names_cost_amortised_constant_time():
    """60,000 missing-name reads (16,000 took 44 s when each one was interned
    and republished every name) and one object with 30,000 keyword
    attributes (10,000 took 17 s), then an index over that object."""
    code = r'''
import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

o = Indexable(a=1)
before = Kavrel._interned_names()
for i in range(60000):
    assert getattr(o, "missing_%d" % i, None) is None
assert Kavrel._interned_names() == before

wide = Indexable(**{"k%d" % i: i for i in range(30000)})
assert repr(wide) == "<Indexable with 30000 attributes>"
assert all(getattr(wide, "k%d" % i) == i for i in range(0, 30000, 7))
names = set(dir(wide))
assert all("k%d" % i in names for i in range(30000))
idx = Index()
idx.add_object(wide)
assert idx.reduced_query(Q.eq("k29999", 29999)).collect() == [wide]
wide.k123 = "changed"
assert idx.get_by_attribute(k123="changed") == [wide]
print("CHILD-OK")
'''
    run_child(code, timeout=240, marker="CHILD-OK")


# ------------------------------------------------------------ long strings

_LONG = "x" * 63 + "ab"  # past the per-position limit: kept whole
_STRINGS = ["", "a", "ab", "b" * 64, "b" * 65, _LONG, _LONG + "yz", "ab" + "c" * 300,
            "c" * 300 + "ab", "c" * 150 + "ab" + "c" * 150, "é" * 40]


@pytest.fixture(scope="module")
def strings_index():
    objs = [Obj(s=s, k=i) for i, s in enumerate(_STRINGS)]
    idx = Index()
    idx.add_object_many(objs[::2])
    for o in objs[1::2]:
        idx.add_object(o)
    return idx, objs


@pytest.mark.parametrize("op, check", [
    ("eq", lambda v, s: v == s),
    ("starts_with", str.startswith),
    ("ends_with", str.endswith),
    ("contains", lambda v, s: s in v),
])
@pytest.mark.parametrize("operand", ["", "a", "ab", "b" * 64, "b" * 65, _LONG, "x" * 63,
                                     "c" * 200, "cab", "abc", "é", "z" * 100])
def test_long_and_short_strings_answer_exactly(strings_index, op, check, operand):
    idx, objs = strings_index
    got = idx.reduced_query(getattr(Q, op)("s", operand)).collect()
    assert sorted(o.k for o in got) == [o.k for o in objs if check(o.s, operand)]


def test_long_strings_follow_reassignment_and_narrowing(strings_index):
    _, objs = strings_index
    idx = Index()
    idx.add_object_many(objs)
    o = objs[7]  # "ab" + "c" * 300
    o.s = "short"
    try:
        assert idx.reduced_query(Q.starts_with("s", "ab" + "c" * 100)).collect() == []
        assert idx.get_by_attribute(s="short") == [o]
        o.s = "ab" + "c" * 300
        assert idx.reduced_query(Q.starts_with("s", "ab" + "c" * 100)).collect() == [o]
        idx.reduce(k=7)
        assert idx.reduced_query(Q.contains("s", "cc")).collect() == [o]
        assert idx.reduced_query(Q.eq("s", _LONG)).collect() == []
    finally:
        o.s = "ab" + "c" * 300


def _rss_child(body):
    """The child's code, with rss() (resident bytes) defined."""
    return r'''
import gc, os
from Kavrel import Index, Indexable, PyQueryExpr as Q
PAGE = os.sysconf("SC_PAGE_SIZE")
def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE
MB = 2 ** 20
''' + body


needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")


@needs_proc
@pytest.mark.rss_threshold
@pytest.mark.parametrize("megabytes", [1, 10])
def test_one_long_string_costs_about_its_length(megabytes):
    """A 1 MB string took 2.1 GB and kept it after being replaced; 10 MB
    aborted."""
    code = _rss_child(r'''
# Blocks of a megabyte or more always get their own mapping, given back when
# freed: otherwise glibc raises that threshold after the first free and later
# strings land in the heap, whose top a small block can pin, so the resident
# size would follow the allocator's history rather than what is kept.
import ctypes, ctypes.util
try:
    ctypes.CDLL(ctypes.util.find_library("c")).mallopt(-3, 1 << 20)  # M_MMAP_THRESHOLD
except (OSError, AttributeError):
    pass
n = %d * MB
o = Indexable(s="seed", k=1)
idx = Index()
idx.add_object(o)
before = rss()
for round in range(8):
    # A fresh string each round: what a replaced value kept would pile up.
    text = "q" * (n - 3) + "z" + str(round) + "z"
    o.s = text
    assert idx.get_by_attribute(s=text) == [o]
    assert idx.reduced_query(Q.ends_with("s", "qz%%dz" %% round)).collect() == [o]
    assert idx.reduced_query(Q.starts_with("s", "qqq")).collect() == [o]
    assert idx.reduced_query(Q.contains("s", "qqz")).collect() == [o]
    assert idx.reduced_query(Q.contains("s", "zq")).collect() == []
    grown = rss() - before
    del text
    o.s = "short"
    assert idx.get_by_attribute(s="short") == [o]
    assert idx.reduced_query(Q.starts_with("s", "qqq")).collect() == []
    after = rss() - before
    print("round", round, "grown MB", grown / MB, "after replacement MB", after / MB)
    # The string itself, its copy in the value and in the index, and slack.
    assert grown < 4 * n + 16 * MB, grown / MB
    assert after < 4 * n + 16 * MB, after / MB
print("CHILD-OK")
''' % megabytes)
    run_child(code, timeout=240, marker="CHILD-OK")


# ------------------------------------------------------------ object stores


@needs_proc
def test_store_costs_per_object_held_not_per_identifier():
    """With a million live objects, 50 indexes of one object each grew the
    process by 3 GB (each store was sized by the largest identifier)."""
    code = _rss_child(r'''
live = [Indexable() for _ in range(1000000)]
last = Indexable(v=1)
before = rss()
indexes = []
for _ in range(50):
    idx = Index()
    idx.add_object(last)
    indexes.append(idx)
grown = rss() - before
print("grown MB", grown / MB)
assert grown < 64 * MB, grown / MB
assert all(idx.collect() == [last] for idx in indexes)
assert all(idx.get_by_attribute(v=1) == [last] for idx in indexes)
print("CHILD-OK")
''')
    run_child(code, timeout=240, marker="CHILD-OK")


@needs_proc
def test_last_node_of_a_long_linked_list_is_added_in_proportional_memory():
    """Adding only the last node of a 200,000-node chain exhausted 6 GB: every
    nested engine on the way down had a store sized by identifier."""
    code = f"SANITIZED = {SANITIZED}\n" + _rss_child(r'''
class Node(Indexable):
    pass
head = Node(v=0)
node = head
for i in range(1, 200000):
    node = Node(v=i, next=node)
before = rss()
idx = Index()
idx.add_object(node)
grown = rss() - before
print("grown MB", grown / MB)
# (Under a sanitizer the freed memory it keeps in quarantine is resident.)
assert SANITIZED or grown < 512 * MB, grown / MB
assert idx.reduced_query(Q.eq("next.next.v", 199997)).collect() == [node]
assert idx.reduced_query(Q.eq("next.next.v", 5)).collect() == []
print("CHILD-OK")
''')
    run_child(code, timeout=240, marker="CHILD-OK")
