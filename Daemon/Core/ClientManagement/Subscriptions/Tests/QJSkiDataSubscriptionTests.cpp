// The ski-data subscription through a session over real sockets, against a ski notifier double: the
// refusals, the query and what it never passes on, live entries, and bounded random query payloads.
#include "Daemon/Core/ClientManagement/Subscriptions/QJSkiDataSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Tests/QJRecordSubscriptionTestSupport.h"
#include "Daemon/Motion/Skiing/QJSkiNotifierProtocol.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_ski_data_subscription_tests {

namespace {

// Each const char* constant is handed around as the same pointer, and the refusal table below
// relies on that when it picks how to read an answer.
constexpr const char* kService = "com.veltrix.test.skidatasubscription";
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
constexpr const char* kUpdate = "kQJConnectionMessageSkiDataUpdate";
constexpr const char* kQuery = "kQJConnectionMessageSkiDataQuery";
// Upper-case text, as the query test expects the session id back in this exact spelling after it
// has been through the entry's binary form.
constexpr const char* kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr int32_t kEntry = QJSkiNotifier_Type::kNotificationSkiEntry;

// What the ski notifier double saw and answers; its own state, as the registry outlives the fixture.
struct SkiState {
    std::mutex lock;
    std::vector<QJSkiEntry> queries;
    // Unset means the notifier replies with no vector at all, which is a different reply from an
    // empty vector. SetUp clears it, so a test that wants records has to set them.
    std::optional<std::vector<JXSkiData>> answer;
};
SkiState& skiState() {
    static SkiState s;
    return s;
}

class SkiNotifierDouble final
    : public qjtest::RecordNotifierDouble<SkiNotifierDouble, QJSkiNotifier_Type, QJSkiNotifierProtocol,
                                          QJSkiNotifierClientProtocol> {
public:
    void queryUsingRecordWithReply(QJSkiEntry record,
                                   QJReply<void(std::optional<std::vector<JXSkiData>>)> reply) override {
        // The answer is copied out under the lock and the reply is made after the lock is
        // released. The mutex is not recursive, so replying inside the block would hang if the
        // reply led back to skiState() on the same thread.
        std::optional<std::vector<JXSkiData>> answer;
        {
            std::lock_guard<std::mutex> g(skiState().lock);
            skiState().queries.push_back(record);
            answer = skiState().answer;
        }
        reply(answer);
    }
};

// Hardware with and without the ski capability (motion capability bit 29).
QJPlatformInfo::Hardware hardware(bool ski) {
    return qjtest::hardwareWithCapability(29, ski);
}

// Only the id and the start vary, so tests can tell entries apart by id while the other values
// stay known. The end is 120 after the start: 700000000 gives 700000120.
QJSkiEntry storedEntry(uint64_t id, double start) {
    QJSkiEntry e;
    e.id = id;
    // The entry holds the session in binary form, so the text has to be parsed into it rather than
    // assigned.
    JXUUIDFromText(kSession, e.sessionId);
    e.startTime = start;
    e.endTime = start + 120;
    e.runDistance = 800;
    e.runAvgSpeed = 6.5;
    e.runMaxSpeed = 14;
    e.runSlope = 0.35;
    e.runElevationDescent = 260;
    return e;
}

PVDictionary::Map queryFrom(PVTypeRef record) {
    return qjtest::queryPayload(kJXSkiKeyDataRecord, std::move(record));
}
PVDictionary::Map subscribe(bool on) {
    return qjtest::subscribePayload(on);
}

class SkiDataSubscription : public qjtest::RecordSubscriptionTest {
protected:
    void SetUp() override {
        // SetUp runs before each test but the registry is shared by the whole process, so the
        // double is registered just once, however many tests run.
        static std::once_flag once;
        std::call_once(once, [] { QJRegisterServiceClass<SkiNotifierDouble>("QJSkiNotifierAdapter"); });
        {
            // The state is static and would otherwise carry queries and answers over from the
            // previous test. It is cleared before sessions start, so the counts in a test begin at
            // zero.
            std::lock_guard<std::mutex> g(skiState().lock);
            skiState().queries.clear();
            skiState().answer.reset();
        }
        SkiNotifierDouble::present = true;
        startSessions(kService, hardware(true));
    }
    void TearDown() override {
        // The base teardown comes first, so the double is still marked present while the base
        // cleans up. The flag is static and must be put back by hand.
        RecordSubscriptionTest::TearDown();
        SkiNotifierDouble::present = false;
    }
    static size_t queries() {
        std::lock_guard<std::mutex> g(skiState().lock);
        return skiState().queries.size();
    }
    // Hides the base helper of the same name and fixes the ski class as the one to decode with, so
    // tests pass just the client and the message name. Messages stay with the client, so the
    // result covers everything received so far, not just what is new.
    static std::vector<PVDictionaryRef> receivedUnder(qjtest::TestClient& client, const std::string& name) {
        return RecordSubscriptionTest::receivedUnder(client, name, kJXSkiDataClass);
    }
    static std::vector<JXSkiData> recordsOf(const PVDictionaryRef& payload) {
        return RecordSubscriptionTest::recordsOf<JXSkiData>(payload, kJXSkiKeyDataArray);
    }
};

TEST_F(SkiDataSubscription, RefusalsAnswerWithTheirCodeAndReachNoNotifier) {
    // One well-formed record serves the query rows that are refused for entitlement or hardware,
    // so their codes cannot come from a bad payload.
    const PVTypeRef record = JXSkiData::initWithSkiEntry(storedEntry(3, 700000000))->toArchiveObject();
    // The rows without skiing depend on this hardware value, so it has to be a real nonzero one
    // before the table runs.
    ASSERT_NE(hardware(false), 0u);
    struct Case {
        const char* what;
        bool ski;
        bool authorized;
        const char* name;
        PVDictionary::Map payload;
        // A double because the error number is read back as one. The expected codes are all
        // positive, so the -1 used for a missing code cannot match.
        double code;
    } cases[] = {
        {"update unauthorized", true, false, kUpdate, subscribe(true), 111},
        {"query unauthorized", true, false, kQuery, queryFrom(record), 111},
        {"update without skiing", false, true, kUpdate, subscribe(true), 109},
        {"query without skiing", false, true, kQuery, queryFrom(record), 109},
        {"query without a record", true, true, kQuery, {}, 107},
        {"query with a text for a record", true, true, kQuery, queryFrom(PVString::create("JXSkiData")), 107},
        {"query with a number for a record", true, true, kQuery, queryFrom(PVNumber::createSInt32(4)), 107},
    };
    // Not const, as the payload is moved out of the row when it is sent. A row can therefore be
    // used just once.
    for (Case& c : cases) {
        // Hardware and entitlements are set before the client is created, and each row gets its
        // own client, so a session does not carry over what an earlier row allowed.
        QJPlatformInfo::resetCachesForTesting(hardware(c.ski));
        qjtest::grantEntitlements(root, c.authorized ? std::vector<std::string>{kActivity}
                                                     : std::vector<std::string>{});
        qjtest::TestClient client(kService);
        double code = -1;
        // Compares addresses, not text. This holds because the rows store kUpdate itself; a row
        // with an equal literal of its own could take the query branch.
        if (c.name == kUpdate) {
            client.send(c.name, std::move(c.payload));
            // A refused subscription is answered by a message under the same name instead of a
            // reply, so there is nothing to wait on but the queues. A refused query answers
            // through its reply.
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
    // Checked once after the loop, so it covers all the rows together: no refused query was passed
    // on and no refused subscription left a client registered.
    EXPECT_EQ(queries(), 0u);
    EXPECT_EQ(SkiNotifierDouble::clients(kEntry), 0u);
    EXPECT_TRUE(log.contains("#Warning Failed to subscribe to ski updates."));
}

TEST_F(SkiDataSubscription, ARecordThatDoesNotConvertIsAWrongParameter) {
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    // A changed copy of a valid record: it still archives and decodes, and is refused only when it
    // is turned back into an entry.
    JXSkiData bad = *JXSkiData::initWithSkiEntry(storedEntry(3, 700000000));
    bad.sessionId = "not a session";
    // The helper yields an optional, so a reply without an error compares unequal to 107 and fails
    // here too.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQuery, queryFrom(bad.toArchiveObject()))), 107);
    JXSkiData endless = *JXSkiData::initWithSkiEntry(storedEntry(3, 700000000));
    // Infinity survives archiving as a number, so the refusal has to come from checking the value,
    // not from its type.
    endless.distance = std::numeric_limits<double>::infinity();
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQuery, queryFrom(endless.toArchiveObject()))), 107);
    // A record of another class under the key.
    PVDictionary::Map stranger = bad.toArchiveObject()->entries();
    // Only the class name in the archive is replaced. The dictionary still looks like a ski record
    // by its keys.
    stranger[kPVKeyedArchiveClassKey] = PVString::create("JXPedometerData");
    EXPECT_EQ(
        qjtest::errorOf(qjtest::ask(client, kQuery, queryFrom(PVDictionary::create(std::move(stranger))))),
        107);
    EXPECT_EQ(queries(), 0u);
    EXPECT_TRUE(log.contains("Programmer error: Wrong parameters were passed."));
}

