"""What an app sees of the world's walk over time, at make run's own speed: fixes move as fast as they say;
a steady level walk of 1.45 m/s (84 kg, 1.83 m, 41 years) is charged 3.5 to 4.3 METs over the time between
calorie records, the compendium's walking at 3.0 to 3.5 mph; step records carry their totals at their
entry's time, both dates that time, and a disk full for some epochs (the development settings' full-disk
switch) takes nothing from them: no total goes back, and the distance goes on from where it was."""
import math
import os
import plistlib
import re
import shutil
import tempfile
import time
import unittest

from test_world import GPS_TYPE, REPOSITORY, World, WorldCase, scenario_elsewhere, world_scenario

# The walk's first leg goes straight north at 1.25 m/s for a minute.
FIRST_LEG_SECONDS = 60
# A steady level walk north and back at 1.45 m/s (3.24 mph).
STEADY = [[0, 0, 0, 0], [600, 0, 870, 0], [1200, 0, 0, 0]]
BODY = {"VerbenametryUserInfoWeightKG": 84.0, "VerbenametryUserInfoHeightM": 1.83,
        "VerbenametryUserInfoAge": 41.0}


def make_run_speed():
    """The speed make run plays the world at unless told otherwise (the Makefile's SPEED)."""
    with open(os.path.join(REPOSITORY, "Makefile")) as f:
        return float(re.search(r"^SPEED \?= *(\S+)", f.read(), re.M).group(1))


def metres_between(a, b):
    north = math.radians(b["latitude"] - a["latitude"]) * world_scenario.EARTH_RADIUS
    east = (math.radians(b["longitude"] - a["longitude"]) * world_scenario.EARTH_RADIUS *
            math.cos(math.radians(a["latitude"])))
    return math.hypot(north, east)


class WorldPaceTest(WorldCase):
    def collect_until(self, tool, enough, seconds):
        deadline = time.monotonic() + seconds
        while not enough() and time.monotonic() < deadline:
            tool.collect(time.monotonic() + 0.2)

    def test_at_make_runs_speed_fixes_move_as_fast_as_they_say(self):
        speed = make_run_speed()
        self.world = World(speed=speed)
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        locations = self.tool("locations", "--prompt-agent", self.agent)

        def first_leg():
            return [r for e in locations.of("location") for r in e["records"] if r["type"] == GPS_TYPE and
                    self.world.scenario_time(r["timestamp"]) < FIRST_LEG_SECONDS - 2]
        def span():
            fixes = first_leg()
            return fixes[-1]["timestamp"] - fixes[0]["timestamp"] if fixes else 0
        self.collect_until(locations, lambda: span() >= 10, 40)
        fixes = first_leg()
        self.assertGreaterEqual(len(fixes), 2, locations.seen[:5])
        first, last = fixes[0], fixes[-1]
        # Over the span of the fixes the first leg gave (a straight line), with their metres of noise.
        elapsed = last["timestamp"] - first["timestamp"]
        self.assertGreater(elapsed, 3, [(f["timestamp"], f["latitude"]) for f in fixes])
        said = sum(f["speed"] for f in fixes) / len(fixes)
        moved = metres_between(first, last) / elapsed
        self.assertAlmostEqual(said, 1.25, delta=0.2)
        self.assertAlmostEqual(moved, said, delta=0.35 * said, msg="speed %g m/s, moved %g m/s" % (said, moved))

    def test_a_steady_walk_is_charged_the_mets_of_walking(self):
        directory = tempfile.mkdtemp(prefix="vantaged-pace-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = scenario_elsewhere(directory, track=STEADY, beacon=None)
        self.world = World(scenario=path, speed=1, settings=BODY)
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        calories = self.tool("calories", "--no-prompt-agent")
        # The first record holds the epochs before the walk's first step counts; each later one the energy
        # since the record before, walking all the way.
        self.collect_until(calories, lambda: len(calories.of("calories")) >= 3, 45)
        records = calories.of("calories")
        self.assertGreaterEqual(len(records), 3, calories.seen)
        for before, record in zip(records[1:], records[2:]):
            hours = (record["start"] - before["start"]) / 3600.0
            mets = record["kcal"] / (BODY["VerbenametryUserInfoWeightKG"] * hours)
            self.assertTrue(3.5 <= mets <= 4.3, "%g METs: %s" % (mets, records))
            self.assertTrue(3.5 <= record["mets"] <= 4.3, record)

    def test_step_records_are_stamped_with_their_entrys_time(self):
        # A record holds the totals at its entry's time: both its dates are that time, later record by
        # record, and the totals never go back.
        self.world = World(speed=make_run_speed())
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        steps = self.tool("steps", "--no-prompt-agent")
        self.collect_until(steps, lambda: len(steps.of("steps")) >= 3, 30)
        records = steps.of("steps")
        self.assertGreaterEqual(len(records), 3, steps.seen)
        for record in records:
            self.assertEqual(record["start"], record["end"], records)
        for before, record in zip(records, records[1:]):
            self.assertLess(before["end"], record["start"], records)
            self.assertLessEqual(before["steps"], record["steps"], records)
        self.assertIsNone(self.world.daemon.proc.poll())

    def test_a_full_disk_for_some_epochs_takes_no_distance_and_no_steps_back(self):
        self.world = World(speed=make_run_speed())
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        steps = self.tool("steps", "--no-prompt-agent")
        self.collect_until(steps, lambda: len(steps.of("steps")) >= 3, 30)
        before = steps.of("steps")[-1]
        self.assertGreater(before["steps"], 0, steps.seen)
        development = os.path.join(self.world.root, "etc", "vantaged", "development.plist")
        with open(development, "wb") as f:
            plistlib.dump({"FailWritesWithError": 28}, f)  # ENOSPC: every write and commit fails
        steps.collect(time.monotonic() + 12)  # some epochs (2.56 s each) on a full disk
        os.remove(development)
        freed = len(steps.of("steps"))
        self.collect_until(steps, lambda: len(steps.of("steps")) >= freed + 4, 40)
        records = steps.of("steps")
        self.assertGreaterEqual(len(records), freed + 4, steps.seen[-5:])
        for a, b in zip(records, records[1:]):
            self.assertLessEqual(a["steps"], b["steps"], records)
            self.assertLessEqual(a["distance"], b["distance"], records)
        # The distance goes on from its base: metres a step as before the disk filled.
        last = records[-1]
        self.assertAlmostEqual(last["distance"] / last["steps"], before["distance"] / before["steps"],
                               delta=0.2 * before["distance"] / before["steps"], msg=records)
        self.assertIsNone(self.world.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
