"""The real daemon on the simulated SPU watch (Resources/Device/WatchSPU.plist, whose motion providers have
the barometer bit), playing a coprocessor script whose step-count reports carry cumulative elevation: a
client authorized for motion and entitled for fitness data subscribes to filtered elevation and receives
the counts that hold at once, then the scripted entries, dated when they arrived; a delta query without a time range is a wrong parameter
(107); a client without the authorization is refused (111)."""
import datetime
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import DEFAULT_CLASSES, Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
FILTERED = "kQJConnectionMessageFilteredElevationUpdate"
SIGNIFICANT = "kQJConnectionMessageSignificantElevationUpdate"
DELTA = "kQJConnectionMessageSignificantElevationDeltaQuery"
SAMPLE_CLASSES = DEFAULT_CLASSES | {"JXSignificantElevationSample"}
SUBSCRIBE = {"kQJConnectionMessageSubscribeKey": True}


def script():
    """A time sync, then a climb: a step-count report every second, 30 cm higher each time."""
    lines = ["0.5 timesync first=123456789 second=987654321"]
    for i in range(1, 90):
        lines.append(f"{2 + i}.0 stepcount steps={10 * i} stride=72 up={30 * i} down=0")
    return "\n".join(lines) + "\n"


def absolute(date):
    """A date of an archive as Unix time."""
    return (date if date.tzinfo else date.replace(tzinfo=datetime.timezone.utc)).timestamp()


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {name: True for name in entitlements}}]}


class ElevationTest(unittest.TestCase):
    def start(self, entitlements):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        script_path = os.path.join(root, "etc", "vantaged", "elevation-script.txt")
        with open(script_path, "w") as f:
            f.write(script())
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Coprocessor"]["Script"] = script_path
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        self.daemon = Daemon(root=root, files={POLICY: policy(entitlements),
                                               PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def connect(self):
        client = Connection(root=self.daemon.root)
        client.send("LocationManager/kQJConnectionMessageRegistration",
                    {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        self.daemon.wait_for_line("QJDaemonClient registered")
        return client

    @staticmethod
    def collect(client, name, count, seconds):
        """The payloads of up to count messages named name that arrive within the time."""
        received = []
        deadline = time.monotonic() + seconds
        while len(received) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            client.sock.settimeout(left)
            try:
                message = client.receive()
            except OSError:  # the timeout
                break
            if message is None:
                break
            if message.name == name:
                received.append(message.payload(SAMPLE_CLASSES))
        return received

    def test_an_allowed_client_receives_the_scripted_elevation(self):
        self.start(["com.veltrix.vantaged.activity", "com.veltrix.vantaged.verbenametry"])
        with self.connect() as client:
            reply = client.request(DELTA)
            self.assertEqual(reply.payload()["JXErrorMessage"], 107)
            client.send(FILTERED, SUBSCRIBE)
            updates = self.collect(client, FILTERED, 4, 60)
        self.assertEqual(len(updates), 4, updates)
        ascended = []
        now = time.time()
        for update in updates:
            self.assertNotIn("JXErrorMessage", update)
            sample = update["JXFilteredElevationKeySample"]
            self.assertEqual(sample["$class"], "JXSignificantElevationSample")
            # Both dates are the report's arrival, a moment ago (not seconds since the watch's boot).
            start, end = (absolute(sample["kJXSignificantElevationSampleCodingKey" + k]) for k in ("StartDate", "EndDate"))
            self.assertLessEqual(start, end, sample)
            self.assertLess(abs(end - now), 60, sample)
            self.assertEqual(sample["kJXSignificantElevationSampleCodingKeyElevationDescended"], 0)
            ascended.append(sample["kJXSignificantElevationSampleCodingKeyElevationAscended"])
        # First the counts that hold at the subscription (0 before the script's first line), then consecutive
        # script lines, each 30 cm above the one before; never going back.
        self.assertTrue(all(a >= 0 and a % 30 == 0 for a in ascended), ascended)
        self.assertEqual(ascended, sorted(ascended), ascended)
        self.assertTrue(all(a > 0 for a in ascended[1:]), ascended)
        self.assertEqual([b - a for a, b in zip(ascended[1:], ascended[2:])], [30, 30], ascended)
        self.assertIsNone(self.daemon.proc.poll())

    def test_an_unauthorized_client_is_refused(self):
        self.start([])
        with self.connect() as client:
            client.send(SIGNIFICANT, SUBSCRIBE)
            refusals = self.collect(client, SIGNIFICANT, 1, 10)
            reply = client.request(DELTA)
        self.assertEqual(refusals, [{"JXErrorMessage": 111}])
        self.assertEqual(reply.payload()["JXErrorMessage"], 111)


if __name__ == "__main__":
    unittest.main()