TEST_F(SkiDataSubscription, AQueryPassesTheClientsRecordAndAnswersTheStoredOnes) {
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    const QJSkiEntry last = storedEntry(41, 700000000);
    // The client's record is made from the same entry that the end of the test compares with, so a
    // difference there must come from the way through the archive, the session or the conversion
    // back.
    const PVTypeRef record = JXSkiData::initWithSkiEntry(last)->toArchiveObject();

    // No records: an empty array.
    auto reply = qjtest::ask(client, kQuery, queryFrom(record));
    ASSERT_TRUE(reply);
    // The record class is named explicitly for decoding; the same call is used for the reply with
    // records, so both go through one path.
    auto payload = PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXSkiDataClass}));
    ASSERT_TRUE(payload);
    auto empty = payload->valueForKeyAs<PVArray>(kJXSkiKeyDataArray);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);

    {
        // The lock is held in a block of its own, because the double takes the same lock to
        // answer. Holding it across the next ask would leave the double waiting for the test and
        // the test for the double.
        std::lock_guard<std::mutex> g(skiState().lock);
        skiState().answer = std::vector<JXSkiData>{*JXSkiData::initWithSkiEntry(storedEntry(42, 700000200)),
                                                   *JXSkiData::initWithSkiEntry(storedEntry(43, 700000400))};
    }
    reply = qjtest::ask(client, kQuery, queryFrom(record));
    ASSERT_TRUE(reply);
    const auto records =
        recordsOf(PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXSkiDataClass})));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].recordId, 42u);
    EXPECT_EQ(records[1].recordId, 43u);
    EXPECT_EQ(records[1].sessionId, kSession);

    // Held to the end of the test, which is possible only because no further query is asked below.
    std::lock_guard<std::mutex> g(skiState().lock);
    ASSERT_EQ(skiState().queries.size(), 2u);
    // Compares the whole entry as bytes, so a field that was dropped or altered on the way shows
    // up without being listed here.
    EXPECT_EQ(std::memcmp(&skiState().queries[0], &last, sizeof last), 0);
    EXPECT_TRUE(log.contains("Query: id, 41, session, "));
}

