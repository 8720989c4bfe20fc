"""Adding 1M objects one by one vs add_object_many, and the union of two 500k indexes.

Each measurement runs in a fresh process so peak memory is its own. Run with
`python bench/bulk_add_bench.py [n]` against an installed (or PYTHONPATH) Kavrel.
"""

import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    from Kavrel import Index, Indexable
    mode, n = sys.argv[1], int(sys.argv[2])
    def make(lo, hi):
        return [Indexable(i=k, f=k * 0.5, s="s%d" % (k % 1000), b=k % 2 == 0, l=[k % 7, "t%d" % (k % 5), k % 3 == 0])
                for k in range(lo, hi)]
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if mode == "union":
        a, b = Index(), Index()
        a.add_object_many(make(0, n // 2)); b.add_object_many(make(n // 2, n))
        t = time.perf_counter(); a.union_with(b); dt = time.perf_counter() - t
    else:
        objs = make(0, n)
        idx = Index()
        t = time.perf_counter()
        if mode == "single":
            for o in objs:
                idx.add_object(o)
        else:
            idx.add_object_many(objs)
        dt = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": dt, "peak_mb": peak / 1024, "before_mb": base / 1024}))
    """
)


def run(mode, n):
    # NumPy (imported on first classification) may start spinning BLAS threads
    # that would compete with the measurement on small machines.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", CHILD, mode, str(n)], check=True,
                         capture_output=True, text=True, env=env)
    return json.loads(out.stdout)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"{n} objects with 5 attributes (int, float, short str, bool, 3-element list)")
    for mode, label in (("single", "add_object one by one"), ("bulk", "add_object_many"),
                        ("union", f"union_with of two {n // 2} indexes")):
        r = run(mode, n)
        rate = n / r["seconds"]
        print(f"  {label:36} {r['seconds']:7.2f} s  {rate:12,.0f} objects/s  peak RSS {r['peak_mb']:8.1f} MB")


if __name__ == "__main__":
    main()
