"""The client tool against the real daemon on the built-in simulated device. The agent a location subcommand
starts answers only its own app's prompt (another app's prompt, pending as it connects, is left to that
app's agent), ends once the app's authorization is decided (by its answer, or at once when the app was
authorized before and no prompt comes) and is reaped while the tool runs on. A --gpx path that is not a
regular file or cannot be written is refused before the tool subscribes, with a line naming the file, and
the file is left as it was. A region client prints the state the first fixes put the region in (the
daemon tells no transition for it), and a closed standard output ends the tool quietly."""
import json
import os
import plistlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools", "location-client", "vantaged-client")

# Another app asking for When In Use, as its own executable (a copy of the interpreter in its bundle): it
# prints each authorization status and ends once the status is decided.
OTHER_APP = r"""
import sys
sys.path.insert(0, sys.argv[1])
from vantaged_client import Connection
with Connection(root=sys.argv[2], timeout=60) as client:
    client.send("LocationManager/kQJConnectionMessageRegistration", {})
    client.send("kQJConnectionMessageRequestAuthorization", {"kQJConnectionMessageStatusKey": 4})
    while True:
        message = client.receive()
        if message is None:
            sys.exit(3)
        if message.name == "kQJConnectionMessageAuthorizationStatus":
            status = message.payload().get("kQJConnectionMessageStatusKey")
            print("status", status, flush=True)
            if status in (1, 2, 3, 4):
                sys.exit(0)
"""


def install_other_app(root):
    app = os.path.join(root, "Applications", "Hiker.app")
    os.makedirs(app, mode=0o755, exist_ok=True)
    with open(os.path.join(app, "Info.plist"), "wb") as f:
        plistlib.dump({"PVBundleIdentifier": "com.example.hiker", "PVBundleExecutable": "Hiker",
                       "PVBundleDisplayName": "Hiker", "QJLocationWhenInUseUsageDescription": "To map your hike."}, f)
    executable = os.path.join(app, "Hiker")
    shutil.copy2(os.path.realpath(sys.executable), executable)
    for path, mode in ((os.path.join(app, "Info.plist"), 0o644), (executable, 0o755),
                       (os.path.join(root, "Applications"), 0o755), (app, 0o755)):
        os.chmod(path, mode)
    return executable


def agents_in_session(session):
    """The prompt agents (zombies included) of the session a tool leads: (pid, state) each."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if name == "vantaged-prompt" and int(fields[3]) == session:
            found.append((int(entry), fields[0]))
    return found


class Tool:
    """A client tool started as from a terminal (its own session), its JSON lines read as they come."""

    def __init__(self, root, agent, *arguments):
        self.proc = subprocess.Popen([sys.executable, CLIENT, *arguments, "--prompt-agent", agent, "--root", root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.lines, self.queue = [], queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.queue.put(json.loads(line))

    def next(self, event, timeout=30):
        """The next line of event, within timeout seconds (None past it)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.lines.append(line)
            if line["event"] == event:
                return line
        return None

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stderr):
            pipe.close()


