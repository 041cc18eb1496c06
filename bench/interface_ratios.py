#!/usr/bin/env python3
"""Prints typed-call/raw ratios from interface_bench JSON runs.

Usage: interface_ratios.py [--syscalls=FILE.json] LABEL=FILE.json[,FILE.json...] [LABEL=...]

A label may itself hold "=" (what follows the last one is the files). The aims are read from
the column labelled "unpinned" and the one whose label starts with "pinned"; every column
whose label starts with "unpinned" goes into the CPU-by-waiting-mode table.

Each file is one run with repetitions reported one by one (not aggregates only). The files of
one label are rounds of the same configuration. A time is the median of the repetitions of all
rounds. A ratio is taken within each round, from that round's medians, so both of its terms
come from the same stretch of time; the figure is the median of the rounds' ratios, and the
range after it their lowest and highest, a gauge of how much the machine moved. A column may
hold only some benchmarks (the latency pass on 4 CPUs): the others print "-".
--syscalls: what bench/count-syscalls printed, for the system calls per call.
"""
import json
import statistics
import sys

import bench_report

BENCHMARKS = ["BM_RawSmall", "BM_RawFds", "BM_RuntimeSmall", "BM_RuntimeFds", "BM_InitAlg",
              "BM_Process"]
THREADS = [1, 8]
LATENCY = [(name, threads) for name in ("BM_RawFdsLatency", "BM_ProcessLatency")
           for threads in (1, 8, 32)]
LATENCY_COUNTERS = ["p50_us", "p99_us", "p999_us"]
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
ALLOC_COUNTERS = ["allocs_client", "allocs_server", "alloc_bytes_client", "alloc_bytes_server"]
CPU_COUNTERS = ["cpu_us_client", "cpu_us_server"]

# (label, numerator, denominator): time per call, numerator / denominator
RATIOS = [
    ("InitAlg / raw small", "BM_InitAlg", "BM_RawSmall"),
    ("Process / raw fds", "BM_Process", "BM_RawFds"),
    ("InitAlg / runtime small (typed layer)", "BM_InitAlg", "BM_RuntimeSmall"),
    ("Process / runtime fds (typed layer)", "BM_Process", "BM_RuntimeFds"),
    ("runtime small / raw small", "BM_RuntimeSmall", "BM_RawSmall"),
    ("runtime fds / raw fds", "BM_RuntimeFds", "BM_RawFds"),
]


def load(path):
    """{(name, threads): [per-call real time in µs, one per repetition]}, the context, and
    {(name, threads, counter): [per-call heap allocations, one per repetition]}."""
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        key = (b["run_name"].split("/")[0], int(b.get("threads", 1)))
        runs.setdefault(key, []).append(b["real_time"] * TO_US[b.get("time_unit", "ns")])
        for counter in ALLOC_COUNTERS + CPU_COUNTERS + LATENCY_COUNTERS:
            if b.get(counter) is not None:
                runs.setdefault(key + (counter,), []).append(b[counter])
    return doc.get("context", {}), runs


def median(values):
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


class Column:
    def __init__(self, label, paths):
        self.label = label
        self.rounds = []
        self.context = {}
        for path in paths:
            self.context, runs = load(path)
            self.rounds.append(runs)
        self.pooled = {}
        for runs in self.rounds:
            for key, values in runs.items():
                self.pooled.setdefault(key, []).extend(values)

    def median(self, name, threads):
        return median(self.pooled.get((name, threads), []))

    def round_ratios(self, num, den, threads):
        per_round = [ratio(median(r.get((num, threads), [])), median(r.get((den, threads), [])))
                     for r in self.rounds]
        return [x for x in per_round if x is not None]

    def ratio(self, num, den, threads):
        """The median over the rounds of num's time / den's, or None."""
        return median(self.round_ratios(num, den, threads))

    def cpu(self, name, threads):
        values = [median(self.pooled.get((name, threads, k), [])) for k in CPU_COUNTERS]
        return None if any(v is None for v in values) else tuple(values)

    def ratio_cell(self, num, den, threads):
        per_round = self.round_ratios(num, den, threads)
        if not per_round:
            return "-"
        spread = f" [{fmt(min(per_round))}-{fmt(max(per_round))}]" if len(per_round) > 1 else ""
        return fmt(median(per_round)) + spread

    def alloc_cell(self, name, threads):
        values = [median(self.pooled.get((name, threads, k), [])) for k in ALLOC_COUNTERS]
        if any(v is None or v < 0 for v in values):
            return "-"
        return (f"{values[0]:.1f}/{values[1]:.1f} "
                f"{bytes_label(values[2])}/{bytes_label(values[3])}")


