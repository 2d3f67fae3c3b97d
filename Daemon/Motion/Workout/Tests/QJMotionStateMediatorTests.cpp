// The motion-state mediator on the main silo and the virtual clock, with the simulated SPU watch: the
// mediated activity, the override of user-started workouts, the workout events and what a session leaves
// behind, and the override token through the service's proxy.
#include "Daemon/Motion/Workout/QJMotionStateMediator.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/PlatformInfo/Tests/QJHardwareForTests.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Activity/QJWorkoutPredictorSourcesImpl.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryNotifier.h"
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineNotifier.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/Marigold/QJMarigoldNotifier.h"
#include "Daemon/Motion/Marigold/QJMarigoldNotifierAdapter.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierAdapter.h"
#include "Daemon/Motion/Utilities/QJActivityLogger.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierAdapter.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceAdapter.h"
#include "External/ActivityLogger/Tests/QJActivityLoggerDouble.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/Health/PVHeartRateManager.h"
#include "Platform/LocationFramework/PVFakeLocationFramework.h"
#include "Platform/MotionFramework/JXFitnessMachineData.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/WiFi/PVWiFiSim.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Type = QJMotionStateMediator_Type;
using Event = Type::WorkoutEvent;

// A prepare-session-end client that counts its calls.
struct SessionEndClient final : QJMotionStateMediatorClient {
    std::vector<int32_t> asked;
    bool syncget_prepareSessionEndForSessionType(int32_t type) override {
        asked.push_back(type);
        return true;
    }
};

struct Heard {
    std::vector<Type::MediatedMotionActivity> activities;
    std::vector<Type::MotionOverride> overrides;
    std::vector<Event> events;
};

// The stroke power of the states a test hands in.
constexpr float kMarker = 1.5f;

class MotionStateMediator : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    void SetUp() override {
        // No neighbour services: the tests drive the mediator's inputs themselves.
        fUniverse->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        QJFitnessTrackingMTX::instance().resetForTesting();
        QJScalarMetricsDomain::resetForTesting();
        pvsim::SystemSound::reset();
        forgetPredictorSession();
        make();
    }
    void TearDown() override {
        fClients.clear();
        fMediator.reset();
        pvtest::drain();
        fSPU.reset();
        forgetPredictorSession();
    }
    // A detection session a test leaves open would be announced by the next predictor.
    static void forgetPredictorSession() {
        QJDaemonCache::instance()->clear(QJWorkoutPredictor::kSessionIdKey, -1);
        QJDaemonCache::instance()->store();
    }
    void make() {
        fClients.clear();
        fHeard.clear(); // the clients that pointed into it are gone
        fMediator.reset();
        fMediator = std::make_shared<QJMotionStateMediator>(fUniverse, nullptr, &fSettings);
        listen();
    }
    Heard& listen() {
        fHeard.emplace_back();
        fClients.push_back(std::make_unique<Type::Client>(
            *fMediator,
            [](int, const Type::Notification& n, const Type::NotificationData& d, void* context) {
                auto* heard = static_cast<Heard*>(context);
                if (n == Type::kNotificationMediatedActivity)
                    heard->activities.push_back(d.mediatedActivity);
                else if (n == Type::kNotificationMotionOverride)
                    heard->overrides.push_back(d.motionOverride);
                else
                    heard->events.push_back(d.workoutEvent);
            },
            &fHeard.back(), fUniverse));
        for (auto n : {Type::kNotificationMediatedActivity, Type::kNotificationMotionOverride,
                       Type::kNotificationWorkoutEvent})
            fClients.back()->registerForNotification(n);
        pvtest::drain();
        return fHeard.back();
    }
    Heard& heard() { return fHeard.front(); }
    // What the first client heard of the states given here (the simulated coprocessor reports its own).
    std::vector<Type::MediatedMotionActivity> published() {
        std::vector<Type::MediatedMotionActivity> out;
        for (const auto& a : heard().activities)
            if (a.extras.strokePower == kMarker)
                out.push_back(a);
        return out;
    }

    void state(uint32_t motionType, double start, bool old = false) {
        QJMotionCoprocessorInterface::MotionState s;
        s.motionType = motionType;
        s.startTime = start;
        s.vehicularConfidence = 3;
        s.strokePower = kMarker;
        fMediator->onMotionCoprocessorData(s, old);
        pvtest::drain();
    }
    void event(int32_t eventType, int32_t workoutType, double time = 0) {
        QJWorkoutPredictor_Type::NotificationData d;
        d.workoutEvent.eventType = eventType;
        d.workoutEvent.workoutType = workoutType;
        d.workoutEvent.eventTime = time;
        fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, d);
        pvtest::drain();
    }
    QJWorkoutPredictor& predictor() { return fMediator->predictorForTesting(); }
    // A vendor of its own that runs the named neighbours and nothing else: a service class registered
    // once stays registered for the process, and what those neighbours would start in turn (the Wi-Fi
    // service, say) is process-wide.
    void useNeighbours(const std::vector<std::string>& names) {
        QJServiceVendor::ReplacementMap only;
        for (const auto& name : names)
            only[name] = name;
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fUniverse->vendor()->setServiceReplacementMap(only, QJServiceVendor::kMissBehaviorUnsupported);
    }
    // The authorization cache as the only neighbour, and a proxy to it.
    std::shared_ptr<QJClientAuthorizationCacheProtocol> useAuthorizationCache() {
        QJClientAuthorizationCache::registerServiceClass();
        useNeighbours({"QJClientAuthorizationCache"});
        return fUniverse->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
            "QJClientAuthorizationCache");
    }
    // The mediator, then the neighbours useNeighbours started.
    void retireNeighbours() {
        fClients.clear();
        fMediator.reset();
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
    }
    static Type::WorkoutSettings workout(int32_t type) {
        Type::WorkoutSettings s;
        s.workoutType = type;
        s.sessionId[0] = 7;
        return s;
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSimulatedSPU> fSPU = std::make_unique<QJSimulatedSPU>();
    QJFakeMotionSettings fSettings;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::shared_ptr<QJMotionStateMediator> fMediator;
    std::vector<Heard> fHeard = [] {
        std::vector<Heard> v;
        v.reserve(8);
        return v;
    }();
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

constexpr uint32_t kCoprocessorWalking = 16;
constexpr uint32_t kCoprocessorStatic = 2;

TEST_F(MotionStateMediator, PedestrianStatesOfAWheelchairUserAreWheelchairPushing) {
    struct Case {
        uint32_t condition;
        int32_t want;
    };
    for (const Case& c :
         {Case{1, QJMotionActivity::kTypePushingWheelchair}, Case{0, QJMotionActivity::kTypeWalking}}) {
        make();
        QJBodyMetrics metrics;
        metrics.condition = c.condition;
        fMediator->onBodyMetrics(metrics);
        state(kCoprocessorWalking, 100);
        ASSERT_EQ(published().size(), 1u);
        EXPECT_EQ(published()[0].activity.type, c.want) << c.condition;
    }
}

TEST_F(MotionStateMediator, LiveAndReplayedStatesArePublishedAlike) {
    state(kCoprocessorStatic, 100, true);
    state(kCoprocessorStatic, 101, false);
    const auto states = published();
    ASSERT_EQ(states.size(), 2u);
    const auto& old = states[0];
    EXPECT_TRUE(old.isOld);
    EXPECT_FALSE(states[1].isOld);
    EXPECT_EQ(old.startTime, 100);
    EXPECT_EQ(old.activity.type, QJMotionActivity::kTypeStatic);
    EXPECT_EQ(old.activity.vehicularConfidence, 3);
    EXPECT_EQ(old.extras.strokePower, 1.5f);
    EXPECT_FALSE(old.isOverridden);
    EXPECT_EQ(predictor().inputs().fCurrentTime, 101);
}

TEST_F(MotionStateMediator, TheCoprocessorsReportsReachTheMediator) {
    pvsim::Coprocessor::Encoder::MotionState m;
    m.motionType = kCoprocessorWalking;
    m.confidence = 2;
    pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::motionState(m));
    pvtest::drain();
    ASSERT_FALSE(heard().activities.empty());
    EXPECT_EQ(heard().activities.back().activity.type, QJMotionActivity::kTypeWalking);
    EXPECT_FALSE(heard().activities.back().isOld);
}

// The coprocessor's motion state enters the mediator through a handler that names itself and opens its
// activity (seen while the notifier category's debug lines are on).
TEST_F(MotionStateMediator, TheCoprocessorHandlerOpensItsActivity) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pvsim::Coprocessor::Encoder::MotionState m;
    m.motionType = kCoprocessorWalking;
    m.confidence = 2;
    pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::motionState(m));
    pvtest::drain();
    ASSERT_FALSE(heard().activities.empty());
    bool opened = false;
    for (const std::string& line : log.lines())
        opened = opened || (line.find("\"QJMotionStateMediator::onMotionCoprocessorData\"") != std::string::npos &&
                            line.find("activity") != std::string::npos);
    EXPECT_TRUE(opened);
}

