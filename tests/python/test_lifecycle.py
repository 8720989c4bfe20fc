"""The process around the indexes: interpreter exit with threads inside the
module, fork while other threads work, the narrowing log (written after every
lock is released, and its switch), and cycle collection through Index,
FilteredIndex and PyQueryExpr."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import types
import weakref

import pytest

import Kavrel
from child_process import SLOWDOWN, child_env, run_child, run_python
from Kavrel import Index, Indexable, PyQueryExpr as Q


class Obj(Indexable):
    pass


# ------------------------------------------------------------ interpreter exit

# Each body runs forever in two daemon threads; the main thread returns as soon
# as both have gone round once, so the interpreter finalizes while they are
# inside the module.
EXIT_BODIES = {
    "assign": "objs[i % len(objs)].n = i",
    "query": "idx.reduced_query(Q.gt('n', 5)).collect()",
    "bulk_add": "Index().add_object_many(objs)",
    "reduce": "v = idx.reduced().rebase(); v.reduce(n=i % 7)",
    # Python code called from inside the module releases and re-takes the GIL.
    "bulk_add_slow_sequence": "Index().add_object_many(Slow())",
    "query_slow_sequence": "Q.in_('n', Slow())",
    # Releasing a replaced value runs its __del__, which gives up the GIL.
    "assign_releasing_slow_finalizer": "objs[i % len(objs)].x = SlowDel()",
    "drop_index_of_slow_finalizers": "d = Index(); d.add_object(Obj(x=SlowDel())); del d",
}


@pytest.mark.parametrize("body", EXIT_BODIES.values(), ids=EXIT_BODIES.keys())
def test_daemon_threads_inside_the_module_at_exit_do_not_abort(body):
    code = f"""
import sys, threading, time
from Kavrel import Index, Indexable, PyQueryExpr as Q
class Obj(Indexable):
    pass
objs = [Obj(n=i, kid=Obj(name=str(i % 3))) for i in range(300)]
idx = Index()
idx.add_object_many(objs)
class SlowDel:
    def __del__(self):
        time.sleep(0)
class Slow:
    def __len__(self):
        return len(objs)
    def __getitem__(self, i):
        time.sleep(0)
        return objs[i]
went_round = threading.Barrier(3)
def hammer():
    i = 0
    while True:
        i += 1
        {body}
        if i == 1:
            went_round.wait()
for _ in range(2):
    threading.Thread(target=hammer, daemon=True).start()
went_round.wait()
print("main returns")
"""
    for _ in range(3):
        run_child(code, timeout=120, marker="main returns")


PARKED_AT_EXIT = """
import threading, time
from Kavrel import Index, Indexable
# Each add is short (a few milliseconds), so that threads keep finishing one
# and asking for the GIL back while the interpreter finalizes.
objs = [Indexable(n=i, s="x%d" % i) for i in range(2000)]
def hammer():
    while True:
        Index().add_object_many(objs)
for _ in range(4):
    threading.Thread(target=hammer, daemon=True).start()
time.sleep(0.2)
print("main returns")
"""


def test_daemon_threads_ended_at_exit_park_cleanly():
    """A daemon thread that asks for the GIL back while the interpreter
    finalizes is ended by CPython with a forced unwind, which the module catches
    to park the thread. Under the sanitizer build, what UBSan reports in the
    child fails this test: the reports go to its standard error."""
    env = child_env()
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            flags = env[name].split(":")
            env[name] = ":".join(f for f in flags if not f.startswith("log_path="))
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", PARKED_AT_EXIT], capture_output=True,
                              text=True, timeout=120 * SLOWDOWN, env=env)
        assert proc.returncode == 0 and "main returns" in proc.stdout, proc.stderr[-3000:]
        assert "runtime error" not in proc.stderr, proc.stderr[-3000:]


# ------------------------------------------------------------------------ fork

@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_while_other_threads_assign_leaves_the_child_usable():
    code = r"""
import os, signal, threading, warnings
from Kavrel import Index, Indexable, PyQueryExpr as Q
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
class Obj(Indexable):
    pass
