"""A pool swim through the real daemon on the world's watch profile (Resources/Device/WatchWorld.plist,
whose "ExtraMotionCapabilities" carry the swim bit 0x2000000) with a freestyle sensor trace of its own
(Resources/Motion/wrist-swim-freestyle.txt, Tools/motion-traces/make_swim_trace.py): a client entitled to
"com.veltrix.vantaged.verbenametry" and authorized for motion subscribes to
"kQJConnectionMessageSwimDataUpdate" and starts a pool swim (workout type 19, 25 m) through
"kQJConnectionMessageWorkoutStart"; the attitude filter and the swim algorithms turn the trace into swim
entries of one session whose freestyle stroke counts grow, a query with an empty record returns the
session's records, and the end of the workout ends the session. A client without the entitlement gets
110."""
import datetime
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import DEFAULT_CLASSES, collect, registered_connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchWorld.plist")
TRACE = os.path.join(HERE, "..", "..", "Resources", "Motion", "wrist-swim-freestyle.txt")
POLICY = "etc/vantaged/entitlements.plist"
UPDATE = "kQJConnectionMessageSwimDataUpdate"
QUERY = "kQJConnectionMessageSwimDataQuery"
START, STOP = "kQJConnectionMessageWorkoutStart", "kQJConnectionMessageWorkoutStop"
CLASSES = DEFAULT_CLASSES | {"JXSwimData"}
KEY = "kJXSwimDataCodingKey"
SWIMMING, POOL = 19, 0
SESSION = bytes(range(0x40, 0x50))


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {name: True for name in entitlements}}]}


def empty_record():
    """The swim record with nothing set: the query's "from the start"."""
    fields = {KEY + name: 0 for name in ("RecordId", "EntryType", "Style", "NumberOfStrokes", "TotalLaps", "Segment",
                                         "WindowStyle")}
    fields.update({KEY + name: 0.0 for name in ("Timestamp", "Pace", "Distance", "PoolLength", "StrokeRate",
                                                "StrokeLength", "MedianTurnsPerSession")})
    epoch = datetime.datetime(2001, 1, 1)
    fields.update({KEY + "SessionId": "", KEY + "SourceId": "", KEY + "StartDate": epoch, KEY + "EndDate": epoch})
    return {"$class": "JXSwimData", **fields}


class SwimmingTest(unittest.TestCase):
    def start(self, entitlements, settings=None):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["HID"] = {"SensorTrace": os.path.abspath(TRACE)}
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        preferences = {"LocationServicesEnabledIn8.0": True}
        preferences.update(settings or {})
        self.daemon = Daemon(root=root, files={POLICY: policy(entitlements), PREFERENCES: preferences})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")

    def tearDown(self):
        if getattr(self, "daemon", None):
            self.daemon.close()

    def connect(self):
        return registered_connection(self.daemon.root)

    @staticmethod
    def collect(client, name, count, seconds):
        return collect(client, name, count, seconds, CLASSES)

    def test_a_pool_swim_reports_growing_stroke_counts(self):
        self.start(["com.veltrix.vantaged.verbenametry", "com.veltrix.vantaged.activity"])
        with self.connect() as client:
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            workout = {"JXWorkoutAttributes": {"JXWorkoutSessionId": SESSION, "JXWorkoutType": SWIMMING,
                                               "JXWorkoutLocationType": 1, "JXWorkoutSwimLocation": POOL,
                                               "JXWorkoutPoolLength": 25.0}}
            reply = client.request(START, workout).payload()
            self.assertNotIn("JXErrorMessage", reply or {}, reply)
            # Entries every 2.56 s; strokes from the third of a run on, once the filter and the stroke
            # counter have warmed up (some 10 s), every 1.5 s.
            records = []
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                updates = self.collect(client, UPDATE, 1, deadline - time.monotonic())
                if not updates:
                    break
                self.assertNotIn("JXErrorMessage", updates[0])
                records.append(updates[0]["JXSwimKeyDataArray"][0])
                if records[-1][KEY + "NumberOfStrokes"] >= 10:
                    break
            strokes = [r[KEY + "NumberOfStrokes"] for r in records]
            self.assertGreaterEqual(len(records), 4, self.daemon.lines_with("Swim"))
            self.assertEqual(strokes, sorted(strokes))
            self.assertGreaterEqual(strokes[-1], 10, strokes)
            self.assertEqual({r[KEY + "Style"] for r in records if r[KEY + "StrokeRate"] > 0}, {1})  # freestyle
            sessions = {r[KEY + "SessionId"] for r in records}
            self.assertEqual(sessions, {"40414243-4445-4647-4849-4A4B4C4D4E4F"})
            self.assertEqual({r[KEY + "PoolLength"] for r in records}, {25.0})

            answer = client.request(QUERY, {"JXSwimKeyDataRecord": empty_record()}).payload(CLASSES)
            self.assertNotIn("JXErrorMessage", answer)
            stored = answer["JXSwimKeyDataArray"]
            self.assertGreaterEqual(len(stored), 1)
            self.assertTrue(all(r[KEY + "SessionId"] == "40414243-4445-4647-4849-4A4B4C4D4E4F" for r in stored))

            client.request(STOP, workout)
            self.daemon.wait_for_line("Swimming workout has ended")
            # Its clients found the service: no lookup of a missing "QJSwimNotifier".
            self.assertFalse([line for line in self.daemon.lines_with("doesn't exist") if "QJSwimNotifier" in line])

    def test_a_client_without_the_entitlement_gets_110(self):
        self.start(["com.veltrix.vantaged.activity"])
        with self.connect() as client:
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            answers = self.collect(client, UPDATE, 1, 20)
            self.assertEqual(len(answers), 1)
            self.assertEqual(answers[0].get("JXErrorMessage"), 110)
            answer = client.request(QUERY, {"JXSwimKeyDataRecord": empty_record()}).payload(CLASSES)
            self.assertEqual(answer.get("JXErrorMessage"), 110)


if __name__ == "__main__":
    unittest.main()
