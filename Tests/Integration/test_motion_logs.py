"""The motion logs of the real daemon: with "BinaryLogEnable", "MslLogger.Enable" and
"EnableMotionHintLogging", the hint logger's hints reach the binary sensor log (vantagedSensors.bin in the
daemon cache, 0600, written at exit) as MotionHint records with valid checksums, and an entitled caller's
getMotionSensorLogsWithReply: names copies of the motion-sensor log files."""
import glob
import os
import signal
import stat
import subprocess
import time
import unittest

from test_internal_service import POLICY, policy
from vantaged_harness import PREFERENCES, Daemon

CACHE = os.path.join("var", "root", "Library", "Caches", "vantaged")


def records(data):
    """(code, size, checksum ok) of each record of a binary sensor-log file."""
    out, at = [], 0
    while at + 5 <= len(data) and data[at] == 0x40:
        size = data[at + 2]
        if size < 7 or at + size > len(data):
            break
        sum1 = sum2 = 0
        for byte in data[at:at + size - 2]:
            sum1 = (sum1 + byte) % 255
            sum2 = (sum2 + sum1) % 255
        out.append((data[at + 3], size, data[at + size - 2] == sum1 and data[at + size - 1] == sum2))
        at += size
    return out, at


class MotionLogsTest(unittest.TestCase):
    def test_hints_reach_both_logs_and_the_internal_service_names_the_files(self):
        preferences = {"LocationServicesEnabledIn8.0": True, "BinaryLogEnable": True, "MslLogger.Enable": True,
                       "EnableMotionHintLogging": True}
        daemon = Daemon(files={POLICY: policy(["com.veltrix.vantaged.diagnostics"]), PREFERENCES: preferences})
        os.chmod(os.path.join(daemon.root, "etc", "vantaged"), 0o755)
        try:
            daemon.wait_for_line("#Spi , Listener?")
            daemon.wait_for_line('"RequestedServiceName":"QJMotionHintLogger"')
            # The launch hints (battery, display, lock) open the motion-sensor log's first file.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not glob.glob(os.path.join(daemon.root, CACHE, "MslLogger", "*.msl")):
                time.sleep(0.1)
            env = dict(os.environ, VANTAGED_ROOT=daemon.root)
            result = subprocess.run([os.environ["VANTAGECTL_BINARY"], "call", "getMotionSensorLogsWithReply:"],
                                    env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("vantagedSensors_", result.stdout)
            self.assertIn(".msl", result.stdout)
            daemon.signal(signal.SIGINT)
            daemon.wait()
            path = os.path.join(daemon.root, CACHE, "vantagedSensors.bin")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, "rb") as f:
                data = f.read()
            found, end = records(data)
            self.assertEqual(end, len(data))
            self.assertTrue(found, "hints at launch (battery, display, lock)")
            self.assertTrue(all(code == 27 and size == 25 and ok for code, size, ok in found), found)
            copies = glob.glob(os.path.join(daemon.root, "var", "mobile", "Library", "Logs", "CrashReporter",
                                            "vantagedSensors_*.msl"))
            self.assertTrue(copies)
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
