"""Map matching end to end: the real daemon on the GNSS watch profile (hardware 80, which has a GNSS
receiver variant), the fake GNSS daemon driving along the fixture town's main street (Resources/MapData)
at 12 m/s with courses 10 degrees off the road (the particle matcher leaves walking speeds alone). A client that allows map correction receives the fixes with the
road's bearing as course; with the map data failing (a malformed tile in place of the town's) they arrive
as the receiver gave them. An entitled caller's route hint reaches the matcher; without the entitlement
the internal service refuses it."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_gnss_end_to_end import GnssDaemonCase
from test_location_end_to_end import Client

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
RESOURCES = os.path.join(REPOSITORY, "Resources")
ROAD_LATITUDE = 46.6040  # Grand-Rue (roads 101 and 102), running east
FIX_COURSE = 100.0
SPEED = 12.0  # m/s
DEGREES_EAST_PER_SECOND = SPEED / 76480.0  # at 46.604 degrees north
ROUTE_HINT = "hex:" + (102).to_bytes(8, "little", signed=True).hex() + (103).to_bytes(8, "little", signed=True).hex()


def drive_along_the_main_street(path):
    with open(path, "w") as f:
        for t in range(120):
            f.write(json.dumps({"alt": 400.0, "az": 0, "content": 5, "course": FIX_COURSE, "courseUnc": 8.0,
                                "lat": ROAD_LATITUDE + 0.00002, "lon": 6.7012 + DEGREES_EAST_PER_SECOND * (t % 50),
                                "rel": 25, "smaj": 4.0, "smin": 3.0, "source": 1, "speed": SPEED, "speedUnc": 0.3,
                                "spoof": 0,
                                "t": t, "tech": 2, "und": 50.0, "vunc": 7.0, "vvel": 0.0, "vvelUnc": 0.5}) + "\n")


class MapMatchingCase(GnssDaemonCase):
    LOG = "all"  # the matcher's lines are debug lines
    ENTITLED = True
    BROKEN_MAP_DATA = False

    def trace(self):
        return self.trace_path

    def write_trace(self, path):
        drive_along_the_main_street(path)

    def entitlements(self):
        return {"com.veltrix.vantaged.route_hint": self.ENTITLED}

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="vantaged-mm-")
        self.trace_path = os.path.join(self.scratch, "drive.jsonl")
        self.write_trace(self.trace_path)
        self.saved_resources = os.environ.get("VANTAGED_RESOURCES")
        if self.BROKEN_MAP_DATA:
            # The resources as they are, but the town's tile is malformed.
            resources = os.path.join(self.scratch, "Resources")
            os.makedirs(os.path.join(resources, "MapData"))
            for name in os.listdir(RESOURCES):
                if name != "MapData":
                    os.symlink(os.path.join(RESOURCES, name), os.path.join(resources, name))
            with open(os.path.join(resources, "MapData", "4660_670.qjmt"), "wb") as f:
                f.write(b"QJMT\x01\x00\x00\x00broken")
            os.environ["VANTAGED_RESOURCES"] = resources
        try:
            super().setUp()
        finally:
            if self.saved_resources is None:
                os.environ.pop("VANTAGED_RESOURCES", None)
            else:
                os.environ["VANTAGED_RESOURCES"] = self.saved_resources

    def tearDown(self):
        if self.client:
            self.client.stop()
            try:
                self.client.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        super().tearDown()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def fixes(self, count):
        self.client = Client(self.root, distance_filter=-1, accuracy=-1, map_correction=True)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)
        out = []
        while len(out) < count:
            event = self.client.next("location", 10)
            self.assertIsNotNone(event, f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-60:]))
            out.extend(event["records"])
        return out

    def vantagectl(self, *args):
        self.daemon.wait_for_synchronous_service()
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        return subprocess.run([self.vantagectl_binary, *args], env=env, capture_output=True, text=True,
                              timeout=30)


class MapMatchingTest(MapMatchingCase):
    def test_fixes_take_the_roads_bearing_and_an_entitled_route_hint_reaches_the_matcher(self):
        fixes = self.fixes(20)
        self.daemon.wait_for_line("QJMM,RunMapMatching is turned on")
        matched = [f for f in fixes if abs(f["course"] - 90.0) < 1.0]
        self.assertTrue(matched, fixes)
        self.assertTrue(all(abs(f["latitude"] - ROAD_LATITUDE) < 0.001 for f in fixes), fixes)
        if not self.vantagectl_binary:
            self.skipTest("VANTAGECTL_BINARY is not set")
        result = self.vantagectl("call", "setMapMatchingRouteHint:replyBlock:", "hints=" + ROUTE_HINT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.daemon.wait_for_line("#Spi, Received 2 route hints")
        self.daemon.wait_for_line("QJMM, setRouteHint,count,2")


TUNNEL_LATITUDE = 46.6070  # Tunnel du Mont (road 106) and, beyond its east end, the Route du Col (113)
TUNNEL_WEST, TUNNEL_EAST, COL_EAST = 6.7060, 6.7090, 6.7130
COL_HALF_WIDTH = 5.55  # m: a one-way road of class 2 is 11.1 m wide
BESIDE = 8.0  # m north of the Route du Col's centre line
METRES_PER_DEGREE_NORTH = 111320.0
DEGREES_EAST_PER_SECOND_AT_THE_TUNNEL = SPEED / 76460.0  # at 46.607 degrees north
DROPOUT = range(9, 15)  # epochs without a position: 6 s of the tunnel's 18


def drive_through_the_tunnel(path):
    """East through the tunnel (the receiver without a position for DROPOUT) and out onto the one-way
    Route du Col, 8 m beside its centre line; the fake loops back to the tunnel's start afterwards."""
    with open(path, "w") as f:
        for t in range(44):
            lon = TUNNEL_WEST + 0.0002 + DEGREES_EAST_PER_SECOND_AT_THE_TUNNEL * t
            lat = TUNNEL_LATITUDE + (BESIDE / METRES_PER_DEGREE_NORTH if lon > TUNNEL_EAST else 0.00001)
            accuracy = 0.0 if t in DROPOUT else 4.0  # no accuracy: no valid position
            f.write(json.dumps({"alt": 400.0, "az": 0, "content": 5, "course": FIX_COURSE, "courseUnc": 8.0,
                                "lat": lat, "lon": lon, "rel": 25, "smaj": accuracy, "smin": accuracy * 0.75,
                                "source": 1, "speed": SPEED, "speedUnc": 0.3, "spoof": 0, "t": t, "tech": 2,
                                "und": 50.0, "vunc": 7.0, "vvel": 0.0, "vvelUnc": 0.5}) + "\n")


