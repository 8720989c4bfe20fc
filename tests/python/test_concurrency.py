"""Threads, reference cycles and concurrent unions.

Every scenario runs in a child interpreter with a timeout, so a deadlock or a
crash fails the test instead of hanging or killing the test run.
"""




from child_process import run_child


# Helpers shared by the child programs: a brute-force check of an index against
# the attribute values read back from the objects.
CHECK_HELPERS = r'''
import math, sys
from Kavrel import Index, Indexable, PyQueryExpr as Q

class Obj(Indexable):
    pass

def flat(v):
    if type(v) in (list, tuple, set):
        for e in v:
            yield from flat(e)
    elif type(v) is not dict:
        yield v

def value(o, name):
    try:
        return getattr(o, name)
    except AttributeError:
        return AttributeError

def eq_match(a, op):
    if type(op) is bool:
        return type(a) is bool and a is op
    if type(op) in (int, float):
        return type(a) in (int, float) and a == op
    if type(op) is str:
        return type(a) is str and a == op
    if isinstance(op, Indexable):
        return a is op
    return False

def expect_eq(members, path, op):
    out = set()
    for o in members:
        cands = [o]
        for name in path.split(".")[:-1]:
            cands = [c for x in cands for c in flat(value(x, name)) if isinstance(c, Indexable)]
        last = path.split(".")[-1]
        if any(eq_match(a, op) for c in cands for a in flat(value(c, last))
               if value(c, last) is not AttributeError):
            out.add(id(o))
    return out

def got(index, q):
    return {id(o) for o in index.reduced_query(q).collect()}

def check_eq(label, index, members, path, op, errors):
    exp = expect_eq(members, path, op)
    act = got(index, Q.eq(path, op))
    if exp != act:
        errors.append(f"{label}: eq({path!r}, {op!r}): missing {len(exp - act)}, extra {len(act - exp)}")
    act_ne = got(index, Q.ne(path, op))
    exp_ne = {id(o) for o in members} - exp
    if exp_ne != act_ne:
        errors.append(f"{label}: ne({path!r}, {op!r}): missing {len(exp_ne - act_ne)}, extra {len(act_ne - exp_ne)}")

def guard(fn):
    """A worker that starts with the others and records what it raises in
    the child's `errors`."""
    def run(n):
        start.wait()
        try:
            fn(n)
        except BaseException as e:
            errors.append(f"thread {n}: {e!r}")
    return run

def run_threads(workers, duration, grace, counts):
    """Starts the guarded workers together, for `duration` seconds from then
    (`stop_at`); a worker still running `grace` seconds after that is a
    deadlock: the child exits with status 3."""
    global start, stop_at
    import os, threading, time
    start = threading.Barrier(len(workers) + 1)
    threads = [threading.Thread(target=fn, args=(n,), daemon=True) for n, fn in enumerate(workers)]
    for t in threads:
        t.start()
    stop_at = time.monotonic() + duration
    start.wait()
    for t in threads:
        t.join(duration + grace)
    if any(t.is_alive() for t in threads):
        print("threads still running: deadlock", counts, flush=True)
        os._exit(3)

def check_range(label, index, members, path, lo, hi, errors):
    exp = {id(o) for o in members
           if any(type(a) in (int, float) and lo <= a <= hi for a in flat(value(o, path)))}
    act = got(index, Q.bt(path, lo, hi))
    if exp != act:
        errors.append(f"{label}: bt({path!r}, {lo}, {hi}): missing {len(exp - act)}, extra {len(act - exp)}")
'''


