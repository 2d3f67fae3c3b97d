// The motion-side subscriptions through a session over real sockets, against the service doubles and
// the coprocessor stand-in.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionServiceDoubles.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/PlatformInfo/Tests/QJHardwareForTests.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"

#include "Platform/MotionFramework/JXSignificantElevationSample.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_subscription_tests {

namespace {

// The manager double and the test clients are built with this one name, which is how a client
// reaches the fixture's manager. It differs from the motion alarm tests' name, so the two fixtures
// do not share a service when both are in one program.
constexpr const char* kService = "com.veltrix.test.motionsubscriptions";
// The two entitlements are granted apart to show which check refuses a request. A workout start
// with kVerbenametry alone is still answered 105, and the elevation requests answer 111 with
// neither of the two and 110 with kActivity alone.
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
constexpr const char* kVerbenametry = "com.veltrix.vantaged.verbenametry";

// A session whose registration flag can be set from outside, so that a test need not send a
// registration first. The constructors are inherited, and the fixture's makeSession passes them
// the same arguments a plain QJDaemonClient would take.
class RegisteredSession : public QJDaemonClient {
public:
    using QJDaemonClient::QJDaemonClient;
    void markRegistered() { setRegistrationReceived(true); }
};

// Runs a manager double with real sessions over sockets. The sessions work against service
// doubles, whose shared state sits behind motionServiceMutex(), and, after useCoprocessor() or
// useActivityAlarms(), against a simulated coprocessor. The interface and concentrator instances,
// the platform caches and the simulators are shared by the whole program, so TearDown has to put
// them back or the next test inherits them.
class MotionSubscriptions : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    // Captures from the fixture's construction on, and contains() and count() look at everything
    // captured so far. A test that checks for the absence of a line in one of several cases has to
    // call clear() between them.
    pvtest::LogCapture log;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;
    // Read by makeSession when a session is made, so a change affects clients that connect
    // afterwards and leaves open sessions as they are. Set it to false before making the client
    // that should count as unregistered.
    bool registered = true;

    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        QJMotionSubscriptionsRegister();
        // The reset comes before the doubles are registered because it also takes the services
        // away: a test that calls it again without registering runs as on a device that has none
        // of them.
        qjtest::resetMotionServiceState();
        qjtest::registerMotionServiceDoubles();
        // A test starts without a coprocessor and without an alarm concentrator, whatever ran
        // before it. The ones that need them install their own through the helpers further down.
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr);
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr);
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
        // The lambda keeps the fixture's pointer and not a copy of the flag, so each new
        // connection sees the value of the moment. Flipping the flag halfway through a test gives
        // an unregistered and a registered session under one manager.
        manager->makeSession = [this](QJConnectionPtr& connection, qjtest::ClientManagerDouble* m) {
            auto session = std::make_unique<RegisteredSession>(connection, m, m->mutex(), m->universe());
            if (registered)
                session->markRegistered();
            return std::unique_ptr<QJDaemonClient>(std::move(session));
        };
    }
    // The order follows who uses whom. The manager goes first, because a session that ends still
    // cancels its alarms and its simulation and needs the concentrator and the coprocessor for
    // that. Each instance pointer is cleared before its object is freed, and the concentrator,
    // built on a pointer to the coprocessor, goes before it. The simulators are reset last.
    void TearDown() override {
        manager.reset();
        QJActivityAlarmConcentrator::setInstanceForTesting(nullptr, false);
        concentrator.reset();
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr);
        coprocessor.reset();
        pvsim::Coprocessor::reset();
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // A simulated SPU watch (motion-state simulation; sideband features with `sideband`) serves the
    // sessions; commands() reads what the coprocessor received.
    std::unique_ptr<QJSPU> coprocessor;
    // The simulators and the platform caches are set up before QJSPU is constructed on them.
    // Clearing the journal comes last, so commands() and last() show what the test's requests
    // caused and nothing that construction sent. An empty journal can then be read as a
    // coprocessor that was not touched.
    void useCoprocessor(bool sideband) {
        pvsim::HID::reset();
        pvsim::Coprocessor::reset();
        QJPlatformInfo::resetCachesForTesting(sideband ? 65 : 96);
        pvsim::Coprocessor::addSPU();
        coprocessor = std::make_unique<QJSPU>(false);
        QJMotionCoprocessorInterface::setInstanceForTesting(coprocessor.get());
        pvsim::Coprocessor::clearJournal();
    }
    // Activity alarms over the simulated coprocessor's concentrator.
    std::unique_ptr<QJActivityAlarmConcentrator> concentrator;
    // The concentrator keeps working through the pointer it is given here, so the coprocessor has
    // to exist first and outlive it. Call this before the client sends its first alarm, since
    // SetUp left the concentrator instance null.
    void useActivityAlarms() {
        useCoprocessor(true);
        concentrator = std::make_unique<QJActivityAlarmConcentrator>(coprocessor.get());
        QJActivityAlarmConcentrator::setInstanceForTesting(concentrator.get());
    }
    // A coprocessor report of trigger lasting 600 s; how many alarms it fired.
    int fire(uint32_t trigger) {
        // The result relies on a fired alarm leaving the concentrator's list. With one alarm
        // primed for trigger 4 the size goes from 1 to 0 and fire(4) returns 1; a second fire(4)
        // finds 0 before and after and returns 0.
        const size_t before = concentrator->copyAlarmInfo().size();
        concentrator->alarmHandler(trigger, 600, false);
        return int(before - concentrator->copyAlarmInfo().size());
    }
    int primed() { return int(concentrator->copyAlarmInfo().size()); }
    static std::vector<std::vector<uint8_t>> commands(uint8_t id) {
        return pvsim::Coprocessor::commandsWithId(id);
    }
    // With no such command in the journal this gives an empty vector, so a comparison with
    // expected bytes fails in the normal way instead of calling back() on an empty list.
    static std::vector<uint8_t> last(uint8_t id) {
        auto all = commands(id);
        return all.empty() ? std::vector<uint8_t>{} : all.back();
    }
    // Runs f with the doubles' mutex held. The auto return type drops references, so what comes
    // back is a copy made under the lock and can be compared after it is released. f must not call
    // state() or take the mutex itself: std::mutex is not recursive.
    template <class F> auto state(F&& f) {
        std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
        return f(qjtest::motionServiceState());
    }
    // The payloads the client received under name, in order.
    static std::vector<PVDictionaryRef> receivedUnder(qjtest::TestClient& client, const std::string& name) {
        std::vector<PVDictionaryRef> out;
        // The messages are read on the client's own queue, so the loop does not run alongside a
        // delivery that is adding one. Each message of that name gives one entry whatever its
        // payload is, which lets the tests use size() as the number of messages received.
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == name)
                    out.push_back(PVCast<PVDictionary>(m->getObject()));
        });
        return out;
    }
    // A missing number is an empty optional, and that compares unequal to every double.
    // EXPECT_EQ(value(d, key), 0.0) therefore fails for an absent key and does not take it for
    // zero.
    static std::optional<double> value(const PVDictionaryRef& d, const char* key) {
        return qjtest::numberOf(d, key);
    }
};

// The session id holds the bytes 1 to 16, all different, so a check of byte 15 against 16 shows
// that the whole id arrived in order. The tests about tracked workouts pass type 23, the others
// type 5.
PVDictionary::Map workout(int32_t type) {
    uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return {{kJXWorkoutAttributes,
             PVDictionary::create({{kJXWorkoutType, PVNumber::createSInt32(type)},
                                   {kJXWorkoutLocationType, PVNumber::createSInt32(1)},
                                   {kJXWorkoutSessionId, PVData::create(uuid, sizeof uuid)}})}};
}

// The payload shared by the streaming requests: the same message name switches a stream on or off
// by this one flag. The alarm tests take the returned map and add the alarm's own keys to it.
PVDictionary::Map subscribe(bool on) {
    return {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(on)}};
}

} // namespace

// ---- workouts ----

TEST_F(MotionSubscriptions, OneWorkoutAtATimeAndEveryRequestIsAnswered) {
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    qjtest::TestClient other(kService);
    // Both clients are idle here. A start without workout attributes is a wrong parameter, 107,
    // while a stop or a timeout with nothing running is 108 even though its payload is complete.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageWorkoutStart")), 107.0);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageWorkoutStop", workout(5))), 108.0);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageSetWorkoutTimeout",
                                          qjtest::entries({{kJXWorkoutTimeout, 30}}))),
              108.0);

    // An accepted start and an accepted stop both answer 7 under kJXReturnCode. A refusal comes
    // under the error key instead, which is why the checks switch between numberIn and errorOf.
    auto started = qjtest::ask(client, "kQJConnectionMessageWorkoutStart", workout(5));
    EXPECT_EQ(qjtest::numberIn(started, kJXReturnCode), 7.0);
    // A second start from the same client, and a start from another client, are refused.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageWorkoutStart", workout(5))), 108.0);
    // Both refused starts answer the same 108, so the log is what tells a duplicate from the same
    // client apart from a start while another client's workout is active.
    EXPECT_TRUE(log.contains("Workout, Duplicate START, "));
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(other, "kQJConnectionMessageWorkoutStart", workout(5))), 108.0);
    // An ordinary refusal, not a fault of the daemon.
    EXPECT_TRUE(log.contains("Unable to start workout, another client has an active workout.",
                             pvtest::LogFilter{.type = kPVLogTypeDefault}));
    // Three starts were asked for and one reached the service, so both refusals happen before the
    // service is involved. The kept settings also show that type 5 and the last session id byte,
    // 16, came through.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.workoutSettings.size(); }), 1u);
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.workoutSettings[0].workoutType; }), 5);
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return int(s.workoutSettings[0].sessionId[15]); }),
              16);

    // A timeout is accepted now that a workout runs, with a fraction of a second allowed, and its
    // success code is 1, not the 7 of start and stop.
    EXPECT_EQ(qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageSetWorkoutTimeout",
                                           qjtest::entries({{kJXWorkoutTimeout, 30.5}})),
                               kJXReturnCode),
              1.0);
    EXPECT_EQ(
        qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageWorkoutStop", workout(5)), kJXReturnCode),
        7.0);
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.overridesEnded; }), 1);
    // The stop cleared the active workout, so a second stop is refused just like the one before
    // any start.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageWorkoutStop", workout(5))), 108.0);
    // The other client can start once the first one stopped.
    EXPECT_EQ(
        qjtest::numberIn(qjtest::ask(other, "kQJConnectionMessageWorkoutStart", workout(5)), kJXReturnCode),
        7.0);
    // Closing the connection with a workout running ends it without a stop request. The first stop
    // had brought overridesEnded to 1, and this session's end makes it 2.
    other.close();
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.overridesEnded; }), 2);
}

