// The "PedestrianOdometer" input: nearest-entry matching, readiness, the active window that refreshes keep
// open, roll-backs, the 1200 s retention, and which odometer notifications it registers for.
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"

#include "Daemon/Motion/Odometer/QJOdometerNotifierAdapter.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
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

// Over the real odometer notifier service, which the input reaches by its name (its own test program: the
// service class, once registered, would start in every other test's vendor that asks for it): it
// spectates from its construction, so published fixes reach its buffer; it runs the GPS odometry
// ("Cycling") only from a refresh until an update past the activation window; its end releases both.
TEST(PedestrianOdometerOverTheNotifier, SpectatesAndRunsTheOdometryOnlyWhileActive) {
    using Type = QJOdometerNotifier_Type;
    pvtest::TemporaryRoot root; // the notifier's history lies below it
    pvtest::VirtualClockScope clock;
    QJOdometerNotifierAdapter::registerServiceClass();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    auto input = std::make_unique<QJPedestrianOdometerInput>(
        QJPedestrianOdometer::kName, universe, false, QJPedestrianOdometer::kLatency,
        QJPedestrianOdometer::kMatchTolerance, QJPedestrianOdometer::kActivationWindow);
    pvtest::drain();
    auto adapter = std::dynamic_pointer_cast<QJOdometerNotifierAdapter>(
        universe->vendor()->getServiceWithName("QJOdometerNotifier"));
    ASSERT_TRUE(adapter);
    QJOdometerNotifier* notifier = adapter->adaptee();
    ASSERT_NE(notifier, nullptr);
    // The service runs on its own silo: its counts are read there, and reached with a deadline.
    auto counts = [&] {
        std::pair<int, int> out;
        adapter->getSilo()->sync([&] {
            out = {notifier->clientCount(Type::kNotificationCycling),
                   notifier->clientCount(Type::kNotificationCyclingSpectator)};
        });
        return out;
    };
    auto reaches = [&](std::pair<int, int> want) {
        return pvtest::waitUntil([&] {
            pvtest::drain();
            return counts() == want;
        });
    };
    EXPECT_TRUE(reaches({0, 1})) << "spectating from the construction";

    const double now = PVAbsoluteTimeGetCurrent();
    input->update(now);
    EXPECT_TRUE(input->refreshActive());
    EXPECT_TRUE(reaches({1, 1}));

    auto fix = [](double t, double odometer) {
        QJDaemonLocation location;
        location.timestamp = t;
        location.type = 1; // GNSS
        location.speed = 3;
        QJDaemonLocationPrivate priv;
        priv.odometer = odometer;
        priv.deltaDistance = 1;
        priv.deltaDistanceAccuracy = 1;
        priv.timestampGps = t;
        priv.originDevice = 1;
        return std::pair{location, priv};
    };
    auto* watch = dynamic_cast<QJOdometerNotifierWatch*>(notifier);
    auto* phone = dynamic_cast<QJOdometerNotifierCompanion*>(notifier);
    ASSERT_TRUE(watch || phone);
    adapter->getSilo()->sync([&] {
        for (const auto& [location, priv] : {fix(now - 2, 100), fix(now - 1, 103)}) {
            if (watch) {
                MutexLock lock(watch->mutex());
                watch->notifyLocation(location, priv);
            } else {
                phone->notifyLocation(location, priv);
            }
        }
    });
    EXPECT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return input->entries().size() >= 2;
    }));
    QJOdometerEntry nearest;
    EXPECT_TRUE(input->getNearest(now - 1, nearest));
    EXPECT_EQ(nearest.startTime, now - 1);

    input->update(now + 31); // past the window: the odometry is released, the spectating stays
    EXPECT_FALSE(input->isActive());
    EXPECT_TRUE(reaches({0, 1}));

    input.reset();
    EXPECT_TRUE(reaches({0, 0}));
    std::weak_ptr<QJOdometerNotifierAdapter> retired = adapter;
    adapter.reset();
    universe->vendor()->retireAllServices();
    EXPECT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        QJOdometerNotifierAdapter::getSilo()->sync([] {});
        return retired.expired();
    }));
    QJOdometerNotifierAdapter::getSilo()->sync([] {}); // the notifier ends there
    pvtest::drain();
}

