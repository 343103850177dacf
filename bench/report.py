#!/usr/bin/env python3
"""Runs every measurement and writes docs/performance.md: each figure beside
a reference measured in the same run, as a ratio.

    bench/report.py NATIVE_BUILD [WINDOWS_BUILD] OUTPUT.md

scripts/bench builds both trees and calls this.
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import tempfile

native, windows, output = (sys.argv[1], sys.argv[2], sys.argv[3]) if len(sys.argv) == 4 else (sys.argv[1], "", sys.argv[2])
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sections = []


def run(cmd, **kw):
    """Runs a command line from the repository root; returns its output."""
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, cwd=root, check=True, capture_output=True, text=True, **kw).stdout


def gbench(program, *args):
    """Google Benchmark medians by name (real time in the benchmark's unit)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [program, f"--benchmark_out={out.name}", "--benchmark_out_format=json", *args]
        run(cmd)
        data = json.load(open(out.name))["benchmarks"]
    results = {}
    for b in data:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        results[b.get("run_name", b["name"])] = b
    return results, cmd


def section(title, commands, table, note=""):
    def shown(arg):
        arg = arg.replace(root + "/", "")
        return re.sub(r"^--benchmark_out=.*", "--benchmark_out=out.json", arg)
    text = f"## {title}\n\n" + "".join("    " + " ".join(shown(a) for a in c) + "\n" for c in commands)
    text += "\n" + table + ("\n" + note + "\n" if note else "")
    sections.append(text)


def md_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(x) for x in r) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def load_average():
    return open("/proc/loadavg").read().split()[0]


def commit():
    """The measured commit's hash and date; a tree with changes says so."""
    git = lambda *a: subprocess.run(["git", *a], cwd=root, capture_output=True, text=True).stdout.strip()
    dirty = " (with uncommitted changes)" if git("status", "--porcelain", "--untracked-files=no") else ""
    return git("rev-parse", "HEAD") + dirty, git("show", "-s", "--format=%ci", "HEAD")


MEASURED_COMMIT = commit()
LOAD_BEFORE = load_average()


def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    return (f"- cores: {os.cpu_count()}\n- kernel: {platform.system()} {platform.release()}\n"
            f"- CPU: {model}\n- shared with other work while measured (load average {LOAD_BEFORE} at the start, "
            f"{load_average()} at the end): figures are ratios to references measured in the same run, so the "
            f"load affects both sides, but absolute figures and tails move from run to run\n")


def wake_up_and_stop():
    program = f"{native}/bench/cycle/cycle_latency"
    out = run([program, "10000"])
    rows = []
    for label in ("normal", "SCHED_FIFO"):
        ours = re.search(rf"{label}\s+ours\s+p50\s+([\d.]+) us\s+p99\s+([\d.]+) us\s+max\s+([\d.]+)", out)
        theirs = re.search(rf"{label}\s+cyclictest\s+p50\s+([\d.]+) us\s+p99\s+([\d.]+) us\s+max\s+([\d.]+)", out)
        if not ours or not theirs:
            rows.append([label, "not measured (see the program's output)", "", ""])
            continue
        for i, name in enumerate(("p50", "p99", "max")):
            a, b = float(ours[i + 1]), float(theirs[i + 1])
            rows.append([f"{label} {name}", f"{a:.1f} us", f"{b:.1f} us", f"{a / b:.2f}" if b else "-"])
    section("Wake-up lateness at a 1 ms tick, against cyclictest", [[program, "10000"]],
            md_table(["class, figure", "cycle thread", "cyclictest (same time, interval, class)", "ratio"], rows),
            "Reference: cyclictest run beside the PLC at the same time, with the same interval and class "
            "(SCHED_FIFO: both hold /dev/cpu_dma_latency at 0).")
    alone_cmd = [program, "alone", "10000"]
    alone_out = run(alone_cmd)
    alone = {who: re.search(rf"^alone\s+{who}\s+p50\s+([\d.]+) us\s+p99\s+([\d.]+) us\s+max\s+([\d.]+)", alone_out, re.M)
             for who in ("ours", "ours-off", "cyclictest")}
    medians = {who: re.search(rf"^alone\s+median of \d+ {who}\s+p50\s+([\d.]+)\s+p99\s+([\d.]+)\s+max\s+([\d.]+)",
                              alone_out, re.M) for who in ("/cyclictest", "off/cyclic")}
    cpu = re.search(r"(\d+) rounds of (\d+) cycles each alone on CPU (\d+)", alone_out)
    if all(alone.values()) and all(medians.values()) and cpu:
        rows = []
        for i, name in enumerate(("p50", "p99", "max")):
            rows.append([name] + [f"{float(alone[who][i + 1]):.1f} us" for who in ("ours", "ours-off", "cyclictest")] +
                        [medians[who][i + 1] for who in ("/cyclictest", "off/cyclic")])
        section(f"SCHED_FIFO wake-up lateness run alone, pinned to CPU {cpu[3]}", [alone_cmd],
                md_table(["figure", "cycle (PLC_RT_PRIORITY)", "cycle, PLC_CPU_DMA_LATENCY=off", "cyclictest",
                          "ratio (median of rounds)", "ratio, off"], rows),
                f"Reference: cyclictest run alone on the same CPU, same interval and priority (it holds "
                f"/dev/cpu_dma_latency at 0 itself), in {cpu[1]} rounds of {cpu[2]} cycles, each round running "
                "the three one after the other in a rotating order. Lateness figures: all rounds' samples pooled; "
                "ratios: the median of the rounds' ratios. On a machine without a cpuidle driver (this VM's "
                "reports none) the request changes nothing.")
    stop = re.search(r"median ([\d.]+) ms, max ([\d.]+) ms", out)
    if stop:
        med, mx = float(stop[1]), float(stop[2])
        section("Stop latency", [[program, "10000"]],
                md_table(["stopPLC at a 20 ms tick", "ms", "ratio to the tick"],
                         [["median", f"{med:.3f}", f"{med / 20:.3f}"], ["max", f"{mx:.3f}", f"{mx / 20:.3f}"]]),
                "Reference: the 20 ms tick, the longest a stop could wait for the next expiry.")


