"""Cell positioning in the real daemon: on a watch with a cellular radio the simulated cell monitor plays a
cell script, and a location client that asks for a coarse fix receives the serving cell's position, from
the local cell location database or from the fake location server."""
import json
import os
import plistlib
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVER = os.path.join(SOURCE, "Tools", "fake-location-server", "fake_location_server.py")
FIXTURE = os.path.join(SOURCE, "Tools", "fake-location-server", "fixture.json")
PROFILE = "etc/vantaged/device.plist"
POLICY = "etc/vantaged/entitlements.plist"
CACHE_DATABASE = "var/root/Library/Caches/vantaged/cache_encryptedB.db"

# A watch with a cellular radio (hardware 52); the daemon's simulated platform stays what it is.
CELLULAR_WATCH = "VXWatch52,1"
# The fixture's LTE cell (its "id" is MCC, MNC, cell identity, TAC) and its position there.
SERVER_CELL = "LTE,S,310,260,4001,98765"
SERVER_POSITION = (37.3290, -122.0290, 800.0)
# A cell the server does not know, with a position of our own in the local table.
LOCAL_CELL = (310, 410, 11012, 51731)
LOCAL_POSITION = (47.3769, 8.5417, 1500.0)
ABSOLUTE_EPOCH = 978307200.0
CELL_FIX = 6  # the location type of a cell's own position


def network_queries_for_cells_exist():
    """The cell provider asks the server through the network location provider's query entry point."""
    silo = os.path.join(SOURCE, "Daemon", "Positioning", "Network", "QJNetworkLocationProvider.silo")
    with open(silo) as f:
        return "syncgetQueryLocationsForCellsWifisUseCache" in f.read()


class FakeLocationServer:
    def __init__(self, root):
        certificates = os.path.join(root, "etc", "fake-location-server")
        subprocess.run([sys.executable, SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL)
        self.ca = os.path.join(certificates, "ca.pem")
        self.journal = os.path.join(root, "fake-location-server.journal")
        self.proc = subprocess.Popen([sys.executable, SERVER, "--certificates", certificates, "--fixture",
                                      FIXTURE, "--journal", self.journal, "--lifeline"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port "):
            raise AssertionError(f"the fake location server did not start: {line!r}")
        self.url = "https://127.0.0.1:%d/qjls/wloc" % int(line.split()[1])

    def requests(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def write_file(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def decode_fix(message):
    """(latitude, longitude, horizontal accuracy, type) of the first location of a location message."""
    data = message.payload().get("Locations")
    if not isinstance(data, bytes) or len(data) < 100:
        raise AssertionError(f"no location in {message.payload()!r}")
    _suitability, latitude, longitude, accuracy = struct.unpack_from("<iddd", data, 0)
    (kind,) = struct.unpack_from("<i", data, 96)
    return latitude, longitude, accuracy, kind


class CellLocationTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.server = FakeLocationServer(self.root)
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()  # removes the root
        self.server.close()

    def files(self, script):
        return {
            PROFILE: {"DeviceTypes": [CELLULAR_WATCH],
                      "Telephony": {"CellScript": script, "CellScriptRepeats": False}},
            # The test's interpreter is preauthorized, so its request needs no prompt.
            POLICY: {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                "Entitlements": {"com.veltrix.vantaged.preauthorized": True}}]},
            PREFERENCES: {"LocationServicesEnabledIn8.0": True,
                          "VeltrixLocationServer": self.server.url,
                          "VeltrixLocationServerTrustedCertificates": self.server.ca},
        }

    def start(self, script_text):
        script = write_file(self.root, "etc/vantaged/cells.txt", script_text)
        self.daemon = Daemon(root=self.root, files=self.files(script))
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        return self.daemon

    def receive_fix(self, daemon):
        """Subscribes a coarse location client and returns the first fix it receives."""
        daemon.wait_for_line("Removing entry for bundle path")
        with Connection(root=daemon.root, timeout=30.0) as client:
            client.send("LocationManager/kQJConnectionMessageRegistration",
                        {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            daemon.wait_for_line("QJDaemonClient registered")
            client.send("kQJConnectionMessageLocation",
                        {"kQJConnectionMessageSubscribeKey": True,
                         "kQJConnectionMessageDesiredAccuracyKey": 3000.0})
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline:
                message = client.receive()
                self.assertIsNotNone(message, "the daemon closed the connection:\n" + "\n".join(daemon.lines))
                if message.name == "kQJConnectionMessageLocation":
                    return decode_fix(message)
            self.fail("no fix; logged:\n" + "\n".join(daemon.lines))

    def test_a_client_receives_the_fix_of_a_serving_cell_the_local_database_knows(self):
        # A first run makes the cell provider's tables; the position goes in while the daemon is down.
        daemon = self.start("0 1 -\n")
        daemon.wait_for_line("@QjxCell, supported, 1")
        daemon.wait_for_line("CellLoc, Location Provider UnifiedCell set to")
        daemon.signal(signal.SIGTERM)
        daemon.wait()
        daemon.proc.stdout.close()
        self.daemon = None
        database = sqlite3.connect(os.path.join(self.root, CACHE_DATABASE))
        with database:
            mcc, mnc, tac, ci = LOCAL_CELL
            latitude, longitude, accuracy = LOCAL_POSITION
            database.execute(
                "INSERT INTO LteCellLocationLocal (MCC, MNC, TAC, CI, UARFCN, PID, Timestamp, Latitude, "
                "Longitude, HorizontalAccuracy, Altitude, VerticalAccuracy, Speed, Course, Confidence) "
                "VALUES (?, ?, ?, ?, -1, -1, ?, ?, ?, ?, 0, -1, -1, -1, 50)",
                (mcc, mnc, tac, ci, time.time() - ABSOLUTE_EPOCH, latitude, longitude, accuracy))
        database.close()

        daemon = self.start("0 1 LTE,S,%d,%d,%d,%d\n" % LOCAL_CELL)
        latitude, longitude, accuracy, kind = self.receive_fix(daemon)
        self.assertAlmostEqual(latitude, LOCAL_POSITION[0], places=5)
        self.assertAlmostEqual(longitude, LOCAL_POSITION[1], places=5)
        self.assertAlmostEqual(accuracy, LOCAL_POSITION[2], places=0)
        self.assertEqual(kind, CELL_FIX)
        daemon.wait_for_line("@QjxCell, Fix, 1")
        self.assertIsNone(daemon.proc.poll())

    @unittest.skipUnless(network_queries_for_cells_exist(),
                         "the network location provider has no query entry point for other services yet")
    def test_a_client_receives_the_fix_of_a_serving_cell_the_location_server_knows(self):
        daemon = self.start("0 1 %s\n" % SERVER_CELL)
        latitude, longitude, accuracy, kind = self.receive_fix(daemon)
        self.assertAlmostEqual(latitude, SERVER_POSITION[0], places=4)
        self.assertAlmostEqual(longitude, SERVER_POSITION[1], places=4)
        self.assertGreater(accuracy, 0)
        self.assertEqual(kind, CELL_FIX)
        self.assertTrue(self.server.requests(), "the fix came without a server query")
        self.assertIsNone(daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
