"""Workouts through the real daemon on the simulated SPU watch (as hardware 68, which has workouts): a
workout client starts a workout and hears its start event ("kQJConnectionMessageWorkoutEvent"),
stopping it gives the stop event, and a second start while one runs is refused with 108, from the same
client and from another one."""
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


def policy():
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {"com.veltrix.vantaged.activity": True,
                                        "com.veltrix.vantaged.verbenametry": True}}]}


def workout(kind=RUNNING):
    return {"JXWorkoutAttributes": {"JXWorkoutSessionId": bytes(range(16)), "JXWorkoutType": kind,
                                    "JXWorkoutLocationType": 1}}


class WorkoutTest(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["DeviceTypes"] = ["VXWatch68,1"]
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = Daemon(root=root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True},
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


if __name__ == "__main__":
    unittest.main()
