// The region records: effective radius, identity, combined fences and the normal tail table.
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/Fence/QJStandardNormalTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_fence_tests {

using namespace QJFenceManager_Type;

namespace {
Fence keyed(const std::string& name, double lat, double lon, double radius, int32_t key) {
    return Fence("com.example.app", name, "", lat, lon, radius, 10, key);
}
} // namespace

// A radius from 0 to below 100 is raised to 100 in effectiveDistance, while distance keeps the
// value as given: 99.9 becomes 100 and 30 becomes 100, except for the one bundle that keeps its
// 30. A negative radius passes through, so -1 stays -1.
TEST(FenceRecordTest, EffectiveRadius) {
    struct Case {
        const char* bundle;
        double radius;
        double effective;
    } cases[] = {
        {"com.example.app", 30, 100}, {kUnraisedRadiusBundle, 30, 30}, {"com.example.app", 0, 100},
        {"com.example.app", -1, -1},  {"com.example.app", 100, 100},   {"com.example.app", 99.9, 100},
    };
    for (const Case& c : cases) {
        Fence f(c.bundle, "id", "", 1, 2, c.radius, 5, 1);
        EXPECT_EQ(f.effectiveDistance, c.effective) << c.bundle << " " << c.radius;
        EXPECT_EQ(f.distance, c.radius);
        EXPECT_EQ(f.lastStatus, Unknown);
        EXPECT_EQ(f.lastDownloadTime, -1.0);
    }
    // The three-argument form carries an identity alone; DBL_MAX and -1 stand for the absent
    // centre and radius.
    Fence identityOnly("a", "b", "c");
    EXPECT_EQ(identityOnly.latitude, DBL_MAX);
    EXPECT_EQ(identityOnly.distance, -1);
    EXPECT_FALSE(identityOnly.hasFenceKey());
}

TEST(FenceRecordTest, IdentityOrderingComparesOnBehalfFirst) {
    std::set<Fence> fences;
    fences.insert(Fence("b", "x", "", 1, 1, 100, 5, 1));
    fences.insert(Fence("b", "x", "", 50, 50, 300, 5, 2)); // same identity, other centre
    EXPECT_EQ(fences.size(), 1u);
    // A set insert does not replace an equal element, so the first centre survives. New
    // coordinates for a known identity need an erase before the insert.
    EXPECT_EQ(fences.begin()->latitude, 1);
    // An empty third part sorts before a filled one whatever the other two hold; then the bundle
    // decides, then the identifier, where a prefix comes before the longer name.
    EXPECT_TRUE(Fence("z", "z", "") < Fence("a", "a", "a"));
    EXPECT_TRUE(Fence("a", "x", "") < Fence("b", "a", ""));
    EXPECT_TRUE(Fence("a", "ab", "") < Fence("a", "abc", ""));
    // Equal identities must compare false, as std::set requires of its ordering.
    EXPECT_FALSE(Fence("a", "b", "c") < Fence("a", "b", "c"));
}

TEST(FenceRecordTest, DescriptionShowsFlagsStatusAndKey) {
    Fence f("bundle", "home", "owner", 46.5, 6.6, 150, 10, 7);
    f.monitorFlags = 2;
    const std::string text = f.description();
    // rfind from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(text.rfind("Fence, [owner]/bundle/home, latitude,   46.50000000, longitude, 6.60000000", 0), 0u)
        << text;
    EXPECT_NE(text.find("lStatus, (Unknown)"), std::string::npos);
    // Flags 2 has its low bit clear and the next one set, which prints as a dash and then an X.
    EXPECT_NE(text.find("flags, -X, key, 7, throttled, N"), std::string::npos) << text;
    EXPECT_STREQ(fenceStatusToString(5), "---");
}

// -170 counts as 190, so the sum is 190 + 170 = 360 and its half, 180, lies between the two
// centres. Signed degrees would add up to 0, on the other side of the globe.
TEST(CombinedFenceTest, SumsTakeLongitudesInPositiveDegrees) {
    CombinedFence combined;
    EXPECT_EQ(combined.bundleId, "CombinedFence");
    combined.addFence(keyed("a", 10, -170, 150, 1));
    Fence second = keyed("b", 20, 170, 300, 2);
    second.throttled = true;
    combined.addFence(second);
    EXPECT_EQ(combined.latitudeSum, 30);
    EXPECT_EQ(combined.longitudeSum, 360);
    EXPECT_EQ(combined.maxRadius, 300);
    EXPECT_EQ(combined.distance, 300);
    // The group takes its identifier and key from its first member, its radius from the largest,
    // and is throttled although just one member is.
    EXPECT_EQ(combined.identifier, "a");
    EXPECT_EQ(combined.fenceKey, 1);
    EXPECT_TRUE(combined.throttled);
    std::vector<int32_t> keys;
    EXPECT_TRUE(getFenceKeysForCombinedFence(combined, keys));
    EXPECT_EQ(keys, (std::vector<int32_t>{1, 2}));
}

TEST(CombinedFenceTest, Removal) {
    CombinedFence combined;
    combined.addFence(keyed("a", 10, 10, 150, 1));
    Fence b = keyed("b", 10.001, 10, 300, 2);
    b.throttled = true;
    combined.addFence(b);

    // Not a member: sums kept, radius and throttling recomputed from the members.
    combined.throttled = false;
    // A failed removal still recomputes: b remains a member, so the flag cleared above comes back
    // as true.
    EXPECT_FALSE(combined.removeFence("com.example.app", "zzz", ""));
    EXPECT_DOUBLE_EQ(combined.latitudeSum, 20.001);
    EXPECT_EQ(combined.maxRadius, 300);
    EXPECT_TRUE(combined.throttled);

    EXPECT_TRUE(combined.removeFence("com.example.app", "b", ""));
    // After a successful removal the sums are DBL_MAX and not the remaining member's 10, so no
    // centre can be taken from them in this state.
    EXPECT_EQ(combined.latitudeSum, DBL_MAX);
    EXPECT_EQ(combined.longitudeSum, DBL_MAX);
    EXPECT_EQ(combined.maxRadius, 150);
    EXPECT_EQ(combined.effectiveDistance, 150);
    EXPECT_FALSE(combined.throttled);
    EXPECT_EQ(combined.fenceKey, 1);

    EXPECT_TRUE(combined.removeFence("com.example.app", "a", ""));
    EXPECT_TRUE(combined.fences.empty());
    EXPECT_EQ(combined.distance, 0);
    EXPECT_EQ(combined.effectiveDistance, 0);
    // The 9 put in beforehand shows that the key list is emptied even when the answer is false.
    std::vector<int32_t> keys{9};
    EXPECT_FALSE(getFenceKeysForCombinedFence(combined, keys));
    EXPECT_TRUE(keys.empty());
}

// Members are ordered by identity and not by time of adding: a is added second and still comes
// first. Measured to b, the distance would be about 111 m.
TEST(CombinedFenceTest, DistanceIsToTheFirstMember) {
    CombinedFence combined;
    combined.addFence(keyed("b", 0, 0.001, 100, 2));
    combined.addFence(keyed("a", 0, 0, 100, 1));
    EXPECT_NEAR(combined.distanceTo(0, 0), 0, 1e-6);
}

TEST(CombinedFenceDeathTest, AMemberWithoutKeyIsABrokenInvariant) {
    CombinedFence combined;
    // The statement runs in a child process, which has to die with this text in its error output.
    EXPECT_DEATH(combined.addFence(Fence("a", "b", "", 1, 1, 100, 1, kFenceKeyNotSet)), "assertion failure");
}

// The function gives the two-sided tail from a table in steps of 0.02, taking the entry at or
// below x: 0.039 reads the entry for 0.02. Past 5 the tail is 0, and a negative x or NaN gives -1,
// which cannot be mistaken for a probability.
TEST(StandardNormalTest, TailValues) {
    struct Case {
        double x;
        double p;
    } cases[] = {{-0.1, -1},
                 {0, 1},
                 {0.02, 0.984043372566196},
                 {0.039, 0.984043372566196},
                 {1.0, 0.317310507862914},
                 {2.0, 0.045500263896358},
                 {5.0, 5.73303144e-07},
                 {5.01, 0},
                 {NAN, -1}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(QJStandardNormalDistribution(c.x), c.p) << c.x;
}

TEST(StandardNormalTest, GeneratedTableFollowsErfc) {
    // From 0 to 5 in steps of 0.02 makes 250 steps and 251 entries, so entry 50 is x = 1 and entry
    // 100 is x = 2.
    ASSERT_EQ(kQJStandardNormalTableSize, 251u);
    EXPECT_EQ(kQJStandardNormalTable[0], 1.0);
    EXPECT_EQ(kQJStandardNormalTable[1], 0.984043372566196);
    EXPECT_EQ(kQJStandardNormalTable[50], 0.317310507862914);
    EXPECT_EQ(kQJStandardNormalTable[100], 0.045500263896358);
    EXPECT_EQ(kQJStandardNormalTable[250], 5.73303144e-07);
    for (size_t i = 0; i < kQJStandardNormalTableSize; ++i) {
        // The two-sided tail is erfc(x / sqrt(2)); with x = 0.02 * i that equals erfc(0.01 * i *
        // sqrt(2)).
        const double reference = std::erfc(0.01 * double(i) * std::sqrt(2.0));
        // The tolerance is absolute: rounding to 15 decimals alone can put an entry off by 5e-16.
        EXPECT_NEAR(kQJStandardNormalTable[i], reference, 7e-16) << i;
    }
}

}  // namespace qj_fence_tests
