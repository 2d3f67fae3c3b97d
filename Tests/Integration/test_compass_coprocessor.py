"""The real daemon's coprocessor compass: a watch whose coprocessor computes heading (hardware 37 with
the device-motion service capability, bit 3, and the coprocessor's device-motion service {0xFF0C, 4} in
the registry) plays a sensor trace of form 2 compass reports as vendor-defined payloads. A heading client
receives the 88-byte records under "kQJConnectionMessageHeadingDataKey" with the reports' headings and
true heading -1 while no location is known; once a fix appended through the simulation service has
reached the geomagnetic model (it asks for locations itself, as the "CompassCalibration" service) the
true heading is the heading plus the model's declination. Unsubscribing stops the compass and the
stream."""
import os
import plistlib
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLES = os.path.join(HERE, "..", "..", "Resources", "LocationBundles")
POLICY = "etc/vantaged/entitlements.plist"
HEADING = "kQJConnectionMessageHeading"
GMM = "kQJConnectionMessageGmm"
SIMULATION = "com.veltrix.vantaged.simulation"
LOCATION = struct.Struct("<i2d7ddidi2ddiIii")
ABSOLUTE_TIME_EPOCH = 978307200
RECORD = struct.Struct("<10d2i")  # x, y, z, magnetic, true, accuracy, time, -, magnitude, inclination; level
LATITUDE, LONGITUDE = 46.0, 7.0
STEP, TURN_RATE = 0.05, 10.0  # seconds between reports, degrees per second
SAMPLES = 720  # 36 s, then the trace starts again
INITIALIZED = 0x100  # the report's flag word: the coprocessor's compass has a solution


def report(heading, level=3, accuracy=5.0):
    """A form 2 device-motion report (88 bytes) as the coprocessor's compass sends it."""
    b = bytearray(88)
    b[0], b[1] = 2, level
    struct.pack_into("<HQ", b, 2, INITIALIZED, 0)
    struct.pack_into("<3f", b, 16, 20.0, 0.0, -40.0)            # field, uT
    struct.pack_into("<4f", b, 28, 0.0, 0.0, 0.0, 1.0)          # attitude x, y, z, w
    struct.pack_into("<2f", b, 68, heading, accuracy)           # degrees
    return bytes(b)


def fix(latitude, longitude, accuracy=5.0):
    now = time.time() - ABSOLUTE_TIME_EPOCH
    return LOCATION.pack(0xFFFF, latitude, longitude, accuracy, 0, -1, -1, -1, -1, -1, now, 100, -1, 1,
                         latitude, longitude, -1, 0x7FFFFFFF, 50, 1, 1)


def heading_at(t):
    return (30.0 + TURN_RATE * t) % 360.0


def trace():
    lines = ["# form 2 compass reports of a watch turning at %g degrees per second" % TURN_RATE,
             "sensor devicemotion 0xFF0C 4 1"]
    for i in range(SAMPLES):
        t = i * STEP
        lines.append("%.3f devicemotion payload %s" % (t, report(heading_at(t)).hex()))
    return "\n".join(lines) + "\n"


