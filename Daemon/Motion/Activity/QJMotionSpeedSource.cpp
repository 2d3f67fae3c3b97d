/*
 * Classifies a fix by its type and the sign of the matching speed, keeping nothing between calls.
 */
#include "Daemon/Motion/Activity/QJMotionSpeedSource.h"

#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

namespace QJMotionStateUtils {

int speedSourceOf(const QJDaemonLocation& location, double derivedSpeed) {
    // A speed of 0 counts as known; a negative one does not.
    if (location.type == kQJLocationTypeGPS && location.speed >= 0)
        return 1;
    if (location.type == kQJLocationTypeWifi && derivedSpeed >= 0)
        return 2;
    return 0;
}

} // namespace QJMotionStateUtils
