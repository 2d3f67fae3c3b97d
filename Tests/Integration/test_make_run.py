"""make run as a user runs it, in a checkout of its own (the Makefile, Tools/ and Resources/ linked, and the
build's programs linked where make run looks for them; the build itself is left to the test run): it builds
only what it runs and what the README runs beside it (the daemon, the fake GNSS daemon, the prompt agent,
vantagectl), not every target with the tests and fuzz seeds; a scenario that cannot be read or a SPEED out
of range stops it with the generator's error before any daemon starts, and a PROFILE that is no device
profile (not a property-list dictionary, a part of the wrong type, a hardware model that is no model
string, a FIFO), a CARRIER it has no bundle for or a BLUETOOTH script it cannot read with one line and
status 2; Ctrl-C, SIGTERM or a start that fails ends every process it started; and in the root it lays out,
vantagectl as built there switches location services off as docs/Simulation.md does and reads an app's
authorization, while the same program at another path is still not entitled; a refused call prints no
results. On the world's watch, GNSS fixes come again after location
services went off and on: the daemon ends the fake GNSS daemon with EXIT then, and make run's world has it
back at the next connection, as the watch's launch service does. A new location client never gets the
same fix twice at its start. An elevation client hears the counts that hold at once, minutes before the
walk's first climb."""
import glob
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
# The programs make run starts or the README runs beside it, where make run looks for them.
PROGRAMS = {"Daemon/vantaged/vantaged": "VANTAGED_BINARY", "Tools/fake-satd/fake-satd": "FAKE_SATD_BINARY",
            "Tools/vantagectl/vantagectl": "VANTAGECTL_BINARY",
            "Tools/PromptAgent/vantaged-prompt": "VANTAGED_PROMPT_BINARY"}
CLIENT = os.path.join("Tools", "location-client", "vantaged-client")
# A GNSS fix's type in the client tool's records, and the accuracy of the world's Wi-Fi fixes.
GPS_TYPE, WIFI_ACCURACY = 1, 165
STARTED = "vantaged: the whole log is in"


