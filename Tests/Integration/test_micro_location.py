"""Micro-location end to end: the real daemon on an internal build learns two rooms of a home and tells an
app which one it is in.

The device profile answers "InternalBuild" (the service observes "-localize" and "-purge" only there); the
routine fixture holds a home location of interest at the simulated fix, which a location client's fixes
reach as leeched fixes; the Routine bundle is authorized Always through the internal service. The
simulated Wi-Fi air is switched between the rooms through the simulation service ("setWifiScanFixture:"),
each forced recording ("postNamedNotification:") waits for its "Recording stopped" line, and the learning
activity runs through "runBackgroundActivity:". A client subscribed with "kQJConnectionMessageMicroLocation"
then hears, per room, a measurement whose "com.veltrix.pivella" domain lists that room's place first; the
context-store journal holds the events, and "-purge" empties the stream and the tables."""
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from test_world import Subcommand
from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
ROOMS = os.path.join(REPOSITORY, "Daemon", "Positioning", "MicroLocation", "Tests", "Fixtures")
BUNDLES = os.path.join(REPOSITORY, "Resources", "LocationBundles")
SIMULATION = "com.veltrix.vantaged.simulation"
POLICY = "etc/vantaged/entitlements.plist"
DEVICE = "etc/vantaged/device.plist"
ROUTINE = "var/mobile/Library/Routine/LocationsOfInterest.plist"
JOURNAL = "var/mobile/Library/Context/microLocation_visit.jsonl"
ROUTINE_BUNDLE = "/System/Library/LocationBundles/Routine.bundle"
NOTIFICATION = "com.veltrix.vantaged.MicroLocationAction-"
LEARNING = "com.veltrix.vantaged.MicroLocationLearning"
PIVELLA = "com.veltrix.pivella"
AUTHORIZED_ALWAYS = 3
HOME = (46.0, 7.0)
# Recordings per room: the learner keeps a cluster of at least a fifth of the largest one's recordings
# ("MicroLocationsClusterSizeRatio"); three a room learn both rooms, as the learner's own test does.
RECORDINGS_PER_ROOM = 3
TABLES = ("MicroLocationConfiguration", "MicroLocationMeasurements", "MicroLocationModels",
          "MicroLocationRecordingEvents")


def device_profile():
    return {
        "DeviceTypes": ["VXSim1,1"],
        "HardwareModel": "VXSim1,1",
        "Answers": {"IsSimulator": True, "DeviceClass": "Watch", "HWModelStr": "VX-SIM",
                    "UniqueDeviceID": "00000000-0000-0000-0000-5155D0000114", "InternalBuild": True,
                    "CobaltCapability": False, "gas-gauge-battery": True, "watch-companion": False,
                    "WLANBkgScanCache": 0},
        "SystemVersion": {"ProductName": "Veltrix OS", "ProductVersion": "1.0", "ProductBuildVersion": "1A100"},
        # No fixture at start: the test chooses the room.
        "WiFi": {"ScanFixture": "", "Present": True, "Powered": True},
    }


def room_fixture(name):
    """The first scan of a room's fixture as a one-scan fixture at offset 0."""
    with open(os.path.join(ROOMS, name)) as f:
        first = next(line for line in f if line.strip() and not line.startswith("#"))
    return "0 " + first.split(" ", 1)[1]


