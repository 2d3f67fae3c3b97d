// The odometer notifier's base: the 10 s speed window, the elevation delta over the history, the
// client counts of the registration wrappers and the notification names.
#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"

#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class OdometerNotifier : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJOdometerNotifierCompanion>(fUniverse, true);
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    void store(double start, double end, uint32_t up, uint32_t down) {
        QJSignificantElevation r;
        r.startTime = fNow + start;
        r.endTime = fNow + end;
        r.elevationAscended = up;
        r.elevationDescended = down;
        fNotifier->history()->addSuspectRecord(r);
    }

    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJOdometerNotifierCompanion> fNotifier;
    double fNow = 0;
};

QJOdometerEntry entry(double t, double speed) {
    QJOdometerEntry e;
    e.startTime = t;
    e.gpsSpeed = speed;
    return e;
}

TEST_F(OdometerNotifier, SpeedWindowOfTenSeconds) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> entries; // (time, speed)
        double expected;
        size_t kept;
    } cases[] = {{"10.5 s evicts the oldest", {{0, 5}, {10.5, 1}}, 1, 1},
                 {"exactly 10 s keeps it", {{0, 5}, {10, 1}}, 3, 2},
                 {"-1, 0.3, 0.5 average 0.4: below 0.45", {{0, -1}, {1, 0.3}, {2, 0.5}}, 0, 3},
                 {"0.5, 0.6", {{0, 0.5}, {1, 0.6}}, 0.55, 2},
                 {"only negative speeds", {{0, -1}}, 0, 1}};
    for (const Case& c : cases) {
        auto notifier = std::make_shared<QJOdometerNotifierCompanion>(fUniverse, true);
        double got = -2;
        for (auto [t, speed] : c.entries)
            got = notifier->averageRecentSpeed(entry(fNow + t, speed));
        EXPECT_DOUBLE_EQ(got, c.expected) << c.what;
        EXPECT_EQ(notifier->speedWindowSize(), c.kept) << c.what;
    }
}

TEST_F(OdometerNotifier, DeltaNeedsTwoRecordsAndIsTheirDifference) {
    store(-100, -90, 300, 10);
    QJSignificantElevation delta = fNotifier->querySignificantElevationDelta(fNow - 200, fNow);
    EXPECT_EQ(delta.startTime, -1); // one record: no answer
    store(-80, -70, 700, 40);
    store(-60, -50, 900, 40);
    delta = fNotifier->querySignificantElevationDelta(fNow - 200, fNow);
    EXPECT_EQ(delta.startTime, fNow - 80);
    EXPECT_EQ(delta.endTime, fNow - 50);
    EXPECT_EQ(delta.elevationAscended, 600u);
    EXPECT_EQ(delta.elevationDescended, 30u);
}

TEST_F(OdometerNotifier, ClientCountsFollowTheRegistrationWrappers) {
    int number = fNotifier->addClient({});
    fNotifier->registerForNotification(number, QJOdometerNotifier_Type::kNotificationCycling);
    EXPECT_EQ(fNotifier->clientCount(QJOdometerNotifier_Type::kNotificationCycling), 1);
    fNotifier->unregisterForNotification(number, QJOdometerNotifier_Type::kNotificationCycling);
    EXPECT_EQ(fNotifier->clientCount(QJOdometerNotifier_Type::kNotificationCycling), 0);
}

TEST(OdometerNotifierNames, NamesOfTheNotifications) {
    const char* expected[] = {"Unknown",
                              "Unknown",
                              "Cycling",
                              "Elevation",
                              "CyclingSpectator",
                              "CoarseElevation",
                              "SignificantElevation",
                              "ElevationSpectator",
                              "Unknown"};
    for (int n = 0; n < 9; ++n)
        EXPECT_STREQ(QJOdometerNotifier_Type::name(n), expected[n]) << n;
    EXPECT_STREQ(QJOdometerNotifier_Type::name(-1), "Unknown");
}

} // namespace
