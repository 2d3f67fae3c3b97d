/*
 * Fits gyro bias against temperature as a chain of straight lines and grades how well each
 * temperature band is supported. windowFit works on its own copy of the samples: it sorts them,
 * lays out one to six overlapping windows, gets a line for each from computeSubFit and takes the
 * error codes from nearestSample. stratifiedRandomSample reduces a sample list and ageErrorCodes
 * adjusts a finished fit; windowFit calls neither. No call leaves state behind for the next, apart
 * from the log handle.
 */
#include "Daemon/Motion/GyroBiasEstimator/QJNonlinearGyroBiasFitter.h"

#include "Juniper/Math/JXStatistics.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

PVLogRef fitLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "GyroBias");
    return log;
}

void putFloat(std::vector<uint8_t>& out, size_t at, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(bits >> (8 * i));
}

} // namespace

// Offsets are fixed by hand: tag at 0, three zero bytes, eight 24-byte segments from 4, seven
// boundaries from 196, overlap at 224, 18 codes from 228, ending at 246. Segment 2's y intercept,
// for example, lands at 4 + 48 + 12 + 4 = 68. A change to a count in Fit moves every later offset.
std::vector<uint8_t> QJNonlinearGyroBiasFitter::Fit::toBytes() const {
    std::vector<uint8_t> out(kSize, 0);
    out[0] = tag;
    for (int k = 0; k < kFitSegments; ++k)
        for (int axis = 0; axis < 3; ++axis) {
            putFloat(out, 4 + 24 * size_t(k) + 4 * size_t(axis), segments[size_t(k)].slope[axis]);
            putFloat(out, 4 + 24 * size_t(k) + 12 + 4 * size_t(axis), segments[size_t(k)].intercept[axis]);
        }
    for (int k = 0; k < kBoundaries; ++k)
        putFloat(out, 196 + 4 * size_t(k), boundaries[size_t(k)]);
    putFloat(out, 224, overlap);
    std::copy(errorCodes.begin(), errorCodes.end(), out.begin() + 228);
    return out;
}

std::optional<QJNonlinearGyroBiasFitter::Sample>
QJNonlinearGyroBiasFitter::nearestSample(const std::vector<Sample>& samples, size_t n, float temperature) {
    PV_ASSERT_MSG(std::is_sorted(samples.begin(), samples.end()),
                  "std::is_sorted(samples.begin(), samples.end())");
    const auto position = std::lower_bound(samples.begin(), samples.end(), temperature,
                                           [](const Sample& s, float t) { return s.temperature < t; });
    // right is the first sample not colder than the temperature and left the one before it; the
    // loop walks outward from there, taking the nearer side each time.
    ptrdiff_t right = position - samples.begin();
    ptrdiff_t left = right - 1;
    const ptrdiff_t size = ptrdiff_t(samples.size());
    std::optional<Sample> taken;
    for (size_t held = 0; held < n; ++held) {
        if (left < 0 && right >= size)
            return std::nullopt;
        // A side that has run out counts as infinitely far, so the other side wins. Equal
        // distances go to the warmer sample: between 10 and 12, a query for 11 takes 12 first.
        const float inf = std::numeric_limits<float>::infinity();
        const float dRight = right < size ? samples[size_t(right)].temperature - temperature : inf;
        const float dLeft = left >= 0 ? temperature - samples[size_t(left)].temperature : inf;
        if (dRight > dLeft)
            taken = samples[size_t(left--)];
        else
            taken = samples[size_t(right++)];
    }
    return taken;
}

std::array<float, 6> QJNonlinearGyroBiasFitter::computeSubFit(const Sample* first, const Sample* last) {
    const size_t m = size_t(last - first);
    PV_ASSERT_MSG(m <= kMaximumSubFitSamples, "n <= 65");
    std::array<float, 6> out{};
    if (m == 0)
        return out;
    float lowest = FLT_MAX, highest = -FLT_MAX;
    for (const Sample* s = first; s != last; ++s) {
        lowest = std::min(lowest, s->temperature);
        highest = std::max(highest, s->temperature);
    }
    std::vector<float> buffer;
    // Enough for the m(m-1)/2 slopes and for the m intercepts, with the max covering m = 1, so the
    // buffer never regrows while it is reused for the axes.
    buffer.reserve(std::max<size_t>(1, m * (m - 1)));
    for (int axis = 0; axis < 3; ++axis) {
        float slope = 0;
        // Below 3 °C of spread the slope stays 0 and the intercept becomes the median bias: 1 at
        // 25.0 °C and 2 at 25.2 °C give 1.5.
        if (m >= 2 && highest - lowest >= 3.0f) {
            buffer.clear();
            for (size_t i = 0; i < m; ++i)
                for (size_t j = i + 1; j < m; ++j) {
                    const float dt = first[j].temperature - first[i].temperature;
                    // Pairs this close would turn noise into huge slopes, and equal temperatures
                    // would divide by zero.
                    if (std::fabs(dt) > 0.25f)
                        buffer.push_back((first[j].bias[axis] - first[i].bias[axis]) / dt);
                }
            if (!buffer.empty())
                slope = getMedianInPlace(buffer.data(), buffer.data() + buffer.size());
        }
        buffer.clear();
        for (size_t i = 0; i < m; ++i)
            buffer.push_back(first[i].bias[axis] - slope * first[i].temperature);
        out[size_t(axis)] = slope;
        out[size_t(axis) + 3] = getMedianInPlace(buffer.data(), buffer.data() + buffer.size());
    }
    return out;
}

