"""GNSS fixes end to end: the real daemon on the GNSS watch profile, the fake GNSS daemon as its own process.

The fake replays the outdoor walk (Resources/GNSS/walk.jsonl, one fix a second); the location client tool
registers, is authorized and subscribes with the best accuracy, and receives the trace's fixes as GPS
locations (type 1) with the accuracy of the trace's ellipse (sqrt(a^2 + b^2)). The fake's journal shows the
device built and started; after the client leaves, the receiver stops once the 30 s debounce has run."""
import json
import math
import os
import plistlib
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
POLICY = "etc/vantaged/entitlements.plist"
GPS_TYPE = 1


def trace_epochs():
    with open(TRACE) as f:
        return [json.loads(line) for line in f if line.strip()]


class GnssDaemonCase(unittest.TestCase):
    """The daemon on a GNSS watch profile (`profile`), the fake GNSS daemon replaying the walk, the prompt
    agent answering "allow"."""

    LOG = None  # the daemon's output: every line of the log (vantaged_harness.Daemon)

    def profile(self):
        with open(PROFILE, "rb") as f:
            return plistlib.load(f)

    def trace(self):
        return TRACE

    def preferences(self):
        return {"LocationServicesEnabledIn8.0": True}

    def satd_options(self):
        return []

    def entitlements(self):
        """What the policy grants vantagectl."""
        return {"com.veltrix.vantaged.control_plane": True}

    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        satd_binary = os.environ.get("FAKE_SATD_BINARY")
        if not agent_binary or not satd_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-gnss-")
        self.journal = os.path.join(self.root, "satd-journal.txt")
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        self.satd = subprocess.Popen([satd_binary, "--trace", self.trace(), "--journal", self.journal]
                                     + self.satd_options(), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.agent = self.client = None
        files = {PREFERENCES: self.preferences(), DEVICE: self.profile()}
        self.vantagectl_binary = os.environ.get("VANTAGECTL_BINARY")
        if self.vantagectl_binary:
            files[POLICY] = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(self.vantagectl_binary),
                                        "Entitlements": self.entitlements()}]}
        self.daemon = Daemon(root=self.root, files=files, log=self.LOG)
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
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

    def requests(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [line.split()[0] for line in f if line.strip()]

    def wait_for_request(self, name, after, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if name in self.requests()[after:]:
                return True
            time.sleep(0.2)
        return False


class GnssEndToEndTest(GnssDaemonCase):
    def test_an_app_receives_gnss_fixes_and_the_receiver_stops_after_the_debounce(self):
        self.client = Client(self.root, distance_filter=-1, accuracy=-1)  # the best accuracy
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)

        first = self.client.next("location", 5)
        self.assertIsNotNone(first, f"no fix within 5 s: {self.client.seen}\n" + "\n".join(self.daemon.lines[-60:]))
        (fix,) = first["records"]
        self.assertEqual(fix["type"], GPS_TYPE)
        self.assertLess(abs(fix["age"]), 3.0, "a time near now")
        matches = [e for e in trace_epochs()
                   if abs(e["lat"] - fix["latitude"]) < 1e-7 and abs(e["lon"] - fix["longitude"]) < 1e-7]
        self.assertTrue(matches, fix)
        expected = [math.hypot(e["smaj"], e["smin"]) for e in matches]
        self.assertTrue(any(abs(a - fix["horizontalAccuracy"]) < 1e-3 for a in expected), (fix, expected))

        requests = self.requests()
        self.assertIn("BUILD_DEVICE", requests)
        self.assertIn("START", requests)
        self.assertNotIn("STOP", requests)

        if self.vantagectl_binary:
            # The internal service's control-plane report reaches the GNSS controller.
            env = dict(os.environ, VANTAGED_ROOT=self.root)
            result = subprocess.run([self.vantagectl_binary, "call", "getControlPlaneStatusReportClear:replyBlock:",
                                     "clear=0"], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("statusMask", result.stdout)
            self.daemon.wait_for_line("controlplanestatusreport")

        before = len(requests)
        self.client.stop()
        self.assertIsNotNone(self.client.next("unsubscribed", 5), self.client.seen)
        self.assertFalse(self.wait_for_request("STOP", before, 20), "STOP came before the 30 s debounce")
        self.assertTrue(self.wait_for_request("STOP", before, 20), self.requests())
        self.assertEqual(self.client.proc.wait(10), 0)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
