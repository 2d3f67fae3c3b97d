// The watch's workout elevation controller on the main silo and the virtual clock: the phone
// subscription machine (clients, phone connection, sessions, the 15 s wait), the phone and watch entries
// inside and outside sessions, and the watch odometer notifier handing it its coprocessor entries.
#include "Daemon/Motion/Odometer/QJElevationController.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Elevation/QJElevationRecorderDb.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationBuffers.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationElevationBuffer.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Motion/Workout/QJWorkoutElevationFusion.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Controller = QJElevationController;

class ElevationController : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        QJFitnessTrackingMTX::instance().resetForTesting();
        fHistory = std::make_shared<QJElevationRecorderDb>(true);
        fAggregator = std::make_shared<Controller::Aggregator>(fHistory, false);
        fController = std::make_unique<Controller>(fUniverse, fHistory, fAggregator, &fSettings);
    }
    void TearDown() override {
        fController.reset();
        fHistory.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    void session(int32_t type) {
        QJWorkoutUpdate update;
        update.startTime = 100;
        update.userType = type;
        fController->onMotionStateObserverNotification(update);
    }
    // The real motion-state observer service, and a controller made after it whose client finds it.
    std::shared_ptr<QJMotionStateObserverAdapter> startObserver() {
        QJMotionStateObserverAdapter::registerServiceClass();
        fController = std::make_unique<Controller>(fUniverse, fHistory, fAggregator, &fSettings);
        pvtest::drain();
        return std::dynamic_pointer_cast<QJMotionStateObserverAdapter>(
            fUniverse->vendor()->getServiceWithName(QJMotionStateObserver_Type::kServiceName));
    }
    void endObserver() {
        fController.reset();
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
    }
    // A session, clients and the phone: subscribed.
    void subscribe() {
        session(QJMotionActivity::kTypeRunning);
        fController->updateElevationSubscriptionClient(1);
        fController->updatePhoneConnectionStatus(true, true);
        ASSERT_EQ(fController->stateForTesting(), Controller::kSubscribed);
    }
    // A client of the watch notifier that keeps what notification 7 publishes (it registers nothing yet).
    std::unique_ptr<QJOdometerNotifier_Type::Client> spectator(QJOdometerNotifierWatch& watch,
                                                               std::vector<QJElevationChangeEntry>& heard) {
        using Type = QJOdometerNotifier_Type;
        return std::make_unique<Type::Client>(
            watch,
            [](int, const int32_t& n, const Type::NotificationData& data, void* context) {
                if (n == Type::kNotificationElevationSpectator)
                    static_cast<std::vector<QJElevationChangeEntry>*>(context)->push_back(data.elevation);
            },
            &heard, fUniverse);
    }
    static QJElevationChangeEntry entry(uint32_t up, uint32_t down, double start = 200) {
        QJElevationChangeEntry e;
        e.startTime = start;
        e.elevationAscended = up;
        e.elevationDescended = down;
        e.pressureAmplitude = 18;
        return e;
    }

    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    QJSimulatedSPU fSPU{96}; // a watch with the watch-elevation capability
    QJFakeMotionSettings fSettings;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::shared_ptr<QJElevationRecorderDb> fHistory;
    std::shared_ptr<Controller::Aggregator> fAggregator;
    std::unique_ptr<Controller> fController;
};

TEST_F(ElevationController, ClientCountChangesAreSignalledOnce) {
    for (int clients : {0, 2, 2, 0})
        fController->updateElevationSubscriptionClient(clients);
    EXPECT_EQ(log.count("WorkoutElevation,clients,2"), 1u);
    EXPECT_EQ(log.count("WorkoutElevation,clients,0"), 1u);
    EXPECT_EQ(fController->stateForTesting(), Controller::kNotSubscribed);
}

