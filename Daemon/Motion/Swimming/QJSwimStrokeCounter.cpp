#include "Daemon/Motion/Swimming/QJSwimStrokeCounter.h"

#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"

#include <algorithm>
#include <cmath>

namespace {

using Vec3 = QJSwimStrokeCounter::Vec3;
using Mat3 = std::array<std::array<double, 3>, 3>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kWindowSpan = 6.02;         // s of directions for the plane fit
constexpr double kPeakSpan = 4.02;           // s of peaks per sense
constexpr float kWindowCurvature = 0.30103f; // log10 2
constexpr float kPeakCurvature = 0.477121f;  // log10 3
constexpr float kWindowApart = 0.0349f;
constexpr float kPeakApart = 0.017453f;
constexpr uint32_t kAxisInterval = 100;
constexpr std::size_t kDelayedIndex = 300;
constexpr float kMaThresholds[3] = {0.03f, 0.07f, 0.18f};
constexpr float kAccelThresholds[3] = {0.01f, 0.025f, 0.052f};
// Degrees by acceleration level (rows) and MA level (columns); -1: no peak.
constexpr float kTolerance[4][4] = {
    {-1, -1, -1, -1}, {-1, 120, 120, 120}, {-1, 120, 135, 150}, {-1, 150, 150, 150}};

int levelIndex(float level, const float (&thresholds)[3]) {
    int i = 0;
    while (i < 3 && !(level < thresholds[i]))
        ++i;
    return i;
}

Vec3 sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 scaled(const Vec3& a, float s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
// Divided, not scaled by the reciprocal: the two differ in the last bit.
Vec3 divided(const Vec3& a, float s) {
    return {a[0] / s, a[1] / s, a[2] / s};
}
float dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
float norm(const Vec3& a) {
    return std::sqrt(dot(a, a));
}
float crossZ(const Vec3& a, const Vec3& b) {
    return a[0] * b[1] - a[1] * b[0];
}
Vec3 unit(const Vec3& a) {
    const float n = norm(a);
    return n > 0 ? scaled(a, 1.0f / n) : a;
}
bool apart(const Vec3& u, const Vec3& v, float x) {
    const Vec3 d = sub(u, v);
    return dot(d, d) > x * x;
}

// Eigen decomposition of a symmetric 3 x 3 matrix by cyclic Jacobi rotations: values in a's diagonal,
// vectors in v's columns.
void jacobi(Mat3& a, Mat3& v) {
    v = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (int sweep = 0; sweep < 50; ++sweep) {
        const double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        if (off < 1e-30)
            return;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0)
                    continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t =
                    (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; ++k) { // a = a J
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) { // a = J^T a
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
    }
}

constexpr float kCellScale = 8.0f; // cells 1/8 wide: half a cell is more than kWindowApart
constexpr float kIndexLimit = 1024.0f;

// False for a direction out of +-1024 or not finite. The scaling by a power of two is exact.
bool cellOf(const Vec3& d, std::array<int32_t, 3>& cell) {
    for (int k = 0; k < 3; ++k) {
        if (!(std::fabs(d[std::size_t(k)]) < kIndexLimit))
            return false;
        cell[std::size_t(k)] = int32_t(std::floor(d[std::size_t(k)] * kCellScale));
    }
    return true;
}

// The neighbouring cell along one axis on the side of the half of its cell the coordinate is in.
int32_t nearerNeighbour(float coordinate, int32_t cell) {
    return coordinate * kCellScale - float(cell) >= 0.5f ? cell + 1 : cell - 1;
}

uint16_t bucketOf(int32_t x, int32_t y, int32_t z, uint32_t buckets) {
    const uint32_t h = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (uint32_t(z) * 83492791u);
    return uint16_t(h & (buckets - 1));
}

bool regularLength(float length) {
    return length >= 0x1p-19f && length < 2.0f;
}

// The eight reference directions of each sense, computed once.
const std::array<Vec3, 8>& referenceDirections(int sense) {
    static const auto kTable = [] {
        const double kSense0[8] = {-22.5, -67.5, -112.5, -157.5, 157.5, 112.5, 67.5, 22.5};
        std::array<std::array<Vec3, 8>, 2> table{};
        for (int sn = 0; sn < 2; ++sn)
            for (int k = 0; k < 8; ++k) {
                const double degrees = sn == 0 ? kSense0[k] : -kSense0[k];
                const double r = degrees * kPi / 180.0;
                table[std::size_t(sn)][std::size_t(k)] = {float(std::cos(r)), float(std::sin(r)), 0.0f};
            }
        return table;
    }();
    return kTable[std::size_t(sense)];
}

// The same directions by component, for the sides of all eight in one pass.
struct ReferenceComponents {
    std::array<float, 8> x, y;
};
const ReferenceComponents& referenceComponents(int sense) {
    static const auto kTable = [] {
        std::array<ReferenceComponents, 2> table{};
        for (int sn = 0; sn < 2; ++sn)
            for (std::size_t k = 0; k < 8; ++k) {
                table[std::size_t(sn)].x[k] = referenceDirections(sn)[k][0];
                table[std::size_t(sn)].y[k] = referenceDirections(sn)[k][1];
            }
        return table;
    }();
    return kTable[std::size_t(sense)];
}

} // namespace

void QJSwimStrokeCounter::SummedQueue::push(const VectorSample& s) {
    if (samples.full())
        popFront();
    const Vec3 d = s.direction; // a copy: the sums' stores cannot touch it
    samples.push(s);
    ++pushes;
    for (int k = 0; k < 3; ++k)
        sums[std::size_t(k)] += d[std::size_t(k)];
    const float length = norm(d);
    if (regularLength(length))
        lengthSum += length;
    else
        ++irregularLengths;
}

void QJSwimStrokeCounter::SummedQueue::popFront() {
    if (samples.empty())
        return;
    const Vec3 d = samples[0].direction;
    for (int k = 0; k < 3; ++k)
        sums[std::size_t(k)] -= d[std::size_t(k)];
    const float length = norm(d);
    if (regularLength(length))
        lengthSum -= length;
    else
        --irregularLengths;
    samples.popFront();
}

void QJSwimStrokeCounter::SummedQueue::clear() {
    samples.clear();
    sums = {};
    lengthSum = 0;
    irregularLengths = 0;
}

double QJSwimStrokeCounter::SummedQueue::lengthTotal(bool direct) const {
    if (!direct && irregularLengths == 0)
        return lengthSum;
    double total = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        total += norm(samples[i].direction);
    return total;
}

void QJSwimStrokeCounter::CellIndex::clear() {
    head.fill(-1);
    tail.fill(-1);
    pushed = popped = 0;
    unindexed = 0;
    lastNear = UINT64_MAX;
}

void QJSwimStrokeCounter::CellIndex::push(const Vec3& d) {
    const auto slot = std::size_t(pushed % kQueueLength);
    ++pushed;
    direction[slot] = d;
    next[slot] = -1;
    std::array<int32_t, 3> cell{};
    if (!cellOf(d, cell)) {
        bucket[slot] = kUnindexed;
        ++unindexed;
        return;
    }
    const uint16_t b = bucketOf(cell[0], cell[1], cell[2], kBuckets);
    bucket[slot] = b;
    if (tail[b] < 0)
        head[b] = int16_t(slot);
    else
        next[std::size_t(tail[b])] = int16_t(slot);
    tail[b] = int16_t(slot);
}

void QJSwimStrokeCounter::CellIndex::popOldest() {
    if (popped == pushed)
        return;
    const auto slot = std::size_t(popped % kQueueLength);
    ++popped;
    const uint16_t b = bucket[slot];
    if (b == kUnindexed) {
        --unindexed;
        return;
    }
    // The oldest of the window is the oldest of its bucket.
    head[b] = next[slot];
    if (head[b] < 0)
        tail[b] = -1;
}

bool QJSwimStrokeCounter::CellIndex::apartFromIndexed(const Vec3& d, float x) {
    // Whether any direction is near does not depend on the order they are compared in.
    if (lastNear != UINT64_MAX)
        for (uint64_t k = lastNear; k < lastNear + 3; ++k)
            if (k >= popped && k < pushed && !apart(d, direction[std::size_t(k % kQueueLength)], x)) {
                lastNear = k;
                return false;
            }
    std::array<int32_t, 3> cell{};
    cellOf(d, cell);
    // d * 8 is within [cell, cell + 1/2) or [cell + 1/2, cell + 1) along each axis; a direction of a cell
    // other than these two differs from d by more than 1/2 cell there (1/16, more than x).
    const int32_t xs[2] = {cell[0], nearerNeighbour(d[0], cell[0])};
    const int32_t ys[2] = {cell[1], nearerNeighbour(d[1], cell[1])};
    const int32_t zs[2] = {cell[2], nearerNeighbour(d[2], cell[2])};
    for (int32_t cx : xs)
        for (int32_t cy : ys)
            for (int32_t cz : zs) {
                const uint16_t b = bucketOf(cx, cy, cz, kBuckets);
                for (int16_t i = head[b]; i >= 0; i = next[std::size_t(i)])
                    if (!apart(d, direction[std::size_t(i)], x)) {
                        const uint64_t oldestSlot = popped % kQueueLength;
                        lastNear = popped + (uint64_t(i) + kQueueLength - oldestSlot) % kQueueLength;
                        return false;
                    }
            }
    return true;
}

namespace {
float toleranceRadians(float degrees) {
    return float(degrees * kPi / 180.0);
}

// For x in [-1, 1] the single-precision arc cosine is within 1 ulp (under 5e-7) of acos(x), whose slope is
// at least 1 in magnitude: x more than 1e-5 above cos(t) has an angle below t - 1e-5, x more than 1e-5
// below it one above t + 1e-5, whatever the rounding. Between them the arc cosine decides.
constexpr double kAngleMargin = 1e-5;
} // namespace

QJSwimStrokeCounter::QJSwimStrokeCounter()
    : fWindowLimit(kWindowCurvature), fPeakLimit(kPeakCurvature),
      fAngleLimits{AngleLimit(toleranceRadians(120)), AngleLimit(toleranceRadians(135)),
                   AngleLimit(toleranceRadians(150))} {}

QJSwimStrokeCounter::AngleLimit::AngleLimit(float tolerance)
    : fTolerance(tolerance), fLow(std::cos(double(tolerance)) - kAngleMargin),
      fHigh(std::cos(double(tolerance)) + kAngleMargin), fDirect(!(tolerance > 1e-3f && tolerance < 3.14f)) {}

bool QJSwimStrokeCounter::AngleLimit::belowDirect(float x, float tolerance) {
    float angle = std::fabs(std::acos(x));
    if (std::isnan(angle))
        angle = 0;
    return angle < tolerance;
}

bool QJSwimStrokeCounter::AngleLimit::below(float x) const {
    if (fDirect)
        return belowDirect(x, fTolerance);
    if (!(x >= -1.0f && x <= 1.0f)) // no angle (NaN): counted as 0, below any positive tolerance
        return true;
    if (double(x) > fHigh)
        return true;
    if (double(x) < fLow)
        return false;
    return belowDirect(x, fTolerance);
}

bool QJSwimStrokeCounter::angleBelow(float x, float degrees) const {
    if (!fDirectChecks)
        for (const AngleLimit& limit : fAngleLimits)
            if (limit.tolerance() == toleranceRadians(degrees))
                return limit.below(x);
    return AngleLimit::belowDirect(x, toleranceRadians(degrees));
}

bool QJSwimStrokeCounter::curvatureAbove(const CurvatureLimit& limit, float threshold, const Vec3& p,
                                         const Vec3& q, const Vec3& r) const {
    return fDirectChecks ? curvature(p, q, r) > threshold : limit.exceeded(p, q, r);
}

float QJSwimStrokeCounter::curvature(const Vec3& p, const Vec3& q, const Vec3& r) {
    const double a = norm(sub(p, q)), b = norm(sub(q, r)), c = norm(sub(p, r));
    if (!(std::log10(a) >= -3) || !(std::log10(b) >= -3))
        return 6.0f;
    const double s1 = a + b - c, s2 = a - b + c, s3 = -a + b + c;
    // Rounding can leave a sum of a straight line just below 0: in line as well.
    if (!(std::log10(s1) >= -3) || !(s2 > 0) || !(s3 > 0))
        return -6.0f;
    return float(0.5 * (std::log10(s1) + std::log10(s2) + std::log10(s3) + std::log10(a + b + c)) -
                 std::log10(a) - std::log10(b) - std::log10(c));
}

namespace {

// log10(x) >= -3, as curvature() takes it: the logarithm only within 1e-7 of 10^-3 (or for NaN).
bool atLeastThousandth(double x) {
    if (x >= 1.0000001e-3)
        return true;
    if (x < 0.9999999e-3)
        return false;
    return std::log10(x) >= -3;
}

// The margin, in log10, between the products' decision and the logarithms' sum. The sum of seven
// logarithms of magnitude below 400 taken to within 2 ulp is within 1e-11 of the exact value, and the
// products round by a few ulp (1e-15 in log10): 1e-9 leaves a wide margin.
constexpr double kCurvatureMargin = 1e-9;

} // namespace

QJSwimStrokeCounter::CurvatureLimit::CurvatureLimit(float threshold)
    : fThreshold(threshold),
      // curvature() is float(K) for the double sum K: K > the next float above the threshold gives a float
      // above it, K <= the threshold one at most equal. K is half log10(numerator / denominator^2).
      fBelow(std::pow(10.0, 2 * (double(threshold) - kCurvatureMargin))),
      fAbove(std::pow(10.0, 2 * (double(std::nextafter(threshold, INFINITY)) + kCurvatureMargin))) {}

bool QJSwimStrokeCounter::CurvatureLimit::exceeded(const Vec3& p, const Vec3& q, const Vec3& r) const {
    const double a = norm(sub(p, q)), b = norm(sub(q, r)), c = norm(sub(p, r));
    if (!atLeastThousandth(a) || !atLeastThousandth(b))
        return 6.0f > fThreshold;
    const double s1 = a + b - c, s2 = a - b + c, s3 = -a + b + c;
    if (!atLeastThousandth(s1) || !(s2 > 0) || !(s3 > 0))
        return -6.0f > fThreshold;
    // Here a, b and c are finite floats (an infinite one leaves a sum NaN or not positive), a and b at
    // least 1e-3, c and the sums positive: the products below neither overflow nor underflow.
    const double numerator = s1 * s2 * s3 * (a + b + c);
    const double abc = a * b * c;
    const double denominator = abc * abc;
    if (numerator > fAbove * denominator)
        return true;
    if (numerator < fBelow * denominator)
        return false;
    return curvature(p, q, r) > fThreshold;
}

void QJSwimStrokeCounter::reset() {
    fRaw.clear();
    fWindow.clear();
    fWindowCells.clear();
    fPeaks[0].clear();
    fPeaks[1].clear();
    fProjected.clear();
    fAxis = {};
    fAxisTime = 0;
    fProjection = {};
    fSenseState = 0;
    fCrossings = {};
    fLastStrokeTime = fLastStrokeValue = 0;
    fLastSampleTime = fCurrentTime = 0;
    fAxisCounter = kAxisInterval;
}

bool QJSwimStrokeCounter::feed(const QJSwimFusionInput& sample, double strokeValue, double time,
                               float maLevel, float accelLevel) {
    const double d = sample.timestamp;
    if (d < fLastSampleTime) {
        reset();
        return false;
    }
    fLastSampleTime = d;
    const float x = sample.attitude[0], y = sample.attitude[1], z = sample.attitude[2],
                w = sample.attitude[3];
    fRaw.push({d, sample.wallTime, {2 * w * w + 2 * x * x - 1, 2 * (x * y + w * z), 2 * (x * z - w * y)}});
    if (fRaw.size() < kQueueLength)
        return false;
    ++fFed;
    if (maLevel < kMaThresholds[0])
        ++fLowMA;
    if (accelLevel < kAccelThresholds[0])
        ++fLowAccel;
    updateWindow(d);
    if (++fAxisCounter >= kAxisInterval) {
        computeAxis(d);
        computeProjection();
        fAxisCounter = 0;
    }
    fCurrentTime = time;
    const Vec3& raw = fRaw[kDelayedIndex].direction;
    Vec3 projected{};
    for (int i = 0; i < 3; ++i)
        projected[std::size_t(i)] = fProjection[std::size_t(i)][0] * raw[0] +
                                    fProjection[std::size_t(i)][1] * raw[1] +
                                    fProjection[std::size_t(i)][2] * raw[2];
    fProjected.push({time, 0, projected});

    const float degrees =
        kTolerance[levelIndex(accelLevel, kAccelThresholds)][levelIndex(maLevel, kMaThresholds)];
    const bool peak0 = findPeak(0, time, degrees);
    const bool peak1 = findPeak(1, time, degrees);
    const int32_t state = nextSenseState();
    if (state == 2 && fSenseState != 2)
        fCrossings = {};
    fSenseState = state;

    bool cycle = false;
    if (state == 0 && peak0)
        cycle = crossingCheck(0);
    else if (state == 1 && peak1)
        cycle = crossingCheck(1);
    if (cycle && time - fLastStrokeTime > kMinStrokeInterval) {
        fLastStrokeTime = time;
        fLastStrokeValue = strokeValue;
        return true;
    }
    return false;
}

void QJSwimStrokeCounter::windowPopFront() {
    fWindow.popFront();
    fWindowCells.popOldest();
}

void QJSwimStrokeCounter::updateWindow(double d) {
    while (!fWindow.samples.empty() && d - fWindow.samples[0].time > kWindowSpan)
        windowPopFront();
    const std::size_t n = fRaw.size();
    const Vec3& p = fRaw[n - 1].direction;
    if (!fWindow.samples.empty()) {
        if (curvatureAbove(fWindowLimit, kWindowCurvature, p, fRaw[n - 2].direction, fRaw[n - 3].direction))
            return;
        std::array<int32_t, 3> cell{};
        if (fDirectChecks || fWindowCells.unindexed > 0 || !cellOf(p, cell)) {
            for (std::size_t i = 0; i < fWindow.samples.size(); ++i)
                if (!apart(p, fWindow.samples[i].direction, kWindowApart))
                    return;
        } else if (!fWindowCells.apartFromIndexed(p, kWindowApart)) {
            return;
        }
        if (fWindow.samples.full())
            windowPopFront();
    }
    fWindow.push(fRaw[n - 1]);
    fWindowCells.push(p);
}

void QJSwimStrokeCounter::computeAxis(double d) {
    fAxisTime = d;
    const std::size_t n = fWindow.samples.size();
    if (n <= 3) {
        fAxis = {0, 0, 1};
        return;
    }
    const Vec3 mean = divided(fWindow.sums, float(n));
    // The upper half in locals, each summed in window order as before; the product is commutative, so
    // the lower half equals it bit for bit.
    double sxx = 0, sxy = 0, sxz = 0, syy = 0, syz = 0, szz = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 v = sub(fWindow.samples[i].direction, mean);
        const double x = v[0], y = v[1], z = v[2];
        sxx += x * x;
        sxy += x * y;
        sxz += x * z;
        syy += y * y;
        syz += y * z;
        szz += z * z;
    }
    Mat3 scatter{{{sxx, sxy, sxz}, {sxy, syy, syz}, {sxz, syz, szz}}};
    if (fDirectChecks) { // every element, as the fit states it
        scatter = {};
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3 v = sub(fWindow.samples[i].direction, mean);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    scatter[std::size_t(r)][std::size_t(c)] += double(v[std::size_t(r)]) * v[std::size_t(c)];
        }
    }
    Mat3 vectors;
    jacobi(scatter, vectors);
    // The weakest direction; ties go to the second, then the third, then the first.
    int best = 1;
    for (int i : {2, 0})
        if (std::fabs(scatter[std::size_t(i)][std::size_t(i)]) <
            std::fabs(scatter[std::size_t(best)][std::size_t(best)]))
            best = i;
    Vec3 axis{float(vectors[0][std::size_t(best)]), float(vectors[1][std::size_t(best)]),
              float(vectors[2][std::size_t(best)])};
    if (!(dot(axis, fAxis) > 0))
        axis = scaled(axis, -1.0f);
    fAxis = axis;
}

