"""The simulated watch world's scenario: one track, read from a small JSON file, and every feed of the
simulated watch made from it (docs/Simulation.md, "The simulated watch world").

A scenario file is a JSON object:
  "origin"        {"lat", "lon", "alt"}: the place the track's metres are counted from (degrees, metres):
                  latitude -80 to 80, longitude -180 to 180, altitude -500 to 9000 (default 0)
  "cadence"       steps a second while the track moves (0.5 to 4)
  "floorHeight"   metres a floor (1 to 10)
  "track"         [[t, east, north, floor], ...] (2 to 10000 points): times in seconds from 0 (the first)
                  to 86400, strictly rising, the loop at least 10 s, of which at most 2400 s moving or
                  standing still for 120 s or less (the sensor trace's length); positions in metres from
                  the origin (-100000 to 100000); the floor a number (-50 to 200). The watch moves in a
                  straight line between two points at a steady speed; two points at one place and floor are
                  a pause standing still. The last point is the first one's place and floor: the track
                  loops.
  "region"        {"east", "north", "radius"}: a circular region (metres) the track enters and leaves
  "accessPoints"  [{"address", "ssid", "east", "north", "channel"}, ...]: Wi-Fi access points
  "tolerances"    {"locationMetres", "stepsPercent", "headingDegrees"}: what the services must meet
  "date"          optional "YYYY-MM-DD": the day of the walk, which the Earth's field is computed for
                  (the World Magnetic Model the daemon ships, wmm.py); by default the day the world is made
  "night"         optional {"start", "end"}: seconds of the track during which the watch lies still on
                  its charger with the display off (a pause of the track); the device-state feed
  "beacon"        optional {"uuid", "major", "minor", "east", "north", "floor", "tx"}: a Bluetooth LE
                  beacon (proximity UUID in its hyphenated form, major and minor 0 to 65535, its place in
                  metres and floor, default 0, and its power measured at 1 m in dBm, -100 to 20, default
                  -59); the Bluetooth LE proximity script
Anything else (a missing or wrong key, a track that does not loop, a date outside the model's five years)
is refused with ScenarioError.

The feeds run at `speed` times real speed: every offset in them is scenario time / speed, while what they
measure (step counts, field, pressure) is the scenario's own. Course is degrees clockwise from true north;
the magnetometer measures the model's field at the origin, so magnetic north lies the declination east of
true north and the fused magnetic heading is the course minus the declination.
"""
import datetime
import json
import math
import os
import plistlib
import random
import stat
import uuid

import wmm

EARTH_RADIUS = 6378137.0
MAX_BYTES = 1 << 20
MAX_POINTS = 10000
# A loop's sensor trace must fit the HID trace player's limits (16 MiB, 1048576 samples): about 6 KB a
# second of track at 100 Hz while the watch moves or stands still briefly (long still spans, a night,
# cost next to nothing). A day at most.
MAX_DURATION = 86400.0
MAX_MOVING_DURATION = 2400.0
SEA_LEVEL_KPA = 101.325
WIFI_RANGE = 90.0
# Coprocessor motion-state types (Platform/Coprocessor/PVCoprocessorSim.h): static and walking.
MOTION_STATIC, MOTION_WALKING = 2, 16
# The wearer's heart rate (bpm): at rest while the walk pauses, walking while it moves; it moves towards the
# one that applies with a time constant of HEART_RATE_TAU seconds, a sample every HEART_RATE_EVERY seconds.
HEART_RATE_REST, HEART_RATE_WALK = 62.0, 98.0
HEART_RATE_TAU, HEART_RATE_EVERY = 20.0, 5.0
# The daemon's display notification (its state 1: the screen blanked).
DISPLAY_BLANKED = "com.veltrix.homeshell.hasBlankedScreen"
# The beacon advertises every BEACON_EVERY seconds of wall time (whatever the speed) while the watch hears
# it: its RSSI, by the log-distance model of the daemon's range calculator (exponent 1.8, distances below
# BEACON_NEAREST metres counted as that), at least BEACON_WEAKEST dBm (about 100 m at -59 dBm). Both beacon
# types the daemon scans for (a watch scans for the no-ranging type, other devices for the company type).
# A proximity script holds at most 1 MiB: a loop's advertisements are thinned to BEACON_MAX_EVENTS.
BEACON_EVERY = 0.25
BEACON_NEAREST = 0.5
BEACON_WEAKEST = -95.0
BEACON_EXPONENT = 1.8
BEACON_MAX_EVENTS = 4000
BEACON_TYPES = ["YBPuckCompany", "YBPuckBeaconNoRanging"]
BEACON_CHANNELS = (37, 38, 39)


class ScenarioError(Exception):
    pass