// Access is told apart from payload errors by the codes. The first start carries no attributes,
// which an allowed client would hear as 107, yet the answer is 105, so access is looked at first.
// The second start has a full payload and one of the two entitlements and is still refused with
// 105.
TEST_F(MotionSubscriptions, WorkoutAccessIsCheckedBeforeThePayload) {
    qjtest::TestClient unentitled(kService);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(unentitled, "kQJConnectionMessageWorkoutStart")), 105.0);
    unentitled.close();
    qjtest::grantEntitlements(root, {kVerbenametry});
    qjtest::TestClient unauthorized(kService);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(unauthorized, "kQJConnectionMessageWorkoutStart", workout(5))),
              105.0);
    // An event subscription without the authorization is answered once and subscribes nothing.
    unauthorized.send("kQJConnectionMessageWorkoutEvent", subscribe(true));
    // The refusal arrives under the stream's own message name, as an event would, with an error
    // number in place of the event. A client that listens for events has to look for the error key
    // as well.
    auto refusals = receivedUnder(unauthorized, "kQJConnectionMessageWorkoutEvent");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(value(refusals[0], kJXErrorMessage), 105.0);
}

TEST_F(MotionSubscriptions, ATrackedWorkoutHearsEventsButForwardsThemOnlyWhenSubscribed) {
    QJPlatformInfo::resetCachesForTesting(79);
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    ASSERT_EQ(
        qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageWorkoutStart", workout(23)), kJXReturnCode),
        7.0);
    // The session tracks the running workout by listening to the mediator itself. Event type 3 for
    // workout type 23 is passed on to the service, so workoutUpdates becomes {3}, while the
    // client, which never asked for events, receives nothing.
    QJMotionStateMediator_Type::NotificationData event;
    event.workoutEvent.workoutType = 23;
    event.workoutEvent.eventType = 3;
    event.workoutEvent.eventTime = 1000;
    ASSERT_TRUE(qjtest::post("QJMotionStateMediator", 2, event));
    pvtest::drain();
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.workoutUpdates; }), std::vector<int32_t>{3});
    EXPECT_TRUE(receivedUnder(client, "kQJConnectionMessageWorkoutEvent").empty());
}

// Events reach a client that asked for them, whatever its tracked workouts do, and a tracked workout
// hears its pauses and resumes, whatever the client's event subscription does.
TEST_F(MotionSubscriptions, WorkoutEventsAreHeardWhileSubscribedOrWhileATrackedWorkoutRuns) {
    QJPlatformInfo::resetCachesForTesting(68); // a watch with workouts
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    // forwarded is the number of event messages the client receives for the one event posted, and
    // updates is the list of event types the service was told about. The two come from separate
    // registrations, so every case has to check both.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, PVDictionary::Map>> requests;
        size_t forwarded;
        std::vector<int32_t> updates;
    };
    // In the first case the stop must not take the client's own subscription with it: one event
    // forwarded, none to the service. In the second the unsubscribe must not take the workout's:
    // none forwarded, {2} to the service. In the third no interest is left, so neither side hears
    // the event.
    const std::vector<Case> cases = {
        {"subscribed, then a tracked workout started and stopped",
         {{"kQJConnectionMessageWorkoutEvent", subscribe(true)},
          {"kQJConnectionMessageWorkoutStart", workout(23)},
          {"kQJConnectionMessageWorkoutStop", workout(23)}},
         1,
         {}},
        {"a tracked workout running, subscribed and unsubscribed",
         {{"kQJConnectionMessageWorkoutStart", workout(23)},
          {"kQJConnectionMessageWorkoutEvent", subscribe(true)},
          {"kQJConnectionMessageWorkoutEvent", subscribe(false)}},
         0,
         {2}},
        {"a tracked workout stopped, never subscribed",
         {{"kQJConnectionMessageWorkoutStart", workout(23)},
          {"kQJConnectionMessageWorkoutStop", workout(23)}},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorded updates add up until they are reset, so without this a case would see the
        // {2} of the one before. The reset also removes the services, and they have to be
        // registered again before the next client asks for a workout.
        qjtest::resetMotionServiceState();
        qjtest::registerMotionServiceDoubles();
        qjtest::TestClient client(kService);
        for (const auto& [name, payload] : c.requests) {
            // A start or stop is answered, so it can be asked and its code checked. An accepted
            // event subscription has no answer, and waiting for one would get nothing.
            if (std::string(name) == "kQJConnectionMessageWorkoutEvent")
                client.send(name, payload);
            else
                EXPECT_EQ(qjtest::numberIn(qjtest::ask(client, name, payload), kJXReturnCode), 7.0);
        }
        QJMotionStateMediator_Type::NotificationData event;
        event.workoutEvent.workoutType = 23;
        event.workoutEvent.eventType = 2;
        event.workoutEvent.eventTime = 1000;
        ASSERT_TRUE(qjtest::post("QJMotionStateMediator", 2, event));
        pvtest::drain();
        EXPECT_EQ(receivedUnder(client, "kQJConnectionMessageWorkoutEvent").size(), c.forwarded);
        EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.workoutUpdates; }), c.updates);
        // The second case ends with its workout still running. Closing the client ends that
        // workout, so the start of the next case is not refused as a second one.
        client.close();
    }
}

// Each field of the posted event has a value of its own, so a mix-up between them would show:
// workout type 5, location 2, event type 4, and three different times. The attributes come back in
// a dictionary nested in the event, and its date and code sit beside it.
TEST_F(MotionSubscriptions, AWorkoutEventCarriesItsTypeDatesAndSession) {
    QJPlatformInfo::resetCachesForTesting(68); // a watch with workouts
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWorkoutEvent", subscribe(true));
    QJMotionStateMediator_Type::NotificationData event;
    // The id runs from 0xa0 to 0xaf. The byte checked at the end is index 15, 0xa0 + 15 = 0xaf,
    // which holds if all 16 bytes were copied without a shift.
    for (uint8_t i = 0; i < 16; ++i)
        event.workoutEvent.sessionId[i] = uint8_t(0xa0 + i);
    event.workoutEvent.workoutType = 5;
    event.workoutEvent.locationType = 2;
    event.workoutEvent.startTime = 500;
    // An end time of the largest double is replaced by a fixed far date on its way to the client,
    // so a reader of the end date gets a date it can represent and not the raw limit value.
    event.workoutEvent.endTime = std::numeric_limits<double>::max();
    event.workoutEvent.eventType = 4;
    event.workoutEvent.eventTime = 1000;
    ASSERT_TRUE(qjtest::post("QJMotionStateMediator", 2, event));
    pvtest::drain();
    auto events = receivedUnder(client, "kQJConnectionMessageWorkoutEvent");
    ASSERT_EQ(events.size(), 1u);
    // In an event, kJXReturnCode carries the event type, 4 here. It is the same key that holds the
    // success code in the answers to start, stop and timeout, so its meaning depends on the
    // message name.
    EXPECT_EQ(value(events[0], kJXReturnCode), 4.0);
    auto date = PVCast<PVDate>(events[0]->valueForKey(kJXWorkoutEventDate));
    ASSERT_TRUE(date);
    // The workout times are absolute times already and pass through unchanged: 1000, and below it
    // 500, go in and come out. The on-body notifications differ, since theirs are on the machine
    // clock and have to be converted.
    EXPECT_EQ(date->absoluteTime(), 1000.0);
    auto attributes = PVCast<PVDictionary>(events[0]->valueForKey(kJXWorkoutAttributes));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(value(attributes, kJXWorkoutType), 5.0);
    EXPECT_EQ(value(attributes, kJXWorkoutLocationType), 2.0);
    auto start = PVCast<PVDate>(attributes->valueForKey(kJXWorkoutStartDate));
    auto end = PVCast<PVDate>(attributes->valueForKey(kJXWorkoutEndDate));
    ASSERT_TRUE(start && end);
    EXPECT_EQ(start->absoluteTime(), 500.0);
    EXPECT_EQ(end->absoluteTime(), 63113904000.0); // the distant future
    auto session = PVCast<PVData>(attributes->valueForKey(kJXWorkoutSessionId));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->length(), 16u);
    EXPECT_EQ(session->bytes()[15], 0xaf);
    EXPECT_TRUE(log.contains("\"sessionID\""));
}

// Without the calorimetry service an entitled client hears 104, before its motion authorization is
// looked at.
TEST_F(MotionSubscriptions, WithoutTheCalorimetryServiceAnEntitledClientHears104) {
    qjtest::resetMotionServiceState(); // no service doubles: the vendor has none of the services
    // Leaving out kActivity is what proves the order. If the authorization were looked at first,
    // this client would hear 105, as it does when the service is there.
    qjtest::grantEntitlements(root, {kVerbenametry});
    qjtest::TestClient client(kService);
    for (const char* name :
         {"kQJConnectionMessageWorkoutStart", "kQJConnectionMessageWorkoutStop",
          "kQJConnectionMessageSetWorkoutTimeout", "kQJConnectionMessageExerciseMinuteQuery"}) {
        SCOPED_TRACE(name);
        // The workout payload goes to all four requests, also to the minute query, for which it
        // has no record id. That query would answer 107 with the service present, so 104 shows
        // that the service is looked for before the payload is read.
        EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, name, workout(5))), 104.0);
    }
    client.send("kQJConnectionMessageExerciseMinuteUpdate", subscribe(true));
    auto refused = receivedUnder(client, "kQJConnectionMessageExerciseMinuteUpdate");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(value(refused[0], kJXErrorMessage), 104.0);
}

