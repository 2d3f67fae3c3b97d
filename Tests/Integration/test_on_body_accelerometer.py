"""The real daemon deciding on-body itself from the accelerometer ("ForceAPOnBodyDetection"): a watch of
hardware 60 (on-body class 8 of Resources/Motion/OnBodyParameters.plist: six votes by majority, low band
bins 1 to 25) whose coprocessor could classify on-body but is told not to. A trace of a worn watch (the
small, slow movements of a resting arm) is on body after the warm-up; a watch lying still (gravity and
sensor noise only) is off body. Both are decided with confidence."""
import math
import os
import plistlib
import random
import tempfile
import time
import unittest

from test_on_body import ON_BODY, collect_statuses, policy
from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
WARM_UP = 6  # class 8's vote capacity: that many unknown statuses (one per 2.56 s batch) come first
UNKNOWN, OFF_BODY, ON_BODY_STATUS = 3, 0, 1

# Class 8's own values under the clients' keys, with two votes instead of six.
CLASS_8_WITH_TWO_VOTES = {
    "JXOnBodyStatusManagerClassifierTheta0": -1.01937, "JXOnBodyStatusManagerClassifierTheta1": 1.21143,
    "JXOnBodyStatusManagerClassifierTheta2": -0.225001, "JXOnBodyStatusManagerClassifierTheta3": 0.0,
    "JXOnBodyStatusManagerClassifierTheta4": -0.0141867, "JXOnBodyStatusManagerClassifierTheta5": 0.0,
    "JXOnBodyStatusManagerClassifierMinLowPower": 0.0, "JXOnBodyStatusManagerClassifierMaxLowPower": 0.0316,
    "JXOnBodyStatusManagerClassifierMaxHighPower": 10.0, "JXOnBodyStatusManagerLowBandStart": 1,
    "JXOnBodyStatusManagerLowBandStop": 25, "JXOnBodyStatusManagerHighBandStart": 26,
    "JXOnBodyStatusManagerHighBandStop": 127, "JXOnBodyStatusManagerWakeThreshold": 1.2,
    "JXOnBodyStatusManagerOddsThreshold": 0.35, "JXOnBodyStatusManagerAngleMetricThreshold": 0.0,
    "JXOnBodyStatusManagerMedianFilterSize": 2, "JXOnBodyStatusManagerConfidenceThreshold": 0.5,
    "JXOnBodyStatusManagerUseHysteresis": False, "JXOnBodyStatusManagerUseAngleOverride": False}


def worn(t):
    """A resting arm: sways of 40 and 25 mg at 0.8 and 1.7 Hz and a 15 mg pulse at 1.2 Hz on a tilted
    gravity; 30 s hold whole cycles of each, so the looping trace has no seam."""
    return (0.04 * math.sin(2 * math.pi * 0.8 * t),
            -0.26 + 0.025 * math.sin(2 * math.pi * 1.7 * t + 1.0),
            -0.965 + 0.015 * math.sin(2 * math.pi * 1.2 * t))


def still(_):
    return (0.02, -0.03, -0.9993)


def trace(shape, seconds):
    """100 Hz accelerometer samples (g) of shape, with 0.3 mg of sensor noise."""
    noise = random.Random(51)
    lines = ["sensor accel 0xFF00 3 13"]
    for i in range(int(seconds * 100)):
        t = i / 100
        lines.append("%.2f accel %.5f %.5f %.5f" % ((t,) + tuple(v + noise.gauss(0, 0.0003) for v in shape(t))))
    return "\n".join(lines) + "\n"


class AccelerometerOnBodyTest(unittest.TestCase):
    def start(self, shape, seconds):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        trace_path = os.path.join(root, "accel.txt")
        with open(trace_path, "w") as f:
            f.write(trace(shape, seconds))
        profile = {"DeviceTypes": ["VXWatch60,1"], "Answers": {"DeviceClass": "Watch"},
                   "Registry": [{"Name": "accelerometer", "Class": "VeltrixAccelerometer",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 3}}],
                   "HID": {"SensorTrace": trace_path}}
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = Daemon(root=root, files={
            POLICY: policy(entitled=True),
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "ForceAPOnBodyDetection": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def first_decision(self, seconds=60):
        """Subscribes and collects the (status, confidence) pairs up to the first decided one."""
        received = collect_statuses(self.daemon, seconds,
                                    lambda got: bool(got) and got[-1]["onBodyResult"] != UNKNOWN)
        return [(status["onBodyResult"], status["confidence"]) for status in received]

    def test_worn_and_still_traces(self):
        for name, shape, seconds, expected in [("worn", worn, 30, ON_BODY_STATUS),
                                               ("still", still, 10, OFF_BODY)]:
            with self.subTest(name):
                self.start(shape, seconds)
                try:
                    received = self.first_decision()
                    self.assertEqual(len(received), WARM_UP + 1, received)
                    self.assertEqual({status for status, _ in received[:-1]}, {UNKNOWN}, received)
                    self.assertEqual(received[-1], (expected, 1), received)
                    self.assertIsNone(self.daemon.proc.poll())
                finally:
                    self.daemon.close()

    def test_a_clients_parameters_replace_the_defaults(self):
        """Through the session, the on-body subscription and the service's synchronous entry: a complete
        dictionary replaces every value (two votes: two unknowns, then the decision); one key short, it is
        refused by name and the defaults stay (six unknowns)."""
        incomplete = dict(CLASS_8_WITH_TWO_VOTES)
        del incomplete["JXOnBodyStatusManagerUseAngleOverride"]
        for name, params, warm_up in [("complete", CLASS_8_WITH_TWO_VOTES, 2), ("incomplete", incomplete, WARM_UP)]:
            with self.subTest(name):
                self.start(still, 10)
                try:
                    received = []
                    with Connection(root=self.daemon.root) as client:
                        client.send("LocationManager/kQJConnectionMessageRegistration",
                                    {"kQJConnectionMessageClientSDKKey": 0x000B0000})
                        self.daemon.wait_for_line("QJDaemonClient registered")
                        client.send("kQJConnectionMessageOnBodyDetectionParams", params)
                        client.send(ON_BODY, {"kQJConnectionMessageSubscribeKey": True})
                        deadline = time.monotonic() + 60
                        while not received or received[-1]["onBodyResult"] == UNKNOWN:
                            left = deadline - time.monotonic()
                            self.assertGreater(left, 0, received)
                            client.sock.settimeout(left)
                            message = client.receive()
                            self.assertIsNotNone(message, received)
                            if message.name == ON_BODY:
                                received.append(message.payload()["JXOnBodyStatusData"])
                    pairs = [(status["onBodyResult"], status["confidence"]) for status in received]
                    self.assertEqual(len(pairs), warm_up + 1, pairs)
                    self.assertEqual(pairs[-1], (OFF_BODY, 1), pairs)
                    if name == "incomplete":
                        self.daemon.wait_for_line("Invalid parameters received:")
                    self.assertIsNone(self.daemon.proc.poll())
                finally:
                    self.daemon.close()


if __name__ == "__main__":
    unittest.main()
