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
    QJDaemonSettings::instance()->set("Fraction", 2.5);
    EXPECT_FALSE(QJMakeMotionSettings(true)->getInteger("Fraction", untouched));
}

} // namespace
