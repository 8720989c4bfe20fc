"""Ordering, top-k and aggregates from the index against Python over the objects.

Each row times one Kavrel call and what a user writes without it, over the same
objects in one process, checks that both give the same answer, and prints the
median times and their ratio. Rows:

- sorted_by(price, limit=10) over the whole index, against heapq.nsmallest;
- a full sorted_by of a view of about 100,000 matches, against
  sorted(view.collect(), key=attrgetter("price"));
- count_by of a 5-value attribute over the whole index, against Counter;
- min and max of a numeric attribute, against min()/max() over the objects.

    python bench/ordering_bench.py              # 2,000,000 objects
    python bench/ordering_bench.py -n 200000 --repeat 9
"""

import argparse
import gc
import heapq
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from collections import Counter
from operator import attrgetter

from Kavrel import Index, Indexable, PyQueryExpr as Q

TYPES = ["a", "b", "c", "d", "e"]


class Item(Indexable):
    pass


def timed(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", type=int, default=2_000_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    n = args.n
    objs = [
        Item(price=round(rng.uniform(0, 1000), 2), type=rng.choice(TYPES),
             size=rng.randint(1, 100))
        for _ in range(n)
    ]
    idx = Index()
    idx.add_object_many(objs)
    gc.collect()
    gc.freeze()
    # About 100,000 matches at 2M objects (sizes 1..5 of 100).
    view = idx.reduced_query(Q.le("size", max(1, round(100 * 100_000 / n))))
    rows = []
    price = attrgetter("price")

    def row(name, target, ours, theirs, same):
        t_ours, r_ours = timed(ours, args.repeat)
        t_theirs, r_theirs = timed(theirs, max(1, min(args.repeat, 3)))
        if not same(r_ours, r_theirs):
            sys.exit(f"{name}: answers differ")
        rows.append((name, target, t_ours, t_theirs))

    def same_order(a, b):
        return [price(o) for o in a] == [price(o) for o in b]

    row("sorted_by(price, limit=10), whole index", "< 50 µs",
        lambda: idx.sorted_by("price", limit=10),
        lambda: heapq.nsmallest(10, objs, key=price), same_order)
    row("sorted_by(price, reverse=True, limit=10)", "< 50 µs",
        lambda: idx.sorted_by("price", reverse=True, limit=10),
        lambda: heapq.nlargest(10, objs, key=price), same_order)
    row(f"sorted_by(price) of a view of {len(view):,}", "≤ Python",
        lambda: view.sorted_by("price"),
        lambda: sorted(view.collect(), key=price), same_order)
    row("count_by(type), 5 values", "< 1 ms",
        lambda: idx.count_by("type"),
        lambda: Counter(o.type for o in objs), lambda a, b: a == b)
    row("min(price)", "< 10 µs", lambda: idx.min("price"),
        lambda: min(o.price for o in objs), lambda a, b: a == b)
    row("max(price)", "< 10 µs", lambda: idx.max("price"),
        lambda: max(o.price for o in objs), lambda a, b: a == b)
    row(f"min(price) of a view of {len(view):,}", "",
        lambda: view.min("price"), lambda: min(o.price for o in view),
        lambda a, b: a == b)

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout
    print(f"{n:,} objects; {platform.processor() or platform.machine()}, "
          f"{os.cpu_count()} cores; Python {platform.python_version()}; commit {commit.strip()}; "
          f"median of {args.repeat}")
    print()
    print("| workload | target | Kavrel | Python over the objects | Python / Kavrel |")
    print("| --- | --- | ---: | ---: | ---: |")
    for name, target, ours, theirs in rows:
        print(f"| {name} | {target} | {fmt(ours)} | {fmt(theirs)} | {theirs / ours:.1f}× |")


if __name__ == "__main__":
    main()
