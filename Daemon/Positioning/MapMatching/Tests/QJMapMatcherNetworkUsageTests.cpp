#include "Daemon/Positioning/MapMatching/QJMapMatcherNetworkUsage.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(QJMapMatcherNetworkUsage, RuleOverBatterySaverSignalAndForeground) {
    struct Case {
        bool batterySaver;
        int32_t signal;
        bool foreground;
        bool previous;
        bool allowed;
    } cases[] = {
        {false, 0, false, false, true}, // nothing restricts
        {true, 0, false, true, false},  // battery saver alone
        {true, 0, true, false, true},   // the maps application overrides battery saver
        {false, 1, true, false, true},  // ... and the restricted signal environment
        {true, 1, true, true, false},   // but not both together
        {false, 1, false, true, true},  // restricted signal alone: the previous answer stands
        {false, 1, false, false, false},
    };
    for (const Case& c : cases) {
        QJMapMatcherNetworkUsage usage;
        usage.allowNetworkUsage = c.previous;
        usage.mapsForeground = c.foreground;
        usage.batterySaverMode = c.batterySaver;
        usage.setSignalEnvironment(c.signal);
        EXPECT_EQ(usage.allowNetworkUsage, c.allowed)
            << c.batterySaver << " " << c.signal << " " << c.foreground << " " << c.previous;
    }
}

TEST(QJMapMatcherNetworkUsage, ThermalLevelWithHysteresis) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJMapMatcherNetworkUsage usage;
    usage.updateWithThermalLevel(4);
    EXPECT_TRUE(usage.allowNetworkUsage);
    usage.updateWithThermalLevel(6);
    EXPECT_FALSE(usage.thermalVote);
    EXPECT_FALSE(usage.allowNetworkUsage);
    usage.updateWithThermalLevel(4);
    EXPECT_FALSE(usage.allowNetworkUsage) << "between the thresholds: still hot";
    usage.setMapsForeground(true);
    EXPECT_FALSE(usage.allowNetworkUsage) << "no thermal vote, not even for maps";
    usage.updateWithThermalLevel(3);
    EXPECT_TRUE(usage.thermalVote);
    EXPECT_TRUE(usage.allowNetworkUsage);
    EXPECT_TRUE(capture.contains("QJMM,updateWithThermalLevel,6"));
    EXPECT_TRUE(capture.contains(
        "QJMM,AllowNetworkUsage,1,batterySaverMode,0,thermalVoteToAllow,1,signalEnv,0,isMapsForeground,1"));
}

TEST(QJMapMatcherNetworkUsage, ForegroundAppliesOnlyOnChange) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJMapMatcherNetworkUsage usage;
    usage.setMapsForeground(false);
    EXPECT_EQ(capture.count("QJMM,AllowNetworkUsage"), 0u);
    usage.setBatterySaverMode(true);
    EXPECT_FALSE(usage.allowNetworkUsage);
    usage.setMapsForeground(true);
    EXPECT_TRUE(usage.allowNetworkUsage);
    EXPECT_EQ(capture.count("QJMM,AllowNetworkUsage"), 2u);
}

} // namespace
