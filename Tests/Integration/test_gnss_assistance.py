"""GNSS assistance end to end: the real daemon on a GNSS watch profile that also positions by Wi-Fi, the
fake GNSS daemon replaying the walk with coarse fixes (400 m), the fake location server answering the
simulated Wi-Fi scans. While an app runs a session, the Wi-Fi fixes reach the fake GNSS daemon as position
assistance (its journal shows INJECT_ASSISTANCE_POSITION), and so does time assistance from the time
service's network reference (INJECT_ASSISTANCE_TIME). With "LogGnssAssistance" 1 the assistance log, written
out when the daemon stops, decodes with PositionAssistance and SignalEnvironment records."""
import glob
import json
import os
import plistlib
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_gnss_end_to_end import PROFILE, trace_epochs
from test_gnss_logs import CRASH_LOGS, DECODE
from test_location_end_to_end import Client
from test_wifi_location_end_to_end import FakeServer, known_access_points
from vantaged_harness import PREFERENCES, Daemon

DEVICE = "etc/vantaged/device.plist"
# GNSS (8) with the Wi-Fi and cell providers of the simulated device.
PROVIDERS = 0x10E


class GnssAssistanceEndToEndTest(unittest.TestCase):
    def setUp(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        satd_binary = os.environ.get("FAKE_SATD_BINARY")
        if not agent_binary or not satd_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY or FAKE_SATD_BINARY is not set")
        self.work = tempfile.mkdtemp(prefix="vantaged-assistance-it-")
        self.root = tempfile.mkdtemp(prefix="vantaged-assistance-")
        self.satd = self.agent = self.client = self.daemon = self.server = None
        aps = " ".join("%s,AP%d,%d,%d,0.2" % (mac, i, -50 - 8 * i, ap.get("channel", 6))
                       for i, (mac, ap) in enumerate(known_access_points().items()))
        scans = os.path.join(self.work, "scans.txt")
        with open(scans, "w") as f:
            for offset in (1, 4, 7):
                f.write("%d %s\n" % (offset, aps))
        # The walk's fixes made coarse, so that the Wi-Fi fixes stay wanted beside them.
        trace = os.path.join(self.work, "coarse.jsonl")
        with open(trace, "w") as f:
            for epoch in trace_epochs():
                epoch.update(smaj=300.0, smin=280.0)
                f.write(json.dumps(epoch) + "\n")
        self.server = FakeServer(self.root, self.work)
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Answers"]["LocationProviders"] = PROVIDERS
        profile["WiFi"] = {"ScanFixture": scans, "Present": True, "Powered": True, "ScanFixtureRepeats": True}
        # The reference time a real watch holds from the network.
        profile["TimeService"] = {"ReferenceUncertainty": 0.5, "ReferenceReliability": 1}
        self.journal = os.path.join(self.root, "satd-journal.txt")
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        self.satd = subprocess.Popen([satd_binary, "--trace", trace, "--journal", self.journal], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        preferences = {"LocationServicesEnabledIn8.0": True, "LogGnssAssistance": 1,
                       "VeltrixLocationServer": self.server.url, "SimulatedLocationAccuracy": 0,
                       "VeltrixLocationServerTrustedCertificates": os.path.join(self.server.certificates, "ca.pem")}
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
            self.server.close()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def requests(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [line.split()[0] for line in f if line.strip()]

    def test_wifi_fixes_reach_the_receiver_as_position_assistance_and_the_log(self):
        self.client = Client(self.root, distance_filter=-1, accuracy=-1)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)
        # Each kind goes on its own schedule (a loaded machine can hold the signal environment's first
        # injection, at the first epoch, back past the first position): wait for all three before the
        # daemon is stopped and its log read.
        wanted = ("INJECT_ASSISTANCE_POSITION", "INJECT_ASSISTANCE_TIME")
        signal_environment = lambda: any("QJSE,refresh" in l or "newSignalEnvironment" in l
                                         for l in self.daemon.lines)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (all(kind in self.requests() for kind in wanted)
                                                   and signal_environment()):
            self.client.next("location", 1)
        self.assertTrue(signal_environment(), "\n".join(l for l in self.daemon.lines if "QJSE," in l)[-4000:])
        self.assertIn("INJECT_ASSISTANCE_POSITION", self.requests(),
                      "\n".join(l for l in self.daemon.lines if "GnssAssistancePosition" in l)[-4000:])
        # The receiver heard of it through the controller.
        self.assertTrue(any("Injecting position assistance to GNSS platform" in l for l in self.daemon.lines))
        # Time assistance: fed at the session's start and on the epochs without a position.
        self.assertIn("INJECT_ASSISTANCE_TIME", self.requests(),
                      "\n".join(l for l in self.daemon.lines if "referenceTime" in l)[-4000:])
        self.assertTrue(any("Injecting time assistance to GNSS platform" in l for l in self.daemon.lines))

        # The assistance log is buffered; stopping the daemon writes out what it holds.
        self.client.close()
        self.client = None
        self.daemon.signal(signal.SIGTERM)
        self.daemon.wait(30)
        logs = glob.glob(os.path.join(self.root, CRASH_LOGS, "gnss-assistance_*.bin"))
        self.assertEqual(len(logs), 1, logs)
        self.assertGreater(os.path.getsize(logs[0]), 0)
        if not shutil.which("protoc"):
            self.skipTest("protoc is not installed")
        result = subprocess.run([DECODE, logs[0]], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("position_assistance {", result.stdout, result.stdout[:2000])
        self.assertIn("signal_environment {", result.stdout, result.stdout[:2000])


if __name__ == "__main__":
    unittest.main()
