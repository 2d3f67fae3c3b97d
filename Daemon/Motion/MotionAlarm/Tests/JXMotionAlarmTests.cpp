// The motion alarm's client encoding: a round trip, the refusals of malformed fields, the state names,
// and random dictionaries read without harm.
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(JXMotionAlarmCoding, RoundTripAndRefusals) {
    // The values are chosen for width: the duration 4000000000 is above the signed 32-bit maximum
    // and the identifier 1 << 40 needs more than 32 bits, so a narrower read of either would break
    // the equality.
    JXMotionAlarm alarm{"n", "com.example.app", 16, 4000000000u, true, 1ull << 40, 5};
    EXPECT_EQ(JXMotionAlarm::fromDictionary(alarm.toDictionary()), alarm);
    // Starts from a valid pair, type 15 and duration 2, and sets one key on top, so a refusal can
    // only come from that key.
    auto with = [&](const char* key, PVTypeRef value) {
        PVDictionary::Map map;
        map.emplace("kJXMotionAlarmCodingKeyType", PVNumber::createSInt32(15));
        map.emplace("kJXMotionAlarmCodingKeyDuration", PVNumber::createSInt32(2));
        // Assignment through the index replaces a type or duration already present; emplace would
        // keep the valid one and the case would test nothing.
        map[key] = std::move(value);
        return JXMotionAlarm::fromDictionary(PVDictionary::create(std::move(map)));
    };
    // Type and duration are required; the rest defaults.
    auto minimal = with("other", PVBoolean::create(true));
    // The unknown key is ignored rather than refused. This is an ASSERT because the lines below
    // dereference the result.
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->type, 15u);
    EXPECT_EQ(minimal->alarmId, 0u);
    struct Case {
        const char* key;
        PVTypeRef value;
    };
    // For the duration, -1 and 1 << 32 lie just outside the unsigned 32-bit range and 2.5 is not
    // whole. The string "15" is not converted to a number, 2 is not taken for a boolean, 1 << 40
    // does not fit the state, and an identifier cannot be negative.
    const Case refused[] = {
        {"kJXMotionAlarmCodingKeyDuration", PVNumber::createSInt64(-1)},
        {"kJXMotionAlarmCodingKeyDuration", PVNumber::createSInt64(1ll << 32)},
        {"kJXMotionAlarmCodingKeyDuration", PVNumber::createDouble(2.5)},
        {"kJXMotionAlarmCodingKeyType", PVString::create("15")},
        {"kJXMotionAlarmCodingKeyName", PVNumber::createSInt32(1)},
        {"kJXMotionAlarmCodingKeyRepeats", PVNumber::createSInt32(2)},
        {"kJXMotionAlarmCodingKeyState", PVNumber::createSInt64(1ll << 40)},
        {"kJXMotionAlarmCodingKeyAlarmId", PVNumber::createSInt64(-3)},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(with(c.key, c.value)) << c.key;
    // A value of another type and a null one are refused like a malformed dictionary.
    EXPECT_FALSE(JXMotionAlarm::fromDictionary(PVString::create("alarm")));
    EXPECT_FALSE(JXMotionAlarm::fromDictionary(nullptr));
}

TEST(JXMotionAlarmCoding, StateNames) {
    EXPECT_STREQ(QJMotionAlarmStateName(0), "Unknown");
    EXPECT_STREQ(QJMotionAlarmStateName(1), "ReadyToFire");
    // Pending names count from state 2, so state 2 + n is "Pending" followed by n, up to 11 for
    // Pending9.
    EXPECT_STREQ(QJMotionAlarmStateName(2), "Pending0");
    EXPECT_STREQ(QJMotionAlarmStateName(11), "Pending9");
    EXPECT_STREQ(QJMotionAlarmStateName(12), "Expired");
    EXPECT_STREQ(QJMotionAlarmStateName(13), "StateMax");
    // 13 is the last state with a name. Anything above gives a null pointer, which a caller must
    // check before printing.
    for (uint32_t above : {14u, 15u, 1000u, UINT32_MAX})
        EXPECT_EQ(QJMotionAlarmStateName(above), nullptr) << above;
    // A state of -1 turns into the largest unsigned value, so it ends in the same null branch.
    EXPECT_EQ(QJMotionAlarmStateName(uint32_t(int32_t(-1))), nullptr);
}

TEST(JXMotionAlarmCoding, RandomDictionariesAreReadWithoutHarm) {
    const char* keys[] = {"kJXMotionAlarmCodingKeyName",    "kJXMotionAlarmCodingKeyBundleId",
                          "kJXMotionAlarmCodingKeyType",    "kJXMotionAlarmCodingKeyDuration",
                          "kJXMotionAlarmCodingKeyRepeats", "kJXMotionAlarmCodingKeyAlarmId",
                          "kJXMotionAlarmCodingKeyState"};
    // The fixed seed gives the same dictionaries on every run, so a failure can be reproduced.
    std::mt19937_64 random(47);
    int decoded = 0;
    for (int i = 0; i < 2000; ++i) {
        PVDictionary::Map map;
        for (const char* key : keys) {
            // Each key gets one of five kinds of value or, in one case of six, is left out.
            switch (random() % 6) {
            case 0:
                map.emplace(key, PVNumber::createSInt64(int64_t(random())));
                break;
            case 1:
                // Gives -5 to 34: small enough to be accepted often, with some negatives to
                // refuse. The full-range integers above would rarely fit a 32-bit field.
                map.emplace(key, PVNumber::createSInt64(int64_t(random() % 40) - 5));
                break;
            case 2:
                map.emplace(key, PVNumber::createDouble(double(int64_t(random())) / 7.0));
                break;
            case 3:
                map.emplace(key, PVBoolean::create(random() % 2));
                break;
            case 4:
                map.emplace(key, PVString::create(std::string(random() % 5, 'x')));
                break;
            default:
                break;
            }
        }
        if (auto alarm = JXMotionAlarm::fromDictionary(PVDictionary::create(std::move(map)))) {
            ++decoded;
            EXPECT_EQ(JXMotionAlarm::fromDictionary(alarm->toDictionary()), alarm);
        }
    }
    // Without a single decoded dictionary the round-trip check would never have run and the test
    // would pass without proving anything.
    EXPECT_GT(decoded, 0);
}

} // namespace
