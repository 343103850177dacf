#!/usr/bin/env python3
"""The web view under hostile load, through a real `plc-host serve`: 1,000
connections trickling a request head in at a byte a second (each reopened
when the server cuts it), 500 idle keep-alive connections and 200 stream
clients that never read, from addresses of their own (127.0.x.y, 20 each).
Meanwhile a legitimate client asks for /api/status ten times a second on a
fresh connection. Reports its latency (median, worst), the server's memory
and threads, and how long SIGTERM takes with all of it open.

    bench/http/http_hold_bench.py PLC_HOST [seconds (30)]
"""
import http.client
import json
import os
import signal
import statistics
import sys
import tempfile
import threading
import time

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path[:0] = [os.path.join(root, "tests", "host", "http"), os.path.join(root, "testkit")]
from server_hold_test import TOKEN, connect, legitimate_get, open_hostile_clients, start_server  # noqa: E402

SLOW, IDLE, STREAMS = 1000, 500, 200


def trickle_forever(port, sockets, stop):
    """A byte a second on each; a connection the server cut is opened again."""
    head = b"GET /api/status HTTP/1.1\r\nX-Slow: " + b"a" * 4000
    sent = [0] * len(sockets)
    reopened = 0
    while not stop.wait(1.0):
        for i, s in enumerate(sockets):
            try:
                s.send(head[sent[i]:sent[i] + 1])
                sent[i] += 1
            except OSError:
                source = s.getsockname()[0]
                s.close()
                sockets[i] = connect(port, source)
                sent[i] = 0
                reopened += 1
    return reopened


def cycle_lateness(port):
    """The cycle's lateness since the start (mean, max) in microseconds."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("GET", "/api/stats", headers={"Authorization": f"Bearer {TOKEN}"})
    stats = json.loads(c.getresponse().read())
    c.close()
    return stats["latency_mean_ns"] / 1000, stats["latency_max_ns"] / 1000


def process_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def main():
    plc_host = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    with tempfile.TemporaryDirectory() as folder:
        server, port = start_server([], plc_host, folder)
        time.sleep(3)
        idle_status = process_status(server.pid)
        idle_lateness = cycle_lateness(port)
        stop = threading.Event()
        slow, idle, streams = open_hostile_clients(port, SLOW, IDLE, STREAMS)
        reopened = []
        trickler = threading.Thread(target=lambda: reopened.append(trickle_forever(port, slow, stop)))
        trickler.start()
        latencies, failures = [], 0
        until = time.monotonic() + seconds
        peak_rss = 0
        while time.monotonic() < until:
            try:
                latencies.append(legitimate_get(port, 5))
            except Exception:
                failures += 1
            peak_rss = max(peak_rss, int(process_status(server.pid)["VmRSS"].split()[0]))
            time.sleep(0.1)
        loaded = process_status(server.pid)
        loaded_lateness = cycle_lateness(port)
        start = time.monotonic()
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        took = time.monotonic() - start
        stop.set()
        trickler.join()
        for s in slow + idle + streams:
            s.close()
    print(f"{SLOW} slow senders, {IDLE} idle keep-alive, {STREAMS} never-reading streams, {seconds:.0f} s")
    print(f"legitimate /api/status: {len(latencies)} answered, {failures} failed; "
          f"median {statistics.median(latencies) * 1000:.1f} ms, worst {max(latencies) * 1000:.1f} ms")
    print(f"slow senders cut at the deadline and reopened: {reopened[0]}")
    print(f"cycle lateness since start (mean, max): {idle_lateness[0]:.1f} us, {idle_lateness[1]:.1f} us after 3 s idle; "
          f"{loaded_lateness[0]:.1f} us, {loaded_lateness[1]:.1f} us after the load")
    print(f"server: RSS {idle_status['VmRSS']} idle, {peak_rss} kB peak under load; "
          f"threads {idle_status['Threads']} idle, {loaded['Threads']} under load")
    print(f"SIGTERM to exit with all of it open: {took:.2f} s (exit status {server.returncode})")


if __name__ == "__main__":
    main()
