// The ski-data subscription through a session over real sockets, against a ski notifier double: the
// refusals, the query and what it never passes on, live entries, and bounded random query payloads.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSkiDataSubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Skiing/QJSkiNotifierProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <sys/stat.h>

namespace {

constexpr const char* kService = "com.veltrix.test.skidatasubscription";
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
constexpr const char* kUpdate = "kQJConnectionMessageSkiDataUpdate";
constexpr const char* kQuery = "kQJConnectionMessageSkiDataQuery";
constexpr const char* kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// What the ski notifier double saw and answers; its own state, as the registry outlives the fixture.
struct SkiState {
    std::mutex lock;
    std::vector<QJSkiEntry> queries;
    std::optional<std::vector<JXSkiData>> answer;
    std::atomic<bool> present{false};
};
SkiState& skiState() {
    static SkiState s;
    return s;
}

class SkiNotifier : public QJSkiNotifier_Type::Notifier {
public:
    using QJSkiNotifier_Type::Notifier::QJNotifier;
    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }
    size_t clients() { return copyRegistrationsFor(QJSkiNotifier_Type::kNotificationSkiEntry).size(); }
};

class SkiNotifierDouble final : public QJNotifierServiceAdapter, public virtual QJSkiNotifierProtocol {
public:
    SkiNotifierDouble()
        : QJNotifierServiceAdapter(&QJSkiNotifierProtocol::protocolDescriptor(),
                                   &QJSkiNotifierClientProtocol::protocolDescriptor()) {}
    static bool isSupported() { return skiState().present.load(); }
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("SkiNotifierDoubleSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    static inline std::weak_ptr<SkiNotifier> latest;

    void beginService() override {
        fNotifier = std::make_shared<SkiNotifier>(QJSkiNotifier_Type::kServiceName, universe());
        setAdaptedNotifier(fNotifier.get());
        latest = fNotifier;
    }
    void endService() override {
        if (fNotifier)
            fNotifier->shutdown();
        getSilo()->async([notifier = std::move(fNotifier)] {});
    }
    void queryUsingRecordWithReply(QJSkiEntry record,
                                   QJReply<void(std::optional<std::vector<JXSkiData>>)> reply) override {
        std::optional<std::vector<JXSkiData>> answer;
        {
            std::lock_guard<std::mutex> g(skiState().lock);
            skiState().queries.push_back(record);
            answer = skiState().answer;
        }
        reply(answer);
    }

    static void publish(const QJSkiEntry& entry) {
        getSilo()->sync([&] {
            if (auto n = latest.lock()) {
                MutexLock lock(n->mutex());
                n->notifyClientsWithData(QJSkiNotifier_Type::kNotificationSkiEntry, entry, false);
            }
        });
        pvtest::drain();
    }
    static size_t clients() {
        size_t count = 0;
        getSilo()->sync([&] {
            if (auto n = latest.lock())
                count = n->clients();
        });
        return count;
    }

private:
    std::shared_ptr<SkiNotifier> fNotifier;
};

class RegisteredSession : public QJDaemonClient {
public:
    using QJDaemonClient::QJDaemonClient;
    void markRegistered() { setRegistrationReceived(true); }
};

// Hardware with and without the ski capability (motion capability bit 29).
QJPlatformInfo::Hardware hardware(bool ski) {
    for (QJPlatformInfo::Hardware h = 1; h < 128; ++h)
        if (QJPlatformInfo::motionCapsForHardware(h).bit(29) == ski)
            return h;
    return 0;
}

QJSkiEntry storedEntry(uint64_t id, double start) {
    QJSkiEntry e;
    e.id = id;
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
    PVDictionary::Map m;
    if (record)
        m.emplace(kJXSkiKeyDataRecord, std::move(record));
    return m;
}
PVDictionary::Map subscribe(bool on) {
    return {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(on)}};
}

class SkiDataSubscription : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;

    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        QJMotionSubscriptionsRegister();
        static std::once_flag once;
        std::call_once(once, [] { QJRegisterServiceClass<SkiNotifierDouble>("QJSkiNotifierAdapter"); });
        {
            std::lock_guard<std::mutex> g(skiState().lock);
            skiState().queries.clear();
            skiState().answer.reset();
        }
        skiState().present = true;
        QJPlatformInfo::resetCachesForTesting(hardware(true));
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
        manager->makeSession = [](QJConnectionPtr& connection, qjtest::ClientManagerDouble* m) {
            auto session = std::make_unique<RegisteredSession>(connection, m, m->mutex(), m->universe());
            session->markRegistered();
            return std::unique_ptr<QJDaemonClient>(std::move(session));
        };
    }
    void TearDown() override {
        manager.reset();
        skiState().present = false;
        QJPlatformInfo::resetCachesForTesting();
    }
    static size_t queries() {
        std::lock_guard<std::mutex> g(skiState().lock);
        return skiState().queries.size();
    }
    static std::vector<PVDictionaryRef> receivedUnder(qjtest::TestClient& client, const std::string& name) {
        std::vector<PVDictionaryRef> out;
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == name)
                    out.push_back(PVCast<PVDictionary>(m->getObjectOfAdditionalClasses({kJXSkiDataClass})));
        });
        return out;
    }
    static std::vector<JXSkiData> recordsOf(const PVDictionaryRef& payload) {
        std::vector<JXSkiData> out;
        auto array = payload ? payload->valueForKeyAs<PVArray>(kJXSkiKeyDataArray) : nullptr;
        if (array)
            for (const PVTypeRef& v : array->values())
                if (auto d = JXSkiData::fromArchiveObject(v))
                    out.push_back(*d);
        return out;
    }
};

