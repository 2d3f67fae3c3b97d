"""Emergency location delivery of the real daemon. On a watch with a cellular radio (hardware 52) whose
carrier's operator bundle sends Supplemented 911 to the fake location server's /s911 route on loopback
HTTPS (its test authority trusted through "ActorS911TrustedCertificates"), a cell script's emergency call
brings a first post about 1 s after the call starts and then one every 10 s with the simulated fix's
coordinates; after the call no post follows the assertion's release at 60 s. Configured for AML by SMS
instead, the call gives exactly one SMS in the SMS journal file, about 15 s after the call starts, ending
in its length field. On the baseband watch whose simulated modem journals its requests, the tracking session
the daemon asks of the modem for the actor when the call ends is stopped once the actor's assertion is
released: the modem gets tracking off and the service off after the last session request."""
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "Tools", "fake-location-server", "fake_location_server.py")
FIXTURE = os.path.join(HERE, "..", "..", "Tools", "fake-location-server", "fixture.json")
# The daemon's own location bundles, "Emergency SOS" among them: the user's S911 switch is its authorization.
BUNDLES = os.path.join(HERE, "..", "..", "Resources", "LocationBundles")
PROFILE = "etc/vantaged/device.plist"
SMS_JOURNAL = "var/log/telephony/sms-journal.txt"
CELLULAR_WATCH = "VXWatch52,1"
# The GPS and cell providers of the baseband watch, and the simulated one (0x2000).
PROVIDERS = 0x2009
LATITUDE, LONGITUDE = 46.5, 6.6
CALL_START, CALL_END = 8, 20
MODEM_JOURNAL = "var/run/vantaged-sim/modem-requests.txt"


def cell_script(call_start, call_end):
    return f"""0 1 LTE,S,310,410,11012,51731
1 1 @subscription Primary
1 1 @inhome 1
{call_start} 1 @emergencycall start
{call_start} 1 @emergencymode 3 1
{call_start + 1} 1 @emergencycall connected
{call_end} 1 @emergencymode 3 0
{call_end} 1 @emergencycall end
"""


def carrier_bundle(action):
    """A carrier bundle file whose serving operator's bundle holds the augmented emergency action."""
    return {"CarrierName": "Veltrix Mobile", "LocationServicesAvailable": True,
            "Location": {"EmergencyLocation": {}},
            "OperatorBundle": {"Location": {"EmergencyLocation": {"AugmentedEmergencyAction": action}}}}


