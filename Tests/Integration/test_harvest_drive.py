"""Harvesting in the real daemon: a watch with GNSS, Wi-Fi and cellular providers drives.

The fake GNSS daemon replays the drive (Resources/GNSS/drive.jsonl, one fix a second, about 16 m/s), the
simulated Wi-Fi manager plays the shipped scan fixture (Resources/WiFi/scans.txt) and the simulated cell
monitor a cell script of LTE cells; harvesting is switched on with "HarvestingEnabledForTesting", the
collection endpoints point at the fake collection server and the harvest rules ("TrafficCrowdsourceRules")
make the uploads due every few seconds on any network.

On a watch with a cellular provider the streaming-aware provider gives local GNSS only to an app in use,
so the GNSS session here is the client tool's: `vantaged-client locations` subscribes while it holds an
in-use assertion (as the watch's shell would for an app on screen), and the GPS harvesting monitor hears
the fixes of that session. (The proactive policy would start a session of its own only on external power
with the traffic service authorized; this watch is not on power.)

The collection server's journal then shows a cell/Wi-Fi request (code 100) carrying Wi-Fi records and
cell records, and a tracks request (code 101) whose fixes are the drive's, in the drive's order."""
import json
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
PROFILE = os.path.join(REPOSITORY, "Resources", "Device", "WatchGNSS.plist")
DRIVE = os.path.join(REPOSITORY, "Resources", "GNSS", "drive.jsonl")
SCANS = os.path.join(REPOSITORY, "Resources", "WiFi", "scans.txt")
CLIENT = os.path.join(REPOSITORY, "Tools", "location-client", "vantaged-client")
LOCATION_SERVER = os.path.join(REPOSITORY, "Tools", "fake-location-server", "fake_location_server.py")
COLLECTION_SERVER = os.path.join(REPOSITORY, "Tools", "fake-location-server", "fake_collection_server.py")
ENDPOINTS = os.path.join(REPOSITORY, "Resources", "Harvest", "CollectionEndpoints.plist")
BUNDLES = os.path.join(REPOSITORY, "Resources", "LocationBundles")
DEVICE = "etc/vantaged/device.plist"

# GNSS, Wi-Fi, cell (with its GSM and LTE families) and fences.
PROVIDERS = (1 << 3) | (1 << 1) | (1 << 0) | (1 << 10) | (1 << 18) | (1 << 8)
CELL_WIFI_CODE = 100
TRACKS_CODE = 101
WIFI_FIELD = 3
CELL_FIELDS = (2, 4, 5, 6)
FIX_FIELD = 2
# Two LTE cells taking turns as serving and neighbour, every 20 s.
CELL_SCRIPT = ("0 1 LTE,S,310,410,11012,51731 LTE,N,310,410,11012,51732\n"
               "20 1 LTE,S,310,410,11012,51732 LTE,N,310,410,11012,51731\n"
               "40 1 -\n")
# Every collector of this watch uploads at most every 10 s, on any network, powered or not.
QUICK = {"UploadInterval": 10, "UnpoweredUploadInterval": 10, "UploadReachability": 0,
         "UnpoweredUploadReachability": 0}


def drive_epochs():
    with open(DRIVE) as f:
        return [json.loads(line) for line in f if line.strip()]


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, at
        shift += 7


def fields(message):
    """(field number, wire type, value) of a protocol-buffer message's top-level fields."""
    at, out = 0, []
    while at < len(message):
        key, at = varint(message, at)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(message, at)
        elif wire == 1:
            value, at = message[at:at + 8], at + 8
        elif wire == 2:
            length, at = varint(message, at)
            value, at = message[at:at + length], at + length
        elif wire == 5:
            value, at = message[at:at + 4], at + 4
        else:
            raise ValueError("wire type %d" % wire)
        out.append((field, wire, value))
    return out


def request_message(body):
    """The request message of an uploaded archive (after the primary header)."""
    at = 2
    for _ in range(3):
        (n,) = struct.unpack_from(">H", body, at)
        at += 2 + n
    return body[at + 8:]


def fixes(body):
    """(latitude, longitude) of every GPS fix of a tracks upload."""
    out = []
    for field, wire, value in fields(request_message(body)):
        if field != FIX_FIELD or wire != 2:
            continue
        location = {f: v for f, w, v in fields(value) if w == 1}
        out.append((struct.unpack("<d", location[1])[0], struct.unpack("<d", location[2])[0]))
    return out


