"""Queries on None, enum members, dates, datetimes and decimals: Kavrel against a
list comprehension over plain `__slots__` objects holding the same values.

Each answer is checked against the list comprehension; a mismatch stops the run.
Prints one markdown table: per workload the median time of each, the list
comprehension's time as a multiple of Kavrel's, and the number of hits.

    python bench/values_bench.py             # 200,000 objects
    python bench/values_bench.py -n 50000 --repeat 9
"""

import argparse
import datetime as dt
import enum
import gc
import random
import statistics
import time
from decimal import Decimal

from Kavrel import Index, Indexable, PyQueryExpr as Q


class Status(enum.Enum):
    NEW = 1
    ACTIVE = 2
    SUSPENDED = 3
    LEFT = 4


class Level(enum.IntEnum):
    JUNIOR = 1
    SENIOR = 2
    LEAD = 3


COLUMNS = ("manager", "status", "level", "created", "day", "amount")
START = dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc)


class Item(Indexable):
    pass


class Plain:
    __slots__ = COLUMNS

    def __init__(self, row):
        for k, v in zip(COLUMNS, row):
            setattr(self, k, v)


def make_rows(n, rng):
    rows = []
    for i in range(n):
        created = START + dt.timedelta(seconds=rng.randrange(6 * 365 * 86400))
        rows.append((
            None if rng.random() < 0.3 else f"m{rng.randrange(1000)}",
            rng.choice(list(Status)),
            rng.choice(list(Level)),
            created,
            created.date(),
            Decimal(rng.randrange(100000)) / 100,
        ))
    return rows


def median_time(fn, repeat):
    times = []
    out = None
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return out, statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = random.Random(1)
    rows = make_rows(args.n, rng)
    items = [Item(**dict(zip(COLUMNS, r))) for r in rows]
    plain = [Plain(r) for r in rows]
    index = Index()
    index.add_object_many(items)
    pos = {id(o): i for i, o in enumerate(items)}

    cut_narrow = START + dt.timedelta(days=6 * 365 - 20)
    cut_wide = START + dt.timedelta(days=3 * 365)
    june = (dt.date(2023, 6, 1), dt.date(2023, 6, 30))
    amount = rows[17][5]
    workloads = [
        ("eq manager None", Q.eq("manager", None), lambda p: p.manager is None),
        ("eq status (enum)", Q.eq("status", Status.ACTIVE), lambda p: p.status is Status.ACTIVE),
        ("eq level == 2 (IntEnum)", Q.eq("level", 2), lambda p: p.level == 2),
        ("gt created, 1%", Q.gt("created", cut_narrow), lambda p: p.created > cut_narrow),
        ("gt created, 50%", Q.gt("created", cut_wide), lambda p: p.created > cut_wide),
        ("bt day, one month", Q.bt("day", *june), lambda p: june[0] <= p.day <= june[1]),
        ("eq amount (Decimal)", Q.eq("amount", amount), lambda p: p.amount == amount),
        ("status and created",
         Q.and_(Q.eq("status", Status.LEFT), Q.gt("created", cut_wide)),
         lambda p: p.status is Status.LEFT and p.created > cut_wide),
    ]
    print(f"{args.n:,} objects, median of {args.repeat}")
    print()
    print("| workload | Kavrel | list comprehension | ratio | hits |")
    print("|---|---|---|---|---|")
    for name, query, pred in workloads:
        got, k_time = median_time(lambda: index.reduced_query(query).collect(), args.repeat)
        want, l_time = median_time(lambda: [i for i, p in enumerate(plain) if pred(p)],
                                   args.repeat)
        if sorted(pos[id(o)] for o in got) != want:
            raise SystemExit(f"{name}: Kavrel's answer differs from the list comprehension")
        print(f"| {name} | {k_time * 1e3:.2f} ms | {l_time * 1e3:.2f} ms | "
              f"{l_time / k_time:.1f}x | {len(want):,} |")

    updates = [(rng.randrange(args.n), START + dt.timedelta(seconds=rng.randrange(10**8)))
               for _ in range(10_000)]

    def assign_items():
        for i, v in updates:
            items[i].created = v

    def assign_plain():
        for i, v in updates:
            plain[i].created = v

    _, k_time = median_time(assign_items, args.repeat)
    _, p_time = median_time(assign_plain, args.repeat)
    print(f"| 10,000 datetime assignments | {k_time * 1e3:.2f} ms | {p_time * 1e3:.2f} ms "
          f"(plain objects) | {p_time / k_time:.2f}x | |")


if __name__ == "__main__":
    main()