class Checkout:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vantaged-make-run-")
        self.proc = None
        shutil.copy(os.path.join(REPOSITORY, "Makefile"), self.path)
        for name in ("Tools", "Resources", "Tests", "CMakePresets.json"):
            os.symlink(os.path.join(REPOSITORY, name), os.path.join(self.path, name))
        for relative, variable in PROGRAMS.items():
            link = os.path.join(self.path, "build", "default", relative)
            os.makedirs(os.path.dirname(link))
            os.symlink(os.path.abspath(os.environ[variable]), link)
        self.root = os.path.join(self.path, ".state")

    @staticmethod
    def env():
        """The environment of a user's make, not of the make or test run around this test."""
        return {k: v for k, v in os.environ.items() if not k.startswith(("MAKE", "VANTAGED_"))}

    def make(self, *args):
        """make run with args, its build taken as done (the test run builds the programs)."""
        self.proc = subprocess.Popen(["make", "--no-print-directory", "-o", "run-build", "-o", "build", "run",
                                      *args], cwd=self.path, env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        return self.proc

    def close(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.communicate()
        shutil.rmtree(self.path, ignore_errors=True)


def first_gnss_fix(checkout, deadline=90):
    """The first GNSS fix a new locations client of the checkout's root gets within the deadline (None
    without one), and every line the client printed."""
    proc = subprocess.Popen([sys.executable, CLIENT, "locations", "--root", checkout.root, "--stdin-control",
                             "--timeout", str(deadline)], cwd=checkout.path, env=checkout.env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines, found = [], None
    try:
        for line in proc.stdout:  # the client's own --timeout ends it
            lines.append(line)
            event = json.loads(line) if line.startswith("{") else {}
            found = next((r for r in event.get("records", []) if r["type"] == GPS_TYPE and
                          r["horizontalAccuracy"] < WIFI_ACCURACY), None) if event.get("event") == "location" else None
            if found:
                break
    finally:
        try:
            proc.stdin.write("stop\n")
            proc.stdin.close()
        except OSError:  # it ended already
            pass
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    return found, "".join(lines)


def wait_for_vantagectl(checkout, proc, deadline=60):
    """Once the daemon of make run answers vantagectl: its answer to location-services."""
    end = time.monotonic() + deadline
    while True:
        answer = vantagectl(checkout.root, "location-services")
        if answer.returncode == 0 or time.monotonic() > end or proc.poll() is not None:
            return answer
        time.sleep(0.5)


def vantagectl(root, *args, binary=None):
    env = dict(os.environ, VANTAGED_ROOT=root)
    return subprocess.run([binary or os.environ["VANTAGECTL_BINARY"], *args], env=env, capture_output=True,
                          text=True, timeout=30)


def processes_of(checkout):
    """The processes of the checkout's run that are still there (zombies left out): those whose command
    line, environment or working folder names the checkout. {pid: command line}."""
    found, needle = {}, checkout.path.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read()
            with open("/proc/%s/environ" % entry, "rb") as f:
                environment = f.read()
            folder = os.readlink("/proc/%s/cwd" % entry).encode()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2] != "Z" and (needle in command or needle in environment or
                                                   folder.startswith(needle)):
            found[int(entry)] = command.replace(b"\0", b" ").decode(errors="replace").strip()
    return found


class MakeRunTest(unittest.TestCase):
    def setUp(self):
        missing = [v for v in PROGRAMS.values() if not os.environ.get(v)]
        if missing or not shutil.which("make"):
            self.skipTest("make or %s is not set" % ", ".join(missing))
        self.checkout = Checkout()
        self.addCleanup(self.checkout.close)

    def test_it_builds_only_what_it_runs(self):
        planned = subprocess.run(["make", "--no-print-directory", "-n", "run"], cwd=self.checkout.path,
                                 env=self.checkout.env(), capture_output=True, text=True, timeout=30)
        builds = [line.split() for line in planned.stdout.splitlines() if line.startswith("cmake --build")]
        self.assertEqual(len(builds), 1, planned.stdout)
        self.assertIn("--target", builds[0], builds[0])
        targets = builds[0][builds[0].index("--target") + 1:]
        # The routine daemon's stand-in too: the README has it run beside make run.
        self.assertEqual(sorted(targets), ["fake-habitrad", "fake-satd", "vantagectl", "vantaged", "vantaged-prompt"],
                         builds[0])

    def test_it_configures_only_a_build_folder_not_configured_yet(self):
        def configures():
            planned = subprocess.run(["make", "--no-print-directory", "-n", "run"], cwd=self.checkout.path,
                                     env=self.checkout.env(), capture_output=True, text=True, timeout=30)
            self.assertEqual(planned.returncode, 0, planned.stderr)
            return [line for line in planned.stdout.splitlines() if line.startswith("cmake --preset")]
        self.assertEqual(len(configures()), 1)
        # Configured (newer than the presets): ninja itself reconfigures when a CMakeLists.txt changes.
        ninja = os.path.join(self.checkout.path, "build", "default", "build.ninja")
        open(ninja, "w").close()
        self.assertEqual(configures(), [])
        # Presets newer than the configured folder: configured again.
        stale = os.stat(os.path.join(self.checkout.path, "CMakePresets.json")).st_mtime - 60
        os.utime(ninja, (stale, stale))
        self.assertEqual(len(configures()), 1)

    def refused(self, *args):
        """make run with args, which must stop before the daemon starts: its status and output."""
        proc = self.checkout.make(*args)
        try:
            output = proc.communicate(timeout=30)[0]
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGTERM)
            output = proc.communicate()[0]
        self.assertNotIn(STARTED, output)
        return proc.returncode, output

    def fifo(self):
        """A FIFO in the checkout, which no one writes: reading it would wait for ever."""
        path = os.path.join(self.checkout.path, "walk.fifo")
        if not os.path.exists(path):
            os.mkfifo(path)
        return path

    def test_a_carrier_or_bluetooth_script_the_daemon_cannot_use_stops_it_with_one_line_and_status_2(self):
        folder = os.path.join(self.checkout.path, "scripts")
        os.mkdir(folder)
        missing = os.path.join(self.checkout.path, "missing.txt")
        for args, text in ((["CARRIER=bogus"], "make run: CARRIER 'bogus' refused: it takes s911 or aml"),
                           (["BLUETOOTH=" + missing],
                            "make run: BLUETOOTH script %s refused: cannot read it: No such file or directory"
                            % missing),
                           (["BLUETOOTH=" + folder], "make run: BLUETOOTH script %s refused: cannot read it: "
                            % folder),
                           (["BLUETOOTH=" + self.fifo()],
                            "make run: BLUETOOTH script %s refused: cannot read it: not a regular file"
                            % self.fifo()),
                           (["BLUETOOTH=Bluetooth/../Bluetooth/carkit.txt"],
                            "refused: not an absolute path nor a name below Resources")):
            with self.subTest(args=args):
                status, output = self.refused(*args)
                self.assertEqual(status, 2, output)
                lines = [line for line in output.splitlines() if not line.startswith("make: ***")]
                self.assertEqual(len(lines), 1, output)
                self.assertIn(text, lines[0])
        # What the documents use passes.
        for args in (["--carrier", "s911"], ["--carrier", "aml"], ["--bluetooth", "Bluetooth/carkit.txt"]):
            checked = subprocess.run([os.path.join(REPOSITORY, "Tools", "make-run", "check-arguments"),
                                      *args], capture_output=True, text=True, timeout=30)
            self.assertEqual((checked.returncode, checked.stderr), (0, ""), args)

    def test_a_scenario_or_speed_refused_stops_it_before_the_daemon_starts(self):
        broken = os.path.join(self.checkout.path, "broken.json")
        with open(broken, "w") as f:
            f.write('{"origin": {"lat": 46.5, "lon": 6.6}, "track": [[0, 0')
        for args, text in ((["SCENARIO=" + broken], "broken.json refused: not JSON"),
                           (["SCENARIO=missing.json"], "missing.json refused: cannot read"),
                           (["SCENARIO=" + self.fifo()],
                            "walk.fifo refused: cannot read %s: not a regular file" % self.fifo()),
                           (["SPEED=0"], "--speed must be 1 to 100"),
                           (["SPEED=fast"], "argument --speed")):
            with self.subTest(args=args):
                status, output = self.refused(*args)
                self.assertNotEqual(status, 0, output)
                self.assertIn(text, output)

    def test_a_profile_that_is_no_device_profile_stops_it_with_one_line_and_status_2(self):
        """As a scenario refused does: not a fallback to the built-in device with an error line in the log,
        nor a hardware model the daemon takes silently."""
        def write(name, data):
            path = os.path.join(self.checkout.path, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        with open(os.path.join(REPOSITORY, "Resources", "Device", "WatchSPU.plist"), "rb") as f:
            watch = plistlib.load(f)
        cases = (("a text file", write("notes.md", b"# Notes\n\nNot a profile.\n"), "not a property list"),
                 ("an empty file", write("empty.plist", b""), "the file is empty"),
                 ("a missing file", os.path.join(self.checkout.path, "missing.plist"), "cannot read it"),
                 ("a hardware model of 12345", write("number.plist", plistlib.dumps(dict(watch, HardwareModel=12345))),
                  '"HardwareModel" must be a string, not 12345'),
                 ("a hardware model of \"12345\"",
                  write("digits.plist", plistlib.dumps(dict(watch, HardwareModel="12345"))),
                  '"HardwareModel" \'12345\' is not a model string'),
                 ("a list", write("list.plist", plistlib.dumps([watch])), "not a property-list dictionary"),
                 ("a FIFO", self.fifo(), "cannot read it: not a regular file"))
        for name, path, text in cases:
            with self.subTest(name):
                status, output = self.refused("PROFILE=" + path)
                self.assertEqual(status, 2, output)
                # Beside make's own "make: *** [...] Error 2", as for a scenario refused.
                lines = [line for line in output.splitlines() if not line.startswith("make: ***")]
                self.assertEqual(len(lines), 1, output)
                self.assertTrue(lines[0].startswith("check-profile: device profile %s refused: " % path), output)
                self.assertIn(text, lines[0])
        # Every shipped profile passes (the quiet-start test runs make run on each).
        for shipped in sorted(glob.glob(os.path.join(REPOSITORY, "Resources", "Device", "*.plist"))):
            checked = subprocess.run([os.path.join(REPOSITORY, "Tools", "device-profile", "check-profile"), shipped],
                                     capture_output=True, text=True, timeout=30)
            self.assertEqual((checked.returncode, checked.stderr), (0, ""), shipped)

    def test_ctrl_c_sigterm_or_a_failed_start_ends_every_process_the_run_started(self):
        """Ctrl-C (SIGINT to make's process group, as the terminal sends it), SIGTERM to make alone, or a
        start that fails (settings the world's servers cannot be pointed at, a daemon that cannot start):
        the fake location server (and the fake collection server with harvesting on), the fake GNSS daemon
        and the daemon end, none left listening."""
        with open(os.path.join(REPOSITORY, "Resources", "Simulation", "RunPreferences.plist"), "rb") as f:
            harvesting = plistlib.dumps(dict(plistlib.load(f), HarvestingEnabledForTesting=True))
        failing = os.path.join(self.checkout.path, "failing-vantaged")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\necho 'vantaged: cannot start' >&2\nexit 3\n")
        os.chmod(failing, 0o755)
        daemon_link = os.path.join(self.checkout.path, "build", "default", "Daemon", "vantaged", "vantaged")
        daemon = os.readlink(daemon_link)
        preferences = os.path.join(self.checkout.root, "var", "mobile", "Library", "Preferences",
                                   "com.veltrix.vantaged.plist")
        every = ["fake_location_server.py", "fake_collection_server.py", "fake-satd", "vantaged/vantaged"]

        def end_what_is_left():
            for pid in processes_of(self.checkout):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end_what_is_left)
        # name, how it stops (None: by itself), the settings, the daemon, what it says when it fails
        cases = (("Ctrl-C", lambda proc: os.killpg(proc.pid, signal.SIGINT), harvesting, daemon, None),
                 ("SIGTERM to make", lambda proc: os.kill(proc.pid, signal.SIGTERM), harvesting, daemon,
                  None),
                 ("settings that are no property list", None, b"damaged", daemon,
                  "the daemon settings cannot be read"),
                 ("a daemon that cannot start", None, harvesting, failing, "vantaged: cannot start"))
        for name, stop, settings, program, said in cases:
            with self.subTest(name):
                os.makedirs(os.path.dirname(preferences), exist_ok=True)
                with open(preferences, "wb") as f:
                    f.write(settings)
                os.chmod(preferences, 0o600)
                os.remove(daemon_link)
                os.symlink(program, daemon_link)
                with open(os.path.join(self.checkout.path, "make-run.out"), "w+") as out:
                    def output():
                        out.seek(0)
                        return out.read()
                    proc = subprocess.Popen(["make", "--no-print-directory", "-o", "run-build", "-o", "build",
                                             "run", "PROFILE=builtin"], cwd=self.checkout.path,
                                            env=self.checkout.env(), stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
                    self.checkout.proc = proc
                    deadline = time.monotonic() + 60
                    while stop and not all(any(part in command for command in
                                               processes_of(self.checkout).values()) for part in every):
                        self.assertIsNone(proc.poll(), output())
                        self.assertLess(time.monotonic(), deadline, processes_of(self.checkout))
                        time.sleep(0.1)
                    if stop:
                        stop(proc)
                    try:
                        proc.wait(30)
                    except subprocess.TimeoutExpired:
                        self.fail("make run is still there: %s" % processes_of(self.checkout))
                    if said:
                        self.assertNotEqual(proc.returncode, 0)
                        self.assertIn(said, output())
                    while processes_of(self.checkout):
                        self.assertLess(time.monotonic(), deadline,
                                        "left running: %s" % processes_of(self.checkout))
                        time.sleep(0.1)

    def test_vantagectl_as_built_switches_location_services_off_in_its_root(self):
        proc = self.checkout.make("PROFILE=builtin")
        deadline = time.monotonic() + 60
        while True:
            answer = vantagectl(self.checkout.root, "location-services")
            if answer.returncode == 0 or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(0.5)
        self.assertEqual(answer.returncode, 0, answer.stdout + answer.stderr)
        self.assertIn("state: 1", answer.stdout)
        switched = vantagectl(self.checkout.root, "location-services", "off")
        self.assertEqual(switched.returncode, 0, switched.stdout + switched.stderr)
        self.assertIn("state: 0", vantagectl(self.checkout.root, "location-services").stdout)
        # The rule is for that program and this user: the same program elsewhere holds nothing.
        other = os.path.join(self.checkout.path, "other", "vantagectl")
        os.makedirs(os.path.dirname(other))
        shutil.copy2(os.environ["VANTAGECTL_BINARY"], other)
        refused = vantagectl(self.checkout.root, "location-services", "on", binary=other)
        self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
        self.assertIn("not entitled", refused.stderr)
        # It reads an app's authorization there too (README: entitled for authorizations).
        read = vantagectl(self.checkout.root, "authorization", "com.example.app")
        self.assertEqual(read.returncode, 0, read.stdout + read.stderr)
        # (denied while location services are off)
        self.assertEqual(read.stdout, "status: 2\nauthorization: denied\n")
        # A refused call shows its failure only, not the default results the reply carries.
        private = vantagectl(self.checkout.root, "call", "getPrivateMode:")
        self.assertEqual((private.returncode, private.stdout), (2, ""), private.stdout + private.stderr)
        self.assertIn("getPrivateMode: failed with code 2 (not entitled)", private.stderr)
        self.assertIsNone(proc.poll())


    def test_a_second_make_run_on_a_live_root_stops_before_it_changes_anything(self):
        first = self.checkout.make("PROFILE=builtin")
        self.assertEqual(wait_for_vantagectl(self.checkout, first).returncode, 0)
        policy = os.path.join(self.checkout.root, "etc", "vantaged", "entitlements.d", "vantagectl.plist")
        written = os.stat(policy).st_mtime_ns
        # The world's make run would write the world's profile and feeds and start a fake GNSS daemon.
        second = subprocess.run(["make", "--no-print-directory", "-o", "run-build", "-o", "build", "run"],
                                cwd=self.checkout.path, env=self.checkout.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertNotEqual(second.returncode, 0, second.stdout)
        self.assertIn("make run: vantaged is already running on .state (pid ", second.stdout)
        self.assertNotIn(STARTED, second.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.checkout.root, "etc", "vantaged", "world")))
        self.assertFalse(os.path.exists(os.path.join(self.checkout.root, "run", "satd-arguments")))
        self.assertEqual(os.stat(policy).st_mtime_ns, written)
        self.assertEqual(vantagectl(self.checkout.root, "location-services").returncode, 0)
        self.assertIsNone(first.poll())

    def test_gnss_fixes_come_again_after_location_services_go_off_and_on(self):
        proc = self.checkout.make()
        self.assertEqual(wait_for_vantagectl(self.checkout, proc).returncode, 0)
        fix, output = first_gnss_fix(self.checkout)
        self.assertTrue(fix, output)
        for state in ("off", "on"):
            switched = vantagectl(self.checkout.root, "location-services", state)
            self.assertEqual(switched.returncode, 0, switched.stdout + switched.stderr)
        # Each later client gets GNSS fixes again, not only the Wi-Fi ones.
        for client in range(2):
            fix, output = first_gnss_fix(self.checkout)
            self.assertTrue(fix, "client %d: %s" % (client, output[-3000:]))
        with open(os.path.join(self.checkout.root, "run", "satd-journal.txt")) as f:
            journal = [line.split()[0] for line in f]
        self.assertIn("EXIT", journal)
        self.assertIn("START", journal[len(journal) - journal[::-1].index("EXIT"):], journal[-20:])
        self.assertIsNone(proc.poll())

    def test_a_new_location_client_never_gets_the_same_fix_twice(self):
        # The last known fix comes first with its own age; its retained copies, re-stamped as they are
        # handed on, came after it as fixes of age 0 with the same figures.
        proc = self.checkout.make()
        self.assertEqual(wait_for_vantagectl(self.checkout, proc).returncode, 0)
        fix, output = first_gnss_fix(self.checkout)
        self.assertTrue(fix, output)
        for client in range(2):
            time.sleep(15)  # GNSS stops and the fixes age; the client's start is what is looked at
            result = subprocess.run([sys.executable, CLIENT, "locations", "--root", self.checkout.root, "--count",
                                     "6", "--timeout", "60"], cwd=self.checkout.path, env=self.checkout.env(),
                                    capture_output=True, text=True, timeout=90)
            records = [r for line in result.stdout.splitlines() if line.startswith('{"event": "location"')
                       for r in json.loads(line)["records"]]
            self.assertEqual(len(records), 6, result.stdout + result.stderr)
            figures = ("latitude", "longitude", "horizontalAccuracy", "altitude", "speed", "course", "type")
            for a, b in zip(records, records[1:]):
                same = all(a[k] == b[k] for k in figures) and (
                    abs(a["timestamp"] - b["timestamp"]) < 1 or
                    min(a["lifespan"], b["lifespan"]) >= 0 and
                    abs(a["timestamp"] + a["lifespan"] - b["timestamp"] - b["lifespan"]) < 1e-3)
                self.assertFalse(same, "client %d: the same fix twice:\n%s" % (client, result.stdout))

    def test_elevation_comes_at_subscription_before_the_barometer_changes(self):
        # The walk's first climb is minutes away at real speed: the counts that hold come at once.
        proc = self.checkout.make()
        self.assertEqual(wait_for_vantagectl(self.checkout, proc).returncode, 0)
        result = subprocess.run([sys.executable, CLIENT, "elevation", "--root", self.checkout.root, "--count", "1",
                                 "--timeout", "20"], cwd=self.checkout.path, env=self.checkout.env(),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        (line,) = [json.loads(l) for l in result.stdout.splitlines() if l.startswith('{"event": "elevation"')]
        self.assertEqual((line["ascended"], line["descended"]), (0, 0), line)
        self.assertGreater(line["end"], 0)


if __name__ == "__main__":
    unittest.main()
