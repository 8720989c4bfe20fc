"""String ranges against numeric ranges and a list comprehension, in one run.

N objects hold an ISO date string `day` (about 3 years of distinct days) and the
same date as an int `n` (YYYYMMDD). The same selections are asked as a string
range, as a numeric range and as a list comprehension over the objects; medians
of repeated runs, and the ratios between them. Run with
`python bench/range_bench.py [n]` against an installed (or PYTHONPATH) Kavrel.
"""

import datetime
import statistics
import sys
import time

from Kavrel import Index, Indexable, PyQueryExpr as Q


def median_seconds(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
    start = datetime.date(2024, 1, 1)
    days = [(start + datetime.timedelta(days=k % 1100)).isoformat() for k in range(n)]
    objs = [Indexable(day=d, n=int(d.replace("-", ""))) for d in days]
    idx = Index()
    idx.add_object_many(objs)
    print(f"{n} objects, {len(set(days))} distinct days")
    for label, lo, hi in (("one month", "2025-03-01", "2025-03-31"),
                          ("one year", "2025-01-01", "2025-12-31"),
                          ("everything", "2000-01-01", "2099-12-31")):
        lo_n, hi_n = int(lo.replace("-", "")), int(hi.replace("-", ""))
        s_q, n_q = Q.bt("day", lo, hi), Q.bt("n", lo_n, hi_n)
        count = len(idx.reduced_query(s_q).collect())
        assert count == len(idx.reduced_query(n_q).collect())
        t_str = median_seconds(lambda: idx.reduced_query(s_q))
        t_num = median_seconds(lambda: idx.reduced_query(n_q))
        t_py = median_seconds(lambda: [o for o in objs if lo <= o.day <= hi], repeat=3)
        print(f"  {label:11} {count:8} hits  string {t_str * 1e3:8.2f} ms  numeric {t_num * 1e3:8.2f} ms"
              f"  list comprehension {t_py * 1e3:8.1f} ms   string/numeric {t_str / t_num:5.2f}"
              f"  comprehension/string {t_py / t_str:7.1f}")


if __name__ == "__main__":
    main()