def angle_difference(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


class CoprocessorCompassTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        # The geomagnetic model asks for locations as the "CompassCalibration" system service.
        shutil.copytree(BUNDLES, os.path.join(self.root, "System", "Library", "LocationBundles"))
        trace_path = os.path.join(self.root, "compass.txt")
        with open(trace_path, "w") as f:
            f.write(trace())
        profile = {"DeviceTypes": ["VXWatch37,1"],
                   "Answers": {"DeviceClass": "Watch", "ExtraMotionCapabilities": 0x8},
                   "Registry": [{"Name": "device-motion", "Class": "VeltrixSPUDeviceMotion",
                                 "Properties": {"PrimaryUsagePage": 0xFF0C, "PrimaryUsage": 4}}],
                   "HID": {"SensorTrace": trace_path}}
        with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {SIMULATION: True}}]}
        self.daemon = Daemon(root=self.root, files={
            POLICY: policy,
            PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.client = None
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        if self.client:
            self.client.close()
        self.daemon.close()

    def messages(self, timeout):
        """(name, payload) of each message within timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.client.receive()
            except (socket.timeout, TimeoutError):
                continue
            if message is None:
                return
            yield message.name, message.payload()

    def next_record(self, timeout=10):
        for name, payload in self.messages(timeout):
            if name == HEADING:
                data = payload["kQJConnectionMessageHeadingDataKey"]
                self.assertEqual(len(data), 88)
                values = RECORD.unpack(data)
                return {"magnetic": values[3], "true": values[4], "accuracy": values[5], "level": values[10]}
        self.fail("no heading record\n" + "\n".join(self.daemon.lines[-30:]))

    def test_headings_then_true_headings_after_a_fix_and_none_after_unsubscribing(self):
        self.client = Connection(root=self.root, timeout=0.2)
        self.client.send("LocationManager/kQJConnectionMessageRegistration",
                         {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        self.daemon.wait_for_line("QJDaemonClient registered")
        self.client.send(HEADING, {"kQJConnectionMessageSubscribeKey": True})
        first = self.next_record()
        self.daemon.wait_for_line("Compass for AOP started")
        # No location yet: the coprocessor's heading, no true heading.
        self.assertEqual(first["true"], -1.0)
        self.assertEqual(first["level"], 3)
        self.assertEqual(first["accuracy"], 10.0)  # 5 reported, the compass's floor is 10
        records = [first] + [self.next_record() for _ in range(10)]
        headings = [r["magnetic"] for r in records]
        self.assertTrue(all(0.0 <= h < 360.0 for h in headings), headings)
        self.assertGreater(len(set(headings)), 1, "the trace's turn did not reach the client")
        traced = {struct.unpack("<f", struct.pack("<f", heading_at(i * STEP)))[0] for i in range(SAMPLES)}
        self.assertTrue(set(headings) <= traced, headings)

        # A simulated fix; the geomagnetic model hears it from the location controller.
        self.client.send(GMM, {"kQJConnectionMessageSubscribeKey": True})
        with Connection(service=SIMULATION, root=self.root) as tool:
            tool.send("appendSimulatedLocations:",
                      {"locations": [{"$class": "QJLocation", "clientLocation": fix(LATITUDE, LONGITUDE)}]})
            tool.send("startLocationSimulation")
        declination = None
        corrected = None
        for name, payload in self.messages(30):
            if name == GMM and payload["kQJMotionTypeGeomagneticModelDataTimestampKey"] != -1:
                declination = payload["kQJMotionTypeGeomagneticModelDataDeclinationKey"]
            elif name == HEADING and declination is not None:
                values = RECORD.unpack(payload["kQJConnectionMessageHeadingDataKey"])
                if values[4] != -1.0:
                    corrected = values
                    break
        self.assertIsNotNone(declination, "no geomagnetic record\n" + "\n".join(self.daemon.lines[-40:]))
        self.assertIsNotNone(corrected, "no true heading\n" + "\n".join(self.daemon.lines[-40:]))
        # Central Europe: a small easterly declination.
        self.assertGreater(declination, 0.5)
        self.assertLess(declination, 6.0)
        magnetic, true_heading = corrected[3], corrected[4]
        self.assertAlmostEqual(angle_difference(true_heading, magnetic), declination, places=3)

        # The last client leaves: the compass stops and no record follows.
        self.client.send(HEADING, {"kQJConnectionMessageSubscribeKey": False})
        self.daemon.wait_for_line("Compass for AOP stopped")
        for _ in self.messages(0.5):  # records already on their way
            pass
        late = [name for name, _ in self.messages(2.0) if name == HEADING]
        self.assertEqual(late, [], "headings after unsubscribing")


if __name__ == "__main__":
    unittest.main()
