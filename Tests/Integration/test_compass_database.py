"""The compass bias database of the real daemon: an entitled client's write-database-to-file request for
database type 1 gets a copy of the consolidated database with the "CompassCalibration" table; through the
internal service an entitled caller stores a bias that the synchronous lookup then returns, and a caller
without the compass-calibration entitlement is refused."""
import os
import plistlib
import sqlite3
import sys
import tempfile
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
INTERNAL = "com.veltrix.vantaged.synchronous"
SET_BIAS = "setCompassCalibrationDatabaseMagneticField:bias:level:magnitude:inclination:replyBlock:"
GET_BIAS = "compassCalibrationDatabaseGetBiasWithMagneticField:acceleration:replyBlock:"


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {name: True for name in entitlements}}]}


class CompassDatabaseTest(unittest.TestCase):
    def start(self, entitlements):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = Daemon(root=self.root, files={POLICY: policy(entitlements),
                                                    PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("CompassCalibration table creation.")
        self.daemon.wait_for_synchronous_service()

    def tearDown(self):
        self.daemon.close()

    def internal(self, name, payload):
        conn = Connection(service=INTERNAL, root=self.daemon.root)
        try:
            reply = conn.request(name, payload)
            self.assertIsNotNone(reply)
            return reply.payload()
        finally:
            conn.close()

    def test_a_dump_of_database_type_1_holds_the_calibration_table(self):
        self.start(["com.veltrix.vantaged.activity"])
        out = os.path.join(self.root, "dump.db")
        fd = os.open(out, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
        conn = Connection(root=self.daemon.root)
        try:
            reply = conn.request("kQJConnectionMessageWriteDbToFile", {"JXDatabaseType": 1}, fds=[fd])
            self.assertIsNotNone(reply)
            result = reply.payload()
            self.assertTrue(result["JXReturnCode"], result)
            self.assertGreater(result["JXFileSize"], 0)
        finally:
            conn.close()
            os.close(fd)
        self.assertGreater(os.path.getsize(out), 0)
        db = sqlite3.connect(out)
        try:
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        finally:
            db.close()
        self.assertIn("CompassCalibration", tables)
        self.assertIn("ClusterCompassCalibration", tables)

    def test_an_entitled_caller_stores_a_bias_that_the_lookup_returns(self):
        self.start(["com.veltrix.vantaged.compass_calibration"])
        field = [30.5, -2.0, 4.0]
        stored = self.internal(SET_BIAS, {"magneticField": field, "bias": [0.5, -2.0, 4.0], "level": 3,
                                          "magnitude": 30.0, "inclination": 0.0})
        self.assertNotIn("Error", stored)
        self.daemon.wait_for_line("CompassBiasDB, setBias has novel information")
        found = self.internal(GET_BIAS, {"magneticField": field, "acceleration": [0.0, 0.0, -1.0]})
        self.assertNotIn("Error", found)
        self.assertEqual(found["bias"], [0.5, -2.0, 4.0])
        self.assertEqual(found["level"], 3)

    def test_without_the_entitlement_a_store_is_refused(self):
        self.start([])
        refused = self.internal(SET_BIAS, {"magneticField": [30.0, 0.0, 0.0], "bias": [1.0, 0.0, 0.0],
                                           "level": 3, "magnitude": 30.0, "inclination": 0.0})
        self.assertEqual(refused["Error"]["Code"], 2)
        self.assertFalse(self.daemon.lines_with("CompassBiasDB, setBias"))


if __name__ == "__main__":
    unittest.main()
