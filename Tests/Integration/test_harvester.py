"""The harvester service of the real daemon: the daemon starts it at launch and listens on
"com.veltrix.vantaged.harvester". A tool holding the introspection entitlement gets the harvester's state
("endpointSelector", "classifier", "requestStore"); a connection holding only the contribute entitlement
is accepted but its fetch is ignored (no reply); a connection holding neither is refused. The client
tool's "harvester" subcommand prints the state."""
import json
import os
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
CLIENT = os.path.join(REPOSITORY, "Tools", "location-client", "vantaged-client")
ENTITLEMENTS = "etc/vantaged/entitlements.plist"
SERVICE = "com.veltrix.vantaged.harvester"
INTROSPECTION = "com.veltrix.vantaged.harvest.introspection"
CONTRIBUTE = "com.veltrix.vantaged.harvest.contribute"


class HarvesterTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        self.daemon = Daemon(root=self.root, files={PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                                                    ENTITLEMENTS: self.policy({})})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("Classifier has been set up")

    def tearDown(self):
        if self.daemon:
            self.daemon.close()
        shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def policy(entitlements):
        return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                           "Entitlements": entitlements}]}

    def entitle(self, entitlements):
        path = os.path.join(self.root, ENTITLEMENTS)
        temporary = path + ".new"
        with open(temporary, "wb") as f:
            plistlib.dump(self.policy(entitlements), f)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)

    def fetch(self, timeout):
        """The state the service answers, or None when the call is ignored or the connection refused."""
        with Connection(service=SERVICE, root=self.root, timeout=timeout) as c:
            try:
                reply = c.request("fetchStateWithReply:", {})
            except (socket.timeout, TimeoutError, ConnectionError):
                return None
            return None if reply is None else reply.payload()

    def test_introspection_gets_the_state(self):
        self.entitle({INTROSPECTION: True})
        state = self.fetch(10)
        self.assertIsNotNone(state)
        for key in ("endpointSelector", "classifier", "requestStore"):
            self.assertIn(key, state)

    def test_a_contribute_only_fetch_is_ignored(self):
        self.entitle({CONTRIBUTE: True})
        self.assertIsNone(self.fetch(2))
        self.daemon.wait_for_line("connecting process isn't entitled, they shall not pass")
        self.assertTrue(self.daemon.lines_with("-fetchStateWithReply: called"))

    def test_an_unentitled_connection_is_refused(self):
        self.entitle({CONTRIBUTE: False})
        self.assertIsNone(self.fetch(2))
        self.assertFalse(self.daemon.lines_with("-fetchStateWithReply: called"))

    def test_the_client_tool_prints_the_state(self):
        result = subprocess.run([sys.executable, CLIENT, "harvester", "--root", self.root, "--timeout", "10"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        line = json.loads(result.stdout.splitlines()[0])
        self.assertEqual(line["event"], "harvester")
        self.assertIn("requestStore", line)


if __name__ == "__main__":
    unittest.main()