// ---- motion state ----

TEST_F(MotionSubscriptions, MotionStateSimIsServedToTheEntitledClientAndRefusedOtherwise) {
    useCoprocessor(false);
    qjtest::TestClient unentitled(kService);
    unentitled.send(
        "kQJConnectionMessageMotionStateSim",
        {{kJXMotionStateSim, PVBoolean::create(true)}, {kJXMotionStateSimState, PVNumber::createSInt32(5)}});
    auto refused = receivedUnder(unentitled, "kQJConnectionMessageMotionStateSim");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(value(refused[0], kJXErrorMessage), 105.0);
    // The refusal is decided before anything goes to the coprocessor, so its journal holds no
    // simulation command.
    EXPECT_TRUE(commands(0x13).empty());
    unentitled.close();

    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    qjtest::TestClient second(kService);
    // Sends one request and returns the result of the newest answer. The client keeps all its
    // messages, so an earlier answer would be found first if this did not take the last one.
    auto simulate = [](qjtest::TestClient& c, bool on, int32_t s) {
        c.send("kQJConnectionMessageMotionStateSim", {{kJXMotionStateSim, PVBoolean::create(on)},
                                                      {kJXMotionStateSimState, PVNumber::createSInt32(s)}});
        return value(receivedUnder(c, "kQJConnectionMessageMotionStateSim").back(), kJXMotionStateSimResult);
    };
    EXPECT_EQ(simulate(client, true, 5), 0.0);
    // The command has the switch in its second byte and the simulated state in its third. State 5
    // switched on gives {0x13, 1, 5, 0, 0, 0}; ending the simulation sends zeros after the id.
    EXPECT_EQ(last(0x13), (std::vector<uint8_t>{0x13, 1, 5, 0, 0, 0}));
    EXPECT_EQ(simulate(client, true, 2), 0.0); // the same handle
    EXPECT_EQ(last(0x13), (std::vector<uint8_t>{0x13, 1, 2, 0, 0, 0}));
    EXPECT_EQ(simulate(second, true, 4), 1.0); // held elsewhere
    // Switching off is answered with 0 even by a client that holds no simulation, so 1 means that
    // the simulation is held elsewhere and not merely that the request had no effect.
    EXPECT_EQ(simulate(second, false, 0), 0.0);
    client.close(); // the session's end ends the simulation
    EXPECT_EQ(last(0x13), (std::vector<uint8_t>{0x13, 0, 0, 0, 0, 0}));
    // The first client's end sent the off command and also gave up the hold, so the request that
    // was answered 1 before is now accepted.
    EXPECT_EQ(simulate(second, true, 4), 0.0);
    // The answer needs no subscription of the client's, and leaves none behind.
    manager->onSilo(
        [&] { EXPECT_FALSE(manager->sessions.back()->isSubscribed("kQJConnectionMessageMotionStateSim")); });
    // The instance is taken away while the second client's session is open, and its next request
    // already answers 2, so the interface is looked up for the request and not remembered by the
    // session. The QJSPU object itself lives on until TearDown.
    QJMotionCoprocessorInterface::setInstanceForTesting(nullptr); // a device without a coprocessor
    EXPECT_EQ(simulate(second, true, 1), 2.0);
}

// Entitlement alone is not enough. The first session has it but is not registered and hears 105,
// the same code as a client without the entitlement, so the code does not say which of the two is
// missing.
TEST_F(MotionSubscriptions, MotionStateReachesARegisteredAuthorizedSubscriberOnly) {
    registered = false;
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient early(kService);
    early.send("kQJConnectionMessageMotionState", subscribe(true));
    ASSERT_EQ(receivedUnder(early, "kQJConnectionMessageMotionState").size(), 1u);
    EXPECT_EQ(value(receivedUnder(early, "kQJConnectionMessageMotionState")[0], kJXErrorMessage), 105.0);
    early.close();

    registered = true;
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageMotionState", subscribe(true));
    // Both requests are logged, the refused one too, which makes 2 at this point. The unsubscribe
    // further down comes after the count was taken.
    EXPECT_EQ(log.count("Received MotionState request,client,", {.category = "Activity"}), 2u);
    QJMotionActivity activity;
    activity.type = QJMotionActivity::kTypeWalking;
    ASSERT_TRUE(qjtest::post("QJMotionState", 1, activity));
    pvtest::drain();
    auto states = receivedUnder(client, "kQJConnectionMessageMotionState");
    ASSERT_EQ(states.size(), 1u);
    auto data = PVCast<PVDictionary>(states[0]->valueForKey(kJXActivityData));
    EXPECT_EQ(value(data, "type"), double(QJMotionActivity::kTypeWalking));
    client.send("kQJConnectionMessageMotionState", subscribe(false));
    // The stream is off, so this second notification must not arrive: the count of messages stays
    // at the 1 from before.
    qjtest::post("QJMotionState", 1, activity);
    pvtest::drain();
    EXPECT_EQ(receivedUnder(client, "kQJConnectionMessageMotionState").size(), 1u);
}

// ---- odometer and on-body ----

TEST_F(MotionSubscriptions, TheOdometerStreamNeedsTheActivityEntitlement) {
    qjtest::TestClient unentitled(kService);
    unentitled.send("kQJConnectionMessageStartOdometerUpdate", subscribe(true));
    // The entry carries a distance and a speed with fractions, so the values checked later can
    // only match if they were passed on as doubles without rounding.
    QJOdometerNotifier_Type::NotificationData entry;
    entry.odometer.startTime = 100;
    entry.odometer.distance = 1234.5;
    entry.odometer.gpsSpeed = 4.5;
    qjtest::post("QJOdometerNotifier", 4, entry);
    pvtest::drain();
    auto refused = receivedUnder(unentitled, "kQJConnectionMessageStartOdometerUpdate");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(value(refused[0], kJXErrorMessage), 105.0);
    unentitled.close();

    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageStartOdometerUpdate", subscribe(true));
    qjtest::post("QJOdometerNotifier", 2, entry); // cycling: not forwarded
    qjtest::post("QJOdometerNotifier", 4, entry);
    pvtest::drain();
    auto updates = receivedUnder(client, "kQJConnectionMessageStartOdometerUpdate");
    ASSERT_EQ(updates.size(), 1u);
    auto data = PVCast<PVDictionary>(updates[0]->valueForKey(kJXOdometerDataObject));
    EXPECT_EQ(value(data, "distance"), 1234.5);
    EXPECT_EQ(value(data, "currentSpeed"), 4.5);
    // A live entry has one time. Its startTime of 100 goes out as endDate, as the logged object
    // shows further down, and neither a start date nor an average speed is put into the payload.
    EXPECT_FALSE(data->valueForKey("startDate"));
    EXPECT_FALSE(data->valueForKey("averageSpeed"));
    // The update's line shows the object sent, the client and the subscription.
    PVLogSetShowPrivate(true);
    // The update is posted again because the earlier one was logged while private values were
    // hidden. The object's text can be found only in a line written after the switch.
    qjtest::post("QJOdometerNotifier", 4, entry);
    pvtest::drain();
    // The setting belongs to the logging as a whole and not to this capture, so it is switched
    // back before the check: it stays out of later tests however the check ends.
    PVLogSetShowPrivate(false);
    EXPECT_TRUE(log.contains("JXOdometerData distance 1234.500000, endDate 100.000000, currentSpeed 4.500000, "));
}

TEST_F(MotionSubscriptions, OnBodyResultsFollowTheOverrideSetting) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.on_body_detection"});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageOnBodyDetection", subscribe(true));
    client.send("kQJConnectionMessageOnBodyDetection", subscribe(true)); // no second registration
    // The values are the result, the confidence and the time. With no override set, 2 and 0 have
    // to reach the client unchanged, and they arrive once although the client subscribed twice.
    QJOnBodyNotifier_Type::NotificationData data{2, 0, 500};
    qjtest::post("QJOnBodyNotifier", 0, data);
    pvtest::drain();
    auto results = receivedUnder(client, "kQJConnectionMessageOnBodyDetection");
    ASSERT_EQ(results.size(), 1u);
    auto status = PVCast<PVDictionary>(results[0]->valueForKey(kJXOnBodyStatusData));
    EXPECT_EQ(value(status, "onBodyResult"), 2.0);
    EXPECT_EQ(value(status, "confidence"), 0.0);
}

TEST_F(MotionSubscriptions, TheOverrideSettingForcesTheResultAndConfidence) {
    // The notification below carries result 0 and confidence 0. With the setting at 1 the client
    // gets 1 for both, so the setting decides the result and raises the confidence with it.
    QJDaemonSettings::instance()->set("OnBodyStatusOverride", PVTypeRef(PVNumber::createSInt32(1)));
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.on_body_detection"});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageOnBodyDetection", subscribe(true));
    QJOnBodyNotifier_Type::NotificationData data{0, 0, 600};
    qjtest::post("QJOnBodyNotifier", 0, data);
    pvtest::drain();
    // The setting is removed before the first assertion because a failed ASSERT returns from the
    // test at once. Left in place, it would force the results of every later on-body test in the
    // same run.
    QJDaemonSettings::instance()->remove("OnBodyStatusOverride");
    auto results = receivedUnder(client, "kQJConnectionMessageOnBodyDetection");
    ASSERT_EQ(results.size(), 1u);
    auto status = PVCast<PVDictionary>(results[0]->valueForKey(kJXOnBodyStatusData));
    EXPECT_EQ(value(status, "onBodyResult"), 1.0);
    EXPECT_EQ(value(status, "confidence"), 1.0);
    // The notification's own time (on the machine clock) as a date.
    auto when = status ? PVCast<PVDate>(status->valueForKey("timestamp")) : nullptr;
    ASSERT_NE(when, nullptr);
    // A machine time becomes a date by adding the current distance between the two clocks: 600 +
    // (absolute now - machine now). The session and this check read the clocks at slightly
    // different moments, which is what the tolerance of one second is for.
    EXPECT_NEAR(when->absoluteTime(), 600.0 + PVAbsoluteTimeGetCurrent() - QJCommonGetMachAbsoluteTimeSeconds(),
                1.0);
}

