"""Significant changes and visits reach their managers in the real daemon.

An entitled tool sends a significant change and a visit through the simulation service; the significant-
change manager (started on demand) reports the simulated position, the visit manager (started at launch)
sends the visit out; a malformed visit is refused and changes nothing."""
import os
import sys
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

ENTITLEMENTS = "etc/vantaged/entitlements.plist"
SIMULATION = "com.veltrix.vantaged.simulation"
ABSOLUTE_TIME_EPOCH = 978307200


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


if __name__ == "__main__":
    unittest.main()
