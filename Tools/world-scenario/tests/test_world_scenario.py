"""The feeds of a scenario agree with its track: steps (coprocessor counts and accelerometer bounces),
course (magnetometer, gyroscope, fused heading), height (barometer, coprocessor elevation), positions
(GNSS fixes), Wi-Fi (scans of known access points); malformed scenarios are refused with a reason."""
import json
import math
import os
import plistlib
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.dirname(HERE)
sys.path.insert(0, TOOL)
import wmm  # noqa: E402
import world_scenario as ws  # noqa: E402

# 10 s north 12.5 m, 10 s standing, up two floors of 3 m going east 10 m in 10 s, back to the start in 20 s.
SMALL = {
    "date": "2026-06-01",
    "origin": {"lat": 46.5, "lon": 6.6, "alt": 400},
    "cadence": 2.0,
    "floorHeight": 3.0,
    "track": [[0, 0, 0, 0], [10, 0, 12.5, 0], [20, 0, 12.5, 0], [30, 10, 12.5, 2], [50, 0, 0, 0]],
    "region": {"east": 0, "north": 6, "radius": 5},
    "accessPoints": [{"address": "2:0:0:0:0:1", "ssid": "A B", "east": 0, "north": 5, "channel": 6},
                     {"address": "2:0:0:0:0:2", "ssid": "Far", "east": 5000, "north": 0, "channel": 1}],
}
MOVING_SECONDS = 40  # everything but the pause
SPEED = 4.0


def scenario(**changes):
    data = json.loads(json.dumps(SMALL))
    data.update(changes)
    return ws.Scenario(data)


def samples(trace, name):
    """(offset, values) of one sensor of a sensor trace."""
    out = []
    for line in trace.splitlines():
        parts = line.split()
        if len(parts) > 2 and parts[1] == name and not line.startswith(("#", "sensor")):
            out.append((float(parts[0]), [float(v) for v in parts[2:]]))
    return out


def script_lines(script, kind, rounds=1):
    """(offset, fields) of one kind of a coprocessor script, its loop played `rounds` times as the player
    plays it (Platform/Coprocessor/PVCoprocessorSim.h: a repeat line moves the times on and raises the
    step counts)."""
    lines = []
    for line in script.splitlines():
        parts = line.split()
        if len(parts) > 1 and not line.startswith("#"):
            lines.append((float(parts[0]), parts[1], dict(p.split("=") for p in parts[2:])))
    out = []
    repeat = next((l for l in lines if l[1] == "repeat"), None)
    for r in range(rounds):
        for at, name, fields in lines:
            if name == "repeat" or (r > 0 and (repeat is None or at < float(repeat[2]["from"]))):
                continue
            if name == kind:
                fields = dict(fields)
                if r > 0:
                    period = repeat[0] - float(repeat[2]["from"])
                    at += r * period
                    if name == "stepcount":
                        for key in ("steps", "up", "down"):
                            fields[key] = str(int(fields[key]) + r * int(repeat[2][key]))
                out.append((at, fields))
        if repeat is None:
            break
    return out


