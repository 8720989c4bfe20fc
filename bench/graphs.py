"""What object graphs cost: objects that refer to each other, with cycles.

Cases (each in a fresh process):

- rings of 16 and 10,000 objects, `o.nb = [next, prev]; o.me = o`;
- friends graphs of 1,000 and 100,000 people with 5 random friends each (seeded);
- 10,000 parents with 10 children each, `c.parent = p`, `p.children = [...]`;
- 200,000 objects with an `owner` attribute, 1,000 owners (each with a `mentor`
  among the owners); only the 200,000 are added, the owners are reached through
  references.

Per case: wall time per object of one `add_object_many`; index memory per object (the
resident growth over the add, after a collection, with the C heap's free pages given
back first, as bench/near_unique_bench.py measures it); the identifiers in use
(`Kavrel._live_identifiers()` after the add, less the count before the objects were
made: one per object, plus what the index takes for container elements); and the median
time of a 1-step and a 2-step dotted query (`collect()` of the view) against the list
comprehension over the same objects, the two answers checked equal (a mismatch stops
the run), with the comprehension's time as a multiple of Kavrel's.

Every case runs under a time limit and an address-space limit, so a case whose graph
an engine cannot hold prints "did not finish" instead of hanging the run or the
machine. Prints one markdown table.

    python bench/graphs.py                         # every case
    python bench/graphs.py --cases ring-16,friends-1k
    python bench/graphs.py --timeout 600 --memory-gib 16
"""

import argparse
import ctypes
import gc
import json
import os
import platform
import random
import resource
import statistics
import subprocess
import sys
import time

from peers import fmt_time  # the figures read as in bench/peers.py

REPEAT = 5


def build(case):
    """(objects to add, every object made, the two queries as (expr, predicate, label))."""
    from Kavrel import Indexable, PyQueryExpr as Q

    class Node(Indexable):
        pass

    rng = random.Random(20261215)
    kind, _, size = case.partition("-")
    if kind == "ring":
        n = {"16": 16, "10k": 10_000}[size]
        objs = [Node(i=i) for i in range(n)]
        for i, o in enumerate(objs):
            o.nb = [objs[(i + 1) % n], objs[i - 1]]
            o.me = o
        k = n // 2
        return objs, objs, [
            (Q.eq("nb.i", k), lambda o: any(f.i == k for f in o.nb), f'eq("nb.i", {k})'),
            (Q.eq("nb.nb.i", k), lambda o: any(g.i == k for f in o.nb for g in f.nb),
             f'eq("nb.nb.i", {k})'),
        ]
    if kind == "friends":
        n = {"1k": 1_000, "100k": 100_000}[size]
        people = [Node(age=rng.randint(0, 99)) for _ in range(n)]
        for p in people:
            p.friends = rng.sample(people, 5)
        return people, people, [
            (Q.gt("friends.age", 70), lambda o: any(f.age > 70 for f in o.friends),
             'gt("friends.age", 70)'),
            (Q.gt("friends.friends.age", 95),
             lambda o: any(g.age > 95 for f in o.friends for g in f.friends),
             'gt("friends.friends.age", 95)'),
        ]
    if kind == "tree":
        parents = [Node(age=rng.randint(30, 90)) for _ in range(10_000)]
        objs = list(parents)
        for p in parents:
            p.children = [Node(age=rng.randint(0, 29), parent=p) for _ in range(10)]
            objs += p.children
        return objs, objs, [
            (Q.gt("parent.age", 85), lambda o: hasattr(o, "parent") and o.parent.age > 85,
             'gt("parent.age", 85)'),
            (Q.eq("parent.children.age", 3),
             lambda o: hasattr(o, "parent") and any(c.age == 3 for c in o.parent.children),
             'eq("parent.children.age", 3)'),
        ]
    if kind == "owners":
        owners = [Node(name=f"o{i}", age=rng.randint(0, 99)) for i in range(1_000)]
        for o in owners:
            o.mentor = rng.choice(owners)
        items = [Node(i=i, owner=owners[rng.randrange(1_000)]) for i in range(200_000)]
        return items, items + owners, [
            (Q.eq("owner.name", "o7"), lambda o: o.owner.name == "o7", 'eq("owner.name", "o7")'),
            (Q.gt("owner.mentor.age", 95), lambda o: o.owner.mentor.age > 95,
             'gt("owner.mentor.age", 95)'),
        ]
    raise SystemExit(f"unknown case {case}")


