#!/usr/bin/python3
"""The web page in headless Chromium against a real `plc-host serve`: log in
and find the history plotted, see OUT_GAP change, force it through the page
and read it back from the API, see a force made elsewhere in the Forced panel,
the layout on a laptop and a phone, the watch list kept across a reload, and
the page offline while the server is away and back when it returns;
screenshots are left in --out. With --https the server makes its
certificate and Chromium accepts it by its public key's hash, as a user
pins it. With --launcher the server runs under that command (plc-host.exe
under cmake/wine-run, which shows the program's output only once it has
ended): the test then gives it a free port and waits for it to answer."""
import argparse
import base64
import json
import os
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # Debian: python3-websocket

import loopback
from served import Failure, start_serve

TOKEN = "page-test-token-0123456789abcdef"
https = False  # plc-host serve --https
api_context = None  # trusting the server's own certificate, when it serves HTTPS
servers = []  # every plc-host serve started, stopped at the end
launcher = []  # the command plc-host runs under (--launcher)


def wait_for(what, condition, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out after {seconds} s waiting for {what}")


def start_server(plc_host, folder, address="127.0.0.1:0"):
    env = dict(os.environ, PLC_HOST_TOKEN=TOKEN)
    server, url = start_serve(launcher, plc_host, address,
                              ["--state-dir", os.path.join(folder, "state"), "--for", "90s"]
                              + (["--https"] if https else []),
                              env)
    servers.append(server)
    return server, url


def report_exited_servers():
    """A server that ended by itself explains whatever the page showed."""
    for server in servers:
        if server.poll() not in (None, 0, -signal.SIGTERM):
            output = server.stdout.read()[-4000:] if server.stdout else "(shown by its launcher)"
            print(f"plc-host serve exited with {server.returncode}:\n{output}")


def public_key_hash(cert_file):
    """Base64 of the SHA-256 of the certificate's public key, as Chromium takes it."""
    key = subprocess.run(["openssl", "x509", "-in", cert_file, "-pubkey", "-noout"], capture_output=True, check=True)
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key.stdout, capture_output=True,
                         check=True)
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der.stdout, capture_output=True, check=True)
    return base64.b64encode(digest.stdout).decode()


def api(url, path, body=None, read=json.load):
    headers = {"Authorization": "Bearer " + TOKEN}
    data = None
    if body is not None:
        headers["Content-Type"] = "application/json"
        data = json.dumps(body).encode()
    request = urllib.request.Request(url + path.lstrip("/"), data=data, headers=headers)
    with urllib.request.urlopen(request, timeout=5, context=api_context) as response:
        return read(response)


class Browser:
    def __init__(self, chromium, folder, flags=()):
        profile = os.path.join(folder, "profile")
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--disable-gpu", "--no-first-run", "--disable-quic",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--remote-debugging-port=0", "--remote-allow-origins=*", f"--user-data-dir={profile}",
             "--window-size=1280,1000", *flags, "about:blank"] + (["--no-sandbox"] if os.geteuid() == 0 else []),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().strip(), 30)
        port = open(port_file).read().split()[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as response:
            page = next(t for t in json.load(response) if t["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=10)
        self.next_id = 0
        self.exceptions = []
        self.streams = {}  # the page's /api/stream requests by id: True while open

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            method = message.get("method")
            if method == "Runtime.exceptionThrown":
                self.exceptions.append(message["params"]["exceptionDetails"])
            elif method == "Network.requestWillBeSent" and "/api/stream" in message["params"]["request"]["url"]:
                self.streams[message["params"]["requestId"]] = True
            elif method in ("Network.loadingFinished", "Network.loadingFailed") and \
                    message["params"]["requestId"] in self.streams:
                self.streams[message["params"]["requestId"]] = False
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise Failure(f"{method}: {message['error']}")
                return message["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise Failure(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def type_into(self, selector, text):
        self.evaluate(f"document.querySelector({json.dumps(selector)}).focus()")
        self.call("Input.insertText", text=text)

    def click(self, selector):
        self.evaluate(f"document.querySelector({json.dumps(selector)}).click()")

    def drag(self, x0, x1, y):
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0, y=y)
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x0, y=y, button="left", clickCount=1)
        for k in range(1, 6):
            self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0 + (x1 - x0) * k / 5, y=y,
                      button="left", buttons=1)
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x1, y=y, button="left", clickCount=1)

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


