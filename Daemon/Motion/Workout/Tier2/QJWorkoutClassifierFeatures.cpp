/*
 * Turns six streams of three-axis samples into a record of motion features, slots 0 to 96. Each
 * sample is kept raw for four of the streams and low-passed for all six; every second filtered
 * sample enters the windows, and a full window with 128 new entries starts a computation. Four
 * stages then run in a fixed order over shared work buffers, since the second reads series the
 * first left behind and later stages reuse its arrays. The spectral model comes last and reads the
 * spectra stored by the first stage. The free functions supply the peak tests, moments, principal
 * axes and double integration that the stages combine.
 */
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"

#include "Daemon/Motion/Utilities/QJCommonNumerics.h"
#include "Juniper/Math/JXMatrix.h"
#include "Juniper/Math/JXStatistics.h"
#include "Juniper/Math/QJFft.h"
#include "Juniper/Spectra/JXFFTProcessor.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

constexpr float kMaxStart = 1.1754944e-38f; // running maxima start at the smallest positive normal float
// Running minima start at the largest finite float, so the first ordinary value replaces it.
constexpr float kMinStart = 3.4028235e38f;
// A denominator no larger than this in magnitude is treated as zero by the guarded ratios.
constexpr float kGuard = 1.1920929e-6f;
constexpr float kGravity = 9.81f;
// Seconds between raw samples (100 Hz); the filtered windows keep every second one, hence the 50
// passed to the frequency helpers.
constexpr float kRawPeriod = 0.01f;
constexpr float kDegrees = 57.29578f;
constexpr float kPi = 3.14159265f;

// Second-order Butterworth low-pass at a quarter of the input rate, and the displacement band-pass.
constexpr JXIirFilterParams kAxisLowPass = {
    {0.29289323f, 0.58578646f, 0.29289323f, 0, 0}, {1, 0, 0.17157288f, 0, 0}, 2};
// The numerator sums to zero (0.287 - 0.574 + 0.287), so a constant offset such as gravity is
// rejected before the double integration, where it would grow with the square of time.
constexpr JXIirFilterParams kDisplacementBandPass = {{0.28702867f, 0, -0.57405734f, 0, 0.28702867f},
                                                     {1, -1.9832739f, 1.1716709f, -0.35959446f, 0.17167097f},
                                                     4};

const float kBinResolution = JXFFTProcessor::binResolution(50, 128); // 0.1953125 Hz

// The index pack only repeats the constructor call, giving one filter per index; all share the
// same coefficients but each has its own state.
template <std::size_t... I> std::array<JXIirFilter, sizeof...(I)> makeFilters(std::index_sequence<I...>) {
    return {((void)I, JXIirFilter(&kAxisLowPass))...};
}

using Series = JXQueue<float, 256>;
using Spectrum = std::array<float, 128>;

// The maximum starts just above zero, so a series that stays below zero is measured from about 0:
// values from -5 to -3 give 5. With nothing added, range() is about -3.4e38.
struct Range {
    float max = kMaxStart;
    float min = kMinStart;
    void add(float v) {
        if (v > max)
            max = v;
        if (v < min)
            min = v;
    }
    float range() const { return max - min; }
};

// A bin of -1 with value 0 means that no bin qualified; many features store that -1 as it is.
struct Largest {
    float value = 0;
    int32_t bin = -1;
};

// Reads exactly 128 bins. The comparison is strict, so the lowest bin wins among equal ones, and a
// spectrum without a positive value keeps bin -1.
Largest largestBin(const float* s) {
    Largest best;
    for (int32_t k = 0; k < 128; ++k)
        if (s[k] > best.value) {
            best.value = s[k];
            best.bin = k;
        }
    return best;
}

// Accepts the largest bin only when it exceeds both the minimum and ratio times the mean bin;
// otherwise the result is value 0, bin -1. With 127 bins of 1 and one of 9 the mean is 136 / 128 =
// 1.0625 and the ratio 8.47, which passes a test of ratio 6 and minimum 2.
Largest peakTest(const float* s, float ratio, float minimum) {
    const Largest best = largestBin(s);
    float sum = 0;
    for (int32_t k = 0; k < 128; ++k)
        sum += s[k];
    const float mean = sum * 0.0078125f;
    // An all-zero spectrum has mean 0; the ratio is then set to 0 instead of dividing.
    const float r = mean != 0 ? best.value / mean : 0.0f;
    if (best.value > minimum && r > ratio)
        return best;
    return {};
}

struct Band {
    float sum = 0;
    float peak = 0;
    float frequency = 0;
};

// Sum, largest value and its frequency over the bins from 0.25 Hz up to 10 Hz. In bins of
// 0.1953125 Hz these limits lie at 1.28 and 51.2, so rounding up and leaving out the end gives
// bins 2 to 51. The frequency is 0 when no bin is positive.
Band bandMeasure(const float* s) {
    static const int32_t lo = JXFFTProcessor::idxCeil(JXFFTProcessor::freqToIdx(50, 128, 0.25f));
    static const int32_t hi = JXFFTProcessor::idxCeil(JXFFTProcessor::freqToIdx(50, 128, 10.0f));
    Band band;
    int32_t bin = -1;
    for (int32_t k = lo; k < hi; ++k) {
        band.sum += s[k];
        if (s[k] > band.peak) {
            band.peak = s[k];
            bin = k;
        }
    }
    band.frequency = bin >= 0 ? float(bin) * kBinResolution : 0.0f;
    return band;
}

// A denominator that is not a number also fails the comparison, so it too yields the fallback
// value.
float guardedRatio(float numerator, float denominator, float otherwise = 0.0f) {
    return std::fabs(denominator) > kGuard ? numerator / denominator : otherwise;
}

void spectrum(const QJFft& fft, const Series& series, float* out) {
    QJFft::magnitudeSpectrum(fft, out, series);
}

