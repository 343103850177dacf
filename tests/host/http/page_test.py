#!/usr/bin/python3
"""The web page in headless Chromium against a real `plc-host serve`: log in,
see OUT_GAP change, force it through the page and read it back from the API;
screenshots (desktop and phone) are left in --out. With --https the server
makes its certificate and Chromium accepts it by its public key's hash, as
a user pins it."""
import argparse
import base64
import json
import os
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket  # Debian: python3-websocket

TOKEN = "page-test-token-0123456789abcdef"
api_context = None  # trusting the server's own certificate, when it serves HTTPS


class Failure(Exception):
    pass


def wait_for(what, condition, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out after {seconds} s waiting for {what}")


def start_server(plc_host, folder, https):
    env = dict(os.environ, PLC_HOST_TOKEN=TOKEN)
    server = subprocess.Popen(
        [plc_host, "serve", "--http", "127.0.0.1:0", "--state-dir", os.path.join(folder, "state"), "--for", "90s"]
        + (["--https"] if https else []),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    ready, _, _ = select.select([server.stdout], [], [], 20)
    line = server.stdout.readline() if ready else ""
    if not line.startswith("web view: "):
        server.kill()
        raise Failure(f"plc-host serve did not start: {line!r}")
    return server, line.split()[2]


def public_key_hash(cert_file):
    """Base64 of the SHA-256 of the certificate's public key, as Chromium takes it."""
    key = subprocess.run(["openssl", "x509", "-in", cert_file, "-pubkey", "-noout"], capture_output=True, check=True)
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key.stdout, capture_output=True,
                         check=True)
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der.stdout, capture_output=True, check=True)
    return base64.b64encode(digest.stdout).decode()


def api(url, path):
    request = urllib.request.Request(url + path.lstrip("/"), headers={"Authorization": "Bearer " + TOKEN})
    with urllib.request.urlopen(request, timeout=5, context=api_context) as response:
        return json.load(response)


class Browser:
    def __init__(self, chromium, folder, flags=()):
        profile = os.path.join(folder, "profile")
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=0", "--remote-allow-origins=*", f"--user-data-dir={profile}",
             "--window-size=1280,1000", *flags, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().strip(), 30)
        port = open(port_file).read().split()[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as response:
            page = next(t for t in json.load(response) if t["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=10)
        self.next_id = 0
        self.exceptions = []

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("method") == "Runtime.exceptionThrown":
                self.exceptions.append(message["params"]["exceptionDetails"])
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


GAP_VALUE = "document.querySelector('tr[data-name=\"OUT_GAP\"] td.value').textContent"


def check_page(browser, url, out):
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
    wait_for("the watch table", lambda: browser.evaluate("!!document.querySelector('tr[data-name=\"OUT_GAP\"]')"), 10)
    wait_for("OUT_GAP's first value", lambda: browser.evaluate(GAP_VALUE) not in ("…", None), 10)
    first_values_s = (time.monotonic() - started, time.monotonic() - logged_in)
    if browser.evaluate("sessionStorage.getItem('plc-token')") != TOKEN or browser.evaluate("document.cookie"):
        raise Failure("the token is not kept in session storage alone")

    seen = {browser.evaluate(GAP_VALUE)}
    wait_for("OUT_GAP to change", lambda: seen.add(browser.evaluate(GAP_VALUE)) or len(seen) > 1, 5)

    browser.type_into("tr[data-name=\"OUT_GAP\"] input.force", "16#FFFF")
    browser.click("tr[data-name=\"OUT_GAP\"] td.force button")
    wait_for("the page to mark OUT_GAP forced", lambda: browser.evaluate(
        "document.querySelector('tr[data-name=\"OUT_GAP\"]').classList.contains('forced')"), 5)
    wait_for("the page to show 16#FFFF", lambda: browser.evaluate(GAP_VALUE) == "16#FFFF", 5)
    value = api(url, "/api/values?names=OUT_GAP")["values"][0]
    if value["value"] != "16#FFFF" or not value["forced"]:
        raise Failure(f"the API does not confirm the force: {value}")
    time.sleep(1.5)  # a stretch of plot
    browser.screenshot(os.path.join(out, "page.png"))

    browser.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
    time.sleep(0.5)
    width = browser.evaluate("document.documentElement.scrollWidth")
    browser.screenshot(os.path.join(out, "page-phone.png"))
    if width > 392:
        raise Failure(f"the page is {width} px wide on a 390 px screen")

    browser.click("#release-all")
    wait_for("the release", lambda: not api(url, "/api/status")["forced"], 5)
    if browser.exceptions:
        raise Failure(f"the page threw: {browser.exceptions[0]}")
    return first_values_s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plc-host", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--out", required=True)
    parser.add_argument("--https", action="store_true")
    args = parser.parse_args()
    global api_context
    os.makedirs(args.out, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="page-test-")
    server = browser = None
    try:
        server, url = start_server(args.plc_host, folder, args.https)
        flags = []
        if args.https:
            if not url.startswith("https://"):
                raise Failure(f"--https served {url}")
            cert = os.path.join(folder, "state", "https-cert.pem")
            api_context = ssl.create_default_context(cafile=cert)
            flags.append(f"--ignore-certificate-errors-spki-list={public_key_hash(cert)}")
        browser = Browser(args.chromium, folder, flags)
        first_values_s = check_page(browser, url, args.out)
        print(f"time to first values: {first_values_s[0] * 1000:.0f} ms from navigation, "
              f"{first_values_s[1] * 1000:.0f} ms from the login click")
        print(f"screenshots: {args.out}/page.png, {args.out}/page-phone.png")
        print("1 passed, 0 failed")
        return 0
    except Failure as e:
        print(f"page test: {e}")
        if browser:
            try:
                browser.screenshot(os.path.join(args.out, "page-failed.png"))
            except Exception:
                pass
        return 1
    finally:
        if browser:
            browser.close()
        if server:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