GAP_ROW = 'tr[data-name="OUT_GAP"]'
GAP_VALUE = f"document.querySelector('{GAP_ROW} td.value .text').textContent"
PT_PATH = "RES0.INSTANCE0.TOF0.PT"
# More than the stream alone brings within the second that this is waited for.
HISTORY = "plot.shown.length > 0 && view.latest.time - plot.shown[0].time > 2"


def js(value):
    return json.dumps(value)


def log_in(browser, url):
    """Logs in and waits for live values; the plot must already hold the
    server's history (it has run for seconds before the login)."""
    browser.call("Runtime.enable")
    browser.call("Page.enable")
    started = time.monotonic()
    browser.call("Page.navigate", url=url)
    wait_for("the login form", lambda: browser.evaluate("!!document.getElementById('login') && "
                                                         "document.readyState === 'complete'"), 10)
    if browser.evaluate("!document.getElementById('view').hidden"):
        raise Failure("the view shows before logging in")
    browser.type_into("#token", TOKEN)
    logged_in = time.monotonic()
    browser.click("#login button")
    wait_for("the watch table", lambda: browser.evaluate(f"!!document.querySelector('{GAP_ROW}')"), 10)
    wait_for("OUT_GAP's first value", lambda: browser.evaluate(GAP_VALUE) not in ("…", None), 10)
    first_values_s = (time.monotonic() - started, time.monotonic() - logged_in)
    wait_for("the plot to show the history from before the login", lambda: browser.evaluate(HISTORY), 1)
    if browser.evaluate("sessionStorage.getItem('plc-token')") != TOKEN or browser.evaluate("document.cookie"):
        raise Failure("the token is not kept in session storage alone")
    seen = {browser.evaluate(GAP_VALUE)}
    wait_for("OUT_GAP to change", lambda: seen.add(browser.evaluate(GAP_VALUE)) or len(seen) > 1, 5)
    return first_values_s


def check_forcing(browser, url):
    browser.click(f"{GAP_ROW} td.force button")
    wait_for("an empty force to ask for a value",
             lambda: "enter a value" in browser.evaluate("document.getElementById('force-error').textContent"), 2)
    browser.type_into(f"{GAP_ROW} input.force", "16#FFFF")
    browser.click(f"{GAP_ROW} td.force button")
    wait_for("the page to mark OUT_GAP forced", lambda: browser.evaluate(
        f"document.querySelector('{GAP_ROW}').classList.contains('forced')"), 5)
    wait_for("the page to show 16#FFFF", lambda: browser.evaluate(GAP_VALUE) == "16#FFFF", 5)
    value = api(url, "/api/values?names=OUT_GAP")["values"][0]
    if value["value"] != "16#FFFF" or not value["forced"]:
        raise Failure(f"the API does not confirm the force: {value}")
    shown = browser.evaluate("[...document.querySelectorAll('#watch tbody tr')].map(r => "
                             "[r.dataset.name, !r.querySelector('.release').hidden])")
    if any(visible != (name == "OUT_GAP") for name, visible in shown):
        raise Failure(f"release buttons on rows that are not forced: {shown}")

    browser.click(f"{GAP_ROW} button.format")
    wait_for("OUT_GAP in decimal", lambda: browser.evaluate(GAP_VALUE) == "65535", 2)

    # A force from another front end, on a variable the page does not watch.
    api(url, "/api/force", {"name": PT_PATH, "value": "T#3s"})
    forced_row = f"#forced tr[data-path={js(PT_PATH)}]"
    wait_for("the Forced panel to list TOF0.PT", lambda: browser.evaluate(
        f"document.querySelector('{forced_row} td.value')?.textContent") == "T#3s", 3)
    count = browser.evaluate("document.getElementById('forced-count').textContent")
    if count != "2 forced":
        raise Failure(f"the header says {count!r} with two forces")
    browser.click(f"{forced_row} button.release")
    wait_for("TOF0.PT's release", lambda: [f["path"] for f in api(url, "/api/status")["forced"]] ==
             ["RES0.INSTANCE0.OUT_GAP"], 5)


