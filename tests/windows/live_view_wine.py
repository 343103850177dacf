#!/usr/bin/python3
"""plc-host.exe's live view in a Wine console inside tmux: the screen read
back, commands typed at its command line. The view redraws in place (one
screen, no escape sequences shown as text), force, release all and quit
work, a backspace edits the line, and Ctrl-C stops the PLC with its summary
and a clean exit."""
import argparse
import itertools
import os
import shlex
import shutil
import subprocess
import sys
import time
import unittest

args = None  # the command line, read in main


class Terminal:
    """One tmux server of its own, with plc-host.exe run in its pane; the pane
    stays after the program has ended, its exit status on the screen."""

    made = itertools.count()

    def __init__(self, state, columns=100, rows=30):
        # A server of its own per case: the last case's may still be ending.
        self.socket = f"plc_wine_view_{os.getpid()}_{next(Terminal.made)}"
        self.rows = rows
        env = {"WINEPREFIX": os.path.join(args.wine_root, "prefix"), "WINEARCH": "win32",
               "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}
        command = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
        command += f" wine {shlex.quote(args.host)} run --for 60s --state-dir {shlex.quote(state)}"
        command += "; echo plc-host exit $?; sleep 60"
        self.tmux("new-session", "-d", "-c", args.work, "-x", str(columns), "-y", str(rows), command)

    def tmux(self, *words):
        return subprocess.run(["tmux", "-L", self.socket, *words], capture_output=True, text=True).stdout

    def close(self):
        self.tmux("kill-server")

    def type(self, text):
        self.tmux("send-keys", "-l", text)

    def key(self, name):
        self.tmux("send-keys", name)

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def wait_for(self, text, seconds=60):  # a Wine start on a loaded machine takes its time
        until = time.monotonic() + seconds
        seen = ""
        while time.monotonic() < until:
            seen = self.screen()
            if text in seen:
                return seen
            time.sleep(0.1)
        raise AssertionError(f'the screen never showed "{text}":\n{seen}')

    def wait_until(self, what, condition, seconds=10):
        until = time.monotonic() + seconds
        seen = ""
        while time.monotonic() < until:
            seen = self.screen()
            if condition(seen):
                return seen
            time.sleep(0.1)
        raise AssertionError(f"the screen never showed {what}:\n{seen}")


def row_of(screen, name):
    return next((line for line in screen.splitlines() if line.strip().startswith(name + " ")), "")


def tick(screen):
    """The tick in the title, which a view drawn in place keeps on the top row."""
    title = screen.splitlines()[0] if screen else ""
    if not title.startswith("plc-host run  PLC_Quelvarinto.dll"):
        raise AssertionError(f"the title is not on the top row:\n{screen}")
    return int(title.split("tick ")[1].split()[0])


class LiveViewUnderWine(unittest.TestCase):
    def setUp(self):
        # A state folder for each case: the last case's plc-host may still
        # be ending, holding its folder's lock.
        self.term = Terminal(state=self.id().rsplit(".", 1)[-1])

    def tearDown(self):
        self.term.close()

    def test_redraws_in_place_and_takes_commands(self):
        term = self.term
        first = tick(term.wait_for("OR_OUT"))
        screen = term.wait_until("the tick moving on", lambda s: tick(s) > first)
        self.assertEqual(screen.count("plc-host run"), 1, screen)
        self.assertNotIn("[K", screen)
        self.assertNotIn("\x1b", screen)
        self.assertLessEqual(len(screen.splitlines()), term.rows)
        self.assertTrue(screen.rstrip().splitlines()[-1].startswith(">"), screen)

        term.type("force OUT_GAP=16#1234")
        term.key("Enter")
        screen = term.wait_for("forced OUT_GAP=16#1234")
        self.assertEqual(row_of(screen, "OUT_GAP").split(), ["OUT_GAP", "16#1234", "forced"])

        term.type("release alx")
        term.key("BSpace")
        term.type("l")
        term.wait_for("> release all")
        term.key("Enter")
        term.wait_for("released every variable")
        term.wait_until("OUT_GAP released", lambda s: "forced" not in row_of(s, "OUT_GAP"))

        term.type("quit")
        term.key("Enter")
        screen = term.wait_for("plc-host exit")
        self.assertIn("stopped after", screen)
        self.assertIn("plc-host exit 0", screen)

    def test_ctrl_c_stops_the_plc(self):
        term = self.term
        term.wait_for("OR_OUT")
        term.key("C-c")
        screen = term.wait_for("plc-host exit")
        self.assertIn("stopped after", screen)
        self.assertIn("plc-host exit 0", screen)  # 0: what it retained reached the disk


def main():
    global args
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wine-run", required=True, help="cmake/wine-run, which readies the Wine prefix")
    parser.add_argument("--wine-root", required=True, help="the build's Wine folder (wine-run --root)")
    parser.add_argument("--host", required=True, help="plc-host.exe")
    parser.add_argument("--work", required=True, help="a folder for the state files")
    args, rest = parser.parse_known_args()
    if not shutil.which("tmux"):
        print("tmux is not installed")
        return 77
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    # The first Wine program of a build creates its prefix; wine-run does that once.
    subprocess.run([args.wine_run, "--root", args.wine_root, args.host, "--version"], check=True,
                   stdout=subprocess.DEVNULL)
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
