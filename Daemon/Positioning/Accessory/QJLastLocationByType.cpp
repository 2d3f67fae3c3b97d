/*
 * Keeps the newest usable location per type in a map, where each accepted fix replaces the
 * previous one of its type.
 */
#include "Daemon/Positioning/Accessory/QJLastLocationByType.h"

#include "Daemon/Core/Utilities/QJCommon.h"

QJLastLocationByType::QJLastLocationByType() {
    fEntries.max_load_factor(1.0f);
}

void QJLastLocationByType::recordLastLocationByType(const QJDaemonLocation& location) {
    const int32_t frame = location.referenceFrame;
    const int32_t type = location.type;
    // An unusable fix returns before the map is touched, so the type's earlier entry survives.
    if (frame == kQJLocationReferenceFrameChinaShifted || type == kQJLocationTypeAccessory ||
        QJCommonIsZeroCoordinate(location.coordinate.latitude, location.coordinate.longitude))
        return;
    Entry& entry = fEntries[type];
    entry.location = location;
    entry.distance = 0;
    entry.elapsed = 0;
    entry.lastUpdate = -1.0;
}

const QJLastLocationByType::Entry* QJLastLocationByType::entryOfType(int32_t type) const {
    auto found = fEntries.find(type);
    return found == fEntries.end() ? nullptr : &found->second;
}
