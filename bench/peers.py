"""Kavrel against the tools a user would otherwise pick, side by side in one process.

Peers: sqlite3 `:memory:` with one index per queried column, pandas, and a list
comprehension over plain `__slots__` objects. Every peer answers the same queries
over the same rows; each answer is checked against the list comprehension and a
mismatch stops the run. Prints one markdown table: per workload the median time,
each peer's time as a multiple of Kavrel's, and the number of hits. A second table
sets the cost per object of turning a result into a list (collect() of a view already
made) against list() over a list of the same objects.

    python bench/peers.py            # 200,000 objects
    python bench/peers.py --full     # 2,000,000 objects
    python bench/peers.py -n 50000 --repeat 9

Libraries that index Python objects' attributes are not measured here.
"""

import argparse
import gc
import os
import platform
import random
import sqlite3
import statistics
import sys
import time

import pandas as pd

from Kavrel import Index, Indexable, PyQueryExpr as Q

TYPES = ["a", "b", "c", "d", "e"]
COLORS = ["red", "green", "blue", "black", "white", "pink", "gray", "cyan"]
SHAPES = ["circle", "square", "star", "hex"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
COLUMNS = ["size", "type", "color", "shape", "name", "price", "flag"]
UPDATES = 10_000


class Item(Indexable):
    pass


class Plain:
    __slots__ = ("i",) + tuple(COLUMNS)

    def __init__(self, i, row):
        self.i = i
        for k, v in zip(COLUMNS, row):
            setattr(self, k, v)


def make_rows(n, rng):
    rows = []
    for _ in range(n):
        rows.append((
            rng.randint(1, 100),
            rng.choice(TYPES),
            rng.choice(COLORS),
            rng.choice(SHAPES),
            "".join(rng.choice(LETTERS) for _ in range(rng.randint(6, 12))),
            round(rng.uniform(0, 1000), 2),
            rng.random() < 0.5,
        ))
    return rows


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def timed(fn):
    gc.collect()
    before = rss()
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t, rss() - before


class KavrelPeer:
    name = "Kavrel"

    def build(self, rows):
        self.objs = [Item(**dict(zip(COLUMNS, r))) for r in rows]
        self.pos = {id(o): i for i, o in enumerate(self.objs)}
        gc.collect()
        before = rss()
        self.index = Index()
        self.index.add_object_many(self.objs)
        self.index_bytes = rss() - before

    def ids(self, objs):
        return {self.pos[id(o)] for o in objs}

    def assign(self, updates):
        objs = self.objs
        for i, v in updates:
            objs[i].size = v

    def eq4(self, s, t, c, sh):
        return self.index.get_by_attribute(size=s, type=t, color=c, shape=sh)

    def between(self, lo, hi):
        return self.index.reduced_query(Q.bt("size", lo, hi)).collect()

    def price_gt(self, x):
        return self.index.reduced_query(Q.gt("price", x)).collect()

    def size_eq(self, v):
        return self.index.get_by_attribute(size=v)

    def mixed(self, t, c1, c2, x):
        q = Q.and_(Q.eq("type", t), Q.or_(Q.eq("color", c1), Q.eq("color", c2)), Q.gt("price", x))
        return self.index.reduced_query(q).collect()

    def prefix(self, p):
        return self.index.reduced_query(Q.starts_with("name", p)).collect()


class SqlitePeer:
    name = "sqlite3"

    def build(self, rows):
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE TABLE t (i INTEGER PRIMARY KEY, size INTEGER, type TEXT, "
                        "color TEXT, shape TEXT, name TEXT, price REAL, flag INTEGER)")
        self.db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?)",
                            ((i,) + r for i, r in enumerate(rows)))
        for col in ("size", "type", "color", "shape", "name", "price"):
            self.db.execute(f"CREATE INDEX t_{col} ON t ({col})")
        self.db.commit()

    def ids(self, result):
        return {r[0] for r in result}

    def assign(self, updates):
        self.db.executemany("UPDATE t SET size = ? WHERE i = ?", ((v, i) for i, v in updates))
        self.db.commit()

    def q(self, sql, args):
        return self.db.execute(sql, args).fetchall()

    def eq4(self, s, t, c, sh):
        return self.q("SELECT i FROM t WHERE size=? AND type=? AND color=? AND shape=?",
                      (s, t, c, sh))

    def between(self, lo, hi):
        return self.q("SELECT i FROM t WHERE size BETWEEN ? AND ?", (lo, hi))

    def price_gt(self, x):
        return self.q("SELECT i FROM t WHERE price > ?", (x,))

    def size_eq(self, v):
        return self.q("SELECT i FROM t WHERE size = ?", (v,))

    def mixed(self, t, c1, c2, x):
        return self.q("SELECT i FROM t WHERE type=? AND (color=? OR color=?) AND price > ?",
                      (t, c1, c2, x))

    def prefix(self, p):
        # GLOB is case-sensitive like the other peers and can use the index.
        return self.q("SELECT i FROM t WHERE name GLOB ?", (p + "*",))


