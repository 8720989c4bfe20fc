"""Counting, iterating and removing, each against the way it had to be done before.

- len(view) of a view of n objects vs len(view.collect());
- iterating a view vs iterating view.collect();
- removing 1,000 objects with remove_object vs narrowing them away with
  reduced_query(not_(...)).rebase() (one rebuild for the whole batch), and one
  remove_object vs one rebuild.

Run with `python bench/protocols_bench.py [n]` (default 1,000,000) against an
installed (or PYTHONPATH) Kavrel. Ratios come from one run on one machine.
"""

import sys
import time

from Kavrel import Index, Indexable, PyQueryExpr as Q


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main(n):
    objs = [Indexable(i=k, g=k % 4, s="s%d" % (k % 1000), l=[k % 7, "t"]) for k in range(n)]
    idx = Index()
    idx.add_object_many(objs)
    view = idx.reduced_query(Q.lt("g", 3))  # three quarters of the objects

    t_len = best(lambda: len(view))
    t_collect_len = best(lambda: len(view.collect()), repeat=3)
    print(f"count {len(view):,} objects: len(view) {t_len * 1e6:.1f} us, "
          f"len(view.collect()) {t_collect_len * 1e3:.1f} ms, ratio {t_collect_len / t_len:,.0f}x")

    def walk(it):
        for _ in it:
            pass
    t_iter = best(lambda: walk(view), repeat=3)
    t_iter_list = best(lambda: walk(view.collect()), repeat=3)
    print(f"iterate: iter(view) {t_iter * 1e3:.1f} ms, iter(view.collect()) "
          f"{t_iter_list * 1e3:.1f} ms, ratio {t_iter / t_iter_list:.2f}")

    victims = objs[::max(1, n // 1000)][:1000]
    t = time.perf_counter()
    for o in victims:
        idx.remove_object(o)
    t_remove = time.perf_counter() - t
    assert len(idx) == n - len(victims)

    for o in victims:  # same index again, then the old way
        o.gone = True
    idx.add_object_many(victims)
    t = time.perf_counter()
    rebuilt = idx.reduced_query(Q.not_(Q.eq("gone", True))).rebase()
    t_rebuild = time.perf_counter() - t
    assert len(rebuilt) == n - len(victims)
    print(f"remove {len(victims):,} of {n:,}: remove_object {t_remove * 1e3:.1f} ms in all "
          f"({t_remove / len(victims) * 1e6:.1f} us each); reduced_query(not_).rebase() "
          f"{t_rebuild * 1e3:.1f} ms; ratio for one object {t_rebuild / (t_remove / len(victims)):,.0f}x")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
