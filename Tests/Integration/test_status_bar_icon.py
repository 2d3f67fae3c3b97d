"""The location arrow of the real daemon, read through the internal service as the status bar does: inactive
before any client, receiving once an app receives the simulated fix, and inactive again after the app
stops (the client manager keeps an app receiving 10 s after its last fix and the requesting arrow is held
10 s after its last request, so that takes about ten seconds)."""
import os
import subprocess
import sys
import time
import unittest

from test_location_end_to_end import ENTITLEMENTS, LATITUDE, LONGITUDE, Client
from vantaged_harness import PREFERENCES, Daemon


class StatusBarIconTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary or not os.environ.get("VANTAGECTL_BINARY"):
            self.skipTest("VANTAGED_PROMPT_BINARY or VANTAGECTL_BINARY is not set")
        policy = {"Rules": [{"UserID": os.geteuid(),
                             "Executable": os.path.realpath(os.environ["VANTAGECTL_BINARY"]),
                             "Entitlements": {"com.veltrix.vantaged.status": True}}]}
        self.daemon = Daemon(files={
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "SimulatedLocationLatitude": LATITUDE,
                          "SimulatedLocationLongitude": LONGITUDE},
            ENTITLEMENTS: policy})
        os.chmod(os.path.join(self.daemon.root, "etc", "vantaged"), 0o755)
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

    def icon_state(self):
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        result = subprocess.run([os.environ["VANTAGECTL_BINARY"], "call", "getStatusBarIconState:"], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for line in result.stdout.splitlines():
            if line.startswith("iconState: "):
                return int(line.split(": ", 1)[1])
        self.fail(result.stdout)

    def wait_for_state(self, state, timeout):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.icon_state()
            if seen == state:
                return time.monotonic()
            time.sleep(0.2)
        self.fail(f"icon state {seen}, not {state}, after {timeout} s:\n" + "\n".join(self.daemon.lines[-60:]))

    def test_the_arrow_follows_an_app_receiving_fixes(self):
        self.assertEqual(self.icon_state(), 0)
        self.client = Client(self.daemon.root, distance_filter=100)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("location", 5), self.client.seen)
        self.wait_for_state(2, 5)
        self.client.stop()
        self.assertIsNotNone(self.client.next("unsubscribed", 5), self.client.seen)
        self.wait_for_state(0, 30)
        self.assertTrue(any("sbim: Posting status bar icon visibility change notification" in line
                            for line in self.daemon.lines))


if __name__ == "__main__":
    unittest.main()