def test_eight_threads_assigning_adding_and_querying():
    """Eight threads for a few seconds: mutual references a.x = b / b.y = a in a
    loop, random assignments (scalars, lists, nested objects, None), adds to two
    shared indexes and queries meanwhile; afterwards both indexes agree with the
    final attribute values."""
    code = CHECK_HELPERS + r'''
import random, threading, time

DURATION = 3.0
rng0 = random.Random(5)
leaves = [Obj(v=i % 7, s="l%d" % (i % 5)) for i in range(40)]
pool = [Obj(v=rng0.randint(0, 9), s=rng0.choice(["a", "ab", "b"]), l=[1, 2], c=rng0.choice(leaves))
        for _ in range(300)]
a, b = Obj(v=100), Obj(v=101)
i1, i2 = Index(), Index()
i1.add_object_many(pool[:200] + [a, b])
for o in pool[100:]:
    i2.add_object(o)
i2.add_object_many(leaves)
members1 = set(pool[:200] + [a, b])
members2 = set(pool[100:] + leaves)
added_lock = threading.Lock()
errors = []
counts = [0] * 8

def values(rng):
    x = rng.random()
    if x < 0.4:
        return rng.randint(0, 9)
    if x < 0.55:
        return rng.choice(["a", "ab", "b", "é", ""])
    if x < 0.7:
        return [rng.randint(0, 9), "a", True]
    if x < 0.8:
        return rng.choice(leaves)
    if x < 0.9:
        return None
    return rng.random() * 10

@guard
def mutual_a(n):
    while time.monotonic() < stop_at:
        a.x = b
        a.x = counts[n]
        counts[n] += 1

@guard
def mutual_b(n):
    while time.monotonic() < stop_at:
        b.y = a
        b.y = None
        counts[n] += 1

@guard
def assigner(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        o = rng.choice(pool) if rng.random() < 0.9 else rng.choice(leaves)
        name = rng.choice(["v", "s", "l", "c", "num"])
        if o in leaves and name == "c":
            name = "v"
        if name == "num":
            # numbers, strings and None only: range queries are checked on it
            setattr(o, name, rng.choice([rng.randint(0, 9), rng.random() * 10, None, "a"]))
        else:
            setattr(o, name, values(rng))
        counts[n] += 1

@guard
def adder(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        new = [Obj(v=rng.randint(0, 9), s="n", c=rng.choice(leaves)) for _ in range(rng.randint(1, 4))]
        target, members = (i1, members1) if rng.random() < 0.5 else (i2, members2)
        if rng.random() < 0.5:
            new.append(rng.choice(pool))      # also re-adds or adds an existing object
            target.add_object_many(new)
        else:
            for o in new:
                target.add_object(o)
        with added_lock:
            members.update(new)
        for o in new[:3]:
            o.num = rng.randint(0, 9)
        counts[n] += 1

@guard
def querier(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        idx = i1 if rng.random() < 0.5 else i2
        q = rng.choice([Q.eq("v", rng.randint(0, 9)), Q.gt("v", 4), Q.starts_with("s", "a"),
                        Q.eq("c.v", 3), Q.not_(Q.eq("l", 1)), Q.eq("x", b), Q.eq("y.v", 100),
                        Q.or_(Q.eq("s", "b"), Q.lt("v", 2))])
        idx.reduced_query(q).collect()
        idx.get_by_attribute(v=rng.randint(0, 9))
        idx.reduced(s="a").reduced_query(Q.ge("v", 3)).collect()
        counts[n] += 1

run_threads([mutual_a, mutual_b, assigner, assigner, assigner, adder, adder, querier],
            DURATION, 20, counts)
assert not errors, errors
assert all(c > 0 for c in counts), counts
print("iterations", counts)

# final state: a.x = b and b.y = a (a cycle) plus the values left by the threads
a.x = b
b.y = a
for label, idx, members in (("i1", i1, members1), ("i2", i2, members2)):
    assert {id(o) for o in idx.collect()} == {id(o) for o in members}, label
    for k in range(10):
        check_eq(label, idx, members, "v", k, errors)
        check_eq(label, idx, members, "l", k, errors)
        check_eq(label, idx, members, "c.v", k, errors)
    for s in ("a", "ab", "b", "é", "n", "l0"):
        check_eq(label, idx, members, "s", s, errors)
    check_eq(label, idx, members, "l", True, errors)
    check_eq(label, idx, members, "c", leaves[3], errors)
    check_range(label, idx, members, "num", 2, 6.5, errors)
assert got(i1, Q.eq("x", b)) == {id(a)}
assert got(i1, Q.eq("y", a)) == {id(b)}
assert got(i1, Q.eq("x.v", 101)) == {id(a)}
assert not errors, "\n".join(errors[:20])
print("CHILD-OK")
'''
    run_child(code, timeout=90, marker="CHILD-OK")


