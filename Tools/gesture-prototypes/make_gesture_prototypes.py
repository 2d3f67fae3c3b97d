#!/usr/bin/env python3
"""Makes the gesture prototype files the daemon ships under Resources/Motion/.

Usage:
  make_gesture_prototypes.py OUTDIR          write the three files into OUTDIR
  make_gesture_prototypes.py --check OUTDIR  exit 0 when OUTDIR holds byte for byte what this script writes

Each file holds named 3-axis accelerometer movements (g, 50 Hz) synthesised from a fixed seed, so the
files regenerate exactly: raises of the wrist to the ear ("Ear..."; the ear-gesture notifier counts only
these) at a few speeds and end poses, and other wrist movements that must not count (a glance at the
display, a drink, a wave). They serve the simulation, not real-world accuracy.

File format (little-endian): u32 magic 0x600DF00D, u16 count, then per prototype: u8 name length, name,
u8 raw name length, raw name, f32 max distance, u16 extra, u16 sample count, samples as x, y, z f32.
Files: "EarGesture_Prototypes_Voxa_0.dat", "EarGesture_Prototypes_Voxa_1.dat" (the voice assistant's
classifiers of the two hardware families) and "EarGesture_Prototype_Msgs_1.dat" (messages).
"""
import math
import os
import random
import struct
import sys

MAGIC = 0x600DF00D
RATE = 50.0
SEED = 51


def gravity(pitch, roll):
    """The gravity vector (g) of a wrist pitched and rolled by the given angles (radians)."""
    return (math.sin(pitch), -math.sin(roll) * math.cos(pitch), -math.cos(roll) * math.cos(pitch))


def movement(rng, seconds, start, end, bump=0.0, noise=0.01):
    """Gravity turning smoothly from the start pose to the end pose, with a hand-acceleration bump."""
    n = max(2, int(round(seconds * RATE)))
    samples = []
    for i in range(n):
        u = i / (n - 1)
        s = 0.5 - 0.5 * math.cos(math.pi * u)  # smooth start and stop
        pitch = start[0] + (end[0] - start[0]) * s
        roll = start[1] + (end[1] - start[1]) * s
        gx, gy, gz = gravity(pitch, roll)
        push = bump * math.sin(math.pi * u)
        samples.append((gx + push + rng.gauss(0, noise), gy + rng.gauss(0, noise), gz + 0.5 * push + rng.gauss(0, noise)))
    return samples


WRIST_UP = (0.0, 0.0)      # display up, arm level
WRIST_DOWN = (0.0, 1.4)    # arm hanging
AT_EAR = (1.3, 1.9)        # wrist turned to the ear


def prototypes(family):
    rng = random.Random(SEED + family)
    out = []
    # Raises to the ear from the display-up pose and from the hanging arm, slow to quick.
    for k, seconds in enumerate((0.9, 1.2, 1.5)):
        out.append(("EarRaiseUp%d" % k, 0.22, movement(rng, seconds, WRIST_UP, AT_EAR, bump=0.3)))
        out.append(("EarRaiseDown%d" % k, 0.22, movement(rng, seconds, WRIST_DOWN, AT_EAR, bump=0.4)))
    if family == 1:  # the other family's watches sit higher on the wrist
        out.append(("EarRaiseHigh", 0.2, movement(rng, 1.1, (0.2, -0.2), (1.4, 1.7), bump=0.3)))
    # Movements that are not the gesture.
    out.append(("Glance", 0.2, movement(rng, 0.8, WRIST_DOWN, WRIST_UP, bump=0.2)))
    out.append(("Drink", 0.2, movement(rng, 1.4, WRIST_UP, (1.2, 0.3), bump=0.2)))
    out.append(("Wave", 0.2, [(math.sin(2 * math.pi * 2.0 * i / RATE) * 0.6, 0.0, -1.0) for i in range(50)]))
    return out


def messages():
    rng = random.Random(SEED + 10)
    return [("EarMsgRaise%d" % k, 0.25, movement(rng, seconds, WRIST_UP, AT_EAR, bump=0.25))
            for k, seconds in enumerate((0.8, 1.1))] + [
        ("Glance", 0.2, movement(rng, 0.8, WRIST_DOWN, WRIST_UP, bump=0.2))]


def encode(items):
    data = struct.pack("<IH", MAGIC, len(items))
    for name, max_distance, samples in items:
        raw = name.encode()
        data += struct.pack("<B", len(raw)) + raw + struct.pack("<B", len(raw)) + raw
        data += struct.pack("<fHH", max_distance, 0, len(samples))
        for x, y, z in samples:
            data += struct.pack("<fff", x, y, z)
    return data


def files():
    return {
        "EarGesture_Prototypes_Voxa_0.dat": encode(prototypes(0)),
        "EarGesture_Prototypes_Voxa_1.dat": encode(prototypes(1)),
        "EarGesture_Prototype_Msgs_1.dat": encode(messages()),
    }


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        for name, data in files().items():
            try:
                with open(os.path.join(argv[2], name), "rb") as f:
                    if f.read() != data:
                        print("differs: " + name, file=sys.stderr)
                        return 1
            except OSError as e:
                print(e, file=sys.stderr)
                return 1
        return 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for name, data in files().items():
        with open(os.path.join(argv[1], name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
