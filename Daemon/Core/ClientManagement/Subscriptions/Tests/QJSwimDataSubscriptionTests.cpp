// The swim-data subscription through a session over real sockets, against a swim notifier double: the
// refusals, the query and what it never passes on, live entries, and bounded random query payloads.
#include "Daemon/Core/ClientManagement/Subscriptions/QJSwimDataSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Tests/QJRecordSubscriptionTestSupport.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierProtocol.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Platform/MotionFramework/JXSwimData.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_swim_data_subscription_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.swimdatasubscription";
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
constexpr const char* kVerbenametry = "com.veltrix.vantaged.verbenametry";
constexpr const char* kUpdate = "kQJConnectionMessageSwimDataUpdate";
constexpr const char* kQuery = "kQJConnectionMessageSwimDataQuery";
constexpr const char* kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr int32_t kEntry = QJSwimNotifier_Type::kNotificationSwimEntry;

// What the swim notifier double saw and answers; its own state, as the registry outlives the fixture.
struct SwimState {
    std::mutex lock;
    std::vector<QJSwimEntry> queries;
    std::vector<JXSwimData> answer;
    bool holdReplies = false; // keep the replies instead of answering
    std::vector<std::shared_ptr<QJReply<void(std::vector<JXSwimData>)>>> held;
};
SwimState& swimState() {
    static SwimState s;
    return s;
}

class SwimNotifierDouble final
    : public qjtest::RecordNotifierDouble<SwimNotifierDouble, QJSwimNotifier_Type, QJSwimNotifierProtocol,
                                          QJSwimNotifierClientProtocol> {
public:
    void querySwimDataUsingRecordWithReply(QJSwimEntry record,
                                           QJReply<void(std::vector<JXSwimData>)> reply) override {
        std::vector<JXSwimData> answer;
        {
            std::lock_guard<std::mutex> g(swimState().lock);
            swimState().queries.push_back(record);
            answer = swimState().answer;
            if (swimState().holdReplies) {
                swimState().held.push_back(
                    std::make_shared<QJReply<void(std::vector<JXSwimData>)>>(std::move(reply)));
                return;
            }
        }
        reply(std::move(answer));
    }
    void clearCalibrations() override {}
    bool syncgetPrepareSwimSessionEndForSessionType(int32_t) override { return true; }
    void doAsyncOnSwimNotifier(QJSwimNotifier_Type::Block) override {}
    void doAsyncOnSwimNotifierWithReply(QJSwimNotifier_Type::Block, QJReply<void()>) override {}
    bool syncgetDoSyncOnSwimNotifier(QJSwimNotifier_Type::Block) override { return false; }
};

// Hardware with and without the swim capability (motion capability bit 25).
QJPlatformInfo::Hardware hardware(bool swim) {
    return qjtest::hardwareWithCapability(25, swim);
}

QJSwimEntry storedEntry(uint64_t id, double start) {
    QJSwimEntry e;
    e.id = id;
    uint8_t raw[16];
    JXUUIDFromText(kSession, raw);
    std::copy(raw, raw + 16, e.uuid.begin());
    e.startTime = start;
    e.endTime = start + 30;
    e.entryType = QJSwimEntry::kLapKind0;
    e.style = kQJSwimStyleFreestyle;
    e.distance = 800;
    e.poolLength = 25;
    e.numberOfStrokes = 16 * int32_t(id);
    return e;
}

PVDictionary::Map queryFrom(PVTypeRef record) {
    return qjtest::queryPayload(kJXSwimKeyDataRecord, std::move(record));
}
PVDictionary::Map subscribe(bool on) {
    return qjtest::subscribePayload(on);
}

