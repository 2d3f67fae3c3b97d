// The step-count subscription through a session over real sockets, against the step-count service
// double: the refusals as a table, the queries, live records and events, the calibration answers, and
// bounded random record-query payloads.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJStepCountSubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionServiceDoubles.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXPedometerData.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_step_count_subscription_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.stepcountsubscription";
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
// The record query needs this entitlement beside kActivity; the refusal table has a row with each
// one alone, and both end in 105. The plain step-count query works with kActivity.
constexpr const char* kVerbenametry = "com.veltrix.vantaged.verbenametry";
constexpr const char* kUpdate = "kQJConnectionMessageStepCountUpdate";
constexpr const char* kEvent = "kQJConnectionMessagePedometerEvent";
constexpr const char* kQuery = "kQJConnectionMessageStepCountQuery";
constexpr const char* kRecordQuery = "kQJConnectionMessageStepCountRecordQuery";
constexpr const char* kReset = "kQJConnectionMessageStepCountReset";
constexpr const char* kDump = "kQJConnectionMessageStrideCalibrationDump";
constexpr const char* kCalibration = "kQJConnectionMessagePedometerCalibrationQuery";
constexpr const char* kUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Hardware codes: 96 has step counting, pace, floors, pedometer events and elevation; 33 only step
// counting; 65 none of them.
constexpr int kFull = 96, kStepsOnly = 33, kNone = 65;

// Gives the fixture a way to set the session's registration flag directly, so no test has to send
// a registration message before its real one. The base constructors are inherited unchanged.
class RegisteredSession : public QJDaemonClient {
public:
    using QJDaemonClient::QJDaemonClient;
    void markRegistered() { setRegistrationReceived(true); }
};

class StepCountSubscription : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the directory with the granted entitlements outlives
    // the log capture and the manager.
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;

    // Prepares everything but the hardware and the entitlements, which each test chooses for
    // itself before it creates a client.
    void SetUp() override {
        // The owner keeps full access; others may list and enter the directory but not write to
        // it.
        chmod(root.path().c_str(), 0755);
        QJMotionSubscriptionsRegister();
        // The doubles share one state for the whole process, so it is put back to its defaults
        // before they are registered for this test.
        qjtest::resetMotionServiceState();
        qjtest::registerMotionServiceDoubles();
        QJMotionSyncStoreAdapter::registerServiceClass(); // the real store: no copy from a paired device
        // Created after the services are registered, so that sessions started through it find the
        // doubles and the store in place.
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
        // Replaces the session factory before a client can connect. Each session is marked as
        // registered before the manager receives it, so there is no moment in which it is known
        // but unregistered.
        manager->makeSession = [](QJConnectionPtr& connection, qjtest::ClientManagerDouble* m) {
            auto session = std::make_unique<RegisteredSession>(connection, m, m->mutex(), m->universe());
            session->markRegistered();
            // The cast names the base type because the derived pointer has to be converted for the
            // factory's result.
            return std::unique_ptr<QJDaemonClient>(std::move(session));
        };
    }
    void TearDown() override {
        // The manager goes before the hardware caches are reset, so its sessions do not see the
        // model change under them.
        manager.reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Runs f under the service's lock and returns its result by value, so a test works on a copy
    // once the lock is gone. The mutex is not recursive: f must not call state again, and must not
    // ask a client for something the service answers.
    template <class F> auto state(F&& f) {
        std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
        return f(qjtest::motionServiceState());
    }
    // The payloads the client received under name, decoded as the motion framework's client does.
    static std::vector<PVDictionaryRef> receivedUnder(qjtest::TestClient& client, const std::string& name) {
        std::vector<PVDictionaryRef> out;
        // Reads the list on the client's own queue, which keeps the read in order with other work
        // there. The list is not emptied, so counts grow over a test: a later check for one
        // message means that nothing was added.
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == name)
                    out.push_back(PVCast<PVDictionary>(m->getObjectOfAdditionalClasses(
                        {kJXPedometerDataClass, kJXPedometerEventClass, kJXPedometerBinClass})));
        });
        return out;
    }
    // A missing reply and a payload that is not a dictionary both come out as null, so a caller
    // needs a single check before reading keys.
    static PVDictionaryRef replyPayload(const QJConnectionMessageRef& reply) {
        return reply ? PVCast<PVDictionary>(
                           reply->getObjectOfAdditionalClasses({kJXPedometerDataClass, kJXPedometerBinClass}))
                     : nullptr;
    }
};