def log_rings():
    program = f"{native}/bench/log/log_bench"
    results, cmd = gbench(program, "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true")
    ns = {}
    for name, b in results.items():
        m = re.match(r"BM_(\w+)/(\d+)/real_time/threads:(\d+)", name)
        if m:
            ns[(m[1], int(m[2]), int(m[3]))] = b["real_time"]
    rows = []
    for size, threads in sorted({(k[1], k[2]) for k in ns}):
        log, floor, mutex = (ns.get((n, size, threads)) for n in ("LogMessage", "Floor", "MutexRing"))
        if None in (log, floor, mutex):
            continue
        # With Threads(N) the figure is wall time over all N threads' messages: times N is one writer's.
        log, floor, mutex = log * threads, floor * threads, mutex * threads
        rows.append([size, threads, f"{log:.1f}", f"{floor:.1f}", f"{mutex:.1f}", f"{log / floor:.2f}", f"{mutex / log:.2f}"])
    reserved = {int(m[1]): b["real_time"] for name, b in results.items()
                if (m := re.match(r"BM_Reserved/(\d+)/real_time$", name))}
    least = [[size, f"{t:.1f}", f"{t / ns[('Floor', size, 1)]:.2f}", f"{ns[('LogMessage', size, 1)] / t:.2f}"]
             for size, t in sorted(reserved.items()) if ("Floor", size, 1) in ns and ("LogMessage", size, 1) in ns]
    cycle = {(int(m[2]), int(m[1])): b["real_time"] for name, b in results.items()
             if (m := re.match(r"BM_CycleBesideHosts/(\d+)/(\d+)/real_time", name))}
    busy = {int(m[1]): b["real_time"] for name, b in results.items()
            if (m := re.match(r"BM_CycleBesideBusy/(\d+)/real_time", name))}
    beside = [[level, hosts, f"{t:.1f}", f"{t / cycle[(level, 0)]:.2f}", f"{busy[hosts]:.1f}", f"{t / busy[hosts]:.2f}"]
              for (level, hosts), t in sorted(cycle.items(), key=lambda kv: (-kv[0][0], kv[0][1]))
              if (level, 0) in cycle and hosts in busy]
    section("LogMessage against its floor and a mutex-guarded ring", [cmd],
            md_table(["bytes", "writers", "LogMessage ns per writer", "own-ring floor ns per writer",
                      "mutex ring ns per writer", "/floor", "mutex/"], rows) +
            "\nReferences: the own-ring floor is one CLOCK_REALTIME reading and a plain copy of the same bytes into "
            "a ring each writer has to itself (it shares nothing, so it scales with the writers); the mutex ring "
            "is the same record with LogMessage's header (PLC_GetTime and the tick) under one shared mutex.\n\n" +
            md_table(["bytes", "format's least ns", "/floor", "LogMessage/least"], least) +
            "\nReference: the format's least, one writer: the floor with the header's PLC_GetTime reading and one "
            "uncontended compare-exchange of a cursor of its own.\n\n" +
            md_table(["hosts' level", "host writers", "cycle's LogMessage ns (level 2)", "ratio to none",
                      "beside as many busy threads, ns", "ratio to those"], beside),
            "Reference: the cycle's LogMessage beside as many threads doing the floor's work into rings of their "
            "own (sharing nothing with the log: what they cost is the machine's).\n\n"
            "ns per writer: wall time over one writer's messages (median of 3 repetitions; Google Benchmark's "
            "figure with Threads(N) divides by all N threads' messages, so it is multiplied by N here). mutex/ is "
            "how many times faster LogMessage is. Level 3's cursor has a cache line of its own; levels 0 to 2 "
            "share one.")