TEST_F(MotionStateMediator, AUserStartedWorkoutOverridesUntilItsStop) {
    fSettings.put("ForceOtherWorkoutOverride", int64_t(2));
    make();
    fMediator->overrideActivity(workout(Type::kWorkoutOther));
    pvtest::drain();
    // Stored and fed as running; the predictor answers with the start event at once.
    EXPECT_EQ(fMediator->storedSettingsForTesting().workoutType, Type::kWorkoutRunning);
    EXPECT_EQ(predictor().prediction().userWorkoutType, Type::kWorkoutRunning);
    ASSERT_EQ(heard().events.size(), 1u);
    EXPECT_EQ(heard().events[0].eventType, Type::kEventStart);
    ASSERT_EQ(heard().overrides.size(), 1u);
    EXPECT_EQ(heard().overrides[0].state, 1);
    EXPECT_EQ(heard().overrides[0].workoutType, Type::kWorkoutRunning);
    EXPECT_EQ(heard().overrides[0].settings.sessionId[0], 7);
    EXPECT_EQ(heard().overrides[0].activity.type, QJMotionActivity::kTypeRunning);
    state(kCoprocessorStatic, 100);
    EXPECT_TRUE(published().back().isOverridden);
    EXPECT_EQ(published().back().activity.type, QJMotionActivity::kTypeRunning);

    fMediator->clearActivityOverride(workout(Type::kWorkoutOther));
    pvtest::drain();
    EXPECT_EQ(predictor().prediction().userWorkoutType, Type::kWorkoutNone);
    ASSERT_EQ(heard().events.size(), 2u);
    EXPECT_EQ(heard().events[1].eventType, Type::kEventStop);
    EXPECT_EQ(heard().overrides.back().state, 0);
    EXPECT_EQ(fMediator->storedSettingsForTesting().workoutType, 0);
    // Clearing again, with no override active, stops nothing and leaves the geofence alone.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fMediator->clearActivityOverride(workout(Type::kWorkoutOther));
    EXPECT_EQ(heard().events.size(), 2u);
    EXPECT_EQ(log.count("#gfc Stopping geofence"), 0u);
}

TEST_F(MotionStateMediator, EveryWorkoutEventGoesToTheActivityLog) {
    qjtest::ActivityLoggerDouble::registerOnce();
    fUniverse->vendor()->setServiceReplacementMap({{"QJActivityLogger", "QJActivityLogger"}},
                                                  QJServiceVendor::kMissBehaviorUnsupported);
    qjtest::ActivityLoggerDouble::clear();
    make();
    const struct {
        int32_t eventType;
        const char* logged;
        bool hasEnd;
    } cases[] = {{Type::kEventStart, "kDidStart", false},
                 {Type::kEventPause, "kWillPause", false},
                 {Type::kEventStop, "kDidStop", true}};
    for (const auto& c : cases) {
        QJWorkoutPredictor_Type::NotificationData d;
        d.workoutEvent.eventType = c.eventType;
        d.workoutEvent.workoutType = Type::kWorkoutRunning;
        d.workoutEvent.locationType = 2;
        d.workoutEvent.startTime = 1000;
        d.workoutEvent.endTime = c.hasEnd ? 1600 : std::numeric_limits<double>::max();
        d.workoutEvent.eventTime = 1000 + 100 * c.eventType;
        d.workoutEvent.sessionId.fill(0);
        d.workoutEvent.sessionId[15] = 9;
        fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, d);
        pvtest::drain();
    }
    std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
    const auto& logged = qjtest::ActivityLoggerDouble::entries();
    ASSERT_EQ(logged.size(), std::size(cases));
    for (size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE(cases[i].logged);
        double stamp = 0;
        logged[i]->valueForKeyAs<PVNumber>("timestamp")->getDouble(stamp);
        EXPECT_EQ(stamp, 1000 + 100 * cases[i].eventType) << "the event's time";
        auto record = logged[i]->valueForKeyAs<PVDictionary>("workoutEvent");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->valueForKeyAs<PVString>("workoutEvent")->str(), cases[i].logged);
        EXPECT_EQ(record->valueForKeyAs<PVString>("workoutType")->str(), "kTypeRunning");
        EXPECT_EQ(record->valueForKeyAs<PVString>("locationType")->str(), "kOutdoor");
        double start = 0;
        record->valueForKeyAs<PVNumber>("startTime")->getDouble(start);
        EXPECT_EQ(start, 1000);
        EXPECT_EQ(record->valueForKey("endTime") != nullptr, cases[i].hasEnd);
        auto id = record->valueForKeyAs<PVData>("sessionId");
        ASSERT_TRUE(id);
        ASSERT_EQ(id->length(), 16u);
        EXPECT_EQ(id->bytes()[15], 9);
    }
}

TEST_F(MotionStateMediator, AGeofenceExitWithoutAutoStopOnlyStopsTheGeofence) {
    fSettings.put("EnableAutoStopWithGeoFence", false);
    make();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fMediator->didExitGeoFence();
    EXPECT_TRUE(heard().events.empty());
    EXPECT_EQ(log.count("#gfc Stopping geofence"), 1u);
    EXPECT_TRUE(log.contains("#gfc didExit recieved in msm, stopping, current workout in session 0"));
    fMediator->didTimeoutGeoFence();
    EXPECT_EQ(log.count("#gfc Stopping geofence"), 2u);
}

// The heart-rate notifier's health statistic (its notification 6): the resting rate and its end time go
// to the predictor's inputs, the walking average does not.
TEST_F(MotionStateMediator, OnlyTheRestingHeartRateStatisticIsRead) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_EQ(predictor().inputs().fRestingHeartRate, QJWorkoutPredictorInputs::kDefaultRestingHeartRate);
    fMediator->onMarigold(QJMarigoldHealthStatistic{100, 160, 52, false});
    fMediator->onMarigold(QJMarigoldHealthStatistic{200, 260, 96, true});
    EXPECT_EQ(log.count("Marigold workout times"), 1u);
    EXPECT_TRUE(log.contains("Marigold workout times,100.000000,160.000000"));
    EXPECT_EQ(predictor().inputs().fRestingHeartRate, 52);
    EXPECT_EQ(predictor().inputs().fRestingHeartRateTime, 160);
}

TEST_F(MotionStateMediator, PrepareSessionEndClients) {
    auto client = std::make_shared<SessionEndClient>();
    auto other = std::make_shared<SessionEndClient>();
    pvtest::LogCapture log;
    fMediator->removeClientForPrepareSessionEnd(client, 1);
    EXPECT_TRUE(log.contains("Workout, Client for PrepareSessionEnd of session type 1 does not exist!"));
    fMediator->addClientForPrepareSessionEnd(client, 1);
    log.clear();
    fMediator->removeClientForPrepareSessionEnd(other, 1); // not in the set: nothing, silently
    EXPECT_TRUE(log.lines().empty());
    event(Type::kEventStart, Type::kWorkoutWalking);
    event(Type::kEventStop, Type::kWorkoutWalking);
    EXPECT_EQ(client->asked, std::vector<int32_t>{Type::kWorkoutWalking});
    EXPECT_TRUE(other->asked.empty());
    EXPECT_TRUE(log.contains("Workout, Prepared session client, end for session, 1, duration (s), "));
}

TEST_F(MotionStateMediator, ANewClientHearsNoWorkoutEventOfALeftSession) {
    event(Type::kEventStart, Type::kWorkoutWalking);
    Heard& late = listen();
    EXPECT_EQ(late.events.size(), 1u); // the kept event, while clients listen
    fClients.clear();
    pvtest::drain();
    Heard& fresh = listen();
    EXPECT_TRUE(fresh.events.empty());
    EXPECT_EQ(fresh.overrides.size(), 1u); // the override stays kept
}

TEST_F(MotionStateMediator, OnlyASkiingStopUnregistersTheSkiClient) {
    struct Case {
        int32_t stopType;
        bool stillRegistered;
    };
    for (const Case& c : {Case{Type::kWorkoutSkiing, false}, Case{Type::kWorkoutWalking, true}}) {
        make();
        event(Type::kEventStart, Type::kWorkoutSkiing);
        EXPECT_TRUE(fMediator->isSkiClientRegisteredForTesting());
        event(Type::kEventStop, c.stopType);
        EXPECT_EQ(fMediator->isSkiClientRegisteredForTesting(), c.stillRegistered) << c.stopType;
        EXPECT_FALSE(fMediator->filterForTesting().isOverridden());
    }
}

TEST_F(MotionStateMediator, UpdateEventsByWorkoutType) {
    struct Case {
        int32_t workoutType;
        bool overriddenAfter;
        int32_t publishedState;
        int32_t activityAfter;
    };
    const Case cases[] = {
        {Type::kWorkoutUnknown, true, 0, QJMotionActivity::kTypeWalking},
        {Type::kWorkoutNone, true, 0, QJMotionActivity::kTypeWalking},
        {0, false, 0, QJMotionActivity::kTypeUnknown},
        {Type::kWorkoutRunning, true, 1, QJMotionActivity::kTypeRunning},
    };
    for (const Case& c : cases) {
        make();
        event(Type::kEventStart, Type::kWorkoutWalking);
        event(Type::kEventSuggestedStop, Type::kWorkoutWalking); // no override change
        event(Type::kEventUpdate, c.workoutType);
        EXPECT_EQ(fMediator->filterForTesting().isOverridden(), c.overriddenAfter) << c.workoutType;
        EXPECT_EQ(fMediator->filterForTesting().current().type, c.activityAfter) << c.workoutType;
        ASSERT_EQ(heard().overrides.size(), 2u) << c.workoutType; // the start's and the update's
        EXPECT_EQ(heard().overrides[1].state, c.publishedState) << c.workoutType;
    }
    // Type 25 registers the location client again after a stop.
    make();
    event(Type::kEventStart, Type::kWorkoutWalking);
    event(Type::kEventStop, Type::kWorkoutWalking);
    EXPECT_FALSE(fMediator->isLocationClientRegisteredForTesting());
    event(Type::kEventUpdate, Type::kWorkoutUnknown);
    EXPECT_TRUE(fMediator->isLocationClientRegisteredForTesting());
}

