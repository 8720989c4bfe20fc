"""Unions of k keys: ranges, in_() and or_() against pandas, in one run.

N objects hold `size`, an int from 1 to 100. For k = 2 to 51 consecutive
sizes the same selection is asked as a range (`bt`), as `in_` over the k values
and as `or_` of k equalities, and counted: `len()` of the Kavrel view (no list
is built) against the sum of the matching pandas mask (`between`, `isin`, and
the k masks or-ed). Medians of repeated runs; in parentheses pandas' time as a
multiple of Kavrel's. Run with `python bench/unions_bench.py [n]` (default
2,000,000) against an installed (or PYTHONPATH) Kavrel; pandas is optional.
"""

import functools
import operator
import random
import sys

from Kavrel import Index, Indexable, PyQueryExpr as Q
from range_bench import median_seconds

try:
    import pandas as pd
except ImportError:  # pragma: no cover - the Kavrel column still runs
    pd = None


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    rng = random.Random(7)
    sizes = [rng.randint(1, 100) for _ in range(n)]
    objs = [Indexable(size=s) for s in sizes]
    idx = Index()
    idx.add_object_many(objs)
    col = pd.Series(sizes) if pd is not None else None
    print(f"### {n:,} objects, size an int from 1 to 100\n")
    print("| k sizes | hits | form | Kavrel | pandas |")
    print("|---:|---:|---|---:|---:|")
    for k in (2, 3, 6, 11, 51):
        lo, hi = 10, 10 + k - 1
        values = list(range(lo, hi + 1))
        hits = sum(lo <= s <= hi for s in sizes)
        forms = [
            ("range", Q.bt("size", lo, hi), lambda: int(col.between(lo, hi).sum())),
            ("in_", Q.in_("size", values), lambda: int(col.isin(values).sum())),
            ("or_", Q.or_(*[Q.eq("size", v) for v in values]),
             lambda: int(functools.reduce(operator.or_, [col == v for v in values]).sum())),
        ]
        for name, q, peer in forms:
            if len(idx.reduced_query(q)) != hits:
                sys.exit(f"Kavrel's {name} over {k} sizes disagrees with the data")
            t_k = median_seconds(lambda: len(idx.reduced_query(q)), repeat=11)
            cell = "n/a"
            if col is not None:
                if peer() != hits:
                    sys.exit(f"pandas' {name} over {k} sizes disagrees with the data")
                t_p = median_seconds(peer, repeat=11)
                cell = f"{t_p * 1e3:.2f} ms ({t_p / t_k:.1f}×)"
            print(f"| {k} | {hits:,} | {name} | {t_k * 1e3:.2f} ms | {cell} |")


if __name__ == "__main__":
    main()