class PandasPeer:
    name = "pandas"

    def build(self, rows):
        cols = list(zip(*rows))
        self.df = pd.DataFrame({k: list(v) for k, v in zip(COLUMNS, cols)})

    def ids(self, result):
        return set(result.tolist())

    def assign(self, updates):
        df = self.df
        for i, v in updates:
            df.at[i, "size"] = v

    def eq4(self, s, t, c, sh):
        d = self.df
        return d.index[(d["size"] == s) & (d["type"] == t) & (d["color"] == c) & (d["shape"] == sh)]

    def between(self, lo, hi):
        d = self.df
        return d.index[d["size"].between(lo, hi)]

    def price_gt(self, x):
        d = self.df
        return d.index[d["price"] > x]

    def size_eq(self, v):
        d = self.df
        return d.index[d["size"] == v]

    def mixed(self, t, c1, c2, x):
        d = self.df
        return d.index[(d["type"] == t) & ((d["color"] == c1) | (d["color"] == c2)) & (d["price"] > x)]

    def prefix(self, p):
        d = self.df
        return d.index[d["name"].str.startswith(p)]


class ListPeer:
    name = "list comprehension"

    def build(self, rows):
        self.objs = [Plain(i, r) for i, r in enumerate(rows)]

    def ids(self, result):
        return {o.i for o in result}

    def assign(self, updates):
        objs = self.objs
        for i, v in updates:
            objs[i].size = v

    def eq4(self, s, t, c, sh):
        return [o for o in self.objs if o.size == s and o.type == t and o.color == c and o.shape == sh]

    def between(self, lo, hi):
        return [o for o in self.objs if lo <= o.size <= hi]

    def price_gt(self, x):
        return [o for o in self.objs if o.price > x]

    def size_eq(self, v):
        return [o for o in self.objs if o.size == v]

    def mixed(self, t, c1, c2, x):
        return [o for o in self.objs
                if o.type == t and (o.color == c1 or o.color == c2) and o.price > x]

    def prefix(self, p):
        return [o for o in self.objs if o.name.startswith(p)]


