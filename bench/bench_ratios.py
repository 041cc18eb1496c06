#!/usr/bin/env python3
"""Prints runtime/raw ratios from runtime_bench JSON runs (aggregates of repetitions).

Usage: bench_ratios.py [--syscalls=FILE.json] LABEL=FILE.json [LABEL=FILE.json ...]

A label may itself hold "=" (the file name after the last one is the file). Columns whose
label is "unpinned" and starts with "pinned" are the ones the aims are read from; every
column whose label starts with "unpinned" goes into the CPU-by-waiting-mode table. A column
may hold only some benchmarks (the latency pass on 4 CPUs): the others print "-".
--syscalls: what bench/count-syscalls printed, for the system calls per call.
"""
import json
import sys

import bench_report

BODY_SIZES = [64, 4 << 10, 64 << 10, 256 << 10, 1 << 20, (2 << 20) - 1024]
LATENCY = [(name, threads) for name in ("BM_RawSmallLatency", "BM_RuntimeSmallLatency")
           for threads in (1, 8, 32)]
BENCHMARKS = [
    ("BM_RawSmall", 1), ("BM_RawSmall", 8), ("BM_RawPoolSmall", 1), ("BM_RawPoolSmall", 8),
    ("BM_RuntimeSmall", 1), ("BM_RuntimeSmall", 8),
    ("BM_RawFds", 1), ("BM_RawFds", 8), ("BM_RuntimeFds", 1), ("BM_RuntimeFds", 8),
    ("BM_RuntimeFdsBorrowed", 1), ("BM_RuntimeFdsBorrowed", 8),
] + [(f"{name}/{size}", 1) for size in BODY_SIZES for name in ("BM_RawBody", "BM_RuntimeBody")]
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
COUNTERS = ["allocs_client", "allocs_server", "alloc_bytes_client", "alloc_bytes_server",
            "cpu_us_client", "cpu_us_server", "p50_us", "p99_us", "p999_us"]


def size_label(size):
    if size % (1 << 20) == 0:
        return f"{size >> 20} MiB"
    if size > (1 << 20):
        return f"{size / (1 << 20):.3f} MiB"
    if size % (1 << 10) == 0:
        return f"{size >> 10} KiB"
    return f"{size} B"


def bench_name(run_name):
    """BM_RawBody/64/real_time/threads:1 -> BM_RawBody/64"""
    parts = [p for p in run_name.split("/") if p != "real_time" and not p.startswith("threads:")]
    return "/".join(parts)


def load(path):
    """{(name, threads, aggregate): {"us": per-call real time, "ips": items/s}}"""
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("error_occurred"):
            continue
        name = bench_name(b["run_name"])
        threads = int(b.get("threads", 1))
        entry = {
            "us": b["real_time"] * TO_US[b.get("time_unit", "ns")],
            "ips": b.get("items_per_second"),
        }
        for counter in COUNTERS:
            entry[counter] = b.get(counter)
        runs[(name, threads, b["aggregate_name"])] = entry
    return doc.get("context", {}), runs


def bytes_label(n):
    if n is None or n < 0:
        return "-"
    if n >= 1 << 20:
        return f"{n / (1 << 20):.2f}M"
    if n >= 1 << 10:
        return f"{n / (1 << 10):.1f}K"
    return f"{n:.0f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def get(runs, name, threads, agg, key):
    entry = runs.get((name, threads, agg)) if runs else None
    return entry[key] if entry else None


