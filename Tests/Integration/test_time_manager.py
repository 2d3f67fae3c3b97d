"""The time manager end to end: the real daemon on the GNSS watch profile, the fake GNSS daemon replaying
the walk as its own process, and a simulated time service that holds the network's time as in `make
run`'s world, and so keeps baseband time. With no app asking for locations, the time manager (made at launch, as a client's
first use would) runs a burst of proactive time: the fake GNSS daemon sees a session start, the manager
withdraws 18 s later and the session stops after the GNSS controller's 30 s stop debounce; the GNSS time
the fake reports during the burst reaches the time service's journal (logged, never applied to the host
clock)."""
import time
import unittest

from test_gnss_end_to_end import GnssDaemonCase


class TimeManagerEndToEndTest(GnssDaemonCase):
    LOG = "all"

    def profile(self):
        profile = super().profile()
        profile["TimeService"] = {"ReferenceUncertainty": 0.5, "ReferenceReliability": 1}
        return profile

    def wait_for_request(self, name, after, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            requests = self.requests()
            if name in requests[after:]:
                return requests[after:].index(name) + after
            time.sleep(0.1)
        return None

    def test_a_burst_runs_the_receiver_for_eighteen_seconds_and_its_time_reaches_the_service(self):
        self.daemon.wait_for_line("EnableProactiveBBTimeTransfer,1", 20)
        self.daemon.wait_for_line("Starting proactive time", 20)
        start = self.wait_for_request("START", 0, 30)
        self.assertIsNotNone(start, self.requests())
        started = time.monotonic()
        self.daemon.wait_for_line("Pausing proactive time", 30)
        paused = time.monotonic()
        self.assertNotIn("STOP", self.requests()[start:])
        stop = self.wait_for_request("STOP", start, 50)
        stopped = time.monotonic()
        self.assertIsNotNone(stop, self.requests())
        # 18 s on the daemon's clock, then the 30 s debounce; the fake's journal is polled, and a loaded
        # machine is slow.
        self.assertGreater(paused - started, 15)
        self.assertLess(paused - started, 28)
        self.assertGreater(stopped - paused, 25)
        # The GNSS time the fake reported went to the time service, which only journals it.
        line = self.daemon.wait_for_line("GNSS pulse,utcNs,", 10)
        self.assertIn("the host clock is not set", line)
        self.assertNotIn("START", self.requests()[stop:])


if __name__ == "__main__":
    unittest.main()