objs = [Obj(n=i, tags=[i, i + 1], kid=Obj(k=i % 5)) for i in range(400)]
idx = Index()
idx.add_object_many(objs)
stop = threading.Event()
def writer(offset):
    i = offset
    while not stop.is_set():
        i += 2
        o = objs[i % len(objs)]
        o.n = i
        o.tags = [i, "t"]
        if i % 64 == 0:
            Index().add_object_many(objs[:40])
            idx.reduced(n=3).rebase().reduce(n=3)
threads = [threading.Thread(target=writer, args=(k,)) for k in range(2)]
for t in threads:
    t.start()
failures = []
for k in range(20):
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)  # a deadlocked child ends instead of hanging the test
        objs[0].n = -1 - k
        fresh = Obj(n=-1 - k)
        idx.add_object(fresh)
        found = idx.reduced_query(Q.eq("n", -1 - k)).collect()
        os._exit(0 if found == [objs[0], fresh] else 3)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        failures.append(status)
stop.set()
for t in threads:
    t.join()
print("failed children:", failures)
assert not failures
print("forks ok")
"""
    run_child(code, timeout=600, marker="forks ok")


# ------------------------------------------------------------- narrowing log

LOG_PROGRAM = """
import Kavrel
from Kavrel import Index, Indexable
class Obj(Indexable):
    pass
kids = [Obj(name=str(i)) for i in range(3)]
objs = [Obj(n=i % 2, kid=kids[i % 3]) for i in range({count})]
idx = Index()
idx.add_object_many(objs)
{before}
idx.reduce(n=1)
print(len(idx.collect()), flush=True)
"""


def log_lines(stderr):
    lines = stderr.splitlines()
    assert all(" Keeping children of parent id " in line for line in lines), lines[:5]
    return lines


@pytest.mark.parametrize(
    "before, logged",
    [
        ("", True),
        ("Kavrel.set_narrowing_log(False)", False),
        ("Kavrel.set_narrowing_log(False); Kavrel.set_narrowing_log(True)", True),
        ("Kavrel.set_narrowing_log(enabled=False)", False),
        # the switch is process-wide, not per thread
        ("import threading; t = threading.Thread(target=Kavrel.set_narrowing_log, args=(False,));"
         " t.start(); t.join()", False),
    ],
)
def test_narrowing_log_switch(before, logged):
    proc = run_python(LOG_PROGRAM.format(count=6, before=before))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "3"
    lines = log_lines(proc.stderr)
    # the outer engine's n and kid value indexes list the 3 kept parents each;
    # kid's nested engine, narrowed to the 3 children, lists them for `name`
    assert len(lines) == (9 if logged else 0)


def test_narrowing_log_larger_than_a_chunk_is_complete_and_in_order():
    count = 30_000  # about 15,000 kept parents per value index: far beyond 64 KiB
    proc = run_python(LOG_PROGRAM.format(count=count, before=""))
    assert proc.returncode == 0, proc.stderr[-2000:]
    kept = count // 2
    assert proc.stdout.strip() == str(kept)
    lines = log_lines(proc.stderr)
    groups = []
    for line in lines:
        address, _, parent = line.partition(" Keeping children of parent id ")
        if not groups or groups[-1][0] != address:
            groups.append((address, []))
        groups[-1][1].append(int(parent))
    # one unbroken run per value index, each listing its parents ascending
    assert len({a for a, _ in groups}) == len(groups)
    sizes = sorted(len(p) for _, p in groups)
    assert sizes.count(kept) == 2  # n and kid, in the outer engine
    for _, parents in groups:
        assert parents == sorted(set(parents))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "set_narrowing_log() missing 1 required positional argument: 'enabled'"),
        ((True, False), {}, "set_narrowing_log() takes 1 positional argument but 2 were given"),
        ((), {"on": True}, "set_narrowing_log() got an unexpected keyword argument 'on'"),
        ((1,), {}, "argument 'enabled': 'int' object cannot be converted to 'PyBool'"),
        ((None,), {}, "argument 'enabled': 'NoneType' object cannot be converted to 'PyBool'"),
    ],
)
def test_set_narrowing_log_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Kavrel.set_narrowing_log(*args, **kwargs)
    assert str(info.value) == message


def test_set_narrowing_log_is_not_exported_by_star_import():
    assert "set_narrowing_log" not in Kavrel.__all__
    assert Kavrel.set_narrowing_log.__text_signature__ == "(enabled)"


def test_assignments_go_on_while_the_narrowing_log_waits_for_a_full_pipe():
    """Standard error is a pipe nobody reads while one thread narrows (its log is
    far larger than the pipe's buffer); another thread's assignments and
    queries must still finish."""
    code = textwrap.dedent(
        r"""
        import sys, threading, time
        from Kavrel import Index, Indexable, PyQueryExpr as Q
        class Obj(Indexable):
            pass
        kid = Obj(name="k")
        objs = [Obj(n=1, kid=kid) for i in range(20_000)]
        idx = Index()
        idx.add_object_many(objs)
        other = Obj(n=0)
        idx.add_object(other)
        narrowing = threading.Thread(target=idx.reduce, kwargs={"n": 1}, daemon=True)
        narrowing.start()
        time.sleep(0.5)
        for i in range(100):
            other.n = i
        assert idx.reduced_query(Q.eq("n", 99)).collect() in ([other], [])
        print("assigned", flush=True)
        sys.stdin.readline()
        # The parent now drains standard error; the whole log must arrive before exit.
        narrowing.join(300)
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()))
    reader.start()
    reader.join(120)
    try:
        assert line and line[0] == b"assigned\n", (
            "the assigning thread waited for the narrowing log's write")
    finally:
        proc.stdin.close()
        proc.kill() if not line else None
        err = proc.stderr.read()
        proc.wait(60)
    assert proc.returncode == 0, err[-2000:]
    assert len(err.splitlines()) >= 20_000


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_narrowing_log_does_not_hold_its_text_in_memory():
    """200,000 kept objects in three value indexes make 600,000 lines (about
    25 MB of text); the narrowing's peak memory with the log on stays within a
    few megabytes of the same narrowing with the log off. (The narrowing's own
    scratch memory is the same either way, and whether it reuses pages the
    build left resident depends on the allocator, so only the difference tells
    what the log holds.)"""
    code = r"""
import os, sys
import Kavrel
from Kavrel import Index, Indexable
class Obj(Indexable):
    pass
objs = [Obj(a=i, b=i, c=1) for i in range(200_000)]
idx = Index()
idx.add_object_many(objs)
Kavrel.set_narrowing_log(LOG)
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 2)
def peak():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) * 1024
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak to the current size
start = rss()
idx.reduce(c=1)
print("peak growth", peak() - start)
"""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("resident memory is not meaningful under a sanitizer")
    growth = {}
    for log in (True, False):
        out = run_child(f"LOG = {log}\n" + code, timeout=300)
        growth[log] = int(out.split("peak growth")[1].split()[0])
    assert growth[True] - growth[False] < 6 * 2**20, {k: v / 2**20 for k, v in growth.items()}


