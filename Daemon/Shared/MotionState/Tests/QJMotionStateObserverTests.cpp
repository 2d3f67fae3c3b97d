// The motion-state observer on the main silo and the virtual clock, with the simulated SPU watch: what
// reaches the coprocessor, the sessions of both variants, the companion's 90-second time-out, its
// vehicular-confidence alarms, and the session update it reads from the paired watch.
#include "Daemon/Shared/MotionState/QJMotionStateObserver.h"

#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Daemon/Shared/Companion/QJCompanionTransport.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Companion/PVCompanionTypedMessage.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"

#include <gtest/gtest.h>

#include <optional>

#include <cfloat>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace sim = pvsim::Coprocessor;
using Type = QJMotionStateObserver_Type;
using MediatorType = QJMotionStateMediator_Type;

// Builds the 20-byte record by offsets: kind at 0, start at 4, then the two activity words at 12
// and 16. The start falls on an offset that is no multiple of 8, so each field is copied bytewise
// instead of through a struct. The same layout serves kind 1, where the last two words are read as
// activity type and vehicular confidence.
std::vector<uint8_t> sessionUpdate(int32_t kind, double start, int32_t user, int32_t predicted) {
    std::vector<uint8_t> bytes(20);
    std::memcpy(bytes.data(), &kind, 4);
    std::memcpy(bytes.data() + 4, &start, 8);
    std::memcpy(bytes.data() + 12, &user, 4);
    std::memcpy(bytes.data() + 16, &predicted, 4);
    return bytes;
}

// A service class reached only through a vendor's replacement map: the class registry outlives the test,
// and a class under the service's own name would start in the vendors of later tests.
template <class Adapter> bool registerReplacementClass(const char* name) {
    auto serviceClass = QJIntersiloServiceClassOf<Adapter>(name);
    serviceClass.replacementOnly = true;
    QJIntersiloServiceRegistry::registerClass(serviceClass);
    // The result is constant and exists so that a caller can keep the call in a function-local
    // static: the registration then runs once per process, even when the test is repeated.
    return true;
}

// The paired link of the simulated companion service, with this file's pairing key.
PVDataRef pairWithTestKey() {
    // The key is returned as well as stored, so that a test can play the other device: it seals
    // incoming messages and opens the observer's outgoing ones with the same bytes.
    const PVDataRef key = PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, 0x5a));
    PVCompanionSim::reset();
    QJPairedSyncTransport::storePairingKey(key);
    return key;
}

// Counterpart of pairWithTestKey. The callers run it last, when the observer is gone and the
// vendor's services are retired.
void unpair() {
    PVCompanionSim::reset();
    QJPairedSyncTransport::removePairingKey();
}

// A motion-state message (companion message 18) from the paired device, as the link delivers it.
void deliverMotionStateMessage(const std::vector<uint8_t>& record, const char* sender, uint64_t sequence,
                               const PVDataRef& key) {
    // The record is wrapped twice: first as a typed message that carries the number 18, then
    // sealed under the key with the sender's name and sequence number. The layers are the ones
    // sessionsSent opens in the other direction.
    PVCompanionSim::deliver(QJCompanionTransport::kServiceIdentifier,
                            QJPairedSyncTransport::seal(
                                PVCompanionEncodeTypedMessage(PVCompanionTypedMessage{
                                    QJCompanionNotifier_Type::kMotionStateUpdate, PVData::create(record)}),
                                sender, sequence, key));
    // The drain lets the delivered message pass through the notifier and the observer, so callers
    // can check the result on the next line.
    pvtest::drain();
}

// Holds one observer variant at a time, with a simulated coprocessor below it and a client above
// it. Tests push inputs into the variant by calling its handlers, drain, and then look at the
// command journal, the logs or the two vectors the client's callback fills.
class MotionStateObserver : public ::testing::Test {
protected:
    void SetUp() override {
        // No neighbour services: the tests drive the observer's inputs themselves.
        fUniverse->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        // The concentrator has to be in place as the shared instance before make() builds an
        // observer, so that alarms armed in the test end up on the simulated hub.
        fConcentrator = std::make_unique<QJActivityAlarmConcentrator>(fSPU->hub());
        QJActivityAlarmConcentrator::setInstanceForTesting(fConcentrator.get());
        // Drops whatever the set-up above has sent, so that a test which counts commands starts
        // from the observer's own.
        sim::clearJournal();
        fBinaryLog.emplace();
    }
    void TearDown() override {
        // Order matters: the client was built on a reference to the observer and goes first. The
        // drain then runs work the observer left queued while the concentrator still exists. The
        // concentrator is withdrawn as the shared instance before it is destroyed, and the
        // simulated processor whose hub it uses goes last.
        fClient.reset();
        fObserver.reset();
        pvtest::drain();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        fConcentrator.reset();
        fSPU.reset();
    }
    // Builds the variant in the current fUniverse and keeps it in fObserver, so a replacement
    // universe or service map must be set before the call. The drain completes work queued by the
    // construction. The returned reference is good only while fObserver holds this variant;
    // TearDown or a second make() ends that.
    template <class Variant> Variant& make() {
        auto variant = std::make_shared<Variant>(fUniverse);
        fObserver = variant;
        pvtest::drain();
        return *variant;
    }
    // The watch in a universe of its own whose vendor starts the real fitness-tracking notifier and
    // mediator when the observer asks for them; the vendor, for the test to retire its services.
    std::shared_ptr<QJServiceVendor> makeWatchWithRealNeighbours() {
        // Both classes must be known to the registry before the observer is built, because it
        // looks for its neighbours during construction. The universe is replaced since the
        // fixture's vendor was set up in SetUp to offer no neighbours; the new one keeps its
        // default behaviour.
        QJFitnessTrackingNotifierRegisterService();
        QJMotionStateMediatorAdapter::registerServiceClass();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        make<QJMotionStateObserverWatch>();
        return fUniverse->vendor();
    }
    // Needs an observer from make(), since the client is bound to it. There is one client per
    // fixture: another call replaces the earlier client and its registration. For the companion
    // variant this is also an input, because vehicular tracking stays stopped while nobody
    // listens.
    void listen(Type::Notification n) {
        fClient = std::make_unique<Type::Notifier::Client>(
            *fObserver,
            [](int, const Type::Notification& n, const Type::NotificationData& d, void* context) {
                // The callback is a plain function without captures, so the fixture comes back
                // through the context pointer. The notification number decides which of the two
                // vectors gets the value.
                auto* self = static_cast<MotionStateObserver*>(context);
                if (n == Type::kNotificationSession)
                    self->fSessions.push_back(d.session);
                else
                    self->fVehicular.push_back(d.motionStateUpdate);
            },
            this, fUniverse);
        fClient->registerForNotification(n);
        pvtest::drain();
    }
    // The activity overrides sent down (command 0x0F), by their session byte.
    static std::vector<int> overridesSent() {
        // A command too short to hold the session byte is listed as -1. No test expects that
        // value, so such a command fails the comparison and is not read past its end.
        std::vector<int> out;
        for (const auto& c : sim::commandsWithId(0x0F))
            out.push_back(c.size() > 1 ? c[1] : -1);
        return out;
    }