class SwimDataSubscription : public qjtest::RecordSubscriptionTest {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] { QJRegisterServiceClass<SwimNotifierDouble>("QJSwimNotifierAdapter"); });
        {
            std::lock_guard<std::mutex> g(swimState().lock);
            swimState().queries.clear();
            swimState().answer.clear();
            swimState().holdReplies = false;
            swimState().held.clear();
        }
        SwimNotifierDouble::present = true;
        startSessions(kService, hardware(true));
    }
    void TearDown() override {
        RecordSubscriptionTest::TearDown();
        SwimNotifierDouble::present = false;
    }
    static size_t queries() {
        std::lock_guard<std::mutex> g(swimState().lock);
        return swimState().queries.size();
    }
    static std::vector<PVDictionaryRef> receivedUnder(qjtest::TestClient& client, const std::string& name) {
        return RecordSubscriptionTest::receivedUnder(client, name, kJXSwimDataClass);
    }
    static std::vector<JXSwimData> recordsOf(const PVDictionaryRef& payload) {
        return RecordSubscriptionTest::recordsOf<JXSwimData>(payload, kJXSwimKeyDataArray);
    }
};

TEST_F(SwimDataSubscription, RefusalsAnswerWithTheirCodeAndReachNoNotifier) {
    const PVTypeRef record = JXSwimData::initWithSwimEntry(storedEntry(3, 700000000))->toArchiveObject();
    ASSERT_NE(hardware(false), 0u);
    const std::vector<std::string> both{kActivity, kVerbenametry};
    struct Case {
        const char* what;
        bool swim;
        std::vector<std::string> entitlements;
        const char* name;
        PVDictionary::Map payload;
        double code;
    } cases[] = {
        {"update not entitled", true, {kActivity}, kUpdate, subscribe(true), 110},
        {"query not entitled", true, {kActivity}, kQuery, queryFrom(record), 110},
        {"update unauthorized", true, {kVerbenametry}, kUpdate, subscribe(true), 111},
        {"query unauthorized", true, {kVerbenametry}, kQuery, queryFrom(record), 111},
        {"update without swimming", false, both, kUpdate, subscribe(true), 109},
        {"query without swimming", false, both, kQuery, queryFrom(record), 109},
        {"query without a record", true, both, kQuery, {}, 107},
        {"query with a text for a record", true, both, kQuery, queryFrom(PVString::create("JXSwimData")),
         107},
        {"query with a number for a record", true, both, kQuery, queryFrom(PVNumber::createSInt32(4)), 107},
    };
    for (Case& c : cases) {
        QJPlatformInfo::resetCachesForTesting(hardware(c.swim));
        qjtest::grantEntitlements(root, c.entitlements);
        qjtest::TestClient client(kService);
        double code = -1;
        if (c.name == kUpdate) {
            client.send(c.name, std::move(c.payload));
            pvtest::drain();
            auto answers = receivedUnder(client, c.name);
            ASSERT_EQ(answers.size(), 1u) << c.what;
            code = qjtest::numberOf(answers[0], kJXErrorMessage).value_or(-1);
        } else {
            code = qjtest::errorOf(qjtest::ask(client, c.name, std::move(c.payload))).value_or(-1);
        }
        EXPECT_EQ(code, c.code) << c.what;
        client.close();
    }
    EXPECT_EQ(queries(), 0u);
    EXPECT_EQ(SwimNotifierDouble::clients(kEntry), 0u);
    EXPECT_TRUE(log.contains("#Warning Failed to subscribe to swim updates."));
}

TEST_F(SwimDataSubscription, ARecordThatDoesNotConvertIsAWrongParameter) {
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    JXSwimData bad = *JXSwimData::initWithSwimEntry(storedEntry(3, 700000000));
    bad.sessionId = "not a session";
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQuery, queryFrom(bad.toArchiveObject()))), 107);
    JXSwimData styled = *JXSwimData::initWithSwimEntry(storedEntry(3, 700000000));
    styled.style = 9;
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQuery, queryFrom(styled.toArchiveObject()))), 107);
    EXPECT_EQ(queries(), 0u);
    EXPECT_TRUE(log.contains("Programmer error: Wrong parameters were passed."));
}

