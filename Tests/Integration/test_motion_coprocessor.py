"""The real daemon on the simulated SPU watch (Resources/Device/WatchSPU.plist): its configuration
and the charger state reach the coprocessor at start, an entitled client's sideband override reaches it as {0x02, 1, v} and
ends with {0x02, 0, 0}, and vantagectl answers the time sync that the coprocessor script reports."""
import os
import shutil
import subprocess
import sys
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
JOURNAL = "var/run/vantaged-sim/coprocessor-commands.txt"


def policy():
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(path),
                       "Entitlements": {"com.veltrix.vantaged.activity": True}}
                      for path in (sys.executable, os.environ["VANTAGECTL_BINARY"])]}


class MotionCoprocessorTest(unittest.TestCase):
    def setUp(self):
        import tempfile
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        shutil.copy(PROFILE, os.path.join(root, "etc", "vantaged", "device.plist"))
        self.daemon = Daemon(root=root, files={POLICY: policy(), PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)

    def tearDown(self):
        self.daemon.close()

    def journal(self):
        try:
            with open(os.path.join(self.daemon.root, JOURNAL)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_command(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.journal()):
                return
            time.sleep(0.05)
        self.fail(f"no command {text!r} in {self.journal()}")

    def test_configuration_sideband_override_and_time_sync(self):
        daemon = self.daemon
        # The first configuration is the initial one; the stride parameter follows it.
        self.wait_for_command("0x06 configure activity=1 steps=1 onbody=1 sticky=1 isp=0 ispmode=0 initial=1")
        self.wait_for_command("0x0b aa 00")
        # The daemon status's battery record reaches the coprocessor as external power (none here).
        self.wait_for_command("0x04 00")
        daemon.wait_for_synchronous_service()
        daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

        with Connection(root=daemon.root) as client:
            client.send("LocationManager/kQJConnectionMessageRegistration",
                        {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            daemon.wait_for_line("QJDaemonClient registered")
            client.send("kQJConnectionMessageSidebandOverride",
                        {"JXOverrideSidebandOverride": True, "JXStateSidebandState": 3})
            self.wait_for_command("0x02 sideband active=1 value=3")
        # The session's end ends the override.
        self.wait_for_command("0x02 sideband active=0 value=0")

        env = dict(os.environ, VANTAGED_ROOT=daemon.root)
        deadline = time.monotonic() + 20
        while True:
            result = subprocess.run([os.environ["VANTAGECTL_BINARY"], "call", "getJuniperTimeSyncWithReplyBlock:"],
                                    env=env, capture_output=True, text=True, timeout=30)
            if result.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("first: 123456789", result.stdout)
        self.assertIn("second: 987654321", result.stdout)
        self.assertIsNone(daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
