"""The motion logs of the real daemon: with "BinaryLogEnable", "MslLogger.Enable" and
"EnableMotionHintLogging", the hint logger's hints reach the binary sensor log (vantagedSensors.bin in the
daemon cache, 0600, written at exit) as MotionHint records with valid checksums, and an entitled caller's
getMotionSensorLogsWithReply: names copies of the motion-sensor log files. With
"MotionLoggerAccelerometerLoggingInterval" 0.01, the motion logger writes an accelerometer trace's samples
into both logs, the same samples in each."""
import glob
import os
import plistlib
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from test_internal_service import POLICY, policy
from vantaged_harness import PREFERENCES, Daemon

CACHE = os.path.join("var", "root", "Library", "Caches", "vantaged")


def records(data):
    """(code, size, checksum ok) of each record of a binary sensor-log file."""
    out, at = [], 0
    while at + 5 <= len(data) and data[at] == 0x40:
        size = data[at + 2]
        if size < 7 or at + size > len(data):
            break
        sum1 = sum2 = 0
        for byte in data[at:at + size - 2]:
            sum1 = (sum1 + byte) % 255
            sum2 = (sum2 + sum1) % 255
        out.append((data[at + 3], size, data[at + size - 2] == sum1 and data[at + size - 1] == sum2))
        at += size
    return out, at


def varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def fields(data):
    """(field number, wire type, value) of one encoded message; length-delimited values as bytes."""
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
        elif wire == 1:
            value, at = data[at:at + 8], at + 8
        elif wire == 5:
            value, at = data[at:at + 4], at + 4
        elif wire == 2:
            size, at = varint(data, at)
            value, at = data[at:at + size], at + size
        else:
            raise ValueError("wire type %d" % wire)
        yield number, wire, value


def msl_accel_samples(path):
    """(x, y, z) of every accel item (field 1001) of a motion-sensor log file."""
    with open(path, "rb") as f:
        data = f.read()
    out, at = [], 8
    while at + 28 <= len(data):
        length = struct.unpack_from("<I", data, at + 12)[0]
        payload = zlib.decompress(data[at + 28:at + 16 + length])
        at = (at + 16 + length + 7) & ~7
        offset = 0
        while offset + 4 <= len(payload):
            size = struct.unpack_from("<I", payload, offset)[0]
            item = payload[offset + 4:offset + 4 + size]
            offset += 4 + size
            for number, _, value in fields(item):
                if number == 1001:
                    accel = {n: struct.unpack("<f", v)[0] for n, w, v in fields(value) if w == 5}
                    out.append((accel.get(2, 0.0), accel.get(3, 0.0), accel.get(4, 0.0)))
    return out


def binary_accel_samples(data):
    """(x, y, z) of every Accel record (code 1) of a binary sensor-log file."""
    found, _ = records(data)
    out, at = [], 0
    for code, size, ok in found:
        if code == 1 and ok:
            out.append(struct.unpack_from("<fff", data, at + 21))
        at += size
    return out


