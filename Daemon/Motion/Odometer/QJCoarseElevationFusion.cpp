/*
 * Adds one sample at a time to a running ascent: the sample's distance from the previous one of
 * its source gives the step, and the source now in charge decides how much of it counts. The
 * sample then becomes its source's reference, so the result depends on the order of the calls.
 */
#include "Daemon/Motion/Odometer/QJCoarseElevationFusion.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJOdometerLog.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cstdlib>

QJCoarseElevationChangeEntry QJCoarseElevationFusion::feedSample(const QJCoarseElevationChangeEntry& sample) {
    QJCoarseElevationChangeEntry& last = sample.source == 0 ? fLastPhone : fLastWatch;
    if (sample.startTime > fFused.startTime) {
        // Counts wrap as unsigned 32-bit numbers: their difference is taken as a signed one.
        const int64_t signedDelta = int32_t(sample.elevationAscended - last.elevationAscended);
        // A count that passes from 4294967290 to 4 gives 10. The 64-bit value keeps the absolute
        // value of the lowest 32-bit number in range.
        const uint32_t delta = uint32_t(std::llabs(signedDelta));
        uint32_t increment;
        // In the ramped case a delta of 90, taken 60 s after the last fused update, adds 60 * 90 /
        // 180 = 30.
        if (sample.source == fFused.source)
            increment = std::min(delta, kMaxStep);
        else if (sample.startTime - last.startTime > kSilence)
            increment = std::min(delta, kMaxStepAfterSilence);
        else
            increment = uint32_t(std::min(sample.startTime - fFused.startTime, kRamp) *
                                 double(std::min(delta, kMaxStep)) / kRamp);
        fFused.elevationAscended += increment;
        fFused.startTime = sample.startTime;
        fFused.source = sample.source;
    }
    // Must stay behind the step: last refers to the member itself, so an earlier assignment would
    // make the delta zero.
    last = sample;
    // The legacy line carries the signature its readers match, not the compiler's spelling of this one.
    if (QJPlatformInfo::isInternalBuild())
        QJ_COMMON_LOG_SIGNED(
            "QJCoarseElevationChangeEntry QJCoarseElevationFusion::feedSample(const QJCoarseElevationChangeEntry &)",
            QJOdometerPressureLog(), kPVLogTypeDefault, 2,
            "onCoarseElevation,startTime,%.3f,ascended,%d,source,%d,fused,startTime,%.3f,ascended,%d,"
            "source,%d",
            sample.startTime, int(sample.elevationAscended), int(sample.source), fFused.startTime,
            int(fFused.elevationAscended), int(fFused.source));
    return fFused;
}
