"""Outdoor matching and line of sight end to end: the real daemon on the baseband watch profile
(Resources/Device/WatchBaseband.plist, hardware 52: a GNSS receiver variant, the position-service manager over
the simulated modem), with both forced by their settings ("GpsForceSupportOutdoorMatching",
"GpsForcePlosSupport", "GpsForceOutdoorMatching", "GpsForcePlos").

The modem plays the profile's fix script with its fixes moved into the fixture town's tall building 902
(Tools/mapdata/town.json, 25.5 m high), 4 m inside its west wall, and asks for predicted orbits (an event
report's XTRA request, TLV 0x14) before the first fix. The daemon's store holds a predicted-orbit file (XTRA,
version 2) of an earlier download, whose GPS almanacs are made here for the hour of the run: the GNSS
controller pushes it, the position-service manager injects it and announces it (notification 29, "XTRA
injected"), and the outdoor engine takes its almanacs. A client allowing map correction then gets the fixes
with their accuracy raised from 5 m to the 25 m that a fix among tall buildings has at least (one tall
building is such a neighbourhood with "ObmMinBuildingsForUncBump" 0), and the modem's journal (the profile's
"Journal") holds a line-of-sight request (0x0081) with one probability per almanac satellite above 15 degrees
at the town, which an independent orbit model (Platform/NavMath/Tests/orbit_reference.py) computes here."""
import importlib.util
import json
import math
import os
import plistlib
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from test_baseband_gnss_end_to_end import FIX_TLV, GPS_TYPE, PROFILE
from test_location_end_to_end import Client
from test_wifi_location_end_to_end import FAKE_SERVER
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
DEVICE = "etc/vantaged/device.plist"
STORE = "var/root/Library/Caches/vantaged"  # the daemon's mutable store, where the XTRA file is kept
XTRA_NAME = "town-xtra.bin"
JOURNAL = "var/run/vantaged-sim/modem-requests.txt"
SET_DEFAULT_TRACKING_SESSION = 42
PLOS_REQUEST = "0x0081"
# Inside building 902 (46.6043 to 46.6048 N, 6.7060 to 6.7066 E), 4 m east of its west wall.
INSIDE_LATITUDE, INSIDE_LONGITUDE = 46.60440, 6.70605
STEP_NORTH = 0.00002  # degrees a fix, about 2 m
ALTITUDE = 0.0  # m above the ellipsoid, as the script's fixes say
MASK, MARGIN = 15.0, 3.0  # degrees; satellites nearer the mask than the margin during the run are left out
RUN = 900  # s during which the almanacs' satellites keep their side of the mask
GPS_EPOCH_UNIX, LEAP_SECONDS = 315964800, 18
XTRA_PI = 3.1415926535898  # the parser's pi


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


orbits = load("orbit_reference", os.path.join(REPOSITORY, "Platform", "NavMath", "Tests", "orbit_reference.py"))
fake_server = load("fake_location_server", FAKE_SERVER)


def ecef(latitude, longitude, height):
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    lat, lon = math.radians(latitude), math.radians(longitude)
    n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
    return ((n + height) * math.cos(lat) * math.cos(lon), (n + height) * math.cos(lat) * math.sin(lon),
            (n * (1 - e2) + height) * math.sin(lat))


