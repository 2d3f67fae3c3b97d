#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationElevationBuffer.h"

#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationBuffers.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>

void JXStrideCalibrationElevationBuffer::feedElevationData(const QJElevationChangeEntry& entry) {
    PVLOG_DEBUG(strideCalibrationLog(), "Elevation, %f, %f, %d, %d", entry.timestamp, entry.startTime,
                int(entry.elevationAscended), int(entry.elevationDescended));
    ageOutElevationArray();
    // The odometer notifier answers a phone update without any change with an entry that has no time
    // (start 0). Kept, it would stand out of order at the back of the window and mislead the search for
    // a track's start and stop entries.
    if (!(entry.startTime > 0))
        return;
    fElevationWindow.push_back(entry);
}

void JXStrideCalibrationElevationBuffer::ageOutElevationArray() {
    const double now = PVAbsoluteTimeGetCurrent();
    while (!fElevationWindow.empty() && now - fElevationWindow.front().startTime > kWindow)
        fElevationWindow.pop_front();
}

void JXStrideCalibrationElevationBuffer::updateGradient(JXStrideCalDataContainer& container) const {
    if (container.gradientValidity() != -1)
        return;
    const CalibrationTrack& track = container.track();
    auto firstNotBefore = [this](double t) {
        return std::lower_bound(
            fElevationWindow.begin(), fElevationWindow.end(), t,
            [](const QJElevationChangeEntry& e, double time) { return e.startTime < time; });
    };
    auto start = firstNotBefore(track.start), stop = firstNotBefore(track.stop);
    if (start == fElevationWindow.end() || stop == fElevationWindow.end())
        return;
    // Counters wrap: their differences are taken modulo 2^32 and read as signed.
    const int64_t ascended = int32_t(stop->elevationAscended - start->elevationAscended);
    const int64_t descended = int32_t(stop->elevationDescended - start->elevationDescended);
    container.setGradient(double(ascended - descended) / track.distanceGps);
    PVLOG_DEBUG(strideCalibrationLog(),
                "TrackCalibration,%{public}s,CalData,%{public}s,ElevationAscended,%d,ElevationDescended,%d",
                container.gradientValidity() == 1 ? "Success" : "Fail", container.description().c_str(),
                int(ascended), int(descended));
}