void fill(Series& series, const float* values, std::size_t n) {
    series.clear();
    for (std::size_t i = 0; i < n; ++i)
        series.push(values[i]);
}

// r[k] = sum of x[i] x[i + k], unnormalised, then its spectrum.
void autocorrelationSpectrum(const QJFft& fft, const Series& x, Series& scratch, float* lagsIn,
                             float* lagsOut, float* out) {
    // The series is first copied to a flat array, as the autocorrelation works on plain pointers.
    // Both lag arrays and the scratch series are overwritten by each call, so callers can pass the
    // same ones repeatedly but must not keep anything in them.
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i)
        lagsIn[i] = x[i];
    QJCommonAutocorrelation(lagsIn, lagsOut, n, false);
    fill(scratch, lagsOut, n);
    spectrum(fft, scratch, out);
}

// The last difference is repeated so that the result is as long as the input: 1, 4, 6 gives 3, 2,
// 2. The first stage relies on this when it indexes differences by sample number. A single value
// gives an empty result.
void differences(const Series& x, Series& out) {
    out.clear();
    const std::size_t n = x.size();
    for (std::size_t i = 1; i < n; ++i)
        out.push(x[i] - x[i - 1]);
    if (n > 1)
        out.push(x[n - 1] - x[n - 2]);
}

void vectorSpectrum(const float* x, const float* y, const float* z, float* out) {
    for (std::size_t k = 0; k < 128; ++k)
        out[k] = std::sqrt(x[k] * x[k] + y[k] * y[k] + z[k] * z[k]);
}

// The empty flag separates a series without samples from a constant one, whose moments are zero
// too.
struct Moments {
    float m2 = 0;
    float m3 = 0;
    float m4 = 0;
    bool empty = true;
};

// Population moments, divided by n. Two passes are needed because the deviations are taken from
// the finished mean.
Moments centralMoments(const Series& x) {
    Moments m;
    const std::size_t n = x.size();
    if (n == 0)
        return m;
    m.empty = false;
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += x[i];
    const float mean = sum / float(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float d = x[i] - mean;
        m.m2 += d * d;
        m.m3 += d * d * d;
        m.m4 += d * d * d * d;
    }
    m.m2 /= float(n);
    m.m3 /= float(n);
    m.m4 /= float(n);
    return m;
}

// Third moment over the second to the power 1.5. The values 0, 0, 3 have mean 1, m2 = 2 and m3 =
// 2, giving 0.707. A constant or empty series gives 0 instead of dividing by zero.
float skewness(const Series& x) {
    const Moments m = centralMoments(x);
    return !m.empty && m.m2 > 0 ? m.m3 / (m.m2 * std::sqrt(m.m2)) : 0.0f;
}

// Subtracting 3 puts a normal distribution at 0. An even alternation of -1 and 1 has m2 = m4 = 1
// and gives -2.
float excessKurtosis(const Series& x) {
    const Moments m = centralMoments(x);
    return !m.empty && m.m2 > 0 ? m.m4 / (m.m2 * m.m2) - 3.0f : 0.0f;
}

// A value equal to the level counts as below it. At level 0 the values 1, 0, 1 therefore make two
// crossings, and -1, 0, -1 make none.
int32_t levelCrossings(const Series& x, float level) {
    int32_t count = 0;
    for (std::size_t i = 1; i < x.size(); ++i)
        if ((x[i - 1] > level && x[i] <= level) || (x[i - 1] <= level && x[i] > level))
            ++count;
    return count;
}

// Takes its own copy because sorting reorders the values. An even count gives the mean of the two
// middle ones.
float median(std::vector<float> values) {
    if (values.empty())
        return 0.0f;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

// The eigenvectors of the centred horizontal scatter of a window (cyclic Jacobi with thresholded
// rotations); the axis of the larger eigenvalue magnitude first.
template <typename Queue>
std::pair<JXVector<float, 2>, JXVector<float, 2>> principalHorizontalAxes(const Queue& q) {
    // The rotations accumulate in this matrix, so its columns end as the eigenvectors.
    JXMatrix<float, 2, 2> v = JXMatrix<float, 2, 2>::identity();
    const std::size_t n = q.size();
    if (n == 0)
        return {JXVector<float, 2>(1.0f, 0.0f), JXVector<float, 2>(0.0f, 1.0f)};
    float mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += q[i][0];
        my += q[i][1];
    }
    mx /= float(n);
    my /= float(n);
    // The scatter is not divided by n: scaling the matrix changes neither its eigenvectors nor the
    // order of its eigenvalues.
    float a00 = 0, a01 = 0, a11 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float dx = q[i][0] - mx, dy = q[i][1] - my;
        a00 += dx * dx;
        a01 += dx * dy;
        a11 += dy * dy;
    }
    // d holds the working eigenvalues, b their values at the start of the sweep and z the change
    // made during it. Rebuilding d from b and z after each sweep limits the build-up of rounding.
    float d[2] = {a00, a11}, b[2] = {a00, a11}, z[2] = {0, 0};
    // With one off-diagonal element, a single rotation sets it to zero and the next sweep leaves
    // the loop. If it is not a number, no rotation happens and the coordinate axes are returned
    // after ten sweeps.
    for (int sweep = 1; sweep <= 10; ++sweep) {
        if (a01 == 0)
            break;
        const float threshold = sweep < 4 ? 0.2f * std::fabs(a01) / 4.0f : 0.0f;
        const float g = 100.0f * std::fabs(a01);
        if (sweep > 4 && std::fabs(d[0]) + g == std::fabs(d[0]) && std::fabs(d[1]) + g == std::fabs(d[1])) {
            a01 = 0;
        } else if (std::fabs(a01) > threshold) {
            float h = d[1] - d[0];
            float t;
            // When the diagonal difference dwarfs the off-diagonal element, theta squared could
            // overflow, so the tangent is taken directly as a01 / h.
            if (std::fabs(h) + g == std::fabs(h)) {
                t = a01 / h;
            } else {
                // Picks the smaller of the two possible rotations, so the tangent stays within -1
                // to 1. For a00 = a11 = 2 and a01 = 1, theta is 0 and t is 1; the eigenvalues
                // become 1 and 3, and the first returned axis is (0.707, 0.707).
                const float theta = 0.5f * h / a01;
                t = 1.0f / (std::fabs(theta) + std::sqrt(1.0f + theta * theta));
                if (theta < 0)
                    t = -t;
            }
            const float c = 1.0f / std::sqrt(1.0f + t * t);
            const float s = t * c;
            const float tau = s / (1.0f + c);
            h = t * a01;
            z[0] -= h;
            z[1] += h;
            d[0] -= h;
            d[1] += h;
            a01 = 0;
            for (std::size_t j = 0; j < 2; ++j) {
                // Both old entries are read before either is written, since each new entry depends
                // on both.
                const float gj = v(j, 0), hj = v(j, 1);
                v(j, 0) = gj - s * (hj + gj * tau);
                v(j, 1) = hj + s * (gj - hj * tau);
            }
        }
        for (int i = 0; i < 2; ++i) {
            b[i] += z[i];
            d[i] = b[i];
            z[i] = 0;
        }
    }
    // On equal magnitudes the first column stays first. The sign of an axis is arbitrary, so it
    // must not be used as a direction.
    const std::size_t first = std::fabs(d[1]) > std::fabs(d[0]) ? 1 : 0;
    const std::size_t second = 1 - first;
    return {JXVector<float, 2>(v(0, first), v(1, first)), JXVector<float, 2>(v(0, second), v(1, second))};
}

