"""The real daemon on the simulated SPU watch, with a client that connects in its first milliseconds: the
moment the registration socket appears, before the daemon has made its step-count notifier or the
sedentary timer has heard the fitness-tracking state. Step counting is answered available and a
subscription gets the walk's records, not 104; a sedentary timer start is accepted (100), not 109. Each
scenario starts the daemon three times, since the window is some tens of milliseconds."""
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import DEFAULT_CLASSES, IS_REPLY, Connection, socket_path
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
SINCE_2001 = 978307200.0
ENTITLEMENTS = {"com.veltrix.vantaged.activity": True, "com.veltrix.vantaged.sedentary_timer": True}
UPDATE = "kQJConnectionMessageStepCountUpdate"
CLASSES = DEFAULT_CLASSES | {"JXPedometerData"}
RUNS = 3


def walk():
    """A time sync, then ten steps more every second."""
    lines = ["0.5 timesync first=123456789 second=987654321"]
    lines += [f"{1 + i}.0 stepcount steps={10 * i} stride=72" for i in range(1, 11)]
    return "\n".join(lines) + "\n"


class FirstMillisecondsTest(unittest.TestCase):
    def start(self):
        """Starts the daemon and connects the moment its registration socket exists."""
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        script = os.path.join(root, "etc", "vantaged", "walk.txt")
        with open(script, "w") as f:
            f.write(walk())
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Coprocessor"]["Script"] = script
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": ENTITLEMENTS}]}
        daemon = Daemon(root=root, files={POLICY: policy, PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.addCleanup(daemon.close)
        path = socket_path(root=root)
        deadline = time.monotonic() + 20
        while True:
            try:
                client = Connection(root=root, timeout=30)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline or daemon.proc.poll() is not None:
                    self.fail("no registration socket at %s:\n%s" % (path, "\n".join(daemon.lines)))
                time.sleep(0.001)
        self.addCleanup(client.close)
        return daemon, client

    @staticmethod
    def reply_to(client, message_id):
        while True:
            message = client.receive()
            if message is None:
                return None
            if message.flags & IS_REPLY and message.reply_id == message_id:
                return message.payload(CLASSES)

    def test_step_counting_is_available_to_a_client_of_the_first_milliseconds(self):
        for run in range(RUNS):
            with self.subTest(run=run):
                daemon, client = self.start()
                client.send("LocationManager/kQJConnectionMessageRegistration",
                            {"kQJConnectionMessageClientSDKKey": 0x000B0000})
                asked = client.send("kQJConnectionMessageStartStepCountAvailable", wants_reply=True)
                client.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
                self.assertEqual(self.reply_to(client, asked), {"JXAvailable": True})
                deadline = time.monotonic() + 30
                while True:
                    self.assertLess(time.monotonic(), deadline, "no step-count record arrived")
                    message = client.receive()
                    self.assertIsNotNone(message, "the daemon closed the connection")
                    if message.name != UPDATE:
                        continue
                    payload = message.payload(CLASSES)
                    self.assertNotIn("JXErrorMessage", payload)
                    self.assertEqual(payload["JXPedometerDataObject"]["$class"], "JXPedometerData")
                    break
                self.assertIsNone(daemon.proc.poll())

    def test_a_sedentary_start_of_the_first_milliseconds_is_accepted(self):
        for run in range(RUNS):
            with self.subTest(run=run):
                daemon, client = self.start()
                now = time.time() - SINCE_2001
                asked = client.send("kQJConnectionMessageSedentaryTimerStart",
                                    {"JXSedentaryTimerStartTimeKey": now + 100.0,
                                     "JXSedentaryTimerPeriodIntervalKey": 3600,
                                     "JXSedentaryTimerReminderIntervalKey": 3000}, wants_reply=True)
                self.assertEqual(self.reply_to(client, asked), {"JXErrorMessage": 100})
                armed = client.send("kQJConnectionMessageSedentaryTimerIsArmed", wants_reply=True)
                self.assertEqual(self.reply_to(client, armed), {"JXSedentaryTimerIsArmedKey": True})
                self.assertIsNone(daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
