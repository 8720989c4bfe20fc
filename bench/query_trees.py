"""Query trees: building by folding one term at a time, and evaluating deep
trees next to flat ones with the same terms.

Operands are shared, not copied, so a fold of n terms costs n nodes: the time
per term stays flat as n grows (a copying fold grows linearly per term). A tree
n levels deep evaluates like a flat conjunction of the same n terms, up to
the cost of the recursion itself. Ratios are taken within one run.

    python bench/query_trees.py          # folds up to 100,000 terms
    python bench/query_trees.py 10000    # smaller
"""

import gc
import sys
import time

from Kavrel import Index, Indexable, PyQueryExpr as Q


def best_of(f, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def fold(n):
    e = Q.eq("a", 0)
    for i in range(1, n):
        e = Q.or_(e, Q.eq("a", i))
    return e


def fold_report(sizes, label):
    per_term = {}
    print(f"fold of n terms with or_(acc, term), {label}:")
    for n in sizes:
        seconds = best_of(lambda: fold(n))
        per_term[n] = seconds / n
        print(f"  n={n:>7}: {seconds * 1e3:9.1f} ms, {per_term[n] * 1e6:6.2f} us per term")
    ratio = per_term[sizes[-1]] / per_term[sizes[0]]
    print(f"  per-term ratio n={sizes[-1]} / n={sizes[0]}: {ratio:.2f} (1.0 = linear fold)")


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    sizes = [top // 10, top // 2, top]
    # The cycle collector's own passes over the growing set of live query
    # objects are shown apart from the cost of building nodes.
    gc.disable()
    fold_report(sizes, "collector off")
    gc.enable()
    fold_report(sizes, "collector on")

    idx = Index()
    idx.add_object_many([Indexable(a=i % 1000, b=i % 7) for i in range(100000)])
    depth = 900
    terms = [Q.ge("a", i % 50) for i in range(depth)]
    flat = Q.and_(*terms)
    deep = terms[0]
    for t in terms[1:]:
        deep = Q.and_(deep, t)
    assert len(idx.reduced_query(flat).collect()) == len(idx.reduced_query(deep).collect())
    t_flat = best_of(lambda: idx.reduced_query(flat))
    t_deep = best_of(lambda: idx.reduced_query(deep))
    print(f"evaluation of {depth} range terms over 100,000 objects:")
    print(f"  flat and_(*terms): {t_flat * 1e3:8.1f} ms")
    print(f"  {depth} levels deep:   {t_deep * 1e3:8.1f} ms  (deep / flat = {t_deep / t_flat:.2f})")


if __name__ == "__main__":
    main()