void QJSwimStrokeCounter::computeProjection() {
    const Vec3& a = fAxis;
    double p[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p[r][c] = (r == c ? 1.0 : 0.0) - double(a[std::size_t(r)]) * a[std::size_t(c)];
    double k[3] = {a[1], -double(a[0]), 0.0}; // a x (0, 0, 1)
    const double kn = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
    double theta = std::atan2(kn, double(a[2]));
    if (kn == 0) {
        k[0] = k[1] = 0;
        k[2] = 1;
        theta = 0;
    } else {
        for (double& e : k)
            e /= kn;
    }
    const double c = std::cos(theta), s = std::sin(theta), t = 1 - c;
    const double rot[3][3] = {{c + k[0] * k[0] * t, k[0] * k[1] * t - k[2] * s, k[0] * k[2] * t + k[1] * s},
                              {k[1] * k[0] * t + k[2] * s, c + k[1] * k[1] * t, k[1] * k[2] * t - k[0] * s},
                              {k[2] * k[0] * t - k[1] * s, k[2] * k[1] * t + k[0] * s, c + k[2] * k[2] * t}};
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) {
            double sum = 0;
            for (int i = 0; i < 3; ++i)
                sum += rot[r][i] * p[i][col];
            fProjection[std::size_t(r)][std::size_t(col)] = float(sum);
        }
}

