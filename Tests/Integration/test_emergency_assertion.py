"""The emergency enablement assertion of the real daemon: an entitled client's connection forces location
services on until it closes, an unentitled one changes nothing, and vantaged-client holds one."""
import os
import plistlib
import subprocess
import sys
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

MESSAGE = "EmergencyEnablementAssertion/kQJConnectionMessage"
CLIENT_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Tools", "location-client",
                           "vantaged-client")


def entitle_this_interpreter(root):
    policies = os.path.join(root, "etc", "vantaged", "entitlements.d")
    os.makedirs(policies, exist_ok=True)
    with open(os.path.join(policies, "emergency-test.plist"), "wb") as f:
        plistlib.dump({"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                  "Entitlements": {"com.veltrix.vantaged.emergency_enabler": True}}]}, f)
    for path in (os.path.join(root, "etc", "vantaged"), policies):
        os.chmod(path, 0o755)


class EmergencyAssertionTest(unittest.TestCase):
    def start(self):
        daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": False}})
        daemon.wait_for_line("#Spi , Listener?")
        return daemon

    def location_services(self, daemon):
        env = dict(os.environ, VANTAGED_ROOT=daemon.root)
        result = subprocess.run([os.environ["VANTAGECTL_BINARY"], "location-services"], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        return "true" in result.stdout or ": 1" in result.stdout

    def wait_for_location_services(self, daemon, wanted):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.location_services(daemon) == wanted:
                return
            time.sleep(0.2)
        self.fail("location services never read %s" % wanted)

    def test_an_entitled_connection_forces_location_services_on_until_it_closes(self):
        daemon = self.start()
        try:
            entitle_this_interpreter(daemon.root)
            self.assertFalse(self.location_services(daemon))
            with Connection(root=daemon.root) as client:
                client.send(MESSAGE, {"kQJConnectionMessagePurposeKey": "integration"})
                daemon.wait_for_line("#QJEEA Taking EmergencyEnablementAssertion")
                self.wait_for_location_services(daemon, True)
            daemon.wait_for_line("#QJEEA Releasing EmergencyEnablementAssertion")
            self.wait_for_location_services(daemon, False)
        finally:
            daemon.close()

    def test_an_unentitled_connection_changes_nothing(self):
        daemon = self.start()
        try:
            with Connection(root=daemon.root) as client:
                client.send(MESSAGE, {"kQJConnectionMessagePurposeKey": "integration"})
                daemon.wait_for_line("Not entitled as emergency enabler")
                self.assertFalse(self.location_services(daemon))
        finally:
            daemon.close()

    def test_the_client_tool_holds_the_assertion_while_it_runs(self):
        daemon = self.start()
        try:
            with subprocess.Popen([sys.executable, CLIENT_TOOL, "emergency-assertion", "walk home",
                                   "--root", daemon.root, "--stdin-control"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as tool:
                self.assertIn('"held"', tool.stdout.readline())
                self.wait_for_location_services(daemon, True)
                tool.stdin.write("stop\n")
                tool.stdin.flush()
                self.assertEqual(tool.wait(timeout=20), 0)
            self.wait_for_location_services(daemon, False)
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