TEST_F(MotionStateMediator, SuggestedStopsInTheSessionSummary) {
    event(Type::kEventStart, Type::kWorkoutRunning, 1000);
    EXPECT_TRUE(fMediator->isLocationClientRegisteredForTesting());
    QJLocationProvider_Type::NotificationData fix;
    fix.location.coordinate = {37.6, -122.4};
    fMediator->onLocationNotification(QJLocationProvider_Type::kNotificationLocationLeech, fix);
    event(Type::kEventSuggestedStop, Type::kWorkoutRunning, 1100);
    event(Type::kEventUpdate, Type::kWorkoutRunning, 1150);
    event(Type::kEventSuggestedStop, Type::kWorkoutRunning, 1200);
    // A suggested stop the timer raises is published, not counted.
    fMediator->setWorkoutSuggestedStopTimeout(30);
    clock.advance(31);
    pvtest::drain();
    ASSERT_EQ(heard().events.size(), 5u);
    EXPECT_EQ(heard().events[4].eventType, Type::kEventSuggestedStop);
    event(Type::kEventStop, Type::kWorkoutRunning, 1260);
    // The collector holds the summary until the session's record goes out (the stop seconds counted
    // from the last suggested stop, at 1200).
    auto record = QJFitnessTrackingMTX::instance().snapshotForTesting().record;
    EXPECT_EQ(record.numAlertsDetectedStops, 2);
    EXPECT_EQ(record.timeSinceLastDetectedStopToWorkoutEnd, 60);
    EXPECT_EQ(record.numStopAlertRetractions, 1);
    EXPECT_TRUE(QJFitnessTrackingMTX::instance().snapshotForTesting().sessionEnded);
    // In the record's tenths of a degree (whole degrees, 38 and -122, lost the tenths).
    EXPECT_EQ(record.coarseLocationLat, 376);
    EXPECT_EQ(record.coarseLocationLong, -1224);
    EXPECT_FALSE(fMediator->isLocationClientRegisteredForTesting());
    // The next session starts its summary and its location from zero.
    event(Type::kEventStart, Type::kWorkoutRunning, 2000);
    event(Type::kEventStop, Type::kWorkoutRunning, 2100);
    record = QJFitnessTrackingMTX::instance().snapshotForTesting().record;
    EXPECT_EQ(record.numAlertsDetectedStops, 0);
    EXPECT_EQ(record.coarseLocationLat, 0);
    EXPECT_EQ(record.coarseLocationLong, 0);
}

// A start's workout and location types are kept in the daemon cache: after a restart, an alert switched off
// before any new event is charged to the workout last started, as it was before the restart.
TEST_F(MotionStateMediator, TheLastStartedWorkoutsTypesOutliveARestart) {
    const int32_t kOutdoor = 2, kIndoor = 1;
    ASSERT_NE(QJFitnessTrackingMTX::mappedWorkoutType(Type::kWorkoutRunning, kOutdoor),
              QJFitnessTrackingMTX::mappedWorkoutType(0, 0));
    struct Case {
        bool started;
        int32_t workoutType, locationType;
    };
    for (const Case& c : {Case{false, 0, 0}, Case{true, Type::kWorkoutRunning, kOutdoor},
                          Case{true, Type::kWorkoutWalking, kIndoor}}) {
        SCOPED_TRACE(c.workoutType);
        if (c.started) {
            QJWorkoutPredictor_Type::NotificationData d;
            d.workoutEvent.eventType = Type::kEventStart;
            d.workoutEvent.workoutType = c.workoutType;
            d.workoutEvent.locationType = c.locationType;
            fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, d);
            pvtest::drain();
        }
        // The stored file read back, as a restarted daemon reads it.
        ASSERT_TRUE(QJDaemonCache::instance()->refresh());
        int stored = -1;
        EXPECT_EQ(QJDaemonCache::instance()->get("kMostRecentWorkoutEventWorkoutType", stored), c.started);
        EXPECT_EQ(stored, c.started ? c.workoutType : -1);
        forgetPredictorSession();
        make();
        fMediator->onFitnessTrackingNotification(2, false);
        event(Type::kEventStop, Type::kWorkoutOther);
        EXPECT_EQ(QJFitnessTrackingMTX::instance().snapshotForTesting().record.activityTypeWhenStartDisabled,
                  QJFitnessTrackingMTX::mappedWorkoutType(c.workoutType, c.locationType));
    }
}

TEST_F(MotionStateMediator, PredictorNotificationsForMetricsAndTheAssertion) {
    pvtest::LogCapture log;
    struct Case {
        int32_t type;
        bool falsePositive;
        const char* metric;
    };
    const Case cases[] = {{1, false, "walk.total"},
                          {2, true, "run.falsePositive"},
                          {14, false, "other.total"},
                          {3, true, "unsupported.falsePositive"}};
    for (const Case& c : cases) {
        QJWorkoutPredictor_Type::NotificationData d;
        d.type = c.type;
        d.flag = c.falsePositive;
        fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationEscalation, d);
        EXPECT_EQ(QJScalarMetricsDomain::scalarValueForTesting(
                      std::string("com.veltrix.Kinetra.WorkoutEscalation.") + c.metric),
                  1)
            << c.metric;
    }
    EXPECT_EQ(log.count("Unsupported escalation type reported for metrics, 3"), 1u);

    QJWorkoutPredictor_Type::NotificationData detected;
    detected.flag = true;
    detected.type = Type::kWorkoutRunning;
    fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutDetected, detected);
    EXPECT_TRUE(fMediator->isWorkoutAssertionHeldForTesting());
    detected.flag = false;
    fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutDetected, detected);
    EXPECT_FALSE(fMediator->isWorkoutAssertionHeldForTesting());

    QJFitnessTrackingAllDayMTX::instance().resetForTesting();
    QJWorkoutPredictor_Type::NotificationData triple;
    triple.words[0] = 1, triple.words[1] = 2, triple.words[2] = 70000;
    for (int i = 0; i < 101; ++i)
        fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationAllDayMetrics, triple);
    const auto record = QJFitnessTrackingAllDayMTX::instance().recordForTesting();
    ASSERT_EQ(record.workoutPredictorValues[0].size(), QJFitnessTrackingAllDayMTX::kMaximumValues);
    ASSERT_EQ(record.workoutPredictorValues[2].size(), QJFitnessTrackingAllDayMTX::kMaximumValues);
    EXPECT_EQ(record.workoutPredictorValues[1][0], 2);
    EXPECT_EQ(record.workoutPredictorValues[2][0], uint16_t(70000 & 0xFFFF));
}

TEST_F(MotionStateMediator, PauseAndResumeAreSilentWithoutTheTestHaptic) {
    event(Type::kEventStart, Type::kWorkoutRunning);
    event(Type::kEventPause, Type::kWorkoutRunning);
    event(Type::kEventResume, Type::kWorkoutRunning);
    EXPECT_TRUE(pvsim::SystemSound::played().empty());
    // Pauses and resumes publish no override change.
    EXPECT_EQ(heard().overrides.size(), 1u);
    EXPECT_EQ(heard().events.size(), 3u);
}

// The test haptic is read on internal builds only: there it plays the resume and pause sounds.
TEST_F(MotionStateMediator, OnlyAnInternalBuildsTestHapticSoundsPauseAndResume) {
    struct Case {
        bool internal, haptic;
        std::vector<uint32_t> played;
    };
    for (const Case& c : {Case{true, true, {1448, 1403}}, Case{true, false, {}}, Case{false, true, {}}}) {
        SCOPED_TRACE(testing::Message() << c.internal << c.haptic);
        pvtest::writeDeviceProfile(
            fTestRoot,
            PVDictionary::create(
                {{"Answers", PVDictionary::create({{"InternalBuild", PVBoolean::create(c.internal)}})}}));
        QJPlatformInfo::resetCachesForTesting(65);
        ASSERT_EQ(QJPlatformInfo::isInternalBuild(), c.internal);
        fSettings.put("AutoPauseTestHaptic", c.haptic);
        make();
        event(Type::kEventStart, Type::kWorkoutRunning);
        pvsim::SystemSound::reset();
        event(Type::kEventPause, Type::kWorkoutRunning);
        event(Type::kEventResume, Type::kWorkoutRunning);
        EXPECT_EQ(pvsim::SystemSound::played(), c.played);
    }
    pvtest::writeDeviceProfile(fTestRoot, PVDictionary::create({}));
    QJPlatformInfo::resetCachesForTesting(65);
}

TEST_F(MotionStateMediator, WorkoutAlertSwitchesReachThePredictor) {
    fMediator->onFitnessTrackingNotification(2, true);
    fMediator->onFitnessTrackingNotification(3, false);
    EXPECT_TRUE(predictor().startAlertEnabled());
    EXPECT_FALSE(predictor().stopAlertEnabled());
    // The whole battery record reaches the predictor, not only whether a charger is connected.
    QJDaemonStatus_Type::Battery battery = QJDaemonStatus_Type::kInitialBattery;
    battery.level = 42;
    battery.connected = true;
    battery.chargerType = 3;
    fMediator->onDaemonStatus(battery);
    EXPECT_TRUE(predictor().charging().connected);
    EXPECT_EQ(predictor().charging().level, 42);
    EXPECT_EQ(predictor().charging().chargerType, 3);
}

