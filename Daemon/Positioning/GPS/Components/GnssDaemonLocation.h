#pragma once
// GNSS::DaemonLocation: one fix as the GNSS controller hands it on: the location record, its private
// part, the content class, and the smoothed altitude that the altitude smoother writes. Plain data.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>

namespace GNSS {
struct DaemonLocation {
    QJDaemonLocation location;
    QJDaemonLocationPrivate locationPrivate;
    int32_t contentClass = 0;
    double smoothedGPSAltitude = -9999;         // m; -9999 when not available
    double smoothedGPSAltitudeUncertainty = -1; // m; -1 when not available
    bool positionValid = false;                 // the epoch it came from had a valid position
};
} // namespace GNSS
