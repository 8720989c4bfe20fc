"""Threads and one index: stalls, scaling with the number of threads, and Ctrl-C.

Over N indexed objects (default 1,000,000; size int 1-100, type/color/shape short
strings, price float), in one process:

1. Stalls. A ticker thread sleeps 0.5 ms in a loop and records the largest gap between
   two of its wake-ups: a thread that holds the GIL (or waits for a lock with it held)
   shows as a large gap. Measured: `o.price = x` alone, 300 times (1 ms apart); the same
   while another thread counts `reduced_query(Q.gt("price", -1.0))` (every object) in a
   loop; `o.tags = list(range(1_000_000))` on an indexed object, and `o.tags = []` after
   it; one assignment while 4 threads run `add_object_many` of pre-built 200,000-object
   batches into fresh indexes back to back. The last case runs in a child process under
   a watchdog (`--watchdog`, default 10 s), so an assignment that never returns prints
   "did not finish within N s" instead of hanging the run.
2. Scaling. 1, 2, 4 and 8 threads, each doing the same amount of work, wall-clock
   throughput as a multiple of one thread's (best of `--rounds`): counted ranges,
   short 4-attribute equalities, assignments to different objects, `add_object_many`
   into one shared index and into separate indexes, and sha256 of 1 MiB buffers (which
   runs without the GIL: what the machine's cores allow).
3. SIGINT. `os.kill(os.getpid(), signal.SIGINT)` from a timer thread 100 ms into an
   `add_object_many` of the N objects into an index holding 1,000: when the
   KeyboardInterrupt arrives, whether the add had returned, and the length of the index
   before and after.

Prints one markdown table per section.

    python bench/threads.py              # 1,000,000 objects
    python bench/threads.py -n 200000    # smaller
    python bench/threads.py --sections 1,3
"""

import argparse
import gc
import hashlib
import json
import os
import platform
import queue
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

from Kavrel import Index, Indexable, PyQueryExpr as Q

TYPES = ["a", "b", "c", "d", "e"]
COLORS = ["red", "green", "blue", "black", "white", "pink", "gray", "cyan"]
SHAPES = ["circle", "square", "star", "hex"]
TICK = 0.0005
THREADS = (1, 2, 4, 8)


class Item(Indexable):
    pass


def make(n, seed):
    rng = random.Random(seed)
    return [Item(size=rng.randint(1, 100), type=rng.choice(TYPES), color=rng.choice(COLORS),
                 shape=rng.choice(SHAPES), price=round(rng.uniform(0, 1000), 2))
            for _ in range(n)]


def fmt_time(s):
    if s is None:
        return "-"
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} µs"