class MicroLocationTest(unittest.TestCase):
    def setUp(self):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        self.ctl = os.environ.get("VANTAGECTL_BINARY")
        if not self.agent or not self.ctl:
            self.skipTest("VANTAGED_PROMPT_BINARY or VANTAGECTL_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.daemon = self.locations = None
        self.mark = 0  # the daemon's lines looked at so far
        bundles = os.path.join(self.root, "System", "Library", "LocationBundles")
        shutil.copytree(BUNDLES, bundles)
        simulation = os.path.join(self.root, "var", "mobile", "Library", "Simulation")
        os.makedirs(simulation)
        self.rooms = {}
        for room, name in (("a", "room-a.scans"), ("b", "room-b.scans")):
            self.rooms[room] = os.path.join(simulation, "room-%s.txt" % room)
            with open(self.rooms[room], "w") as f:
                f.write(room_fixture(name))
        rules = [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                  "Entitlements": {SIMULATION: True}},
                 {"UserID": os.geteuid(), "Executable": os.path.realpath(self.ctl),
                  "Entitlements": {"com.veltrix.vantaged.authorizeapplications": True,
                                   "com.veltrix.vantaged.effective_bundle": True}}]
        # Recordings of 5 s instead of 8.6 (a fingerprint needs 3 s of scans) keep the test quick.
        preferences = {"LocationServicesEnabledIn8.0": True, "SimulatedLocationLatitude": HOME[0],
                       "SimulatedLocationLongitude": HOME[1], "MicroLocationsRecordingDuration": 5000}
        routine = {"LocationsOfInterest": [{"Type": 0, "Latitude": HOME[0], "Longitude": HOME[1],
                                            "Uncertainty": 50.0}]}
        self.daemon = Daemon(root=self.root, files={POLICY: {"Rules": rules}, PREFERENCES: preferences,
                                                    DEVICE: device_profile(), ROUTINE: routine})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()

    def tearDown(self):
        if self.locations:
            self.locations.close()
        if self.daemon:
            self.daemon.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def simulate(self, name, payload):
        """One message of the simulation service (the caller waits for the daemon's line of it)."""
        with Connection(SIMULATION, root=self.root) as tool:
            tool.send(name, payload)

    def wait_for_new_line(self, text, timeout=30):
        """The first line with text logged after the lines counted so far (self.mark)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.daemon.lines[self.mark:]:
                if text in line:
                    self.mark = self.daemon.lines.index(line, self.mark) + 1
                    return line
            time.sleep(0.05)
        # The simulated provider's lines come every second: the service's own and the authorizations' are
        # shown from the mark on, so that they are not lost among those.
        self.fail("no line with %r after line %d:\n%s" % (text, self.mark, "\n".join(
            [l for l in self.daemon.lines[self.mark:] if "[Microlocation]" in l or "[Client]" in l][-150:])))

    def enter(self, room):
        self.simulate("setWifiScanFixture:", {"url": self.rooms[room]})
        self.wait_for_new_line("playing Wi-Fi scan fixture, 1 scans")

    def record(self, room):
        self.enter(room)
        for _ in range(RECORDINGS_PER_ROOM):
            self.simulate("postNamedNotification:", {"name": NOTIFICATION + "record"})
            self.wait_for_new_line("Recording started")
            self.wait_for_new_line("Recording stopped")

    def current_place(self):
        """The micro-location a newly subscribed client hears after asking for its current one."""
        client = Subcommand(self.root, "micro-location", "--prompt-agent", self.agent, "--count", "1",
                            "--timeout", "30")
        try:
            client.proc.wait(40)
            seen = client.collect(time.monotonic() + 0.5)
        finally:
            client.close()
        heard = [e for e in seen if e["event"] == "micro-location"]
        self.assertEqual(len(heard), 1, seen)
        return heard[0]["domains"]

    def journal(self):
        path = os.path.join(self.root, JOURNAL)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def rows(self):
        """The row counts of the micro-location tables the daemon's databases below the root hold."""
        counts = {}
        for path in glob.glob(os.path.join(self.root, "**", "*"), recursive=True):
            if not os.path.isfile(path) or path.endswith(("-wal", "-shm", "-journal")):
                continue
            with open(path, "rb") as f:
                if f.read(16) != b"SQLite format 3\x00":
                    continue
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
            try:
                names = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                for table in TABLES:
                    if table in names:
                        counts[table] = db.execute('SELECT COUNT(*) FROM "%s"' % table).fetchone()[0]
            finally:
                db.close()
        return counts

    def test_two_rooms_are_learned_told_apart_and_purged(self):
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        self.daemon.wait_for_synchronous_service()
        result = subprocess.run([self.ctl, "call", "setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:",
                                 "bundlePath=" + ROUTINE_BUNDLE, "status=%d" % AUTHORIZED_ALWAYS],
                                env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        authorized = self.mark
        self.wait_for_new_line("significant locations enabled: 1; overall enabled: 1")
        enabled = self.mark
        # A location client's fixes at home are the leeched fixes that find the home location of interest;
        # a fix the daemon leeched as the authorization came may find it first, before the service is
        # enabled. Spectating starts once both hold.
        self.locations = Subcommand(self.root, "locations", "--prompt-agent", self.agent)
        self.mark = authorized
        self.wait_for_new_line("Got an LOI of type")
        self.mark = max(self.mark, enabled)
        self.wait_for_new_line("Start spectating", 5)
        self.locations.close()
        self.locations = None

        self.record("a")
        self.record("b")
        self.assertGreater(self.rows().get("MicroLocationRecordingEvents", 0), 0, self.rows())
        self.simulate("runBackgroundActivity:", {"identifier": LEARNING})
        self.wait_for_new_line("Model generated successfully for type 0")
        self.wait_for_new_line("Models have been regenerated")

        # Still in room B, then in A, then back in B: each room's place is listed first, and B's again.
        places = []
        for i, room in enumerate(("b", "a", "b")):
            if i:
                self.enter(room)
            domains = self.current_place()
            self.assertIn(PIVELLA, domains)
            first = domains[PIVELLA][0]
            self.assertGreater(first["probability"], 0.5, domains)
            places.append(first["uuid"])
        self.assertNotEqual(places[0], places[1], "two rooms, two places")
        self.assertEqual(places[2], places[0], "room B's place again")

        events = self.journal()
        self.assertEqual([e["value"] for e in events], places, events)
        for event in events:
            self.assertEqual(event["stream"], "/microLocation/visit")
            self.assertEqual(event["metadata"]["MicroLocationDomain"], PIVELLA)
            self.assertIn(event["value"], event["metadata"]["MicroLocationProbabilityVector"])

        self.simulate("postNamedNotification:", {"name": NOTIFICATION + "purge"})
        self.wait_for_new_line("Deleted 3 events from MicroLocation Event Stream")
        self.assertEqual(self.journal(), [])
        self.assertFalse(any(self.rows().values()), self.rows())


if __name__ == "__main__":
    unittest.main()
