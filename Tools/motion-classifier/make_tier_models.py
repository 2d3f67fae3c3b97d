#!/usr/bin/env python3
"""Writes the motion classifier's tier model files from synthetic labelled accelerometer windows.

  make_tier_models.py OUTDIR           write FilterTier1.csv, FilterTier2.csv, the walking trace
                                       (wrist-walk-50hz.txt) and the held-out feature fixture
                                       (motion-windows.csv) into OUTDIR
  make_tier_models.py --check DIR FIX  exit 0 when DIR's model files and the fixture FIX are byte for byte
                                       what this script writes

Recipe (standard library only, fixed seeds, so the files regenerate byte for byte):
- Windows of 256 samples at 50 Hz (5.12 s) for seven classes, each a gravity vector tilted by an angle
  (degrees) scaled by 1 + a vertical acceleration, plus noise: walking (1.7-2.1 steps/s, 0.25-0.4 g, arm
  swing 15 deg), running (2.6-3.0, 0.9-1.3 g, 25 deg), slow walking (1.2-1.5, 0.08-0.15 g, 8 deg), driving
  mounted (fixed tilt 70-110 deg, road vibration 0.02-0.04 g), vehicular in hand (vibration, a hand
  wandering 10 deg at 0.2 Hz around 45 deg), driving other (vibration and a 0.5 Hz sway in a pocket),
  semi-stationary (small slow movements, tilt wandering 5 deg).
- The calculator's 30 features of each window: magnitude standard deviation, range and mean crossings,
  tilt standard deviation and range, and the trapezoid band energies of the magnitude and tilt spectra.
- Tier 1 separates Running, Walking, DrivingMounted and Other (every tier-2 window); tier 2 WalkingSlow,
  VehicularInHand, DrivingOther and SemiStationary. Each tier keeps the 4 features that separate its
  classes best (Fisher score on features standardised over all windows); its transform scales them to
  unit spread, and each class is a Gaussian with a diagonal covariance (variances floored at 1e-4).
- wrist-walk-50hz.txt: a sensor trace (Platform/HID's format) of 20 s of walking at 1.9 steps/s, 0.3 g
  and an arm swing of 15 deg around 45, at 50 Hz, for the accelerometer variant of the motion state.
The model serves the simulation: it is checked against the labels of these synthetic windows, not real
motion.
"""
import cmath
import math
import os
import random
import sys

RATE = 50.0
N = 256
TIER1 = ["Running", "Walking", "DrivingMounted", "Other"]
TIER2 = ["WalkingSlow", "VehicularInHand", "DrivingOther", "SemiStationary"]
CLASSES = ["Running", "Walking", "DrivingMounted", "WalkingSlow", "VehicularInHand", "DrivingOther",
           "SemiStationary"]
KEPT = 4
TRAIN_PER_CLASS = 60
HELD_OUT_PER_CLASS = 12


