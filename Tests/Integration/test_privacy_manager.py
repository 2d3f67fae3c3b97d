"""The privacy manager in the real daemon: the launch property list's activities start it and it checks
them in with the scheduler."""
import os
import plistlib
import unittest

from vantaged_harness import LAUNCH_PLIST, PREFERENCES, Daemon

RESOURCES = os.path.join(os.path.dirname(__file__), "..", "..", "Resources", "Launch", "com.veltrix.vantaged.plist")


class PrivacyManagerTest(unittest.TestCase):
    def test_the_launch_activities_start_the_privacy_manager_and_check_in(self):
        with open(RESOURCES, "rb") as f:
            launch = plistlib.load(f)
        daemon = Daemon(files={LAUNCH_PLIST: launch, PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        try:
            daemon.wait_for_line('"service":"QJPrivacyManager"')
            for identifier in ("QJPrivacyManager.B", "QJPrivacyManager.C", "QJPrivacyManager.D"):
                daemon.wait_for_line(f'"msg":"QJPrivacyManager activity handler", "identifier":"{identifier}", "state":0')
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
