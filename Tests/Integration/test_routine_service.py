"""The routine service with the real daemon: fake-habitrad, the routine daemon's stand-in, is refused
without its entitlement; with it, it starts updating and receives the fixes that reach the routine
bundle while a location client runs. While it is away, the fixes it would get wait and the wake timer asks
the lifecycle manager for its launch (the launch-event agent hears it); once it comes, it gets them. The
tool says why it gets nothing (not entitled, no daemon) and ends after --count fixes, also when the first
message carries more."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import sys

from test_location_end_to_end import SIMULATION, Client, record
from test_world import Subcommand
from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
BUNDLES = os.path.join(REPOSITORY, "Resources", "LocationBundles")
POLICY = "etc/vantaged/entitlements.plist"
ROUTINE_BUNDLE = "/System/Library/LocationBundles/Routine.bundle"
ENTITLEMENT = "com.veltrix.vantaged.routine"
AUTHORIZED_ALWAYS = 3
HOME = (46.0, 7.0)


class Habitrad(Client):
    """One run of fake-habitrad: its JSON lines as they come."""

    def __init__(self, binary, root, seconds, *arguments):  # noqa: super() starts the locations tool of its own
        self.proc = subprocess.Popen([binary, "--seconds", str(seconds), *arguments],
                                     env=dict(os.environ, VANTAGED_ROOT=root),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.start_reading()

    def wait_for(self, kinds, timeout):
        return self.next(lambda event: event["event"] in kinds, timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class RoutineServiceTest(unittest.TestCase):
    def setUp(self):
        self.habitrad_binary = os.environ.get("FAKE_HABITRAD_BINARY")
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        self.ctl = os.environ.get("VANTAGECTL_BINARY")
        if not self.habitrad_binary or not self.agent or not self.ctl:
            self.skipTest("FAKE_HABITRAD_BINARY, VANTAGED_PROMPT_BINARY or VANTAGECTL_BINARY is not set")
        self.daemon = self.habitrad = self.locations = None
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        bundles = os.path.join(self.root, "System", "Library", "LocationBundles")
        shutil.copytree(BUNDLES, bundles)

    def start(self, entitled, settings=None, log=None):
        rules = [{"UserID": os.geteuid(), "Executable": os.path.realpath(self.ctl),
                  "Entitlements": {"com.veltrix.vantaged.authorizeapplications": True,
                                   "com.veltrix.vantaged.effective_bundle": True}}]
        # The test appends fixes of its own through the simulation service.
        rules.append({"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                      "Entitlements": {SIMULATION: True}})
        if entitled:
            rules.append({"UserID": os.geteuid(), "Executable": os.path.realpath(self.habitrad_binary),
                          "Entitlements": {ENTITLEMENT: True}})
        preferences = {"LocationServicesEnabledIn8.0": True, "SimulatedLocationLatitude": HOME[0],
                       "SimulatedLocationLongitude": HOME[1], **(settings or {})}
        self.daemon = Daemon(root=self.root, files={POLICY: {"Rules": rules}, PREFERENCES: preferences}, log=log)
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()

    def tearDown(self):
        for part in (self.locations, self.habitrad):
            if part:
                part.close()
        if self.daemon:
            self.daemon.close()

    def test_without_the_entitlement_it_is_refused(self):
        self.start(entitled=False)
        self.habitrad = Habitrad(self.habitrad_binary, self.root, 20)
        self.daemon.wait_for_line("process is not entitled to use QJLocationManagerRoutine", timeout=30)
        # The daemon closes the peer's connection: the tool hears it go, and says why it got nothing.
        self.assertIsNotNone(self.habitrad.wait_for(("interrupted", "invalidated"), 20))
        self.assertEqual(self.habitrad.proc.wait(20), 1)
        said = self.habitrad.wait_for(("output",), 10)
        self.assertIsNotNone(said, self.habitrad.seen)
        self.assertIn("fake-habitrad: vantaged closed the connection to %s before any answer: it admits only an "
                      "executable its entitlement policy grants \"%s\" (this one is %s" % (
                          ENTITLEMENT, ENTITLEMENT, os.path.realpath(self.habitrad_binary)), said["text"])

    def test_without_a_daemon_it_says_so(self):
        for root, text in ((os.path.join(self.root, "missing"), "no root"),
                           (self.root, "vantaged is not running below " + self.root)):
            with self.subTest(root=root):
                result = subprocess.run([self.habitrad_binary, "--seconds", "20"], capture_output=True, text=True,
                                        env=dict(os.environ, VANTAGED_ROOT=root), timeout=30)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("fake-habitrad: " + text, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_count_ends_it_after_that_many_fixes_of_those_that_waited(self):
        self.start(entitled=True, log="all")
        self.locations = Subcommand(self.root, "locations", "--prompt-agent", self.agent)
        # Several fixes wait for the routine daemon (the built-in device's, then two appended 500 m and 1 km
        # north, each distinct): its first message carries them all.
        self.daemon.wait_for_line("[Routine] <Info>: received location", timeout=60)
        with Connection(service=SIMULATION, root=self.root) as tool:
            for received, north in ((2, 0.0045), (3, 0.009)):
                tool.send("appendSimulatedLocations:",
                          {"locations": [{"$class": "QJLocation", "clientLocation": record(HOME[0] + north, HOME[1])}]})
                self.daemon.wait_for_count("[Routine] <Info>: received location", received, timeout=30)
        result = subprocess.run([self.habitrad_binary, "--count", "1", "--seconds", "60"], capture_output=True,
                                text=True, env=dict(os.environ, VANTAGED_ROOT=self.root), timeout=90)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        events = [json.loads(line)["event"] for line in result.stdout.splitlines()]
        self.assertEqual([e for e in events if e == "location"], ["location"], result.stdout)

    def authorize_the_routine_bundle(self):
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        result = subprocess.run([self.ctl, "call", "setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:",
                                 "bundlePath=" + ROUTINE_BUNDLE, "status=%d" % AUTHORIZED_ALWAYS],
                                env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_with_the_entitlement_it_receives_the_routine_bundles_fixes(self):
        self.start(entitled=True)
        self.authorize_the_routine_bundle()
        self.habitrad = Habitrad(self.habitrad_binary, self.root, 60)
        self.daemon.wait_for_line("start updating location", timeout=30)
        self.locations = Subcommand(self.root, "locations", "--prompt-agent", self.agent)
        fix = self.habitrad.wait_for(("location",), 45)
        self.assertIsNotNone(fix, "no fix reached the routine daemon")
        self.assertAlmostEqual(fix["latitude"], HOME[0], places=2)
        self.assertAlmostEqual(fix["longitude"], HOME[1], places=2)

    def test_while_it_is_away_the_waiting_fixes_wake_it_through_the_lifecycle_manager(self):
        # The wake timer's 300 s shortened to 2. The routine bundle is a system service: authorized from
        # the start.
        self.start(entitled=True, settings={"RoutineWakeInterval": 2})
        with Connection(root=self.root, timeout=30) as agent:
            agent.send("KindlerManagedClients/kQJConnectionMessageHello")
            self.daemon.wait_for_line("launch-event agent connected")
            self.locations = Subcommand(self.root, "locations", "--prompt-agent", self.agent)
            self.daemon.wait_for_line("start wakeHabitradTimer", timeout=45)
            wake = agent.receive()
            self.assertIsNotNone(wake, "the agent's connection closed")
            self.assertEqual(wake.name, "kQJConnectionMessageWakeClient")
            woken = wake.payload()["kQJConnectionMessageClientNameKey"]
            self.assertTrue(woken.endswith(ROUTINE_BUNDLE), woken)
            self.daemon.wait_for_line("wake habitrad")
            # The routine daemon comes: the fixes that waited for it are its first, and the timer stops.
            self.habitrad = Habitrad(self.habitrad_binary, self.root, 60)
            fix = self.habitrad.wait_for(("location",), 30)
            self.assertIsNotNone(fix, "the waiting fixes did not reach the routine daemon")
            self.assertAlmostEqual(fix["latitude"], HOME[0], places=2)
            self.daemon.wait_for_line("stop wakeHabitradTimer", timeout=30)


if __name__ == "__main__":
    unittest.main()
