"""plc-host.exe run --modbus under Wine, polled by pymodbus on Linux over
loopback (pymodbus_client.py), as the Linux test polls plc-host.

    wine_pymodbus_test.py --wine-run CMD --plc-host EXE --library DLL --work DIR

CMD is cmake/wine-run with its options. Wine shows a program's output once it
has ended, so the server is given a port free a moment before, and is
waited for by connecting. Prints one line per failure and exits 1 when there
was one.
"""
import argparse
import pathlib
import shlex
import subprocess
import sys

from loopback import free_port, listening

CLIENT = pathlib.Path(__file__).with_name("pymodbus_client.py")

parser = argparse.ArgumentParser()
parser.add_argument("--wine-run", required=True)
parser.add_argument("--plc-host", required=True)
parser.add_argument("--library", required=True)
parser.add_argument("--work", required=True)
args = parser.parse_args()
work = pathlib.Path(args.work)
work.mkdir(parents=True, exist_ok=True)


port = free_port()
plc_host = f"{args.wine_run} {shlex.quote(args.plc_host)}"
host = subprocess.Popen([*shlex.split(plc_host), "run", "--for", "15s", "--watch", "OUT_GAP",
                         "--modbus", f"127.0.0.1:{port}", "--state-dir", str(work / "state")],
                        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
failures = []
if listening(port, 12):
    client = subprocess.run([sys.executable, str(CLIENT), str(port), plc_host, args.library],
                            capture_output=True, text=True)
    if client.returncode != 0:
        failures.append(f"pymodbus client: {client.stdout}{client.stderr}")
else:
    failures.append(f"plc-host.exe did not listen on 127.0.0.1:{port} within 12 s")
output, _ = host.communicate(timeout=60)
if host.returncode != 0 or "stopped after" not in output:
    failures.append(f"plc-host.exe exit {host.returncode}: {output}")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