def angle_between(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


class TrackTest(unittest.TestCase):
    def test_states_steps_course_and_height_along_the_track(self):
        s = scenario()
        self.assertEqual(s.duration, 50)
        self.assertEqual(s.steps(0, s.duration), MOVING_SECONDS * 2)
        self.assertEqual(s.steps(10, 20), 0, "no steps standing")
        self.assertEqual(s.steps(0, s.duration * 3), 3 * MOVING_SECONDS * 2, "the track loops")
        cases = [  # t, east, north, course, moving
            (5, 0, 6.25, 0, True), (15, 0, 12.5, 0, False), (25, 5, 12.5, 90, True)]
        for t, east, north, course, moving in cases:
            e, n, _, c, _, m = s.state(t)
            self.assertAlmostEqual(e, east, places=6, msg=t)
            self.assertAlmostEqual(n, north, places=6, msg=t)
            self.assertLess(angle_between(c, course), 1e-6, t)
            self.assertEqual(m, moving, t)
        # The way back runs south-west.
        self.assertLess(angle_between(s.state(40)[3], 180 + math.degrees(math.atan2(10, 12.5))), 1e-6)
        self.assertAlmostEqual(s.height(30), 6.0)
        self.assertAlmostEqual(s.height(40), 3.0)
        self.assertEqual(s.climbed(35), (6.0, 1.5))
        self.assertEqual(s.climbed(50 + 30), (12.0, 6.0))
        self.assertEqual([inside for _, inside in s.region_crossings()], [True, False, True, False])

    def test_the_walk_of_the_resources_is_read_whole(self):
        s = ws.load(os.path.join(TOOL, "..", "..", "Resources", "Simulation", "Walk.json"))
        self.assertGreater(s.duration, 15 * 60)
        crossings = s.region_crossings()
        self.assertEqual([inside for _, inside in crossings], [True, False], "enters and leaves once")
        self.assertEqual(max(p[3] for p in s.points) * s.floor_height, 6.0, "two floors")
        pauses = [i for i in range(len(s.points) - 1) if not s.moving(i)]
        self.assertEqual(len(pauses), 1)


class FeedsTest(unittest.TestCase):
    def test_coprocessor_records_an_accelerometer_packet_beside_each_motion_state(self):
        s = scenario()
        script = ws.coprocessor_script(s, SPEED)
        packets = script_lines(script, "sensorrecorder")
        states = script_lines(script, "motionstate")
        self.assertEqual([o for o, _ in packets], [o for o, _ in states])
        for offset, fields in packets:
            self.assertEqual(fields["kind"], "1", "the accelerometer")
            self.assertEqual(int(fields["bytes"]), ws.SENSOR_RECORDER_BYTES)
            self.assertLessEqual(int(fields["bytes"]), 200, "one segment")
            self.assertEqual(int(fields["stamp"]), round((offset - 0.2) * SPEED * 1e6))

    def test_coprocessor_steps_elevation_heading_and_state_follow_the_track(self):
        s = scenario()
        script = ws.coprocessor_script(s, SPEED)
        # A motion state and a count at each epoch of the coprocessor's clock (2.56 s of wall time) and
        # at each change of the motion (the pause's start and end), the epochs going on from there.
        offsets = [o for o, _ in script_lines(script, "stepcount")]
        self.assertEqual(offsets, [o for o, _ in script_lines(script, "motionstate")])
        self.assertEqual(len(offsets), 5, "one loop, which the player repeats")
        self.assertLessEqual(max(b - a for a, b in zip(offsets, offsets[1:])), ws.COPROCESSOR_EPOCH + 1e-9)
        self.assertEqual([round((o - 0.2) * SPEED, 6) for o in offsets[:3]], [0, 10, 20])
        # Faster, counts come in between too: the daemon takes a jump of more than 100 steps for a fault.
        fast = ws.coprocessor_script(s, 100.0)
        steps = [int(f["steps"]) for _, f in script_lines(fast, "stepcount", rounds=2)]
        self.assertLessEqual(max(b - a for a, b in zip(steps, steps[1:])), ws.MAX_STEPS_PER_COUNT)
        self.assertEqual(len(script_lines(script, "fastpath")), 50, "the heading a second of the track")
        self.assertEqual(len(script_lines(script, "timesync", rounds=3)), 1, "a time sync, once")
        counts = script_lines(script, "stepcount", rounds=2)
        self.assertEqual(len(counts), 2 * len(offsets))
        for offset, fields in counts:
            t = (offset - 0.2) * SPEED
            self.assertEqual(int(fields["steps"]), s.steps(0, t), t)
            up, down = s.climbed(t)
            self.assertEqual((int(fields["up"]), int(fields["down"])), (round(up * 100), round(down * 100)), t)
        self.assertEqual(int(counts[-1][1]["steps"]) - int(counts[0][1]["steps"]),
                         s.steps(0, (counts[-1][0] - 0.2) * SPEED))
        for offset, fields in script_lines(script, "fastpath"):
            t = (offset - 0.2) * SPEED
            magnetic = s.state(t)[3] - s.declination
            self.assertLess(angle_between(float(fields["heading"]), magnetic), 0.01, t)
            # The field of the report points the same way.
            heading = math.degrees(math.atan2(-float(fields["mx"]), float(fields["my"]))) % 360
            self.assertLess(angle_between(heading, magnetic), 0.01, t)
        states = [(round((o - 0.2) * SPEED), int(f["type"])) for o, f in script_lines(script, "motionstate")]
        self.assertIn((10, ws.MOTION_STATIC), states)
        self.assertIn((20, ws.MOTION_WALKING), states)

    def test_heart_rate_rests_while_the_walk_pauses_and_rises_while_it_moves(self):
        s = scenario()
        script = ws.heart_rate_script(s, SPEED)
        beats = script_lines(script, "sample")
        self.assertEqual(len(beats), 50 // 5)
        rates = {}
        for offset, fields in beats:
            t = round((offset - 0.2) * SPEED)
            rates[t] = int(fields["hr"])
            self.assertEqual((fields["confidence"], fields["mode"], fields["context"]), ("0.95", "1", "0"))
            self.assertTrue(ws.HEART_RATE_REST - 1 <= rates[t] <= ws.HEART_RATE_WALK + 1, t)
        # Standing from 10 s to 20 s: the rate falls; walking on from 20 s it rises again.
        self.assertLess(rates[15], rates[5])
        self.assertGreater(rates[45], rates[15] + 10)
        # One loop that the player repeats: the first sample goes on from the last one.
        self.assertLessEqual(abs(rates[0] - rates[45]), 8)
        self.assertEqual(script.splitlines()[-1], "%.4f repeat from=0.2" % (0.2 + 50 / SPEED))

    def test_the_forecast_at_the_origin_has_the_barometers_ground_floor_pressure(self):
        s = scenario()
        script = ws.weather_script(s, SPEED)
        forecasts = script_lines(script, "forecast")
        self.assertEqual(len(forecasts), 1, "a forecast every 900 s of a 50 s loop")
        offset, fields = forecasts[0]
        self.assertEqual(offset, 0.2)
        self.assertEqual((float(fields["lat"]), float(fields["lon"])), (46.5, 6.6))
        self.assertNotIn("time", fields, "observed when it plays")
        barometer = [float(line.split()[2]) for line in ws.sensor_trace(s, SPEED).splitlines()
                     if line.split()[1:2] == ["pressure"] and not line.startswith("sensor")]
        self.assertAlmostEqual(float(fields["pressure"]), barometer[0] * 10, places=2)
        self.assertEqual(script.splitlines()[-1], "%.4f repeat from=0.2" % (0.2 + 900 / SPEED))
        longer = ws.weather_script(scenario(track=[[0, 0, 0, 0], [1000, 0, 100, 0], [2000, 0, 0, 0]]), SPEED)
        self.assertEqual([o for o, _ in script_lines(longer, "forecast")], [0.2, 0.2 + 900 / SPEED, 0.2 + 1800 / SPEED])

    def test_sensor_trace_steps_course_and_pressure(self):
        s = scenario()
        trace = ws.sensor_trace(s, SPEED)
        accel = samples(trace, "accel")
        self.assertEqual(len(accel), 50 * 100, "100 Hz")
        self.assertAlmostEqual(accel[1][0] - accel[0][0], 0.01 / SPEED, places=6)
        # One bounce a step: upward crossings of 1 g.
        z = [v[2] + 1.0 for _, v in accel]
        bounces = sum(1 for a, b in zip(z, z[1:]) if a < 0 <= b)
        self.assertLessEqual(abs(bounces - MOVING_SECONDS * 2), 1, bounces)
        for offset, values in samples(trace, "mag"):
            t = offset * SPEED
            heading = math.degrees(math.atan2(-values[0], values[1])) % 360
            if abs(t - 20) > 0.5 and abs(t - 30) > 0.5:  # away from the turns
                self.assertLess(angle_between(heading, s.state(t)[3] - s.declination), 0.5, t)
        # The gyroscope turns by the course change: about z, clockwise negative, degrees a second.
        gyro = samples(trace, "gyro")
        turned = -sum(v[2] for _, v in gyro) / 25.0
        self.assertAlmostEqual(turned, 360.0, delta=1.0, msg="a loop turns once round, clockwise")
        for offset, (kpa,) in samples(trace, "pressure"):
            t = offset * SPEED
            height = (1 - (kpa / ws.SEA_LEVEL_KPA) ** (1 / 5.25588)) / 2.25577e-5
            self.assertAlmostEqual(height, s.alt0 + s.height(t), delta=0.01)

    def test_gnss_fixes_lie_on_the_track(self):
        s = scenario()
        epochs = ws.gnss_epochs(s)
        self.assertEqual([e["t"] for e in epochs], list(range(50)))
        for e in epochs:
            east, north = s.state(e["t"])[:2]
            lat, lon = s.latlon(east, north)
            metres = math.hypot((e["lat"] - lat) * 111195, (e["lon"] - lon) * 111195 * math.cos(math.radians(lat)))
            self.assertLess(metres, 10, e)
            # Above the ellipsoid, with the geoid's height beside it: above sea level it is the scenario's.
            self.assertAlmostEqual(e["alt"] - e["und"], s.alt0 + s.height(e["t"]), places=1)

    def test_a_track_across_the_antimeridian_wraps_its_longitudes(self):
        for lon0 in (179.999, -179.999):
            s = scenario(origin={"lat": -17.70, "lon": lon0, "alt": 20})
            lons = [e["lon"] for e in ws.gnss_epochs(s)] + [s.latlon(east, 0)[1] for east in (-500, 500)]
            self.assertTrue(all(-180 <= lon < 180 for lon in lons), (lon0, lons))
            self.assertLess(abs(abs(s.latlon(500, 0)[1] - s.latlon(-500, 0)[1]) - 360), 0.1)

    def test_wifi_scans_hold_known_access_points_in_range(self):
        s = scenario()
        fixture = ws.wifi_fixture(s, SPEED)
        server = ws.server_fixture(s, {"accessPoints": {"0:1:2:3:4:5": {"lat": 1, "lon": 2}}, "cells": {"gsm": []}})
        self.assertIn("0:1:2:3:4:5", server["accessPoints"])
        lines = [line.split() for line in fixture.splitlines() if not line.startswith("#")]
        self.assertTrue(lines)
        for parts in lines:
            self.assertLessEqual(float(parts[0]) * SPEED, s.duration)
            for entry in parts[1:]:
                address, ssid, rssi, channel, _ = entry.split(",")
                self.assertIn(address, server["accessPoints"])
                self.assertEqual(address, "2:0:0:0:0:1", "the far one is out of range")
                self.assertEqual(ssid, "A%20B")
                self.assertLess(int(rssi), -30)
        lat, lon = s.latlon(0, 5)
        self.assertAlmostEqual(server["accessPoints"]["2:0:0:0:0:1"]["lat"], lat, places=6)


class BeaconTest(unittest.TestCase):
    BEACON = {"uuid": "8972a4e7-f58f-464c-9cf7-085af51a523d", "major": 3, "minor": 4, "east": 1, "north": 12.5}

    def test_the_beacon_is_heard_louder_the_nearer_the_watch_and_not_beyond_its_range(self):
        s = scenario(beacon=self.BEACON)
        script = json.loads(ws.beacon_script(s, SPEED))
        self.assertEqual(script["repeat"], 50 / SPEED)
        events = script["events"]
        self.assertTrue(events)
        for e in events:
            self.assertEqual((e["kind"], e["uuid"], e["major"], e["minor"], e["tx"]),
                             ("beacon", "8972A4E7-F58F-464C-9CF7-085AF51A523D", 3, 4, -59))
            self.assertEqual(e["types"], ["YBPuckCompany", "YBPuckBeaconNoRanging"], "a watch scans for the second")
            self.assertIn(e["channel"], (37, 38, 39))
            self.assertLess(e["at"], script["repeat"])
            # The distance model of the daemon's range calculator, from the watch's place at the event.
            d = max(ws.beacon_distance(s, e["at"] * SPEED), 0.5)
            self.assertAlmostEqual(e["rssi"], -59 - 18 * math.log10(d), delta=0.5)
        at = [e["at"] for e in events]
        self.assertEqual(at, sorted(at))
        self.assertTrue(all(abs(b - a - ws.BEACON_EVERY) < 1e-9 for a, b in zip(at, at[1:])),
                        "the track is heard all along")
        # Strongest (1 m: the measured power) while the watch stands beside it, weaker up the floors.
        standing = [e["rssi"] for e in events if 10 <= e["at"] * SPEED <= 20]
        self.assertEqual(set(standing), {-59})
        self.assertLess(max(e["rssi"] for e in events if e["at"] * SPEED >= 30), -64)
        # 5 km east nothing is heard: no events and so no loop.
        far = json.loads(ws.beacon_script(scenario(beacon=dict(self.BEACON, east=5000)), SPEED))
        self.assertEqual(far, {"events": []})
        self.assertIsNone(ws.beacon_script(scenario(), SPEED), "no beacon, no script")

    def test_a_long_loop_of_advertisements_is_thinned_to_the_scripts_limit(self):
        # An hour standing beside the beacon at real speed: 14400 advertisements every 0.25 s.
        s = scenario(beacon=self.BEACON, track=[[0, 0, 0, 0], [10, 0, 12.5, 0], [3610, 0, 12.5, 0], [3620, 0, 0, 0]])
        text = ws.beacon_script(s, 1.0)
        self.assertLessEqual(len(text), 1 << 20)
        self.assertLessEqual(len(json.loads(text)["events"]), ws.BEACON_MAX_EVENTS)

    def test_malformed_beacons_are_refused_with_a_reason(self):
        for name, change, reason in [
                ("no UUID", {"uuid": None}, "beacon.uuid"),
                ("a UUID without hyphens", {"uuid": "8972a4e7f58f464c9cf7085af51a523d"}, "beacon.uuid"),
                ("a UUID of braces", {"uuid": "{8972a4e7-f58f-464c-9cf7-085af51a52}"}, "beacon.uuid"),
                ("a major beyond 16 bits", {"major": 65536}, "beacon.major"),
                ("a fractional minor", {"minor": 1.5}, "whole numbers"),
                ("no place", {"east": None}, "beacon.east"),
                ("a power out of range", {"tx": 30}, "beacon.tx")]:
            with self.subTest(name):
                with self.assertRaises(ws.ScenarioError) as caught:
                    scenario(beacon=dict(self.BEACON, **change))
                self.assertIn(reason, str(caught.exception))
        with self.assertRaises(ws.ScenarioError):
            scenario(beacon=[1])

    def test_the_profile_names_the_script_beside_the_radios_own_keys(self):
        feeds = {"clock": "c", "sensors": "s", "coprocessor": "p", "wifi": "w", "heartrate": "h", "weather": "x",
                 "beacons": "b"}
        profile = ws.world_profile({"Bluetooth": {"Powered": True, "Script": ""}}, feeds, 10)
        self.assertEqual(profile["Bluetooth"], {"Powered": True, "Script": "", "ProximityScript": "b"})

    def test_the_walk_of_the_resources_has_its_beacon_where_it_stands_still(self):
        walk = ws.load(os.path.join(TOOL, "..", "..", "Resources", "Simulation", "Walk.json"))
        [(arrival, departure, east, north)] = ws.visits(walk)
        self.assertLess(ws.beacon_distance(walk, (arrival + departure) / 2), 3, "near (under 3 m) for the minute")
        self.assertGreater(ws.beacon_distance(walk, 300), 100, "out of range on the footbridge")


class NightTest(unittest.TestCase):
    # A short walk, then six hours on the charger, then back to the start.
    NIGHT = dict(SMALL, track=[[0, 0, 0, 0], [10, 0, 12.5, 0], [21610, 0, 12.5, 0], [21620, 0, 0, 0]],
                 night={"start": 15, "end": 21600})

    def test_a_night_puts_the_watch_on_its_charger_with_the_display_off(self):
        s = ws.Scenario(json.loads(json.dumps(self.NIGHT)))
        script = ws.device_state_script(s, SPEED)
        lines = [line.split() for line in script.splitlines() if not line.startswith("#")]
        self.assertEqual([(float(l[0]) * SPEED, l[1], l[2]) for l in lines[:-1]],
                         [(0, "power", "connected=0"), (0, "notify", "name=" + ws.DISPLAY_BLANKED),
                          (0, "wrist", "state=1"),
                          (15, "power", "connected=1"), (15, "notify", "name=" + ws.DISPLAY_BLANKED),
                          (15, "wrist", "state=2"),
                          (21600, "power", "connected=0"), (21600, "notify", "name=" + ws.DISPLAY_BLANKED),
                          (21600, "wrist", "state=1")])
        self.assertEqual([l[3] for l in lines[:-1] if l[1] == "notify"], ["state=0", "state=1", "state=0"])
        self.assertEqual([l[3:] for l in lines[:-1] if l[1] == "wrist"],
                         [["confidence=2", "charger=0"], ["confidence=2", "charger=1"], ["confidence=2", "charger=0"]])
        self.assertEqual(lines[-1], ["%.4f" % (21620 / SPEED), "repeat", "from=0"])
        # On the body while worn, off it through the night: the coprocessor's on-body reports agree.
        on_body = script_lines(ws.coprocessor_script(s, SPEED), "onbody")
        self.assertEqual([(round((o - 0.2) * SPEED, 6), f["status"], f["confidence"]) for o, f in on_body],
                         [(0, "1", "2"), (15, "0", "2"), (21600, "1", "2")])
        # The coprocessor says static all night; the sensors hold their samples through it.
        states = script_lines(ws.coprocessor_script(s, SPEED), "motionstate")
        self.assertTrue(all(int(f["type"]) == ws.MOTION_STATIC for o, f in states if 11 < (o - 0.2) * SPEED < 21610))
        trace = ws.sensor_trace(s, SPEED)
        accel = samples(trace, "accel")
        during = [o for o, _ in accel if 20 < o * SPEED < 21600]
        self.assertLess(len(during), 5, "a night costs next to nothing")
        self.assertGreater(len(accel), 20 * 100, "100 Hz while moving")
        self.assertTrue(any(abs(o * SPEED - 21609) < 0.01 for o, _ in accel), "dense again a second before the end")


class WristTest(unittest.TestCase):
    def test_a_walk_without_a_night_is_worn_all_along(self):
        s = scenario()
        lines = [line.split() for line in ws.device_state_script(s, SPEED).splitlines() if not line.startswith("#")]
        self.assertEqual(lines, [["0.0000", "wrist", "state=1", "confidence=2", "charger=0"],
                                 ["%.4f" % (s.duration / SPEED), "repeat", "from=0"]],
                         "on the wrist (the sensor's 1), off the charger, and no battery or display change")
        script = ws.coprocessor_script(s, SPEED)
        self.assertEqual([(o, f["status"], f["confidence"]) for o, f in script_lines(script, "onbody")],
                         [(ws.SCRIPT_LOOP_START, "1", "2")], "on the body, every loop from its start")
        times = [float(line.split()[0]) for line in script.splitlines() if not line.startswith("#")]
        self.assertEqual(times, sorted(times), "the script's lines in time order")


class SkyTest(unittest.TestCase):
    """The world's GNSS measurement reports: the open sky's satellites, each at a C/N0 its elevation gives."""

    @staticmethod
    def reports(text):
        import re
        out = []
        for line in text.splitlines():
            systems = [int(x) for x in re.findall(r"measurements \{ id \{ system: (\d+)", line)]
            cn0 = [float(x) for x in re.findall(r"cn0_dbHz: ([0-9.]+)", line)]
            out.append((systems, cn0))
        return out

    def test_the_world_measures_the_satellites_of_an_open_sky(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "small.json")
            with open(path, "w") as f:
                json.dump(SMALL, f)
            subprocess.run([sys.executable, os.path.join(TOOL, "make-world"), "--scenario", path, root],
                           check=True, capture_output=True)
            with open(os.path.join(root, "etc", "vantaged", "world", "walk.meas.txtpb")) as f:
                reports = self.reports(f.read())
        self.assertEqual(len(reports), 20, "the fake GNSS daemon cycles through twenty")
        for systems, cn0 in reports:
            counts = {name: systems.count(code) for name, code in (("GPS", 1), ("GLO", 2), ("GAL", 8), ("QZS", 16))}
            self.assertTrue(8 <= counts["GPS"] <= 12 and 5 <= counts["GLO"] <= 9 and 6 <= counts["GAL"] <= 10,
                            counts)
            self.assertEqual(counts["QZS"], 0, "QZSS is below the horizon of Europe")
            self.assertTrue(all(25 <= c <= 48 for c in cn0), cn0)
        # A satellite high in the sky is heard better than one low over the horizon, report after report.
        by_elevation = sorted(range(len(ws.OPEN_SKY)), key=lambda i: ws.OPEN_SKY[i][2])
        low, high = by_elevation[0], by_elevation[-1]
        self.assertGreater(sum(r[1][high] for r in reports) / 20, sum(r[1][low] for r in reports) / 20 + 8)


class MagneticFieldTest(unittest.TestCase):
    def test_the_evaluator_gives_the_models_published_test_point(self):
        # The test value published with the 2025 model: 43 N, 93 E, 65 km, 2025.0 (nT, degrees).
        model = wmm.Model()
        north, east, down = model.field(43, 93, 65000, 2025.0)
        for got, want in ((north, 24299.852822), (east, 210.517066), (down, 50037.923998)):
            self.assertAlmostEqual(got, want, delta=0.01)
        self.assertAlmostEqual(wmm.declination(north, east), 0.50, delta=0.005)
        self.assertAlmostEqual(wmm.inclination(north, east, down), 64.10, delta=0.005)

    def test_where_the_declination_is_large_the_feeds_point_to_magnetic_north(self):
        # Wellington, New Zealand: magnetic north about 23 degrees east of true north.
        s = scenario(origin={"lat": -41.3, "lon": 174.8, "alt": 10}, date="2026-06-01")
        self.assertAlmostEqual(s.declination, 23.3, delta=0.3)
        north, east, down = s.field
        self.assertAlmostEqual(math.degrees(math.atan2(east, north)), s.declination, places=6)
        self.assertLess(down, 0, "the field points up in the southern hemisphere")
        self.assertAlmostEqual(math.hypot(north, east, down), 56.0, delta=2.0)
        script = ws.coprocessor_script(s, SPEED)
        trace = ws.sensor_trace(s, SPEED)
        for (offset, fields), (_, mag) in zip(script_lines(script, "fastpath"), samples(trace, "mag")[::25]):
            t = (offset - 0.2) * SPEED
            course = s.state(t)[3]
            magnetic = float(fields["heading"])
            # The app's true heading (magnetic plus the declination the daemon's model gives) is the course.
            self.assertLess(angle_between(magnetic + s.declination, course), 0.01, t)
            self.assertGreater(angle_between(magnetic, course), 20, t)
            # The magnetometer measures the model's field in the watch's axes: level, y along the course.
            self.assertAlmostEqual(math.hypot(*mag), math.hypot(north, east, down), places=2)
            self.assertAlmostEqual(mag[2], -down, places=2)
            if abs(t - 20) > 0.5 and abs(t - 30) > 0.5:
                heading = math.degrees(math.atan2(-mag[0], mag[1])) % 360
                self.assertLess(angle_between(heading, magnetic), 0.5, t)
        # The fused attitude turns from magnetic north as the heading does (z up, angle -(heading + 90)).
        for _, fields in script_lines(script, "fastpath")[:5]:
            angle = -2 * math.degrees(math.atan2(float(fields["qz"]), float(fields["qw"])))
            self.assertLess(angle_between(angle, float(fields["heading"]) + 90), 0.01)


class RefusalTest(unittest.TestCase):
    def test_malformed_scenarios_are_refused_with_a_reason(self):
        cases = [
            ("not an object", [], "an object"),
            ("no origin", {"origin": None}, "origin"),
            ("latitude out of range", {"origin": {"lat": 91, "lon": 0}}, "origin.lat"),
            ("cadence a string", {"cadence": "2"}, "cadence"),
            ("cadence not finite", {"cadence": float("nan")}, "cadence"),
            ("one point", {"track": [[0, 0, 0, 0]]}, "track"),
            ("a short point", {"track": [[0, 0, 0], [10, 0, 0, 0]]}, "track[0]"),
            ("not starting at 0", {"track": [[1, 0, 0, 0], [10, 0, 0, 0]]}, "time 0"),
            ("falling times", {"track": [[0, 0, 0, 0], [10, 5, 0, 0], [10, 0, 0, 0]]}, "rise"),
            ("not looping", {"track": [[0, 0, 0, 0], [10, 5, 0, 0]]}, "loops"),
            ("too short a loop", {"track": [[0, 0, 0, 0], [2, 1, 0, 0], [4, 0, 0, 0]]}, "at least 10 s"),
            ("longer than a trace holds", {"track": [[0, 0, 0, 0], [1300, 1000, 0, 0], [2600, 0, 0, 0]]},
             "more than the sensor trace holds"),
            ("longer than a day", {"track": [[0, 0, 0, 0], [86401, 0, 0, 0]]}, "outside 0..86400"),
            ("a night while walking", {"night": {"start": 5, "end": 15}}, "must lie still"),
            ("a night that ends before it starts", {"night": {"start": 15, "end": 12}}, "before the end"),
            ("a bad address", {"accessPoints": [{"address": "zz", "ssid": "x", "east": 0, "north": 0, "channel": 1}]},
             "address"),
            ("a blank in the address", {"accessPoints": [{"address": "2:0:0:0:0: 1", "ssid": "x", "east": 0,
                                                          "north": 0, "channel": 1}]}, "address"),
            ("no region", {"region": None}, "region"),
            ("a date that is no day", {"date": "2026-02-30"}, "no day"),
            ("a date of another form", {"date": 2026}, "YYYY-MM-DD"),
            ("a date outside the model's years", {"date": "2031-01-01"}, "outside the magnetic model's years"),
            ("a boolean radius", {"region": {"east": 0, "north": 0, "radius": True}}, "region.radius"),
        ]
        for name, change, reason in cases:
            with self.subTest(name):
                data = change if not isinstance(change, dict) else dict(json.loads(json.dumps(SMALL)), **change)
                with self.assertRaises(ws.ScenarioError) as caught:
                    ws.Scenario(data)
                self.assertIn(reason, str(caught.exception))
        for raw, reason in ((b"{", "not JSON"), (b"\xff", "not JSON"), (b"[" * 100000, "not JSON")):
            with self.assertRaises(ws.ScenarioError) as caught:
                ws.parse(raw)
            self.assertIn(reason, str(caught.exception))

    def test_random_input_is_refused_or_read_never_raising_anything_else(self):
        rng = random.Random(87)
        goods = [json.dumps(SMALL).encode(), json.dumps(dict(SMALL, beacon=BeaconTest.BEACON)).encode()]
        for k in range(2000):
            data = bytearray(goods[k % 2])
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            try:
                ws.parse(bytes(data))
            except ws.ScenarioError:
                pass

    def test_the_routine_script_has_a_visit_at_each_stay_of_a_minute_on_the_world_clock(self):
        # Standing 70 s in two pauses at one place (one stay), then 30 s elsewhere (too short).
        s = scenario(track=[[0, 0, 0, 0], [10, 0, 12.5, 0], [50, 0, 12.5, 0], [80, 0, 12.5, 0], [90, 10, 12.5, 0],
                            [120, 10, 12.5, 0], [140, 0, 0, 0]])
        self.assertEqual(ws.visits(s), [(10, 80, 0, 12.5)])
        script = plistlib.loads(ws.routine_script(s, SPEED).encode("utf-8"))
        self.assertEqual(script["VisitClock"], "World")
        self.assertEqual(script["VisitPeriod"], 140 / SPEED)
        [visit] = script["Visits"]
        self.assertEqual((visit["Entry"], visit["Exit"]), (10 / SPEED, 80 / SPEED))
        lat, lon = s.latlon(0, 12.5)
        self.assertAlmostEqual(visit["Latitude"], lat, places=9)
        self.assertAlmostEqual(visit["Longitude"], lon, places=9)
        self.assertNotIn("DOCTYPE", ws.routine_script(s, SPEED))
        self.assertIsNone(ws.routine_script(scenario(), SPEED), "a pause of 10 s is no visit")
        # The walk of the resources: its minute standing still.
        walk = ws.load(os.path.join(TOOL, "..", "..", "Resources", "Simulation", "Walk.json"))
        self.assertEqual([v[:2] for v in ws.visits(walk)], [(60, 120)])
        profile = ws.world_profile({}, {"clock": "c", "sensors": "s", "coprocessor": "p", "wifi": "w",
                                        "heartrate": "h", "weather": "x", "routine": "r"}, 10)
        self.assertEqual(profile["Routine"], {"Script": "r"})

    def test_make_world_writes_one_loop_of_each_feed_on_one_world_clock(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "small.json")
            with open(path, "w") as f:
                json.dump(SMALL, f)
            result = subprocess.run([sys.executable, os.path.join(TOOL, "make-world"), "--scenario", path, "--speed",
                                     "4", root], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            world = os.path.join(root, "etc", "vantaged", "world")
            with open(os.path.join(root, "etc", "vantaged", "device.plist"), "rb") as f:
                profile = plistlib.load(f)
            clock = os.path.join(world, "clock")
            self.assertEqual(profile["WorldClock"], clock)
            self.assertFalse(os.path.exists(clock), "the first feed to start writes it")
            self.assertEqual(result.stdout.split()[-4:],
                             ["--world-clock", clock, "--journal", os.path.join(root, "run", "satd-journal.txt")])
            self.assertEqual(profile["WiFi"]["ScanFixturePeriod"], 50 / 4)
            self.assertEqual(profile["HID"]["SensorTracePeriod"], 50 / 4)
            self.assertEqual(profile["DeviceState"], {"Script": os.path.join(world, "device-state.txt")},
                             "the wrist state, night or none")
            self.assertNotIn("Routine", profile, "no stay of a minute")
            self.assertEqual(profile["Weather"]["Script"], os.path.join(world, "weather.txt"))
            self.assertEqual(profile["TimeService"], {"ReferenceUncertainty": 0.5, "ReferenceReliability": 1})
            self.assertNotIn("ProximityScript", profile["Bluetooth"], "no beacon")
            self.assertTrue(profile["Answers"]["LocationProviders"] & 0x400000, "beacon ranging")
            # A watch that has been set up: its system services' bundles, location services on.
            self.assertTrue(os.path.exists(os.path.join(root, "System", "Library", "LocationBundles",
                                                        "MotionCalibration.bundle", "Info.plist")))
            with open(os.path.join(root, "var", "mobile", "Library", "Preferences", "com.veltrix.vantaged.plist"),
                      "rb") as f:
                self.assertIs(plistlib.load(f)["LocationServicesEnabledIn8.0"], True)
            with open(profile["Coprocessor"]["Script"]) as f:
                script = f.read()
            self.assertEqual(len(script_lines(script, "fastpath")), 50, "one loop, whatever the speed")
            self.assertEqual(sum(1 for line in script.splitlines() if " repeat " in line), 1)

    def test_make_world_reports_a_missing_scenario_and_writes_the_profile_without_feeds(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "etc", "vantaged", "world"))
            stale = os.path.join(root, "etc", "vantaged", "world", "sensors.txt")
            open(stale, "w").close()
            result = subprocess.run([sys.executable, os.path.join(TOOL, "make-world"), "--scenario",
                                     os.path.join(root, "missing.json"), root], capture_output=True, text=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn("missing.json refused: cannot read", result.stderr)
            self.assertFalse(os.path.exists(stale), "old feeds go")
            with open(os.path.join(root, "etc", "vantaged", "device.plist"), "rb") as f:
                profile = plistlib.load(f)
            self.assertEqual(profile["HID"]["SensorTrace"], "")
            self.assertEqual(profile["Coprocessor"]["Script"], "")
            self.assertEqual(profile["HeartRate"]["Script"], "")
            self.assertEqual(profile["Weather"]["Script"], "")

    def test_make_world_reports_a_root_it_cannot_write(self):
        with tempfile.TemporaryDirectory() as work:
            blocked = os.path.join(work, "a-file")
            open(blocked, "w").close()
            result = subprocess.run([sys.executable, os.path.join(TOOL, "make-world"), os.path.join(blocked, "root")],
                                    capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("make-world: cannot write the world:", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    @staticmethod
    def _wait_channel(pid):
        try:
            with open("/proc/%d/wchan" % pid) as f:
                return f.read()
        except OSError:
            return ""

    def test_make_world_ended_by_ctrl_c_says_so_without_a_traceback(self):
        with tempfile.TemporaryDirectory() as work:
            # The profile's new copy is a pipe: make-world waits opening it to write, and is interrupted
            # there (a scenario that is a pipe is refused before it is read).
            root = os.path.join(work, "root")
            os.makedirs(os.path.join(root, "etc", "vantaged"))
            os.mkfifo(os.path.join(root, "etc", "vantaged", "device.plist.new"))
            proc = subprocess.Popen([sys.executable, os.path.join(TOOL, "make-world"), root],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 30
                # Interrupted inside its wait for a reader of the pipe: a signal that came before would be
                # handled between two steps, as Python runs its handler there.
                while "wait_for_partner" not in self._wait_channel(proc.pid):
                    self.assertIsNone(proc.poll(), "make-world ended before it opened the profile's copy")
                    self.assertLess(time.monotonic(), deadline, "make-world never opened the profile's copy")
                    time.sleep(0.02)
                proc.send_signal(signal.SIGINT)
                _, stderr = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
        self.assertEqual(proc.returncode, 130, stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertIn("make-world: interrupted", stderr)

    def test_a_scenario_that_is_no_regular_file_is_refused_without_waiting(self):
        with tempfile.TemporaryDirectory() as work:
            scenario = os.path.join(work, "scenario.json")
            os.mkfifo(scenario)
            result = subprocess.run([sys.executable, os.path.join(TOOL, "make-world"), "--scenario", scenario,
                                     os.path.join(work, "root")], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr,
                         "make-world: scenario %s refused: cannot read %s: not a regular file\n"
                         % (scenario, scenario))

if __name__ == "__main__":
    unittest.main()