// Double integration of an acceleration series (g) at 100 Hz; the range of the positions, which go into
// out when given (its first element the starting position 0).
float displacementRange(const float* a, std::size_t n, float v0, JXQueue<float, 512>* out) {
    // The path always starts with the position 0, so out ends with n entries: the start and one
    // for each of the n - 1 steps.
    if (out) {
        out->clear();
        out->push(0.0f);
    }
    // Too few samples for a step give the same value as an empty range, about -3.4e38, not 0.
    if (n < 2)
        return kMaxStart - kMinStart;
    float p = 0, v = v0;
    Range r;
    for (std::size_t i = 1; i < n; ++i) {
        // Trapezoid rule on the acceleration, converted from g to metres per second squared. Two
        // samples of 1 g from rest give 0.5 * 0.01 * 9.81 * 2 = 0.0981 m/s.
        const float next = v + 0.5f * kRawPeriod * kGravity * (a[i - 1] + a[i]);
        // The position step averages the velocities at both ends, so v may only advance after this
        // line. In the example above the position becomes 0.00049 m.
        p = p + 0.5f * kRawPeriod * (v + next);
        r.add(p);
        if (out)
            out->push(p);
        v = next;
    }
    return r.range();
}

} // namespace

// Welford's method: each product pairs the deviation from the old mean with that from the new one,
// so the mean has to be updated between the two. The covariance is kept divided by n, not by n -
// 1.
void QJRunningCorrelation::update(float a, float b) {
    ++countA;
    const float da = a - meanA;
    meanA += da / float(countA);
    m2A += da * (a - meanA);
    ++countB;
    const float db = b - meanB;
    meanB += db / float(countB);
    m2B += db * (b - meanB);
    ++jointCount;
    const float dja = a - jointMeanA;
    jointMeanA += dja / float(jointCount);
    jointMeanB += (b - jointMeanB) / float(jointCount);
    covariance += (dja * (b - jointMeanB) - covariance) / float(jointCount);
}

float QJRunningCorrelation::correlation() const {
    const float va = countA < 2 ? 0.0f : m2A / float(countA - 1);
    const float vb = countB < 2 ? 0.0f : m2B / float(countB - 1);
    // A constant stream, or fewer than two pairs, has no correlation and answers 0.
    if (va * vb <= 0)
        return 0.0f;
    // Rescales from n to n - 1 to match the variances. For the pairs (1, 2) and (3, 6) the stored
    // 2 becomes 4, the variances are 2 and 8, and the correlation is 4 / sqrt(16) = 1.
    const float cov = jointCount < 2 ? 0.0f : covariance * float(jointCount) / float(jointCount - 1);
    return cov / std::sqrt(va * vb);
}

void QJWeightedRunningStats::update(float x, float w) {
    // The count rises even for a weight that is zero, negative or not a number; such a value
    // leaves the mean and the sum of squares alone.
    ++count;
    if (!(w > 0))
        return;
    const float c = (x - mean) * w / (weightSum + w);
    // Uses the mean and weight sum from before this value, so it has to precede the two lines
    // below. With unit weights, 1 then 3 gives 1 * 2 * 1 = 2.
    m2 += weightSum * (x - mean) * c;
    mean += c;
    weightSum += w;
}

// The co-moment counts its pairs from the first positive weight on (the variances count every value).
void QJWeightedRunningCorrelation::update(float x, float y, float w) {
    a.update(x, w);
    b.update(y, w);
    if (!(w > 0)) {
        if (joint.weightSum > 0)
            ++joint.count;
        return;
    }
    if (!(joint.weightSum > 0)) {
        // The first positive weight sets up the joint record directly, because the update below
        // would divide by a weight sum of 0.
        joint = {w * x, w * y, 0.0f, 1, w};
        return;
    }
    const float W = joint.weightSum;
    // The weighted means are the stored sums over the old weight W, so the co-moment is updated
    // before the sums take in the new pair.
    joint.coMoment += W * w / (W + w) * (x - joint.weightedSumA / W) * (y - joint.weightedSumB / W);
    joint.weightedSumA += w * x;
    joint.weightedSumB += w * y;
    ++joint.count;
    joint.weightSum += w;
}