float QJSwimStrokeCounter::peakScale(int sense) const {
    const SummedQueue& peaks = fPeaks[std::size_t(sense)];
    if (peaks.samples.size() <= 2)
        return 1.0f;
    return float(peaks.lengthTotal(fDirectChecks) / double(peaks.samples.size()));
}

bool QJSwimStrokeCounter::findPeak(int sense, double t, float degrees) {
    if (fProjected.size() < 3)
        return false;
    SummedQueue& peaks = fPeaks[std::size_t(sense)];
    while (!peaks.samples.empty() && t - peaks.samples[0].time > kPeakSpan)
        peaks.popFront();
    if (degrees < 0)
        return false;
    const float scale = peakScale(sense);
    const float divisor = scale > 0 ? scale : 1.0f;
    const Vec3& newest = fProjected[2].direction;
    const Vec3 a = divided(newest, divisor), b = divided(fProjected[1].direction, divisor),
               c = divided(fProjected[0].direction, divisor);
    ++fPeakChecks;
    if (curvatureAbove(fPeakLimit, kPeakCurvature, a, b, c)) {
        ++fCurvatureRefusals;
        return false;
    }
    const float turning = crossZ(fProjected[1].direction, newest);
    if (sense == 1 ? !(turning > 0) : turning > 0)
        return false;
    if (!peaks.samples.empty()) {
        const VectorSample& last = peaks.samples[peaks.samples.size() - 1];
        const float count = float(std::max<std::size_t>(peaks.samples.size(), 100));
        const float z = crossZ(newest, last.direction);
        const bool wrongWay = sense == 0 ? z < 0 : !(z < 0);
        // The angle is pure: taken only where the other two conditions hold.
        if (t - last.time < 3.0 && wrongWay) {
            const Vec3 m = divided(peaks.sums, count);
            if (angleBelow(dot(unit(sub(newest, m)), unit(sub(last.direction, m))), degrees))
                return false;
        }
        if (!apart(a, divided(last.direction, divisor), kPeakApart))
            return false;
    }
    peaks.push(fProjected[2]);
    return true;
}