CYCLE_MODES = ["tracing_off", "traced_10", "traced_65", "all_traced", "save_due", "save_due_durable"]
MODE_TEXT = {"tracing_off": "untraced", "traced_10": "10 rows traced", "traced_65": "65 rows traced",
             "all_traced": "130 rows traced", "save_due": "retain save due (default)",
             "save_due_durable": "retain save due (durable, PLC_RETAIN_FSYNC=1)"}


def callgrind_per_cycle(program, mode, count, function="__run"):
    """Instructions inside `function` per cycle the program reports, over all its threads."""
    with tempfile.TemporaryDirectory() as tmp:
        c = ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--toggle-collect={function}",
             f"--callgrind-out-file={tmp}/cg.out", program, mode, str(count)]
        out = run(c)
        ran = int(re.search(r"(\d+) cycles", out)[1])
        total = 0
        for name in os.listdir(tmp):
            # One file per thread, and one without counts.
            total += int(next((l for l in open(os.path.join(tmp, name)) if l.startswith("totals:")), "totals: 0").split()[1])
    shown = c[:4] + ["--callgrind-out-file=cg.out"] + c[5:]
    return total / ran, shown


def cycle_cost():
    program = f"{native}/bench/debugger/debugger_cycle_bench_product"
    results, cmd = gbench(program, "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true")
    ns = {}
    for name, b in results.items():
        m = re.match(r"cycle/(\w+?)(/iterations:\d+)?$", name)
        if m:
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
            ns[m[1]] = b["real_time"] * scale
    base_ns = ns.get("tracing_off")
    rows = [[MODE_TEXT[mode], f"{ns[mode]:.0f}", f"{ns[mode] / base_ns:.2f}"] for mode in CYCLE_MODES[:4]
            if ns.get(mode) and base_ns]
    section("One cycle of the product's application, timed", [cmd],
            md_table(["cycle", "ns", "ratio to untraced"], rows),
            "Reference: the untraced cycle of the same run. A whole `__run` on the calling thread (program, "
            "debugger, hooks); with rows traced each iteration includes the host's hand-back.")

    counter = f"{native}/bench/debugger/product_cycle_count"
    commands = []
    body, c = callgrind_per_cycle(counter, "untraced", 2000, "PLC_QUELVARINTO_body__")
    commands.append(c)
    modes = [("untraced", 0, "by hand, untraced"), ("traced:10", 10, "by hand, 10 rows traced"),
             ("traced:65", 65, "by hand, 65 rows traced"), ("traced:130", 130, "by hand, 130 rows traced"),
             ("save_due", 0, "by hand, a save due every cycle"),
             ("timed:0", 0, "timed (own thread, 1 ms tick), untraced"),
             ("timed:130", 130, "timed (own thread, 1 ms tick), 130 rows traced")]
    counts = {}
    for mode, _, _ in modes:
        counts[mode], c = callgrind_per_cycle(counter, mode, 2000)
        commands.append(c)
    rows = []
    for mode, traced, text in modes:
        ir = counts[mode]
        untraced = counts["timed:0" if mode.startswith("timed") else "untraced"]
        per_row = f"{(ir - untraced) / traced:.1f}" if traced else "-"
        rows.append([text, f"{ir:.0f}", f"{ir - body:.0f}", f"{ir - untraced:+.0f}", per_row])
    section("Instructions of one cycle through the library's exports (callgrind)", commands,
            md_table(["cycle", "instructions in `__run`", "beyond the program body", "against untraced",
                      "per traced row"], rows),
            f"Reference: the program body alone (`PLC_QUELVARINTO_body__`, {body:.0f} instructions a cycle), and the "
            "untraced cycle of the same path. By hand: `__run` called on the program's thread after setting the "
            "cycle's time 1 ms on (2 s later for save_due); timed: the library's own cycle thread. Counted over "
            "every thread and divided by the cycles run (the stopping cycle included; untraced cycles make a "
            "save once per second of cycle time).")

    save_rows = []
    for mode in ("save_due", "save_due_durable"):
        t = ns.get(mode)
        if t and base_ns:
            save_rows.append([MODE_TEXT[mode], f"{t / 1e3:.1f}", f"{(t - base_ns) / 1e3:.1f}", f"{t / base_ns:.1f}"])
    if ns.get("save_due") and ns.get("save_due_durable"):
        save_rows.append(["durable against default", "", "", f"{ns['save_due_durable'] / ns['save_due']:.1f}"])
    section("The retain save's cost", [cmd],
            md_table(["cycle", "us", "save's share, us", "ratio to an untraced cycle without a save"], save_rows),
            "Reference: the untraced cycle without a save of the same run; the last row's is the default save. "
            "The cycle hands a snapshot to the writer thread; the file is written there.")

    pace = f"{native}/bench/debugger/save_cycle_pace"
    out = run([pace, "cycles", "20"])
    rows = []
    for m in re.finditer(r"^(\w+)\s+saving cycles\s+(\d+): median\s+([\d.]+) us\s+max\s+([\d.]+) us \| plain cycles\s+(\d+):"
                         r" median\s+([\d.]+) us\s+max\s+([\d.]+) us", out, re.M):
        rows.append([m[1], m[2], m[3], m[4], m[6], m[7], f"{float(m[3]) - float(m[6]):.1f}"])
    section("A saving cycle at real pace", [[pace, "cycles", "20"]],
            md_table(["saves", "saving cycles", "median us", "max us", "plain cycles' median us", "plain max us",
                      "saving - plain (medians), us"], rows),
            "Reference: the plain cycles of the same run. The library's own cycle thread at a 1 ms tick for 20 s, "
            "each cycle timed from its wake-up to its end, as its statistics are (it wakes the writer after).")


