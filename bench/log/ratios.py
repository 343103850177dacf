#!/usr/bin/env python3
"""Prints ns per message of log_bench's JSON output (the lowest of the
repetitions' real times: wall time over one thread's messages), with
LogMessage's ratio to its floor and how much faster it is than the mutex
ring; what the record format needs at least (PLC_GetTime, one
uncontended compare-exchange, a plain copy) beside the floor and LogMessage;
then the cycle's LogMessage beside host writers on level 3 or 1, as a ratio
to none and to as many busy threads that share nothing with the log.

    build/native/bench/log/log_bench --benchmark_repetitions=5 \\
        --benchmark_out=log_bench.json --benchmark_out_format=json
    bench/log/ratios.py log_bench.json
"""
import json
import re
import sys

ns = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    m = re.match(r"BM_(\w+)/(\d+)/real_time(?:/threads:(\d+))?", b["name"])
    if m:
        key = (m[1], int(m[2]), int(m[3] or 1))
        ns[key] = min(ns.get(key, float("inf")), b["real_time"])

print(f"{'bytes':>5} {'threads':>7} {'LogMessage':>10} {'floor':>7} {'mutex':>7} {'/floor':>7} {'mutex/':>7}")
for size, threads in sorted({(k[1], k[2]) for k in ns if k[0] == "LogMessage"}):
    log, floor, mutex = (ns.get((n, size, threads), float("nan")) for n in ("LogMessage", "Floor", "MutexRing"))
    print(f"{size:>5} {threads:>7} {log:>10.1f} {floor:>7.1f} {mutex:>7.1f} {log / floor:>7.2f} {mutex / log:>7.2f}")

reserved = {k[1]: t for k, t in ns.items() if k[0] == "Reserved"}
if reserved:
    print(f"\n{'bytes':>5} {'reserved':>8} {'/floor':>7} {'LogMessage/reserved':>19}")
    for size, t in sorted(reserved.items()):
        floor, log = ns.get(("Floor", size, 1), float("nan")), ns.get(("LogMessage", size, 1), float("nan"))
        print(f"{size:>5} {t:>8.1f} {t / floor:>7.2f} {log / t:>19.2f}")

beside, busy = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate":
        continue
    if m := re.match(r"BM_CycleBesideHosts/(\d+)/(\d+)/real_time", b["name"]):
        key = (int(m[2]), int(m[1]))
        beside[key] = min(beside.get(key, float("inf")), b["real_time"])
    elif m := re.match(r"BM_CycleBesideBusy/(\d+)/real_time", b["name"]):
        busy[int(m[1])] = min(busy.get(int(m[1]), float("inf")), b["real_time"])
if beside:
    print(f"\n{'level':>5} {'hosts':>5} {'cycle ns':>8} {'/alone':>7} {'busy ns':>8} {'/busy':>7}")
    for level, hosts in sorted(beside, key=lambda k: (-k[0], k[1])):
        alone = beside.get((level, 0), float("nan"))
        t, ref = beside[(level, hosts)], busy.get(hosts, float("nan"))
        print(f"{level:>5} {hosts:>5} {t:>8.1f} {t / alone:>7.2f} {ref:>8.1f} {t / ref:>7.2f}")
