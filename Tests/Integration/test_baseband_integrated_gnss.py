"""The baseband-integrated GNSS engine end to end: the real daemon on the baseband GNSS watch profile
(Resources/Device/WatchBasebandGnss.plist: hardware 96, no GNSS daemon, the GNSS engine in the baseband),
whose simulated modem plays Resources/Baseband/pds-zephyr-session.json and journals every request.

The GNSS provider's controller makes the baseband-integrated controller through the facade's factory; once
an app subscribes with the best accuracy, the controller starts a tracking session and the script's five
event reports reach the app as GNSS locations (type 1) at the script's coordinates. The fake location
server serves a predicted-orbit file on loopback (the setting "GpsAssistanceHost"); once it is
downloaded the controller asks the engine for a request, the script's event report asks for the file, and
the file reaches the modem in inject-XTRA-data requests (0x0037) of 998 bytes, the last one shorter, seen
in the modem's journal file."""
import hashlib
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_location_end_to_end import Client
from test_wifi_location_end_to_end import FAKE_SERVER, SERVER_FIXTURE
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
PROFILE = os.path.join(REPOSITORY, "Resources", "Device", "WatchBasebandGnss.plist")
DEVICE = "etc/vantaged/device.plist"
MODEM_JOURNAL = os.path.join("var", "run", "vantaged-sim", "modem-requests.txt")
GPS_TYPE = 1
INJECT_XTRA_DATA = 0x0037
XTRA_PART = 998


def script_positions():
    """(latitude, longitude) of each fix the profile's script reports."""
    with open(PROFILE, "rb") as f:
        name = plistlib.load(f)["Baseband"]["ModemScript"]
    with open(os.path.join(REPOSITORY, "Resources", name)) as f:
        script = json.load(f)
    return [(i["position"]["latitude"], i["position"]["longitude"])
            for i in script["indications"] if "position" in i]


def xtra_parts(journal_path):
    """The (part number, total length, block) of every inject-XTRA-data request in the modem's journal file."""
    parts = []
    if not os.path.exists(journal_path):
        return parts
    with open(journal_path) as f:
        for line in f:
            words = line.split()
            if len(words) < 3 or words[0] != "6" or int(words[1], 16) != INJECT_XTRA_DATA:
                continue
            tlvs = dict(word.split("=", 1) for word in words[2:])
            value = bytes.fromhex(tlvs.get("01", ""))
            if len(value) < 3:
                continue
            number, total = value[0], int.from_bytes(value[1:3], "little")
            block = value[3:]
            # The block may be counted by a 16-bit length of its own.
            if len(block) >= 2 and int.from_bytes(block[:2], "little") == len(block) - 2:
                block = block[2:]
            parts.append((number, total, block))
    return parts


class ProfileStartTest(unittest.TestCase):
    """The shipped profile starts without an error line: the watch's coprocessor is configured, its
    gyroscope's and barometer's calibrations are found, and the modem's answer that no emergency mode was
    reported yet is said at info."""

    def test_the_watch_starts_without_an_error_line(self):
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        daemon = Daemon(files={DEVICE: profile}, log="all")
        try:
            os.chmod(os.path.join(daemon.root, "etc", "vantaged"), 0o755)
            daemon.wait_until_running()
            for line in ("<Default>: Sending initial configuration.",
                         "{65292,1}: {HistoricalBufferDefersQueueStart = true} was set successfully",
                         "<Default>: gyro-interrupt-calibration,dt,",
                         "<Info>: #Warning,#yvqj,#yverror,#emg,35"):
                daemon.wait_for_line(line)
            self.assertEqual(daemon.lines_with("<Error>"), [])
        finally:
            daemon.close()


class BasebandIntegratedGnssTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-baseband-gnss-")
        self.agent = self.client = self.daemon = self.server = None
        certificates = os.path.join(self.root, "certificates")
        subprocess.run([sys.executable, FAKE_SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        files = os.path.join(self.root, "served")
        subprocess.run([sys.executable, FAKE_SERVER, "--make-assistance-files", files], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(files, "xtra.bin"), "rb") as f:
            self.xtra = f.read()
        self.server = subprocess.Popen([sys.executable, FAKE_SERVER, "--certificates", certificates,
                                        "--fixture", SERVER_FIXTURE, "--xtra", os.path.join(files, "xtra.bin"),
                                        "--rti", os.path.join(files, "rti.bin"), "--lifeline"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.server.stdout.readline().split()[1])
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        preferences = {"LocationServicesEnabledIn8.0": True,
                       "GpsAssistanceHost": "https://127.0.0.1:%d" % port,
                       "FileDownloadTrustedCertificates": os.path.join(certificates, "ca.pem")}
        self.daemon = Daemon(root=self.root, files={PREFERENCES: preferences, DEVICE: profile})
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
        if self.daemon:
            self.daemon.close()
        if self.server:
            self.server.stdin.close()
            self.server.wait(10)
            self.server.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def subscribe(self):
        self.client = Client(self.root, distance_filter=-1, accuracy=-1)  # the best accuracy
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)

    def test_an_app_receives_the_modem_scripts_positions_as_gnss_fixes(self):
        expected = script_positions()
        self.assertEqual(len(expected), 5)
        self.daemon.wait_for_line("playing modem script")
        self.subscribe()
        received = []
        deadline = time.monotonic() + 30
        while len(received) < len(expected) and time.monotonic() < deadline:
            event = self.client.next("location", 10)
            if event is None:
                break
            received.extend(r for r in event["records"] if r["type"] == GPS_TYPE)
        log = "\n".join(self.daemon.lines[-150:])
        self.assertTrue(any("#satd,Constructing QJZephyrController" in l for l in self.daemon.lines), log)
        self.assertGreaterEqual(len(received), 3, f"{self.client.seen}\n{log}")
        indices = []
        for fix in received:
            matches = [i for i, (lat, lon) in enumerate(expected)
                       if abs(lat - fix["latitude"]) < 1e-6 and abs(lon - fix["longitude"]) < 1e-6]
            self.assertTrue(matches, (fix, expected))
            indices.append(matches[0])
            self.assertGreater(fix["horizontalAccuracy"], 0, fix)
        self.assertEqual(indices, sorted(set(indices)), "each fix once, in the script's order")
        self.assertIsNone(self.daemon.proc.poll())

    def test_the_downloaded_predicted_orbits_are_injected_in_blocks_when_the_engine_asks(self):
        self.subscribe()
        journal = os.path.join(self.root, MODEM_JOURNAL)
        deadline = time.monotonic() + 60
        parts = []
        while time.monotonic() < deadline:
            parts = xtra_parts(journal)
            if parts and sum(len(block) for _, _, block in parts) >= len(self.xtra):
                break
            self.client.next("location", 1)
        interesting = "\n".join(l for l in self.daemon.lines if "#ee" in l or "xtra" in l.lower())[-4000:]
        self.assertTrue(parts, interesting)
        count = -(-len(self.xtra) // XTRA_PART)
        first = parts[:count]
        # Parts numbered from 0, each carrying the file's whole length.
        self.assertEqual([number for number, _, _ in first], list(range(count)), interesting)
        self.assertEqual({total for _, total, _ in first}, {len(self.xtra)})
        self.assertEqual([len(block) for _, _, block in first[:-1]], [XTRA_PART] * (count - 1))
        data = b"".join(block for _, _, block in first)
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(self.xtra).hexdigest())
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
