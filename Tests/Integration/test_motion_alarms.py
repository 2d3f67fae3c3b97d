"""The real daemon on the simulated SPU watch with the alarms' coprocessor script: a time alarm fires,
is acknowledged and is gone; an activity alarm fires when the coprocessor reports its trigger (one of
4.1 s too); a sedentary client arms the timer, receives the alarm the script reports and finds it in its
query; an unacknowledged alarm is fired again after a restart."""
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import IS_REPLY, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
SINCE_2001 = 978307200.0
ENTITLEMENTS = {"com.veltrix.vantaged.activity": True, "com.veltrix.vantaged.motion_alarms": True,
                "com.veltrix.vantaged.sedentary_timer": True}


def policy():
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": ENTITLEMENTS}]}


def time_alarm(name, duration):
    return {"kJXMotionAlarmCodingKeyName": name, "kJXMotionAlarmCodingKeyBundleId": "ignored",
            "kJXMotionAlarmCodingKeyType": 15, "kJXMotionAlarmCodingKeyDuration": duration,
            "kJXMotionAlarmCodingKeyRepeats": False, "kJXMotionAlarmCodingKeyState": 1}


class Client:
    """A connection that keeps the messages pushed to it while it waits for replies."""

    def __init__(self, root):
        self.conn = Connection(root=root)
        self.pushed = []

    def close(self):
        self.conn.close()

    def request(self, name, payload=None):
        message_id = self.conn.send(name, payload, wants_reply=True)
        while True:
            message = self.conn.receive()
            if message is None:
                return None
            if message.flags & IS_REPLY and message.reply_id == message_id:
                return message.payload()
            self.pushed.append(message)

    def wait_for_push(self, name, timeout=30.0):
        deadline = time.monotonic() + timeout
        self.conn.sock.settimeout(0.5)
        try:
            while time.monotonic() < deadline:
                for message in self.pushed:
                    if message.name == name:
                        self.pushed.remove(message)
                        return message.payload()
                try:
                    message = self.conn.receive()
                except (TimeoutError, OSError):
                    continue
                if message is not None:
                    self.pushed.append(message)
        finally:
            self.conn.sock.settimeout(None)
        raise AssertionError(f"no {name} pushed; got {[m.name for m in self.pushed]}")


class MotionAlarmsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Coprocessor"]["Script"] = "Motion/spu-watch-alarms.txt"
        with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = None
        self.start()

    def start(self):
        self.daemon = Daemon(root=self.root,
                             files={POLICY: policy(), PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def restart(self):
        self.daemon.signal()
        self.daemon.wait()
        self.daemon.proc.stdout.close()
        self.start()

    def test_time_alarm_fires_is_acknowledged_and_is_gone(self):
        client = Client(self.daemon.root)
        try:
            reply = client.request("kQJConnectionMessageMotionAlarmRegister", {"JXMotionAlarmKey": time_alarm("t", 2)})
            self.assertEqual(reply["JXErrorMessage"], 100)
            self.assertNotEqual(reply["JXMotionAlarmKey"]["kJXMotionAlarmCodingKeyBundleId"], "ignored")
            client.conn.send("kQJConnectionMessageMotionAlarmFire", {"kQJConnectionMessageSubscribeKey": True})
            fired = client.wait_for_push("kQJConnectionMessageMotionAlarmFire")
            self.assertEqual(fired["JXErrorMessage"], 100)
            self.assertEqual(fired["JXMotionAlarmKey"]["kJXMotionAlarmCodingKeyState"], 2)
            reply = client.request("kQJConnectionMessageMotionAlarmAcknowledge", {"JXMotionAlarmKey": time_alarm("t", 2)})
            self.assertEqual(reply["JXErrorMessage"], 100)
            reply = client.request("kQJConnectionMessageMotionAlarmUnregister", {"JXMotionAlarmKey": time_alarm("t", 2)})
            self.assertEqual(reply["JXErrorMessage"], 108)  # gone
        finally:
            client.close()

    def test_unacknowledged_alarm_fires_again_after_a_restart(self):
        client = Client(self.daemon.root)
        try:
            reply = client.request("kQJConnectionMessageMotionAlarmRegister", {"JXMotionAlarmKey": time_alarm("r", 1)})
            self.assertEqual(reply["JXErrorMessage"], 100)
            client.conn.send("kQJConnectionMessageMotionAlarmFire", {"kQJConnectionMessageSubscribeKey": True})
            client.wait_for_push("kQJConnectionMessageMotionAlarmFire")
        finally:
            client.close()
        self.restart()
        client = Client(self.daemon.root)
        try:
            client.conn.send("kQJConnectionMessageMotionAlarmFire", {"kQJConnectionMessageSubscribeKey": True})
            # A subscriber first hears the alarm still waiting for its acknowledgement (state 2) when it
            # subscribes before the restored timer fires; the re-fire after the restart follows.
            fired = client.wait_for_push("kQJConnectionMessageMotionAlarmFire")
            if fired["JXMotionAlarmKey"]["kJXMotionAlarmCodingKeyState"] == 2:
                fired = client.wait_for_push("kQJConnectionMessageMotionAlarmFire")
            self.assertEqual(fired["JXMotionAlarmKey"]["kJXMotionAlarmCodingKeyName"], "r")
            self.assertEqual(fired["JXMotionAlarmKey"]["kJXMotionAlarmCodingKeyState"], 3)  # Pending1
        finally:
            client.close()

    def test_activity_alarm_fires_on_the_coprocessors_trigger(self):
        client = Client(self.daemon.root)
        try:
            client.conn.send("LocationManager/kQJConnectionMessageRegistration",
                             {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            self.daemon.wait_for_line("QJDaemonClient registered")
            available = client.request("kQJConnectionMessageActivityAlarmAvailable")
            self.assertTrue(available["JXAvailable"])
            # 4.1 s is 4099999.9999999995 microseconds in binary: the coprocessor is armed at 4100000 and
            # its report fires the alarm (armed one short, it was re-armed at every report, never fired).
            for alarm_id, trigger, duration in ((7, 4, 2.0), (8, 5, 4.1)):
                client.conn.send("kQJConnectionMessageActivityAlarmStart",
                                 {"kQJConnectionMessageSubscribeKey": True, "kJXActivityAlarmId": alarm_id,
                                  "kJXActivityAlarmTrigger": trigger, "kJXActivityAlarmDuration": duration})
                fired = client.wait_for_push("kQJConnectionMessageActivityAlarmStart")
                self.assertEqual(fired["kJXActivityAlarmId"], alarm_id)
                self.assertEqual(fired["kJXActivityAlarmTrigger"], trigger)
                self.assertEqual(fired["kJXActivityAlarmDuration"], duration)
        finally:
            client.close()

    def test_sedentary_timer_alarm_and_query(self):
        client = Client(self.daemon.root)
        try:
            now = time.time() - SINCE_2001
            reply = client.request("kQJConnectionMessageSedentaryTimerStart",
                                   {"JXSedentaryTimerStartTimeKey": now + 100.0,
                                    "JXSedentaryTimerPeriodIntervalKey": 3600,
                                    "JXSedentaryTimerReminderIntervalKey": 3000})
            self.assertEqual(reply["JXErrorMessage"], 100)
            client.conn.send("kQJConnectionMessageSedentaryTimerAlarm", {"kQJConnectionMessageSubscribeKey": True})
            alarm = client.wait_for_push("kQJConnectionMessageSedentaryTimerAlarm")
            self.assertEqual(len(alarm["JXSedentaryTimerAlarmDataKey"]), 1)
            found = client.request("kQJConnectionMessageSedentaryTimerQuery", {"JXSedentaryTimerStartTimeKey": 0.0})
            self.assertEqual(len(found["JXSedentaryTimerAlarmDataKey"]), 1)
            self.assertEqual(found["JXSedentaryTimerAlarmDataKey"][0]["kJXSedentaryTimerDataCodingKeyAlarmType"], 0)
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
