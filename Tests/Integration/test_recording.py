"""The real daemon records the calls between two of its services when its settings say so, and the
recording reads back with the motion-sensor log reader (intersilo_recording_dump)."""
import glob
import os
import signal
import stat
import subprocess
import unittest

from vantaged_harness import PREFERENCES, Daemon

TRIGGERS = {
    # Calls from the daemon core into the daemon status service, and from the service back.
    "QJDaemonStatus": "QJDaemonCore",
    "QJDaemonCore": "QJDaemonStatus",
}


class Recording(unittest.TestCase):
    def test_calls_between_the_core_and_the_status_service_are_recorded_and_read_back(self):
        daemon = Daemon(files={PREFERENCES: {"QJServiceVendor.RecordingTriggersFromByTo": TRIGGERS}})
        try:
            daemon.wait_until_running()
            daemon.signal(signal.SIGTERM)
            self.assertEqual(daemon.wait(), 1)
            files = glob.glob(os.path.join(daemon.root, "**", "intersilo_recording_*.msl"), recursive=True)
            self.assertEqual(len(files), 1, files)
            path = files[0]
            directory = os.path.dirname(path)
            self.assertEqual(os.path.basename(directory), "IntersiloRecordings")
            self.assertEqual(stat.S_IMODE(os.lstat(directory).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
            self.assertFalse(glob.glob(os.path.join(daemon.root, "tmp", "intersilo_recording_*")),
                             "never in the shared temporary directory")

            dump = subprocess.run([os.environ["VANTAGED_RECORDING_DUMP"], path], capture_output=True,
                                  text=True, timeout=30)
            self.assertEqual(dump.returncode, 0, dump.stderr)
            calls = dump.stdout.splitlines()
            registrations = [c for c in calls if " QJDaemonCore -> QJDaemonStatus registerForNotification: " in c]
            self.assertTrue(registrations, "recorded calls:\n" + dump.stdout)
            for call in calls:
                self.assertNotIn("not a coded invocation", call)
        finally:
            daemon.close()

    def test_without_triggers_nothing_is_recorded(self):
        daemon = Daemon()
        try:
            daemon.wait_until_running()
            daemon.signal(signal.SIGTERM)
            self.assertEqual(daemon.wait(), 1)
            self.assertFalse(glob.glob(os.path.join(daemon.root, "**", "*.msl"), recursive=True))
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