# ---------------------------------------------------------- garbage collection

def make_index_cycle():
    idx = Index()
    a = Obj(f=1)
    a.home = idx
    idx.add_object(a)
    return a


def make_view_cycle():
    idx = Index()
    a = Obj(f=1)
    idx.add_object(a)
    a.view = idx.reduced(f=1).reduced_query(Q.eq("f", 1))
    return a


def make_rebase_and_union_cycle():
    idx = Index()
    a = Obj(f=1)
    idx.add_object(a)
    merged = Index()
    merged.union_with(idx)
    a.indexes = [idx.reduced().rebase(), merged]
    return a


def make_query_cycle():
    a = Obj(f=1)
    a.q = Q.eq("f", a)
    return a


def make_combined_query_cycle():
    a = Obj(f=1)
    a.q = Q.or_(Q.and_(Q.in_("g", [1, a]), Q.gt("f", 0)), Q.not_(Q.eq("h", [a])))
    return a


def make_operator_query_cycle():
    a = Obj(f=1)
    a.q = (Q.in_("g", [1, a]) & Q.gt("f", 0) & Q.eq("k", a)) | ~Q.eq("h", [a])
    return a


def make_query_through_a_list():
    holder = []
    q = Q.eq("f", holder)
    holder.append(q)
    a = Obj(f=1)
    holder.append(a)
    return a


@pytest.mark.parametrize(
    "make",
    [make_index_cycle, make_view_cycle, make_rebase_and_union_cycle, make_query_cycle,
     make_combined_query_cycle, make_operator_query_cycle, make_query_through_a_list],
)
def test_cycles_through_indexes_views_and_queries_are_collected(make):
    gc.collect()
    ref = weakref.ref(make())
    gc.collect()
    assert ref() is None


