"""In-place narrowing with its standard-error log on (to /dev/null) and off.

200k objects with three attributes, all kept by `reduce`: 600k log lines (about
25 MB of text). Prints the time of one `reduce` and the growth of the peak
resident size during it, each mode in a fresh process, and the on/off ratios.
Run with `python bench/narrowing_log_bench.py [n]` against an installed (or
PYTHONPATH) Kavrel.
"""

import json
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import json, os, sys, time
    import Kavrel
    from Kavrel import Index, Indexable
    log, n = sys.argv[1] == "on", int(sys.argv[2])
    Kavrel.set_narrowing_log(log)
    objs = [Indexable(a=k, b=k, c=1) for k in range(n)]
    idx = Index()
    idx.add_object_many(objs)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    def status(key):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(key)) * 1024
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak restarts from the current size
    start = status("VmRSS")
    t = time.perf_counter()
    idx.reduce(c=1)
    dt = time.perf_counter() - t
    print(json.dumps({"seconds": dt, "peak_growth_mb": (status("VmHWM") - start) / 2**20}))
    """
)


def run(mode, n):
    out = subprocess.run([sys.executable, "-c", CHILD, mode, str(n)], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    results = {mode: run(mode, n) for mode in ("on", "off")}
    for mode, r in results.items():
        print(f"reduce, {n} kept, log {mode:3}: {r['seconds']:.3f} s, "
              f"peak growth {r['peak_growth_mb']:.1f} MB")
    on, off = results["on"], results["off"]
    print(f"log on / off: time x{on['seconds'] / off['seconds']:.2f}, "
          f"peak growth +{on['peak_growth_mb'] - off['peak_growth_mb']:.1f} MB")


if __name__ == "__main__":
    main()
