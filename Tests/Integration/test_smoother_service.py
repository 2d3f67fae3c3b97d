"""Track smoothing with the real daemon: an entitled process (this Python, named in the policy) sends a
noisy straight track to "com.veltrix.vantaged.smoother" and gets one smoothed location per fix back, nearer
the truth than what it sent, both as the answer to "smoothLocations:handler:" and as the message
"didSmoothLocations:ofType:" after "smoothLocations:useType:". A process without the entitlement gets no
answer; a device whose hardware does not smooth answers the request with error code 1."""
import math
import os
import plistlib
import random
import socket
import struct
import sys
import time
import unittest

from vantaged_client import ABSOLUTE_TIME_EPOCH, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
# A device profile whose hardware smooths.
SMOOTHING_DEVICE = os.path.join(REPOSITORY, "Resources", "Device", "WatchGNSS.plist")
SERVICE = "com.veltrix.vantaged.smoother"
POLICY = "etc/vantaged/entitlements.plist"
CLASSES = {"PVArray", "PVDictionary", "PVString", "PVData", "PVNumber", "QJLocation"}
RECORD = struct.Struct("<i2d7ddidi2ddiIii")
LATITUDE, LONGITUDE = 46.0, 7.0
METRES_PER_DEGREE = 111132.0
COUNT = 60


def noisy_track():
    """COUNT fixes a second apart going north at 3 m/s, with 3 m of noise; and the true latitudes."""
    rng = random.Random(5)
    start = time.time() - ABSOLUTE_TIME_EPOCH - 3600
    truth, locations = [], []
    for i in range(COUNT):
        north = 3.0 * i
        truth.append(LATITUDE + north / METRES_PER_DEGREE)
        latitude = LATITUDE + (north + rng.gauss(0, 3)) / METRES_PER_DEGREE
        longitude = LONGITUDE + rng.gauss(0, 3) / (METRES_PER_DEGREE * math.cos(math.radians(LATITUDE)))
        record = RECORD.pack(0xFFFF, latitude, longitude, 3.0, 400, 10, 3.0, 0.5, 0.0, 5.0, start + i, 100, -1, 1,
                             latitude, longitude, -1, 0x7FFFFFFF, 50, 1, 1)
        locations.append({"$class": "QJLocation", "clientLocation": record})
    return truth, locations


def error_metres(records, truth):
    """The root-mean-square distance of the records from the true track."""
    total = 0.0
    for record, true_latitude in zip(records, truth):
        fields = RECORD.unpack(record)
        north = (fields[1] - true_latitude) * METRES_PER_DEGREE
        east = (fields[2] - LONGITUDE) * METRES_PER_DEGREE * math.cos(math.radians(LATITUDE))
        total += north * north + east * east
    return math.sqrt(total / len(records))


class SmootherServiceTest(unittest.TestCase):
    def setUp(self):
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()

    def start(self, entitled=True, device=SMOOTHING_DEVICE):
        rules = [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                  "Entitlements": {SERVICE: True}}] if entitled else []
        files = {POLICY: {"Rules": rules}, PREFERENCES: {"LocationServicesEnabledIn8.0": True}}
        if device:
            with open(device, "rb") as f:
                files["etc/vantaged/device.plist"] = plistlib.load(f)
        self.daemon = Daemon(files=files)
        os.chmod(os.path.join(self.daemon.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()

    def connect(self, timeout=30.0):
        """A connection to the smoother service, once it listens (it starts on its own silo)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return Connection(service=SERVICE, root=self.daemon.root, timeout=timeout)
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.1)

    def test_an_entitled_process_gets_its_track_smoothed_both_ways(self):
        self.start()
        truth, locations = noisy_track()
        sent = [location["clientLocation"] for location in locations]
        with self.connect() as connection:
            reply = connection.request("smoothLocations:handler:", {"locations": locations})
            self.assertIsNotNone(reply)
            answer = reply.payload(CLASSES)
            self.assertNotIn("errorCode", answer)
            smoothed = [location["clientLocation"] for location in answer["locations"]]
            self.assertEqual(len(smoothed), COUNT)
            for before, after in zip(sent, smoothed):
                self.assertAlmostEqual(RECORD.unpack(after)[10], RECORD.unpack(before)[10], delta=1e-3)
            self.assertLess(error_metres(smoothed, truth), 0.7 * error_metres(sent, truth))

            connection.send("smoothLocations:useType:", {"locations": locations, "type": 1})
            message = connection.receive()
            self.assertIsNotNone(message)
            self.assertEqual(message.name, "didSmoothLocations:ofType:")
            answer = message.payload(CLASSES)
            self.assertEqual(answer["type"], 1)
            self.assertEqual([location["clientLocation"] for location in answer["locations"]], smoothed)

    def test_a_process_without_the_entitlement_gets_no_answer(self):
        self.start(entitled=False)
        _, locations = noisy_track()
        with self.connect() as connection:
            try:
                reply = connection.request("smoothLocations:handler:", {"locations": locations})
            except (ConnectionResetError, socket.timeout):
                reply = None
            self.assertIsNone(reply)
        self.daemon.wait_for_line("process is not entitled to use QJLocationSmoother")

    def test_a_device_that_does_not_smooth_answers_with_code_1(self):
        self.start(device=None)
        _, locations = noisy_track()
        with self.connect() as connection:
            reply = connection.request("smoothLocations:handler:", {"locations": locations})
            self.assertIsNotNone(reply)
            answer = reply.payload(CLASSES)
            self.assertEqual(answer["errorDomain"], "QJSmootherErrorDomain")
            self.assertEqual(answer["errorCode"], 1)
            self.assertEqual(answer["locations"], [])


if __name__ == "__main__":
    unittest.main()