def check_desktop(browser, out):
    browser.call("Emulation.setDeviceMetricsOverride", width=1280, height=800, deviceScaleFactor=1, mobile=False)
    time.sleep(0.5)
    for panel in ("stats-panel", "log-panel"):
        bottom = browser.evaluate(f"document.getElementById('{panel}').getBoundingClientRect().bottom")
        if bottom > 800:
            raise Failure(f"#{panel} ends at {bottom:.0f} px, below the fold of a 1280x800 screen")
    if not browser.evaluate("!!document.querySelector('#logs li.warning')"):
        raise Failure("the log does not name the retain warning's level")
    browser.evaluate("const s = document.getElementById('log-level'); s.value = '0'; "
                     "s.dispatchEvent(new Event('change'))")
    wait_for("the log filtered to errors", lambda: browser.evaluate(
        "!document.querySelector('#logs li.warning')"), 3)
    browser.screenshot(os.path.join(out, "page.png"))


def check_plot_tools(browser, folder, out):
    """A dragged range zooms and holds still, the cursor reads every lane,
    and the CSV download holds what is shown."""
    box = browser.evaluate("(r => [r.left, r.top, r.width, r.height])"
                           "(document.querySelector('#logic-box .u-over').getBoundingClientRect())")
    y = box[1] + box[3] / 2
    browser.drag(box[0] + box[2] * 0.3, box[0] + box[2] * 0.4, y)
    wait_for("the zoom", lambda: "paused" in browser.evaluate("document.getElementById('plot-range').textContent"), 2)
    shown = browser.evaluate("plot.shown.map(s => s.tick)")
    browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=box[0] + box[2] * 0.35, y=y)
    time.sleep(0.6)
    if browser.evaluate("plot.shown.map(s => s.tick)") != shown:
        raise Failure("the zoomed plot moved on")
    readings = browser.evaluate("[...document.querySelectorAll('#plot-panel .u-legend .u-series:not(:first-child) "
                                ".u-value')].map(e => e.textContent)")
    if len(readings) < 5 or any(r in ("", "–", "--") for r in readings):
        raise Failure(f"the cursor does not read every lane: {readings}")
    browser.screenshot(os.path.join(out, "page-zoom.png"))
    downloads = os.path.join(folder, "downloads")
    browser.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
    browser.click("#plot-csv")
    csv = os.path.join(downloads, "plc-plot.csv")
    wait_for("the CSV download", lambda: os.path.exists(csv) and open(csv).read().endswith("\n"), 5)
    ticks = [int(line.split(",")[0]) for line in open(csv).read().splitlines()[1:]]
    if ticks != shown:
        raise Failure(f"the CSV holds ticks {ticks[:3]}... of {len(ticks)}, the plot {shown[:3]}... of {len(shown)}")
    browser.click("#plot-pause")
    wait_for("the plot to go live", lambda: "paused" not in browser.evaluate(
        "document.getElementById('plot-range').textContent"), 2)


def check_no_gap(browser, url):
    """Every cycle the server kept of OUT_GAP is plotted, also across the
    stream reopening for a new watch list."""
    page = browser.evaluate("kept.samples.filter(s => s.raw.OUT_GAP != null).map(s => s.tick)")
    csv = api(url, "/api/trace.csv?names=OUT_GAP&seconds=60", read=lambda r: r.read().decode())
    kept = {int(cells[0]) for cells in (line.split(",") for line in csv.splitlines()[1:]) if cells[2]}
    missing = sorted(t for t in kept if page[0] <= t <= page[-1] and t not in set(page))
    if missing:
        raise Failure(f"the plot lacks {len(missing)} kept cycles of OUT_GAP, from tick {missing[0]}")


def check_phone(browser, url, out):
    """Three watches with long paths must not widen the page on a phone."""
    browser.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
    paths = sorted((v["path"] for v in api(url, "/api/variables")), key=len, reverse=True)[:3]
    for path in paths:
        browser.evaluate(f"[...document.querySelectorAll('#variables li')].find("
                         f"li => li.firstChild.textContent === {js(path)}).querySelector('button').click()")
    wait_for("the new watch rows", lambda: browser.evaluate(
        f"{js(paths)}.every(p => document.querySelector(`#watch tr[data-path=\"${{p}}\"]`))"), 3)
    time.sleep(1)
    check_no_gap(browser, url)
    width = browser.evaluate("document.documentElement.scrollWidth")
    table = browser.evaluate("(t => [t.scrollWidth, t.parentElement.clientWidth])(document.getElementById('watch'))")
    names = browser.evaluate(f"{js(paths)}.map(p => document.querySelector(`#watch tr[data-path=\"${{p}}\"] "
                             f"td.name`).textContent)")
    browser.screenshot(os.path.join(out, "page-phone.png"))
    if width > 392:
        raise Failure(f"the page is {width} px wide on a 390 px screen")
    if table[0] > table[1]:
        raise Failure(f"the watch table is {table[0]} px wide in a {table[1]} px panel")
    if any(name == path for name, path in zip(names, paths)):
        raise Failure(f"the watch table shows full paths: {names}")
    return paths