// The alert switches as the fitness-tracking service itself publishes them: both on by default before the
// mediator registers, then each preference change of the workout application.
TEST_F(MotionStateMediator, TheFitnessTrackingServicesAlertSwitchesReachThePredictor) {
    struct Restore {
        ~Restore() {
            for (const char* key : {"WorkoutStartAlertsEnabled", "WorkoutStopAlertsEnabled"})
                PVPreferences::setValue(key, nullptr, "com.veltrix.Workout", "mobile");
            pvtest::drain();
        }
    } restore;
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    QJFitnessTrackingNotifierRegisterService();
    useNeighbours({QJFitnessTrackingNotifier_Type::kServiceName});
    make();
    EXPECT_TRUE(predictor().startAlertEnabled());
    EXPECT_TRUE(predictor().stopAlertEnabled());
    const struct {
        const char* key;
        bool on, start, stop;
    } cases[] = {{"WorkoutStopAlertsEnabled", false, true, false},
                 {"WorkoutStartAlertsEnabled", false, false, false},
                 {"WorkoutStopAlertsEnabled", true, false, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(PVPreferences::setValue(c.key, PVBoolean::create(c.on), "com.veltrix.Workout", "mobile"));
        pvtest::drain();
        EXPECT_EQ(predictor().startAlertEnabled(), c.start) << c.key << " " << c.on;
        EXPECT_EQ(predictor().stopAlertEnabled(), c.stop) << c.key << " " << c.on;
    }
    retireNeighbours();
}

// A client's start message without a session id leaves the settings' id null (the subscription copies
// only a 16-byte one): a charger's stop of that workout and the same label taking it back go on under
// that id instead of ending the daemon.
TEST_F(MotionStateMediator, AWorkoutStartedWithoutASessionIdHasItsStopTakenBack) {
    auto settings = workout(Type::kWorkoutRunning);
    settings.sessionId = {};
    fMediator->overrideActivity(settings);
    QJDaemonStatus_Type::Battery battery = QJDaemonStatus_Type::kInitialBattery;
    battery.connected = true;
    fMediator->onDaemonStatus(battery);
    ASSERT_EQ(predictor().state(), QJWorkoutPredictor::kWorkoutStopped);
    QJWorkoutPredictor_Type::NotificationData label;
    label.label = {clock.absoluteTime(), Type::kWorkoutRunning, 1};
    predictor().onComponentNotification(QJWorkoutPredictor_Type::kNotificationLabelerUpdate, label);
    pvtest::drain();
    EXPECT_EQ(predictor().state(), QJWorkoutPredictor::kWorkoutConfirmedStopEnabled);
    ASSERT_FALSE(heard().events.empty());
    EXPECT_EQ(heard().events.back().eventType, Type::kEventUpdate);
    EXPECT_EQ(heard().events.back().workoutType, Type::kWorkoutRunning);
    EXPECT_EQ(heard().events.back().sessionId, settings.sessionId);
}

TEST_F(MotionStateMediator, TheMotionCalibrationPermissionIsAskedForOnceRunning) {
    auto cache = useAuthorizationCache();
    ASSERT_TRUE(cache);
    // Filled, as the client manager fills it when it starts.
    cache->setAllClients(std::make_shared<QJClientAuthorizationContextMap>());
    pvtest::drain();
    pvtest::LogCapture log;
    make();
    EXPECT_TRUE(log.contains("Received Motion Calibration & Distance permission: "));
    cache.reset();
    retireNeighbours();
}

// The daemon launches the mediator before the client manager, which fills the authorization cache when
// it starts: the permission asked while the cache is still empty must be asked again once it is filled.
TEST_F(MotionStateMediator, TheMotionCalibrationPermissionIsReadOnceTheCacheIsFilled) {
    auto cache = useAuthorizationCache();
    ASSERT_TRUE(cache);
    make();
    pvtest::drain();
    EXPECT_NE(predictor().motionCalibrationAuthorization(), 0) << "nothing known yet";
    // Authorized Always, filled as the client manager's start fills it.
    auto map = std::make_shared<QJClientAuthorizationContextMap>();
    (*map)[QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath)] =
        QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, 0xFFFFFFFF);
    cache->setAllClients(map);
    pvtest::drain();
    EXPECT_EQ(predictor().motionCalibrationAuthorization(), 0);
    cache.reset();
    retireNeighbours();
}

// The switch as the client manager itself publishes it: on start, and each time it is turned.
TEST_F(MotionStateMediator, TheClientManagersLocationServicesStateReachesThePredictor) {
    qjtest::setLocationServices(true);
    QJClientManagerAdapter::registerServiceClass();
    useNeighbours({"QJClientManager"});
    make();
    EXPECT_TRUE(predictor().locationServicesEnabled()) << "the state published before the registration";
    for (bool enabled : {false, true, false}) {
        qjtest::setLocationServices(enabled);
        pvtest::drain();
        EXPECT_EQ(predictor().locationServicesEnabled(), enabled);
    }
    retireNeighbours();
    qjtest::setLocationServices(true);
}

// ---- the override token, through the service ----

class MotionStateOverride : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    void SetUp() override {
        QJMotionStateMediatorAdapter::registerServiceClass();
        fProxy = fVendor->proxyForService<QJMotionStateMediatorProtocol>(Type::kServiceName);
        ASSERT_NE(fProxy, nullptr);
    }
    void TearDown() override {
        fProxy.reset();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        // The vendor's neighbours may have started the Wi-Fi service, whose working object is
        // process-wide: retired, it is shut down, and a later vendor would be handed it as it is.
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        pvtest::drain();
        fSPU.reset();
    }
    template <class F> void onMediator(F&& f) {
        auto adapter = std::dynamic_pointer_cast<QJMotionStateMediatorAdapter>(
            fVendor->getServiceWithName(Type::kServiceName));
        ASSERT_NE(adapter, nullptr);
        QJMotionStateMediatorAdapter::getSilo()->sync([&] { f(*adapter->adaptee()); });
        pvtest::drain();
    }
    // A workout the user starts through an override session, which holds it until released.
    QJMotionStateOverrideRef startUserWorkout(int32_t workoutType) {
        auto session = fProxy->syncgetActivityOverride();
        EXPECT_NE(session, nullptr);
        if (session) {
            Type::WorkoutSettings settings;
            settings.workoutType = workoutType;
            session->overrideActivity(settings);
            pvtest::drain();
        }
        return session;
    }
    // The predictor's view of the user's workout: its type (26 without one) and whether one ended.
    std::pair<int32_t, bool> userWorkout() {
        std::pair<int32_t, bool> out;
        onMediator([&](QJMotionStateMediator& m) {
            const auto& p = m.predictorForTesting().prediction();
            out = {p.userWorkoutType, p.lastUserEndTime != QJWorkoutPredictor::kSmallest};
        });
        return out;
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSimulatedSPU> fSPU = std::make_unique<QJSimulatedSPU>();
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJMotionStateMediatorProtocol> fProxy;
};

TEST_F(MotionStateOverride, OneSessionAtATimeUntilItsStopIsProcessed) {
    auto first = fProxy->syncgetActivityOverride();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isAssertionHeld());
    EXPECT_EQ(fProxy->syncgetActivityOverride(), nullptr);
    // Gone before any workout started on the mediator: no stop event, so still no new session.
    first.reset();
    pvtest::drain();
    EXPECT_EQ(fProxy->syncgetActivityOverride(), nullptr);
    EXPECT_EQ(userWorkout(), std::make_pair(int32_t(Type::kWorkoutNone), false));
}

TEST_F(MotionStateOverride, AStartedSessionEndsWithItsLastReference) {
    auto session = fProxy->syncgetActivityOverride();
    ASSERT_NE(session, nullptr);
    Type::WorkoutSettings settings;
    settings.workoutType = Type::kWorkoutWalking;
    session->overrideActivity(settings);
    EXPECT_EQ(session->settings().workoutType, Type::kWorkoutWalking);
    session->updateWorkout(Type::kEventPause);
    EXPECT_FALSE(session->isAssertionHeld());
    session->updateWorkout(Type::kEventResume);
    EXPECT_TRUE(session->isAssertionHeld());
    session.reset();
    pvtest::drain();
    EXPECT_EQ(userWorkout(), std::make_pair(int32_t(Type::kWorkoutNone), true));
    EXPECT_NE(fProxy->syncgetActivityOverride(), nullptr); // the stop event ended the session
}

// The fitness-machine notifier hears the workout start through its own client of the mediator service:
// the user's start clears the kept machine datum, so the next workout's calories start from its own.
TEST_F(MotionStateOverride, AUserStartedWorkoutClearsTheFitnessMachineDatum) {
    QJFitnessMachineNotifierAdapter::registerServiceClass();
    auto machine =
        fVendor->proxyForService<QJFitnessMachineNotifierProtocol>(QJFitnessMachineNotifier_Type::kServiceName);
    ASSERT_NE(machine, nullptr);
    pvtest::drain();
    auto kept = [&] {
        auto adapter = std::dynamic_pointer_cast<QJFitnessMachineNotifierAdapter>(
            fVendor->getServiceWithName(QJFitnessMachineNotifier_Type::kServiceName));
        double calories = -1;
        if (adapter && adapter->adaptee())
            QJFitnessMachineNotifierAdapter::getSilo()->sync(
                [&] { calories = adapter->adaptee()->lastData().calories; });
        return calories;
    };
    JXFitnessMachineData record;
    record.calories = 60;
    machine->feedFitnessMachineData(record.toArchiveObject());
    pvtest::drain();
    ASSERT_EQ(kept(), 60);

    auto session = startUserWorkout(Type::kWorkoutWalking);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(kept(), 0) << "the start event reached the machine notifier";
    record.calories = 5;
    machine->feedFitnessMachineData(record.toArchiveObject());
    pvtest::drain();
    EXPECT_EQ(kept(), 5);
    session.reset();
    machine.reset();
    pvtest::drain();
}