class TunnelAndOneWayRoadTest(MapMatchingCase):
    def write_trace(self, path):
        drive_through_the_tunnel(path)

    def test_fixes_go_on_through_the_tunnel_and_lie_on_the_one_way_road_beyond(self):
        before = TUNNEL_WEST + 0.0002 + DEGREES_EAST_PER_SECOND_AT_THE_TUNNEL * (DROPOUT.start - 1)
        on_line = lambda f, metres: abs(f["latitude"] - TUNNEL_LATITUDE) * METRES_PER_DEGREE_NORTH <= metres
        fixes = []
        while not any(f["longitude"] > COL_EAST - 0.0005 for f in fixes):
            fixes.extend(self.fixes(1) if not fixes else self.more(1))
            self.assertLess(len(fixes), 80, fixes)
        # Where the receiver had no position, the matcher carried the fix along the tunnel.
        propagated = [f for f in fixes
                      if before + 20 / 76460.0 < f["longitude"] < TUNNEL_EAST and on_line(f, 1.0)]
        self.assertGreaterEqual(len(propagated), 2, fixes)
        self.assertTrue(all(abs(f["course"] - 90.0) < 1.0 for f in propagated), propagated)
        # Beyond it, once the matcher has its seeds again, every fix lies on the road with its bearing.
        col = [f for f in fixes if TUNNEL_EAST + 0.0010 < f["longitude"] < COL_EAST]
        self.assertGreaterEqual(len(col), 10, fixes)
        for f in col:
            self.assertTrue(on_line(f, COL_HALF_WIDTH + 0.05), f)  # at most the half width, to rounding
            self.assertLess(abs(f["course"] - 90.0), 1.0, f)

    def more(self, count):
        out = []
        while len(out) < count:
            event = self.client.next("location", 10)
            self.assertIsNotNone(event, f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-60:]))
            out.extend(event["records"])
        return out


class BrokenMapDataTest(MapMatchingCase):
    BROKEN_MAP_DATA = True
    ENTITLED = False

    def test_fixes_pass_unchanged_and_an_unentitled_route_hint_is_refused(self):
        fixes = self.fixes(5)
        self.assertTrue(all(abs(f["course"] - FIX_COURSE) < 0.5 for f in fixes), fixes)
        self.daemon.wait_for_line("Refused map tile")
        if not self.vantagectl_binary:
            self.skipTest("VANTAGECTL_BINARY is not set")
        result = self.vantagectl("call", "setMapMatchingRouteHint:replyBlock:", "hints=" + ROUTE_HINT)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertFalse(any("QJMM, setRouteHint" in line for line in self.daemon.lines))


if __name__ == "__main__":
    unittest.main()
