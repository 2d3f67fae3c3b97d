"""The weather notifier of the real daemon: a weather script named by the device profile plays a forecast
of the local location, which the notifier publishes (its line) and hands to the metrics feeds."""
import os
import tempfile
import unittest

from vantaged_harness import Daemon


class WeatherTest(unittest.TestCase):
    def test_a_scripts_forecast_reaches_the_notifier_and_ends_its_cycle(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        script = os.path.join(root, "etc", "vantaged", "weather.txt")
        os.makedirs(os.path.dirname(script))
        with open(script, "w") as f:
            f.write("0.5 forecast lat=46.52 lon=6.63 pressure=966.25\n")
        daemon = Daemon(root=root, files={"etc/vantaged/device.plist": {"Weather": {"Script": script}}})
        try:
            line = daemon.wait_for_line("received weather update for local location")
            self.assertIn('"Pressure (Pa)":96625.00000000', line)
            daemon.wait_for_line("paused all connections to the weather framework")
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
