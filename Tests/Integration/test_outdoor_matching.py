"""Outdoor matching and line of sight end to end, as make run shows them by hand (docs/Simulation.md): the
real daemon on the baseband town profile (Resources/Device/WatchBasebandTown.plist: the baseband watch,
hardware 52, a GNSS receiver variant with the position-service manager over the simulated modem), prepared by
Tools/modem-scripts/make-town-sky.py: outdoor matching and line of sight forced by their settings
("GpsForceSupportOutdoorMatching", "GpsForcePlosSupport", "GpsForceOutdoorMatching", "GpsForcePlos"), and a
predicted-orbit file (XTRA, version 2) of an earlier download in the daemon's store, whose GPS almanacs are
made for the hour of the run.

The modem plays Resources/Baseband/pds-town-fixes.json: the baseband watch's fix script with its fixes moved
into the fixture town's tall building 902 (Tools/mapdata/town.json, 25.5 m high), 4 m inside its west wall,
after the engine's request for predicted orbits (an event report's TLV 0x14). The GNSS controller pushes the
file, the position-service manager injects it and announces it (notification 29, "XTRA injected"), and the
outdoor engine takes its almanacs. `vantaged-client locations --map-correction` then gets the fixes with their
accuracy raised from 5 m to the 25 m that a fix among tall buildings has at least (one tall building is such a
neighbourhood with "ObmMinBuildingsForUncBump" 0), and the modem's journal (the profile's "Journal") holds a
line-of-sight request (0x0081) with one probability per almanac satellite above 15 degrees at the town at the
request's time, which an independent orbit model (Platform/NavMath/Tests/orbit_reference.py) computes here."""
import importlib.util
import json
import math
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from test_baseband_gnss_end_to_end import FIX_TLV, GPS_TYPE
from test_world import Subcommand
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
PROFILE = os.path.join(REPOSITORY, "Resources", "Device", "WatchBasebandTown.plist")
DEVICE = "etc/vantaged/device.plist"
PREPARE = os.path.join(REPOSITORY, "Tools", "modem-scripts", "make-town-sky.py")
JOURNAL = "var/run/vantaged-sim/modem-requests.txt"
PLOS_REQUEST = "0x0081"
ALTITUDE = 0.0  # m above the ellipsoid, as the script's fixes say
MASK, MARGIN = 15.0, 0.5  # degrees; a satellite within the margin of the mask may go either way
GPS_EPOCH_UNIX, LEAP_SECONDS = 315964800, 18
XTRA_PI = 3.1415926535898  # the parser's pi


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


orbits = load("orbit_reference", os.path.join(REPOSITORY, "Platform", "NavMath", "Tests", "orbit_reference.py"))
town_sky = load("make_town_sky", PREPARE)


def ecef(latitude, longitude, height):
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    lat, lon = math.radians(latitude), math.radians(longitude)
    n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
    return ((n + height) * math.cos(lat) * math.cos(lon), (n + height) * math.cos(lat) * math.sin(lon),
            (n * (1 - e2) + height) * math.sin(lat))


def elevations(now, unix, receiver):
    """{prn: elevation in degrees} at a Unix time of the almanacs make-town-sky.py wrote for now."""
    week, toa, almanacs = town_sky.constellation(now)
    gps = unix - GPS_EPOCH_UNIX + LEAP_SECONDS
    scaled = lambda raw, power: raw * XTRA_PI * 2.0 ** power
    out = {}
    for a in almanacs:
        position = orbits.gps(int(gps // 604800), gps % 604800, week, toa * 4096.0, scaled(a["m0"], -23),
                              a["ecc"] * 2.0 ** -21, a["sqrtA"] * 2.0 ** -11, scaled(a["omega0"], -23),
                              scaled(a["deltai"], -19), scaled(a["omega"], -23), scaled(a["omegadot"], -38))
        out[a["prn"]] = orbits.elaz(*receiver, *position)[0]
    return out


def script_positions():
    """(latitude, longitude) of each fix the profile's script reports."""
    with open(PROFILE, "rb") as f:
        name = plistlib.load(f)["Baseband"]["ModemScript"]
    with open(os.path.join(REPOSITORY, "Resources", name)) as f:
        script = json.load(f)
    # A fix named by kind ("position", stamped with the time it is played at) or given as its TLV.
    return [(indication["position"]["latitude"], indication["position"]["longitude"])
            for indication in script["indications"] if "position" in indication] + \
        [struct.unpack_from("<dd", bytes.fromhex(tlv["hex"]), 27)
         for indication in script["indications"] for tlv in indication.get("tlvs", []) if tlv["type"] == FIX_TLV]


def plos_requests(path):
    """The line-of-sight requests of the modem's journal: (timestamp in ms since 1970, [(satellite,
    probability)]) each."""
    requests = []
    if not os.path.exists(path):
        return requests
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[:2] != ["6", PLOS_REQUEST]:
                continue
            tlvs = dict(field.split("=") for field in fields[2:])
            value, stamp = bytes.fromhex(tlvs.get("10", "")), bytes.fromhex(tlvs.get("02", ""))
            count = value[0] if value else 0
            if len(value) == 1 + 5 * count and len(stamp) == 8:
                requests.append((struct.unpack("<Q", stamp)[0],
                                 [struct.unpack_from("<Bf", value, 1 + 5 * i) for i in range(count)]))
    return requests


class OutdoorMatchingTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-outdoor-")
        self.agent = self.client = self.daemon = None
        # The settings make-town-sky.py merges into; it adds its own and writes the XTRA file.
        preferences = os.path.join(self.root, PREFERENCES)
        os.makedirs(os.path.dirname(preferences))
        with open(preferences, "wb") as f:
            plistlib.dump({"LocationServicesEnabledIn8.0": True}, f)
        self.now = time.time()
        subprocess.run([sys.executable, PREPARE, "--root", self.root, "--time", repr(self.now)], check=True,
                       timeout=30)
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        self.daemon = Daemon(root=self.root, files={DEVICE: profile}, log="all")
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
        positions = script_positions()
        self.client = Subcommand(self.root, "locations", "--map-correction", "--accuracy", "-1", "--no-prompt-agent")
        self.assertIsNotNone(self.client.next("subscribed", 20), self.client.seen)
        # The file went the way of notification 29: injected, announced, taken by the outdoor engine.
        self.daemon.wait_for_line("PLOS: new XTRA file", 30)
        self.daemon.wait_for_line("PLOS: XTRA file taken", 10)

        raised = []
        while not raised:
            event = self.client.next("location", 10)
            self.assertIsNotNone(event, f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-80:]))
            for fix in (r for r in event["records"] if r["type"] == GPS_TYPE):
                self.assertTrue(any(abs(fix["latitude"] - lat) < 1e-9 and abs(fix["longitude"] - lon) < 1e-9
                                    for lat, lon in positions), (fix, positions))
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
        receiver = ecef(*positions[0], ALTITUDE)
        for stamp, pairs in requests:
            # Stamped a second after the fix it was estimated at.
            sky = elevations(self.now, stamp / 1000.0 - 1.0, receiver)
            sent = [sv for sv, _ in pairs]
            self.assertEqual(len(sent), len(set(sent)), pairs)
            above = {sv for sv, el in sky.items() if el > MASK + MARGIN}
            near = {sv for sv, el in sky.items() if abs(el - MASK) <= MARGIN}
            self.assertGreaterEqual(len(above), 3, sky)
            self.assertTrue(above <= set(sent) <= above | near, (pairs, sky))
            self.assertTrue(all(0.0 <= p <= 1.0 for _, p in pairs), pairs)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
