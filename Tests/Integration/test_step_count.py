"""The real daemon on the simulated SPU watch (Resources/Device/WatchSPU.plist), playing a coprocessor
script of a steady walk: a client authorized for motion subscribes to step counts and receives the stored
records as archived JXPedometerData while the script runs; a step-count query over the script's span
answers the walk's count and distance; the calibration queries answer the default tables (26 bins of K 1
for type 0, 44 bins of 0.7055 m for type 1), and the remote variant, with no copy from a paired device,
answers 109. A client entitled to the step records that hands back a record it was sent gets the stored
records from that one on, and with a record of another database the whole history.
"""
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import DEFAULT_CLASSES, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
UPDATE = "kQJConnectionMessageStepCountUpdate"
QUERY = "kQJConnectionMessageStepCountQuery"
RECORD_QUERY = "kQJConnectionMessageStepCountRecordQuery"
CALIBRATION = "kQJConnectionMessagePedometerCalibrationQuery"
CLASSES = DEFAULT_CLASSES | {"JXPedometerData", "JXPedometerBin"}
SUBSCRIBE = {"kQJConnectionMessageSubscribeKey": True}
REPORTS = 15
STEPS_PER_REPORT = 10
# The first report anchors the history at 0; each later one adds ten steps.
TOTAL = STEPS_PER_REPORT * (REPORTS - 1)
# Seconds between the reference date (2001-01-01) and the Unix epoch.
REFERENCE = 978307200


def script():
    """A time sync, then a walk: a step-count report every second, ten steps more each time."""
    lines = ["0.5 timesync first=123456789 second=987654321"]
    for i in range(1, REPORTS + 1):
        lines.append(f"{2 + i}.0 stepcount steps={STEPS_PER_REPORT * i} stride=72")
    return "\n".join(lines) + "\n"


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {name: True for name in entitlements}}]}


class StepCountTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        script_path = os.path.join(root, "etc", "vantaged", "steps-script.txt")
        with open(script_path, "w") as f:
            f.write(script())
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Coprocessor"]["Script"] = script_path
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = Daemon(root=root, files={POLICY: policy(["com.veltrix.vantaged.activity",
                                                                      "com.veltrix.vantaged.verbenametry"]),
                                               PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def connect(self):
        client = Connection(root=self.daemon.root)
        client.send("LocationManager/kQJConnectionMessageRegistration",
                    {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        self.daemon.wait_for_line("QJDaemonClient registered")
        return client

    @staticmethod
    def records_until(client, steps, seconds):
        """The records of the updates that arrive until one carries steps (or the time is up)."""
        records = []
        deadline = time.monotonic() + seconds
        while not records or records[-1]["kJXPedometerDataCodingKeySteps"] < steps:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            client.sock.settimeout(left)
            try:
                message = client.receive()
            except OSError:  # the timeout
                break
            if message is None:
                break
            if message.name == UPDATE:
                payload = message.payload(CLASSES)
                if "JXPedometerDataObject" not in payload:
                    raise AssertionError(f"refused: {payload}")
                records.append(payload["JXPedometerDataObject"])
        return records

    def walk(self, client):
        """Subscribes and returns the records of the script's walk, up to its last report."""
        client.send(UPDATE, SUBSCRIBE)
        records = self.records_until(client, TOTAL, 60)
        self.assertTrue(records, "no step-count update arrived")
        return records

    def test_a_walk_reaches_a_subscribed_client_and_its_queries(self):
        total = TOTAL
        with self.connect() as client:
            records = self.walk(client)
            for record in records:
                self.assertEqual(record["$class"], "JXPedometerData")
                self.assertEqual(len(record["kJXPedometerDataCodingKeySourceId"]), 36)
            steps = [r["kJXPedometerDataCodingKeySteps"] for r in records]
            self.assertEqual(steps[-1], total, steps)
            self.assertEqual(steps, sorted(steps))
            distance = records[-1]["kJXPedometerDataCodingKeyDistance"]
            self.assertGreater(distance, 0)

            now = time.time() - REFERENCE
            reply = client.request(QUERY, {"JXPedometerStartTime": 0.0, "JXPedometerStopTime": now + 60})
            answer = reply.payload(CLASSES)
            self.assertNotIn("JXErrorMessage", answer)
            span = answer["JXPedometerDataObject"]
            self.assertEqual(span["kJXPedometerDataCodingKeySteps"], total)
            self.assertAlmostEqual(span["kJXPedometerDataCodingKeyDistance"], distance, places=6)
            self.assertEqual(span["kJXPedometerDataCodingKeySourceId"],
                             records[-1]["kJXPedometerDataCodingKeySourceId"])

            for kind, count, value in ((0, 26, 1.0), (1, 44, 0.7055)):
                reply = client.request(CALIBRATION, {"JXPedometerCalibrationTypeId": kind,
                                                     "JXPedometerFetchRemoteCalibrations": False})
                answer = reply.payload(CLASSES)
                bins = answer["JXPedometerCalibrationBins"]
                self.assertEqual(len(bins), count, kind)
                for b in bins:
                    self.assertEqual(b["$class"], "JXPedometerBin")
                    self.assertAlmostEqual(b["kJXPedometerBinCodingKeyValueOut"], value, places=6)
                self.assertIn("QJMotionSyncStoreLastUpdate", answer)
            reply = client.request(CALIBRATION, {"JXPedometerCalibrationTypeId": 0,
                                                 "JXPedometerFetchRemoteCalibrations": True})
            self.assertEqual(reply.payload()["JXErrorMessage"], 109)
        self.assertIsNone(self.daemon.proc.poll())

    def test_a_record_handed_back_is_answered_with_the_records_stored_since(self):
        total = TOTAL
        with self.connect() as client:
            records = self.walk(client)
            self.assertEqual(records[-1]["kJXPedometerDataCodingKeySteps"], total)
            source = records[-1]["kJXPedometerDataCodingKeySourceId"]
            handed = records[len(records) // 2]
            reply = client.request(RECORD_QUERY, {"JXPedometerDataObject": handed})
            answer = reply.payload(CLASSES)
            self.assertNotIn("JXErrorMessage", answer)
            since = answer["JXPedometerDataArray"]
            ids = [r["kJXPedometerDataCodingKeyRecordId"] for r in since]
            self.assertEqual(ids[0], handed["kJXPedometerDataCodingKeyRecordId"], ids)
            self.assertEqual(ids, sorted(ids))
            self.assertEqual(since[-1]["kJXPedometerDataCodingKeySteps"], total)
            for record in since:
                self.assertEqual(record["$class"], "JXPedometerData")
                self.assertEqual(record["kJXPedometerDataCodingKeySourceId"], source)

            # A record of another database: the history was replaced, so all of it comes back.
            other = dict(handed)
            other["kJXPedometerDataCodingKeySourceId"] = "00000000-0000-4000-8000-000000000000"
            reply = client.request(RECORD_QUERY, {"JXPedometerDataObject": other})
            everything = reply.payload(CLASSES)["JXPedometerDataArray"]
            self.assertEqual(everything[0]["kJXPedometerDataCodingKeySteps"], 0)
            self.assertEqual(everything[-1]["kJXPedometerDataCodingKeySteps"], total)
            self.assertGreaterEqual(len(everything), len(since))
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
