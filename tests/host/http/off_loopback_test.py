#!/usr/bin/env python3
"""The web view on an address other than the loopback, in a network
namespace of its own (so nothing is reachable from outside it): plain HTTP
is refused unless --insecure-http is given, which then warns; --https
serves there and ctl reaches it by the printed fingerprint only."""
import argparse
import os
import select
import subprocess
import sys
import tempfile
import urllib.request

import loopback

ADDRESS = "10.200.0.1"
TOKEN = "off-loopback-token-0123456789abcdef"
INSIDE = "PLC_OFF_LOOPBACK_TEST_INSIDE"


class Failure(Exception):
    pass


def serve(plc_host, folder, *flags):
    return subprocess.Popen(
        [plc_host, "serve", "--http", f"{ADDRESS}:0", "--state-dir", os.path.join(folder, "state"), "--for", "60s",
         *flags], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, PLC_HOST_TOKEN=TOKEN))


def url_line(server):
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline() if ready else ""
    if not line.startswith("web view: "):
        server.kill()
        raise Failure(f"plc-host serve did not start: {line!r} {server.stderr.read()!r}")
    return line.split()


def stop(server):
    if not loopback.stop(server):
        raise Failure("plc-host serve did not end within 10 s of SIGTERM")


def ctl(plc_host, url, *flags):
    return subprocess.run([plc_host, "ctl", "--url", url, *flags, "status"], capture_output=True, text=True,
                          timeout=20, env=dict(os.environ, PLC_HOST_TOKEN=TOKEN))


def check(plc_host, folder):
    refused = serve(plc_host, folder)
    out, err = refused.communicate(timeout=20)
    if refused.returncode != 2 or "--insecure-http" not in err:
        raise Failure(f"plain HTTP on {ADDRESS}: exit {refused.returncode}, {out!r} {err!r}")

    insecure = serve(plc_host, folder, "--insecure-http")
    url = url_line(insecure)[2]
    request = urllib.request.Request(url + "api/status", headers={"Authorization": "Bearer " + TOKEN})
    with urllib.request.urlopen(request, timeout=5) as answer:
        if answer.status != 200:
            raise Failure(f"{url}: {answer.status}")
    stop(insecure)
    if "warning: the web view and its API on http://10.200.0.1" not in insecure.stderr.read():
        raise Failure("--insecure-http gave no warning")

    https = serve(plc_host, folder, "--https")
    words = url_line(https)
    url, fingerprint = words[2], words[4]
    if not url.startswith(f"https://{ADDRESS}:") or words[3] != "sha256:":
        raise Failure(f"--https printed {' '.join(words)}")
    pinned = ctl(plc_host, url, "--fingerprint", fingerprint)
    wrong = ctl(plc_host, url, "--fingerprint", "00" + fingerprint[2:])
    stop(https)
    if pinned.returncode != 0 or not pinned.stdout.startswith("running, "):
        raise Failure(f"ctl by fingerprint: {pinned.returncode} {pinned.stdout!r} {pinned.stderr!r}")
    if wrong.returncode != 1 or "does not have the fingerprint" not in wrong.stderr:
        raise Failure(f"ctl by a wrong fingerprint: {wrong.returncode} {wrong.stderr!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plc-host", required=True)
    args = parser.parse_args()
    if not os.environ.get(INSIDE):
        # A namespace with only its own loopback device, given a second address.
        setup = f"ip link set lo up && ip addr add {ADDRESS}/32 dev lo && exec \"$0\" \"$@\""
        return subprocess.run(["unshare", "--net", "sh", "-c", setup, sys.executable, *sys.argv],
                              env=dict(os.environ, **{INSIDE: "1"})).returncode
    with tempfile.TemporaryDirectory() as folder:
        try:
            check(args.plc_host, folder)
        except Failure as e:
            print(f"FAIL: {e}")
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