// Whichever of session, clients and phone comes last subscribes.
TEST_F(ElevationController, TheLastOfSessionClientsAndPhoneSubscribes) {
    struct Case {
        const char* name;
        std::vector<int> order; // 0 session, 1 clients, 2 phone
    };
    for (const Case& c :
         {Case{"phone last", {0, 1, 2}}, Case{"clients last", {2, 0, 1}}, Case{"session last", {1, 2, 0}}}) {
        fController = std::make_unique<Controller>(fUniverse, fHistory, fAggregator, &fSettings);
        log.clear();
        for (size_t i = 0; i < c.order.size(); ++i) {
            EXPECT_EQ(fController->stateForTesting(), Controller::kNotSubscribed) << c.name;
            if (c.order[i] == 0)
                session(QJMotionActivity::kTypeRunning);
            else if (c.order[i] == 1)
                fController->updateElevationSubscriptionClient(1);
            else
                fController->updatePhoneConnectionStatus(true, true);
        }
        EXPECT_EQ(fController->stateForTesting(), Controller::kSubscribed) << c.name;
        EXPECT_EQ(log.count("WorkoutElevation,subs,phone,1"), 1u) << c.name;
        EXPECT_TRUE(fController->fusionForTesting().phoneSource()) << c.name;
    }
    // A phone without elevation counts as unavailable.
    fController = std::make_unique<Controller>(fUniverse, fHistory, fAggregator, &fSettings);
    session(QJMotionActivity::kTypeRunning);
    fController->updateElevationSubscriptionClient(1);
    fController->updatePhoneConnectionStatus(true, false);
    EXPECT_EQ(fController->stateForTesting(), Controller::kNotSubscribed);
    EXPECT_FALSE(fController->phoneSourceAvailable());
}

TEST_F(ElevationController, ALostPhoneIsWaitedForBeforeUnsubscribing) {
    subscribe();
    fController->updatePhoneConnectionStatus(false, false);
    EXPECT_EQ(fController->stateForTesting(), Controller::kWaitingToUnsubscribe);
    EXPECT_TRUE(fController->phoneSourceAvailable()); // phone entries are still taken
    EXPECT_TRUE(log.contains("WorkoutElevation,subs,phone,waitingToUnsubscribe"));
    clock.advance(14.9);
    pvtest::drain();
    EXPECT_EQ(fController->stateForTesting(), Controller::kWaitingToUnsubscribe);
    // Back in time: subscribed again without a new subscription.
    log.clear();
    fController->updatePhoneConnectionStatus(true, true);
    EXPECT_EQ(fController->stateForTesting(), Controller::kSubscribed);
    EXPECT_TRUE(log.contains("WorkoutElevation,subs,phone,cancelWaitingToUnsubscribe"));
    EXPECT_FALSE(log.contains("WorkoutElevation,subs,phone,1"));
    clock.advance(20); // the cancelled wait does not fire
    pvtest::drain();
    EXPECT_EQ(fController->stateForTesting(), Controller::kSubscribed);
    // Gone for good: after the 15 s the flag falls and the subscription ends.
    fController->updatePhoneConnectionStatus(false, false);
    clock.advance(15.1);
    pvtest::drain();
    EXPECT_EQ(fController->stateForTesting(), Controller::kNotSubscribed);
    EXPECT_FALSE(fController->phoneSourceAvailable());
    EXPECT_TRUE(log.contains("WorkoutElevation,subs,phone,0"));
    EXPECT_FALSE(fController->fusionForTesting().phoneSource());
}

TEST_F(ElevationController, AStopWhileWaitingUnsubscribesAtOnce) {
    subscribe();
    fController->updatePhoneConnectionStatus(false, false);
    session(0);
    EXPECT_EQ(fController->stateForTesting(), Controller::kNotSubscribed);
    EXPECT_FALSE(fController->phoneSourceAvailable()); // the wait for the lost phone ended with it
    log.clear();
    clock.advance(30); // the timer was disarmed
    pvtest::drain();
    EXPECT_FALSE(log.contains("WorkoutElevation,subs,phone,"));
    EXPECT_FALSE(fController->phoneSourceAvailable());
}

