"""Regions end to end: an app that monitors a circular region is told when the simulated fix enters and
leaves it.

The real daemon on the simulated device, with "FenceStartDelay" 0, starts its fix 1 km south of a 200 m
region. The location client (running as an installed app, authorized through the prompt agent) subscribes
to locations, so the simulated provider runs, and monitors the region. The set-up is confirmed, the first
determination (outside) is silent; fixes fed through the simulation service then walk through the centre
and out again: the app receives an entry (event 0) and an exit (event 1), each with one 140-byte location
record, and a state request answers the current side (each number with its name beside it). Stopping removes the region from consolidated.db,
and a second client of another app, asking about a region of the same name, hears none of the first's."""
import os
import queue
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from test_location_end_to_end import ABSOLUTE_TIME_EPOCH, RECORD, TOOL, Client
from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

ENTITLEMENTS = "etc/vantaged/entitlements.plist"
SIMULATION = "com.veltrix.vantaged.simulation"
LATITUDE, LONGITUDE = 46.0, 7.0
METRES_PER_DEGREE = 111132.0
RADIUS = 200
SETUP = "kQJConnectionMessageRegionMonitoringSetupCompleted"
MONITORING = "kQJConnectionMessageRegionMonitoring"
STATE = "kQJConnectionMessageRegionState"


def north(metres):
    return LATITUDE + metres / METRES_PER_DEGREE


class RegionClient(Client):
    """The location client with a region, its region messages as events."""

    def __init__(self, root):
        self.proc = subprocess.Popen([sys.executable, TOOL, "--root", root, "--no-prompt-agent", "--stdin-control",
                                      "--accuracy", "10", "--region", f"{LATITUDE},{LONGITUDE},{RADIUS},walk"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def next_region(self, name, timeout):
        deadline = time.monotonic() + timeout
        while True:
            event = self.next("region", max(0.0, deadline - time.monotonic()))
            if event is None or event["name"] == name:
                return event


class RegionsEndToEndTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {SIMULATION: True}}]}
        self.daemon = Daemon(files={
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "FenceStartDelay": 0,
                          "SimulatedLocationLatitude": north(-1000), "SimulatedLocationLongitude": LONGITUDE},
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
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        if self.client:
            self.client.close()
        self.daemon.close()

    def stored_regions(self):
        path = os.path.join(self.daemon.root, "var", "mobile", "Library", "Caches", "com.veltrix.vantaged",
                            "consolidated.db")
        if not os.path.exists(path):
            for base, _, names in os.walk(self.daemon.root):
                if "consolidated.db" in names:
                    path = os.path.join(base, "consolidated.db")
                    break
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            return db.execute("SELECT Name FROM Fences").fetchall()

    def walk(self, tool, metres):
        """Fixes one second apart at these distances north of the centre."""
        now = time.time() - ABSOLUTE_TIME_EPOCH
        locations = []
        for i, m in enumerate(metres):
            latitude = north(m)
            fix = RECORD.pack(0xFFFF, latitude, LONGITUDE, 5.0, 0, -1, -1, -1, -1, -1, now + i, 100, -1, 1,
                              latitude, LONGITUDE, -1, 0x7FFFFFFF, 50, 1, 1)
            locations.append({"$class": "QJLocation", "clientLocation": fix})
        tool.send("appendSimulatedLocations:", {"locations": locations})

    def test_an_app_is_told_of_entry_and_exit_and_nobody_else_is(self):
        self.client = RegionClient(self.daemon.root)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        setup = self.client.next_region(SETUP, 10)
        self.assertIsNotNone(setup, f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-60:]))
        self.assertEqual(setup["region"], "walk")
        self.assertEqual(self.stored_regions(), [("walk",)])

        # The first determination (outside, the fix is 1 km south) is silent.
        self.assertIsNone(self.client.next_region(MONITORING, 4), self.client.seen)

        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            self.walk(tool, [-800, -600, -400, -300, -100, 0, 50, 0])
            entry = self.client.next_region(MONITORING, 20)
            self.assertIsNotNone(entry, f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-80:]))
            self.assertEqual((entry["transition"], entry["transitionName"]), (0, "entry"))
            self.assertEqual(entry["location"]["count"], 1)
            self.assertEqual(entry["location"]["bytes"], 140)
            (fix,) = entry["location"]["records"]
            self.assertLess(abs(fix["latitude"] - LATITUDE) * METRES_PER_DEGREE, RADIUS)

            self.client.send("state")
            state = self.client.next_region(STATE, 10)
            self.assertIsNotNone(state, self.client.seen)
            self.assertEqual((state["status"], state["stateName"]), (1, "inside"))

            self.walk(tool, [200, 400, 600, 800, 1000, 1000])
            exit_ = self.client.next_region(MONITORING, 20)
            self.assertIsNotNone(exit_, f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-80:]))
            self.assertEqual((exit_["transition"], exit_["transitionName"]), (1, "exit"))
            self.assertEqual(exit_["location"]["bytes"], 140)

        # Another app asking about a region of the same name hears only about its own (not registered).
        with Connection(root=self.daemon.root, timeout=0.5) as other:
            other.send("LocationManager/kQJConnectionMessageRegistration", {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            other.send(STATE, {"kQJConnectionMessageRegionTypeKey": 1, "kQJConnectionMessageNameKey": "walk",
                               "kQJConnectionMessageNotifyOnEntryKey": True, "kQJConnectionMessageNotifyOnExitKey": True,
                               "kQJConnectionMessageConservativeEntry": False,
                               "kQJConnectionMessageMonitoringNearby": False,
                               "kQJConnectionMessageLatitudeKey": LATITUDE, "kQJConnectionMessageLongitudeKey": LONGITUDE,
                               "kQJConnectionMessageRadiusKey": float(RADIUS),
                               "kQJConnectionMessageDesiredAccuracyKey": 10.0,
                               "kQJConnectionMessageReferenceFrameKey": 1})
            heard = []
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                try:
                    message = other.receive()
                except TimeoutError:
                    continue
                if message is None:
                    break
                heard.append(message.name)
            self.assertNotIn(MONITORING, heard)
            self.assertNotIn(STATE, heard, "its own region is not registered, so no state is answered")

        self.client.stop()
        self.assertIsNotNone(self.client.next("unsubscribed", 10), self.client.seen)
        self.assertEqual(self.client.proc.wait(10), 0)
        deadline = time.monotonic() + 5
        while self.stored_regions() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.stored_regions(), [])
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