def machine_line(n):
    return (f"{n:,} indexed objects; Python {platform.python_version()}, {platform.machine()}, "
            f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")


class Ticker:
    """A thread that sleeps TICK in a loop and keeps the largest gap between two
    wake-ups since the last reset()."""

    def __init__(self):
        self.epoch = 0
        self.result = (0, 0.0)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        epoch, last, largest = -1, time.perf_counter(), 0.0
        while self.running:
            time.sleep(TICK)
            now = time.perf_counter()
            if self.epoch != epoch:
                epoch, largest = self.epoch, 0.0
            else:
                largest = max(largest, now - last)
            last = now
            self.result = (epoch, largest)

    def reset(self):
        self.epoch += 1
        while self.result[0] != self.epoch:  # the ticker has seen the reset
            time.sleep(TICK)

    def largest(self):
        """The largest gap since reset(), once the ticker has woken up again (so a
        gap still open when the measurement ends counts)."""
        time.sleep(4 * TICK)
        return self.result[1]

    def stop(self):
        self.running = False
        self.thread.join()


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def assignments(objs, count, rng):
    """count assignments of fresh prices to random objects, 1 ms apart; their times."""
    times = []
    for _ in range(count):
        o = objs[rng.randrange(len(objs))]
        v = rng.uniform(2000, 3000)  # a value no object holds yet
        t = time.perf_counter()
        o.price = v
        times.append(time.perf_counter() - t)
        time.sleep(0.001)
    return times


# --- 1. stalls ---------------------------------------------------------------------

def stalls(objs, idx, args):
    rng = random.Random(7)
    ticker = Ticker()
    rows = []

    ticker.reset()
    time.sleep(0.3)
    rows.append(("ticker alone, 0.3 s", None, None, None, ticker.largest(), ""))

    ticker.reset()
    times = assignments(objs, args.assignments, rng)
    rows.append((f"(a) `o.price = x` alone, {args.assignments} times",
                 statistics.median(times), percentile(times, 99), max(times), ticker.largest(), ""))

    stop = threading.Event()
    query_times = []

    def querying():
        while not stop.is_set():
            t = time.perf_counter()
            len(idx.reduced_query(Q.gt("price", -1.0)))
            query_times.append(time.perf_counter() - t)

    th = threading.Thread(target=querying)
    th.start()
    time.sleep(0.05)
    ticker.reset()
    times = assignments(objs, args.assignments, rng)
    gap = ticker.largest()
    stop.set()
    th.join()
    rows.append((f"(b) `o.price = x`, {args.assignments} times, while a thread counts "
                 "`gt(\"price\", -1.0)` in a loop",
                 statistics.median(times), percentile(times, 99), max(times), gap,
                 f"{len(query_times):,} queries, median {fmt_time(statistics.median(query_times))}"))

    big = list(range(1_000_000))
    o = objs[len(objs) // 2]
    ticker.reset()
    t = time.perf_counter()
    o.tags = big
    dt = time.perf_counter() - t
    rows.append(("(c) `o.tags = list(range(1_000_000))`", dt, None, None, ticker.largest(), ""))
    ticker.reset()
    t = time.perf_counter()
    o.tags = []
    dt = time.perf_counter() - t
    rows.append(("(c) `o.tags = []` after it", dt, None, None, ticker.largest(), ""))
    del big
    ticker.stop()

    for target in ("index", "batch"):
        label = ("(d) `o.price = x` on an object of the index" if target == "index" else
                 "(d) `o.price = x` on an object of a batch being added")
        label += f", while 4 threads run `add_object_many` of {args.batch_d:,}-object batches"
        res, failure = run_child(target, args)
        if failure:
            rows.append((label, None, None, None, None, failure))
        else:
            rows.append((label, res["assign"], None, None, res["gap"],
                         f"{res['adds']} batches added meanwhile"))

    print("## Stalls")
    print()
    print(f"Ticker: sleeps {TICK * 1e3:.1f} ms in a loop, largest gap between wake-ups.")
    print()
    print("| case | median | p99 | max | ticker's largest gap | notes |")
    print("|---|---:|---:|---:|---:|---|")
    for label, med, p99, mx, gap, note in rows:
        print(f"| {label} | {fmt_time(med)} | {fmt_time(p99)} | {fmt_time(mx)} "
              f"| {fmt_time(gap)} | {note} |")
    print(flush=True)


def child_d(target, args):
    """Case (d) in a child process: prints "assigning" just before the assignment and
    a JSON line after it."""
    objs = make(args.n, 1)
    idx = Index()
    idx.add_object_many(objs)
    batches = [make(args.batch_d, 100 + k) for k in range(4)]
    o = objs[len(objs) // 3] if target == "index" else batches[0][len(batches[0]) // 2]
    stop = threading.Event()
    adds = [0] * 4
    barrier = threading.Barrier(5)

    def adding(k):
        barrier.wait()
        while not stop.is_set():
            fresh = Index()
            fresh.add_object_many(batches[k])
            adds[k] += 1

    threads = [threading.Thread(target=adding, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    ticker = Ticker()
    ticker.reset()
    barrier.wait()
    time.sleep(0.2)
    print("assigning", flush=True)
    t = time.perf_counter()
    o.price = 5000.0
    dt = time.perf_counter() - t
    gap = ticker.largest()
    stop.set()
    for th in threads:
        th.join()
    ticker.stop()
    print(json.dumps({"assign": dt, "gap": gap, "adds": sum(adds)}), flush=True)


def run_child(target, args):
    proc = subprocess.Popen([sys.executable, __file__, "--child", target, "-n", str(args.n),
                             "--batch-d", str(args.batch_d)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def reading():
        for line in proc.stdout:
            lines.put(line.strip())
        lines.put(None)

    threading.Thread(target=reading, daemon=True).start()
    try:
        line = lines.get(timeout=300)  # building the index and the batches
        if line != "assigning":
            raise SystemExit(f"child {target} failed:\n{proc.stderr.read()[-3000:]}")
        try:
            line = lines.get(timeout=args.watchdog)
        except queue.Empty:
            return None, f"did not finish within {args.watchdog:.0f} s"
        if not line:
            raise SystemExit(f"child {target} failed:\n{proc.stderr.read()[-3000:]}")
        return json.loads(line), None
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


# --- 2. scaling --------------------------------------------------------------------

def scaling(objs, idx, args):
    rng = random.Random(11)
    n = len(objs)
    per_assign = max(1, min(100_000, n // max(THREADS)))
    batches = [make(args.batch, 200 + k) for k in range(max(THREADS))]
    data = b"x" * (1 << 20)

    def ranges(k):
        r = random.Random(k)
        qs = [Q.bt("price", lo, lo + 100.0) for lo in (r.uniform(0, 900) for _ in range(50))]
        return lambda: [len(idx.reduced_query(q)) for q in qs]

    def equalities(k):
        r = random.Random(k)
        qs = [Q.and_(Q.eq("size", r.randint(1, 100)), Q.eq("type", r.choice(TYPES)),
                     Q.eq("color", r.choice(COLORS)), Q.eq("shape", r.choice(SHAPES)))
              for _ in range(2000)]
        return lambda: [len(idx.reduced_query(q)) for q in qs]

    rounds = iter(range(1, 1 << 30))

    def assigning(k):
        mine = objs[k * per_assign:(k + 1) * per_assign]
        base = 10_000.0 * next(rounds)  # values the objects do not hold yet

        def work():
            for i, o in enumerate(mine):
                o.price = base + i
        return work

    shared = {}

    def adding_shared(k):
        return lambda: shared["index"].add_object_many(batches[k])

    def adding_separate(k):
        fresh = Index()
        shared.setdefault("separate", []).append(fresh)
        return lambda: fresh.add_object_many(batches[k])

    def hashing(k):
        return lambda: [hashlib.sha256(data).digest() for _ in range(20)]

    workloads = [
        ("counted ranges `len(reduced_query(bt(\"price\", lo, lo + 100)))` (10% of objects)",
         ranges, 50, "queries"),
        ("4-attribute equalities (size, type, color, shape; about "
         f"{n // 16000:,} hits)", equalities, 2000, "queries"),
        ("`o.price = x`, each thread its own objects", assigning, per_assign, "assignments"),
        (f"`add_object_many` of {args.batch:,} objects into one shared index",
         adding_shared, args.batch, "objects"),
        (f"`add_object_many` of {args.batch:,} objects, each thread its own index",
         adding_separate, args.batch, "objects"),
        ("sha256 of 1 MiB (no GIL; what the cores allow)", hashing, 20, "hashes"),
    ]

    def once(make_work, count):
        shared["index"] = Index()
        shared["separate"] = []
        works = [make_work(k) for k in range(count)]
        barrier = threading.Barrier(count + 1)

        def run(w):
            barrier.wait()
            w()

        threads = [threading.Thread(target=run, args=(w,)) for w in works]
        for th in threads:
            th.start()
        gc.disable()
        try:
            barrier.wait()
            t = time.perf_counter()
            for th in threads:
                th.join()
            dt = time.perf_counter() - t
        finally:
            gc.enable()
        shared.clear()  # dropping the indexes is not timed
        return dt

    print("## Scaling")
    print()
    print(f"Every thread does the same work; wall-clock throughput, best of {args.rounds}, "
          "as a multiple of one thread's.")
    print()
    print("| workload | per thread | 1 thread | " + " | ".join(f"{t} threads" for t in THREADS[1:])
          + " |")
    print("|---|---:|---:|" + "---:|" * (len(THREADS) - 1))
    for label, make_work, per_thread, unit in workloads:
        rate = {}
        for count in THREADS:
            best = min(once(make_work, count) for _ in range(args.rounds))
            rate[count] = count * per_thread / best
        cells = [label, f"{per_thread:,} {unit}", f"{rate[1]:,.0f} {unit}/s"]
        cells += [f"{rate[c] / rate[1]:.2f}x" for c in THREADS[1:]]
        print("| " + " | ".join(cells) + " |", flush=True)
    print()


# --- 3. SIGINT ---------------------------------------------------------------------

def interrupt(objs, args):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    first = make(1_000, 300)
    reference = Index()
    t = time.perf_counter()
    reference.add_object_many(objs)
    add_time = time.perf_counter() - t
    del reference

    idx = Index()
    idx.add_object_many(first)
    before = len(idx)
    sent = {}

    def fire():
        sent["at"] = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.1, fire)
    returned = caught = None
    start = time.perf_counter()
    try:
        timer.start()
        idx.add_object_many(objs)
        returned = time.perf_counter()
        deadline = returned + 5
        while time.perf_counter() < deadline:  # the interrupt arrives here at the latest
            time.sleep(0.001)
    except KeyboardInterrupt:
        caught = time.perf_counter()
    timer.join()
    after = len(idx)
    counted = len(idx.reduced_query(Q.gt("price", -1.0)))

    if caught is None:
        what = "no KeyboardInterrupt within 5 s of the add returning"
    elif returned is not None and returned < sent["at"]:
        what = "the add returned before the signal was sent (use a larger -n)"
    elif after == before:
        what = "the add was interrupted before it committed: the index is unchanged"
    elif after == before + len(objs):
        what = ("the add ran to the end and committed; the KeyboardInterrupt arrived " +
                ("as it returned" if returned is None else
                 f"{fmt_time(caught - returned)} after it returned"))
    else:
        what = f"the index changed by {after - before:+,} objects (a partial add)"
    print("## SIGINT during `add_object_many`")
    print()
    print(f"`os.kill(os.getpid(), signal.SIGINT)` from a timer thread 100 ms into "
          f"`add_object_many` of {len(objs):,} objects into an index of {before:,}.")
    print()
    print("| uninterrupted add | signal sent after | KeyboardInterrupt after the signal "
          "| len before | len after | `gt(\"price\", -1.0)` counts | what happened |")
    print("|---:|---:|---:|---:|---:|---:|---|")
    print(f"| {fmt_time(add_time)} | {fmt_time(sent['at'] - start)} "
          f"| {fmt_time(caught - sent['at']) if caught else '-'} | {before:,} | {after:,} "
          f"| {counted:,} | {what} |")
    print(flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=1_000_000, help="indexed objects")
    ap.add_argument("--sections", default="1,2,3")
    ap.add_argument("--assignments", type=int, default=300)
    ap.add_argument("--batch-d", type=int, default=200_000,
                    help="objects per batch the 4 adding threads of stall case (d) add")
    ap.add_argument("--batch", type=int, default=100_000,
                    help="objects per thread of the add_object_many scaling rows")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--watchdog", type=float, default=10,
                    help="seconds the assignment of stall case (d) may take")
    ap.add_argument("--child")
    args = ap.parse_args()
    if args.child:
        child_d(args.child, args)
        return
    sections = set(args.sections.split(","))
    print("Threads: " + machine_line(args.n))
    print()
    t = time.perf_counter()
    objs = make(args.n, 1)
    idx = Index()
    idx.add_object_many(objs)
    print(f"Built in {time.perf_counter() - t:.1f} s.")
    print(flush=True)
    if "1" in sections:
        stalls(objs, idx, args)
    if "2" in sections:
        scaling(objs, idx, args)
    if "3" in sections:
        interrupt(objs, args)


if __name__ == "__main__":
    main()