TEST_F(SkiDataSubscription, RefusalsAnswerWithTheirCodeAndReachNoNotifier) {
    const PVTypeRef record = JXSkiData::initWithSkiEntry(storedEntry(3, 700000000))->toArchiveObject();
    ASSERT_NE(hardware(false), 0u);
    struct Case {
        const char* what;
        bool ski;
        bool authorized;
        const char* name;
        PVDictionary::Map payload;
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
    for (Case& c : cases) {
        QJPlatformInfo::resetCachesForTesting(hardware(c.ski));
        qjtest::grantEntitlements(root, c.authorized ? std::vector<std::string>{kActivity}
                                                     : std::vector<std::string>{});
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
    EXPECT_EQ(SkiNotifierDouble::clients(), 0u);
    EXPECT_TRUE(log.contains("#Warning Failed to subscribe to ski updates."));
}

TEST_F(SkiDataSubscription, ARecordThatDoesNotConvertIsAWrongParameter) {
    qjtest::grantEntitlements(root, {kActivity});
    qjtest::TestClient client(kService);
    JXSkiData bad = *JXSkiData::initWithSkiEntry(storedEntry(3, 700000000));
    bad.sessionId = "not a session";
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQuery, queryFrom(bad.toArchiveObject()))), 107);
    JXSkiData endless = *JXSkiData::initWithSkiEntry(storedEntry(3, 700000000));
    endless.distance = std::numeric_limits<double>::infinity();
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, kQuery, queryFrom(endless.toArchiveObject()))), 107);
    // A record of another class under the key.
    PVDictionary::Map stranger = bad.toArchiveObject()->entries();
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
    const PVTypeRef record = JXSkiData::initWithSkiEntry(last)->toArchiveObject();

    // No records: an empty array.
    auto reply = qjtest::ask(client, kQuery, queryFrom(record));
    ASSERT_TRUE(reply);
    auto payload = PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXSkiDataClass}));
    ASSERT_TRUE(payload);
    auto empty = payload->valueForKeyAs<PVArray>(kJXSkiKeyDataArray);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);

    {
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

    std::lock_guard<std::mutex> g(skiState().lock);
    ASSERT_EQ(skiState().queries.size(), 2u);
    EXPECT_EQ(std::memcmp(&skiState().queries[0], &last, sizeof last), 0);
    EXPECT_TRUE(log.contains("Query: id, 41, session, "));
}

TEST_F(SkiDataSubscription, WithoutTheNotifierAQueryAnswersNoRecords) {
    skiState().present = false;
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
    EXPECT_EQ(SkiNotifierDouble::clients(), 1u);
    SkiNotifierDouble::publish(storedEntry(9, 700000000));
    QJSkiEntry broken = storedEntry(10, 700000100);
    broken.runSlope = std::numeric_limits<double>::quiet_NaN(); // no JXSkiData: nothing sent
    SkiNotifierDouble::publish(broken);
    auto updates = receivedUnder(client, kUpdate);
    ASSERT_EQ(updates.size(), 1u);
    const auto records = recordsOf(updates[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].recordId, 9u);
    EXPECT_EQ(records[0].distance, 800);

    client.send(kUpdate, subscribe(false));
    pvtest::drain();
    EXPECT_EQ(SkiNotifierDouble::clients(), 0u);
    SkiNotifierDouble::publish(storedEntry(11, 700000200));
    EXPECT_EQ(receivedUnder(client, kUpdate).size(), 1u);
    EXPECT_TRUE(log.contains("SkiData subscription changed"));
}

TEST(SkiDataQueryPayload, BoundedRandomPayloadsNeverCrash) {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    for (const std::string& name : QJSkiDataSubscription::queryClasses())
        classes.insert(name);
    const PVDataRef seed = PVKeyedArchiveCreateData(PVDictionary::create(
        queryFrom(JXSkiData::initWithSkiEntry(storedEntry(5, 700000000))->toArchiveObject())));
    ASSERT_TRUE(seed);
    const std::vector<uint8_t> base(seed->bytes(), seed->bytes() + seed->length());
    auto decoded = QJSkiDataSubscription::queryEntryFromPayload(
        PVKeyedArchiveCopyRootObject(base.data(), base.size(), classes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, 5u);

    std::mt19937 random(86);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes = base;
        const int flips = 1 + int(random() % 8);
        for (int f = 0; f < flips; ++f)
            bytes[random() % bytes.size()] = uint8_t(random());
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        const PVTypeRef payload = PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes);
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
