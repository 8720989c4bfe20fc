"""Memory behaviour: reassignment loops keep the resident size flat, and indexes
keep their objects alive exactly as long as they hold them."""

import gc
import os
import platform
import weakref

import pytest


from child_process import run_child
from Kavrel import Index, Indexable, PyQueryExpr as Q


class Obj(Indexable):
    pass


# The resident size of a child process, defined first in each child's code.
RSS_CODE = r'''
import os
PAGE = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE
'''


@pytest.mark.rss_threshold
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_reassignment_loop_keeps_memory_flat():
    """300k reassignments cycling None, a fresh list [1, 'a', True] and an Indexable
    value on an indexed object; the child is also a member of the index."""
    code = r'''
import gc, os
from Kavrel import Index, Indexable, PyQueryExpr as Q

class Obj(Indexable):
    pass


child = Obj(w=1, name="child")
o = Obj(x=0, y="keep", z=5)
i1 = Index()
i1.add_object(o)
others = [Obj(x=k % 3, y="o") for k in range(100)]
i1.add_object_many(others + [child])

def cycle(n):
    for k in range(n):
        r = k % 3
        if r == 0:
            o.x = None
        elif r == 1:
            o.x = [1, "a", True]
        else:
            o.x = child

cycle(30000)
gc.collect()
before = rss()
cycle(300000)
gc.collect()
after = rss()
print("RSS growth MB", (after - before) / 2**20)
# 300k reassignments: a leak of a few dozen bytes per reassignment would exceed this
assert after - before < 12 * 2**20, ("RSS grew by", (after - before) / 2**20, "MB")

# the indexes still answer correctly: the last value assigned was `child`
assert o.x is child
assert i1.reduced_query(Q.eq("x", child)).collect() == [o]
assert i1.reduced_query(Q.eq("x.w", 1)).collect() == [o]
assert i1.reduced_query(Q.eq("x", "a")).collect() == []
assert i1.reduced_query(Q.eq("x", True)).collect() == []
assert i1.get_by_attribute(y="keep", z=5) == [o]
assert i1.get_by_attribute(name="child") == [child]
assert {id(v) for v in i1.get_by_attribute(x=1)} == {id(v) for v in others if v.x == 1}
o.x = [1, "a", True]
assert i1.reduced_query(Q.eq("x", "a")).collect() == [o]
assert i1.reduced_query(Q.eq("x.w", 1)).collect() == []
print("CHILD-OK")
'''
    out = run_child(RSS_CODE + code, timeout=120)
    assert "CHILD-OK" in out, out


@pytest.mark.rss_threshold
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_reassignment_and_deletion_on_an_object_in_no_index_keep_memory_flat():
    """Values of every stored form (numbers, short and long str, big ints, containers of
    scalars and of objects, an Indexable) replace each other and are deleted on an
    object no index holds; each is a fresh object, so any reference kept is a leak."""
    code = r'''
import gc, os
from Kavrel import Indexable


makers = [
    lambda k: k * 3,
    lambda k: k + 0.5,
    lambda k: "s%d" % k,
    lambda k: "long text that is stored in no inline buffer %d" % k,
    lambda k: 10**30 + k,
    lambda k: (k, "t"),
    lambda k: [k, [k]],
    lambda k: Indexable(n=k),
    lambda k: k % 2 == 0,
]
o = Indexable(a=0, b=1)

def cycle(n):
    for k in range(n):
        o.a = makers[k % len(makers)](k)
        o.b = makers[(k + 4) % len(makers)](k)
        if k % 7 == 0:
            del o.b

cycle(20000)
gc.collect()
before = rss()
cycle(200000)
gc.collect()
after = rss()
assert after - before < 12 * 2**20, ("RSS grew by", (after - before) / 2**20, "MB")
o.a = "last"
assert o.a == "last"
print("CHILD-OK")
'''
    out = run_child(RSS_CODE + code, timeout=120)
    assert "CHILD-OK" in out, out


