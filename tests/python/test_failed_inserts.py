"""A value that cannot be indexed (memory runs out part way through a
container) leaves no trace: the assignment fails as a whole, the old value stays
in the object and in every index, and no identifier is kept. Container elements
take no identifiers of their own, so adds and unions of containers go through
whole however few identifiers are left."""
import gc

import pytest

import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

NEW = [1, 2, [3, "x"]]  # four elements per index
ABSENT = object()


class Obj(Indexable):
    pass


@pytest.fixture(autouse=True)
def no_injected_failure():
    yield
    Kavrel._fail_id_alloc_after(-1)
    Kavrel._fail_element_insert_after(-1)


def finds(index, path, value, obj):
    return obj in index.reduced_query(Q.eq(path, value)).collect()


def build(layout, old):
    """The object `o` and a list of (index, path prefix) that hold it."""
    o = Obj() if old is ABSENT else Obj(l=old)
    holders = []
    if layout in ("one", "two"):
        for _ in range(1 if layout == "one" else 2):
            idx = Index()
            idx.add_object(o)
            holders.append((idx, "", o))
    else:  # the object is the child of an indexed object, in a nested engine
        p = Obj(child=o)
        idx = Index()
        idx.add_object(p)
        holders.append((idx, "child.", p))
    return o, holders


# (where the object is held, element insertions that succeed before the one
# that fails): in "two" at 5 the second index fails after the first took its
# four.
CASES = [("one", 0), ("one", 1), ("one", 3), ("two", 1), ("two", 5), ("nested", 0), ("nested", 3)]


@pytest.mark.parametrize("layout, fail_after", CASES)
@pytest.mark.parametrize("old", [ABSENT, 7, [7, "y"]], ids=["absent", "scalar", "list"])
def test_failed_container_assignment_changes_nothing(layout, fail_after, old):
    o, holders = build(layout, old)
    gc.collect()
    live = Kavrel._live_identifiers()
    Kavrel._fail_element_insert_after(fail_after)
    with pytest.raises(MemoryError):
        o.l = NEW
    Kavrel._fail_element_insert_after(-1)
    gc.collect()
    assert Kavrel._live_identifiers() == live
    if old is ABSENT:
        assert not hasattr(o, "l")
    else:
        assert o.l == old
    for idx, prefix, top in holders:
        Kavrel._validate(idx)
        for element in (1, 2, 3, "x"):
            assert not finds(idx, prefix + "l", element, top)
        if old == 7:
            assert finds(idx, prefix + "l", 7, top)
        if isinstance(old, list):
            assert finds(idx, prefix + "l", "y", top)

    # The object is still indexed exactly by what it holds.
    o.l = 5
    for idx, prefix, top in holders:
        assert finds(idx, prefix + "l", 5, top)
        for element in (1, 2, 3, "x", 7, "y"):
            assert not finds(idx, prefix + "l", element, top)
    o.l = NEW
    for idx, prefix, top in holders:
        assert all(finds(idx, prefix + "l", e, top) for e in (1, 2, 3, "x"))


def nested_batch():
    """Objects with a list each and a child holding a list: every one takes
    identifiers in the index's value indexes and in its nested engine."""
    kids = [Obj(v=i, l=[10 * i, 10 * i + 1]) for i in range(3)]
    return [Obj(k=i, child=c, l=[100 + i, "s%d" % i]) for i, c in enumerate(kids)]


PATHS = ["k", "l", "child", "child.v", "child.l"]


def everything_at(idx, path):
    return {id(o) for o in idx.reduced_query(Q.ne(path, "no such value")).collect()}


def add_one_by_one(idx, batch):
    for o in batch:
        idx.add_object(o)


def add_many(idx, batch):
    idx.add_object_many(batch)


def add_by_union(idx, batch):
    other = Index()
    other.add_object_many(batch)
    idx.union_with(other)


@pytest.mark.parametrize("add", [add_one_by_one, add_many, add_by_union])
@pytest.mark.parametrize("shared", [False, True], ids=["disjoint", "shared_child"])
def test_adding_containers_takes_no_identifiers(add, shared):
    """With the identifier space exhausted, objects already made (each has its
    identifier) come in whole with their containers and their children's."""
    held = Obj(k=-1, l=[-5], child=Obj(v=-1, l=[-7]))
    idx = Index()
    idx.add_object(held)
    batch = nested_batch()
    if shared:
        # A child the index holds already.
        batch[0].child = held.child
    gc.collect()
    live = Kavrel._live_identifiers()
    Kavrel._fail_id_alloc_after(0)
    add(idx, batch)
    Kavrel._fail_id_alloc_after(-1)
    gc.collect()
    assert Kavrel._live_identifiers() == live
    Kavrel._validate(idx)
    assert len(idx) == 1 + len(batch)
    for o in batch:
        assert finds(idx, "l", o.l[0], o) and finds(idx, "l", o.l[1], o)
        assert finds(idx, "child.v", o.child.v, o)
        assert all(finds(idx, "child.l", e, o) for e in o.child.l)
    assert finds(idx, "l", -5, held) and finds(idx, "child.l", -7, held)


@pytest.mark.parametrize("fail_after", [0, 2])
def test_failed_child_assignment_leaves_no_link(fail_after):
    """A child whose own values cannot be indexed is not linked either: the
    object is not found by the child, nor through the child's paths."""
    o = Obj(child=Obj(v=1))
    idx = Index()
    idx.add_object(o)
    child = Obj(v=2, l=NEW)
    gc.collect()
    live = Kavrel._live_identifiers()
    Kavrel._fail_element_insert_after(fail_after)
    with pytest.raises(MemoryError):
        o.child = child
    Kavrel._fail_element_insert_after(-1)
    gc.collect()
    assert Kavrel._live_identifiers() == live
    assert not finds(idx, "child", child, o)
    assert not finds(idx, "child.v", 2, o)
    assert finds(idx, "child.v", 1, o)
    o.child = child
    assert finds(idx, "child", child, o) and finds(idx, "child.l", 3, o)