TEST_F(SwimDataSubscription, AQueryPassesTheClientsRecordAndAnswersTheStoredOnes) {
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    const QJSwimEntry last = storedEntry(41, 700000000);
    const PVTypeRef record = JXSwimData::initWithSwimEntry(last)->toArchiveObject();

    // No match: an empty array, not an error.
    auto reply = qjtest::ask(client, kQuery, queryFrom(record));
    ASSERT_TRUE(reply);
    auto payload = PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXSwimDataClass}));
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->valueForKey(kJXErrorMessage));
    auto empty = payload->valueForKeyAs<PVArray>(kJXSwimKeyDataArray);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);

    {
        std::lock_guard<std::mutex> g(swimState().lock);
        swimState().answer = {*JXSwimData::initWithSwimEntry(storedEntry(42, 700000200)),
                              *JXSwimData::initWithSwimEntry(storedEntry(43, 700000400))};
    }
    reply = qjtest::ask(client, kQuery, queryFrom(record));
    ASSERT_TRUE(reply);
    const auto records =
        recordsOf(PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXSwimDataClass})));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].recordId, 42u);
    EXPECT_EQ(records[1].recordId, 43u);
    EXPECT_EQ(records[1].sessionId, kSession);

    std::lock_guard<std::mutex> g(swimState().lock);
    ASSERT_EQ(swimState().queries.size(), 2u);
    EXPECT_EQ(swimState().queries[0].id, 41u);
    EXPECT_EQ(swimState().queries[0].uuid, last.uuid);
    EXPECT_EQ(swimState().queries[0].numberOfStrokes, last.numberOfStrokes);
    EXPECT_TRUE(log.contains("Query: id, 41, session, "));
}

TEST_F(SwimDataSubscription, TheQuerysTransactionEndsWithItsHandlerNotWithTheAnswer) {
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    {
        std::lock_guard<std::mutex> g(swimState().lock);
        swimState().holdReplies = true;
    }
    const PVTypeRef record = JXSwimData::initWithSwimEntry(storedEntry(7, 700000000))->toArchiveObject();
    EXPECT_FALSE(qjtest::ask(client, kQuery, queryFrom(record))); // no answer yet
    EXPECT_EQ(queries(), 1u);
    EXPECT_EQ(PVTransaction::count("QJDaemonClient.SwimNotifierQuery"), 0u);
    std::vector<std::shared_ptr<QJReply<void(std::vector<JXSwimData>)>>> held;
    {
        std::lock_guard<std::mutex> g(swimState().lock);
        held.swap(swimState().held);
    }
    ASSERT_EQ(held.size(), 1u);
    SwimNotifierDouble::getSilo()->sync([&] { (*held[0])({}); });
    pvtest::drain();
    EXPECT_TRUE(log.contains("Query: id, 7, session, "));
}

TEST_F(SwimDataSubscription, SubscribedClientsHearEveryEntry) {
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    // An unsubscribe before any subscribe sends and unregisters nothing.
    client.send(kUpdate, subscribe(false));
    pvtest::drain();
    EXPECT_TRUE(receivedUnder(client, kUpdate).empty());
    EXPECT_EQ(SwimNotifierDouble::clients(kEntry), 0u);

    client.send(kUpdate, subscribe(true));
    pvtest::drain();
    EXPECT_EQ(SwimNotifierDouble::clients(kEntry), 1u);
    SwimNotifierDouble::publish(kEntry, {storedEntry(9, 700000000)});
    QJSwimEntry broken = storedEntry(10, 700000100);
    broken.pace = std::numeric_limits<double>::quiet_NaN(); // no JXSwimData: nothing sent
    SwimNotifierDouble::publish(kEntry, {broken});
    SwimNotifierDouble::publish(kEntry, {storedEntry(11, 700000200)});
    auto updates = receivedUnder(client, kUpdate);
    ASSERT_EQ(updates.size(), 2u);
    const auto first = recordsOf(updates[0]);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].recordId, 9u);
    EXPECT_EQ(recordsOf(updates[1])[0].numberOfStrokes, 176);

    client.send(kUpdate, subscribe(false));
    pvtest::drain();
    EXPECT_EQ(SwimNotifierDouble::clients(kEntry), 0u);
    SwimNotifierDouble::publish(kEntry, {storedEntry(12, 700000300)});
    EXPECT_EQ(receivedUnder(client, kUpdate).size(), 2u);
    EXPECT_TRUE(log.contains("SwimData subscription changed"));
}