def reported(obj):
    """How many times tracked objects other than frames report `obj` to the
    collector (a frame reports its locals, which these checks count apart)."""
    n = 0
    for o in gc.get_objects():
        if isinstance(o, types.FrameType):
            continue
        for r in gc.get_referents(o):
            if r is obj:
                n += 1
    return n


def shared_world():
    """One object held by three stores (an index, a union and a rebase), a
    parent's attribute, a view, and query leaves shared by combined queries."""
    x = Obj(f=1)
    parent = Obj(kid=x)
    first = Index()
    first.add_object_many([x, parent])
    second = Index()
    second.union_with(first)
    leaf = Q.eq("g", x)
    return {
        "x": x, "parent": parent, "first": first, "second": second,
        "third": first.reduced().rebase(), "view": first.reduced(f=1), "leaf": leaf,
        "combined": Q.and_(leaf, Q.not_(leaf), Q.in_("h", [x, x])),
    }


def test_no_reference_is_reported_more_often_than_it_is_held():
    """Reporting a shared reference twice makes the collector free objects that
    are still in use: every report must stand for a reference of its own."""
    held = shared_world()
    gc.collect()
    for name in ("x", "first", "leaf", "parent"):
        obj = held[name]
        # held by tracked containers, plus `obj` and getrefcount's argument
        assert reported(obj) <= sys.getrefcount(obj) - 2, name
    # at least once by each of the three stores, the eq leaf and the in_ leaf
    assert reported(held["x"]) >= 5


def test_live_objects_survive_collection_through_views_and_queries():
    idx = Index()
    a = Obj(f=1)
    idx.add_object(a)
    view = idx.reduced(f=1)
    q = Q.and_(Q.eq("f", 1), Q.not_(Q.eq("g", Obj(g=2))))
    del idx, a
    gc.collect()
    assert [o.f for o in view.collect()] == [1]
    (a,) = view.collect()
    a.f = 2  # the view's engine stays alive and current
    assert view.reduced(f=2).collect() == [a]
    assert "Eq" in repr(q)


def test_collection_during_concurrent_adds_and_narrowing_finalizes_no_live_object():
    """One thread adds, merges and narrows while another collects: objects that
    stay reachable from `alive` must never be finalized."""
    finalized = []

    class Tracked(Indexable):
        def __del__(self):
            finalized.append(self.n)

    alive = [Tracked(n=i) for i in range(2000)]
    refs = [weakref.ref(o) for o in alive]
    stop = threading.Event()
    errors = []

    def churn():
        try:
            k = 0
            while not stop.is_set():
                k += 1
                idx = Index()
                idx.add_object_many(alive)
                idx.add_object(Obj(home=idx))  # garbage once idx goes
                merged = Index()
                merged.union_with(idx)
                view = merged.reduced()
                idx.reduce(n=k % 2000)
                loop = Obj(i=view)
                loop.me = loop
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for _ in range(40):
            garbage = [Obj(me=None) for _ in range(200)]
            for g in garbage:
                g.me = g
            del garbage
            gc.collect()
    finally:
        stop.set()
        worker.join()
    assert not errors, errors
    assert finalized == []
    assert all(r() is not None for r in refs)


# ------------------------------------------------- releases after engine work

def drop_by_reduce(idx, ref):
    idx.reduce(n=2)


def drop_by_remove(idx, ref):
    idx.remove_object(ref())


def drop_nested_by_reduce(idx, ref):
    # The object is held by a nested engine (as the parent's value) and by the
    # parent; narrowing the parent away lets go of both.
    idx.reduce(n=2)


@pytest.mark.parametrize(
    "drop, nested",
    [(drop_by_reduce, False), (drop_by_remove, False), (drop_nested_by_reduce, True)],
    ids=["reduce", "remove_object", "nested_reduce"],
)
def test_objects_an_engine_lets_go_are_released_when_the_call_returns(drop, nested):
    """Engine work drops references without the GIL; they are released by the
    time the call returns, not at some later call into the module."""
    idx = Index()
    obj = Obj(n=1)
    ref = weakref.ref(obj)
    idx.add_object(Obj(n=1, kid=obj) if nested else obj)
    del obj
    drop(idx, ref)
    assert ref() is None
