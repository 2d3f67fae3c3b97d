"""Cell tiles in the real daemon: a device with a cellular radio plays a cell script the fake location server
does not know; the fake server holds tilegen tiles. The coarse tile of the cell's family comes first and gives
the cell's location area (a fix of type 7); that fix asks for the GSM tiles around it, and once the tile
holding the cell has downloaded the client receives the cell's own position (type 6)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_cell_location import FakeLocationServer, decode_fix, write_file
from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVER = os.path.join(SOURCE, "Tools", "fake-location-server", "fake_location_server.py")
FIXTURE = os.path.join(SOURCE, "Tools", "fake-location-server", "fixture.json")
TILEGEN = os.path.join(SOURCE, "Tools", "tilegen", "tilegen")
PROFILE = "etc/vantaged/device.plist"
POLICY = "etc/vantaged/entitlements.plist"

# Hardware with a cellular radio playing the paired phone: tiles download whenever Wi-Fi is there.
CELLULAR_DEVICE = "VXWatch52,1"
MCC, MNC, LAC, CI = 310, 410, 7001, 12345
SEC_KEY = (MCC << 16) | MNC
# The location area at this sub-cell of the world tile, 2 km; the cell at this sub-cell of its GSM tile, 1 km.
AREA = (50016, 34323, 2)
CELL = (45000, 17000, 1)
COARSE_PATH = "6/v1/0/0/0000000_0000000.gz"
GSM_PATH = "3/v1/136/188/1360000_1880000_%016X.gz" % SEC_KEY
CELL_FIX, AREA_FIX = 6, 7


def area_centre():
    sub_y, sub_x, _ = AREA
    return -90 + (sub_y + 0.5) * 180 / 65536, -180 + (sub_x + 0.5) * 360 / 65536


def cell_centre():
    sub_y, sub_x, _ = CELL
    return 46 + (sub_y + 0.5) * 2 / 65536, 8 + (sub_x + 0.5) * 2 / 65536


class FakeTileServer(FakeLocationServer):
    """The fake location server with a tiles directory."""

    def __init__(self, root, tiles):
        certificates = os.path.join(root, "etc", "fake-location-server")
        subprocess.run([sys.executable, SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL)
        self.ca = os.path.join(certificates, "ca.pem")
        self.journal = os.path.join(root, "fake-location-server.journal")
        self.proc = subprocess.Popen([sys.executable, SERVER, "--certificates", certificates, "--fixture", FIXTURE,
                                      "--journal", self.journal, "--tiles", tiles, "--lifeline"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port "):
            raise AssertionError(f"the fake location server did not start: {line!r}")
        self.port = int(line.split()[1])
        self.url = "https://127.0.0.1:%d/qjls/wloc" % self.port

    def gets(self):
        return [entry["path"] for entry in self.requests() if entry.get("method") == "GET"]


def make_tile(tiles, path, description):
    target = os.path.join(tiles, *path.split("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    subprocess.run([sys.executable, TILEGEN, "make", "-", target, "--gzip"], input=json.dumps(description),
                   text=True, check=True)


class CellTilesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vantaged-celltiles-it-")
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.tiles = os.path.join(self.work, "tiles")
        self.daemon = self.server = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()
        if self.server:
            self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, with_cell_tile):
        generated = int(time.time())
        make_tile(self.tiles, COARSE_PATH, {"kind": "keylatlon", "cell": "coarse", "version": 381, "y": 0, "x": 0,
                                            "generationTime": generated, "expirationAge": 1209600,
                                            "entries": [[MCC, MNC, LAC] + list(AREA)]})
        if with_cell_tile:
            make_tile(self.tiles, GSM_PATH, {"kind": "keylatlon", "cell": "gsm", "version": 381, "y": 1360000,
                                             "x": 1880000, "secKey": SEC_KEY, "generationTime": generated,
                                             "expirationAge": 1209600, "entries": [[LAC, CI] + list(CELL)]})
        self.server = FakeTileServer(self.root, self.tiles)  # its authority below the daemon's root
        # The serving cell, reported again every two seconds (with and without a neighbour, so each report
        # is news to the cell provider).
        lines = []
        for step in range(30):
            cells = "GSM,S,%d,%d,%d,%d" % (MCC, MNC, LAC, CI)
            if step % 2:
                cells += " GSM,N,%d,%d,%d,%d" % (MCC, MNC, LAC, CI + 1)
            lines.append("%d 1 %s" % (2 * step, cells))
        script = write_file(self.root, "etc/vantaged/cells.txt", "\n".join(lines) + "\n")
        files = {
            PROFILE: {"DeviceTypes": [CELLULAR_DEVICE], "Answers": {"watch-companion": True},
                      "Telephony": {"CellScript": script, "CellScriptRepeats": False}},
            POLICY: {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                "Entitlements": {"com.veltrix.vantaged.preauthorized": True}}]},
            PREFERENCES: {"LocationServicesEnabledIn8.0": True,
                          "VeltrixLocationServer": self.server.url,
                          "VeltrixLocationServerTrustedCertificates": self.server.ca,
                          "CellTilesActive": True,
                          "CellTilesServerUrl": "https://127.0.0.1:%d" % self.server.port,
                          "FileDownloadTrustedCertificates": self.server.ca},
        }
        self.daemon = Daemon(root=self.root, files=files)
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        return self.daemon

    def fixes(self, wanted, at=None, timeout=60):
        """Subscribes a coarse location client; returns the first fix of the wanted type (at that position,
        when given: the location controller may smooth the step from the area's fix to the cell's)."""
        daemon = self.daemon
        daemon.wait_for_line("Removing entry for bundle path")
        seen = []
        with Connection(root=daemon.root, timeout=30.0) as client:
            client.send("LocationManager/kQJConnectionMessageRegistration",
                        {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            daemon.wait_for_line("QJDaemonClient registered")
            client.send("kQJConnectionMessageLocation",
                        {"kQJConnectionMessageSubscribeKey": True,
                         "kQJConnectionMessageDesiredAccuracyKey": 3000.0})
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    message = client.receive()
                except TimeoutError:
                    break
                self.assertIsNotNone(message, "the daemon closed the connection")
                if message.name != "kQJConnectionMessageLocation":
                    continue
                fix = decode_fix(message)
                seen.append(fix)
                if fix[3] == wanted and (at is None or (abs(fix[0] - at[0]) < 1e-5 and abs(fix[1] - at[1]) < 1e-5)):
                    return fix
        self.fail("no fix of type %d among %s; tiles asked %s\n%s" % (
            wanted, seen[-5:], self.server.gets(),
            "\n".join((daemon.lines_with("Tile") + daemon.lines_with("CellLoc"))[-60:])))

    def test_a_downloaded_gsm_tile_gives_the_cells_own_position(self):
        self.start(with_cell_tile=True)
        expected = cell_centre()
        _, _, accuracy, _ = self.fixes(CELL_FIX, at=expected)
        self.assertAlmostEqual(accuracy, CELL[2] * 1000.0, places=3)
        self.assertIn("/" + GSM_PATH, self.server.gets())
        self.assertIsNone(self.daemon.proc.poll())

    def test_with_only_the_coarse_tile_the_fix_is_the_location_area(self):
        self.start(with_cell_tile=False)
        _, _, accuracy, _ = self.fixes(AREA_FIX, at=area_centre())
        self.assertAlmostEqual(accuracy, AREA[2] * 1000.0, places=3)
        self.assertIn("/" + COARSE_PATH, self.server.gets())
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