@pytest.mark.rss_threshold
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_indexing_scalar_attributes_adds_no_block_per_attribute():
    """An index over objects with seven scalar attributes (ints, a float, strs, a
    bool, None), after adding them and reassigning one attribute of each, grows the
    resident size by what its structures hold: handing the values to the index must
    not leave anything attached to each of the objects' attributes (that cost about
    240 bytes per object, above the bound)."""
    code = r'''
import gc, os
from Kavrel import Index, Indexable

class Obj(Indexable):
    pass


N = 100_000
objs = [Obj(a=k % 100, b=k * 0.25, c="name%d" % (k % 1000), d=k % 2 == 0, e=None,
            f=k, g="x" * (k % 40)) for k in range(N)]
gc.collect()
before = rss()
index = Index()
index.add_object_many(objs)
for o in objs:
    o.a = o.a + 1
gc.collect()
per_object = (rss() - before) / N
assert per_object < 500, ("index bytes per object", per_object)
assert len(index.get_by_attribute(a=1)) == N // 100
assert objs[5].c == "name5" and objs[5].e is None
print("CHILD-OK")
'''
    out = run_child(RSS_CODE + code, timeout=120)
    assert "CHILD-OK" in out, out


@pytest.mark.rss_threshold
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("width", [25, 60])
def test_wide_objects_of_one_class_cost_near_their_values(width):
    """Objects of one class given the same attributes in the same order, set one
    by one, keep the names once: each costs little more than a `__slots__`
    object with the same values (a map keeping every name per object costs
    about 2.7 times as much, above the bound)."""
    code = r'''
import gc
from Kavrel import Indexable

WIDTH = %d
N = 50_000
names = ["a%%d" %% i for i in range(WIDTH)]

def per_object(cls):
    objs = [None] * N
    gc.collect()
    before = rss()
    for k in range(N):
        o = cls()
        for i, name in enumerate(names):
            setattr(o, name, i)
        objs[k] = o
    gc.collect()
    size = (rss() - before) / N
    assert getattr(objs[N // 2], names[WIDTH // 2]) == WIDTH // 2
    return size

slots = per_object(type("Slots", (), {"__slots__": tuple(names)}))
kav = per_object(type("Kav", (Indexable,), {}))
assert kav < 1.8 * slots, ("bytes per object", kav, "against slots", slots)
print("CHILD-OK")
''' % width
    out = run_child(RSS_CODE + code, timeout=120)
    assert "CHILD-OK" in out, out


@pytest.mark.rss_threshold
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="trims glibc's heap")
@pytest.mark.parametrize("build", ["add_object_many", "small_batch", "union_with", "rebase",
                                   "reduce", "drop", "drop_in_cycle"])
def test_bulk_operations_leave_no_free_heap_resident(build):
    """Building an index from 100,000 objects at once allocates temporaries among
    the blocks the index keeps, and narrowing or dropping it frees most or all of
    what it holds; what they free must not stay resident (the build's temporaries
    held about 75 bytes per object, a dropped index about 160, also when the
    collector frees it from a reference cycle, and after a single batch smaller
    than the count that bulk operations hand back after). A trim of the C heap
    afterwards gives back what stayed."""
    code = r'''
import ctypes, gc
from Kavrel import Index, Indexable

class Obj(Indexable):
    pass

N = 100_000
SMALL = 65_000  # below the count at which bulk operations hand back by count alone
objs = [Obj(size=k % 100, price=(k * 7919 % 100_000) / 100, color="c%d" % (k % 7),
            name="n%x" % (k * 2654435761 % 2**32), flag=k % 3 == 0) for k in range(N)]
gc.collect()
index = Index()
if build == "add_object_many":
    index.add_object_many(objs)
elif build == "small_batch":
    index.add_object_many(objs[:SMALL])
elif build == "union_with":
    other = Index()
    for o in objs:
        other.add_object(o)
    index.union_with(other)
elif build == "rebase":
    index.add_object_many(objs)
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    # The source index stays: what dropping it frees is not the build's.
    source, index = index, index.reduced().rebase()
elif build == "reduce":
    index.add_object_many(objs)
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    index.reduce(size=3)
else:
    index.add_object_many(objs)
    index.reduced(size=3).collect()
    if build == "drop_in_cycle":
        # Created after the index, so the collector clears the index first and
        # its engine goes from there, not from its deallocator.
        tie = Obj()
        index.add_object(tie)
        tie.index = index
        del tie
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    del index
gc.collect()
before = rss()
ctypes.CDLL(None).malloc_trim(0)
released = before - rss()
assert released < 2 * 2**20, ("a trim released", released / 2**20, "MB")
if build.startswith("drop"):
    assert objs[3].size == 3
    index = Index()
    index.add_object_many(objs)
if build == "small_batch":
    assert len(index) == SMALL and len(index.get_by_attribute(size=3)) == SMALL // 100
else:
    assert len(index) == (N // 100 if build == "reduce" else N)
    assert len(index.get_by_attribute(size=3)) == N // 100
print("CHILD-OK")
'''
    out = run_child(RSS_CODE + f"build = {build!r}\n" + code, timeout=120)
    assert "CHILD-OK" in out, out


