"""The activity log of the real daemon on the simulated SPU watch (Resources/Device/WatchSPU.plist) made an
internal build, with data collection allowed in the fitness-lifestyle domain: the coprocessor script's
motion states and step counts reach activityLog.pb (0600, in the daemon's store directory) as framed
records that activity-log-reader prints; the next start's first export firing hands the file, byte for
byte, to the diagnostic submission directory and removes it (what that start logs begins a new file). A customer build writes no activity log."""
import glob
import os
import plistlib
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
FITNESS = "var/mobile/Library/Preferences/com.veltrix.lifestyle.fitness.plist"
STORE = os.path.join("var", "root", "Library", "Caches", "vantaged")
SUBMISSIONS = os.path.join("Library", "Logs", "DiagnosticReports")
MOTION_STATE, STEP_COUNT = 4, 7


def frames(data):
    """The records of an activity log, and whether the framing covered the file."""
    out, at = [], 0
    while at + 2 <= len(data):
        length = data[at] | data[at + 1] << 8
        if at + 2 + length > len(data):
            break
        out.append(data[at + 2:at + 2 + length])
        at += 2 + length
    return out, at == len(data)


def tag(record):
    """The field number of the record's body (after the time stamp, field 1)."""
    at = 9 if record[:1] == b"\x09" else 0
    key, shift = 0, 0
    while at < len(record):
        byte = record[at]
        at += 1
        key |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    return key >> 3


class ActivityLogTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.close()

    def start(self, internal=True, script=None, log=None):
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Answers"]["InternalBuild"] = internal
        if script is not None:
            profile["Coprocessor"]["Script"] = script
        with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        files = {PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                 FITNESS: {"VeltrixInternalDataCollectionEnabled": True}}
        self.daemon = Daemon(root=self.root, files=files, log=log)
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        return self.daemon

    def stop(self):
        """Stops the daemon and keeps its root for the next start."""
        self.daemon.signal(signal.SIGINT)
        self.daemon.wait()
        self.daemon.proc.stdout.close()
        self.daemon = None

    def log_path(self):
        return os.path.join(self.root, STORE, "activityLog.pb")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def reader(self, path):
        result = subprocess.run([os.environ["ACTIVITY_LOG_READER"], path], capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_records_reach_the_log_and_the_next_start_exports_them(self):
        daemon = self.start()
        daemon.wait_for_line("QJActivityLogger exporting timer enabled")
        # The script's two motion states (2 s, 5 s) and two step counts (6 s, 11 s).
        deadline = time.monotonic() + 40
        records = []
        while time.monotonic() < deadline:
            if os.path.exists(self.log_path()):
                records, whole = frames(self.read(self.log_path()))
                tags = [tag(r) for r in records]
                if tags.count(MOTION_STATE) >= 2 and tags.count(STEP_COUNT) >= 2:
                    break
            time.sleep(0.2)
        self.stop()
        data = self.read(self.log_path())
        records, whole = frames(data)
        self.assertTrue(whole)
        tags = [tag(r) for r in records]
        self.assertGreaterEqual(tags.count(MOTION_STATE), 2, tags)
        self.assertGreaterEqual(tags.count(STEP_COUNT), 2, tags)
        self.assertEqual(stat.S_IMODE(os.stat(self.log_path()).st_mode), 0o600)
        text = self.reader(self.log_path())
        self.assertIn("motionState", text)
        self.assertIn("stepCountData", text)

        # Without the interval settings each start drops the stored export time: its first firing exports.
        empty = os.path.join(self.root, "etc", "vantaged", "empty-script.txt")
        with open(empty, "w") as f:
            f.write("0.5 timesync first=123456789 second=987654321\n")
        daemon = self.start(script=empty)
        daemon.wait_for_line("QJActivityLogger exported JXActivityLog")
        # Removed: whatever this start logs afterwards (fitness tracking, the paired link) begins a new file.
        if os.path.exists(self.log_path()):
            again, whole = frames(self.read(self.log_path()))
            self.assertNotIn(STEP_COUNT, [tag(r) for r in again])
            self.assertFalse(self.read(self.log_path()).startswith(data))
        # Each start's first firing exports what is there: the first start's may already have taken a record
        # logged before it (fitness tracking), and this start's records may come before its firing; the copy
        # of the first start's file holds that file whole.
        copies = [c for c in glob.glob(os.path.join(self.root, SUBMISSIONS, "*.log")) if self.read(c).startswith(data)]
        self.assertEqual(len(copies), 1, copies)
        self.assertTrue(frames(self.read(copies[0]))[1])
        self.assertEqual(stat.S_IMODE(os.stat(copies[0]).st_mode), 0o600)
        self.assertIn("stepCountData", self.reader(copies[0]))

    def test_a_customer_build_writes_no_activity_log(self):
        daemon = self.start(internal=False, log="all")
        daemon.wait_for_line("QJActivityLogger exporting JXActivityLog is disabled")
        # The script's second step count (11 s) has been stored and handed on.
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and len(daemon.lines_with("StepCount, ")) < 2:
            time.sleep(0.2)
        self.assertGreaterEqual(len(daemon.lines_with("StepCount, ")), 2)
        self.assertFalse(os.path.exists(self.log_path()))


if __name__ == "__main__":
    unittest.main()
