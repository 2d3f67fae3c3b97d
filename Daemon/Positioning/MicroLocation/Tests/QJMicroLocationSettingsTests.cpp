// How micro-location reads its settings: each kind of key with its default, the recording triggers per
// model type, and settings of the wrong shape, which give the key's default instead of ending the
// process.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <functional>

namespace ml = QJMicroLocationProto;
namespace settings = QJMicroLocationSettings;
using Triggers = std::vector<ml::RecordingEventType>;

namespace {

// Whole values become long numbers and the others doubles: 7 turns into a long, while 2.5 is cut
// to 2 by the cast, no longer compares equal and stays a double. That lets a test put a fraction
// among integers.
PVTypeRef numbers(std::initializer_list<double> values) {
    std::vector<PVTypeRef> elements;
    for (double v : values)
        elements.push_back(v == double(long(v)) ? PVTypeRef(PVNumber::createLong(long(v)))
                                                : PVTypeRef(PVNumber::createDouble(v)));
    return PVArray::create(std::move(elements));
}

// Takes elements of any type, so a test can mix types within one array or nest arrays as groups.
PVTypeRef array(std::vector<PVTypeRef> elements) {
    return PVArray::create(std::move(elements));
}

// Keeps the order given. The results are compared as vectors, so a test that lists the types in
// rising order also checks that they are returned that way.
Triggers triggers(std::initializer_list<int> types) {
    Triggers out;
    for (int t : types)
        out.push_back(ml::RecordingEventType(t));
    return out;
}

class MicroLocationSettingsTest : public ::testing::Test {
protected:
    // gtest creates the fixture, and with it the temporary root, before SetUp and destroys it
    // after TearDown. Both synchronize calls therefore run while that root is in place.
    void SetUp() override { QJDaemonSettings::instance()->synchronize(); }
    void TearDown() override { QJDaemonSettings::instance()->synchronize(); }
    void set(const char* key, const PVTypeRef& value) { QJDaemonSettings::instance()->set(key, value); }

    pvtest::TemporaryRoot root;
};

} // namespace

