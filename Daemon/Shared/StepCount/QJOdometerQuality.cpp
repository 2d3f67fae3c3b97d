/*
 * Turns batches of per-entry values into a quality level from 1 to 3, with 0 for no grade. Each
 * batch becomes one histogram, the kept histograms are summed into a cumulative percentage curve,
 * and the trained curve with the smallest squared distance gives the level. The trained curves are
 * loaded once and shared by reference, while the histogram window belongs to the object. A failure
 * on the way goes through reset(), so a stale level does not outlive the data it came from.
 */
#include "Daemon/Shared/StepCount/QJOdometerQuality.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <cmath>
#include <string>

namespace {
const PVLogRef& pedometerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer");
    return log;
}

// The shipped distributions; an unreadable file leaves them empty, which the size check then refuses.
const std::array<QJOdometerQuality::Cdf, 3>& trainedCdfs() {
    // The function-local static is filled on the first call and lives until the program ends,
    // which is what lets every QJOdometerQuality keep a plain reference to it.
    static const std::array<QJOdometerQuality::Cdf, 3> cdfs = [] {
        std::array<QJOdometerQuality::Cdf, 3> out;
        PVDataRef data = PVDataCreateWithContentsOfFile(PVResources::path("Motion/OdometerQualityCdfs.plist"),
                                                        PVPropertyListLimits{}.maxBytes);
        auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
        for (size_t k = 0; root && k < out.size(); ++k) {
            auto array = root->valueForKeyAs<PVArray>("Level" + std::to_string(k + 1));
            for (size_t i = 0; array && i < array->count(); ++i) {
                auto n = PVCast<PVNumber>(array->valueAt(i));
                double v = 0;
                // An element that is not a number is skipped, not replaced by 0, so the curve
                // comes out shorter and its size no longer matches kBins.
                if (n && n->getDouble(v))
                    out[k].push_back(v);
            }
        }
        if (out[0].empty())
            PVLOG_FAULT(pedometerLog(), "odometer quality distributions unreadable");
        return out;
    }();
    return cdfs;
}
} // namespace

QJOdometerQuality::QJOdometerQuality() : fTrained(trainedCdfs()) {}

void QJOdometerQuality::reset() {
    fHistory.clear();
    fTotal.fill(0);
    fLevel = 0;
    fScore = 0;
}

// Bins are 0.1 wide and the last one takes everything above. The divisor is the float 0.1 widened
// to double, slightly more than 0.1, so 0.3 gives 2.99999996 and lands in bin 2, not 3; 5.0 is
// clamped to bin 30.
size_t QJOdometerQuality::binOf(double value) {
    const double bin = std::trunc(value / double(0.1f));
    return bin < 0 ? 0 : bin > double(kBins - 1) ? kBins - 1 : size_t(bin);
}

// Running sums scaled to percent: counts 1, 3, 0 with 4 samples give 25, 100, 100. The last value
// is 100 only if samples equals the sum of the histogram.
bool QJOdometerQuality::cdfCalculator(const Histogram& histogram, uint64_t samples, Cdf& out) {
    if (samples < 1 || histogram.empty()) {
        PVLOG_FAULT(pedometerLog(), "noSamples < 1 || hist.empty()");
        return false;
    }
    out.assign(histogram.size(), 0);
    out[0] = histogram[0];
    for (size_t k = 1; k < histogram.size(); ++k)
        out[k] = out[k - 1] + histogram[k];
    for (double& v : out)
        v *= 100.0 / double(samples);
    return true;
}

void QJOdometerQuality::classifySamples(const std::vector<double>& values) {
    fAccepted.clear();
    for (double v : values)
        if (v > 0 && v < 5000)
            fAccepted.push_back(v);
    if (fAccepted.empty()) {
        reset();
        return;
    }
    // Dropping the oldest before adding the newest keeps the window at kHistory batches.
    if (fHistory.size() >= kHistory)
        fHistory.pop_back();
    Histogram histogram{};
    for (double v : fAccepted)
        ++histogram[binOf(v)];
    fHistory.push_front(histogram);
    // The total is rebuilt from the whole window each time, so a dropped batch needs no
    // subtraction.
    fTotal.fill(0);
    uint64_t n = 0;
    for (const Histogram& h : fHistory)
        for (size_t i = 0; i < kBins; ++i) {
            fTotal[i] += h[i];
            n += h[i];
        }
    Cdf cdf;
    if (!cdfCalculator(fTotal, n, cdf)) {
        reset();
        return;
    }
    for (const Cdf& trained : fTrained)
        if (trained.size() != cdf.size()) {
            PVLOG_FAULT(pedometerLog(), "unexpected trained cdf data size issue");
            reset();
            return;
        }
    std::array<double, 3> scores{};
    for (size_t k = 0; k < 3; ++k)
        for (size_t i = 0; i < kBins; ++i)
            scores[k] += (cdf[i] - fTrained[k][i]) * (cdf[i] - fTrained[k][i]);
    size_t best = 0;
    for (size_t k = 1; k < 3; ++k)
        if (scores[k] < scores[best])
            best = k;
    // Near ties go to the higher level, by one step at most. Scores of 94, 100 and 200 pick level
    // 1 first, but 94 is not below 93 percent of 100, so the level becomes 2, and the second test
    // is then not tried.
    fLevel = int32_t(best + 1);
    if (fLevel == 1 && scores[0] >= scores[1] * 0.9299999999999999)
        fLevel = 2;
    else if (fLevel == 2 && scores[1] >= scores[2] * 0.98)
        fLevel = 3;
    fScore = scores[size_t(fLevel - 1)];
    QJ_COMMON_LOG(pedometerLog(), kPVLogTypeDefault, 2, "OdometerQualityIndicator,%d,r2,%f", fLevel, fScore);
}
