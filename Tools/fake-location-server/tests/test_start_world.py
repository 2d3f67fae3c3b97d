"""start-world and harvesting: off by default, only the fake location server runs and no collection setting is
written; with "HarvestingEnabledForTesting" the fake collection server runs beside it, the eight endpoint
settings point at it, the uploads trust the test authority and a POST lands in the journal below the root."""
import http.client
import os
import plistlib
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
START_WORLD = os.path.join(HERE, "..", "start-world")
PREFERENCES = "var/mobile/Library/Preferences/com.veltrix.vantaged.plist"
ENDPOINTS = {"App": "/au", "Tracks": "/pds/pd", "CellWifi": "/hcy/pbcwloc", "Indoor": "/incs", "Pass": "/pbu",
             "Poi": "/hvr/aploc", "Pressure": "/psr", "Trace": "/hvr/trc"}


class StartWorldTest(unittest.TestCase):
    def start(self, settings):
        root = tempfile.mkdtemp(prefix="start-world-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        path = os.path.join(root, PREFERENCES)
        os.makedirs(os.path.dirname(path), mode=0o700)
        with open(path, "wb") as f:
            plistlib.dump(settings, f)
        started = subprocess.run([START_WORLD, root], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 timeout=60, check=True)
        pids = [int(pid) for pid in started.stdout.strip().splitlines()[-1].split()]
        for pid in pids:
            self.addCleanup(os.kill, pid, signal.SIGTERM)
        with open(path, "rb") as f:
            return root, pids, plistlib.load(f)

    def test_a_start_that_fails_leaves_no_server_running(self):
        """Settings it cannot point at the servers: the servers it started end with it."""
        root = tempfile.mkdtemp(prefix="start-world-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        path = os.path.join(root, PREFERENCES)
        os.makedirs(os.path.dirname(path), mode=0o700)
        with open(path, "wb") as f:
            f.write(b"damaged")
        started = subprocess.run([START_WORLD, root], capture_output=True, text=True, timeout=60)
        self.assertEqual(started.returncode, 1, started.stderr)
        self.assertIn("the daemon settings cannot be read", started.stderr)

        def servers():
            found = []
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        command = f.read()
                except OSError:
                    continue
                if state != "Z" and b"fake_location_server.py" in command and root.encode() in command:
                    found.append(int(entry))
            return found
        deadline = time.monotonic() + 20
        while servers():
            self.assertLess(time.monotonic(), deadline, "left running: %s" % servers())
            time.sleep(0.05)

    def test_harvesting_off_starts_no_collection_server(self):
        root, pids, settings = self.start({})
        self.assertEqual(len(pids), 1)
        self.assertFalse([key for key in settings if key.startswith("QJVeltrixCollectionServer_")])
        self.assertNotIn("HarvestTrustedCertificates", settings)
        self.assertFalse(os.path.exists(os.path.join(root, "var/log/fake-collection-server")))

    def test_harvesting_on_points_the_endpoints_at_the_collection_server(self):
        root, pids, settings = self.start({"HarvestingEnabledForTesting": True})
        self.assertEqual(len(pids), 2)
        ca = settings["HarvestTrustedCertificates"]
        self.assertEqual(ca, os.path.join(root, "etc/fake-location-server/ca.pem"))
        ports = set()
        for name, path in ENDPOINTS.items():
            url = settings["QJVeltrixCollectionServer_" + name]
            self.assertTrue(url.startswith("https://127.0.0.1:") and url.endswith(path), url)
            ports.add(int(url.split(":")[2].split("/")[0]))
        self.assertEqual(len(ports), 1)
        connection = http.client.HTTPSConnection("127.0.0.1", ports.pop(), timeout=30,
                                                 context=ssl.create_default_context(cafile=ca))
        connection.request("POST", "/psr", body=b"not an archive")
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()
        with open(os.path.join(root, "var/log/fake-collection-server/journal.jsonl")) as f:
            self.assertIn('"path": "/psr"', f.read())

    def test_endpoints_a_developer_set_elsewhere_are_kept(self):
        elsewhere = "https://collect.example.org/psr"
        _, pids, settings = self.start({"HarvestingEnabledForTesting": True,
                                        "QJVeltrixCollectionServer_Pressure": elsewhere})
        self.assertEqual(settings["QJVeltrixCollectionServer_Pressure"], elsewhere)
        self.assertNotIn("QJVeltrixCollectionServer_Poi", settings)


if __name__ == "__main__":
    unittest.main()