TEST_F(SkiDataSubscription, WithoutTheNotifierAQueryAnswersNoRecords) {
    // Undoes what SetUp switched on, before the client connects. The client is still entitled and
    // the hardware still has skiing, so the query passes the checks and just finds no notifier: an
    // empty array, not an error.
    SkiNotifierDouble::present = false;
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    auto reply = qjtest::ask(
        client, kQuery, queryFrom(JXSkiData::initWithSkiEntry(storedEntry(1, 700000000))->toArchiveObject()));
    ASSERT_TRUE(reply);
    auto payload = qjtest::payloadOf(reply);
    ASSERT_TRUE(payload);
    auto array = payload->valueForKeyAs<PVArray>(kJXSkiKeyDataArray);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->count(), 0u);
}

TEST_F(SkiDataSubscription, SubscribedClientsHearEveryStoredEntry) {
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    // An unsubscribe before any subscribe is no error.
    client.send(kUpdate, subscribe(false));
    pvtest::drain();
    EXPECT_TRUE(receivedUnder(client, kUpdate).empty());

    client.send(kUpdate, subscribe(true));
    pvtest::drain();
    // Counts registrations at the notifier, so it proves the subscription went through the session
    // and did not stop there.
    EXPECT_EQ(SkiNotifierDouble::clients(kEntry), 1u);
    SkiNotifierDouble::publish(kEntry, storedEntry(9, 700000000));
    QJSkiEntry broken = storedEntry(10, 700000100);
    broken.runSlope = std::numeric_limits<double>::quiet_NaN(); // no JXSkiData: nothing sent
    SkiNotifierDouble::publish(kEntry, broken);
    auto updates = receivedUnder(client, kUpdate);
    // Two entries were published and one arrived: entry 10 was dropped without an error message to
    // the client, and without ending the subscription.
    ASSERT_EQ(updates.size(), 1u);
    const auto records = recordsOf(updates[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].recordId, 9u);
    EXPECT_EQ(records[0].distance, 800);

    client.send(kUpdate, subscribe(false));
    pvtest::drain();
    EXPECT_EQ(SkiNotifierDouble::clients(kEntry), 0u);
    SkiNotifierDouble::publish(kEntry, storedEntry(11, 700000200));
    // Still the one message from before: entry 11 was published after the unsubscribe. An empty
    // list would be wrong here, as earlier messages are kept.
    EXPECT_EQ(receivedUnder(client, kUpdate).size(), 1u);
    EXPECT_TRUE(log.contains("SkiData subscription changed"));
}

