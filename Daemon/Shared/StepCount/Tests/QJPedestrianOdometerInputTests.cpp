// The "PedestrianOdometer" input: nearest-entry matching, readiness, the active window that refreshes keep
// open, roll-backs, the 1200 s retention, and which odometer notifications it registers for.
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"

#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class PedestrianOdometer : public ::testing::Test {
protected:
    PedestrianOdometer()
        : fUniverse(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create())),
          fInput(QJPedestrianOdometer::kName, fUniverse, false, QJPedestrianOdometer::kLatency,
                 QJPedestrianOdometer::kMatchTolerance, QJPedestrianOdometer::kActivationWindow,
                 [this](int32_t n, bool on) {
                     fRegistrations.push_back((on ? "+" : "-") + std::to_string(n));
                 }) {}

    void add(double t, double distance = 0) {
        QJOdometerEntry e;
        e.startTime = t;
        e.distance = distance;
        fInput.add(e);
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::vector<std::string> fRegistrations;
    QJPedestrianOdometerInput fInput;
};

TEST_F(PedestrianOdometer, NearestEntryWithinTheTolerance) {
    struct Case {
        std::vector<double> entries;
        double query;
        bool found;
        double at;
    };
    const Case cases[] = {
        {{97, 104}, 100, true, 97},  // 3 s beats 4 s
        {{98, 102}, 100, true, 102}, // equal distances: the newer
        {{95}, 100, false, 0},       // exactly 5 s away does not match
        {{99, 100, 101}, 100, true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        QJPedestrianOdometerInput input("Case", fUniverse, false, 5, 5, 30, [](int32_t, bool) {});
        for (double t : c.entries) {
            QJOdometerEntry e;
            e.startTime = t;
            input.add(e);
        }
        QJOdometerEntry out;
        out.distance = 9;
        EXPECT_EQ(input.getNearest(c.query, out), c.found);
        EXPECT_DOUBLE_EQ(out.startTime, c.at);
        if (!c.found) {
            EXPECT_DOUBLE_EQ(out.distance, 0); // zeroed
        }
    }
}

TEST_F(PedestrianOdometer, RefreshesKeepItActiveAndRollBacksEndIt) {
    EXPECT_EQ(fRegistrations, (std::vector<std::string>{"+4"})); // spectating from the start
    fInput.update(100);
    EXPECT_TRUE(fInput.refreshActive());
    EXPECT_DOUBLE_EQ(fInput.activeUntil(), 130);
    fInput.update(110);
    fInput.refreshActive();
    EXPECT_DOUBLE_EQ(fInput.activeUntil(), 140);
    fInput.update(140);
    EXPECT_TRUE(fInput.isActive());
    fInput.update(141);
    EXPECT_FALSE(fInput.isActive());
    EXPECT_EQ(fRegistrations, (std::vector<std::string>{"+4", "+2", "-2"}));
    // Back in time: inactive at once, even inside the window; 0 is no roll-back.
    fInput.refreshActive();
    fInput.update(120);
    EXPECT_FALSE(fInput.isActive());
    fInput.refreshActive();
    fInput.update(0);
    EXPECT_TRUE(fInput.isActive());
}

TEST_F(PedestrianOdometer, ReadinessWaitsForDataThatMayStillCome) {
    add(100);
    fInput.update(101);
    struct Case {
        double time;
        bool ready;
    };
    // Inactive: only what is here or past (update - 2) is decided.
    for (const Case& c : {Case{100, true}, Case{99, true}, Case{100.5, false}, Case{98, true}})
        EXPECT_EQ(fInput.isReady(c.time), c.ready) << "inactive " << c.time;
    fInput.refreshActive(); // active from 101 until 131
    for (const Case& c : {Case{102, false}, Case{96.5, true}, Case{140, true}, Case{100, true}})
        EXPECT_EQ(fInput.isReady(c.time), c.ready) << "active " << c.time;
}

TEST_F(PedestrianOdometer, EntriesOlderThan1200sAreDropped) {
    add(1000 - 1201);
    add(1000 - 1200);
    add(1000 - 1300); // behind one that stays: kept
    add(999);
    fInput.update(1000);
    ASSERT_EQ(fInput.entries().size(), 3u);
    EXPECT_DOUBLE_EQ(fInput.entries().front().startTime, -200);
}

TEST_F(PedestrianOdometer, NotificationsOfBothStreamsAreAdded) {
    QJOdometerNotifier_Type::NotificationData data;
    data.odometer.startTime = 50;
    fInput.onNotification(QJOdometerNotifier_Type::kNotificationCycling, data);
    fInput.onNotification(QJOdometerNotifier_Type::kNotificationCyclingSpectator, data);
    fInput.onNotification(QJOdometerNotifier_Type::kNotificationElevation, data);
    EXPECT_EQ(fInput.entries().size(), 2u);
}

} // namespace
