"""Ear gestures from the real daemon: a watch (hardware 60) with an accelerometer and a proximity sensor
plays a raise of the wrist to the ear (the movement of the shipped messages prototype
"EarMsgRaise0", Resources/Motion/EarGesture_Prototype_Msgs_1.dat) from a still hand, with the
proximity turning near as the watch reaches the ear. An entitled client subscribed at priority 2 (which
chooses the messages prototypes) receives "GestureDetected"; an unentitled one is refused with 105 and
receives no gesture.

The gesture notifier samples at a fixed rate here ("GestureRecognitionEnableDynamicAccelerometerRate"
false): the trace's hand is perfectly still before the raise, and with the dynamic rate the sampling
would only resume once the resting notifier (10 Hz) saw the raise begin."""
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

HERE = os.path.dirname(os.path.abspath(__file__))
PROTOTYPES = os.path.join(HERE, "..", "..", "Resources", "Motion", "EarGesture_Prototype_Msgs_1.dat")
POLICY = "etc/vantaged/entitlements.plist"
GESTURE = "kQJConnectionMessageGesture"
STILL, HOLD = 3.0, 3.5  # seconds before the raise and at the ear (longer than the 3 s cancellation window)
NEAR = 0x40


def prototype(path, wanted):
    """The samples (x, y, z in g, 50 Hz) of one prototype of a prototype file."""
    with open(path, "rb") as f:
        data = f.read()
    _, count = struct.unpack_from("<IH", data, 0)
    at = 6
    for _ in range(count):
        name = data[at + 1:at + 1 + data[at]].decode()
        at += 1 + data[at]
        at += 1 + data[at]  # the raw name
        _, _, n = struct.unpack_from("<fHH", data, at)
        at += 8
        samples = [struct.unpack_from("<3f", data, at + 12 * i) for i in range(n)]
        at += 12 * n
        if name == wanted:
            return samples
    raise AssertionError("no prototype " + wanted)


def trace():
    """The hand still at the raise's first pose, the raise, then held at the ear with the proximity near;
    the trace repeats."""
    raise_ = prototype(PROTOTYPES, "EarMsgRaise0")
    frames = ([(raise_[0], 0)] * int(STILL * 50) + [(s, 0) for s in raise_] +
              [(raise_[-1], NEAR)] * int(HOLD * 50))
    lines = ["sensor accel 0xFF00 3 13", "sensor prox 0xFF00 8 14"]
    for i, (a, mask) in enumerate(frames):
        lines.append("%.2f accel %.5f %.5f %.5f" % ((i * 0.02,) + tuple(a)))
        lines.append("%.2f prox %d" % (i * 0.02, mask))
    return "\n".join(lines) + "\n"


class GestureTest(unittest.TestCase):
    def start(self, entitled):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        trace_path = os.path.join(root, "raise.txt")
        with open(trace_path, "w") as f:
            f.write(trace())
        profile = {"DeviceTypes": ["VXWatch60,1"], "Answers": {"DeviceClass": "Watch"},
                   "Registry": [{"Name": "accelerometer", "Class": "VeltrixAccelerometer",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 3}},
                                {"Name": "proximity", "Class": "VeltrixProximity",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 8,
                                                "ReportInterval": 20000}}],
                   "HID": {"SensorTrace": trace_path}}
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        entitlements = {"com.veltrix.vantaged.activity": True} if entitled else {}
        self.daemon = Daemon(root=root, files={
            POLICY: {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                "Entitlements": entitlements}]},
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "EnableEarGesture": True,
                          "GestureRecognitionEnableDynamicAccelerometerRate": False}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def gesture_messages(self, seconds, stop_at_gesture):
        """Subscribes at priority 2 and collects the gesture messages' payloads for the given time."""
        received = []
        with Connection(root=self.daemon.root) as client:
            client.send("LocationManager/kQJConnectionMessageRegistration",
                        {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            self.daemon.wait_for_line("QJDaemonClient registered")
            client.send(GESTURE, {"kQJConnectionMessageSubscribeKey": True,
                                  "kQJConnectionMessagePriorityKey": 2})
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                client.sock.settimeout(max(deadline - time.monotonic(), 0.01))
                try:
                    message = client.receive()
                except (socket.timeout, TimeoutError):
                    break
                if message is None:
                    break
                if message.name == GESTURE:
                    received.append(message.payload())
                    if stop_at_gesture and "kQJConnectionMessageNameKey" in message.payload():
                        break
        return received

    def test_an_entitled_client_receives_the_raise_to_the_ear(self):
        self.start(entitled=True)
        received = self.gesture_messages(30, stop_at_gesture=True)
        self.assertEqual(received[-1:], [{"kQJConnectionMessageNameKey": "GestureDetected"}], received)
        self.assertIsNone(self.daemon.proc.poll())

    def test_an_unentitled_client_is_refused_and_receives_nothing(self):
        self.start(entitled=False)
        # Longer than one play of the trace (its raise comes 3 s in and it repeats every 7.3 s).
        received = self.gesture_messages(10, stop_at_gesture=False)
        self.assertEqual(received, [{"JXErrorMessage": 105}])
        self.daemon.wait_for_line("is not registered or not authorized for motion data")


if __name__ == "__main__":
    unittest.main()
