"""The client manager of the real daemon: its registration socket takes connections, and a location
client keeps an idle daemon up until it leaves."""
import os
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon


class ClientManagerTest(unittest.TestCase):
    def test_a_lingering_location_client_holds_off_idle_shutdown(self):
        daemon = Daemon(files={PREFERENCES: {"AutoShutdownDelay": 2}})
        try:
            daemon.wait_for_line("Removing entry for bundle path")
            with Connection(root=daemon.root) as client:
                client.send("LocationManager/kQJConnectionMessageRegistration")
                daemon.wait_for_line("connected")
                # The first idle check (3 s after start) and two more delays go by with the client there.
                time.sleep(6)
                self.assertIsNone(daemon.proc.poll(), "a location client lingers")
            daemon.wait_for_line("disconnected")
            self.assertEqual(daemon.wait(), 0)
            daemon.wait_for_line('"msg":"vantaged shutting down"')
        finally:
            daemon.close()

    def test_other_client_kinds_are_accepted_on_the_registration_socket(self):
        daemon = Daemon()
        try:
            daemon.wait_for_line("Removing entry for bundle path")
            self.assertTrue(os.path.exists(os.path.join(daemon.root, "run", "com.veltrix.vantaged.registration")))
            with Connection(root=daemon.root) as agent, Connection(root=daemon.root) as second:
                agent.send("KindlerManagedClients/kQJConnectionMessageHello")
                daemon.wait_for_line("launch-event agent connected")
                second.send("KindlerManagedClients/kQJConnectionMessageHello")
                daemon.wait_for_line("launch-event agent connection already exists")
                self.assertIsNone(second.receive(), "the second agent is refused")
            self.assertIsNone(daemon.proc.poll(), "a refused agent does not end the daemon")
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