// A machine whose first datum starts the fitness-machine service mid-workout: the mediator hands the new
// registrant the kept start of that workout after the datum, and the datum is of that same workout, so
// a later datum without calories still publishes the 60 of the first, not 0.
TEST_F(MotionStateOverride, TheKeptStartOfAWorkoutUnderWayKeepsTheFitnessMachineDatum) {
    // Another service's registration keeps the mediator's last workout event, as in the daemon.
    QJSiloRef silo = QJDispatchSilo::create("MotionStateOverrideWatcherSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, fVendor);
    std::unique_ptr<Type::Client> watcher;
    silo->sync([&] {
        watcher = Type::Client::create(
            [](int, const Type::Notification&, const Type::NotificationData&, void*) {}, nullptr, universe);
        watcher->registerForNotification(Type::kNotificationWorkoutEvent);
    });
    pvtest::drain();
    auto session = startUserWorkout(Type::kWorkoutWalking);
    ASSERT_NE(session, nullptr);
    clock.advance(10);

    QJFitnessMachineNotifierAdapter::registerServiceClass();
    auto machine = fVendor->proxyForService<QJFitnessMachineNotifierProtocol>(
        QJFitnessMachineNotifier_Type::kServiceName);
    ASSERT_NE(machine, nullptr);
    JXFitnessMachineData record;
    record.calories = 60;
    machine->feedFitnessMachineData(record.toArchiveObject());
    pvtest::drain();
    JXFitnessMachineData noCalories;
    noCalories.elapsedTime = 30;
    machine->feedFitnessMachineData(noCalories.toArchiveObject());
    pvtest::drain();
    auto adapter = std::dynamic_pointer_cast<QJFitnessMachineNotifierAdapter>(
        fVendor->getServiceWithName(QJFitnessMachineNotifier_Type::kServiceName));
    ASSERT_TRUE(adapter && adapter->adaptee());
    double calories = -1;
    QJFitnessMachineNotifierAdapter::getSilo()->sync(
        [&] { calories = adapter->adaptee()->lastData().calories; });
    EXPECT_EQ(calories, 60);

    // The next workout's start still clears it.
    session.reset();
    pvtest::drain();
    session = startUserWorkout(Type::kWorkoutRunning);
    ASSERT_NE(session, nullptr);
    QJFitnessMachineNotifierAdapter::getSilo()->sync(
        [&] { calories = adapter->adaptee()->lastData().calories; });
    EXPECT_EQ(calories, 0);
    session.reset();
    machine.reset();
    silo->sync([&] { watcher.reset(); });
    pvtest::drain();
}

// The activity logger hears the overrides of the mediator the vendor runs through its own client: a user's
// start becomes a set entry with the overriding activity, the session's end a clear entry.
TEST_F(MotionStateOverride, TheActivityLoggerRecordsEachOverrideSetAndCleared) {
    pvtest::LogCapture log;
    QJSiloRef silo = QJDispatchSilo::create("MotionStateOverrideLoggerSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, fVendor);
    std::unique_ptr<QJActivityLogger> logger;
    silo->sync([&] {
        logger = std::make_unique<QJActivityLogger>(universe, std::make_shared<QJFakeMotionSettings>(),
                                                    fTestRoot.path("activityLog.pb"));
    });
    pvtest::drain();
    auto session = fProxy->syncgetActivityOverride();
    ASSERT_NE(session, nullptr);
    Type::WorkoutSettings settings;
    settings.workoutType = Type::kWorkoutWalking;
    session->overrideActivity(settings);
    pvtest::drain();
    EXPECT_EQ(log.count("QJActivityLogger, kNotificationActivityOverride,overrideAction,1,"), 1u);
    EXPECT_TRUE(log.contains("kOverrideActionSet"));
    session.reset();
    pvtest::drain();
    EXPECT_EQ(log.count("QJActivityLogger, kNotificationActivityOverride,overrideAction,0,"), 1u);
    EXPECT_TRUE(log.contains("kOverrideActionClear"));
    EXPECT_EQ(log.count("QJActivityLogger,log kNotificationActivityOverride:"), 2u);
    silo->sync([&] { logger.reset(); });
    pvtest::drain();
}

// Before a swimming session ends, the mediator the vendor runs asks the swim service the vendor runs to
// commit its pending laps, through the client the swim service registered with it; another type's end does
// not reach the swim service.
TEST_F(MotionStateOverride, ASwimmingSessionsEndAsksTheSwimServiceFirst) {
    QJPlatformInfo::Hardware swimWatch = 0;
    for (QJPlatformInfo::Hardware h = 1; h < 128 && !swimWatch; ++h) {
        QJPlatformInfo::resetCachesForTesting(h);
        if (QJPlatformInfo::isWatch() && QJPlatformInfo::motionCapsForHardware(h).swimming())
            swimWatch = h;
    }
    const std::shared_ptr<void> restore(nullptr, [](void*) { QJPlatformInfo::resetCachesForTesting(); });
    if (!swimWatch)
        GTEST_SKIP() << "no watch swims";
    QJPlatformInfo::resetCachesForTesting(swimWatch);
    QJVerbenametryNotifierAdapter::registerServiceClass();
    QJSwimNotifierAdapter::registerServiceClass();
    pvtest::LogCapture log;
    auto swim = fVendor->proxyForService<QJSwimNotifierProtocol>(QJSwimNotifier_Type::kServiceName);
    ASSERT_NE(swim, nullptr);
    pvtest::drain();
    for (int32_t type : {Type::kWorkoutWalking, Type::kWorkoutSwimming}) {
        log.clear();
        auto session = fProxy->syncgetActivityOverride();
        ASSERT_NE(session, nullptr);
        Type::WorkoutSettings settings;
        settings.workoutType = type;
        session->overrideActivity(settings);
        pvtest::drain();
        session.reset();
        pvtest::drain();
        EXPECT_EQ(log.contains("SwimNotifier, Requested finalize before end."), type == Type::kWorkoutSwimming)
            << type;
    }
    EXPECT_TRUE(log.contains("Workout, Prepared session client, end for session, 19, duration (s), "));
    EXPECT_FALSE(log.contains(", success, 0"));
    swim.reset();
    pvtest::drain();
}

// The workout geofence of the mediator the vendor runs, over the location framework's fake: the service
// object is the fence's delegate, and it may go (its last proxy released) while the fence still runs, so
// once the service has ended the fence no longer calls it.
class MediatorGeoFence : public MotionStateOverride {
protected:
    void SetUp() override {
        fFramework->setRegionMonitoringAvailable(true);
        fFramework->setAuthorizationStatus(QJWorkoutGeoFenceController::kAuthorized);
        PVLocationFramework::setShared(fFramework);
        MotionStateOverride::SetUp();
        pvtest::drain();
    }
    void TearDown() override {
        MotionStateOverride::TearDown();
        PVLocationFramework::setShared(nullptr);
    }
    std::shared_ptr<pvtest::FakeLocationFramework> fFramework =
        std::make_shared<pvtest::FakeLocationFramework>();
};

TEST_F(MediatorGeoFence, AnEndedServiceHearsNoFenceExit) {
    pvtest::LogCapture log;
    onMediator([](QJMotionStateMediator& m) { m.geofenceForTesting().startGeoFenceWithRadius(150); });
    PVLocationFramework::Location here;
    here.latitude = 47.5;
    here.longitude = 8.25;
    here.horizontalAccuracy = 10;
    here.timestamp = clock.absoluteTime();
    fFramework->deliverLocation(here);
    pvtest::drain();
    fFramework->confirmRegionStart(QJWorkoutGeoFenceController::kFenceIdentifier);
    pvtest::drain();
    bool installed = false;
    onMediator([&](QJMotionStateMediator& m) { installed = m.geofenceForTesting().isFenceInstalled(); });
    ASSERT_TRUE(installed);
    // While the service runs an exit reaches it.
    fFramework->exitRegion(QJWorkoutGeoFenceController::kFenceIdentifier);
    pvtest::drain();
    EXPECT_EQ(log.count("#gfc didExitGeoFence() received in adapter"), 1u);
    onMediator([](QJMotionStateMediator& m) { m.geofenceForTesting().startGeoFenceWithRadius(150); });
    // Kept here past its end, as a late proxy would keep it.
    auto service = fVendor->getServiceWithName(Type::kServiceName);
    fProxy.reset();
    fVendor->retireAllServices();
    pvtest::drain();
    fFramework->exitRegion(QJWorkoutGeoFenceController::kFenceIdentifier);
    pvtest::drain();
    EXPECT_EQ(log.count("#gfc didExitGeoFence() received in adapter"), 1u);
    service.reset();
    pvtest::drain();
}

// The indoor/outdoor detector's Wi-Fi scans through the daemon's Wi-Fi service on the simulated manager:
// one scan at once, then one every 8 s, none after the predictor lets them go.
class MediatorWifiScans : public MotionStateOverride {
protected:
    void SetUp() override {
        pvsim::WiFi::reset();
        QJWifiService::resetProcessStateForTesting();
        QJCommonSetRunLoop(PVRunLoop::main());
        QJWifiServiceAdapter::registerServiceClass();
        pvsim::WiFi::setPowered(true);
        MotionStateOverride::SetUp();
    }
    void TearDown() override {
        MotionStateOverride::TearDown();
        pvsim::WiFi::reset();
    }
    void scansNeeded(bool needed) {
        onMediator([needed](QJMotionStateMediator& m) {
            QJWorkoutPredictor_Type::NotificationData d;
            d.flag = needed;
            m.onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWifiScans, d);
        });
    }
    static size_t scans() { return pvsim::WiFi::journalOf("WiFiDeviceClientScanAsync").size(); }
};

TEST_F(MediatorWifiScans, FollowThePredictorsRequest) {
    scansNeeded(true);
    EXPECT_EQ(scans(), 1u);
    scansNeeded(true); // already running: nothing more
    clock.advance(8.5);
    pvtest::drain();
    EXPECT_EQ(scans(), 2u);
    scansNeeded(false);
    clock.advance(20);
    pvtest::drain();
    EXPECT_EQ(scans(), 2u);
}

// The heart-rate service beside the mediator, over the simulated health store: a user's workout start
// makes it read the store's newest resting heart rate, which reaches the predictor's inputs.
class MediatorRestingHeartRate : public MotionStateOverride {
protected:
    void SetUp() override {
        pvsim::Health::reset();
        QJMarigoldNotifierAdapter::registerServiceClass();
        MotionStateOverride::SetUp();
    }
    void TearDown() override {
        MotionStateOverride::TearDown();
        pvsim::Health::reset();
    }
};

TEST_F(MediatorRestingHeartRate, TheStoresRestingRateReachesThePredictor) {
    const double now = PVAbsoluteTimeGetCurrent();
    pvsim::Health::addSample(
        {PVHealthStore::kTypeRestingHeartRate, now - 900, now - 800, 48, "count/min", {}, {}});
    pvsim::Health::addSample(
        {PVHealthStore::kTypeWalkingHeartRateAverage, now - 400, now - 300, 101, "count/min", {}, {}});
    auto inputs = [this] {
        std::pair<double, double> out;
        onMediator([&](QJMotionStateMediator& m) {
            out = {m.predictorForTesting().inputs().fRestingHeartRate,
                   m.predictorForTesting().inputs().fRestingHeartRateTime};
        });
        return out;
    };
    EXPECT_EQ(inputs().first, QJWorkoutPredictorInputs::kDefaultRestingHeartRate);
    auto session = startUserWorkout(Type::kWorkoutRunning);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(inputs(), std::make_pair(48.0, now - 800));
    session.reset();
    pvtest::drain();
}

// The predictor's heart-rate input, read through its inputs, registers with the real heart-rate service
// for the raw active stream: the stream turns active 3 s later, the watch's samples fill the input, and
// 30 s of epochs without a read let it go, the stream passive again 3 s after.
TEST_F(MediatorRestingHeartRate, ReadingTheHeartRateInputStreamsActivelyUntilNobodyReads) {
    pvsim::HeartRate::reset();
    auto epoch = [this](double t) {
        onMediator([&](QJMotionStateMediator& m) {
            QJWorkoutPredictorInputs::MotionState state{};
            state.startTime = t;
            m.predictorForTesting().inputs().update(state);
        });
    };
    auto read = [this](QJMarigoldData* found = nullptr) {
        bool present = false;
        onMediator([&](QJMotionStateMediator& m) {
            QJWorkoutPredictorInputs::Items items;
            present = m.predictorForTesting().inputs().gatherInputs({QJWorkoutPredictorInputs::kHR}, items);
            if (found)
                *found = items.heartRate;
        });
        return present;
    };
    auto mode = [this] {
        pvtest::drain();
        auto adapter = std::dynamic_pointer_cast<QJMarigoldNotifierAdapter>(
            fVendor->getServiceWithName(QJMarigoldNotifier_Type::kServiceName));
        int32_t out = -1;
        if (adapter)
            QJMarigoldNotifierAdapter::getSilo()->sync([&] { out = adapter->adaptee()->currentMode(); });
        return out;
    };
    const double t0 = PVAbsoluteTimeGetCurrent();
    epoch(t0);
    EXPECT_FALSE(read()) << "no heart rate yet";
    clock.advance(3);
    pvtest::drain();
    ASSERT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "the input's registration asks for the active stream";

    pvsim::HeartRate::post({96, 1.0, 1, 0});
    pvtest::drain();
    epoch(PVAbsoluteTimeGetCurrent());
    QJMarigoldData heard;
    ASSERT_TRUE(read(&heard));
    EXPECT_EQ(heard.heartRate, 96);
    EXPECT_EQ(heard.dataSource, 3) << "the watch's raw sample";

    const double lastRead = PVAbsoluteTimeGetCurrent();
    epoch(lastRead + 30);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive) << "still within 30 s of the read";
    epoch(lastRead + 31);
    clock.advance(2.9);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModeActive);
    clock.advance(0.1);
    EXPECT_EQ(mode(), QJMarigoldNotifier::kModePassive) << "nobody reads: the raw active stream is let go";
    pvsim::HeartRate::reset();
}