class DriveAndCollection(unittest.TestCase):
    """The fake collection server and the fake GNSS daemon's drive below a root of the test's own, then the
    daemon with harvesting on and the collectors' endpoints on the server; tearDown ends them all."""
    PREFIX = "vantaged-harvest-"

    def start_server_and_drive(self):
        """The collection server and the drive; the certificates' folder and the server's port."""
        self.agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        satd_binary = os.environ.get("FAKE_SATD_BINARY")
        if not self.agent_binary or not satd_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix=self.PREFIX)
        self.daemon = self.satd = self.server = self.client = None
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        # The daemon trusts certificate files below its root only.
        certificates = os.path.join(self.root, "etc", "fake-location-server")
        subprocess.run([sys.executable, LOCATION_SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.journal = os.path.join(self.root, "collection-journal.jsonl")
        self.bodies = os.path.join(self.root, "collection-bodies")
        self.server = subprocess.Popen([sys.executable, COLLECTION_SERVER, "--certificates", certificates,
                                        "--journal", self.journal, "--bodies", self.bodies, "--lifeline"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline().split()
        self.assertEqual(line[:1], ["port"], "the fake collection server did not start")
        port = int(line[1])

        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        self.satd = subprocess.Popen([satd_binary, "--trace", DRIVE], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return certificates, port

    def start_daemon(self, certificates, port, profile, rules, before_running=None):
        """The daemon on profile with the harvest rules given, every endpoint on the server's port."""
        with open(ENDPOINTS, "rb") as f:
            endpoints = plistlib.load(f)
        preferences = {"LocationServicesEnabledIn8.0": True, "HarvestingEnabledForTesting": True,
                       "HarvestTrustedCertificates": os.path.join(certificates, "ca.pem"),
                       "DefaultHarvestUploadInterval": 5,
                       "TrafficCrowdsourceRules": {"Default": rules}}
        for key, url in endpoints.items():
            preferences[key] = "https://127.0.0.1:%d/%s" % (port, url.split("/", 3)[3])
        self.daemon = Daemon(root=self.root, files={PREFERENCES: preferences, DEVICE: profile})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        if before_running:
            before_running()
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        self.daemon.wait_for_line("harvesting enabled by HarvestingEnabledForTesting")

    def tearDown(self):
        for process, seconds in ((self.client, 10), (self.satd, 5)):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(seconds)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.server:
            self.server.stdin.close()
            self.server.wait(10)
            self.server.stdout.close()
        if self.daemon:
            self.daemon.close()  # removes the root
        shutil.rmtree(self.root, ignore_errors=True)


class HarvestDriveTest(DriveAndCollection):
    def setUp(self):
        certificates, port = self.start_server_and_drive()

        cells = os.path.join(self.root, "etc", "vantaged", "cells.txt")
        os.makedirs(os.path.dirname(cells), exist_ok=True)
        with open(cells, "w") as f:
            f.write(CELL_SCRIPT)
        # A watch that has been set up: the daemon's system services, each authorized; the tracks collector
        # takes fixes only while the "Traffic" service is.
        shutil.copytree(BUNDLES, os.path.join(self.root, "System", "Library", "LocationBundles"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Answers"]["LocationProviders"] = PROVIDERS
        profile["WiFi"] = {"Present": True, "Powered": True, "ScanFixture": SCANS, "ScanFixtureRepeats": True}
        profile["Telephony"] = {"CellScript": cells, "CellScriptRepeats": True}

        self.start_daemon(certificates, port, profile, {"Wifi": QUICK, "Cell": QUICK, "Location": QUICK})

    def entries(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [json.loads(line) for line in f if line.strip()]

    def seen(self):
        """What the journal holds so far: Wi-Fi records, cell records, tracks uploads with fixes."""
        wifi = cells = 0
        tracks = []
        for entry in self.entries():
            records = entry.get("records", {})
            if entry.get("requestCode") == CELL_WIFI_CODE:
                wifi += records.get(str(WIFI_FIELD), 0)
                cells += sum(records.get(str(f), 0) for f in CELL_FIELDS)
            elif entry.get("requestCode") == TRACKS_CODE and records.get(str(FIX_FIELD)):
                tracks.append(entry)
        return wifi, cells, tracks

    def test_wifi_cell_and_tracks_records_reach_the_collection_server(self):
        self.client = subprocess.Popen([sys.executable, CLIENT, "locations", "--root", self.root, "--accuracy", "-1",
                                        "--timeout", "170", "--prompt-agent", self.agent_binary],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("HARVEST: starting gps harvesting.", 60)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            wifi, cells, tracks = self.seen()
            if wifi and cells and tracks:
                break
            time.sleep(0.5)
        wifi, cells, tracks = self.seen()
        context = json.dumps(self.entries()) + "\n" + "\n".join(self.daemon.lines_with("Harvest")[-80:])
        self.assertGreater(wifi, 0, "no Wi-Fi records uploaded: " + context)
        self.assertGreater(cells, 0, "no cell records uploaded: " + context)
        self.assertTrue(tracks, "no tracks uploaded: " + context)
        for entry in self.entries():
            self.assertTrue(entry["known"], entry)
            self.assertNotIn("malformed", entry)

        epochs = drive_epochs()
        for entry in tracks:
            with open(os.path.join(self.bodies, entry["body"]), "rb") as f:
                uploaded = fixes(f.read())
            self.assertEqual(len(uploaded), entry["records"][str(FIX_FIELD)])
            # Each fix is one of the drive's epochs, and each next one lies further along the drive (the
            # fake loops the drive at its end).
            indices = []
            for latitude, longitude in uploaded:
                matches = [i for i, e in enumerate(epochs)
                           if abs(e["lat"] - latitude) < 1e-7 and abs(e["lon"] - longitude) < 1e-7]
                self.assertTrue(matches, (latitude, longitude))
                indices.append(matches[0])
            steps = [(b - a) % len(epochs) for a, b in zip(indices, indices[1:])]
            self.assertTrue(all(s > 0 for s in steps), indices)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