def test_cycles_of_length_one_to_five_terminate():
    """Cycles made before adding (single and bulk adds) and by assignment after
    adding finish, and queries on the non-cyclic attributes stay correct, also
    after breaking, re-closing, narrowing and uniting cyclic indexes."""
    code = CHECK_HELPERS + r'''
errors = []
for k in range(1, 6):
    for mode in ("before-single", "before-bulk", "after-assign"):
        objs = [Obj(v=i, name="n%d" % i, tag=[i, "t"]) for i in range(k)]
        extra = [Obj(v=i + 10, name="e%d" % i) for i in range(3)]
        idx = Index()
        if mode.startswith("before"):
            for i, o in enumerate(objs):
                o.nxt = objs[(i + 1) % k]
        if mode == "before-bulk":
            idx.add_object_many(objs + extra)
        else:
            for o in objs + extra:
                idx.add_object(o)
        if mode == "after-assign":
            for i, o in enumerate(objs):
                o.nxt = objs[(i + 1) % k]
        # a second cycle through a list value and a self reference
        objs[0].ring = [objs[-1], objs[0]]
        members = objs + extra
        label = f"k={k} {mode}"
        def check(stage):
            for i in range(k):
                check_eq(f"{label} {stage}", idx, members, "v", objs[i].v, errors)
                check_eq(f"{label} {stage}", idx, members, "name", objs[i].name, errors)
                check_eq(f"{label} {stage}", idx, members, "tag", i, errors)
                check_eq(f"{label} {stage}", idx, members, "nxt", objs[i], errors)
            check_range(f"{label} {stage}", idx, members, "v", 1, 11, errors)
            # dotted paths through the cycle must answer (whatever the cycle guard keeps)
            idx.reduced_query(Q.eq("nxt.v", 0)).collect()
            idx.reduced_query(Q.eq("nxt.nxt.nxt.v", 0)).collect()
            idx.reduced_query(Q.ne("ring.nxt.name", "n0")).collect()
        check("closed")
        objs[-1].nxt = None
        for o in objs:
            o.v = o.v + 100
        check("broken")
        objs[-1].nxt = objs[0]
        objs[0].nxt = objs[0]
        check("re-closed")
        other = Index()
        other.add_object_many(objs)
        other.union_with(idx)
        idx.union_with(other)
        check("united")
        idx.reduce(name="n0")
        members = [objs[0]]
        check("reduced")
print("CHILD-OK" if not errors else "\n".join(errors[:30]))
'''
    run_child(code, timeout=60, marker="CHILD-OK")


def test_assignments_are_served_while_other_threads_add_back_to_back():
    """An assignment keeps the GIL and can only try the mutation lock; threads
    adding batches without the GIL back to back used to take the freed lock
    first every time, so one assignment waited for tens of seconds. Each must
    now wait for about one batch."""
    code = r'''
import threading, time
from Kavrel import Index, Indexable
class O(Indexable):
    pass
batches = [[O(a=i, b=str(i)) for i in range(100_000)] for _ in range(4)]
stop = threading.Event()
def adder(batch):
    while not stop.is_set():
        Index().add_object_many(batch)
target = O(x=0)
idx = Index()
idx.add_object(target)
threads = [threading.Thread(target=adder, args=(b,), daemon=True) for b in batches]
for t in threads:
    t.start()
time.sleep(0.5)
for i in range(8):
    target.x = i
stop.set()
for t in threads:
    t.join()
assert idx.get_by_attribute(x=7) == [target]
print("CHILD-OK")
'''
    # Each assignment waits for about one batch (a fraction of a second); the
    # limit only tells a bounded wait from the unbounded one.
    run_child(code, timeout=120, marker="CHILD-OK")


def test_crossed_unions_in_two_threads_finish():
    """a.union_with(b) and b.union_with(a) started together from two threads both
    finish, and both indexes then hold and find the objects of both."""
    code = CHECK_HELPERS + r'''
import threading
errors = []
for round_ in range(15):
    pa = [Obj(v=i % 5, s="a%d" % (i % 3), l=[i % 4, "x"]) for i in range(300)]
    pb = [Obj(v=i % 5 + 3, s="bbbbbbbbb%d" % (i % 3), c=pa[i]) for i in range(300)]
    a, b = Index(), Index()
    a.add_object_many(pa)
    b.add_object_many(pb)
    barrier = threading.Barrier(2)
    def unite(x, y):
        try:
            barrier.wait()
            x.union_with(y)
        except BaseException as e:
            errors.append(repr(e))
    t1 = threading.Thread(target=unite, args=(a, b), daemon=True)
    t2 = threading.Thread(target=unite, args=(b, a), daemon=True)
    t1.start(); t2.start()
    t1.join(20); t2.join(20)
    if t1.is_alive() or t2.is_alive():
        print("union threads still running: deadlock", flush=True)
        import os
        os._exit(3)
    members = pa + pb
    for label, idx in (("a", a), ("b", b)):
        if {id(o) for o in idx.collect()} != {id(o) for o in members}:
            errors.append(f"round {round_} {label}: collect() lacks objects")
        for v in range(8):
            check_eq(f"round {round_} {label}", idx, members, "v", v, errors)
        for s in ("a1", "bbbbbbbbb2"):
            check_eq(f"round {round_} {label}", idx, members, "s", s, errors)
        check_eq(f"round {round_} {label}", idx, members, "l", 2, errors)
        check_eq(f"round {round_} {label}", idx, members, "c.v", 1, errors)
    # both indexes stay current for later assignments on either side's objects
    pa[0].v = 42
    pb[0].s = "zz"
    for label, idx in (("a", a), ("b", b)):
        check_eq(f"round {round_} {label} after assignment", idx, members, "v", 42, errors)
        check_eq(f"round {round_} {label} after assignment", idx, members, "s", "zz", errors)
assert not errors, "\n".join(errors[:20])
print("CHILD-OK")
'''
    run_child(code, timeout=60, marker="CHILD-OK")


