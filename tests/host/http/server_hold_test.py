#!/usr/bin/env python3
"""The web view's server against hostile clients, through a real `plc-host
serve` on loopback: slow senders, idle keep-alive connections and stream
clients that never read, each from addresses of their own (127.0.x.y).
Checks that a legitimate client is still answered, that the connections
per address are bounded, that a request trickled in is cut off at its
deadline, and that SIGTERM ends the process promptly whatever is open.
The figures at full load are in bench/http."""
import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "hold-test-token-0123456789abcdef"
PER_ADDRESS = 32
REQUEST_DEADLINE_S = 10


class Failure(Exception):
    pass


def start_server(plc_host, folder):
    env = dict(os.environ, PLC_HOST_TOKEN=TOKEN)
    server = subprocess.Popen(
        [plc_host, "serve", "--http", "127.0.0.1:0", "--state-dir", os.path.join(folder, "state"), "--for", "120s"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline() if ready else ""
    if not line.startswith("web view:"):
        server.kill()
        raise Failure(f"plc-host serve did not start: {line!r}")
    port = int(line.split()[2].rstrip("/").rsplit(":", 1)[1])
    return server, port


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
    time.sleep(0.5)
    refused = [s for s in sockets if closed_or_busy(s)]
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


def run(plc_host, folder):
    server, port = start_server(plc_host, folder)
    stop = threading.Event()
    try:
        slow, idle, streams = open_hostile_clients(port, slow=300, idle=100, streams=50)
        opened = time.monotonic()
        trickler = threading.Thread(target=trickle, args=(slow, stop))
        trickler.start()
        worst = max(legitimate_get(port, 5) for _ in range(10))
        print(f"legitimate request with 300 slow, 100 idle, 50 stalled streams: worst {worst * 1000:.1f} ms")
        check_per_address_limit(port)
        time.sleep(max(0, opened + REQUEST_DEADLINE_S + 1.5 - time.monotonic()))
        cut = sum(closed_by_server(s) for s in slow)
        if cut != len(slow):
            raise Failure(f"{len(slow) - cut} of {len(slow)} trickled requests still open past the deadline")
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
        if server.poll() is None:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plc-host", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        try:
            run(args.plc_host, folder)
        except Failure as e:
            print(f"FAIL: {e}")
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