TEST(SkiDataQueryPayload, BoundedRandomPayloadsNeverCrash) {
    // Decoding is limited to the default classes plus those the subscription names for its query,
    // so the mutated bytes are read under the subscription's own class list.
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJSkiDataSubscription::queryClasses())
        classes.insert(name);
    const PVDataRef seed = PVKeyedArchiveCreateData(PVDictionary::create(
        queryFrom(JXSkiData::initWithSkiEntry(storedEntry(5, 700000000))->toArchiveObject())));
    ASSERT_TRUE(seed);
    const std::vector<uint8_t> base(seed->bytes(), seed->bytes() + seed->length());
    // The untouched seed must decode first. Otherwise the loop could pass with each payload
    // refused and the conversion below never reached.
    auto decoded = QJSkiDataSubscription::queryEntryFromPayload(
        PVKeyedArchiveCopyRootObject(base.data(), base.size(), classes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, 5u);

    // A fixed seed gives the same 3000 payloads on each run, so the round number printed on
    // failure is enough to find the payload again.
    std::mt19937 random(86);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes = base;
        // Gives 1 to 8 writes: a draw of 15 leaves 7 and makes 8. Two writes may hit the same
        // byte, or write the value already there.
        const int flips = 1 + int(random() % 8);
        for (int f = 0; f < flips; ++f)
            bytes[random() % bytes.size()] = uint8_t(random());
        // About one round in four is also cut short. The remainder is below the full size, so the
        // result is strictly shorter and may be empty.
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        const PVTypeRef payload = PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes);
        // A refused payload is a fine outcome. An accepted one has to hold more than not crashing:
        // the entry must convert to a record and back to the same bytes, so nothing gets through
        // that the record cannot represent.
        if (auto entry = QJSkiDataSubscription::queryEntryFromPayload(payload)) {
            auto record = JXSkiData::initWithSkiEntry(*entry);
            ASSERT_TRUE(record) << i;
            auto back = record->convertToSkiEntry();
            ASSERT_TRUE(back);
            EXPECT_EQ(std::memcmp(&*back, &*entry, sizeof *entry), 0) << i;
        }
    }
}

} // namespace

}  // namespace qj_ski_data_subscription_tests
