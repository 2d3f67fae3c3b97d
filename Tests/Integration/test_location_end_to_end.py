"""The daemon's main job end to end: an app on a socket receives location fixes.

The real daemon in a temporary root plays its simulated fix (the simulated provider); an app (the location
client tool, running as an installed app) registers, is authorized through the prompt agent, subscribes
with desired accuracy 10 and distance filter 100 and receives the fix as "kQJConnectionMessageLocation"
with one 140-byte record. A fix appended through the simulation service 500 m away comes as a second
message; unsubscribing stops the providers and posts the technology status."""
import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools", "location-client", "vantaged-locations")
ENTITLEMENTS = "etc/vantaged/entitlements.plist"
SIMULATION = "com.veltrix.vantaged.simulation"
RECORD = struct.Struct("<i2d7ddidi2ddiIii")
ABSOLUTE_TIME_EPOCH = 978307200
LATITUDE, LONGITUDE = 46.0, 7.0
# 500 m due north.
NORTH_500_M = LATITUDE + 500 / 111132.0


def record(latitude, longitude, accuracy=5.0, later=0.0):
    """A fix of now (or of later seconds after now)."""
    now = time.time() - ABSOLUTE_TIME_EPOCH + later
    return RECORD.pack(0xFFFF, latitude, longitude, accuracy, 0, -1, -1, -1, -1, -1, now, 100, -1, 1,
                       latitude, longitude, -1, 0x7FFFFFFF, 50, 1, 1)