class MotionLogsTest(unittest.TestCase):
    def test_hints_reach_both_logs_and_the_internal_service_names_the_files(self):
        preferences = {"LocationServicesEnabledIn8.0": True, "BinaryLogEnable": True, "MslLogger.Enable": True,
                       "EnableMotionHintLogging": True}
        daemon = Daemon(files={POLICY: policy(["com.veltrix.vantaged.diagnostics"]), PREFERENCES: preferences})
        os.chmod(os.path.join(daemon.root, "etc", "vantaged"), 0o755)
        try:
            daemon.wait_for_synchronous_service()
            daemon.wait_for_line('"RequestedServiceName":"QJMotionHintLogger"')
            # The launch hints (battery, display, lock) open the motion-sensor log's first file.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not glob.glob(os.path.join(daemon.root, CACHE, "MslLogger", "*.msl")):
                time.sleep(0.1)
            env = dict(os.environ, VANTAGED_ROOT=daemon.root)
            result = subprocess.run([os.environ["VANTAGECTL_BINARY"], "call", "getMotionSensorLogsWithReply:"],
                                    env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("vantagedSensors_", result.stdout)
            self.assertIn(".msl", result.stdout)
            daemon.signal(signal.SIGINT)
            daemon.wait()
            path = os.path.join(daemon.root, CACHE, "vantagedSensors.bin")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, "rb") as f:
                data = f.read()
            found, end = records(data)
            self.assertEqual(end, len(data))
            self.assertTrue(found, "hints at launch (battery, display, lock)")
            self.assertTrue(all(code == 27 and size == 25 and ok for code, size, ok in found), found)
            copies = glob.glob(os.path.join(daemon.root, "var", "mobile", "Library", "Logs", "CrashReporter",
                                            "vantagedSensors_*.msl"))
            self.assertTrue(copies)
        finally:
            daemon.close()

    def test_accelerometer_trace_reaches_both_logs(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")
        os.makedirs(os.path.join(root, "etc", "vantaged"))
        trace_path = os.path.join(root, "accel.txt")
        # Two seconds of 100 Hz samples (g), each value its own, so that both logs can be matched to it.
        expected = [(0.001 * (i % 50), -0.002 * (i % 40), -0.9 - 0.0001 * i) for i in range(200)]
        with open(trace_path, "w") as f:
            f.write("sensor accel 0xFF00 3 13\n")
            for i, (x, y, z) in enumerate(expected):
                f.write("%.2f accel %.5f %.5f %.5f\n" % (i / 100, x, y, z))
        profile = {"DeviceTypes": ["VXWatch60,1"], "Answers": {"DeviceClass": "Watch"},
                   "Registry": [{"Name": "accelerometer", "Class": "VeltrixAccelerometer",
                                 "Properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 3}}],
                   "HID": {"SensorTrace": trace_path}}
        with open(os.path.join(root, "etc", "vantaged", "device.plist"), "wb") as f:
            plistlib.dump(profile, f)
        preferences = {"LocationServicesEnabledIn8.0": True, "BinaryLogEnable": True, "MslLogger.Enable": True,
                       "MotionLoggerAccelerometerLoggingInterval": 0.01}
        daemon = Daemon(root=root, files={POLICY: policy(["com.veltrix.vantaged.diagnostics"]),
                                          PREFERENCES: preferences})
        os.chmod(os.path.join(root, "etc", "vantaged"), 0o755)
        try:
            daemon.wait_for_line("Setting accelerometer update interval to 0.010000")
            daemon.wait_for_synchronous_service()
            deadline = time.monotonic() + 30
            copies = []
            while time.monotonic() < deadline:
                time.sleep(1)
                env = dict(os.environ, VANTAGED_ROOT=root)
                result = subprocess.run([os.environ["VANTAGECTL_BINARY"], "call", "getMotionSensorLogsWithReply:"],
                                        env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                copies = glob.glob(os.path.join(root, "var", "mobile", "Library", "Logs", "CrashReporter",
                                                "vantagedSensors_*.msl"))
                if "vantagedSensors_" in result.stdout and sum(len(msl_accel_samples(c)) for c in copies) >= 200:
                    break
            daemon.signal(signal.SIGINT)
            daemon.wait()
            msl = [s for c in sorted(copies) for s in msl_accel_samples(c)]
            with open(os.path.join(root, CACHE, "vantagedSensors.bin"), "rb") as f:
                binary = binary_accel_samples(f.read())
            self.assertGreaterEqual(len(msl), 200)
            self.assertGreaterEqual(len(binary), len(msl))
            # The same samples in both logs, in order; each one of the trace's (as 32-bit floats).
            self.assertEqual(binary[:len(msl)], msl)
            traced = {tuple(struct.unpack("<fff", struct.pack("<fff", *v))) for v in expected}
            close = [s for s in msl if any(all(abs(a - b) < 1e-4 for a, b in zip(s, t)) for t in traced)]
            self.assertEqual(len(close), len(msl))
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
