#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <iterator>

namespace QJLocationProvider_Type {

const char* notificationName(int notification) {
    static const char* const kNames[] = {
        "Location",
        "LocationFine",
        "LocationCoarse",
        "LocationSpectator",
        "LocationBystander",
        "LocationLeech",
        "LocationInfo",
        "TechnologyStatus",
        "Navigation",
        "LocationUnavailable",
        "LocationUnfiltered",
        "Active",
        "ControlPlaneRequest",
        "Simulation",
        "ServiceAuthorization",
        "LocationBatched",
        "Odometer",
        "MapMatching",
        "SignalQuality",
        "UserPlaneRequest",
        "VehicleSpeed",
        "VehicleHeading",
        "WifiLocationBatched",
        "OdometerBuffered",
        "XtraFileAvailable",
    };
    if (notification < 0 || notification >= static_cast<int>(std::size(kNames)))
        return nullptr;
    return kNames[notification];
}

bool isLocationKind(int notification) {
    return (notification >= kNotificationLocation && notification <= kNotificationLocationLeech) ||
           notification == kNotificationLocationUnfiltered;
}

const RegInfo& defaultRegInfo() {
    static const RegInfo kDefault{};
    return kDefault;
}

} // namespace QJLocationProvider_Type
