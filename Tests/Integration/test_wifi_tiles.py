"""Wi-Fi tiles in the real daemon. A watch side-loads a tilegen tile placed in its Wi-Fi tiles directory
and places a scan of that tile's access points from it, with no query to the location server for them. A
daemon playing the paired phone downloads the Wi-Fi tile around its fix from the fake tile server."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_location_end_to_end import Client
from test_wifi_location_end_to_end import device_profile, known_access_points, metres_between
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
FAKE_SERVER = os.path.join(REPOSITORY, "Tools", "fake-location-server", "fake_location_server.py")
SERVER_FIXTURE = os.path.join(REPOSITORY, "Tools", "fake-location-server", "fixture.json")
TILEGEN = os.path.join(REPOSITORY, "Tools", "tilegen", "tilegen")
DEVICE = "etc/vantaged/device.plist"
TILES_DIR = "var/root/Library/Caches/vantaged/tiles"
WIFI_TYPE = 4


def tile_indexes(lat, lon):
    """The 0.05-degree Wi-Fi tile holding the position: its (y, x) indexes in 1e-4 degree."""
    return int((lat + 90) / 0.05) * 500, int((lon + 180) / 0.05) * 500


def wifi_tile(access_points):
    """A tilegen description of the tile holding the access points, each placed on the tile's grid."""
    first = next(iter(access_points.values()))
    y, x = tile_indexes(first["lat"], first["lon"])
    south, west = y / 10000.0 - 90, x / 10000.0 - 180
    entries = []
    for mac, ap in access_points.items():
        value = int("".join("%02x" % int(part, 16) for part in mac.split(":")), 16)
        entries.append([value, int((ap["lat"] - south) / 0.05 * 4096), int((ap["lon"] - west) / 0.05 * 4096), 0, 2])
    entries.sort()
    return y, x, {"kind": "wifi", "version": 390, "y": y, "x": x, "numOfInputPoints": 40,
                  "generationTime": int(time.time()), "expirationAge": 1209600, "accessPoints": entries}


class FakeServer:
    """The fake location server (its authority below the daemon's root), serving tiles when given."""

    def __init__(self, root, work, tiles=None):
        self.certificates = os.path.join(root, "certificates")
        subprocess.run([sys.executable, FAKE_SERVER, "--make-certificates", self.certificates], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.journal = os.path.join(work, "journal.jsonl")
        command = [sys.executable, FAKE_SERVER, "--certificates", self.certificates, "--fixture", SERVER_FIXTURE,
                   "--journal", self.journal, "--lifeline"] + (["--tiles", tiles] if tiles else [])
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.url = "https://127.0.0.1:%d/qjls/wloc" % self.port

    def entries(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self):
        """Location queries (tile downloads aside)."""
        return sum(1 for entry in self.entries() if entry.get("method") != "GET")

    def gets(self):
        return [entry["path"] for entry in self.entries() if entry.get("method") == "GET"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def make_tile(path, description, gzip=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([sys.executable, TILEGEN, "make", "-", path] + (["--gzip"] if gzip else []),
                   input=json.dumps(description), text=True, check=True)


class WifiTilesTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.agent_binary = agent_binary
        self.work = tempfile.mkdtemp(prefix="vantaged-wifitiles-it-")
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.server = self.daemon = self.agent = self.client = None
        self.access_points = known_access_points()
        aps = " ".join("%s,AP%d,%d,%d,0.2" % (mac, i, -50 - 8 * i, ap.get("channel", 6))
                       for i, (mac, ap) in enumerate(self.access_points.items()))
        self.scan_fixture = os.path.join(self.work, "scans.txt")
        with open(self.scan_fixture, "w") as f:
            for offset in (1, 4, 7, 10):
                f.write("%d %s\n" % (offset, aps))

    def tearDown(self):
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        if self.client:
            self.client.close()
        if self.daemon:
            self.daemon.close()
        if self.server:
            self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, profile, preferences):
        preferences = dict({"LocationServicesEnabledIn8.0": True, "VeltrixLocationServer": self.server.url,
                            "VeltrixLocationServerTrustedCertificates": os.path.join(self.server.certificates,
                                                                                     "ca.pem"),
                            "SimulatedLocationAccuracy": 0}, **preferences)
        self.daemon = Daemon(files={PREFERENCES: preferences, DEVICE: profile}, root=self.root)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        self.agent = subprocess.Popen([self.agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("prompt agent connected")
        self.client = Client(self.daemon.root, distance_filter=-1)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break

    def diagnostics(self):
        tags = ("WIFITILE", "#tiles", "@TileList", "@TileReq", "PxrFlow", "@WifiVuv", "Fault", "Error")
        flow = [line for line in self.daemon.lines if any(tag in line for tag in tags)]
        return "%s\n%s" % (self.client.seen[-5:], "\n".join(flow[-60:]))

    def test_a_side_loaded_tile_places_a_scan_without_asking_the_server(self):
        self.server = FakeServer(self.root, self.work)
        _, _, description = wifi_tile(self.access_points)
        make_tile(os.path.join(self.root, TILES_DIR, "t00000001"), description)
        self.start(device_profile(self.scan_fixture), {})
        self.daemon.wait_for_line("#tiles, side loading wifi tile from disk")
        event = self.client.next("location", 30)
        self.assertIsNotNone(event, self.diagnostics())
        (fix,) = event["records"]
        self.assertEqual(fix["type"], WIFI_TYPE)
        lats = [ap["lat"] for ap in self.access_points.values()]
        lons = [ap["lon"] for ap in self.access_points.values()]
        middle = (sum(lats) / len(lats), sum(lons) / len(lons))
        self.assertLess(metres_between(fix["latitude"], fix["longitude"], *middle),
                        max(fix["horizontalAccuracy"], 100), fix)
        self.assertEqual(self.server.requests(), 0, "no access point was asked of the server")
        self.assertFalse(os.path.exists(os.path.join(self.root, TILES_DIR, "t00000001")))

    def test_the_paired_phone_downloads_the_tile_around_its_fix(self):
        tiles = os.path.join(self.work, "served")
        y, x, description = wifi_tile(self.access_points)
        served = "1/v1/%d/%d/%07d_%07d.gz" % (int(y / 10000.0), int(x / 10000.0), y, x)
        make_tile(os.path.join(tiles, *served.split("/")), description, gzip=True)
        self.server = FakeServer(self.root, self.work, tiles=tiles)
        profile = device_profile(self.scan_fixture)
        profile["Answers"]["watch-companion"] = True
        profile["Answers"]["DeviceClass"] = "Phone"
        self.start(profile, {"WifiTilesServerUrl": "https://127.0.0.1:%d/1/v1" % self.server.port,
                             "FileDownloadTrustedCertificates": os.path.join(self.server.certificates, "ca.pem")})
        self.assertIsNotNone(self.client.next("location", 30), self.diagnostics())
        # The 7 x 7 tiles around the fix are asked for; the one served is downloaded and imported.
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and "/" + served not in self.server.gets():
            time.sleep(0.2)
        self.assertIn("/" + served, self.server.gets(), self.diagnostics())
        self.daemon.wait_for_line("@TileList, wifi, add, llsw, <private>, <private>, download", timeout=20)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
