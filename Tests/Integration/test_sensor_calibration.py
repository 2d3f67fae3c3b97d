"""The real daemon and the sensor calibration controller: on the simulated SPU watch the controller starts
with the gyro database and an entitled client's start-mini-cal and urgent-flag requests reach it; on the
default profile, without the mini-calibration capability, start-mini-cal answers "not available". With a
factory table in the profile the gyro database answers from it: has-run-mini-cal is false (the factory
round only), a client's write-database-to-file gets a copy of the database, and the internal service's bias
fit is the factory table's line; on a watch with the nonlinear gyro database the internal service's record
carries the whole packed nonlinear fit."""
import os
import plistlib
import struct
import subprocess
import sys
import tempfile
import unittest

from vantaged_client import IS_REPLY, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
ENTITLEMENTS = {"com.veltrix.vantaged.rebuild_gytt": True, "com.veltrix.vantaged.calibration_data": True,
                "com.veltrix.vantaged.activity": True}
NOT_AVAILABLE = 109
# Version 2, then (temperature, x, y, z) in 1/256: x = 0.05 T, y = 0.1 T, z = 0.15 T.
FACTORY_TABLE = struct.pack("<H4h4h", 2, 20 * 256, 256, 512, 768, 40 * 256, 512, 1024, 1536)


def policy():
    rules = [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable), "Entitlements": ENTITLEMENTS}]
    if "VANTAGECTL_BINARY" in os.environ:
        rules.append({"UserID": os.geteuid(), "Executable": os.path.realpath(os.environ["VANTAGECTL_BINARY"]),
                      "Entitlements": {}})
    return {"Rules": rules}


class SensorCalibrationTest(unittest.TestCase):
    def start(self, profile_path=None, factory_table=None, extra_capabilities=0):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        if profile_path:
            with open(profile_path, "rb") as f:
                profile = plistlib.load(f)
            answers = profile.setdefault("Answers", {})
            answers["ExtraMotionCapabilities"] = answers.get("ExtraMotionCapabilities", 0) | extra_capabilities
            if factory_table is not None:
                # The profile's own gyroscope takes the table (its entry is the one the daemon finds).
                gyro = next((e for e in profile["Registry"] if e.get("Properties", {}).get("name") == "gyro"), None)
                if gyro:
                    gyro["Properties"]["gyro-temp-table"] = factory_table
                else:
                    profile["Registry"].append({"Name": "gyro-sensor", "Class": "PVGyroDevice",
                                                "Properties": {"name": "gyro", "gyro-temp-table": factory_table}})
            with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
                plistlib.dump(profile, f)
        self.daemon = Daemon(root=self.root,
                             files={POLICY: policy(), PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def request(self, conn, name, payload=None, fds=()):
        message_id = conn.send(name, payload, fds=fds, wants_reply=True)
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

    def test_the_gyro_database_answers_from_the_factory_table(self):
        self.start(PROFILE, FACTORY_TABLE)
        self.daemon.wait_for_line("Creating GyroCalibrationDatabaseLocal with isNonUI,")
        conn = Connection(root=self.daemon.root)
        try:
            conn.send("LocationManager/kQJConnectionMessageRegistration",
                      {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            self.daemon.wait_for_line("QJDaemonClient registered")
            reply = self.request(conn, "kQJConnectionMessageHasRunMiniCal")
            self.assertIs(reply["JXAvailable"], False)
            # The database's copy reaches the descriptor the client passes; the daemon keeps no copy.
            with tempfile.TemporaryFile() as out:
                reply = self.request(conn, "kQJConnectionMessageWriteDbToFile", None, fds=(out.fileno(),))
                self.assertIs(reply["JXReturnCode"], True)
                out.seek(0)
                self.assertEqual(out.read(16), b"SQLite format 3\x00")
            self.assertEqual([name for _, _, names in os.walk(self.root) for name in names
                              if name.startswith("gyroCal-")], [])
        finally:
            conn.close()
        record = self.bias_fit_record()
        kind, = struct.unpack_from("<i", record, 0)
        slope = struct.unpack_from("<3f", record, 16)
        intercept = struct.unpack_from("<3f", record, 28)
        self.assertEqual(kind, 1)
        for axis, expected in enumerate((0.05, 0.1, 0.15)):
            self.assertAlmostEqual(slope[axis], expected, places=4)
            self.assertAlmostEqual(intercept[axis], 0.0, places=3)

    def bias_fit_record(self):
        self.daemon.wait_for_synchronous_service()
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        result = subprocess.run([os.environ["VANTAGECTL_BINARY"], "call",
                                 "getGyroCalibrationDatabaseBiasFitAtTemplerature:replyBlock:", "temperature=25.0"],
                                env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        line = next(l for l in result.stdout.splitlines() if l.startswith("biasFit: <264 bytes> "))
        return bytes.fromhex(line.split()[-1])

    def test_the_internal_services_record_carries_the_whole_nonlinear_fit(self):
        # Capability bit 12: the nonlinear database, whose fit of the factory table is 246 packed bytes.
        self.start(PROFILE, FACTORY_TABLE, extra_capabilities=1 << 12)
        self.daemon.wait_for_line("gyroNonlinearity,1")
        self.daemon.wait_for_line("Nonlinear gyro database computed fit.")
        record = self.bias_fit_record()
        kind, = struct.unpack_from("<i", record, 0)
        self.assertEqual(kind, 2)
        self.assertEqual(record[16], 1, "the fit still comes from the factory table")
        packed = record[17:17 + 246]
        self.assertEqual(packed[0:4], bytes([22, 0, 0, 0]))
        boundaries = struct.unpack_from("<7f", packed, 196)
        self.assertEqual(list(boundaries), sorted(boundaries))
        overlap, = struct.unpack_from("<f", packed, 224)
        self.assertGreaterEqual(overlap, 0.0)
        # The 18 error bytes end the packed fit: at most 250 each, and 20 or more in the 16 bands that hold
        # no factory sample (the table's are at 20 and 40 degrees).
        errors = packed[228:246]
        self.assertTrue(all(error <= 250 for error in errors), errors.hex())
        self.assertGreaterEqual(sum(1 for error in errors if error >= 20), 16, errors.hex())
        self.assertEqual(record[17 + 246:], bytes(264 - 17 - 246))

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
