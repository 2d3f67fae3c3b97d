"""The simulated metrics service of the real daemon asks for the queried metrics every interval of the
device profile; each answer is a line of the metrics sink, the map-matching counts among them."""
import json
import os
import tempfile
import time
import unittest

from vantaged_harness import DEVELOPMENT, Daemon

SINK = "var/mobile/Library/Logs/MTX/vantaged-metrics.jsonl"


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

    def test_the_sink_is_rotated_past_its_bound_and_keeps_whole_lines(self):
        """With the test's bound of 4096 bytes (the daemon's own is 8 MiB), the sink that grows every
        second becomes .1 past it and a new file begins, so the two hold at most twice the bound and a
        line."""
        bound = 4096
        daemon = Daemon(files={"etc/vantaged/device.plist": {"Metrics": {"QueryInterval": 1}},
                               DEVELOPMENT: {"DiagnosticsRotateBytes": bound}})
        try:
            daemon.wait_for_line("metrics service asks for its queried metrics every 1 s")
            sink = os.path.join(daemon.root, SINK)
            older = sink + ".1"
            inode = None
            deadline = time.monotonic() + 60
            # Two rotations: the first .1 is replaced by the next.
            while time.monotonic() < deadline:
                if os.path.exists(older):
                    if inode is None:
                        inode = os.stat(older).st_ino
                    elif os.stat(older).st_ino != inode:
                        break
                time.sleep(0.1)
            self.assertTrue(inode is not None and os.stat(older).st_ino != inode, "the sink was not rotated twice")
            longest = 0
            for path in (older, sink):
                with open(path) as f:
                    lines = f.read().splitlines()
                records = [json.loads(line) for line in lines]
                self.assertTrue(all("identifier" in record for record in records))
                longest = max([longest] + [len(line) + 1 for line in lines])
            self.assertLess(os.path.getsize(older), bound + longest)
            self.assertEqual(os.stat(older).st_mode & 0o777, 0o600)
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
