"""The simulated metrics service of the real daemon asks for the queried metrics every interval of the
device profile; each answer is a line of the metrics sink, the map-matching counts among them."""
import json
import os
import tempfile
import time
import unittest

from vantaged_harness import Daemon


class QueriedMetricsTest(unittest.TestCase):
    def test_the_service_asks_and_the_queried_records_reach_the_sink(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        daemon = Daemon(root=root, files={"etc/vantaged/device.plist": {"Metrics": {"QueryInterval": 1}}})
        try:
            daemon.wait_for_line("metrics service asks for its queried metrics every 1 s")
            sink = os.path.join(root, "var/mobile/Library/Logs/MTX/vantaged-metrics.jsonl")
            wanted = {"0xa0001", "0xa000c"}
            seen = {}
            deadline = time.monotonic() + 10
            while len(seen) < len(wanted) and time.monotonic() < deadline:
                if os.path.exists(sink):
                    with open(sink) as f:
                        for line in f:
                            record = json.loads(line)
                            if record["identifier"] in wanted:
                                seen[record["identifier"]] = record
                time.sleep(0.2)
            self.assertEqual(sorted(seen), sorted(wanted), seen)
            matching = seen["0xa000c"]
            self.assertEqual(matching["type"], "LocationMapMatching")
            self.assertEqual(matching["metric"].get("bundleId"), "com.veltrix.vantaged-queried")
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
