"""The real daemon's legacy compass on a watch with a raw magnetometer and an accelerometer (no coprocessor
heading; the vendor calibrator, "CompassIgnoreGyro"): a heading client first hears the "no event" record
(accuracy -1) while no gravity is known, then headings whose calibration level rises while the trace
turns the watch through every direction in a field with a hard-iron offset; the calibration found is
stored, and after a restart of the daemon a still watch reports a calibrated heading at once."""
import math
import os
import plistlib
import socket
import struct
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
MESSAGE = "kQJConnectionMessageHeading"
RECORD = struct.Struct("<10d2i")  # x, y, z, magnetic, true, accuracy, time, -, magnitude, inclination; level
EARTH = (45.0 * math.cos(math.radians(60)), 0.0, -45.0 * math.sin(math.radians(60)))  # uT, north and down
BIAS = (20.0, -15.0, 30.0)  # uT, the hard iron
NO_GRAVITY, TURNING, STILL = 2.5, 40.0, 8.0  # seconds


def device(v, yaw, roll):
    """A reference-frame vector in the axes of a watch turned by yaw about z, then roll about x."""
    cy, sy, cr, sr = math.cos(yaw), math.sin(yaw), math.cos(roll), math.sin(roll)
    # M = Rz(yaw) Rx(roll) maps device axes into the reference frame; device = M^T v.
    m = ((cy, -sy * cr, sy * sr), (sy, cy * cr, -cy * sr), (0.0, sr, cr))
    return tuple(sum(m[r][c] * v[r] for r in range(3)) for c in range(3))


def trace(turning):
    lines = ["# accel x y z (g, the down direction), mag x y z (uT): %s" % ("turning" if turning else "still"),
             "sensor accel 0xFF00 3 13", "sensor mag 0xFF00 10 21"]
    total = NO_GRAVITY + TURNING + STILL if turning else 60.0
    t = 0.0
    while t < total:
        if turning:
            moving = min(max(t - NO_GRAVITY, 0.0), TURNING)
            yaw, roll = 1.9 * moving, 1.1 * moving
        else:
            yaw, roll = 1.9 * TURNING, 1.1 * TURNING  # where the turning trace came to rest
        field = device(EARTH, yaw, roll)
        lines.append("%.3f mag %.4f %.4f %.4f" % ((t,) + tuple(f + b for f, b in zip(field, BIAS))))
        if not turning or t >= NO_GRAVITY:
            lines.append("%.3f accel %.5f %.5f %.5f" % ((t,) + device((0.0, 0.0, -1.0), yaw, roll)))
        t += 0.01
    return "\n".join(lines) + "\n"


class LegacyCompassTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        self.trace_path = os.path.join(self.root, "compass.txt")
        # Hardware 37: magnetometer, gyro and accelerometer, no coprocessor compass (capabilities 0x40601).
        profile = {"DeviceTypes": ["VXWatch37,1"], "Answers": {"DeviceClass": "Watch"},
                   "Registry": [{"Name": "accelerometer", "Class": "VeltrixAccelerometer",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 3}},
                                {"Name": "compass", "Class": "VeltrixCompass",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 10}}],
                   "HID": {"SensorTrace": self.trace_path}}
        with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()

    def start(self, turning):
        with open(self.trace_path, "w") as f:
            f.write(trace(turning))
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {}}]}
        self.daemon = Daemon(root=self.root, files={
            POLICY: policy,
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "CompassIgnoreGyro": True}})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def headings(self, deadline):
        client = Connection(root=self.daemon.root)
        try:
            client.send("LocationManager/kQJConnectionMessageRegistration",
                        {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            self.daemon.wait_for_line("QJDaemonClient registered")
            client.send(MESSAGE, {"kQJConnectionMessageSubscribeKey": True})
            while time.monotonic() < deadline:
                try:
                    message = client.receive()
                except (socket.timeout, TimeoutError):
                    continue
                if message is None:
                    return
                if message.name == MESSAGE:
                    data = message.payload()["kQJConnectionMessageHeadingDataKey"]
                    self.assertEqual(len(data), 88)
                    values = RECORD.unpack(data)
                    yield {"heading": values[3], "accuracy": values[5], "level": values[10]}
        finally:
            client.close()

    def test_no_event_then_rising_levels_then_the_stored_bias_after_a_restart(self):
        self.start(turning=True)
        records = []
        deadline = time.monotonic() + NO_GRAVITY + TURNING + STILL + 15
        for record in self.headings(deadline):
            records.append(record)
            # The daemon may store the calibration before this client has read the records that show it
            # (a loaded machine): read on until a calibrated level has arrived too.
            if record["level"] >= 2 and self.daemon.lines_with("storing new compass calibration"):
                break
        self.assertTrue(records, "no heading record")
        # The no-event record: nothing known but that the compass runs.
        self.assertEqual((records[0]["accuracy"], records[0]["heading"], records[0]["level"]), (-1.0, 0.0, 0))
        levels = [r["level"] for r in records[1:]]
        self.assertTrue(levels and max(levels) >= 2, "the level did not rise: %s" % levels)
        self.assertLessEqual(max(levels), 3, "the vendor calibrator's levels end at 3")
        # Levels rise while the watch turns through new directions.
        self.assertEqual(levels, sorted(levels), "levels fell while turning: %s" % levels)
        self.daemon.wait_for_line("storing new compass calibration", timeout=STILL + 10)
        self.daemon.wait_for_line("CompassBiasDB, setBias has novel information")
        # A clean shutdown that keeps the root (close() would remove it).
        self.daemon.signal()
        self.daemon.wait()
        self.daemon = None

        self.start(turning=False)
        deadline = time.monotonic() + 30
        restored = None
        for record in self.headings(deadline):
            if record["level"] > 0:
                restored = record
                break
        self.assertIsNotNone(restored, "the stored bias was not restored on a still watch")
        self.assertGreaterEqual(restored["accuracy"], 0.0)


if __name__ == "__main__":
    unittest.main()