int32_t QJSwimStrokeCounter::nextSenseState() const {
    const std::size_t c0 = fPeaks[0].samples.size(), c1 = fPeaks[1].samples.size();
    const int32_t s = fSenseState;
    if (s == 1 && c1 > 135)
        return 1;
    if (s == 0 && c0 > 135)
        return 0;
    if (c0 < 30 && c1 < 30)
        return 2;
    if (s == 1 && c0 >= 30 && c0 > c1 + 40)
        return 0;
    if (s == 0 && c1 >= 30 && c1 > c0 + 40)
        return 1;
    if (s == 2)
        return c0 >= c1 ? 0 : 1;
    return s;
}

bool QJSwimStrokeCounter::crossingCheck(int sense) {
    const auto& peaks = fPeaks[std::size_t(sense)].samples;
    if (peaks.size() <= 1)
        return false;
    const VectorSample& newest = peaks[peaks.size() - 1];
    const VectorSample& previous = peaks[peaks.size() - 2];
    if (newest.time - previous.time >= 0.2)
        return false;
    const SummedQueue& queue = fPeaks[std::size_t(sense)];
    const std::array<Vec3, 8>& references = referenceDirections(sense);
    CrossingSides& cached = fCrossingSides[std::size_t(sense)];
    Vec3 p;
    std::array<float, 8> previousSides;
    if (!fDirectChecks && cached.peak == queue.pushes - 2) {
        p = cached.unit;
        previousSides = cached.sides;
    } else {
        p = unit(previous.direction);
        for (int i = 0; i < 8; ++i)
            previousSides[std::size_t(i)] = crossZ(p, references[std::size_t(i)]);
    }
    const Vec3 n = unit(newest.direction);
    cached.peak = queue.pushes - 1;
    cached.unit = n;
    auto& counters = fCrossings[std::size_t(sense)];
    bool complete = false;
    // The sides first, with no branch; the angles only where the sides changed (most references see no
    // change).
    // In locals, so that no store can be taken to change the references or the previous sides.
    std::array<float, 8> sides;
    if (fDirectChecks) {
        for (std::size_t i = 0; i < 8; ++i)
            sides[i] = crossZ(n, references[i]);
    } else {
        const ReferenceComponents components = referenceComponents(sense);
        const float n0 = n[0], n1 = n[1];
        for (std::size_t i = 0; i < 8; ++i) // crossZ(n, reference i), by component
            sides[i] = n0 * components.y[i] - n1 * components.x[i];
    }
    cached.sides = sides;
    std::array<int32_t, 8> crossedAt{};
    if (sense == 0)
        for (std::size_t i = 0; i < 8; ++i)
            crossedAt[i] = int32_t(previousSides[i] < 0) & int32_t(sides[i] > 0);
    else
        for (std::size_t i = 0; i < 8; ++i)
            crossedAt[i] = int32_t(previousSides[i] > 0) & int32_t(sides[i] < 0);
    uint32_t crossedMask = 0;
    for (std::size_t i = 0; i < 8; ++i)
        crossedMask |= uint32_t(crossedAt[i]) << i;
    for (int i = 0; crossedMask != 0 && i < 8; ++i) {
        if (!(crossedMask >> i & 1u))
            continue;
        const Vec3& r = references[std::size_t(i)];
        const float y1 = sides[std::size_t(i)], y2 = previousSides[std::size_t(i)];
        if (std::fabs(std::atan2(y1, dot(n, r))) < 0.7854f &&
            std::fabs(std::atan2(y2, dot(p, r))) < 0.7854f) {
            if (counters[std::size_t(i)] >= 1)
                complete = true;
            ++counters[std::size_t(i)];
        }
    }
    const int nonZero =
        int(std::count_if(counters.begin(), counters.end(), [](int32_t c) { return c != 0; }));
    if (complete)
        for (int32_t& c : counters)
            if (c != 0)
                --c;
    fCrossings[std::size_t(1 - sense)].fill(nonZero > 2 ? 1 : 0);
    return complete;
}

std::array<float, 3> QJSwimStrokeCounter::getStatistics() const {
    auto pct = [](uint64_t part, uint64_t whole) {
        return whole ? float(100.0 * double(part) / double(whole)) : 0.0f;
    };
    return {pct(fLowMA, fFed), pct(fLowAccel, fFed), pct(fCurvatureRefusals, fPeakChecks)};
}

bool QJSwimStrokeCounter::feed(const QJSwimFusionInput& delayed, double wallTime, double timestamp,
                               float leverArmRatio, float quality, double) {
    return feed(delayed, wallTime, timestamp, leverArmRatio, quality);
}

QJSwimStrokeCounterInterface::Statistics QJSwimStrokeCounter::statistics() const {
    const std::array<float, 3> s = getStatistics();
    return {s[0], s[1], s[2]};
}

void QJSwimStrokeCounter::clearStatistics() {
    fFed = fLowMA = fLowAccel = fPeakChecks = fCurvatureRefusals = 0;
}
