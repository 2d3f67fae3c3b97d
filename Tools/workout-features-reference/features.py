#!/usr/bin/python3
"""An independent reference of the tier-2 workout feature extractor (standard library only).

  features.py OUTDIR           writes OUTDIR/features-<case>.txt for every case below
  features.py --check FIXDIR   exit 0 when the files in FIXDIR are what this script writes now

It computes the 97-slot record of the first completed window (the 512th sample) from the extractor's own
formulas, in double precision, with its own 256-point DFT, its own sorting and a closed-form
eigendecomposition for the principal horizontal axes. Slots 21 to 27 come from the spectral model, whose
seven values are the project's own (docs/WorkoutTier2.md): they are computed here from that definition.
The spectra of the record are checked as well: each file ends with the 128 bins of the Tx, Bx and Ax
spectra.

The inputs are synthetic and defined here and, identically, in the C++ test
(QJWorkoutClassifierFeaturesTests.cpp, "ReferenceCases"): every value is computed in double precision
and then rounded to single precision, which is what the extractor receives.
"""
import math
import os
import struct
import sys

SAMPLES = 512
WINDOW = 256
BINS = 128
MAX_START = 1.1754943508222875e-38
MIN_START = 3.4028234663852886e38
GUARD = 1.1920928955078125e-06
BIN_HZ = 0.1953125
DEGREES = 57.29578
GRAVITY = 9.81
RAW_PERIOD = 0.01

LOW_PASS = ([0.29289323, 0.58578646, 0.29289323], [1.0, 0.0, 0.17157288], 2)
BAND_PASS = ([0.28702867, 0.0, -0.57405734, 0.0, 0.28702867],
             [1.0, -1.9832739, 1.1716709, -0.35959446, 0.17167097], 4)


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


# ---- the cases ----

def sinusoid(amplitude, frequency, phase, t):
    return amplitude * math.sin(2 * math.pi * frequency * t + phase)


def sinusoids(s):
    t = s * 0.01
    return [
        [sinusoid(0.30, 2.0, 0.1, t), sinusoid(0.20, 1.3, 0.7, t),
         sinusoid(0.25, 2.0, 1.9, t) + sinusoid(0.05, 3.7, 0.0, t)],
        [sinusoid(1.2, 0.8, 0.3, t), sinusoid(0.9, 2.0, 1.1, t), sinusoid(0.6, 4.1, 2.0, t)],
        [sinusoid(0.2, 0.5, 0.0, t), sinusoid(0.1, 2.0, 0.4, t), -0.97 + sinusoid(0.01, 2.0, 0.0, t)],
        [sinusoid(0.3, 2.0, 0.5, t), sinusoid(0.15, 1.1, 0.2, t), sinusoid(0.2, 2.0, 1.0, t)],
        [sinusoid(0.8, 1.7, 0.0, t), sinusoid(0.5, 2.0, 0.9, t), sinusoid(0.4, 0.6, 0.3, t)],
        [0.9 * math.cos(2 * math.pi * 0.3 * t), sinusoid(0.4, 0.3, 0.0, t), sinusoid(0.2, 0.9, 0.0, t)],
    ]


def still(s):
    return [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, -1.0],
            [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]


class XorShift32:
    def __init__(self, seed):
        self.x = seed

    def uniform(self):
        """In [-1, 1), exact in single precision."""
        x = self.x
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.x = x
        return (x >> 8) / 16777216.0 * 2.0 - 1.0


NOISE_OFFSETS = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, -0.98],
                 [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.8, 0.0, 0.0]]
NOISE_AMPLITUDES = [0.2, 1.0, 0.1, 0.2, 1.0, 0.3]


def noise_case():
    rng = XorShift32(85)

    def sample(s):
        return [[NOISE_OFFSETS[i][a] + NOISE_AMPLITUDES[i] * rng.uniform() for a in range(3)]
                for i in range(6)]
    return sample


def inputs_of(case):
    make = {'sinusoids': sinusoids, 'still': still, 'noise': noise_case()}[case]
    return [[[f32(v) for v in vector] for vector in make(s)] for s in range(SAMPLES)]


# ---- shared measures ----