float QJWeightedRunningCorrelation::correlation() const {
    // Weighted variance with the n / (n - 1) correction taken from the number of values, not from
    // their weights. The covariance below is corrected by its own count, which can be smaller.
    auto variance = [](const QJWeightedRunningStats& s) {
        return s.count < 2 || s.weightSum == 0 ? 0.0f
                                               : float(s.count) / float(s.count - 1) * (s.m2 / s.weightSum);
    };
    const float va = variance(a), vb = variance(b);
    if (va * vb <= 0)
        return 0.0f;
    const float m = float(joint.count);
    const float cov =
        joint.count < 2 || joint.weightSum == 0 ? 0.0f : m / (m - 1) * (joint.coMoment / joint.weightSum);
    return cov / std::sqrt(va * vb);
}

// Values over the cadence band of wrist workouts (0.59 to 4.3 Hz): where the total acceleration peaks and
// how much of it lies there, how many distinct peaks the band holds, and how much the wrist turns there.
void QJWorkoutSpectralModel::evaluate(float* results, const QJWorkoutSpectralModel&, const float* rx,
                                      const float* ry, const float* rz, const float* tx, const float* ty,
                                      const float* tz) {
    // In bins of 0.1953125 Hz, 0.59 Hz lies at 3.02 and 4.3 Hz at 22.02, which round to 3 and 22.
    // Both ends belong to the band here, so it has hi - lo + 1 = 20 bins.
    static const int32_t lo = int32_t(std::lround(JXFFTProcessor::freqToIdx(50, 128, 0.59f)));
    static const int32_t hi = int32_t(std::lround(JXFFTProcessor::freqToIdx(50, 128, 4.3f)));
    float t[128], r[128];
    vectorSpectrum(tx, ty, tz, t);
    vectorSpectrum(rx, ry, rz, r);
    float tBand = 0, tAll = 0, rBand = 0, tPeak = 0, rPeak = 0;
    int32_t tBin = -1, rBin = -1;
    for (int32_t k = 0; k < 128; ++k) {
        tAll += t[k];
        if (k < lo || k > hi)
            continue;
        tBand += t[k];
        rBand += r[k];
        if (t[k] > tPeak) {
            tPeak = t[k];
            tBin = k;
        }
        if (r[k] > rPeak) {
            rPeak = r[k];
            rBin = k;
        }
    }
    const float tMean = tBand / float(hi - lo + 1);
    int32_t peaks = 0;
    // The limits keep both neighbours inside the spectrum. Comparing strictly with the lower
    // neighbour only makes a flat top of two equal bins count once, and a peak must also exceed
    // twice the band's mean.
    for (int32_t k = std::max(lo, 1); k <= hi && k < 127; ++k)
        if (t[k] > t[k - 1] && t[k] >= t[k + 1] && t[k] > 2.0f * tMean)
            ++peaks;
    results[0] = tBin >= 0 ? float(tBin) * kBinResolution : 0.0f;
    results[1] = tBand;
    results[2] = float(peaks);
    results[3] = guardedRatio(tBand, tAll);
    results[4] = rBand;
    results[5] = rBin >= 0 ? float(rBin) * kBinResolution : 0.0f;
    results[6] = guardedRatio(tPeak, tMean);
}

// Eighteen filters: six input streams of three axes each, found at stream * 3 + axis.
QJWorkoutClassifierFeatures::QJWorkoutClassifierFeatures()
    : fFilters(makeFilters(std::make_index_sequence<18>())) {
    resetFilters();
}

// Clears the filter memories only; the windows and the sample counters keep their contents.
void QJWorkoutClassifierFeatures::resetFilters() {
    for (JXIirFilter& f : fFilters)
        f.reset();
}

// Returns true when this sample completed a window and the features were recomputed. The first
// four inputs are also kept unfiltered at the full rate for the third and fourth stages.
bool QJWorkoutClassifierFeatures::update(const Vector& in1, const Vector& in2, const Vector& in3,
                                         const Vector& in4, const Vector& in5, const Vector& in6) {
    fRaw[0].push(in1);
    fRaw[1].push(in2);
    fRaw[2].push(in3);
    fRaw[3].push(in4);
    const Vector* inputs[6] = {&in1, &in2, &in3, &in4, &in5, &in6};
    Vector filtered[6];
    // Every sample goes through the filters, including those dropped below: the low-pass has to
    // precede the halving of the rate, or higher frequencies would fold into the kept band.
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t axis = 0; axis < 3; ++axis)
            filtered[i][axis] = fFilters[i * 3 + axis].filter((*inputs[i])[axis]);
    ++fSampleCount;
    if (fSampleCount % 2)
        return false;
    for (std::size_t i = 0; i < 6; ++i)
        fWindows[i].push(filtered[i]);
    const uint32_t k = fWindowCount++;
    // The count runs on past 127 until the first window is full. After that it restarts at each
    // computation, so a new record follows every 128 kept samples, or 256 raw ones (2.56 s). The
    // windows are not cleared.
    if (k >= 127 && fWindows[0].full()) {
        computeFeatures();
        fWindowCount = 0;
        return true;
    }
    return false;
}

void QJWorkoutClassifierFeatures::computeFeatures() {
    // The order matters: the second stage needs the series filled by the first and then overwrites
    // four of them, while the third and fourth reuse the second's lag arrays.
    stage1();
    stage2();
    stage3();
    stage4();
    float spectral[QJWorkoutSpectralModel::kResults];
    QJWorkoutSpectralModel::evaluate(spectral, fSpectralModel, fSpectra[3].data(), fSpectra[4].data(),
                                     fSpectra[5].data(), fSpectra[0].data(), fSpectra[1].data(),
                                     fSpectra[2].data());
    // Fills the gap from slot 21 on, between the second stage's features and the first stage's
    // slots starting at 28.
    for (std::size_t i = 0; i < QJWorkoutSpectralModel::kResults; ++i)
        fFeatures[21 + i] = spectral[i];
}

