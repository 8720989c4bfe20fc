"""Charts of the peer benchmark for the documentation: Kavrel, sqlite3, pandas and a list
comprehension answering the workloads of bench/peers.py over the same objects.

Writes into docs/ (or --out):
    peers-query-time.png   median query time per workload per peer, at the largest size
    peers-scaling.png      query time against the number of objects, one panel per workload

    python bench/plots.py                      # 10k, 100k and 1M objects
    python bench/plots.py --sizes 10000 50000  # quicker

Every answer is checked against the list comprehension, as peers.py does. Each size runs
in a fresh process, so one size's garbage and memory do not weigh on the next.
"""

import argparse
import json
import os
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
]


def measure(n, repeat, seed):
    """Median seconds per workload per peer for n objects: {workload: {peer: seconds}}."""
    import peers

    rng = random.Random(seed)
    rows = peers.make_rows(n, rng)
    runners = [peers.KavrelPeer(), peers.SqlitePeer(), peers.PandasPeer(), peers.ListPeer()]
    for p in runners:
        p.build(rows)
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
            answers[p.name] = p.ids(res)
        expected = answers[runners[-1].name]
        wrong = [name for name, got in answers.items() if got != expected]
        if wrong:
            sys.exit(f"MISMATCH in '{label}' at n={n}: {wrong} differ from the list comprehension")
    return times


def plot(results, out_dir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted(results)
    largest = results[sizes[-1]]
    labels = [label for label, _ in WORKLOADS]
    names = list(largest[labels[0]])
    colors = dict(zip(names, ["#1f77b4", "#ff7f0e", "#2ca02c", "#7f7f7f"]))

    fig, ax = plt.subplots(figsize=(10, 5.5))
    width = 0.8 / len(names)
    for k, name in enumerate(names):
        xs = [i + (k - (len(names) - 1) / 2) * width for i in range(len(labels))]
        ax.bar(xs, [largest[label][name] * 1e3 for label in labels], width, label=name,
               color=colors[name])
    ax.set_yscale("log")
    ax.set_xticks(range(len(labels)))
    ax.set_xticklabels(labels, rotation=15, ha="right")
    ax.set_ylabel("median query time (ms, log scale)")
    ax.set_title(f"Query time per workload, {sizes[-1]:,} objects (lower is better)")
    ax.grid(axis="y", which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "peers-query-time.png"), dpi=90)
    plt.close(fig)

    cols = 3
    rows = (len(labels) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(12, 3.8 * rows), squeeze=False)
    for ax, label in zip(axes.flat, labels):
        for name in names:
            ax.plot(sizes, [results[n][label][name] * 1e3 for n in sizes], marker="o",
                    label=name, color=colors[name])
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(label, fontsize=10)
        ax.set_xlabel("objects")
        ax.set_ylabel("ms")
        ax.grid(which="both", alpha=0.3)
    for ax in list(axes.flat)[len(labels):]:
        ax.axis("off")
    axes[0][0].legend(fontsize=8)
    fig.suptitle("Median query time against the number of objects (log-log, lower is better)")
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "peers-scaling.png"), dpi=80)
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
            for label, t in results[n].items()))
    plot(results, args.out)
    print(f"charts written to {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