PVDictionary::Map subscribe(bool on) {
    return {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(on)}};
}

// The client's last record.
JXPedometerData lastRecord(uint32_t steps, int32_t recordId, std::string sourceId = kUuid) {
    // Both dates are 5, far from the 700000000 range of stored records, so a date taken from the
    // client's record would stand out in an answer. Distance follows the steps: 90 steps give 63.
    JXPedometerData d;
    d.startDate = d.endDate = 5;
    d.steps = steps;
    d.distance = steps * 0.7;
    d.recordId = recordId;
    d.sourceId = std::move(sourceId);
    return d;
}

PVDictionary::Map since(const JXPedometerData& record) {
    return {{kJXPedometerDataObject, record.toArchiveObject()}};
}

// Both keys are present here even when remote is false. Leaving one out is a refusal of its own,
// tested in the table with a payload built by hand.
PVDictionary::Map calibration(int type, bool remote) {
    return {{kJXPedometerCalibrationTypeId, PVNumber::createSInt32(type)},
            {kJXPedometerFetchRemoteCalibrations, PVBoolean::create(remote)}};
}

// The entry's time is derived from its id, so an expected date can be read off the id: record 7 is
// at 700000007. Distance follows the count in the same way, 100 steps giving 70.
QJStepCountEntry stored(int32_t recordId, uint32_t count, std::string sourceId = kUuid) {
    QJStepCountEntry e;
    e.timestamp = e.startTime = 700000000 + recordId;
    e.count = count;
    e.distance = count * 0.7;
    e.recordId = recordId;
    e.sourceId = std::move(sourceId);
    e.currentPace = 0.5;
    e.floorsAscended = 2;
    // Set so that tests can see where the flag travels: a live update carries it, a record answer
    // leaves it out.
    e.isOdometerDistance = true;
    e.distanceSource = 1;
    return e;
}

// The rows also pin the order of checks. A record query with only kVerbenametry gives 104 on
// hardware without step counting and 105 on full hardware, so hardware is looked at before
// kActivity. The same unknown calibration type 2 gives 107 when asked as remote and 109 when asked
// as local.
TEST_F(StepCountSubscription, EveryRefusalIsAnsweredWithItsCode) {
    // Built once and archived anew by each row that needs it. The rows that use it are refused for
    // entitlement or hardware, so its empty source id plays no part in their codes.
    const JXPedometerData record = lastRecord(10, 1, "");
    struct Case {
        const char* what;
        int hardware;
        std::vector<std::string> entitlements;
        const char* name;
        PVDictionary::Map payload;
        bool subscription; // answered as a message under name, not as a reply
        // Kept as a double to match how error numbers are read back. The loop uses -1 for an
        // answer without a code, which no row expects.
        double code;
    } cases[] = {
        {"update without step counting", kNone, {kActivity}, kUpdate, subscribe(true), true, 104},
        {"update unauthorized", kFull, {}, kUpdate, subscribe(true), true, 105},
        {"events unauthorized", kFull, {}, kEvent, subscribe(true), true, 105},
        {"events without hardware", kStepsOnly, {kActivity}, kEvent, subscribe(true), true, 109},
        {"reset without step counting", kNone, {kActivity}, kReset, {}, true, 104},
        {"reset without entitlement", kFull, {}, kReset, {}, true, 106},
        {"query without step counting", kNone, {kActivity}, kQuery, {}, false, 104},
        {"query unauthorized", kFull, {}, kQuery, {}, false, 105},
        {"query without stop",
         kFull,
         {kActivity},
         kQuery,
         qjtest::entries({{kJXPedometerStartTime, 5}}),
         false,
         103},
        {"query stop before start",
         kFull,
         {kActivity},
         kQuery,
         qjtest::entries({{kJXPedometerStartTime, 5}, {kJXPedometerStopTime, 4}}),
         false,
         107},
        {"record query without entitlement", kFull, {kActivity}, kRecordQuery, since(record), false, 105},
        {"record query without step counting",
         kNone,
         {kVerbenametry},
         kRecordQuery,
         since(record),
         false,
         104},
        {"record query unauthorized", kFull, {kVerbenametry}, kRecordQuery, since(record), false, 105},
        {"record query without a record", kFull, {kActivity, kVerbenametry}, kRecordQuery, {}, false, 107},
        {"dump without entitlement", kFull, {}, kDump, {}, false, 105},
        {"dump without step counting", kNone, {kActivity}, kDump, {}, false, 104},
        {"calibration unauthorized", kFull, {}, kCalibration, calibration(0, false), false, 105},
        {"calibration without its keys",
         kFull,
         {kActivity},
         kCalibration,
         qjtest::entries({{kJXPedometerCalibrationTypeId, 0}}),
         false,
         107},
        {"remote calibration of an unknown type",
         kFull,
         {kActivity},
         kCalibration,
         calibration(2, true),
         false,
         107},
        {"remote calibration without a copy",
         kFull,
         {kActivity},
         kCalibration,
         calibration(0, true),
         false,
         109},
        {"local calibration of an unknown type",
         kFull,
         {kActivity},
         kCalibration,
         calibration(2, false),
         false,
         109},
    };
    // Taken by non-const reference because the payload is moved into the message.
    for (Case& c : cases) {
        // Hardware and entitlements must be in place before the client is created; the new client
        // in each row keeps one row's session from answering with another row's rights.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        qjtest::grantEntitlements(root, c.entitlements);
        qjtest::TestClient client(kService);
        double code = -1;
        if (c.subscription) {
            client.send(c.name, std::move(c.payload));
            pvtest::drain();
            auto answers = receivedUnder(client, c.name);
            // Exactly one answer: a refusal that is sent twice, or not at all, fails here. The
            // assertion stops the whole test, as there would be no payload to read.
            ASSERT_EQ(answers.size(), 1u) << c.what;
            code = qjtest::numberOf(answers[0], kJXErrorMessage).value_or(-1);
        } else {
            code = qjtest::errorOf(qjtest::ask(client, c.name, std::move(c.payload))).value_or(-1);
        }
        EXPECT_EQ(code, c.code) << c.what;
        client.close();
    }
    // Nothing reached the service's data.
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.stepCountResets; }), 0);
    EXPECT_TRUE(state([](qjtest::MotionServiceState& s) { return s.pedometerSinceQueries.empty(); }));
}