TEST_F(MicroLocationSettingsTest, EveryKindOfKeyHasItsDefault) {
    EXPECT_TRUE(settings::get(settings::kEnabled));
    EXPECT_FALSE(settings::get(settings::kPivellaWorkEnabled));
    EXPECT_EQ(settings::get(settings::kLocalizingDurationMaximumIncrements), 4);
    EXPECT_EQ(settings::get(settings::kRecordingBlackoutDuration), 1200u);
    // seconds takes account of the unit of the key: the blackout is kept in seconds, so 1200 stays
    // 1200.0, while the recording duration is kept in milliseconds and its default comes out as
    // 8.6.
    EXPECT_EQ(settings::seconds(settings::kRecordingBlackoutDuration), 1200.0);
    EXPECT_EQ(settings::seconds(settings::kRecordingDuration), 8.6);
    EXPECT_EQ(settings::get(settings::kLocalizingWifiDutyCyclePercentage), 0.95f);
    EXPECT_EQ(settings::get(settings::kMaximumAgeForValidity), 3.0);
    // This key has no default text; the result is empty until a value is stored.
    EXPECT_FALSE(settings::getString(settings::kOverrideCurrentLOIType));
    EXPECT_EQ(settings::getArray(settings::enabledModelTypes()), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(settings::getArray(settings::appLaunchReasonRecordingWhitelist()),
              (std::vector<std::string>{"com.veltrix.Homeshell.transitionReason.homescreen"}));
    EXPECT_EQ(settings::getArray(settings::localizingTopChannels()),
              (std::vector<settings::BoundedIntList>{{{0, 1, 2, 3, 4}}}));
    // The arguments 0, 1 and 2 stand for PIVELLA, DOMIRA and NOTES, the names used as dictionary
    // keys in a stored setting. As a bit mask the first list would be 4 + 16 + 128 + 4096 = 4244.
    EXPECT_EQ(settings::getRecordingEventsForModelType(0), triggers({2, 4, 7, 12}));
    EXPECT_EQ(settings::getRecordingEventsForModelType(1), triggers({7, 9, 10}));
    EXPECT_EQ(settings::getRecordingEventsForModelType(2), triggers({7, 11}));
}

TEST_F(MicroLocationSettingsTest, StoredValuesAreReadAtEachUse) {
    set("MicroLocationsRecordingDuration", PVNumber::createLong(4000));
    // Read once with 4000 stored and again with 5000, the same key gives 4.0 and then 5.0, so no
    // earlier result may be kept between reads.
    EXPECT_EQ(settings::seconds(settings::kRecordingDuration), 4.0);
    set("MicroLocationsRecordingDuration", PVNumber::createLong(5000));
    EXPECT_EQ(settings::seconds(settings::kRecordingDuration), 5.0);
    set("MicroLocationsOverrideCurrentYKLOIType", PVString::create("work"));
    EXPECT_EQ(settings::getString(settings::kOverrideCurrentLOIType), "work");
    set("MicroLocationsLocalizingWifiDutyCyclePercentage", PVNumber::createDouble(0.5));
    EXPECT_EQ(settings::get(settings::kLocalizingWifiDutyCyclePercentage), 0.5f);

    // A duration stored as a string is not one: the default applies.
    set("MicroLocationsRecordingBlackoutDuration", PVString::create("600"));
    EXPECT_EQ(settings::get(settings::kRecordingBlackoutDuration), 1200u);

    set("MicroLocationsEnabledModelTypes", array({PVBoolean::create(false), PVBoolean::create(true)}));
    // A stored array replaces the default as a whole. Two elements stay two; the third is not
    // filled in from the default.
    EXPECT_EQ(settings::getArray(settings::enabledModelTypes()), (std::vector<bool>{false, true}));

    // Only the first 14 positions of a group count.
    set("MicroLocationsLocalizingTopChannels",
        array(
            {numbers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), numbers({7})}));
    const std::vector<settings::BoundedIntList> groups =
        settings::getArray(settings::localizingTopChannels());
    ASSERT_EQ(groups.size(), 2u);
    // Of the 20 numbers in the first group, the values 0 to 13 stay and the six from 14 on are
    // dropped. An overlong group is shortened, not refused, and the group after it is still read.
    EXPECT_EQ(groups[0].values, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(groups[1].values, (std::vector<int32_t>{7}));
}

// A number that does not convert to the key's type exactly (a fraction, a value past its range) is not
// found: the key's default applies, not the nearest value the settings layer leaves behind.
TEST_F(MicroLocationSettingsTest, ANumberThatDoesNotConvertGivesTheDefault) {
    struct Case {
        const char* key;
        PVTypeRef value;
        // Every reader returns a double, so that keys of different number types fit in one table
        // and one comparison.
        std::function<double()> read;
        double expected;
    };
    const auto increments = [] {
        return double(settings::get(settings::kLocalizingDurationMaximumIncrements));
    };
    const auto modes = [] { return double(settings::get(settings::kLocalizing80211Modes)); };
    const auto blackout = [] { return double(settings::get(settings::kLocalizingBlackoutDuration)); };
    // The rows with 3.0 and with 6 are the counterparts: a double that holds a whole number in
    // range is accepted, which shows that the defaults elsewhere come from refusal. 5e9 lies above
    // 4294967295, the largest unsigned 32-bit value, and is refused both as a double and as a
    // 64-bit integer.
    const Case cases[] = {
        {"MicroLocationsLocalizingDurationMaximumIncrements", PVNumber::createDouble(2.5), increments, 4},
        {"MicroLocationsLocalizingDurationMaximumIncrements", PVNumber::createDouble(1e12), increments, 4},
        {"MicroLocationsLocalizingDurationMaximumIncrements", PVNumber::createDouble(-1e12), increments, 4},
        {"MicroLocationsLocalizingDurationMaximumIncrements", PVNumber::createDouble(3.0), increments, 3},
        {"MicroLocationsLocalizing80211Modes", PVNumber::createDouble(5e9), modes, 14},
        {"MicroLocationsLocalizing80211Modes", PVNumber::createSInt64(5000000000), modes, 14},
        {"MicroLocationsLocalizing80211Modes", PVNumber::createLong(6), modes, 6},
        {"MicroLocationsLocalizingBlackoutDuration", PVNumber::createDouble(2.5), blackout, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        set(c.key, c.value);
        EXPECT_EQ(c.read(), c.expected);
        // Each row starts with nothing stored under its key, so what it reads comes from its own
        // value or from the default.
        QJDaemonSettings::instance()->remove(c.key);
    }
}

TEST_F(MicroLocationSettingsTest, RecordingTriggersPerModelType) {
    struct Case {
        const char* what;
        PVDictionaryRef dictionary;
        Triggers pivella, domira, notes;
    };
    // Bit n of a mask stands for event type n: 2048 is 1 << 11 and gives type 11, 4 gives type 2
    // and 8 gives type 3. 0xFFFF has bits 0 to 15, of which 13 to 15 are cut. Once a dictionary is
    // stored, a model type it does not name has no triggers at all, not its default ones.
    const std::vector<Case> cases = {
        {"only notes named",
         PVDictionary::create({{"NOTES", PVNumber::createLong(2048)}}),
         {},
         {},
         triggers({11})},
        {"a mask beyond 13 bits is cut",
         PVDictionary::create({{"PIVELLA", PVNumber::createLong(0xFFFF)}}),
         triggers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         {},
         {}},
        {"all three",
         PVDictionary::create({{"PIVELLA", PVNumber::createLong(4)},
                               {"DOMIRA", PVNumber::createLong(8)},
                               {"NOTES", PVNumber::createLong(0)}}),
         triggers({2}),
         triggers({3}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set("MicroLocationsRecordingEventsForModel", c.dictionary);
        EXPECT_EQ(settings::getRecordingEventsForModelType(0), c.pivella);
        EXPECT_EQ(settings::getRecordingEventsForModelType(1), c.domira);
        EXPECT_EQ(settings::getRecordingEventsForModelType(2), c.notes);
    }
}

TEST_F(MicroLocationSettingsTest, ASettingOfTheWrongShapeGivesTheKeysDefault) {
    // Each of these ended the process; now the fault is logged and the key's default applies.
    struct Case {
        const char* what;
        const char* key;
        PVTypeRef value;
        const char* logged;
        std::function<void()> check;
    };
    // One bad element costs the whole value. In the first row the valid false at the front is
    // given up as well, and the default list starting with true is returned.
    const std::vector<Case> cases = {
        {"a number among booleans", "MicroLocationsEnabledModelTypes",
         array({PVBoolean::create(false), PVNumber::createLong(1)}),
         "PVType must be a PVBoolean to convert to a bool",
         [] {
             EXPECT_EQ(settings::getArray(settings::enabledModelTypes()),
                       (std::vector<bool>{true, false, false}));
         }},
        {"a number among texts", "MicroLocationsAppLaunchReasonRecordingWhitelist",
         array({PVString::create("a"), PVNumber::createLong(2)}),
         "PVType must be a PVString to convert to a const char*",
         [] { EXPECT_EQ(settings::getArray(settings::appLaunchReasonRecordingWhitelist()).size(), 1u); }},
        {"a text among the groups", "MicroLocationsLocalizingTopChannels",
         array({numbers({1}), PVString::create("x")}),
         "PVType must be a PVArray of PVNumbers to convert to an integer list",
         [] { EXPECT_EQ(settings::getArray(settings::localizingTopChannels()).front().values.size(), 5u); }},
        {"a text inside a group", "MicroLocationsLocalizingTopChannels",
         array({array({PVString::create("1")})}), "PVType must be a PVNumber to convert to an int",
         [] { EXPECT_EQ(settings::getArray(settings::localizingTopChannels()).front().values.size(), 5u); }},
        {"a fraction inside a group", "MicroLocationsLocalizingTopChannels", array({numbers({1, 2.5})}),
         "Unable to get the value from a PVNumber",
         [] { EXPECT_EQ(settings::getArray(settings::localizingTopChannels()).front().values.size(), 5u); }},
        {"a text as a mask", "MicroLocationsRecordingEventsForModel",
         PVDictionary::create({{"NOTES", PVString::create("2048")}}), "Failed to get a long value for key",
         [] {
             // The stored dictionary names only NOTES, yet type 0 gets its default list back. A
             // fault under one name brings back the defaults of all model types, where a valid
             // dictionary would have left type 0 empty.
             EXPECT_EQ(settings::getRecordingEventsForModelType(0), triggers({2, 4, 7, 12}));
         }},
        {"a key that names no model type", "MicroLocationsRecordingEventsForModel",
         PVDictionary::create({{"notes", PVNumber::createLong(2048)}, {"NOTES", PVNumber::createLong(2048)}}),
         "Can't find a model type that corresponds to string",
         [] {
             // Names are matched with their case, so "notes" is unknown. The correct NOTES entry
             // beside it is then not used either: its mask 2048 would give type 11 alone, while
             // the default is 7 and 11.
             EXPECT_EQ(settings::getRecordingEventsForModelType(2), triggers({7, 11}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.key, c.value);
        // The capture starts after the value is stored and before it is read, so a line found in
        // it comes from the read.
        pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Position", .category = "Microlocation"});
        c.check();
        EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.lines());
    }

    pvtest::LogCapture log;
    // 3 is the first index past the three model types. It has no default to fall back on, so the
    // answer is an empty list and a log line.
    EXPECT_TRUE(settings::getRecordingEventsForModelType(3).empty());
    EXPECT_TRUE(log.contains("Invalid model index"));
    // An array key holding a plain value is a scalar of the wrong type: the settings layer says so.
    set("MicroLocationsEnabledModelTypes", PVBoolean::create(true));
    EXPECT_EQ(settings::getArray(settings::enabledModelTypes()), (std::vector<bool>{true, false, false}));
}
