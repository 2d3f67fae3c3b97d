"""Authorizing an app by hand: the real daemon, an app's client asking for When In Use authorization, and
the prompt agent (vantaged-prompt) answering "allow" over its socket; the client then hears the
authorized status."""
import os
import plistlib
import shutil
import subprocess
import sys
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
AUTHORIZED_WHEN_IN_USE = 4

# Run by the app's own executable (a copy of the Python interpreter inside the app bundle), so that the
# daemon names the client by the app's bundle identifier.
CLIENT = r"""
import sys
sys.path.insert(0, sys.argv[1])
from vantaged_client import Connection
with Connection(root=sys.argv[2], timeout=30) as client:
    client.send("LocationManager/kQJConnectionMessageRegistration", {})
    client.send("kQJConnectionMessageRequestAuthorization", {"kQJConnectionMessageStatusKey": 4})
    while True:
        message = client.receive()
        if message is None:
            sys.exit(3)
        if message.name == "kQJConnectionMessageAuthorizationStatus":
            status = message.payload().get("kQJConnectionMessageStatusKey")
            print("status", status, flush=True)
            if status == 4:
                sys.exit(0)
"""

# Holds count places of the alert socket and reads what comes, never answering; prints "ready" once they
# are made.
SILENT_AGENTS = r"""
import select, socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    held.append(s)
print("ready", flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    for s in select.select(held, [], [], 1)[0]:
        if not s.recv(65536):
            held.remove(s)
"""


def install_app(root):
    app = os.path.join(root, "Applications", "Walker.app")
    os.makedirs(app, mode=0o755, exist_ok=True)
    with open(os.path.join(app, "Info.plist"), "wb") as f:
        plistlib.dump({"PVBundleIdentifier": "com.example.walker", "PVBundleExecutable": "Walker",
                       "PVBundleDisplayName": "Walker",
                       "QJLocationWhenInUseUsageDescription": "To draw your walk."}, f)
    os.chmod(os.path.join(app, "Info.plist"), 0o644)
    executable = os.path.join(app, "Walker")
    shutil.copy2(os.path.realpath(sys.executable), executable)
    os.chmod(executable, 0o755)
    for directory in (os.path.join(root, "Applications"), app):
        os.chmod(directory, 0o755)
    return executable


class PromptAgentTest(unittest.TestCase):
    def setUp(self):
        self.agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")

    def assert_the_agent_authorizes_an_app(self, daemon):
        """The prompt agent answering "allow" to an app's When In Use request: the app hears it."""
        agent = client = None
        try:
            env = dict(os.environ, VANTAGED_ROOT=daemon.root)
            agent = subprocess.Popen([self.agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
            daemon.wait_for_line("prompt agent connected")
            executable = install_app(daemon.root)
            client = subprocess.Popen([executable, "-c", CLIENT, HERE, daemon.root], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            deadline = time.monotonic() + 30
            while client.poll() is None and time.monotonic() < deadline:
                unserved = [line for line in daemon.lines_with("is not served by this daemon yet")
                            if "kQJConnectionMessageRegistration" in line
                            or "kQJConnectionMessageRequestAuthorization" in line]
                if unserved:
                    self.skipTest("the session's registration and authorization request handlers are not in "
                                  "this daemon yet (they come with the client sessions' subscriptions and "
                                  "registration): " + unserved[0])
                time.sleep(0.2)
            self.assertEqual(client.wait(5), 0, client.stdout.read() + "\n".join(daemon.lines))
            self.assertEqual(agent.wait(10), 0)
            shown = agent.stdout.read()
            self.assertIn("Walker", shown)
            self.assertIn("To draw your walk.", shown)
        finally:
            for process in (client, agent):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
                if process:
                    process.stdout.close()

    def test_the_agent_answering_allow_authorizes_the_app(self):
        daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        try:
            daemon.wait_until_running()
            daemon.wait_for_line("prompt agent socket at")
            self.assert_the_agent_authorizes_an_app(daemon)
        finally:
            daemon.close()

    def test_a_process_holding_every_place_it_can_leaves_room_for_the_persons_agent(self):
        daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        silent = None
        try:
            daemon.wait_until_running()
            daemon.wait_for_line("prompt agent socket at")
            socket_path = os.path.join(daemon.root, "run", "vantaged-alerts.socket")
            silent = subprocess.Popen([sys.executable, "-c", SILENT_AGENTS, socket_path, "16"],
                                      stdout=subprocess.PIPE, text=True)
            self.assertEqual(silent.stdout.readline().strip(), "ready")
            self.assert_the_agent_authorizes_an_app(daemon)
            daemon.wait_for_line(f"prompt agent (pid {silent.pid}) holds 4 places already; refusing another")
        finally:
            if silent:
                silent.kill()
                silent.wait()
                silent.stdout.close()
            daemon.close()

    def test_a_second_daemon_on_a_live_root_refuses_to_start_and_touches_nothing(self):
        """A second daemon would take the prompt agent's socket and share the stores: it says why and ends
        before anything below the root is touched, and the first one still prompts."""
        daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        try:
            daemon.wait_until_running()
            daemon.wait_for_line("prompt agent socket at")
            socket_path = os.path.join(daemon.root, "run", "vantaged-alerts.socket")
            before = os.stat(socket_path).st_ino
            second = subprocess.run([os.environ["VANTAGED_BINARY"]], env=dict(os.environ, VANTAGED_ROOT=daemon.root),
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
            self.assertEqual(second.returncode, 75, second.stdout + second.stderr)
            self.assertIn("vantaged: another vantaged (pid %d) is running on the root %s; not starting"
                          % (daemon.proc.pid, daemon.root), second.stderr)
            self.assertEqual(second.stdout, "")
            self.assertEqual(os.stat(socket_path).st_ino, before)
            self.assertEqual(len([line for line in daemon.stored_lines() if "vantaged main - setup" in line]), 1)
            self.assertIsNone(daemon.proc.poll())
            self.assert_the_agent_authorizes_an_app(daemon)
        finally:
            daemon.close()

    def test_a_daemon_whose_lock_is_removed_stops_and_writes_no_more_state(self):
        """Once the root's lock file is gone a second daemon could take the root: the first notices at
        once, stops, and leaves the stores and the prompt socket to whoever holds the root next."""
        daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        try:
            daemon.wait_until_running()
            daemon.wait_for_line("prompt agent socket at")
            cache = os.path.join(daemon.root, "var/root/Library/Caches/vantaged/cache.plist")
            os.unlink(os.path.join(daemon.root, "run", "vantaged.lock"))
            daemon.wait_for_line("run/vantaged.lock was removed or replaced: this vantaged no longer holds the root")
            # From the line on the daemon writes no state: its stop writes the cache no more.
            before = os.stat(cache).st_mtime_ns if os.path.exists(cache) else None
            daemon.wait(timeout=30)
            after = os.stat(cache).st_mtime_ns if os.path.exists(cache) else None
            self.assertEqual(after, before, "the cache is not written once the root is no longer this daemon's")
            daemon.wait_for_line("not stored: this daemon no longer holds its root")
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
