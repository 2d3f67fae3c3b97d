// The motion-state service's base: what the first client of a number hears, the notify switch, the
// dominant activity of the last 30 s, the vehicular state and its named notifications, and the
// do-not-disturb location of interest fed by visits and locations.
#include "Daemon/Shared/Context/QJMotionState.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/PlatformInfo/Tests/QJHardwareForTests.h"
#include "Daemon/Motion/Speed/QJDavezadaZerivedSpeedEstimator.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Shared/Context/Tests/QJMotionStateTestSupport.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Core/PVNumber.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_state_tests {

namespace {

using Type = QJMotionState_Type;

using qjmotionstatetest::Heard;
using qjmotionstatetest::onHeard;

std::optional<QJPlatformInfo::Hardware> hardwareWithVehicular(bool vehicular) {
    return qjHardwareWithMotionCapability(30, vehicular);
}

QJMotionActivity activity(QJMotionActivity::Type type, double startTime,
                          QJMotionActivity::Confidence confidence = QJMotionActivity::kConfidenceHigh,
                          uint32_t hints = 0) {
    QJMotionActivity a;
    a.type = type;
    a.confidence = confidence;
    a.startTime = startTime;
    a.hints = hints;
    return a;
}

class MotionStateTest : public pvtest::VirtualClockTest {
protected:
    ~MotionStateTest() override {
        onSilo([&] {
            clients.clear();
            if (state)
                state->shutdown();
            state.reset();
        });
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
    }
    void start(bool vehicular = true) {
        auto hardware = hardwareWithVehicular(vehicular);
        ASSERT_TRUE(hardware);
        QJPlatformInfo::resetCachesForTesting(*hardware);
        silo = QJDispatchSilo::create("QJMotionStateSilo.test");
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        onSilo([&] { state = std::make_unique<QJMotionState>(universe, &settings); });
    }
    void onSilo(PVBlock block) {
        if (silo)
            silo->sync(std::move(block));
    }
    std::vector<Heard>& listen(Type::Notification n) {
        heard.push_back(std::make_unique<std::vector<Heard>>());
        auto* sink = heard.back().get();
        onSilo([&] {
            clients.push_back(std::make_unique<Type::Client>(*state, &onHeard, sink, universe));
            clients.back()->registerForNotification(n);
        });
        pvtest::drain();
        return *sink;
    }
    void set(const QJMotionActivity& a) {
        onSilo([&] { state->setMotionState(a); });
        pvtest::drain();
    }
    void report(const QJMotionActivity& a) {
        onSilo([&] { state->notifyMotionStateReport(a); });
    }
    QJDaemonLocation location(double latitude, double longitude, double accuracy, double age) {
        QJDaemonLocation l;
        l.coordinate = {latitude, longitude};
        l.horizontalAccuracy = accuracy;
        l.timestamp = clock.absoluteTime() - age;
        return l;
    }

    QJFakeMotionSettings settings;
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJMotionState> state;
    std::vector<std::unique_ptr<Type::Client>> clients;
    std::vector<std::unique_ptr<std::vector<Heard>>> heard;
};

TEST_F(MotionStateTest, FirstClientOfANumberHearsTheCurrentActivityAtOnce) {
    start();
    set(activity(QJMotionActivity::kTypeWalking, clock.absoluteTime()));
    for (Type::Notification n : {0, 1, 2, 4}) {
        SCOPED_TRACE(n);
        auto& first = listen(n);
        auto& second = listen(n);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].notification, n);
        EXPECT_EQ(first[0].activity.type, QJMotionActivity::kTypeWalking);
        EXPECT_TRUE(second.empty());
    }
}

TEST_F(MotionStateTest, AnUnknownCurrentActivityIsNotHandedToNewClients) {
    start();
    auto& first = listen(1);
    EXPECT_TRUE(first.empty());
    set(activity(QJMotionActivity::kTypeRunning, clock.absoluteTime()));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].activity.type, QJMotionActivity::kTypeRunning);
}