void QJNonlinearGyroBiasFitter::windowFit(Fit& fit, std::vector<Sample> samples) {
    fit = Fit{};
    fit.tag = Fit::kFormatTag;
    if (samples.empty()) {
        fit.errorCodes.fill(255);
        return;
    }
    // The front and back temperatures, the binary searches below and nearestSample's assertion all
    // rely on this order.
    std::sort(samples.begin(), samples.end());
    const float lowest = samples.front().temperature;
    const float highest = samples.back().temperature;
    const float span = highest - lowest;

    int count = 1;
    float width = 10.0f;
    if (!(span < 6.666667f)) {
        float best = FLT_MAX;
        // Picks the count whose window width is nearest 10 °C. A span of 44 gives 11 for five
        // windows and 8.8 for six, so five win; a tie keeps the smaller count. Past six windows
        // the width grows instead: a span of 100 gives 20.
        for (int c = 2; c <= Fit::kFitSegments - 2; ++c) {
            const float error = std::fabs(span / float(c - 1) - 10.0f);
            if (error < best) {
                best = error;
                count = c;
            }
        }
        width = span / float(count - 1);
    }
    PV_ASSERT_MSG(count <= Fit::kFitSegments - 2, "subfitCount <= Fit::kFitSegments - 2");
    fit.overlap = width / 2;
    // FLT_MAX marks unused boundaries; count + 1 of them are in use.
    fit.boundaries.fill(FLT_MAX);
    // Centres the first and last windows on the coldest and warmest samples: 20 to 50 °C gives 15,
    // 25, 35, 45, 55. A single window is centred on the range: 20 to 26 °C gives 18 to 28.
    fit.boundaries[0] = count == 1 ? (lowest + highest - width) / 2 : lowest - width / 2;
    for (int k = 1; k <= count; ++k)
        fit.boundaries[size_t(k)] = fit.boundaries[0] + float(k) * width;

    for (int i = 0; i < count; ++i) {
        // Each window reaches a quarter width past both boundaries, so neighbours share half a
        // width, which is the stored overlap.
        const float low = fit.boundaries[size_t(i)] - width / 4;
        const float high = fit.boundaries[size_t(i) + 1] + width / 4;
        auto begin = std::lower_bound(samples.begin(), samples.end(), low,
                                      [](const Sample& s, float t) { return s.temperature < t; });
        auto end = std::upper_bound(samples.begin(), samples.end(), high,
                                    [](float t, const Sample& s) { return t < s.temperature; });
        // A dense window is thinned evenly to what one line is fitted from, rather than ending the process.
        std::vector<Sample> window(begin, end);
        if (window.size() > kMaximumSubFitSamples) {
            PVLOG_INFO(fitLog(), "Thinning %zu samples of segment %d to %zu", window.size(), i,
                       kMaximumSubFitSamples);
            std::vector<Sample> thinned;
            // The indices run from the first sample to the last, so the window keeps its full
            // temperature range; 129 samples keep every second one.
            for (size_t k = 0; k < kMaximumSubFitSamples; ++k)
                thinned.push_back(window[k * (window.size() - 1) / (kMaximumSubFitSamples - 1)]);
            window.swap(thinned);
        }
        const std::array<float, 6> line = computeSubFit(window.data(), window.data() + window.size());
        Fit::Segment& segment = fit.segments[size_t(i) + 1];
        for (int axis = 0; axis < 3; ++axis) {
            segment.slope[axis] = line[size_t(axis)];
            segment.intercept[axis] = line[size_t(axis) + 3];
        }
        // The end segments keep slope 0 and hold the line's value at the outer window edge, not at
        // the boundary. With bias 0.1 t + 1 over 20 to 50 °C, low is 12.5 and the constant is
        // 2.25.
        if (i == 0)
            for (int axis = 0; axis < 3; ++axis)
                fit.segments[0].intercept[axis] = line[size_t(axis)] * low + line[size_t(axis) + 3];
        if (i == count - 1)
            for (int axis = 0; axis < 3; ++axis)
                fit.segments[size_t(count) + 1].intercept[axis] =
                    line[size_t(axis)] * high + line[size_t(axis) + 3];
    }

    for (int k = 0; k < Fit::kErrorCodes; ++k) {
        const float centre = float(4 * k + 2);
        const std::optional<Sample> third = nearestSample(samples, 3, centre);
        if (!third) {
            fit.errorCodes[size_t(k)] = 255;
            continue;
        }
        const float gap = std::fabs(third->temperature - centre);
        // The two branches meet at 35 for a gap of 5. A gap of 2 gives 23 and one of 10 gives 65;
        // the cap at 255 keeps the cast within a byte.
        const float code = gap < 5.0f ? 4.0f * gap + 15.0f : std::min(6.0f * gap + 5.0f, 255.0f);
        fit.errorCodes[size_t(k)] = uint8_t(code);
    }
}

