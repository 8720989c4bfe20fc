"""Kavrel against the tools a user would otherwise pick, side by side in one process.

Peers: sqlite3 `:memory:` with one index per queried column, pandas (the
low-cardinality strings as categoricals), polars (the same strings as Enum), duckdb
over an in-memory table with one thread and with all cores, and a list comprehension
over plain `__slots__` objects. A peer whose module cannot be imported is skipped,
and the output says so. Every peer answers the same queries over the same rows; each
answer (a set of rows, or a count) is checked against the list comprehension and a
mismatch stops the run. Prints one markdown table: per workload the median time,
each peer's time as a multiple of Kavrel's, and the number of hits. "load then query"
runs in a fresh process per peer: building from the rows plus the first mixed query.
A second table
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
import json
import statistics
import subprocess
import sys
import time

from Kavrel import Index, Indexable, PyQueryExpr as Q

TYPES = ["a", "b", "c", "d", "e"]
COLORS = ["red", "green", "blue", "black", "white", "pink", "gray", "cyan"]
SHAPES = ["circle", "square", "star", "hex"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
COLUMNS = ["size", "type", "color", "shape", "name", "price", "flag"]
UPDATES = 10_000
CATEGORIES = {"type": TYPES, "color": COLORS, "shape": SHAPES}


def optional(module):
    try:
        return __import__(module)
    except ImportError:
        return None


pd = optional("pandas")
pl = optional("polars")
duckdb = optional("duckdb")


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
        t = time.perf_counter()
        self.index = Index()
        self.index.add_object_many(self.objs)
        self.build_alone = time.perf_counter() - t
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

    def count_mixed(self, t, c1, c2, x):
        q = Q.and_(Q.eq("type", t), Q.or_(Q.eq("color", c1), Q.eq("color", c2)), Q.gt("price", x))
        return len(self.index.reduced_query(q))

    def count_price_gt(self, x):
        return len(self.index.reduced_query(Q.gt("price", x)))


class SqlPeer:
    """The queries of the SQL peers, over a table `t` in `self.db` (a DB-API connection)."""

    def ids(self, result):
        return {r[0] for r in result}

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

    def count_mixed(self, t, c1, c2, x):
        return self.q("SELECT count(*) FROM t WHERE type=? AND (color=? OR color=?) AND price > ?",
                      (t, c1, c2, x))[0][0]

    def count_price_gt(self, x):
        return self.q("SELECT count(*) FROM t WHERE price > ?", (x,))[0][0]


class SqlitePeer(SqlPeer):
    name = "sqlite3"

    def build(self, rows):
        t = time.perf_counter()
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE TABLE t (i INTEGER PRIMARY KEY, size INTEGER, type TEXT, "
                        "color TEXT, shape TEXT, name TEXT, price REAL, flag INTEGER)")
        self.db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?)",
                            ((i,) + r for i, r in enumerate(rows)))
        for col in ("size", "type", "color", "shape", "name", "price"):
            self.db.execute(f"CREATE INDEX t_{col} ON t ({col})")
        self.db.commit()
        self.build_alone = time.perf_counter() - t

    def assign(self, updates):
        self.db.executemany("UPDATE t SET size = ? WHERE i = ?", ((v, i) for i, v in updates))
        self.db.commit()

    def prefix(self, p):
        # GLOB is case-sensitive like the other peers and can use the index.
        return self.q("SELECT i FROM t WHERE name GLOB ?", (p + "*",))


class PandasPeer:
    name = "pandas"

    def build(self, rows):
        t = time.perf_counter()
        self.df = pandas_frame(rows)
        self.build_alone = time.perf_counter() - t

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

    def count_mixed(self, t, c1, c2, x):
        d = self.df
        return int(((d["type"] == t) & ((d["color"] == c1) | (d["color"] == c2))
                    & (d["price"] > x)).sum())

    def count_price_gt(self, x):
        return int((self.df["price"] > x).sum())


def pandas_frame(rows, with_i=False):
    """The rows as a pandas frame, type, color and shape as categoricals."""
    cols = dict(zip(COLUMNS, (list(v) for v in zip(*rows))))
    for k, cats in CATEGORIES.items():
        cols[k] = pd.Categorical(cols[k], categories=cats)
    if with_i:
        cols = {"i": range(len(rows)), **cols}
    return pd.DataFrame(cols)


def latest(updates):
    """The updates as (rows, values), the last value for a row that appears twice."""
    last = dict(updates)
    return list(last), list(last.values())


class PolarsPeer:
    name = "polars"

    def build(self, rows):
        t = time.perf_counter()
        cols = dict(zip(COLUMNS, (list(v) for v in zip(*rows))))
        schema = {k: pl.Enum(cats) for k, cats in CATEGORIES.items()}
        self.df = pl.DataFrame(cols, schema_overrides=schema).with_row_index("i")
        self.build_alone = time.perf_counter() - t

    def ids(self, result):
        return set(result.to_list())

    def assign(self, updates):
        # One batch: a polars frame has no cheap single-cell write.
        idx, vals = latest(updates)
        size = self.df.get_column("size").clone()
        size.scatter(idx, vals)
        self.df = self.df.with_columns(size)

    def where(self, expr):
        # Only the row numbers are filtered, not the whole frame.
        return self.df.select(pl.col("i").filter(expr)).get_column("i")

    def eq4(self, s, t, c, sh):
        c_ = pl.col
        return self.where((c_("size") == s) & (c_("type") == t) & (c_("color") == c)
                          & (c_("shape") == sh))

    def between(self, lo, hi):
        return self.where(pl.col("size").is_between(lo, hi))

    def price_gt(self, x):
        return self.where(pl.col("price") > x)

    def size_eq(self, v):
        return self.where(pl.col("size") == v)

    @staticmethod
    def mixed_expr(t, c1, c2, x):
        c_ = pl.col
        return (c_("type") == t) & ((c_("color") == c1) | (c_("color") == c2)) & (c_("price") > x)

    def mixed(self, t, c1, c2, x):
        return self.where(self.mixed_expr(t, c1, c2, x))

    def prefix(self, p):
        return self.where(pl.col("name").str.starts_with(p))

    def count(self, expr):
        # Counting the filtered row numbers beats summing the mask here.
        return self.df.select(pl.col("i").filter(expr).len()).item()

    def count_mixed(self, t, c1, c2, x):
        return self.count(self.mixed_expr(t, c1, c2, x))

    def count_price_gt(self, x):
        return self.count(pl.col("price") > x)


class DuckdbPeer(SqlPeer):
    """An in-memory duckdb table loaded from a pandas frame (categoricals become ENUM)."""

    def __init__(self, threads):
        self.threads = threads
        self.name = f"duckdb ({threads} thread{'s' if threads > 1 else ''})"

    def build(self, rows):
        t = time.perf_counter()
        self.db = duckdb.connect(":memory:")
        self.db.execute(f"SET threads TO {self.threads}")
        self.db.register("rows_frame", pandas_frame(rows, with_i=True))
        self.db.execute("CREATE TABLE t AS SELECT * FROM rows_frame")
        self.db.unregister("rows_frame")
        self.build_alone = time.perf_counter() - t

    def assign(self, updates):
        # One batch: one UPDATE per row costs a transaction each.
        idx, vals = latest(updates)
        self.db.register("updates_frame", pd.DataFrame({"i": idx, "v": vals}))
        self.db.execute("UPDATE t SET size = u.v FROM updates_frame u WHERE t.i = u.i")
        self.db.unregister("updates_frame")

    def prefix(self, p):
        return self.q("SELECT i FROM t WHERE starts_with(name, ?)", (p,))


class ListPeer:
    name = "list comprehension"

    build_alone = None  # the objects are all there is to build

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

    def count_mixed(self, t, c1, c2, x):
        return sum(1 for o in self.objs
                   if o.type == t and (o.color == c1 or o.color == c2) and o.price > x)

    def count_price_gt(self, x):
        return sum(1 for o in self.objs if o.price > x)


def make_peers():
    """The peers that can be imported, the list comprehension last; and notes on the others."""
    peers, notes = [KavrelPeer(), SqlitePeer()], []
    if pd is not None:
        peers.append(PandasPeer())
    else:
        notes.append("pandas skipped: the module cannot be imported.")
    if pl is not None:
        peers.append(PolarsPeer())
    else:
        notes.append("polars skipped: the module cannot be imported.")
    if duckdb is None:
        notes.append("duckdb skipped: the module cannot be imported.")
    elif pd is None:
        notes.append("duckdb skipped: its table is loaded from a pandas frame, and pandas "
                     "cannot be imported.")
    else:
        peers.append(DuckdbPeer(1))
        peers.append(DuckdbPeer(os.cpu_count() or 1))
    peers.append(ListPeer())
    return peers, notes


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
    ap.add_argument("--load-then-query", metavar="PEER", help=argparse.SUPPRESS)
    args = ap.parse_args()
    n = 2_000_000 if args.full else args.n
    repeat = args.repeat or (7 if n > 500_000 else 15)
    rng = random.Random(args.seed)

    rows = make_rows(n, rng)
    # The query operands, drawn from the data so that every query has hits.
    probe = rows[rng.randrange(n)]
    mixed_args = (probe[1], probe[2], COLORS[(COLORS.index(probe[2]) + 1) % len(COLORS)], 500.0)
    if args.load_then_query:
        load_then_query(args.load_then_query, rows, mixed_args)
        return

    peers, notes = make_peers()
    oracle = peers[-1]

    # A first build on a few rows, thrown away, so that what a library sets up once
    # (duckdb's database, for one) is not counted per object below.
    for p in make_peers()[0]:
        p.build(rows[:100])
    del p

    build = {}
    build_alone = {}
    memory = {}
    for p in peers:
        _, secs, grown = timed(lambda: p.build(rows))
        build[p.name] = secs
        build_alone[p.name] = p.build_alone
        memory[p.name] = grown / n

    eq4_args = probe[:4]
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
        return expected

    def run_count(label, method, wargs):
        times = {}
        answers = {}
        for p in peers:
            secs, res = median_time(lambda: getattr(p, method)(*wargs), repeat)
            times[p.name] = secs
            answers[p.name] = res
        expected = answers[oracle.name]
        for name, got in answers.items():
            if got != expected:
                sys.exit(f"MISMATCH in '{label}': {name} counted {got}, the list "
                         f"comprehension {expected}")
        results.append((label, expected, times))
        return expected

    answers = {}
    for label, method, wargs in workloads:
        answers[method] = run(label, method, wargs)

    assign = {}
    for p in peers:
        t = time.perf_counter()
        p.assign(updates)
        assign[p.name] = (time.perf_counter() - t) / len(updates)
    run(f"size == v after {UPDATES:,} updates", "size_eq", (size_v,))

    # Counts: the assignments above touched only size, so these match the rows before them.
    mixed_hits = run_count("len() of type = a and (color = b or c) and price > 500 (a count)",
                           "count_mixed", mixed_args)
    if mixed_hits != len(answers["mixed"]):
        sys.exit(f"MISMATCH: the mixed query counted {mixed_hits}, listed {len(answers['mixed'])}")
    run_count("len() of price > 500 (a count)", "count_price_gt", (500.0,))

    # Load then query: each peer in a fresh process, from the rows to the first answer.
    load = {}
    for p in peers:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "-n", str(n),
                              "--seed", str(args.seed), "--load-then-query", p.name],
                             check=True, capture_output=True, text=True).stdout
        got = json.loads(out)
        if set(got["ids"]) != answers["mixed"]:
            sys.exit(f"MISMATCH in 'load then query': {p.name} returned {len(got['ids'])} rows, "
                     f"the list comprehension {len(answers['mixed'])}")
        load[p.name] = got["secs"]

    names = [p.name for p in peers]
    versions = [f"Python {platform.python_version()}", f"sqlite {sqlite3.sqlite_version}"]
    versions += [f"{m.__name__} {m.__version__}" for m in (pd, pl, duckdb) if m is not None]
    print(f"### {n:,} objects, medians of {repeat} runs\n")
    print(f"Machine: {platform.machine()}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at the end; {', '.join(versions)}. "
          "In parentheses: the peer's figure as a multiple of Kavrel's (above 1: Kavrel is ahead).\n")
    setup = []
    if pd is not None:
        setup.append("pandas holds type, color and shape as categoricals.")
    if pl is not None:
        setup.append("polars holds them as Enum and runs on its own thread pool "
                     f"({pl.thread_pool_size()} threads).")
    if duckdb is not None and pd is not None:
        setup.append(f"duckdb: an in-memory table loaded from a pandas frame (type, color and "
                     f"shape become ENUM), `SET threads TO 1` and `SET threads TO "
                     f"{os.cpu_count()}`, answers fetched with fetchall().")
    if pl is not None or (duckdb is not None and pd is not None):
        setup.append(f"polars and duckdb apply the {UPDATES:,} assignments as one batch (the "
                     "last value for a row that appears twice); sqlite3 as one executemany.")
    for line in setup + notes:
        print(line)
    if setup or notes:
        print()
    print("| workload | hits | " + " | ".join(names) + " |")
    print("|---|---:|" + "---:|" * len(names))

    def row(label, hits, values, fmt):
        base = values[names[0]]
        cells = [fmt(values[names[0]])]
        for nm in names[1:]:
            if values[nm] is None:
                cells.append("—")
                continue
            ratio = values[nm] / base if base else float("inf")
            cells.append(f"{fmt(values[nm])} ({ratio:.1f}×)")
        print(f"| {label} | {hits} | " + " | ".join(cells) + " |")

    for label, hits, times in results:
        row(label, f"{hits:,}", times, fmt_time)
    row("build (objects + index / table / frame)", "", build, fmt_time)
    row("build alone (add_object_many of the objects made / table / frame from the rows)", "",
        build_alone, fmt_time)
    row("load then query (objects or rows, build, first mixed query; fresh process)",
        f"{len(answers['mixed']):,}", load, fmt_time)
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


def load_then_query(name, rows, mixed_args):
    """In a fresh process: build one peer from the rows and ask the mixed query once."""
    peers, _ = make_peers()
    (p,) = [p for p in peers if p.name == name]
    gc.collect()
    t = time.perf_counter()
    p.build(rows)
    res = p.mixed(*mixed_args)
    secs = time.perf_counter() - t
    print(json.dumps({"secs": secs, "ids": sorted(p.ids(res))}))


if __name__ == "__main__":
    main()
