"""What Kavrel's objects and indexes cost in memory, next to what a user would
otherwise keep the same data in. Prints one markdown table:

- object bytes by width (1, 5, 8, 9, 16, 25, 60 attributes, values shared)
  for an Indexable subclass (attributes set one by one, as a dataclass's
  __init__ does, and by keywords), a `__slots__` class and a plain class, with
  the time of one attribute read;
- index bytes per (object, attribute) by kind of value: no attribute at all
  (the cost of holding the object), bool, few strings, few ints, near-unique
  float, near-unique string, list elements (per element), references to other
  Indexables;
- the 7-attribute rows of bench/peers.py as Indexable objects (object and
  index) against `__slots__` objects and pandas and polars frames of the same
  rows (a peer that cannot be imported is skipped, and the table says so);
- resident memory over a steady mixed workload on 200,000 indexed objects
  (create, drop, assign, add, remove): its growth per million operations after
  the first million (or after the first tenth of a shorter run).

Every figure comes from a fresh child process: the resident-set growth over
building the measured thing, after gc.collect() and malloc_trim (so freed
temporaries are not counted), divided by the count.

    python bench/memory.py                 # 200,000 objects, 3M operations
    python bench/memory.py -n 50000 --ops 1000000
    python bench/memory.py --full          # 20M operations
"""

import argparse
import ctypes
import gc
import json
import os
import platform
import random
import subprocess
import sys
import time

WIDTHS = [1, 5, 8, 9, 16, 25, 60]
KINDS = ["none", "bool", "few strings", "few ints", "near-unique float", "near-unique string",
         "list elements", "references"]
LIST_LENGTH = 5
CHURN_OBJECTS = 200_000