def fft(values):
    n = len(values)
    if n == 1:
        return list(values)
    even = fft(values[0::2])
    odd = fft(values[1::2])
    out = [0j] * n
    for k in range(n // 2):
        t = cmath.exp(-2j * math.pi * k / n) * odd[k]
        out[k] = even[k] + t
        out[k + n // 2] = even[k] - t
    return out


def window(label, rng):
    samples = []
    phase = rng.uniform(0, 2 * math.pi)
    if label in ("Walking", "Running", "WalkingSlow"):
        f, amp, swing = {"Walking": ((1.7, 2.1), (0.25, 0.4), 15.0), "Running": ((2.6, 3.0), (0.9, 1.3), 25.0),
                         "WalkingSlow": ((1.2, 1.5), (0.08, 0.15), 8.0)}[label]
        f, amp, base = rng.uniform(*f), rng.uniform(*amp), rng.uniform(30, 60)
        for i in range(N):
            t = i / RATE
            a = amp * math.sin(2 * math.pi * f * t + phase) + 0.3 * amp * math.sin(4 * math.pi * f * t)
            tilt = base + swing * math.sin(math.pi * f * t + phase)
            samples.append((a + rng.gauss(0, 0.02), tilt))
    elif label == "DrivingMounted":
        base, vib = rng.uniform(70, 110), rng.uniform(0.02, 0.04)
        for i in range(N):
            samples.append((rng.gauss(0, vib), base + rng.gauss(0, 0.3)))
    elif label == "VehicularInHand":
        base, vib = rng.uniform(35, 55), rng.uniform(0.02, 0.04)
        for i in range(N):
            t = i / RATE
            samples.append((rng.gauss(0, vib), base + 10 * math.sin(2 * math.pi * 0.2 * t + phase)))
    elif label == "DrivingOther":
        base, vib = rng.uniform(0, 180), rng.uniform(0.02, 0.04)
        for i in range(N):
            t = i / RATE
            samples.append((rng.gauss(0, vib) + 0.05 * math.sin(2 * math.pi * 0.5 * t + phase),
                            base + 2 * math.sin(2 * math.pi * 0.5 * t + phase)))
    else:  # SemiStationary
        base, f = rng.uniform(0, 90), rng.uniform(0.3, 1.0)
        for i in range(N):
            t = i / RATE
            samples.append((0.05 * math.sin(2 * math.pi * f * t + phase) + rng.gauss(0, 0.005),
                            base + 5 * math.sin(2 * math.pi * f * 0.5 * t + phase)))
    out = []
    for a, tilt in samples:
        r = math.radians(tilt)
        g = 1.0 + a
        out.append((0.0, g * math.sin(r), -g * math.cos(r)))
    return out


def trapezoid(values):
    spectrum = fft([complex(v, 0) for v in values])
    power = [0.0] * 128
    for k in range(1, 128):
        power[k] = (spectrum[k].real ** 2 + spectrum[k].imag ** 2) * 2.0 ** -16
    return [(RATE * 0.5 / N) * (power[k] + power[k + 1]) for k in range(127)]


def features(xyz):
    mags = [math.sqrt(x * x + y * y + z * z) for x, y, z in xyz]
    tilts = [math.atan2(math.sqrt(x * x + y * y), -z) * 57.29577951308232 for x, y, z in xyz]
    s, s2 = sum(mags), sum(m * m for m in mags)
    std = math.sqrt(max(0.0, (N * s2 - s * s) / (N * (N - 1))))
    mean = s / N
    crossings = 0
    for k in range(1, N):
        prev, cur = mags[k - 1] - mean, mags[k] - mean
        if (prev < 0 <= cur) or (prev > 0 >= cur):
            crossings += 1
    ts, ts2 = sum(tilts), sum(t * t for t in tilts)
    tstd = math.sqrt(max(0.0, (N * ts2 - ts * ts) / (N * (N - 1))))
    T = trapezoid(mags)
    Tt = trapezoid(tilts)
    f = [std, max(mags) - min(mags), float(crossings), tstd, max(tilts) - min(tilts)]
    f += [10000 * (T[3 * i] + T[3 * i + 1] + T[3 * i + 2]) for i in range(11)]
    f += [10000 * sum(T[a:b + 1]) for a, b in ((32, 45), (45, 60), (60, 76), (76, 126))]
    f += [Tt[4 * i] + Tt[4 * i + 1] + Tt[4 * i + 2] + Tt[4 * i + 3] for i in range(8)]
    f += [sum(Tt[32:46]), sum(Tt[45:127])]
    return f


def labelled(seed, per_class):
    rng = random.Random(seed)
    return [(label, features(window(label, rng))) for label in CLASSES for _ in range(per_class)]


def tier_model(rows, names, scale):
    def group(label):
        if names is TIER1 and label not in TIER1:
            return "Other"
        return label
    groups = {n: [f for label, f in rows if group(label) == n] for n in names}
    q = len(scale)
    standardised = {n: [[v / scale[j] for j, v in enumerate(f)] for f in fs] for n, fs in groups.items()}
    scores = []
    for j in range(q):
        means = [sum(f[j] for f in fs) / len(fs) for fs in standardised.values()]
        within = sum(sum((f[j] - m) ** 2 for f in fs) / len(fs) for m, fs in zip(means, standardised.values()))
        grand = sum(means) / len(means)
        between = sum((m - grand) ** 2 for m in means)
        scores.append((between / (within + 1e-9), -j))
    kept = sorted(j for _, j in ((s, -nj) for s, nj in sorted(scores, reverse=True)[:KEPT]))
    lines = ["%d,%d,%d" % (len(names), KEPT, q), ",".join(names)]
    means, variances = [], []
    for n in names:
        fs = standardised[n]
        m = [sum(f[j] for f in fs) / len(fs) for j in kept]
        v = [max(1e-4, sum((f[j] - mj) ** 2 for f in fs) / (len(fs) - 1)) for j, mj in zip(kept, m)]
        means.append(m)
        variances.append(v)
    for m in means:
        lines.append(",".join(repr(x) for x in m))
    for v in variances:
        inv = [0.0] * (KEPT * KEPT)
        for r in range(KEPT):
            inv[r * KEPT + r] = 1.0 / v[r]
        lines.append(",".join(repr(x) for x in inv))
    dens = [1.0 / (math.pow(2 * math.pi, KEPT / 2.0) * math.sqrt(math.prod(v))) for v in variances]
    lines.append(",".join(repr(x) for x in dens))
    transform = []
    for j in kept:
        transform += [1.0 / scale[c] if c == j else 0.0 for c in range(q)]
    lines.append(",".join(repr(x) for x in transform))
    return "\n".join(lines) + "\n"


def walking_trace():
    lines = ["# 20 s of walking at 1.9 steps/s (Tools/motion-classifier/make_tier_models.py).",
             "# accel: x y z (g)", "sensor accel 0xFF00 3 13"]
    for i in range(1000):
        t = i / RATE
        a = 0.3 * math.sin(2 * math.pi * 1.9 * t) + 0.09 * math.sin(4 * math.pi * 1.9 * t)
        tilt = math.radians(45 + 15 * math.sin(math.pi * 1.9 * t))
        lines.append("%.2f accel %.5f %.5f %.5f" % (t, 0.0, (1 + a) * math.sin(tilt), -(1 + a) * math.cos(tilt)))
    return "\n".join(lines) + "\n"


def outputs():
    train = labelled(48, TRAIN_PER_CLASS)
    q = len(train[0][1])
    scale = []
    for j in range(q):
        values = [f[j] for _, f in train]
        mean = sum(values) / len(values)
        scale.append(max(1e-6, math.sqrt(sum((v - mean) ** 2 for v in values) / len(values))))
    held = labelled(4848, HELD_OUT_PER_CLASS)
    fixture = ["# Held-out synthetic windows (Tools/motion-classifier/make_tier_models.py): label, 30 features."]
    fixture += [label + "," + ",".join(repr(v) for v in f) for label, f in held]
    return {"FilterTier1.csv": tier_model(train, TIER1, scale), "FilterTier2.csv": tier_model(train, TIER2, scale),
            "motion-windows.csv": "\n".join(fixture) + "\n", "wrist-walk-50hz.txt": walking_trace()}


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        files = outputs()
        for name in ("FilterTier1.csv", "FilterTier2.csv", "wrist-walk-50hz.txt"):
            with open(os.path.join(argv[2], name)) as f:
                if f.read() != files[name]:
                    print("make_tier_models: %s differs from what the generator writes" % name, file=sys.stderr)
                    return 1
        with open(argv[3]) as f:
            if f.read() != files["motion-windows.csv"]:
                print("make_tier_models: %s differs from what the generator writes" % argv[3], file=sys.stderr)
                return 1
        return 0
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 64
    for name, text in outputs().items():
        with open(os.path.join(argv[1], name), "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
