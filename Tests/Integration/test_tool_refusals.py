"""The tools a person runs against the daemon end with a clear line of their own and an exit status, never a
traceback: below a root that does not exist, below one where no daemon runs (no socket, or a socket that
nobody listens on), against a daemon that does not answer (a socket that accepts and stays silent), and
when the real daemon refuses them (the built-in device has no motion activity; an app without the
activity entitlement; a prompt agent past the sixteen connected; a caller without the internal service's entitlement). Each
case names the tool's documented status: vantaged-client, vantaged-locations and
vantaged-motion-activity 2 for an error and 1 for a time-out; vantagectl and vantaged-prompt 1, vantagectl
2 when not entitled; pairsync-phone 1."""
import os
import plistlib
import shutil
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
                        "the daemon refused activity: error 104")
        self.assertEnds(run([sys.executable, MOTION, "--timeout", "20"], root), 2, "vantaged-motion-activity",
                        "error 104 (no motion activity on this device)")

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

    def test_a_prompt_agent_past_the_sixteen_connected_is_refused(self):
        # Each client tool brings its own agent, and they are all served: only one past sixteen is refused.
        agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        before = sum("prompt agent connected" in line for line in self.daemon.lines)
        agents = []
        try:
            for _ in range(16):
                agents.append(subprocess.Popen([agent], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                               text=True))
                self.assertIn("waiting for alerts", agents[-1].stdout.readline())
            deadline = time.monotonic() + 20
            while sum("prompt agent connected" in line for line in self.daemon.lines) < before + 16:
                self.assertLess(time.monotonic(), deadline, "\n".join(self.daemon.lines[-20:]))
                time.sleep(0.05)
            self.assertFalse(any("refusing another" in line for line in self.daemon.lines))
            self.assertEnds(run([agent, "--answer", "allow"], env_root=self.daemon.root, timeout=20), 1,
                            "vantaged-prompt", "the daemon closed the connection")
            self.assertTrue(all(a.poll() is None for a in agents))
        finally:
            for a in agents:
                a.kill()
                a.wait()
                a.stdout.close()

    def test_vantagectl_without_the_entitlement_is_refused(self):
        binary = os.environ.get("VANTAGECTL_BINARY")
        if not binary:
            self.skipTest("VANTAGECTL_BINARY is not set")
        self.assertEnds(run([binary, "reset"], env_root=self.daemon.root), 2, "vantagectl",
                        "failed with code 2 (not entitled)")


if __name__ == "__main__":
    unittest.main()
