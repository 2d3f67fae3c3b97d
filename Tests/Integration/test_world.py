"""The simulated watch world end to end: the real daemon on make run's device (Resources/Device/WatchWorld.plist)
with every feed made from the walk (Resources/Simulation/Walk.json, Tools/world-scenario/make-world) playing
at 30 times real speed, the fake GNSS daemon and the fake location server beside it. The client tool's
subcommands watch it as apps do (the walk's world starts a few seconds after the daemon, once they are in
place): GNSS fixes lie on the track, the step count over the span listened
matches the cadence, headings follow the track's course, elevation climbs two floors and comes down,
the region is entered and left in order, and the activity is stationary during the pause and walking
after it; elevation samples are dated when the walk climbed; at ten times real speed the routine daemon's visit is
the pause, dated by the world's clock and told as it ends; each GNSS fix lies where the track is at the
fix's time by the world's clock; the walk's beacon is ranged near where the walk stands still beside it and
unknown far from it. Where the declination is large (the walk moved to New Zealand), true
headings follow the course and magnetic ones the course minus the declination. The daemon ends promptly
after SIGTERM with clients on it. Tolerances are the scenario's own ("tolerances"). A scenario that cannot
be read is an error line of the generator, and the daemon starts and runs on without the feeds; the tool
refuses an unknown subcommand and a refused authorization with status 2."""
import json
import math
import os
import plistlib
import queue
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from test_location_end_to_end import Client
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPOSITORY, "Tools", "world-scenario"))
import world_scenario  # noqa: E402

MAKE_WORLD = os.path.join(REPOSITORY, "Tools", "world-scenario", "make-world")
START_SERVER = os.path.join(REPOSITORY, "Tools", "fake-location-server", "start-world")
TOOL = os.path.join(REPOSITORY, "Tools", "location-client", "vantaged-client")
SCENARIO = os.path.join(REPOSITORY, "Resources", "Simulation", "Walk.json")
SPEED = 30
# Scenario seconds the run covers: past the region's exit and the turn east after it.
COVERED = 560
GPS_TYPE, STATIONARY, WALKING = 1, 2, 4
ABSOLUTE_TIME_EPOCH = 978307200
# Wall seconds from the daemon's start to the walk's world: its minute standing still comes 2 s into the
# world at SPEED, and the clients took up to 5 s to subscribe with every core busy (load 40).
LEAD = 12.0


