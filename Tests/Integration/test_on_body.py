"""The real daemon on the simulated SPU watch (Resources/Device/WatchSPU.plist): an entitled on-body client
receives the on-body statuses that the coprocessor script reports, through the coprocessor variant of the
on-body notifier; an unentitled one receives none."""
import os
import shutil
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
ON_BODY = "kQJConnectionMessageOnBodyDetection"


def policy(entitled):
    entitlements = {"com.veltrix.vantaged.on_body_detection": True} if entitled else {}
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": entitlements}]}


def collect_statuses(daemon, seconds, done):
    """Registers, subscribes to the on-body statuses and collects them until done(received) holds or the
    time is up."""
    received = []
    with Connection(root=daemon.root) as client:
        client.send("LocationManager/kQJConnectionMessageRegistration",
                    {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        daemon.wait_for_line("QJDaemonClient registered")
        client.send(ON_BODY, {"kQJConnectionMessageSubscribeKey": True})
        deadline = time.monotonic() + seconds
        while not done(received):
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
            if message.name == ON_BODY:
                received.append(message.payload()["JXOnBodyStatusData"])
    return received


class OnBodyTest(unittest.TestCase):
    def start(self, entitled):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        shutil.copy(PROFILE, os.path.join(root, "etc", "vantaged", "device.plist"))
        self.daemon = Daemon(root=root, files={POLICY: policy(entitled),
                                               PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def statuses(self, seconds):
        """Subscribes and collects the on-body statuses until the first off-body one, or the time is up."""
        return collect_statuses(self.daemon, seconds,
                                lambda received: any(status["onBodyResult"] == 0 for status in received))

    def test_an_entitled_client_receives_the_coprocessor_statuses(self):
        self.start(entitled=True)
        received = self.statuses(60)
        # The hub's last record (unknown, none yet) may reach a new listener first; then the script's
        # records as they come: on body with confidence 2 at 1 s, off body with confidence 1 from 14 s.
        pairs = [(status["onBodyResult"], status["confidence"]) for status in received]
        self.assertEqual(pairs[-1], (0, 1), received)
        for pair in pairs:
            self.assertIn(pair, [(3, 0), (1, 2), (0, 1)], received)
        self.assertIsNone(self.daemon.proc.poll())

    def test_an_unentitled_client_receives_nothing(self):
        self.start(entitled=False)
        self.assertEqual(self.statuses(8), [])
        self.daemon.wait_for_line("does not have appropriate entitlement to access on body detection SPI")


if __name__ == "__main__":
    unittest.main()
