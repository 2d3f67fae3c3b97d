// The calorimetry's user profile as dictionaries: the VO2max merge, the sanitizer's bounds and refusals,
// the conversion onto body metrics (sex mapping, PAL delta, merge candidates) and the dictionaries read
// back.
#include "Daemon/Motion/Calorimetry/QJVerbenametryUserProfile.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_verbenametry_user_profile_tests {

namespace {
namespace Profile = QJVerbenametryProfile;

// Takes any value object; the overload below wraps a plain number.
PVDictionaryRef one(const char* key, PVTypeRef value) {
    return PVDictionary::create({{key, std::move(value)}});
}
PVDictionaryRef one(const char* key, double value) {
    return one(key, PVNumber::createDouble(value));
}
// Nothing for a missing key, a value of another kind or a number that cannot be read as a double,
// so a dropped entry compares equal to std::nullopt.
std::optional<double> valueIn(const PVDictionary& d, const char* key) {
    auto n = d.valueForKeyAs<PVNumber>(key);
    double v = 0;
    if (!n || !n->getDouble(v))
        return std::nullopt;
    return v;
}

// Fixed models, so that only the merge rule is under test.
Profile::Models models(float derived = 7) {
    // The first model hands back the resting rate of the metrics. The second gives a constant,
    // which takes part in the merge as a candidate: 7 unless a test asks for another.
    return {[](const QJBodyMetrics& m) { return m.hrmin; },
            [derived](const QJBodyMetrics&) { return derived; }};
}

TEST(VerbenametryProfile, MergeMovesUpByAFifthAndDownByAFiftieth) {
    struct Case {
        // 12.5 against 10 rises by 2.5 / 5 to 10.5, while 7.5 against 10 falls only by 2.5 / 50 to
        // 9.95. Equal values stay as they are.
        double estimated, old, merged;
    } cases[] = {{12.5, 10, 10.5}, {7.5, 10, 9.95}, {10, 10, 10}, {20, 10, 12}};
    for (const Case& c : cases)
        EXPECT_NEAR(Profile::mergeVo2max(c.estimated, c.old), c.merged, 1e-9) << c.estimated << " " << c.old;
}

TEST(VerbenametryProfile, HeightAndAgeAreBoundedOtherValuesRefused) {
    // Created before the first sanitize call, so that it holds the messages of all cases.
    pvtest::LogCapture log;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Height and age always come out with a value: both limits are inclusive (0.54 to 2.73 and 5
    // to 150) and anything else becomes 1.7 or 30. Other keys are dropped when the value is out of
    // range, and sex also when it is not a whole number.
    struct Case {
        const char* key;
        double value;
        std::optional<double> kept; // none: dropped
    } cases[] = {
        {kJXVerbenameterSetUserHeightMeter, 0.54, 0.54},
        {kJXVerbenameterSetUserHeightMeter, 2.73, 2.73},
        {kJXVerbenameterSetUserHeightMeter, 0.53, 1.7},
        {kJXVerbenameterSetUserHeightMeter, nan, 1.7},
        {kJXVerbenameterSetUserAgeYr, 5, 5},
        {kJXVerbenameterSetUserAgeYr, 150, 150},
        {kJXVerbenameterSetUserAgeYr, 151, 30},
        {kJXVerbenameterSetUserWeightKG, 70, 70},
        {kJXVerbenameterSetUserWeightKG, 0, std::nullopt},
        {kJXVerbenameterSetUserWeightKG, -60, std::nullopt},
        {kJXVerbenameterSetUserWeightKG, std::numeric_limits<double>::infinity(), std::nullopt},
        {kJXVerbenameterSetUserVo2max, 0, std::nullopt},
        {kJXVerbenameterSetUserRunVo2max, 1e9, std::nullopt},
        {kJXVerbenameterSetUserPal, -1, std::nullopt},
        {kJXVerbenameterSetUserHrmin, 0, std::nullopt},
        {kJXVerbenameterSetUserHronset, 300, std::nullopt},
        {kJXVerbenameterSetUserBiologicalSex, 3, std::nullopt},
        {kJXVerbenameterSetUserBiologicalSex, 1.5, std::nullopt},
        {kJXVerbenameterSetUserCondition, 7, std::nullopt},
        {kJXVerbenameterSetUserCondition, 6, 6},
    };
    for (const Case& c : cases) {
        auto clean = Profile::sanitize(*one(c.key, c.value));
        EXPECT_EQ(valueIn(*clean, c.key), c.kept) << c.key << " " << c.value;
    }
    EXPECT_TRUE(log.contains("UserProfile, Error in user info,heightM,0.530000"));
    EXPECT_TRUE(log.contains("UserProfile, Error in user info,ageYr,151.000000"));
    // Only the start is matched, because three weights are refused with different values.
    EXPECT_TRUE(log.contains("UserProfile, Error in user info,weightKG,"));
}

TEST(VerbenametryProfile, OnlyTheTablesKeysOfTheirKindAreKept) {
    // An unknown key, a known key with a string instead of a number, and one valid entry. A string
    // is not converted, even if it reads as a number.
    auto d = PVDictionary::create({{"Anything", PVNumber::createDouble(1)},
                                   {kJXVerbenameterSetUserWeightKG, PVString::create("70")},
                                   {kJXVerbenameterSetUserPal, PVNumber::createDouble(4.5)}});
    auto clean = Profile::sanitize(*d);
    EXPECT_EQ(clean->count(), 1u);
    EXPECT_EQ(valueIn(*clean, kJXVerbenameterSetUserPal), 4.5);
}

TEST(VerbenametryProfile, ConversionMapsSexTracksPalDeltaAndMergesVo2max) {
    // Old values that differ from the inputs, so that the PAL delta and the merges can be worked
    // out by hand.
    QJBodyMetrics previous = QJBodyMetricsMotionDefaults();
    previous.vo2max = 10;
    previous.pal = 3.5;
    struct SexCase {
        // Sex 2 becomes gender 0, and both 1 and 0 become gender 1.
        double sex;
        uint32_t gender;
    } sexes[] = {{2, 0}, {1, 1}, {0, 1}};
    for (const SexCase& c : sexes)
        EXPECT_EQ(Profile::toBodyMetrics(*one(kJXVerbenameterSetUserBiologicalSex, c.sex), previous, false,
                                         false, models())
                      .metrics.gender,
                  c.gender);

    // PAL delta: previous minus new, truncated; none without the key.
    EXPECT_FALSE(
        Profile::toBodyMetrics(*one(kJXVerbenameterSetUserAgeYr, 40), previous, false, false, models())
            .palDelta);
    // 3.5 - 4.0 = -0.5 is cut towards zero and gives 0, where rounding down would give -1. The
    // delta is present, unlike in the case without the key.
    EXPECT_EQ(Profile::toBodyMetrics(*one(kJXVerbenameterSetUserPal, 4.0), previous, false, false, models())
                  .palDelta,
              0);
    previous.pal = 4.5;
    // 4.5 - 3.0 = 1.5, cut to 1.
    EXPECT_EQ(Profile::toBodyMetrics(*one(kJXVerbenameterSetUserPal, 3.0), previous, false, false, models())
                  .palDelta,
              1);

    // Without merge the given VO2max stands; with merge the largest candidate merges with the old value.
    EXPECT_FLOAT_EQ(
        Profile::toBodyMetrics(*one(kJXVerbenameterSetUserVo2max, 12.5), previous, false, false, models())
            .metrics.vo2max,
        12.5f);
    // The candidates are 12.5 and the model's 7. The larger one merges with the old 10: 10 + 2.5 /
    // 5 = 10.5.
    auto merged = Profile::toBodyMetrics(*one(kJXVerbenameterSetUserOnsetVo2max, 12.5), previous, true, false,
                                         models());
    EXPECT_NEAR(merged.metrics.vo2max, 10.5, 1e-5);
    // The running VO2max takes part only with the override on.
    auto running = one(kJXVerbenameterSetUserRunVo2max, 20);
    // The 20 is ignored here, so the model's 7 is merged: 10 - 3 / 50 = 9.94.
    EXPECT_NEAR(Profile::toBodyMetrics(*running, previous, true, false, models()).metrics.vo2max, 9.94, 1e-5);
    // Now 20 is the largest candidate: 10 + 10 / 5 = 12.
    EXPECT_NEAR(Profile::toBodyMetrics(*running, previous, true, true, models()).metrics.vo2max, 12, 1e-5);
    // A merged value below 7 becomes 7.
    previous.vo2max = 5;
    // An empty profile leaves the model's 1 as the candidate: 5 - 4 / 50 = 4.92, which the lower
    // limit raises to 7. With the usual model of 7 the merge would give 5.4 and the candidate
    // itself would be the limit.
    EXPECT_FLOAT_EQ(
        Profile::toBodyMetrics(*PVDictionary::create({}), previous, true, false, models(1)).metrics.vo2max,
        7.0f);
}

// The way back from gender to sex is 0 to 2 and 1 to 1. A profile that gave sex 0 is therefore
// read back as 1.
TEST(VerbenametryProfile, DictionariesReadBackSexAsTheProfileGivesIt) {
    QJBodyMetrics m = QJBodyMetricsMotionDefaults();
    m.gender = 0;
    auto pub = Profile::publicProfile(m);
    EXPECT_EQ(pub->count(), 5u);
    EXPECT_EQ(valueIn(*pub, kJXVerbenameterSetUserBiologicalSex), 2);
    m.gender = 1;
    EXPECT_EQ(valueIn(*Profile::publicProfile(m), kJXVerbenameterSetUserBiologicalSex), 1);
    auto internal = Profile::internalProfile(m);
    // The counts pin the set of keys, so a key added to either dictionary has to be reflected
    // here.
    EXPECT_EQ(internal->count(), 10u);
    EXPECT_TRUE(internal->containsKey(kJXVerbenameterSetUserPal));
    // The onset VO2max serves as input to the merge and is not read back as a value of its own.
    EXPECT_FALSE(internal->containsKey(kJXVerbenameterSetUserOnsetVo2max));
}

} // namespace

}  // namespace qj_verbenametry_user_profile_tests