TEST_F(ElevationController, PhoneEntries) {
    // Outside a session: the empty entry, and nothing changes.
    const auto outside = fController->elevationUpdatePhone(entry(300, 0));
    EXPECT_EQ(outside.source, kQJElevationSourceNone);
    EXPECT_EQ(outside.pressureAmplitude, -1.0f);
    EXPECT_EQ(outside.elevationAscended, 0u);
    EXPECT_TRUE(fController->fusionForTesting().phoneEntries().empty());
    session(QJMotionActivity::kTypeRunning);
    // No change: the empty entry again; the phone estimator gets zeros.
    EXPECT_EQ(fController->elevationUpdatePhone(entry(0, 0)).source, kQJElevationSourceNone);
    EXPECT_TRUE(fController->fusionForTesting().phoneEntries().empty());
    EXPECT_EQ(QJFitnessTrackingMTX::instance().snapshotForTesting().phoneElevation, 0);
    // Changes go through the fusion, which counts from the second phone sample on.
    auto phone = entry(300, 0);
    phone.source = kQJElevationSourcePhone;
    EXPECT_EQ(fController->elevationUpdatePhone(phone).elevationAscended, 0u);
    phone = entry(500, 0, 201);
    const auto fused = fController->elevationUpdatePhone(phone);
    EXPECT_EQ(fused.source, kQJElevationSourcePhone);
    EXPECT_EQ(fused.elevationAscended, 200u);
    EXPECT_EQ(fController->fusionForTesting().phoneEntries().size(), 2u);
    EXPECT_TRUE(
        log.contains("WorkoutElevation,onElevationPhone,fusionOutput,startTime,201.000,ascended,200"));
}

