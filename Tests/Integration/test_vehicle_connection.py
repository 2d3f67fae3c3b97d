"""Vehicle connection from the real daemon on the simulated Bluetooth radio: a Bluetooth script connects
a car kit whose prefix is on the built-in hands-free list; a client asking
"kQJConnectionMessageVehicleStateMostRecentVehicleConnection" gets an open record with the kit's address,
and after the script disconnects the kit, the same record with an end time."""
import os
import plistlib
import sys
import tempfile
import unittest

from vantaged_client import registered_connection
from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
QUERY = "kQJConnectionMessageVehicleStateMostRecentVehicleConnection"
KIT = "00:1a:2b:3c:4d:5e"
SCRIPT = """# A car kit of a listed prefix connects its hands-free services, then leaves.
0 power on=1
4 connect address=%s name=My_car defaultName=My_car type=17 class=0x200408 services=0x30
10 disconnect address=%s
""" % (KIT, KIT)


def profile(script):
    return {
        "DeviceTypes": ["VXSim1,1"],
        "HardwareModel": "VXSim1,1",
        "Answers": {"IsSimulator": True, "DeviceClass": "Watch", "HWModelStr": "VX-SIM",
                    "InternalBuild": False},
        "SystemVersion": {"ProductName": "Veltrix OS", "ProductVersion": "1.0", "ProductBuildVersion": "1A100"},
        "Registry": [{"Name": "platform", "Class": "PVPlatformDevice",
                      "Properties": {"serial-number": "SN801SIM001"}}],
        "Bluetooth": {"Present": True, "Powered": True, "Script": script},
    }


class VehicleConnectionTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        script = os.path.join(root, "etc", "vantaged", "carkit.txt")
        with open(script, "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile(script), f)
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {"com.veltrix.vantaged.activity": True}}]}
        self.daemon = Daemon(root=root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                                               POLICY: policy})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def query(self, client):
        reply = client.request(QUERY)
        self.assertEqual(reply.name, QUERY)
        return reply.payload()

    def test_a_listed_car_kit_opens_and_closes_the_record(self):
        with registered_connection(self.daemon.root) as client:
            self.daemon.wait_for_line("#fmc Posting notification upon vehicle connect", timeout=30)
            opened = self.query(client)
            self.assertEqual(opened["JXVehicleStateDeviceId"], KIT)
            self.assertGreater(opened["JXVehicleConnectionStartTime"], 0)
            self.assertLess(opened["JXVehicleConnectionEndTime"], 0)

            self.daemon.wait_for_line("#fmc Posting notification upon vehicle disconnect", timeout=30)
            closed = self.query(client)
            self.assertEqual(closed["JXVehicleStateDeviceId"], KIT)
            self.assertEqual(closed["JXVehicleConnectionStartTime"], opened["JXVehicleConnectionStartTime"])
            self.assertGreaterEqual(closed["JXVehicleConnectionEndTime"] - closed["JXVehicleConnectionStartTime"],
                                    5)


if __name__ == "__main__":
    unittest.main()