# The rows of bench/peers.py (make_rows there), repeated so that this benchmark
# runs without pandas.
TYPES = ["a", "b", "c", "d", "e"]
COLORS = ["red", "green", "blue", "black", "white", "pink", "gray", "cyan"]
SHAPES = ["circle", "square", "star", "hex"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
COLUMNS = ["size", "type", "color", "shape", "name", "price", "flag"]


def make_rows(n, rng):
    return [(rng.randint(1, 100), rng.choice(TYPES), rng.choice(COLORS), rng.choice(SHAPES),
             "".join(rng.choice(LETTERS) for _ in range(rng.randint(6, 12))),
             round(rng.uniform(0, 1000), 2), rng.random() < 0.5) for _ in range(n)]


# ------------------------------------------------------------------ children

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


_libc = None


def settled_rss():
    """Resident size once garbage is collected and the C heap's free pages are
    given back."""
    global _libc
    gc.collect()
    if _libc is None:
        try:
            _libc = ctypes.CDLL("libc.so.6")
        except OSError:
            _libc = False
    if _libc:
        _libc.malloc_trim(0)
    return rss()


def heap_free_bytes():
    """Free bytes glibc holds in the heap (mallinfo2), or None elsewhere."""
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = MallInfo2
    except (OSError, AttributeError):
        return None
    return libc.mallinfo2().fordblks


def child_width(kind, width, n):
    from Kavrel import Indexable

    names = ["a%d" % i for i in range(width)]
    values = list(range(width))  # small ints: shared by every object
    if kind == "slots":
        cls = type("Slots", (), {"__slots__": tuple(names)})
    elif kind == "plain":
        cls = type("Plain", (), {})
    else:
        cls = type("Kav", (Indexable,), {})
    pairs = list(zip(names, values))
    kwargs = dict(pairs)

    def make():
        if kind == "keywords":
            return cls(**kwargs)
        o = cls()
        for k, v in pairs:
            setattr(o, k, v)
        return o

    objs = [None] * n
    gc.disable()
    before = settled_rss()
    for i in range(n):
        objs[i] = make()
    after = settled_rss()
    # One read per iteration of a compiled loop, of the middle attribute.
    name = names[width // 2]
    scope = {}
    exec(f"def read(objs):\n    for o in objs:\n        o.{name}; o.{name}; o.{name}; o.{name}\n",
         scope)
    sample = objs[:50_000]
    best = float("inf")
    for _ in range(9):
        t = time.perf_counter_ns()
        scope["read"](sample)
        best = min(best, (time.perf_counter_ns() - t) / (4 * len(sample)))
    return {"bytes": (after - before) / n, "read_ns": best}


def kind_objects(kind, n, rng):
    from Kavrel import Indexable

    class Obj(Indexable):
        pass

    if kind == "none":
        return [Obj() for _ in range(n)]
    if kind == "bool":
        return [Obj(v=rng.random() < 0.5) for _ in range(n)]
    if kind == "few strings":
        words = ["alpha", "beta", "gamma", "delta", "omega"]
        return [Obj(v=rng.choice(words)) for _ in range(n)]
    if kind == "few ints":
        return [Obj(v=rng.randrange(100)) for _ in range(n)]
    if kind == "near-unique float":
        return [Obj(v=rng.uniform(0, 1e6)) for _ in range(n)]
    if kind == "near-unique string":
        return [Obj(v="".join(rng.choice(LETTERS) for _ in range(rng.randint(6, 12))))
                for _ in range(n)]
    if kind == "list elements":
        return [Obj(v=[rng.randrange(1_000_000) for _ in range(LIST_LENGTH)]) for _ in range(n)]
    if kind == "references":
        objs = [Obj() for _ in range(n)]
        for o in objs:
            o.v = objs[rng.randrange(n)]
        return objs
    raise ValueError(kind)


def child_index(kind, n):
    from Kavrel import Index

    Index()  # the module's own first-use allocations are not counted
    objs = kind_objects(kind, n, random.Random(7))
    gc.disable()
    before = settled_rss()
    idx = Index()
    idx.add_object_many(objs)
    after = settled_rss()
    assert len(idx) == n
    return {"bytes": (after - before) / n}


def child_peer(peer, n):
    # Every module is imported before the first measurement, so that only the
    # data is counted.
    from Kavrel import Index, Indexable

    if peer == "pandas":
        import pandas as pd
    elif peer == "polars":
        import polars as pl

    class Item(Indexable):
        pass

    slots_class = type("Row", (), {"__slots__": tuple(COLUMNS)})

    def slots_row(row):
        o = slots_class()
        for k, v in zip(COLUMNS, row):
            setattr(o, k, v)
        return o

    rows = make_rows(n, random.Random(1))
    gc.disable()
    if peer == "kavrel index":
        objs = [Item(**dict(zip(COLUMNS, row))) for row in rows]
        before = settled_rss()
        idx = Index()
        idx.add_object_many(objs)
        after = settled_rss()
        return {"bytes": (after - before) / n}
    before = settled_rss()
    if peer == "kavrel objects":
        kept = [Item(**dict(zip(COLUMNS, row))) for row in rows]
    elif peer == "slots":
        kept = [slots_row(row) for row in rows]
    elif peer == "pandas":
        kept = pd.DataFrame({k: list(v) for k, v in zip(COLUMNS, zip(*rows))})
    elif peer == "polars":
        kept = pl.DataFrame({k: list(v) for k, v in zip(COLUMNS, zip(*rows))})
    else:
        raise ValueError(peer)
    after = settled_rss()
    del kept
    return {"bytes": (after - before) / n}


def child_churn(ops, samples):
    """A steady population of CHURN_OBJECTS indexed objects; each operation is
    one of: replace an object by a new one (create, add; the old one is
    removed and dropped), assign a fresh value, remove an object from the
    index and add it back, delete and set an attribute. Returns the resident
    size (MB) after each of `samples` equal parts."""
    from Kavrel import Index, Indexable

    class Obj(Indexable):
        pass

    rng = random.Random(3)
    words = ["w%d" % i for i in range(1000)]

    def fresh(k):
        return Obj(k=k, size=rng.randrange(100), name=rng.choice(words),
                   price=rng.uniform(0, 1000), tags=[rng.randrange(50), rng.randrange(50)])

    idx = Index()
    objs = [fresh(i) for i in range(CHURN_OBJECTS)]
    idx.add_object_many(objs)
    out = [settled_rss() / 2**20]
    free = [heap_free_bytes()]
    per_sample = max(1, ops // samples)
    done = 0
    for _ in range(samples):
        for _ in range(per_sample):
            r = rng.random()
            i = rng.randrange(CHURN_OBJECTS)
            o = objs[i]
            if r < 0.2:
                idx.remove_object(o)
                objs[i] = fresh(i)
                idx.add_object(objs[i])
            elif r < 0.6:
                o.size = rng.randrange(100)
                o.price = rng.uniform(0, 1000)
            elif r < 0.7:
                o.name = "".join(rng.choice(LETTERS) for _ in range(8))
            elif r < 0.85:
                idx.remove_object(o)
                idx.add_object(o)
            else:
                del o.tags
                o.tags = [rng.randrange(50), rng.randrange(50)]
        done += per_sample
        out.append(settled_rss() / 2**20)
        free.append(heap_free_bytes())
    return {"ops": done, "rss_mb": out, "heap_free": free}


def child_main(job):
    kind = job["what"]
    if kind == "width":
        result = child_width(job["kind"], job["width"], job["n"])
    elif kind == "index":
        result = child_index(job["kind"], job["n"])
    elif kind == "peer":
        result = child_peer(job["peer"], job["n"])
    else:
        result = child_churn(job["ops"], job["samples"])
    print(json.dumps(result))


# ------------------------------------------------------------------ parent

def run_child(job, timeout=3600):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)],
                          capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"child {job} failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def importable(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def fmt(x, digits=0):
    if x is None:
        return "—"
    return f"{x:,.{digits}f}"


def slope_per_million(ops_done, rss_mb):
    """Least-squares growth (MB per million operations) over the samples after
    the first million operations (after the first tenth for shorter runs)."""
    samples = len(rss_mb) - 1
    step = ops_done / samples
    skip = min(samples - 2, max(1, round(min(1_000_000, ops_done / 10) / step)))
    xs = [k * step / 1e6 for k in range(skip, samples + 1)]
    ys = rss_mb[skip:]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", type=int, default=200_000, help="objects per measurement")
    parser.add_argument("--ops", type=int, default=3_000_000,
                        help="operations of the mixed workload")
    parser.add_argument("--full", action="store_true", help="20M operations")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_main(json.loads(args.child))
        return
    ops = 20_000_000 if args.full else args.ops
    n = args.n
    notes = []
    rows = []  # measure, Kavrel, slots, plain, pandas, polars, ratio

    for width in WIDTHS:
        got = {k: run_child({"what": "width", "kind": k, "width": width, "n": n})
               for k in ("slots", "plain", "setattr", "keywords")}
        kav, slots = got["setattr"]["bytes"], got["slots"]["bytes"]
        rows.append((f"object, {width} attributes (B) [by keywords: "
                     f"{fmt(got['keywords']['bytes'])}]", fmt(kav), fmt(slots),
                     fmt(got["plain"]["bytes"]), "", "", f"{kav / slots:.2f}×"))
    for width in (5, 25, 60):
        got = {k: run_child({"what": "width", "kind": k, "width": width, "n": 50_000})
               for k in ("slots", "plain", "setattr")}
        kav, slots = got["setattr"]["read_ns"], got["slots"]["read_ns"]
        rows.append((f"read one attribute of {width} (ns)", fmt(kav, 1), fmt(slots, 1),
                     fmt(got["plain"]["read_ns"], 1), "", "", f"{kav / slots:.2f}×"))

    base = None
    for kind in KINDS:
        b = run_child({"what": "index", "kind": kind, "n": n})["bytes"]
        if kind == "none":
            base = b
            rows.append(("index per object, no attribute (B)", fmt(b, 1), "", "", "", "", ""))
            continue
        extra = b - base
        if kind == "list elements":
            extra /= LIST_LENGTH
            label = f"index per list element ({LIST_LENGTH} per list, near-unique ints) (B)"
        else:
            label = f"index per (object, attribute), {kind} (B)"
        rows.append((label, fmt(extra, 1), "", "", "", "", ""))

    peers = {"kavrel objects": True, "kavrel index": True, "slots": True,
             "pandas": importable("pandas"), "polars": importable("polars")}
    per_row = {}
    for peer, ok in peers.items():
        if ok:
            per_row[peer] = run_child({"what": "peer", "peer": peer, "n": n})["bytes"]
        else:
            notes.append(f"{peer} is not installed: its column is empty "
                         f"(`pip install {peer}` adds it).")
    best = min(v for k, v in per_row.items() if k in ("pandas", "polars")) \
        if ("pandas" in per_row or "polars" in per_row) else None
    kidx = per_row["kavrel index"]
    rows.append(("peers.py rows: index per object (B)", fmt(kidx, 1), "", "",
                 fmt(per_row.get("pandas"), 1), fmt(per_row.get("polars"), 1),
                 f"{kidx / best:.2f}× best frame" if best else ""))
    total = per_row["kavrel objects"] + kidx
    rows.append(("peers.py rows: object + index per object (B)", fmt(total, 1),
                 fmt(per_row["slots"], 1), "", fmt(per_row.get("pandas"), 1),
                 fmt(per_row.get("polars"), 1), f"{total / per_row['slots']:.2f}× slots"))

    samples = 20
    churn = run_child({"what": "churn", "ops": ops, "samples": samples}, timeout=24 * 3600)
    slope = slope_per_million(churn["ops"], churn["rss_mb"])
    rss_mb = churn["rss_mb"]
    free = churn["heap_free"]
    rows.append((f"mixed workload, {churn['ops'] / 1e6:g}M operations on {CHURN_OBJECTS:,} "
                 f"objects: resident growth per million operations (MB)", fmt(slope, 2),
                 "", "", "", "", ""))
    notes.append(f"Mixed workload: resident {rss_mb[0]:.1f} MB after building, "
                 f"{rss_mb[-1]:.1f} MB at the end" +
                 (f"; free bytes in the C heap {free[0] / 2**20:.1f} → {free[-1] / 2**20:.1f} MB"
                  if free[0] is not None else "") + ".")

    print(f"Objects per measurement: {n:,}. Python {platform.python_version()}, "
          f"{platform.machine()}, {os.cpu_count()} cores.\n")
    print("| measure | Kavrel | `__slots__` | plain class | pandas | polars | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    for note in notes:
        print("\n" + note)


if __name__ == "__main__":
    main()