// Rewrites the codes in place, so a second call on the same fit adds the penalty again. The
// samples may come in any order.
void QJNonlinearGyroBiasFitter::ageErrorCodes(Fit& fit, const std::vector<Sample>& samples, double now) {
    static constexpr float kPenalty[7] = {0.0f, 0.10f, 0.13f, 0.15f, 0.18f, 0.19f, 0.20f};
    for (int k = 0; k < Fit::kErrorCodes; ++k) {
        const float centre = float(4 * k + 2);
        std::vector<float> ages;
        // The half-open band puts a sample on an edge, such as 4 °C, in the upper band only.
        for (const Sample& s : samples)
            if (s.temperature >= centre - 2 && s.temperature < centre + 2)
                ages.push_back(float(std::fabs(now - s.time)));
        float age = FLT_MAX;
        if (ages.size() > 2) {
            std::nth_element(ages.begin(), ages.begin() + 2, ages.end());
            age = ages[2];
        } else if (!ages.empty()) {
            age = ages.back();
        }
        // Clamped before the cast because an empty band leaves age at FLT_MAX, far beyond an int;
        // it ends at day 6, the largest penalty.
        const int days = int(std::clamp(std::floor(age / 86400.0f), 0.0f, 6.0f));
        // Code 50 at 3.5 days gives 0.50 + 0.15, so 65. The cap brings 255 down to 250, and the
        // floor can cost one through float rounding: 240 with no penalty becomes 239.
        const float aged = std::min(float(fit.errorCodes[size_t(k)]) * 0.01f + kPenalty[days], 2.5f) * 100.0f;
        fit.errorCodes[size_t(k)] = uint8_t(std::floor(aged));
    }
}

int QJNonlinearGyroBiasFitter::temperatureBin(float temperature) {
    // Compared as floats first: the conversion of a value far outside an int (or of NaN) is undefined.
    if (!(temperature > -2.0f && temperature < 2.0f * kBins))
        return kNoBin;
    return int(temperature * 0.5f);
}

std::vector<QJNonlinearGyroBiasFitter::Sample>
QJNonlinearGyroBiasFitter::stratifiedRandomSample(const std::vector<Sample>& samples,
                                                  const std::function<uint32_t(uint32_t)>& uniformBelow) {
    std::array<Sample, kBins * kStrataSize> slots{};
    std::array<uint32_t, kBins> seen{};
    for (const Sample& s : samples) {
        const int stratum = temperatureBin(s.temperature);
        if (stratum == kNoBin)
            continue;
        const uint32_t c = seen[size_t(stratum)]++;
        size_t target = c;
        if (c >= kStrataSize) {
            // Sample number c + 1 of a full bin stays with chance 5 in c + 1 and replaces the slot
            // drawn. For the sixth, a draw of 0 to 4 overwrites that slot and 5 drops the sample.
            target = uniformBelow(c + 1);
            if (target >= kStrataSize)
                continue;
        }
        PV_ASSERT_MSG(size_t(stratum) * kStrataSize + target < slots.size(),
                      "targetStratum * kStrataSize + target < samples.size()");
        slots[size_t(stratum) * kStrataSize + target] = s;
    }
    std::vector<Sample> out;
    for (size_t stratum = 0; stratum < size_t(kBins); ++stratum)
        for (size_t k = 0; k < std::min<size_t>(seen[stratum], kStrataSize); ++k)
            out.push_back(slots[stratum * kStrataSize + k]);
    return out;
}
