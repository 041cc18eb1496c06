#!/usr/bin/env python3
"""Prints runtime/raw ratios from runtime_bench JSON runs (aggregates of repetitions).

Usage: bench_ratios.py LABEL=FILE.json [LABEL=FILE.json ...]
"""
import json
import sys

BENCHMARKS = [
    ("BM_RawSmall", 1), ("BM_RawSmall", 8), ("BM_RawPoolSmall", 1), ("BM_RawPoolSmall", 8),
    ("BM_RuntimeSmall", 1), ("BM_RuntimeSmall", 8),
    ("BM_RawFds", 1), ("BM_RawFds", 8), ("BM_RuntimeFds", 1), ("BM_RuntimeFds", 8),
]
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load(path):
    """{(name, threads, aggregate): {"us": per-call real time, "ips": items/s}}"""
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("error_occurred"):
            continue
        name = b["run_name"].split("/")[0]
        threads = int(b.get("threads", 1))
        runs[(name, threads, b["aggregate_name"])] = {
            "us": b["real_time"] * TO_US[b.get("time_unit", "ns")],
            "ips": b.get("items_per_second"),
        }
    return doc.get("context", {}), runs


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def get(runs, name, threads, agg, key):
    entry = runs.get((name, threads, agg))
    return entry[key] if entry else None


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    columns = []
    for arg in argv[1:]:
        label, _, path = arg.partition("=")
        columns.append((label, *load(path)))

    width = 22
    head = f"{'':46}" + "".join(f"{label:>{width}}" for label, _, _ in columns)
    print("\nPer call (real time, µs): median / mean of the repetitions")
    print(head)
    for name, threads in BENCHMARKS:
        cells = []
        for _, _, runs in columns:
            med = get(runs, name, threads, "median", "us")
            mean = get(runs, name, threads, "mean", "us")
            cells.append(f"{fmt(med)} / {fmt(mean)}")
        print(f"{name + ' threads:' + str(threads):46}" + "".join(f"{c:>{width}}" for c in cells))

    rows = [
        ("small call, 1 thread: runtime / raw", "<= 1.3",
         lambda r, a: ratio(get(r, "BM_RuntimeSmall", 1, a, "us"),
                            get(r, "BM_RawSmall", 1, a, "us"))),
        ("fd call, 1 thread: runtime / raw", "<= 1.3",
         lambda r, a: ratio(get(r, "BM_RuntimeFds", 1, a, "us"),
                            get(r, "BM_RawFds", 1, a, "us"))),
        ("runtime small: 8-thread / 1-thread calls/s", ">= 5",
         lambda r, a: ratio(get(r, "BM_RuntimeSmall", 8, a, "ips"),
                            get(r, "BM_RuntimeSmall", 1, a, "ips"))),
        ("runtime fds: 8-thread / 1-thread calls/s", ">= 5",
         lambda r, a: ratio(get(r, "BM_RuntimeFds", 8, a, "ips"),
                            get(r, "BM_RuntimeFds", 1, a, "ips"))),
        ("raw small: 8-thread / 1-thread calls/s", "(ref)",
         lambda r, a: ratio(get(r, "BM_RawSmall", 8, a, "ips"),
                            get(r, "BM_RawSmall", 1, a, "ips"))),
        ("raw fds: 8-thread / 1-thread calls/s", "(ref)",
         lambda r, a: ratio(get(r, "BM_RawFds", 8, a, "ips"),
                            get(r, "BM_RawFds", 1, a, "ips"))),
        ("raw epoll pool / raw blocking, small, 1 thread", "(ref)",
         lambda r, a: ratio(get(r, "BM_RawPoolSmall", 1, a, "us"),
                            get(r, "BM_RawSmall", 1, a, "us"))),
        ("raw epoll pool small: 8-thread / 1-thread", "(ref)",
         lambda r, a: ratio(get(r, "BM_RawPoolSmall", 8, a, "ips"),
                            get(r, "BM_RawPoolSmall", 1, a, "ips"))),
        ("small call, 8 threads: runtime / raw calls/s", "(ref)",
         lambda r, a: ratio(get(r, "BM_RuntimeSmall", 8, a, "ips"),
                            get(r, "BM_RawSmall", 8, a, "ips"))),
    ]
    print("\nRatios: from medians (from means)")
    print(head + f"{'goal':>10}")
    for label, goal, compute in rows:
        cells = [f"{fmt(compute(runs, 'median'))} ({fmt(compute(runs, 'mean'))})"
                 for _, _, runs in columns]
        print(f"{label:46}" + "".join(f"{c:>{width}}" for c in cells) + f"{goal:>10}")
    cpus = ", ".join(f"{label}: {ctx.get('num_cpus', '?')} CPUs online" for label, ctx, _ in columns)
    print(f"\n({cpus}; a pinned run shares one CPU, so its 8-thread figures show overhead, "
          "not scaling)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