// The heart-rate service hears the mediator's workout events: a prediction that the predictor withdraws
// (no workout) ends the onset tracker's session, so the workout the user starts later opens its own onset
// window.
TEST_F(MediatorRestingHeartRate, AWithdrawnPredictionLeavesTheNextWorkoutItsOnsetWindow) {
    auto tracker = [this](auto&& f) {
        auto adapter = std::dynamic_pointer_cast<QJMarigoldNotifierAdapter>(
            fVendor->getServiceWithName(QJMarigoldNotifier_Type::kServiceName));
        ASSERT_NE(adapter, nullptr);
        QJMarigoldNotifierAdapter::getSilo()->sync([&] { f(adapter->adaptee()->onsetTracker()); });
    };
    auto inSession = [&] {
        bool out = false;
        tracker([&](QJMarigoldOnsetTracker& t) { out = t.inSession(); });
        return out;
    };
    // What the predictor sends for a prediction update.
    auto predict = [this](int32_t workoutType) {
        onMediator([&](QJMotionStateMediator& m) {
            QJWorkoutPredictor_Type::NotificationData d;
            d.workoutEvent.workoutType = workoutType;
            d.workoutEvent.eventType = Type::kEventUpdate;
            d.workoutEvent.eventTime = PVAbsoluteTimeGetCurrent();
            m.onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, d);
        });
        pvtest::drain();
    };
    ASSERT_FALSE(inSession());
    predict(Type::kWorkoutRunning);
    ASSERT_TRUE(inSession());
    clock.advance(30);
    predict(0);
    EXPECT_FALSE(inSession()) << "the withdrawn prediction's session ended";
    clock.advance(600);
    auto session = startUserWorkout(Type::kWorkoutRunning);
    ASSERT_NE(session, nullptr);
    clock.advance(1);
    bool answered = false;
    tracker([&](QJMarigoldOnsetTracker& t) {
        QJMarigoldData onset;
        answered = t.inSession() && t.getOnsetMarigold(onset);
    });
    EXPECT_TRUE(answered) << "the user's workout opened its own onset window";
    session.reset();
    pvtest::drain();
}

TEST_F(MotionStateOverride, AfterAnAutomaticStopTheTokenStopsNothing) {
    auto session = fProxy->syncgetActivityOverride();
    ASSERT_NE(session, nullptr);
    Type::WorkoutSettings settings;
    settings.workoutType = Type::kWorkoutRunning;
    session->overrideActivity(settings);
    onMediator([](QJMotionStateMediator& m) {
        QJWorkoutPredictor_Type::NotificationData stop;
        stop.workoutEvent.eventType = Type::kEventStop;
        stop.workoutEvent.workoutType = Type::kWorkoutRunning;
        m.onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, stop);
    });
    pvtest::LogCapture log;
    session.reset();
    pvtest::drain();
    EXPECT_TRUE(log.contains("Workout, Releasing power assertion due to session end."));
    // The predictor saw no stop: its workout still runs.
    EXPECT_EQ(userWorkout(), std::make_pair(int32_t(Type::kWorkoutRunning), false));
}

// Every workout type a client may start ends with its token, and the next client can start one: also a
// type the workout table gives no activity of its own (cycling 4 and 5, the walking and running variants
// 15 to 21, 24), which overrides nothing while it runs.
TEST_F(MotionStateOverride, EveryStartedWorkoutTypeEndsWithItsToken) {
    struct Case {
        int32_t type;
        bool overrides;
    };
    const Case cases[] = {{1, true},   {2, true},   {3, true},   {4, false},  {5, false},  {14, true},
                          {15, false}, {16, false}, {17, false}, {18, false}, {19, true},  {20, false},
                          {21, false}, {23, true},  {24, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto session = fProxy->syncgetActivityOverride();
        ASSERT_NE(session, nullptr);
        Type::WorkoutSettings settings;
        settings.workoutType = c.type;
        settings.sessionId[0] = uint8_t(c.type);
        session->overrideActivity(settings);
        EXPECT_EQ(userWorkout().first, c.type);
        onMediator([&](QJMotionStateMediator& m) { EXPECT_EQ(m.filterForTesting().isOverridden(), c.overrides); });
        session.reset();
        pvtest::drain();
        EXPECT_EQ(userWorkout(), std::make_pair(int32_t(Type::kWorkoutNone), true));
    }
    EXPECT_NE(fProxy->syncgetActivityOverride(), nullptr);
}

// A client may start a workout of a type that runs nothing (none, unknown, a number of its own): its
// token's end still ends the session, and the next start is taken.
TEST_F(MotionStateOverride, AStartThatRunsNoWorkoutStillEndsItsSession) {
    for (int32_t type : {0, 25, 26, 99, -1}) {
        SCOPED_TRACE(type);
        auto session = fProxy->syncgetActivityOverride();
        ASSERT_NE(session, nullptr);
        Type::WorkoutSettings settings;
        settings.workoutType = type;
        session->overrideActivity(settings);
        session.reset();
        pvtest::drain();
    }
    EXPECT_NE(fProxy->syncgetActivityOverride(), nullptr);
}

} // namespace

// The predictor's inputs that the mediator fills itself: the watch's barometer summaries from the
// coprocessor (only on a watch with the watch-elevation capability: hardware 96 has it, 65 not) and the
// calorimetry's exercise minutes.
TEST_F(MotionStateMediator, WatchPressureAndExerciseMinutesReachThePredictorsInputs) {
    for (QJPlatformInfo::Hardware hardware : {65, 96}) {
        fClients.clear();
        fMediator.reset();
        pvtest::drain();
        fSPU.reset();
        fSPU = std::make_unique<QJSimulatedSPU>(hardware);
        make();
        auto* coprocessor = QJMotionCoprocessorInterface::instance();
        ASSERT_NE(coprocessor, nullptr);
        const bool watchElevation = hardware == 96;
        ASSERT_EQ(QJPlatformInfo::motionCaps().watchElevation(), watchElevation);
        auto spectators = [coprocessor] {
            ssize_t n = 0;
            QJMotionCore::runSync(
                [&] { n = coprocessor->numberOfSpectators(QJMotionCoprocessorInterface::kElevationChange); });
            return n;
        };
        EXPECT_EQ(spectators(), watchElevation ? 1 : 0) << hardware;
        QJMotionCoprocessorInterface::ElevationChangeEntry entry;
        entry.timestamp = 7;
        entry.startTime = 120;
        entry.flightFlags = 0x1000;
        entry.averageFilteredPressure = 98.5f;
        QJMotionCore::runSync([&] {
            coprocessor->notifyAllClients(QJMotionCoprocessorInterface::kElevationChange, &entry,
                                          sizeof entry);
        });
        pvtest::drain();
        auto& sources = fMediator->sourcesForTesting();
        ASSERT_EQ(sources.watchPressure().entries().size(), watchElevation ? 1u : 0u) << hardware;
        if (watchElevation) {
            const auto pressure = sources.watchPressure().entries().front();
            EXPECT_EQ(pressure.startTime, 120);
            EXPECT_TRUE(pressure.failureState());
            EXPECT_EQ(pressure.averagePressure, 98.5f);
        }
        // Exercise minutes keep their own windows (210 s for the newest, 780 s retention).
        fMediator->onExerciseMinute(QJExerciseMinuteData{.startTime = 100, .identifier = {}});
        fMediator->onExerciseMinute(QJExerciseMinuteData{.startTime = 160, .identifier = {}});
        QJExerciseMinuteData latest;
        ASSERT_TRUE(sources.exerciseMinutes().getItemAt(300, latest));
        EXPECT_EQ(latest.startTime, 160);
        EXPECT_EQ(sources.exerciseMinutes().entries().size(), 2u);
        // Shutting down takes the coprocessor dispatcher away with the others.
        fClients.clear();
        fMediator.reset();
        pvtest::drain();
        EXPECT_EQ(spectators(), 0);
        make();
    }
}

