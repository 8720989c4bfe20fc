"""Charts of the peer benchmark for the documentation: Kavrel and every peer of
bench/peers.py that can be imported (sqlite3, pandas, polars, duckdb with one thread and
with all cores, a list comprehension) answering the same workloads over the same objects.

Writes into docs/ (or --out):
    peers-query-time.png   median query time per workload per peer, at the largest size
    peers-scaling.png      query time against the number of objects, one panel per workload
    peers-build-memory.png build time and resident memory per object, at the largest size

    python bench/plots.py                      # 10k, 100k and 1M objects
    python bench/plots.py --sizes 10000 50000  # quicker

Every answer is checked against the list comprehension, as peers.py does. Each size runs
in a fresh process, so one size's garbage and memory do not weigh on the next.
"""

import argparse
import datetime
import json
import os
import platform
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# The workloads of peers.py: label, peer method, operands drawn from the rows.
WORKLOADS = [
    ("4-attribute equality", "eq4"),
    ("size between 10 and 12", "between"),
    ("price > 990", "price_gt"),
    ("type and (color or color) and price", "mixed"),
    ("name starts with 2 letters", "prefix"),
    ("size == v after updates", "size_eq"),
    ("count of the mixed query", "count_mixed"),
]
# Legends sit beside the plots, never over the data.
PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#7f7f7f"]


def measure(n, repeat, seed):
    """For n objects: {"queries": {workload: {peer: seconds}}, "build": {peer: seconds per
    object}, "memory": {peer: bytes per object}}."""
    import peers

    rng = random.Random(seed)
    rows = peers.make_rows(n, rng)
    runners, _ = peers.make_peers()
    # What a library sets up once (duckdb's database) is not counted per object.
    for p in peers.make_peers()[0]:
        p.build(rows[:100])
    build, memory = {}, {}
    for p in runners:
        _, secs, grown = peers.timed(lambda: p.build(rows))
        build[p.name] = secs / n
        memory[p.name] = grown / n
    probe = rows[rng.randrange(n)]
    colors = peers.COLORS
    operands = {
        "eq4": probe[:4],
        "between": (10, 12),
        "price_gt": (990.0,),
        "mixed": (probe[1], probe[2], colors[(colors.index(probe[2]) + 1) % len(colors)], 500.0),
        "prefix": (probe[4][:2],),
        "size_eq": (rng.randint(1, 100),),
    }
    operands["count_mixed"] = operands["mixed"]
    updates = [(rng.randrange(n), rng.randint(1, 100)) for _ in range(min(peers.UPDATES, n))]
    times = {}
    for label, method in WORKLOADS:
        if method == "size_eq":
            for p in runners:
                p.assign(updates)
        answers, times[label] = {}, {}
        for p in runners:
            secs, res = peers.median_time(lambda: getattr(p, method)(*operands[method]), repeat)
            times[label][p.name] = secs
            answers[p.name] = res if method.startswith("count") else p.ids(res)
        expected = answers[runners[-1].name]
        wrong = [name for name, got in answers.items() if got != expected]
        if wrong:
            sys.exit(f"MISMATCH in '{label}' at n={n}: {wrong} differ from the list comprehension")
    return {"queries": times, "build": build, "memory": memory}


def legend_beside(ax, fig, **kw):
    """A legend right of the axes, outside the data."""
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, **kw)


def plot(results, out_dir, stamp):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted(results)
    largest = results[sizes[-1]]
    labels = [label for label, _ in WORKLOADS]
    names = list(largest["queries"][labels[0]])
    colors = dict(zip(names, PALETTE))

    fig, ax = plt.subplots(figsize=(12, 5.5))
    width = 0.8 / len(names)
    for k, name in enumerate(names):
        xs = [i + (k - (len(names) - 1) / 2) * width for i in range(len(labels))]
        ax.bar(xs, [largest["queries"][label][name] * 1e3 for label in labels], width,
               label=name, color=colors[name])
    ax.set_yscale("log")
    ax.set_xticks(range(len(labels)))
    ax.set_xticklabels(labels, rotation=15, ha="right")
    ax.set_ylabel("median query time (ms, log scale)")
    ax.set_title(f"Query time per workload, {sizes[-1]:,} objects (lower is better); {stamp}",
                 fontsize=10)
    ax.grid(axis="y", which="both", alpha=0.3)
    legend_beside(ax, fig)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "peers-query-time.png"), dpi=90)
    plt.close(fig)

    cols = 3
    rows = (len(labels) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(13, 3.8 * rows), squeeze=False)
    for ax, label in zip(axes.flat, labels):
        for name in names:
            ax.plot(sizes, [results[n]["queries"][label][name] * 1e3 for n in sizes],
                    marker="o", label=name, color=colors[name])
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(label, fontsize=10)
        ax.set_xlabel("objects")
        ax.set_ylabel("ms")
        ax.grid(which="both", alpha=0.3)
    spare = list(axes.flat)[len(labels):]
    for ax in spare:
        ax.axis("off")
    handles, texts = axes[0][0].get_legend_handles_labels()
    if spare:
        spare[0].legend(handles, texts, loc="center", fontsize=9)
    else:
        fig.legend(handles, texts, loc="lower center", ncol=len(names), fontsize=9)
    fig.suptitle("Median query time against the number of objects (log-log, lower is better); "
                 + stamp, fontsize=11)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "peers-scaling.png"), dpi=80)
    plt.close(fig)

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    for ax, key, scale, unit in ((left, "build", 1e9, "build time per object (ns)"),
                                 (right, "memory", 1.0, "resident memory per object (bytes)")):
        values = [largest[key][name] * scale for name in names]
        ax.barh(range(len(names)), values, color=[colors[nm] for nm in names])
        ax.set_yticks(range(len(names)))
        ax.set_yticklabels(names)
        ax.invert_yaxis()
        ax.set_xlabel(unit)
        ax.grid(axis="x", alpha=0.3)
        for i, v in enumerate(values):
            ax.annotate(f" {v:,.0f}", (v, i), va="center", fontsize=8)
        ax.margins(x=0.2)
    left.set_title("Building: objects plus index, table or frame", fontsize=10)
    right.set_title("Memory: growth while building", fontsize=10)
    fig.suptitle(f"Cost of building, {sizes[-1]:,} objects (lower is better); {stamp}",
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "peers-build-memory.png"), dpi=85)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    ap.add_argument("--repeat", type=int, default=7, help="runs per query (median)")
    ap.add_argument("--seed", type=int, default=20260101)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "docs"))
    ap.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(measure(args.one, args.repeat, args.seed)))
        return
    results = {}
    for n in sorted(args.sizes):
        proc = subprocess.run([sys.executable, __file__, "--one", str(n), "--repeat",
                               str(args.repeat), "--seed", str(args.seed)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit(proc.stdout + proc.stderr)
        results[n] = json.loads(proc.stdout)
        print(f"{n:>9,} objects: " + "; ".join(
            f"{label}: " + ", ".join(f"{p} {s * 1e3:.3g} ms" for p, s in t.items())
            for label, t in results[n]["queries"].items()))
    stamp = (f"{platform.machine()}, {os.cpu_count()} cores, "
             f"{datetime.date.today().isoformat()}")
    plot(results, args.out, stamp)
    print(f"charts written to {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
