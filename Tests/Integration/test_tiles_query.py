"""The tiles query service of the real daemon: an app tile made by tilegen is served by the fake location
server; an entitled client asks for the apps around a point, the daemon downloads the tile (the server's
journal shows /1/143441/v1/...) and answers with the tile's app. While "AppSage" (a system service's
bundle, authorized unless the user says otherwise) is denied the answer is "rc.not_authorized"; a client
without the entitlement is not served.

The download is HTTPS with verification on: the daemon trusts the fake server's own test authority
through "FileDownloadTrustedCertificates", a file below its root."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_wifi_location_end_to_end import FAKE_SERVER, SERVER_FIXTURE
from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
TILEGEN = os.path.join(REPOSITORY, "Tools", "tilegen", "tilegen")
BUNDLES = os.path.join(REPOSITORY, "Resources", "LocationBundles")
ENTITLEMENTS = "etc/vantaged/entitlements.plist"
SERVICE = "com.veltrix.vantaged.QJTilesManagerClient"
SYNCHRONOUS = "com.veltrix.vantaged.synchronous"
# The app tile at (46, 7): one app (4242, rated 100) in cell (500, 500) of its 1000 x 1000 cells.
CORNER = (46.0, 7.0)
# Tile indexes are 1e-4 degree from (-90, -180); the server path adds the store front (none: 143441).
SERVER_PATH = "1/143441/v1/136/187/1360000_1870000.gz"
POINT = (CORNER[0] + 500.5 * 0.0005, CORNER[1] + 500.5 * 0.0005)
QUERY = {"requestType": "requestType.query", "dataType": "dataType.apps_availability",
         "lat": POINT[0], "lon": POINT[1], "radius": 100.0}

STRANGER = """
import sys
sys.path.insert(0, %r)
from vantaged_client import Connection
with Connection(service=%r, root=%r) as c:
    try:
        reply = c.request("request", {"requestType": "requestType.query", "dataType": "dataType.apps_availability"})
    except OSError:
        reply = None
    print("served" if reply is not None else "refused")
