"""Deferred location updates end to end: the real daemon on the GNSS watch profile, as a watch whose
hardware has the odometer and with deferred updates allowed, the fake GNSS daemon replaying the outdoor
walk (one fix a second).

The GNSS controller's odometry rides in each fix's private part; the app's location subscription takes it
as its odometer reading, so a deferral with a finite distance is accepted (not ended with 11: "odometer is
not running") and runs on an odometer alarm until the app stops deferring, which ends it with 15."""
import re
import time
import unittest

from test_gnss_end_to_end import GnssDaemonCase
from test_location_end_to_end import Client

# A GNSS-receiver watch whose hardware has the odometer (the alarms' manager runs there).
DEVICE_TYPE = "VXWatch109,1"
CANCELLED = 15
ODOMETER = re.compile(r",odometer,\d+\.\d+,")


class DeferredUpdatesTest(GnssDaemonCase):
    LOG = "all"  # the location controller's odometry line ("GPSODOM") is a debug line

    def profile(self):
        profile = super().profile()
        profile["DeviceTypes"] = [DEVICE_TYPE]
        profile["Answers"]["deferred-location-updates"] = True
        return profile

    def command(self, line):
        self.client.proc.stdin.write(line + "\n")
        self.client.proc.stdin.flush()

    def context(self):
        return f"{self.client.seen}\n" + "\n".join(self.daemon.lines[-80:])

    def test_a_deferral_with_a_distance_runs_until_the_app_stops_deferring(self):
        self.client = Client(self.root, distance_filter=-1, accuracy=-1)  # the best accuracy
        while True:
            authorization = self.client.next("authorization", 20)
            self.assertIsNotNone(authorization, self.client.seen)
            if authorization["status"] == 3:
                break
        self.assertIsNotNone(self.client.next("subscribed", 5), self.client.seen)

        # The odometry needs a few epochs before its first reading: wait until the location controller has
        # seen a fix that carries one; the next fix the app receives carries one too.
        deadline = time.monotonic() + 30
        while not any(ODOMETER.search(line) for line in self.daemon.lines_with("GPSODOM,timestamp,")):
            self.assertLess(time.monotonic(), deadline, "no fix with an odometer: " + self.context())
            self.assertIsNotNone(self.client.next("location", 5), self.context())
        self.assertIsNotNone(self.client.next("location", 5), self.context())

        self.command("defer 5000 600")
        self.daemon.wait_for_line("BATCH: scheduling odometer alarm for")
        self.assertEqual(self.daemon.lines_with("odometer is not running"), [])
        # Fixes keep coming while the deferral runs, and nothing ends it.
        for _ in range(3):
            self.assertIsNotNone(self.client.next("location", 5), self.context())
        self.assertFalse([e for e in self.client.seen if e["event"] == "deferral"], self.context())

        self.command("undefer")
        ended = self.client.next("deferral", 5)
        self.assertIsNotNone(ended, self.context())
        self.assertEqual(ended["error"], CANCELLED)
        self.daemon.wait_for_line("disallowed Batch")

        self.client.stop()
        self.assertIsNotNone(self.client.next("unsubscribed", 5), self.client.seen)
        self.assertEqual(self.client.proc.wait(10), 0)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