void QJWorkoutClassifierFeatures::stage1() {
    const QJFft fft;
    float* f = fFeatures.data();
    const Window& A = fWindows[0];
    const Window& B = fWindows[1];
    const Window& C = fWindows[2];
    const std::size_t n = A.size();
    auto& s = fWork.series;
    // These positions index both the work series and the stored spectra; the second stage repeats
    // some of them, so the order must stay in step there. The T series are the sums of the first
    // and third streams.
    enum { Tx, Ty, Tz, Bx, By, Bz, Ax, Ay, Az, Cx, Cy, Cz };
    // The previous computation left projections in some of these series.
    for (Series& x : s)
        x.clear();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t axis = 0; axis < 3; ++axis) {
            s[Tx + axis].push(A[i][axis] + C[i][axis]);
            s[Bx + axis].push(B[i][axis]);
            s[Ax + axis].push(A[i][axis]);
            s[Cx + axis].push(C[i][axis]);
        }
    auto& d = fWork.diffs;
    enum { dCx, dAx, dAy, dAz, dBx, dBy, dBz };
    // Listed in the order of the enumeration above, which then indexes the differences and their
    // spectra.
    const int sources[7] = {Cx, Ax, Ay, Az, Bx, By, Bz};
    for (std::size_t i = 0; i < 7; ++i)
        differences(s[std::size_t(sources[i])], d[i]);

    QJRunningCorrelation absAxBy, axAy, axBz;
    QJWeightedRunningCorrelation weighted;
    Range rangeCz, rangeCy, rangeBz;
    float minBx = kMinStart, maxBy = kMaxStart, minCx = kMinStart, minAx = kMinStart, maxAbsCx = kMaxStart;
    float sumBx = 0, sumBx2 = 0, sumB2 = 0, sumCx2 = 0, sumCy2 = 0, sumCz2 = 0;
    QJWeightedRunningStats welford[4]; // Ax, Ay, Az, Bz with unit weights: Welford's mean and M2
    std::vector<float> listAy, listBz, listCz, listDBx;
    listAy.reserve(n);
    listBz.reserve(n);
    listCz.reserve(n);
    listDBx.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float ax = A[i][0], ay = A[i][1], az = A[i][2];
        const float bx = B[i][0], by = B[i][1], bz = B[i][2];
        const float cx = C[i][0], cy = C[i][1], cz = C[i][2];
        absAxBy.update(std::fabs(ax), std::fabs(by));
        axAy.update(ax, ay);
        axBz.update(ax, bz);
        // Pairs are weighted by the length of the second stream's vector, so samples with a large
        // one dominate the correlation.
        weighted.update(std::fabs(ax), std::fabs(by), std::sqrt(bx * bx + by * by + bz * bz));
        rangeCz.add(cz);
        rangeCy.add(cy);
        rangeBz.add(bz);
        minBx = std::min(minBx, bx);
        if (by > maxBy)
            maxBy = by;
        minCx = std::min(minCx, cx);
        minAx = std::min(minAx, ax);
        if (std::fabs(cx) > maxAbsCx)
            maxAbsCx = std::fabs(cx);
        sumBx += bx;
        sumBx2 += bx * bx;
        sumB2 += bx * bx + by * by + bz * bz;
        sumCx2 += cx * cx;
        sumCy2 += cy * cy;
        sumCz2 += cz * cz;
        welford[0].update(ax, 1.0f);
        welford[1].update(ay, 1.0f);
        welford[2].update(az, 1.0f);
        welford[3].update(bz, 1.0f);
        listAy.push_back(ay);
        listBz.push_back(bz);
        listCz.push_back(cz);
        listDBx.push_back(d[dBx][i]);
    }
    const float fn = float(n);

    for (std::size_t i = 0; i < kStoredSpectra; ++i)
        spectrum(fft, s[i], fSpectra[i].data());
    auto& ds = fWork.diffSpectra;
    for (std::size_t i = 0; i < 7; ++i)
        spectrum(fft, d[i], ds[i].data());
    Spectrum vT, vA, vC, vB;
    vectorSpectrum(fSpectra[Tx].data(), fSpectra[Ty].data(), fSpectra[Tz].data(), vT.data());
    vectorSpectrum(fSpectra[Ax].data(), fSpectra[Ay].data(), fSpectra[Az].data(), vA.data());
    vectorSpectrum(fSpectra[Cx].data(), fSpectra[Cy].data(), fSpectra[Cz].data(), vC.data());
    vectorSpectrum(fSpectra[Bx].data(), fSpectra[By].data(), fSpectra[Bz].data(), vB.data());
    auto spec = [&](int i) { return fSpectra[std::size_t(i)].data(); };

    // The slot numbers are a contract: the regression reads slots 0 to 2 and the ensemble picks
    // its inputs by slot, so a value cannot move without its readers changing too.
    f[0] = weighted.correlation();
    f[1] = absAxBy.correlation();
    f[2] = rangeCz.range();
    f[3] = minBx;
    f[4] = maxBy;
    f[5] = n > 0 ? std::sqrt(sumBx2 / fn) : 0.0f;
    f[6] = n > 0 ? sumBx / fn : 0.0f;
    const Largest t = largestBin(vT.data());
    f[7] = t.value;
    // A spectrum with no positive bin has bin -1 and so gives -0.1953125 here, where the spectral
    // model answers 0.
    f[8] = float(t.bin) * kBinResolution;
    float sumT = 0;
    for (float v : vT)
        sumT += v;
    f[9] = sumT * 0.0078125f;

    // Crossings of the median rather than of zero, so a steady drift in the signal does not hide
    // its oscillation.
    f[28] = float(levelCrossings(d[dBx], QJCommonPercentile(listDBx, 50)));
    f[29] = float(levelCrossings(d[dBy], 0.0f));
    const Largest dcx = largestBin(ds[dCx].data());
    f[30] = dcx.value;
    f[31] = excessKurtosis(d[dCx]);
    const Largest dax = largestBin(ds[dAx].data()), day = largestBin(ds[dAy].data()),
                  daz = largestBin(ds[dAz].data());
    f[32] = std::max({dax.value, day.value, daz.value});
    // The peak tests from here on differ in ratio and minimum; a failed one stores 0 when the
    // value is kept and -1 when the bin is.
    f[33] = peakTest(ds[dAy].data(), 2, 0.25f).value;
    f[34] = float(peakTest(ds[dBy].data(), 6, 2).bin);
    f[35] = float(peakTest(ds[dBz].data(), 6, 1).bin);
    f[36] = float(largestBin(vC.data()).bin);
    {
        // The conversion truncates and the end is left out: 0.4 Hz at 2.05 and 4.3 Hz at 22.02
        // give bins 2 to 21.
        const int32_t lo = int32_t(JXFFTProcessor::freqToIdx(50, 128, 0.4f));
        const int32_t hi = int32_t(JXFFTProcessor::freqToIdx(50, 128, 4.3f));
        float sum = 0;
        for (int32_t k = lo; k < hi; ++k)
            sum += spec(Cx)[k] + spec(Cy)[k] + spec(Cz)[k];
        f[37] = sum;
    }
    f[38] = float(peakTest(spec(Bz), 2, 0.25f).bin);
    f[39] = float(peakTest(spec(Cx), 2, 0.25f).bin);
    f[40] = float(peakTest(spec(Cy), 2, 0.5f).bin);
    f[41] = excessKurtosis(s[Bz]);
    f[42] = rangeCy.range();
    f[43] = rangeBz.range();
    f[44] = QJCommonPercentile(listBz, 90);
    f[45] = QJCommonPercentile(listCz, 90);
    f[46] = QJCommonPercentile(listBz, 10);
    f[47] = skewness(s[Ax]);
    f[48] = n < 2 ? 0.0f : std::sqrt(welford[3].m2 / fn);
    const Largest ax = largestBin(spec(Ax));
    f[49] = float(ax.bin);
    f[50] = ax.value;
    f[51] = peakTest(spec(Ax), 2, 0.25f).value;
    f[52] = float(peakTest(spec(Ay), 4, 1).bin);
    f[53] = float(peakTest(spec(Ay), 6, 1).bin);
    f[54] = float(peakTest(spec(By), 2, 0.25f).bin);
    f[55] = float(largestBin(spec(Bz)).bin);
    f[56] = float(largestBin(vA.data()).bin);
    f[57] = float(peakTest(vA.data(), 4, 2).bin);
    f[58] = peakTest(vA.data(), 4, 1).value;
    f[59] = peakTest(vA.data(), 6, 1).value;
    f[60] = float(peakTest(vB.data(), 2, 0.25f).bin);
    f[61] = float(peakTest(vB.data(), 2, 0.5f).bin);
    f[62] = float(largestBin(spec(By)).bin);
    f[63] = float(dcx.bin);
    f[64] = dax.value + day.value + daz.value;
    f[65] = largestBin(ds[dBx].data()).value + largestBin(ds[dBy].data()).value +
            largestBin(ds[dBz].data()).value;
    f[66] = QJCommonMeanAbsoluteDeviation(listAy, false);
    f[67] = minCx;
    f[68] = QJCommonPercentile(listCz, 50);
    f[69] = sumB2;
    f[70] = float(peakTest(spec(Ax), 6, 1).bin);
    // Slots 71 and 72 repeat 43 and 2, so those have to be filled first.
    f[71] = f[43];
    f[72] = f[2];
    f[73] = minAx;
    f[74] = float(largestBin(spec(Ay)).bin);
    f[75] = float(peakTest(spec(By), 6, 2).bin);
    f[76] = float(peakTest(spec(Bz), 6, 2).bin);
    {
        // From the smallest positive start, so three zero variances leave the last axis standing.
        float best = kMaxStart;
        int32_t axis = 2;
        for (int32_t i = 0; i < 3; ++i) {
            const float variance = n < 2 ? 0.0f : welford[i].m2 / fn;
            if (variance > best) {
                best = variance;
                axis = i;
            }
        }
        // The axis of largest variance also selects which of the first stream's spectra feed the
        // next two features.
        f[77] = float(axis);
        f[78] = float(largestBin(spec(Ax + axis)).bin);
        f[79] = float(peakTest(spec(Ax + axis), 4, 2).bin);
    }
    f[80] = float(peakTest(vB.data(), 6, 2).bin);
    f[81] = float(largestBin(spec(Cx)).bin);
    f[82] = axAy.correlation();
    f[83] = axBz.correlation();
    // Bins 0 and 1 lie below 0.4 Hz; the low sum covers bins 2 to 14 (0.39 to 2.73 Hz) and the
    // high one starts at bin 46 (8.98 Hz).
    f[84] = vB[0] + vB[1];
    float low = 0, high = 0;
    for (std::size_t k = 2; k <= 14; ++k)
        low += vB[k];
    for (std::size_t k = 46; k < 128; ++k)
        high += vB[k];
    f[85] = low;
    // A ratio of two sums of magnitudes cannot be negative, so -1 marks a window with almost
    // nothing in the high bins.
    f[86] = guardedRatio(f[84], high, -1.0f);
    f[87] = guardedRatio(sumCz2, sumCx2 + sumCy2 + sumCz2);
    // Crest factor: the largest magnitude over the root mean square. An even alternation of 3 and
    // -3 gives 1, and isolated spikes raise it.
    f[88] = n > 0 && std::fabs(sumCx2) > kGuard ? maxAbsCx / std::sqrt(sumCx2 / fn) : 0.0f;
}

