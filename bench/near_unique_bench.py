"""What near-unique values cost to add and to assign.

Objects with one attribute whose values are almost all distinct: `name` (a 6-12
letter string) or `price` (a float). Per kind, in a fresh process each:

- add: CPU time per object of one `add_object_many` of N new objects;
- assign: CPU time per assignment of one pass of N fresh values to random
  objects already in the index;
- memory: resident growth per object over `add_object_many`, after a collection
  (the objects exist before, so this is the index alone), with the C heap's
  free pages given back first (malloc_trim), so temporaries freed by the add
  do not count.

Times are the process's CPU time, so a machine shared with other work still
gives comparable figures; best of --repeat passes (each on fresh values).
Prints a markdown table. To compare two builds in one sitting, run it with
each build on PYTHONPATH in turn (--label names the column).

    python bench/near_unique_bench.py [-n 200000] [--repeat 3] [--label now]
"""

import argparse
import ctypes
import gc
import json
import os
import random
import string
import subprocess
import sys
import time

KINDS = ("name", "price")


def child(kind, n, repeat):
    from Kavrel import Index, Indexable

    class Item(Indexable):
        pass

    rng = random.Random(7)
    letters = string.ascii_lowercase

    def fresh():
        if kind == "name":
            return "".join(rng.choices(letters, k=rng.randint(6, 12)))
        return rng.uniform(0.0, 1000.0)

    libc = ctypes.CDLL(None)

    def rss():
        libc.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    out = {"add": [], "assign": [], "memory": []}
    for _ in range(repeat):
        items = [Item(**{kind: fresh()}) for _ in range(n)]
        updates = [(rng.randrange(n), fresh()) for _ in range(n)]
        index = Index()
        gc.collect()
        gc.disable()
        before = rss()
        t = time.process_time()
        index.add_object_many(items)
        out["add"].append((time.process_time() - t) / n)
        out["memory"].append((rss() - before) / n)
        t = time.process_time()
        for i, v in updates:
            setattr(items[i], kind, v)
        out["assign"].append((time.process_time() - t) / n)
        gc.enable()
        if len(index.get_by_attribute(**{kind: updates[-1][1]})) < 1:
            raise SystemExit(f"{kind}: the last value assigned is not found")
        del index, items, updates
        gc.collect()
    # Memory of the first pass only: later passes reuse blocks the earlier ones freed.
    return {"add": min(out["add"]), "assign": min(out["assign"]), "memory": out["memory"][0]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--label", default="Kavrel")
    ap.add_argument("--child", choices=KINDS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.child, args.n, args.repeat)))
        return
    res = {}
    for kind in KINDS:
        proc = subprocess.run(
            [sys.executable, __file__, "--child", kind, "-n", str(args.n),
             "--repeat", str(args.repeat)],
            capture_output=True, text=True, check=True)
        res[kind] = json.loads(proc.stdout)
    print(f"{args.n:,} objects, one attribute, best of {args.repeat}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print()
    print(f"| attribute | add_object_many ({args.label}) | assignment ({args.label}) "
          f"| index memory ({args.label}) |")
    print("|---|---:|---:|---:|")
    for kind in KINDS:
        r = res[kind]
        print(f"| {kind} | {r['add'] * 1e6:.2f} µs | {r['assign'] * 1e6:.2f} µs "
              f"| {r['memory']:.0f} B |")


if __name__ == "__main__":
    main()
