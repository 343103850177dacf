"""`plc-host serve` for the web view's script tests, and its URL: read from
the first line it prints; or, under a launcher (plc-host.exe under
cmake/wine-run, which shows the program's output only once it has ended),
on a free port of the given address, once the page answers there."""
import select
import subprocess
import time
import urllib.request

import loopback


class Failure(Exception):
    pass


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=1):
            return True
    except OSError:
        return False


def start_serve(launcher, plc_host, address, arguments, env):
    """The server on ADDRESS:PORT (port 0: any free one) and its URL."""
    host, port = address.rsplit(":", 1)
    if launcher and port == "0":
        address = f"{host}:{loopback.free_port(host)}"
    command = launcher + [plc_host, "serve", "--http", address] + arguments
    if launcher:
        server = subprocess.Popen(command, env=env)
        url = f"http://{address}/"
        until = time.monotonic() + 60
        while not answers(url):
            if server.poll() is not None or time.monotonic() > until:
                loopback.stop(server, None)
                raise Failure(f"plc-host serve under {launcher[0]} did not answer at {url}")
            time.sleep(0.1)
        return server, url
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline() if ready else ""
    if not line.startswith("web view: "):
        server.kill()
        raise Failure(f"plc-host serve did not start: {line!r}")
    return server, line.split()[2]