def _number(value, what, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ScenarioError("%s: a number is needed" % what)
    if not low <= value <= high:
        raise ScenarioError("%s: %g is outside %g..%g" % (what, value, low, high))
    return float(value)


def _object(value, what):
    if not isinstance(value, dict):
        raise ScenarioError("%s: an object is needed" % what)
    return value


def _text(value, what, limit, blanks=False):
    bad = "\n\r\t" if blanks else " ,\n\r\t"
    if not isinstance(value, str) or not 0 < len(value) <= limit or any(c in value for c in bad):
        raise ScenarioError("%s: a text of 1 to %d characters%s is needed" % (
            what, limit, "" if blanks else " without blanks or commas"))
    return value


def _date(value):
    if value is None:
        return datetime.datetime.now(datetime.timezone.utc).date()
    if not isinstance(value, str) or len(value) != 10:
        raise ScenarioError("date: a text YYYY-MM-DD is needed")
    try:
        return datetime.date.fromisoformat(value)
    except ValueError:
        raise ScenarioError("date: %s is no day YYYY-MM-DD" % value)


def _decimal_year(day):
    start = datetime.date(day.year, 1, 1)
    return day.year + (day - start).days / float((datetime.date(day.year + 1, 1, 1) - start).days)


_MODEL = None


def _model():
    global _MODEL
    if _MODEL is None:
        try:
            _MODEL = wmm.Model()
        except wmm.ModelError as e:
            raise ScenarioError("the magnetic model: %s" % e)
    return _MODEL


class Scenario:
    def __init__(self, data):
        data = _object(data, "scenario")
        origin = _object(data.get("origin"), "origin")
        self.lat0 = _number(origin.get("lat"), "origin.lat", -80, 80)
        self.lon0 = _number(origin.get("lon"), "origin.lon", -180, 180)
        self.alt0 = _number(origin.get("alt", 0.0), "origin.alt", -500, 9000)
        self.cadence = _number(data.get("cadence"), "cadence", 0.5, 4)
        self.floor_height = _number(data.get("floorHeight"), "floorHeight", 1, 10)
        track = data.get("track")
        if not isinstance(track, list) or not 2 <= len(track) <= MAX_POINTS:
            raise ScenarioError("track: a list of 2 to %d points is needed" % MAX_POINTS)
        self.points = []
        for i, point in enumerate(track):
            if not isinstance(point, list) or len(point) != 4:
                raise ScenarioError("track[%d]: [t, east, north, floor] is needed" % i)
            t = _number(point[0], "track[%d] time" % i, 0, MAX_DURATION)
            east = _number(point[1], "track[%d] east" % i, -1e5, 1e5)
            north = _number(point[2], "track[%d] north" % i, -1e5, 1e5)
            floor = _number(point[3], "track[%d] floor" % i, -50, 200)
            if i == 0 and t != 0:
                raise ScenarioError("track[0]: the track starts at time 0")
            if i and t <= self.points[-1][0]:
                raise ScenarioError("track[%d]: times must rise" % i)
            self.points.append((t, east, north, floor))
        if self.points[-1][1:] != self.points[0][1:]:
            raise ScenarioError("track: the last point is not the first one's place and floor (the track loops)")
        self.duration = self.points[-1][0]
        if self.duration < 10:
            raise ScenarioError("track: a loop of at least 10 s is needed (the GNSS trace has a fix a second)")
        dense = sum(b[0] - a[0] for a, b in zip(self.points, self.points[1:])
                    if a[1:] != b[1:] or b[0] - a[0] <= SPARSE_STILLNESS)
        if dense > MAX_MOVING_DURATION:
            raise ScenarioError("track: %g s of movement and short pauses are more than the sensor trace holds (%g s)"
                                % (dense, MAX_MOVING_DURATION))
        region = _object(data.get("region"), "region")
        self.region = (_number(region.get("east"), "region.east", -1e5, 1e5),
                       _number(region.get("north"), "region.north", -1e5, 1e5),
                       _number(region.get("radius"), "region.radius", 1, 1e5))
        aps = data.get("accessPoints", [])
        if not isinstance(aps, list) or len(aps) > 256:
            raise ScenarioError("accessPoints: a list of at most 256 is needed")
        self.access_points = []
        for i, ap in enumerate(aps):
            ap = _object(ap, "accessPoints[%d]" % i)
            address = _text(ap.get("address"), "accessPoints[%d].address" % i, 17)
            parts = address.split(":")
            if len(parts) != 6 or not all(1 <= len(p) <= 2 and all(c in "0123456789abcdef" for c in p) for p in parts):
                raise ScenarioError("accessPoints[%d].address: six hexadecimal bytes (lower case) are needed" % i)
            self.access_points.append({
                "address": address, "ssid": _text(ap.get("ssid"), "accessPoints[%d].ssid" % i, 32, blanks=True),
                "east": _number(ap.get("east"), "accessPoints[%d].east" % i, -1e5, 1e5),
                "north": _number(ap.get("north"), "accessPoints[%d].north" % i, -1e5, 1e5),
                "channel": int(_number(ap.get("channel"), "accessPoints[%d].channel" % i, 1, 165))})
        tolerances = _object(data.get("tolerances", {}), "tolerances")
        self.tolerances = {key: _number(tolerances.get(key, default), "tolerances." + key, 0, 1000)
                           for key, default in (("locationMetres", 30), ("stepsPercent", 3), ("headingDegrees", 15))}
        self.night = None
        if data.get("night") is not None:
            night = _object(data.get("night"), "night")
            start = _number(night.get("start"), "night.start", 0, self.duration)
            end = _number(night.get("end"), "night.end", 0, self.duration)
            if not start < end:
                raise ScenarioError("night: the start must lie before the end")
            if any(self.moving(i) and self.points[i][0] < end and self.points[i + 1][0] > start
                   for i in range(len(self.points) - 1)):
                raise ScenarioError("night: the watch must lie still (a pause of the track) all night")
            self.night = (start, end)
        self.beacon = None
        if data.get("beacon") is not None:
            beacon = _object(data.get("beacon"), "beacon")
            text = beacon.get("uuid")
            try:
                if not isinstance(text, str) or len(text) != 36:
                    raise ValueError(text)
                proximity_uuid = str(uuid.UUID(text)).upper()
            except ValueError:
                raise ScenarioError("beacon.uuid: a UUID of the form 8-4-4-4-12 is needed")
            major, minor = (_number(beacon.get(key), "beacon." + key, 0, 65535) for key in ("major", "minor"))
            if major != int(major) or minor != int(minor):
                raise ScenarioError("beacon.major, beacon.minor: whole numbers are needed")
            self.beacon = {
                "uuid": proximity_uuid, "major": int(major), "minor": int(minor),
                "east": _number(beacon.get("east"), "beacon.east", -1e5, 1e5),
                "north": _number(beacon.get("north"), "beacon.north", -1e5, 1e5),
                "floor": _number(beacon.get("floor", 0), "beacon.floor", -50, 200),
                "tx": int(round(_number(beacon.get("tx", -59), "beacon.tx", -100, 20)))}
        self.date = _date(data.get("date"))
        self.year = _decimal_year(self.date)
        model = _model()
        if not model.epoch <= self.year < model.epoch + 5:
            raise ScenarioError("date: %s is outside the magnetic model's years %g..%g" % (
                self.date.isoformat(), model.epoch, model.epoch + 5))
        # The Earth's field at the origin (uT, north, east, down): the track is small enough for one value.
        north, east, down = model.field(self.lat0, self.lon0, self.alt0, self.year)
        self.field = (north / 1000.0, east / 1000.0, down / 1000.0)
        self.declination = wmm.declination(north, east)

    def magnetic_heading(self, course):
        """The heading from magnetic north of a watch facing along course (from true north)."""
        return (course - self.declination) % 360.0

    # ---- the track ----
    def _segment(self, t):
        """The index of the segment at scenario time t (looped) and t within the loop."""
        t = t % self.duration
        lo, hi = 0, len(self.points) - 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.points[mid][0] <= t:
                lo = mid
            else:
                hi = mid
        return lo, t

    def moving(self, i):
        a, b = self.points[i], self.points[i + 1]
        return a[1:] != b[1:]

    def state(self, t):
        """(east, north, floor, course, horizontal speed, moving) at scenario time t."""
        i, t = self._segment(t)
        a, b = self.points[i], self.points[i + 1]
        f = (t - a[0]) / (b[0] - a[0])
        east, north, floor = (a[k] + f * (b[k] - a[k]) for k in (1, 2, 3))
        return east, north, floor, self.course_of(i), math.hypot(b[1] - a[1], b[2] - a[2]) / (b[0] - a[0]), self.moving(i)

    def course_of(self, i):
        """The course of segment i: its own direction, or the last moving one's for a pause or a climb
        on the spot (so the watch keeps facing where it went)."""
        for k in range(i, i - len(self.points), -1):
            a, b = self.points[k % (len(self.points) - 1)], self.points[k % (len(self.points) - 1) + 1]
            if (a[1], a[2]) != (b[1], b[2]):
                return math.degrees(math.atan2(b[1] - a[1], b[2] - a[2])) % 360.0
        return 0.0

    def moving_time(self, t0, t1):
        """Seconds of movement between scenario times t0 <= t1 (not looped beyond one loop each way)."""
        total = 0.0
        loops, rest = divmod(t1 - t0, self.duration)
        total += loops * self._moving_in(0.0, self.duration)
        start = t0 % self.duration
        end = start + rest
        if end <= self.duration:
            return total + self._moving_in(start, end)
        return total + self._moving_in(start, self.duration) + self._moving_in(0.0, end - self.duration)

    def _moving_in(self, t0, t1):
        total = 0.0
        for i in range(len(self.points) - 1):
            if self.moving(i):
                a, b = self.points[i][0], self.points[i + 1][0]
                total += max(0.0, min(b, t1) - max(a, t0))
        return total

    def steps(self, t0, t1):
        """Whole steps taken between scenario times t0 and t1 (the feeds' count)."""
        return int(math.floor(self.cadence * self.moving_time(0.0, t1) + 1e-9)) - int(
            math.floor(self.cadence * self.moving_time(0.0, t0) + 1e-9))

    def height(self, t):
        return self.state(t)[2] * self.floor_height

    def climbed(self, t):
        """Cumulative metres up and down from time 0 to scenario time t."""
        up = down = 0.0
        loops, rest = divmod(t, self.duration)
        for i in range(len(self.points) - 1):
            d = (self.points[i + 1][3] - self.points[i][3]) * self.floor_height
            up += loops * max(d, 0.0)
            down += loops * max(-d, 0.0)
        previous = self.points[0][3]
        for i in range(len(self.points) - 1):
            a, b = self.points[i], self.points[i + 1]
            if a[0] >= rest:
                break
            floor = b[3] if b[0] <= rest else self.state(rest)[2]
            d = (floor - previous) * self.floor_height
            up += max(d, 0.0)
            down += max(-d, 0.0)
            previous = floor
        return up, down

    def latlon(self, east, north):
        lat = self.lat0 + math.degrees(north / EARTH_RADIUS)
        lon = self.lon0 + math.degrees(east / (EARTH_RADIUS * math.cos(math.radians(self.lat0))))
        # A track across the antimeridian goes on at -180 rather than past 180.
        return lat, (lon + 180.0) % 360.0 - 180.0

    def region_latlon(self):
        lat, lon = self.latlon(self.region[0], self.region[1])
        return lat, lon, self.region[2]

    def region_crossings(self):
        """Scenario times of the first loop at which the track enters (True) or leaves (False) the region."""
        out, inside = [], None
        t = 0.0
        while t <= self.duration:
            e, n = self.state(min(t, self.duration - 1e-6))[:2]
            now = math.hypot(e - self.region[0], n - self.region[1]) <= self.region[2]
            if inside is not None and now != inside:
                out.append((t, now))
            inside = now
            t += 0.5
        return out


def load(path):
    try:
        # Opened without waiting (a FIFO's open would wait for a writer), and read only when a regular file.
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise ScenarioError("cannot read %s: not a regular file" % path)
            raw = f.read(MAX_BYTES + 1)
    except OSError as e:
        raise ScenarioError("cannot read %s: %s" % (path, e.strerror or e))
    if len(raw) > MAX_BYTES:
        raise ScenarioError("%s: larger than %d bytes" % (path, MAX_BYTES))
    return parse(raw)


def parse(raw):
    try:
        data = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ScenarioError("not JSON: %s" % e)
    except RecursionError:
        raise ScenarioError("not JSON: nested too deeply")
    return Scenario(data)


# ---- the feeds ----
# Metres: the geoid's height above the WGS-84 ellipsoid at the world's place, as the trace gives it.
GEOID_UNDULATION = 48.0


def gnss_epochs(s, seed=87001):
    """The fake GNSS daemon's trace (Tools/fake-satd/make-traces.py names the keys): one fix a second of
    scenario time, within a few metres of the track. Its "alt" is the height above the WGS-84 ellipsoid and
    "und" the geoid's above it, as the GNSS daemon's position gives them, so that a fix's altitude above
    sea level is the scenario's."""
    rng = random.Random(seed)
    out = []
    for i in range(int(s.duration)):
        east, north, floor, course, speed, _ = s.state(float(i))
        lat, lon = s.latlon(east + rng.gauss(0, 1.5), north + rng.gauss(0, 1.5))
        smaj = round(4 + abs(rng.gauss(0, 1.0)), 2)
        out.append({
            "t": i, "lat": round(lat, 8), "lon": round(lon, 8), "alt": round(s.alt0 + floor * s.floor_height + GEOID_UNDULATION, 2),
            "und": GEOID_UNDULATION, "smaj": smaj, "smin": round(smaj * 0.7, 2), "az": round(course % 180, 1),
            "vunc": round(smaj * 1.6, 2), "speed": round(speed, 3), "speedUnc": 0.3, "course": round(course, 1),
            "courseUnc": 8.0 if speed > 0 else 180.0, "vvel": 0.0, "vvelUnc": 0.5, "content": 5,
            "rel": 75 if i > 2 else 25, "tech": 3 if i > 0 else 2, "source": 1, "spoof": 0})
    return out


# The open sky over the world's watch: (system, number, elevation in degrees) of the satellites in view of
# a mid-latitude place, about nine of GPS, six of GLONASS and seven of Galileo (QZSS, over the western
# Pacific, is below the horizon of Europe). Each is tracked at a C/N0 rising with its elevation, from about
# 32 dB-Hz at 10 degrees to 43 overhead (a watch's small antenna: a few dB-Hz below a phone's).
OPEN_SKY = [("gps", 2, 63), ("gps", 5, 21), ("gps", 7, 48), ("gps", 13, 12), ("gps", 15, 77),
            ("gps", 18, 35), ("gps", 20, 29), ("gps", 29, 54), ("gps", 30, 16),
            ("glonass", 1, 58), ("glonass", 2, 24), ("glonass", 8, 40), ("glonass", 14, 71),
            ("glonass", 17, 15), ("glonass", 23, 33),
            ("galileo", 2, 44), ("galileo", 4, 19), ("galileo", 11, 66), ("galileo", 19, 30),
            ("galileo", 24, 52), ("galileo", 30, 13), ("galileo", 36, 37)]
SKY_CN0_HORIZON, SKY_CN0_ZENITH = 30.0, 43.0
# The GNSS daemon's identities, bands and synchronisation states of a system's L1 signal (GnssMeas.proto).
SKY_SIGNALS = {
    "gps": (1, "gps_prn", "BAND_GPS_QZSS_L1", "gps_l1 { code_lock: true tow_decoded: true }"),
    "glonass": (2, "glonass", "BAND_GLONASS_L1F", "glonass_l1f { code_lock: true tod_decoded: true }"),
    "galileo": (8, "galileo_spreading_code", "BAND_GALILEO_E1", "galileo_e1 { e1bc_code_lock: true tow_decoded: true }")}


def open_sky_satellites():
    """OPEN_SKY as the fake GNSS daemon's measurement generator takes satellites (Tools/fake-satd/
    make-traces.py): system, identity field, number, band, synchronisation state and mean C/N0."""
    out = []
    for system, number, elevation in OPEN_SKY:
        code, field, band, sync = SKY_SIGNALS[system]
        cn0 = SKY_CN0_HORIZON + (SKY_CN0_ZENITH - SKY_CN0_HORIZON) * math.sin(math.radians(elevation))
        out.append((code, field, number, band, sync, round(cn0, 1)))
    return out


def visible_access_points(s, east, north):
    """(access point, RSSI) of those within range of a place, strongest first."""
    seen = []
    for ap in s.access_points:
        d = max(1.0, math.hypot(ap["east"] - east, ap["north"] - north))
        if d <= WIFI_RANGE:
            seen.append((ap, int(round(-35 - 25 * math.log10(d)))))
    return sorted(seen, key=lambda x: -x[1])


def wifi_fixture(s, speed, every=10.0):
    """The simulated Wi-Fi manager's scans (Platform/WiFi/PVWiFiScanFixture.h), one every `every` seconds
    of scenario time."""
    lines = ["# Wi-Fi scans along the walk (Tools/world-scenario/make-world): <offset> <address>,<SSID>,<RSSI>,<channel>,<age>"]
    t = 0.0
    while t < s.duration:
        east, north = s.state(t)[:2]
        entries = ["%s,%s,%d,%d,0.2" % (ap["address"], ap["ssid"].replace("%", "%25").replace(" ", "%20").replace(",", "%2C"),
                                         rssi, ap["channel"])
                   for ap, rssi in visible_access_points(s, east, north)]
        if entries:
            lines.append("%.3f %s" % (t / speed, " ".join(entries)))
        t += every
    return "\n".join(lines) + "\n"


def server_fixture(s, shipped):
    """The fake location server's fixture: the shipped one with the walk's access points added."""
    out = {"accessPoints": dict(shipped.get("accessPoints", {})), "cells": shipped.get("cells", {})}
    for ap in s.access_points:
        lat, lon = s.latlon(ap["east"], ap["north"])
        out["accessPoints"][ap["address"]] = {"lat": round(lat, 7), "lon": round(lon, 7), "acc": 20,
                                              "channel": ap["channel"], "score": 90, "reach": 60}
    return out


def device_field(s, course):
    """The Earth's field at the origin (uT) in the axes of a level watch, display up (z), whose y axis
    points along course (degrees from true north) and x axis to its right."""
    north, east, down = s.field
    c = math.radians(course)
    return east * math.cos(c) - north * math.sin(c), east * math.sin(c) + north * math.cos(c), -down


def pressure_kpa(height):
    return SEA_LEVEL_KPA * (1.0 - 2.25577e-5 * height) ** 5.25588


def _turn_rate(s, t, dt):
    """Course change (degrees a second, clockwise positive) around scenario time t."""
    a, b = s.state(t - dt)[3], s.state(t + dt)[3]  # the track loops, so before 0 is the loop's end
    return ((b - a + 540.0) % 360.0 - 180.0) / (2 * dt)


# A still span longer than this (a night) holds one sample a sensor: the player repeats the latest sample.
SPARSE_STILLNESS = 120.0


def _long_still_span(s, t):
    """(start, end) of the still segment at scenario time t when it lasts more than SPARSE_STILLNESS, a
    second in from both ends (away from the turn rates around them); else None."""
    i, within = s._segment(t)
    a, b = s.points[i][0], s.points[i + 1][0]
    if s.moving(i) or b - a <= SPARSE_STILLNESS or not a + 1 < within < b - 1:
        return None
    return a, b


def sensor_trace(s, speed, accel_hz=100, slow_hz=25):
    """The HID sensor trace (Platform/HID/PVHIDTrace.h) of one loop: accelerometer at accel_hz (g, one
    bounce a step while moving), gyroscope (deg/s about the display's axis) and magnetometer (uT) at
    slow_hz turning with the course, barometer (kPa) at 1 Hz following the floors. A long still span
    (a night) holds the samples of its start, which the player repeats, until a second before its end."""
    lines = ["# The walk's sensors (Tools/world-scenario/make-world), %g times real speed" % speed,
             "sensor accel 0xFF00 3 13", "sensor gyro 0xFF00 9 20", "sensor mag 0xFF00 10 21",
             "sensor pressure 0x20 0x31 31"]
    n = int(s.duration * accel_hz)
    slow = accel_hz // slow_hz
    sample = 0
    k = 0
    while k < n:
        t = k / accel_hz
        span = _long_still_span(s, t)
        if span:
            # The samples written a second into the span hold until a second before its end.
            k = max(k + 1, int(math.ceil((span[1] - 1) * accel_hz)))
            k += (-k) % accel_hz
            continue
        east, north, floor, course, _, moving = s.state(t)
        offset = "%.5f" % (t / speed)
        if k % accel_hz == 0:
            lines.append("%s pressure %.5f" % (offset, pressure_kpa(s.alt0 + floor * s.floor_height)))
        if k % slow == 0:
            rate = _turn_rate(s, t, 0.5)
            lines.append("%s gyro 0 0 %.3f 0 %d" % (offset, -rate, (sample % 65536) << 16))
            sample += 1
            lines.append("%s mag %.3f %.3f %.3f" % ((offset,) + device_field(s, course)))
        phase = 2 * math.pi * s.cadence * s.moving_time(0.0, t)
        bounce = 0.25 * math.sin(phase) if moving else 0.0
        sway = 0.08 * math.sin(phase / 2) if moving else 0.0
        lines.append("%s accel %.5f %.5f %.5f" % (offset, sway, 0.05 * bounce, -1.0 + bounce))
        k += 1
    return "\n".join(lines) + "\n"


# The coprocessor script's loop starts here (seconds of the feed), after the time sync.
SCRIPT_LOOP_START = 0.2
# Payload bytes of each recorded accelerometer packet (one segment of the coprocessor's sensor buffer).
SENSOR_RECORDER_BYTES = 150
# Seconds of the coprocessor's clock from one motion state (and step count) to the next.
COPROCESSOR_EPOCH = 2.56
# At most this many steps from one step count to the next (half what the daemon takes for a counter's fault).
MAX_STEPS_PER_COUNT = 50


def coprocessor_script(s, speed):
    """The motion coprocessor's script (Platform/Coprocessor/PVCoprocessorSim.h) of one loop, which the
    player repeats: a time sync; at each epoch of the coprocessor (COPROCESSOR_EPOCH seconds of its clock,
    the daemon's, whatever the speed) and at each change of the motion, the motion state and a step count
    (cumulative steps, stride, and centimetres up and down; each repetition adds the loop's own; faster
    than real time, counts in between too, at most MAX_STEPS_PER_COUNT steps apart) with, beside them, one
    packet of the sensor recorder's accelerometer (SENSOR_RECORDER_BYTES bytes stamped with
    the scenario time in coprocessor microseconds), which the simulation delivers only while the daemon
    has the coprocessor record the accelerometer; and the fused heading a second of the track (device
    motion on the 9-axis service and its fast-path channel: the magnetic heading, the attitude from
    magnetic north and the field of the origin)."""
    lines = ["# The walk's coprocessor reports (Tools/world-scenario/make-world), %g times real speed" % speed,
             "0.1 timesync first=123456789 second=987654321"]
    # The daemon's calorimetry and workout detection take an epoch as the time from one motion state to
    # the next, with the step count of its end: a state every 30 s left 10.24 s of each charged and the
    # rest basal. The counts come at the coprocessor's own pace too: a count a scenario second apart came
    # speed times as often and filled the daemon's twenty minutes of step buffers as fast.
    changes = [s.points[i][0] for i in range(1, len(s.points) - 1) if s.moving(i) != s.moving(i - 1)]
    times = [0.0]
    while True:
        # The next epoch, or a change of the motion before it (the epochs go on from there).
        t = min([times[-1] + COPROCESSOR_EPOCH * speed] + [c for c in changes if c > times[-1] + 1e-6])
        if t >= s.duration - 1e-6:
            break
        times.append(t)
    def step_count(t):
        moving = s.state(t)[5]
        up, down = s.climbed(t)
        return "stepcount steps=%d stride=%d up=%d down=%d" % (
            s.steps(0.0, t), int(round(100 * s.state(t)[4] / s.cadence)) if moving else 0,
            int(round(up * 100)), int(round(down * 100)))
    reports = []
    for seq, (t, end) in enumerate(zip(times, times[1:] + [s.duration])):
        reports.append((t, [
            "motionstate type=%d confidence=2" % (MOTION_WALKING if s.state(t)[5] else MOTION_STATIC),
            "sensorrecorder kind=1 stamp=%d bytes=%d seq=%d" % (int(round(t * 1e6)), SENSOR_RECORDER_BYTES, seq + 1),
            step_count(t)]))
        # The daemon takes a count more than 100 steps above the one before for a fault of the counter (a new
        # 0): faster than real time an epoch holds more, so counts come in between too.
        between = int(math.ceil(s.cadence * (end - t) / MAX_STEPS_PER_COUNT))
        reports.extend((t + i * (end - t) / between, [step_count(t + i * (end - t) / between)])
                       for i in range(1, between))
    reports.reverse()
    for k in range(int(math.ceil(s.duration))):
        t = float(k)
        course = s.state(t)[3]
        while reports and reports[-1][0] <= t:
            at, texts = reports.pop()
            lines.extend("%.4f %s" % (SCRIPT_LOOP_START + at / speed, text) for text in texts)
        offset = "%.4f" % (SCRIPT_LOOP_START + t / speed)
        heading = s.magnetic_heading(course)
        angle = -math.radians(heading + 90.0)
        mx, my, mz = device_field(s, course)
        rate = math.radians(-_turn_rate(s, t, 0.5))
        motion = "qx=0 qy=0 qz=%.6f qw=%.6f rx=0 ry=0 rz=%.6f" % (math.sin(angle / 2), math.cos(angle / 2), rate)
        field = "level=3 mx=%.3f my=%.3f mz=%.3f bx=0 by=0 bz=0 heading=%.2f accuracy=10" % (mx, my, mz, heading)
        lines.append("%s devicemotion9 status=264 %s %s" % (offset, motion, field))
        lines.append("%s fastpath status=264 %s %s" % (offset, motion, field))
    for at, texts in reversed(reports):
        lines.extend("%.4f %s" % (SCRIPT_LOOP_START + at / speed, text) for text in texts)
    up, down = s.climbed(s.duration)
    lines.append("%.4f repeat from=%g steps=%d up=%d down=%d" % (
        SCRIPT_LOOP_START + s.duration / speed, SCRIPT_LOOP_START, s.steps(0.0, s.duration),
        int(round(up * 100)), int(round(down * 100))))
    return _with_on_body("\n".join(lines) + "\n", s, speed)


def heart_rate_script(s, speed, seed=87003):
    """The heart-rate sensor's script (Platform/Health/PVHeartRateManager.h) of one loop, which the player
    repeats: a sample every HEART_RATE_EVERY seconds of scenario time, the rate approaching the walking rate
    while the track moves and the resting rate while it pauses (within a beat of noise), confidence 0.95,
    mode 1. The rate starts where the loop before would have left it, so the rounds join."""
    rng = random.Random(seed)
    lines = ["# The wearer's heart rate along the walk (Tools/world-scenario/make-world), %g times real speed: "
             "%g bpm at rest, %g walking" % (speed, HEART_RATE_REST, HEART_RATE_WALK)]
    rate = HEART_RATE_REST
    count = int(math.ceil(s.duration / HEART_RATE_EVERY))
    for loop in (0, 1):
        for k in range(count):
            t = k * HEART_RATE_EVERY
            target = HEART_RATE_WALK if s.state(t)[5] else HEART_RATE_REST
            rate = target + (rate - target) * math.exp(-HEART_RATE_EVERY / HEART_RATE_TAU)
            if loop == 1:
                lines.append("%.4f sample hr=%d confidence=0.95 mode=1 context=0" % (
                    SCRIPT_LOOP_START + t / speed, int(round(rate + rng.uniform(-1.0, 1.0)))))
    lines.append("%.4f repeat from=%g" % (SCRIPT_LOOP_START + count * HEART_RATE_EVERY / speed, SCRIPT_LOOP_START))
    return "\n".join(lines) + "\n"


WEATHER_EVERY = 900.0


def weather_script(s, speed):
    """The weather script (Platform/Weather/PVWeather.h) of one loop, which the player repeats: the local
    forecast at the walk's origin every WEATHER_EVERY seconds of scenario time, from the loop's start,
    each observed when it plays, its pressure (hPa) the barometer's at the origin's altitude, so that the
    forecast and the barometer agree on the ground floor."""
    hpa = pressure_kpa(s.alt0) * 10.0
    lines = ["# The local forecast at the walk's origin (Tools/world-scenario/make-world), %g times real speed"
             % speed]
    count = max(1, int(math.ceil(s.duration / WEATHER_EVERY)))
    for k in range(count):
        lines.append("%.4f forecast lat=%.7f lon=%.7f pressure=%.3f" % (
            SCRIPT_LOOP_START + k * WEATHER_EVERY / speed, s.lat0, s.lon0, hpa))
    lines.append("%.4f repeat from=%g" % (SCRIPT_LOOP_START + max(s.duration, count * WEATHER_EVERY) / speed,
                                          SCRIPT_LOOP_START))
    return "\n".join(lines) + "\n"


def wrist_changes(s):
    """(scenario time, worn) of one loop at which the watch is put on its wrist (True) or taken off it
    (False), the loop's start first: worn all walk, off the wrist on its charger through a night."""
    if not s.night:
        return [(0.0, True)]
    start, end = s.night
    out = [(0.0, start > 0)]
    if start > 0:
        out.append((start, False))
    if end < s.duration:
        out.append((end, True))
    return out


def device_state_script(s, speed):
    """The device-state script (Platform/DeviceState/PVDeviceStateScript.h) of one loop: the watch on the
    wrist (the wrist-detection sensor's state, high confidence) and off its charger; through a night off
    the wrist, the battery on its charger and the display off."""
    lines = ["# The walk's wrist and nights on the charger (Tools/world-scenario/make-world), %g times real speed"
             % speed]
    for at, worn in wrist_changes(s):
        if s.night:
            lines.append("%.4f power connected=%d level=100" % (at / speed, not worn))
            lines.append("%.4f notify name=%s state=%d" % (at / speed, DISPLAY_BLANKED, not worn))
        lines.append("%.4f wrist state=%d confidence=2 charger=%d" % (at / speed, 1 if worn else 2, not worn))
    lines.append("%.4f repeat from=0" % (s.duration / speed))
    return "\n".join(lines) + "\n"


def _with_on_body(script, s, speed):
    """The coprocessor script with its on-body reports (on the body, high confidence, while the watch is
    worn; off it through a night) merged in at their times."""
    lines = script.splitlines()
    for at, worn in reversed(wrist_changes(s)):
        offset = SCRIPT_LOOP_START + at / speed
        k = next(i for i, line in enumerate(lines) if not line.startswith("#") and float(line.split()[0]) >= offset)
        lines.insert(k, "%.4f onbody status=%d confidence=2" % (offset, 1 if worn else 0))
    return "\n".join(lines) + "\n"


# The routine daemon takes a stay of at least this long (scenario seconds) for a visit; the visit's
# uncertainty (metres).
VISIT_MIN_SECONDS = 60.0
VISIT_UNCERTAINTY = 25.0


def visits(s):
    """The track's stays long enough to be visits: (arrival, departure, east, north) in scenario seconds
    and metres, a run of pauses at one place taken as one stay."""
    out = []
    for i in range(len(s.points) - 1):
        if s.moving(i):
            continue
        a, b = s.points[i], s.points[i + 1]
        if out and out[-1][1] == a[0] and out[-1][2:] == (a[1], a[2]):
            out[-1] = (out[-1][0], b[0]) + out[-1][2:]
        else:
            out.append((a[0], b[0], a[1], a[2]))
    return [v for v in out if v[1] - v[0] >= VISIT_MIN_SECONDS]


def routine_script(s, speed):
    """The routine framework's script (Platform/Routine/YKRoutineManager.h) of the world: a visit at each
    of the track's stays, dated in seconds of the world's clock at speed times real speed, and again every
    loop; None when the track has none."""
    stays = visits(s)
    if not stays:
        return None
    entries = []
    for arrival, departure, east, north in stays:
        lat, lon = s.latlon(east, north)
        entries.append({"Latitude": lat, "Longitude": lon, "Uncertainty": VISIT_UNCERTAINTY,
                        "Entry": arrival / speed, "Exit": departure / speed})
    text = plistlib.dumps({"Visits": entries, "VisitClock": "World", "VisitPeriod": s.duration / speed}).decode("utf-8")
    # The daemon's property lists carry no document type line.
    return "".join(line for line in text.splitlines(True) if not line.startswith("<!DOCTYPE"))


def beacon_distance(s, t):
    """Metres from the watch at scenario time t to the scenario's beacon (floors counted too)."""
    east, north, floor = s.state(t)[:3]
    b = s.beacon
    return math.sqrt((east - b["east"]) ** 2 + (north - b["north"]) ** 2 +
                     ((floor - b["floor"]) * s.floor_height) ** 2)


def beacon_rssi(s, distance):
    """The beacon's RSSI (dBm) at that distance: falling 18 dB a tenfold distance from its measured power."""
    return s.beacon["tx"] - 10.0 * BEACON_EXPONENT * math.log10(max(distance, BEACON_NEAREST))


def beacon_script(s, speed):
    """The Bluetooth LE proximity script (Platform/Bluetooth/PVProximitySim.h, JSON) of one loop, which the
    player repeats on the world's clock: an advertisement of the scenario's beacon every BEACON_EVERY s of
    wall time while the watch hears it, the RSSI falling with the watch's distance from it. None without a
    beacon."""
    if not s.beacon:
        return None
    loop = s.duration / speed
    times = [k * BEACON_EVERY for k in range(int(math.ceil(loop / BEACON_EVERY)))]
    heard = [(at, beacon_rssi(s, beacon_distance(s, at * speed))) for at in times if at < loop - 1e-3]
    heard = [(at, rssi) for at, rssi in heard if rssi >= BEACON_WEAKEST]
    step = int(math.ceil(len(heard) / float(BEACON_MAX_EVENTS))) or 1
    b = s.beacon
    events = [{"at": round(at, 4), "kind": "beacon", "uuid": b["uuid"], "major": b["major"], "minor": b["minor"],
               "rssi": int(round(rssi)), "tx": b["tx"], "channel": BEACON_CHANNELS[k % len(BEACON_CHANNELS)],
               "types": BEACON_TYPES} for k, (at, rssi) in enumerate(heard[::step])]
    # A loop without an advertisement is no loop: nothing would play, over and over.
    head = '{"repeat": %s, "events": [' % json.dumps(round(loop, 4)) if events else '{"events": ['
    return head + ",".join("\n " + json.dumps(e, separators=(",", ":")) for e in events) + "\n]}\n"


def world_profile(base, feeds, loop_seconds):
    """The device profile of the world: base (a profile dictionary) with its feeds' paths, the world's
    clock that starts them all at one moment, and the Wi-Fi scans' loop of loop_seconds (the track's)."""
    profile = dict(base)
    profile["WorldClock"] = feeds["clock"]
    profile["HID"] = {"SensorTrace": feeds["sensors"], "SensorTracePeriod": loop_seconds}
    profile["Coprocessor"] = dict(base.get("Coprocessor", {}), Script=feeds["coprocessor"])
    profile["WiFi"] = {"Present": True, "Powered": True, "ScanFixture": feeds["wifi"], "ScanFixtureRepeats": True,
                       "ScanFixturePeriod": loop_seconds}
    profile["HeartRate"] = dict(base.get("HeartRate", {}), Script=feeds["heartrate"])
    profile["Weather"] = {"Script": feeds["weather"]}
    if feeds.get("devicestate"):
        profile["DeviceState"] = {"Script": feeds["devicestate"]}
    if feeds.get("routine"):
        profile["Routine"] = {"Script": feeds["routine"]}
    if feeds.get("beacons"):
        profile["Bluetooth"] = dict(base.get("Bluetooth", {}), ProximityScript=feeds["beacons"])
    # The reference time a real watch holds from the network (the simulated one answers the host clock).
    profile["TimeService"] = {"ReferenceUncertainty": 0.5, "ReferenceReliability": 1}
    return profile


def write_feeds(s, directory, speed, shipped_server_fixture, measurement_lines):
    """Writes every feed into directory; returns their paths by name, and the world clock's ("clock"),
    which the first feed to start writes."""
    os.makedirs(directory, exist_ok=True)
    paths = {name: os.path.join(directory, file) for name, file in (
        ("gnss", "walk.jsonl"), ("measurements", "walk.meas.txtpb"), ("wifi", "wifi-scans.txt"),
        ("server", "location-server.json"), ("sensors", "sensors.txt"), ("coprocessor", "coprocessor.txt"),
        ("region", "region.json"), ("clock", "clock"), ("devicestate", "device-state.txt"),
        ("heartrate", "heart-rate.txt"), ("weather", "weather.txt"), ("routine", "routine.plist"),
        ("beacons", "beacons.json"))}
    contents = {
        "gnss": "".join(json.dumps(e, sort_keys=True, separators=(",", ":")) + "\n" for e in gnss_epochs(s)),
        "measurements": "".join(line + "\n" for line in measurement_lines),
        "wifi": wifi_fixture(s, speed),
        "server": json.dumps(server_fixture(s, shipped_server_fixture), indent=1, sort_keys=True) + "\n",
        "sensors": sensor_trace(s, speed),
        "coprocessor": coprocessor_script(s, speed),
        "heartrate": heart_rate_script(s, speed),
        "weather": weather_script(s, speed),
        "region": json.dumps(dict(zip(("lat", "lon", "radius"), s.region_latlon())), sort_keys=True) + "\n",
        "devicestate": device_state_script(s, speed),
        "routine": routine_script(s, speed),
        "beacons": beacon_script(s, speed),
    }
    for optional in ("devicestate", "routine", "beacons"):
        if contents[optional] is None:
            del contents[optional], paths[optional]
    for name, text in contents.items():
        temporary = paths[name] + ".new"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, paths[name])
    return paths