TEST_F(StepCountSubscription, QueriesAnswerFromTheService) {
    QJPlatformInfo::resetCachesForTesting(kFull);
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    state([](qjtest::MotionServiceState& s) {
        // The oldest record at 1000 is what moves a start: asked from 500, the answer begins at
        // 1000, while 2000 is left alone.
        s.stepCountOldest = 1000;
        // Distinct numbers for the fields checked below, so a swapped pair would show: 120 steps,
        // 3 floors ascended, 60 of active time and 4 pushes.
        s.stepCountTotals = QJStepDistance{120, 84.5, 80, 3, 1, 60, 4};
        // The second record has no source id on purpose, to show that a record answer passes it on
        // where a live update would be withheld.
        s.pedometerAnswer.records = {stored(7, 100), stored(8, 110, "")};
        return 0;
    });
    qjtest::TestClient client(kService);
    // Equal start and stop are answered; a start before the oldest record comes back moved.
    for (double start : {2000.0, 500.0}) {
        auto reply = replyPayload(qjtest::ask(
            client, kQuery, qjtest::entries({{kJXPedometerStartTime, start}, {kJXPedometerStopTime, 2000}})));
        ASSERT_TRUE(reply) << start;
        auto d = JXPedometerData::fromArchiveObject(reply->valueForKey(kJXPedometerDataObject));
        ASSERT_TRUE(d) << start;
        EXPECT_EQ(d->startDate, std::max(start, 1000.0));
        EXPECT_EQ(d->endDate, 2000);
        EXPECT_EQ(d->steps, 120u);
        EXPECT_EQ(d->floorsAscended, 3u);
        EXPECT_EQ(d->activeTime, 60);
        EXPECT_EQ(d->pushes, 4u);
        // The totals set above hold no source id. The identifier belongs to the service, and
        // clearing it further down turns this same kind of query into an error.
        EXPECT_EQ(d->sourceId, kUuid);
        // Totals over a span differ from a single record here: they carry neither a current pace
        // nor the odometer flag.
        EXPECT_FALSE(d->currentPace);
        EXPECT_FALSE(d->isOdometerDistance);
    }
    // Records since the client's last one, in the service's order; an empty source id stays empty.
    const JXPedometerData last = lastRecord(90, 6);
    auto reply = replyPayload(qjtest::ask(client, kRecordQuery, since(last)));
    ASSERT_TRUE(reply);
    auto array = PVCast<PVArray>(reply->valueForKey(kJXPedometerDataArray));
    ASSERT_TRUE(array);
    ASSERT_EQ(array->count(), 2u);
    auto first = JXPedometerData::fromArchiveObject(array->values()[0]);
    auto second = JXPedometerData::fromArchiveObject(array->values()[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->recordId, 7);
    EXPECT_EQ(first->sourceId, kUuid);
    EXPECT_EQ(first->currentPace, 0.5);
    EXPECT_FALSE(first->isOdometerDistance); // not in record answers
    EXPECT_EQ(second->sourceId, "");
    // Copies the list out under the lock, so the checks below need no lock of their own.
    auto asked = state([](qjtest::MotionServiceState& s) { return s.pedometerSinceQueries; });
    // Just one, although three queries were asked by now: the two over a time span go another way
    // and are not recorded here.
    ASSERT_EQ(asked.size(), 1u);
    // All three values come from the client's last record, which shows that the service is asked
    // from that point and not from one the session keeps.
    EXPECT_EQ(asked[0].count, 90u);
    EXPECT_EQ(asked[0].recordId, 6);
    EXPECT_EQ(asked[0].sourceId, kUuid);
    // The service's failure passes through; so does a missing database identifier as 109.
    state([](qjtest::MotionServiceState& s) {
        // The two records from before are still set beside the failure code, so the error below
        // shows that the code decides and the records are not sent.
        s.pedometerAnswer.result = 103;
        s.stepCountUuid = std::nullopt;
        return 0;
    });
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kRecordQuery, since(last))), 103.0);
    EXPECT_TRUE(log.contains("Error querying pedometer data, 103"));
    // Start 1 and stop 2 are a valid span, so the error can only come from the missing identifier.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(
                  client, kQuery, qjtest::entries({{kJXPedometerStartTime, 1}, {kJXPedometerStopTime, 2}}))),
              109.0);
    // An entitled reset reaches the service and is not answered.
    client.send(kReset);
    // With no answer to wait for, the queues are drained first; otherwise both the empty list and
    // the reset count could be read before the message was handled.
    pvtest::drain();
    EXPECT_TRUE(receivedUnder(client, kReset).empty());
    EXPECT_EQ(state([](qjtest::MotionServiceState& s) { return s.stepCountResets; }), 1);
}

