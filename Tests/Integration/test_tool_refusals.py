"""The tools a person runs against the daemon end with a clear line of their own and an exit status, never a
traceback: below a root that does not exist, below one where no daemon runs (no socket, or a socket that
nobody listens on), against a daemon that does not answer (a socket that accepts and stays silent), and
when the real daemon refuses them (the built-in device has no motion activity; an app without the
activity entitlement; a prompt agent past the sixteen connected; a caller without the internal service's
entitlement; a region too large to monitor; a second workout while one runs; an app denied because
location services are off, which the client tool names with the way to turn them on). A region whose latitude is
negative is an argument, never an option, also after "--" and as --region; the app's authorization prints
its name beside its number. Each case names the tool's
documented status: vantaged-client, vantaged-locations and vantaged-motion-activity 2 for an error and 1 for
a time-out; vantagectl and vantaged-prompt 1, vantagectl 2 when not entitled; pairsync-phone 1. The client
tool refuses arguments that cannot be right before it looks for a daemon, names the daemon's error codes,
and says how it monitors a region of radius 0."""
import json
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools")
CLIENT = os.path.join(TOOLS, "location-client", "vantaged-client")
LOCATIONS = os.path.join(TOOLS, "location-client", "vantaged-locations")
MOTION = os.path.join(TOOLS, "motion-activity", "vantaged-motion-activity")
REGISTRATION = "com.veltrix.vantaged.registration"
SYNCHRONOUS = "com.veltrix.vantaged.synchronous"
KEY = "ab" * 32


class Root:
    """A root below which no daemon answers: "stale" binds the sockets and closes them (nobody listens),
    "silent" listens, accepts and never answers."""

    def __init__(self, kind):
        self.path = tempfile.mkdtemp(prefix="vantaged-refusal-")
        self.sockets, self.accepted = [], []
        if kind == "empty":
            return
        os.makedirs(os.path.join(self.path, "run"))
        for service in (REGISTRATION, SYNCHRONOUS):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            s.bind(os.path.join(self.path, "run", service))
            if kind == "stale":
                s.close()
                continue
            s.listen(8)
            self.sockets.append(s)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                self.accepted.append(listener.accept()[0])
            except OSError:
                return

    def close(self):
        for s in self.sockets + self.accepted:
            s.close()
        shutil.rmtree(self.path, ignore_errors=True)


