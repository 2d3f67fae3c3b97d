"""The location arrow of the real daemon, read through the internal service as the status bar does: inactive
before any client, receiving once an app receives the simulated fix, and inactive again after the app
stops (the client manager keeps an app receiving 10 s after its last fix and the requesting arrow is held
10 s after its last request, so that takes about ten seconds)."""
import os
import subprocess
import time
import unittest

from test_location_end_to_end import SimulatedFixDaemon


class StatusBarIconTest(SimulatedFixDaemon, unittest.TestCase):
    def rules(self):
        if not os.environ.get("VANTAGECTL_BINARY"):
            self.skipTest("VANTAGECTL_BINARY is not set")
        return [{"UserID": os.geteuid(), "Executable": os.path.realpath(os.environ["VANTAGECTL_BINARY"]),
                 "Entitlements": {"com.veltrix.vantaged.status": True}}]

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
        self.start_authorized_client()
        self.assertIsNotNone(self.client.next("location", 5), self.client.seen)
        self.wait_for_state(2, 5)
        self.client.stop()
        self.assertIsNotNone(self.client.next("unsubscribed", 5), self.client.seen)
        self.wait_for_state(0, 30)
        self.assertTrue(any("sbim: Posting status bar icon visibility change notification" in line
                            for line in self.daemon.lines))


if __name__ == "__main__":
    unittest.main()
