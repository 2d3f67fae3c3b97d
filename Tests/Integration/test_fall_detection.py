"""Fall detection of the real daemon on a fall-capable watch (the simulated SPU watch with motion capability
bit 33 added, "ExtraMotionCapabilities", and the detector setting on): a client holding
"com.veltrix.vantaged.activity" subscribes to anomaly events and asks for a simulated fall; the simulated
coprocessor reports one, the client receives it, answers response 1, and a fall sample is in the health
store. The configuration answers fourteen entries; an unentitled client gets 110."""
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import IS_REPLY, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES = os.path.join(HERE, "..", "..", "Resources", "Device")
POLICY = "etc/vantaged/entitlements.plist"
FALL_BIT = 1 << 33
EVENT = "kQJConnectionMessageAnomalyEvent"
SAVED = os.path.join("var", "mobile", "Library", "Health", "SavedSamples.plist")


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


def next_event(conn, deadline):
    while time.monotonic() < deadline:
        try:
            message = conn.receive()
        except (TimeoutError, OSError):
            continue
        if message is None:
            return None
        if message.name == EVENT:
            payload = message.payload({"PVArray", "PVDictionary", "PVString", "PVData", "PVDate", "PVNumber",
                                       "JXAnomalyEvent"})
            return payload.get("JXAnomalyDetectorEvent")
    return None


class FallDetectionTest(unittest.TestCase):
    def start(self, entitlements, fall_capable=True):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        with open(os.path.join(DEVICES, "WatchSPU.plist"), "rb") as f:
            profile = plistlib.load(f)
        answers = profile.setdefault("Answers", {})
        if fall_capable:
            answers["ExtraMotionCapabilities"] = answers.get("ExtraMotionCapabilities", 0) | FALL_BIT
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        daemon = Daemon(root=root, files={POLICY: policy(entitlements),
                                          PREFERENCES: {"LocationServicesEnabledIn8.0": True,
                                                        "AnomalyDetectorEnabledKey": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up
        self.addCleanup(daemon.close)
        return daemon

    def test_a_simulated_fall_reaches_the_client_and_its_answer_the_health_store(self):
        daemon = self.start(["com.veltrix.vantaged.activity"])
        with Connection(root=daemon.root) as conn:
            conn.send(EVENT, {"kQJConnectionMessageSubscribeKey": True})
            daemon.wait_for_line("Registration monitor - Client registered, now allowing algorithms to run")
            conn.send("kQJConnectionMessageAnomalyDetectionSimulateEvent", {"JXAnomalyEventType": 1})
            event = next_event(conn, time.monotonic() + 20)
            self.assertIsNotNone(event)
            self.assertEqual(event.get("state"), 1)
            self.assertNotEqual(event.get("identifier"), 0)
            answer = {"$class": "JXAnomalyEvent", "identifier": event["identifier"],
                      "timestamp": float(event["timestamp"]), "state": 1, "response": 1, "resolution": 1,
                      "acknowledgement": False}
            conn.send(EVENT, {"kQJConnectionMessageSubscribeKey": True, "JXAnomalyDetectorEvent": answer})
            daemon.wait_for_line("Fall event successfully pushed to YHHealthStore")
            again = next_event(conn, time.monotonic() + 10)
            self.assertEqual(again.get("response"), 1)
            config = request(conn, "kQJConnectionMessageFallStatsGetConfig")
            self.assertEqual(len(config), 14)
            self.assertTrue(config["JXReturnCode"])
            self.assertEqual(config["JXAnomalyDetectorEnabled"], 1)
            self.assertEqual(config["JXFallLastReplyAopTimestamp"], event["identifier"])
        with open(os.path.join(daemon.root, SAVED), "rb") as f:
            saved = plistlib.load(f)
        samples = saved if isinstance(saved, list) else saved.get("Samples", [])
        falls = [s for s in samples if s.get("Type") == "FallEvent"]
        self.assertEqual(len(falls), 1)
        self.assertEqual(falls[0].get("Metadata"), {"YHFallActionRequested": True})

    def test_set_enabled_answers_the_stored_collection_state(self):
        daemon = self.start(["com.veltrix.vantaged.activity"])
        cases = [  # request, expected return code and configuration
            ({"JXFallDataCollectionConfigurationKey": 1, "JXFallSetStatsEnabled": 3}, True, 1),
            ({"JXFallSetStatsEnabled": 3}, True, 3),
            # The only requestor switching statistics off leaves no requestor, which removes both switches.
            ({"JXFallDataCollectionConfigurationKey": 2}, False, 0),
            ({"JXFallDataCollectionConfigurationKey": 3}, True, 3),
            ({}, False, 0),
        ]
        with Connection(root=daemon.root) as conn:
            for payload, enabled, configuration in cases:
                reply = request(conn, "kQJConnectionMessageFallStatsSetEnabled", payload)
                self.assertEqual(reply, {"JXReturnCode": enabled,
                                         "JXFallDataCollectionConfigurationKey": configuration}, payload)

    def test_an_unentitled_client_gets_110(self):
        daemon = self.start([])
        with Connection(root=daemon.root) as conn:
            self.assertEqual(request(conn, "kQJConnectionMessageFallStatsAvailable"), {"JXErrorMessage": 110})

    def test_an_entitled_client_on_a_watch_without_fall_detection_gets_109(self):
        daemon = self.start(["com.veltrix.vantaged.activity"], fall_capable=False)
        with Connection(root=daemon.root) as conn:
            self.assertEqual(request(conn, "kQJConnectionMessageFallStatsAvailable"), {"JXErrorMessage": 109})


if __name__ == "__main__":
    unittest.main()