void QJWorkoutClassifierFeatures::stage2() {
    const QJFft fft;
    float* f = fFeatures.data();
    auto& s = fWork.series;
    // The same positions as in the first stage, whose series are still intact at this point.
    enum { Ax = 6, Ay = 7, Az = 8 };
    float* in = fWork.lagsIn.data();
    float* out = fWork.lagsOut.data();
    Spectrum acAx, acAy, acAz, sumA;
    autocorrelationSpectrum(fft, s[Ax], fWork.scratch, in, out, acAx.data());
    autocorrelationSpectrum(fft, s[Ay], fWork.scratch, in, out, acAy.data());
    autocorrelationSpectrum(fft, s[Az], fWork.scratch, in, out, acAz.data());
    for (std::size_t k = 0; k < kBins; ++k)
        sumA[k] = acAx[k] + acAy[k] + acAz[k];

    const Window& F = fWindows[5];
    // The previous angles start at 0, so the first step carries each accumulated angle to the
    // first measured one.
    float prevPitch = 0, pitchAcc = 0, pitchSum = 0, prevYaw = 0, yawAcc = 0;
    Range pitchRange, yawRange;
    uint32_t level = 0;
    // Takes the short way round: from 170 to -170 degrees the difference is -340, which becomes
    // 20. One correction is enough, as two angles within 180 degrees of zero differ by at most
    // 360.
    auto unwrap = [](float delta) {
        if (delta > 180.0f)
            return delta - 360.0f;
        if (delta < -180.0f)
            return delta + 360.0f;
        return delta;
    };
    for (std::size_t i = 0; i < F.size(); ++i) {
        // The filter's overshoot can carry a unit vector's z just past 1: the pitch is that of the
        // nearest unit vector, not a not-a-number that would spoil the window's accumulated pitch.
        const float pitch = std::asin(std::clamp(F[i][2], -1.0f, 1.0f)) * kDegrees;
        pitchAcc += unwrap(pitch - prevPitch);
        prevPitch = pitch;
        pitchRange.add(pitchAcc);
        pitchSum += pitch;
        // Near the vertical the horizontal part is too short for a dependable yaw. Such samples
        // are skipped, and the next level one is compared with the last yaw that was used.
        if (std::fabs(pitch) < 60.0f) {
            const float yaw = std::atan2(F[i][1], F[i][0]) * kDegrees;
            yawAcc += unwrap(yaw - prevYaw);
            prevYaw = yaw;
            yawRange.add(yawAcc);
            ++level;
        }
    }
    const float nF = float(F.size());
    // A range of yaw is not negative, so -1 marks a window without a single level sample.
    f[10] = level > 0 ? yawRange.range() : -1.0f;
    f[11] = pitchRange.range();
    f[12] = F.size() > 0 ? pitchSum / nF : 0.0f;
    // The share of steep samples: 64 level ones out of 256 give 0.75.
    f[13] = F.size() > 0 ? 1.0f - float(level) / nF : 0.0f;

    const Band bandAx = bandMeasure(acAx.data());
    const Band bandSumA = bandMeasure(sumA.data());
    f[14] = bandAx.frequency;

    const Window& D = fWindows[3];
    const Window& E = fWindows[4];
    // The axes come from the fourth stream's horizontal scatter, but it is the fifth stream that
    // is projected on them below.
    const auto axes = principalHorizontalAxes(D);
    const JXVector<float, 2>& u = axes.first;
    const JXVector<float, 2>& w = axes.second;
    // Tx .. Bx have had their spectra stored: their series hold the projections now.
    Series& p1 = fWork.series[0];
    Series& p2 = fWork.series[1];
    Series& ez = fWork.series[2];
    Series& dz = fWork.series[3];
    p1.clear();
    p2.clear();
    ez.clear();
    dz.clear();
    for (std::size_t i = 0; i < E.size(); ++i) {
        p1.push(u[0] * E[i][0] + u[1] * E[i][1]);
        p2.push(w[0] * E[i][0] + w[1] * E[i][1]);
        ez.push(E[i][2]);
        dz.push(D[i][2]);
    }
    Spectrum acP1, acP2, acEz, acDz, sumE;
    autocorrelationSpectrum(fft, p1, fWork.scratch, in, out, acP1.data());
    autocorrelationSpectrum(fft, p2, fWork.scratch, in, out, acP2.data());
    autocorrelationSpectrum(fft, ez, fWork.scratch, in, out, acEz.data());
    autocorrelationSpectrum(fft, dz, fWork.scratch, in, out, acDz.data());
    for (std::size_t k = 0; k < kBins; ++k)
        sumE[k] = acP1[k] + acP2[k] + acEz[k];
    const Band bandP2 = bandMeasure(acP2.data());
    const Band bandDz = bandMeasure(acDz.data());
    const Band bandSumE = bandMeasure(sumE.data());

    // Each ratio falls back to 0 when its denominator is about zero, for example the frequency
    // ratio when the first axis had no peak.
    f[15] = guardedRatio(bandSumA.sum, bandSumE.sum);
    f[16] = guardedRatio(bandAx.sum, bandP2.sum);
    f[17] = guardedRatio(bandP2.peak, bandP2.sum);
    f[18] = guardedRatio(bandP2.peak, bandSumE.sum);
    f[19] = guardedRatio(bandP2.frequency, f[14]);
    f[20] = guardedRatio(bandDz.sum, bandSumA.sum);
}

