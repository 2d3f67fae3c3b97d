#!/usr/bin/env python3
"""Makes the coprocessor script of fused device motion that the device-motion tests play.

Usage:
  make_device_motion_script.py [OUTPUT]        write the script (standard output without OUTPUT)
  make_device_motion_script.py --check FILE    exit 0 when FILE is byte for byte what this script writes

The scenario: a level watch, display up, turning clockwise seen from above (about its z axis) at
30 degrees per second for 3 s, its x axis starting 20 degrees east of magnetic north (so its y axis,
whose heading the reports carry, at 290 degrees), in a field 30 uT north and 40 uT down. Every 0.1 s the coprocessor reports its fused attitude three times: on the 6-axis service
(devicemotion6), on the 9-axis service (devicemotion9, client 0) and on the fast-path channel
(fastpath, stamped with the open channel's client). The attitude rotates device axes into a z-up frame
whose x axis is magnetic north; the heading is that of the device y axis, clockwise from north; the raw
field carries a bias of (1, 2, 3) uT that the report also gives. No noise: the tests compare what
clients receive with these values. Format: Platform/Coprocessor/PVCoprocessorSim.h.
"""
import math
import sys

import generated_file

START = 0.5
STEP = 0.1
REPORTS = 31
RATE = math.radians(30.0)
YAW0 = math.radians(20.0)
FIELD = (30.0, 0.0, -40.0)
BIAS = (1.0, 2.0, 3.0)


def attitude(t):
    # Clockwise from above is a negative turn about z.
    angle = -(YAW0 + RATE * t)
    return (0.0, 0.0, math.sin(angle / 2), math.cos(angle / 2)), angle


def script():
    lines = [
        "# Fused device motion of a level watch turning at 30 deg/s",
        "# (Tools/motion-traces/make_device_motion_script.py).",
        "# devicemotion6: the 6-axis service; devicemotion9: the 9-axis service; fastpath: its fast-path channel.",
    ]
    for k in range(REPORTS):
        t = START + STEP * k
        (qx, qy, qz, qw), angle = attitude(t - START)
        c, s = math.cos(angle), math.sin(angle)
        # The field in device axes, R(q)^T FIELD, plus the bias.
        mx = c * FIELD[0] + s * FIELD[1] + BIAS[0]
        my = -s * FIELD[0] + c * FIELD[1] + BIAS[1]
        mz = FIELD[2] + BIAS[2]
        # The device y axis in the reference frame is (-sin, cos, 0); west is +y.
        heading = math.degrees(math.atan2(-c, -s)) % 360.0
        motion = "qx=%.6f qy=%.6f qz=%.6f qw=%.6f rx=0 ry=0 rz=%.6f" % (qx, qy, qz, qw, -RATE)
        field = "level=3 mx=%.4f my=%.4f mz=%.4f bx=%g by=%g bz=%g heading=%.3f accuracy=12" % (
            mx, my, mz, BIAS[0], BIAS[1], BIAS[2], heading)
        lines.append("%.1f devicemotion6 status=256 %s" % (t, motion))
        lines.append("%.1f devicemotion9 status=264 %s %s" % (t, motion, field))
        lines.append("%.1f fastpath status=264 %s %s" % (t, motion, field))
    return "\n".join(lines) + "\n"


def main(argv):
    return generated_file.main(argv, "make_device_motion_script", script(), __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
