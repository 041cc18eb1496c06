#!/usr/bin/env python3
"""Prints camera_bench's table: per algorithm and thread count, the Process round trip through
the service, the algorithm in process and OpenCV (where measured), with their ratios, the
8-thread speed-up, and grayscale against the memory-bandwidth bound (a memcpy of one frame);
then the size sweep, 1 to 100 MP, per frame and per megapixel against 12 MP's.

    camera_ratios.py RESULT.json
"""
import json
import sys


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    ms = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        ms[name] = b["real_time"] * scale

    def get(kind, work, threads):
        return ms.get(f"{kind}/{work}/{threads}")

    def fmt(v, digits=1):
        return "-" if v is None else f"{v:.{digits}f}"

    def ratio(a, b):
        return None if a is None or b is None or b == 0 else a / b

    works = ["grayscale", "blur_r2", "blur_r32", "average_8"]
    print("12 MP RGBA (4000x3000), milliseconds per frame (median)\n")
    print(f"{'algorithm':<10} {'thr':>3} {'service':>9} {'in-proc':>9} {'OpenCV':>9}"
          f" {'svc/in':>7} {'in/cv':>7} {'8T speed-up':>12}")
    for work in works:
        for threads in (1, 8):
            s = get("Service", work, threads)
            i = get("InProcess", work, threads)
            c = get("OpenCV", work, threads)
            up = ""
            if threads == 8:
                up = fmt(ratio(get("InProcess", work, 1), i), 2) + "x"
            print(f"{work:<10} {threads:>3} {fmt(s):>9} {fmt(i):>9} {fmt(c):>9}"
                  f" {fmt(ratio(s, i), 2):>7} {fmt(ratio(i, c), 2):>7} {up:>12}")
    print()
    for threads in (1, 8):
        m = ms.get(f"Memcpy/{threads}")
        g = get("InProcess", "grayscale", threads)
        print(f"grayscale at {threads} thread(s): {fmt(g, 2)} ms; memcpy of the 48 MB frame"
              f" {fmt(m, 2)} ms; bytes touched / memcpy = {fmt(ratio(g, m), 2)}x the bound")
    sweep = {k: v for k, v in ms.items() if k.startswith("Sweep/")}
    if sweep:
        print("\nsize sweep through the service (8 workers, buffers reused as a camera's are),"
              " milliseconds per frame (median) and per megapixel\n")
        print(f"{'algorithm':<10} {'MP':>4} {'ms':>9} {'ms/MP':>8} {'vs 12 MP':>9}")
        for work in ("grayscale", "average_8"):
            base = ms.get(f"Sweep/{work}/12")
            for mp in (1, 12, 50, 100):
                v = ms.get(f"Sweep/{work}/{mp}")
                if v is None:
                    continue
                per = v / mp
                rel = "" if base is None else fmt(per / (base / 12), 2) + "x"
                print(f"{work:<10} {mp:>4} {fmt(v, 2):>9} {fmt(per, 3):>8} {rel:>9}")
    if not any(k.startswith("OpenCV/") for k in ms):
        print("\n(OpenCV was not found at build time: its column is empty;"
              " .ci/install-deps --with-opencv installs it)")


if __name__ == "__main__":
    main()
