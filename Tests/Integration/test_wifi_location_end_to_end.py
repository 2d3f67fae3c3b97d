"""A Wi-Fi fix end to end: the real daemon on a device whose only location provider is Wi-Fi.

The simulated Wi-Fi manager plays a scan fixture whose access points the fake location server knows; the
location client tool subscribes and receives a Wi-Fi fix placed among those access points. The next
scans of the same access points are answered from the Wi-Fi location database without another server
query. With the server unreachable and nothing stored, the client hears that no location is available."""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_location_end_to_end import Client
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
FAKE_SERVER = os.path.join(REPOSITORY, "Tools", "fake-location-server", "fake_location_server.py")
SERVER_FIXTURE = os.path.join(REPOSITORY, "Tools", "fake-location-server", "fixture.json")
DEVICE = "etc/vantaged/device.plist"
# Cell, Wi-Fi and the others of the simulated device, without the simulated provider (1 << 13).
WIFI_ONLY_PROVIDERS = 0x106
WIFI_TYPE = 4


def known_access_points():
    with open(SERVER_FIXTURE) as f:
        return json.load(f)["accessPoints"]


def device_profile(scan_fixture):
    return {
        "DeviceTypes": ["VXSim1,1"],
        "HardwareModel": "VXSim1,1",
        "Answers": {"IsSimulator": True, "DeviceClass": "Watch", "HWModelStr": "VX-SIM",
                    "UniqueDeviceID": "00000000-0000-0000-0000-5155D0000001", "InternalBuild": False,
                    "CobaltCapability": False, "gas-gauge-battery": True, "watch-companion": False,
                    "WLANBkgScanCache": 0, "LocationProviders": WIFI_ONLY_PROVIDERS},
        "SystemVersion": {"ProductName": "Veltrix OS", "ProductVersion": "1.0", "ProductBuildVersion": "1A100"},
        "WiFi": {"ScanFixture": scan_fixture, "Present": True, "Powered": True, "ScanFixtureRepeats": True},
    }


def metres_between(lat1, lon1, lat2, lon2):
    north = (lat2 - lat1) * 111132.0
    east = (lon2 - lon1) * 111320.0 * math.cos(math.radians(lat1))
    return math.hypot(north, east)


class FakeServer:
    def __init__(self, root, work):
        self.certificates = os.path.join(root, "certificates")
        subprocess.run([sys.executable, FAKE_SERVER, "--make-certificates", self.certificates], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.journal = os.path.join(work, "journal.jsonl")
        self.proc = subprocess.Popen([sys.executable, FAKE_SERVER, "--certificates", self.certificates,
                                      "--fixture", SERVER_FIXTURE, "--journal", self.journal, "--lifeline"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.port = int(line[1])
        self.url = "https://127.0.0.1:%d/qjls/wloc" % self.port

    def requests(self):
        if not os.path.exists(self.journal):
            return 0
        with open(self.journal) as f:
            return sum(1 for _ in f)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class WifiLocationEndToEndTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.agent_binary = agent_binary
        self.work = tempfile.mkdtemp(prefix="vantaged-wifi-it-")
        # The daemon trusts only certificate files below its root: the server's live there.
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.server = self.daemon = self.agent = self.client = None
        self.access_points = known_access_points()
        # Every 3 s a scan of the three access points the server knows.
        aps = " ".join("%s,AP%d,%d,%d,0.2" % (mac, i, -50 - 8 * i, ap.get("channel", 6))
                       for i, (mac, ap) in enumerate(self.access_points.items()))
        self.scan_fixture = os.path.join(self.work, "scans.txt")
        with open(self.scan_fixture, "w") as f:
            for offset in (1, 4, 7):
                f.write("%d %s\n" % (offset, aps))

    def start(self, server_url, certificates):
        # No simulated default fix: the providers publish what they compute.
        preferences = {"LocationServicesEnabledIn8.0": True, "VeltrixLocationServer": server_url,
                       "SimulatedLocationAccuracy": 0}
        if certificates:
            preferences["VeltrixLocationServerTrustedCertificates"] = os.path.join(certificates, "ca.pem")
        self.daemon = Daemon(files={PREFERENCES: preferences, DEVICE: device_profile(self.scan_fixture)},
                             root=self.root)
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
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)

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

    def diagnostics(self):
        tags = ("PxrFlow, query, made", "NETWORK", "@WifiVuv, dbadd", "refused", "@QjxWifi", "pxrNotify", "Error",
                "Fault")
        flow = [line for line in self.daemon.lines if any(tag in line for tag in tags)]
        return "%s\n%s" % (self.client.seen, "\n".join(flow[-60:]))

    def test_a_scan_of_known_access_points_becomes_a_wifi_fix_and_the_next_comes_from_the_database(self):
        self.server = FakeServer(self.root, self.work)
        self.start(self.server.url, self.server.certificates)

        first = self.client.next("location", 20)
        self.assertIsNotNone(first, self.diagnostics())
        (fix,) = first["records"]
        self.assertEqual(fix["type"], WIFI_TYPE)
        self.assertGreater(fix["horizontalAccuracy"], 0)
        # Within the fix's own accuracy of some access point the server placed (and of their middle).
        lats = [ap["lat"] for ap in self.access_points.values()]
        lons = [ap["lon"] for ap in self.access_points.values()]
        middle = (sum(lats) / len(lats), sum(lons) / len(lons))
        self.assertLess(metres_between(fix["latitude"], fix["longitude"], *middle),
                        max(fix["horizontalAccuracy"], 100), fix)
        asked = self.server.requests()
        self.assertGreaterEqual(asked, 1, "the access points were asked of the server")

        # The fixture's later scans see the same access points: answered from the database.
        second = self.client.next("location", 20)
        self.assertIsNotNone(second, self.diagnostics())
        (again,) = second["records"]
        self.assertEqual(again["type"], WIFI_TYPE)
        self.assertLess(metres_between(again["latitude"], again["longitude"], *middle),
                        max(again["horizontalAccuracy"], 100), again)
        self.assertEqual(self.server.requests(), asked, "no further server query")

    def test_without_a_server_and_without_stored_answers_the_client_hears_location_unavailable(self):
        self.start("https://127.0.0.1:1/qjls/wloc", None)
        deadline = time.monotonic() + 30
        heard = None
        while time.monotonic() < deadline:
            event = self.client.next("message", deadline - time.monotonic())
            if event is None:
                break
            if event["name"] == "kQJConnectionMessageLocationUnavailable":
                heard = event
                break
        self.assertIsNotNone(heard, self.diagnostics())
        self.assertFalse(any(e["event"] == "location" for e in self.client.seen), self.client.seen)


if __name__ == "__main__":
    unittest.main()
