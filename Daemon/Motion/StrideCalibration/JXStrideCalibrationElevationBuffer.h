#pragma once
// JXStrideCalibrationElevationBuffer: the last ten minutes of barometric elevation changes (the odometer
// notifier's notification 7), from which the gradient of a finished calibration track is computed: net
// ascent between the entries at the track's start and stop over its GNSS distance. Entries arrive in
// order of their start times and are aged by them. Used on the calibrator's silo only.
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"

#include <cstddef>
#include <deque>

class JXStrideCalDataContainer;

class JXStrideCalibrationElevationBuffer {
public:
    static constexpr double kWindow = 600;
    void feedElevationData(const QJElevationChangeEntry& entry);
    void ageOutElevationArray();
    // Only while the container's gradient is not yet computed; nothing when the track's stop lies after
    // every buffered entry.
    void updateGradient(JXStrideCalDataContainer& container) const;
    size_t count() const { return fElevationWindow.size(); }

private:
    std::deque<QJElevationChangeEntry> fElevationWindow;
};