def check_reload(browser, paths):
    browser.call("Page.reload")
    wait_for("the watch rows after a reload", lambda: browser.evaluate(
        f"{js(paths)}.every(p => document.querySelector(`#watch tr[data-path=\"${{p}}\"]`))"), 10)
    wait_for("the plot's history after the reload", lambda: browser.evaluate(HISTORY), 1)
    wait_for("OUT_GAP in decimal after the reload", lambda: browser.evaluate(GAP_VALUE) == "65535", 5)


def check_offline(browser, plc_host, folder, server, url, out):
    """Stops the server under the page, then starts it again on the same port."""
    stopped = time.monotonic()
    loopback.stop(server)
    wait_for("the page to show offline", lambda: browser.evaluate(
        "document.body.classList.contains('offline') && !document.getElementById('connection').hidden"),
        max(0.1, 3 - (time.monotonic() - stopped)))
    browser.screenshot(os.path.join(out, "page-offline.png"))
    browser.call("Network.enable")
    browser.streams.clear()
    start_server(plc_host, folder, url.split("/")[2])
    wait_for("the page to reconnect", lambda: browser.evaluate(
        "!document.body.classList.contains('offline') && "
        "document.getElementById('connection').textContent.startsWith('Reconnected')"), 10)
    seen = {browser.evaluate(GAP_VALUE)}
    wait_for("live values after reconnecting", lambda: seen.add(browser.evaluate(GAP_VALUE)) or len(seen) > 1, 5)
    time.sleep(2)  # a second stream would open within the page's one-second retry
    browser.evaluate("1")  # takes in the network events meanwhile
    opened = [open_now for open_now in browser.streams.values()]
    if opened.count(True) != 1 or len(opened) != 1:
        raise Failure(f"after reconnecting the page opened {len(opened)} streams, {opened.count(True)} still open")
    browser.screenshot(os.path.join(out, "page-reconnected.png"))


def check_page(browser, plc_host, folder, server, url, out):
    wait_for("the server's first seconds", lambda: api(url, "/api/status")["uptime_s"] > 4, 10)
    first_values_s = log_in(browser, url)
    check_forcing(browser, url)
    check_desktop(browser, out)
    check_plot_tools(browser, folder, out)
    paths = check_phone(browser, url, out)
    check_reload(browser, paths)
    browser.click("#release-all")
    wait_for("the release", lambda: not api(url, "/api/status")["forced"], 5)
    check_offline(browser, plc_host, folder, server, url, out)
    if browser.exceptions:
        raise Failure(f"the page threw: {browser.exceptions[0]}")
    return first_values_s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plc-host", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--out", required=True)
    parser.add_argument("--https", action="store_true")
    parser.add_argument("--launcher", default="", help="run plc-host under this command (e.g. cmake/wine-run ...)")
    args = parser.parse_args()
    global https, api_context, launcher
    https = args.https
    launcher = shlex.split(args.launcher)
    os.makedirs(args.out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="page-test-")
    browser = None
    try:
        server, url = start_server(args.plc_host, folder)
        flags = []
        if https:
            if not url.startswith("https://"):
                raise Failure(f"--https served {url}")
            cert = os.path.join(folder, "state", "https-cert.pem")
            api_context = ssl.create_default_context(cafile=cert)
            flags.append(f"--ignore-certificate-errors-spki-list={public_key_hash(cert)}")
        browser = Browser(args.chromium, folder, flags)
        first_values_s = check_page(browser, args.plc_host, folder, server, url, args.out)
        print(f"time to first values: {first_values_s[0] * 1000:.0f} ms from navigation, "
              f"{first_values_s[1] * 1000:.0f} ms from the login click")
        print(f"screenshots: {args.out}/page*.png")
        print("1 passed, 0 failed")
        return 0
    except Failure as e:
        print(f"page test: {e}")
        report_exited_servers()
        if browser:
            try:
                browser.screenshot(os.path.join(args.out, "page-failed.png"))
            except Exception:
                pass
        return 1
    finally:
        if browser:
            browser.close()
        for server in servers:
            loopback.stop(server)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
