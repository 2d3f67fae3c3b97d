"""What the daemon promises for its stored state, watched on the real daemon: a success it answers is on
disk (a kill -9 right after the answer loses nothing), a write that fails is an error to the caller and
changes nothing, and a file it will not read (cut short, a link, another user's) is never written over
nor taken over: it is kept aside under another name."""
import concurrent.futures
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
DEVELOPMENT = "etc/vantaged/development.plist"
CACHES = "var/root/Library/Caches/vantaged"
CLIENTS = CACHES + "/clients.plist"
OTHER_USER = 12345
ENOSPC = 28
EIO = 5
LOCK = "run/vantaged.lock"
# Another user's program holding a shared lock on a file it can open: prints "held" once it holds it.
HOLD_SHARED = r"""
import fcntl, sys, time
f = open(sys.argv[1])
fcntl.flock(f, fcntl.LOCK_SH)
print("held", flush=True)
time.sleep(120)
"""


def policy():
    return {"Rules": [{"UserID": os.geteuid(),
                       "Executable": os.path.realpath(os.environ["VANTAGECTL_BINARY"]),
                       "Entitlements": {"com.veltrix.vantaged.authorizeapplications": True,
                                        "com.veltrix.vantaged.effective_bundle": True}}]}


def write_plist(root, relative, contents, fmt=plistlib.FMT_BINARY):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        plistlib.dump(contents, f, fmt=fmt)
    return path


