/*
 * Checks which store the objects made by QJMakeMotionSettings read: the daemon's own settings when
 * the argument is true, the motion domain of user "mobile" when it is false. Values go in through
 * the process-wide QJDaemonSettings object, through PVPreferences or through the provider itself,
 * and come back through the provider's typed reads. Each test first puts up a temporary root and
 * then synchronizes the process-wide object, which outlives single tests and must be moved to the
 * new root before it is used.
 */
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJMotionSettingsProvider.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

namespace {

TEST(QJMotionSettingsProviderTests, TheDaemonReadsItsSettingsOthersTheMotionDomain) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    // One key gets a different value in each domain, so that 45 or 12 tells which of them
    // answered.
    QJDaemonSettings::instance()->set("MotionThreadPriority", 45);
    PVPreferences::setValue("MotionThreadPriority", PVNumber::createSInt32(12), kQJMotionSettingsDomain,
                            "mobile");

    int64_t priority = -1;
    ASSERT_TRUE(QJMakeMotionSettings(true)->getInteger("MotionThreadPriority", priority));
    EXPECT_EQ(priority, 45);
    ASSERT_TRUE(QJMakeMotionSettings(false)->getInteger("MotionThreadPriority", priority));
    EXPECT_EQ(priority, 12);

    int64_t untouched = 7;
    EXPECT_FALSE(QJMakeMotionSettings(true)->getInteger("Missing", untouched));
    EXPECT_EQ(untouched, 7);
    // The stored 2.5 is not cut down to 2: an integer read of a fraction answers false.
    QJDaemonSettings::instance()->set("Fraction", 2.5);
    EXPECT_FALSE(QJMakeMotionSettings(true)->getInteger("Fraction", untouched));
}

TEST(QJMotionSettingsProviderTests, TypedReadsAndClear) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    QJDaemonSettings::instance()->set("MslLogger.Enable", true);
    QJDaemonSettings::instance()->set("Fraction", 2.5);
    QJDaemonSettings::instance()->set("MslLogger.Prefix", std::string("p"));
    auto settings = QJMakeMotionSettings(true);
    bool enabled = false;
    EXPECT_TRUE(settings->getBool("MslLogger.Enable", enabled));
    EXPECT_TRUE(enabled);
    double fraction = 0;
    EXPECT_TRUE(settings->getDouble("Fraction", fraction));
    EXPECT_EQ(fraction, 2.5);
    std::string prefix;
    EXPECT_TRUE(settings->getString("MslLogger.Prefix", prefix));
    EXPECT_EQ(prefix, "p");
    EXPECT_FALSE(settings->getString("Fraction", prefix));
    EXPECT_TRUE(settings->contains("Fraction"));
    EXPECT_TRUE(settings->clear("Fraction"));
    EXPECT_FALSE(settings->contains("Fraction"));
    EXPECT_FALSE(settings->contains("Missing"));
}

// A written boolean is read back by the next settings object of the same domain (what the coprocessor's
// step-counting decision relies on across restarts).
TEST(QJMotionSettingsProviderTests, ABooleanWrittenIsReadBackLater) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    for (bool value : {false, true}) {
        EXPECT_TRUE(QJMakeMotionSettings(true)->setBool("JuniperStepCounting", value));
        // Starts as the opposite of the written value, so a read that left it alone would fail the
        // comparison below.
        bool read = !value;
        EXPECT_TRUE(QJMakeMotionSettings(true)->getBool("JuniperStepCounting", read));
        EXPECT_EQ(read, value);
    }
}

} // namespace
