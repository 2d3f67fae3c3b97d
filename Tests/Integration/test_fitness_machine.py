"""Fitness-machine data through the real daemon on the simulated SPU watch: a client authorized for motion
forwards a machine record and is answered with return code 100; a payload that is not a machine record
is a wrong parameter (107), and the daemon keeps running."""
import os
import sys
import tempfile
import unittest

from test_motion_alarms import Client
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
MESSAGE = "kQJConnectionMessageFitnessMachineData"
KEY = "kJXFitnessMachineDataCodingKey"


def policy():
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {"com.veltrix.vantaged.activity": True}}]}


class FitnessMachineTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        with open(PROFILE, "rb") as f, open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as out:
            out.write(f.read())
        self.daemon = Daemon(root=root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                                               POLICY: policy()})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")
        self.client = Client(self.daemon.root)
        self.client.conn.send("LocationManager/kQJConnectionMessageRegistration",
                              {"kQJConnectionMessageClientSDKKey": 0x000B0000})

    def tearDown(self):
        self.client.close()
        self.daemon.close()

    def test_a_machine_record_is_accepted_and_a_stranger_refused(self):
        record = {"$class": "JXFitnessMachineData", KEY + "Calories": 60.0, KEY + "StrideCount": 120,
                  KEY + "Speed": 2.5, KEY + "Incline": -1.5}
        reply = self.client.request(MESSAGE, {"JXFitnessMachineDataRecord": record})
        self.assertEqual(reply["JXReturnCode"], 100, reply)
        reply = self.client.request(MESSAGE, {"JXFitnessMachineDataRecord": {"Calories": 60.0}})
        self.assertEqual(reply["JXErrorMessage"], 107, reply)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
