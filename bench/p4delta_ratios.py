#!/usr/bin/env python3
"""Reads p4delta_bench's --benchmark_out JSON: per shape, each kernel's speed over the scalar
one's and the chosen kernel's time over the fastest kernel's, then the min, median and max of
each ratio. Each row counts by its fastest repetition: other load on the machine only adds
time, so run with --benchmark_repetitions (and --benchmark_enable_random_interleaving).

  p4delta_bench --benchmark_filter=BM_P4Delta --benchmark_repetitions=10 \\
      --benchmark_enable_random_interleaving=true --benchmark_out=p4delta.json
  bench/p4delta_ratios.py p4delta.json
"""
import collections
import json
import re
import statistics
import sys

best = collections.defaultdict(dict)  # shape -> kernel or "chosen" -> (time, values per second)
names = {}
for row in json.load(open(sys.argv[1]))["benchmarks"]:
    match = re.fullmatch(r"BM_P4Delta(Kernel)?/(\d+)(?:/\d+)?", row["run_name"])
    if row.get("run_type") != "iteration" or row.get("error_occurred") or not match:
        continue
    shape = int(match.group(2))
    name, kernel = row["label"].split()
    names[shape] = name
    key = kernel if match.group(1) else "chosen"
    if key not in best[shape] or row["real_time"] < best[shape][key][0]:
        best[shape][key] = (row["real_time"], row["items_per_second"])

ratios = collections.defaultdict(list)
for shape in sorted(best):
    kernels = {k: best[shape][k] for k in ("scalar", "avx2", "avx512") if k in best[shape]}
    if "scalar" not in kernels or "chosen" not in best[shape]:
        continue
    line = f"{names[shape]:24}"
    for kernel, (time, rate) in kernels.items():
        speedup = kernels["scalar"][0] / time
        line += f"  {kernel} {rate / 1e6:5.0f} M/s x{speedup:.2f}"
        if kernel != "scalar":
            ratios[f"{kernel} speed / scalar speed"].append(speedup)
    chosen = best[shape]["chosen"][0] / min(t for t, _ in kernels.values())
    ratios["chosen time / fastest time"].append(chosen)
    print(f"{line}  chosen/fastest {chosen:.3f}")
for name, values in ratios.items():
    print(f"{name}: min {min(values):.3f} median {statistics.median(values):.3f} "
          f"max {max(values):.3f}")