class ClientPromptAgentTest(unittest.TestCase):
    def setUp(self):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        self.addCleanup(self.daemon.close)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        os.chmod(self.daemon.root, 0o755)
        self.env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)

    def tool(self, *arguments):
        tool = Tool(self.daemon.root, self.agent, *arguments)
        self.addCleanup(tool.close)
        return tool

    def assertAgentGone(self, tool):
        """The tool runs on, and its agent has ended and been reaped (no process of it left, zombie or not)."""
        deadline = time.monotonic() + 20
        while agents_in_session(tool.proc.pid):
            self.assertLess(time.monotonic(), deadline, "the tool's agent is still there: %s; lines %s" % (
                agents_in_session(tool.proc.pid), tool.lines))
            time.sleep(0.05)
        self.assertIsNone(tool.proc.poll(), tool.lines)

    def test_the_agent_answers_only_its_apps_prompt_and_ends_once_the_app_is_decided(self):
        # Another app's prompt waits for an agent: the tool's agent is sent it as it connects.
        other = subprocess.Popen([install_other_app(self.daemon.root), "-c", OTHER_APP, HERE, self.daemon.root],
                                 env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (other.poll() is None and other.kill(), other.wait(), other.stdout.close()))
        deadline = time.monotonic() + 20
        while not any("request type" in line for line in self.daemon.lines):
            self.assertLess(time.monotonic(), deadline, "\n".join(self.daemon.lines[-20:]))
            time.sleep(0.05)

        track = os.path.join(self.daemon.root, "walk.gpx")
        first = self.tool("locations", "--stdin-control", "--gpx", track)
        authorized = [first.next("authorization"), first.next("authorization")]
        self.assertEqual([a and a["statusName"] for a in authorized], ["notdetermined", "always"], first.lines)
        self.assertTrue(first.next("location"), first.lines)
        self.assertAgentGone(first)
        # The track of a path that may be written: the fix, and no file of its own left beside it.
        with open(track, encoding="utf-8") as f:
            self.assertIn("<trkpt lat=", f.read())
        self.assertEqual([name for name in os.listdir(self.daemon.root) if name.startswith("walk.gpx")], ["walk.gpx"])
        # The other app's prompt is still its own to answer: its agent's "deny" decides it.
        self.assertIsNone(other.poll())
        answered = subprocess.run([self.agent, "--answer", "deny", "--count", "1", "--app", "Hiker"], env=self.env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual(answered.returncode, 0, answered.stderr)
        self.assertEqual(other.wait(30), 0)
        self.assertEqual(other.stdout.read().split()[-1], "2", "the other app is denied, as its own agent said")
        self.stop(first)

    def test_the_agent_of_an_app_authorized_before_ends_at_once(self):
        first = self.tool("locations", "--count", "1", "--timeout", "60")
        self.assertEqual(first.proc.wait(70), 0, first.proc.stderr.read())
        # No prompt comes: the agent ends at the status the daemon sends, while the tool runs on.
        second = self.tool("region", "46.5,6.6,200,near", "--stdin-control")
        self.assertEqual((second.next("authorization") or {}).get("statusName"), "always", second.lines)
        self.assertAgentGone(second)
        self.stop(second)

    def test_the_agent_of_an_app_killed_before_its_authorization_is_decided_ends_with_it(self):
        """The daemon slow to answer (stopped meanwhile): the app is killed with -9 while its agent waits,
        and the agent ends with it, so none is left to answer a later app's prompt."""
        self.daemon.signal(signal.SIGSTOP)
        resumed = False
        try:
            tool = self.tool("locations", "--stdin-control")
            deadline = time.monotonic() + 20
            while not agents_in_session(tool.proc.pid):
                self.assertLess(time.monotonic(), deadline, "no agent started")
                time.sleep(0.05)
            (agent, _), = agents_in_session(tool.proc.pid)
            with open("/proc/%d/stat" % agent) as f:
                app = int(f.read().rsplit(")", 1)[1].split()[1])
            self.assertNotEqual(app, tool.proc.pid)
            os.kill(app, signal.SIGKILL)
            self.daemon.signal(signal.SIGCONT)
            resumed = True
            # The tool ends with its app, not as a success.
            self.assertNotEqual(tool.proc.wait(20), 0, tool.lines)
            while [state for pid, state in agents_in_session(tool.proc.pid) if state != "Z"]:
                self.assertLess(time.monotonic(), deadline, "the agent outlived its app: %s" %
                                agents_in_session(tool.proc.pid))
                time.sleep(0.05)
        finally:
            if not resumed:
                self.daemon.signal(signal.SIGCONT)

    def stop(self, tool):
        tool.proc.stdin.write("stop\n")
        tool.proc.stdin.flush()
        self.assertEqual(tool.proc.wait(20), 0, tool.proc.stderr.read())


class RegionAndOutputTest(unittest.TestCase):
    """The region monitor runs the region at once ("FenceStartDelay" 0); the fix is the built-in device's."""

    def setUp(self):
        self.agent = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not self.agent:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.daemon = Daemon(files={PREFERENCES: {"LocationServicesEnabledIn8.0": True, "FenceStartDelay": 0}})
        self.addCleanup(self.daemon.close)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        os.chmod(self.daemon.root, 0o755)

    def test_a_region_client_prints_the_state_the_first_fixes_put_the_region_in(self):
        for region, state in (("46.5197,6.6323,200,home", "inside"), ("46.6,6.7,200,away", "outside")):
            with self.subTest(region=region):
                tool = Tool(self.daemon.root, self.agent, "region", region, "--timeout", "60")
                self.addCleanup(tool.close)
                deadline = time.monotonic() + 60
                line = None
                while line is None or line.get("name") != "kQJConnectionMessageRegionState" or \
                        line.get("status") == 0:
                    line = tool.next("region", max(0.0, deadline - time.monotonic()))
                    self.assertIsNotNone(line, "%s\n%s" % (tool.lines, tool.proc.stderr.read()
                                                            if tool.proc.poll() is not None else ""))
                self.assertEqual(line["stateName"], state, tool.lines)
                self.assertFalse([e for e in tool.lines if "error" in e], tool.lines)
                os.killpg(tool.proc.pid, signal.SIGINT)
                self.assertEqual(tool.proc.wait(20), 130)

    def test_a_closed_output_ends_the_tool_quietly(self):
        result = subprocess.run("'%s' '%s' locations --prompt-agent '%s' --root '%s' --timeout 60 | head -1" % (
            sys.executable, CLIENT, self.agent, self.daemon.root), shell=True, capture_output=True, text=True,
            timeout=90)
        self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
        self.assertEqual(result.stderr, "")


class GpxPathTest(unittest.TestCase):
    def test_a_gpx_path_that_is_not_a_regular_file_or_cannot_be_written_is_refused(self):
        directory = tempfile.mkdtemp(prefix="vantaged-gpx-")
        self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
        pipe = os.path.join(directory, "walk.fifo")
        os.mkfifo(pipe)
        link = os.path.join(directory, "link.gpx")
        os.symlink(pipe, link)
        missing = os.path.join(directory, "no-such-directory", "walk.gpx")
        # No daemon below the root: the path is refused first.
        root = os.path.join(directory, "no-root")
        for path, text in ((directory, "it is a directory, not a regular file"),
                           (pipe, "it is not a regular file"),
                           (link, "it is not a regular file"),
                           (missing, "no directory")):
            with self.subTest(path=path):
                result = subprocess.run([sys.executable, CLIENT, "locations", "--gpx", path, "--no-prompt-agent",
                                         "--root", root], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn("vantaged-client: cannot write the GPX file %r: %s" % (path, text), result.stderr)
                self.assertNotIn('"subscribed"', result.stdout)
        # Left as they were, and nothing made beside them.
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.path.realpath(link), pipe)
        self.assertEqual(sorted(os.listdir(directory)), ["link.gpx", "walk.fifo"])


if __name__ == "__main__":
    unittest.main()
