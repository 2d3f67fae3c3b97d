"""The companion activity aggregator in the real binary: a phone with a motion coprocessor and the
health-data consent makes it at launch (it finds the health store and hears the data-protection state);
the watch never makes it."""
import os
import unittest

from vantaged_harness import Daemon

PROFILE = "etc/vantaged/device.plist"
CONSENT = "private/var/Managed Preferences/mobile/com.veltrix.managedconfiguration.plist"
# A phone whose profile adds the coprocessor bit (1) to its hardware's capabilities.
PHONE = {"HardwareModel": "Handora8,1", "Answers": {"DeviceClass": "Phone", "ExtraMotionCapabilities": 2}}


class CompanionActivity(unittest.TestCase):
    def test_a_phone_with_a_coprocessor_starts_it(self):
        phone = Daemon(log="all", files={PROFILE: PHONE, CONSENT: {"isHealthDataSubmissionAllowed": True}})
        try:
            phone.wait_for_line('"RequestedServiceName":"QJCompanionActivityMTXAggregator"')
            phone.wait_for_line("[MTX] <Debug>: data is available")
            phone.wait_for_line("[MTX] <Debug>: Encrypted:1 State:0 Health:1")
        finally:
            phone.close()

    def test_the_watch_never_makes_it(self):
        watch = Daemon(log="all")
        try:
            watch.wait_for_line('"msg":"Requested service not isSupported", '
                                '"RequestedServiceName":"QJCompanionActivityMTXAggregator"')
            self.assertEqual(watch.lines_with("[MTX] <Debug>: data is"), [])
        finally:
            watch.close()


if __name__ == "__main__":
    unittest.main()