class IirFilter:
    """The difference equation normalised by a0; while fewer than `order` outputs exist the input
    passes through."""

    def __init__(self, params):
        # The coefficients are single-precision values: near the unit circle their rounding shows.
        b, a, self.order = params
        self.b, self.a = [f32(c) for c in b], [f32(c) for c in a]
        self.inputs = []
        self.outputs = []

    def filter(self, x):
        self.inputs.append(x)
        if len(self.outputs) < self.order:
            self.outputs.append(x)
            return x
        y = sum(self.b[i] * self.inputs[-1 - i] for i in range(self.order + 1))
        y -= sum(self.a[i] * self.outputs[-i] for i in range(1, self.order + 1))
        y /= self.a[0]
        self.outputs.append(y)
        return y


COS = [math.cos(2 * math.pi * k / WINDOW) for k in range(WINDOW)]
SIN = [math.sin(2 * math.pi * k / WINDOW) for k in range(WINDOW)]


def spectrum(x):
    """Bin 0 is 0; bin k is sqrt(|X_k|^2 / 256). A bin below 1e-7 of the series' own size lies under the
    resolution of single-precision samples (the filters' warm-up leaves such ripples on a constant
    input, which the extractor's float arithmetic does not see) and reads 0."""
    out = [0.0]
    floor = 1e-7 * math.sqrt(sum(v * v for v in x))
    for k in range(1, BINS):
        re = im = 0.0
        for i, v in enumerate(x):
            j = (k * i) % WINDOW
            re += v * COS[j]
            im -= v * SIN[j]
        magnitude = math.sqrt((re * re + im * im) / WINDOW)
        out.append(magnitude if magnitude > floor else 0.0)
    return out


def autocorrelation(x):
    n = len(x)
    return [sum(x[i] * x[i + k] for i in range(n - k)) for k in range(n)]


def differences(x):
    d = [x[i] - x[i - 1] for i in range(1, len(x))]
    return d + [d[-1]]


def vector_spectrum(sx, sy, sz):
    return [math.sqrt(a * a + b * b + c * c) for a, b, c in zip(sx, sy, sz)]


def largest(s):
    value, bin_ = 0.0, -1
    for k, v in enumerate(s):
        if v > value:
            value, bin_ = v, k
    return value, bin_


def peak(s, ratio, minimum):
    value, bin_ = largest(s)
    mean = sum(s) * 0.0078125
    r = value / mean if mean != 0 else 0.0
    return (value, bin_) if value > minimum and r > ratio else (0.0, -1)


BAND = range(2, 52)


def band(s):
    total = sum(s[k] for k in BAND)
    top, bin_ = 0.0, -1
    for k in BAND:
        if s[k] > top:
            top, bin_ = s[k], k
    return total, top, (bin_ * BIN_HZ if bin_ >= 0 else 0.0)


def guarded(numerator, denominator, otherwise=0.0):
    return numerator / denominator if abs(denominator) > GUARD else otherwise


# The spectral model's cadence band: bins 3 to 22 inclusive (0.59 Hz and 4.3 Hz, rounded to a bin).
CADENCE = range(int(0.59 / BIN_HZ + 0.5), int(4.3 / BIN_HZ + 0.5) + 1)


def spectral_model(rx, ry, rz, tx, ty, tz):
    """Slots 21 to 27 from the rotation-rate (B) and total-acceleration (T) spectra: the total's peak
    frequency in the cadence band, its band sum, its count of local peaks above twice the band mean, its
    band share, the rotation's band sum and peak frequency, and the total's peak-to-mean ratio."""
    t = vector_spectrum(tx, ty, tz)
    r = vector_spectrum(rx, ry, rz)
    t_band = sum(t[k] for k in CADENCE)
    r_band = sum(r[k] for k in CADENCE)
    t_peak, t_bin = largest([t[k] if k in CADENCE else 0.0 for k in range(BINS)])
    _, r_bin = largest([r[k] if k in CADENCE else 0.0 for k in range(BINS)])
    t_mean = t_band / len(CADENCE)
    peaks = sum(1 for k in CADENCE if 1 <= k < BINS - 1 and t[k] > t[k - 1] and t[k] >= t[k + 1]
                and t[k] > 2.0 * t_mean)
    return [t_bin * BIN_HZ if t_bin >= 0 else 0.0, t_band, float(peaks), guarded(t_band, sum(t)), r_band,
            r_bin * BIN_HZ if r_bin >= 0 else 0.0, guarded(t_peak, t_mean)]


