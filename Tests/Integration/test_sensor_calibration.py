"""The real daemon and the sensor calibration controller: on the simulated SPU watch the controller starts
with the gyro database and an entitled client's start-mini-cal and urgent-flag requests reach it; on the
default profile, without the mini-calibration capability, start-mini-cal answers "not available"."""
import os
import plistlib
import sys
import tempfile
import unittest

from vantaged_client import IS_REPLY, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
ENTITLEMENTS = {"com.veltrix.vantaged.rebuild_gytt": True}
NOT_AVAILABLE = 109


def policy():
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": ENTITLEMENTS}]}


class SensorCalibrationTest(unittest.TestCase):
    def start(self, profile_path=None):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        if profile_path:
            with open(profile_path, "rb") as f:
                profile = plistlib.load(f)
            with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
                plistlib.dump(profile, f)
        self.daemon = Daemon(root=self.root,
                             files={POLICY: policy(), PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def request(self, conn, name):
        message_id = conn.send(name, None, wants_reply=True)
        while True:
            message = conn.receive()
            if message is None:
                return None
            if message.flags & IS_REPLY and message.reply_id == message_id:
                return message.payload()

    def test_requests_reach_the_controller_on_the_spu_watch(self):
        self.start(PROFILE)
        self.daemon.wait_for_line("fStaticWait,3600.000000,fMinimumInterval,75600.000000")
        self.daemon.wait_for_line("sinceLastCal,never,sinceLastUnpluggedCal,never")
        conn = Connection(root=self.daemon.root)
        try:
            conn.send("kQJConnectionMessageSetUrgentCalFlag", None)
            self.daemon.wait_for_line("UrgentFlag,1")
            conn.send("kQJConnectionMessageStartMiniCal", None)
            self.daemon.wait_for_line("fState,0")
        finally:
            conn.close()

    def test_start_mini_cal_without_the_capability_is_not_available(self):
        self.start()
        conn = Connection(root=self.daemon.root)
        try:
            reply = self.request(conn, "kQJConnectionMessageStartMiniCal")
            self.assertEqual(reply["JXErrorMessage"], NOT_AVAILABLE)
            self.assertFalse(self.daemon.lines_with("Manufacturing service\", \"RequestedServiceName\":\"QJSensorCalibrationController"))
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