def median_time(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def fmt_time(s):
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} µs"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-n", type=int, default=200_000, help="number of objects")
    ap.add_argument("--full", action="store_true", help="2,000,000 objects")
    ap.add_argument("--repeat", type=int, default=None, help="runs per query (median)")
    ap.add_argument("--seed", type=int, default=20260101)
    args = ap.parse_args()
    n = 2_000_000 if args.full else args.n
    repeat = args.repeat or (7 if n > 500_000 else 15)
    rng = random.Random(args.seed)

    rows = make_rows(n, rng)
    peers = [KavrelPeer(), SqlitePeer(), PandasPeer(), ListPeer()]
    oracle = peers[-1]

    build = {}
    memory = {}
    for p in peers:
        _, secs, grown = timed(lambda: p.build(rows))
        build[p.name] = secs
        memory[p.name] = grown / n

    # The query operands, drawn from the data so that every query has hits.
    probe = rows[rng.randrange(n)]
    eq4_args = probe[:4]
    mixed_args = (probe[1], probe[2], COLORS[(COLORS.index(probe[2]) + 1) % len(COLORS)], 500.0)
    prefix_arg = probe[4][:2]
    size_v = rng.randint(1, 100)
    updates = [(rng.randrange(n), rng.randint(1, 100)) for _ in range(UPDATES)]

    workloads = [
        ("4-attribute equality (size, type, color, shape)", "eq4", eq4_args),
        ("size between 10 and 12", "between", (10, 12)),
        ("price > 990", "price_gt", (990.0,)),
        ("type = a and (color = b or c) and price > 500", "mixed", mixed_args),
        ("name starts with 2 letters", "prefix", (prefix_arg,)),
    ]
    results = []  # (label, hits, {peer: seconds})

    def run(label, method, wargs):
        times = {}
        answers = {}
        for p in peers:
            secs, res = median_time(lambda: getattr(p, method)(*wargs), repeat)
            times[p.name] = secs
            answers[p.name] = p.ids(res)
        expected = answers[oracle.name]
        for name, got in answers.items():
            if got != expected:
                sys.exit(f"MISMATCH in '{label}': {name} returned {len(got)} rows, the list "
                         f"comprehension {len(expected)} (missing {len(expected - got)}, "
                         f"extra {len(got - expected)})")
        results.append((label, len(expected), times))

    for label, method, wargs in workloads:
        run(label, method, wargs)

    assign = {}
    for p in peers:
        t = time.perf_counter()
        p.assign(updates)
        assign[p.name] = (time.perf_counter() - t) / len(updates)
    run(f"size == v after {UPDATES:,} updates", "size_eq", (size_v,))

    names = [p.name for p in peers]
    print(f"### {n:,} objects, medians of {repeat} runs\n")
    print(f"Machine: {platform.machine()}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the end; Python {platform.python_version()}, "
          f"sqlite {sqlite3.sqlite_version}, pandas {pd.__version__}. "
          "In parentheses: the peer's figure as a multiple of Kavrel's (above 1: Kavrel is ahead).\n")
    print("| workload | hits | " + " | ".join(names) + " |")
    print("|---|---:|" + "---:|" * len(names))

    def row(label, hits, values, fmt):
        base = values[names[0]]
        cells = [fmt(values[names[0]])]
        for nm in names[1:]:
            ratio = values[nm] / base if base else float("inf")
            cells.append(f"{fmt(values[nm])} ({ratio:.1f}×)")
        print(f"| {label} | {hits} | " + " | ".join(cells) + " |")

    for label, hits, times in results:
        row(label, f"{hits:,}", times, fmt_time)
    row("build (objects + index / table / frame)", "", build, fmt_time)
    row("assignment of one attribute", "", assign, lambda s: f"{s * 1e9:,.0f} ns")
    row("resident memory per object (growth while building)", "", memory,
        lambda b: f"{b:,.0f} B")
    print(f"\nKavrel's index alone (growth while adding the objects): "
          f"{peers[0].index_bytes / n:,.0f} B per object.")

    # Turning a result into a list, apart from evaluating the query: collect()
    # of a view already made, against list() over a list of the same objects.
    print("\n| result list | objects | Kavrel collect() of a ready view | list() of the same "
          "objects | ratio |")
    print("|---|---:|---:|---:|---:|")
    kavrel = peers[0]
    for label, expr, pred in ((f"color = {probe[2]}", Q.eq("color", probe[2]),
                               lambda o: o.color == probe[2]),
                              ("price > 990", Q.gt("price", 990.0), lambda o: o.price > 990.0),
                              ("all objects", None, lambda o: True)):
        view = kavrel.index.reduced_query(expr) if expr is not None else kavrel.index.reduced()
        objs = view.collect()
        if kavrel.ids(objs) != {o.i for o in oracle.objs if pred(o)}:
            sys.exit(f"MISMATCH in result list '{label}'")
        k, _ = median_time(view.collect, repeat)
        p, _ = median_time(lambda: list(objs), repeat)
        per = max(len(objs), 1)
        print(f"| {label} | {len(objs):,} | {k / per * 1e9:.1f} ns per object | "
              f"{p / per * 1e9:.1f} ns per object | {k / p:.1f}× |")
    print("\nNot measured: libraries that index Python objects' attributes (ducks and its "
          "relatives) are left out of this project's benchmarks.")


if __name__ == "__main__":
    main()
