"""The daemon's memory in the simulated watch world is the daemon's own: at 100 times real speed, with an
app's locations, steps and headings on it, its anonymous memory stays under 32 MB and flat for a minute
(about four loops of the walk, every feed going round), the players reading their scripts as they play.
It prints the figures it took."""
import os
import sys
import time
import unittest

from test_world import Subcommand, World

SPEED = 100
RUN_SECONDS = 60
LIMIT_KB = 32 * 1024
# What the last part of the run may hold more than its first (a cache or a buffer filling up once).
GROWTH_KB = 3 * 1024


def anonymous_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError("no RssAnon for %d" % pid)


class WorldMemoryTest(unittest.TestCase):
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

    def test_the_daemons_anonymous_memory_stays_small_and_flat_at_high_speed(self):
        self.world = World(speed=SPEED)
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        pid = self.world.daemon.proc.pid
        self.tools = [Subcommand(self.world.root, "locations", "--prompt-agent", self.agent),
                      Subcommand(self.world.root, "steps"), Subcommand(self.world.root, "heading")]
        samples = []
        began = time.monotonic()
        while time.monotonic() - began < RUN_SECONDS:
            for tool in self.tools:
                tool.collect(time.monotonic() + 0.5)
            samples.append((time.monotonic() - began, anonymous_kb(pid)))
        self.assertIsNone(self.world.daemon.proc.poll())
        self.assertTrue(self.tools[0].of("location"), self.tools[0].seen[:5])
        first = [kb for t, kb in samples if 10 <= t < 25]
        last = [kb for t, kb in samples if t >= RUN_SECONDS - 15]
        print("\nanonymous memory at speed %d: %s kB" % (SPEED, " ".join(str(kb) for _, kb in samples[::4])),
              file=sys.stderr)
        self.assertLess(max(kb for _, kb in samples), LIMIT_KB)
        self.assertLess(max(last) - max(first), GROWTH_KB, (first, last))


if __name__ == "__main__":
    unittest.main()