// The coprocessor stamps an on-body record with its arrival on the machine clock; the client's status
// dates it on absolute time.
TEST_F(MotionSubscriptions, AnOnBodyStatusIsDatedOnAbsoluteTime) {
    // The virtual clock is in place before the coprocessor is made, so the arrival stamp and the
    // dates come from the same controlled time. Nothing drifts between two readings, and the
    // tolerance can be 0.01 where the test on the real clock needs 1.
    pvtest::VirtualClockScope clock;
    useCoprocessor(false);
    clock.advance(50);
    pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::onBody(1, 1));
    pvtest::drain();
    const double arrival = coprocessor->lastArrivalTime();
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.on_body_detection"});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageOnBodyDetection", subscribe(true));
    // Two seconds pass between the arrival and the delivery to tell them apart. The status has to
    // be dated absoluteTime() - 2, the moment of arrival; a date taken at delivery would be 2 too
    // late and fail.
    clock.advance(2);
    qjtest::post("QJOnBodyNotifier", 0, QJOnBodyNotifier_Type::NotificationData{1, 1, arrival});
    pvtest::drain();
    auto results = receivedUnder(client, "kQJConnectionMessageOnBodyDetection");
    ASSERT_EQ(results.size(), 1u);
    auto status = PVCast<PVDictionary>(results[0]->valueForKey(kJXOnBodyStatusData));
    auto when = status ? PVCast<PVDate>(status->valueForKey("timestamp")) : nullptr;
    ASSERT_NE(when, nullptr);
    EXPECT_NEAR(when->absoluteTime(), clock.absoluteTime() - 2, 0.01);
}

TEST_F(MotionSubscriptions, AnUnentitledClientNeitherHearsOnBodyNorFeedsTheDetector) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageOnBodyDetection", subscribe(true));
    client.send("kQJConnectionMessageOnBodyDetectionParams", {{"theta", PVNumber::createSInt32(1)}});
    qjtest::post("QJOnBodyNotifier", 0, QJOnBodyNotifier_Type::NotificationData{1, 1, 700});
    pvtest::drain();
    // This refusal is silent. Where the motion state and the odometer answer an unentitled client
    // with 105, on-body detection sends nothing, so the log line and the missing subscription are
    // the signs that the request was turned down.
    EXPECT_TRUE(receivedUnder(client, "kQJConnectionMessageOnBodyDetection").empty());
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.feedParams; }), 0);
    EXPECT_TRUE(log.contains("does not have appropriate entitlement to access on body detection SPI"));
    manager->onSilo(
        [&] { EXPECT_FALSE(manager->sessions.back()->isSubscribed("kQJConnectionMessageOnBodyDetection")); });
    client.close();

    // Entitled: a payload reaches the detector as it is; none is a fault line and nothing more.
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.on_body_detection"});
    qjtest::TestClient entitled(kService);
    entitled.send("kQJConnectionMessageOnBodyDetectionParams", {{"theta", PVNumber::createSInt32(1)}});
    pvtest::drain();
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.feedParams; }), 1);
    entitled.send("kQJConnectionMessageOnBodyDetectionParams");
    pvtest::drain();
    // The count stays at 1: a request without a payload is dropped before it gets to the detector
    // and does not reach it as an empty set of parameters.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.feedParams; }), 1);
    EXPECT_TRUE(log.contains("Wrong parameters were passed!"));
    // Parameters are a one-way message. Neither the accepted request nor the one that left the
    // fault line is answered, so a client cannot tell them apart.
    EXPECT_TRUE(entitled.received.empty());
}

TEST_F(MotionSubscriptions, GpsAvailabilityIsForwardedAndIgnoredWithoutTheCalorimetryService) {
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageOdometerGpsAvailability", subscribe(true));
    QJVerbenametryNotifier_Type::NotificationData data;
    for (bool available : {true, false}) {
        data.gpsAvailable = available;
        qjtest::post("QJVerbenametryNotifier", 1, data);
    }
    // The record still holds gpsAvailable false from the loop. If the stream looked at the data
    // and not at the notification number, this post would show up as a third change.
    qjtest::post("QJVerbenametryNotifier", 0, data); // a calorie record: not this stream's
    pvtest::drain();
    auto changes = receivedUnder(client, "kQJConnectionMessageOdometerGpsAvailability");
    ASSERT_EQ(changes.size(), 2u);
    // The flag comes back as an optional so that a missing or differently typed value is not
    // mistaken for false: an empty optional is unequal to both true and false.
    auto flag = [](const PVDictionaryRef& d) {
        auto b = d ? PVCast<PVBoolean>(d->valueForKey(kJXOdometerGpsAvailability)) : nullptr;
        return b ? std::optional<bool>(b->value()) : std::nullopt;
    };
    EXPECT_EQ(flag(changes[0]), true);
    EXPECT_EQ(flag(changes[1]), false);
    client.close();

    qjtest::resetMotionServiceState(); // a device without the calorimetry service
    qjtest::TestClient later(kService);
    later.send("kQJConnectionMessageOdometerGpsAvailability", subscribe(true));
    pvtest::drain();
    // Without the service this stream is ignored and not refused: no message of whatever name
    // comes back. The workout and exercise minute requests answer 104 in the same situation.
    EXPECT_TRUE(later.received.empty());
    manager->onSilo([&] {
        EXPECT_FALSE(manager->sessions.back()->isSubscribed("kQJConnectionMessageOdometerGpsAvailability"));
    });
}

TEST_F(MotionSubscriptions, TheSimulatedStateIsReadAsAnUnsignedNumber) {
    useCoprocessor(false);
    qjtest::grantEntitlements(root, {kActivity});
    struct Case {
        PVTypeRef state; // null: the key is missing
        uint8_t simulated;
        bool faultLine;
    };
    // Whatever can be read as a number is taken as the state, so true counts as 1. A missing key
    // is not a refusal either: the simulation starts with state 0 and is answered with 0, and the
    // fault line is the one sign of it.
    const Case cases[] = {
        {nullptr, 0, true},
        {PVNumber::createSInt32(3), 3, false},
        {PVNumber::createDouble(2.5), 2, false}, // a number, cut to its whole part
        {PVBoolean::create(true), 1, false},
    };
    for (const auto& c : cases) {
        // The first case leaves the fault line, and contains() would still find it for the others,
        // which expect none. Clearing the capture ties the check to one case.
        log.clear();
        qjtest::TestClient client(kService);
        PVDictionary::Map payload{{kJXMotionStateSim, PVBoolean::create(true)}};
        // The key is left out entirely for the first case. Adding it with a null value would be a
        // different payload from the one the case describes.
        if (c.state)
            payload.emplace(kJXMotionStateSimState, c.state);
        client.send("kQJConnectionMessageMotionStateSim", payload);
        auto answers = receivedUnder(client, "kQJConnectionMessageMotionStateSim");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(value(answers[0], kJXMotionStateSimResult), 0.0);
        EXPECT_EQ(last(0x13), (std::vector<uint8_t>{0x13, 1, c.simulated, 0, 0, 0})) << int(c.simulated);
        EXPECT_EQ(log.contains("Invalid message recieved from framework."), c.faultLine) << int(c.simulated);
        client.close(); // ends the simulation for the next case
    }
}

// ---- exercise minutes ----

TEST_F(MotionSubscriptions, ExerciseMinutesAreRefusedOnceAndQueriedFromARecord) {
    qjtest::TestClient unentitled(kService);
    unentitled.send("kQJConnectionMessageExerciseMinuteUpdate", subscribe(true));
    auto refused = receivedUnder(unentitled, "kQJConnectionMessageExerciseMinuteUpdate");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(value(refused[0], kJXErrorMessage), 105.0);
    unentitled.close();

    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    // The client is allowed now, so the same kind of request gets as far as its payload and fails
    // on the missing record id with 107.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageExerciseMinuteQuery")), 107.0);
    state([](qjtest::MotionServiceState& s) {
        s.exerciseMinuteAnswer = PVDictionary::create(
            {{"Code", PVNumber::createSInt32(100)},
             {"Records",
              PVArray::create({PVDictionary::create(
                  {{"recordId", PVNumber::createSInt32(8)}, {"startTime", PVNumber::createDouble(60)}})})}});
        return 0;
    });
    // The service double answers with a code and a list under its own keys. The session passes the
    // asked id 7 on, which the recorded queries confirm, and hands the records to the client under
    // kJXExerciseMinuteDataArray.
    auto answer = qjtest::ask(client, "kQJConnectionMessageExerciseMinuteQuery",
                              qjtest::entries({{kJXExerciseMinuteRecordId, 7}}));
    auto records = PVCast<PVArray>(qjtest::payloadOf(answer)->valueForKey(kJXExerciseMinuteDataArray));
    ASSERT_TRUE(records);
    EXPECT_EQ(records->count(), 1u);
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.exerciseMinuteQueries; }),
              std::vector<int32_t>{7});

    client.send("kQJConnectionMessageExerciseMinuteUpdate", subscribe(true));
    QJVerbenametryNotifier_Type::NotificationData live;
    live.exerciseMinute = {9, 120, false, ""};
    qjtest::post("QJVerbenametryNotifier", 4, live); // no source id: not delivered
    live.exerciseMinute = {10, 180, true, "12345678-1234-1234-1234-123456789abc"};
    qjtest::post("QJVerbenametryNotifier", 4, live);
    pvtest::drain();
    auto updates = receivedUnder(client, "kQJConnectionMessageExerciseMinuteUpdate");
    // Two records were posted and one came through. The one without a source left the logged error
    // in place of a message, so the client is not told that a record was dropped.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(log.contains("ExerciseMinute, error in update"));
}

