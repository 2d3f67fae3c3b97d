"""The real daemon on the simulated SPU watch (Resources/Device/WatchSPU.plist), fresh root: a client with
the activity entitlement asks for the stride-calibration dump and gets the calibrator's history (empty)
and both calibration tables as dictionaries (26 K-value bins, 44 stride-length bins); a client without it
gets 105, and the request is not logged first."""
import os
import tempfile
import unittest

from test_step_count import PROFILE, policy
from vantaged_client import DEFAULT_CLASSES, Connection
from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
DUMP = "kQJConnectionMessageStrideCalibrationDump"
ACTIVITY = "com.veltrix.vantaged.activity"


class StrideCalibrationDumpTest(unittest.TestCase):
    def start(self, entitlements):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        with open(PROFILE, "rb") as src, open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as dst:
            dst.write(src.read())
        self.daemon = Daemon(root=root, files={POLICY: policy(entitlements),
                                               PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        self.addCleanup(self.daemon.close)
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up
        self.daemon.wait_for_line("AutomaticStrideCalibration,Success,AllChecksPassed")

    def connect(self):
        client = Connection(root=self.daemon.root)
        client.send("LocationManager/kQJConnectionMessageRegistration",
                    {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        self.daemon.wait_for_line("QJDaemonClient registered")
        return client

    def test_an_entitled_client_gets_the_history_and_both_tables(self):
        self.start([ACTIVITY])
        with self.connect() as client:
            answer = client.request(DUMP, {}).payload(DEFAULT_CLASSES)
        self.assertNotIn("JXErrorMessage", answer)
        self.assertEqual(answer["history"], [])
        # Bins travel as dictionaries, one time stamp for all of them.
        for key, count, value_key, value in (("rawSpeedToKValueBins", 26, "kValue", 1.0),
                                             ("stepCadenceToStrideLengthBins", 44, "strideLength", 0.7055)):
            bins = answer[key]
            self.assertEqual(len(bins), count, key)
            for b in bins:
                self.assertEqual(set(b), {"begin", "end", "state", value_key, "timestamp"})
                self.assertAlmostEqual(b[value_key], value, places=6)
                self.assertEqual(b["state"], 0)
                self.assertLess(b["begin"], b["end"])
            self.assertEqual(len({b["timestamp"] for b in bins}), 1)
        self.daemon.wait_for_line("received StrideCalibrationDump request")
        self.assertIsNone(self.daemon.proc.poll())

    def test_a_client_without_the_entitlement_is_refused_before_anything_is_logged(self):
        self.start([])
        with self.connect() as client:
            answer = client.request(DUMP, {}).payload(DEFAULT_CLASSES)
        self.assertEqual(answer, {"JXErrorMessage": 105})
        self.assertFalse(self.daemon.lines_with("received StrideCalibrationDump request"))
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