    // Declared first, so it is built before the other members and destroyed after them: the
    // observer and its timers live entirely on virtual time.
    pvtest::VirtualClockScope clock;
    // Declared ahead of the concentrator, which is built on its hub, so that even plain member
    // destruction would take the concentrator down first.
    std::unique_ptr<QJSimulatedSPU> fSPU = std::make_unique<QJSimulatedSPU>();
    std::unique_ptr<QJActivityAlarmConcentrator> fConcentrator;
    // The universe sits on the main silo, so the observer's work is queued there and
    // pvtest::drain() brings it to completion. Tests with real neighbours swap the vendor's map or
    // the entire universe before make().
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    // Held by the base type because either variant may be in it; a test that needs the variant's
    // own methods uses the reference make() returns.
    std::shared_ptr<QJMotionStateObserver> fObserver;
    std::unique_ptr<Type::Notifier::Client> fClient;
    // Filled by the callback in listen() in order of arrival. Several tests check its size as well
    // as its last element, to show that an input published nothing.
    std::vector<QJWorkoutUpdate> fSessions;
    std::vector<QJMotionStateUpdate> fVehicular;
    // Optional so that the capture begins in SetUp and not with the fixture's construction.
    std::optional<qjtest::QJBinaryLogCapture> fBinaryLog;
};

// The journal was cleared before construction, so the single 0x0F and the single 0x1C command come
// from the constructor's work. The start time DBL_MIN is the default of QJMotionStateUpdate, which
// shows that no vehicular state has been taken over yet.
TEST_F(MotionStateObserver, ConstructionSendsTheInitialStateOnce) {
    make<QJMotionStateObserverWatch>();
    EXPECT_EQ(overridesSent(), std::vector<int>{0}); // activity 0 is no workout: sent as 0
    EXPECT_EQ(sim::commandsWithId(0x1C).size(), 1u);
    EXPECT_EQ(fObserver->motionStateUpdate().startTime, DBL_MIN);
}

