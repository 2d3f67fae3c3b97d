"""make run as a user runs it, in a checkout of its own (the Makefile, Tools/ and Resources/ linked, and the
build's programs linked where make run looks for them; the build itself is left to the test run): it builds
only what it runs and what the README runs beside it (the daemon, the fake GNSS daemon, the prompt agent,
vantagectl), not every target with the tests and fuzz seeds; a scenario that cannot be read or a SPEED out
of range stops it with the generator's error before any daemon starts; and in the root it lays out,
vantagectl as built there switches location services off as docs/Simulation.md does, while the same
program at another path is still not entitled."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
# The programs make run starts or the README runs beside it, where make run looks for them.
PROGRAMS = {"Daemon/vantaged/vantaged": "VANTAGED_BINARY", "Tools/fake-satd/fake-satd": "FAKE_SATD_BINARY",
            "Tools/vantagectl/vantagectl": "VANTAGECTL_BINARY"}
STARTED = "vantaged: the whole log is in"


class Checkout:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vantaged-make-run-")
        self.proc = None
        shutil.copy(os.path.join(REPOSITORY, "Makefile"), self.path)
        for name in ("Tools", "Resources", "CMakePresets.json"):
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


def vantagectl(root, *args, binary=None):
    env = dict(os.environ, VANTAGED_ROOT=root)
    return subprocess.run([binary or os.environ["VANTAGECTL_BINARY"], *args], env=env, capture_output=True,
                          text=True, timeout=30)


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
        self.assertEqual(sorted(targets), ["fake-satd", "vantagectl", "vantaged", "vantaged-prompt"], builds[0])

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

    def test_a_scenario_or_speed_refused_stops_it_before_the_daemon_starts(self):
        broken = os.path.join(self.checkout.path, "broken.json")
        with open(broken, "w") as f:
            f.write('{"origin": {"lat": 46.5, "lon": 6.6}, "track": [[0, 0')
        for args, text in ((["SCENARIO=" + broken], "broken.json refused: not JSON"),
                           (["SCENARIO=missing.json"], "missing.json refused: cannot read"),
                           (["SPEED=0"], "--speed must be 1 to 100"),
                           (["SPEED=fast"], "argument --speed")):
            with self.subTest(args=args):
                proc = self.checkout.make(*args)
                try:
                    output = proc.communicate(timeout=30)[0]
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGTERM)
                    output = proc.communicate()[0]
                self.assertNotEqual(proc.returncode, 0, output)
                self.assertIn(text, output)
                self.assertNotIn(STARTED, output)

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
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