TEST_F(StepCountSubscription, LiveRecordsAndEventsReachASubscribedClient) {
    // A second capture at debug level, because the line for a sent record is looked up here while
    // the error line is looked up in the fixture's own capture.
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    // Restores the earlier setting in its destructor, so a failed assertion, which returns from
    // the test at once, does not leave private logging on for later tests.
    struct ShowPrivate { // the record's line is private
        bool before = PVLogShowPrivate();
        ShowPrivate() { PVLogSetShowPrivate(true); }
        ~ShowPrivate() { PVLogSetShowPrivate(before); }
    } showPrivate;
    QJPlatformInfo::resetCachesForTesting(kFull);
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    client.send(kUpdate, subscribe(true));
    client.send(kEvent, subscribe(true));
    // Both subscriptions have to be in place before anything is posted, as a notification is not
    // kept for a client that subscribes later.
    pvtest::drain();
    QJStepCountNotifier_Type::NotificationData data;
    data.entry = stored(3, 42);
    // Notification 0 carries a record and 2 an event, both in the same data object. The assertion
    // also makes sure that the notifier was there to post to.
    ASSERT_TRUE(qjtest::post("QJStepCountNotifier", 0, data));
    data.entry.sourceId = ""; // no message, only the log line
    qjtest::post("QJStepCountNotifier", 0, data);
    data.event = QJPedometerEvent{700000123.5, 1};
    qjtest::post("QJStepCountNotifier", 2, data);
    pvtest::drain();
    auto updates = receivedUnder(client, kUpdate);
    // Two records were posted, and the one without a source id was held back. The event posted
    // afterwards still arrives, so the bad record did not stop the subscription.
    ASSERT_EQ(updates.size(), 1u);
    auto record = JXPedometerData::fromArchiveObject(updates[0]->valueForKey(kJXPedometerDataObject));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->steps, 42u);
    EXPECT_EQ(record->isOdometerDistance, true);
    EXPECT_EQ(record->isOdometerPace, false);
    EXPECT_EQ(record->distanceSource, 1);
    EXPECT_TRUE(log.contains("Error in step count update"));
    // The start date is derived from the id, 700000000 + 3, and is in the text only because
    // private logging was switched on above.
    EXPECT_TRUE(debug.contains("JXPedometerData recordId 3, startDate 700000003.000000, steps 42, "));
    auto events = receivedUnder(client, kEvent);
    ASSERT_EQ(events.size(), 1u);
    auto event = JXPedometerEvent::fromArchiveObject(events[0]->valueForKey(kJXPedometerEventKey));
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (JXPedometerEvent{700000123.5, 1}));
    // Switched off: nothing more. A disabled service is only logged.
    client.send(kUpdate, subscribe(false));
    data.entry = stored(4, 50);
    qjtest::post("QJStepCountNotifier", 0, data);
    pvtest::drain();
    EXPECT_EQ(receivedUnder(client, kUpdate).size(), 1u);
    // Step counting is switched off in the service, not missing from the hardware, and the two are
    // treated differently: missing hardware answers the client with 104, a disabled service sends
    // nothing.
    state([](qjtest::MotionServiceState& s) { return s.stepCountEnabled = false; });
    client.send(kUpdate, subscribe(true));
    pvtest::drain();
    // Unchanged at one, so the client was sent neither a record nor an error for this
    // subscription.
    EXPECT_EQ(receivedUnder(client, kUpdate).size(), 1u);
    EXPECT_TRUE(log.contains("Cannot subscribe to step count updates as step counting is not enabled"));
}

