"""The GNSS assistance log end to end: with "LogGnssAssistance" 1, the GNSS controller writes each fix of the
walk as a GPSsa record to gnss-assistance_<serial>_<UTC>.bin in the crash-log directory, made on first use
(not at launch), 0600; the shipped schema decodes the file record by record (Tools/gnss-log-decode over
protoc --decode). On make run's world with the documented settings of both GNSS logs (docs/Simulation.md,
"The GNSS logs"), the positioning-event log's recorder takes the coprocessor's step counts, which tell no
first step, without an error line."""
import glob
import os
import shutil
import stat
import subprocess
import time
import unittest

from test_gnss_end_to_end import REPOSITORY, GnssDaemonCase, trace_epochs
from test_location_end_to_end import Client
from test_world import World, WorldCase

DECODE = os.path.join(REPOSITORY, "Tools", "gnss-log-decode", "gnss-log-decode")
CRASH_LOGS = os.path.join("var", "mobile", "Library", "Logs", "CrashReporter")


class GnssAssistanceLogTest(GnssDaemonCase):
    def preferences(self):
        return {"LocationServicesEnabledIn8.0": True, "LogGnssAssistance": 1}

    def satd_options(self):
        # The walk at thirty fixes a second: the writer's first 16 KiB flush comes within seconds.
        return ["--interval", "0.0333333"]

    def logs(self):
        return glob.glob(os.path.join(self.root, CRASH_LOGS, "gnss-assistance_*.bin"))

    def test_the_walks_fixes_are_logged_and_decode_with_the_shipped_schema(self):
        if not shutil.which("protoc"):
            self.skipTest("protoc is not installed")
        self.assertEqual(self.logs(), [], "the log is made on first use, not at launch")
        self.client = Client(self.root, distance_filter=-1, accuracy=-1)
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)
        for _ in range(3):
            self.assertIsNotNone(self.client.next("location", 5), self.client.seen)
        # The writer flushes every 16 KiB: wait until at least one flush reached the file.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            logs = self.logs()
            if logs and os.path.getsize(logs[0]) > 0:
                break
            time.sleep(0.5)
        logs = self.logs()
        self.assertEqual(len(logs), 1, logs)
        self.assertEqual(stat.S_IMODE(os.stat(logs[0]).st_mode), 0o600)
        result = subprocess.run([DECODE, logs[0]], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        records = result.stdout.count("# record ")
        self.assertGreater(records, 0, result.stdout[:2000])
        self.assertEqual(result.stdout.count("event_record_time {"), records)
        # Each record is one fix, or the signal environment handed to the receiver on the first epoch and
        # then once a minute.
        environments = result.stdout.count("signal_environment {")
        self.assertGreaterEqual(environments, 1, result.stdout[:2000])
        self.assertEqual(result.stdout.count("gpssa {") + environments, records, "every record one fix")
        latitudes = {round(e["lat"], 6) for e in trace_epochs()}
        logged = [float(line.split(":")[1]) for line in result.stdout.splitlines()
                  if line.strip().startswith("latitude_deg:")]
        self.assertTrue(logged and all(round(lat, 6) in latitudes for lat in logged), logged[:5])


class DocumentedGnssLogSettingsTest(WorldCase):
    SETTINGS = {"LogGnssAssistance": 1, "EnableHeron": True, "EnableHeronRecorder": True}

    def test_the_worlds_epochs_log_no_error(self):
        self.world = World(settings=self.SETTINGS)
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        locations = self.tool("locations", "--prompt-agent", self.agent)
        # Ten coprocessor epochs (2.56 s of wall time each, at any speed), each with its step count.
        deadline = time.monotonic() + 60
        while len(self.world.daemon.lines_with("QJGAM,STEPCT")) < 10 and time.monotonic() < deadline:
            locations.collect(time.monotonic() + 0.5)
        self.assertGreaterEqual(len(self.world.daemon.lines_with("QJGAM,STEPCT")), 10)
        errors = [line for line in self.world.daemon.lines_with("<Error>") if "[Heron]" in line]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