def end_group(proc):
    """Ends what is left of a tool started in its own session, and closes its pipes."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


def run(command, root=None, env_root=None, timeout=60, stdin=None):
    env = dict(os.environ)
    env.pop("VANTAGED_ROOT", None)
    if env_root is not None:
        env["VANTAGED_ROOT"] = env_root
    args = list(command) + (["--root", root] if root is not None else [])
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout, input=stdin)


class ToolRefusals(unittest.TestCase):
    def setUp(self):
        self.roots = []

    def tearDown(self):
        for root in self.roots:
            root.close()

    def root(self, kind):
        root = Root(kind)
        self.roots.append(root)
        return root.path

    def missing(self):
        """A root that does not exist (in an empty directory of the test's own)."""
        return os.path.join(self.root("empty"), "no-such-root")

    def assertEnds(self, result, status, tool, text):
        """The status, the tool's own line with text on stderr, and no traceback."""
        shown = "status %s\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, status, shown)
        self.assertNotIn("Traceback", result.stdout + result.stderr, shown)
        lines = [line for line in result.stderr.splitlines() if line.startswith(tool + ": ")]
        self.assertTrue(lines and any(text in line for line in lines), shown)

    def test_python_tools_without_a_daemon(self):
        missing = self.missing()
        tools = (("vantaged-client", [sys.executable, CLIENT, "activity"]),
                 ("vantaged-client", [sys.executable, CLIENT, "locations", "--no-prompt-agent"]),
                 ("vantaged-client", [sys.executable, LOCATIONS, "--no-prompt-agent"]),
                 ("vantaged-motion-activity", [sys.executable, MOTION]))
        for name, command in tools:
            with self.subTest(command=command[1:]):
                self.assertEnds(run(command, missing), 2, name, "no root")
                self.assertEnds(run(command, self.root("empty")), 2, name, "vantaged is not running below")
                self.assertEnds(run(command, self.root("stale")), 2, name, "nobody listens on")
        with self.subTest(command="no root at all"):
            self.assertEnds(run([sys.executable, CLIENT, "steps"]), 2, "vantaged-client", "no root given")

    def test_arguments_that_cannot_be_right_are_refused(self):
        missing = self.missing()
        for arguments, text in (
                (["region", "91,6.63,100"], "the centre 91,6.63 is not a coordinate"),
                (["region", "46.5,6.6,-5"], "the radius -5 is not a distance"),
                (["region", "46.5,6.6,nan"], "the radius nan is not a distance"),
                (["steps", "--timeout", "-1"], "argument --timeout: expected a number above 0"),
                (["steps", "--count", "0"], "argument --count: expected a whole number above 0"),
                (["swim", "--pool-length", "-5"], "argument --pool-length: expected a number above 0"),
                (["heart-rate", "80,500"], "the daemon takes heart rates above 0 and up to 250 bpm, not 500"),
                (["locations", "--accuracy", "nan"], "argument --accuracy: expected a finite number, not 'nan'"),
                (["locations", "--distance-filter", "inf"], "argument --distance-filter: expected a finite number"),
                # A negative first number is the region's, not an option: it is read and judged.
                (["region", "-91,6.6,100"], "the centre -91,6.6 is not a coordinate"),
                (["locations", "--region", "-33.85,-181,100"], "the centre -33.85,-181 is not a coordinate"),
                (["sensor-recorder", "--wait", "-1"], "argument --wait: expected a number of 0 or more, not '-1'"),
                (["swim", "--pool-length", "1e9"], "expected a pool length above 0 and at most 1000 m, not '1e9'"),
                (["falls", "--respond", "9"], "argument --respond: expected a response from 1 to 5"),
                (["emergency-assertion", ""], "the purpose names who holds the assertion: not empty")):
            with self.subTest(arguments=arguments):
                self.assertEnds(run([sys.executable, CLIENT, *arguments], missing), 2, "vantaged-client", text)

    def test_python_tools_time_out(self):
        for name, command, text in (
                ("vantaged-client", [sys.executable, CLIENT, "activity"], "timed out after 2 s: 0 of 1"),
                ("vantaged-client", [sys.executable, CLIENT, "locations", "--no-prompt-agent"], "timed out"),
                ("vantaged-motion-activity", [sys.executable, MOTION], "did not answer within 2 s")):
            with self.subTest(command=command[1:]):
                self.assertEnds(run(command + ["--timeout", "2", "--count", "1"], self.root("silent")), 1, name,
                                text)

    def test_vantagectl_without_a_daemon(self):
        binary = os.environ.get("VANTAGECTL_BINARY")
        if not binary:
            self.skipTest("VANTAGECTL_BINARY is not set")
        missing = self.missing()
        self.assertEnds(run([binary, "ping"], env_root=missing), 1, "vantagectl", "no root")
        self.assertEnds(run([binary, "ping"], env_root=self.root("empty")), 1, "vantagectl",
                        "vantaged is not running below")
        self.assertEnds(run([binary, "ping"], env_root=self.root("stale")), 1, "vantagectl",
                        "closed the connection")
        self.assertEnds(run([binary, "ping"], env_root=self.root("silent")), 1, "vantagectl",
                        "no answer from com.veltrix.vantaged.synchronous to pingDaemonWithReplyBlock: within 15 s")

    def test_prompt_agent_and_phone_without_a_daemon(self):
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        phone = os.environ.get("PAIRSYNC_PHONE_BINARY")
        if not agent or not phone:
            self.skipTest("VANTAGED_PROMPT_BINARY or PAIRSYNC_PHONE_BINARY is not set")
        missing = self.missing()
        self.assertEnds(run([agent], env_root=missing), 1, "vantaged-prompt", "vantaged is not running below")
        self.assertEnds(run([agent], env_root=self.root("empty")), 1, "vantaged-prompt",
                        "vantaged is not running below")
        self.assertEnds(run([phone, "run", self.root("empty"), missing, KEY], stdin="quit\n"), 1, "pairsync-phone",
                        "no watch root")

    def test_help_prints_the_usage_and_runs_nothing(self):
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        # run-loaded would start busy-cores first: a build folder without it shows that it was not asked for.
        for command in ([agent, "--help"],
                        [os.path.join(TOOLS, "run-loaded"), "--build", self.missing(), "--help"]):
            with self.subTest(command=os.path.basename(command[0])):
                result = run(command, env_root=self.root("silent"), timeout=20)
                self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
                self.assertTrue(result.stdout.startswith("usage: "), result.stdout)

    def test_prompt_agent_phone_and_vantagectl_refuse_arguments_that_cannot_be_right(self):
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        phone = os.environ.get("PAIRSYNC_PHONE_BINARY")
        binary = os.environ.get("VANTAGECTL_BINARY")
        if not agent or not phone or not binary:
            self.skipTest("VANTAGED_PROMPT_BINARY, PAIRSYNC_PHONE_BINARY or VANTAGECTL_BINARY is not set")
        # Refused before any daemon is looked for: the root is one where none runs.
        root = self.root("silent")
        missing = self.missing()
        for tool, command, status, text in (
                ("vantaged-prompt", [agent, "--answer", "bogus"], 2,
                 "--answer takes allow, deny, dismiss or a button 0 to 3, not 'bogus'"),
                ("vantaged-prompt", [agent, "--count", "0"], 2, "--count takes a whole number above 0, not '0'"),
                ("vantaged-prompt", [agent, "--parent", "1"], 2,
                 "--parent takes a process id above 1, not '1'"),
                ("pairsync-phone", [phone, "provision", missing, KEY], 2, "no root " + missing),
                ("pairsync-phone", [phone, "provision", root, "abc"], 2, "the key is 64 hexadecimal digits"),
                ("vantagectl", [binary, "authorization", ""], 64, "an app's bundle identifier is not empty"),
                ("vantagectl", [binary, "authorization", "com.example.app", "sometimes"], 64,
                 "the status is always, wheninuse, denied, notdetermined or 0 to 4, not 'sometimes'")):
            with self.subTest(command=command[1:]):
                self.assertEnds(run(command, env_root=root, timeout=20), status, tool, text)
        # A mistyped root to provision is not made.
        self.assertFalse(os.path.exists(missing))


class RefusalsOfTheDaemon(unittest.TestCase):
    """The built-in simulated device, which has no motion activity."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        cls.daemon.wait_until_running()
        cls.daemon.wait_for_line("prompt agent socket at")
        os.chmod(cls.daemon.root, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    assertEnds = ToolRefusals.assertEnds

    def test_motion_refused_on_a_device_without_it(self):
        root = self.daemon.root
        self.assertEnds(run([sys.executable, CLIENT, "activity", "--timeout", "20"], root), 2, "vantaged-client",
                        "the daemon refused activity: error 104 (JXErrorServiceUnavailable: the service is not "
                        "available on this device)")
        self.assertEnds(run([sys.executable, MOTION, "--timeout", "20"], root), 2, "vantaged-motion-activity",
                        "error 104 (no motion activity on this device)")

    def test_a_closed_output_ends_each_tool_quietly(self):
        """Its reader gone before the first line (`| head -1` once head has its line): status 0 and no
        line of its own, as the daemon closed nothing."""
        root = self.daemon.root
        for command in ([MOTION, "--timeout", "20"], [CLIENT, "vehicle"], [CLIENT, "harvester"],
                        [CLIENT, "steps", "--count", "1", "--timeout", "20"]):
            with self.subTest(" ".join([os.path.basename(command[0])] + command[1:2])):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    proc = subprocess.Popen([sys.executable, *command, "--root", root],
                                            stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE,
                                            text=True)
                finally:
                    os.close(writer)
                try:
                    said = proc.communicate(timeout=60)[1]
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                # The motion tool says once where it granted itself the entitlement.
                said = [line for line in said.splitlines() if not line.startswith("granted ")]
                self.assertEqual((proc.returncode, said), (0, []))

    def test_an_app_without_the_entitlement_is_refused(self):
        # The tool grants itself the entitlement only where its rule is not there yet: here it says no.
        rule = os.path.join(self.daemon.root, "etc", "vantaged", "entitlements.d", "motion-activity.plist")
        os.makedirs(os.path.dirname(rule), exist_ok=True)
        with open(rule, "wb") as f:
            plistlib.dump({"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                      "Entitlements": {"com.veltrix.vantaged.activity": False}}]}, f)
        os.chmod(rule, 0o644)
        try:
            self.assertEnds(run([sys.executable, MOTION, "--history", "60", "--timeout", "20"], self.daemon.root), 2,
                            "vantaged-motion-activity", "the daemon refused motion activity: error 10")
        finally:
            os.unlink(rule)

    def test_a_prompt_agent_past_the_twelve_of_its_user_is_refused(self):
        # Each client tool brings its own agent, and they are all served up to the twelve places one user
        # holds of the sixteen: with each in a process of its own none gives a place up, and the next one
        # is refused.
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        before = sum("prompt agent connected" in line for line in self.daemon.lines)
        agents = []
        try:
            for _ in range(12):
                agents.append(subprocess.Popen([agent], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                               text=True))
                self.assertIn("waiting for alerts", agents[-1].stdout.readline())
            deadline = time.monotonic() + 20
            while sum("prompt agent connected" in line for line in self.daemon.lines) < before + 12:
                self.assertLess(time.monotonic(), deadline, "\n".join(self.daemon.lines[-20:]))
                time.sleep(0.05)
            self.assertFalse(any("refusing another" in line for line in self.daemon.lines))
            self.assertEnds(run([agent, "--answer", "allow"], env_root=self.daemon.root, timeout=20), 1,
                            "vantaged-prompt", "the daemon closed the connection")
            self.assertTrue(any("hold 12 places already; refusing another" in line for line in self.daemon.lines))
            self.assertTrue(all(a.poll() is None for a in agents))
        finally:
            for a in agents:
                a.kill()
                a.wait()
                a.stdout.close()

    def region(self, radius, timeout):
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        return run([sys.executable, CLIENT, "region", "46.5,6.6,%s,far" % radius, "--timeout", str(timeout),
                    "--prompt-agent", agent], self.daemon.root)

    def test_a_region_the_daemon_cannot_monitor_ends_the_tool_with_its_error(self):
        # Larger than any the region monitor takes: the daemon answers a monitoring error, and the tool
        # ends with it well before its time-out.
        result = self.region(3000000, 40)
        self.assertEnds(result, 2, "vantaged-client", "the daemon refused the region 'far': error 5 "
                        "(kQJErrorRegionMonitoringFailure: the region cannot be monitored")
        errors = [json.loads(line) for line in result.stdout.splitlines() if '"error"' in line]
        self.assertEqual([(e["error"], e["errorName"]) for e in errors], [(5, "kQJErrorRegionMonitoringFailure")],
                         result.stdout)

    def test_a_desired_accuracy_the_daemon_does_not_serve_ends_the_tool_with_its_error(self):
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        result = run([sys.executable, CLIENT, "locations", "--accuracy", "1e7", "--count", "1", "--timeout", "40",
                      "--prompt-agent", agent], self.daemon.root)
        self.assertEnds(result, 2, "vantaged-client", "the daemon refused locations: error 0 (kQJErrorLocationUnknown")
        errors = [json.loads(line) for line in result.stdout.splitlines() if '"error"' in line]
        self.assertEqual([(e["error"], e["errorName"]) for e in errors], [(0, "kQJErrorLocationUnknown")],
                         result.stdout)

    def test_a_region_of_radius_0_is_monitored_as_one_of_100_m(self):
        result = self.region(0, 6)
        lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
        monitoring = [e for e in lines if e["event"] == "monitoring"]
        self.assertEqual([(e["radius"], e["monitoredRadius"]) for e in monitoring], [(0, 100)], result.stdout)
        self.assertFalse([e for e in lines if "error" in e], result.stdout)
        # Ended by its time-out, entered or not.
        self.assertIn(result.returncode, (0, 1), result.stdout + result.stderr)
        self.assertNotIn("refused", result.stderr)

    def test_a_region_south_of_the_equator_is_monitored_and_its_numbers_named(self):
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        common = ["--timeout", "6", "--prompt-agent", agent, "--root", self.daemon.root]
        sydney = "-33.8568,151.2153,200,sydney"
        for arguments in (["region", sydney, *common], ["region", *common, "--", sydney],
                          ["locations", "--region", sydney, *common]):
            with self.subTest(arguments=arguments[:2]):
                result = run([sys.executable, CLIENT, *arguments])
                lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
                monitoring = [e for e in lines if e["event"] == "monitoring"]
                self.assertEqual([(e["region"], e["radius"]) for e in monitoring], [("sydney", 200)],
                                 result.stdout + result.stderr)
                self.assertIn(result.returncode, (0, 1), result.stdout + result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse([line for line in result.stderr.splitlines()
                                  if line.startswith("vantaged-client: ") and "timed out" not in line], result.stderr)
                # Numbers with their names: the app's authorization.
                self.assertIn(("authorization", 3, "always"),
                              [(e["event"], e.get("status"), e.get("statusName")) for e in lines], result.stdout)

    def test_a_region_client_shows_only_its_own_region_and_ctrl_c_ends_it_with_130(self):
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        # As from a terminal: its own session, so that Ctrl-C reaches the tool and the app it runs as.
        near = subprocess.Popen([sys.executable, CLIENT, "region", "46.5,6.6,200,near", "--stdin-control",
                                 "--prompt-agent", agent, "--root", self.daemon.root], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            seen = []
            for line in near.stdout:
                seen.append(line)
                if '"monitoring"' in line:
                    break
            self.assertIn('"monitoring"', "".join(seen), "".join(seen))
            # The same app's other client is refused its region: the daemon tells both connections.
            self.assertEnds(self.region(3000000, 40), 2, "vantaged-client", "the daemon refused the region 'far'")
            # The daemon tells both connections of the app; the tool runs on and shows none of it. (The
            # region's name is private in the log.)
            deadline = time.monotonic() + 20
            while sum("error message for com.veltrix.example.locations/<private>" in line
                      for line in self.daemon.lines) < 2:
                self.assertLess(time.monotonic(), deadline, "\n".join(self.daemon.lines[-30:]))
                time.sleep(0.05)
            os.killpg(near.pid, signal.SIGINT)
            status = near.wait(20)
            seen.append(near.stdout.read())
            stderr = near.stderr.read()
        finally:
            end_group(near)
        events = [json.loads(line) for line in "".join(seen).splitlines() if line.startswith("{")]
        self.assertEqual({e["region"] for e in events if e["event"] == "region"}, {"near"}, "".join(seen))
        # The app ends what it started, and says so, before the tool ends.
        self.assertEqual([e["event"] for e in events][-2:], ["unmonitoring", "unsubscribed"], "".join(seen))
        self.assertEqual(status, 130, stderr)
        self.assertNotIn("Traceback", stderr)

    def test_vantagectl_without_the_entitlement_is_refused(self):
        binary = os.environ.get("VANTAGECTL_BINARY")
        if not binary:
            self.skipTest("VANTAGECTL_BINARY is not set")
        self.assertEnds(run([binary, "reset"], env_root=self.daemon.root), 2, "vantagectl",
                        "failed with code 2 (not entitled)")


class LocationServicesSwitch(unittest.TestCase):
    """Location services off, as the baseband emergency flow of docs/Simulation.md leaves the root: every
    app is denied, and the client tool's line says that the switch is why and how it goes back on; an app
    the person denied while they are on hears its own denial only."""

    assertEnds = ToolRefusals.assertEnds

    def start(self, enabled):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": enabled}})
        self.addCleanup(self.daemon.close)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        self.daemon.wait_for_synchronous_service()
        os.chmod(self.daemon.root, 0o755)

    def locations(self, agent):
        return run([sys.executable, CLIENT, "locations", "--count", "1", "--timeout", "40", "--prompt-agent", agent],
                   self.daemon.root)

    def test_a_client_denied_while_location_services_are_off_is_told_so(self):
        self.start(False)
        result = self.locations(self.agent)
        self.assertEnds(result, 2, "vantaged-client", "the daemon refused the location authorization (status 2, "
                        "denied); location services are off, and while they are every app is denied")
        self.assertIn("`VANTAGED_ROOT=%s vantagectl location-services on` turns them back on" % self.daemon.root,
                      result.stderr)

    def test_a_client_the_person_denied_is_not_told_of_the_switch(self):
        self.start(True)
        # The prompt agent the tool starts, answering deny to the app's prompt.
        folder = tempfile.mkdtemp(prefix="vantaged-deny-")
        self.addCleanup(shutil.rmtree, folder, True)
        deny = os.path.join(folder, "vantaged-prompt")
        with open(deny, "w") as f:
            f.write('#!/bin/sh\nexec "%s" --answer deny --count 1\n' % self.agent)
        os.chmod(deny, 0o755)
        result = self.locations(deny)
        self.assertEnds(result, 2, "vantaged-client", "the daemon refused the location authorization (status 2, denied)")
        self.assertNotIn("location services are off", result.stderr)


class WorkoutRefusal(unittest.TestCase):
    """The world's watch profile (workouts, the swim service), with no feeds: one workout at a time."""

    def setUp(self):
        root = tempfile.mkdtemp(prefix="vantaged-refusal-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        shutil.copy(os.path.join(os.path.dirname(TOOLS), "Resources", "Device", "WatchWorld.plist"),
                    os.path.join(root, "etc", "vantaged", "device.plist"))
        self.daemon = Daemon(root=root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        self.addCleanup(self.daemon.close)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        os.chmod(self.daemon.root, 0o755)

    def test_a_second_workout_is_refused_with_the_errors_name(self):
        first = subprocess.Popen([sys.executable, CLIENT, "swim", "--timeout", "30", "--stdin-control", "--root",
                                  self.daemon.root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        try:
            self.assertIn('"swimming"', first.stdout.readline())
            self.assertEnds(run([sys.executable, CLIENT, "swim", "--timeout", "10"], self.daemon.root), 2,
                            "vantaged-client", "the daemon refused the swimming workout: error 108 (JXErrorBusy: "
                            "a workout already runs, for this app or another")
        finally:
            try:
                first.stdin.write("stop\n")
                first.stdin.close()
            except OSError:  # it ended already
                pass
            try:
                first.wait(20)
            except subprocess.TimeoutExpired:
                first.kill()
                first.wait()
            first.stdout.close()

    def test_ctrl_c_ends_a_swim_with_130_and_its_workout(self):
        swim = subprocess.Popen([sys.executable, CLIENT, "swim", "--root", self.daemon.root],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertIn('"swimming"', swim.stdout.readline())
            os.killpg(swim.pid, signal.SIGINT)
            self.assertEqual(swim.wait(20), 130, swim.stderr.read())
        finally:
            end_group(swim)
        # The workout it started has ended: another starts.
        second = subprocess.Popen([sys.executable, CLIENT, "swim", "--count", "1", "--timeout", "30", "--root",
                                   self.daemon.root], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = second.communicate(timeout=60)
        self.assertNotIn("JXErrorBusy", err)
        self.assertIn('"swimming"', out, err)

    assertEnds = ToolRefusals.assertEnds


if __name__ == "__main__":
    unittest.main()
