"""plc-host.exe run --mqtt under Wine against a Linux mosquitto over
loopback, watched and written by mosquitto_sub and mosquitto_pub, as the
Linux tests drive plc-host: the retained status online and offline, values
as typed JSON, a write forcing a writable variable and one refused on the
error topic; Sparkplug B's birth and a command's write, through the
independent decoder (sparkplug.js); and mqtts:// refused in one line (no TLS
in this build).

    wine_mqtt_test.py --wine-run CMD --plc-host EXE --sparkplug-js FILE --work DIR

CMD is cmake/wine-run with its options. Prints one line per failure and
exits 1 when there was one.
"""
import argparse
import json
import os
import pathlib
import shlex
import subprocess
import sys
import time

from loopback import free_port, listening, stop

PREFIX = "plc/00112233445566778899aabbccddeeff"

parser = argparse.ArgumentParser()
parser.add_argument("--wine-run", required=True)
parser.add_argument("--plc-host", required=True)
parser.add_argument("--sparkplug-js", required=True)
parser.add_argument("--work", required=True)
args = parser.parse_args()
work = pathlib.Path(args.work)
work.mkdir(parents=True, exist_ok=True)
plc_host = [*shlex.split(args.wine_run), args.plc_host]
failures = []


def start_broker():
    port = free_port()
    conf = work / "mosquitto.conf"
    conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                    + ("user root\n" if os.geteuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    if not listening(port, 10):
        sys.exit(f"mosquitto did not listen on 127.0.0.1:{port}")
    return broker, port


class Subscriber:
    """mosquitto_sub on TOPICS, each line "TOPIC PAYLOAD" (PAYLOAD in hex
    with hex_payload)."""

    def __init__(self, port, topics, hex_payload=False):
        self.file = work / f"received_{topics.split('/')[0]}.txt"
        with open(self.file, "w") as out:
            self.process = subprocess.Popen(
                ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-F",
                 "%t %x" if hex_payload else "%t %p", "-t", topics], stdout=out, stderr=subprocess.STDOUT)
        time.sleep(0.3)

    def messages(self):
        return [line.split(" ", 1) for line in self.file.read_text().splitlines() if " " in line]

    def latest(self, topic):
        value = None
        for on, payload in self.messages():
            if on == topic:
                value = json.loads(payload) if payload.startswith("{") else None
        return value

    def wait_for(self, what, done, limit_s=20):
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            if done():
                return True
            time.sleep(0.1)
        failures.append(what)
        return False

    def wait_for_json(self, what, topic, done, limit_s=20):
        return self.wait_for(f"{what}: last on {topic}: {self.latest(topic)}",
                             lambda: (v := self.latest(topic)) is not None and done(v), limit_s)

    def stop(self):
        self.process.kill()
        self.process.wait()


def publish(port, topic, payload_file):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic,
                    "-f", str(payload_file)], check=True)


def publish_text(port, topic, text):
    payload = work / "payload.txt"
    payload.write_text(text)
    publish(port, topic, payload)


def run_host(port, state, options):
    return subprocess.Popen([*plc_host, "run", "--for", "30s", "--mqtt", f"mqtt://127.0.0.1:{port}", *options,
                             "--state-dir", str(work / state)],
                            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def host_ended(host):
    output, _ = host.communicate(timeout=90)
    if host.returncode != 0 or "stopped after" not in output:
        failures.append(f"plc-host.exe exit {host.returncode}: {output}")


def check_json():
    broker, port = start_broker()
    sub = Subscriber(port, PREFIX + "/#")
    host = run_host(port, "json_state", ["--mqtt-writable", "OUT_GAP"])
    value = PREFIX + "/value/RES0/INSTANCE0/OUT_GAP"
    if sub.wait_for_json("status online", PREFIX + "/status", lambda v: v.get("state") == "online") and \
            sub.wait_for_json("OUT_GAP published", value, lambda v: "value" in v and v.get("forced") is False):
        publish_text(port, PREFIX + "/set/OUT_GAP", "16#1234")
        sub.wait_for_json("OUT_GAP forced by a write", value, lambda v: v.get("value") == 4660 and v.get("forced"))
        publish_text(port, PREFIX + "/set/OUT_T", "16#1")
        sub.wait_for_json("write refused", PREFIX + "/error", lambda v: "is not writable" in v.get("error", ""))
    host_ended(host)
    sub.wait_for_json("status offline", PREFIX + "/status", lambda v: v.get("state") == "offline", 5)
    sub.stop()
    stop(broker)


def decoded(sub):
    """The node's messages so far through the decoder: (type, payload)."""
    lines = "".join(f"{t} {p}\n" for t, p in sub.messages() if not t.endswith("/NCMD/press1"))
    r = subprocess.run(["node", args.sparkplug_js, "decode"], input=lines, capture_output=True, text=True,
                       check=True)
    return [(m["topic"].split("/")[2], m["payload"]) for m in map(json.loads, r.stdout.splitlines())]


def metric(payload, key, value):
    return next((m for m in payload.get("metrics", []) if m.get(key) == value), None)


def check_sparkplug():
    broker, port = start_broker()
    sub = Subscriber(port, "spBv1.0/plant/#", hex_payload=True)
    host = run_host(port, "sparkplug_state", ["--mqtt-publish", "OUT_*", "--mqtt-writable", "OUT_GAP", "--mqtt-format", "sparkplug",
                           "--mqtt-group-id", "plant", "--mqtt-edge-id", "press1"])
    gap = "RES0/INSTANCE0/OUT_GAP"

    def birth_gap():
        births = [p for t, p in decoded(sub) if t == "NBIRTH"]
        return births and metric(births[0], "name", gap)

    if sub.wait_for("no NBIRTH with OUT_GAP", birth_gap):
        birth = birth_gap()
        if birth["type"] != "UInt16" or "alias" not in birth:
            failures.append(f"NBIRTH's OUT_GAP: {birth}")
        command = work / "ncmd.bin"
        subprocess.run(["node", args.sparkplug_js, "encode", str(command), json.dumps(
            {"timestamp": 1, "metrics": [{"name": gap, "type": "UInt16", "value": 4660}]})], check=True)
        publish(port, "spBv1.0/plant/NCMD/press1", command)
        sub.wait_for("no NDATA with OUT_GAP 4660 after the NCMD", lambda: any(
            t == "NDATA" and (m := metric(p, "alias", birth.get("alias"))) and m.get("value") == 4660
            for t, p in decoded(sub)))
    host_ended(host)
    sub.stop()
    stop(broker)


def check_tls_refused():
    r = subprocess.run([*plc_host, "run", "--for", "1s", "--mqtt", "mqtts://127.0.0.1", "--state-dir",
                        str(work / "tls_state")], cwd=work, capture_output=True, text=True)
    lines = r.stderr.strip().splitlines()
    if r.returncode != 2 or len(lines) != 1 or "not available in the Windows build" not in lines[0]:
        failures.append(f"mqtts:// on Windows: exit {r.returncode}: {r.stderr}")


check_json()
check_sparkplug()
check_tls_refused()
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
