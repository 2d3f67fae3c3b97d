"""Heart rate through the real daemon on the simulated SPU watch with a heart-rate script in its root: the
stream starts passive; an entitled provider's samples turn it off and it returns to passive 3 s after the
last one; a sample out of range is refused with a line and changes nothing; a client without the
entitlement is not heard; the daemon keeps running."""
import os
import plistlib
import sys
import tempfile
import time
import unittest

from test_motion_alarms import Client
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
MESSAGE = "kQJConnectionMessageMarigoldData"
KEY = "kJXMarigoldDataCodingKey"
PASSIVE = "Turning on HR passively (opportunistically)"
OFF = "Turning off HR"


def policy(entitled):
    entitlements = {"com.veltrix.vantaged.marigold_provider": True} if entitled else {}
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": entitlements}]}


def sample(rate, confidence=0.9):
    return {"$class": "JXMarigoldData", KEY + "HeartRate": float(rate), KEY + "Confidence": float(confidence),
            KEY + "Timestamp": time.monotonic()}


class HeartRateTest(unittest.TestCase):
    def start(self, entitled=True):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        script = os.path.join(root, "etc", "vantaged", "heart-rate.txt")
        with open(script, "w") as f:
            f.write("".join("%d sample hr=%d confidence=0.9 mode=1 context=0\n" % (t, 70 + t % 5)
                            for t in range(0, 600, 2)))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["HeartRate"] = {"Script": script}
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as out:
            plistlib.dump(profile, out)
        self.daemon = Daemon(root=root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                                               POLICY: policy(entitled)})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line(PASSIVE)
        self.daemon.wait_until_running()
        self.client = Client(self.daemon.root)
        self.client.conn.send("LocationManager/kQJConnectionMessageRegistration",
                              {"kQJConnectionMessageClientSDKKey": 0x000B0000})

    def tearDown(self):
        if getattr(self, "client", None):
            self.client.close()
        self.daemon.close()

    def test_a_provider_turns_the_stream_off_until_3_s_after_its_last_sample(self):
        self.start()
        for rate in (80, 82, 84):
            self.client.conn.send(MESSAGE, {"kQJConnectionMessageMarigoldDataKey": sample(rate)})
            time.sleep(1)
        last = time.monotonic() - 1
        self.daemon.wait_for_line(OFF)
        self.assertEqual(len(self.daemon.lines_with(OFF)), 1, "the later samples keep it off")
        deadline = time.monotonic() + 15
        while len(self.daemon.lines_with(PASSIVE)) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(self.daemon.lines_with(PASSIVE)), 2, "\n".join(self.daemon.lines))
        self.assertGreaterEqual(time.monotonic() - last, 2.5, "not before 3 s after the last sample")
        # Out of range: refused with its reason, the stream stays as it is.
        self.client.conn.send(MESSAGE, {"kQJConnectionMessageMarigoldDataKey": sample(300)})
        self.daemon.wait_for_line("#Warning Provider marigold data refused: heart rate not finite or outside")
        time.sleep(1)
        self.assertEqual(len(self.daemon.lines_with(OFF)), 1)
        self.assertIsNone(self.daemon.proc.poll())

    def test_a_client_without_the_entitlement_is_not_heard(self):
        self.start(entitled=False)
        self.client.conn.send(MESSAGE, {"kQJConnectionMessageMarigoldDataKey": sample(80)})
        self.daemon.wait_for_line("does not have appropriate entitlement to access marigold provider")
        time.sleep(1)
        self.assertEqual(self.daemon.lines_with(OFF), [])
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
