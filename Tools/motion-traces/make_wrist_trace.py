#!/usr/bin/env python3
"""Makes the sensor trace the simulated HID event system plays for `make run` and the tests.

Usage:
  make_wrist_trace.py [OUTPUT]        write the trace (standard output without OUTPUT)
  make_wrist_trace.py --check FILE    exit 0 when FILE is byte for byte what this script writes

The scenario: a watch on a wrist, 3 s at rest with the display up, then 7 s of walking at 1.8 steps a
second (the arm swings at half the step rate). Accelerometer (g) and gyroscope (degrees per second)
samples at 100 Hz, with Gaussian noise from a fixed seed, so the file regenerates exactly. It serves the
simulation, not real-world accuracy. Format: Platform/HID/PVHIDTrace.h.
"""
import math
import random
import sys

import generated_file

RATE = 100
REST = 3.0
DURATION = 10.0
STEP_RATE = 1.8
SEED = 44


def trace():
    rng = random.Random(SEED)
    lines = [
        "# A wrist at rest for 3 s, then walking at 1.8 steps/s (Tools/motion-traces/make_wrist_trace.py).",
        "# accel: x y z (g); gyro: x y z (deg/s), 0, subtype word (sample number << 16)",
        "sensor accel 0xFF00 3 13",
        "sensor gyro 0xFF00 9 20",
    ]
    for i in range(int(DURATION * RATE)):
        t = i / RATE
        if t < REST:
            ax, ay, az = 0.02, -0.01, -1.0
            gx = gy = gz = 0.0
        else:
            w = t - REST
            step = 2 * math.pi * STEP_RATE * w
            swing = 2 * math.pi * (STEP_RATE / 2) * w
            ax = 0.15 * math.sin(swing)
            ay = -0.05 + 0.08 * math.sin(step + 0.6)
            az = -1.0 + 0.25 * math.sin(step)
            gx = 12.0 * math.sin(step)
            gy = 40.0 * math.sin(swing)
            gz = 6.0 * math.cos(swing)
        ax += rng.gauss(0, 0.003)
        ay += rng.gauss(0, 0.003)
        az += rng.gauss(0, 0.003)
        gx += rng.gauss(0, 0.2)
        gy += rng.gauss(0, 0.2)
        gz += rng.gauss(0, 0.2)
        lines.append("%.2f accel %.5f %.5f %.5f" % (t, ax, ay, az))
        lines.append("%.2f gyro %.4f %.4f %.4f 0 %d" % (t, gx, gy, gz, (i & 0xFFFF) << 16))
    return "\n".join(lines) + "\n"


def main(argv):
    return generated_file.main(argv, "make_wrist_trace", trace(), __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