"""


class TilesQueryTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vantaged-tiles-it-")
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.daemon = self.server = None
        # The daemon's own location bundles, where the system puts them.
        shutil.copytree(BUNDLES, os.path.join(self.root, "System", "Library", "LocationBundles"))
        tile = os.path.join(self.work, "tiles", *SERVER_PATH.split("/"))
        os.makedirs(os.path.dirname(tile))
        description = {"kind": "app", "version": 381, "y": 1360000, "x": 1870000, "corner": list(CORNER),
                       "delta": [0.5, 0.5], "entries": [[500, 500, 4242, 8, 1, 2, 1]]}
        subprocess.run([sys.executable, TILEGEN, "make", "-", tile, "--gzip"], input=json.dumps(description),
                       text=True, check=True)
        certificates = os.path.join(self.root, "certificates")
        subprocess.run([sys.executable, FAKE_SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.journal = os.path.join(self.work, "journal.jsonl")
        self.server = subprocess.Popen([sys.executable, FAKE_SERVER, "--certificates", certificates, "--fixture",
                                        SERVER_FIXTURE, "--journal", self.journal, "--tiles",
                                        os.path.join(self.work, "tiles"), "--lifeline"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.server.stdout.readline().split()[1])
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {SERVICE: True, "com.veltrix.vantaged.authorizeapplications": True}}]}
        self.daemon = Daemon(root=self.root, files={
            # No fix of the simulated device's own. The routine bundle's passive client has the location
            # controller listen to the providers, so the default fix would reach the tiles service, which
            # checks the apps available around the watch for "AppSage" and downloads their tiles: the
            # service's own work, not the refused client's, which is what is checked here.
            PREFERENCES: {"LocationServicesEnabledIn8.0": True, "EnableTilesManagerServer": True,
                          "SimulatedLocationAccuracy": 0,
                          "AppTilesActive": True, "AppTilesServerUrl": "https://127.0.0.1:%d/" % port,
                          "FileDownloadTrustedCertificates": os.path.join(certificates, "ca.pem")},
            ENTITLEMENTS: policy})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("TILE_SER: posting, QJTILES_MANAGER_SHARED_NOTIFICATION_CLIENTS_RECONNECT")

    def tearDown(self):
        if self.daemon:
            self.daemon.close()
        if self.server:
            self.server.stdin.close()
            self.server.wait(10)
            self.server.stdout.close()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def gets(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [entry["path"] for entry in map(json.loads, f) if entry.get("method") == "GET"]

    def set_app_sage(self, authorized):
        bundle = os.path.realpath(os.path.join(self.root, "System", "Library", "LocationBundles", "AppSage.bundle"))
        # The service logs the state at start-up too: the one this change brings is a line more.
        told = "TILE_SER: onAppAvailabilityAuthorized, %d" % (3 if authorized else 2)
        before = len(self.daemon.lines_with(told))
        with Connection(service=SYNCHRONOUS, root=self.root) as c:
            reply = c.request("setAuthorizationStatus:forBundleID:orBundlePath:replyBlock:",
                              {"authorized": authorized, "bundlePath": bundle})
        self.assertIsNotNone(reply)
        self.assertNotIn("Error", reply.payload() or {}, reply.payload())
        self.daemon.wait_for_count(told, before + 1)

    def apps_around_the_point(self, connection, deadline):
        """The details of the first app result that lists the app (queries again after a timeout)."""
        seen = []
        while time.monotonic() < deadline:
            reply = connection.request("request", QUERY)
            self.assertIsNotNone(reply)
            answer = reply.payload()
            if answer["rc"] == "rc.not_authorized" and not seen:
                # The authorization logged may be the start-up's look at it, the change still on its way.
                time.sleep(0.2)
                continue
            self.assertEqual(answer["rc"], "rc.ok", answer)
            self.assertEqual(answer["details"], "Query specified lat/lon.")
            self.assertEqual(answer["timestamp"], 0)
            while True:
                message = connection.receive()
                self.assertIsNotNone(message, "the service closed the connection")
                if message.name == "appsForArea":
                    break
            details = message.payload()["details"]
            seen.append(details)
            if details.startswith("Found 1 App(s)"):
                return details
            time.sleep(0.5)
        self.fail("no app result listing the app: %s, asked %s\n%s" % (
            seen[-3:], self.gets(), "\n".join(self.daemon.lines_with("TILE")[-40:])))

    def test_an_entitled_client_gets_the_apps_of_a_downloaded_tile_once_app_sage_is_authorized(self):
        # A system service's bundle starts authorized: the user takes it back first.
        self.set_app_sage(False)
        with Connection(service=SERVICE, root=self.root, timeout=20) as c:
            refused = c.request("request", QUERY)
            self.assertEqual(refused.payload()["rc"], "rc.not_authorized")
            self.assertEqual(c.request("request", {"notificationType": "notification.app.availability.changed",
                                                   "requestType": "requestType.register"}).payload()["rc"], "rc.ok")
            self.set_app_sage(True)
            details = self.apps_around_the_point(c, time.monotonic() + 60)
        self.assertEqual(details, "Found 1 App(s),4242,100,80,1,2")
        self.assertIn("/" + SERVER_PATH, self.gets())

    def test_a_client_without_the_entitlement_is_not_served(self):
        stranger = os.path.join(self.work, "python3-stranger")
        shutil.copy2(os.path.realpath(sys.executable), stranger)
        result = subprocess.run([stranger, "-c", STRANGER % (HERE, SERVICE, self.root)], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.stdout.strip(), "refused", result.stderr)
        self.daemon.wait_for_line("TILE_SER: peer not entitled to the tiles query service")
        self.assertEqual(self.gets(), [])


if __name__ == "__main__":
    unittest.main()
