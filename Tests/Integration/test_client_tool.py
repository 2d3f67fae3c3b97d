"""Every subcommand of the client tool (as `vantaged-client --help` lists them) against the simulated watch
world at integration.world's speed: each prints at least one line of its own service within BOUND seconds
and, given --count, ends with status 0 and no traceback. The activity comes at once although it holds
steady (the activity that holds now, from the history: the daemon's own services are the motion state's
first clients); a visit comes once the simulation service sends one (the routine daemon's visit of the pause would come only
at the next loop's pause);
on-body dates are numbers; calorie records carry METs and energy; a heart-rate provider's sample turns the watch's own stream off; spring tracking
records the wake event of the coprocessor's alarm; a skiing workout gives its session's first ski entry; a simulated fall reaches the falls subcommand; the sensor recorder gives back the accelerometer packets it
recorded; ranging the walk's beacon gives reports of the tool's region. Subcommands that install the app at
once leave the executable the first one runs in place."""
import importlib.machinery
import importlib.util
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from test_world import REPOSITORY, SCENARIO, SPEED, TOOL, Subcommand, World, world_scenario
from vantaged_client import ABSOLUTE_TIME_EPOCH, Connection

SIMULATION = "com.veltrix.vantaged.simulation"
# Seconds a subcommand has to print a line of its service: a loop of the walk at SPEED takes 46 s, so
# everything the walk does happens within one.
BOUND = 60
# What a subcommand prints of its own service: the event, and what makes a line of it one of the service's.
OWN_LINES = {
    "locations": ("location", lambda e: e["records"]),
    "significant-change": ("location", lambda e: e["records"]),
    "visits": ("visit", lambda e: "error" not in e),
    "region": ("region", lambda e: "transition" in e),
    "steps": ("steps", lambda e: e["steps"] >= 0),
    "activity": ("activity", lambda e: e["name"] != "other"),
    "elevation": ("elevation", lambda e: e["end"] > 0),
    # The walk's GNSS odometry (the motion-calibration service is authorized in the world).
    "odometer": ("odometer", lambda e: e["distance"] >= 0 and e["end"] > 0),
    "heading": ("heading", lambda e: 0 <= e["magnetic"] <= 360),
    "on-body": ("on-body", lambda e: isinstance(e["timestamp"], float)),
    "calories": ("calories", lambda e: e["mets"] > 1 and e["totalKcal"] > 0),
    "emergency-assertion": ("held", lambda e: e["purpose"] == "vantaged-client"),
    "heart-rate": ("sample", lambda e: e["heartRate"] == 80),
    "spring-tracking": ("wake", lambda e: e["startDate"] > 0 and e["source"]),
    # The session's first entry, at once.
    "skiing": ("ski", lambda e: e["session"] and e["startDate"] > 0 and e["distance"] >= 0),
    # The world's watch swims but walks: entries of the session with no strokes.
    "swim": ("swim", lambda e: e["strokes"] >= 0 and e["poolLength"] == 25),
    # The world's watch detects falls: a simulated one is asked for.
    "falls": ("fall", lambda e: e["identifier"] and e["state"] == 1),
    # The world's coprocessor records the accelerometer while asked: packets come back.
    "sensor-recorder": ("records", lambda e: e["count"] > 0 and e["bytes"] > 0),
    # The world's watch has learned no place: the request is answered with no domain.
    "micro-location": ("micro-location", lambda e: e["domains"] == {}),
    # The harvester's state to its introspection entitlement (harvesting is off in this world: empty archives).
    "harvester": ("harvester", lambda e: "requestStore" in e and "endpointSelector" in e),
    # The world's walk has no car: the most recent vehicle connection is none.
    "vehicle": ("vehicle", lambda e: e["connected"] is False),
    # The walk's beacon: a report of the tool's region, the beacon in it while the cache holds it (out of
    # range by now: proximity unknown), else none.
    "ranging": (("beacon", "ranging"),
                lambda e: e["region"] == "vantaged-client" and e.get("proximity", 0) in (0, 1, 2, 3)),
}
# Subcommands whose service sends nothing in the world: they end timed out (status 1).
SILENT = set()
# What a subcommand is given besides the common options.
ARGUMENTS = {"heart-rate": ["80"], "falls": ["--simulate"]}


