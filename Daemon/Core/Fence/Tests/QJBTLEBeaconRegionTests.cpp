// The beacon region records: validity, text forms, the two orders, moves and the default notification data.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>
#include <utility>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjbtle_beacon_region_tests {

using namespace QJBTLEBeaconRegion_Type;

namespace {
// The 36-character upper-case form. The tests below spell the same value in lower case or damage
// one character of it, so each case differs from this text in one known way.
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// Mask 1 defines the UUID alone, and options keep their default, so records made here differ just
// in their owner and identifier.
MonitoredRegion monitored(const std::string& bundle, const std::string& onBehalf, const std::string& id) {
    MonitoredRegion r;
    r.proximityUUID = kUUID;
    r.definitionMask = 1;
    r.bundleIdentifier = bundle;
    r.onBehalfBundleIdentifier = onBehalf;
    r.identifier = id;
    return r;
}
} // namespace

// The text is varied with mask 1 and the mask is varied with a good text, so a failure points at
// one of the two. Masks 1 and 7 contain the lowest bit, which defines the UUID; 0 and 2 do not and
// must be refused even though the text is good.
TEST(BeaconRegionRecordTest, Validity) {
    struct Case {
        const char* uuid;
        int32_t mask;
        bool valid;
    } cases[] = {
        {kUUID, 1, true},
        {kUUID, 7, true},
        {"e2c56db5-dffb-48d2-b060-d0f5a71096e0", 1, true},
        {"E2C56DB5DFFB-48D2-B060-D0F5A71096E0", 1, false},   // a hyphen missing
        {"E2C56DB5-DFFB-48D2-B060-D0F5A71096E0X", 1, false}, // one character too many
        {"G2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 1, false},
        {"", 1, false},
        {kUUID, 0, false},
        {kUUID, 2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Region(c.uuid, 1, 2, c.mask).isValid(), c.valid) << c.uuid << " mask " << c.mask;
}

// The text stops at the first part the mask leaves out. Mask 5 has the bits 1 and 4, so the UUID
// is followed by a gap and the third part is dropped; mask 6 lacks the UUID bit and gives an empty
// text. 65535 is the largest 16-bit value and must not print as a negative number.
TEST(BeaconRegionRecordTest, TextForms) {
    const std::string u = kUUID;
    struct Case {
        int32_t mask;
        std::string text;
    } cases[] = {{7, u + ".5.65535"}, {5, u}, {6, ""}, {3, u + ".5"}, {1, u}, {0, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(Region(u, 5, 65535, c.mask).description(), c.text) << c.mask;

    // The brackets hold the on-behalf bundle and stay in the text when it is empty.
    MonitoredRegion own = monitored("com.example.app", "", "desk");
    EXPECT_EQ(own.description(), "[]/com.example.app/desk/" + u);
    MonitoredRegion proxied = monitored("com.example.proxy", "com.example.app", "desk");
    EXPECT_EQ(proxied.description(), "[com.example.app]/com.example.proxy/desk/" + u);
    // The text form goes through the base too.
    const Region& asBase = proxied;
    EXPECT_EQ(asBase.description(), proxied.description());
}

// Mask 3 leaves the third part undefined, so 9 and 2 there make no difference and neither region
// comes first.
TEST(BeaconRegionRecordTest, RegionOrderUsesOnlyTheDefinedParts) {
    const Region a(kUUID, 1, 9, 3), b(kUUID, 1, 2, 3);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(Region(kUUID, 0, 0, 1) < Region(kUUID, 0, 0, 3));
    // The mask decides before the numbers: the 7 on the left is not defined under mask 1, so it
    // cannot push that region behind the one with mask 3.
    EXPECT_TRUE(Region(kUUID, 7, 0, 1) < Region(kUUID, 0, 0, 3));
    EXPECT_FALSE(Region(kUUID, 1, 0, 1) < Region(kUUID, 2, 0, 1));
    EXPECT_TRUE(Region(kUUID, 1, 0, 3) < Region(kUUID, 2, 0, 3));
    EXPECT_TRUE(Region(kUUID, 1, 1, 7) < Region(kUUID, 1, 2, 7));
    // a and b are equivalent, so the set keeps one of them. The third region has another mask and
    // stays apart, which makes 2.
    std::set<Region> zones{a, b, Region(kUUID, 1, 0, 1)};
    EXPECT_EQ(zones.size(), 2u);
}

TEST(BeaconRegionRecordTest, OneUUIDInEitherLetterCaseIsOneZone) {
    const std::string lower = "e2c56db5-dffb-48d2-b060-d0f5a71096e0";
    std::set<Region> zones{Region(kUUID, 1, 0, 3), Region(lower, 1, 0, 3)};
    EXPECT_EQ(zones.size(), 1u);
    // By value: "0..." before "E..." whatever the case; a text that is no UUID after every UUID.
    const std::string low = "0AC56DB5-DFFB-48D2-B060-D0F5A71096E0";
    EXPECT_TRUE(Region(low, 0, 0, 1) < Region(lower, 0, 0, 1));
    // As plain text "a-not" would come before "e2c5", so this holds only if being a UUID is
    // decided before the characters are compared.
    EXPECT_TRUE(Region(lower, 0, 0, 1) < Region("a-not-a-uuid", 0, 0, 1));
    EXPECT_FALSE(Region("a-not-a-uuid", 0, 0, 1) < Region(lower, 0, 0, 1));
    // Two texts that are no UUIDs compare as they stand, with letter case: "A" is 65 and "a" is
    // 97.
    EXPECT_TRUE(Region("A", 0, 0, 1) < Region("a", 0, 0, 1));
}

TEST(BeaconRegionRecordTest, MonitoredRegionOrderIsByOwnerAndIdentifier) {
    MonitoredRegion a = monitored("com.example.app", "", "desk");
    MonitoredRegion b = a;
    // UUID, options and mask all differ from a, yet b must remain the same key, because a region
    // is identified by its owner and identifier.
    b.proximityUUID = "00000000-0000-0000-0000-000000000000";
    b.options = 7;
    b.definitionMask = 7;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    MonitoredRegion c = a;
    c.onBehalfBundleIdentifier = "com.example.other";
    EXPECT_TRUE(a < c || c < a);
    // The on-behalf bundle decides before the bundle.
    EXPECT_TRUE(monitored("z", "a", "x") < monitored("a", "b", "x"));
    // b is dropped as a duplicate of a, while c has another on-behalf bundle, so 2 remain.
    std::set<MonitoredRegion> regions{a, b, c};
    EXPECT_EQ(regions.size(), 2u);

    const MonitoredRegion copy(c);
    EXPECT_FALSE(copy < c);
    EXPECT_FALSE(c < copy);
    EXPECT_EQ(copy.description(), c.description());
}

// Unknown is 1, not 0, so a zero-filled record would not equal the default. The empty region gives
// "[]///": empty brackets and three slashes with nothing between or after them.
TEST(BeaconRegionRecordTest, DefaultNotificationData) {
    const QJBTLEFenceManager_Type::NotificationData data;
    EXPECT_EQ(data.state, QJBTLEFenceManager_Type::kRegionStateUnknown);
    EXPECT_EQ(data.state, 1);
    EXPECT_EQ(data.error, 0);
    EXPECT_EQ(data.monitoredRegionsClient, 0);
    EXPECT_EQ(data.monitoredZonesDevice, 0);
    EXPECT_EQ(data.region.description(), "[]///");
}

TEST(BeaconRegionRecordTest, AMoveTakesTheUUIDTextWithoutACopy) {
    // A std::vector moves its elements when it grows only if the move cannot throw; otherwise it
    // copies copyable ones.
    static_assert(std::is_nothrow_move_constructible_v<Region> && std::is_nothrow_move_assignable_v<Region>);
    static_assert(std::is_nothrow_move_constructible_v<MonitoredRegion> &&
                  std::is_nothrow_move_assignable_v<MonitoredRegion>);
    MonitoredRegion region = monitored("com.example.app", "", "desk");
    // Taken before the move, because afterwards the source no longer holds the text. An equal
    // address later shows that the buffer itself was handed over.
    const char* text = region.proximityUUID.data(); // longer than a string holds in place
    MonitoredRegion moved(std::move(region));
    EXPECT_EQ(moved.proximityUUID.data(), text);
    MonitoredRegion assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.proximityUUID.data(), text);
    EXPECT_EQ(assigned.proximityUUID, kUUID);
    EXPECT_EQ(assigned.identifier, "desk");
}

}  // namespace qjbtle_beacon_region_tests
