/*
 * Computes a weighted mean and variance one sample at a time, and the two steps of a two-state
 * Bayes filter. AddSample keeps only running sums, so no samples are stored. Update works on the
 * xbar that Predict left in the record, so the two are called in that order.
 */
#include "Daemon/Positioning/GPS/TBF/QJGnssTBFStatistics.h"

#include "Platform/Log/PVAssert.h"

#include <cmath>
#include <limits>

int RunningStatistics::AddSample(double value, double weight) {
    if (!fInitialized) {
        fCount = 0;
        fW = fW2 = fMean = fS = 0;
    }
    // Written as a negation so that a NaN weight is refused too, before the sample touches the
    // count or the sums.
    if (!(weight > 0) || fCount == std::numeric_limits<uint32_t>::max())
        return -1;
    ++fCount;
    fW += weight;
    fW2 += weight * weight;
    const double newMean = fMean + (weight / fW) * (value - fMean);
    fS += (value - fMean) * weight * (value - newMean);
    fMean = newMean;
    if (fS < 0)
        return -1;
    if (fCount > 1) {
        const double eps = std::sqrt(std::numeric_limits<double>::epsilon());
        const double d = fW * fW - fW2;
        if (d <= eps)
            return -1;
        // With unit weights this is 1 / (n - 1): five samples give 5 / (25 - 5) = 1/4.
        const double t = fW / d;
        if (eps >= t)
            return -1;
        fVariance = t * fS;
    }
    fInitialized = true;
    return 0;
}

namespace {
// Products as exp of sums of logarithms: a factor of 0 gives 0.
double product(double a, double b) {
    return std::exp(std::log(a) + std::log(b));
}
} // namespace

bool DiscreteEventDetector::Predict(Record& record, double x, double pxbargx, double pxbargnx) {
    PV_ASSERT_MSG(x >= 0.0 && x <= 1.0, "x >= zero && x <= one");
    PV_ASSERT_MSG(pxbargx >= 0.0 && pxbargx <= 1.0, "pxbargx >= zero && pxbargx <= one");
    PV_ASSERT_MSG(pxbargnx >= 0.0 && pxbargnx <= 1.0, "pxbargnx >= zero && pxbargnx <= one");
    record.x = x;
    record.xbar = product(x, pxbargx) + product(1 - x, pxbargnx);
    record.updated = false;
    return true;
}

bool DiscreteEventDetector::Update(Record& record, double pzgx, double pzgnx) {
    PV_ASSERT_MSG(record.xbar >= 0.0 && record.xbar <= 1.0,
                  "xbar >= static_cast<T>(0.0) && xbar <= static_cast<T>(1.0)");
    PV_ASSERT_MSG(pzgx > 0.0 || pzgnx > 0.0, "pzgx > static_cast<T>(0.0) || pzgnx > static_cast<T>(0.0)");
    const double a = product(record.xbar, pzgx);
    // From xbar 0.5 with likelihoods 1 and 0.5 this is 0.5 / 0.75 = 0.667.
    record.x = a / (a + product(1 - record.xbar, pzgnx));
    record.updated = true;
    return true;
}
