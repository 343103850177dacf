#!/usr/bin/env python3
"""The web view's server against hostile clients, through a real `plc-host
serve` on loopback: slow senders, idle keep-alive connections and stream
clients that never read, each from addresses of their own (127.0.x.y).
Checks that a legitimate client is still answered, that the connections
per address are bounded, that a request trickled in is cut off at its
deadline, and that SIGTERM ends the process promptly whatever is open.
The figures at full load are in bench/http. With --launcher (plc-host.exe
under cmake/wine-run) the stop is not tried: a signal to Wine ends the
program at once rather than asking it to stop; and the load is a fifth:
Wine's server process takes part in every blocked socket wait, and with a
few hundred connections open every answer there takes seconds."""
import argparse
import os
import shlex
import signal
import socket
import sys
import tempfile
import threading
import time

import loopback
from served import Failure, start_serve

TOKEN = "hold-test-token-0123456789abcdef"
PER_ADDRESS = 32
REQUEST_DEADLINE_S = 10


def start_server(launcher, plc_host, folder):
    env = dict(os.environ, PLC_HOST_TOKEN=TOKEN)
    server, url = start_serve(launcher, plc_host, "127.0.0.1:0",
                              ["--state-dir", os.path.join(folder, "state"), "--for", "120s"], env)
    return server, int(url.rstrip("/").rsplit(":", 1)[1])


def connect(port, source, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def request(path, token=TOKEN):
    return (f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n").encode()


def sources(prefix, count, per_address):
    return [f"127.0.{prefix}.{1 + i // per_address}" for i in range(count)]


def legitimate_get(port, timeout_s):
    """The status from 127.0.0.1 on a fresh connection, and how long it took."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
        s.sendall(request("/api/status"))
        answer = s.recv(4096)
    if not answer.startswith(b"HTTP/1.1 200"):
        raise Failure(f"the legitimate request got {answer[:40]!r}")
    return time.monotonic() - start


def closed_by_server(s):
    s.setblocking(False)
    try:
        return s.recv(4096) == b""
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


def open_hostile_clients(port, slow, idle, streams):
    slow_sockets = [connect(port, a) for a in sources(1, slow, 20)]
    idle_sockets = []
    for a in sources(2, idle, 20):
        s = connect(port, a)
        s.sendall(request("/"))
        idle_sockets.append(s)
    stream_sockets = []
    for a in sources(3, streams, 20):
        s = connect(port, a, rcvbuf=4096)
        s.sendall(request("/api/stream"))
        stream_sockets.append(s)
    return slow_sockets, idle_sockets, stream_sockets


def trickle(sockets, stop):
    text = b"GET /api/status HTTP/1.1\r\nX-Slow: " + b"a" * 4000
    sent = 0
    while not stop.wait(1.0):
        for s in sockets:
            try:
                s.send(text[sent:sent + 1])
            except OSError:
                pass
        sent += 1


def check_per_address_limit(port):
    sockets = [connect(port, "127.0.4.1") for _ in range(PER_ADDRESS + 8)]
    # A loaded server (Wine's above all) may take seconds to refuse them all;
    # once it has, a moment more shows that it refuses no others.
    refused = set()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        refused |= {i for i, s in enumerate(sockets) if i not in refused and closed_or_busy(s)}
        if len(refused) >= 8:
            time.sleep(0.5)
            refused |= {i for i, s in enumerate(sockets) if i not in refused and closed_or_busy(s)}
            break
        time.sleep(0.1)
    for s in sockets:
        s.close()
    if len(refused) != 8:
        raise Failure(f"{len(refused)} of {PER_ADDRESS + 8} connections from one address refused, expected 8")


def closed_or_busy(s):
    s.setblocking(False)
    try:
        data = s.recv(4096)
        return data == b"" or data.startswith(b"HTTP/1.1 503")
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


def run(launcher, plc_host, folder):
    server, port = start_server(launcher, plc_host, folder)
    stop = threading.Event()
    try:
        scale = 5 if launcher else 1
        slow, idle, streams = open_hostile_clients(port, slow=300 // scale, idle=100 // scale, streams=50 // scale)
        opened = time.monotonic()
        trickler = threading.Thread(target=trickle, args=(slow, stop))
        trickler.start()
        worst = max(legitimate_get(port, 5) for _ in range(10))
        print(f"legitimate request with {len(slow)} slow, {len(idle)} idle, {len(streams)} stalled streams: "
              f"worst {worst * 1000:.1f} ms")
        check_per_address_limit(port)
        time.sleep(max(0, opened + REQUEST_DEADLINE_S + 1.5 - time.monotonic()))
        cut = sum(closed_by_server(s) for s in slow)
        if cut != len(slow):
            raise Failure(f"{len(slow) - cut} of {len(slow)} trickled requests still open past the deadline")
        if launcher:
            return
        # Fresh slow senders and the stalled streams, open at the stop.
        slow[:] = [connect(port, a) for a in sources(5, 100, 20)]
        time.sleep(1.5)
        start = time.monotonic()
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
        took = time.monotonic() - start
        print(f"exit after SIGTERM with slow senders and stalled streams open: {took:.2f} s")
        if took > 3:
            raise Failure(f"SIGTERM took {took:.2f} s")
        if server.returncode != 0:
            raise Failure(f"plc-host serve exited {server.returncode}: {server.stdout.read()}")
        for s in slow + idle + streams:
            s.close()
    finally:
        stop.set()
        loopback.stop(server, None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plc-host", required=True)
    parser.add_argument("--launcher", default="", help="run plc-host under this command (e.g. cmake/wine-run ...)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        try:
            run(shlex.split(args.launcher), args.plc_host, folder)
        except Failure as e:
            print(f"FAIL: {e}")
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
