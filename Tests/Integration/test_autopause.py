"""Autopause end to end: the real daemon on a simulated watch that supports autopause, whose coprocessor
reports the user static and later walking, and whose simulated provider repeats one fix every second.

A fitness app (the location client tool, activity type 3 through the "AutoPauseActivityType" setting,
auto-pause forced on by "AutoPauseOverride" 2) subscribes to locations and so registers with the
autopause provider. With "AutopauseRequiredDuration" 30 s in the test root, the provider's first pause
state (every kind paused) reaches the subscription once the motion has been static for more than 30 s
while the fixes stay at one place; once the motion turns to walking and the fixes move on, its next
evaluation changes the state and the subscription hears it again. The provider's own lines are debug
lines, which the daemon does not print: the subscription's lines tell what arrived. A ski query from a
client without the motion authorization is answered with 111."""
import datetime
import os
import plistlib
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon
from test_location_end_to_end import Client

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
ENTITLEMENTS = "etc/vantaged/entitlements.plist"
SIMULATION = "com.veltrix.vantaged.simulation"
RECORD = struct.Struct("<i2d7ddidi2ddiIii")
ABSOLUTE_TIME_EPOCH = 978307200
LATITUDE, LONGITUDE = 46.0, 7.0
WALKING_AFTER = 45  # seconds after the coprocessor opens
# The coprocessor: a time sync, the user static, then walking (motion type bits 2 and 16).
SCRIPT = f"""0.5 timesync first=123456789 second=987654321
1.0 onbody status=1 confidence=2
1.5 motionstate type=2 confidence=2
{WALKING_AFTER}.0 motionstate type=16 confidence=2
"""


def record(latitude, longitude, accuracy=5.0):
    now = time.time() - ABSOLUTE_TIME_EPOCH
    return RECORD.pack(0xFFFF, latitude, longitude, accuracy, 0, -1, -1, -1, -1, -1, now, 100, -1, 1,
                       latitude, longitude, -1, 0x7FFFFFFF, 50, 1, 1)


class AutopauseTest(unittest.TestCase):
    def setUp(self):
        self.agent = self.client = self.daemon = None
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        # A watch model with autopause and the same motion capabilities as the simulated SPU watch.
        profile["DeviceTypes"] = ["VXWatch66,1"]
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        script = os.path.join(root, "coprocessor-script.txt")
        with open(script, "w") as f:
            f.write(SCRIPT)
        profile["Coprocessor"] = {"Script": script, "Journal": False}
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {SIMULATION: True}}]}
        self.daemon = Daemon(root=root, files={
            "etc/vantaged/device.plist": profile,
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "SimulatedLocationLatitude": LATITUDE,
                          "SimulatedLocationLongitude": LONGITUDE, "AutopauseRequiredDuration": 30.0,
                          "AutoPauseOverride": 2, "AutoPauseActivityType": 3,
                          "QJLocationSubscription.AutopauseThreshold": 0.0},
            ENTITLEMENTS: policy})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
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
        if self.daemon:
            self.daemon.close()

    def pause_notifications(self):
        return len(self.daemon.lines_with("received pause notification 0"))

    def test_a_static_fitness_client_is_told_to_pause_and_moving_on_ends_it(self):
        started = time.monotonic()
        self.client = Client(self.daemon.root, distance_filter=-1)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("location", 10), self.client.seen)
        self.daemon.wait_for_line("registered for autopause notifications", timeout=5)
        # Static for more than the required 30 s within 20 m: the provider's first pause state, all
        # three kinds paused, reaches the fitness app's subscription; nothing before.
        time.sleep(max(0.0, started + 25 - time.monotonic()))
        self.assertEqual(self.pause_notifications(), 0, "\n".join(self.daemon.lines_with("PAUSE")))
        self.daemon.wait_for_line("received pause notification 0", timeout=30)
        # The app counts as in use here (no application state is simulated), so it keeps its fixes.
        self.daemon.wait_for_line("not backgrounded right now", timeout=5)

        # Walking, and the fixes moving on 20 m a second: the provider's next evaluation changes the
        # pause state (fitness and other clients may no longer pause) and tells the subscription again.
        time.sleep(max(0.0, started + WALKING_AFTER + 2 - time.monotonic()))
        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            deadline = time.monotonic() + 90
            metres = 0
            while self.pause_notifications() < 2 and time.monotonic() < deadline:
                metres += 20
                tool.send("appendSimulatedLocations:", {"locations": [
                    {"$class": "QJLocation", "clientLocation": record(LATITUDE + metres / 111132.0, LONGITUDE)}]})
                time.sleep(1)
        self.assertEqual(self.pause_notifications(), 2, "\n".join(self.daemon.lines_with("PAUSE")))
        self.assertIsNone(self.daemon.proc.poll())

    def test_a_ski_query_without_the_motion_authorization_is_refused(self):
        with Connection(root=self.daemon.root) as client:
            client.send("LocationManager/kQJConnectionMessageRegistration",
                        {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            record = {"$class": "JXSkiData", "kJXSkiDataCodingKeyRecordId": 1,
                      "kJXSkiDataCodingKeySourceId": "", "kJXSkiDataCodingKeySessionId": "",
                      "kJXSkiDataCodingKeyStartDate": datetime.datetime(2023, 3, 8),
                      "kJXSkiDataCodingKeyEndDate": datetime.datetime(2023, 3, 8, 0, 5),
                      "kJXSkiDataCodingKeyDistance": 1.0, "kJXSkiDataCodingKeyAverageSpeed": 1.0,
                      "kJXSkiDataCodingKeyMaxSpeed": 1.0, "kJXSkiDataCodingKeySlope": 0.1,
                      "kJXSkiDataCodingKeyElevationDescent": 1.0}
            reply = client.request("kQJConnectionMessageSkiDataQuery", {"JXSkiKeyDataRecord": record})
            self.assertIsNotNone(reply)
            self.assertEqual(reply.payload()["JXErrorMessage"], 111)


if __name__ == "__main__":
    unittest.main()
