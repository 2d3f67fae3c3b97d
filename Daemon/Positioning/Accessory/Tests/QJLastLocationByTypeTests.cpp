// The last location by type: what is not recorded, one entry per type (the newest), and the reset of an
// entry's values.
#include "Daemon/Positioning/Accessory/QJLastLocationByType.h"

#include <gtest/gtest.h>

namespace {

// Frame 1 is the default and is accepted by the store; the refused case passes 2.
QJDaemonLocation at(int32_t type, double latitude, double longitude, int32_t frame = 1) {
    QJDaemonLocation l;
    l.type = type;
    l.coordinate.latitude = latitude;
    l.coordinate.longitude = longitude;
    l.referenceFrame = frame;
    return l;
}

// Refusals are checked first on the same store, so a size of 0 after each shows that nothing
// slipped in. The zero case uses 5e-8 degrees: the store treats nearly zero as zero.
TEST(LastLocationByType, RecordsTheUsableOnesOnePerType) {
    QJLastLocationByType store;
    struct Case {
        const char* name;
        QJDaemonLocation location;
    } refused[] = {
        {"reference frame 2", at(1, 48.1, 11.5, 2)},
        {"type 3", at(3, 48.1, 11.5)},
        {"zero coordinate", at(1, 5e-8, -5e-8)},
    };
    for (const Case& c : refused) {
        store.recordLastLocationByType(c.location);
        EXPECT_EQ(store.size(), 0u) << c.name;
    }
    store.recordLastLocationByType(at(1, 48.1, 11.5));
    store.recordLastLocationByType(at(2, 48.2, 11.6));
    store.recordLastLocationByType(at(1, 48.3, 11.7));
    // Three records but two types: the second fix of type 1 replaced the first, so its latitude is
    // 48.3 and not 48.1.
    ASSERT_EQ(store.size(), 2u);
    const QJLastLocationByType::Entry* entry = store.entryOfType(1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(double(entry->location.coordinate.latitude), 48.3);
    // Recording leaves distance and elapsed at 0 and lastUpdate at -1.
    EXPECT_EQ(entry->distance, 0.0);
    EXPECT_EQ(entry->elapsed, 0.0);
    EXPECT_EQ(entry->lastUpdate, -1.0);
    EXPECT_EQ(store.entryOfType(5), nullptr);
}

} // namespace