def test_short_queries_beside_batches_of_the_same_index():
    """Short queries (answered without giving up the GIL) on an index that other
    threads fill with large batches, narrow and unite meanwhile: every answer
    holds only matching objects, and no thread is ever stuck (the batch writers
    hold the index's locks without the GIL)."""
    code = CHECK_HELPERS + r'''
import threading, time

idx = Index()
base = [Obj(v=i % 10, s="s%d" % (i % 7), k=i, keep=True) for i in range(2000)]
idx.add_object_many(base)
errors = []
counts = [0] * 5

@guard
def batch_adder(n):
    while time.monotonic() < stop_at:
        idx.add_object_many([Obj(v=i % 10, s="new", k=-1, keep=False) for i in range(20000)])
        counts[n] += 1

@guard
def narrower(n):
    while time.monotonic() < stop_at:
        idx.reduce(keep=True)               # drops the batches
        if counts[n] % 3 == 0:
            idx.reduce(s="s3")              # and most of the base objects
            idx.add_object_many(base)
        other = Index()
        other.add_object_many(base[:500])
        idx.union_with(other)
        counts[n] += 1

@guard
def querier(n):
    while time.monotonic() < stop_at:
        v = counts[n] % 10
        for found in (idx.get_by_attribute(v=v), idx.reduced_query(Q.eq("k", 170 + v)).collect(),
                      idx.reduced(s="s3").reduced_query(Q.eq("v", v)).collect()):
            if any(o.v != v for o in found):
                errors.append("an answer holds an object that does not match")
        counts[n] += 1

run_threads([batch_adder, narrower, querier, querier, querier], 3.0, 30, counts)
assert not errors, errors[:5]
assert all(c > 0 for c in counts), counts
idx.reduce(keep=True)
idx.add_object_many(base)
members = set(base)
assert set(idx.collect()) == members
for v in range(10):
    check_eq("final", idx, members, "v", v, errors)
assert not errors, errors[:5]
print("CHILD-OK")
'''
    run_child(code, timeout=90, marker="CHILD-OK")


def test_indexes_dropped_while_their_objects_change_elsewhere():
    """One thread builds indexes over shared objects (some with nested paths, one
    with a view that outlives it for a moment) and drops them, while others
    assign to those objects and add them to a long-lived index. Dropping an
    index unlists it from its objects and hands memory back: no thread may hang
    or fail, and the long-lived index stays exact."""
    code = CHECK_HELPERS + r'''
import random, threading, time
import Kavrel

DURATION = 2.0
leaves = [Obj(v=i % 7) for i in range(30)]
pool = [Obj(v=i % 10, s="s%d" % (i % 4), c=leaves[i % 30], l=[i % 3]) for i in range(400)]
kept = Index()
kept.add_object_many(pool[:100])
members = set(pool[:100])
members_lock = threading.Lock()
errors = []
counts = [0] * 4

@guard
def rebuilder(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        part = rng.sample(pool, rng.randint(50, 400))
        idx = Index()
        if rng.random() < 0.5:
            idx.add_object_many(part)
        else:
            for o in part:
                idx.add_object(o)
        view = idx.reduced_query(Q.eq("c.v", rng.randint(0, 6)))
        idx.get_by_attribute(v=rng.randint(0, 9))
        del idx
        view.collect()
        del view
        counts[n] += 1

@guard
def assigner(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        o = rng.choice(pool)
        x = rng.random()
        if x < 0.5:
            o.v = rng.randint(0, 9)
        elif x < 0.8:
            o.c = rng.choice(leaves)
        else:
            o.l = [rng.randint(0, 2), "x"]
        counts[n] += 1

@guard
def adder(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        new = rng.sample(pool, rng.randint(1, 20))
        kept.add_object_many(new)
        with members_lock:
            members.update(new)
        counts[n] += 1

run_threads([rebuilder, assigner, assigner, adder], DURATION, 30, counts)
assert not errors, errors
assert all(c > 0 for c in counts), counts
Kavrel._validate(kept)
assert {id(o) for o in kept.collect()} == {id(o) for o in members}
for k in range(10):
    check_eq("kept", kept, members, "v", k, errors)
    check_eq("kept", kept, members, "c.v", k, errors)
    check_eq("kept", kept, members, "l", k % 3, errors)
# an object every dropped index held is still found by a new one after assignment
fresh = Index()
fresh.add_object_many(pool)
pool[5].v = 77
assert fresh.get_by_attribute(v=77) == [pool[5]]
assert not errors, "\n".join(errors[:20])
print("CHILD-OK")
'''
    run_child(code, timeout=90, marker="CHILD-OK")


