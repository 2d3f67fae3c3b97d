#pragma once
// QJLastLocationByType: the last usable location of each location type that the accessory provider has
// seen (reference frame 2, type 3 and zero coordinates are not usable). Each entry carries two values
// that the provider resets to 0 and a third reset to -1 whenever the entry's location is replaced. Used on
// the owner's silo.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <unordered_map>

class QJLastLocationByType {
public:
    struct Entry {
        QJDaemonLocation location;
        double distance = 0;      // accumulated since the location
        double elapsed = 0;       // seconds accumulated since the location
        double lastUpdate = -1.0; // time of the last accumulation, -1 when none
    };

    QJLastLocationByType();

    void recordLastLocationByType(const QJDaemonLocation& location);
    // Null when the type has no entry.
    const Entry* entryOfType(int32_t type) const;
    size_t size() const { return fEntries.size(); }

private:
    QJDistanceCalc fDistanceCalc;
    std::unordered_map<int32_t, Entry> fEntries;
};