def listed_subcommands():
    """The subcommands the tool's --help lists (argparse's block under "SUBCOMMAND")."""
    text = subprocess.run([sys.executable, TOOL, "--help"], capture_output=True, text=True, timeout=20,
                          check=True).stdout
    lines = text.splitlines()
    names = []
    for line in lines[lines.index("  SUBCOMMAND") + 1:]:
        if not line.startswith("    "):
            break
        if not line.startswith("     "):
            names.append(line.split()[0])
    return names


class Run(Subcommand):
    """One run of a subcommand, ended by --count 1 or BOUND: its JSON lines (other output, error lines
    included, as "output" lines) and its status."""

    def __init__(self, root, name, *args):
        super().__init__(root, name, *args, "--count", "1", "--timeout", str(BOUND))
        self.name = name

    def wait(self):
        try:
            status = self.proc.wait(BOUND + 15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.collect(time.monotonic() + 0.5)  # the lines still on their way from the reader
        return status


class EverySubcommandTest(unittest.TestCase):
    def setUp(self):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent or not os.environ.get("FAKE_SATD_BINARY"):
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.world = None
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.close()
        if self.world:
            self.world.close()

    def run_subcommand(self, name, *args):
        run = Run(self.world.root, name, *args)
        self.runs.append(run)
        return run

    def check(self, run, status):
        event, good = OWN_LINES[run.name]
        events = event if isinstance(event, tuple) else (event,)
        seen = "%s: %s" % (run.name, run.seen)
        self.assertEqual(status, 1 if run.name in SILENT else 0, seen)
        self.assertFalse([e for e in run.of("output") if "Traceback" in e["text"]], seen)
        own = [e for kind in events for e in run.of(kind) if good(e)]
        self.assertTrue(own, seen)
        return own

    def test_every_subcommand_prints_its_service_and_ends_on_count(self):
        names = listed_subcommands()
        self.assertEqual(sorted(names), sorted(OWN_LINES), "each listed subcommand has its check here")
        s = world_scenario.load(SCENARIO)
        self.world = World()
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        # The app's location authorization, answered once by the prompt agent; the others run as the same
        # app without a prompt.
        first = self.run_subcommand("locations", "--prompt-agent", self.agent)
        self.check(first, first.wait())
        # The simulation service, for the visit.
        policy = os.path.join(self.world.root, "etc", "vantaged", "entitlements.d", "client-tool-test.plist")
        with open(policy, "wb") as f:
            plistlib.dump({"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                      "Entitlements": {SIMULATION: True}}]}, f)
        os.chmod(policy, 0o644)
        lat, lon, radius = s.region_latlon()
        # Past the walk's first change of activity (stationary at scenario second 60, walking at 120),
        # so the activity holds steady when the activity subcommand subscribes. The walk plays from the
        # world's clock, which its first feed started: on a busy machine that is seconds after the daemon's
        # start.
        time.sleep(max(0.0, self.world.start_monotonic() + 150.0 / SPEED + 2 - time.monotonic()))
        ARGUMENTS["region"] = ["%.7f,%.7f,%g,walk" % (lat, lon, radius)]
        ARGUMENTS["ranging"] = [s.beacon["uuid"]]
        # One workout runs at a time: the swim starts once the skiing workout has ended.
        runs = {name: self.run_subcommand(name, *ARGUMENTS.get(name, []), "--no-prompt-agent")
                for name in names if name not in ("locations", "swim")}
        self.assertTrue(runs["visits"].next("subscribed", BOUND), runs["visits"].seen)
        self.world.daemon.wait_for_line("#slv Client start")
        # A visit is cut at the app's authorization date for visits, the moment it started to monitor
        # them: this one ends after it.
        now = time.time() - ABSOLUTE_TIME_EPOCH
        with Connection(service=SIMULATION, root=self.world.root) as tool:
            tool.send("simulateVisit:", {"visit": {"coordinateLatitude": lat, "coordinateLongitude": lon,
                                                   "horizontalAccuracy": 30.0, "arrivalDate": now - 60,
                                                   "departureDate": now + 2, "detectionDate": now}})
        statuses = {name: run.wait() for name, run in runs.items()}
        runs["swim"] = self.run_subcommand("swim", *ARGUMENTS.get("swim", []), "--no-prompt-agent")
        statuses["swim"] = runs["swim"].wait()
        for name, run in runs.items():
            with self.subTest(subcommand=name):
                own = self.check(run, statuses[name])
                if name == "activity":
                    # The activity that held when it subscribed, at once: walking (from the history, or
                    # from the daemon when the tool happens to be the motion state's first client).
                    self.assertEqual(own[0]["name"], "walking", run.seen)
                    self.assertLess(own[0]["arrived"] - run.of("subscribed")[0]["arrived"], 5, run.seen)
                if name == "micro-location":
                    self.world.daemon.wait_for_line("Received Current MicroLocation request")
                if name == "heart-rate":
                    # The provider's sample turns the watch's own stream off.
                    self.world.daemon.wait_for_line("Turning off HR")
                if name == "steps":
                    counting = run.of("counting")
                    self.assertEqual(counting, [dict(counting[0], floors=False, paceAndCadence=False)], run.seen)
                    # What this device does not count is left out, not printed as null.
                    self.assertNotIn(None, own[0].values(), run.seen)
                    self.assertNotIn("floorsAscended", own[0])
                    self.assertNotIn("cadence", own[0])
        self.assertIsNone(self.world.daemon.proc.poll())


class InstallTest(unittest.TestCase):
    def test_an_app_installed_again_meanwhile_keeps_the_executable_a_subcommand_runs(self):
        """Subcommands started together install the app at once: one that found no executable yet while
        another installed it leaves the copy the other already runs in place (a replaced executable is not
        the one the app's entitlements name)."""
        loader = importlib.machinery.SourceFileLoader("vantaged_client_tool", TOOL)
        tool = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(tool)
        root = tempfile.mkdtemp(prefix="vantaged-install-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        running, copy = [], shutil.copy2

        def copy_while_another_installs(source, target):
            copy(source, target)
            if not running:  # another process installs and starts its executable during this copy
                running.append(None)
                with mock.patch.object(tool.os, "getpid", lambda: 1 << 22):
                    running[0] = os.stat(tool.install_app(root)).st_ino
        with mock.patch.object(tool.shutil, "copy2", copy_while_another_installs):
            executable = tool.install_app(root)
        self.assertEqual(os.stat(executable).st_ino, running[0])
        self.assertEqual(sorted(os.listdir(os.path.dirname(executable))), ["Info.plist", "Locations"])
        self.assertTrue(os.access(executable, os.X_OK))


class ReadmeTest(unittest.TestCase):
    def test_the_readme_names_every_subcommand_and_the_error_table(self):
        """The README's "By hand": the commands shown, then the others --help lists, and where the error
        codes' names are."""
        with open(os.path.join(REPOSITORY, "README.md"), encoding="utf-8") as f:
            text = f.read()
        shown = set(re.findall(r"^    Tools/location-client/vantaged-client ([a-z-]+)", text, re.MULTILINE))
        others = re.search(r"`vantaged-client --help` lists the others \(([^)]*)\)", text)
        self.assertTrue(others, "the README names the subcommands it does not show")
        named = set(re.findall(r"`([a-z-]+)`", others.group(1)))
        self.assertFalse(shown & named, "shown and named as others")
        self.assertEqual(sorted(shown | named), sorted(listed_subcommands()))
        table = re.search(r"`(Tools/location-client/errors\.json)`", text)
        self.assertTrue(table, "the README says where the error codes' names are")
        self.assertTrue(os.path.isfile(os.path.join(REPOSITORY, table.group(1))))


if __name__ == "__main__":
    unittest.main()