def test_no_live_object_is_finalized_while_another_thread_bulk_adds():
    """One thread bulk-adds parents whose children are reachable only through
    the parents' attributes (directly and inside containers); another
    creates cyclic garbage and runs full collections meanwhile. No child may be
    finalized or lose its weak references while its parent is alive."""
    code = r'''
import gc, threading, weakref
from Kavrel import Index, Indexable

class Child(Indexable):
    finalized = 0
    def __del__(self):
        Child.finalized += 1

class Parent(Indexable):
    pass

def make_parent(i):
    return Parent(n=i, kid=Child(n=i), kids=[Child(n=i), (Child(n=i),)])

lost = 0
for round_ in range(3):
    parents = [make_parent(i) for i in range(10_000)]
    refs = [weakref.ref(p.kid) for p in parents]
    refs += [weakref.ref(k) for p in parents for k in (p.kids[0], p.kids[1][0])]
    Child.finalized = 0
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            junk = [Parent() for _ in range(200)]
            for j in junk:
                j.me = j
            del junk
            gc.collect()

    t = threading.Thread(target=churn)
    t.start()
    idx = Index()
    for _ in range(4):
        idx.add_object_many(parents)
    stop.set()
    t.join()
    cleared = sum(1 for r in refs if r() is None)
    lost += Child.finalized + cleared
    assert all(p.kid.n == p.kids[1][0].n == p.n for p in parents)
    del parents, refs, idx
    gc.collect()
print("lost", lost)
'''
    out = run_child(code, timeout=240)
    assert "lost 0" in out, out


def test_finalizers_that_assign_and_query_run_when_values_are_replaced():
    """Assignments keep the GIL while they update the indexes; a replaced value
    whose finalizer assigns attributes and queries must run that finalizer
    outside every lock, in the assigning thread and in a second one."""
    code = r'''
import threading
from Kavrel import Index, Indexable, PyQueryExpr as Q

idx = Index()
counter = Indexable(n=0)
idx.add_object(counter)

class Noisy(Indexable):
    def __del__(self):
        counter.n = counter.n + 1
        idx.reduced_query(Q.ge("n", 0)).collect()

holders = [Indexable(v=0) for _ in range(2)]
idx.add_object_many(holders)

def work(h):
    for k in range(2000):
        h.v = Noisy(k=k) if k % 2 else [Noisy(k=k), k]

threads = [threading.Thread(target=work, args=(h,)) for h in holders]
for t in threads:
    t.start()
for t in threads:
    t.join()
for h in holders:
    h.v = None
print("finalized", counter.n)
assert counter.n == 4000, counter.n
assert idx.get_by_attribute(n=4000) == [counter]
'''
    out = run_child(code, timeout=120)
    assert "finalized 4000" in out, out


