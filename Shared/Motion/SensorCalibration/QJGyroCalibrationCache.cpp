/*
 * Holds gyro bias samples in two forms at once: running sums, from which a line per axis is solved
 * directly, and whole-degree bins that keep the biases themselves. An insert feeds both and
 * refits. The residual checks go the other way: they walk the binned entries and measure each
 * against the current slope and intercept. No lock is taken here, so callers must serialize their
 * use of one cache.
 */
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationCache.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabase_Type.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

PVLogRef cacheLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Generic");
    return log;
}

#define CACHE_INFO(format, ...)                                                                              \
    QJ_COMMON_LOG(cacheLog(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)

float axis(const QJMotionTypeRotationRate& v, int i) {
    return i == 0 ? v.x : i == 1 ? v.y : v.z;
}

} // namespace

int32_t QJGyroCalibrationCache::binFor(float temperature) {
    // A sensor's temperature: a bin past 32 bits is the outermost one, NaN bin 0.
    return PVSaturateRoundToInteger<int32_t>(temperature);
}

void QJGyroCalibrationCache::clear() {
    fSumT = fSumT2 = 0;
    for (int i = 0; i < 3; ++i)
        fSumBias[i] = fSumTBias[i] = 0;
    fCount = 0;
    fFitValid = false;
    fBins.clear();
}

void QJGyroCalibrationCache::addToSums(const QJMotionTypeRotationRate& bias, float temperature) {
    fSumT += temperature;
    fSumT2 += temperature * temperature;
    for (int i = 0; i < 3; ++i) {
        fSumBias[i] += axis(bias, i);
        fSumTBias[i] += temperature * axis(bias, i);
    }
    ++fCount;
}

// Solves the least-squares equations from the sums alone, without visiting the bins. Biases 1 at
// 20 degrees and 3 at 30 give n = 2, sums of 50 and 1300 for T and T squared, 4 for the bias and
// 110 for the product. Then d = 100, slope = (220 - 200) / 100 = 0.2 and intercept = (5200 - 5500)
// / 100 = -3.
void QJGyroCalibrationCache::computeFit() {
    const float n = float(fCount);
    const float d = n * fSumT2 - fSumT * fSumT;
    // With a single sample, or samples all at one temperature, d is zero up to rounding and no
    // line is defined. The negated comparison also sends a NaN d this way.
    if (!(std::fabs(d) > 1e-6f)) {
        fFitValid = false;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        fSlope[i] = (n * fSumTBias[i] - fSumT * fSumBias[i]) / d;
        fIntercept[i] = (fSumT2 * fSumBias[i] - fSumT * fSumTBias[i]) / d;
    }
    fFitValid = true;
}

void QJGyroCalibrationCache::insert(const QJMotionTypeRotationRate& bias, float temperature) {
    // The sums take the exact temperature, the bin only its whole degree: a sample at 24.6 counts
    // as 24.6 in the fit but is listed by entries() as 25.
    addToSums(bias, temperature);
    computeFit();
    auto& bin = fBins[binFor(temperature)];
    if (bin.size() >= kBinCapacity)
        bin.pop_front();
    bin.push_back(bias);
}

bool QJGyroCalibrationCache::getBiasFit(QJMotionTypeGyroBiasFit& fit) const {
    if (!fFitValid)
        return false;
    fit.kind = kQJMotionTypeGyroBiasFitKindLinear;
    for (int i = 0; i < 3; ++i) {
        fit.slope[i] = fSlope[i];
        fit.intercept[i] = fIntercept[i];
    }
    return true;
}

std::vector<QJGyroCalibrationCache::Entry> QJGyroCalibrationCache::entries() const {
    std::vector<Entry> out;
    for (const auto& [temperature, bin] : fBins)
        for (const auto& bias : bin)
            out.push_back({float(temperature), bias});
    return out;
}

size_t QJGyroCalibrationCache::entryCount() const {
    size_t count = 0;
    for (const auto& entry : fBins)
        count += entry.second.size();
    return count;
}

void QJGyroCalibrationCache::eraseIf(const std::function<bool(const Entry&)>& erase) {
    // Neither loop has an increment of its own: erasing invalidates the iterator, so each step
    // continues from the one that erase returns.
    for (auto bin = fBins.begin(); bin != fBins.end();) {
        auto& biases = bin->second;
        for (auto it = biases.begin(); it != biases.end();)
            it = erase(Entry{float(bin->first), *it}) ? biases.erase(it) : it + 1;
        bin = biases.empty() ? fBins.erase(bin) : std::next(bin);
    }
}

void QJGyroCalibrationCache::removeOutliers() {
    CACHE_INFO("Begin.");
    if (fCount < 2 || !fFitValid) {
        CACHE_INFO("Too few points.  End.");
        return;
    }
    double sum[3] = {0, 0, 0}, sumSquares[3] = {0, 0, 0};
    for (const Entry& e : entries()) {
        for (int i = 0; i < 3; ++i) {
            const double r = double(fSlope[i] * e.temperature + fIntercept[i] - axis(e.bias, i));
            sum[i] += r;
            sumSquares[i] += r * r;
        }
    }
    // The spread subtracts the whole squared sum of residuals; a negative value under the root gives a NaN
    // spread, against which no residual compares larger, so nothing is erased then.
    double spread[3];
    for (int i = 0; i < 3; ++i)
        spread[i] = std::sqrt((sumSquares[i] - sum[i] * sum[i]) / double(fCount - 1));
    // One axis out of bounds is enough to drop the entry, and each entry is logged whether it
    // stays or goes.
    eraseIf([&](const Entry& e) {
        bool outlier = false;
        for (int i = 0; i < 3; ++i) {
            const double r = double(fSlope[i] * e.temperature + fIntercept[i] - axis(e.bias, i));
            outlier = outlier || std::fabs(r) > 3.5 * spread[i];
        }
        CACHE_INFO("temperature,%f,bias.x,%f,bias.y,%f,bias.z,%f,deleted,%d", double(e.temperature),
                   double(e.bias.x), double(e.bias.y), double(e.bias.z), int(outlier));
        return outlier;
    });
    // The fields are reset by hand because clear() would also drop the bins that were just
    // filtered.
    fSumT = fSumT2 = 0;
    for (int i = 0; i < 3; ++i)
        fSumBias[i] = fSumTBias[i] = 0;
    fCount = 0;
    // addToSums and not insert, which would push every bias into its bin a second time.
    for (const Entry& e : entries())
        addToSums(e.bias, e.temperature);
    // The fit can become invalid here, for instance when the survivors all lie in one bin.
    computeFit();
    CACHE_INFO("End.");
}

bool QJGyroCalibrationCache::meanSquaredResidual(QJMotionTypeRotationRate& out) const {
    out = {};
    if (!fFitValid || fCount <= 0)
        return false;
    double sums[3] = {0, 0, 0};
    size_t count = 0;
    for (const Entry& e : entries()) {
        for (int i = 0; i < 3; ++i) {
            const double r = double(fSlope[i] * e.temperature + fIntercept[i] - axis(e.bias, i));
            sums[i] += r * r;
        }
        // The divisor is counted from the entries, since fCount may also include biases that full
        // bins have dropped.
        ++count;
    }
    if (count == 0)
        return false;
    out.x = float(sums[0] / double(count));
    out.y = float(sums[1] / double(count));
    out.z = float(sums[2] / double(count));
    return true;
}