class EmergencyDeliveryTest(unittest.TestCase):
    def start(self, action, settings=None, root=None, device=None):
        root = root or tempfile.mkdtemp(prefix="vantaged-it-")
        shutil.copytree(BUNDLES, os.path.join(root, "System", "Library", "LocationBundles"))
        script = os.path.join(root, "cells.txt")
        with open(script, "w") as f:
            f.write(cell_script(CALL_START, CALL_END))
        bundle = os.path.join(root, "carrier.plist")
        with open(bundle, "wb") as f:
            plistlib.dump(carrier_bundle(action), f)
        preferences = {"LocationServicesEnabledIn8.0": True, "SimulatedLocationLatitude": LATITUDE,
                       "SimulatedLocationLongitude": LONGITUDE, "SimulatedLocationHorizontalAccuracy": 5.0}
        preferences.update(settings or {})
        profile = {"DeviceTypes": [CELLULAR_WATCH], "Answers": {"LocationProviders": PROVIDERS},
                   "Telephony": {"CellScript": script, "CellScriptRepeats": False, "CarrierBundle": bundle}}
        profile.update(device or {})
        daemon = Daemon(root=root, files={PROFILE: profile, PREFERENCES: preferences})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        self.addCleanup(daemon.close)
        return daemon

    def fake_server(self, root):
        certificates = os.path.join(root, "var", "s911-certificates")
        subprocess.run([sys.executable, SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL)
        journal = os.path.join(root, "s911-journal.jsonl")
        proc = subprocess.Popen([sys.executable, SERVER, "--certificates", certificates, "--fixture", FIXTURE,
                                 "--journal", journal, "--lifeline"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(timeout=30)))
        port = int(proc.stdout.readline().split()[1])
        return port, os.path.join(certificates, "ca.pem"), journal

    @staticmethod
    def posts(journal):
        try:
            with open(journal) as f:
                return [json.loads(line) for line in f if '"s911"' in line]
        except FileNotFoundError:
            return []

    def test_s911_posts_every_ten_seconds_during_the_call_and_none_after_the_release(self):
        # The server's test authority lies below the daemon's root: a file elsewhere is refused.
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        port, authority, journal = self.fake_server(root)
        action = {"Supplemented911": {"HTTPS": {"URL": "127.0.0.1:%d/s911" % port}}}
        daemon = self.start(action, {"ActorS911TrustedCertificates": authority}, root)
        daemon.wait_for_line("#Actor SOS/S911 UI toggle enabled", timeout=30)
        daemon.wait_for_line("#ActorCfg mode is now kS911", timeout=30)
        daemon.wait_for_line("#Actor session assertion enabled", timeout=40)
        entered = time.time()
        deadline = time.monotonic() + 30
        while len(self.posts(journal)) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        posts = self.posts(journal)
        self.assertGreaterEqual(len(posts), 2, daemon.lines_with("#S911"))
        # About 1 s after the session started (the line is read a little after it was written).
        self.assertLess(posts[0]["time"] - entered, 3)
        gap = posts[1]["time"] - posts[0]["time"]
        self.assertAlmostEqual(gap, 10, delta=2)
        fields = dict(urllib.parse.parse_qsl(posts[0]["body"], keep_blank_values=True))
        self.assertEqual(fields["v"], "3")
        self.assertEqual(fields["location_confidence"], "95")
        self.assertEqual(fields["location_latitude"], "+%.5f" % LATITUDE)
        self.assertEqual(fields["location_longitude"], "+%.5f" % LONGITUDE)
        self.assertEqual(posts[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded")
        # The call ends; the session holds its assertion until 60 s after it started, then no post follows.
        daemon.wait_for_line("#Actor session assertion disabled", timeout=75)
        released = len(self.posts(journal))
        time.sleep(12)
        self.assertEqual(len(self.posts(journal)), released)
        daemon.wait_for_line("#mtxreport LocationEmergencySessionStatistics part 1", timeout=20)

    def test_the_modems_session_for_the_actor_stops_after_the_release(self):
        # The baseband watch's GNSS (its modem script, the daemon's own sessions journaled), no simulated
        # provider: at the call's end the controller asks the modem to track for the actor until its release.
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        port, authority, journal = self.fake_server(root)
        action = {"Supplemented911": {"HTTPS": {"URL": "127.0.0.1:%d/s911" % port}}}
        baseband = {"Answers": {"LocationProviders": 9},
                    "Registry": [{"Name": "baseband", "Class": "VeltrixBaseband"}],
                    "Baseband": {"ModemScript": "Baseband/pds-fixes.json", "Journal": True}}
        daemon = self.start(action, {"ActorS911TrustedCertificates": authority}, root, baseband)
        daemon.wait_for_line("#Actor session assertion enabled", timeout=40)
        daemon.wait_for_line("#Actor session assertion disabled", timeout=80)
        path = os.path.join(daemon.root, MODEM_JOURNAL)

        def after_last_session():
            with open(path) as f:
                lines = f.read().splitlines()
            sessions = [i for i, line in enumerate(lines) if line.startswith("6 0x002A")]
            return sessions, lines[sessions[-1] + 1:] if sessions else []

        # The debounce (6 s) after the actor's release, then the stop.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            sessions, later = after_last_session()
            if "6 0x0031 01=00" in later and "6 0x0021 01=00" in later:
                break
            time.sleep(0.5)
        sessions, later = after_last_session()
        self.assertTrue(sessions, "the daemon asked the modem for a session at the call's end")
        self.assertIn("6 0x0031 01=00", later, "tracking off after the last session request")
        self.assertIn("6 0x0021 01=00", later, "the service off after the last session request")

    def test_aml_sends_one_sms_fifteen_seconds_into_the_call(self):
        daemon = self.start({"AML": {"SMS": {"Destination": "112"}}})
        daemon.wait_for_line("#ActorCfg mode is now kAML", timeout=30)
        daemon.wait_for_line("#Actor session assertion enabled", timeout=40)
        entered = time.monotonic()
        daemon.wait_for_line("#AML-SMS message valid,1", timeout=30)
        self.assertAlmostEqual(time.monotonic() - entered, 15, delta=3)
        path = os.path.join(daemon.root, SMS_JOURNAL)
        # The journal is written after the line above: wait for it, then make sure no second one follows.
        deadline = time.monotonic() + 20
        while not (os.path.exists(path) and os.path.getsize(path)) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(2)
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("\tto=112\ttext=A\"ML=1;", lines[0])
        text = lines[0].split("\ttext=", 1)[1]
        match = re.search(r";ml=(\d+)$", text)
        self.assertTrue(match, text)
        self.assertEqual(int(match.group(1)), len(text))


if __name__ == "__main__":
    unittest.main()