class Client:
    """The location client tool's JSON lines, each with the time it arrived."""

    def __init__(self, root, distance_filter, accuracy=10, background=False, map_correction=False):
        """background: the app is not in use (the tool takes no in-use assertion for it); map_correction: the
        app allows map correction."""
        self.proc = subprocess.Popen([sys.executable, TOOL, "--root", root, "--no-prompt-agent", "--stdin-control",
                                      "--accuracy", str(accuracy), "--distance-filter", str(distance_filter),
                                      *(["--background"] if background else []),
                                      *(["--map-correction"] if map_correction else [])],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.start_reading()

    def start_reading(self):
        """Reads self.proc's output in a thread of its own, for next() (subclasses start other tools)."""
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "output", "text": line.rstrip()}
            event["arrived"] = time.monotonic()
            self.events.put(event)

    def next(self, kind, timeout):
        """The next event of that kind (or that kind(event) accepts, for a function) within timeout seconds,
        or None."""
        accept = kind if callable(kind) else (lambda event: event["event"] == kind)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            self.seen.append(event)
            if accept(event):
                return event

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class SimulatedFixDaemon:
    """A test case's daemon: the real daemon playing its simulated fix, and a prompt agent that allows the
    first prompt. rules() gives the entitlement policy's rules (this process may use the simulation)."""

    def rules(self):
        return [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                 "Entitlements": {SIMULATION: True}}]

    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        policy = {"Rules": self.rules()}
        self.daemon = Daemon(files={
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "SimulatedLocationLatitude": LATITUDE,
                          "SimulatedLocationLongitude": LONGITUDE},
            ENTITLEMENTS: policy})
        self.agent = self.client = None
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        self.agent = subprocess.Popen([agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("prompt agent connected")

    def tearDown(self):
        for process in (self.agent,):
            if process and process.poll() is None:
                process.kill()
                process.wait()
        if self.client:
            self.client.close()
        self.daemon.close()

    def start_authorized_client(self):
        """The location client tool (distance filter 100), once the prompt agent has authorized it."""
        self.client = Client(self.daemon.root, distance_filter=100)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                return


class LocationEndToEndTest(SimulatedFixDaemon, unittest.TestCase):
    def wait_for_line_after(self, start, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.daemon.lines[start:]):
                return True
            time.sleep(0.1)
        return False

    def test_an_app_receives_the_simulated_fix_then_an_appended_one_and_stops_the_providers(self):
        self.start_authorized_client()
        subscribed = self.client.next("subscribed", 5)
        self.assertIsNotNone(subscribed, self.client.seen)

        first = self.client.next("location", 3)
        self.assertIsNotNone(first, f"no fix within 3 s: {self.client.seen}\n" + "\n".join(self.daemon.lines[-40:]))
        self.assertEqual(first["count"], 1)
        self.assertEqual(first["bytes"], 140)
        (fix,) = first["records"]
        self.assertAlmostEqual(fix["latitude"], LATITUDE, places=7)
        self.assertAlmostEqual(fix["longitude"], LONGITUDE, places=7)
        self.assertEqual(fix["horizontalAccuracy"], 5.0)
        self.assertEqual(fix["type"], 1)
        self.assertLess(abs(fix["age"]), 2.0, "a time near now")

        # The simulation repeats its fix every second; the distance filter lets none of them through.
        self.assertIsNone(self.client.next("location", 5), self.client.seen)

        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            tool.send("appendSimulatedLocations:",
                      {"locations": [{"$class": "QJLocation", "clientLocation": record(NORTH_500_M, LONGITUDE)}]})
            second = self.client.next("location", 5)
        self.assertIsNotNone(second, self.client.seen)
        (moved,) = second["records"]
        self.assertAlmostEqual(moved["latitude"], NORTH_500_M, places=6)
        self.assertLess(abs(moved["age"]), 2.0)

        start = len(self.daemon.lines)
        self.client.stop()
        self.assertIsNotNone(self.client.next("unsubscribed", 5), self.client.seen)
        self.assertTrue(self.wait_for_line_after(start, "@QjxProvider, stop"),
                        "\n".join(self.daemon.lines[start:]))
        self.assertTrue(self.wait_for_line_after(start, "Posting tech status change notification"),
                        "\n".join(self.daemon.lines[start:]))
        self.assertEqual(self.client.proc.wait(10), 0)
        self.assertIsNone(self.daemon.proc.poll())

        # The ended session reached the metrics sink as one update-session record of the client.
        sink = os.path.join(self.daemon.root, "var/mobile/Library/Logs/MTX/vantaged-metrics.jsonl")
        sessions = []
        deadline = time.monotonic() + 5
        while not sessions and time.monotonic() < deadline:
            if os.path.exists(sink):
                with open(sink) as f:
                    sessions = [json.loads(line) for line in f if '"identifier":"0xa0003"' in line]
            time.sleep(0.1)
        self.assertEqual(len(sessions), 1, "\n".join(self.daemon.lines[start:]))
        self.assertEqual(sessions[0]["type"], "LocationUpdateSession")
        self.assertTrue(sessions[0]["metric"].get("bundleId"), sessions[0])
        self.assertEqual(os.stat(sink).st_mode & 0o777, 0o600)

    def test_a_forward_jump_in_the_appended_fixes_stops_no_app_for_good(self):
        """An entitled tool appends two fixes ten million seconds apart: the app still hears the first, then
        the second, and fixes go on after it."""
        self.start_authorized_client()
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)
        self.assertIsNotNone(self.client.next("location", 3), self.client.seen)

        def at(latitude):
            return lambda event: (event["event"] == "location" and
                                  abs(event["records"][0]["latitude"] - latitude) < 1e-6)
        far = NORTH_500_M + 500 / 111132.0
        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            tool.send("appendSimulatedLocations:",
                      {"locations": [{"$class": "QJLocation", "clientLocation": record(NORTH_500_M, LONGITUDE)},
                                     {"$class": "QJLocation",
                                      "clientLocation": record(far, LONGITUDE, later=1e7)}]})
            self.assertIsNotNone(self.client.next(at(NORTH_500_M), 5), self.client.seen)
            self.assertIsNotNone(self.client.next(at(far), 10), self.client.seen)
            # A fix appended after the jump plays too.
            tool.send("appendSimulatedLocations:",
                      {"locations": [{"$class": "QJLocation", "clientLocation": record(LATITUDE, LONGITUDE)}]})
            self.assertIsNotNone(self.client.next(at(LATITUDE), 10), self.client.seen)



if __name__ == "__main__":
    unittest.main()
