#pragma once
// The trip's record: what the trip policy knows about the running trip (its identifier and time, the
// serving cell's network, the applications using location, the vehicle connection and the motion
// activities). The tracks and realtime collectors copy it into what they store. The applications, the
// cell's network and the activities are private: never logged in the clear.
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>
#include <string>

namespace QJTracksHarvestDataType {

struct HarvestData {
    double tripTimestamp = 0; // the GPS monitor's last fix time when the identifier was made
    std::string tripId;       // upper-case UUID, empty between trips
    // The first serving cell's technology and network (CDMA: SID and NID); -1 until a valid cell is read.
    int32_t rat = -1;
    int32_t mcc = -1;
    int32_t mnc = -1;
    int32_t context = 0; // not set by the trip policy
    std::string bundleId;  // the non-system location client
    std::string bundleIds; // the location clients, as pretty-printed JSON array text
    bool vehicleConnectionStateChanged = false;
    bool vehicleConnected = false;
    QJMotionActivity rawMotionActivity{};
    QJMotionActivity motionActivity{};
    QJMotionActivity dominantMotionActivity{};
};

} // namespace QJTracksHarvestDataType
