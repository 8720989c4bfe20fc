"""Costs that must stay proportional: attribute names, index registrations,
identifiers of container elements, long strings and object stores."""

import gc
import os

import pytest

import Kavrel
from Kavrel import Index, Indexable, PyQueryExpr as Q

from child_process import run_child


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


# ------------------------------------------- identifiers of container elements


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
def test_dropping_an_index_gives_back_every_container_alias(build):
    objs = _with_lists(100)
    _collect_garbage()
    baseline = Kavrel._live_identifiers()
    for _ in range(10):
        idx = build(objs)
        assert Kavrel._live_identifiers() > baseline
        path = "child.tags" if build is _build_nested else "tags"
        assert len(idx.reduced_query(Q.eq(path, 7)).collect()) in (1, 100)
        del idx
        _collect_garbage()
        assert Kavrel._live_identifiers() == baseline


def test_view_keeps_aliases_until_it_is_dropped():
    objs = _with_lists(20)
    _collect_garbage()
    baseline = Kavrel._live_identifiers()
    idx = _build_many(objs)
    view = idx.reduced(k=4)
    del idx
    _collect_garbage()
    assert Kavrel._live_identifiers() > baseline
    assert view.reduced_query(Q.eq("tags", 9)).collect() == [objs[4]]
    del view
    _collect_garbage()
    assert Kavrel._live_identifiers() == baseline
