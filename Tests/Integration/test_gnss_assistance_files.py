"""GNSS assistance files end to end: the real daemon on a GNSS daemon watch, the fake location server
serving fixture predicted-orbit and integrity files under the device's download paths (the setting
"GpsAssistanceServerHost" names it), the fake GNSS daemon journalling what it is sent. Once an app's session
starts the GNSS controller, its two downloaders fetch both files, and each reaches the fake GNSS daemon
whole: INJECT_ASSISTANCE_FILE and INJECT_RTI_FILE with the served files' bytes."""
import hashlib
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_gnss_end_to_end import PROFILE
from test_location_end_to_end import Client
from test_wifi_location_end_to_end import FAKE_SERVER, SERVER_FIXTURE
from vantaged_harness import PREFERENCES, Daemon

DEVICE = "etc/vantaged/device.plist"


class GnssAssistanceFilesTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        satd_binary = os.environ.get("FAKE_SATD_BINARY")
        if not agent_binary or not satd_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-assistance-files-")
        self.satd = self.agent = self.client = self.daemon = self.server = None
        # The daemon trusts only certificate files below its root.
        certificates = os.path.join(self.root, "certificates")
        subprocess.run([sys.executable, FAKE_SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        files = os.path.join(self.root, "served")
        subprocess.run([sys.executable, FAKE_SERVER, "--make-assistance-files", files], check=True)
        self.served = {}
        for name in ("xtra.bin", "rti.bin"):
            with open(os.path.join(files, name), "rb") as f:
                data = f.read()
            self.served[name] = (len(data), hashlib.sha256(data).hexdigest())
        self.server_journal = os.path.join(self.root, "server-journal.jsonl")
        self.server = subprocess.Popen([sys.executable, FAKE_SERVER, "--certificates", certificates,
                                        "--fixture", SERVER_FIXTURE, "--journal", self.server_journal,
                                        "--xtra", os.path.join(files, "xtra.bin"),
                                        "--rti", os.path.join(files, "rti.bin"), "--lifeline"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.server.stdout.readline().split()[1])
        self.journal = os.path.join(self.root, "satd-journal.txt")
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        self.satd = subprocess.Popen([satd_binary, "--journal", self.journal], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        preferences = {"LocationServicesEnabledIn8.0": True, "SimulatedLocationAccuracy": 0,
                       "GpsAssistanceServerHost": "127.0.0.1:%d" % port,
                       "FileDownloadTrustedCertificates": os.path.join(certificates, "ca.pem")}
        # The integrity file is signed: the daemon verifies it with the server's key table, as a device's own.
        keys = os.path.join(self.root, "etc", "vantaged", "gnss-rti-keys")
        os.makedirs(os.path.dirname(keys), exist_ok=True)
        shutil.copyfile(os.path.join(files, "rti-keys"), keys)
        os.chmod(keys, 0o644)
        self.daemon = Daemon(root=self.root, files={PREFERENCES: preferences, DEVICE: profile})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("prompt agent socket at")
        self.agent = subprocess.Popen([agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("prompt agent connected")

    def tearDown(self):
        for process in (self.agent, self.satd):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.client:
            self.client.close()
        if self.daemon:
            self.daemon.close()
        if self.server:
            self.server.stdin.close()
            self.server.wait(10)
            self.server.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def injected(self):
        """The injected files the fake GNSS daemon journalled: {request name: (bytes, sha256)}."""
        found = {}
        if os.path.exists(self.journal):
            with open(self.journal) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 4 and parts[0] in ("INJECT_ASSISTANCE_FILE", "INJECT_RTI_FILE"):
                        found[parts[0]] = (int(parts[2].split("=")[1]), parts[3].split("=")[1])
        return found

    def test_both_files_are_downloaded_and_injected_whole(self):
        self.client = Client(self.root, distance_filter=-1, accuracy=-1)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(self.injected()) < 2:
            self.client.next("location", 1)
        interesting = "\n".join(l for l in self.daemon.lines if "GNSS_FILE" in l or "inject" in l.lower())[-4000:]
        injected = self.injected()
        self.assertEqual(injected.get("INJECT_ASSISTANCE_FILE"), self.served["xtra.bin"], interesting)
        self.assertEqual(injected.get("INJECT_RTI_FILE"), self.served["rti.bin"], interesting)
        with open(self.server_journal) as f:
            paths = {json.loads(line).get("path") for line in f if line.strip()}
        self.assertTrue(paths & {"/lto/7day/v5/latest/lto2.dat", "/xof/GPS_GLO_QZS_GAL_SBA.xof"}, paths)
        self.assertTrue(paths & {"/lto/rtistatus4.dat", "/xof/current.rti"}, paths)
        self.assertTrue(any("injectAssistanceFile,successful" in l for l in self.daemon.lines), interesting)
        self.assertTrue(any("injectRtiFile,successful" in l for l in self.daemon.lines), interesting)


if __name__ == "__main__":
    unittest.main()
