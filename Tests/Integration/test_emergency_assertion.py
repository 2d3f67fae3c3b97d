"""The emergency enablement assertion of the real daemon: an entitled client's connection forces location
services on and holds the emergency controller in its assertion state until it closes (two connections
of one process until both close), an unentitled one changes nothing, and vantaged-client holds one. On
a watch with a cellular radio a cell script's emergency call forces them on for the call's length."""
import os
import plistlib
import subprocess
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

MESSAGE = "EmergencyEnablementAssertion/kQJConnectionMessage"
STATE_ASSERTED = '"Emergency: StringifiedState":"kQJEmergencyEnablementAssertion"'
STATE_NONE = '"Emergency: StringifiedState":"kNone"'
PROFILE = "etc/vantaged/device.plist"
# A watch with a cellular radio (hardware 52): its GNSS provider's controller starts the emergency controller.
CELLULAR_WATCH = "VXWatch52,1"
# The emergency call: the call centre's call and slot 1's LTE emergency mode, connected 2 s later; the end
# is the mode's report without an emergency and the call's end. The waits leave the daemon time to start.
CALL_START, CALL_END = 6, 14
EMERGENCY_CALL_SCRIPT = f"""0 1 LTE,S,310,410,11012,51731 LTE,N,310,410,11012,51732
1 1 @subscription Primary
{CALL_START} 1 @emergencycall start
{CALL_START} 1 @emergencymode 3 1
{CALL_START + 2} 1 @emergencycall connected
{CALL_END} 1 @emergencymode 3 0
{CALL_END} 1 @emergencycall end
"""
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
        daemon.wait_for_synchronous_service()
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
            ended = len(daemon.lines_with(STATE_NONE))
            with Connection(root=daemon.root) as client:
                client.send(MESSAGE, {"kQJConnectionMessagePurposeKey": "integration"})
                daemon.wait_for_line("#QJEEA Taking EmergencyEnablementAssertion")
                self.wait_for_location_services(daemon, True)
                # The client manager's first holder reaches the emergency controller, made on that demand
                # even on a watch without a cellular radio; the last release brings it back to kNone.
                daemon.wait_for_line(STATE_ASSERTED)
            daemon.wait_for_line("#QJEEA Releasing EmergencyEnablementAssertion")
            self.wait_for_location_services(daemon, False)
            daemon.wait_for_count(STATE_NONE, ended + 1)
        finally:
            daemon.close()

    def test_two_connections_of_one_process_hold_until_both_close(self):
        daemon = self.start()
        try:
            entitle_this_interpreter(daemon.root)
            with Connection(root=daemon.root) as first, Connection(root=daemon.root) as second:
                for client in (first, second):
                    client.send(MESSAGE, {"kQJConnectionMessagePurposeKey": "integration"})
                daemon.wait_for_line("Emergency clients 1 ")
                daemon.wait_for_line(STATE_ASSERTED)
                first.close()
                # The first release only lowers the count: the second still forces, the controller stays.
                daemon.wait_for_line("Emergency clients 2 ")
                self.assertEqual(daemon.lines_with("Last emergency client disconnected"), [])
                self.assertTrue(self.location_services(daemon))
            daemon.wait_for_line("Last emergency client disconnected")
            self.wait_for_location_services(daemon, False)
            self.assertEqual(len(daemon.lines_with(STATE_ASSERTED)), 1)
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

    def test_a_cell_scripts_emergency_call_forces_location_services_on_for_its_length(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        script = os.path.join(root, "cells.txt")
        with open(script, "w") as f:
            f.write(EMERGENCY_CALL_SCRIPT)
        daemon = Daemon(root=root, files={
            PROFILE: {"DeviceTypes": [CELLULAR_WATCH],
                      "Telephony": {"CellScript": script, "CellScriptRepeats": False}},
            PREFERENCES: {"LocationServicesEnabledIn8.0": False}})
        try:
            os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
            daemon.wait_for_line("playing cell script")
            # The script can start before the synchronous service listens.
            daemon.wait_for_synchronous_service()
            self.assertFalse(self.location_services(daemon))
            daemon.wait_for_line('"Emergency: StringifiedState":"kCellular"', timeout=30)
            self.wait_for_location_services(daemon, True)
            daemon.wait_for_line("simulated emergency call ends", timeout=30)
            daemon.wait_for_line('"Emergency: StringifiedState":"kNone"')
            self.wait_for_location_services(daemon, False)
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
