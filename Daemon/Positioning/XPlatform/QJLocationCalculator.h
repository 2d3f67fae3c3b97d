#pragma once
// QJLocationCalculator: Wi-Fi positions from located access points. A weighted centroid (signal
// strength, accuracy, reach and age of each access point) of at most 18 access points, after a
// plausibility filter against a location hint and iterative outlier removal down to a cluster no wider
// than the given extent; clusters across the 180th meridian are handled. Stateless; any thread.
#include "Daemon/Positioning/XPlatform/QJWifiAPLocation.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <vector>

class QJLocationCalculator {
public:
    static constexpr size_t kMaxAccessPoints = 18;
    static constexpr int kMaxOutlierPasses = 10;
    // A lone access point's position is never reported better than this.
    static constexpr double kSingleApMinimumAccuracy = 165;

    // Fills location (reset first; horizontal accuracy -1 means no position) and numberOfVuvUsed.
    static void calculateWifiCentroidRssiMaxreach(const std::vector<QJWifiAPLocation>& apLocations,
                                                  uint32_t& numberOfVuvUsed, const QJDaemonLocation& hint,
                                                  QJDaemonLocation& location, double now,
                                                  double maxClusterExtent);

    // The weight of one access point; 0 from an age of 5 s on.
    static double weight(int32_t rssi, double reach, double accuracy, double age);
};
