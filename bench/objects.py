"""What an Indexable costs next to a plain class and a __slots__ class.

Per operation on N objects (default 100,000) with three attributes (int, str,
float), best of 5 with the garbage collector paused, plus resident memory per
object with 7 attributes, the collector's cost over many live objects, two
threads assigning at once and two threads querying at once (long queries and
short lookups). Every figure of one
table comes from the same run; memory is measured in a fresh process per class.
Single-thread times are the thread's CPU time, so a machine shared with other
work still gives comparable ratios; the two-thread figures are wall-clock time.
Prints a Markdown table.

    python bench/objects.py [N]
"""

import gc
import hashlib
import itertools
import json
import os
import platform
import subprocess
import sys
import textwrap
import threading
import time

from Kavrel import Index, Indexable
from Kavrel import PyQueryExpr as Q

REPEAT = 5
# The two-thread row is wall-clock time: more rounds, each of several passes,
# with one-thread and two-thread runs interleaved so that a change in the
# machine's load falls on both.
THREAD_ROUNDS = 11
THREAD_PASSES = 3


class Plain:
    def __init__(self, a, b, c):
        self.a = a
        self.b = b
        self.c = c


class Slots:
    __slots__ = ("a", "b", "c")

    def __init__(self, a, b, c):
        self.a = a
        self.b = b
        self.c = c


class Kav(Indexable):
    pass


def best(fn, n):
    """Best per-operation time in ns over REPEAT runs of fn (which does n ops)."""
    times = []
    for _ in range(REPEAT):
        gc.disable()
        try:
            t = time.thread_time_ns()
            fn()
            times.append(time.thread_time_ns() - t)
        finally:
            gc.enable()
    return min(times) / n


def make(cls, n):
    return [cls(a=i, b="name%d" % (i % 100), c=i * 0.5) for i in range(n)]


def timings(cls, n):
    names = ["name%d" % (i % 100) for i in range(n)]
    out = {}
    def create():
        for i in range(n):
            cls(a=i, b=names[i], c=0.5)

    out["create"] = best(create, n)
    objs = make(cls, n)

    def read_int():
        for o in objs:
            o.a

    def read_str():
        for o in objs:
            o.b

    # Every run assigns values the objects do not hold yet: an index has
    # nothing to change for a value equal to the one it holds.
    runs = itertools.count(1)

    def assign():
        k = next(runs)
        for i, o in enumerate(objs):
            o.a = i + k

    out["read_int"] = best(read_int, n)
    out["read_str"] = best(read_str, n)
    out["assign"] = best(assign, n)
    if cls is Kav:
        idx = Index()
        idx.add_object_many(objs)
        out["assign_indexed"] = best(assign, n)
        out["two_threads"] = two_threads(objs)
        out["two_threads_querying"] = two_threads_querying(idx, n)
        out["two_threads_looking_up"] = two_threads_looking_up(idx, n)
        del idx
    else:
        out["assign_indexed"] = out["assign"]
        out["two_threads"] = two_threads(objs)
    # The collector over n live objects (each holding a list, so the plain
    # objects are tracked too).
    live = [cls(a=i, b=[i], c=0.5) for i in range(n)]
    gc.collect()
    t = time.thread_time_ns()
    for _ in range(3):
        gc.collect()
    out["gc"] = (time.thread_time_ns() - t) / 3 / n
    del live
    # Creation with the collector running, as in a program that builds its graph.
    gc.collect()
    t = time.thread_time_ns()
    made = make(cls, 2 * n)
    out["create_gc"] = (time.thread_time_ns() - t) / (2 * n)
    del made
    return out


def two_threads(objs):
    """Throughput of two threads assigning to different indexed objects, as a
    multiple of one thread doing all the assignments."""
    half = len(objs) // 2

    def work(part):
        for k in range(THREAD_PASSES):
            for i, o in enumerate(part):
                o.a = i + k

    return thread_scaling(work, [objs[:half], objs[half:]])


