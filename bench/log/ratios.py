#!/usr/bin/env python3
"""Prints ns per message (median real time: wall time over all threads'
messages) of log_bench's JSON output, with LogMessage's ratio to the plain
copy and to the mutex ring.

    build/native/bench/log/log_bench --benchmark_repetitions=5 \\
        --benchmark_out=log_bench.json --benchmark_out_format=json
    bench/log/ratios.py log_bench.json
"""
import json
import re
import sys

ns = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    m = re.match(r"BM_(\w+)/(\d+)/real_time/threads:(\d+)", b["name"])
    if m and b.get("aggregate_name", "median") == "median":
        ns[(m[1], int(m[2]), int(m[3]))] = b["real_time"]

print(f"{'bytes':>5} {'threads':>7} {'LogMessage':>10} {'plain':>7} {'mutex':>7} {'/plain':>7} {'/mutex':>7}")
for size, threads in sorted({(k[1], k[2]) for k in ns}):
    log, plain, mutex = (ns[(n, size, threads)] for n in ("LogMessage", "PlainCopy", "MutexRing"))
    print(f"{size:>5} {threads:>7} {log:>10.1f} {plain:>7.1f} {mutex:>7.1f} {log / plain:>7.2f} {log / mutex:>7.2f}")