// A stored record's source goes to the client only as a UUID, as a live record's does.
TEST_F(MotionSubscriptions, AnsweredExerciseMinutesCarryOnlyUuidSources) {
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    // The flag tells whether the source is expected to reach the client. The one in UUID form is
    // kept and the plain text is not.
    const std::vector<std::pair<std::string, bool>> sources = {
        {"12345678-1234-1234-1234-123456789abc", true}, {"", false}, {"not a uuid", false}};
    state([&](qjtest::MotionServiceState& s) {
        std::vector<PVTypeRef> records;
        for (const auto& [source, kept] : sources)
            records.push_back(PVDictionary::create({{"recordId", PVNumber::createSInt32(8)},
                                                    {"startTime", PVNumber::createDouble(60)},
                                                    {"sourceId", PVString::create(source)}}));
        s.exerciseMinuteAnswer = PVDictionary::create(
            {{"Code", PVNumber::createSInt32(100)}, {"Records", PVArray::create(std::move(records))}});
        return 0;
    });
    auto answer = qjtest::ask(client, "kQJConnectionMessageExerciseMinuteQuery",
                              qjtest::entries({{kJXExerciseMinuteRecordId, 7}}));
    auto records = PVCast<PVArray>(qjtest::payloadOf(answer)->valueForKey(kJXExerciseMinuteDataArray));
    ASSERT_TRUE(records);
    // All the records stay in the answer, in the order of the sources: a source that is not passed
    // on costs the record its sourceId entry and not its place. The loop below relies on that when
    // it pairs records and sources by index.
    ASSERT_EQ(records->count(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].first);
        auto record = PVCast<PVDictionary>(records->valueAt(i));
        ASSERT_TRUE(record);
        auto source = PVCast<PVString>(record->valueForKey("sourceId"));
        EXPECT_EQ(source != nullptr, sources[i].second);
    }
}

// On an internal build each delivered or answered record is logged with the client, and a live record
// is handled inside its own activity while debug logging is on.
TEST_F(MotionSubscriptions, ExerciseMinutesAreLoggedOnInternalBuilds) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create({{"Answers", PVDictionary::create({{"InternalBuild", PVBoolean::create(true)}})}}));
    // The build kind comes from the profile written just before. The caches are emptied
    // afterwards, so the next look reads the new profile and not an answer remembered from
    // earlier.
    QJPlatformInfo::resetCachesForTesting();
    // A second capture that takes debug lines as well. The activity around a live record is made
    // while debug logging is on, so the count of entered activities below depends on this capture
    // being alive.
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    const bool showedPrivate = PVLogShowPrivate();
    PVLogSetShowPrivate(true);
    // Puts the setting back from a destructor, so that it is restored on every way out, including
    // an ASSERT that fails and returns early. It restores the value found and does not assume that
    // private values were hidden.
    struct Restore {
        bool show;
        ~Restore() { PVLogSetShowPrivate(show); }
    } restore{showedPrivate};
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    state([](qjtest::MotionServiceState& s) {
        s.exerciseMinuteAnswer = PVDictionary::create(
            {{"Code", PVNumber::createSInt32(100)},
             {"Records", PVArray::create({PVDictionary::create({{"recordId", PVNumber::createSInt32(8)},
                                                                {"startTime", PVNumber::createDouble(60)}})})}});
        return 0;
    });
    qjtest::ask(client, "kQJConnectionMessageExerciseMinuteQuery", qjtest::entries({{kJXExerciseMinuteRecordId, 7}}));
    client.send("kQJConnectionMessageExerciseMinuteUpdate", subscribe(true));
    pvtest::drain();
    // The counter is shared and may already have moved, so the check compares before and after and
    // expects no fixed number. The drain before it lets the query and the subscription finish,
    // which keeps their activities out of the difference.
    const auto entered = PVTraceActivity::enteredCount();
    QJVerbenametryNotifier_Type::NotificationData live;
    live.exerciseMinute = {10, 180, true, "12345678-1234-1234-1234-123456789abc"};
    qjtest::post("QJVerbenametryNotifier", 4, live);
    pvtest::drain();
    ASSERT_EQ(receivedUnder(client, "kQJConnectionMessageExerciseMinuteUpdate").size(), 1u);
    EXPECT_GT(PVTraceActivity::enteredCount(), entered);
    // The first text belongs to the queried record, which has no source, and the second to the
    // live one. contains() looks for a part of a line, so "startDate 60" also matches a time
    // printed with decimals.
    for (const char* text : {"JXExerciseMinuteData recordId 8, startDate 60", "JXExerciseMinuteData recordId 10, "
                                                                              "startDate 180.000000, sourceId "
                                                                              "12345678-1234-1234-1234-123456789abc"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(debug.contains(text));
    }
}

// ---- activity alarms ----

TEST_F(MotionSubscriptions, AnAlarmFiresOnceAndIsForgotten) {
    useActivityAlarms();
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    // Primes or cancels, depending on the subscribe flag: both go under the same message name and
    // are told apart by the id. The duration of 600 matches what fire() reports, so a primed alarm
    // is due at the first report of its trigger.
    auto prime = [&](int32_t id, int32_t trigger, bool on) {
        PVDictionary::Map payload = subscribe(on);
        payload.emplace("kJXActivityAlarmId", PVNumber::createSInt32(id));
        payload.emplace("kJXActivityAlarmTrigger", PVNumber::createSInt32(trigger));
        payload.emplace("kJXActivityAlarmDuration", PVNumber::createDouble(600));
        client.send("kQJConnectionMessageActivityAlarmStart", std::move(payload));
    };
    auto subscribed = [&] {
        // The session is looked at inside onSilo, where the manager works on its sessions, and the
        // answer is carried out through a local. Reading it directly from the test's thread could
        // run into a request that is being handled.
        bool on = false;
        manager->onSilo(
            [&] { on = manager->onlySession()->isSubscribed("kQJConnectionMessageActivityAlarmStart"); });
        return on;
    };
    // Two alarms share one subscription, which has to last as long as one of them is primed. The
    // list goes from 2 to 1 with the cancel of id 1 and to 0 when id 2 fires, and that is when the
    // session stops being subscribed, without a request from the client.
    prime(1, 3, true);
    prime(2, 4, true);
    EXPECT_TRUE(subscribed());
    prime(1, 3, false);
    EXPECT_TRUE(subscribed()); // id 2 is still primed
    EXPECT_EQ(fire(3), 0);     // the cancelled one never fires
    EXPECT_EQ(fire(4), 1);
    pvtest::drain();
    EXPECT_EQ(fire(4), 0);
    pvtest::drain();
    auto fired = receivedUnder(client, "kQJConnectionMessageActivityAlarmStart");
    ASSERT_EQ(fired.size(), 1u);
    // The message names the alarm by the id the client chose and repeats its trigger and duration,
    // which is how a client with several alarms knows which one fired.
    EXPECT_EQ(value(fired[0], "kJXActivityAlarmId"), 2.0);
    EXPECT_EQ(value(fired[0], "kJXActivityAlarmTrigger"), 4.0);
    EXPECT_EQ(value(fired[0], "kJXActivityAlarmDuration"), 600.0);
    EXPECT_FALSE(subscribed());
    prime(2, 4, false); // a later cancel of the fired id does nothing
    // A prime without its duration changes nothing; the session's end leaves no alarm primed.
    client.send("kQJConnectionMessageActivityAlarmStart",
                {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)},
                 {"kJXActivityAlarmId", PVNumber::createSInt32(5)},
                 {"kJXActivityAlarmTrigger", PVNumber::createSInt32(1)}});
    EXPECT_FALSE(subscribed());
    prime(6, 1, true);
    // The alarm is primed in the concentrator, which outlives the session. Closing the client has
    // to take it out again, or it would stay there with nobody to deliver it to.
    EXPECT_EQ(primed(), 1);
    client.close();
    EXPECT_EQ(primed(), 0);
}

TEST_F(MotionSubscriptions, AlarmsNeedRegistrationButAvailabilityIsAnsweredBefore) {
    useActivityAlarms();
    // Set before the client connects, since the session takes the flag when it is made. The client
    // is entitled, so what is refused below is refused for the missing registration.
    registered = false;
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    EXPECT_EQ(
        qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageActivityAlarmAvailable"), kJXAvailable),
        1.0);
    PVDictionary::Map payload = subscribe(true);
    payload.emplace("kJXActivityAlarmId", PVNumber::createSInt32(1));
    payload.emplace("kJXActivityAlarmTrigger", PVNumber::createSInt32(3));
    payload.emplace("kJXActivityAlarmDuration", PVNumber::createDouble(60));
    client.send("kQJConnectionMessageActivityAlarmStart", payload);
    // Nothing reached the concentrator, and the client is told so with 105 under the name of the
    // start request. The availability question was answered 1 in the same state, so a client may
    // ask it before it registers.
    EXPECT_EQ(primed(), 0);
    auto refused = receivedUnder(client, "kQJConnectionMessageActivityAlarmStart");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(value(refused[0], kJXErrorMessage), 105.0);
}

