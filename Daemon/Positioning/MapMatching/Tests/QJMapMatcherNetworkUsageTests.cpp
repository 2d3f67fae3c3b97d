/*
 * Pins down when the map matcher may use the network, given battery saver, signal environment,
 * thermal level and whether the maps application is in the foreground. Each test builds a fresh
 * usage object, drives its setters and reads allowNetworkUsage, which the setters recompute but
 * may also leave at its earlier value. The answer therefore depends on the order of the calls as
 * well as on the current inputs.
 */
#include "Daemon/Positioning/MapMatching/QJMapMatcherNetworkUsage.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <vector>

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
        // Written straight into the fields, so that the rule runs just once, in
        // setSignalEnvironment. Using the setters here could replace the planted previous answer
        // before the last two rows look at it.
        usage.isMapsForeground = c.foreground;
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
    EXPECT_FALSE(usage.thermalVoteToAllow);
    EXPECT_FALSE(usage.allowNetworkUsage);
    // Level 4 keeps whatever vote it finds: allowed in the fresh object above, refused now that 6
    // has withdrawn it. It takes 3 to restore it.
    usage.updateWithThermalLevel(4);
    EXPECT_FALSE(usage.allowNetworkUsage) << "between the thresholds: still hot";
    usage.setMapsForeground(true);
    EXPECT_FALSE(usage.allowNetworkUsage) << "no thermal vote, not even for maps";
    usage.updateWithThermalLevel(3);
    EXPECT_TRUE(usage.thermalVoteToAllow);
    EXPECT_TRUE(usage.allowNetworkUsage);
    EXPECT_TRUE(capture.contains("QJMM,updateWithThermalLevel,6"));
    EXPECT_TRUE(capture.contains(
        "QJMM,AllowNetworkUsage,1,batterySaverMode,0,thermalVoteToAllow,1,signalEnv,0,isMapsForeground,1"));
}

TEST(QJMapMatcherNetworkUsage, ForegroundAppliesOnChangeAndLogsAlways) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJMapMatcherNetworkUsage usage;
    usage.setMapsForeground(false);
    EXPECT_EQ(capture.count("QJMM,AllowNetworkUsage"), 1u) << "logged also when nothing changed";
    usage.setBatterySaverMode(true);
    EXPECT_FALSE(usage.allowNetworkUsage);
    usage.setMapsForeground(true);
    EXPECT_TRUE(usage.allowNetworkUsage);
    // One line for each of the three setter calls, with or without a change.
    EXPECT_EQ(capture.count("QJMM,AllowNetworkUsage"), 3u);
}

TEST(QJMapMatcherNetworkUsage, FirstThermalLevels) {
    struct Case {
        int32_t level;
        bool vote;
    } cases[] = {{6, false}, {5, true}, {2, true}, {-1, true}};
    for (const Case& c : cases) {
        // A new object per level, so the first level is judged without an earlier vote: 5 does not
        // reach the upper threshold, 6 does.
        QJMapMatcherNetworkUsage usage;
        usage.updateWithThermalLevel(c.level);
        EXPECT_EQ(usage.thermalVoteToAllow, c.vote) << c.level;
        EXPECT_EQ(usage.allowNetworkUsage, c.vote) << c.level;
    }
    QJMapMatcherNetworkUsage usage;
    std::vector<bool> votes;
    for (int32_t level : {4, 6, 4, 3}) {
        usage.updateWithThermalLevel(level);
        votes.push_back(usage.thermalVoteToAllow);
    }
    EXPECT_EQ(votes, (std::vector<bool>{true, false, false, true}));
}

TEST(QJMapMatcherNetworkUsage, BatterySaverRuralAndForegroundInSequence) {
    QJMapMatcherNetworkUsage usage;
    usage.setBatterySaverMode(true);
    usage.setSignalEnvironment(2);
    EXPECT_FALSE(usage.allowNetworkUsage) << "battery saver, urban, background";
    usage.setMapsForeground(true);
    EXPECT_TRUE(usage.allowNetworkUsage) << "the application comes to the foreground";

    QJMapMatcherNetworkUsage rural;
    rural.setBatterySaverMode(true);
    rural.setSignalEnvironment(1);
    // Both restrictions hold, yet the foreground setter allows, whereas the table above refuses
    // the same inputs when they arrive through setSignalEnvironment.
    rural.setMapsForeground(true);
    EXPECT_TRUE(rural.allowNetworkUsage) << "update disallows, the foreground then allows";
    // The value is unchanged, so this passes only if the setter evaluates the rule without first
    // checking for a change.
    rural.setSignalEnvironment(1);
    EXPECT_FALSE(rural.allowNetworkUsage) << "a later rural update disallows again";

    QJMapMatcherNetworkUsage keeps;
    keeps.allowNetworkUsage = false;
    keeps.setSignalEnvironment(1);
    EXPECT_FALSE(keeps.allowNetworkUsage) << "battery saver off, rural, background: unchanged";
}

} // namespace
