"""The install rules: cmake --install into a DESTDIR lays the tree out as a Debian package does, and the
installed daemon runs on a root from what was installed (its resources found from its own folder): set
up as make run's root is, with the installing user's installed vantagectl entitled, so that the installed
tools switch location services on and get a fix."""
import os
import plistlib
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from vantaged_harness import Daemon

# Where the package puts the programs, relative to the DESTDIR (the install runs with --prefix /usr).
PROGRAMS = ("usr/sbin/vantaged", "usr/bin/vantagectl", "usr/bin/vantaged-prompt", "usr/bin/vantaged-log",
            "usr/bin/vantaged-client", "usr/bin/vantaged-locations")
RESOURCES = "usr/share/vantaged"
# A resource the daemon reads at its start, and the fault it logs when it is missing.
PROBE = "ClientManagement/RetiredBundlePaths.plist"
PROBE_FAULT = "could not read the retired bundle paths from "


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="vantaged-install-")
        # The shipped root: what the package puts below the system daemon's root.
        cls.shipped_root = os.path.join(cls.dest, os.environ["VD_INSTALL_ROOT"].lstrip("/"))
        result = subprocess.run([os.environ["VD_CMAKE"], "--install", os.environ["VD_BUILD_DIR"], "--prefix", "/usr"],
                                env=dict(os.environ, DESTDIR=cls.dest), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=120)
        if result.returncode != 0:
            shutil.rmtree(cls.dest, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + result.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    def installed_daemon(self):
        """The installed daemon on a copy of the installed root, its resources the installed ones."""
        root = tempfile.mkdtemp(prefix="vantaged-installed-root-")
        shutil.copytree(self.shipped_root, root, dirs_exist_ok=True, symlinks=True)
        environment = os.environ.pop("VANTAGED_RESOURCES", None)
        try:
            return Daemon(root=root, binary=os.path.join(self.dest, "usr", "sbin", "vantaged"))
        finally:
            if environment is not None:
                os.environ["VANTAGED_RESOURCES"] = environment

    def installed(self, program, *args, root):
        return subprocess.run([os.path.join(self.dest, "usr", "bin", program), *args], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60,
                              env=dict(os.environ, VANTAGED_ROOT=root))

    def test_an_installed_tree_gives_a_fix_as_installed(self):
        # The installed root is set up as make run's is, and the installing user's installed vantagectl
        # (and only it, at its installed path) is entitled there; the policy is safe as the daemon wants it.
        policy = os.path.join(self.shipped_root, "etc", "vantaged", "entitlements.d", "vantagectl.plist")
        with open(policy, "rb") as f:
            rules = plistlib.load(f)["Rules"]
        self.assertEqual([(r["UserID"], r["Executable"]) for r in rules],
                         [(os.geteuid(), os.path.realpath(os.path.join(self.dest, "usr", "bin", "vantagectl")))])
        for path in (policy, os.path.dirname(policy), os.path.dirname(os.path.dirname(policy))):
            with self.subTest(path=path):
                self.assertFalse(os.stat(path).st_mode & (stat.S_IWGRP | stat.S_IWOTH))
        daemon = self.installed_daemon()
        try:
            daemon.wait_until_running()
            root = daemon.root
            # Location services start off, as on a new watch: the app is refused.
            client = self.installed("vantaged-client", "locations", "--root", root, "--count", "1",
                                    "--timeout", "20", root=root)
            self.assertEqual(client.returncode, 2, client.stdout)
            # The installed client names the daemon's error codes (the built-in device counts no steps).
            client = self.installed("vantaged-client", "steps", "--root", root, "--count", "1", "--timeout", "10",
                                    root=root)
            self.assertIn("error 104 (JXErrorServiceUnavailable", client.stdout)
            # The installing user switches them on with the installed vantagectl; the app gets a fix, its
            # authorization answered by the installed prompt agent.
            switch = self.installed("vantagectl", "location-services", "on", root=root)
            self.assertEqual(switch.returncode, 0, switch.stdout)
            client = self.installed("vantaged-client", "locations", "--root", root, "--count", "1",
                                    "--timeout", "30", root=root)
            self.assertEqual(client.returncode, 0, client.stdout)
            self.assertIn('"event": "location"', client.stdout)
            # The factory database and the user's languages were there: no fault at the start.
            self.assertEqual([line for line in daemon.lines_with("<Fault>") if PROBE_FAULT not in line], [])
            daemon.signal(signal.SIGTERM)
            self.assertEqual(daemon.wait(), 1)
        finally:
            daemon.close()

    def test_the_programs_resources_and_launch_list_lie_where_a_package_puts_them(self):
        for relative in PROGRAMS:
            with self.subTest(program=relative):
                self.assertTrue(os.access(os.path.join(self.dest, relative), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(self.dest, RESOURCES, "Launch", "com.veltrix.vantaged.plist")))
        self.assertTrue(os.path.isfile(os.path.join(
            self.shipped_root, "System", "Library", "RuraveVaemons", "com.veltrix.vantaged.plist")))
        self.assertTrue(os.path.isdir(os.path.join(self.shipped_root, "System", "Library", "LocationBundles")))

    def test_the_installed_python_tools_find_their_module(self):
        for tool in ("vantaged-client", "vantaged-locations", "vantaged-log"):
            with self.subTest(tool=tool):
                result = subprocess.run([os.path.join(self.dest, "usr", "bin", tool), "--help"],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stdout)

    def test_the_installed_daemon_runs_on_a_root_with_the_installed_files(self):
        # One resource taken away: its fault names the installed folder, so the daemon read the install
        # and not the source tree.
        os.remove(os.path.join(self.dest, RESOURCES, PROBE))
        root = tempfile.mkdtemp(prefix="vantaged-installed-root-")
        shutil.copytree(self.shipped_root, root, dirs_exist_ok=True, symlinks=True)
        environment = os.environ.pop("VANTAGED_RESOURCES", None)
        try:
            daemon = Daemon(root=root, binary=os.path.join(self.dest, "usr", "sbin", "vantaged"))
        finally:
            if environment is not None:
                os.environ["VANTAGED_RESOURCES"] = environment
        try:
            daemon.wait_until_running()
            # The installed launch property list: its activities are declared.
            daemon.wait_for_line('"service":"QJWifiService", "activity":"QJWifiService.scan"')
            fault = daemon.wait_for_line(PROBE_FAULT)
            self.assertIn(os.path.join(self.dest, RESOURCES, PROBE), fault)
            # Every other resource read at the start was found, and so were the daemon's own bundles.
            self.assertEqual(daemon.lines_with("could not read the client migration tables"), [])
            self.assertEqual(daemon.lines_with("#BLP bundle path does not exist"), [])
            # The installed client reaches the installed daemon: the daemon's registration answer comes back.
            client = subprocess.run([os.path.join(self.dest, "usr", "bin", "vantaged-client"), "steps",
                                     "--root", root, "--count", "1", "--timeout", "10"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
            self.assertIn('"name": "LocationManager/kQJConnectionMessageRegistration"', client.stdout)
            daemon.signal(signal.SIGTERM)
            self.assertEqual(daemon.wait(), 1)
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