TEST_F(ElevationController, WatchEntries) {
    std::vector<QJElevationChangeEntry> in{entry(250, 10), entry(0, 0, 201)}, out;
    // Outside a session, not subscribed: the change passes unfused as a watch entry; no change, nothing.
    for (auto it = in.cbegin(); it != in.cend(); ++it)
        fController->elevationUpdateWatch(it, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, kQJElevationSourceWatch);
    EXPECT_EQ(out[0].elevationAscended, 250u);
    EXPECT_EQ(out[0].pressureQuality, 0);
    EXPECT_EQ(fController->fusionForTesting().watchEntries().size(), 0u);
    // In a session: fused and graded (the quality controller is in its workout state).
    session(QJMotionActivity::kTypeRunning);
    out.clear();
    fController->elevationUpdateWatch(in.cbegin(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(fController->fusionForTesting().watchEntries().size(), 1u);
    EXPECT_EQ(fController->fusionForTesting().watchEntries().back().pressureQuality,
              fController->pressureQualityForTesting().fResult);
    EXPECT_NE(fController->pressureQualityForTesting().fResult, 0);
    // Subscribed to the phone: nothing for the clients, the fusion sees nothing either.
    fController->updateElevationSubscriptionClient(1);
    fController->updatePhoneConnectionStatus(true, true);
    out.clear();
    fController->elevationUpdateWatch(in.cbegin(), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fController->fusionForTesting().watchEntries().size(), 1u);
    // A new session type restarts the fusion and logs the ended session's statistics.
    session(QJMotionActivity::kTypeWalking);
    EXPECT_TRUE(log.contains("WorkoutElevationFusion,WorkoutType,"));
    EXPECT_EQ(fController->fusionForTesting().watchEntries().size(), 0u);
}

// Other apps' workouts inside a descent (a swim, then a ski session, as when one app's workout follows
// another's): the published counts are the watch's own barometer counts throughout, whatever the fusion
// (which restarts at each session) makes of them; the fusion still takes every entry for the workout's
// own figures. An empty phone entry carries the counts unchanged.
TEST_F(ElevationController, PublishedCountsFollowTheBarometerAcrossSessions) {
    std::vector<QJElevationChangeEntry> out;
    double start = 200;
    auto feed = [&](uint32_t down) {
        const std::vector<QJElevationChangeEntry> in{entry(1000, down, start++)};
        fController->elevationUpdateWatch(in.cbegin(), out);
    };
    feed(0);
    feed(100);
    session(QJMotionActivity::kTypeSwimming);
    feed(200);
    feed(350);
    EXPECT_EQ(fController->fusionForTesting().watchEntries().size(), 2u);
    session(QJMotionActivity::kTypeSummer);
    feed(400);
    feed(500);
    session(0);
    feed(600);
    std::vector<uint32_t> up, down;
    for (const auto& e : out) {
        up.push_back(e.elevationAscended);
        down.push_back(e.elevationDescended);
    }
    EXPECT_EQ(down, (std::vector<uint32_t>{0, 100, 200, 350, 400, 500, 600}));
    EXPECT_EQ(up, std::vector<uint32_t>(7, 1000));
    const auto phone = fController->elevationUpdatePhone(entry(300, 0));
    EXPECT_EQ(phone.elevationAscended, 1000u);
    EXPECT_EQ(phone.elevationDescended, 600u);
}

// The stride calibrator's elevation window takes what the watch publishes as its notification 7: the
// phone's answer without change comes without a time between the watch's entries, and a track's gradient
// is still computed from the watch's entries around it.
TEST_F(ElevationController, APhoneAnswerWithoutChangeLeavesTheStrideCalibratorsGradientRight) {
    const double now = PVAbsoluteTimeGetCurrent();
    std::vector<QJElevationChangeEntry> out;
    const std::vector<QJElevationChangeEntry> in{entry(10, 0, now - 300), entry(20, 0, now - 200),
                                                 entry(30, 0, now - 100)};
    for (auto it = in.cbegin(); it != in.cend(); ++it)
        fController->elevationUpdateWatch(it, out);
    ASSERT_EQ(out.size(), 3u);
    const QJElevationChangeEntry phone = fController->elevationUpdatePhone(entry(0, 0, now - 150));
    EXPECT_EQ(phone.startTime, 0);
    JXStrideCalibrationElevationBuffer buffer;
    for (const QJElevationChangeEntry& published : {out[0], out[1], phone, out[2]})
        buffer.feedElevationData(published);
    CalibrationTrack track;
    track.start = now - 350; // before the oldest entry: it is the start (10 up)
    track.stop = now - 150;  // the entry at now - 100 (30 up)
    track.distanceGps = 100;
    JXStrideCalDataContainer container(track, 17);
    buffer.updateGradient(container);
    EXPECT_EQ(container.gradientValidity(), 1);
    EXPECT_DOUBLE_EQ(container.gradient(), 0.2);
}

// A workout's climb goes to the history through the aggregator, whose first accessible store runs its
// aggregation once and marks it aggregated; later records add rows without aggregating again.
TEST_F(ElevationController, WorkoutChangesAreStoredThroughTheAggregator) {
    session(QJMotionActivity::kTypeRunning);
    std::vector<QJElevationChangeEntry> out;
    double start = PVAbsoluteTimeGetCurrent();
    for (uint32_t up = 0; up <= 1200; up += 30) {
        const std::vector<QJElevationChangeEntry> in{entry(up + 30, 0, start += 2.56)};
        fController->elevationUpdateWatch(in.cbegin(), out);
    }
    std::vector<QJSignificantElevation> rows;
    fHistory->getAllRecords(rows);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().elevationAscended, fController->workoutEstimatorForTesting().record().elevationAscended);
    EXPECT_TRUE(fAggregator->hasAggregated());
}

// Sessions reach the controller from the real motion-state observer through its own observer client:
// a workout started there is the controller's session (its user type), a stop ends it.
TEST_F(ElevationController, TheObserversSessionsReachTheController) {
    auto service = startObserver();
    ASSERT_TRUE(service);
    QJWorkoutUpdate workout;
    workout.startTime = PVAbsoluteTimeGetCurrent();
    workout.userType = QJMotionActivity::kTypeRunning;
    QJMotionStateObserverAdapter::getSilo()->sync([&] { service->adaptee()->startSession(workout); });
    pvtest::drain();
    EXPECT_EQ(fController->sessionTypeForTesting(), QJMotionActivity::kTypeRunning);
    QJMotionStateObserverAdapter::getSilo()->sync([&] { service->adaptee()->stopSession(); });
    pvtest::drain();
    EXPECT_EQ(fController->sessionTypeForTesting(), 0);
    endObserver();
}

// The watch's odometer notifier tells its controller the clients of notification 3 and publishes what
// the controller passes on.
TEST_F(ElevationController, TheWatchNotifierFeedsItsController) {
    using Type = QJOdometerNotifier_Type;
    auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true, &fSettings);
    std::vector<QJElevationChangeEntry> heard;
    auto client = spectator(*watch, heard);
    client->registerForNotification(Type::kNotificationElevation);
    client->registerForNotification(Type::kNotificationElevationSpectator);
    pvtest::drain();
    EXPECT_TRUE(log.contains("WorkoutElevation,clients,1"));
    QJMotionCoprocessorInterface::ElevationChangeEntry level, climb;
    level.startTime = 10;
    climb.startTime = 12.56;
    climb.elevationUp = 120;
    watch->onElevationEntries({level, climb});
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u); // the entry without a change is not passed on
    EXPECT_EQ(heard[0].elevationAscended, 120u);
    EXPECT_EQ(heard[0].source, kQJElevationSourceWatch);
    client.reset();
    pvtest::drain();
    watch.reset();
    pvtest::drain();
}