// A duration that is not a number orders with no other alarm: primed, it would shut every later alarm
// of its trigger out of the coprocessor's set, another client's too. It primes nothing.
TEST_F(MotionSubscriptions, AnAlarmWithoutANumberForItsDurationPrimesNothing) {
    useActivityAlarms();
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient careless(kService);
    qjtest::TestClient other(kService);
    // Every alarm gets the same trigger, 4, so that the two clients' alarms would meet in one set
    // if both were primed. That is the situation in which a duration without an order could do
    // harm.
    auto prime = [&](qjtest::TestClient& client, int32_t id, double duration) {
        PVDictionary::Map payload = subscribe(true);
        payload.emplace("kJXActivityAlarmId", PVNumber::createSInt32(id));
        payload.emplace("kJXActivityAlarmTrigger", PVNumber::createSInt32(4));
        payload.emplace("kJXActivityAlarmDuration", PVNumber::createDouble(duration));
        client.send("kQJConnectionMessageActivityAlarmStart", std::move(payload));
    };
    prime(careless, 1, std::numeric_limits<double>::quiet_NaN());
    pvtest::drain();
    EXPECT_EQ(primed(), 0);
    prime(other, 2, 60);
    pvtest::drain();
    EXPECT_EQ(primed(), 1);
    // One alarm fires, and it is the other client's, id 2: the bad request of the first client
    // left no trace that could hold it back.
    EXPECT_EQ(fire(4), 1);
    pvtest::drain();
    auto fired = receivedUnder(other, "kQJConnectionMessageActivityAlarmStart");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(value(fired[0], "kJXActivityAlarmId"), 2.0);
    // The request that primed nothing is not answered with an error either, so the client that
    // sent it hears nothing under the alarm's name.
    EXPECT_TRUE(receivedUnder(careless, "kQJConnectionMessageActivityAlarmStart").empty());
}

// ---- sideband ----

TEST_F(MotionSubscriptions, TheSidebandOverrideIsSingleAndBounded) {
    useCoprocessor(true);
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    qjtest::TestClient second(kService);
    // Sends an override and returns the newest result. In these tests 0 means done, 1 that another
    // client holds it, 2 that the interface has no sideband features, and 4 that the state is out
    // of range.
    auto override = [](qjtest::TestClient& c, bool on, int64_t s) {
        c.send("kQJConnectionMessageSidebandOverride", {{kJXOverrideSidebandOverride, PVBoolean::create(on)},
                                                        {kJXStateSidebandState, PVNumber::createSInt64(s)}});
        return value(receivedUnder(c, "kQJConnectionMessageSidebandOverride").back(), kJXOverrideResult);
    };
    EXPECT_EQ(override(client, true, 5), 4.0);
    // The state is checked before the override is taken. The 5 sent no command and left no hold
    // behind, so the same client's next request, with state 3, goes through.
    EXPECT_TRUE(commands(0x02).empty());
    EXPECT_EQ(override(client, true, 3), 0.0);
    EXPECT_EQ(last(0x02), (std::vector<uint8_t>{0x02, 1, 3}));
    EXPECT_EQ(override(second, true, 1), 1.0);
    EXPECT_EQ(override(second, false, 0), 0.0);

    // This request is answered like a question, so it uses ask() and reads the success number from
    // the reply. If there is no reply, there is nothing to read a number from, and the call
    // without the snoop key below therefore uses ask() directly.
    auto fusion = [](qjtest::TestClient& c, PVDictionary::Map payload) {
        return qjtest::numberIn(qjtest::ask(c, "kQJConnectionMessageSidebandSensorFusionEnable", payload),
                                kJXSidebandSensorFusionSuccess);
    };
    EXPECT_EQ(fusion(client, {{kJXSidebandSensorFusionEnable, PVBoolean::create(true)},
                              {kJXSidebandSensorFusionLatency, PVBoolean::create(false)},
                              {kJXSidebandSensorFusionSnoop, PVBoolean::create(true)}}),
              1.0);
    EXPECT_EQ(coprocessor->configuration()[9], 1); // ispMode 1: one snooping user
    // With the snoop key missing the request gets no reply at all: ask() gives back nothing, and
    // the client hears neither a success number nor an error code.
    EXPECT_FALSE(qjtest::ask(client, "kQJConnectionMessageSidebandSensorFusionEnable",
                             {{kJXSidebandSensorFusionEnable, PVBoolean::create(true)},
                              {kJXSidebandSensorFusionLatency, PVBoolean::create(false)}}));
    client.send("kQJConnectionMessageCaptureMode", {{kJXCaptureModeData, PVNumber::createSInt32(2)}});
    // The capture mode has no answer of its own, so the configuration is where its effect is seen.
    // Index 29 holds the mode: 2 while the client has it, and 4 again after the client is gone.
    EXPECT_EQ(coprocessor->configuration()[29], 2);
    // The session's end ends all three.
    client.close();
    // The override is switched off by a command, the snooping user is taken off the count, and the
    // capture mode returns to 4. The last 0x06 command is checked as well, to show that the mode
    // was sent to the coprocessor and not just changed in the copy kept here.
    EXPECT_EQ(last(0x02), (std::vector<uint8_t>{0x02, 0, 0}));
    EXPECT_EQ(coprocessor->configuration()[9], 0);
    EXPECT_EQ(coprocessor->configuration()[29], 4);
    EXPECT_EQ(last(0x06)[29], 4);

    // Without the activity entitlement the coprocessor is not touched.
    qjtest::grantEntitlements(root, {});
    qjtest::TestClient unentitled(kService);
    EXPECT_EQ(value(([&] {
                        unentitled.send("kQJConnectionMessageSidebandOverride",
                                        {{kJXOverrideSidebandOverride, PVBoolean::create(true)},
                                         {kJXStateSidebandState, PVNumber::createSInt64(2)}});
                        return receivedUnder(unentitled, "kQJConnectionMessageSidebandOverride").back();
                    })(),
                    kJXErrorMessage),
              105.0);
    // These are the bytes the closed session left. A command for the refused request would have
    // put {0x02, 1, 2} after them.
    EXPECT_EQ(last(0x02), (std::vector<uint8_t>{0x02, 0, 0}));
}

// A state that is not a whole number from 0 to 4 is refused with 4, whatever number it is, and the
// coprocessor hears nothing.
TEST_F(MotionSubscriptions, AnOverrideStateOtherThanZeroToFourIsRefusedWithFour) {
    useCoprocessor(true);
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    // Each value would slip through a different careless reading. 2.5 cut to its whole part would
    // be an allowed 2, which is how the simulated motion state treats it; 2^64 - 1 read as a
    // signed number is -1; 1e30 fits no 64-bit integer; 5 and -1 lie just outside the two ends.
    const struct {
        const char* what;
        PVTypeRef state;
    } cases[] = {
        {"5", PVNumber::createSInt64(5)},       {"-1", PVNumber::createSInt64(-1)},
        {"2.5", PVNumber::createDouble(2.5)},   {"2^64 - 1", PVNumber::createUInt64(UINT64_MAX)},
        {"1e30", PVNumber::createDouble(1e30)},
    };
    size_t answered = 0;
    for (const auto& c : cases) {
        client.send(
            "kQJConnectionMessageSidebandOverride",
            {{kJXOverrideSidebandOverride, PVBoolean::create(true)}, {kJXStateSidebandState, c.state}});
        // The client's answers add up over the cases. Waiting until there are as many as requests
        // sent makes sure that back() below is the answer to this case and not the one before,
        // which would hold the same 4.
        ++answered;
        ASSERT_TRUE(pvtest::waitUntil([&] {
            return receivedUnder(client, "kQJConnectionMessageSidebandOverride").size() == answered;
        })) << c.what;
        EXPECT_EQ(
            value(receivedUnder(client, "kQJConnectionMessageSidebandOverride").back(), kJXOverrideResult),
            4.0)
            << c.what;
        EXPECT_TRUE(commands(0x02).empty()) << c.what;
    }
    // A state that is out of range is a normal refusal with its own code. The fault line is kept
    // for a message that lacks what it needs, and none of these do.
    EXPECT_FALSE(log.contains("Invalid message recieved from framework."));
}

namespace {
// A coprocessor whose interface says it has no sideband features.
class CoprocessorWithoutSideband : public QJSPU {
public:
    using QJSPU::QJSPU;
    // The one answer that differs from QJSPU. Everything else still works on the simulated hub, so
    // a request that skipped this question would leave a command in the journal.
    bool isSidebandSupported() override { return false; }
};
} // namespace

// Where the interface has no sideband features, the override answers 2 and the capture mode is not
// taken, though the hub itself would hand it out.
TEST_F(MotionSubscriptions, WithoutSidebandSupportNeitherTheOverrideNorTheCaptureModeIsTaken) {
    // The platform is the one with sideband features, so the refusal can come only from the
    // interface's own answer and not from the kind of device.
    useCoprocessor(true);
    // The assignment that follows frees the QJSPU made by useCoprocessor(). The instance is
    // cleared first so that the interface never points to a freed object, and the journal is
    // cleared again because a second coprocessor was constructed.
    QJMotionCoprocessorInterface::setInstanceForTesting(nullptr);
    coprocessor = std::make_unique<CoprocessorWithoutSideband>(false);
    QJMotionCoprocessorInterface::setInstanceForTesting(coprocessor.get());
    pvsim::Coprocessor::clearJournal();
    // The mode in force is remembered because the request below asks for one that differs from it:
    // 3 if it is 2, otherwise 2. An accepted request would thus change the configuration in either
    // case.
    const uint8_t mode = coprocessor->configuration()[29];
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageSidebandOverride",
                {{kJXOverrideSidebandOverride, PVBoolean::create(true)},
                 {kJXStateSidebandState, PVNumber::createSInt64(2)}});
    client.send("kQJConnectionMessageCaptureMode",
                {{kJXCaptureModeData, PVNumber::createSInt32(mode == 2 ? 3 : 2)}});
    // The capture mode has no answer: the override sent after it is answered once it was handled.
    client.send("kQJConnectionMessageSidebandOverride",
                {{kJXOverrideSidebandOverride, PVBoolean::create(false)},
                 {kJXStateSidebandState, PVNumber::createSInt64(0)}});
    // Two answers mean that both overrides were handled, and with them the capture mode sent in
    // between. Checking the configuration earlier could pass merely because the request had not
    // been read yet.
    ASSERT_TRUE(pvtest::waitUntil(
        [&] { return receivedUnder(client, "kQJConnectionMessageSidebandOverride").size() == 2; }));
    EXPECT_EQ(value(receivedUnder(client, "kQJConnectionMessageSidebandOverride")[0], kJXOverrideResult),
              2.0);
    EXPECT_EQ(coprocessor->configuration()[29], mode);
    EXPECT_TRUE(commands(0x02).empty());
    EXPECT_TRUE(commands(0x06).empty());
}

