#!/usr/bin/env python3
"""Makes the freestyle sensor trace of the swim integration test.

Usage:
  make_swim_trace.py [OUTPUT]        write the trace (standard output without OUTPUT)
  make_swim_trace.py --check FILE    exit 0 when FILE is byte for byte what this script writes

The scenario: a watch on the wrist of a freestyle swimmer, 2 s floating still, then 118 s of strokes: the
arm turns about the shoulder once every 1.5 s (about the watch's y axis, faster in the pull than in the
recovery), the body rolls with each stroke (about x), gravity turns through the watch's x-z plane with the
arm, the arm's turn adds its centripetal acceleration (a 0.6 m lever) towards the shoulder and the hand's
push one along the forearm (z).
Accelerometer (g) and gyroscope (degrees per second) samples at 100 Hz with Gaussian noise from a fixed
seed, so the file regenerates exactly. It serves the simulation, not real-world accuracy. Format:
Platform/HID/PVHIDTrace.h.
The trace plays in a loop from the daemon's first sensor client on, so a swim that starts late in one
(a slow start-up) would read across its turn back to the still spell, where the strokes end abruptly and
take other styles. The still start is kept (the attitude filter starts best at rest, and strokes that begin
at once are styled worse), and the strokes last long enough that the integration test's swim, which has
started within the first minute and needs about 20 s, never reaches the turn.
"""
import math
import random
import sys

import generated_file

RATE = 100
REST = 2.0
DURATION = 120.0
STROKE_PERIOD = 1.5  # s per arm turn
LEVER = 0.6  # m from the shoulder
SEED = 102
G = 9.80665


def trace():
    rng = random.Random(SEED)
    lines = [
        "# A freestyle swimmer's wrist: 2 s still, then an arm turn every 1.5 s "
        "(Tools/motion-traces/make_swim_trace.py).",
        "# accel: x y z (g); gyro: x y z (deg/s), 0, subtype word (sample number << 16)",
        "sensor accel 0xFF00 3 13",
        "sensor gyro 0xFF00 9 20",
    ]
    omega = 2 * math.pi / STROKE_PERIOD
    for i in range(int(DURATION * RATE)):
        t = i / RATE
        if t < REST:
            ax, ay, az = 0.0, 0.0, -1.0
            gx = gy = gz = 0.0
        else:
            w = t - REST
            angle = omega * w + 0.5 * math.sin(omega * w)  # the arm pulls faster than it recovers
            rate = omega * (1 + 0.5 * math.cos(omega * w))
            roll = 2.0 * math.sin(omega * w)  # rad/s about x
            ax = -math.sin(angle) - rate * rate * LEVER / G
            ay = 0.05 * math.sin(2 * omega * w)
            az = -math.cos(angle) + 0.6 * math.sin(omega * w + 0.5)  # the hand's push along the forearm
            gx = math.degrees(roll)
            gy = math.degrees(rate)
            gz = 8.0 * math.sin(omega * w + 1.0)
        ax += rng.gauss(0, 0.01)
        ay += rng.gauss(0, 0.01)
        az += rng.gauss(0, 0.01)
        gx += rng.gauss(0, 0.5)
        gy += rng.gauss(0, 0.5)
        gz += rng.gauss(0, 0.5)
        lines.append("%.2f accel %.5f %.5f %.5f" % (t, ax, ay, az))
        lines.append("%.2f gyro %.4f %.4f %.4f 0 %d" % (t, gx, gy, gz, (i & 0xFFFF) << 16))
    return "\n".join(lines) + "\n"


def main(argv):
    return generated_file.main(argv, "make_swim_trace", trace(), __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
