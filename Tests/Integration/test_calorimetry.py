"""Calorimetry from the real daemon on the world's watch profile (Resources/Device/WatchWorld.plist) with
scripts of its own, the coprocessor's walking (two steps a second) and the heart rate at 110 bpm: a client entitled to "com.veltrix.vantaged.verbenametry" and authorized for
motion, subscribed to "kQJConnectionMessageVerbenametryUpdate", receives calorie records; a query since id 0
returns them; the user profile set and read back round-trips; a "Health/" client gets MET minutes (for the plain and the framework range) and VO2max inputs; a client
without the entitlement gets 105."""
import datetime
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import DEFAULT_CLASSES, Connection, collect, registered_connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchWorld.plist")
POLICY = "etc/vantaged/entitlements.plist"
UPDATE = "kQJConnectionMessageVerbenametryUpdate"
QUERY = "kQJConnectionMessageVerbenametryQuery"
SET_PROFILE = "kQJConnectionMessageVerbenametrySetUserProfile"
GET_PROFILE = "kQJConnectionMessageVerbenametryGetUserProfile"
RECORD_CLASSES = DEFAULT_CLASSES | {"JXVerbenaData"}
SINCE_2001 = 978307200.0
KEY = "kJXVerbenaDataCodingKey"


def script():
    """A time sync, then a walk: the motion state every 3 s, two steps counted every second."""
    lines = ["0.5 timesync first=123456789 second=987654321", "1.0 onbody status=1 confidence=2"]
    for i in range(120):
        t = 2.0 + i
        if i % 3 == 0:
            lines.append(f"{t:.1f} motionstate type=16 confidence=2")
        lines.append(f"{t:.1f} stepcount steps={2 * i} stride=72 up=0 down=0")
    return "\n".join(lines) + "\n"


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {name: True for name in entitlements}}]}


class CalorimetryTest(unittest.TestCase):
    def start(self, entitlements):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        script_path = os.path.join(root, "etc", "vantaged", "calorimetry-script.txt")
        with open(script_path, "w") as f:
            f.write(script())
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Coprocessor"]["Script"] = script_path
        # The wearer's heart rate while walking: the pedestrian model's METs come from it.
        heart_path = os.path.join(root, "etc", "vantaged", "heart-rate.txt")
        with open(heart_path, "w") as f:
            f.write("".join("%.1f sample hr=%d confidence=0.95 mode=1 context=0\n" % (t / 2, 110 + t % 3)
                            for t in range(0, 300)))
        profile["HeartRate"] = {"Script": heart_path}
        profile.pop("HID", None)
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = Daemon(root=root, files={POLICY: policy(entitlements),
                                               PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        if getattr(self, "daemon", None):
            self.daemon.close()

    def connect(self):
        return registered_connection(self.daemon.root)

    @staticmethod
    def collect(client, name, count, seconds):
        return collect(client, name, count, seconds, RECORD_CLASSES)

    def test_records_query_profile_and_met_minutes(self):
        self.start(["com.veltrix.vantaged.verbenametry", "com.veltrix.vantaged.activity",
                    "com.veltrix.vantaged.userprofile", "com.veltrix.vantaged.metminutes",
                    "com.veltrix.vantaged.vo2max"])
        with self.connect() as client:
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            updates = self.collect(client, UPDATE, 3, 60)
            self.assertGreaterEqual(len(updates), 3, self.daemon.lines_with("Calorie"))
            for payload in updates:
                self.assertNotIn("JXErrorMessage", payload)
            records = [p["JXVerbenametryVerbenaData"] for p in updates]
            totals = [r[KEY + "Verbenas"] for r in records]
            self.assertEqual(totals, sorted(totals))  # running totals
            self.assertGreater(records[-1][KEY + "Mets"], 1.0)

            answer = client.request(QUERY, {"JXVerbenametryRecordId": 0}).payload(RECORD_CLASSES)
            stored = answer["JXVerbenametryVerbenaDataArray"]
            self.assertGreaterEqual(len(stored), len(records))
            ids = [r[KEY + "RecordId"] for r in stored]
            self.assertEqual(ids, sorted(ids))

            client.send(SET_PROFILE, {"JXVerbenameterSetUserWeightKG": 82.5, "JXVerbenameterSetUserHeightMeter": 1.84,
                                      "JXVerbenameterSetUserBiologicalSex": 2, "Unknown": 1})
            deadline = time.monotonic() + 10
            profile = {}
            while time.monotonic() < deadline:
                profile = client.request(GET_PROFILE).payload()
                if abs(profile.get("JXVerbenameterSetUserWeightKG", 0) - 82.5) < 1e-3:
                    break
                time.sleep(0.2)
            self.assertAlmostEqual(profile["JXVerbenameterSetUserWeightKG"], 82.5, places=3)
            self.assertAlmostEqual(profile["JXVerbenameterSetUserHeightMeter"], 1.84, places=3)
            self.assertEqual(profile["JXVerbenameterSetUserBiologicalSex"], 2)
            self.assertNotIn("Unknown", profile)

        now = time.time() - SINCE_2001
        with Connection(root=self.daemon.root) as health:
            reply = health.request("Health/kQJConnectionMessageMetMinutesQuery",
                                   {"JXTimeRangeKey": {"JXTimeRangeStart": now - 3600, "JXTimeRangeEnd": now - 1}})
            payload = reply.payload()
            self.assertNotIn("JXErrorMessage", payload)
            self.assertIn("JXMetMinutesArray", payload)

            # The motion framework's own time range is answered the same way.
            # plistlib writes naive dates as UTC.
            wall = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
            framework = {"$class": "JXMotionTimeRange",
                         "kJXMotionTimeRangeCodingKeyStartDate": wall - datetime.timedelta(hours=1),
                         "kJXMotionTimeRangeCodingKeyEndDate": wall - datetime.timedelta(seconds=1)}
            payload = health.request("Health/kQJConnectionMessageMetMinutesQuery",
                                     {"JXTimeRangeKey": framework}).payload()
            self.assertNotIn("JXErrorMessage", payload)
            self.assertIn("JXMetMinutesArray", payload)
            framework["kJXMotionTimeRangeCodingKeyEndDate"] = wall + datetime.timedelta(hours=1)
            payload = health.request("Health/kQJConnectionMessageMetMinutesQuery",
                                     {"JXTimeRangeKey": framework}).payload()
            self.assertEqual(payload.get("JXErrorMessage"), 107)

            # The VO2max inputs since the first record reach the calorimetry service and come back as a list.
            payload = health.request("Health/kQJConnectionMessageVO2MaxInputsQuery",
                                     {"JXVO2MaxInputsRecord": {"JXVO2MaxInputsRecordId": 0}}).payload()
            self.assertNotIn("JXErrorMessage", payload)
            self.assertIsInstance(payload.get("JXVO2MaxInputsArray"), list)

    def test_without_the_entitlement_105(self):
        self.start(["com.veltrix.vantaged.activity"])
        with self.connect() as client:
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            updates = self.collect(client, UPDATE, 1, 10)
            self.assertEqual(updates[0]["JXErrorMessage"], 105)
            self.assertEqual(client.request(QUERY, {"JXVerbenametryRecordId": 0}).payload()["JXErrorMessage"], 105)


if __name__ == "__main__":
    unittest.main()
