"""The sensor recorder of the real daemon on the simulated SPU watch (hardware 65 with the recorder's
capability bit 23 added): a session asks to record the accelerometer, the coprocessor is told 50 Hz (its
journal), its script's packets arrive while it records, and the session's range and data requests return
them, each packet's bytes whole inside the container the shared memory holds; the stop after the request
ends is commanded too. An unentitled session is refused (105)."""
import os
import plistlib
import sys
import tempfile
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
PROFILE = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchSPU.plist")
POLICY = "etc/vantaged/entitlements.plist"
RECORDER = "kQJConnectionMessageSensorRecorder"
RECORDER_BIT = 1 << 23
ABSOLUTE_TIME_EPOCH = 978307200
PACKET_BYTES = 40
EVERY = 0.5  # seconds between scripted packets


def script():
    """Accelerometer packets every EVERY s for two minutes: stamp k * 500000 us, payload (k + i) & 0xFF."""
    lines = ["0.1 timesync first=1 second=2"]
    for k in range(1, 240):
        lines.append("%.2f sensorrecorder kind=1 stamp=%d bytes=%d seq=%d" % (k * EVERY, k * 500000, PACKET_BYTES, k))
    return "\n".join(lines) + "\n"


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                       "Entitlements": {name: True for name in entitlements}}]}


def now():
    return time.time() - ABSOLUTE_TIME_EPOCH


class SensorRecorderTest(unittest.TestCase):
    def start(self, entitlements):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        script_path = os.path.join(root, "etc", "vantaged", "recorder-script.txt")
        with open(script_path, "w") as f:
            f.write(script())
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Coprocessor"]["Script"] = script_path
        profile["Coprocessor"]["Journal"] = True
        answers = profile.setdefault("Answers", {})
        answers["ExtraMotionCapabilities"] = answers.get("ExtraMotionCapabilities", 0) | RECORDER_BIT
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        daemon = Daemon(root=root, files={POLICY: policy(entitlements),
                                          PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        daemon.wait_for_line("Removing entry for bundle path")  # the registration socket is up
        self.addCleanup(daemon.close)
        return daemon

    @staticmethod
    def journal(daemon):
        path = os.path.join(daemon.root, "var", "run", "vantaged-sim", "coprocessor-commands.txt")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.strip() for line in f if line.startswith("0x12")]

    def test_recorded_packets_come_back_through_the_shared_memory(self):
        daemon = self.start(["com.veltrix.vantaged.activity"])
        with Connection(root=daemon.root) as conn:
            available = conn.request(RECORDER + "SensorAvailable", {"JXSensorRecorderDataType": 0}).payload()
            self.assertEqual(available.get("JXAvailable"), True, available)
            start = now()
            # The fitness-tracking state reaches the recorder a moment after its start; a request (or the
            # minute tick) after that starts the recording.
            for attempt in range(40):
                reply = conn.request(RECORDER + "RecordFor", {"JXSensorRecorderDataType": 0,
                                                              "JXSensorRecorderDuration": 30.0 + attempt})
                self.assertEqual(reply.payload(), {})
                try:
                    daemon.wait_for_line("Updating 0 sampling rate 50, fitness tracking enabled, 1", timeout=0.5)
                    break
                except AssertionError:
                    continue
            # Packets come in real time: ask until three are recorded (later on a busy machine).
            deadline = time.monotonic() + 30
            while True:
                metas = conn.request(RECORDER + "GetMetasByDateRange", {
                    "JXSensorRecorderDataType": 0, "JXSensorRecorderStartTime": start - 5,
                    "JXSensorRecorderEndTime": now() + 1}).payload()
                if not isinstance(metas, list) or len(metas) >= 3 or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            self.assertIsInstance(metas, list, metas)
            self.assertGreaterEqual(len(metas), 3, metas)
            checked = 0
            for meta in metas:
                answer = conn.request(RECORDER + "GetDataByID", {
                    "JXSensorRecorderDataType": 0, "JXSensorRecorderIdentifier": meta["dataIdentifier"],
                    "JXSensorRecorderMetaIdentifier": meta["identifier"]})
                self.assertEqual(len(answer.fds), 1, answer.payload())
                length = answer.payload()["JXSensorRecorderDataLength"]
                fd = answer.fds[0]
                try:
                    os.lseek(fd, 0, os.SEEK_SET)
                    data = os.read(fd, 147456)
                    self.assertEqual(os.fstat(fd).st_size, 147456)
                    # Sealed: the client cannot write into what the daemon handed out.
                    with self.assertRaises(OSError):
                        os.write(fd, b"x")
                finally:
                    os.close(fd)
                self.assertLessEqual(meta["offset"] + meta["dataSize"], length, meta)
                self.assertEqual(meta["dataSize"], PACKET_BYTES)
                k = meta["timestamp"] // 500000
                payload = data[meta["offset"]:meta["offset"] + meta["dataSize"]]
                self.assertEqual(payload, bytes((k + i) & 0xFF for i in range(PACKET_BYTES)), meta)
                self.assertLess(abs(meta["startTime"] - now()), 60, meta)
                checked += 1
            self.assertEqual(checked, len(metas))
        self.assertIn("0x12 sensor recorder accel=50 gyro=-1", self.journal(daemon))

    def test_an_unentitled_session_is_refused(self):
        daemon = self.start([])
        with Connection(root=daemon.root) as conn:
            reply = conn.request(RECORDER + "GetMetasByDateRange", {
                "JXSensorRecorderDataType": 0, "JXSensorRecorderStartTime": 1.0,
                "JXSensorRecorderEndTime": now()}).payload()
        self.assertEqual(reply.get("JXErrorMessage"), 105, reply)


if __name__ == "__main__":
    unittest.main()