def main(argv):
    syscalls = {}
    args = []
    for arg in argv[1:]:
        if arg.startswith("--syscalls="):
            with open(arg.partition("=")[2]) as f:
                syscalls = json.load(f)
        else:
            args.append(arg)
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    columns = []
    for arg in args:
        label, _, path = arg.rpartition("=")  # labels may hold "=", paths do not
        columns.append((label, *load(path)))

    width = max(22, 2 + max(len(label) for label, _, _ in columns))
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
        ("small call, 1 thread: runtime / raw", "",
         lambda r, a: ratio(get(r, "BM_RuntimeSmall", 1, a, "us"),
                            get(r, "BM_RawSmall", 1, a, "us"))),
        ("fd call, 1 thread: runtime / raw", "",
         lambda r, a: ratio(get(r, "BM_RuntimeFds", 1, a, "us"),
                            get(r, "BM_RawFds", 1, a, "us"))),
        ("fd call, borrowing write, 1 thread: / raw", "",
         lambda r, a: ratio(get(r, "BM_RuntimeFdsBorrowed", 1, a, "us"),
                            get(r, "BM_RawFds", 1, a, "us"))),
        ("runtime small: 8-thread / 1-thread calls/s", "",
         lambda r, a: ratio(get(r, "BM_RuntimeSmall", 8, a, "ips"),
                            get(r, "BM_RuntimeSmall", 1, a, "ips"))),
        ("runtime fds: 8-thread / 1-thread calls/s", "",
         lambda r, a: ratio(get(r, "BM_RuntimeFds", 8, a, "ips"),
                            get(r, "BM_RuntimeFds", 1, a, "ips"))),
        ("raw small: 8-thread / 1-thread calls/s", "",
         lambda r, a: ratio(get(r, "BM_RawSmall", 8, a, "ips"),
                            get(r, "BM_RawSmall", 1, a, "ips"))),
        ("raw fds: 8-thread / 1-thread calls/s", "",
         lambda r, a: ratio(get(r, "BM_RawFds", 8, a, "ips"),
                            get(r, "BM_RawFds", 1, a, "ips"))),
        ("raw epoll pool / raw blocking, small, 1 thread", "",
         lambda r, a: ratio(get(r, "BM_RawPoolSmall", 1, a, "us"),
                            get(r, "BM_RawSmall", 1, a, "us"))),
        ("raw epoll pool small: 8-thread / 1-thread", "",
         lambda r, a: ratio(get(r, "BM_RawPoolSmall", 8, a, "ips"),
                            get(r, "BM_RawPoolSmall", 1, a, "ips"))),
        ("small call, 8 threads: runtime / raw calls/s", "",
         lambda r, a: ratio(get(r, "BM_RuntimeSmall", 8, a, "ips"),
                            get(r, "BM_RawSmall", 8, a, "ips"))),
        ("fd call, 8 threads: runtime / raw calls/s", "",
         lambda r, a: ratio(get(r, "BM_RuntimeFds", 8, a, "ips"),
                            get(r, "BM_RawFds", 8, a, "ips"))),
    ]
    def body_ratio(size):
        return lambda r, a: ratio(get(r, f"BM_RuntimeBody/{size}", 1, a, "us"),
                                  get(r, f"BM_RawBody/{size}", 1, a, "us"))
    rows += [(f"body {size_label(size)} echo, 1 thread: runtime / raw", "", body_ratio(size))
             for size in BODY_SIZES]
    print("\nRatios: from medians (from means)")
    print(head)
    for label, _, compute in rows:
        cells = [f"{fmt(compute(runs, 'median'))} ({fmt(compute(runs, 'mean'))})"
                 for _, _, runs in columns]
        print(f"{label:46}" + "".join(f"{c:>{width}}" for c in cells))

    def time_ratio(name, threads, den=None):
        den = den or name.replace("Runtime", "Raw")
        return lambda runs: ratio(get(runs, name, threads, "median", "us"),
                                  get(runs, den, threads, "median", "us"))
    unpinned = next((runs for label, _, runs in columns if label == "unpinned"), None)
    pinned = next((runs for label, _, runs in columns if label.startswith("pinned")), None)
    bench_report.print_aims([
        ("small call, 1 thread", "unpinned", "small", time_ratio("BM_RuntimeSmall", 1)),
        ("small call, 8 threads: calls/s runtime / raw", "unpinned", "calls/s",
         lambda runs: ratio(get(runs, "BM_RuntimeSmall", 8, "median", "ips"),
                            get(runs, "BM_RawSmall", 8, "median", "ips"))),
        ("1 MiB body echo, 1 thread", "unpinned", "1 MiB",
         time_ratio(f"BM_RuntimeBody/{1 << 20}", 1)),
        ("small call, 1 thread", "pinned", "small", time_ratio("BM_RuntimeSmall", 1)),
        ("3-fd call, 1 thread", "pinned", "fds", time_ratio("BM_RuntimeFds", 1)),
    ], unpinned, pinned)
    def alloc_cell(runs, name, threads):
        e = runs.get((name, threads, "median"))
        if not e or e.get("allocs_client") is None or e["allocs_client"] < 0:
            return "-"
        return (f"{e['allocs_client']:.1f}/{e['allocs_server']:.1f} "
                f"{bytes_label(e['alloc_bytes_client'])}/{bytes_label(e['alloc_bytes_server'])}")

    print("\nHeap allocations per call, client/server: count, then bytes (medians)")
    print(f"{'':46}" + "".join(f"{label:>{width + 8}}" for label, _, _ in columns))
    for name, threads in BENCHMARKS:
        cells = [alloc_cell(runs, name, threads) for _, _, runs in columns]
        print(f"{name + ' threads:' + str(threads):46}" +
              "".join(f"{c:>{width + 8}}" for c in cells))
    def cpu_cell(runs, name, threads):
        e = runs.get((name, threads, "median"))
        if not e or e.get("cpu_us_client") is None or e["cpu_us_client"] < 0:
            return "-"
        return f"{e['cpu_us_client']:.1f}/{e['cpu_us_server']:.1f}"

    print("\nCPU per call (user + system), client/server, µs (medians)")
    print(f"{'':46}" + "".join(f"{label:>{width}}" for label, _, _ in columns))
    for name, threads in BENCHMARKS:
        if name.startswith("BM_Raw") or name.startswith("BM_Runtime"):
            cells = [cpu_cell(runs, name, threads) for _, _, runs in columns]
            if any(c != "-" for c in cells):
                print(f"{name + ' threads:' + str(threads):46}" +
                      "".join(f"{c:>{width}}" for c in cells))
    def cpu_figures(runs, name):
        bench, _, threads = name.partition(" threads:")
        e = runs.get((bench, int(threads or 1), "median"))
        return (e.get("cpu_us_client"), e.get("cpu_us_server")) if e else None
    bench_report.print_cpu_passes(
        [f"{name} threads:{threads}" for name, threads in BENCHMARKS
         if name.startswith("BM_Runtime") and not name.startswith("BM_RuntimeBody/")] +
        [f"BM_RuntimeBody/{size} threads:1" for size in (64 << 10, 1 << 20)],
        [(label, runs) for label, _, runs in columns if label.startswith("unpinned")],
        cpu_figures)
    bench_report.print_latency(
        LATENCY, [(label, runs) for label, _, runs in columns],
        lambda runs, name, threads: tuple(get(runs, name, threads, "median", k)
                                          for k in ("p50_us", "p99_us", "p999_us")))

    def cpu_total(runs, name, threads):
        e = runs.get((name, threads, "median")) if runs else None
        if not e or e.get("cpu_us_client") is None or min(e["cpu_us_client"], e["cpu_us_server"]) < 0:
            return None
        return e["cpu_us_client"] + e["cpu_us_server"]

    def us(runs, name, threads=1):
        return get(runs, name, threads, "median", "us") if runs else None

    # The aims: a 3-fd call at most 0.7x raw's time with new buffers (0.3x when they repeat
    # needs the runtime to remember descriptors it passed), 1.0x on one CPU, as little CPU as
    # raw, as many calls/s at 8 threads, no more system calls; a 1 MiB body at most 0.3x.
    def fds_row(label, name):
        ips = get(unpinned, name, 8, "median", "ips")
        return [
            (f"{label}, 1 thread, several CPUs: µs", us(unpinned, name),
             ratio(us(unpinned, name), us(unpinned, "BM_RawFds")), ("<=", 0.7)),
            (f"{label}, 1 thread, one CPU: µs", us(pinned, name),
             ratio(us(pinned, name), us(pinned, "BM_RawFds")), ("<=", 1.0)),
            (f"{label}: CPU per call both sides, µs", cpu_total(unpinned, name, 1),
             ratio(cpu_total(unpinned, name, 1), cpu_total(unpinned, "BM_RawFds", 1)),
             ("<=", 1.0)),
            (f"{label}, 8 threads: calls/s (k)", ips / 1e3 if ips else None,
             ratio(ips, get(unpinned, "BM_RawFds", 8, "median", "ips")), (">=", 1.0)),
        ]
    summary = fds_row("3-fd call", "BM_RuntimeFds")
    if any(k[0] == "BM_RuntimeFdsBorrowed" for k in (unpinned or {})):
        summary += fds_row("3-fd call, borrowing write", "BM_RuntimeFdsBorrowed")
    for kind, label in (("runtime-fds", "3-fd call"),
                        ("runtime-fds-borrowed", "3-fd call, borrowing write"),
                        ("runtime-small", "small call")):
        raw_kind = "raw-small" if kind == "runtime-small" else "raw-fds"
        if syscalls.get(kind) is not None:
            summary.append((f"syscalls per {label}, both sides (raw: {fmt(syscalls.get(raw_kind))})",
                            syscalls[kind], ratio(syscalls[kind], syscalls.get(raw_kind)),
                            ("<=", 1.0)))
    body = f"BM_RuntimeBody/{1 << 20}"
    summary.append(("1 MiB body echo: µs", us(unpinned, body),
                    ratio(us(unpinned, body), us(unpinned, f"BM_RawBody/{1 << 20}")), ("<=", 0.3)))
    bench_report.print_summary(summary, syscalls.get("counter"))

    cpus = ", ".join(f"{label}: {ctx.get('num_cpus', '?')} CPUs online" for label, ctx, _ in columns)
    print(f"\n({cpus}; a pinned run shares one CPU, so its 8-thread figures show overhead, "
          "not scaling)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