TEST_F(MotionStateTest, DisableMotionStateNotifySilencesZeroToThreeButNotReports) {
    settings.put("DisableMotionStateNotify", true);
    pvtest::LogCapture log;
    start();
    EXPECT_TRUE(log.contains("DisableMotionStateNotifyDefaultsWrite,1"));
    std::vector<std::vector<Heard>*> sinks;
    for (Type::Notification n : {0, 1, 2, 3, 4})
        sinks.push_back(&listen(n));
    const auto walking = activity(QJMotionActivity::kTypeWalking, clock.absoluteTime());
    set(walking);
    report(walking);
    onSilo([&] { state->resetMotionState(); });
    pvtest::drain();
    for (int n = 0; n < 4; ++n)
        EXPECT_TRUE(sinks[n]->empty()) << n;
    ASSERT_EQ(sinks[4]->size(), 1u);
    EXPECT_EQ((*sinks[4])[0].activity.type, QJMotionActivity::kTypeWalking);
}

TEST_F(MotionStateTest, DominantActivityOfTheLastThirtySeconds) {
    start();
    auto& dominant = listen(Type::kNotificationDominantActivity);
    const double t0 = clock.absoluteTime();
    struct Step {
        const char* name;
        std::vector<std::pair<QJMotionActivity::Type, double>> reports; // type, start offset
        double evaluateAt;
        int32_t type;
        double interval;
    } steps[] = {
        {"under 30 s of history", {{QJMotionActivity::kTypeWalking, 0}}, 20, 0, -1},
        // The one record started 40 s ago: it is carried to the window's start and fills it.
        {"one record older than the window", {}, 40, QJMotionActivity::kTypeWalking, 30},
        // 15 s walking then 15 s running: equal times go to the larger type (running, 8).
        {"equal time goes to the larger type",
         {{QJMotionActivity::kTypeRunning, 55}},
         70,
         QJMotionActivity::kTypeRunning,
         15},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        for (auto [type, offset] : step.reports)
            report(activity(type, t0 + offset));
        clock.setAbsoluteTime(t0 + step.evaluateAt);
        onSilo([&] {
            state->processDominantActivity();
            EXPECT_EQ(int(state->dominantActivity().type), step.type);
            EXPECT_DOUBLE_EQ(state->dominantInterval(), step.interval);
        });
    }
    pvtest::drain();
    ASSERT_EQ(dominant.size(), 2u); // walking, then running: the unknown start changed nothing
    EXPECT_EQ(dominant[1].activity.type, QJMotionActivity::kTypeRunning);
}

TEST_F(MotionStateTest, StoppingTheDominantActivityForgetsIt) {
    start();
    listen(Type::kNotificationDominantActivity);
    report(activity(QJMotionActivity::kTypeWalking, clock.absoluteTime() - 40));
    onSilo([&] {
        state->processDominantActivity();
        EXPECT_EQ(state->dominantActivity().type, QJMotionActivity::kTypeWalking);
    });
    onSilo([&] { clients.back()->unregisterForNotification(Type::kNotificationDominantActivity); });
    pvtest::drain();
    onSilo([&] {
        EXPECT_EQ(state->dominantActivity().type, QJMotionActivity::kTypeUnknown);
        state->processDominantActivity(); // not monitoring: nothing happens
        EXPECT_EQ(state->dominantActivity().type, QJMotionActivity::kTypeUnknown);
    });
}

