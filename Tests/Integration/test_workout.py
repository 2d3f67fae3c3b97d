"""Workouts through the real daemon on the simulated SPU watch (as hardware 68, which has workouts): a
workout client starts a workout and hears its start event ("kQJConnectionMessageWorkoutEvent"),
stopping it gives the stop event, and a second start while one runs is refused with 108, from the same
client and from another one; a tracked workout (type 23) started and stopped leaves the client its events. A coprocessor script whose motion states carry a running escalation gives
the workout client the predictor's pending prediction (event 5, workout type 25)."""
import os
import plistlib
import sys
import tempfile
import unittest

from test_motion_alarms import Client
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
EVENT = "kQJConnectionMessageWorkoutEvent"
START, STOP = "kQJConnectionMessageWorkoutStart", "kQJConnectionMessageWorkoutStop"
RUNNING = 2
TRACKED = 23  # a workout whose pauses and resumes the session follows
PREDICTION_UPDATE, UNDETERMINED = 5, 25
# The coprocessor's running motion type; a state's start and its escalation in coprocessor microseconds.
ESCALATION_SCRIPT = """0.5 timesync first=123456789 second=987654321
1.0 onbody status=1 confidence=2
{states}
"""


def policy():
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {"com.veltrix.vantaged.activity": True,
                                        "com.veltrix.vantaged.verbenametry": True}}]}


def workout(kind=RUNNING):
    return {"JXWorkoutAttributes": {"JXWorkoutSessionId": bytes(range(16)), "JXWorkoutType": kind,
                                    "JXWorkoutLocationType": 1}}


def escalation_script(path):
    # One running state every 2.56 s from 6 s on, all carrying the same escalation (seen once).
    states = "\n".join(
        f"{6 + 2.56 * i:.2f} motionstate type=64 confidence=2 start={100000000 + 2560000 * i} "
        f"workout=100000000 workouttype=64" for i in range(12))
    with open(path, "w") as f:
        f.write(ESCALATION_SCRIPT.format(states=states))


class DaemonCase(unittest.TestCase):
    script = None  # writes the coprocessor script to a path; none: the profile's own
    extra_capabilities = 0  # motion capability bits the profile adds ("ExtraMotionCapabilities")
    settings = {}  # daemon settings besides location services on

    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["DeviceTypes"] = ["VXWatch68,1"]
        if self.extra_capabilities:
            answers = profile.setdefault("Answers", {})
            answers["ExtraMotionCapabilities"] = answers.get("ExtraMotionCapabilities", 0) | self.extra_capabilities
        if self.script:
            path = os.path.join(root, "escalation.txt")
            self.script(path)
            profile["Coprocessor"]["Script"] = path
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = Daemon(root=root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True, **self.settings},
                                               POLICY: policy()})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        self.daemon.close()

    def connect(self):
        client = Client(self.daemon.root)
        client.conn.send("LocationManager/kQJConnectionMessageRegistration",
                         {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        self.clients.append(client)
        return client


class WorkoutTest(DaemonCase):
    def test_start_and_stop_events_and_one_workout_at_a_time(self):
        client = self.connect()
        client.conn.send(EVENT, {"kQJConnectionMessageSubscribeKey": True})
        self.assertEqual(client.request(START, workout())["JXReturnCode"], 7)
        started = client.wait_for_push(EVENT)
        self.assertEqual(started["JXReturnCode"], 0)
        self.assertEqual(started["JXWorkoutAttributes"]["JXWorkoutType"], RUNNING)
        self.assertEqual(started["JXWorkoutAttributes"]["JXWorkoutSessionId"], bytes(range(16)))

        self.assertEqual(client.request(START, workout())["JXErrorMessage"], 108)
        other = self.connect()
        self.assertEqual(other.request(START, workout())["JXErrorMessage"], 108)

        self.assertEqual(client.request(STOP, workout())["JXReturnCode"], 7)
        stopped = client.wait_for_push(EVENT)
        self.assertEqual(stopped["JXReturnCode"], 1)
        self.assertEqual(stopped["JXWorkoutAttributes"]["JXWorkoutType"], RUNNING)
        # The session is over: another client may start one now.
        self.assertEqual(other.request(START, workout())["JXReturnCode"], 7)

    def test_a_tracked_workout_leaves_a_subscribed_client_its_events(self):
        client = self.connect()
        client.conn.send(EVENT, {"kQJConnectionMessageSubscribeKey": True})
        self.assertEqual(client.request(START, workout(TRACKED))["JXReturnCode"], 7)
        self.assertEqual(client.request(STOP, workout(TRACKED))["JXReturnCode"], 7)
        self.assertEqual(client.request(START, workout())["JXReturnCode"], 7)
        # The tracked workout's own events may come first; the next workout's start must follow them.
        while True:
            event = client.wait_for_push(EVENT)
            if event["JXWorkoutAttributes"]["JXWorkoutType"] == RUNNING:
                break
        self.assertEqual(event["JXReturnCode"], 0)


class EscalationTest(DaemonCase):
    script = staticmethod(escalation_script)

    def test_a_running_escalation_reaches_workout_clients_as_a_pending_prediction(self):
        client = self.connect()
        client.conn.send(EVENT, {"kQJConnectionMessageSubscribeKey": True})
        update = client.wait_for_push(EVENT)
        self.assertEqual(update["JXReturnCode"], PREDICTION_UPDATE)
        self.assertEqual(update["JXWorkoutAttributes"]["JXWorkoutType"], UNDETERMINED)
        # The user starts the workout the daemon detected; it comes back as started.
        self.assertEqual(client.request(START, workout())["JXReturnCode"], 7)
        started = client.wait_for_push(EVENT)
        self.assertEqual(started["JXReturnCode"], 0)
        self.assertEqual(started["JXWorkoutAttributes"]["JXWorkoutType"], RUNNING)


if __name__ == "__main__":
    unittest.main()
