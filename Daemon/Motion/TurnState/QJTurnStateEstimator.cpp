/*
 * Low-passes each axis of a field, compares the result with its running median and decides from
 * the squared gaps whether the device turns. addSample() runs filter, median and spread in that
 * order and calls updateState() once per fPeriod samples. configure() restarts the count and
 * empties the spread windows, while the low-pass memory and the medians' contents carry over.
 */
#include "Daemon/Motion/TurnState/QJTurnStateEstimator.h"

#include <cmath>

float QJTurnStateEstimator::Median::median() const {
    float m = 0;
    if (!QJCommonGetOrderStatistic(*this, kQJOrderStatisticMedian, m))
        return 0;
    return m;
}

QJTurnStateEstimator::QJTurnStateEstimator() = default;

void QJTurnStateEstimator::configure(int32_t window) {
    fWindow = window;
    fSampleCount = 0;
    fState = kUnknown;
    // A window of 100 gives a decision every 30 samples, spreads over 30 and medians over 400;
    // zero or less leaves fPeriod at 0, which turns decisions off.
    fPeriod = window > 0 ? uint32_t(double(window) * 0.3) : 0;
    const int32_t medianLength = int32_t(double(window) * 4.0);
    const uint32_t spreadLength = window > 0 ? uint32_t(double(window) * 0.3) : 0;
    for (int axis = 0; axis < 3; ++axis) {
        fFilter[axis].setWindowLength(medianLength);
        fSpread[axis] = QJRunningBufferStats<double>(spreadLength);
    }
}

void QJTurnStateEstimator::addSample(float x, float y, float z) {
    if (fWindow < 0)
        return;
    ++fSampleCount;
    const float input[3] = {x, y, z};
    for (int axis = 0; axis < 3; ++axis) {
        float& m = fSmoothed[axis];
        // The input's weight is the single-precision 0.3 widened (0.30000001192092896), the memory's
        // product stays single precision; the sum is taken in double.
        m = float(double(0.3f) * double(input[axis]) + double(0.7f * m));
        fFilter[axis].addSample(m);
        const float deviation = m - fFilter[axis].median();
        fSpread[axis].update(double(deviation * deviation));
    }
    if (fPeriod != 0 && fSampleCount % fPeriod == 0)
        updateState();
}

void QJTurnStateEstimator::updateState() {
    float sum = 0;
    for (const auto& spread : fSpread) {
        const double mean = spread.count() ? spread.sum() / double(spread.count()) : 0.0;
        sum += float(std::fabs(mean));
    }
    // One axis steadily 4 off its median gives sqrt(16) = 4, turning; 3 off gives 3, static.
    fState = std::sqrt(sum) > 3.4f ? kTurning : kStatic;
}