TEST_F(MotionStateTest, VehicularStateFollowsTheActivityWithCapabilityBit30) {
    start(true);
    struct Case {
        QJMotionActivity::Type type;
        uint32_t hints;
        uint32_t state;
        uint32_t publishedHints;
    } cases[] = {
        {QJMotionActivity::kTypeDriving, 0x3F, 2, 0x1F},
        {QJMotionActivity::kTypeWalking, 0x1F, 1, 0},
        {QJMotionActivity::kTypeUnknown, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        set(activity(c.type, clock.absoluteTime(), QJMotionActivity::kConfidenceHigh, c.hints));
        onSilo([&] {
            EXPECT_EQ(state->vehicularState(), c.state);
            EXPECT_EQ(state->vehicularHints(), c.publishedHints);
        });
        EXPECT_EQ(PVNotify::getState("com.veltrix.vantaged.vehicular.state"), c.state);
        EXPECT_EQ(PVNotify::getState("com.veltrix.vantaged.vehicular.hints"), c.publishedHints);
    }
}

TEST_F(MotionStateTest, NoNamedNotificationWithoutCapabilityBit30) {
    PVNotify::setState("com.veltrix.vantaged.vehicular.state", 77);
    pvtest::LogCapture log;
    start(false);
    set(activity(QJMotionActivity::kTypeDriving, clock.absoluteTime(), QJMotionActivity::kConfidenceHigh, 1));
    onSilo([&] { EXPECT_EQ(state->vehicularState(), 0u); });
    EXPECT_EQ(PVNotify::getState("com.veltrix.vantaged.vehicular.state"), 77u);
    EXPECT_FALSE(log.contains("VEHICULAR"));
    PVNotify::setState("com.veltrix.vantaged.vehicular.state", 0);
}

TEST_F(MotionStateTest, SuppressionInADndLoiHoldsTheStateAtNotInVehicle) {
    start(true);
    QJSignificantVisit arrival;
    arrival.arrivalDate = clock.absoluteTime();
    arrival.latitude = 37.0;
    arrival.longitude = -122.0;
    arrival.horizontalAccuracy = 50;
    const double t0 = clock.absoluteTime();
    onSilo([&] {
        state->setWifiStateForTesting(true, false);
        state->setMitigationMode(3);
        state->onVisit(arrival);
        EXPECT_TRUE(state->inDndLoi());
        EXPECT_DOUBLE_EQ(state->dndLoiRange(), 50);
        state->setMotionState(activity(QJMotionActivity::kTypeDriving, t0));
        EXPECT_TRUE(state->suppression());
        EXPECT_EQ(state->vehicularState(), 1u);
        // A Bluetooth hint in the first 300 s of the drive keeps the in-vehicle state.
        state->setMotionState(activity(QJMotionActivity::kTypeDriving, t0 + 299,
                                       QJMotionActivity::kConfidenceHigh, QJMotionActivity::kHintBluetooth));
        EXPECT_EQ(state->vehicularState(), 2u);
        state->setMotionState(activity(QJMotionActivity::kTypeDriving, t0 + 301,
                                       QJMotionActivity::kConfidenceHigh, QJMotionActivity::kHintBluetooth));
        EXPECT_EQ(state->vehicularState(), 1u);
    });
}

TEST_F(MotionStateTest, LocationsAreUsedWithin150MetresAnd30Seconds) {
    start(true);
    struct Case {
        double accuracy;
        double age;
        bool used;
    } cases[] = {{149, 29, true}, {151, 1, false}, {10, 31, false}, {10, -31, false}, {150, -30, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accuracy);
        // A used location 1 km from the DNDLOI's centre leaves it.
        QJSignificantVisit arrival;
        arrival.arrivalDate = clock.absoluteTime();
        arrival.latitude = 30;
        arrival.longitude = 20;
        arrival.horizontalAccuracy = 50;
        onSilo([&] {
            state->onVisit(arrival);
            state->updateVisitByLocation(location(30.009, 20, c.accuracy, c.age));
            EXPECT_EQ(state->inDndLoi(), !c.used);
        });
    }
}

TEST_F(MotionStateTest, ADndLoiEnteredWithAWideAccuracyHasRangeZero) {
    start(true);
    QJSignificantVisit arrival;
    arrival.arrivalDate = clock.absoluteTime();
    arrival.latitude = 37.0;
    arrival.longitude = -122.0;
    arrival.horizontalAccuracy = 1200;
    onSilo([&] {
        state->onVisit(arrival);
        EXPECT_TRUE(state->inDndLoi());
        EXPECT_DOUBLE_EQ(state->dndLoiRange(), 0);
        // About 56 m north: still inside; about 67 m: out.
        state->updateVisitByLocation(location(37.0005, -122.0, 10, 0));
        EXPECT_TRUE(state->inDndLoi());
        state->updateVisitByLocation(location(37.0006, -122.0, 10, 0));
        EXPECT_FALSE(state->inDndLoi());
    });
}

TEST_F(MotionStateTest, VisitsEnterAndLeaveTheDndLoi) {
    start(true);
    QJSignificantVisit arrival;
    arrival.arrivalDate = clock.absoluteTime();
    arrival.horizontalAccuracy = 80;
    QJSignificantVisit departure = arrival;
    departure.departureDate = clock.absoluteTime() + 10;
    onSilo([&] {
        state->onLowConfidenceVisit(arrival); // a low-confidence entry is only logged
        EXPECT_FALSE(state->inDndLoi());
        state->onVisit(arrival);
        EXPECT_TRUE(state->inDndLoi());
        state->onLowConfidenceVisit(departure);
        EXPECT_FALSE(state->inDndLoi());
        state->onVisit(arrival);
        state->onVisit(departure);
        EXPECT_FALSE(state->inDndLoi());
    });
}

TEST_F(MotionStateTest, AnswersWithoutARoutineServiceMakeTheLoiStateKnown) {
    start(true);
    onSilo([&] { state->updateVisitByLocation(location(40, 20, 10, 0)); });
    pvtest::drain();
    onSilo([&] {
        EXPECT_TRUE(state->loiStateKnown());
        EXPECT_FALSE(state->inDndLoi());
        // The same place again: skipped as a repeated nearby location.
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        state->updateVisitByLocation(location(40.00001, 20, 10, 0));
        EXPECT_TRUE(log.contains("VEHICULAR: skipping repeated nearby location"));
        // A location of interest while the state is known and a home within 60 m: fast range.
        QJRoutineLocation here{41, 20, 10, clock.absoluteTime()};
        state->onLocationsOfInterest(here, {{5, 41, 20, {}}, {0, 41.0003, 20, {}}}, "");
        EXPECT_TRUE(state->fastRange());
        state->onLocationsOfInterest(here, {}, "");
        EXPECT_FALSE(state->fastRange());
        state->onLocationsOfInterest(here, {}, "unavailable");
        EXPECT_FALSE(state->inDndLoi());
    });
}

// While the current activity differs from the published dominant one, a silo timer re-evaluates the
// window (after half the gap between the two leading types, at least 1 s) until the window is full.
TEST_F(MotionStateTest, TheDominantTimerReevaluatesUntilTheWindowIsFull) {
    start();
    auto& dominant = listen(Type::kNotificationDominantActivity);
    const double t0 = clock.absoluteTime();
    const auto walking = activity(QJMotionActivity::kTypeWalking, t0);
    const auto running = activity(QJMotionActivity::kTypeRunning, t0 + 10);
    onSilo([&] {
        state->setMotionState(walking);
        state->notifyMotionStateReport(walking);
    });
    clock.advance(10);
    onSilo([&] {
        state->setMotionState(running);
        state->notifyMotionStateReport(running);
    });
    clock.advance(10);
    onSilo([&] {
        state->processDominantActivity(); // 20 s of history: not yet
        EXPECT_EQ(state->dominantActivity().type, QJMotionActivity::kTypeUnknown);
        ASSERT_NE(state->dominantTimer(), nullptr);
        EXPECT_DOUBLE_EQ(state->dominantTimer()->nextFireTime(), clock.absoluteTime() + 1);
    });
    // Running leads by 1 s, then 2 s, ...: the timer follows at 1, 1.5, 1.75, 3.375 s, and the evaluation
    // at 30.125 s finds the full window.
    clock.advance(11);
    pvtest::drain();
    ASSERT_EQ(dominant.size(), 1u);
    EXPECT_EQ(dominant[0].activity.type, QJMotionActivity::kTypeRunning);
    EXPECT_DOUBLE_EQ(dominant[0].activity.startTime, t0 + 30.125);
    onSilo([&] {
        EXPECT_DOUBLE_EQ(state->dominantInterval(), 20.125);
        // That evaluation still compared with the dominant activity published before it: one more.
        ASSERT_NE(state->dominantTimer(), nullptr);
    });
    clock.advance(6);
    onSilo([&] { EXPECT_EQ(state->dominantTimer(), nullptr); });
    EXPECT_EQ(dominant.size(), 1u);
}

// Per type: the newest record's confidence, raised to high by any high one; stale records leave the
// window and the newest of them stands for its start.
TEST_F(MotionStateTest, DominantConfidenceAndTheCarriedRecord) {
    start();
    const double t0 = clock.absoluteTime();
    using A = QJMotionActivity;
    struct Case {
        const char* name;
        std::vector<A> reports;
        double evaluateAt;
        int32_t type;
        int32_t confidence;
        double interval;
    } cases[] = {
        {"newest confidence of the type",
         {activity(A::kTypeWalking, t0 - 100, A::kConfidenceLow),
          activity(A::kTypeWalking, t0 - 20, A::kConfidenceMedium)},
         0, A::kTypeWalking, A::kConfidenceMedium, 30},
        {"a high record raises it",
         {activity(A::kTypeWalking, t0 - 100, A::kConfidenceHigh),
          activity(A::kTypeWalking, t0 - 20, A::kConfidenceLow)},
         0, A::kTypeWalking, A::kConfidenceHigh, 30},
        // Running started 100 s ago, walking 25 s ago, cycling 5 s ago: running is carried in at the
        // window's start (5 s), walking holds 20 s.
        {"the newest stale record is carried in",
         {activity(A::kTypeRunning, t0 - 100), activity(A::kTypeWalking, t0 - 25),
          activity(A::kTypeCycling, t0 - 5)},
         0, A::kTypeWalking, A::kConfidenceHigh, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither a reset nor the end of monitoring forgets the window: each case has its own service.
        onSilo([&] {
            clients.clear();
            state->shutdown();
            state = std::make_unique<QJMotionState>(universe, &settings);
        });
        listen(Type::kNotificationDominantActivity);
        onSilo([&] {
            for (const A& r : c.reports)
                state->notifyMotionStateReport(r);
            state->processDominantActivity();
            EXPECT_EQ(int(state->dominantActivity().type), c.type);
            EXPECT_EQ(int(state->dominantActivity().confidence), c.confidence);
            EXPECT_DOUBLE_EQ(state->dominantInterval(), c.interval);
        });
    }
}

TEST_F(MotionStateTest, ResetPublishesTheInitialCurrentAndDominantActivities) {
    start();
    std::vector<std::vector<Heard>*> sinks;
    set(activity(QJMotionActivity::kTypeWalking, clock.absoluteTime()));
    for (Type::Notification n : {0, 1, 2, 3})
        sinks.push_back(&listen(n));
    for (auto* sink : sinks)
        sink->clear();
    onSilo([&] { state->resetMotionState(); });
    pvtest::drain();
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(sinks[n]->size(), 1u) << n;
        EXPECT_EQ((*sinks[n])[0].activity.type, QJMotionActivity::kTypeUnknown) << n;
    }
    const Type::Notification numbers[] = {0, 1, 3};
    onSilo([&] {
        EXPECT_EQ(state->numberOfClientsForNotifications(numbers, 3), 3);
        state->shutdown();
        EXPECT_EQ(state->numberOfClientsForNotifications(numbers, 3), 0);
    });
}

// A change of the vehicular state posts the framework's notification and, with power logging on, the
// power-log event with the new mode.
TEST_F(MotionStateTest, AVehicularChangeIsPostedAndPowerLogged) {
    QJWattlogResetForTesting();
    QJWattlogInit();
    start(true);
    size_t posts = 0;
    auto token = PVNotify::observeImmediately("com.veltrix.kinetra.vehicularStateChanged",
                                              [&](PVNotifyToken) { ++posts; });
    set(activity(QJMotionActivity::kTypeDriving, clock.absoluteTime()));
    PVNotify::cancel(token);
    EXPECT_EQ(posts, 1u);
    bool logged = false;
    for (const QJWattlogEvent& e : QJWattlogSentEventsForTesting())
        if (e.name == "VehicularDetection") {
            auto mode = PVCast<PVNumber>(e.payload->valueForKey("Mode"));
            int64_t value = 0;
            logged = mode && mode->getSInt64(value) && value == 2;
        }
    EXPECT_TRUE(logged);
    QJWattlogResetForTesting();
}

// The derived-speed estimator observes the change the service posts and reads the state it set: driving
// makes the estimator's vehicular flag true, a still activity clears it.
TEST_F(MotionStateTest, TheDerivedSpeedEstimatorHearsEachVehicularChange) {
    start(true);
    QJDavezadaZerivedSpeedEstimator::setSupportedForTesting([] { return true; });
    // Once the service class is registered (by this test or an earlier one in the process) the estimator's
    // vendor makes a motion-state service of its own, which posts its first state (0) as it starts. It is
    // registered here in every order, and that first post is over before the fixture's service changes.
    QJMotionStateRegisterService();
    auto estimatorSilo = QJDispatchSilo::create("DerivedSpeedSilo.test");
    auto estimatorVendor = QJServiceVendor::create();
    auto estimatorUniverse = std::make_shared<QJIntersiloUniverse>(estimatorSilo, estimatorVendor);
    std::unique_ptr<QJDavezadaZerivedSpeedEstimator> estimator;
    estimatorSilo->sync([&] { estimator = QJDavezadaZerivedSpeedEstimator::create(estimatorUniverse); });
    ASSERT_TRUE(estimator);
    pvtest::drain();
    auto vehicular = [&] {
        bool value = false;
        estimatorSilo->sync([&] { value = estimator->motionVehicular(); });
        return value;
    };
    set(activity(QJMotionActivity::kTypeDriving, clock.absoluteTime()));
    EXPECT_TRUE(pvtest::waitUntil(vehicular)) << "the change the motion state posted went unheard";
    clock.advance(60);
    set(activity(QJMotionActivity::kTypeStatic, clock.absoluteTime()));
    EXPECT_TRUE(pvtest::waitUntil([&] { return !vehicular(); }));
    estimatorSilo->sync([&] { estimator.reset(); });
    estimatorVendor->retireAllServices();
    pvtest::drain();
    QJDavezadaZerivedSpeedEstimator::setSupportedForTesting(nullptr);
}

// The answers of the routine monitor once the state is known: the first location of interest of type 0
// or 1 decides the fast range; other types are skipped.
TEST_F(MotionStateTest, TheFirstHomeOrWorkLocationDecidesTheFastRange) {
    start(true);
    onSilo([&] { state->onLocationsOfInterest({40, 20, 10, clock.absoluteTime()}, {}, ""); });
    const QJRoutineLocation here{41, 20, 10, clock.absoluteTime()};
    struct Case {
        const char* name;
        bool fastBefore;
        QJRoutineLocationsOfInterest lois;
        bool fastAfter;
    } cases[] = {
        {"a near home", false, {{0, 41.0003, 20, {}}}, true},
        {"a far work place first", false, {{1, 41.01, 20, {}}, {0, 41, 20, {}}}, false},
        {"other types only", true, {{5, 41, 20, {}}}, false},
        {"already fast", true, {{0, 41.01, 20, {}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onSilo([&] {
            if (c.fastBefore)
                state->onLocationsOfInterest(here, {{0, 41, 20, {}}}, "");
            else
                state->onLocationsOfInterest(here, {}, "");
            ASSERT_EQ(state->fastRange(), c.fastBefore);
            state->onLocationsOfInterest(here, c.lois, "");
            EXPECT_EQ(state->fastRange(), c.fastAfter);
        });
    }
}

} // namespace

namespace {

// The routine monitor of the vendor, over the simulated routine framework: its leeched visits and its
// answers to location-of-interest queries reach the service through the proxies it registered with.
TEST(MotionStateRoutineTest, VisitsAndLocationsOfInterestComeFromTheRoutineMonitor) {
    pvtest::TemporaryRoot root; // the routine service's socket
    YKLocationOfInterest home;
    home.type = 0;
    home.latitude = 41;
    home.longitude = 20;
    home.uncertainty = 30;
    YKRoutineSimulation::setScript(YKRoutineScript{{home}, {}});
    YKRoutineSimulation::resetCalls();
    QJRoutineMonitor::registerServiceClass();
    auto hardware = qjHardwareWithMotionCapability(30, true);
    ASSERT_TRUE(hardware);
    QJPlatformInfo::resetCachesForTesting(*hardware);
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("QJMotionStateSilo.routine");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    QJFakeMotionSettings settings;
    std::unique_ptr<QJMotionState> state;
    // Torn down on its silo also when an assertion ends the test early.
    struct TearDown {
        std::function<void()> run;
        ~TearDown() { run(); }
    } tearDown{[&] {
        silo->sync([&] {
            if (state)
                state->shutdown();
            state.reset();
        });
        vendor->retireAllServices();
        pvtest::drain();
        YKRoutineSimulation::setScript(std::nullopt);
        QJPlatformInfo::resetCachesForTesting();
    }};
    silo->sync([&] { state = std::make_unique<QJMotionState>(universe, &settings); });
    auto called = [](const char* call) {
        const auto calls = YKRoutineSimulation::calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    ASSERT_TRUE(pvtest::waitUntil(
        [&] { return called("startLeechingVisits") && called("startLeechingLowConfidenceVisits"); }));
    auto read = [&](auto field) {
        decltype(field(*state)) value{};
        silo->sync([&] { value = field(*state); });
        return value;
    };
    auto inDndLoi = [&] { return read([](QJMotionState& s) { return s.inDndLoi(); }); };

    const double now = PVAbsoluteTimeGetCurrent();
    YKVisit arrival;
    arrival.latitude = 40;
    arrival.longitude = 20;
    arrival.uncertainty = 50;
    arrival.entry = now - 100;
    arrival.date = now;
    ASSERT_TRUE(YKRoutineSimulation::postLeechedVisit(arrival, std::nullopt));
    ASSERT_TRUE(pvtest::waitUntil(inDndLoi));
    EXPECT_DOUBLE_EQ(read([](QJMotionState& s) { return s.dndLoiRange(); }), 50);

    YKVisit departure = arrival;
    departure.exit = now;
    ASSERT_TRUE(YKRoutineSimulation::postLowConfidenceVisit(departure, std::nullopt));
    ASSERT_TRUE(pvtest::waitUntil([&] { return !inDndLoi(); }));

    // Near the home while nothing is known of the locations of interest: the answer recovers the visit.
    QJDaemonLocation nearHome;
    nearHome.coordinate = {41.0001, 20};
    nearHome.horizontalAccuracy = 10;
    nearHome.timestamp = PVAbsoluteTimeGetCurrent();
    silo->sync([&] { state->updateVisitByLocation(nearHome); });
    ASSERT_TRUE(pvtest::waitUntil([&] { return inDndLoi(); }));
    EXPECT_TRUE(read([](QJMotionState& s) { return s.loiStateKnown(); }));
    EXPECT_TRUE(called("fetchLocationsOfInterestWithinDistanceOfLocation"));
}

} // namespace

namespace {

// A device with neither a coprocessor nor an accelerometer (the built-in simulated one): the service is
// known and not supported, so its clients' lookups are answered without a fault.
TEST(MotionStateServiceTest, WithoutAVariantTheServiceIsKnownAndNotSupported) {
    QJPlatformInfo::resetCachesForTesting(24);
    ASSERT_FALSE(QJMotionStateAdapter::hasVariantForDevice());
    QJMotionStateRegisterService();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto vendor = QJServiceVendor::create();
    EXPECT_FALSE(vendor->isServiceEnabled("QJMotionState"));
    EXPECT_EQ(vendor->proxyForService<QJMotionStateProtocol>("QJMotionState"), nullptr);
    pvtest::drain();
    EXPECT_FALSE(log.contains("Tried to look up a service by name that doesn't exist"));
    EXPECT_TRUE(log.contains("Requested service not isSupported"));
    vendor->retireAllServices();
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
}

// The process's one motion state serves the services of every vendor. One that a vendor's end shut down
// and a later vendor's service replaced stays whole for the vendor that still serves it: its clients
// keep registering on it.
TEST(MotionStateServiceTest, AReplacedStateStaysWithTheVendorsStillServingIt) {
    auto hardware = qjHardwareWithMotionCapability(30, true);
    ASSERT_TRUE(hardware);
    QJPlatformInfo::resetCachesForTesting(*hardware);
    QJMotionStateRegisterService();
    struct Side {
        std::shared_ptr<QJDispatchSilo> silo;
        std::shared_ptr<QJServiceVendor> vendor;
        std::shared_ptr<QJIntersiloUniverse> universe;
        std::unique_ptr<Type::Client> client;
        std::vector<Heard> heard;
    };
    std::vector<std::unique_ptr<Side>> sides;
    auto open = [&](const char* name) -> Side& {
        auto side = std::make_unique<Side>();
        side->silo = QJDispatchSilo::create(name);
        side->vendor = QJServiceVendor::create();
        side->universe = std::make_shared<QJIntersiloUniverse>(side->silo, side->vendor);
        Side& s = *side;
        s.silo->sync([&] {
            s.client = Type::Client::create(&onHeard, &s.heard, s.universe);
            s.client->registerForNotification(Type::kNotificationActivity);
        });
        pvtest::drain();
        sides.push_back(std::move(side));
        return s;
    };
    auto close = [](Side& s) {
        s.silo->sync([&] { s.client.reset(); });
        s.vendor->retireAllServices();
        pvtest::drain();
    };
    Side& staying = open("MotionStateStaying.test");
    close(open("MotionStateEnded.test")); // the shared state is shut down with this vendor's service
    open("MotionStateLater.test");        // and replaced by this one's
    staying.silo->sync([&] { staying.client->registerForNotification(Type::kNotificationDominantActivity); });
    pvtest::drain();
    auto proxy = staying.vendor->proxyForService<QJMotionStateProtocol>(Type::kServiceName);
    ASSERT_TRUE(proxy);
    bool shutDown = false;
    proxy->syncgetDoSyncOnMotionState([&](QJMotionState* state) { shutDown = state && state->isShutdown(); });
    EXPECT_TRUE(shutDown) << "the staying vendor's service no longer has the state it began with";
    proxy.reset();
    for (auto& side : sides)
        if (side->client)
            close(*side);
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace

}  // namespace qj_motion_state_tests