def dead_pid():
    """The id of a process that has just ended (as a crashed daemon's is)."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class DurableStateTest(unittest.TestCase):
    def setUp(self):
        self.daemons = []
        self.root = tempfile.mkdtemp(prefix="vantaged-durable-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def tearDown(self):
        for daemon in self.daemons:
            if daemon.proc.poll() is None:
                daemon.proc.kill()
                daemon.proc.wait()

    def prepare(self, root=None, settings=None):
        root = root or self.root
        write_plist(root, POLICY, policy())
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        if settings is not None:
            write_plist(root, PREFERENCES, settings)

    def start(self, root=None):
        daemon = Daemon(root=root or self.root)
        self.daemons.append(daemon)
        daemon.wait_until_running()
        return daemon

    def needs_root(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")

    def kill9(self, daemon):
        daemon.proc.kill()
        daemon.wait()

    def ctl(self, daemon, *args):
        env = dict(os.environ, VANTAGED_ROOT=daemon.root)
        return subprocess.run([os.environ["VANTAGECTL_BINARY"], *args], env=env, capture_output=True,
                              text=True, timeout=30)

    def status_of(self, daemon, bundle):
        result = self.ctl(daemon, "authorization", bundle)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def switch_state(self, daemon):
        result = self.ctl(daemon, "location-services")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def assert_not_stored(self, result):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("not stored", result.stderr)

    def test_a_decision_and_the_switch_answered_survive_a_kill_9_right_after(self):
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        daemon = self.start()
        for round in range(3):
            # Many callers at once, so that the daemon has work queued when the last answer comes.
            bundles = [f"com.example.durable{round}.{i}" for i in range(40)]
            with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
                answers = list(pool.map(lambda b: self.ctl(daemon, "authorization", b, "always"), bundles))
            switch = "off" if round % 2 == 0 else "on"
            answers.append(self.ctl(daemon, "location-services", switch))
            self.kill9(daemon)
            for answer in answers:
                self.assertEqual(answer.returncode, 0, answer.stderr)
            daemon = self.start()
            self.assertIn("state: 0" if switch == "off" else "state: 1", self.switch_state(daemon), f"round {round}")
            # With the switch off every app reads as denied.
            self.assertEqual(self.ctl(daemon, "location-services", "on").returncode, 0)
            lost = [b for b in bundles if "authorization: always" not in self.status_of(daemon, b)]
            self.assertEqual(lost, [], f"round {round}: answered, then lost")

    def test_a_write_that_fails_is_an_error_and_changes_nothing(self):
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        daemon = self.start()
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.kept", "wheninuse").returncode, 0)
        # Every write of the running daemon fails as on a full disk (the atomic writer's switch).
        development = write_plist(self.root, DEVELOPMENT, {"FailWritesWithError": ENOSPC})
        self.assert_not_stored(self.ctl(daemon, "authorization", "com.example.lost", "always"))
        self.assert_not_stored(self.ctl(daemon, "authorization", "com.example.kept", "denied"))
        self.assert_not_stored(self.ctl(daemon, "location-services", "off"))
        self.assert_not_stored(self.ctl(daemon, "reset"))
        self.assert_not_stored(self.ctl(daemon, "call", "setBackgroundIndicatorEnabled:forBundleID:orBundlePath:replyBlock:",
                                        "enabled=false", "bundleID=com.example.kept"))
        daemon.wait_for_line("Could not write data to disk")
        # Nothing in memory claims what is not on disk.
        self.assertIn("authorization: notdetermined", self.status_of(daemon, "com.example.lost"))
        self.assertIn("authorization: wheninuse", self.status_of(daemon, "com.example.kept"))
        self.assertIn("state: 1", self.switch_state(daemon))
        os.remove(development)
        self.kill9(daemon)
        daemon = self.start()
        self.assertIn("authorization: notdetermined", self.status_of(daemon, "com.example.lost"))
        self.assertIn("authorization: wheninuse", self.status_of(daemon, "com.example.kept"))
        self.assertIn("state: 1", self.switch_state(daemon))
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.lost", "always").returncode, 0)

    def test_a_write_whose_folder_sync_fails_is_not_stored_in_memory_nor_on_disk(self):
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        daemon = self.start()
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.kept", "wheninuse").returncode, 0)
        # Every write fails at its last step, the folder's sync after the rename, as on a failing disk.
        development = write_plist(self.root, DEVELOPMENT, {"FailFolderSyncsWithError": EIO})
        self.assert_not_stored(self.ctl(daemon, "authorization", "com.example.lost", "always"))
        self.assert_not_stored(self.ctl(daemon, "authorization", "com.example.kept", "denied"))
        self.assert_not_stored(self.ctl(daemon, "location-services", "off"))
        failed = daemon

        def agree(daemon, when):
            self.assertIn("authorization: notdetermined", self.status_of(daemon, "com.example.lost"), when)
            self.assertIn("authorization: wheninuse", self.status_of(daemon, "com.example.kept"), when)
            self.assertIn("state: 1", self.switch_state(daemon), when)
        agree(daemon, "at once")
        self.kill9(daemon)
        os.remove(development)
        daemon = self.start()
        agree(daemon, "after a kill -9")
        # The next good write keeps what was stored, and only that.
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.later", "always").returncode, 0)
        self.kill9(daemon)
        daemon = self.start()
        agree(daemon, "after the next good write")
        self.assertIn("authorization: always", self.status_of(daemon, "com.example.later"))
        caches = os.path.join(self.root, CACHES)
        # No leftover of the daemons killed before; the running one may be in the middle of a write.
        running = f".tmp.{daemon.proc.pid}."
        self.assertEqual([name for name in os.listdir(caches) if ".tmp." in name and running not in name], [])
        failed.wait_for_line(f"{caches}/clients.plist put back as it was")

    def test_on_a_full_file_system_decisions_and_the_switch_are_errors(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        mount = tempfile.mkdtemp(prefix="vantaged-full-")
        self.addCleanup(os.rmdir, mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", mount], capture_output=True,
                              text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        self.prepare(root=mount, settings={"LocationServicesEnabledIn8.0": True})
        daemon = self.start(root=mount)
        filler = os.path.join(mount, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        for size in (1 << 20, 4096, 1):  # up to the last byte
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
        os.close(fd)
        bundles = [f"com.example.full{i}" for i in range(10)]
        for bundle in bundles:
            self.assert_not_stored(self.ctl(daemon, "authorization", bundle, "always"))
        self.assert_not_stored(self.ctl(daemon, "location-services", "off"))
        self.assertIn("state: 1", self.switch_state(daemon))
        os.remove(filler)
        self.kill9(daemon)
        daemon = self.start(root=mount)
        for bundle in bundles:
            self.assertIn("authorization: notdetermined", self.status_of(daemon, bundle))
        self.assertIn("state: 1", self.switch_state(daemon))
        self.kill9(daemon)

    def test_the_leftovers_of_interrupted_writes_are_removed_at_start(self):
        self.needs_root()
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        pid = dead_pid()
        caches = os.path.join(self.root, CACHES)
        os.makedirs(caches)
        preferences = os.path.dirname(os.path.join(self.root, PREFERENCES))
        removed = [os.path.join(caches, f"clients.plist.tmp.{pid}.0"),
                   os.path.join(caches, f"cache.plist.tmp.{pid}.3"),
                   os.path.join(preferences, f"com.veltrix.vantaged.plist.tmp.{pid}.0")]
        kept = [os.path.join(caches, f"clients.plist.tmp.{pid}.0.mine"),  # not the writer's pattern
                os.path.join(caches, f"notes.plist.tmp.{pid}.0"),  # no store of the daemon
                os.path.join(caches, f"clients.plist.tmp.{pid}.1")]  # another user's
        for path in removed + kept:
            with open(path, "wb") as f:
                f.write(b"\1" * 60000)
        os.chown(kept[2], OTHER_USER, OTHER_USER)
        daemon = self.start()
        daemon.wait_for_line(f"removed {removed[0]}, left by an interrupted write")
        daemon.wait_for_line(f"removed {removed[2]}, left by an interrupted write")
        for path in removed:
            self.assertFalse(os.path.exists(path), path)
        for path in kept:
            self.assertTrue(os.path.exists(path), path)

    def settings_path(self):
        return os.path.join(self.root, PREFERENCES)

    def test_a_cut_short_settings_file_is_kept_aside_not_written_over(self):
        self.prepare()
        settings = {"LocationServicesEnabledIn8.0": True, "VeltrixLocationServer": "https://servers.example",
                    "Certificates": ["one", "two"]}
        data = plistlib.dumps(settings, fmt=plistlib.FMT_BINARY)[:-7]
        os.makedirs(os.path.dirname(self.settings_path()), exist_ok=True)
        with open(self.settings_path(), "wb") as f:
            f.write(data)
        daemon = self.start()
        daemon.wait_for_line("kept aside as " + self.settings_path() + ".unreadable")
        with open(self.settings_path() + ".unreadable", "rb") as f:
            self.assertEqual(f.read(), data)
        with open(self.settings_path(), "rb") as f:
            self.assertNotIn("VeltrixLocationServer", plistlib.load(f))

    def test_a_settings_link_is_kept_aside_and_its_target_untouched(self):
        self.prepare()
        target = write_plist(self.root, "elsewhere/settings.plist", {"VeltrixLocationServer": "https://a.example"})
        with open(target, "rb") as f:
            before = f.read()
        os.makedirs(os.path.dirname(self.settings_path()), exist_ok=True)
        os.symlink(target, self.settings_path())
        daemon = self.start()
        daemon.wait_for_line("kept aside as " + self.settings_path() + ".untrusted")
        self.assertTrue(os.path.islink(self.settings_path() + ".untrusted"))
        self.assertFalse(os.path.islink(self.settings_path()))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_another_users_settings_file_is_never_adopted(self):
        self.needs_root()
        self.prepare()
        planted = write_plist(self.root, PREFERENCES, {"LocationServicesEnabledIn8.0": True,
                                                      "VeltrixLocationServer": "https://planted.example"})
        os.chown(planted, OTHER_USER, OTHER_USER)
        os.chmod(planted, 0o666)
        daemon = self.start()
        daemon.wait_for_line("ignoring preferences " + planted + ": writable by others")
        daemon.wait_for_line("kept aside as " + planted + ".untrusted")
        info = os.stat(planted)
        self.assertEqual(info.st_uid, os.geteuid())
        self.assertEqual(info.st_mode & 0o777, 0o600)
        with open(planted, "rb") as f:
            self.assertNotIn("VeltrixLocationServer", plistlib.load(f))
        aside = planted + ".untrusted"
        self.assertEqual(os.stat(aside).st_uid, OTHER_USER)
        with open(aside, "rb") as f:
            self.assertEqual(plistlib.load(f)["VeltrixLocationServer"], "https://planted.example")

    def test_another_users_state_files_are_set_aside_and_ours_tightened(self):
        self.needs_root()
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        daemon = self.start()
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.planted", "always").returncode, 0)
        daemon.wait_for_line("consolidated.db")
        self.kill9(daemon)
        caches = os.path.join(self.root, CACHES)
        foreign = [os.path.join(caches, name) for name in ("clients.plist", "consolidated.db")]
        foreign += [foreign[1] + suffix for suffix in ("-wal", "-shm") if os.path.exists(foreign[1] + suffix)]
        for path in foreign:
            os.chown(path, OTHER_USER, OTHER_USER)
            os.chmod(path, 0o666)
        ours = os.path.join(caches, "cache.plist")
        os.chmod(ours, 0o644)
        daemon = self.start()
        for path in foreign[:2]:
            daemon.wait_for_line(f"state file {path} is owned by another user")
        daemon.wait_for_line(f"state file {ours} was open to others (mode 0644), now 0600")
        self.assertIn("authorization: notdetermined", self.status_of(daemon, "com.example.planted"))
        for path in foreign:
            self.assertEqual(os.stat(path + ".untrusted").st_uid, OTHER_USER, path)
            if os.path.exists(path):
                self.assertEqual(os.stat(path).st_uid, os.geteuid(), path)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        self.assertEqual(os.stat(ours).st_mode & 0o777, 0o600)

    def test_a_store_or_settings_file_of_ours_others_could_write_is_kept_aside_not_adopted(self):
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        daemon = self.start()
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.denied", "always").returncode, 0)
        self.kill9(daemon)
        clients = os.path.join(self.root, CACHES, "clients.plist")
        with open(clients, "rb") as f:
            planted = f.read()  # what a program that could write the file would put back
        daemon = self.start()
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.denied", "denied").returncode, 0)
        self.kill9(daemon)
        # A careless program left both files writable by all; another one wrote its values into them.
        with open(clients, "wb") as f:
            f.write(planted)
        os.chmod(clients, 0o666)
        settings = write_plist(self.root, PREFERENCES, {"LocationServicesEnabledIn8.0": True,
                                                       "VeltrixLocationServer": "https://planted.example"})
        os.chmod(settings, 0o666)
        daemon = self.start()
        self.assertNotIn("authorization: always", self.status_of(daemon, "com.example.denied"))
        self.assertEqual(self.ctl(daemon, "location-services", "on").returncode, 0)
        daemon.wait_for_line(f"state file {clients} is writable by others (owner")
        daemon.wait_for_line("ignoring preferences " + settings + ": writable by others (mode 0666)")
        daemon.wait_for_line("kept aside as " + settings + ".untrusted")
        with open(settings, "rb") as f:
            self.assertNotIn("VeltrixLocationServer", plistlib.load(f))
        for path in (clients, settings):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
        with open(clients + ".untrusted", "rb") as f:
            self.assertEqual(f.read(), planted)
        with open(settings + ".untrusted", "rb") as f:
            self.assertEqual(plistlib.load(f)["VeltrixLocationServer"], "https://planted.example")

    def test_only_the_newest_copies_kept_aside_stay_and_a_store_that_cannot_be_kept_aside_is_not_written(self):
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        clients = os.path.join(self.root, CACHES, "clients.plist")
        os.makedirs(os.path.dirname(clients))
        for cycle in range(5):
            with open(clients, "wb") as f:
                f.write(b"damaged %d" % cycle)
            daemon = self.start()
            daemon.wait_for_line("could not read the clients store, kept as")
            self.kill9(daemon)
        folder = os.path.dirname(clients)
        kept = sorted(name for name in os.listdir(folder) if name.startswith("clients.plist.unreadable"))
        self.assertEqual(len(kept), 3, kept)
        contents = set()
        for name in kept:
            with open(os.path.join(folder, name), "rb") as f:
                contents.add(f.read())
        self.assertEqual(contents, {b"damaged 2", b"damaged 3", b"damaged 4"})

        # Every name taken by what cannot be removed: the damaged file is neither read nor written.
        for name in kept:
            os.remove(os.path.join(folder, name))
        for n in range(100):
            os.makedirs(os.path.join(folder, "clients.plist.unreadable" + (f".{n}" if n else ""), "x"))
        with open(clients, "wb") as f:
            f.write(b"damaged, maybe the person's")
        daemon = self.start()
        self.assert_not_stored(self.ctl(daemon, "authorization", "com.example.app", "always"))
        daemon.wait_for_line("could not keep it aside; not writing it")
        self.assertIn("authorization: notdetermined", self.status_of(daemon, "com.example.app"))
        self.kill9(daemon)
        with open(clients, "rb") as f:
            self.assertEqual(f.read(), b"damaged, maybe the person's")

    def hold_shared_as_another_user(self, path):
        holder = subprocess.Popen(["setpriv", "--reuid", str(OTHER_USER), "--regid", str(OTHER_USER),
                                   "--clear-groups", sys.executable, "-c", HOLD_SHARED, path],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        holder.stdout.close()

    def test_an_instance_lock_another_user_could_open_is_kept_aside_and_the_daemon_starts(self):
        self.needs_root()
        for owner, mode in ((os.geteuid(), 0o644), (OTHER_USER, 0o600)):
            with self.subTest(owner=owner, mode=oct(mode)):
                root = tempfile.mkdtemp(prefix="vantaged-lock-")
                self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                os.chmod(root, 0o755)
                self.prepare(root=root, settings={"LocationServicesEnabledIn8.0": True})
                lock = os.path.join(root, LOCK)
                os.makedirs(os.path.dirname(lock), mode=0o755)
                with open(lock, "w") as f:
                    f.write("4242\n")
                os.chmod(lock, mode)
                os.chown(lock, owner, owner)
                self.hold_shared_as_another_user(lock)
                daemon = self.start(root=root)
                daemon.wait_for_line(f"state file {lock} is ")
                daemon.wait_for_line(f"kept aside as {lock}.untrusted, starting afresh")
                info = os.stat(lock)
                self.assertEqual((info.st_uid, info.st_mode & 0o777), (os.geteuid(), 0o600))
                self.assertEqual(os.stat(lock + ".untrusted").st_uid, owner)
                with open(lock) as f:
                    self.assertEqual(f.read().strip(), str(daemon.proc.pid))
                self.kill9(daemon)

    def test_a_second_root_whose_var_leads_to_a_live_roots_state_does_not_start(self):
        self.prepare(settings={"LocationServicesEnabledIn8.0": True})
        daemon = self.start()
        self.assertEqual(self.ctl(daemon, "authorization", "com.example.live", "always").returncode, 0)
        second = tempfile.mkdtemp(prefix="vantaged-linked-")
        self.addCleanup(shutil.rmtree, second, ignore_errors=True)
        self.prepare(root=second)
        os.symlink(os.path.join(self.root, "var"), os.path.join(second, "var"))
        env = dict(os.environ, VANTAGED_ROOT=second)
        done = subprocess.run([os.environ["VANTAGED_BINARY"]], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 75, done.stdout + done.stderr)
        self.assertIn(f"vantaged: not starting on the root {second}: {second}/var is a symbolic link",
                      done.stderr)
        self.assertFalse(os.path.exists(os.path.join(second, "run")))
        self.assertIn("authorization: always", self.status_of(daemon, "com.example.live"))


if __name__ == "__main__":
    unittest.main()
