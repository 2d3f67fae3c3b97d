/*
 * Exercises the power log's switch and its three ways of posting, then the counters behind scalar
 * metrics domains. The switch comes from a setting that QJWattlogInit reads once and keeps
 * process-wide, so a test stores the setting first, calls init next and posts last, with a reset
 * before it can start over. Posted events are read back from a list kept for tests. The domain
 * test needs no switch and resets its own shared counters.
 */
#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Analytics/QJWattlog.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Metrics/PVPlatformStatistics.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

namespace {

// root is a member, so it exists before SetUp synchronizes the settings and lasts until after
// TearDown. The resets on both sides keep a switch read by one test from deciding the next.
class QJWattlogTests : public ::testing::Test {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJWattlogResetForTesting();
    }
    void TearDown() override { QJWattlogResetForTesting(); }

    pvtest::TemporaryRoot root;
};

// Builds a new dictionary on each call, so a comparison with PVEqual tests the contents and not
// the identity of one object.
PVDictionaryRef levelPayload() {
    return PVDictionary::create(
        {{"Level", PVNumber::createSInt32(3)}, {"RotationEnabled", PVBoolean::create(true)}});
}

} // namespace

// Absent, the switch is on: the power log is a sink file of our own here, so posting costs nothing a user
// would notice, and the diagnostics that read it need no setting.
TEST_F(QJWattlogTests, EventsAreSentUnlessTheSettingWasOffAtStart) {
    struct Case {
        const char* name;
        PVTypeRef setting; // null: absent
        bool sent;
    };
    for (const auto& c : std::vector<Case>{{"absent", nullptr, true},
                                           {"false", PVBoolean::create(false), false},
                                           {"true", PVBoolean::create(true), true}}) {
        SCOPED_TRACE(c.name);
        // Init would otherwise keep the first case's switch. The reset also empties the event
        // list: the third case expects one event, not two.
        QJWattlogResetForTesting();
        QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
        if (c.setting)
            QJDaemonSettings::instance()->set("QJWattlogEnable", c.setting);
        QJWattlogInit();
        EXPECT_EQ(QJWattlogIsEnabled(), c.sent);
        // The return value reports whether the event was sent, so it must agree with the switch
        // and with the event count below.
        EXPECT_EQ(QJWattlogLogEventDictionary(levelPayload(), "LogLevel"), c.sent);
        auto events = QJWattlogSentEventsForTesting();
        // An assertion that ends the test, because events[0] is read next and would be out of
        // range in an empty list.
        ASSERT_EQ(events.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(events[0].name, "LogLevel");
            EXPECT_TRUE(PVEqual(events[0].payload, levelPayload())) << "the payload travels unchanged";
        }
    }
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
}

TEST_F(QJWattlogTests, TheSwitchIsReadOnce) {
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(true));
    QJWattlogInit();
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(false));
    // No reset lies between the two calls, so the second init must leave the switch on although
    // the setting now says false.
    QJWattlogInit();
    EXPECT_TRUE(QJWattlogIsEnabled());
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
}

TEST_F(QJWattlogTests, NameValuePayloadsAndRegisteredEventsReachThePowerLog) {
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
    QJWattlogInit();
    QJNameValuePair pairs;
    pairs.set("Level", 3);
    EXPECT_TRUE(QJWattlogLogEvent(pairs, "LogLevel"));
    // Registered events take a path of their own into the same log. They arrive with timeSensitive
    // false, where the named event before them has it true.
    EXPECT_TRUE(QJWattlogLogRegisteredEvent(levelPayload(), "ClientStatus"));
    const auto events = PVPowerLog::eventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].client, 4);
    EXPECT_TRUE(events[0].timeSensitive);
    EXPECT_TRUE(PVEqual(events[0].payload, PVDictionary::create({{"Level", PVNumber::createSInt32(3)}})));
    EXPECT_EQ(events[1].name, "ClientStatus");
    EXPECT_FALSE(events[1].timeSensitive);

    // Drops the two events above along with the switch, so the empty list expected at the end
    // speaks for the disabled calls alone.
    QJWattlogResetForTesting();
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(false));
    QJWattlogInit();
    EXPECT_FALSE(QJWattlogLogEvent(pairs, "LogLevel"));
    EXPECT_FALSE(QJWattlogLogRegisteredEvent(levelPayload(), "ClientStatus"));
    EXPECT_TRUE(PVPowerLog::eventsForTesting().empty());
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
}

TEST(QJScalarMetricsDomainTests, TwoPrefixesAddressTwoCounters) {
    pvtest::TemporaryRoot root;
    QJScalarMetricsDomain::resetForTesting();
    // A counter's full name is the domain's prefix, a dot and the key, so the same key under two
    // prefixes must not collide.
    QJScalarMetricsDomain gyro("com.veltrix.Kinetra.NonlinearGyro");
    QJScalarMetricsDomain calibration("com.veltrix.Kinetra.GyroCalibration");
    gyro.addValueForScalarKey("MaxAgeOut", 2);
    // Adding accumulates, 2 + 1 = 3, while setting replaces, so 9 followed by 5 leaves 5.
    gyro.addValueForScalarKey("MaxAgeOut", 1);
    calibration.setValueForScalarKey("MaxAgeOut", 9);
    calibration.setValueForScalarKey("MaxAgeOut", 5);
    gyro.pushValueForDistributionKey("Residual", 0.25);
    EXPECT_EQ(QJScalarMetricsDomain::scalarValueForTesting("com.veltrix.Kinetra.NonlinearGyro.MaxAgeOut"), 3);
    EXPECT_EQ(QJScalarMetricsDomain::scalarValueForTesting("com.veltrix.Kinetra.GyroCalibration.MaxAgeOut"),
              5);
    EXPECT_EQ(QJScalarMetricsDomain::distributionForTesting("com.veltrix.Kinetra.NonlinearGyro.Residual"),
              std::vector<double>{0.25});
    QJScalarMetricsDomain::resetForTesting();
}
