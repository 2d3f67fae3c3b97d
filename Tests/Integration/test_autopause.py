"""Autopause end to end: the real daemon on a simulated watch that supports autopause, whose coprocessor
reports the user static, and whose fixes (appended through the simulation service) stay within 20 m.

A fitness app in the background (the location client tool with --background, so nothing asserts that it is
in use; activity type 3 through the "AutoPauseActivityType" setting, auto-pause forced on by
"AutoPauseOverride" 2) subscribes to locations and so registers with the autopause provider. With
"AutopauseRequiredDuration" 30 s in the test root, the provider's pause state reaches the subscription more
than 30 s after the registration; the client is backgrounded (past the test root's background threshold
of 0 s), so it is paused, its location stopped and it is told. A paused client leaves its pause only by
coming into use (or unsubscribing, or losing its authorization): the provider is not heard while paused.
An in-use assertion for the app, as the watch's shell holds one for an app on screen, resumes it, tells
it and starts its location again. A ski query from a client without the motion authorization is answered
with 111."""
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
USAGE_ORACLE = "com.veltrix.vantaged.usage_oracle"
APP = "com.veltrix.example.locations"  # the client tool's app
REQUIRED_DURATION = 30.0
# The coprocessor: a time sync and the user static (motion type bit 2).
SCRIPT = """0.5 timesync first=123456789 second=987654321
1.0 onbody status=1 confidence=2
1.5 motionstate type=2 confidence=2
"""
# Fixes around the place: up to 15 m north of it, one a second.
JITTER_METRES = (0, 5, 15, 10)


def record(latitude, longitude, accuracy=5.0):
    now = time.time() - ABSOLUTE_TIME_EPOCH
    return RECORD.pack(0xFFFF, latitude, longitude, accuracy, 0, -1, -1, -1, -1, -1, now, 100, -1, 1,
                       latitude, longitude, -1, 0x7FFFFFFF, 50, 1, 1)


def logged_at(line):
    """The daemon's time stamp of a log line, in seconds."""
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()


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
                             "Entitlements": {SIMULATION: True, USAGE_ORACLE: True}}]}
        self.daemon = Daemon(root=root, files={
            "etc/vantaged/device.plist": profile,
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "SimulatedLocationLatitude": LATITUDE,
                          "SimulatedLocationLongitude": LONGITUDE,
                          "AutopauseRequiredDuration": REQUIRED_DURATION, "AutoPauseOverride": 2,
                          "AutoPauseActivityType": 3,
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

    def autopause_events(self, paused, timeout):
        """The client's next "autopause" event, which must say paused (True) or resumed (False)."""
        event = self.client.next("autopause", timeout)
        self.assertIsNotNone(event, "\n".join(self.daemon.lines_with("PAUSE")))
        self.assertEqual((event["paused"], event["forced"]), (paused, True))
        return event

    def test_a_static_background_fitness_client_is_paused_and_resumes_when_it_comes_into_use(self):
        self.client = Client(self.daemon.root, distance_filter=-1, background=True)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("location", 10), self.client.seen)
        registered = self.daemon.wait_for_line("registered for autopause notifications", timeout=5)

        # Static, the fixes within 20 m: paused once the provider's window has passed, and told so.
        with Connection(service=SIMULATION, root=self.daemon.root) as tool:
            turn = 0

            def append_fix():
                nonlocal turn
                north = JITTER_METRES[turn % len(JITTER_METRES)] / 111132.0
                tool.send("appendSimulatedLocations:", {"locations": [
                    {"$class": "QJLocation", "clientLocation": record(LATITUDE + north, LONGITUDE)}]})
                turn += 1
                time.sleep(1)

            deadline = time.monotonic() + REQUIRED_DURATION + 30
            while not self.daemon.lines_with("PAUSE: Pausing client") and time.monotonic() < deadline:
                append_fix()
            # The client's name and the message's are private in these lines; the resume below names it.
            pausing = self.daemon.wait_for_line("PAUSE: Pausing client", timeout=1)
            self.assertGreater(logged_at(pausing) - logged_at(registered), REQUIRED_DURATION,
                               "\n".join(self.daemon.lines_with("PAUSE")))
            self.daemon.wait_for_line("PAUSE: Sending", timeout=1)
            paused = self.autopause_events(True, 5)
            # Paused: its location is stopped, and the next fixes do not reach it. The fix whose
            # evaluation paused it may already be on its way to the client; it arrives at once.
            in_flight = self.client.next("location", 0.3)
            if in_flight:
                self.assertLess(in_flight["arrived"] - paused["arrived"], 0.3, self.client.seen)
            append_fix()
            append_fix()
            self.assertIsNone(self.client.next("location", 0.5), self.client.seen)

        # The app comes into use: an in-use assertion for it, as the shell holds for an app on screen.
        app = os.path.join(self.daemon.root, "Applications", "Locations.app")
        with Connection(root=self.daemon.root) as shell:
            shell.send("InUseAssertion/kQJConnectionMessage", {
                "kQJConnectionMessageBundleIdentifierKey": APP, "kQJConnectionMessageBundlePathKey": app,
                "kQJConnectionMessagePurposeKey": "on screen", "kQJConnectionMessageAssertionLevelKey": 1})
            resumed = self.autopause_events(False, 10)
            self.daemon.wait_for_line(f"PAUSE: Resuming client '{APP}'", timeout=1)
            # Its location runs again: a fix after the resume.
            location = self.client.next("location", 10)
            self.assertIsNotNone(location, self.client.seen)
            self.assertGreater(location["arrived"], resumed["arrived"])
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
