#pragma once
// Arbitrary bytes as one indication through a ready daemon device (no daemon behind it): whatever the
// bytes, the device answers at most one location callback per indication and never hands on a fix that
// is no valid position.
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"

#include <cmath>
#include <string>

namespace indicationrules {

inline bool validEpoch(const GNSS::PerEpochData& e) {
    return e.posValid && std::isfinite(e.lat) && std::isfinite(e.lon) && std::fabs(e.lat) <= 90 &&
           std::fabs(e.lon) <= 180 && e.hunc > 0 && e.hunc < 100000;
}

} // namespace indicationrules