TEST_F(MotionStateObserver, ConstructionRegistersWithFitnessTrackingAndTheMediator) {
    auto vendor = makeWatchWithRealNeighbours();
    // Asking the vendor by name and casting to the adapter gives access to the adaptee, whose
    // client counts show who has registered.
    auto fitness = std::dynamic_pointer_cast<QJFitnessTrackingNotifierAdapter>(
        vendor->getServiceWithName(QJFitnessTrackingNotifier_Type::kServiceName));
    auto mediator = std::dynamic_pointer_cast<QJMotionStateMediatorAdapter>(
        vendor->getServiceWithName(MediatorType::kServiceName));
    pvtest::drain();
    ASSERT_NE(fitness, nullptr);
    ASSERT_NE(mediator, nullptr);
    // The counts belong to the service's silo, so they are read inside a sync on it. Both fitness
    // notifications, 0 and 1, are expected to have the observer as their one client.
    QJFitnessTrackingNotifierAdapter::getSilo()->sync([&] {
        EXPECT_EQ(fitness->adaptee()->clientCount(0), 1);
        EXPECT_EQ(fitness->adaptee()->clientCount(1), 1);
    });
    QJMotionStateMediatorAdapter::getSilo()->sync([&] {
        auto* m = mediator->adaptee();
        // The mediated activity for the base, the workout events for the watch variant; the mediator
        // itself listens to the observer's vehicular state.
        EXPECT_EQ(m->clientCountForTesting(MediatorType::kNotificationMediatedActivity), 1u);
        EXPECT_EQ(m->clientCountForTesting(MediatorType::kNotificationWorkoutEvent), 1u);
    });
    // The observer goes while its neighbours still exist, so that its clients can sign off. Only
    // then does the vendor retire the services, with a drain after each step for the work it
    // queues.
    fObserver.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

// The real mediator's workout events carry the workout's start and the event's own time apart: a
// prediction made at 800 in a workout begun at 500 stamps the session 800.
TEST_F(MotionStateObserver, TheWatchStampsItsSessionWithTheMediatorsEventTime) {
    auto vendor = makeWatchWithRealNeighbours();
    listen(Type::kNotificationSession);
    auto mediator = std::dynamic_pointer_cast<QJMotionStateMediatorAdapter>(
        vendor->getServiceWithName(MediatorType::kServiceName));
    pvtest::drain();
    ASSERT_NE(mediator, nullptr);
    // The workout's start stays at 500 in every event and only the event's own time moves, so a
    // session stamped from the wrong field would show. Events are published on the mediator's
    // silo, and the drain carries them over to the observer and on to the client.
    auto publish = [&](int32_t eventType, int32_t workoutType, double eventTime) {
        MediatorType::WorkoutEvent event;
        event.eventType = eventType;
        event.workoutType = workoutType;
        event.startTime = 500;
        event.eventTime = eventTime;
        QJMotionStateMediatorAdapter::getSilo()->sync(
            [&] { mediator->adaptee()->publishWorkoutEvent(event); });
        pvtest::drain();
    };
    publish(MediatorType::kEventStart, MediatorType::kWorkoutRunning, 500);
    ASSERT_FALSE(fSessions.empty());
    EXPECT_EQ(fSessions.back().startTime, 500);
    // An update changes the prediction and leaves the user's choice alone: running stays as user
    // type, walking becomes the predicted type, and the start moves from 500 to 800. The size of 2
    // shows that each of the two events published one session.
    publish(MediatorType::kEventUpdate, MediatorType::kWorkoutWalking, 800);
    ASSERT_EQ(fSessions.size(), 2u);
    EXPECT_EQ(fSessions.back().startTime, 800);
    EXPECT_EQ(fSessions.back().userType, QJMotionActivity::kTypeRunning);
    EXPECT_EQ(fSessions.back().predictedType, QJMotionActivity::kTypeWalking);
    publish(MediatorType::kEventStop, MediatorType::kWorkoutRunning, 900);
    // The client and the observer go before the vendor's services, as in the fixture's TearDown;
    // resetting them again there does nothing.
    fClient.reset();
    fObserver.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

// Calls startSession directly, without a mediator, to check how an activity type becomes the
// session byte. Static is an activity with no workout of its own and 0 is no activity at all; the
// two take different paths and both arrive as 0.
TEST_F(MotionStateObserver, SessionsReachTheCoprocessorWithTheUnknownAndNoneWorkoutsAsZero) {
    make<QJMotionStateObserverWatch>();
    listen(Type::kNotificationSession);
    struct Case {
        int32_t userType;
        int sent;
    };
    const Case cases[] = {{QJMotionActivity::kTypeWalking, 1},
                          {QJMotionActivity::kTypeRunning, 2},
                          {QJMotionActivity::kTypeStatic, 0}, // an unlisted activity: workout 25
                          {0, 0}};                            // no activity: workout 26
    for (const Case& c : cases) {
        // Clearing for each case leaves exactly one override to compare, without the initial 0
        // from construction or the bytes of the cases before.
        sim::clearJournal();
        fObserver->startSession({100, c.userType, c.userType});
        EXPECT_EQ(overridesSent(), std::vector<int>{c.sent}) << c.userType;
    }
    fObserver->stopSession();
    pvtest::drain();
    ASSERT_FALSE(fSessions.empty());
    // A stopped session is published in the default form of QJWorkoutUpdate, with the largest
    // double as its start. The 100 passed to startSession must be gone.
    EXPECT_EQ(fSessions.back().startTime, std::numeric_limits<double>::max());
    EXPECT_EQ(fSessions.back().userType, 0);
    EXPECT_EQ(fSessions.back().predictedType, 0);
    // Replay logging is off unless asked for.
    EXPECT_TRUE(fBinaryLog->records().empty());
}

// With "LogMotionStateReplay" each session change is written to both replay logs; the session lines go to
// the legacy log as well.
TEST_F(MotionStateObserver, ReplayLogsWriteEverySessionChangeToBothLogs) {
    // make() passes the universe alone, so this test builds the variant itself and hands in the
    // settings. They and both captures are set up before the construction and outlive the two
    // session changes.
    QJFakeMotionSettings settings;
    settings.put("LogMotionStateReplay", true);
    qjtest::JXMslLoggerCapture msl;
    QJLegacyLineCapture legacy;
    auto variant = std::make_shared<QJMotionStateObserverWatch>(fUniverse, &settings);
    fObserver = variant;
    pvtest::drain();
    fObserver->startSession({100, QJMotionActivity::kTypeRunning, QJMotionActivity::kTypeRunning});
    fObserver->stopSession();
    pvtest::drain();
    EXPECT_EQ(legacy.levelOf("MotionStateObserver, Started session, startTime, 100.000"), 2);
    // The stop line names the start time of the session that ends, 100. The replay record of the
    // same stop carries the new, cleared state instead, which is why the list below ends with the
    // largest double and type 0.
    EXPECT_EQ(legacy.levelOf("MotionStateObserver, Stopped session, startTime, 100.000"), 2);
    EXPECT_EQ(legacy.levelOf("MotionStateObserver, Sending Down ActivityOverride,"), 2);
    // One binary record for the start and one for the stop; the initial state sent at construction
    // adds none.
    EXPECT_EQ(fBinaryLog->records().size(), 2u);
    std::vector<std::pair<double, uint32_t>> sessions;
    // The capture holds other kinds of replay items too, so only those with a session override are
    // collected.
    for (const auto& item : msl.items())
        if (item->sessionOverride)
            sessions.push_back({item->sessionOverride->timestamp, item->sessionOverride->sessionType});
    EXPECT_EQ(sessions, (std::vector<std::pair<double, uint32_t>>{
                            {100, uint32_t(QJMotionActivity::kTypeRunning)},
                            {std::numeric_limits<double>::max(), 0}}));
}

TEST_F(MotionStateObserver, TheWatchFollowsTheMediatorsWorkoutEvents) {
    auto& watch = make<QJMotionStateObserverWatch>();
    listen(Type::kNotificationSession);
    // One record is reused for the three events and only its type changes. Start, pause and stop
    // therefore agree on workout and times, and any difference in the outcome is due to the event
    // type.
    MediatorType::NotificationData data;
    data.workoutEvent.eventType = MediatorType::kEventStart;
    data.workoutEvent.workoutType = MediatorType::kWorkoutRunning;
    data.workoutEvent.startTime = data.workoutEvent.eventTime = 500;
    watch.onMotionStateMediatorNotification(MediatorType::kNotificationWorkoutEvent, data);
    ASSERT_TRUE(watch.session().isSession());
    EXPECT_EQ(watch.session().userType, QJMotionActivity::kTypeRunning);
    EXPECT_EQ(watch.session().startTime, 500);
    // A pause leaves the session in place and publishes nothing: the count of 2 at the end is made
    // up of the start and the stop.
    data.workoutEvent.eventType = MediatorType::kEventPause;
    watch.onMotionStateMediatorNotification(MediatorType::kNotificationWorkoutEvent, data);
    EXPECT_TRUE(watch.session().isSession());
    data.workoutEvent.eventType = MediatorType::kEventStop;
    watch.onMotionStateMediatorNotification(MediatorType::kNotificationWorkoutEvent, data);
    EXPECT_FALSE(watch.session().isSession());
    pvtest::drain();
    EXPECT_EQ(fSessions.size(), 2u);
}

// The service's end shuts the observer down (its timer released) while its mediator client stays
// registered until the daemon ends: a workout event arriving after that must not need the timer.
TEST_F(MotionStateObserver, TheWatchTakesWorkoutEventsAfterItsShutdown) {
    auto& watch = make<QJMotionStateObserverWatch>();
    // The variant object stays alive in fObserver after its shutdown, which is the state in which
    // a late event finds it. Both a start and a stop are sent, because each of them touches the
    // timer in normal operation.
    watch.shutdown();
    MediatorType::NotificationData data;
    data.workoutEvent.workoutType = MediatorType::kWorkoutRunning;
    data.workoutEvent.startTime = data.workoutEvent.eventTime = 500;
    for (int32_t event : {MediatorType::kEventStart, MediatorType::kEventStop}) {
        data.workoutEvent.eventType = event;
        watch.onMotionStateMediatorNotification(MediatorType::kNotificationWorkoutEvent, data);
    }
    pvtest::drain();
    EXPECT_FALSE(watch.session().isSession());
}

TEST_F(MotionStateObserver, ANewCompanionIsIdleAndItsDestructionReleasesNothingOfItsOwn) {
    auto& companion = make<QJMotionStateObserverCompanion>();
    // Each entry is a pair of trigger and duration, and trigger 0 marks a slot with no alarm.
    for (const auto& [trigger, duration] : companion.alarmsForTesting())
        EXPECT_EQ(trigger, 0u) << "no alarm is created at construction";
    EXPECT_EQ(companion.vehicleTriggerCountForTesting(), 0);
    EXPECT_TRUE(sim::commandsWithId(0x03).empty());
    // Command 0x03 is looked for before and after the destruction, so a clear sent by either the
    // constructor or the destructor would be noticed.
    fObserver.reset();
    pvtest::drain();
    EXPECT_TRUE(sim::commandsWithId(0x03).empty()) << "no alarm to clear on the way out";
}

TEST_F(MotionStateObserver, TheCompanionReadsOnlyWholeSessionUpdates) {
    auto& companion = make<QJMotionStateObserverCompanion>();
    listen(Type::kNotificationSession);
    pvtest::LogCapture log;
    // A complete update: kind 0, start 700, user type 4, predicted type 8. The two types differ so
    // that swapped fields would be seen.
    const std::vector<uint8_t> good = sessionUpdate(0, 700, 4, 8);
    // The lengths lie on both sides of 20. Every one must be refused, including those longer than
    // a whole update.
    for (size_t size : {size_t(0), size_t(1), size_t(19), size_t(21), size_t(24)}) {
        std::vector<uint8_t> bytes(size, 0x11);
        // The buffer begins with as much of the good update as fits, and any rest is 0x11. At 21
        // and 24 bytes the entire valid record is there, so the length alone can be the ground for
        // refusal.
        std::copy_n(good.begin(), std::min(size, good.size()), bytes.begin());
        companion.receiveMotionStateUpdate(bytes);
        EXPECT_FALSE(companion.session().isSession()) << size;
    }
    EXPECT_EQ(log.count("MotionStateObserver, Invalid data received."), 5u);
    // The length is right here, so the kind is what stops it: an update of a kind other than 0
    // leaves the session as it was.
    companion.receiveMotionStateUpdate(sessionUpdate(3, 700, 4, 8)); // another kind: ignored
    EXPECT_FALSE(companion.session().isSession());
    companion.receiveMotionStateUpdate(good);
    EXPECT_EQ(companion.session().userType, 4);
    EXPECT_EQ(companion.session().predictedType, 8);
    EXPECT_EQ(companion.session().startTime, 700);
    // The same session again only re-arms the timer; a zero session stops at once.
    log.clear();
    companion.receiveMotionStateUpdate(good);
    EXPECT_TRUE(log.contains("MotionStateObserver, Starting update timer."));
    EXPECT_FALSE(log.contains("Started session"));
    // The start is still 700, but both types are 0, and that alone makes it no session. The stop
    // takes effect in the call itself, before any drain.
    companion.receiveMotionStateUpdate(sessionUpdate(0, 700, 0, 0));
    EXPECT_FALSE(companion.session().isSession());
    pvtest::drain();
    // One publication for the start and one for the stop. The refused lengths, the other kind and
    // the repeated session reached the listener with nothing.
    EXPECT_EQ(fSessions.size(), 2u);
}

TEST_F(MotionStateObserver, TheSessionUpdateReaderOnRandomBytes) {
    // The fixed seed makes each run use the same inputs. Lengths run from 0 to 47, so about 2000 /
    // 48, some 42 inputs, are expected to have the valid length of 20.
    std::mt19937 random(50);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> bytes(random() % 48);
        for (auto& b : bytes)
            b = uint8_t(random());
        int32_t kind = 0;
        QJWorkoutUpdate update;
        EXPECT_EQ(QJDecodeCompanionSessionUpdate(bytes.data(), bytes.size(), kind, update),
                  bytes.size() == 20);
    }
    int32_t kind = 0;
    QJWorkoutUpdate update;
    // The length is valid and the pointer is null: the reader has to test the pointer by itself
    // before it copies.
    EXPECT_FALSE(QJDecodeCompanionSessionUpdate(nullptr, 20, kind, update));
}

TEST_F(MotionStateObserver, TheCompanionTimesASessionOutAfterNinetySeconds) {
    auto& companion = make<QJMotionStateObserverCompanion>();
    companion.receiveMotionStateUpdate(sessionUpdate(0, 700, 4, 4));
    // 89 s is just inside the 90-second limit and the further 2 s make 91, just beyond it, with no
    // second update in between to restart the timer.
    clock.advance(89);
    pvtest::drain();
    EXPECT_TRUE(companion.session().isSession());
    // The capture starts after the first check, so both expected lines belong to the time-out and
    // not to the session's start.
    pvtest::LogCapture log;
    clock.advance(2);
    pvtest::drain();
    EXPECT_FALSE(companion.session().isSession());
    EXPECT_TRUE(log.contains(
        "MotionStateObserver, Timing out session since we have not heard a response in 90.000000 seconds."));
    EXPECT_TRUE(log.contains("MotionStateObserver, Disabling update timer."));
}

TEST_F(MotionStateObserver, VehicularTrackingArmsItsAlarmsByConfidence) {
    auto& companion = make<QJMotionStateObserverCompanion>();
    // The ages in the table are subtracted from this one reading. The loop does not advance the
    // clock, so 10 stays 10 s and 321 stays 321 s for each case.
    const double now = PVAbsoluteTimeGetCurrent();
    struct Case {
        const char* name;
        double age;
        int32_t confidence;
        int32_t wantType, wantConfidence;
        std::array<uint32_t, 4> wantTriggers; // A, B, C, D
    };
    const Case cases[] = {
        {"321 s old: none, alarm A only", 321, 3, 0, 0, {4, 0, 0, 0}},
        {"fresh, confidence 3", 10, 3, QJMotionActivity::kTypeDriving, 3, {0, 0, 4, 5}},
        {"fresh, confidence 1", 10, 1, QJMotionActivity::kTypeDriving, 1, {0, 16, 4, 5}},
        {"fresh, confidence 7: nothing armed", 10, 7, QJMotionActivity::kTypeDriving, 7, {0, 0, 0, 0}},
    };
    // Two conditions have to hold before the machine runs: a listener for the vehicular state, and
    // the connection flag that companion notification 6 sets with its byte 1. A missing workout is
    // the third and is supplied in each round.
    listen(Type::kNotificationVehicularState);
    companion.onCompanionNotification(6, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediatorType::NotificationData data;
        // The activity is driving in every case, so the age and the confidence make the
        // difference. At 321 s the state counts as too old and type and confidence come out as 0;
        // at 10 s both pass through unchanged.
        data.mediatedActivity.startTime = now - c.age;
        data.mediatedActivity.activity.type = QJMotionActivity::kTypeDriving;
        data.mediatedActivity.activity.vehicularConfidence = c.confidence;
        companion.onMotionStateMediatorNotification(MediatorType::kNotificationMediatedActivity, data);
        // Cleared after the mediator's input and before the workout change, so the single update
        // expected below is the one from the restarted machine.
        fVehicular.clear();
        // A workout that starts and ends stops the tracking and starts it afresh. Each case is
        // thereby judged from the beginning, and alarms armed by the previous case do not carry
        // over.
        companion.onFitnessTrackingNotification(1);
        companion.onFitnessTrackingNotification(0); // no workout: the machine runs
        pvtest::drain();
        ASSERT_EQ(fVehicular.size(), 1u);
        EXPECT_EQ(fVehicular[0].activityType, c.wantType);
        EXPECT_EQ(fVehicular[0].vehicularConfidence, c.wantConfidence);
        // The slots are in the order A, B, C, D. With confidence 1 the expected triggers are 0,
        // 16, 4, 5: B, C and D are armed and A is not. Trigger 4 occurs in both A and C, so the
        // position has to be compared as well as the number.
        const auto alarms = companion.alarmsForTesting();
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(alarms[i].first, c.wantTriggers[i]) << i;
    }
}

// The concentrator fires an alarm from the coprocessor's side while the observer's silo is busy, so the
// handler waits in the silo's queue; a workout that starts and ends meanwhile cancels that alarm and arms
// the next one. The late handler is the cancelled alarm's: no vehicle trigger, and no second run.
TEST_F(MotionStateObserver, AnAlarmCancelledWhileItsFiringWaitsCountsNoTrigger) {
    auto& companion = make<QJMotionStateObserverCompanion>();
    listen(Type::kNotificationVehicularState);
    companion.onCompanionNotification(6, 1);
    companion.onFitnessTrackingNotification(0); // confidence 0: alarm A, trigger 4 for 1 s
    ASSERT_EQ(companion.alarmsForTesting()[0].first, 4u);
    // The observer's slot and the concentrator's own list are checked separately: the alarm is
    // remembered on one side and really registered on the other.
    ASSERT_EQ(fConcentrator->copyAlarmInfo().size(), 1u);
    pvtest::drain();
    pvtest::LogCapture log;
    fVehicular.clear();
    // While this block runs it occupies the main silo, so the handler for the firing can only line
    // up behind it. By the time the handler gets its turn, the two workout changes have already
    // replaced the alarm, although the new one has the same trigger and duration. The numbers
    // alone therefore cannot tell the two apart.
    QJSilo::main()->async([&] {
        fConcentrator->alarmHandler(4, 1, false);
        companion.onFitnessTrackingNotification(1);
        companion.onFitnessTrackingNotification(0); // tracking again: a new alarm A
    });
    pvtest::drain();
    // Three signs that the late handler did nothing: no trigger counted, no log line, and one
    // published state where a second run would have made two.
    EXPECT_EQ(companion.vehicleTriggerCountForTesting(), 0);
    EXPECT_FALSE(log.contains("MotionStateObserver,VehicularTracking,onActivityAlarm"));
    EXPECT_EQ(fVehicular.size(), 1u) << "only the workout's end runs the machine";
    // The cancelled alarm has left the concentrator and its successor has taken its place, so the
    // number is 1 and neither 0 nor 2.
    EXPECT_EQ(fConcentrator->copyAlarmInfo().size(), 1u);
    // The new alarm works as any other: its firing is a trigger.
    fConcentrator->alarmHandler(4, 1, false);
    pvtest::drain();
    EXPECT_EQ(companion.vehicleTriggerCountForTesting(), 1);
    EXPECT_EQ(log.count("MotionStateObserver,VehicularTracking,onActivityAlarm,4"), 1u);
}

TEST_F(MotionStateObserver, WithoutListenersTheAlarmsAreCancelled) {
    // listen() is left out on purpose. Connection and missing workout would otherwise be enough to
    // arm alarm A, as in the test above; here each of the two inputs ends in a STOP line.
    auto& companion = make<QJMotionStateObserverCompanion>();
    pvtest::LogCapture log;
    companion.onCompanionNotification(6, 1);
    companion.onFitnessTrackingNotification(0);
    EXPECT_EQ(log.count("MotionStateObserver,VehicularTracking,STOP"), 2u);
    for (const auto& alarm : companion.alarmsForTesting())
        EXPECT_EQ(alarm.first, 0u);
}

} // namespace