// An exercise minute and the body metrics as the calorimetry service the vendor runs publishes them: the
// minute recorded through the service's proxy, stored in its history, then heard by the mediator's own
// client, which adds it to the predictor's exercise-minute buffer; a profile change in the body metrics.
TEST_F(MotionStateMediator, TheCalorimetryServicesMinutesAndBodyMetricsReachThePredictorsInputs) {
    QJVerbenametryNotifierAdapter::registerServiceClass();
    useNeighbours({QJVerbenametryNotifier_Type::kServiceName});
    make();
    auto calorimetry = fUniverse->vendor()->proxyForService<QJVerbenametryNotifierProtocol>(
        QJVerbenametryNotifier_Type::kServiceName);
    ASSERT_TRUE(calorimetry);
    const double start = PVAbsoluteTimeGetCurrent() - 60;
    calorimetry->recordExerciseMinute(0, start, "");
    auto& minutes = fMediator->sourcesForTesting().exerciseMinutes();
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return !minutes.entries().empty();
    }));
    ASSERT_EQ(minutes.entries().size(), 1u);
    EXPECT_EQ(minutes.entries().front().startTime, start);
    // A profile change reaches the predictor's body metrics through the service's notification 2.
    auto profile = PVMutableDictionary::create();
    profile->setValue(kJXVerbenameterSetUserWeightKG, PVNumber::createDouble(81.5));
    profile->setValue(kJXVerbenameterSetUserCondition, PVNumber::createSInt64(1));
    calorimetry->setUserProfileMerge(profile, true);
    auto metrics = [this] { return predictor().inputs().fBodyMetrics; };
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return metrics().weightKg == 81.5f;
    }));
    EXPECT_EQ(metrics().condition, 1u);
    retireNeighbours();
}

// The watch orientation service the vendor runs, over the simulated on-wrist monitor and the watch's
// preferences: its settings and its wrist state (the monitor's 2, off the wrist, published as 0) reach the
// mediator through the mediator's own client.
TEST_F(MotionStateMediator, TheOrientationServicesSettingsAndWristStateReachThePredictor) {
    QJWatchOrientationSettingsNotifierAdapter::registerServiceClass();
    pvsim::OnWrist::reset();
    pvsim::WatchOrientation::setWornOnRightArm(true);
    pvsim::WatchOrientation::setInvertUI(true);
    useNeighbours({QJWatchOrientationSettingsNotifier_Type::kServiceName});
    pvtest::LogCapture log;
    make();
    pvtest::drain();
    EXPECT_EQ(predictor().deviceOrientation().wrist, 1);
    EXPECT_EQ(predictor().deviceOrientation().crown, 0);
    PVOnWristState off;
    off.onWristState = 2;
    off.confidence = 2;
    pvsim::OnWrist::setState(off);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Watch wrist state updated,onwrist,0"));
    retireNeighbours();
    pvsim::WatchOrientation::setWornOnRightArm(std::nullopt);
    pvsim::WatchOrientation::setInvertUI(std::nullopt);
    pvsim::OnWrist::reset();
}

TEST_F(MotionStateMediator, WatchOrientationSettingsAndWristStateAreFed) {
    pvtest::LogCapture log;
    fMediator->onWatchOrientationSettingsNotification(0, /*crown*/ 0, /*wrist*/ 1, 2);
    fMediator->onWatchOrientationSettingsNotification(1, 0, 1, /*onWrist*/ 2);
    EXPECT_EQ(predictor().deviceOrientation().crown, 0);
    EXPECT_EQ(predictor().deviceOrientation().wrist, 1);
    EXPECT_TRUE(log.contains("Watch orientation settings updated,crown,0,wrist,1"));
    EXPECT_TRUE(log.contains("Watch wrist state updated,onwrist,2"));
}

