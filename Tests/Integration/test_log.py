"""The default log in the simulated watch world, as make run shows it: the daemon's terminal (VANTAGED_LOG
unset) shows errors, faults and each service's start, fewer than a line a second once started while apps
follow the walk, and the whole log is in the store below the root (docs/Logging.md): the fixes' own lines at
the levels they are given, the lines repeated at every fix as debug lines or once when they change. A fresh
world's start shows none of the errors a set-up watch has no cause for, and apps started at once, each with
its own prompt agent, are all served: no agent refused, no fix refused by the odometer, a few lines a fix."""
import collections
import os
import re
import subprocess
import sys
import time
import unittest

from test_world import SPEED, Subcommand, World
from vantaged_harness import Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools", "vantaged-log", "vantaged-log")
LISTENED = 40  # seconds of wall time with the apps attached
STARTS = ('{"msg":"Manufacturing service"', '{"msg":"vantaged main - ')
# What a start showed while the world lacked what a set-up watch has, or the daemon took an unpaired watch,
# a first start or a second prompt agent for a fault.
START_FAULTS = ("factory_minimum.db", "Cannot get GYTT property", "Cannot get gyro-interrupt-calibration property",
                "IoHidDevice is not ready!", "Could not set all properties after too many retries",
                "#authsync Resuming YWService failed", "#authsync Watch is not paired", "could not get veltrix languages array",
                "#satdUtil,home check failure", "MaxMETs,Invalid MET minute table",
                "#pairsync no pairing key, not sending", "a prompt agent is already connected")


class PrivateValuesTest(unittest.TestCase):
    def test_the_devices_own_identifier_is_private_in_the_default_log(self):
        daemon = Daemon()
        try:
            line = daemon.wait_for_line("Paircast connection update")
            self.assertIn(",uniqueIDOverride,<private>,localDeviceID,<private>", line)
            self.assertIsNone(re.search(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-", line, re.I), line)
        finally:
            daemon.close()


class DefaultLogTest(unittest.TestCase):
    def setUp(self):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent or not os.environ.get("FAKE_SATD_BINARY"):
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.tools = []
        previous = os.environ.get("VANTAGED_LOG")
        os.environ["VANTAGED_LOG"] = ""  # the terminal's own choice, as make run has it
        try:
            self.world = World()
        finally:
            if previous is None:
                del os.environ["VANTAGED_LOG"]
            else:
                os.environ["VANTAGED_LOG"] = previous

    def tearDown(self):
        for tool in self.tools:
            tool.close()
        self.world.close()

    def test_the_terminal_shows_what_went_wrong_and_what_started_and_the_store_keeps_every_line(self):
        daemon = self.world.daemon
        self.assertTrue(daemon.from_store)
        locations = Subcommand(self.world.root, "locations", "--prompt-agent", self.agent)
        self.tools.append(locations)
        self.tools.append(Subcommand(self.world.root, "steps"))
        deadline = time.monotonic() + 20
        while not locations.of("location") and time.monotonic() < deadline:
            locations.collect(time.monotonic() + 0.2)
        self.assertTrue(locations.of("location"), locations.seen)
        printed = len(daemon.lines)
        started = time.monotonic()
        for tool in self.tools:
            tool.collect(started + LISTENED)
        elapsed = time.monotonic() - started
        terminal = daemon.lines[printed:]

        # The terminal: under a line a second, and only what went wrong and what started.
        self.assertLess(len(terminal) / elapsed, 1.0, "\n".join(terminal[:40]))
        for line in daemon.lines:
            self.assertTrue("<Error>" in line or "<Fault>" in line or any(s in line for s in STARTS), line)
        self.assertTrue(any('"msg":"Manufacturing service"' in line for line in daemon.lines[:printed]))

        # The store: every line the log takes, the fixes' lines among them at their levels.
        stored = daemon.stored_lines()
        fixes = [line for line in stored if "<Default>: @QjxGps, Fix, 1," in line]
        self.assertGreater(len(fixes), elapsed * SPEED / 4, "fixes in the store")
        self.assertTrue(any("<Default>: #sat,NrSatUsed," in line for line in stored))
        self.assertTrue(any('"msg":"posted started notification"' in line for line in stored))
        # What repeats at every fix is a debug line (not in a store without debug lines), or written once
        # while it says the same.
        self.assertFalse([line for line in stored if "CLIENT: updateRegistrationInfoForClient, client," in line
                          and "from desiredAccuracy" not in line])
        self.assertFalse([line for line in stored if "GPSODOM,timestamp," in line])
        starting = [line for line in stored if "#Stream Starting location for source" in line]
        self.assertLess(len(starting), 10, starting)
        # The missing signal-environment file is looked for again only when its folder changed (the daemon's
        # cache folder, where stores are rewritten now and then), not at every fix.
        self.assertLess(20 * len([line for line in stored if "QJSE,Reading," in line]), len(fixes))
        default = [line for line in stored if "<Default>:" in line]
        self.assertLess(len(default), 12 * len(fixes), "default lines per fix; the most frequent:\n" + "\n".join(
            f"{n} {text}" for text, n in collections.Counter(
                re.sub(r"[-0-9.]+", "#", line.split("<Default>:", 1)[1])[:100] for line in default).most_common(12)))

        # The reader prints the store as the terminal would.
        read = subprocess.run([sys.executable, READER, "--root", self.world.root, "--grep", "@QjxGps, Fix, 1,"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertGreaterEqual(len(read.stdout.splitlines()), len(fixes))
        self.assertIn("com.veltrix.vantaged.Position [GeneralQJX] <Default>: @QjxGps, Fix, 1,", read.stdout)


    def test_a_fresh_start_with_apps_at_once_shows_no_fault_and_a_few_lines_a_fix(self):
        daemon = self.world.daemon
        # Each location subcommand brings its own prompt agent, all of them at once.
        tools = [Subcommand(self.world.root, name) for name in ("locations", "odometer", "significant-change")]
        self.tools.extend(tools)
        locations, odometer = tools[0], tools[1]
        deadline = time.monotonic() + 30
        while not (locations.of("location") and odometer.of("odometer")) and time.monotonic() < deadline:
            for tool in tools:
                tool.collect(time.monotonic() + 0.1)
        self.assertTrue(locations.of("location") and odometer.of("odometer"), locations.seen + odometer.seen)
        before = len(daemon.stored_lines())
        started = time.monotonic()
        for tool in tools:
            tool.collect(started + LISTENED / 2)

        faults = [line for line in daemon.lines if any(text in line for text in START_FAULTS)]
        self.assertFalse(faults)
        for tool in tools:
            said = [e["text"] for e in tool.seen if e["event"] == "output"]
            self.assertFalse([text for text in said if text.startswith("vantaged-prompt:")], said)
        stored = daemon.stored_lines()[before:]
        fixes = [line for line in stored if "<Default>: @QjxGps, Fix, 1," in line]
        self.assertGreater(len(fixes), LISTENED / 2, "fixes in the store")
        # Each fix reaches the odometer once: none is refused as out of order.
        self.assertLess(len([line for line in stored if "odometer sample fails time check" in line]), 3)
        default = [line for line in stored if "<Default>:" in line]
        self.assertLess(len(default), 10 * len(fixes), "default lines per fix; the most frequent:\n" + "\n".join(
            f"{n} {text}" for text, n in collections.Counter(
                re.sub(r"[-0-9.]+", "#", line.split("<Default>:", 1)[1])[:100] for line in default).most_common(12)))


if __name__ == "__main__":
    unittest.main()