// A record carries cumulative totals at its entry's time, so both its dates are that time: the same stored
// record reads the same whatever was sent before it, live or in any query's answer.
TEST_F(StepCountSubscription, RecordsAreStampedWithTheirEntrysTime) {
    QJPlatformInfo::resetCachesForTesting(kFull);
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    client.send(kUpdate, subscribe(true));
    pvtest::drain();
    QJStepCountNotifier_Type::NotificationData data;
    // The ids leave a gap, so a start date borrowed from the record before would differ from the
    // expected one: record 5 would begin at 700000003 instead of 700000005.
    for (int32_t id : {3, 5}) {
        data.entry = stored(id, 40 + uint32_t(id));
        ASSERT_TRUE(qjtest::post("QJStepCountNotifier", 0, data));
    }
    pvtest::drain();
    std::vector<std::pair<double, double>> live;
    for (const auto& update : receivedUnder(client, kUpdate)) {
        auto record = JXPedometerData::fromArchiveObject(update->valueForKey(kJXPedometerDataObject));
        ASSERT_TRUE(record);
        live.emplace_back(record->startDate, record->endDate);
    }
    EXPECT_EQ(live, (std::vector<std::pair<double, double>>{{700000003, 700000003}, {700000005, 700000005}}));

    using Dates = std::vector<std::pair<double, double>>;
    struct Case {
        const char* name;
        // Ids to put into the service's answer. The second case drops record 7, so record 9 comes
        // first there and second in the other case; its dates must be the same in both.
        std::vector<int32_t> answered;
        Dates dates;
    };
    const Case cases[] = {
        {"three records", {7, 9, 12}, {{700000007, 700000007}, {700000009, 700000009}, {700000012, 700000012}}},
        {"the last two of them", {9, 12}, {{700000009, 700000009}, {700000012, 700000012}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state lasts for the whole test, so the records of the case before are cleared, or
        // they would come back in front of the new ones.
        state([&](qjtest::MotionServiceState& s) {
            s.pedometerAnswer.records.clear();
            for (int32_t id : c.answered)
                s.pedometerAnswer.records.push_back(stored(id, 100 + uint32_t(id)));
            return 0;
        });
        // The same last record in both cases. Its own dates are 5, so they would be noticed if the
        // session used them as the start of the first answered record.
        auto reply = replyPayload(qjtest::ask(client, kRecordQuery, since(lastRecord(100, 7))));
        ASSERT_TRUE(reply);
        auto array = PVCast<PVArray>(reply->valueForKey(kJXPedometerDataArray));
        ASSERT_TRUE(array);
        Dates queried;
        for (const auto& value : array->values()) {
            auto record = JXPedometerData::fromArchiveObject(value);
            ASSERT_TRUE(record);
            queried.emplace_back(record->startDate, record->endDate);
        }
        EXPECT_EQ(queried, c.dates);
    }
}

TEST_F(StepCountSubscription, CalibrationAnswersCarryTheArchivedBins) {
    QJPlatformInfo::resetCachesForTesting(kFull);
    qjtest::grantEntitlements(root, {kActivity});
    state([](qjtest::MotionServiceState& s) {
        // Only calibration type 1 gets bins, and it is the type asked for below. The two bins
        // differ in all their values but the third and fourth overlap in none, so the order can be
        // checked.
        s.calibrationBins[1] = {JXPedometerBin{0.7055, 0, 0.5, 0}, JXPedometerBin{0.8, 0.5, 1, 2}};
        // An empty history is still something handed over, unlike a part that is not set at all;
        // the dump has to keep the two apart.
        s.dumpHistory = PVArray::create({});
        s.dumpStrideBins =
            PVArray::create({PVDictionary::create({{"strideLength", PVNumber::createDouble(0.7)}})});
        return 0;
    });
    qjtest::TestClient client(kService);
    auto reply = replyPayload(qjtest::ask(client, kCalibration, calibration(1, false)));
    ASSERT_TRUE(reply);
    auto bins = PVCast<PVArray>(reply->valueForKey(kJXPedometerCalibrationBins));
    ASSERT_TRUE(bins);
    ASSERT_EQ(bins->count(), 2u);
    // Decodes the second bin and compares it whole. A bin that fails to decode compares unequal,
    // so no separate check is needed.
    EXPECT_EQ(JXPedometerBin::fromArchiveObject(bins->values()[1]), (JXPedometerBin{0.8, 0.5, 1, 2}));
    // The date comes with a local calibration too, although its key belongs to the sync store.
    EXPECT_TRUE(PVCast<PVDate>(reply->valueForKey(kQJMotionSyncStoreLastUpdate)));
    // The dump leaves out what the service did not hand over.
    auto dump = qjtest::payloadOf(qjtest::ask(client, kDump));
    ASSERT_TRUE(dump);
    // Present although it has no elements, while the raw speed bins, which were not set, have no
    // key in the answer.
    EXPECT_TRUE(PVCast<PVArray>(dump->valueForKey("history")));
    EXPECT_FALSE(dump->valueForKey("rawSpeedToKValueBins"));
    EXPECT_TRUE(PVCast<PVArray>(dump->valueForKey("stepCadenceToStrideLengthBins")));
    EXPECT_TRUE(log.contains("QJDaemonClient received StrideCalibrationDump request,client,"));
}

TEST(StepCountRecordQuery, BoundedRandomPayloadsNeverCrash) {
    JXPedometerData last = lastRecord(90, 6);
    // Fills one more field than lastRecord does, so the archive holds it and the random changes
    // can reach it.
    last.floorsAscended = 1;
    auto valid = PVKeyedArchiveCreateData(PVDictionary::create(since(last)));
    ASSERT_TRUE(valid);
    // The class list is taken from the subscription itself, so the bytes are decoded under the
    // same limits as it declares for a record query.
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJStepCountSubscription::recordQueryClasses())
        classes.insert(name);
    // Proves that the unchanged archive is accepted. Without this the loop could refuse everything
    // and still pass.
    auto intact = QJStepCountSubscription::sinceEntryFromPayload(
        PVKeyedArchiveCopyRootObject(valid->bytes(), valid->length(), classes));
    ASSERT_TRUE(intact);
    EXPECT_EQ(intact->count, 90u);
    // The fixed seed repeats the same payloads on each run, so a failure can be reproduced.
    std::mt19937 random(53);
    for (int round = 0; round < 2000; ++round) {
        // Each round starts from the valid archive again, so damage does not add up and most of
        // the structure stays readable.
        std::vector<uint8_t> bytes(valid->bytes(), valid->bytes() + valid->length());
        const int flips = 1 + int(random() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        // Every tenth round, 200 of the 2000, is also cut to a random shorter length, which may be
        // zero.
        if (round % 10 == 0)
            bytes.resize(random() % bytes.size());
        auto entry = QJStepCountSubscription::sinceEntryFromPayload(
            PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes));
        if (entry) {
            // What gets through must carry either no source id or a well-formed one, since a
            // changed byte may well land in that text. Other fields may take on odd values and are
            // not checked.
            EXPECT_TRUE(entry->sourceId.empty() || JXIsUUIDString(entry->sourceId));
        }
    }
}

} // namespace

}  // namespace qj_step_count_subscription_tests
