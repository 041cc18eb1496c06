"""What both benchmark reports print the same way: the aims against what was measured, and
what CPU each waiting mode costs per call. bench_ratios.py and interface_ratios.py import it;
each hands over its own way of reading a ratio or a CPU figure out of its runs.

The aims, for the runtime against the raw SOCK_SEQPACKET floor of the same calls:
on several CPUs a small call (and InitAlg) at most 0.3x the floor's time, Process at most 0.9x
the fd floor, 8 threads at least 1.0x raw's calls/s, a 1 MiB body at most 0.3x; on one CPU a
small call at most 1.2x, a call with descriptors at most 1.45x.
"""

UNPINNED_AIMS = {"small": 0.3, "InitAlg": 0.3, "Process": 0.9, "calls/s": 1.0, "1 MiB": 0.3}
PINNED_AIMS = {"small": 1.2, "fds": 1.45}


def fmt(x, digits=2):
    return "-" if x is None else f"{x:.{digits}f}"


def print_aims(rows, unpinned, pinned):
    """rows: (label, which ('unpinned' or 'pinned'), aim key, measure), where measure(column)
    returns the figure, or None. A calls/s aim is met at or above its figure, all others at or
    below. unpinned, pinned: the columns the aims are read from (either may be None)."""
    print("\nAims against what was measured (time ratios runtime / raw unless said otherwise)")
    print(f"{'':60}{'aim':>10}{'measured':>12}")
    for label, which, key, measure in rows:
        column = unpinned if which == "unpinned" else pinned
        aims = UNPINNED_AIMS if which == "unpinned" else PINNED_AIMS
        aim = aims[key]
        value = measure(column) if column is not None else None
        higher = key == "calls/s"
        sign = ">=" if higher else "<="
        if value is None:
            verdict = "n/a"
        else:
            verdict = "met" if (value >= aim if higher else value <= aim) else "MISSED"
        print(f"{label + ' (' + which + ')':60}{sign + ' ' + fmt(aim):>10}{fmt(value):>12}"
              f"{verdict:>8}")


def print_cpu_passes(names, columns, cpu):
    """CPU per call (user + system, client + server) of each named benchmark in each column,
    and each column against the first (the default settings): what spinning, or the
    shared-memory ring, costs or saves. columns: (label, column) pairs; cpu(column, name)
    returns (client, server) in µs, or None."""
    if len(columns) < 2:
        return
    width = max(24, 2 + max(len(label) for label, _ in columns))
    print("\nCPU per call by waiting mode, client+server, µs (total's difference from the first)")
    print(f"{'':40}" + "".join(f"{label:>{width}}" for label, _ in columns))
    for name in names:
        cells = []
        base = None
        for i, (_, column) in enumerate(columns):
            figures = cpu(column, name)
            if figures is None or any(x is None or x < 0 for x in figures):
                cells.append("-")
                continue
            total = figures[0] + figures[1]
            delta = ""
            if i == 0:
                base = total
            elif base is not None:
                delta = f" ({total - base:+.1f})"
            cells.append(f"{figures[0]:.1f}+{figures[1]:.1f}{delta}")
        print(f"{name:40}" + "".join(f"{c:>{width}}" for c in cells))


def print_latency(rows, columns, quantiles):
    """p50 / p99 / p99.9 of each (benchmark, threads) row in each column that has it.
    columns: (label, column) pairs; quantiles(column, name, threads) returns the three in µs
    (any may be None)."""
    cells_by_row = []
    for name, threads in rows:
        cells = []
        for _, column in columns:
            q = quantiles(column, name, threads)
            cells.append("-" if q is None or any(x is None for x in q) else
                         f"{q[0]:.1f}/{q[1]:.1f}/{q[2]:.1f}")
        cells_by_row.append(cells)
    used = [i for i in range(len(columns)) if any(c[i] != "-" for c in cells_by_row)]
    if not used:
        return
    width = max(24, 2 + max(len(columns[i][0]) for i in used))
    print("\nCall time spread, p50/p99/p99.9, µs (medians of the repetitions)")
    print(f"{'':44}" + "".join(f"{columns[i][0]:>{width}}" for i in used))
    for (name, threads), cells in zip(rows, cells_by_row):
        print(f"{name + ' threads:' + str(threads):44}" +
              "".join(f"{cells[i]:>{width}}" for i in used))


def print_summary(rows, counter):
    """The headline rows against their aims: (label, figure, ratio, aim), where aim is
    (">=" or "<=", value) for the ratio, or None; figure and ratio may be None."""
    print("\nHeadline rows against raw of the same sizes" +
          (f" (system calls counted with {counter})" if counter else ""))
    print(f"{'':58}{'figure':>10}{'/ raw':>8}{'aim':>9}")
    for label, figure, rel, aim in rows:
        verdict = ""
        aim_text = ""
        if aim is not None:
            sign, value = aim
            aim_text = f"{sign} {value:.2f}"
            if rel is not None:
                verdict = "met" if (rel >= value if sign == ">=" else rel <= value) else "MISSED"
        print(f"{label:58}{fmt(figure):>10}{fmt(rel):>8}{aim_text:>9}  {verdict}")