CASES = ["ring-16", "ring-10k", "friends-1k", "friends-100k", "tree-10kx10", "owners-200k"]


def child(case, memory):
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    import Kavrel
    from Kavrel import Index

    libc = ctypes.CDLL(None)

    def rss():
        libc.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    gc.collect()
    ids_before = Kavrel._live_identifiers()
    members, made, queries = build(case)
    idx = Index()
    gc.collect()
    gc.disable()
    before = rss()
    t = time.perf_counter()
    idx.add_object_many(members)
    add = (time.perf_counter() - t) / len(members)
    memory_per_object = (rss() - before) / len(members)
    gc.enable()
    out = {"objects": len(made), "added": len(members), "add": add,
           "memory": memory_per_object,
           "identifiers": Kavrel._live_identifiers() - ids_before, "queries": []}
    for expr, pred, label in queries:
        kav, comp = [], []
        for _ in range(REPEAT):
            t = time.perf_counter()
            got = idx.reduced_query(expr).collect()
            kav.append(time.perf_counter() - t)
            t = time.perf_counter()
            want = [o for o in members if pred(o)]
            comp.append(time.perf_counter() - t)
        if {id(o) for o in got} != {id(o) for o in want} or len(got) != len(want):
            raise SystemExit(f"{case}: {label}: Kavrel found {len(got)} objects, "
                             f"the comprehension {len(want)}")
        out["queries"].append({"label": label, "kavrel": statistics.median(kav),
                               "comprehension": statistics.median(comp), "hits": len(want)})
    return out


def run_case(case, timeout, memory):
    try:
        proc = subprocess.run([sys.executable, __file__, "--child", case,
                               "--memory-gib", str(memory / 2**30)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"did not finish (over {timeout:.0f} s)"
    if proc.returncode != 0:
        # Running out of the address space shows as MemoryError, as Kavrel.FatalError
        # ("out of memory in the middle of a change") or as an abort of the runtime;
        # anything else (a wrong answer included) stops the run.
        if "memory" in proc.stderr.lower():
            return None, f"did not finish (over {memory / 2**30:.0f} GiB of address space)"
        if proc.returncode < 0:
            return None, f"did not finish (killed by signal {-proc.returncode})"
        raise SystemExit(f"{case} failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--timeout", type=float, default=300, help="seconds per case")
    ap.add_argument("--memory-gib", type=float, default=8, help="address space per case")
    ap.add_argument("--child")
    args = ap.parse_args()
    memory = int(args.memory_gib * 2**30)
    if args.child:
        print(json.dumps(child(args.child, memory)))
        return
    cases = [c for c in args.cases.split(",") if c]
    print(f"Graphs: one process per case, at most {args.timeout:.0f} s and "
          f"{memory / 2**30:.0f} GiB of address space each; queries median of {REPEAT}; "
          f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}")
    print()
    print("| case | objects (added) | add per object | index memory per object "
          "| identifiers in use | 1-step query | Kavrel | comprehension | ratio "
          "| 2-step query | Kavrel | comprehension | ratio |")
    print("|---|---:|---:|---:|---:|---|---:|---:|---:|---|---:|---:|---:|")
    for case in cases:
        res, failure = run_case(case, args.timeout, memory)
        if failure:
            print(f"| {case} | {failure} |" + " |" * 11)
            continue
        cells = [case, f"{res['objects']:,} ({res['added']:,})", fmt_time(res["add"]),
                 f"{res['memory']:,.0f} B", f"{res['identifiers']:,}"]
        for q in res["queries"]:
            cells += [f"`{q['label']}` ({q['hits']:,} hits)", fmt_time(q["kavrel"]),
                      fmt_time(q["comprehension"]), f"{q['comprehension'] / q['kavrel']:.1f}x"]
        print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
