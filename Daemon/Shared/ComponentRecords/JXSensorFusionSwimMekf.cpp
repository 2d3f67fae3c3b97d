/*
 * Puts the filter into its starting state, attitude covariance already factored, and keeps a
 * running mean of the time between accelerometer samples.
 */
#include "Daemon/Shared/ComponentRecords/JXSensorFusionSwimMekf.h"

#include "Juniper/Math/JXMatrix.h"

JXSensorFusionSwimMekf::JXSensorFusionSwimMekf() {
    factorInitialCovariance();
}

void JXSensorFusionSwimMekf::factorInitialCovariance() {
    JXMatrix<float, 3, 3> p;
    p(0, 0) = 0.001f;
    p(1, 1) = 0.001f;
    p(2, 2) = 0.0005f;
    attitudeErrorCovariance.factor(p);
}

void JXSensorFusionSwimMekf::reset() {
    const bool keptFlag = flagTrue;
    const float keptSixteenth = sixteenth;
    *this = JXSensorFusionSwimMekf();
    flagTrue = keptFlag;
    sixteenth = keptSixteenth;
}

void JXSensorFusionSwimMekf::AccelIntervalStats::count(uint64_t timestampUs) {
    if (sampleCount == 0) {
        lastTimestampUs = timestampUs;
        sampleCount = 1;
        return;
    }
    intervalSumUs += timestampUs - lastTimestampUs;
    // sampleCount does not include this sample yet, so it equals the number of intervals: stamps
    // 0, 10000 and 30000 give 30000 / 2, a mean of 15 ms.
    meanIntervalMs =
        static_cast<float>(static_cast<float>(intervalSumUs) / static_cast<float>(sampleCount)) / 1000.0f;
    ++sampleCount;
    lastTimestampUs = timestampUs;
}