// A phone that the companion link reports gone is no source once no wait for it runs: neither a client
// that comes later in the session nor the next session subscribes to it, and the watch's own climbs
// reach the notifier's clients. Through the watch notifier, with the companion's connection statuses.
TEST_F(ElevationController, AGonePhoneIsNoSourceOnceNoWaitRuns) {
    using Type = QJOdometerNotifier_Type;
    using Companion = QJCompanionNotifier_Type;
    struct Case {
        const char* name;
        bool clientFirst; // subscribed, then waiting when the phone goes, and the session ends meanwhile
    };
    for (const Case& c : {Case{"lost before a client came", false}, Case{"lost while waited for", true}}) {
        SCOPED_TRACE(c.name);
        auto watch = std::make_shared<QJOdometerNotifierWatch>(fUniverse, true, &fSettings);
        Controller& controller = watch->elevationController();
        std::vector<QJElevationChangeEntry> heard;
        auto client = spectator(*watch, heard);
        auto phone = [&](bool connected) {
            Companion::NotificationData status;
            status.connectionInfo = {connected, 9, 0, 0, connected};
            watch->onCompanionNotification(Companion::kNotificationDetailedConnectionStatus, status);
            pvtest::drain();
        };
        auto workout = [&](int32_t type) {
            QJWorkoutUpdate update;
            update.startTime = PVAbsoluteTimeGetCurrent();
            update.userType = type;
            controller.onMotionStateObserverNotification(update);
            pvtest::drain();
        };
        auto listen = [&] {
            client->registerForNotification(Type::kNotificationElevation);
            client->registerForNotification(Type::kNotificationElevationSpectator);
            pvtest::drain();
        };
        if (c.clientFirst)
            listen();
        workout(QJMotionActivity::kTypeRunning);
        phone(true);
        EXPECT_EQ(controller.stateForTesting(), c.clientFirst ? Controller::kSubscribed : Controller::kNotSubscribed);
        phone(false);
        if (c.clientFirst) {
            EXPECT_EQ(controller.stateForTesting(), Controller::kWaitingToUnsubscribe);
            EXPECT_TRUE(controller.phoneSourceAvailable()); // its entries are still taken meanwhile
            workout(0);
            workout(QJMotionActivity::kTypeRunning);
        } else {
            listen();
        }
        EXPECT_EQ(controller.stateForTesting(), Controller::kNotSubscribed);
        EXPECT_FALSE(controller.phoneSourceAvailable());
        QJMotionCoprocessorInterface::ElevationChangeEntry climb;
        climb.startTime = PVAbsoluteTimeGetCurrent();
        climb.elevationUp = 120;
        heard.clear();
        watch->onElevationEntries({climb});
        pvtest::drain();
        EXPECT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard.empty() ? -1 : int(heard.back().source), int(kQJElevationSourceWatch));
        client.reset();
        pvtest::drain();
        watch.reset();
        pvtest::drain();
    }
}