TEST_F(MotionSubscriptions, RandomPayloadsAreReadWithoutHarm) {
    useActivityAlarms();
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry, "com.veltrix.vantaged.on_body_detection"});
    qjtest::TestClient client(kService);
    const char* names[] = {
        "kQJConnectionMessageWorkoutStart",        "kQJConnectionMessageWorkoutStop",
        "kQJConnectionMessageSetWorkoutTimeout",   "kQJConnectionMessageMotionStateSim",
        "kQJConnectionMessageSidebandOverride",    "kQJConnectionMessageSidebandSensorFusionEnable",
        "kQJConnectionMessageCaptureMode",         "kQJConnectionMessageActivityAlarmStart",
        "kQJConnectionMessageExerciseMinuteQuery", "kQJConnectionMessageOnBodyDetectionParams",
        "kQJConnectionMessageMotionState",         "kQJConnectionMessageStartOdometerUpdate"};
    const char* keys[] = {kJXWorkoutAttributes,
                          kJXWorkoutTimeout,
                          kJXMotionStateSim,
                          kJXMotionStateSimState,
                          kJXStateSidebandState,
                          kJXOverrideSidebandOverride,
                          kJXCaptureModeData,
                          kJXExerciseMinuteRecordId,
                          "kJXActivityAlarmId",
                          "kJXActivityAlarmTrigger",
                          "kJXActivityAlarmDuration",
                          "kQJConnectionMessageSubscribeKey",
                          kJXSidebandSensorFusionEnable,
                          kJXSidebandSensorFusionLatency,
                          kJXSidebandSensorFusionSnoop};
    // A fixed seed gives std::mt19937 the same sequence in every run, so a payload that causes a
    // failure comes back on the next run. Adding a name or a key shifts the sequence and changes
    // the payloads that follow.
    std::mt19937 random(177);
    for (int i = 0; i < 120; ++i) {
        PVDictionary::Map payload;
        for (const char* key : keys) {
            // For each key the draw picks one of four types, or, with 4, leaves the key out. All
            // the keys are tried for every message, so a request also carries keys that belong to
            // others, and a key may hold a type its reader does not expect.
            switch (random() % 5) {
            case 0:
                // The generator gives 32 bits, 0 to 2^32 - 1. Taking off 2^31 moves that to the
                // range -2^31 to 2^31 - 1, so about half the numbers are negative.
                payload.emplace(key, PVNumber::createSInt64(int64_t(random()) - (1LL << 31)));
                break;
            case 1:
                // Division by 3 leaves a fraction for about two numbers in three, which feeds the
                // readers that expect a whole number.
                payload.emplace(key, PVNumber::createDouble(double(int32_t(random())) / 3.0));
                break;
            case 2:
                payload.emplace(key, PVBoolean::create(random() % 2));
                break;
            case 3:
                payload.emplace(key, PVString::create("x"));
                break;
            default:
                break;
            }
        }
        client.send(names[random() % (sizeof names / sizeof names[0])], payload);
    }
    // The answers themselves are not checked. What has to hold is that the client is still
    // connected and that the manager still has its one session, so no payload made the daemon drop
    // the connection.
    EXPECT_FALSE(client.disconnected);
    manager->onSilo([&] { EXPECT_EQ(manager->sessions.size(), 1u); });
}

// ---- motion activity ----

namespace {
// A device with (or without) motion activity, capability bit 18.
std::optional<QJPlatformInfo::Hardware> hardwareWithMotionActivity(bool available) {
    // The result is empty when no suitable hardware is found. The tests assert on it before they
    // use the value, since dereferencing an empty optional is undefined.
    return qjHardwareWithMotionCapability(18, available);
}
constexpr const char* kActivityUpdate = "kQJConnectionMessageMotionActivityUpdate";
constexpr const char* kActivityQuery = "kQJConnectionMessageMotionActivityQuery";
constexpr const char* kActivityAvailable = "kQJConnectionMessageMotionActivityAvailable";
} // namespace

TEST_F(MotionSubscriptions, MotionActivityOnADeviceWithoutItAnswers104) {
    auto hardware = hardwareWithMotionActivity(false);
    ASSERT_TRUE(hardware);
    QJPlatformInfo::resetCachesForTesting(*hardware);
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    // Availability is a plain question: on a device without the feature it answers 0 and is not an
    // error, while the query and the stream are refused with 104 although the client is entitled.
    EXPECT_EQ(qjtest::numberIn(qjtest::ask(client, kActivityAvailable), kJXAvailable), 0.0);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(
                  client, kActivityQuery,
                  qjtest::entries({{kJXMotionActivityStartTime, 1}, {kJXMotionActivityStopTime, 2}}))),
              104.0);
    client.send(kActivityUpdate, subscribe(true));
    auto updates = receivedUnder(client, kActivityUpdate);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(value(updates[0], kJXErrorMessage), 104.0);
    // The refusal comes before the service: no query was recorded, even though the one sent had
    // both its times.
    state([](auto& s) { EXPECT_TRUE(s.motionActivityQueries.empty()); });
}

TEST_F(MotionSubscriptions, MotionActivityNeedsTheAuthorization) {
    auto hardware = hardwareWithMotionActivity(true);
    ASSERT_TRUE(hardware);
    QJPlatformInfo::resetCachesForTesting(*hardware);
    qjtest::TestClient client(kService);
    // Availability depends on the device and not on the client, so it answers 1 to a client
    // without entitlements whose other requests are refused with 105.
    EXPECT_EQ(qjtest::numberIn(qjtest::ask(client, kActivityAvailable), kJXAvailable), 1.0);
    client.send(kActivityUpdate, subscribe(true));
    auto updates = receivedUnder(client, kActivityUpdate);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(value(updates[0], kJXErrorMessage), 105.0);
    QJMotionActivity activity;
    activity.type = QJMotionActivity::kTypeWalking;
    qjtest::post("QJMotionState", 1, activity);
    pvtest::drain();
    EXPECT_EQ(receivedUnder(client, kActivityUpdate).size(), 1u); // not registered: nothing more
    // Both times are given, so the 105 cannot come from the payload: an allowed client that leaves
    // one out hears 103.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(
                  client, kActivityQuery,
                  qjtest::entries({{kJXMotionActivityStartTime, 1}, {kJXMotionActivityStopTime, 2}}))),
              105.0);
}

TEST_F(MotionSubscriptions, MotionActivityStreamAndHistory) {
    auto hardware = hardwareWithMotionActivity(true);
    ASSERT_TRUE(hardware);
    QJPlatformInfo::resetCachesForTesting(*hardware);
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    client.send(kActivityUpdate, subscribe(true));
    QJMotionActivity activity;
    activity.type = QJMotionActivity::kTypeRunning;
    ASSERT_TRUE(qjtest::post("QJMotionState", 1, activity));
    qjtest::post("QJMotionState", 4, activity); // other numbers send nothing
    pvtest::drain();
    auto updates = receivedUnder(client, kActivityUpdate);
    ASSERT_EQ(updates.size(), 1u);
    auto data = PVCast<PVDictionary>(updates[0]->valueForKey(kJXMotionActivityData));
    EXPECT_EQ(value(data, "type"), double(QJMotionActivity::kTypeRunning));

    // The stop time is missing. This query reports that with 103, not with the 107 that the
    // workout and exercise minute requests use for a wrong parameter.
    EXPECT_EQ(qjtest::errorOf(
                  qjtest::ask(client, kActivityQuery, qjtest::entries({{kJXMotionActivityStartTime, 1}}))),
              103.0);
    state([&](auto& s) { s.motionActivityAnswer = PVArray::create({QJMotionActivityDictionary(activity)}); });
    auto reply =
        qjtest::ask(client, kActivityQuery,
                    qjtest::entries({{kJXMotionActivityStartTime, 10}, {kJXMotionActivityStopTime, 20}}));
    auto array = PVCast<PVArray>(qjtest::payloadOf(reply)->valueForKey(kJXMotionActivityDataArray));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count(), 1u);
    state([](auto& s) {
        // One query is recorded although two were sent, so the incomplete one was refused without
        // asking the service. The one that counted passed its start and stop times on unchanged.
        ASSERT_EQ(s.motionActivityQueries.size(), 1u);
        EXPECT_EQ(s.motionActivityQueries[0], std::make_tuple(10.0, 20.0, true)); // entitled: internal
    });
    client.send(kActivityUpdate, subscribe(false));
    qjtest::post("QJMotionState", 1, activity);
    pvtest::drain();
    EXPECT_EQ(receivedUnder(client, kActivityUpdate).size(), 1u);
}

TEST_F(MotionSubscriptions, ALongHistoryKeepsItsNewestRecordsInOnePacket) {
    auto hardware = hardwareWithMotionActivity(true);
    ASSERT_TRUE(hardware);
    QJPlatformInfo::resetCachesForTesting(*hardware);
    qjtest::grantEntitlements(root, {kActivity});
    std::vector<PVTypeRef> history;
    // The records are numbered through their times, one second apart, so a record can be
    // recognised in the answer by its start time. The other fields are the same in all of them.
    for (int i = 0; i < 2000; ++i) {
        QJMotionActivity a;
        a.type = QJMotionActivity::kTypeDrivingOther;
        a.confidence = QJMotionActivity::kConfidenceHigh;
        a.mountedConfidence = QJMotionActivity::kConfidenceHigh;
        a.hints = 0xFFFFFFFFu;
        a.startTime = 700000000.123456789 + i;
        a.timestamp = 123456.789 + i;
        history.push_back(QJMotionActivityDictionary(a));
    }
    state([&](auto& s) { s.motionActivityAnswer = PVArray::create(history); });
    qjtest::TestClient client(kService);
    auto reply =
        qjtest::ask(client, kActivityQuery,
                    qjtest::entries({{kJXMotionActivityStartTime, 0}, {kJXMotionActivityStopTime, 1e10}}));
    ASSERT_NE(reply, nullptr); // it fitted one packet
    auto array = PVCast<PVArray>(qjtest::payloadOf(reply)->valueForKey(kJXMotionActivityDataArray));
    ASSERT_NE(array, nullptr);
    // The 2000 records are cut to 400. The last one left is i = 1999, so the cut is made at the
    // front of the list, where the oldest are, and the order of the rest is kept.
    ASSERT_EQ(array->count(), 400u);
    auto newest = PVCast<PVDictionary>(array->values().back());
    // An exact comparison is possible because the expected value is computed by the same
    // expression as the record's start time and a double passes through the message unchanged.
    EXPECT_EQ(value(newest, "startTime"), 700000000.123456789 + 1999);
}

