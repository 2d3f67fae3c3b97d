// The harvest rule: overlays of the rules dictionary on the defaults, the power-state getters, the text,
// and values from settings that are refused.
#include "Daemon/Shared/Harvester/Common/QJHarvestRule.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
QJHarvestRule defaultRule(const char* key) {
    const QJHarvestRule* rule = QJHarvestRule::defaultForKey(key);
    EXPECT_NE(rule, nullptr) << key;
    return rule ? *rule : QJHarvestRule(false, 0, 0, 0, 0, 0);
}
QJDaemonStatus_Type::Battery battery(bool connected, bool charged = false) {
    QJDaemonStatus_Type::Battery b = QJDaemonStatus_Type::kInitialBattery;
    b.connected = connected;
    b.charged = charged;
    b.level = 100;
    return b;
}
} // namespace

TEST(HarvestRule, OverlaysOfTheRulesDictionary) {
    struct Case {
        const char* name;
        const char* key;
        PVDictionaryRef rules;
        bool enabled;
        double harvest, powered, unpowered;
        int reachPowered, reachUnpowered;
    };
    const Case cases[] = {
        {"powered interval sets both", "Wifi", PVDictionary::create({{"UploadInterval", PVNumber::createLong(600)}}),
         true, 30, 600, 600, 2, 2},
        {"battery reachability alone", "Realtime",
         PVDictionary::create({{"UnpoweredUploadReachability", PVNumber::createLong(3 - 1)}}), true, 1, 120, 120, 1,
         2},
        {"flag only", "Cell", PVDictionary::create({{"HarvesterEnabled", PVBoolean::create(false)}}), false, 60, 43200,
         43200, 2, 2},
        {"every key", "Trace",
         PVDictionary::create({{"HarvesterEnabled", PVBoolean::create(true)},
                               {"HarvestInterval", PVNumber::createDouble(5)},
                               {"UploadInterval", PVNumber::createLong(100)},
                               {"UnpoweredUploadInterval", PVNumber::createLong(200)},
                               {"UploadReachability", PVNumber::createLong(1)},
                               {"UnpoweredUploadReachability", PVNumber::createLong(2)}}),
         true, 5, 100, 200, 1, 2},
        {"wrong types are ignored", "Wifi",
         PVDictionary::create({{"HarvesterEnabled", PVString::create("no")},
                               {"UploadInterval", PVString::create("600")}}),
         true, 30, 43200, 43200, 2, 2},
    };
    for (const Case& c : cases) {
        QJHarvestRule rule = defaultRule(c.key);
        rule.applyRules(QJNameValuePair(c.rules));
        EXPECT_EQ(rule.fHarvesterEnabled, c.enabled) << c.name;
        EXPECT_EQ(rule.fHarvestInterval, c.harvest) << c.name;
        EXPECT_EQ(rule.fPoweredUploadInterval, c.powered) << c.name;
        EXPECT_EQ(rule.fUnpoweredUploadInterval, c.unpowered) << c.name;
        EXPECT_EQ(rule.fPoweredUploadReachability, c.reachPowered) << c.name;
        EXPECT_EQ(rule.fUnpoweredUploadReachability, c.reachUnpowered) << c.name;
    }
}

TEST(HarvestRule, TheRealtimeBatteryReachabilityOfThree) {
    // Level 3 is more than any network gives: on battery the realtime collector waits for power.
    QJHarvestRule rule = defaultRule("Realtime");
    pvtest::LogCapture capture;
    rule.applyRules(QJNameValuePair(PVDictionary::create({{"UnpoweredUploadReachability", PVNumber::createLong(3)}})));
    EXPECT_EQ(rule.fPoweredUploadReachability, 1);
    EXPECT_EQ(rule.fUnpoweredUploadReachability, 3);
    EXPECT_EQ(rule.getUploadReachability(battery(false)), 3);
    EXPECT_FALSE(capture.contains("harvest-rule-refused"));
}

TEST(HarvestRule, AnEmptyDictionaryCopiesThePoweredValuesOverTheUnpoweredOnes) {
    QJHarvestRule rule(true, 2, 0, 10, 100, 900);
    rule.applyRules(QJNameValuePair());
    EXPECT_EQ(rule.fUnpoweredUploadInterval, 100);
    EXPECT_EQ(rule.fUnpoweredUploadReachability, 2);
}

