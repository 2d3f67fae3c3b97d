"""The real daemon's barometer corrections and geomagnetic record reach clients.

On the simulated SPU watch (Resources/Device/WatchSPU.plist: motion capability bit 36 and the "pressure"
registry entry with its factory records) an entitled client's pressure-bias request receives the 16-byte
fit computed from the profile's compensation table (message type 14, 2.5 Pa per degree, offset at the
SPPO record's 30 degrees, maximum 60). A registered client's geomagnetic-model request receives the field
record once the simulated fix has reached the location controller (an app asks for locations)."""
import os
import plistlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
BUNDLES = os.path.join(HERE, "..", "..", "Resources", "LocationBundles")
TOOL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Tools", "location-client", "vantaged-locations")
POLICY = "etc/vantaged/entitlements.plist"
PRESSURE_BIAS = "kQJConnectionMessagePressureBias"
GMM = "kQJConnectionMessageGmm"
LATITUDE, LONGITUDE = 46.0, 7.0


def receive(client, name, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            message = client.receive()
        except (socket.timeout, TimeoutError):
            continue
        if message is None:
            return None
        if message.name == name:
            return message.payload()
    return None


class PressureBiasTest(unittest.TestCase):
    def start(self, preferences=None):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(self.root, "etc", "vantaged"))
        # The geomagnetic model asks for locations as the "CompassCalibration" system service.
        shutil.copytree(BUNDLES, os.path.join(self.root, "System", "Library", "LocationBundles"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        with open(os.path.join(self.root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                             "Entitlements": {"com.veltrix.vantaged.calibration_data": True}}]}
        prefs = {"LocationServicesEnabledIn8.0": True}
        prefs.update(preferences or {})
        self.daemon = Daemon(root=self.root, files={POLICY: policy, PREFERENCES: prefs})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up

    def tearDown(self):
        self.daemon.close()

    def registered(self):
        client = Connection(root=self.daemon.root)
        client.send("LocationManager/kQJConnectionMessageRegistration", {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        self.daemon.wait_for_line("QJDaemonClient registered")
        return client

    def test_the_pressure_bias_request_receives_the_factory_table_fit(self):
        self.start()
        client = self.registered()
        try:
            client.send(PRESSURE_BIAS, {"kQJConnectionMessageSubscribeKey": True})
            payload = receive(client, PRESSURE_BIAS, 10)
            self.assertIsNotNone(payload, "\n".join(self.daemon.lines[-30:]))
            record = payload["kJXPressureBiasId"]
            self.assertEqual(len(record), 16)
            kind, pad0, pad1, pad2, slope, offset, maximum = struct.unpack("<4B3f", record)
            self.assertEqual((kind, pad0, pad1, pad2), (14, 0, 0, 0))
            self.assertAlmostEqual(slope, 2.5, places=4)
            self.assertAlmostEqual(offset, 75.0, places=3)
            self.assertEqual(maximum, 60.0)
        finally:
            client.close()

    def test_the_geomagnetic_request_receives_the_field_after_a_fix(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        self.start({"SimulatedLocationLatitude": LATITUDE, "SimulatedLocationLongitude": LONGITUDE})
        self.daemon.wait_for_line("prompt agent socket at")
        env = dict(os.environ, VANTAGED_ROOT=self.daemon.root)
        agent = subprocess.Popen([agent_binary, "--answer", "allow", "--count", "1"], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app = None
        client = None
        try:
            self.daemon.wait_for_line("prompt agent connected")
            client = self.registered()
            client.send(GMM, {"kQJConnectionMessageSubscribeKey": True})
            app = subprocess.Popen([sys.executable, TOOL, "--root", self.daemon.root, "--no-prompt-agent",
                                    "--stdin-control", "--accuracy", "10", "--distance-filter", "100"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            payload = receive(client, GMM, 30)
            self.assertIsNotNone(payload, "\n".join(self.daemon.lines[-40:]))
            for key in ("X", "Y", "Z", "Magnitude", "Horizontal", "Declination", "Inclination", "Timestamp"):
                self.assertIn("kQJMotionTypeGeomagneticModelData%sKey" % key, payload)
            # Central Europe: a field of roughly 48 microtesla, dipping steeply.
            self.assertGreater(payload["kQJMotionTypeGeomagneticModelDataMagnitudeKey"], 40)
            self.assertLess(payload["kQJMotionTypeGeomagneticModelDataMagnitudeKey"], 55)
            self.assertGreater(payload["kQJMotionTypeGeomagneticModelDataInclinationKey"], 55)
        finally:
            for process in (app, agent):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
            if app:
                app.stdin.close()
                app.stdout.close()
            if client:
                client.close()


if __name__ == "__main__":
    unittest.main()
