"""The world's watch as its wearer has it, through the client tool at integration.world's speed: the watch is
worn, so on-body says on the body (confident) to its first client once the coprocessor has reported and, at
once, to one that comes after that report; a swim's entries each cover a span of their own (none repeats the
session's first while the swim service's sensor queue fills); a skiing workout's first entry carries its row
in the ski history, as a catch-up query needs; a heart-rate provider holds the watch's own stream off while
its samples come, through another app's workout starting and ending."""
import os
import time
import unittest

from test_client_tool import BOUND, Run
from test_world import Subcommand, World

# Seconds a late on-body client has to hear the status: the status holds, so it comes at once.
PROMPTLY = 10
# The coprocessor's report that the watch is worn, confidently, as the daemon logs it on arrival.
WORN = "onBodyStatus,1,confidence,2"
PASSIVE = "Turning on HR passively (opportunistically)"
OFF = "Turning off HR"


class Counted(Run):
    """A run of a subcommand ended by --count N or BOUND."""

    def __init__(self, root, name, count):
        Subcommand.__init__(self, root, name, "--count", str(count), "--timeout", str(BOUND))
        self.name = name


class WearerTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("VANTAGED_PROMPT_BINARY") or not os.environ.get("FAKE_SATD_BINARY"):
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.world = World()
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.close()
        self.world.close()

    def run_tool(self, name, count=1):
        run = Counted(self.world.root, name, count)
        self.runs.append(run)
        return run, run.wait()

    def test_the_worn_watch_and_its_workouts_entries(self):
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        # Until the world's first coprocessor report (0.2 s into it, later on a busy machine) the watch has
        # not decided, and a client hears that (status 3): the first one asks once the report is in.
        self.world.daemon.wait_for_line(WORN)
        first, status = self.run_tool("on-body")
        self.assertEqual(status, 0, first.seen)
        self.assertEqual([(e["status"], e["confidence"]) for e in first.of("on-body")], [(1, 2)],
                         "worn, confidently")
        # A client that stays, then one that comes after the coprocessor's report: it hears the status
        # that holds without waiting for a change.
        staying = Subcommand(self.world.root, "on-body", "--timeout", str(BOUND))
        self.runs.append(staying)
        deadline = time.monotonic() + PROMPTLY
        while not staying.of("on-body") and time.monotonic() < deadline:
            staying.collect(time.monotonic() + 0.2)
        self.assertTrue(staying.of("on-body"), staying.seen)
        asked = time.monotonic()
        late, status = self.run_tool("on-body")
        self.assertEqual(status, 0, late.seen)
        self.assertLess(time.monotonic() - asked, PROMPTLY)
        self.assertEqual([(e["status"], e["confidence"]) for e in late.of("on-body")], [(1, 2)])

        swim, status = self.run_tool("swim", 3)
        self.assertEqual(status, 0, swim.seen)
        spans = [(e["startDate"], e["endDate"]) for e in swim.of("swim")]
        self.assertEqual(len(spans), 3, swim.seen)
        self.assertEqual(len(set(spans)), 3, "no entry repeats another: %s" % spans)
        self.assertEqual(spans, sorted(spans))

        ski, status = self.run_tool("skiing")
        self.assertEqual(status, 0, ski.seen)
        [entry] = ski.of("ski")
        self.assertGreater(entry["id"], 0, "the entry's row in the ski history: %s" % entry)

    def test_a_provider_holds_the_heart_rate_stream_off_through_a_workout(self):
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        daemon = self.world.daemon
        provider = Subcommand(self.world.root, "heart-rate", "80,82,84", "--count", "8", "--timeout", str(BOUND))
        self.runs.append(provider)
        daemon.wait_for_line(OFF)
        passive = len(daemon.lines_with(PASSIVE))
        # Another app's swim starts and, after its first entry, ends while the samples still come.
        swim, status = self.run_tool("swim")
        self.assertEqual(status, 0, swim.seen)
        self.assertEqual(provider.proc.wait(BOUND), 0)
        provider.collect(time.monotonic() + 0.5)
        self.assertEqual(len(provider.of("sample")), 8, provider.seen)
        self.assertEqual(len(daemon.lines_with(PASSIVE)), passive,
                         "passive again while the samples came:\n" + "\n".join(daemon.lines_with("HR")))


if __name__ == "__main__":
    unittest.main()
