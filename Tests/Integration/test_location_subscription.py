"""A location client's subscribe request in the real daemon reaches its location subscription (an
unauthorized client registers nothing with the filtered location controller)."""
import unittest

from vantaged_client import Connection
from vantaged_harness import Daemon


class LocationSubscriptionTest(unittest.TestCase):
    def test_a_subscribe_request_reaches_the_location_subscription(self):
        daemon = Daemon()
        try:
            daemon.wait_for_line("Removing entry for bundle path")
            with Connection(root=daemon.root) as client:
                client.send("LocationManager/kQJConnectionMessageRegistration",
                            {"kQJConnectionMessageClientSDKKey": 0x000B0000})
                daemon.wait_for_line("QJDaemonClient registered")
                client.send("kQJConnectionMessageLocation",
                            {"kQJConnectionMessageSubscribeKey": True,
                             "kQJConnectionMessageDesiredAccuracyKey": 10.0})
                daemon.wait_for_line("PAUSE: activity type defaulted to 0")
                daemon.wait_for_line("is subscribing to notification kQJConnectionMessageLocation")
                self.assertEqual(daemon.lines_with("reaches no subscription: QJLocationSubscription"), [])
            self.assertIsNone(daemon.proc.poll())
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
