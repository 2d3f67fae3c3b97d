#!/usr/bin/python3
"""Trains the tier-2 workout classifier's tree ensemble on synthetic device motion.

  train.py FEATURES-TOOL OUTDIR     writes OUTDIR/WorkoutTier2Trees.txt (the tables the daemon reads from
                                    Resources/Motion) and OUTDIR/tier2-heldout.txt (the held-out fixture
                                    of the evaluator test)
  train.py --check FEATURES-TOOL    exit 0 when the checked-in tables and fixture are byte for byte what
                                    this script writes now

FEATURES-TOOL is the build's workout-tier2-features program (build/default/Tools/workout-tier2-train/):
the windows are cut and measured by the daemon's own extractor, orientation flips included, so the trees
see exactly the features the daemon computes. Needs Debian's python3-numpy and python3-sklearn; the
daemon's build and tests do not.

Recipe (fixed seeds, so the files regenerate byte for byte with the same extractor):
- Clips of 30.72 s of 100 Hz device motion (attitude quaternion, user acceleration in g, rotation rate in
  rad/s), each with a random wrist and crown setting, a random heading and a per-clip cadence, amplitude,
  wrist tilt and noise level, for six classes (the tier-2 class numbers):
  0 swimming (arm circles, 0.4-0.8 strokes/s, 0.3-0.8 g), 1 elliptical (handles pushed at 0.8-1.1
  strides/s, 0.04-0.12 g, a few degrees of wrist rotation), 2 rowing (0.4-0.6 strokes/s, a quick drive
  and a slow recovery along the forearm, 0.2-0.5 g), 3 walking (1.6-2.1 steps/s, 0.1-0.3 g, an arm swing
  of 15-30 deg at half the step rate), 4 running (2.5-3.1 steps/s, 0.5-1.2 g, bent arm, 20-35 deg swing),
  5 other (rest, typing, slow random arm movements, fidgeting).
- 60 training and 8 held-out clips per class (11 windows each). 75 rounds of depth-5 regression trees
  over the six classes (GradientBoostingClassifier, learning rate 0.1, random_state 85); the learning
  rate and the initial log-prior estimate are folded into the leaves (the prior into the first round's).
- A not-a-number feature (the extractor gives none for these clips) would be trained as the highest
  float, which every split sends right, as the daemon's walk does with a not-a-number input.
The model serves the simulated watch world: it is checked against these synthetic labels, not real
motion.
"""
import filecmp
import os
import subprocess
import sys
import tempfile

import numpy as np
from sklearn.ensemble import GradientBoostingClassifier

RATE = 100.0
CLIP = 3072
TRAIN_CLIPS = 60
HELD_OUT_CLIPS = 8
FIXTURE_PER_CLASS = 10
CLASSES = 6
ROUNDS = 75
DEPTH = 5
NODES = 63
LEAF = 10000