def bytes_label(n):
    if n >= 1 << 20:
        return f"{n / (1 << 20):.2f}M"
    if n >= 1 << 10:
        return f"{n / (1 << 10):.1f}K"
    return f"{n:.0f}"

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
        label, _, paths = arg.rpartition("=")  # labels may hold "=", paths do not
        columns.append(Column(label, [p for p in paths.split(",") if p]))

    width = max(24, 2 + max(len(c.label) for c in columns))
    head = f"{'':44}" + "".join(f"{c.label:>{width}}" for c in columns)
    print("\nPer call (real time, µs; with 8 threads, wall time per call of all threads): "
          "median of n repetitions")
    print(head)
    for name in BENCHMARKS:
        for threads in THREADS:
            cells = [f"{fmt(c.median(name, threads))} (n={len(c.pooled.get((name, threads), []))})"
                     for c in columns]
            print(f"{name + ' threads:' + str(threads):44}" +
                  "".join(f"{x:>{width}}" for x in cells))

    print("\nRatios: median over the rounds [lowest-highest]")
    print(head)
    for label, num, den in RATIOS:
        for threads in THREADS:
            cells = [c.ratio_cell(num, den, threads) for c in columns]
            row = f"{label}, {threads} thr"
            print(f"{row:44}" + "".join(f"{x:>{width}}" for x in cells))

    def calls_per_second(num, den):
        # With 8 threads a time is the wall time per call of all threads: calls/s is its inverse.
        return lambda c: ratio(1.0, c.ratio(num, den, 8))
    unpinned = next((c for c in columns if c.label == "unpinned"), None)
    pinned = next((c for c in columns if c.label.startswith("pinned")), None)
    bench_report.print_aims([
        ("runtime small call / raw small, 1 thread", "unpinned", "small",
         lambda c: c.ratio("BM_RuntimeSmall", "BM_RawSmall", 1)),
        ("InitAlg / raw small, 1 thread", "unpinned", "InitAlg",
         lambda c: c.ratio("BM_InitAlg", "BM_RawSmall", 1)),
        ("Process / raw fds, 1 thread", "unpinned", "Process",
         lambda c: c.ratio("BM_Process", "BM_RawFds", 1)),
        ("InitAlg, 8 threads: calls/s / raw small's", "unpinned", "calls/s",
         calls_per_second("BM_InitAlg", "BM_RawSmall")),
        ("InitAlg / raw small, 1 thread", "pinned", "small",
         lambda c: c.ratio("BM_InitAlg", "BM_RawSmall", 1)),
        ("Process / raw fds, 1 thread", "pinned", "fds",
         lambda c: c.ratio("BM_Process", "BM_RawFds", 1)),
    ], unpinned, pinned)
    print("\nHeap allocations per call, client/server: count, then bytes (medians)")
    print(f"{'':44}" + "".join(f"{c.label:>{width + 6}}" for c in columns))
    for name in BENCHMARKS:
        for threads in THREADS:
            cells = [c.alloc_cell(name, threads) for c in columns]
            print(f"{name + ' threads:' + str(threads):44}" +
                  "".join(f"{x:>{width + 6}}" for x in cells))
    print("\nCPU per call (user + system), client/server, µs (medians)")
    print(head)
    for name in BENCHMARKS:
        for threads in THREADS:
            cells = []
            for c in columns:
                figures = c.cpu(name, threads)
                ok = figures is not None and min(figures) >= 0
                cells.append(f"{figures[0]:.1f}/{figures[1]:.1f}" if ok else "-")
            print(f"{name + ' threads:' + str(threads):44}" +
                  "".join(f"{x:>{width}}" for x in cells))
    bench_report.print_cpu_passes(
        [f"{name} threads:{threads}" for name in BENCHMARKS if not name.startswith("BM_Raw")
         for threads in THREADS],
        [(c.label, c) for c in columns if c.label.startswith("unpinned")],
        lambda c, name: c.cpu(name.split(" threads:")[0], int(name.split(" threads:")[1])))
    bench_report.print_latency(
        LATENCY, [(c.label, c) for c in columns],
        lambda c, name, threads: tuple(median(c.pooled.get((name, threads, k), []))
                                       for k in LATENCY_COUNTERS))

    def cpu_total(c, name, threads=1):
        figures = c.cpu(name, threads) if c else None
        return None if figures is None or min(figures) < 0 else figures[0] + figures[1]

    def time_us(c, name, threads=1):
        return c.median(name, threads) if c else None

    def time_ratio(c, num, den, threads=1):
        return c.ratio(num, den, threads) if c else None

    # The aims as run-bench's: Process and the 3-fd call at most 0.7x raw's time with new
    # buffers, 1.0x on one CPU, as little CPU as raw, as many calls/s at 8 threads, no more
    # system calls.
    summary = []
    for name, raw, aim in (("BM_Process", "BM_RawFds", 0.7), ("BM_RuntimeFds", "BM_RawFds", 0.7),
                           ("BM_InitAlg", "BM_RawSmall", 0.3)):
        label = name[3:]
        summary += [
            (f"{label}, 1 thread, several CPUs: µs", time_us(unpinned, name),
             time_ratio(unpinned, name, raw), ("<=", aim)),
            (f"{label}, 1 thread, one CPU: µs", time_us(pinned, name),
             time_ratio(pinned, name, raw), ("<=", 1.0)),
            (f"{label}: CPU per call both sides, µs", cpu_total(unpinned, name),
             ratio(cpu_total(unpinned, name), cpu_total(unpinned, raw)), ("<=", 1.0)),
            (f"{label}, 8 threads: calls/s (k)", ratio(1e3, time_us(unpinned, name, 8)),
             ratio(1.0, time_ratio(unpinned, name, raw, 8)), (">=", 1.0)),
        ]
    for kind, label, raw_kind in (("process", "Process", "raw-fds"),
                                  ("initalg", "InitAlg", "raw-small")):
        if syscalls.get(kind) is not None:
            summary.append((f"syscalls per {label} call, both sides (raw: "
                            f"{fmt(syscalls.get(raw_kind))})", syscalls[kind],
                            ratio(syscalls[kind], syscalls.get(raw_kind)), ("<=", 1.0)))
    bench_report.print_summary(summary, syscalls.get("counter"))

    cpus = ", ".join(f"{c.label}: {c.context.get('num_cpus', '?')} CPUs, {len(c.rounds)} rounds"
                     for c in columns)
    print(f"\n({cpus}; a pinned run shares one CPU, so its 8-thread figures show overhead, "
          "not scaling)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
