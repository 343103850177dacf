"""Servers that the script tests and benchmarks run on loopback ports: a port
to give one, waiting until it listens, and stopping it."""
import socket
import subprocess
import time


def free_port(host="127.0.0.1"):
    """A port free on HOST a moment ago, for a server that cannot tell which
    one it took (plc-host.exe under Wine shows its output only once it has
    ended)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listening(port, limit_s, host="127.0.0.1"):
    """Whether a connection to HOST:PORT succeeds within LIMIT_S seconds."""
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def stop(server, limit_s=10):
    """Ends SERVER with SIGTERM, or kills it when it is still running LIMIT_S
    seconds later (None: waits as long as it takes, for one under a launcher,
    which passes SIGTERM on but cannot pass a kill). Whether it ended by
    itself or on the SIGTERM."""
    if server.poll() is not None:
        return True
    server.terminate()
    try:
        server.wait(timeout=limit_s)
        return True
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
        return False