void QJWorkoutClassifierFeatures::stage3() {
    const RawWindow& R4 = fRaw[3];
    const auto axes = principalHorizontalAxes(R4);
    const JXVector<float, 2>& u = axes.first;
    const JXVector<float, 2>& w = axes.second;
    // New filters for each window, because the whole raw window is replayed from its oldest
    // sample; memory left from an earlier replay would not belong in front of it.
    JXIirFilter filters[3] = {JXIirFilter(&kDisplacementBandPass), JXIirFilter(&kDisplacementBandPass),
                              JXIirFilter(&kDisplacementBandPass)};
    // Borrows the lag arrays of the second stage, which has finished with them.
    float* rings[3] = {fWork.lagsIn.data(), fWork.lagsOut.data(), fWork.lagSum.data()};
    const std::size_t n = R4.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Vector& v = R4[i];
        rings[0][i] = filters[0].filter(u[0] * v[0] + u[1] * v[1]);
        rings[1][i] = filters[1].filter(w[0] * v[0] + w[1] * v[1]);
        rings[2][i] = filters[2].filter(v[2]);
    }
    for (std::size_t i = 0; i < 3; ++i)
        fFeatures[89 + i] = displacementRange(rings[i], n, 0.0f, nullptr);
}

void QJWorkoutClassifierFeatures::stage4() {
    float* f = fFeatures.data();
    float* in = fWork.lagsIn.data();
    float* out = fWork.lagsOut.data();
    float* sum = fWork.lagSum.data();
    std::fill(sum, sum + kRaw, 0.0f);
    const std::size_t n = fRaw[0].size();
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t axis = 0; axis < 3; ++axis) {
            double total = 0;
            for (std::size_t i = 0; i < n; ++i)
                total += double(fRaw[r][i][axis]);
            // The factor is 1 / 512, so this is the mean of a raw window of 512 samples. The total
            // is kept in double precision to limit rounding over the sum.
            const float mean = float(total * 0.001953125);
            for (std::size_t i = 0; i < n; ++i)
                in[i] = fRaw[r][i][axis] - mean;
            // A constant axis has no autocorrelation to normalise by: it adds nothing, where its 0 / 0
            // would make every lag of the sum not a number and hide the other axes' period.
            QJCommonAutocorrelation(in, out, n, false);
            if (!(out[0] != 0.0f))
                continue;
            const float zero = out[0];
            // Dividing by lag 0 gives each axis the same say whatever its unit or strength. Nine
            // axes are added, which is why the peak is divided by 9 below.
            for (std::size_t i = 0; i < n; ++i)
                sum[i] += out[i] / zero;
        }
    float best = kMaxStart;
    int32_t bestLag = 0;
    // Looks for local peaks at periods from 0.25 to 5.1 s; the second bound keeps the right
    // neighbour inside the data. Among equal peaks the shortest lag stays, as a later one must be
    // strictly larger.
    for (std::size_t lag = 25; lag <= 510 && lag + 1 < n; ++lag)
        if (sum[lag] > sum[lag - 1] && sum[lag] >= sum[lag + 1] && sum[lag] > best) {
            best = sum[lag];
            bestLag = int32_t(lag);
        }
    f[95] = best / 9.0f;
    f[96] = float(bestLag) / 100.0f;
    // Set before the early return, so that -1 stands for a window without a clear enough period.
    f[92] = f[93] = f[94] = -1.0f;
    if (bestLag == 0 || !(best / 9.0f > 0.1f))
        return;

    const RawWindow& R4 = fRaw[3];
    const std::size_t L = std::size_t(bestLag);
    // Only whole cycles are used: a lag of 120 in 512 samples gives 4 cycles, and the last 32
    // samples are left out. The lag is below the sample count, so there is at least one.
    const std::size_t cycles = R4.size() / L;
    float mean[3] = {0, 0, 0};
    // Averaging over whole cycles removes the constant part, gravity included, without the bias of
    // a partial cycle.
    for (std::size_t i = 0; i < cycles * L; ++i)
        for (std::size_t axis = 0; axis < 3; ++axis)
            mean[axis] += R4[i][axis];
    for (float& m : mean)
        m /= float(cycles * L);
    std::vector<float> lengths, widths, heights;
    lengths.reserve(cycles);
    widths.reserve(cycles);
    heights.reserve(cycles);
    JXQueue<float, 512> xs, ys, zs;
    float values[512];
    for (std::size_t c = 0; c < cycles; ++c) {
        JXQueue<float, 512>* rings[3] = {&xs, &ys, &zs};
        float zRange = 0;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            for (std::size_t i = 0; i < L; ++i)
                values[i] = R4[c * L + i][axis] - mean[axis];
            // The first integration, from rest, only measures how far the path ends from its
            // start.
            displacementRange(values, L, 0.0f, rings[axis]);
            const float last = (*rings[axis])[rings[axis]->size() - 1];
            // The second starts with the velocity that cancels this drift, so the cycle closes.
            // With L = 101 it lasts 1 s, and an end at 0.2 m gives a start velocity of -0.2 m/s.
            // The lag is at least 25, so L - 1 is not zero.
            const float range =
                displacementRange(values, L, -last / (kRawPeriod * float(L - 1)), rings[axis]);
            if (axis == 2)
                zRange = range;
        }
        float bestWidth = kMinStart, bestLength = 0;
        // Turns the horizontal path in steps of 3 degrees and keeps the narrowest view as the
        // width, with the extent across it as the length. Half a turn is enough, since the other
        // half only mirrors the same ranges. A straight diagonal of 1 m by 1 m gives a width near
        // 0 and a length of 1.41 m.
        for (float theta = 0; theta < kPi; theta += 0.05235988f) {
            const float cs = std::cos(theta), sn = std::sin(theta);
            Range a, b;
            for (std::size_t i = 0; i < xs.size(); ++i) {
                a.add(xs[i] * cs - ys[i] * sn);
                b.add(xs[i] * sn + ys[i] * cs);
            }
            if (b.range() < bestWidth) {
                bestWidth = b.range();
                bestLength = a.range();
            }
        }
        lengths.push_back(bestLength);
        widths.push_back(bestWidth);
        heights.push_back(zRange);
    }
    // Medians over the cycles, so that one odd cycle among several does not set the size of the
    // movement.
    f[92] = median(std::move(lengths));
    f[93] = median(std::move(widths));
    f[94] = median(std::move(heights));
}