def read_input_slots():
    """The ensemble's input order, the daemon's own file (one "slots" line after its header)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Resources", "Motion",
                        "WorkoutTier2InputSlots.txt")
    with open(path) as f:
        lines = [l.split() for l in f if l.strip() and not l.lstrip().startswith("#")]
    assert lines[0] == ["WorkoutTier2InputSlots", "1"] and lines[1][0] == "slots" and len(lines) == 2
    return [int(v) for v in lines[1][1:]]


INPUT_SLOTS = read_input_slots()
HIGHEST = float(np.finfo(np.float32).max)


def axis_angle(axis, angle):
    """Quaternions (x, y, z, w) of rotations by angle (array) about a unit axis."""
    axis = np.asarray(axis, dtype=float)
    axis = axis / np.linalg.norm(axis)
    h = 0.5 * np.asarray(angle)
    s = np.sin(h)
    return np.stack([axis[0] * s, axis[1] * s, axis[2] * s, np.cos(h)], axis=-1)


def hamilton(p, q):
    """p * q for arrays of (x, y, z, w)."""
    px, py, pz, pw = np.moveaxis(p, -1, 0)
    qx, qy, qz, qw = np.moveaxis(q, -1, 0)
    return np.stack([pw * qx + px * qw + py * qz - pz * qy,
                     pw * qy - px * qz + py * qw + pz * qx,
                     pw * qz + px * qy - py * qx + pz * qw,
                     pw * qw - px * qx - py * qy - pz * qz], axis=-1)


def to_device(q, v):
    """Reference-frame vectors v (n x 3) in device axes: R(q)^T v, q rotating device into reference."""
    x, y, z, w = np.moveaxis(q, -1, 0)
    r = np.empty(q.shape[:-1] + (3, 3))
    r[..., 0, 0] = 1 - 2 * (y * y + z * z)
    r[..., 0, 1] = 2 * (x * y - z * w)
    r[..., 0, 2] = 2 * (x * z + y * w)
    r[..., 1, 0] = 2 * (x * y + z * w)
    r[..., 1, 1] = 1 - 2 * (x * x + z * z)
    r[..., 1, 2] = 2 * (y * z - x * w)
    r[..., 2, 0] = 2 * (x * z - y * w)
    r[..., 2, 1] = 2 * (y * z + x * w)
    r[..., 2, 2] = 1 - 2 * (x * x + y * y)
    return np.einsum("nji,nj->ni", r, v)


def clip(label, rng):
    """One clip: quaternions (n x 4), user acceleration (n x 3, g), rotation rate (n x 3, rad/s)."""
    n = CLIP
    t = np.arange(n) / RATE
    phase = rng.uniform(0, 2 * np.pi)
    heading = axis_angle([0, 0, 1], rng.uniform(0, 2 * np.pi))
    if label == 3 or label == 4:  # walking, running
        f = rng.uniform(1.6, 2.1) if label == 3 else rng.uniform(2.5, 3.1)
        amp = rng.uniform(0.1, 0.3) if label == 3 else rng.uniform(0.5, 1.2)
        swing = np.radians(rng.uniform(15, 30) if label == 3 else rng.uniform(20, 35))
        tilt = np.radians(rng.uniform(-15, 15) if label == 3 else rng.uniform(45, 75))
        theta = swing * np.sin(np.pi * f * t + phase)
        dtheta = swing * np.pi * f * np.cos(np.pi * f * t + phase)
        axis = [0, 1, 0]
        acc_ref = np.stack([0.4 * amp * np.sin(np.pi * f * t + phase + 0.5),
                            0.1 * amp * np.sin(2 * np.pi * f * t),
                            amp * np.sin(2 * np.pi * f * t + phase)], axis=1)
    elif label == 0:  # swimming: the arm turns through whole circles
        f = rng.uniform(0.4, 0.8)
        amp = rng.uniform(0.3, 0.8)
        tilt = np.radians(rng.uniform(-20, 20))
        theta = 2 * np.pi * f * t + phase + 0.6 * np.sin(2 * np.pi * f * t)
        dtheta = 2 * np.pi * f * (1 + 0.6 * np.cos(2 * np.pi * f * t))
        axis = [0, 1, 0.3]
        acc_ref = np.stack([amp * np.sin(2 * np.pi * f * t + phase),
                            0.3 * amp * np.cos(4 * np.pi * f * t),
                            0.6 * amp * np.cos(2 * np.pi * f * t + phase)], axis=1)
    elif label == 1:  # elliptical: hands on the handles
        f = rng.uniform(0.8, 1.1)
        amp = rng.uniform(0.04, 0.12)
        swing = np.radians(rng.uniform(3, 8))
        tilt = np.radians(rng.uniform(60, 85))
        theta = swing * np.sin(2 * np.pi * f * t + phase)
        dtheta = swing * 2 * np.pi * f * np.cos(2 * np.pi * f * t + phase)
        axis = [1, 0, 0]
        acc_ref = np.stack([amp * np.sin(2 * np.pi * f * t + phase),
                            0.3 * amp * np.sin(2 * np.pi * f * t + 1.0),
                            0.5 * amp * np.sin(4 * np.pi * f * t)], axis=1)
    elif label == 2:  # rowing: quick drive, slow recovery
        f = rng.uniform(0.4, 0.6)
        amp = rng.uniform(0.2, 0.5)
        tilt = np.radians(rng.uniform(-10, 20))
        cycle = (f * t + phase / (2 * np.pi)) % 1.0
        drive = np.where(cycle < 0.35, np.sin(np.pi * cycle / 0.35), -0.5 * np.sin(np.pi * (cycle - 0.35) / 0.65))
        swing = np.radians(rng.uniform(10, 25))
        theta = swing * np.sin(2 * np.pi * f * t + phase)
        dtheta = swing * 2 * np.pi * f * np.cos(2 * np.pi * f * t + phase)
        axis = [0, 1, 0]
        acc_ref = np.stack([amp * drive, 0.05 * amp * np.sin(2 * np.pi * f * t), 0.4 * amp * drive], axis=1)
    else:  # other: rest, typing, slow random movement
        tilt = np.radians(rng.uniform(-80, 80))
        kind = rng.integers(3)
        steps = rng.normal(0, [0.002, 0.01, 0.03][kind], size=(n, 3))
        wander = np.cumsum(steps, axis=0)
        theta = wander[:, 0]
        dtheta = np.gradient(theta) * RATE
        axis = [0, 1, 0]
        jitter = rng.normal(0, [0.005, 0.03, 0.08][kind], size=(n, 3))
        acc_ref = jitter + 0.05 * np.gradient(np.gradient(wander, axis=0), axis=0) * RATE * RATE / 9.81
    base = hamilton(heading, axis_angle([1, 0, 0], tilt))
    q = hamilton(np.broadcast_to(base, (n, 4)), axis_angle(axis, theta))
    ax = np.asarray(axis, dtype=float)
    rot = np.outer(dtheta, ax / np.linalg.norm(ax))
    noise = rng.uniform(0.005, 0.03)
    acc = to_device(q, acc_ref) + rng.normal(0, noise, size=(n, 3))
    rot = rot + rng.normal(0, 2 * noise, size=(n, 3))
    return q, acc, rot


def stream(labels, seed):
    """The binary input of the features tool for clips of the given labels, and their labels."""
    rng = np.random.default_rng(seed)
    parts = []
    for label in labels:
        q, acc, rot = clip(label, rng)
        rec = np.empty((CLIP, 11), dtype=np.float32)
        rec[:, 0] = -1
        rec[0, 0] = 2 * rng.integers(2) + rng.integers(2)
        rec[:, 1:5] = q
        rec[:, 5:8] = acc
        rec[:, 8:11] = rot
        parts.append(rec.astype("<f4").tobytes())
    return b"".join(parts)


def features(tool, labels, seed):
    out = subprocess.run([tool], input=stream(labels, seed), capture_output=True, check=True).stdout
    rows, y = [], []
    for line in out.decode().splitlines():
        values = line.split()
        record = np.array([float(v) for v in values[1:]], dtype=np.float32)
        rows.append(record[INPUT_SLOTS])
        y.append(labels[int(values[0])])
    x = np.array(rows, dtype=np.float32)
    x[np.isnan(x)] = HIGHEST
    x = np.clip(x, -HIGHEST, HIGHEST)
    return x, np.array(y)


def tables(model):
    init = model._raw_predict_init(np.zeros((1, len(INPUT_SLOTS)), dtype=np.float32))[0]
    rate = model.learning_rate
    index = np.full((ROUNDS * CLASSES, NODES), -1, dtype=np.int64)
    value = np.zeros((ROUNDS * CLASSES, NODES))
    for r in range(ROUNDS):
        for k in range(CLASSES):
            tree = model.estimators_[r, k].tree_
            t = r * CLASSES + k
            todo = [(0, 0)]
            while todo:
                node, pos = todo.pop()
                if tree.children_left[node] == -1:
                    index[t, pos] = LEAF
                    value[t, pos] = rate * tree.value[node][0][0] + (init[k] if r == 0 else 0.0)
                else:
                    index[t, pos] = tree.feature[node]
                    value[t, pos] = tree.threshold[node]
                    todo.append((tree.children_left[node], 2 * pos + 1))
                    todo.append((tree.children_right[node], 2 * pos + 2))
    return index, value


def walk(index, value, x):
    scores = np.zeros(CLASSES)
    for t in range(index.shape[0]):
        n = 0
        while n < NODES and index[t, n] != LEAF:
            n = 2 * n + 2 if value[t, n] < float(x[index[t, n]]) else 2 * n + 1
        scores[t % CLASSES] += value[t, n] if n < NODES else 0.0
    e = np.exp(scores - scores.max())
    return e / e.sum()


REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECKED_IN = {"WorkoutTier2Trees.txt": "Resources/Motion/WorkoutTier2Trees.txt",
              "tier2-heldout.txt": "Daemon/Motion/Workout/Tier2/Tests/Fixtures/tier2-heldout.txt"}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with tempfile.TemporaryDirectory() as outdir:
            write(sys.argv[2], outdir)
            stale = [path for name, path in CHECKED_IN.items()
                     if not filecmp.cmp(os.path.join(outdir, name), os.path.join(REPO, path), shallow=False)]
        for path in stale:
            print("differs from what train.py writes: " + path)
        sys.exit(1 if stale else 0)
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    write(sys.argv[1], sys.argv[2])


def write(tool, outdir):
    train_labels = [c for c in range(CLASSES) for _ in range(TRAIN_CLIPS)]
    held_labels = [c for c in range(CLASSES) for _ in range(HELD_OUT_CLIPS)]
    x, y = features(tool, train_labels, 8501)
    hx, hy = features(tool, held_labels, 8502)
    model = GradientBoostingClassifier(n_estimators=ROUNDS, max_depth=DEPTH, learning_rate=0.1, random_state=85)
    model.fit(x, y)
    print("training accuracy %.3f, held-out accuracy %.3f" % (model.score(x, y), model.score(hx, hy)))
    index, value = tables(model)
    proba = model.predict_proba(hx)
    for i in range(0, len(hx), 37):  # the folded tables answer as the model does
        assert np.allclose(walk(index, value, hx[i]), proba[i], atol=1e-9), i

    with open(os.path.join(outdir, "WorkoutTier2Trees.txt"), "w") as f:
        f.write("# The tier-2 workout classifier's tree ensemble, written by Tools/workout-tier2-train/train.py\n")
        f.write("# from synthetic device motion (for the simulated watch, not real accuracy). One tree a line,\n")
        f.write("# 63 nodes breadth first, each an input index (10000 a leaf, -1 unused) and a threshold or\n")
        f.write("# leaf value; tree t scores class t mod 6.\n")
        f.write("WorkoutTier2Trees 1 %d %d\n" % (ROUNDS * CLASSES, NODES))
        for t in range(ROUNDS * CLASSES):
            f.write(" ".join("%d %r" % (index[t, n], float(value[t, n])) for n in range(NODES)) + "\n")
    with open(os.path.join(outdir, "tier2-heldout.txt"), "w") as f:
        f.write("# Held-out windows of train.py: the 81 ensemble inputs, scikit-learn's six probabilities and\n")
        f.write("# its class, one window a line.\n")
        for c in range(CLASSES):
            rows = np.flatnonzero(hy == c)[:FIXTURE_PER_CLASS]
            for i in rows:
                fields = ["%r" % float(v) for v in hx[i]] + ["%r" % float(p) for p in proba[i]]
                fields.append(str(int(model.classes_[np.argmax(proba[i])])))
                f.write(" ".join(fields) + "\n")


if __name__ == "__main__":
    main()