namespace {

// ---- elevation ----

// The payloads received under name, decoded as a client of the motion framework does (the sample class
// allowed).
std::vector<PVDictionaryRef> elevationPayloads(qjtest::TestClient& client, const std::string& name) {
    std::vector<PVDictionaryRef> out;
    // Read on the client's queue, as receivedUnder() does. The difference is the class allowed
    // when decoding: a sample needs it, while a refusal, which holds just an error number, can be
    // read either way.
    client.queue->sync([&] {
        for (const auto& m : client.messages)
            if (m->name() == name)
                out.push_back(PVCast<PVDictionary>(
                    m->getObjectOfAdditionalClasses({kJXSignificantElevationSampleClass})));
    });
    return out;
}

// Sets what the service double answers to a delta query. Until it is called there is no answer to
// give, and the session turns that into 109.
void withDeltaAnswer(PVDictionaryRef answer) {
    std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
    qjtest::motionServiceState().elevationDeltaAnswer = std::move(answer);
}

TEST_F(MotionSubscriptions, ElevationRequestsAnswerTheElevationCheck) {
    QJPlatformInfo::resetCachesForTesting(65); // a watch
    // The two refusals are told apart: without any entitlement the code is 111, with kActivity
    // alone it is 110. The streams and the query go through the same check, so one code per case
    // holds for all three requests.
    struct Case {
        const char* what;
        std::vector<std::string> entitlements;
        double code; // what every request is refused with
    } cases[] = {{"not authorized", {}, 111}, {"not entitled", {kActivity}, 110}};
    for (const Case& c : cases) {
        qjtest::grantEntitlements(root, c.entitlements);
        qjtest::TestClient client(kService);
        for (const char* name : {"kQJConnectionMessageSignificantElevationUpdate",
                                 "kQJConnectionMessageFilteredElevationUpdate"}) {
            client.send(name, subscribe(true));
            auto refusals = receivedUnder(client, name);
            ASSERT_EQ(refusals.size(), 1u) << c.what << " " << name;
            EXPECT_EQ(value(refusals[0], kJXErrorMessage), c.code) << c.what << " " << name;
        }
        EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageSignificantElevationDeltaQuery")),
                  c.code)
            << c.what;
        client.close();
    }
    // Allowed: a query without a time range is a wrong parameter.
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageSignificantElevationDeltaQuery")),
              107.0);
    EXPECT_TRUE(log.contains("Programmer error: Wrong parameters were passed."));
    // A request without the subscribe key is dropped with the fault.
    client.send("kQJConnectionMessageFilteredElevationUpdate", PVDictionary::Map{});
    // A request without the flag says neither on nor off. It is dropped without a message to the
    // client, and the fault in the log is what remains of it.
    EXPECT_TRUE(receivedUnder(client, "kQJConnectionMessageFilteredElevationUpdate").empty());
    EXPECT_TRUE(log.contains("Couldn't get value for kQJConnectionMessageSubscribeKey key"));
}

TEST_F(MotionSubscriptions, ElevationUpdatesAndDeltasReachAnAllowedWatchClient) {
    QJPlatformInfo::resetCachesForTesting(65); // a watch
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    const char* significant = "kQJConnectionMessageSignificantElevationUpdate";
    const char* filtered = "kQJConnectionMessageFilteredElevationUpdate";
    client.send(significant, subscribe(true));
    client.send(filtered, subscribe(true));
    pvtest::drain();
    // One record carries both kinds of sample with different values, and the notification number
    // decides which is sent: 6 takes significantElevation, 7 takes elevation. A mix-up would show
    // in the start date, 1000 against 2000.
    QJOdometerNotifier_Type::NotificationData data;
    data.significantElevation.startTime = 1000;
    data.significantElevation.endTime = 1060;
    data.significantElevation.elevationAscended = 300;
    data.elevation.startTime = 2000;
    data.elevation.timestamp = 2002.56;
    data.elevation.elevationDescended = 40;
    ASSERT_TRUE(qjtest::post("QJOdometerNotifier", 6, data));
    qjtest::post("QJOdometerNotifier", 7, data);
    pvtest::drain();
    auto floors = elevationPayloads(client, significant);
    ASSERT_EQ(floors.size(), 1u);
    auto sample = JXSignificantElevationSample::fromArchiveObject(
        floors[0]->valueForKey(kJXSignificantElevationKeySample));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->startDate, 1000);
    EXPECT_EQ(sample->endDate, 1060);
    EXPECT_EQ(sample->elevationAscended, 300u);
    // Whether this watch has a barometer comes from its platform data, so the test accepts either
    // outcome. There is one message in both: the posted sample with a barometer, and a 109 without
    // one. No current counts are set here, so the subscription itself adds no sample.
    const bool barometer = (QJPlatformInfo::motionProviders() >> 4) & 1u;
    auto elevation = elevationPayloads(client, filtered);
    ASSERT_EQ(elevation.size(), 1u);
    if (barometer) {
        auto f = JXSignificantElevationSample::fromArchiveObject(
            elevation[0]->valueForKey(kJXFilteredElevationKeySample));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->startDate, 2000);
        EXPECT_EQ(f->elevationDescended, 40u);
    } else {
        EXPECT_EQ(value(elevation[0], kJXErrorMessage), 109.0);
    }
    // Switched off: nothing more.
    client.send(significant, subscribe(false));
    // The same notification is posted again after the stream was switched off, and the count of
    // messages has to stay at 1.
    qjtest::post("QJOdometerNotifier", 6, data);
    pvtest::drain();
    EXPECT_EQ(elevationPayloads(client, significant).size(), 1u);

    // Delta queries: no computable change is 109; a change is the sample.
    const JXMotionTimeRange range{500, 5000};
    PVDictionary::Map query{{kJXSignificantElevationKeyQueryTimeRange, range.toArchiveObject()}};
    // The query is complete and allowed, but the double has no answer yet. The 109 therefore means
    // that no change could be computed for the range, and the same query succeeds once an answer
    // is set.
    EXPECT_EQ(
        qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageSignificantElevationDeltaQuery", query)),
        109.0);
    withDeltaAnswer(JXSignificantElevationSample{600, 900, 250, 0}.toArchiveObject());
    auto reply = qjtest::ask(client, "kQJConnectionMessageSignificantElevationDeltaQuery", query);
    ASSERT_TRUE(reply);
    auto replied =
        PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXSignificantElevationSampleClass}));
    ASSERT_TRUE(replied);
    auto delta = JXSignificantElevationSample::fromArchiveObject(
        replied->valueForKey(kJXSignificantElevationKeySample));
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->elevationAscended, 250u);
    // Held until the end of the test, so nothing after this may call state() or withDeltaAnswer(),
    // which take the same mutex. Being declared after the client, it is released before the client
    // is destroyed.
    std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
    // Both queries reached the service, the one answered with 109 as well, and the range arrived
    // as its start and end, 500 and 5000.
    ASSERT_EQ(qjtest::motionServiceState().elevationDeltaQueries.size(), 2u);
    EXPECT_EQ(qjtest::motionServiceState().elevationDeltaQueries[0], (std::pair<double, double>{500, 5000}));
}

TEST_F(MotionSubscriptions, AFilteredElevationSubscriberHearsTheCurrentCountsAtOnce) {
    // The barometer may not change for minutes: the counts that hold come with the subscription.
    QJPlatformInfo::resetCachesForTesting(65); // a watch
    // Without a barometer the subscription is answered with 109 and there are no current counts to
    // hear, so the test is skipped and not failed.
    if (!((QJPlatformInfo::motionProviders() >> 4) & 1u))
        GTEST_SKIP() << "no barometer on this watch";
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    {
        // The block ends before the client subscribes. The subscription makes the service read
        // this state under the same mutex, and holding it any longer would block that read.
        std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
        qjtest::motionServiceState().currentElevationAnswer =
            JXSignificantElevationSample{3000, 3000, 620, 310}.toArchiveObject();
    }
    qjtest::TestClient client(kService);
    const char* filtered = "kQJConnectionMessageFilteredElevationUpdate";
    client.send(filtered, subscribe(true));
    pvtest::drain();
    auto elevation = elevationPayloads(client, filtered);
    // No notification was posted, so this one message can only come from the subscription itself,
    // with the counts set above: 620 up and 310 down.
    ASSERT_EQ(elevation.size(), 1u);
    auto f = JXSignificantElevationSample::fromArchiveObject(elevation[0]->valueForKey(kJXFilteredElevationKeySample));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->elevationAscended, 620u);
    EXPECT_EQ(f->elevationDescended, 310u);
    // Switching off asks nothing.
    client.send(filtered, subscribe(false));
    pvtest::drain();
    std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
    // Subscribing asked for the counts once. The drain before this lets the unsubscribe finish, so
    // a question it had asked would already be in the number.
    EXPECT_EQ(qjtest::motionServiceState().currentElevationQueries, 1);
}

} // namespace

}  // namespace qj_motion_subscription_tests