namespace {

// The decoded form of a sent record. It is filled field by field, since on a platform that aligns
// doubles to 8 bytes startTime lies at offset 8 here but at 4 in the record.
struct SentSession {
    int32_t kind;
    double startTime;
    int32_t user, predicted;
};

// Both directions through the real companion notifier on the watch and the simulated phone: the session
// leaves as message 18 (20 bytes, kind 0) 1 s after the workout starts, and the phone's motion state
// (message 18, kind 1) comes back as notification 1.
TEST_F(MotionStateObserver, TheWatchsSessionAndThePhonesStateCrossTheRealCompanionNotifier) {
    static constexpr const char* kWatchCompanionNotifier = "QJCompanionNotifierForWatchObserverTests";
    {
        pvtest::TemporaryRoot root; // the link's stores (its replay guard among them) are this test's own
        // The cached answers are dropped once the temporary root is in place, so that the device
        // is asked again under this root. With no profile written, it must answer as a watch.
        QJPlatformInfo::resetCachesForTesting();
        ASSERT_TRUE(QJPlatformInfo::isWatch());
        static const bool registered =
            registerReplacementClass<QJCompanionNotifierAdapter>(kWatchCompanionNotifier);
        ASSERT_TRUE(registered);
        const PVDataRef key = pairWithTestKey();
        // Requests for the companion notifier's usual name now lead to the class registered above,
        // and other names stay unsupported. The map has to be set before make(), because the
        // observer looks up its neighbours while it is built.
        fUniverse->vendor()->setServiceReplacementMap(
            {{QJCompanionNotifier_Type::kServiceName, kWatchCompanionNotifier}},
            QJServiceVendor::kMissBehaviorUnsupported);
        auto& watch = make<QJMotionStateObserverWatch>();
        listen(Type::kNotificationVehicularState);
        PVCompanionSim::setNearby(true);
        pvtest::drain();
        // Takes the link's sent messages apart in the reverse order of deliverMotionStateMessage:
        // unseal with the test key, decode the typed message, keep the motion-state ones that have
        // data. Messages of other services or types are passed over, so the count below is of
        // session records alone.
        auto sessionsSent = [&] {
            std::vector<std::vector<uint8_t>> out;
            for (const auto& m : PVCompanionSim::sent()) {
                if (m.service != QJCompanionTransport::kServiceIdentifier)
                    continue;
                QJPairedSyncTransport::Opened opened;
                PVCompanionTypedMessage message;
                if (QJPairedSyncTransport::unseal(m.message, key, opened, nullptr) &&
                    PVCompanionDecodeTypedMessage(opened.message, message, nullptr) &&
                    message.type == QJCompanionNotifier_Type::kMotionStateUpdate && message.data)
                    out.push_back(message.data->vector());
            }
            return out;
        };
        MediatorType::NotificationData data;
        data.workoutEvent.eventType = MediatorType::kEventStart;
        data.workoutEvent.workoutType = MediatorType::kWorkoutRunning;
        data.workoutEvent.startTime = data.workoutEvent.eventTime = 500;
        watch.onMotionStateMediatorNotification(MediatorType::kNotificationWorkoutEvent, data);
        pvtest::drain();
        // Nothing may have left yet: the first send waits for the timer, and the virtual clock has
        // not moved since the event.
        EXPECT_TRUE(sessionsSent().empty());
        clock.advance(1.0);
        pvtest::drain();
        const auto sent = sessionsSent();
        ASSERT_EQ(sent.size(), 1u);
        // Compared as whole bytes, which fixes the layout along with the values. The predicted
        // type is 0 because a start event sets the user's type and there was no earlier prediction
        // to keep.
        EXPECT_EQ(sent[0], sessionUpdate(0, 500, QJMotionActivity::kTypeRunning, 0));

        // A kind 1 record in the same layout: start 42.5, activity type 3, vehicular confidence 2.
        // The last two differ, so exchanged fields would fail the checks.
        const std::vector<uint8_t> state = sessionUpdate(1, 42.5, 3, 2);
        deliverMotionStateMessage(state, "phone", 1001, key);
        ASSERT_EQ(fVehicular.size(), 1u);
        EXPECT_EQ(fVehicular[0].startTime, 42.5);
        EXPECT_EQ(fVehicular[0].activityType, 3);
        EXPECT_EQ(fVehicular[0].vehicularConfidence, 2);

        // The link goes down first, then the client and the observer, then the services, and the
        // pairing is removed when nothing is left that could use it.
        PVCompanionSim::setNearby(false);
        fClient.reset();
        fObserver.reset();
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        unpair();
    }
    // Runs after the block has ended and the temporary root is gone, so that the reloaded device
    // and platform answers are the normal ones for the tests that follow.
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace

// The watch's sessions reach the phone: 1 s after a start or change, then every 60 s, once more cleared at
// the end; a prediction of 25 changes nothing, one of 0 ends the session as a stop does.
TEST_F(MotionStateObserver, TheWatchSendsItsSessionToThePhone) {
    auto& watch = make<QJMotionStateObserverWatch>();
    std::vector<SentSession> sent;
    // The sender takes the place of the companion notifier and sees the raw payload, so timing and
    // content can be tested without link, key or pairing.
    watch.setSessionSenderForTesting([&](const std::vector<uint8_t>& payload) {
        // The assertion leaves this lambda when it fails, before the copies below could read past
        // a short payload. The test itself goes on.
        ASSERT_EQ(payload.size(), 20u);
        SentSession s;
        std::memcpy(&s.kind, payload.data(), 4);
        std::memcpy(&s.startTime, payload.data() + 4, 8);
        std::memcpy(&s.user, payload.data() + 12, 4);
        std::memcpy(&s.predicted, payload.data() + 16, 4);
        sent.push_back(s);
    });
    listen(Type::kNotificationSession);
    auto event = [&](int32_t eventType, int32_t workoutType, double time) {
        MediatorType::NotificationData data;
        data.workoutEvent.eventType = eventType;
        data.workoutEvent.workoutType = workoutType;
        data.workoutEvent.startTime = data.workoutEvent.eventTime = time;
        watch.onMotionStateMediatorNotification(MediatorType::kNotificationWorkoutEvent, data);
        pvtest::drain();
    };
    // Ending when nothing runs sends nothing.
    event(MediatorType::kEventStop, 0, 400);
    EXPECT_TRUE(sent.empty());
    event(MediatorType::kEventStart, MediatorType::kWorkoutRunning, 500);
    ASSERT_FALSE(fSessions.empty());
    EXPECT_EQ(fSessions.back().startTime, 500);
    EXPECT_EQ(fSessions.back().userType, QJMotionActivity::kTypeRunning);
    EXPECT_EQ(fSessions.back().predictedType, 0); // the previous session's prediction
    EXPECT_TRUE(sent.empty());
    clock.advance(1.0);
    // No drain is needed here: the timer's send has happened by the time advance() returns.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, 0);
    EXPECT_EQ(sent[0].user, QJMotionActivity::kTypeRunning);
    // Two separate steps of 60 s, for one periodic send each. With the first at 1 s, the sends
    // fall at 1, 61 and 121 s, three in all.
    clock.advance(60);
    clock.advance(60);
    EXPECT_EQ(sent.size(), 3u);
    // The count is taken now so that the update with workout 25 can be shown to publish nothing,
    // whatever number came before.
    const size_t sessions = fSessions.size();
    event(MediatorType::kEventUpdate, 25, 700);
    EXPECT_EQ(fSessions.size(), sessions);
    event(MediatorType::kEventUpdate, 0, 800); // ends it
    EXPECT_FALSE(watch.session().isSession());
    // The fourth record goes out with the end itself, without the 1 s delay of a start, since the
    // clock has not been moved since the last periodic send.
    ASSERT_EQ(sent.size(), 4u);
    // The cleared record carries the largest double as its start, about 1.8e308, so a bound of
    // 1e300 tells it from any time used in this test.
    EXPECT_GT(sent.back().startTime, 1e300);
    EXPECT_EQ(sent.back().user, 0);
    EXPECT_EQ(sent.back().predicted, 0);
    // 300 s would cover five more periods of 60 s, so an unchanged count shows that the end has
    // stopped the periodic send.
    clock.advance(300);
    EXPECT_EQ(sent.size(), 4u); // no more
}

TEST_F(MotionStateObserver, TheWatchRepublishesThePhonesMotionState) {
    auto& watch = make<QJMotionStateObserverWatch>();
    listen(Type::kNotificationVehicularState);
    // The phone's state is given directly as a decoded value. It must both reach the listener and
    // be kept as the watch's own current state, which the last check reads back.
    watch.onRemoteMotionState({900.5, 3, 2});
    pvtest::drain();
    ASSERT_EQ(fVehicular.size(), 1u);
    EXPECT_EQ(fVehicular[0].startTime, 900.5);
    EXPECT_EQ(fVehicular[0].activityType, 3);
    EXPECT_EQ(fVehicular[0].vehicularConfidence, 2);
    EXPECT_EQ(watch.motionStateUpdate().vehicularConfidence, 2);
}

// The companion link may hand the service no data at all: that is refused with the same line as a short
// record, not dropped without a word.
TEST_F(MotionStateObserver, TheCompanionServiceLogsAMissingUpdate) {
    {
        pvtest::TemporaryRoot root;
        // The answer "watch-companion" makes the service build the companion variant. It has to be
        // written before the caches are reset, or an earlier answer could still be in use.
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
        QJPlatformInfo::resetCachesForTesting();
        // Built by hand rather than through the class registry, which outlives the test and would start
        // the service in the vendors of later tests.
        auto service = std::make_shared<QJMotionStateObserverAdapter>();
        // Silo, vendor and validity are set by hand before beginService, which creates the
        // observer. It is called on the service's silo, as are the later calls into the service.
        service->setSilo(QJMotionStateObserverAdapter::getSilo());
        service->setVendor(fUniverse->vendor());
        service->setValid(true);
        QJMotionStateObserverAdapter::getSilo()->sync([&] { service->beginService(); });
        pvtest::drain();
        ASSERT_NE(dynamic_cast<QJMotionStateObserverCompanion*>(service->adaptee()), nullptr);
        pvtest::LogCapture log;
        struct Case {
            PVDataRef data;
            size_t lines;
        };
        const std::vector<uint8_t> good = sessionUpdate(0, 700, 4, 8);
        // A null reference and an existing but empty data object are separate cases, and each must
        // give one line. The complete record gives none, which shows that the line belongs to the
        // refusal and not to every call.
        const Case cases[] = {{nullptr, 1}, {PVData::create(nullptr, 0), 1},
                              {PVData::create(good.data(), good.size()), 0}};
        for (const Case& c : cases) {
            log.clear();
            QJMotionStateObserverAdapter::getSilo()->sync([&] { service->receiveMotionStateUpdate(c.data); });
            pvtest::drain();
            EXPECT_EQ(log.count("MotionStateObserver, Invalid data received."), c.lines);
        }
        // Shows that the good record was really taken, since the absence of a log line alone would
        // not prove that.
        QJMotionStateObserverAdapter::getSilo()->sync(
            [&] { EXPECT_EQ(service->adaptee()->session().userType, 4); });
        // The service is ended and invalidated on its own silo, and work still queued there is
        // drained before the last reference is dropped.
        QJMotionStateObserverAdapter::getSilo()->sync([&] {
            service->endService();
            service->invalidate();
        });
        pvtest::drain();
        service.reset();
        pvtest::drain();
    }
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
}

// The service object builds the variant of the device it runs on: the wrist device never gets the
// companion variant, and a new companion starts idle.
TEST_F(MotionStateObserver, TheServiceBuildsTheVariantOfItsDevice) {
    struct Case {
        bool companionDevice;
        bool expectCompanion;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        {
            // Created anew in each round, so the profile of one device is gone before the other is
            // written.
            pvtest::TemporaryRoot root;
            const auto answer = c.companionDevice ? PVBoolean::trueValue() : PVBoolean::falseValue();
            pvtest::writeDeviceProfile(
                root,
                PVDictionary::create({{"Answers", PVDictionary::create({{"watch-companion", answer}})}}));
            QJPlatformInfo::resetCachesForTesting();
            auto service = std::make_shared<QJMotionStateObserverAdapter>();
            service->setSilo(QJMotionStateObserverAdapter::getSilo());
            service->setVendor(fUniverse->vendor());
            service->setValid(true);
            QJMotionStateObserverAdapter::getSilo()->sync([&] { service->beginService(); });
            pvtest::drain();
            // The adaptee is looked at on the service's silo. Exactly one of the two casts must
            // succeed, which rules out the wrong variant as well as a missing one.
            QJMotionStateObserverAdapter::getSilo()->sync([&] {
                auto* companion = dynamic_cast<QJMotionStateObserverCompanion*>(service->adaptee());
                auto* watch = dynamic_cast<QJMotionStateObserverWatch*>(service->adaptee());
                EXPECT_EQ(companion != nullptr, c.expectCompanion) << c.companionDevice;
                EXPECT_EQ(watch != nullptr, !c.expectCompanion) << c.companionDevice;
                if (companion) {
                    for (const auto& [trigger, duration] : companion->alarmsForTesting())
                        EXPECT_EQ(trigger, 0u);
                    EXPECT_EQ(companion->vehicleTriggerCountForTesting(), 0);
                    EXPECT_FALSE(companion->session().isSession());
                }
            });
            QJMotionStateObserverAdapter::getSilo()->sync([&] {
                service->endService();
                service->invalidate();
            });
            pvtest::drain();
            service.reset();
            pvtest::drain();
        }
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
}

// The companion's tracking flag is the connection byte of the real companion notifier's notification 6:
// vehicular tracking runs while the watch is near and stops when it goes.
TEST_F(MotionStateObserver, TheCompanionTracksOnlyWhileTheCompanionNotifierSaysConnected) {
    static constexpr const char* kTestCompanionNotifier = "QJCompanionNotifierForObserverTests";
    {
        pvtest::TemporaryRoot root;
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
        QJPlatformInfo::resetCachesForTesting();
        // The real notifier, reached only through this vendor's map.
        static const bool registered =
            registerReplacementClass<QJCompanionNotifierAdapter>(kTestCompanionNotifier);
        ASSERT_TRUE(registered);
        pairWithTestKey();
        fUniverse->vendor()->setServiceReplacementMap(
            {{QJCompanionNotifier_Type::kServiceName, kTestCompanionNotifier}},
            QJServiceVendor::kMissBehaviorUnsupported);
        auto& companion = make<QJMotionStateObserverCompanion>();
        listen(Type::kNotificationVehicularState);
        pvtest::LogCapture log;
        // The workout condition and the listener are both given, so the missing connection is the
        // one thing that holds the tracking back: one STOP line and no published state.
        companion.onFitnessTrackingNotification(0); // no workout
        pvtest::drain();
        EXPECT_EQ(log.count("MotionStateObserver,VehicularTracking,STOP"), 1u) << "not connected yet";
        EXPECT_TRUE(fVehicular.empty());

        struct Step {
            bool nearby;
            bool wantTracking;
        };
        // Ends away, so that nothing after the test hears of a paired watch.
        for (const Step s : {Step{true, true}, Step{false, false}, Step{true, true}, Step{false, false}}) {
            SCOPED_TRACE(s.nearby);
            // Log and vector are emptied before each change, so every step is judged by its own
            // effect and the repeated near and away steps show that tracking can start again after
            // a stop.
            log.clear();
            fVehicular.clear();
            PVCompanionSim::setNearby(s.nearby);
            pvtest::drain();
            // Near gives one published state, no STOP line and trigger 4 in slot A. Away gives no
            // state, one STOP line and an empty slot.
            EXPECT_EQ(fVehicular.size(), s.wantTracking ? 1u : 0u);
            EXPECT_EQ(log.count("MotionStateObserver,VehicularTracking,STOP"), s.wantTracking ? 0u : 1u);
            EXPECT_EQ(companion.alarmsForTesting()[0].first, s.wantTracking ? 4u : 0u)
                << "no recent state: alarm A waits for a vehicle";
        }
        fClient.reset();
        fObserver.reset();
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        unpair();
    }
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
}

// The phone's half of the session exchange: the watch's message 18, as the paired link delivers it, reaches
// the companion variant through the real companion notifier and the observer's own service, starts the
// session, re-arms the timeout when repeated and ends it when cleared.
TEST_F(MotionStateObserver, ThePhoneTakesTheWatchsSessionsThroughTheRealCompanionNotifier) {
    static constexpr const char* kPhoneCompanionNotifier = "QJCompanionNotifierForPhoneObserverTests";
    static constexpr const char* kPhoneObserver = "QJMotionStateObserverForPhoneObserverTests";
    {
        pvtest::TemporaryRoot root;
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
        QJPlatformInfo::resetCachesForTesting();
        ASSERT_FALSE(QJPlatformInfo::isWatch());
        static const bool registered =
            registerReplacementClass<QJCompanionNotifierAdapter>(kPhoneCompanionNotifier) &&
            registerReplacementClass<QJMotionStateObserverAdapter>(kPhoneObserver);
        ASSERT_TRUE(registered);
        const PVDataRef key = pairWithTestKey();
        // Two names are redirected: the companion notifier's, which the observer asks for, and the
        // observer's own, which the client below asks for. The fixture's make() is not used, so
        // the observer exists only as a service of this vendor.
        fUniverse->vendor()->setServiceReplacementMap(
            {{QJCompanionNotifier_Type::kServiceName, kPhoneCompanionNotifier},
             {Type::kServiceName, kPhoneObserver}},
            QJServiceVendor::kMissBehaviorUnsupported);
        std::vector<QJWorkoutUpdate> sessions;
        // Reaches the observer by service name, as a real client does, and not by a reference to
        // the object. The callback writes into the local vector through the context pointer, so
        // the vector must outlive the client.
        auto client = Type::Client::create(
            [](int, const Type::Notification& n, const Type::NotificationData& d, void* context) {
                if (n == Type::kNotificationSession)
                    static_cast<std::vector<QJWorkoutUpdate>*>(context)->push_back(d.session);
            },
            &sessions, fUniverse);
        client->registerForNotification(Type::kNotificationSession);
        PVCompanionSim::setNearby(true);
        pvtest::drain();
        // Each message gets the next number, so a record with the same content as the last is
        // still a new message to the link and not a repeated one.
        uint64_t sequence = 2000;
        auto fromWatch = [&](const std::vector<uint8_t>& record) {
            deliverMotionStateMessage(record, "watch", sequence++, key);
        };
        // Gives a default update, which is no session, when nothing has arrived. A lost first
        // message then shows as a failed check instead of a read from an empty vector.
        auto last = [&] { return sessions.empty() ? QJWorkoutUpdate{} : sessions.back(); };

        fromWatch(sessionUpdate(0, 500, QJMotionActivity::kTypeRunning, 0));
        EXPECT_EQ(last().startTime, 500);
        EXPECT_EQ(last().userType, QJMotionActivity::kTypeRunning);
        const size_t started = sessions.size();
        // The two steps of 60 s total 120 s, more than the limit of 90. The session survives
        // because the repeat at 60 s moved the deadline to 150 s.
        clock.advance(60);
        fromWatch(sessionUpdate(0, 500, QJMotionActivity::kTypeRunning, 0));
        EXPECT_EQ(sessions.size(), started) << "the same session only re-arms the timeout";
        clock.advance(60);
        pvtest::drain();
        EXPECT_TRUE(last().isSession()) << "120 s after the start but 60 s after the last update";
        // The cleared form the watch sends at the end of a workout. It ends the session on
        // arrival, with no wait for the time-out.
        fromWatch(sessionUpdate(0, std::numeric_limits<double>::max(), 0, 0));
        EXPECT_FALSE(last().isSession());
        fromWatch(sessionUpdate(0, 900, QJMotionActivity::kTypeWalking, 0));
        EXPECT_TRUE(last().isSession());
        // The last update was just delivered, so one second more than the limit and no further
        // message is enough to end the session.
        clock.advance(QJMotionStateObserverCompanion::kSessionTimeout + 1);
        pvtest::drain();
        EXPECT_FALSE(last().isSession()) << "a watch gone silent for 90 s ends its session";

        // The client goes first, so that nothing is written to the vector while the link drops and
        // the services are retired.
        client.reset();
        PVCompanionSim::setNearby(false);
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        unpair();
    }
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
}
