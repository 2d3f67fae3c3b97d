"""Beacon ranging end to end: an app ranges a beacon the simulated Bluetooth LE radio hears.

The real daemon on a simulated watch whose providers include beacon ranging (bit 22) plays a proximity
script: a beacon of one UUID a metre away, advertising four times a second as both beacon types (a watch
scans for the no-ranging type), for 10 s; then Bluetooth LE goes off for 8 s and on again, every 20 s.
The client tool's `ranging UUID`, authorized through the prompt agent as an app is, receives
"kQJConnectionMessageRanging" reports with the beacon near; once the radio is off it receives
"kQJConnectionMessageRangingError" 16, and with the radio back the reports come again. On a watch whose
Bluetooth is off from the start a request is answered with error 16 at once, and no report follows."""
import json
import os
import plistlib
import tempfile
import unittest

from test_world import Subcommand
from vantaged_harness import PREFERENCES, Daemon

UUID = "5A4BCFCE-174E-4BAC-A814-092E77F6B7E5"
NEAR, RANGING_ERROR_UNAVAILABLE = 2, 16
CYCLE, ADVERTISING, POWER_OFF = 20.0, 10.0, 8.0
BOTH_TYPES = ["YBPuckCompany", "YBPuckBeaconNoRanging"]


def script(power_cycle):
    """A beacon at 1 m (RSSI = the advertised power) for ADVERTISING s; with power_cycle the radio is off
    from 12 s to 19.5 s."""
    events = [{"at": round(0.25 * k, 2), "kind": "beacon", "uuid": UUID, "major": 7, "minor": 9, "rssi": -59,
               "tx": -59, "channel": 37 + k % 3, "types": BOTH_TYPES} for k in range(int(ADVERTISING * 4))]
    if power_cycle:
        events.append({"at": CYCLE - POWER_OFF, "kind": "power", "on": False})
        events.append({"at": CYCLE - 0.5, "kind": "power", "on": True})
    return {"repeat": CYCLE, "events": events}


def profile(script_path, powered):
    return {
        "DeviceTypes": ["VXWatch79,1"],
        "Answers": {"DeviceClass": "Watch", "HWModelStr": "VX-SIM", "InternalBuild": False,
                    "watch-companion": False, "LocationProviders": 0x400000 | 0x10A},
        "Registry": [{"Name": "platform", "Class": "PVPlatformDevice",
                      "Properties": {"serial-number": "SN801SIM022"}}],
        "Bluetooth": {"Present": True, "Powered": powered, "ProximityScript": script_path},
    }


def near(event):
    return event["event"] == "beacon" and event["proximity"] == NEAR


def unavailable(event):
    return event["event"] == "ranging-error"


class BeaconRangingTest(unittest.TestCase):
    def setUp(self):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.daemon = self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        if self.daemon:
            self.daemon.close()

    def start(self, powered):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        directory = os.path.join(root, "etc", "vantaged")
        os.makedirs(directory)
        path = os.path.join(directory, "beacons.json")
        with open(path, "w") as f:
            json.dump(script(power_cycle=powered), f)
        with open(os.path.join(directory, "device.plist"), "wb") as f:
            plistlib.dump(profile(path, powered), f)
        self.daemon = Daemon(root=root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(directory, 0o755)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        self.client = Subcommand(root, "ranging", UUID, "--prompt-agent", self.agent)

    def logged(self):
        return f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-60:])

    def test_an_app_hears_the_beacon_near_then_error_16_while_bluetooth_is_off(self):
        self.start(powered=True)
        self.assertIsNotNone(self.client.next(lambda e: e["event"] == "subscribed", 30), self.logged())
        beacon = self.client.next(near, CYCLE + 10)
        self.assertIsNotNone(beacon, self.logged())
        # Bluetooth LE was on all along: the request made the beacon provider, whose first power state
        # is no "off".
        self.assertFalse([e for e in self.client.seen if unavailable(e)], self.logged())
        self.assertEqual((beacon["uuid"], beacon["major"], beacon["minor"]), (UUID, 7, 9), beacon)
        self.assertEqual(beacon["proximityName"], "near")
        self.assertGreater(beacon["accuracy"], 0, beacon)
        self.assertLess(beacon["accuracy"], 3, beacon)
        self.assertLess(beacon["rssi"], 0, beacon)

        error = self.client.next(unavailable, CYCLE + 5)
        self.assertIsNotNone(error, self.logged())
        self.assertEqual(error["error"], RANGING_ERROR_UNAVAILABLE, error)
        self.assertEqual(error["region"], "vantaged-client", error)
        # Nothing is ranged while the radio is off; with it back the reports come again.
        again = self.client.next(lambda e: e["event"] in ("beacon", "ranging"), CYCLE + 5)
        self.assertIsNotNone(again, self.logged())
        self.assertIsNotNone(self.client.next(near, CYCLE + 5), self.logged())
        self.assertIsNone(self.client.proc.poll(), self.logged())
        self.assertIsNone(self.daemon.proc.poll())

    def test_with_bluetooth_off_a_request_is_answered_with_error_16(self):
        self.start(powered=False)
        error = self.client.next(unavailable, 30)
        self.assertIsNotNone(error, self.logged())
        self.assertEqual(error["error"], RANGING_ERROR_UNAVAILABLE, error)
        self.assertIsNone(self.client.next(lambda e: e["event"] in ("beacon", "ranging"), 3), self.logged())
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
