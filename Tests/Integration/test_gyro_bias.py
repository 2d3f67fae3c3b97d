"""The real daemon's gyro bias estimator: a registered client subscribed to gyro bias estimation hears
estimates in radians per second while the simulated gyro and magnetometer are still (flagged as
estimating, settling on the trace's rate), and only unflagged ones (the temperature's) once it moves."""
import math
import os
import plistlib
import socket
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
MESSAGE = "kQJConnectionMessageGyroBiasEstimation"
STILL_RATE = (0.3, -0.2, 0.1)  # degrees per second
STILL_SECONDS, MOVING_SECONDS = 30.0, 10.0  # the residual filter settles within about 10 s; a loaded machine
# starts the daemon, and so the subscription, seconds into the trace


def trace():
    lines = ["# still, then moving: gyro x y z (deg/s), 0, subtype; magnetometer x y z (uT)",
             "sensor gyro 0xFF00 9 20", "sensor mag 0xFF00 10 21"]
    t, n = 0.0, 0
    while t < STILL_SECONDS + MOVING_SECONDS:
        if t < STILL_SECONDS:
            g = STILL_RATE
            m = (20.0, -5.0, -40.0)
        else:
            phase = 2 * math.pi * (t - STILL_SECONDS)
            g = (60 * math.sin(phase), 40 * math.cos(phase), 30 * math.sin(2 * phase))
            m = (20 + 25 * math.sin(phase), -5 + 25 * math.cos(phase), -40 + 10 * math.sin(phase))
        lines.append("%.3f gyro %.4f %.4f %.4f 0 %d" % (t, g[0], g[1], g[2], (n % 65536) << 16))
        if n % 5 != 4:  # 40 Hz beside the 50 Hz gyro
            lines.append("%.3f mag %.3f %.3f %.3f" % (t, m[0], m[1], m[2]))
        t += 0.02
        n += 1
    return "\n".join(lines) + "\n"


class GyroBiasTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        trace_path = os.path.join(root, "still-then-moving.txt")
        with open(trace_path, "w") as f:
            f.write(trace())
        profile = {"DeviceTypes": ["VXWatch52,1"], "Answers": {"DeviceClass": "Watch"},
                   "Registry": [{"Name": "gyro", "Class": "VeltrixGyro",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 9,
                                                "VeltrixVoltageDictionary": {"GYRO_TEMP": 2500}}},
                                {"Name": "compass", "Class": "VeltrixCompass",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 10}}],
                   "HID": {"SensorTrace": trace_path}}
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {"com.veltrix.vantaged.calibration_data": True}}]}
        self.daemon = Daemon(root=root, files={POLICY: policy, PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def estimates(self, client, deadline):
        while time.monotonic() < deadline:
            try:
                message = client.receive()
            except (socket.timeout, TimeoutError):
                continue
            if message is None:
                return
            if message.name == MESSAGE:
                yield message.payload()

    def test_still_samples_give_estimates_and_moving_ones_do_not(self):
        client = Connection(root=self.daemon.root)
        try:
            client.send("LocationManager/kQJConnectionMessageRegistration",
                        {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            self.daemon.wait_for_line("QJDaemonClient registered")
            client.send(MESSAGE, {"kQJConnectionMessageSubscribeKey": True})
            deadline = time.monotonic() + 2 * (STILL_SECONDS + MOVING_SECONDS) + 10
            estimating, after = [], []
            for payload in self.estimates(client, deadline):
                if payload["KQJDoingBiasEstimationKey"]:
                    estimating.append(payload)
                elif estimating:
                    after.append(payload)
                    break
            self.assertTrue(estimating, "no estimate while still")
            for axis, key in enumerate(("kQJBiasXKey", "kQJBiasYKey", "kQJBiasZKey")):
                self.assertAlmostEqual(estimating[-1][key], math.radians(STILL_RATE[axis]), delta=2e-4,
                                       msg=[e[key] for e in estimating])
            self.assertTrue(after, "the moving trace still counted as still")
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