def test_long_range_passes_answer_each_object_once_while_assignments_move_it():
    """Range queries long enough to let writers in part way (the key column is
    read in runs) beside threads that move numbers, delete and restore them
    (pages of the column change shape): an object that holds a number in range
    throughout is counted by every query, however its number moves meanwhile,
    by both ways of reading the column (a pass over it, and lookups of a few
    candidates); no thread is stuck; the index agrees with the objects at the
    end."""
    code = CHECK_HELPERS + r'''
import random, threading, time

N = 120_000
# Stable objects (which always hold a number) in even blocks of 512 only: the
# others, deleted a block at a time, empty whole pages of the column (which
# then leave it) and thin out the rest (which turn sparse).
BLOCK = 512
objs = [Obj(price=(i * 7919 % N) / N * 999, stable=((i // BLOCK) % 2 == 0 and i % 32 == 0),
            few=(i % 32 == 0)) for i in range(N)]
idx = Index()
idx.add_object_many(objs)
stable = [o for o in objs if o.stable]
flicker = [o for o in objs if not o.stable]
few = len(stable)  # every stable object is among the few
errors = []
counts = [0] * 5

@guard
def mover(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        o = stable[rng.randrange(len(stable))]
        o.price = rng.choice([rng.uniform(0, 999), rng.randrange(1000)])
        counts[n] += 1

@guard
def flickerer(n):
    rng = random.Random(n)
    blocks = N // BLOCK
    while time.monotonic() < stop_at:
        b = rng.randrange(blocks)
        batch = [o for o in objs[b * BLOCK:(b + 1) * BLOCK] if not o.stable]
        for o in batch:
            if hasattr(o, "price"):
                del o.price
        for o in batch:
            o.price = rng.uniform(0, 999)
        counts[n] += 1

@guard
def counter(n):
    while time.monotonic() < stop_at:
        got = len(idx.reduced_query(Q.gt("price", -1.0)).reduced(stable=True))
        if got != len(stable):
            errors.append(f"pass: {got} stable objects in range, not {len(stable)}")
        got = len(idx.reduced_query(Q.eq("few", True) & Q.lt("price", 1000.5)))
        if got < few:
            errors.append(f"lookups: {got} objects in range, fewer than {few}")
        counts[n] += 1

run_threads([mover, flickerer, counter, counter, mover], 3.0, 30, counts)
assert not errors, errors[:5]
assert all(c > 0 for c in counts), counts
for lo, hi in ((-1, 2000), (100, 200.5), (0, 0)):
    check_range("final", idx, objs, "price", lo, hi, errors)
assert not errors, errors[:5]
print("CHILD-OK")
'''
    run_child(code, timeout=90, marker="CHILD-OK")


def test_large_containers_assigned_beside_other_writers_of_the_same_object():
    """Containers large enough to be indexed without the GIL, assigned, replaced
    and deleted while other threads assign other attributes of the same object,
    add it to further indexes and query it: every index agrees with the objects
    at the end (a writer that read the attribute map between a large change's
    engine part and its map part would index a value the object no longer
    holds), and no thread is stuck."""
    code = CHECK_HELPERS + r'''
import random, threading, time

LARGE = [list(range(0, 6000)), list(range(3000, 9000)), tuple(range(100, 5200))]
objs = [Obj(tags=[1, 2], x=0) for _ in range(4)]
idx = Index()
idx.add_object_many(objs)
later = []  # indexes made while the large changes run
errors = []
counts = [0] * 5

@guard
def large(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        o = objs[rng.randrange(len(objs))]
        r = rng.random()
        if r < 0.6:
            o.tags = LARGE[rng.randrange(len(LARGE))]
        elif r < 0.8:
            o.tags = [rng.randrange(10)]
        else:
            try:
                del o.tags
            except AttributeError:  # the other thread deleted it first
                pass
        counts[n] += 1

@guard
def small(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        o = objs[rng.randrange(len(objs))]
        o.x = rng.randrange(100)
        if rng.random() < 0.1 and hasattr(o, "tags"):
            o.tags = [rng.randrange(10), -1]
        counts[n] += 1

@guard
def adder(n):
    rng = random.Random(n)
    while time.monotonic() < stop_at:
        other = Index()
        other.add_object_many(rng.sample(objs, 2))
        later.append(other)
        counts[n] += 1
        time.sleep(0.01)

@guard
def querier(n):
    while time.monotonic() < stop_at:
        for o in idx.reduced_query(Q.eq("tags", 4000)).collect():
            if o not in objs:
                errors.append("an answer holds an object never added")
        counts[n] += 1

run_threads([large, large, small, adder, querier], 3.0, 60, counts)
assert not errors, errors[:5]
assert all(c > 0 for c in counts), counts
for label, index in [("first", idx)] + [(f"later {i}", x) for i, x in enumerate(later)]:
    members = set(index.collect())
    for v in (1, 2, 5, 150, 3500, 4000, 7000, -1):
        check_eq(label, index, members, "tags", v, errors)
    check_eq(label, index, members, "x", 7, errors)
assert not errors, errors[:5]
print("CHILD-OK")
'''
    run_child(code, timeout=120, marker="CHILD-OK")
