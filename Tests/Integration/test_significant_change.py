"""Significant changes and visits in the real daemon.

An entitled tool sends a significant change and a visit through the simulation service; the significant-
change manager (started on demand) reports the simulated position, the visit manager (started at launch)
sends the visit out; a malformed visit is refused and changes nothing. An app authorized Always (the
location client tool) subscribed to significant changes receives the change sent through the simulation,
one monitoring visits receives a simulated visit cut at its authorization date, and after a restart the
persistent registration is still in the "significant" store and monitoring resumes without a request."""
import glob
import json
import os
import plistlib
import queue
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

ENTITLEMENTS = "etc/vantaged/entitlements.plist"
SIMULATION = "com.veltrix.vantaged.simulation"
ABSOLUTE_TIME_EPOCH = 978307200
HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools", "location-client", "vantaged-locations")
APP_KEY = "com.veltrix.example.locations"
RECORD = struct.Struct("<i2d7ddidi2ddiIii")


def record(latitude, longitude, accuracy=50.0):
    now = time.time() - ABSOLUTE_TIME_EPOCH
    return RECORD.pack(0xFFFF, latitude, longitude, accuracy, 0, -1, -1, -1, -1, -1, now, 100, -1, 4,
                       latitude, longitude, -1, 0x7FFFFFFF, 50, 1, 1)


class App:
    """The location client tool as an app subscribed to a service; its JSON lines as events."""

    def __init__(self, root, service):
        self.proc = subprocess.Popen([sys.executable, TOOL, "--root", root, "--no-prompt-agent", "--stdin-control",
                                      "--service", service],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                self.events.put({"event": "output", "text": line.rstrip()})

    def next(self, kind, timeout):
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
            if event["event"] == kind and (kind != "authorization" or event.get("status") == 3):
                return event

    def kill(self):
        """Ends the app without unsubscribing, as a crash would (the tool and the app it runs)."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def close(self):
        # The tool runs itself again as the app: "stop" ends both, a kill would leave the app running.
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("stop\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class SignificantChangeAndVisits(unittest.TestCase):
    def setUp(self):
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {SIMULATION: True}}]}
        self.daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}, ENTITLEMENTS: policy})
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("Do we have a listener?, listtner, 1")

    def tearDown(self):
        self.daemon.close()

    def test_the_simulation_reaches_both_managers(self):
        now = time.time() - ABSOLUTE_TIME_EPOCH
        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            tool.send("simulateSignificantLocationChange:", {})
            self.daemon.wait_for_line("SLC simulation request received by QJSignificantChangeManager")
            tool.send("simulateVisit:", {"visit": {"coordinateLatitude": 46.5, "coordinateLongitude": 6.6,
                                                   "horizontalAccuracy": 30.0, "arrivalDate": now - 600,
                                                   "detectionDate": now}})
            self.daemon.wait_for_line("#slv Sending simulated visit to clients")
            self.daemon.wait_for_line("#slv Sending out visit")
            tool.send("simulateVisit:", {"visit": {"coordinateLatitude": 95.0, "coordinateLongitude": 6.6}})
            self.daemon.wait_for_line("simulation message simulateVisit: refused")
        self.assertEqual(len(self.daemon.lines_with("#slv Sending simulated visit to clients")), 1)
        self.assertIsNone(self.daemon.proc.poll())



class AppsReceiveChangesAndVisits(unittest.TestCase):
    def setUp(self):
        self.agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                  "Entitlements": {SIMULATION: True}}]}
        self.daemon = self.agent = self.app = None
        self.start()

    def start(self, root=None):
        files = None if root else {PREFERENCES: {"LocationServicesEnabledIn8.0": True}, ENTITLEMENTS: self.policy}
        self.daemon = Daemon(files=files, root=root)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("Do we have a listener?, listtner, 1")

    def answer_prompt(self):
        self.daemon.wait_for_line("prompt agent socket at")
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        self.agent = subprocess.Popen([self.agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("prompt agent connected")

    def stop_processes(self):
        for process in (self.agent,):
            if process and process.poll() is None:
                process.kill()
                process.wait()
        if self.app:
            self.app.close()
        self.agent = self.app = None

    def tearDown(self):
        self.stop_processes()
        if self.daemon:
            self.daemon.close()

    def subscribed_app(self, service):
        self.answer_prompt()
        self.app = App(self.daemon.root, service)
        self.assertIsNotNone(self.app.next("authorization", 20), self.app.seen)
        self.assertIsNotNone(self.app.next("subscribed", 5), self.app.seen)
        return self.app

    def test_a_significant_change_reaches_the_app_and_its_registration_survives_a_restart(self):
        app = self.subscribed_app("significant-change")
        self.daemon.wait_for_line("#SLC Adding persistent significant location change client")
        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            tool.send("simulateSignificantLocationChange:",
                      {"location": {"$class": "QJLocation", "clientLocation": record(46.5, 6.6)}})
            change = app.next("location", 10)
        self.assertIsNotNone(change, f"{app.seen}\n" + "\n".join(self.daemon.lines[-30:]))
        (fix,) = change["records"]
        self.assertAlmostEqual(fix["latitude"], 46.5, places=6)

        # The app goes without unsubscribing, so its persistent registration stays.
        app.kill()
        stores = glob.glob(os.path.join(self.daemon.root, "**", "significant.plist"), recursive=True)
        self.stop_processes()
        self.daemon.signal()
        self.daemon.wait()
        self.assertEqual(len(stores), 1, stores)
        with open(stores[0], "rb") as f:
            self.assertIn(APP_KEY, plistlib.load(f))
        root = self.daemon.root
        self.daemon._reader.join(5)
        self.daemon.proc.stdout.close()
        self.start(root=root)
        # The stored client is re-evaluated once the authorization cache is read and monitoring resumes
        # with no request from the app.
        self.daemon.wait_for_line("#SLC Client persistent monitoring status changed")
        self.daemon.wait_for_line("#SLC Starting")

    def test_a_visit_is_cut_at_the_apps_authorization_date(self):
        app = self.subscribed_app("visits")
        self.daemon.wait_for_line("#slv Client start")
        now = time.time() - ABSOLUTE_TIME_EPOCH
        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            tool.send("simulateVisit:", {"visit": {"coordinateLatitude": 46.5, "coordinateLongitude": 6.6,
                                                   "horizontalAccuracy": 30.0, "arrivalDate": now - 3600,
                                                   "departureDate": now + 1, "detectionDate": now}})
            visit = app.next("visit", 10)
        self.assertIsNotNone(visit, f"{app.seen}\n" + "\n".join(self.daemon.lines[-30:]))
        self.assertNotIn("error", visit)
        self.assertIsNone(visit["arrivalDate"], "the arrival came before the app was authorized")
        self.assertAlmostEqual(visit["departureDate"], now + 1, places=2)
        self.assertAlmostEqual(visit["coordinateLatitude"], 46.5)


if __name__ == "__main__":
    unittest.main()