TEST(HarvestRule, ValuesFromSettingsOutsideTheirRangeAreRefusedWithALogLine) {
    struct Case {
        const char* key;
        PVTypeRef value;
    };
    const Case cases[] = {
        {"HarvestInterval", PVNumber::createDouble(-5)},
        {"HarvestInterval", PVNumber::createDouble(std::numeric_limits<double>::quiet_NaN())},
        {"UploadInterval", PVNumber::createDouble(-1)},
        {"UploadInterval", PVNumber::createDouble(std::numeric_limits<double>::infinity())},
        {"UploadReachability", PVNumber::createLong(1000)},
        {"UploadReachability", PVNumber::createLong(-1)},
        {"UploadReachability", PVNumber::createLong(int64_t(1) << 32)},
        {"UploadReachability", PVNumber::createDouble(1.5)},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture capture;
        QJHarvestRule rule = defaultRule("Wifi");
        rule.applyRules(QJNameValuePair(PVDictionary::create({{c.key, c.value}})));
        EXPECT_EQ(rule.fHarvestInterval, 30) << c.key;
        EXPECT_EQ(rule.fPoweredUploadInterval, 43200) << c.key;
        EXPECT_EQ(rule.fUnpoweredUploadInterval, 43200) << c.key;
        EXPECT_EQ(rule.fPoweredUploadReachability, 2) << c.key;
        EXPECT_EQ(rule.fUnpoweredUploadReachability, 2) << c.key;
        EXPECT_TRUE(capture.contains("harvest-rule-refused")) << c.key;
        // The getters' invariants still hold, so nothing a setting says can end the process.
        EXPECT_EQ(rule.getUploadInterval(battery(true)), 43200);
        EXPECT_EQ(rule.getUploadReachability(battery(false)), 2);
    }
}

TEST(HarvestRule, ThePowerStateSelectsTheUploadValues) {
    const QJHarvestRule rule(true, 2, 1, 30, 100, 900);
    EXPECT_EQ(rule.getUploadInterval(battery(true)), 100);
    EXPECT_EQ(rule.getUploadInterval(battery(false, true)), 900) << "charged but not connected is on battery";
    EXPECT_EQ(rule.getUploadReachability(battery(true)), 2);
    EXPECT_EQ(rule.getUploadReachability(battery(false, true)), 1);
    EXPECT_EQ(rule.getHarvestInterval(), 30);
}

TEST(HarvestRule, TextOfTheDefaults) {
    EXPECT_EQ(defaultRule("Wifi").toString(),
              "HarvestRule(harvesterEnabled,1, harvestInterval,30, uploadInterval,43200/43200, uploadReachability,2/2)");
    EXPECT_EQ(defaultRule("Poi").toString(),
              "HarvestRule(harvesterEnabled,1, harvestInterval,-1, uploadInterval,43200/43200, uploadReachability,2/2)");
    EXPECT_EQ(QJHarvestRule::defaultForKey("Tracks"), nullptr) << "the tracks collector's key is \"Location\"";
    EXPECT_NE(QJHarvestRule::defaultForKey("Location"), nullptr);
}

TEST(HarvestRuleDeathTest, TheGettersGuardTheBuiltInSentinels) {
    EXPECT_DEATH(defaultRule("Poi").getHarvestInterval(), "getHarvestInterval");
    const QJHarvestRule unreachable(true, 2, QJDaemonStatus_Type::kReachabilityUnachievable, 0, 1, 1);
    EXPECT_DEATH(unreachable.getUploadReachability(battery(true)), "getUploadReachability");
}

#include "Daemon/Shared/Harvester/Common/QJSubHarvesterIdentifier.h"

TEST(SubHarvesterIdentifier, NamesAndRequestCodes) {
    struct Case {
        int32_t identifier;
        const char* name;
        uint32_t code;
    };
    const Case cases[] = {{0, "QJSubHarvesterCell", 100},   {1, "QJSubHarvesterWifi", 100},
                          {2, "QJSubHarvesterTracks", 101}, {3, "QJSubHarvesterRealtime", 101},
                          {5, "QJSubHarvesterPass", 103},   {6, "QJSubHarvesterIndoor", 105},
                          {7, "QJSubHarvesterPressure", 106}, {8, "QJSubHarvesterPoi", 108},
                          {9, "QJSubHarvesterTrace", 109},  {10, "Unknown", 0},
                          {11, "QJSubHarvesterApp", 102},   {-3, "QJSubHarvesterApp", 102}};
    for (const Case& c : cases) {
        EXPECT_STREQ(QJSubHarvesterIdentifierName(c.identifier), c.name) << c.identifier;
        EXPECT_EQ(QJSubHarvesterRequestCode(c.identifier), c.code) << c.identifier;
    }
}

#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"

TEST(HarvestNotificationType, NamesAndUnknownValues) {
    EXPECT_STREQ(QJHarvestNotificationTypeToString(kQJHarvestStatus), "kQJHarvestStatus");
    EXPECT_STREQ(QJHarvestNotificationTypeToString(kQJHarvestPassora), "kQJHarvestPassora");
    EXPECT_STREQ(QJHarvestNotificationTypeToString(kQJHarvestWifi), "kQJHarvestWifi");
    for (int32_t outside : {9, -1, 1000})
        EXPECT_STREQ(QJHarvestNotificationTypeToString(outside), "UNKNOWN") << outside;
}
