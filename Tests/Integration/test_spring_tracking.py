"""Spring tracking and the health assessment of the real daemon on the simulated SPU watch: a
"SpringTracking/" client starts tracking, reads it, queries the empty history and stops; an unentitled one
gets 105; a watch without activity alarms answers 109. With motion capability bit 35 (and the sensor recorder's 23)
added ("ExtraMotionCapabilities") a session asks to record tremor for 600 s and queries the (empty) results."""
import datetime
import os
import plistlib
import sys
import tempfile
import unittest

from vantaged_client import IS_REPLY, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES = os.path.join(HERE, "..", "..", "Resources", "Device")
POLICY = "etc/vantaged/entitlements.plist"
PREFIX = "SpringTracking/kQJConnectionMessageSpringTracker"
# The assessment (bit 35) and the sensor recorder it reads (bit 23, which hardware 65 lacks and the world's
# hardware 79 has).
ASSESSMENT_BITS = (1 << 35) | (1 << 23)
# A watch whose hardware (90) has no motion coprocessor, hence no activity alarms.
NO_COPROCESSOR = "VXWatch90,1"


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {name: True for name in entitlements}}]}


def request(conn, name, payload=None):
    message_id = conn.send(name, payload, wants_reply=True)
    while True:
        message = conn.receive()
        if message is None:
            return None
        if message.flags & IS_REPLY and message.reply_id == message_id:
            return message.payload()


class SpringTrackingTest(unittest.TestCase):
    def start(self, profile_name, entitlements, extra_bits=0, device_type=None):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        with open(os.path.join(DEVICES, profile_name), "rb") as f:
            profile = plistlib.load(f)
        if device_type:
            profile["DeviceTypes"] = [device_type]
        if extra_bits:
            answers = profile.setdefault("Answers", {})
            answers["ExtraMotionCapabilities"] = answers.get("ExtraMotionCapabilities", 0) | extra_bits
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        daemon = Daemon(root=root, files={POLICY: policy(entitlements),
                                          PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up
        self.addCleanup(daemon.close)
        return daemon

    def test_a_client_starts_reads_queries_and_stops(self):
        daemon = self.start("WatchSPU.plist", ["com.veltrix.vantaged.activity"])
        with Connection(root=daemon.root) as conn:
            self.assertEqual(request(conn, PREFIX + "Start"), {"JXErrorMessage": 100})
            self.assertEqual(request(conn, PREFIX + "IsTracking"), {"JXReturnCode": True})
            since = {"$class": "JXSleepData", "kJXSleepDataCodingKeyRecordId": 0,
                     "kJXSleepDataCodingKeySourceId": "",
                     "kJXSleepDataCodingKeyStartDate": datetime.datetime(2026, 1, 1),
                     "kJXSleepDataCodingKeyEventType": 0}
            self.assertEqual(request(conn, PREFIX + "Query", {"JXSpringKeyDataRecord": since}),
                             {"JXSpringKeyDataArray": []})
            self.assertEqual(request(conn, PREFIX + "Query"), {"JXErrorMessage": 107})
            self.assertEqual(request(conn, PREFIX + "Stop"), {"JXErrorMessage": 100})
            self.assertEqual(request(conn, PREFIX + "IsTracking"), {"JXReturnCode": False})
        daemon.wait_for_line("Started tracking,duration,5.000")
        daemon.wait_for_line("Stopped tracking")

    def test_an_unentitled_client_gets_105(self):
        daemon = self.start("WatchSPU.plist", [])
        with Connection(root=daemon.root) as conn:
            self.assertEqual(request(conn, PREFIX + "Start"), {"JXErrorMessage": 105})

    def test_a_watch_without_activity_alarms_answers_109(self):
        daemon = self.start("WatchGNSS.plist", ["com.veltrix.vantaged.activity"], device_type=NO_COPROCESSOR)
        with Connection(root=daemon.root) as conn:
            self.assertEqual(request(conn, PREFIX + "Start"), {"JXErrorMessage": 109})
            self.assertEqual(request(conn, PREFIX + "IsTracking"), {"JXReturnCode": False})

    def test_a_session_records_tremor_and_queries_the_results(self):
        daemon = self.start("WatchSPU.plist", ["com.veltrix.vantaged.activity",
                                               "com.veltrix.developer.health-movement-disorder"],
                            extra_bits=ASSESSMENT_BITS)
        daemon.wait_for_line("QJHealthAssessmentNotifier starting up")
        with Connection(root=daemon.root) as conn:
            conn.send("LocationManager/kQJConnectionMessageRegistration",
                      {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            daemon.wait_for_line("QJDaemonClient registered")
            reply = request(conn, "kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey",
                            {"JXHealthAssessmentDataType": 0, "JXHealthAssessmentDuration": 600.0})
            self.assertNotIn("JXErrorMessage", reply or {})
            daemon.wait_for_line("Add new monitoring period")
            now = (datetime.datetime.now(datetime.timezone.utc)
                   - datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)).total_seconds()
            results = request(conn, "kQJConnectionMessageHealthAssessmentParkinsonsResultQuery",
                              {"JXHealthAssessmentFromDateKey": now - 3600, "JXHealthAssessmentToDateKey": now})
            self.assertEqual(results, {"JXDyskinesiaResultsKey": [], "JXTremorResultsKey": []})


if __name__ == "__main__":
    unittest.main()
