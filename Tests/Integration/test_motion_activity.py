"""Motion activity from the real daemon on the simulated SPU watch (Resources/Device/WatchSPU.plist): a
client subscribed to "kQJConnectionMessageMotionActivityUpdate" hears the coprocessor script's states in
order (static, then walking) and the history query returns them; a client without the motion
authorization gets 105; on the built-in device, which has no motion activity, the answer is 104. With
"JuniperActivity" false a watch's accelerometer playing a walking trace is classified as walking."""
import os
import plistlib
import shutil
import socket
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
UPDATE = "kQJConnectionMessageMotionActivityUpdate"
QUERY = "kQJConnectionMessageMotionActivityQuery"
AVAILABLE = "kQJConnectionMessageMotionActivityAvailable"
STATIC, WALKING = 2, 4
SINCE_2001 = 978307200.0


def policy():
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {"com.veltrix.vantaged.activity": True}}]}


class MotionActivityTest(unittest.TestCase):
    def start(self, watch=True, entitled=True, profile=None, preferences=None):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        if profile is not None:
            with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
                plistlib.dump(profile, f)
        elif watch:
            shutil.copy(PROFILE, os.path.join(root, "etc", "vantaged", "device.plist"))
        files = {PREFERENCES: dict({"LocationServicesEnabledIn8.0": True}, **(preferences or {}))}
        if entitled:
            files[POLICY] = policy()
        self.daemon = Daemon(root=root, files=files)
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up
        return self.daemon

    def tearDown(self):
        if getattr(self, "daemon", None):
            self.daemon.close()

    def connect(self):
        client = Connection(root=self.daemon.root)
        client.send("LocationManager/kQJConnectionMessageRegistration",
                    {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        return client

    @staticmethod
    def next_update(client, deadline):
        while time.monotonic() < deadline:
            try:
                message = client.receive()
            except (socket.timeout, TimeoutError):
                continue
            if message is None:
                return None
            if message.name == UPDATE:
                return message.payload()
        return None

    def test_states_in_order_and_their_history(self):
        self.start()
        with self.connect() as client:
            available = client.request(AVAILABLE)
            self.assertTrue(available.payload()["JXAvailable"])
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            deadline = time.monotonic() + 20
            types = []
            while WALKING not in types and time.monotonic() < deadline:
                payload = self.next_update(client, deadline)
                self.assertIsNotNone(payload)
                self.assertNotIn("JXErrorMessage", payload)
                types.append(payload["JXMotionActivityData"]["type"])
            # In order; a client that came after the static state hears the walking one only.
            self.assertIn(types, ([STATIC, WALKING], [WALKING]))
            now = time.time() - SINCE_2001
            reply = client.request(QUERY, {"JXMotionActivityStartTime": now - 600.0,
                                           "JXMotionActivityStopTime": now + 60.0})
            history = [a["type"] for a in reply.payload()["JXMotionActivityDataArray"]]
            self.assertEqual(history, [STATIC, WALKING])
            missing = client.request(QUERY, {"JXMotionActivityStartTime": now})
            self.assertEqual(missing.payload()["JXErrorMessage"], 103)

    def test_a_pause_in_a_walk_is_in_the_history(self):
        # The wearer walks, stands still for a few reports and walks on, as the world's watch does.
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        script = os.path.join(tempfile.mkdtemp(prefix="vantaged-it-script-"), "pause.txt")
        with open(script, "w") as f:
            f.write("0.5 timesync first=123456789 second=987654321\n"
                    "1.0 motionstate type=16 confidence=2\n" +
                    "".join("%.1f motionstate type=2 confidence=2\n" % t for t in (2.0, 3.0, 4.0, 5.0)) +
                    "6.0 motionstate type=16 confidence=2\n")
        profile["Coprocessor"] = {"Script": script}
        self.start(profile=profile)
        with self.connect() as client:
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            deadline = time.monotonic() + 30
            types = []
            while types[-2:] != [STATIC, WALKING] and time.monotonic() < deadline:
                payload = self.next_update(client, deadline)
                self.assertIsNotNone(payload, types)
                types.append(payload["JXMotionActivityData"]["type"])
            self.assertEqual(types[-2:], [STATIC, WALKING], types)
            now = time.time() - SINCE_2001
            reply = client.request(QUERY, {"JXMotionActivityStartTime": now - 600.0,
                                           "JXMotionActivityStopTime": now + 60.0})
            history = [a["type"] for a in reply.payload()["JXMotionActivityDataArray"]]
            self.assertEqual(history, [WALKING, STATIC, WALKING])

    def test_without_the_authorization_105(self):
        self.start(entitled=False)
        with self.connect() as client:
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            payload = self.next_update(client, time.monotonic() + 10)
            self.assertEqual(payload["JXErrorMessage"], 105)

    def test_without_motion_activity_104(self):
        self.start(watch=False)
        with self.connect() as client:
            self.assertFalse(client.request(AVAILABLE).payload()["JXAvailable"])
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            payload = self.next_update(client, time.monotonic() + 10)
            self.assertEqual(payload["JXErrorMessage"], 104)


    def test_a_walking_accelerometer_is_walking(self):
        profile = {"DeviceTypes": ["VXWatch52,1"], "Answers": {"DeviceClass": "Watch"},
                   "Registry": [{"Name": "accelerometer", "Class": "VeltrixAccel",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 3}}],
                   "HID": {"SensorTrace": "Motion/wrist-walk-50hz.txt"}}
        self.start(profile=profile, preferences={"JuniperActivity": False})
        with self.connect() as client:
            client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
            deadline = time.monotonic() + 45
            types = []
            while WALKING not in types and time.monotonic() < deadline:
                payload = self.next_update(client, deadline)
                if payload is None:
                    break
                self.assertNotIn("JXErrorMessage", payload)
                types.append(payload["JXMotionActivityData"]["type"])
            self.assertIn(WALKING, types)


if __name__ == "__main__":
    unittest.main()
