/*
 * Checks when PropagationDataHistory lets the accessory or the GNSS side publish a propagated
 * solution, and what it keeps for seeding the next one. Each test builds its history from fixes
 * made by fixAt, in rising continuous time, and then asks the two shallPropagate questions about a
 * later moment. Asking on the accessory side is itself recorded as a report, so the order and
 * number of those calls matter as much as the saved fixes. Real and propagated fixes go in through
 * the same saveData and are told apart by isMatcherPropagatedCoordinates.
 */
#include "Daemon/Shared/LocationController/PropagationDataHistory.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

using QJLocationProvider_Type::NotificationData;

// Marks a step the case leaves out; the loops skip the call, so the history has no such time at
// all rather than a time of -1.
constexpr double kNone = -1;

// Confidence and lifespan are derived from the type, so a seed shows which fix it came from: the
// accessory type gives 30 and 3 in SavingAndSeeds.
NotificationData fixAt(int type, double continuousTime, bool propagated = false) {
    NotificationData d;
    d.location.type = type;
    d.location.coordinate = {47, 8};
    d.location.horizontalAccuracy = 5;
    d.location.confidence = type * 10;
    d.location.integrity = 50;
    d.location.referenceFrame = 1;
    d.location.lifespan = type;
    d.locationPrivate.machContinuousTime = continuousTime;
    d.locationPrivate.isMatcherPropagatedCoordinates = propagated;
    return d;
}

// The accessory rule: no GNSS propagation within 3 s, the previous report less than 10 s old, an accessory
// fix at least 3 s old, and no GNSS fix or one at least 3 s old. A report at t = 110 in each case.
TEST(PropagationDataHistoryTest, AccessoryPropagationRules) {
    struct Case {
        const char* name;
        double accessoryFix, gpsFix, gpsPropagation, previousReport;
        bool propagates;
    } cases[] = {
        {"a run of reports over an old accessory fix", 100, kNone, kNone, 105, true},
        {"the first report ever", 100, kNone, kNone, kNone, false},
        {"the first report after a 15 s pause", 100, kNone, kNone, 95, false},
        {"the previous report exactly 10 s old", 100, kNone, kNone, 100, false},
        {"no accessory fix yet", kNone, kNone, kNone, 105, false},
        {"an accessory fix 2 s old", 108, kNone, kNone, 105, false},
        {"an accessory fix exactly 3 s old", 107, kNone, kNone, 105, true},
        {"a GNSS fix 2 s old", 100, 108, kNone, 105, false},
        {"a GNSS fix exactly 3 s old", 100, 107, kNone, 105, true},
        {"a GNSS propagation 2 s before", 100, kNone, 108, 105, false},
        {"a GNSS propagation exactly 3 s before", 100, kNone, 107, 105, false},
        {"a GNSS propagation 3.1 s before", 100, kNone, 106.9, 105, true},
    };
    for (const Case& c : cases) {
        PropagationDataHistory history;
        if (c.accessoryFix != kNone)
            history.saveData(fixAt(kQJLocationTypeAccessory, c.accessoryFix));
        if (c.gpsFix != kNone)
            history.saveData(fixAt(kQJLocationTypeGPS, c.gpsFix));
        if (c.gpsPropagation != kNone)
            history.saveData(fixAt(kQJLocationTypeGPSCoarse, c.gpsPropagation, true));
        // Called for its side effect: the question records the report's time, and the answer is
        // dropped.
        if (c.previousReport != kNone)
            history.shallPropagateAccessory(c.previousReport);
        EXPECT_EQ(history.shallPropagateAccessory(110), c.propagates) << c.name;
    }
}

TEST(PropagationDataHistoryTest, EveryReportIsRemembered) {
    PropagationDataHistory history;
    history.saveData(fixAt(kQJLocationTypeAccessory, 50));
    // The gaps are measured from report to report, whatever the answer was: 105 is 5 s after the
    // refused 100, 114 is 9 s after 105, and 125 is 11 s after 114, which breaks the run.
    EXPECT_FALSE(history.shallPropagateAccessory(100)) << "first report";
    EXPECT_TRUE(history.shallPropagateAccessory(105)) << "the refused first report still counts as previous";
    EXPECT_TRUE(history.shallPropagateAccessory(114));
    EXPECT_FALSE(history.shallPropagateAccessory(125)) << "11 s after the previous one";
}

TEST(PropagationDataHistoryTest, GnssPropagationRules) {
    struct Case {
        double accessoryPropagation;
        // Against a report at 110, accessory propagations at 108 and 107 (2 s and exactly 3 s
        // before) block GNSS, and 106 (4 s) does not. One dated 112, after the report, blocks it
        // too.
        bool propagates;
    } cases[] = {{kNone, true}, {108, false}, {107, false}, {106, true}, {112, false}};
    for (const Case& c : cases) {
        PropagationDataHistory history;
        history.saveData(fixAt(kQJLocationTypeGPS, 105)); // a GNSS fix does not matter here
        if (c.accessoryPropagation != kNone)
            history.saveData(fixAt(kQJLocationTypeAccessory, c.accessoryPropagation, true));
        EXPECT_EQ(history.shallPropagateGPS(110), c.propagates) << c.accessoryPropagation;
    }
}

// A propagated solution moves only its side's time; the kept real fix stays and seeds the next one.
TEST(PropagationDataHistoryTest, SavingAndSeeds) {
    pvtest::LogCapture log({}, kPVLogTypeDebug); // a saved fix's line is a debug line
    PropagationDataHistory history;
    history.saveData(fixAt(kQJLocationTypeAccessory, 100));
    NotificationData propagated = fixAt(kQJLocationTypeAccessory, 104, true);
    propagated.location.confidence = 99;
    history.saveData(propagated);
    history.saveData(fixAt(kQJLocationTypeWifi, 105));
    history.saveData(fixAt(kQJLocationTypeCell, 105));
    EXPECT_EQ(log.count(",DeadReckoning,saved,Accessory,"), 1u);
    EXPECT_EQ(log.count(",DeadReckoning,not saved,Accessory,"), 1u);
    EXPECT_EQ(log.count("WiFi"), 0u) << "other types are neither saved nor logged";
    EXPECT_EQ(log.count("Cell"), 0u);
    EXPECT_FALSE(history.shallPropagateGPS(106)) << "accessory propagated at 104";

    NotificationData seed;
    history.getSeedData(kQJLocationTypeAccessory, seed);
    EXPECT_EQ(+seed.location.confidence, 30) << "from the real accessory fix, not the propagated one";
    EXPECT_EQ(+seed.location.integrity, 50u);
    EXPECT_EQ(+seed.location.referenceFrame, 1);
    EXPECT_EQ(+seed.location.lifespan, 3);
    // The seed still holds the accessory's values here, so reading 0 and -1 shows that getSeedData
    // overwrites its output even when it has kept no fix for the side.
    history.getSeedData(kQJLocationTypeGPS, seed);
    EXPECT_EQ(+seed.location.confidence, 0) << "no GNSS fix kept: the defaults";
    EXPECT_EQ(+seed.location.lifespan, -1);
}

} // namespace
