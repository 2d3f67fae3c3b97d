"""A restart after a crash: the real daemon is killed (SIGKILL) while an app is authorized and connected,
and started again in the same root. The stored authorization is intact, the app's client end reconnects,
and the client that was using location in the background is resumed: held in use for the crash grace and
woken through the launcher hook ("vantaged-resume-on-crash", recorded on this platform)."""
import glob
import os
import plistlib
import shutil
import signal
import subprocess
import time
import unittest

from test_prompt_agent import HERE, install_app
from vantaged_harness import PREFERENCES, Daemon

AUTHORIZED_WHEN_IN_USE = 4

# The app: registers, asks for When In Use, and after the daemon went away connects again until it is
# told its status once more.
CLIENT = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from vantaged_client import Connection

def session(first):
    with Connection(root=sys.argv[2], timeout=60) as client:
        client.send("LocationManager/kQJConnectionMessageRegistration", {})
        if first:
            client.send("kQJConnectionMessageRequestAuthorization", {"kQJConnectionMessageStatusKey": 4})
        while True:
            message = client.receive()
            if message is None:
                return
            if message.name == "kQJConnectionMessageAuthorizationStatus":
                status = message.payload().get("kQJConnectionMessageStatusKey")
                if status == 4 and first:
                    print("authorized", status, flush=True)
                elif status == 4:
                    print("reconnected", status, flush=True)
                    sys.exit(0)

session(True)
print("daemon gone", flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        session(False)
    except OSError:
        time.sleep(0.2)
sys.exit(4)
"""


def clients_store(root):
    found = glob.glob(os.path.join(root, "**", "clients.plist"), recursive=True)
    return found[0] if found else None


def read_store(root):
    path = clients_store(root)
    if not path:
        return {}
    with open(path, "rb") as f:
        try:
            return plistlib.load(f)
        except Exception:
            return {}


def kill_keeping_root(daemon):
    daemon.proc.send_signal(signal.SIGKILL)
    daemon.proc.wait()
    daemon._reader.join(5)
    daemon.proc.stdout.close()


class ResumeAfterCrashTest(unittest.TestCase):
    def test_a_killed_daemon_restarts_with_the_authorization_and_resumes_the_background_client(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        files = {PREFERENCES: {"LocationServicesEnabledIn8.0": True}}
        first = Daemon(files=files)
        root = first.root
        second = agent = client = None
        try:
            first.wait_until_running()
            first.wait_for_line("prompt agent socket at")
            env = dict(os.environ, VANTAGED_ROOT=root)
            agent = subprocess.Popen([agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
            first.wait_for_line("prompt agent connected")
            executable = install_app(root)
            client = subprocess.Popen([executable, "-c", CLIENT, HERE, root], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(client.stdout.readline().split(), ["authorized", str(AUTHORIZED_WHEN_IN_USE)])
            # A decision is written at once.
            deadline = time.monotonic() + 10
            while "Authorization" not in read_store(root).get("com.example.walker", {}):
                self.assertLess(time.monotonic(), deadline, "the decision never reached the store")
                time.sleep(0.1)
            decided = read_store(root)["com.example.walker"]["Authorization"]
            # The app is known by its identifier, and its record names the executable it runs.
            self.assertEqual(read_store(root)["com.example.walker"].get("Executable"),
                             os.path.realpath(executable))

            kill_keeping_root(first)
            self.assertEqual(client.stdout.readline().strip(), "daemon gone")

            # The sessions have no location subscriptions yet, so the app's background use is what an
            # earlier run left in its record: a start without a stop.
            path = clients_store(root)
            store = read_store(root)
            store["com.example.walker"]["BackgroundLocationTimeStarted"] = 800000000.0
            with open(path, "wb") as f:
                plistlib.dump(store, f, fmt=plistlib.FMT_BINARY)

            second = Daemon(root=root)
            second.wait_until_running()
            second.wait_for_line("had ongoing background location, taking temporary crash-grace QJInUseAssertion")
            second.wait_for_line("Resuming client '")
            resume = second.wait_for_line('process assertion "vantaged-resume-on-crash" acquired for')
            self.assertIn("com.example.walker", resume)
            self.assertEqual(client.wait(30), 0, client.stdout.read() + "\n".join(second.lines))
            record = read_store(root)["com.example.walker"]
            self.assertEqual(record["Authorization"], decided, "the stored authorization is intact")
            second.wait_for_line('process assertion "vantaged-resume-on-crash" for', timeout=20)
            # The record is corrected (written with the store's next write).
            second.wait_for_line("#warning BackgroundLocation time started exists (800000000.00)")
        finally:
            for process in (client, agent):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
                if process:
                    process.stdout.close()
            if second:
                second.close()
            elif first.proc.poll() is None:
                first.close()
            else:
                shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
