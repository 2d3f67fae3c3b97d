"""A location client's session in the real daemon: registration is echoed and followed by the
client's authorization status."""
import unittest

from vantaged_client import Connection
from vantaged_harness import Daemon


class ClientSessionTest(unittest.TestCase):
    def test_registration_is_echoed_and_followed_by_the_authorization_status(self):
        daemon = Daemon()
        try:
            daemon.wait_for_line("Removing entry for bundle path")
            with Connection(root=daemon.root) as client:
                client.send("LocationManager/kQJConnectionMessageRegistration",
                            {"kQJConnectionMessageClientSDKKey": 0x000B0000})
                echo = client.receive()
                self.assertIsNotNone(echo)
                self.assertEqual(echo.name, "LocationManager/kQJConnectionMessageRegistration")
                status = client.receive()
                self.assertIsNotNone(status)
                self.assertEqual(status.name, "kQJConnectionMessageAuthorizationStatus")
                self.assertIn(status.payload().get("kQJConnectionMessageStatusKey"), (0, 1, 2, 3, 4))
                daemon.wait_for_line("QJDaemonClient registered")
            self.assertIsNone(daemon.proc.poll())
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