@pytest.mark.rss_threshold
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_rebuilding_an_index_leaves_nothing_on_its_objects():
    """An index rebuilt again and again over the same objects (a new Index, the
    old one dropped) keeps the process at the size of one index: the objects
    must not keep an entry for each dropped index (32 bytes each, up to seven
    per object before they were pruned: about 20 MB here)."""
    code = r'''
import gc
from Kavrel import Index, Indexable

class Obj(Indexable):
    pass

N = 100_000
objs = [Obj(a=k % 100, b="s%d" % (k % 1000)) for k in range(N)]

def rebuild():
    index = Index()
    index.add_object_many(objs)
    assert len(index.get_by_attribute(a=7)) == N // 100

rebuild()
gc.collect()
before = rss()
for _ in range(6):
    rebuild()
gc.collect()
grown = rss() - before
assert grown < 3 * 2**20, ("rebuilding grew the process by", grown / 2**20, "MB")
objs[7].a = 8
assert objs[7].a == 8
index = Index()
index.add_object(objs[7])
assert index.get_by_attribute(a=8) == [objs[7]]
print("CHILD-OK")
'''
    out = run_child(RSS_CODE + code, timeout=120)
    assert "CHILD-OK" in out, out


def _collect_garbage():
    for _ in range(3):
        gc.collect()


def test_index_keeps_objects_alive_until_dropped():
    """Objects added to an index stay alive while it holds them (also when only a
    view, a rebased or a united index holds them) and are freed afterwards."""
    def make(n, tag):
        return [Obj(k=i, tag=tag, inner=Obj(v=i)) for i in range(n)]

    objs = make(50, "one")
    bulk = make(50, "many")
    refs = [weakref.ref(o) for o in objs + bulk]
    inner_refs = [weakref.ref(o.inner) for o in objs + bulk]
    idx = Index()
    for o in objs:
        idx.add_object(o)
    idx.add_object_many(bulk)
    del objs, bulk, o
    _collect_garbage()
    assert all(r() is not None for r in refs + inner_refs)
    assert len(idx.collect()) == 100
    assert len(idx.reduced_query(Q.eq("inner.v", 3)).collect()) == 2

    view = idx.reduced(tag="one")
    del idx
    _collect_garbage()
    # the view still holds the engine's object store
    assert all(r() is not None for r in refs)
    assert {id(o) for o in view.collect()} == {id(r()) for r in refs[:50]}
    rebased = view.rebase()
    del view
    _collect_garbage()
    assert all(r() is not None for r in refs[:50])
    assert all(r() is None for r in refs[50:]), "objects held by no index were not freed"
    assert all(r() is None for r in inner_refs[50:])
    del rebased
    _collect_garbage()
    assert all(r() is None for r in refs + inner_refs), "objects outlived every index"


def test_narrowing_and_union_release_or_keep_objects():
    """reduce releases the dropped objects; a united index keeps the other index's
    objects after that index is gone."""
    objs = [Obj(k=i % 2) for i in range(40)]
    refs = [weakref.ref(o) for o in objs]
    idx = Index()
    idx.add_object_many(objs)
    del objs
    _collect_garbage()
    idx.reduce(k=0)
    _collect_garbage()
    assert [r() is not None for r in refs] == [i % 2 == 0 for i in range(40)]
    assert {id(o) for o in idx.collect()} == {id(r()) for r in refs[::2]}

    other_objs = [Obj(k=5, s="x" * (i % 7)) for i in range(30)]
    other_refs = [weakref.ref(o) for o in other_objs]
    other = Index()
    other.add_object_many(other_objs)
    del other_objs
    idx.union_with(other)
    del other
    _collect_garbage()
    assert all(r() is not None for r in other_refs)
    assert len(idx.get_by_attribute(k=5)) == 30
    del idx
    _collect_garbage()
    assert all(r() is None for r in refs + other_refs)
