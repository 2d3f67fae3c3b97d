/*
 * Tests a beacon zone against a region part by part, looking only at parts whose flag the zone
 * sets: a zone flagged for the UUID alone accepts any major and minor.
 */
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProvider_Type.h"

#include "Daemon/Core/Utilities/QJUuidStrings.h"

namespace QJBTLEBeaconProvider_Type {

bool regionMatches(const ProximityZone& zone, const ProximityZone& region) {
    using namespace QJBTLEBeaconRegion_Type;
    const int32_t flags = zone.definitionMask;
    if ((flags & kDefinesUUID) && !QJUuidStringsEqual(zone.proximityUUID, region.proximityUUID))
        return false;
    if ((flags & kDefinesMajor) && zone.major != region.major)
        return false;
    if ((flags & kDefinesMinor) && zone.minor != region.minor)
        return false;
    return true;
}

} // namespace QJBTLEBeaconProvider_Type
