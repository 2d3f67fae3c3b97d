"""The real daemon on a watch whose gyro is not linear in temperature (hardware 63, motion capability bit
12): the gyro calibration database started at launch is the nonlinear one, seeds its table from the
factory table of the profile and publishes its first fit."""
import os
import plistlib
import struct
import sys
import tempfile
import unittest

from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
# Version 2, then (temperature, x, y, z) in 1/256 at 20 and 40 degrees.
FACTORY_TABLE = struct.pack("<H4h4h", 2, 20 * 256, 256, 512, 768, 40 * 256, 512, 1024, 1536)


class NonlinearGyroDatabaseTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        profile = {"DeviceTypes": ["VXWatch63,1"], "Answers": {"DeviceClass": "Watch"},
                   "Registry": [{"Name": "gyro", "Class": "VeltrixGyro",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 9}},
                                {"Name": "gyro-sensor", "Class": "PVGyroDevice",
                                 "Properties": {"name": "gyro", "gyro-temp-table": FACTORY_TABLE}}]}
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {}}]}
        self.daemon = Daemon(root=root, files={POLICY: policy, PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)

    def tearDown(self):
        self.daemon.close()

    def test_bit_12_starts_the_nonlinear_database_seeded_from_the_factory_table(self):
        choice = self.daemon.wait_for_line("Creating GyroCalibrationDatabaseLocal with isNonUI,")
        self.assertIn("enableGyroNonlinearCalibration,1", choice)
        self.assertIn("gyroNonlinearity,1", choice)
        self.daemon.wait_for_line("Nonlinear gyro database flushed, 2 samples added.")
        self.daemon.wait_for_line("Nonlinear gyro database computed fit.")
        self.assertFalse(self.daemon.lines_with("flushPendingError"))


if __name__ == "__main__":
    unittest.main()