def python_round_trip():
    program = f"{native}/bench/python/python_round_trip_bench"
    results, cmd = gbench(program)
    rows = []
    for name, b in sorted(results.items()):
        m = re.match(r"BM_PythonRoundTrip/(\d+)", name)
        if not m:
            continue
        tick = int(m[1])
        ms = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1}[b.get("time_unit", "ms")]
        rows.append([f"{tick} ms", f"{ms:.3f}", f"{ms / tick:.2f}", f"{b.get('cycles', 0):.2f}",
                     f"{b.get('max_ms', 0):.3f}"])
    section("Python round trip", [cmd],
            md_table(["tick", "mean ms", "ratio to the tick", "mean cycles", "max ms"], rows),
            "Reference: the tick. From the cycle of the block's rising edge to the cycle that sees DONE, with a "
            "host whose answer costs nothing.")


def wine_period_error():
    native_prog = f"{native}/tests/windows/cycle_timing"
    commands = [[native_prog, "5"]]
    outs = {"native": run([native_prog, "5"])}
    exe = f"{windows}/tests/windows/cycle_timing.exe" if windows else ""
    if exe and os.path.exists(exe):
        c = [f"{root}/cmake/wine-run", "--root", f"{windows}/wine", "--dll-dir", windows, exe, "5"]
        outs["Wine"] = run(c)
        commands.append(c)
        run([f"{root}/cmake/wine-run", "--root", f"{windows}/wine", "--stop"])
    figures = {}
    for where, out in outs.items():
        for line in out.splitlines():
            m = re.match(r"\s*(\d+) ms\s+(\d+) \|\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", line)
            if m:
                figures[(where, int(m[1]))] = [float(m[i]) for i in range(3, 7)]
    rows = []
    for tick in (20, 1):
        n, w = figures.get(("native", tick)), figures.get(("Wine", tick))
        for i, name in ((1, "period stddev"), (2, "p99 of the period error's size"), (3, "max of the period error's size")):
            rows.append([f"{tick} ms {name}", f"{n[i]:.4f}" if n else "-", f"{w[i]:.4f}" if w else "-",
                         f"{w[i] / n[i]:.2f}" if n and w and n[i] else "-"])
    section("Period error: the DLL under Wine against the native library", commands,
            md_table(["tick, figure (ms)", "native", "Wine", "ratio"], rows),
            "Reference: the native library, the same measuring program built for both targets, 5 s per tick, "
            "one after the other.")


