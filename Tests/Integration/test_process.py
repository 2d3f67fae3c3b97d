import signal
import unittest

from vantaged_harness import Daemon


class TerminationSignals(unittest.TestCase):
    def test_each_termination_signal_stops_the_daemon_with_status_1(self):
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=signo.name):
                daemon = Daemon()
                try:
                    daemon.wait_for_line("vantaged running")
                    daemon.signal(signo)
                    self.assertEqual(daemon.wait(), 1)
                    daemon.wait_for_line("vantaged stopping")
                finally:
                    daemon.close()


if __name__ == "__main__":
    unittest.main()