class Subcommand(Client):
    """One run of the client tool (the location client's reader of JSON lines), any subcommand."""

    def __init__(self, root, *args):  # noqa: super().__init__ starts the locations tool of its own
        self.proc = subprocess.Popen([sys.executable, TOOL, *args, "--stdin-control", "--root", root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.start_reading()

    def collect(self, until):
        """What arrives until then, and what had arrived before."""
        while True:
            try:
                self.seen.append(self.events.get(timeout=max(until - time.monotonic(), 0.001)))
            except queue.Empty:
                return self.seen

    def of(self, kind):
        return [e for e in self.seen if e["event"] == kind]

    def close(self):
        self.stop()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        super().close()


def distance_to_track(s, lat, lon):
    """Metres from a place to the nearest point of the track's polyline."""
    north = math.radians(lat - s.lat0) * world_scenario.EARTH_RADIUS
    east = math.radians(lon - s.lon0) * world_scenario.EARTH_RADIUS * math.cos(math.radians(s.lat0))
    best = float("inf")
    for a, b in zip(s.points, s.points[1:]):
        ax, ay, bx, by = a[1], a[2], b[1], b[2]
        dx, dy = bx - ax, by - ay
        f = 0.0 if dx == dy == 0 else max(0.0, min(1.0, ((east - ax) * dx + (north - ay) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(east - ax - f * dx, north - ay - f * dy))
    return best


def angle_between(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


def metres_from(s, lat, lon, east, north):
    """Metres from a place to a point of the track."""
    n = math.radians(lat - s.lat0) * world_scenario.EARTH_RADIUS
    e = math.radians(lon - s.lon0) * world_scenario.EARTH_RADIUS * math.cos(math.radians(s.lat0))
    return math.hypot(e - east, n - north)


def scenario_elsewhere(directory, **changes):
    """The walk's scenario with changes (another origin, a date), written to directory; its path."""
    with open(SCENARIO) as f:
        data = json.load(f)
    data.update(changes)
    path = os.path.join(directory, "scenario.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return path


class World:
    """The world's processes below a root: generator, fake location server, fake GNSS daemon, daemon.
    speed: times real speed; settings: more of the daemon's settings than the run settings; lead: wall
    seconds from the daemon's start to the world's (its feeds wait for that start), so that clients started
    meanwhile are in place before the world's first minutes play (by default it starts with its first feed)."""

    def __init__(self, scenario=SCENARIO, speed=SPEED, settings=None, lead=0.0):
        self.root = tempfile.mkdtemp(prefix="vantaged-world-")
        self.speed = speed
        self.satd = self.daemon = None
        self.servers = []
        preferences = os.path.join(self.root, PREFERENCES)
        os.makedirs(os.path.dirname(preferences), mode=0o700)
        with open(os.path.join(REPOSITORY, "Resources", "Simulation", "RunPreferences.plist"), "rb") as f:
            run_settings = plistlib.load(f)
        run_settings.update(settings or {})
        with open(preferences, "wb") as f:
            plistlib.dump(run_settings, f)
        os.chmod(preferences, 0o600)
        self.made = subprocess.run([sys.executable, MAKE_WORLD, "--scenario", scenario, "--speed", str(speed),
                                    self.root], capture_output=True, text=True, timeout=120)
        fixture = os.path.join(self.root, "etc", "vantaged", "world", "location-server.json")
        # The server runs on in the background: only the script's own output is read, to its end.
        started = subprocess.run([START_SERVER, self.root] + ([fixture] if os.path.exists(fixture) else []),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60,
                                 check=True)
        # The last line holds the servers' process ids (the collection server's too when harvesting is on).
        self.servers = [int(pid) for pid in started.stdout.strip().splitlines()[-1].split()]
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        clock = os.path.join(self.root, "etc", "vantaged", "world", "clock")
        start = None
        if lead and os.path.isdir(os.path.dirname(clock)):
            # A start ahead in the clock file, which every feed waits for (written whole, then moved in).
            start = time.monotonic_ns() + int(lead * 1e9)
            with open(clock + ".new", "w") as f:
                f.write("%d\n" % start)
            os.rename(clock + ".new", clock)
        # As make run starts it: an EXIT of the daemon ends its session, not the program.
        self.satd = subprocess.Popen([os.environ["FAKE_SATD_BINARY"], "--restarts-on-exit", *self.made.stdout.split()],
                                     env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        # The coprocessor's and the sensors' feeds play from the world's start: the daemon's, or the lead's
        # (wall clock, seconds).
        self.started = time.time() + (0.0 if start is None else (start - time.monotonic_ns()) * 1e-9)
        self.daemon = Daemon(root=self.root)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")

    def start_monotonic(self):
        """The world's start (its clock file's) on the monotonic clock, in seconds."""
        with open(os.path.join(self.root, "etc", "vantaged", "world", "clock")) as f:
            return int(f.read()) * 1e-9

    def start_absolute_time(self):
        """The world's start (the first feed's, in its clock file) as an absolute time (seconds since 2001)."""
        return time.time() - ABSOLUTE_TIME_EPOCH - (time.monotonic() - self.start_monotonic())

    def scenario_time(self, absolute_time):
        """The scenario's seconds at an absolute time (seconds since 2001) by the world's clock, which the
        world's first feed started (a monotonic time in nanoseconds)."""
        with open(os.path.join(self.root, "etc", "vantaged", "world", "clock")) as f:
            start = int(f.read())
        monotonic = time.monotonic_ns() - (time.time() - ABSOLUTE_TIME_EPOCH - absolute_time) * 1e9
        return (monotonic - start) * 1e-9 * self.speed

    def close(self):
        if self.daemon:
            self.daemon.close()  # removes the root
        for process in (self.satd,):
            if process and process.poll() is None:
                process.terminate()
                process.wait()
        for server in self.servers:
            try:
                os.kill(server, 15)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class WorldCase(unittest.TestCase):
    """A test of a world (self.world, made by the test) and of client tools on it (self.tool), ended after
    each test."""

    def setUp(self):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent or not os.environ.get("FAKE_SATD_BINARY"):
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.world = None
        self.tools = []

    def tearDown(self):
        for tool in self.tools:
            tool.close()
        if self.world:
            self.world.close()

    def tool(self, *args):
        tool = Subcommand(self.world.root, *args)
        self.tools.append(tool)
        return tool


class WorldTest(WorldCase):
    def test_every_service_follows_the_walk(self):
        s = world_scenario.load(SCENARIO)
        tolerance = s.tolerances
        self.world = World(lead=LEAD)
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        lat, lon, radius = s.region_latlon()
        gpx = os.path.join(self.world.root, "walk.gpx")
        locations = self.tool("locations", "--gpx", gpx, "--prompt-agent", self.agent)
        steps, heading, elevation, activity = (self.tool(name) for name in ("steps", "heading", "elevation", "activity"))
        end = self.world.start_monotonic() + COVERED / SPEED + 8
        # The activity client hears the pause only when it subscribed before it: the daemon tells a later
        # subscriber nothing until the next change, a loop later.
        self.world.daemon.wait_for_line("Received MotionActivityUpdate request")
        [(pause, _, _, _)] = world_scenario.visits(s)
        self.assertLess(self.world.scenario_time(time.time() - ABSOLUTE_TIME_EPOCH), pause,
                        "the activity client subscribed after the walk's pause began: the world's lead is too short")
        # The app is authorized once; the region client then runs as the same app, without a prompt.
        deadline = time.monotonic() + 20
        # The tool says it subscribed just after the authorization: wait for both.
        while not (any(e.get("status") == 3 for e in locations.of("authorization")) and locations.of("subscribed")) \
                and time.monotonic() < deadline:
            locations.collect(time.monotonic() + 0.2)
        self.assertTrue(locations.of("subscribed"), locations.seen)
        region = self.tool("region", "%.7f,%.7f,%g,walk" % (lat, lon, radius), "--no-prompt-agent")
        # The coprocessor's script, and with it the recorded packets, plays from the world's start: a recorder
        # asked before it (a quick start-up within the lead) would wait part of its 20 s for nothing.
        for tool in self.tools:
            tool.collect(self.world.start_monotonic())
        recorder = self.tool("sensor-recorder", "--duration", "120", "--wait", "20")
        asked = time.monotonic()
        for tool in self.tools:
            tool.collect(end)
        while not recorder.of("records") and time.monotonic() < asked + 40:
            recorder.collect(time.monotonic() + 0.2)

        # The sensor recorder: the coprocessor recorded the accelerometer (a packet an epoch, 2.56 s, of wall
        # time) from the request on, and every packet came back whole through the shared memory.
        recorded = recorder.of("records")
        self.assertEqual(len(recorded), 1, recorder.seen)
        got = recorded[0]
        self.assertGreaterEqual(got["count"], 5, got)
        self.assertLessEqual(got["count"], 30, got)
        self.assertEqual(got["bytes"], got["count"] * world_scenario.SENSOR_RECORDER_BYTES, got)
        start = recorder.of("recording")[0]["start"]
        self.assertLessEqual(start - 1, got["firstTime"])
        self.assertLessEqual(got["firstTime"], got["lastTime"])
        self.assertGreaterEqual(got["containers"], 1)

        # GNSS fixes on the track.
        fixes = [r for e in locations.of("location") for r in e["records"] if r["type"] == GPS_TYPE]
        self.assertGreater(len(fixes), 50, locations.seen[:20])
        for fix in fixes:
            self.assertLess(distance_to_track(s, fix["latitude"], fix["longitude"]), tolerance["locationMetres"], fix)
        # One world clock: each fix lies where the track is at the fix's own time by the world's clock
        # (the GNSS trace follows the world's time, not the receiver's start, and keeps its pace), or up to
        # a second of wall time before it (a fix sent late on a busy machine).
        for fix in fixes:
            t = self.world.scenario_time(fix["timestamp"])
            nearest = min(metres_from(s, fix["rawLatitude"], fix["rawLongitude"], *s.state((t - lag) % s.duration)[:2])
                          for lag in [0.1 * SPEED * k for k in range(11)])
            self.assertLess(nearest, tolerance["locationMetres"], (fix, t))
        # Above sea level at the walk's height: the origin's, at most a few floors up on the footbridge.
        highest = s.alt0 + max(s.height(t) for t in range(int(s.duration)))
        for fix in fixes:
            self.assertTrue(s.alt0 - 5 <= fix["altitude"] <= highest + 5, (fix, s.alt0, highest))
        points = ET.parse(gpx).getroot().findall(".//{http://www.topografix.com/GPX/1/1}trkpt")
        self.assertGreaterEqual(len(points), len(fixes))

        # Steps: the counts over the walking span listened (after the pause) against the cadence.
        walking_again = [e["arrived"] for e in activity.of("activity") if e["type"] == WALKING]
        stationary = [e["arrived"] for e in activity.of("activity") if e["type"] == STATIONARY]
        self.assertTrue(stationary, activity.seen)
        after = [t for t in walking_again if t > stationary[0]]
        self.assertTrue(after, "walking again after the pause: %s" % activity.seen)
        records = [e for e in steps.of("steps") if e["arrived"] > after[0] + 1.0]
        self.assertGreater(len(records), 5, steps.seen[:10])
        first, last = records[0], records[-1]
        expected = s.cadence * (last["end"] - first["end"]) * SPEED
        counted = last["steps"] - first["steps"]
        self.assertLess(abs(counted - expected), expected * tolerance["stepsPercent"] / 100.0, (counted, expected))

        # Headings: calibrated ones on the track's course, north first, then east.
        courses = [s.course_of(i) for i in range(len(s.points) - 1)]
        calibrated = [e["magnetic"] for e in heading.of("heading") if e["level"] >= 1 and e["accuracy"] >= 0]
        self.assertTrue(calibrated, heading.seen[:5])
        for value in calibrated:
            self.assertLess(min(angle_between(value, c) for c in courses), tolerance["headingDegrees"], value)
        legs = []
        for value in calibrated:
            course = min(set(courses), key=lambda c: angle_between(value, c))
            if not legs or legs[-1] != course:
                legs.append(course)
        self.assertEqual(legs[:2], courses[:1] + [90.0], legs)

        # Elevation: two floors up the footbridge, and down again.
        ascended = [e["ascended"] for e in elevation.of("elevation")]
        descended = [e["descended"] for e in elevation.of("elevation")]
        floors = 2 * s.floor_height * 100
        self.assertTrue(ascended, elevation.seen[:5])
        self.assertAlmostEqual(max(ascended), floors, delta=floors * 0.05)
        self.assertAlmostEqual(max(descended), floors, delta=floors * 0.05)
        # Their dates: each sample's counts are the scenario's climb at the scenario time of its date (the
        # coprocessor plays from the daemon's start), within a few seconds of wall time. The counts only
        # grow, so they lie between the climb a little before and a little after.
        slack = 3.0 * SPEED
        for e in elevation.of("elevation"):
            self.assertLessEqual(e["start"], e["end"], e)
            t = (e["end"] + ABSOLUTE_TIME_EPOCH - self.world.started) * SPEED
            before, after = s.climbed(max(0.0, t - slack)), s.climbed(t + slack)
            for i, key in enumerate(("ascended", "descended")):
                self.assertTrue(before[i] * 100 - 5 <= e[key] <= after[i] * 100 + 5, (e, t))

        # The region: entered, then left. Set up before the world's first fix, the region is judged first
        # from the world's first location, a Wi-Fi fix of about 165 m that the region evaluation may take
        # for inside (its distance less the accuracy is within the radius); the first GNSS fix, outside,
        # then leaves it. That exit comes before the walk's entry, at the first fixes.
        transitions = [e["transition"] for e in region.of("region") if "transition" in e]
        self.assertEqual(transitions[-2:], [0, 1], region.seen)
        self.assertIn(transitions[:-2], ([], [1]), region.seen)

        # Activity: stationary during the pause, walking after it.
        types = [e["type"] for e in activity.of("activity")]
        self.assertIn([STATIONARY, WALKING], [types[i:i + 2] for i in range(len(types) - 1)], types)
        # The fake GNSS daemon's journal (below the root, as make-world names it) shows the motion
        # assistance the receiver was given during the session.
        with open(os.path.join(self.world.root, "run", "satd-journal.txt")) as f:
            requests = [line.split()[0] for line in f if line.strip()]
        self.assertIn("SET_ASSISTANCE_MOTION_ACTIVITY_CONTEXT", requests, requests[:40])
        # Each motion context is followed by the device's mount state.
        self.assertIn("SET_ASSISTANCE_MOUNT_STATE", requests, requests[:40])
        # And time assistance: the world's profile gives the time service the network's reference.
        self.assertIn("INJECT_ASSISTANCE_TIME", requests, requests[:40])
        self.assertIsNone(self.world.daemon.proc.poll())

    def test_the_routine_daemons_visit_is_the_pause_and_comes_as_it_ends(self):
        # At ten times real speed: the minute standing still is 6 s to 12 s after the world's start, each loop.
        # The walk's beacon stands beside that place: an app ranging it hears it near there, and unknown
        # (or not at all) once the walk has gone on.
        speed = 10
        s = world_scenario.load(SCENARIO)
        [(arrival, departure, east, north)] = world_scenario.visits(s)
        self.world = World(speed=speed)
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        ranging = self.tool("ranging", s.beacon["uuid"], "--prompt-agent", self.agent)
        visits = self.tool("visits", "--no-prompt-agent")
        start, start_monotonic = self.world.start_absolute_time(), self.world.start_monotonic()
        deadline = time.monotonic() + 30
        while not visits.of("visit") and time.monotonic() < deadline:
            visits.collect(time.monotonic() + 0.2)
        subscribed = [e["arrived"] for e in visits.of("subscribed")]
        self.assertTrue(subscribed, visits.seen)
        if not visits.of("visit") and subscribed[0] > start_monotonic + departure / speed - 1:
            # The tool came too late for this loop's visit, and the next one lies beyond the run.
            self.skipTest("the visits tool subscribed after the pause ended: %s" % visits.seen)
        [visit] = visits.of("visit")[:1]
        self.assertLess(metres_from(s, visit["coordinateLatitude"], visit["coordinateLongitude"], east, north), 1, visit)
        self.assertEqual(visit["horizontalAccuracy"], world_scenario.VISIT_UNCERTAINTY)
        # Dated by the world's clock (within a second of wall time), and told when the stay ended.
        self.assertAlmostEqual(visit["departureDate"], start + departure / speed, delta=1.0)
        self.assertAlmostEqual(visit["detectionDate"], start + departure / speed, delta=1.0)
        if subscribed[0] < start_monotonic + arrival / speed - 1:
            self.assertAlmostEqual(visit["arrivalDate"], start + arrival / speed, delta=1.0)
        self.assertGreaterEqual(visit["arrived"], start_monotonic + departure / speed - 1.0, visit)
        self.check_ranging(s, ranging, start_monotonic, speed, arrival, departure)

    def check_ranging(self, s, ranging, start_monotonic, speed, arrival, departure):
        """The ranging tool's lines: near while the walk stands beside the beacon, unknown far from it."""
        def scenario_time(event):
            return (event["arrived"] - start_monotonic) * speed

        # Until the walk has been more than 60 m away for a while (scenario 168 s on): about 25 s of the world.
        ranging.collect(start_monotonic + 250 / speed)
        subscribed = [scenario_time(e) for e in ranging.of("subscribed")]
        self.assertTrue(subscribed, ranging.seen)
        reports = [e for e in ranging.seen if e["event"] in ("beacon", "ranging")]
        self.assertTrue(reports, ranging.seen)
        for e in reports:
            self.assertEqual(e["region"], "vantaged-client", e)
        if subscribed[0] < arrival + 20:
            # The 1.6 s window and the class filter need a few reports: near within the stay or just after.
            near = [e for e in ranging.of("beacon")
                    if e["proximity"] == 2 and arrival < scenario_time(e) < departure + 20]
            self.assertTrue(near, [(round(scenario_time(e)), e.get("proximity")) for e in reports])
            for e in near:
                self.assertEqual((e["major"], e["minor"]), (s.beacon["major"], s.beacon["minor"]), e)
                self.assertGreater(e["accuracy"], 0, e)
        # Far from it (over 60 m for the last 5 s of wall time): no class, or no beacon at all.
        far = [e for e in reports if scenario_time(e) > departure and
               all(world_scenario.beacon_distance(s, scenario_time(e) - k * speed * 0.5) > 60 for k in range(11))]
        self.assertTrue(far, [(round(scenario_time(e)), e.get("proximity")) for e in reports])
        for e in far:
            self.assertEqual(e.get("proximity", 0), 0, e)
            if e["event"] == "beacon":
                self.assertEqual(e["accuracy"], -1, e)

    def test_true_headings_follow_the_course_where_the_declination_is_large(self):
        # The walk in Wellington, New Zealand: magnetic north lies 23 degrees east of true north there.
        work = tempfile.mkdtemp(prefix="vantaged-world-scenario-")
        self.addCleanup(shutil.rmtree, work, True)
        path = scenario_elsewhere(work, origin={"lat": -41.3, "lon": 174.8, "alt": 20.0})
        s = world_scenario.load(path)
        self.assertGreater(s.declination, 20)
        self.world = World(path)
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        # A fix gives the daemon's geomagnetic model its place, the magnetic headings their declination.
        locations = self.tool("locations", "--prompt-agent", self.agent)
        heading = self.tool("heading")
        end = time.monotonic() + COVERED / SPEED + 8
        for tool in self.tools:
            tool.collect(end)
        courses = [s.course_of(i) for i in range(len(s.points) - 1)]
        headings = [e for e in heading.of("heading") if e["level"] >= 1 and e["accuracy"] >= 0 and e["true"] >= 0]
        self.assertGreater(len(headings), 10, heading.seen[:5])
        for e in headings:
            self.assertLess(min(angle_between(e["true"], c) for c in courses), 3, e)
            # The coprocessor's heading is magnetic: the course minus the declination.
            self.assertLess(min(angle_between(e["magnetic"] + s.declination, c) for c in courses), 3, e)
            self.assertLess(angle_between(e["magnetic"] + s.declination, e["true"]), 1, e)
        self.assertTrue(locations.of("location"), locations.seen[:5])

    def test_the_daemon_ends_promptly_after_sigterm_under_load(self):
        self.world = World(speed=5)
        locations = self.tool("locations", "--prompt-agent", self.agent)
        steps, heading = self.tool("steps"), self.tool("heading")
        deadline = time.monotonic() + 30
        while not locations.of("location") and time.monotonic() < deadline:
            locations.collect(time.monotonic() + 0.2)
        self.assertTrue(locations.of("location"), locations.seen[:5])
        for tool in (steps, heading):
            tool.collect(time.monotonic() + 1)
        began = time.monotonic()
        self.world.daemon.signal()
        status = self.world.daemon.wait(10)
        took = time.monotonic() - began
        print("\nthe daemon ended %.2f s after SIGTERM" % took, file=sys.stderr)
        self.assertEqual(status, 1)
        # Well under the 10 s the wait allows: a shutdown that waits on a stuck silo takes that long. The
        # margin is for a machine busy with other builds, where 2 s was missed by a daemon that was not stuck.
        self.assertLess(took, 5.0)

    def test_a_malformed_scenario_is_an_error_and_the_daemon_runs_on(self):
        work = tempfile.mkdtemp(prefix="vantaged-world-scenario-")
        self.addCleanup(shutil.rmtree, work, True)
        broken = os.path.join(work, "broken.json")
        with open(broken, "w") as f:
            f.write('{"origin": {"lat": 46.5, "lon": 6.6}, "cadence": 2, "floorHeight": 3, "track": [[0, 0, 0')
        self.world = World(broken)
        self.assertEqual(self.world.made.returncode, 2)
        self.assertIn("broken.json refused: not JSON", self.world.made.stderr)
        self.world.daemon.wait_for_line("QJStepCountNotifier is being constructed")
        # A refused authorization (the prompt answered "deny") and an unknown subcommand: status 2.
        env = dict(os.environ, VANTAGED_ROOT=self.world.root)
        agent = subprocess.Popen([self.agent, "--answer", "deny", "--count", "1"], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            refused = subprocess.run([sys.executable, TOOL, "locations", "--no-prompt-agent", "--timeout", "20",
                                      "--root", self.world.root], capture_output=True, text=True, timeout=40)
        finally:
            if agent.poll() is None:
                agent.kill()
            agent.wait()
        self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
        self.assertIn("refused the location authorization", refused.stderr)
        unknown = subprocess.run([sys.executable, TOOL, "compass", "--root", self.world.root], capture_output=True,
                                 text=True, timeout=20)
        self.assertEqual(unknown.returncode, 2)
        self.assertIn("invalid choice: 'compass'", unknown.stderr)
        self.assertIsNone(self.world.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
