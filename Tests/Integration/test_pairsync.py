"""The watch's daemon and the phone tool, two processes over the companion link under one pairing key:
the phone's reset brings its authorization to the watch, and a decision taken on the watch reaches the
phone. A phone holding another key is not heard."""
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
KEY = "5a" * 32
OTHER_KEY = "a5" * 32


def policy():
    return {"Rules": [{"UserID": os.geteuid(),
                       "Executable": os.path.realpath(os.environ["VANTAGECTL_BINARY"]),
                       "Entitlements": {"com.veltrix.vantaged.authorizeapplications": True,
                                        "com.veltrix.vantaged.effective_bundle": True}}]}


class Phone:
    def __init__(self, watch, key, *records):
        self.watch = watch
        self.root = tempfile.mkdtemp(prefix="vantaged-phone-")
        self.proc = subprocess.Popen([os.environ["PAIRSYNC_PHONE_BINARY"], "run", self.root, watch.root, key,
                                      *records], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    # The daemon's line reader serves the tool's output as well.
    _read = Daemon._read
    _wait_for_own_line = Daemon.wait_for_line

    def wait_for_line(self, text, timeout=20.0):
        try:
            return self._wait_for_own_line(text, timeout)
        except AssertionError as failure:
            # What the watch logged meanwhile is most often why the phone heard nothing.
            raise AssertionError(f"{failure}\nthe watch logged:\n" + "\n".join(self.watch.lines)) from None

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class PairedSync(unittest.TestCase):
    def start_watch(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        subprocess.run([os.environ["PAIRSYNC_PHONE_BINARY"], "provision", root, KEY], check=True, timeout=30)
        watch = Daemon(root=root, files={POLICY: policy(), PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(watch.root, "etc", "vantaged"), 0o755)
        watch.wait_for_line("#Companion playing the watch, listening for the phone")
        return watch

    def vantagectl(self, watch, *args):
        watch.wait_for_synchronous_service()
        env = dict(os.environ, VANTAGED_ROOT=watch.root)
        return subprocess.run([os.environ["VANTAGECTL_BINARY"], *args], env=env, capture_output=True,
                              text=True, timeout=30)

    def test_one_authorization_syncs_both_ways(self):
        watch = self.start_watch()
        phone = None
        try:
            phone = Phone(watch, KEY, "com.example.fromphone=4")
            phone.wait_for_line("LINKED")
            # The first start asked for a full sync once the phone was near; the phone answered it.
            phone.wait_for_line("RESET-SENT 1")
            deadline = time.monotonic() + 20
            while True:
                result = self.vantagectl(watch, "authorization", "com.example.fromphone")
                if "authorization: always" in result.stdout or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertIn("authorization: always", result.stdout, result.stderr)

            result = self.vantagectl(watch, "authorization", "com.example.onwatch", "wheninuse")
            self.assertEqual(result.returncode, 0, result.stderr)
            phone.wait_for_line("RECEIVED com.example.onwatch 2")
        finally:
            if phone:
                phone.close()
            watch.close()

    def test_a_phone_with_another_key_is_not_heard(self):
        watch = self.start_watch()
        phone = None
        try:
            phone = Phone(watch, OTHER_KEY)
            phone.wait_for_line("LINKED")
            phone.proc.stdin.write("add com.example.impostor 4\n")
            phone.proc.stdin.flush()
            phone.wait_for_line("SENT com.example.impostor 4")
            watch.wait_for_line("#pairsync dropping a message that failed authentication")
            result = self.vantagectl(watch, "authorization", "com.example.impostor")
            self.assertNotIn("authorization: always", result.stdout)
        finally:
            if phone:
                phone.close()
            watch.close()
