"""What a new user meets at `make run`: the daemon started on every shipped device profile (each of
Resources/Device/*.plist, the world's generated one and the built-in device), on the baseband watch with
`CARRIER=aml` and on the world with harvesting on (docs/Simulation.md), all at once, each in a checkout of
its own as test_make_run lays it out. The world runs a few seconds past its start with a swim client (and a
second swim beside it, refused as busy), a heading client and a spring-tracking client on it; every other
device with a locations and a heading client, long enough for the sensors' retries to end and a baseband
engine's fixes to come. The terminal (errors, faults and starts, make run's default) shows no error or
fault line but those of quiet_start_allowed.json beside this file, each with why it is right in this
world."""
import glob
import json
import os
import plistlib
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from test_make_run import CLIENT, PROGRAMS, REPOSITORY, Checkout
from vantaged_harness import LOG_STORE

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOWED = os.path.join(HERE, "quiet_start_allowed.json")
# The daemon's start, in its log store (the terminal shows only errors, faults and service starts).
STARTED = 'posted started notification'
# Seconds each daemon runs past its start: the start's own lines, the first downloads' outcomes and the
# first coprocessor configuration retries come within them.
RUN = 8.0
# The world's clients, each ended by its own --count or --timeout: a swim's entries and history (the first
# client), headings, the sleep history and its wake event (the world's coprocessor wakes 5 s after a start).
WORLD_CLIENTS = (("swim", "--count", "2", "--timeout", "20"), ("heading", "--count", "2", "--timeout", "20"),
                 ("spring-tracking", "--count", "1", "--timeout", "20"))
# A second swim while the first runs: refused (error 108, the workout is busy; the tool's status 2).
REFUSED_SWIM = ("swim", "--count", "1", "--timeout", "10")
# Every other device: a locations client until its third fix (a baseband engine's fixes, the odometry
# between them) and a heading client (the compass, device motion and the sensors under them, whose
# retries end within 15 s), each ended by its --count or --timeout.
DEVICE_SECONDS = 18
DEVICE_CLIENTS = (("locations", "--count", "3", "--timeout", str(2 * DEVICE_SECONDS)),
                  ("heading", "--timeout", str(DEVICE_SECONDS)))
# The run's preferences with harvesting on, as docs/Simulation.md has a user set it.
HARVESTING = {"HarvestingEnabledForTesting": True}


class Run:
    """One make run: its PROFILE, further make arguments, and settings added to the run's preferences."""

    def __init__(self, profile, *arguments, preferences=None):
        self.profile, self.arguments, self.preferences = profile, arguments, preferences or {}

    def __repr__(self):
        return " ".join((self.profile,) + self.arguments + (("harvesting on",) if self.preferences else ()))


def runs():
    """The world, the built-in device, every shipped profile, the baseband watch with CARRIER=aml and the
    world with harvesting on."""
    shipped = sorted(os.path.relpath(p, REPOSITORY) for p in glob.glob(os.path.join(REPOSITORY, "Resources",
                                                                                    "Device", "*.plist")))
    return ([Run("world"), Run("builtin")] + [Run(p) for p in shipped] +
            [Run(os.path.join("Resources", "Device", "WatchBaseband.plist"), "CARRIER=aml"),
             Run("world", preferences=HARVESTING)])


def allowed(profile, line):
    """The allow-list entry that covers the line on the profile, or None."""
    with open(ALLOWED) as f:
        entries = json.load(f)["allowed"]
    name = os.path.basename(profile)
    return next((e for e in entries if e["text"] in line and (e["profiles"] == "*" or name in e["profiles"])),
                None)


def lay_preferences(checkout, preferences):
    """The run's preferences (make run copies them into a root without its own) with the settings added."""
    if not preferences:
        return
    with open(os.path.join(REPOSITORY, "Resources", "Simulation", "RunPreferences.plist"), "rb") as f:
        settings = plistlib.load(f)
    settings.update(preferences)
    folder = os.path.join(checkout.root, "var", "mobile", "Library", "Preferences")
    os.makedirs(folder)
    with open(os.path.join(folder, "com.veltrix.vantaged.plist"), "wb") as f:
        plistlib.dump(settings, f)


def started(store):
    try:
        with open(store, encoding="utf-8", errors="replace") as f:
            return STARTED in f.read()
    except FileNotFoundError:
        return False


def run(case):
    """The terminal's error and fault lines of the make run, and what the world's clients printed."""
    checkout = Checkout()
    try:
        lay_preferences(checkout, case.preferences)
        proc = checkout.make("PROFILE=" + case.profile, *case.arguments)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(line.rstrip("\n") for line in proc.stdout),
                                  daemon=True)
        reader.start()
        store, deadline = os.path.join(checkout.root, LOG_STORE), time.monotonic() + 90
        while not started(store):
            if time.monotonic() > deadline or proc.poll() is not None:
                return ["did not start: " + "\n".join(lines[-50:])], []
            time.sleep(0.2)
        printed = []

        def client(args):
            return subprocess.Popen([sys.executable, CLIENT, *args, "--root", checkout.root], cwd=checkout.path,
                                    env=checkout.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
        if case.profile != "world" or case.preferences:
            # What they print is not looked at: the daemon's lines are (the harvesting world's walk is
            # harvested while the locations client's GNSS session runs).
            for tool in [client(args) for args in DEVICE_CLIENTS]:
                tool.communicate(timeout=2 * DEVICE_SECONDS + 60)
        elif not case.preferences:
            tools = [client(args) for args in WORLD_CLIENTS]
            # The first swim's workout runs once it printed its "swimming" line.
            swim, first = tools[0], []
            for line in swim.stdout:
                first.append(line)
                if '"event": "swimming"' in line:
                    break
            refused = client(REFUSED_SWIM)
            refusal = refused.communicate(timeout=30)[0]
            printed = [tool.communicate(timeout=60)[0] for tool in tools]
            printed[0] = "".join(first) + printed[0]
            printed.append(refusal if refused.returncode == 2 and "error 108" in refusal else
                           "the second swim was not refused as busy (status %s):\n%s" % (refused.returncode,
                                                                                         refusal))
        end = time.monotonic() + RUN
        while time.monotonic() < end and proc.poll() is None:
            time.sleep(0.2)
        return [line for line in lines if "<Error>" in line or "<Fault>" in line], printed
    finally:
        checkout.close()


class QuietStartTest(unittest.TestCase):
    def test_every_profile_starts_without_an_unexplained_error_or_fault(self):
        missing = [v for v in PROGRAMS.values() if not os.environ.get(v)]
        if missing:
            self.skipTest("%s is not set" % ", ".join(missing))
        with open(ALLOWED) as f:
            for entry in json.load(f)["allowed"]:
                self.assertTrue(entry.get("why"), entry)
        cases = runs()
        with ThreadPoolExecutor(len(cases)) as pool:
            results = dict(zip(cases, pool.map(run, cases)))
        unexplained = {}
        for case, (lines, printed) in results.items():
            profile = repr(case)
            found = [line for line in lines if not allowed(case.profile, line)]
            if found:
                unexplained[profile] = found
            for output in printed[:len(WORLD_CLIENTS)]:
                self.assertIn('"event":', output, "%s: a client printed no event:\n%s" % (profile, output))
            for output in printed[len(WORLD_CLIENTS):]:
                self.assertIn("error 108", output, "%s: %s" % (profile, output))
        self.assertEqual(unexplained, {}, "\n".join("%s:\n  %s" % (p, "\n  ".join(l)) for p, l in
                                                    unexplained.items()))


if __name__ == "__main__":
    unittest.main()
