"""GNSS fixes from the baseband end to end: the real daemon on the baseband watch profile, whose simulated
modem plays Resources/Baseband/pds-fixes.json.

The profile (Resources/Device/WatchBaseband.plist) names a hardware whose GNSS engine lives in the baseband
(QMI interface 2), a baseband registry entry and the modem script. The daemon's position-service manager
opens the baseband on the script's answers; the location client tool subscribes with the best accuracy,
the GNSS provider's baseband GPS controller starts a tracking session, and the script's event reports
reach the app through the location controller as GPS locations (type 1) at the script's coordinates, with
the accuracy of the fixes' 95 % ellipse."""
import json
import math
import os
import plistlib
import shutil
import struct
import subprocess
import tempfile
import unittest

from test_location_end_to_end import Client
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
PROFILE = os.path.join(REPOSITORY, "Resources", "Device", "WatchBaseband.plist")
DEVICE = "etc/vantaged/device.plist"
GPS_TYPE = 1
FIX_TLV = 0x13


def script_fixes():
    """(latitude, longitude, accuracy) of each fix the profile's script reports, from its bytes."""
    with open(PROFILE, "rb") as f:
        name = plistlib.load(f)["Baseband"]["ModemScript"]
    with open(os.path.join(REPOSITORY, "Resources", name)) as f:
        script = json.load(f)
    fixes = []
    for indication in script["indications"]:
        # A fix named by kind ("position", stamped with the time it is played at) or given as its TLV.
        points = [(indication["position"]["latitude"], indication["position"]["longitude"],
                   indication["position"].get("semiMajor", 0), indication["position"].get("semiMinor", 0))
                  ] if "position" in indication else []
        for tlv in indication.get("tlvs", []):
            if tlv["type"] == FIX_TLV:
                value = bytes.fromhex(tlv["hex"])
                points.append(struct.unpack_from("<dd", value, 27) + struct.unpack_from("<2f", value, 67))
        for latitude, longitude, semi_major, semi_minor in points:
            # The 95 % ellipse as one standard deviation, which the controller reports in steps: up to
            # 7.5 m as 5 m.
            sigma = math.hypot(semi_major, semi_minor) / 2.45
            fixes.append((latitude, longitude, 5.0 if 0 < sigma <= 7.5 else None))
    return fixes


class BasebandGnssEndToEndTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-baseband-")
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        self.agent = self.client = None
        self.daemon = Daemon(root=self.root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                                                    DEVICE: profile})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        self.agent = subprocess.Popen([agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("prompt agent connected")

    def tearDown(self):
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        if self.client:
            self.client.close()
        self.daemon.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_an_app_receives_the_modem_scripts_fixes_as_gnss_fixes(self):
        expected = script_fixes()
        self.assertEqual(len(expected), 5)
        self.assertNotIn(None, [accuracy for _, _, accuracy in expected], "the script's ellipses are small")
        self.daemon.wait_for_line("playing modem script")

        self.client = Client(self.root, distance_filter=-1, accuracy=-1)  # the best accuracy
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)

        received = []
        while len(received) < len(expected):
            event = self.client.next("location", 10)
            if event is None:
                break
            received.extend(r for r in event["records"] if r["type"] == GPS_TYPE)
        log = "\n".join(self.daemon.lines[-120:])
        self.assertGreaterEqual(len(received), 3, f"{self.client.seen}\n{log}")
        indices = []
        for fix in received:
            matches = [i for i, (lat, lon, _) in enumerate(expected)
                       if abs(lat - fix["latitude"]) < 1e-9 and abs(lon - fix["longitude"]) < 1e-9]
            self.assertTrue(matches, (fix, expected))
            indices.append(matches[0])
            self.assertEqual(fix["horizontalAccuracy"], expected[matches[0]][2], fix)
            self.assertLess(abs(fix["age"]), 3.0, "stamped when it arrived")
        self.assertEqual(indices, sorted(set(indices)), "each fix once, in the script's order")
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
