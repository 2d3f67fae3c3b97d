/*
 * Judges whether a time-transfer pulse is usable: its time must be known and later than the
 * build's GPS week, and its two ticks in order and at most 1000000 apart.
 */
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"

#include <algorithm>

namespace GNSS {

uint32_t buildGpsWeek() {
    static const uint32_t week = uint32_t(std::max(QJCommonGetBuildGpsWeek(), 0));
    return week;
}

bool TimeTransferPulseTime::isTimeValid() const {
    // A GPS time of zero passes only when the uncertainty is at least 1e11 ns, that is 100 s.
    return uncertaintyNs > 0 && (uncertaintyNs >= 1e11f || gpsTimeNs != 0);
}

bool TimeTransferPulseTime::isValid() const {
    const uint64_t buildNs = uint64_t(buildGpsWeek()) * 604800ull * 1000000000ull;
    return isTimeValid() && receiverClock != UINT64_MAX && ticksBefore != 0 && ticksBefore < ticksAfter &&
           biasNs != INT64_MIN && gpsTimeNs > buildNs && leapSecondsValid &&
           ticksAfter - ticksBefore <= 1000000 && timeSource != TimeSourceUnknown;
}

} // namespace GNSS
