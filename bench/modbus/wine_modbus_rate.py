#!/usr/bin/env python3
"""Modbus requests per second with one client, plc-host.exe under Wine beside
the Linux plc-host in the same run: each serves `run --modbus` on its own
library in turn, and the same native client (modbus_load poll) reads 10
holding registers back to back for the given time.

    bench/modbus/wine_modbus_rate.py NATIVE_BUILD WINDOWS_BUILD [seconds (5)]
"""
import pathlib
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(root / "testkit"))
from loopback import free_port, listening  # noqa: E402

native, windows = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
wine_run = [str(root / "cmake" / "wine-run"), "--root", str(windows / "wine"), "--dll-dir", str(windows)]
hosts = {"linux": [str(native / "plc-host")], "wine": [*wine_run, str(windows / "plc-host.exe")]}


def rate(name, state):
    port = free_port()
    host = subprocess.Popen([*hosts[name], "run", "--for", f"{seconds + 15:.0f}s", "--modbus", f"127.0.0.1:{port}",
                             "--state-dir", str(state / name)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not listening(port, 15):
        sys.exit(f"no server on 127.0.0.1:{port} within 15 s")
    time.sleep(1)  # past the wait for the first trace
    poll = subprocess.run([str(native / "bench" / "modbus" / "modbus_load"), "poll", str(port), str(seconds)],
                          capture_output=True, text=True)
    host.wait()
    if poll.returncode != 0:
        sys.exit(f"{name}: {poll.stdout}{poll.stderr}")
    return float(poll.stdout.split()[0])


with tempfile.TemporaryDirectory() as state:
    figures = {name: rate(name, pathlib.Path(state)) for name in hosts}
print(f"one client, {seconds:g} s: Linux plc-host {figures['linux']:.0f} requests/s, "
      f"plc-host.exe under Wine {figures['wine']:.0f} requests/s, Wine/Linux {figures['wine'] / figures['linux']:.2f}")
