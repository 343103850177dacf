"""A SCADA client's view of plc-host run --modbus, through pymodbus.

    pymodbus_client.py PORT PLC_HOST LIBRARY

PLC_HOST is the command that runs plc-host: its path, or a runner and its
arguments before the path (cmake/wine-run for plc-host.exe). Finds the
addresses in `plc-host modbus-map --csv`, then checks that OUT_GAP reads 0
and 16#FFFF in turn, that TOF1.ET reads as milliseconds within TOF1.PT, and
that a write is refused with exception 01. Prints one line per failure and
exits 1 when there was one.
"""
import csv
import shlex
import subprocess
import sys
import time

from pymodbus.client import ModbusTcpClient

port, plc_host, library = int(sys.argv[1]), sys.argv[2], sys.argv[3]
listing = subprocess.run([*shlex.split(plc_host), "modbus-map", "--csv", "--library", library],
                         check=True, capture_output=True, text=True).stdout
address = {(row["path"], row["table"]): int(row["address"]) for row in csv.DictReader(listing.splitlines())}
failures = []


def register(name):
    return address[("RES0.INSTANCE0." + name, "input_register")]


def signed_pair(words):
    value = words[0] << 16 | words[1]  # high word first, the default
    return value - (1 << 32) if value >= 1 << 31 else value


client = ModbusTcpClient("127.0.0.1", port=port)
if not client.connect():
    sys.exit("cannot connect")

seen = set()
deadline = time.monotonic() + 6
while seen != {0, 0xFFFF} and time.monotonic() < deadline:
    answer = client.read_input_registers(register("OUT_GAP"), 1)
    if answer.isError():
        failures.append(f"OUT_GAP read: {answer}")
        break
    seen.add(answer.registers[0])
    time.sleep(0.05)
if seen != {0, 0xFFFF}:
    failures.append(f"OUT_GAP read {sorted(seen)}, not 0 and 0xFFFF in turn")

pt = signed_pair(client.read_holding_registers(register("TOF1.PT"), 2).registers)
et = signed_pair(client.read_input_registers(register("TOF1.ET"), 2).registers)
if pt != 1000 or not 0 <= et <= pt:
    failures.append(f"TOF1.PT {pt} ms, TOF1.ET {et} ms")

refused = client.write_register(register("OUT_GAP"), 1)
if not refused.isError() or getattr(refused, "exception_code", None) != 1:
    failures.append(f"write without --modbus-writable answered {refused}")
client.close()

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