def percentile(values, p):
    return sorted(values)[(p * (len(values) - 1)) // 100]


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def mean_absolute_deviation(values):
    m = sorted(values)[len(values) // 2]
    return sum(abs(m - x) for x in values) / len(values)


def moments(x):
    n = len(x)
    mean = sum(x) / n
    return [sum((v - mean) ** k for v in x) / n for k in (2, 3, 4)]


def skewness(x):
    m2, m3, _ = moments(x)
    return m3 / (m2 * math.sqrt(m2)) if m2 > 0 else 0.0


def excess_kurtosis(x):
    m2, _, m4 = moments(x)
    return m4 / (m2 * m2) - 3 if m2 > 0 else 0.0


def crossings(x, level):
    return sum(1 for i in range(1, len(x))
               if (x[i - 1] > level and x[i] <= level) or (x[i - 1] <= level and x[i] > level))


def correlation(a, b, w=None):
    """Pearson (weighted when w is given); 0 when either variance is not positive."""
    if w is None:
        w = [1.0] * len(a)
    pairs = [(x, y, v) for x, y, v in zip(a, b, w) if v > 0]
    total = sum(v for _, _, v in pairs)
    if len(a) < 2 or total == 0:
        return 0.0
    ma = sum(v * x for x, _, v in pairs) / total
    mb = sum(v * y for _, y, v in pairs) / total
    va = sum(v * (x - ma) ** 2 for x, _, v in pairs)
    vb = sum(v * (y - mb) ** 2 for _, y, v in pairs)
    if va * vb <= 0:
        return 0.0
    return sum(v * (x - ma) * (y - mb) for x, y, v in pairs) / math.sqrt(va * vb)


def spread(values):
    top, bottom = MAX_START, MIN_START
    for v in values:
        top = max(top, v)
        bottom = min(bottom, v)
    return top - bottom


def principal_axes(points):
    """The unit eigenvectors of the centred 2x2 scatter, the larger eigenvalue magnitude first."""
    if not points:
        return (1.0, 0.0), (0.0, 1.0)
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    a = sum((p[0] - mx) ** 2 for p in points)
    b = sum((p[0] - mx) * (p[1] - my) for p in points)
    c = sum((p[1] - my) ** 2 for p in points)
    if b == 0:
        return ((1.0, 0.0), (0.0, 1.0)) if abs(a) >= abs(c) else ((0.0, 1.0), (1.0, 0.0))
    half = math.hypot((a - c) / 2, b)
    big = (a + c) / 2 + half
    vector = (b, big - a)
    norm = math.hypot(*vector)
    u = (vector[0] / norm, vector[1] / norm)
    return u, (-u[1], u[0])


def displacement(a, v0, positions=None):
    if positions is not None:
        positions[:] = [0.0]
    if len(a) < 2:
        return MAX_START - MIN_START
    p, v = 0.0, v0
    top, bottom = MAX_START, MIN_START
    for i in range(1, len(a)):
        nv = v + 0.5 * RAW_PERIOD * GRAVITY * (a[i - 1] + a[i])
        p += 0.5 * RAW_PERIOD * (v + nv)
        top, bottom = max(top, p), min(bottom, p)
        if positions is not None:
            positions.append(p)
        v = nv
    return top - bottom


# ---- the record ----

def record(samples):
    filters = [IirFilter(LOW_PASS) for _ in range(18)]
    windows = [[] for _ in range(6)]
    for s, vectors in enumerate(samples):
        filtered = [[filters[i * 3 + a].filter(vectors[i][a]) for a in range(3)] for i in range(6)]
        if s % 2 == 1:
            for i in range(6):
                windows[i].append(filtered[i])
    raw = [[vectors[i] for vectors in samples] for i in range(4)]
    A, B, C, D, E, F = windows
    n = WINDOW
    f = [float('nan')] * 97

    col = lambda w, axis: [v[axis] for v in w]
    Ax, Ay, Az = (col(A, k) for k in range(3))
    Bx, By, Bz = (col(B, k) for k in range(3))
    Cx, Cy, Cz = (col(C, k) for k in range(3))
    Tx, Ty, Tz = ([a + c for a, c in zip(col(A, k), col(C, k))] for k in range(3))
    spec = {name: spectrum(series) for name, series in
            (('Tx', Tx), ('Ty', Ty), ('Tz', Tz), ('Bx', Bx), ('By', By), ('Bz', Bz),
             ('Ax', Ax), ('Ay', Ay), ('Az', Az), ('Cx', Cx), ('Cy', Cy), ('Cz', Cz))}
    d = {name: differences(series) for name, series in
         (('Cx', Cx), ('Ax', Ax), ('Ay', Ay), ('Az', Az), ('Bx', Bx), ('By', By), ('Bz', Bz))}
    ds = {name: spectrum(series) for name, series in d.items()}
    vT = vector_spectrum(spec['Tx'], spec['Ty'], spec['Tz'])
    vA = vector_spectrum(spec['Ax'], spec['Ay'], spec['Az'])
    vC = vector_spectrum(spec['Cx'], spec['Cy'], spec['Cz'])
    vB = vector_spectrum(spec['Bx'], spec['By'], spec['Bz'])
    normB = [math.sqrt(x * x + y * y + z * z) for x, y, z in zip(Bx, By, Bz)]

    # Stage 1.
    f[0] = correlation([abs(x) for x in Ax], [abs(y) for y in By], normB)
    f[1] = correlation([abs(x) for x in Ax], [abs(y) for y in By])
    f[2] = spread(Cz)
    f[3] = min([MIN_START] + Bx)
    f[4] = max([MAX_START] + By)
    f[5] = math.sqrt(sum(x * x for x in Bx) / n)
    f[6] = sum(Bx) / n
    value, bin_ = largest(vT)
    f[7], f[8], f[9] = value, bin_ * BIN_HZ, sum(vT) * 0.0078125
    f[28] = crossings(d['Bx'], percentile(d['Bx'], 50))
    f[29] = crossings(d['By'], 0.0)
    f[30] = largest(ds['Cx'])[0]
    f[31] = excess_kurtosis(d['Cx'])
    f[32] = max(largest(ds[k])[0] for k in ('Ax', 'Ay', 'Az'))
    f[33] = peak(ds['Ay'], 2, 0.25)[0]
    f[34] = peak(ds['By'], 6, 2)[1]
    f[35] = peak(ds['Bz'], 6, 1)[1]
    f[36] = largest(vC)[1]
    f[37] = sum(spec['Cx'][k] + spec['Cy'][k] + spec['Cz'][k] for k in range(2, 22))
    f[38] = peak(spec['Bz'], 2, 0.25)[1]
    f[39] = peak(spec['Cx'], 2, 0.25)[1]
    f[40] = peak(spec['Cy'], 2, 0.5)[1]
    f[41] = excess_kurtosis(Bz)
    f[42] = spread(Cy)
    f[43] = spread(Bz)
    f[44] = percentile(Bz, 90)
    f[45] = percentile(Cz, 90)
    f[46] = percentile(Bz, 10)
    f[47] = skewness(Ax)
    f[48] = math.sqrt(moments(Bz)[0])
    f[50], f[49] = largest(spec['Ax'])
    f[51] = peak(spec['Ax'], 2, 0.25)[0]
    f[52] = peak(spec['Ay'], 4, 1)[1]
    f[53] = peak(spec['Ay'], 6, 1)[1]
    f[54] = peak(spec['By'], 2, 0.25)[1]
    f[55] = largest(spec['Bz'])[1]
    f[56] = largest(vA)[1]
    f[57] = peak(vA, 4, 2)[1]
    f[58] = peak(vA, 4, 1)[0]
    f[59] = peak(vA, 6, 1)[0]
    f[60] = peak(vB, 2, 0.25)[1]
    f[61] = peak(vB, 2, 0.5)[1]
    f[62] = largest(spec['By'])[1]
    f[63] = largest(ds['Cx'])[1]
    f[64] = sum(largest(ds[k])[0] for k in ('Ax', 'Ay', 'Az'))
    f[65] = sum(largest(ds[k])[0] for k in ('Bx', 'By', 'Bz'))
    f[66] = mean_absolute_deviation(Ay)
    f[67] = min([MIN_START] + Cx)
    f[68] = percentile(Cz, 50)
    f[69] = sum(x * x + y * y + z * z for x, y, z in zip(Bx, By, Bz))
    f[70] = peak(spec['Ax'], 6, 1)[1]
    f[71] = f[43]
    f[72] = f[2]
    f[73] = min([MIN_START] + Ax)
    f[74] = largest(spec['Ay'])[1]
    f[75] = peak(spec['By'], 6, 2)[1]
    f[76] = peak(spec['Bz'], 6, 2)[1]
    variances = [moments(series)[0] for series in (Ax, Ay, Az)]
    best, axis = MAX_START, 2
    for i, v in enumerate(variances):
        if v > best:
            best, axis = v, i
    f[77] = axis
    named = spec[('Ax', 'Ay', 'Az')[axis]]
    f[78] = largest(named)[1]
    f[79] = peak(named, 4, 2)[1]
    f[80] = peak(vB, 6, 2)[1]
    f[81] = largest(spec['Cx'])[1]
    f[82] = correlation(Ax, Ay)
    f[83] = correlation(Ax, Bz)
    f[84] = vB[0] + vB[1]
    f[85] = sum(vB[2:15])
    f[86] = guarded(f[84], sum(vB[46:128]), -1.0)
    squares = [sum(x * x for x in series) for series in (Cx, Cy, Cz)]
    f[87] = guarded(squares[2], sum(squares))
    cx_rms = math.sqrt(squares[0] / n)
    f[88] = max([MAX_START] + [abs(x) for x in Cx]) / cx_rms if abs(squares[0]) > GUARD else 0.0

    # Stage 2: orientation (an Fz just outside [-1, 1] after filtering counts as level) and band ratios.
    acAx, acAy, acAz = (spectrum(autocorrelation(s)) for s in (Ax, Ay, Az))
    sumA = [a + b + c for a, b, c in zip(acAx, acAy, acAz)]
    unwrap = lambda delta: delta - 360 if delta > 180 else (delta + 360 if delta < -180 else delta)
    previous_pitch = pitch_acc = pitch_sum = previous_yaw = yaw_acc = 0.0
    pitches, yaws, level = [], [], 0
    for x, y, z in F:
        pitch = math.asin(max(-1.0, min(1.0, z))) * DEGREES
        pitch_acc += unwrap(pitch - previous_pitch)
        previous_pitch = pitch
        pitches.append(pitch_acc)
        pitch_sum += pitch
        if abs(pitch) < 60:
            yaw = math.atan2(y, x) * DEGREES
            yaw_acc += unwrap(yaw - previous_yaw)
            previous_yaw = yaw
            yaws.append(yaw_acc)
            level += 1
    f[10] = spread(yaws) if level else -1.0
    f[11] = spread(pitches)
    f[12] = pitch_sum / len(F)
    f[13] = 1 - level / len(F)
    bandAx = band(acAx)
    bandSumA = band(sumA)
    f[14] = bandAx[2]
    u, w = principal_axes([(v[0], v[1]) for v in D])
    p1 = [u[0] * v[0] + u[1] * v[1] for v in E]
    p2 = [w[0] * v[0] + w[1] * v[1] for v in E]
    acP1, acP2, acEz, acDz = (spectrum(autocorrelation(s)) for s in (p1, p2, col(E, 2), col(D, 2)))
    sumE = [a + b + c for a, b, c in zip(acP1, acP2, acEz)]
    bandP2, bandDz, bandSumE = band(acP2), band(acDz), band(sumE)
    f[15] = guarded(bandSumA[0], bandSumE[0])
    f[16] = guarded(bandAx[0], bandP2[0])
    f[17] = guarded(bandP2[1], bandP2[0])
    f[18] = guarded(bandP2[1], bandSumE[0])
    f[19] = guarded(bandP2[2], f[14])
    f[20] = guarded(bandDz[0], bandSumA[0])

    # Stage 3: displacement ranges along the principal horizontal axes of R4 and vertically.
    R4 = raw[3]
    u, w = principal_axes([(v[0], v[1]) for v in R4])
    projections = [[], [], []]
    band_pass = [IirFilter(BAND_PASS) for _ in range(3)]
    for v in R4:
        for k, x in enumerate((u[0] * v[0] + u[1] * v[1], w[0] * v[0] + w[1] * v[1], v[2])):
            projections[k].append(band_pass[k].filter(x))
    for k in range(3):
        f[89 + k] = displacement(projections[k], 0.0)

    # Stage 4: periodicity (a constant axis contributes nothing) and the cycles' trajectory.
    total = [0.0] * SAMPLES
    for r in raw[:3]:
        for axis in range(3):
            values = [v[axis] for v in r]
            mean = f32(sum(values) * 0.001953125)
            centred = [v - mean for v in values]
            lags = autocorrelation(centred)
            if lags[0] == 0:
                continue
            for k in range(SAMPLES):
                total[k] += lags[k] / lags[0]
    best, best_lag = MAX_START, 0
    for lag in range(25, 511):
        if total[lag] > total[lag - 1] and total[lag] >= total[lag + 1] and total[lag] > best:
            best, best_lag = total[lag], lag
    f[95] = best / 9
    f[96] = best_lag / 100
    f[92] = f[93] = f[94] = -1.0
    if best_lag and best / 9 > 0.1:
        L = best_lag
        cycles = SAMPLES // L
        means = [sum(v[axis] for v in R4[:cycles * L]) / (cycles * L) for axis in range(3)]
        lengths, widths, heights = [], [], []
        for c in range(cycles):
            rings = [[], [], []]
            z_range = 0.0
            for axis in range(3):
                values = [R4[c * L + i][axis] - means[axis] for i in range(L)]
                displacement(values, 0.0, rings[axis])
                r = displacement(values, -rings[axis][-1] / (RAW_PERIOD * (L - 1)), rings[axis])
                if axis == 2:
                    z_range = r
            xs, ys = rings[0], rings[1]
            best_width, best_length = MIN_START, 0.0
            theta = 0.0
            while theta < f32(math.pi):
                cs, sn = math.cos(theta), math.sin(theta)
                width = spread([x * sn + y * cs for x, y in zip(xs, ys)])
                length = spread([x * cs - y * sn for x, y in zip(xs, ys)])
                if width < best_width:
                    best_width, best_length = width, length
                theta = f32(theta + f32(0.05235988))
            lengths.append(best_length)
            widths.append(best_width)
            heights.append(z_range)
        f[92], f[93], f[94] = median(lengths), median(widths), median(heights)
    f[21:28] = spectral_model(spec['Bx'], spec['By'], spec['Bz'], spec['Tx'], spec['Ty'], spec['Tz'])
    return f, spec


CASES = ('sinusoids', 'still', 'noise')


def text(case):
    f, spec = record(inputs_of(case))
    lines = ['# Tier-2 workout features of the "%s" case at its 512th sample, from' % case,
             '# Tools/workout-features-reference/features.py (slot value; nan: not compared).']
    lines += ['%d %r' % (slot, float(v)) for slot, v in enumerate(f)]
    for name in ('Tx', 'Bx', 'Ax'):
        lines.append('spectrum %s %s' % (name, ' '.join(repr(v) for v in spec[name])))
    return '\n'.join(lines) + '\n'


def main(argv):
    if len(argv) == 3 and argv[1] == '--check':
        stale = [c for c in CASES
                 if open(os.path.join(argv[2], 'features-%s.txt' % c)).read() != text(c)]
        for c in stale:
            print('features-%s.txt differs from what features.py writes' % c)
        return 1 if stale else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for c in CASES:
        with open(os.path.join(argv[1], 'features-%s.txt' % c), 'w') as out:
            out.write(text(c))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
