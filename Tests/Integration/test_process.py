import os
import signal
import time
import unittest

from vantaged_harness import DEVELOPMENT, LAUNCH_PLIST, PREFERENCES, Daemon

REFUSAL = "vantaged does not take any command-line arguments. Use PVPreferences instead."


class Arguments(unittest.TestCase):
    def test_any_argument_is_refused_with_status_0_and_nothing_started(self):
        daemon = Daemon(args=["--verbose"])
        try:
            self.assertEqual(daemon.wait(), 0)
            daemon.wait_for_line(REFUSAL)
            self.assertEqual(daemon.lines_with("startInitialize"), [])
        finally:
            daemon.close()


class TerminationSignals(unittest.TestCase):
    def test_each_termination_signal_stops_the_daemon_with_status_1(self):
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=signo.name):
                daemon = Daemon()
                try:
                    daemon.wait_until_running()
                    daemon.signal(signo)
                    self.assertEqual(daemon.wait(), 1)
                    line = daemon.wait_for_line('"msg":"vantaged shutting down"')
                    self.assertIn('"force":1', line)
                    if signo == signal.SIGTERM:
                        self.assertIn(f'"killerPid":{os.getpid()}', line)
                    daemon.wait_for_line("vantaged main - teardown")
                finally:
                    daemon.close()

    def test_a_second_signal_starts_nothing_new(self):
        daemon = Daemon()
        try:
            daemon.wait_until_running()
            daemon.signal(signal.SIGTERM)
            daemon.wait_for_line('"msg":"startCleanup"')
            daemon.signal(signal.SIGTERM)
            self.assertEqual(daemon.wait(), 1)
            # Past the main loop the shutdown source is not served any more: the signal only re-arms the
            # alarm, and the cleanup runs once.
            self.assertEqual(len(daemon.lines_with('"msg":"vantaged shutting down"')), 1)
            self.assertEqual(len(daemon.lines_with('"msg":"startCleanup"')), 1)
            daemon.wait_for_line("vantaged main - teardown")
        finally:
            daemon.close()

    def test_a_hung_shutdown_is_ended_by_the_alarm_with_status_1(self):
        daemon = Daemon(files={DEVELOPMENT: {"ShutdownHoldSeconds": 60}})
        try:
            daemon.wait_until_running()
            signalled = time.monotonic()
            daemon.signal(signal.SIGTERM)
            daemon.wait_for_line("#Warning holding shutdown for testing")
            self.assertEqual(daemon.wait(timeout=30), 1)
            elapsed = time.monotonic() - signalled
            self.assertGreaterEqual(elapsed, 9.5)
            self.assertLess(elapsed, 25)
            self.assertEqual(daemon.lines_with("vantaged main - teardown"), [])
        finally:
            daemon.close()


class Running(unittest.TestCase):
    def test_the_started_notification_is_posted_once_running(self):
        launch = {"LaunchEvents": {"com.veltrix.activity": {"QJDaemonStatus.refresh": {"Interval": 3600}}}}
        daemon = Daemon(files={LAUNCH_PLIST: launch})
        try:
            line = daemon.wait_until_running()
            self.assertIn('"name":"com.veltrix.vantaged.started"', line)
            self.assertEqual(len(daemon.lines_with('"msg":"posted started notification"')), 1)
            daemon.wait_for_line('"service":"QJDaemonStatus", "activity":"QJDaemonStatus.refresh"')
            # Without AutoShutdownDelay (the default off the listed hardware) the daemon keeps running.
            time.sleep(4)
            self.assertIsNone(daemon.proc.poll())
        finally:
            daemon.close()

    def test_an_idle_daemon_shuts_itself_down_with_status_0(self):
        daemon = Daemon(files={PREFERENCES: {"AutoShutdownDelay": 1}})
        try:
            daemon.wait_until_running()
            self.assertEqual(daemon.wait(), 0)
            line = daemon.wait_for_line('"msg":"vantaged shutting down"')
            self.assertIn('"force":0', line)
            daemon.wait_for_line("vantaged main - teardown")
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