class Sky:
    """A GPS-like constellation (6 planes of 4) as almanacs of the current week, and which of its satellites
    stay clearly above or below the mask at the town for the run."""

    def __init__(self, now):
        gps = now - GPS_EPOCH_UNIX + LEAP_SECONDS
        self.week = int(gps // 604800)
        self.toa = int((gps - self.week * 604800) // 4096)  # in units of 4096 s
        self.almanacs = []
        for plane in range(6):
            for slot in range(4):
                semicircles = lambda v: int(round(((v + 1) % 2 - 1) * 2 ** 23))  # into [-1, 1)
                self.almanacs.append(dict(prn=plane * 4 + slot + 1, ecc=8000, deltai=2913, omegadot=-2600,
                                          sqrtA=10554573, omega0=semicircles(-1 + plane / 3),
                                          omega=0, m0=semicircles(slot / 2 + plane / 12)))
        receiver = ecef(INSIDE_LATITUDE, INSIDE_LONGITUDE, ALTITUDE)
        self.above, self.below = set(), set()
        for a in self.almanacs:
            elevations = [self.elevation(a, now + t, receiver) for t in range(0, RUN + 1, 30)]
            if min(elevations) > MASK + MARGIN:
                self.above.add(a["prn"])
            elif max(elevations) < MASK - MARGIN:
                self.below.add(a["prn"])
        # The undecided ones are not in the file.
        self.almanacs = [a for a in self.almanacs if a["prn"] in self.above | self.below]

    def elevation(self, a, unix, receiver):
        gps = unix - GPS_EPOCH_UNIX + LEAP_SECONDS
        week = int(gps // 604800)
        scaled = lambda raw, power: raw * XTRA_PI * 2.0 ** power
        position = orbits.gps(week, gps - week * 604800, self.week, self.toa * 4096.0, scaled(a["m0"], -23),
                              a["ecc"] * 2.0 ** -21, a["sqrtA"] * 2.0 ** -11, scaled(a["omega0"], -23),
                              scaled(a["deltai"], -19), scaled(a["omega"], -23), scaled(a["omegadot"], -38))
        return orbits.elaz(*receiver, *position)[0]

    def xtra_file(self):
        """A version-2 little-endian XTRA file of 12000 bytes: header, the GPS almanac block, padding, and
        its checksum."""
        ms = self.toa * 4096 * 1000
        header = bytes([0, 54]) + struct.pack("<IBIIHIHIBBBHIBB", 1, 2, 0, 12000, self.week, ms, self.week, ms,
                                              6, 7, 1, self.week, ms, 4, 5) + bytes(16)
        entries = b"".join(struct.pack("<BBHBhhIiiihhH", a["prn"], 0, a["ecc"], self.toa, a["deltai"],
                                       a["omegadot"], a["sqrtA"], a["omega0"], a["omega"], a["m0"], 0, 0,
                                       self.week) for a in self.almanacs)
        body = header + struct.pack("<BHB", 3, 1 + len(entries), len(self.almanacs)) + entries
        body += struct.pack("<BH", 9, 12000 - len(body) - 3)
        data = bytearray(body + bytes(12000 - len(body)))
        data[7:11] = fake_server.xtra_checksum(bytes(data), False).to_bytes(4, "little")
        return bytes(data)


def town_script():
    """The profile's fix script with its fixes moved into building 902 and the engine's XTRA request (the
    largest file it takes, no server) played before them."""
    with open(PROFILE, "rb") as f:
        name = plistlib.load(f)["Baseband"]["ModemScript"]
    with open(os.path.join(REPOSITORY, "Resources", name)) as f:
        script = json.load(f)
    moved = []
    for indication in script["indications"]:
        for tlv in indication["tlvs"]:
            if tlv["type"] == FIX_TLV:
                value = bytearray.fromhex(tlv["hex"])
                position = (INSIDE_LATITUDE + len(moved) * STEP_NORTH, INSIDE_LONGITUDE)
                struct.pack_into("<dd", value, 27, *position)
                tlv["hex"] = value.hex()
                moved.append(position)
    script["indications"].append({"at": 0.2, "after": SET_DEFAULT_TRACKING_SESSION, "service": 6, "message": 1,
                                  "tlvs": [{"type": 0x14, "hex": struct.pack("<HB", 65534, 0).hex()}]})
    return script, moved


def plos_requests(path):
    """The line-of-sight requests of the modem's journal: a list of (satellite, probability) pairs each."""
    requests = []
    if not os.path.exists(path):
        return requests
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or fields[:2] != ["6", PLOS_REQUEST]:
                continue
            tlvs = dict(field.split("=") for field in fields[2:])
            value = bytes.fromhex(tlvs.get("10", ""))
            count = value[0] if value else 0
            pairs = [struct.unpack_from("<Bf", value, 1 + 5 * i) for i in range(count)]
            if len(value) == 1 + 5 * count:
                requests.append(pairs)
    return requests


class OutdoorMatchingTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-outdoor-")
        self.agent = self.client = self.daemon = None
        self.sky = Sky(time.time())
        os.makedirs(os.path.join(self.root, STORE))
        with open(os.path.join(self.root, STORE, XTRA_NAME), "wb") as f:
            f.write(self.sky.xtra_file())
        script, self.fixes = town_script()
        script_path = os.path.join(self.root, "town-fixes.json")
        with open(script_path, "w") as f:
            json.dump(script, f)
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Baseband"] = {"ModemScript": script_path, "Journal": True}
        preferences = {"LocationServicesEnabledIn8.0": True, "GpsForceSupportOutdoorMatching": True,
                       "GpsForcePlosSupport": True, "GpsForceOutdoorMatching": True, "GpsForcePlos": True,
                       "ObmMinBuildingsForUncBump": 0,
                       # Names the file in the store; it is fresh, so nothing is downloaded.
                       "GpsAssistanceUrl": "https://127.0.0.1:9/xtra/" + XTRA_NAME}
        self.daemon = Daemon(root=self.root, files={PREFERENCES: preferences, DEVICE: profile}, log="all")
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
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_fix_inside_a_tall_building_gets_its_accuracy_raised_and_the_modem_its_line_of_sight(self):
        self.assertGreaterEqual(len(self.sky.above), 3, "a sky worth the name")
        self.assertTrue(self.sky.below, "satellites below the mask too")
        self.client = Client(self.root, distance_filter=-1, accuracy=-1, map_correction=True)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)
        # The file went the way of notification 29: injected, announced, taken by the outdoor engine.
        self.daemon.wait_for_line("PLOS: new XTRA file", 30)
        self.daemon.wait_for_line("PLOS: XTRA file taken", 10)

        raised = []
        while not raised:
            event = self.client.next("location", 10)
            self.assertIsNotNone(event, f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-80:]))
            for fix in (r for r in event["records"] if r["type"] == GPS_TYPE):
                self.assertTrue(any(abs(fix["latitude"] - lat) < 1e-9 and abs(fix["longitude"] - lon) < 1e-9
                                    for lat, lon in self.fixes), (fix, self.fixes))
                # The script's 5 m before the building's tile is in memory; then raised: 4 m from the wall,
                # the way out (1 m beyond it) and the fix's 5 m stay below the minimum among tall buildings,
                # which the fix takes. (An outline that lost a corner gave the far wall's 48 m.)
                self.assertIn(fix["horizontalAccuracy"], (5.0, 25.0), fix)
                if fix["horizontalAccuracy"] == 25.0:
                    raised.append(fix)

        # The manager logs the request as it sends it; the modem journals it as it arrives.
        self.daemon.wait_for_line("QMI,0x0081,", 10)
        journal = os.path.join(self.root, JOURNAL)
        deadline = time.monotonic() + 10
        while not plos_requests(journal) and time.monotonic() < deadline:
            self.client.next("location", 0.2)
        requests = plos_requests(journal)
        self.assertTrue(requests, "\n".join(l for l in self.daemon.lines if "PLOS" in l)[-4000:])
        for pairs in requests:
            satellites = [sv for sv, _ in pairs]
            self.assertEqual(sorted(satellites), sorted(self.sky.above), (pairs, self.sky.below))
            self.assertTrue(all(0.0 <= p <= 1.0 for _, p in pairs), pairs)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
