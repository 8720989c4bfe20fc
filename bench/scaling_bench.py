"""Costs that must grow with the data, measured as ratios in one run.

- new attribute names: reading n and 2n distinct missing names, and creating one
  object with n and 2n keyword attributes (a linear cost gives ratios near 2);
- one object added to n and 2n indexes (ratio near 2);
- one long string (1 MB, 10 MB): time to assign it and resident growth;
- object stores: resident growth of 50 indexes holding one object each, with a
  million live objects.
Each measurement runs in a fresh process. Run with
`python bench/scaling_bench.py [n]` against an installed (or PYTHONPATH) Kavrel.
"""

import json
import subprocess
import sys
import textwrap

PRELUDE = textwrap.dedent(
    """
    import gc, json, os, sys, time
    from Kavrel import Index, Indexable
    def rss():
        gc.collect()
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    n = int(sys.argv[1])
    t = time.perf_counter()
    """
)

CASES = {
    "missing names": """
        o = Indexable(a=1)
        for i in range(n):
            getattr(o, "missing_%d" % i, None)
        out = {"seconds": time.perf_counter() - t}
    """,
    "keyword attributes": """
        Indexable(**{"k%d" % i: i for i in range(n)})
        out = {"seconds": time.perf_counter() - t}
    """,
    "indexes per object": """
        o = Indexable(v=0)
        keep = []
        for _ in range(n):
            idx = Index()
            idx.add_object(o)
            keep.append(idx)
        out = {"seconds": time.perf_counter() - t}
    """,
    "long string": """
        o = Indexable(s="")
        idx = Index()
        idx.add_object(o)
        text = "q" * n
        before = rss()
        t = time.perf_counter()
        o.s = text
        out = {"seconds": time.perf_counter() - t, "growth_mb": (rss() - before) / 2**20}
    """,
    "one-object stores": """
        live = [Indexable() for _ in range(n)]
        last = Indexable(v=1)
        before = rss()
        t = time.perf_counter()
        keep = []
        for _ in range(50):
            idx = Index()
            idx.add_object(last)
            keep.append(idx)
        out = {"seconds": time.perf_counter() - t, "growth_mb": (rss() - before) / 2**20}
    """,
}


def run(case, n):
    code = PRELUDE + textwrap.dedent(CASES[case]) + "\nprint(json.dumps(out))\n"
    proc = subprocess.run([sys.executable, "-c", code, str(n)], capture_output=True, text=True,
                          check=True)
    return json.loads(proc.stdout)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    for case in ("missing names", "keyword attributes", "indexes per object"):
        one, two = run(case, n), run(case, 2 * n)
        print(f"{case:20} {n:>8}: {one['seconds']:.3f} s, {2 * n:>8}: {two['seconds']:.3f} s, "
              f"ratio {two['seconds'] / one['seconds']:.2f}")
    for size in (2**20, 10 * 2**20):
        r = run("long string", size)
        print(f"long string {size // 2**20:>3} MB: assign {r['seconds']:.3f} s, "
              f"resident growth {r['growth_mb']:.1f} MB")
    r = run("one-object stores", 1_000_000)
    print(f"50 one-object indexes among 1M live objects: {r['seconds']:.3f} s, "
          f"resident growth {r['growth_mb']:.1f} MB")


if __name__ == "__main__":
    main()
