"""Tile sync between two daemons over the companion link, under one pairing key: the phone's manifest of
the Wi-Fi tile it side-loaded reaches the watch, the watch asks for the tile it lacks and receives it,
and the watch's client then gets a Wi-Fi fix from a scan of that tile's access points without a query
to the location server."""
import os
import shutil
import subprocess
import tempfile
import unittest

from test_location_end_to_end import Client
from test_wifi_location_end_to_end import device_profile, known_access_points
from test_wifi_tiles import DEVICE, TILES_DIR, WIFI_TYPE, FakeServer, make_tile, wifi_tile
from vantaged_harness import PREFERENCES, Daemon

KEY = "5a" * 32


class TileSyncTest(unittest.TestCase):
    def setUp(self):
        self.agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        self.pairsync_phone = os.environ.get("PAIRSYNC_PHONE_BINARY")
        if not self.agent_binary or not self.pairsync_phone:
            self.skipTest("VANTAGED_PROMPT_BINARY or PAIRSYNC_PHONE_BINARY is not set")
        self.work = tempfile.mkdtemp(prefix="vantaged-tilesync-it-")
        self.watch_root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.phone_root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.server = self.watch = self.phone = self.agent = self.client = None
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
        for daemon in (self.phone, self.watch):
            if daemon:
                daemon.close()
        if self.server:
            self.server.close()
        for path in (self.work, self.watch_root, self.phone_root):
            shutil.rmtree(path, ignore_errors=True)

    def provision(self, root):
        subprocess.run([self.pairsync_phone, "provision", root, KEY], check=True, timeout=30)

    def start_watch(self):
        self.provision(self.watch_root)
        preferences = {"LocationServicesEnabledIn8.0": True, "VeltrixLocationServer": self.server.url,
                       "VeltrixLocationServerTrustedCertificates": os.path.join(self.server.certificates, "ca.pem"),
                       "SimulatedLocationAccuracy": 0}
        self.watch = Daemon(files={PREFERENCES: preferences, DEVICE: device_profile(self.scan_fixture)},
                            root=self.watch_root)
        self.watch.wait_until_running()
        self.watch.wait_for_line("#Companion playing the watch, listening for the phone")
        self.watch.wait_for_line("prompt agent socket at")
        env = dict(os.environ, VANTAGED_ROOT=self.watch.root)
        self.agent = subprocess.Popen([self.agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.watch.wait_for_line("prompt agent connected")

    def start_phone(self, description):
        self.provision(self.phone_root)
        make_tile(os.path.join(self.phone_root, TILES_DIR, "t00000001"), description)
        profile = device_profile(os.path.join(self.work, "no-scans.txt"))
        profile["Answers"].update({"watch-companion": True, "DeviceClass": "Phone",
                                   "CompanionLinkWatchRoot": self.watch_root})
        profile["WiFi"] = {"Present": False}
        self.phone = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}, DEVICE: profile},
                            root=self.phone_root)
        self.phone.wait_until_running()

    def diagnostics(self):
        tags = ("@Gts", "#companionsync", "#pairsync", "#Companion", "@TileList", "WIFITILE", "Fault", "Error")
        lines = []
        for name, daemon in (("phone", self.phone), ("watch", self.watch)):
            if daemon:
                lines += ["%s: %s" % (name, line) for line in daemon.lines if any(t in line for t in tags)][-60:]
        return "%s\n%s" % (self.client.seen[-5:] if self.client else "", "\n".join(lines))

    def test_the_watch_receives_the_tile_it_lacks_and_places_a_scan_from_it(self):
        self.server = FakeServer(self.watch_root, self.work)
        _, _, description = wifi_tile(self.access_points)
        self.start_watch()
        self.start_phone(description)
        try:
            self.phone.wait_for_line("@GtsManif, CompTx, 1", timeout=40)
            self.watch.wait_for_line("@GtsManif, WrsTx, 1", timeout=20)
            self.phone.wait_for_line("@GtsComp, add", timeout=20)
            self.watch.wait_for_line("@TileList, wifi, add", timeout=20)
        except AssertionError as failure:
            raise AssertionError("%s\n%s" % (failure, self.diagnostics())) from None
        self.client = Client(self.watch.root, distance_filter=-1)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        event = self.client.next("location", 40)
        self.assertIsNotNone(event, self.diagnostics())
        (fix,) = event["records"]
        self.assertEqual(fix["type"], WIFI_TYPE, fix)
        self.assertEqual(self.server.requests(), 0, "no access point was asked of the server")
        # Nothing the phone sent stays in the watch's tiles directory: the tile was imported.
        self.assertEqual([name for name in os.listdir(os.path.join(self.watch_root, TILES_DIR))
                          if name.startswith("t")], [])


if __name__ == "__main__":
    unittest.main()