def two_threads_querying(idx, n):
    """Throughput of two threads querying one index, as a multiple of one
    thread running all the queries (the evaluation runs without the GIL)."""
    queries = [Q.and_(Q.gt("a", n * k // 20), Q.starts_with("b", "name%d" % k))
               for k in range(1, 10)]

    # Ten times the passes of the other rows: a pass of these queries is a few
    # milliseconds, within the noise of starting two threads.
    def work(part):
        for _ in range(10 * THREAD_PASSES):
            for q in part:
                len(idx.reduced_query(q))

    return thread_scaling(work, [queries, queries])


def two_threads_looking_up(idx, n):
    """The same ratio for lookups of a value one object holds (a microsecond or
    two each, answered without giving up the GIL)."""
    values = list(range(0, n, 5))

    def work(part):
        for _ in range(THREAD_PASSES):
            for v in part:
                idx.get_by_attribute(a=v)

    return thread_scaling(work, [values, values])


def two_threads_hashing():
    """The same ratio for work that needs no GIL at all (hashlib hashes a large
    buffer with the GIL released): what this machine's cores allow."""
    data = b"x" * (1 << 20)

    def work(count):
        for _ in range(count):
            hashlib.sha256(data).digest()

    return thread_scaling(work, [THREAD_PASSES * 5, THREAD_PASSES * 5])


def thread_scaling(work, parts):
    """Wall-clock time of one thread doing work(p) for both parts over that of
    two threads doing one part each."""

    def one():
        t = time.perf_counter()
        work(parts[0])
        work(parts[1])
        return time.perf_counter() - t

    def two():
        barrier = threading.Barrier(3)

        def run(p):
            barrier.wait()
            work(p)

        threads = [threading.Thread(target=run, args=(p,)) for p in parts]
        for th in threads:
            th.start()
        barrier.wait()
        t = time.perf_counter()
        for th in threads:
            th.join()
        return time.perf_counter() - t

    gc.disable()
    try:
        singles, doubles = [], []
        for _ in range(THREAD_ROUNDS):
            singles.append(one())
            doubles.append(two())
        single, double = min(singles), min(doubles)
    finally:
        gc.enable()
    return single / double


MEMORY_CHILD = textwrap.dedent(
    """
    import gc, json, sys
    kind, n = sys.argv[1], int(sys.argv[2])
    from Kavrel import Indexable
    class Kav(Indexable):
        pass
    class Plain:
        def __init__(self, a, b, c, d, e, f, g):
            self.a = a
            self.b = b
            self.c = c
            self.d = d
            self.e = e
            self.f = f
            self.g = g
    class Slots:
        __slots__ = ("a", "b", "c", "d", "e", "f", "g")
        def __init__(self, a, b, c, d, e, f, g):
            self.a = a
            self.b = b
            self.c = c
            self.d = d
            self.e = e
            self.f = f
            self.g = g
    cls = {"kavrel": Kav, "plain": Plain, "slots": Slots}[kind]
    values = dict(a=12345, b="shared text", c=2.5, d=True, e=(1, 2), f=-7, g="x")
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    # One object first, so per-class setup (free lists, interned names) is paid.
    keep = [cls(**values)]
    gc.collect()
    before = rss()
    keep += [cls(**values) for _ in range(n)]
    after = rss()
    print(json.dumps((after - before) / n))
    """
)


def memory(kind, n):
    env = os.environ.copy()
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, kind, str(n)], capture_output=True,
                         text=True, check=True, env=env)
    return json.loads(out.stdout)


ROWS = [
    ("create", "create an object (3 keyword attributes)", "ns"),
    ("read_int", "read an int attribute", "ns"),
    ("read_str", "read a str attribute", "ns"),
    ("assign", "assign a new int (object in no index)", "ns"),
    ("assign_indexed", "assign a new int (object in one index)", "ns"),
    ("memory", "resident memory per object, 7 attributes", "B"),
    ("gc", "full collection, per live object", "ns"),
    ("create_gc", "create 2N objects with the collector running", "ns"),
]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    results = {}
    for name, cls in (("kavrel", Kav), ("plain", Plain), ("slots", Slots)):
        results[name] = timings(cls, n)
        results[name]["memory"] = memory(name, n)
    print(f"Objects: N = {n:,}, best of {REPEAT}, collector paused unless stated; "
          f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs")
    print()
    print("| operation | Kavrel | plain class | `__slots__` class | Kavrel / plain | Kavrel / slots |")
    print("|---|---:|---:|---:|---:|---:|")
    for key, label, unit in ROWS:
        k, p, s = (results[c][key] for c in ("kavrel", "plain", "slots"))
        print(f"| {label} | {k:,.0f} {unit} | {p:,.0f} {unit} | {s:,.0f} {unit} | "
              f"{k / p:.2f}x | {k / s:.2f}x |")
    print()
    k, p, s = (results[c]["two_threads"] for c in ("kavrel", "plain", "slots"))
    print(f"Two threads assigning to different objects (Kavrel's in one index), throughput as a "
          f"multiple of one thread doing all the assignments (wall-clock time): Kavrel {k:.2f}x, "
          f"plain class {p:.2f}x, `__slots__` class {s:.2f}x.")
    print()
    print(f"Two threads querying one index (range and prefix, counted), throughput as a multiple "
          f"of one thread running all the queries: Kavrel "
          f"{results['kavrel']['two_threads_querying']:.2f}x (two threads hashing with the GIL "
          f"released, the most this machine gives: {two_threads_hashing():.2f}x).")
    print()
    print(f"Two threads looking objects up by a value one object holds (`get_by_attribute`, a "
          f"microsecond or two each, answered with the GIL held), the same ratio: Kavrel "
          f"{results['kavrel']['two_threads_looking_up']:.2f}x.")


if __name__ == "__main__":
    main()