namespace {

// The real predictor behind the mediator: a tier-1 running escalation becomes a pending prediction for
// workout clients with the detection's assertion, metric and device motion, and the user's own start and
// end come back as started and ended events.
TEST_F(MotionStateMediator, AnEscalationAndTheUsersWorkoutReachWorkoutClients) {
    const double now = clock.absoluteTime();
    QJMotionCoprocessorInterface::MotionState s;
    s.motionType = 64; // running
    s.startTime = now;
    s.workoutDetectionTime = now;
    s.workoutDetectionType = 64;
    fMediator->onMotionCoprocessorData(s, false);
    pvtest::drain();
    ASSERT_EQ(heard().events.size(), 1u);
    EXPECT_EQ(heard().events[0].eventType, Type::kEventUpdate);
    EXPECT_EQ(heard().events[0].workoutType, Type::kWorkoutUnknown);
    EXPECT_TRUE(fMediator->isWorkoutAssertionHeldForTesting());
    EXPECT_TRUE(fMediator->isLocationClientRegisteredForTesting());
    EXPECT_EQ(QJScalarMetricsDomain::scalarValueForTesting("com.veltrix.Kinetra.WorkoutEscalation.run.total"),
              1);
    EXPECT_EQ(predictor().state(), QJWorkoutPredictor::kWaitForLabel);

    auto settings = workout(Type::kWorkoutRunning);
    settings.sessionId = predictor().prediction().sessionId;
    fMediator->overrideActivity(settings);
    pvtest::drain();
    ASSERT_EQ(heard().events.size(), 2u);
    EXPECT_EQ(heard().events[1].eventType, Type::kEventStart);
    EXPECT_EQ(heard().events[1].workoutType, Type::kWorkoutRunning);
    EXPECT_EQ(heard().events[1].startTime, now); // the predicted session keeps its start
    EXPECT_EQ(heard().overrides.back().state, 1);

    clock.advance(600);
    fMediator->clearActivityOverride(settings);
    pvtest::drain();
    ASSERT_EQ(heard().events.size(), 3u);
    EXPECT_EQ(heard().events[2].eventType, Type::kEventStop);
    EXPECT_EQ(heard().events[2].endTime, now + 600);
    EXPECT_FALSE(fMediator->isWorkoutAssertionHeldForTesting());
    EXPECT_EQ(predictor().state(), QJWorkoutPredictor::kInit);
}

// The user's dismissal of a pending workout alert mutes start alerts for the seconds the setting gives
// (1800 by default).
TEST_F(MotionStateMediator, ADismissedAlertIsMutedForTheSettingsSeconds) {
    for (const float seconds : {0.0f, 600.0f}) {
        if (seconds > 0)
            fSettings.put("MuteWorkoutAlertsForSecondsAfterUserDismissal", double(seconds));
        make();
        QJMotionCoprocessorInterface::MotionState s;
        s.motionType = 64; // running
        s.startTime = s.workoutDetectionTime = clock.absoluteTime();
        s.workoutDetectionType = 64;
        fMediator->onMotionCoprocessorData(s, false);
        pvtest::drain();
        ASSERT_EQ(predictor().state(), QJWorkoutPredictor::kWaitForLabel);
        pvtest::LogCapture log;
        fMediator->userDismissedWorkoutAlert();
        EXPECT_TRUE(log.contains("User dismissed current workout alert."));
        EXPECT_TRUE(log.contains(seconds > 0 ? "Start alerts will be muted for 600.000000 seconds"
                                             : "Start alerts will be muted for 1800.000000 seconds"))
            << seconds;
        EXPECT_EQ(predictor().state(), QJWorkoutPredictor::kInit);
        forgetPredictorSession();
    }
}

// The two forcing settings of the location-type search reach the predictor, each only when set: a forced
// type answers a pedestrian label at once; a maximum search time ends the search after that many seconds
// (150 without it).
TEST_F(MotionStateMediator, TheForcedLocationSettingsReachThePredictor) {
    const auto hardware = qjHardwareWithMotionCapability(39, true); // the indoor/outdoor capability
    if (!hardware)
        GTEST_SKIP() << "no device profile with the indoor/outdoor capability";
    const std::shared_ptr<void> restore(nullptr, [](void*) { QJPlatformInfo::resetCachesForTesting(65); });
    struct Case {
        const char* key;
        int64_t value;
        int32_t locationType;
        double searchSeconds; // how long the search ran, 0: never started
    };
    for (const Case& c : {Case{nullptr, 0, 0, 150}, Case{"ForceWorkoutLocationType", 2, 2, 0},
                          Case{"ForceMaxSecondsForWorkoutLocationTypeDisambiguation", 30, 0, 30}}) {
        SCOPED_TRACE(c.key ? c.key : "neither");
        for (const char* key :
             {"ForceWorkoutLocationType", "ForceMaxSecondsForWorkoutLocationTypeDisambiguation"})
            fSettings.clear(key);
        if (c.key)
            fSettings.put(c.key, c.value);
        QJPlatformInfo::resetCachesForTesting(*hardware);
        forgetPredictorSession();
        make();
        predictor().setLocationServicesEnabled(true);
        predictor().setMotionCalibrationAuthorization(1);
        auto epoch = [this](bool escalation) {
            clock.advance(2.56);
            QJMotionCoprocessorInterface::MotionState s;
            s.motionType = 64; // running
            s.startTime = clock.absoluteTime();
            s.workoutDetectionType = 64;
            s.workoutDetectionTime = escalation ? clock.absoluteTime() : 0;
            fMediator->onMotionCoprocessorData(s, false);
        };
        epoch(true);
        ASSERT_EQ(predictor().state(), QJWorkoutPredictor::kWaitForLabel);
        QJWorkoutPredictor_Type::NotificationData label;
        label.label = {clock.absoluteTime(), Type::kWorkoutWalking, 1};
        predictor().onComponentNotification(QJWorkoutPredictor_Type::kNotificationLabelerUpdate, label);
        const double searchStart = clock.absoluteTime();
        while (predictor().hasIndoorOutdoorDetector() && clock.absoluteTime() - searchStart < 200)
            epoch(false);
        pvtest::drain();
        EXPECT_FALSE(predictor().hasIndoorOutdoorDetector());
        EXPECT_EQ(predictor().prediction().detectedLocationType, c.locationType);
        EXPECT_NEAR(clock.absoluteTime() - searchStart, c.searchSeconds, 2.56);
    }
}

// Device motion comes stamped on the machine clock (the sensors' event times), while workout detection runs
// on the motion states' absolute time: the second tier's results must land on that time, where the
// labeler and the stop models look them up, and survive the next epoch's clean-up of the buffers.
TEST_F(MotionStateMediator, TheSecondTiersResultsFromDeviceMotionLieOnTheMotionStatesClock) {
    clock.advance(3600); // machine and absolute time well apart
    const double now = clock.absoluteTime();
    QJMotionCoprocessorInterface::MotionState s;
    s.motionType = 64; // running
    s.startTime = now;
    s.workoutDetectionTime = now;
    s.workoutDetectionType = 64;
    fMediator->onMotionCoprocessorData(s, false);
    pvtest::drain();
    ASSERT_TRUE(predictor().hasTier2Classifier());

    const double machineStart = QJCommonGetMachAbsoluteTimeSeconds();
    QJDeviceMotion::Sample sample;
    for (int i = 0; i < 800; ++i) { // 8 s at 100 Hz, as the device-motion service stamps them
        sample.timestamp = machineStart + i * 0.01;
        sample.userAcceleration[2] = 0.3f * float(std::sin(i * 0.1));
        fMediator->onDeviceMotionData(sample);
    }
    const auto& results = fMediator->sourcesForTesting().tier2Classification();
    ASSERT_FALSE(results.entries().empty());
    EXPECT_NEAR(results.entries().front().startTime, now, 1.0)
        << "the first window starts at the first sample";
    EXPECT_NEAR(results.lastItemTime(), now + 5.12, 1.0);

    clock.advance(2.56 * 3);
    s.startTime = now + 2.56 * 3;
    s.workoutDetectionTime = 0;
    s.workoutDetectionType = 0;
    fMediator->onMotionCoprocessorData(s, false);
    pvtest::drain();
    QJWorkoutPredictorInputs::Items items;
    EXPECT_TRUE(predictor().inputs().gatherInputs({QJWorkoutPredictorInputs::kActivity2}, items));
    EXPECT_NEAR(items.tier2Classification.startTime, now + 5.12, 1.0);
}

// A fused sample whose attitude is no number (normalising keeps it so) reaches the second tier through the
// mediator: it is dropped there, and the windows come out as a classifier that never saw it gives them.
TEST_F(MotionStateMediator, ASecondTierSampleThatIsNoNumberLeavesTheWindowsAsTheyWere) {
    QJMotionCoprocessorInterface::MotionState s;
    s.motionType = 64; // running
    s.startTime = clock.absoluteTime();
    s.workoutDetectionTime = s.startTime;
    s.workoutDetectionType = 64;
    fMediator->onMotionCoprocessorData(s, false);
    pvtest::drain();
    ASSERT_TRUE(predictor().hasTier2Classifier());

    QJWorkoutPredictorTier2Classifier reference(predictor().deviceOrientation());
    std::vector<std::pair<int32_t, int32_t>> expected;
    const double machineStart = QJCommonGetMachAbsoluteTimeSeconds();
    QJDeviceMotion::Sample sample;
    for (int i = 0; i < 1100; ++i) {
        sample.timestamp = machineStart + i * 0.01;
        const double angle = 0.3 + 0.2 * std::sin(i * 0.05);
        sample.quaternion[0] = std::cos(angle);
        sample.quaternion[1] = std::sin(angle);
        sample.userAcceleration[2] = 0.3f * float(std::sin(i * 0.1));
        sample.rotationRate[1] = 0.2f * float(std::cos(i * 0.07));
        if (i == 100) {
            QJDeviceMotion::Sample bad = sample;
            bad.quaternion[0] = std::nan("");
            fMediator->onDeviceMotionData(bad);
        }
        fMediator->onDeviceMotionData(sample);
        QJWorkoutPredictorDMInput input;
        input.attitude = {float(sample.quaternion[1]), float(sample.quaternion[2]),
                          float(sample.quaternion[3]), float(sample.quaternion[0])};
        input.attitude.normalize();
        for (int k = 0; k < 3; ++k) {
            input.userAcceleration[k] = sample.userAcceleration[k];
            input.rotationRate[k] = sample.rotationRate[k];
        }
        input.timestamp = i * 0.01;
        QJWorkoutClassifier_Type::QJWorkoutClassifierResult result;
        if (reference.update(input, result))
            expected.emplace_back(result.workoutType, int32_t(result.confidence));
    }
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const auto& entry : fMediator->sourcesForTesting().tier2Classification().entries())
        got.emplace_back(entry.workoutType, int32_t(entry.confidence));
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(got, expected);
    const auto* classifier = predictor().tier2Classifier();
    ASSERT_NE(classifier, nullptr);
    EXPECT_EQ(classifier->features().record(), reference.features().record());
}

// A tier-1 running escalation in the coprocessor's own report, decoded by the coprocessor.
void reportEscalation(uint64_t startMicroseconds, uint64_t workoutMicroseconds) {
    pvsim::Coprocessor::Encoder::MotionState m;
    m.motionType = 64; // running
    m.startMicroseconds = startMicroseconds;
    m.workoutDetectionMicroseconds = workoutMicroseconds;
    m.workoutDetectionType = 64;
    pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::motionState(m));
    pvtest::drain();
}
constexpr uint64_t kSecond = 1000000;
constexpr uint64_t k200Years = uint64_t(200 * 365.25 * 86400) * kSecond;

TEST_F(MotionStateMediator, AnEscalationInTheCoprocessorsReportCountsItsEpochs) {
    reportEscalation(101 * kSecond, kSecond); // 100 s before the state
    EXPECT_EQ(predictor().state(), QJWorkoutPredictor::kWaitForLabel);
    EXPECT_EQ(predictor().prediction().epochsSinceEscalation, 39);
    EXPECT_TRUE(fMediator->isWorkoutAssertionHeldForTesting());
}

// An escalation time whose epoch count from now does not fit the session's 32-bit count (200 years after
// the state; the furthest the report's signed microseconds reach) opens no session: no assertion, no device
// motion, no event, an error line. (Times 174 years before now fall before the clock's origin and are no
// escalation at all.)
TEST_F(MotionStateMediator, AnEscalationCenturiesAwayInTheCoprocessorsReportOpensNoSession) {
    const std::pair<uint64_t, uint64_t> reports[] = {
        {kSecond, k200Years + kSecond},
        {kSecond, uint64_t(INT64_MAX)},
    };
    for (const auto& [start, workout] : reports) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        reportEscalation(start, workout);
        EXPECT_EQ(predictor().state(), QJWorkoutPredictor::kInit);
        EXPECT_EQ(predictor().prediction().epochsSinceEscalation, 0);
        EXPECT_FALSE(fMediator->isWorkoutAssertionHeldForTesting());
        EXPECT_FALSE(fMediator->isLocationClientRegisteredForTesting());
        EXPECT_TRUE(heard().events.empty());
        // At least once: when the program runs a second time in one process the line comes twice (the
        // report reaches a second listener there); what counts is that no session opens.
        EXPECT_GE(log.count("more than 2147483647 epochs from now"), 1u);
    }
}

TEST_F(MotionStateMediator, ASessionLeftOpenBeforeARestartIsDeEscalatedOnceTheMediatorStands) {
    QJDaemonCache::instance()->set(QJWorkoutPredictor::kSessionIdKey, "01020304-0506-0708-090A-0B0C0D0E0F10");
    QJDaemonCache::instance()->store();
    pvtest::LogCapture log;
    make();
    EXPECT_TRUE(log.contains("Workout, event, 5, workout type, 0, location type, 0"));
    std::string stored;
    EXPECT_FALSE(QJDaemonCache::instance()->get(QJWorkoutPredictor::kSessionIdKey, stored));
}

TEST_F(MotionStateMediator, DeviceMotionAndWifiScansFollowThePredictorsRequests) {
    QJWorkoutPredictor_Type::NotificationData on, off;
    on.flag = true;
    const bool haveDeviceMotion = QJDeviceMotion::instance() != nullptr;
    fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationDeviceMotion, on);
    EXPECT_EQ(fMediator->isDeviceMotionRunningForTesting(), haveDeviceMotion);
    fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationDeviceMotion,
                                        on); // again: nothing
    fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationDeviceMotion, off);
    EXPECT_FALSE(fMediator->isDeviceMotionRunningForTesting());
    fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWifiScans, on);
    EXPECT_EQ(fMediator->areWifiScansRunningForTesting(),
              fUniverse->vendor()->isServiceEnabled("QJWifiService"));
    fMediator->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWifiScans, off);
    EXPECT_FALSE(fMediator->areWifiScansRunningForTesting());
}

} // namespace