def host_fan_out():
    program = f"{native}/bench/host/host_fanout_bench"
    commands = [[program, "60"], [program, "60", "50"]]
    rows = []
    for cmd in commands:
        out = run(cmd)
        phases = {}
        for line in out.splitlines():
            m = re.match(r"(bare runner|host, .*?)\s+cycles\s+(\d+)\s+traces\s+(\d+)\s+missed\s+(\d+)\s+CPU\s+([\d.]+) %"
                         r"\s+lateness mean\s+([\d.]+) us\s+max\s+([\d.]+) us", line)
            if m:
                phases["host" if m[1].startswith("host") else "bare"] = m
        bare, host = phases["bare"], phases["host"]
        cls = "normal" if len(cmd) == 2 else "SCHED_FIFO 50"
        for name, i in (("cycles", 2), ("missed ticks", 4), ("CPU %", 5), ("lateness mean us", 6), ("lateness max us", 7)):
            b, h = float(bare[i]), float(host[i])
            rows.append([f"{cls}: {name}", bare[i], host[i], f"{h / b:.2f}" if b else "-"])
    section("plc-host's trace fan-out at a 1 ms tick", commands,
            md_table(["class, figure", "bare runner (3 rows)", "plc-host (130 rows, CSV writer, live view)", "ratio"], rows),
            "Reference: a bare runner tracing 3 rows, in the same run. Two phases of 60 s each on a fresh start; "
            "a missed tick is a trace the reader did not hand back before the next cycle (or one a consumer "
            "dropped).")


def modbus_load():
    program = f"{native}/bench/modbus/modbus_load"
    commands, rows = [], []
    for label, args in (("normal", ["5"]), ("SCHED_FIFO 50", ["5", "50"])):
        commands.append([program, *args])
        out = run([program, *args])
        for m in re.finditer(r"^\s*(\d+)\s+(\d+)\s+(\d+)\s+([\d.]+) ms\s+([\d.]+) ms\s+(\d+)\s+([\d.]+)$", out, re.M):
            rows.append([label, m[1], m[2], m[3], m[4], m[5], m[6], m[7]])
    section("Modbus TCP: requests per second and the cycle's lateness under that load", commands,
            md_table(["cycle class", "clients", "10-register reads/s", "failed", "lateness mean ms",
                      "lateness max ms", "overruns", "mean against no client"], rows),
            "Reference: the same PLC with no client (the 0-client row of each class). 5 s per phase, the PLC "
            "started afresh for each; the clients run in the same process, on loopback.")
    write_cmd = [program, "write", "200"]
    out = run(write_cmd)
    m = re.search(r"plc-host p50 ([\d.]+) ms p99 ([\d.]+) ms read back (\d+) \| plain libmodbus p50 ([\d.]+) ms"
                  r" p99 ([\d.]+) ms", out)
    if m:
        rows = [["p50", m[1], m[4], f"{float(m[1]) / float(m[4]):.2f}"],
                ["p99", m[2], m[5], f"{float(m[2]) / float(m[5]):.2f}"],
                ["reads right after that showed the write", f"{m[3]} of 200", "", ""]]
        section("Modbus TCP: a write's round trip", [write_cmd],
                md_table(["figure", "plc-host, ms", "plain libmodbus server, ms", "ratio"], rows),
                "Reference: libmodbus's own server answering from a mapping, in the same run. 200 writes of one "
                "holding register (function 6) to OUT_GAP, each followed by a read on another connection.")


for step in (wake_up_and_stop, log_rings, cycle_cost, python_round_trip, wine_period_error, host_fan_out, modbus_load):
    try:
        step()
    except (subprocess.CalledProcessError, OSError, StopIteration, KeyError) as e:
        sections.append(f"## {step.__name__}\n\nnot measured: {e}\n")

with open(output, "w") as f:
    f.write(f"# Performance\n\nMeasured on commit {MEASURED_COMMIT[0]} ({MEASURED_COMMIT[1]}), run "
            f"{datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %z}.\n\nWritten by `scripts/bench` "
            "(`bench/report.py`); every figure beside a reference measured in the same run, named in one line "
            "under its table.\n\nMachine:\n\n" + machine() + "\n" + "\n".join(sections))
print("wrote", output)