TEST_F(ElevationController, TheSettingSetsTheWait) {
    fSettings.put("ElevationSourceTimeoutInterval", 4.0);
    fController = std::make_unique<Controller>(fUniverse, fHistory, fAggregator, &fSettings);
    EXPECT_EQ(fController->timeoutIntervalForTesting(), 4.0);
    subscribe();
    fController->updatePhoneConnectionStatus(false, false);
    clock.advance(4.1);
    pvtest::drain();
    EXPECT_EQ(fController->stateForTesting(), Controller::kNotSubscribed);
    // No wait (0, or a value that is no positive number of seconds): the lost phone is left at once,
    // where the timer would take such a delay for "never" and keep the phone the source for good.
    for (double wait : {0.0, -3.0, std::nan("")}) {
        SCOPED_TRACE(wait);
        fSettings.put("ElevationSourceTimeoutInterval", wait);
        fController = std::make_unique<Controller>(fUniverse, fHistory, fAggregator, &fSettings);
        subscribe();
        fController->updatePhoneConnectionStatus(false, false);
        pvtest::drain();
        EXPECT_EQ(fController->stateForTesting(), Controller::kNotSubscribed);
        EXPECT_FALSE(fController->phoneSourceAvailable());
    }
}

// A suggested stop retracted mid-workout: the predictor's update (event 5 with the user's own workout
// type, the running session's identifier and start time) reaches the controller as the real watch
// observer publishes it, the same start time and user type with a new predicted type. The workout's climb
// goes on; a workout starting later is a new session and starts from zero.
TEST_F(ElevationController, ARetractedStopAlertKeepsTheWorkoutsClimb) {
    using Mediator = QJMotionStateMediator_Type;
    auto service = startObserver();
    ASSERT_TRUE(service);
    auto* watch = dynamic_cast<QJMotionStateObserverWatch*>(service->adaptee());
    ASSERT_TRUE(watch);
    watch->setSessionSenderForTesting([](const std::vector<uint8_t>&) {});
    Mediator::NotificationData d;
    d.workoutEvent.sessionId.fill(7);
    d.workoutEvent.workoutType = Mediator::kWorkoutRunning;
    d.workoutEvent.locationType = 1;
    auto deliver = [&](int32_t eventType, double startTime) {
        d.workoutEvent.startTime = startTime;
        d.workoutEvent.eventType = eventType;
        d.workoutEvent.eventTime = PVAbsoluteTimeGetCurrent();
        QJMotionStateObserverAdapter::getSilo()->sync(
            [&] { watch->onMotionStateMediatorNotification(Mediator::kNotificationWorkoutEvent, d); });
        pvtest::drain();
    };
    std::vector<QJElevationChangeEntry> out;
    double entryTime = PVAbsoluteTimeGetCurrent();
    uint32_t up = 0;
    auto climb = [&](uint32_t metres) {
        for (const uint32_t top = up + metres; up < top; up += 30) {
            const std::vector<QJElevationChangeEntry> in{entry(up + 30, 0, entryTime += 2.56)};
            fController->elevationUpdateWatch(in.cbegin(), out);
        }
        return fController->workoutEstimatorForTesting().record().elevationAscended;
    };
    const double start = PVAbsoluteTimeGetCurrent();
    deliver(Mediator::kEventStart, start);
    ASSERT_EQ(fController->sessionTypeForTesting(), QJMotionActivity::kTypeRunning);
    const uint32_t beforeRetraction = climb(600);
    ASSERT_GT(beforeRetraction, 0u);
    clock.advance(100);
    deliver(Mediator::kEventUpdate, start);
    EXPECT_EQ(service->adaptee()->session().predictedType, QJMotionActivity::kTypeRunning);
    EXPECT_EQ(fController->workoutEstimatorForTesting().record().elevationAscended, beforeRetraction);
    EXPECT_GT(climb(300), beforeRetraction);
    deliver(Mediator::kEventStop, start);
    EXPECT_EQ(fController->sessionTypeForTesting(), 0);
    deliver(Mediator::kEventStart, start + 1000);
    EXPECT_EQ(fController->sessionTypeForTesting(), QJMotionActivity::kTypeRunning);
    EXPECT_EQ(fController->workoutEstimatorForTesting().record().elevationAscended, 0u);
    endObserver();
}

} // namespace
