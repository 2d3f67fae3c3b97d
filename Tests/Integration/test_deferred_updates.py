"""Deferred location updates end to end: the real daemon on the GNSS watch profile with deferred updates
allowed, the fake GNSS daemon replaying the outdoor walk (one fix a second).

The GNSS controller's odometry rides in each fix's private part; the app's location subscription takes it
as its odometer reading, so a deferral with a finite distance is accepted (not ended with 11: "odometer is
not running") and runs on an odometer alarm until the app stops deferring, which ends it with 15."""
import os
import plistlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from test_location_end_to_end import Client
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
PROFILE = os.path.join(REPOSITORY, "Resources", "Device", "WatchGNSS.plist")
TRACE = os.path.join(REPOSITORY, "Resources", "GNSS", "walk.jsonl")
DEVICE = "etc/vantaged/device.plist"
# A GNSS-receiver watch whose hardware has the odometer (the alarms' manager runs there).
DEVICE_TYPE = "VXWatch109,1"
CANCELLED = 15
ODOMETER = re.compile(r",odometer,\d+\.\d+,")


class DeferredUpdatesTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        satd_binary = os.environ.get("FAKE_SATD_BINARY")
        if not agent_binary or not satd_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-deferral-")
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        self.satd = subprocess.Popen([satd_binary, "--trace", TRACE], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["DeviceTypes"] = [DEVICE_TYPE]
        profile["Answers"]["deferred-location-updates"] = True
        self.agent = self.client = None
        self.daemon = Daemon(root=self.root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                                                    DEVICE: profile})
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        self.agent = subprocess.Popen([agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("prompt agent connected")

    def tearDown(self):
        for process in (self.agent, self.satd):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.client:
            self.client.close()
        self.daemon.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def command(self, line):
        self.client.proc.stdin.write(line + "\n")
        self.client.proc.stdin.flush()

    def context(self):
        return f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-80:])

    def test_a_deferral_with_a_distance_runs_until_the_app_stops_deferring(self):
        self.client = Client(self.root, distance_filter=-1, accuracy=-1)  # the best accuracy
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)

        # The odometry needs a few epochs before its first reading: wait until the location controller has
        # seen a fix that carries one; the next fix the app receives carries one too.
        deadline = time.monotonic() + 30
        while not any(ODOMETER.search(line) for line in self.daemon.lines_with("GPSODOM,timestamp,")):
            self.assertLess(time.monotonic(), deadline, "no fix with an odometer: " + self.context())
            self.assertIsNotNone(self.client.next("location", 5), self.context())
        self.assertIsNotNone(self.client.next("location", 5), self.context())

        self.command("defer 5000 600")
        self.daemon.wait_for_line("BATCH: scheduling odometer alarm for")
        self.assertEqual(self.daemon.lines_with("odometer is not running"), [])
        # Fixes keep coming while the deferral runs, and nothing ends it.
        for _ in range(3):
            self.assertIsNotNone(self.client.next("location", 5), self.context())
        self.assertFalse([e for e in self.client.seen if e["event"] == "deferral"], self.context())

        self.command("undefer")
        ended = self.client.next("deferral", 5)
        self.assertIsNotNone(ended, self.context())
        self.assertEqual(ended["error"], CANCELLED)
        self.daemon.wait_for_line("disallowed Batch")

        self.client.stop()
        self.assertIsNotNone(self.client.next("unsubscribed", 5), self.client.seen)
        self.assertEqual(self.client.proc.wait(10), 0)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
