"""Integers of any size: stored, read back unchanged, and compared exactly as
Python compares them, with each other and with floats, as stored values and as
query operands."""

import math
import operator

import pytest

from Kavrel import Index, Indexable, PyQueryExpr as Q

STORED = [0, 5, -5, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, 2**64 + 1, 2**65 + 3,
          -(2**64) - 1, -(2**64), 10**20, -(10**20), 10**20 + 1, 2**1023, 2**1024 + 7,
          2**1024 - 1, 2**1024, -(2**1024) + 1, -(2**1024) - 7, 10**400, -(10**400), 1e20,
          2.0**64, -(2.0**64), 1.8e308, math.inf,
          -math.inf, math.nan, 0.5, True, "s"]
OPERANDS = [0, 2**63, 2**64 - 1, 2**64, 2**64 + 1, 2**64 + 2, 2**65 + 3, -(2**64) - 1,
            -(2**64) - 2, 10**20, 10**20 + 1, 1e20, 2.0**64, 2**1024 + 7, 2**1024 + 8,
            2**1024 - 1, 2**1024, 2**1023 + 2**970, -(2**1024) + 1,
            -(2**1024) - 7, 10**400, -(10**401), math.inf, -math.inf, 1.8e308, -1.8e308]
OPS = {"eq": operator.eq, "gt": operator.gt, "ge": operator.ge, "lt": operator.lt,
       "le": operator.le}


def is_number(v):
    return type(v) in (int, float)


@pytest.fixture(scope="module")
def world():
    objs = [Indexable(x=v, l=[v, "pad"], o=Indexable(x=v)) for v in STORED]
    single, bulk = Index(), Index()
    for o in objs:
        single.add_object(o)
    bulk.add_object_many(objs)
    return objs, single, bulk


def found(idx, q):
    return {id(o) for o in idx.reduced_query(q).collect()}


def expect(objs, pred):
    return {id(o) for o, v in zip(objs, STORED) if is_number(v) and pred(v)}


@pytest.mark.parametrize("value", STORED, ids=repr)
def test_values_read_back_unchanged(value):
    o = Indexable(x=value)
    got = o.x
    assert type(got) is type(value)
    assert got == value or (value != value and got != got)
    o.y = value
    assert type(o.y) is type(value)


@pytest.mark.parametrize("operand", OPERANDS, ids=repr)
@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("path", ["x", "l", "o.x"])
def test_comparisons_are_exact(world, op, operand, path):
    objs, single, bulk = world
    want = expect(objs, lambda v: OPS[op](v, operand))
    q = getattr(Q, op)(path, operand)
    assert found(single, q) == want
    assert found(bulk, q) == want
    if op == "eq":
        assert found(single, Q.ne(path, operand)) == {id(o) for o in objs} - want
        assert found(single, Q.in_(path, [operand, "absent"])) == want
        if path == "x":
            assert {id(o) for o in single.get_by_attribute(x=operand)} == want


@pytest.mark.parametrize("lo, hi", [(2**64, 10**20), (-(10**400), 2**64), (1e20, 10**20 + 1),
                                    (2**64 + 1, 2**65 + 3), (10**20, 10**20), (2**1024, 10**400),
                                    (10**20 + 1, 10**20)], ids=repr)
def test_between_with_big_bounds(world, lo, hi):
    objs, single, _ = world
    assert found(single, Q.bt("x", lo, hi)) == expect(objs, lambda v: lo <= v <= hi)


def test_assignments_move_big_numbers():
    a, b = Indexable(x=1), Indexable(x=2**64 + 1)
    idx = Index()
    idx.add_object_many([a, b])
    a.x = 2**64 + 1
    b.x = 2**64 + 3
    assert idx.reduced_query(Q.eq("x", 2**64 + 1)).collect() == [a]
    assert idx.reduced_query(Q.gt("x", 2**64 + 1)).collect() == [b]
    b.x = 7
    assert idx.reduced_query(Q.gt("x", 2**64)).collect() == [a]
    assert idx.reduced_query(Q.lt("x", 2**64 + 1)).collect() == [b]
    idx.reduce(x=2**64 + 1)
    assert idx.collect() == [a]
    assert idx.reduced().rebase().get_by_attribute(x=2**64 + 1) == [a]
    c = Indexable(x=2**64 + 2)
    other = Index()
    other.add_object(c)
    other.union_with(idx)
    assert found(other, Q.ge("x", 2**64 + 1)) == {id(a), id(c)}
    assert found(other, Q.gt("x", 2**64 + 1)) == {id(c)}
    assert found(other, Q.eq("x", 2**64 + 1)) == {id(a)}


def test_big_operand_text():
    assert "Int(100000000000000000000)" in repr(Q.lt("n", 10**20))
    assert "Int(-18446744073709551617)" in repr(Q.eq("n", -(2**64) - 1))