TEST_F(SwimDataSubscription, ARefusedRequestLeavesAGrantedSubscriptionAsItWas) {
    qjtest::grantEntitlements(root, {kActivity, kVerbenametry});
    qjtest::TestClient client(kService);
    client.send(kUpdate, subscribe(true));
    pvtest::drain();
    ASSERT_EQ(SwimNotifierDouble::clients(kEntry), 1u);

    // Swimming goes away for a moment: a subscribe, then an unsubscribe, are refused with 109 each.
    QJPlatformInfo::resetCachesForTesting(hardware(false));
    for (bool on : {true, false}) {
        client.send(kUpdate, subscribe(on));
        pvtest::drain();
    }
    ASSERT_TRUE(pvtest::waitUntil([&] { return receivedUnder(client, kUpdate).size() >= 2; }));
    auto answers = receivedUnder(client, kUpdate);
    ASSERT_EQ(answers.size(), 2u);
    for (const PVDictionaryRef& a : answers)
        EXPECT_EQ(qjtest::numberOf(a, kJXErrorMessage).value_or(-1), 109);
    EXPECT_EQ(SwimNotifierDouble::clients(kEntry), 1u);

    // The client is still subscribed: the next entry reaches it.
    QJPlatformInfo::resetCachesForTesting(hardware(true));
    SwimNotifierDouble::publish(kEntry, {storedEntry(5, 700000000)});
    ASSERT_TRUE(pvtest::waitUntil([&] { return receivedUnder(client, kUpdate).size() >= 3; }));
    answers = receivedUnder(client, kUpdate);
    ASSERT_EQ(answers.size(), 3u);
    const auto records = recordsOf(answers[2]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].recordId, 5u);
}

TEST(SwimDataQueryPayload, BoundedRandomPayloadsNeverCrash) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJSwimDataSubscription::queryClasses())
        classes.insert(name);
    const PVDataRef seed = PVKeyedArchiveCreateData(PVDictionary::create(
        queryFrom(JXSwimData::initWithSwimEntry(storedEntry(5, 700000000))->toArchiveObject())));
    ASSERT_TRUE(seed);
    const std::vector<uint8_t> base(seed->bytes(), seed->bytes() + seed->length());
    auto decoded = QJSwimDataSubscription::queryEntryFromPayload(
        PVKeyedArchiveCopyRootObject(base.data(), base.size(), classes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, 5u);

    std::mt19937 random(102);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes = base;
        const int flips = 1 + int(random() % 8);
        for (int f = 0; f < flips; ++f)
            bytes[random() % bytes.size()] = uint8_t(random());
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        const PVTypeRef payload = PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes);
        if (auto entry = QJSwimDataSubscription::queryEntryFromPayload(payload)) {
            EXPECT_TRUE(entry->entryType >= 0 && entry->entryType <= 4) << i;
            EXPECT_TRUE(entry->style >= 0 && entry->style <= 5) << i;
            auto record = JXSwimData::initWithSwimEntry(*entry);
            ASSERT_TRUE(record) << i;
            auto back = record->convertToSwimEntry();
            ASSERT_TRUE(back);
            EXPECT_EQ(JXSwimData::initWithSwimEntry(*back), record) << i;
        }
    }
}

} // namespace

} // namespace qj_swim_data_subscription_tests
