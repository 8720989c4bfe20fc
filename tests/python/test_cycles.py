"""Dotted paths through reference cycles answer as getattr chains in Python,
whatever the order in which objects were added: cycles of any length,
self-references, shared children, containers on the way."""

import itertools
import random

import pytest

from child_process import run_child
from Kavrel import Index, Indexable, PyQueryExpr as Q


class Obj(Indexable):
    pass


def flat(v):
    if isinstance(v, (list, tuple)):
        for e in v:
            yield from flat(e)
    else:
        yield v


def reach(o, path):
    """Every value a getattr chain reaches, containers (lists, tuples) flattened."""
    values = [o]
    for part in path.split("."):
        nxt = []
        for v in values:
            if not isinstance(v, Indexable):
                continue
            try:
                got = getattr(v, part)
            except AttributeError:
                continue
            nxt.extend(flat(got))
        values = nxt
    return values


def brute(objs, path, value):
    return {id(o) for o in objs if any(type(v) is type(value) and v == value for v in reach(o, path))}


def found(idx, path, value):
    return {id(o) for o in idx.reduced_query(Q.eq(path, value)).collect()}


def triangle():
    """A.p = X, B.p = X, X.q = A: the issue's cycle through a shared child."""
    a, b, x = Obj(name="A"), Obj(name="B"), Obj(name="X")
    a.p = x
    b.p = x
    x.q = a
    return {"A": a, "B": b, "X": x}


@pytest.mark.parametrize("order", list(itertools.permutations("ABX")) + [("A", "B"), ("B", "A")],
                         ids="".join)
@pytest.mark.parametrize("path, value", [("p.q.name", "A"), ("p.name", "X"), ("p.q.p.name", "X"),
                                         ("p.q.p.q.name", "A"), ("q.p.q.name", "A")])
def test_shared_child_cycle_in_any_order(order, path, value):
    objs = triangle()
    idx = Index()
    for name in order:
        idx.add_object(objs[name])
    held = [objs[n] for n in order]
    assert found(idx, path, value) == brute(held, path, value)


@pytest.mark.parametrize("length", [1, 2, 3, 5])
@pytest.mark.parametrize("bulk", [False, True])
def test_ring_of_any_length(length, bulk):
    ring = [Obj(name=f"r{i}") for i in range(length)]
    for i, o in enumerate(ring):
        o.nxt = ring[(i + 1) % length]
    idx = Index()
    if bulk:
        idx.add_object_many(ring[::-1])
    else:
        for o in ring:
            idx.add_object(o)
    for steps in range(1, 3 * length + 2):
        path = ".".join(["nxt"] * steps) + ".name"
        for target in range(length):
            value = f"r{target}"
            assert found(idx, path, value) == brute(ring, path, value), (path, value)


def test_self_reference():
    a = Obj(name="a")
    a.me = a
    idx = Index()
    idx.add_object(a)
    for depth in range(1, 6):
        path = ".".join(["me"] * depth)
        assert idx.reduced_query(Q.eq(path + ".name", "a")).collect() == [a]
        assert idx.get_by_attribute(**{path + ".name": "a"}) == [a]
        assert idx.reduced_query(Q.ne(path + ".name", "a")).collect() == []
        assert idx.reduced_query(Q.starts_with(path + ".name", "a")).collect() == [a]


def test_cycles_through_containers_and_later_assignments():
    a, b, c = Obj(name="a"), Obj(name="b"), Obj(name="c")
    a.l = [b, 1]
    b.l = (c, [a])
    c.l = [a, b]
    objs = [a, b, c]
    idx = Index()
    idx.add_object_many(objs)
    paths = ["l.name", "l.l.name", "l.l.l.name", "l.l.l.l.name"]

    def check():
        for path in paths:
            for v in ("a", "b", "c"):
                assert found(idx, path, v) == brute(objs, path, v), (path, v, stage)

    stage = "added"
    check()
    stage = "broken"
    b.l = "none"    # the cycle is broken, then closed again another way
    check()
    stage = "self"
    c.l = c
    check()
    stage = "closed"
    b.l = [c, a]
    check()
    stage = "reduced"
    idx.reduce(name="a")
    objs = [a]
    check()


def test_random_graphs_with_cycles():
    rng = random.Random(5)
    for round_ in range(6):
        objs = [Obj(name=str(i), n=i % 3) for i in range(12)]
        for o in objs:
            for attr in ("p", "q"):
                if rng.random() < 0.7:
                    target = rng.choice(objs)
                    setattr(o, attr, target if rng.random() < 0.8 else [target, rng.choice(objs)])
        idx = Index()
        order = objs[:]
        rng.shuffle(order)
        held = order[:8]
        idx.add_object_many(held[:4])
        for o in held[4:]:
            idx.add_object(o)
        for _ in range(3):
            for _ in range(15):
                path = ".".join(rng.choice("pq") for _ in range(rng.randint(1, 5))) + ".n"
                v = rng.randint(0, 2)
                assert found(idx, path, v) == brute(held, path, v), (round_, path, v)
            # reassignments open and close cycles
            for _ in range(5):
                setattr(rng.choice(objs), rng.choice("pq"), rng.choice(objs + [None]))


def test_long_cycle_terminates_in_a_child():
    """A ring of 3000 objects: indexing and a long dotted path both terminate."""
    run_child("""
        import sys
        from Kavrel import Index, Indexable, PyQueryExpr as Q
        sys.setrecursionlimit(10000)  # a path of 3001 names is a query 3001 deep
        ring = [Indexable(n=i) for i in range(3000)]
        for i, o in enumerate(ring):
            o.nxt = ring[(i + 1) % len(ring)]
        idx = Index()
        idx.add_object(ring[0])
        path = ".".join(["nxt"] * 3001) + ".n"
        assert idx.reduced_query(Q.eq(path, 1)).collect() == [ring[0]]
        assert idx.reduced_query(Q.eq(path, 2)).collect() == []
        print("done")
    """, timeout=240, marker="done")
