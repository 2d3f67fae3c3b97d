// The calorimetry subscription through a session over real sockets, against the calorimetry service
// double: the refusals as a table, the query's reference record, live records, the profile and the
// calibration messages, and bounded random query payloads.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJVerbenametrySubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionServiceDoubles.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/MotionFramework/JXVerbenaData.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_verbenametry_subscription_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.verbenametrysubscription";
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
constexpr const char* kVerbenametry = "com.veltrix.vantaged.verbenametry";
constexpr const char* kUserProfile = "com.veltrix.vantaged.userprofile";
constexpr const char* kUpdate = "kQJConnectionMessageVerbenametryUpdate";
constexpr const char* kAvailable = "kQJConnectionMessageVerbenametryAvailable";
constexpr const char* kQuery = "kQJConnectionMessageVerbenametryQuery";
constexpr const char* kGetProfile = "kQJConnectionMessageVerbenametryGetUserProfile";
constexpr const char* kSetProfile = "kQJConnectionMessageVerbenametrySetUserProfile";
constexpr const char* kPrompts = "kQJConnectionMessageVerbenametryCalibrationPromptsNeeded";
constexpr const char* kReset = "kQJConnectionMessageVerbenametryResetCalibration";
constexpr const char* kUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr int kWatch = 79;

class RegisteredSession : public QJDaemonClient {
public:
    using QJDaemonClient::QJDaemonClient;
    void markRegistered() { setRegistrationReceived(true); }
};

PVDictionary::Map subscribe(bool on) {
    return {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(on)}};
}

QJVerbenaData stored(int32_t id, double start) {
    QJVerbenaData r;
    r.recordId = id;
    r.identifier = kUuid;
    r.startTime = start;
    r.activityType = 4;
    r.mets = 3.5;
    r.verbenas = 12000 * id;
    r.basalVerbenas = 1000 * id;
    return r;
}

class VerbenametrySubscription : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;

    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        QJPlatformInfo::resetCachesForTesting(kWatch);
        QJMotionSubscriptionsRegister();
        qjtest::resetMotionServiceState();
        qjtest::registerMotionServiceDoubles();
        QJMotionSyncStoreAdapter::registerServiceClass();
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
        manager->makeSession = [](QJConnectionPtr& connection, qjtest::ClientManagerDouble* m) {
            auto session = std::make_unique<RegisteredSession>(connection, m, m->mutex(), m->universe());
            session->markRegistered();
            return std::unique_ptr<QJDaemonClient>(std::move(session));
        };
    }
    void TearDown() override {
        manager.reset();
        qjtest::resetMotionServiceState();
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> auto state(F&& f) {
        std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
        return f(qjtest::motionServiceState());
    }
    static std::vector<PVDictionaryRef> receivedUnder(qjtest::TestClient& client, const std::string& name) {
        std::vector<PVDictionaryRef> out;
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == name)
                    out.push_back(
                        PVCast<PVDictionary>(m->getObjectOfAdditionalClasses({kJXVerbenaDataClass})));
        });
        return out;
    }
    static PVDictionaryRef replyPayload(const QJConnectionMessageRef& reply) {
        return reply ? PVCast<PVDictionary>(reply->getObjectOfAdditionalClasses({kJXVerbenaDataClass}))
                     : nullptr;
    }
};

TEST_F(VerbenametrySubscription, RefusalsAnswerWithTheirCode) {
    struct Case {
        const char* what;
        std::vector<std::string> entitlements;
        bool service;
        const char* name;
        PVDictionary::Map payload;
        double code;
    } cases[] = {
        {"update without the entitlement", {kActivity}, true, kUpdate, subscribe(true), 105},
        {"query without the entitlement",
         {kActivity},
         true,
         kQuery,
         {{kJXVerbenametryRecordId, PVNumber::createSInt32(1)}},
         105},
        {"prompts without the entitlement", {kActivity}, true, kPrompts, {}, 105},
        {"reset without the entitlement", {kActivity}, true, kReset, {}, 105},
        {"update without the service", {kVerbenametry, kActivity}, false, kUpdate, subscribe(true), 104},
        {"query without the service",
         {kVerbenametry, kActivity},
         false,
         kQuery,
         {{kJXVerbenametryRecordId, PVNumber::createSInt32(1)}},
         104},
        {"update without motion authorization", {kVerbenametry}, true, kUpdate, subscribe(true), 105},
        {"query without a record id", {kVerbenametry, kActivity}, true, kQuery, {}, 107},
        {"query with a record id beyond 32 bits",
         {kVerbenametry, kActivity},
         true,
         kQuery,
         {{kJXVerbenametryRecordId, PVNumber::createDouble(2147483648.0)}},
         107},
        {"query with a text record id",
         {kVerbenametry, kActivity},
         true,
         kQuery,
         {{kJXVerbenametryRecordId, PVString::create("3")}},
         107},
        {"get profile without the profile entitlement",
         {kVerbenametry, kActivity},
         true,
         kGetProfile,
         {},
         105},
        {"set profile without the profile entitlement",
         {kVerbenametry, kActivity},
         true,
         kSetProfile,
         {{kJXVerbenameterSetUserWeightKG, PVNumber::createDouble(70)}},
         105},
    };
    for (Case& c : cases) {
        qjtest::resetMotionServiceState();
        if (c.service)
            qjtest::registerMotionServiceDoubles();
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
    EXPECT_TRUE(state([](auto& s) { return s.verbenaQueries.empty() && s.profileSets.empty(); }));
    EXPECT_TRUE(log.contains("#Warning Client failed entitlement check for calorimetry"));
}

TEST_F(VerbenametrySubscription, AvailabilityNeedsTheEntitlementAndTheService) {
    struct Case {
        bool entitled, service, expected;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const Case& c : cases) {
        qjtest::resetMotionServiceState();
        if (c.service)
            qjtest::registerMotionServiceDoubles();
        qjtest::grantEntitlements(root, c.entitled ? std::vector<std::string>{kVerbenametry}
                                                   : std::vector<std::string>{});
        qjtest::TestClient client(kService);
        auto payload = qjtest::payloadOf(qjtest::ask(client, kAvailable));
        ASSERT_TRUE(payload);
        EXPECT_EQ(qjtest::numberOf(payload, kJXAvailable).value_or(-1), c.expected ? 1 : 0);
        client.close();
    }
}

// The subscription keeps the motion-state mediator running from the client's first calorimetry message
// until the session lets the subscription go.
TEST_F(VerbenametrySubscription, TheMediatorRunsWhileTheSubscriptionLives) {
    qjtest::grantEntitlements(root, {kVerbenametry});
    auto vendor = manager->universe()->vendor();
    ASSERT_TRUE(vendor);
    EXPECT_FALSE(vendor->isServiceRunning("QJMotionStateMediator"));
    qjtest::TestClient client(kService);
    ASSERT_TRUE(qjtest::payloadOf(qjtest::ask(client, kAvailable)));
    EXPECT_TRUE(vendor->isServiceRunning("QJMotionStateMediator"));
    client.close();
}

TEST_F(VerbenametrySubscription, AQueryBuildsTheReferenceRecordAndAnswersTheRecords) {
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    // Only the record id: start 0, activity type 2, METs 0, no energies.
    auto reply = qjtest::ask(client, kQuery, {{kJXVerbenametryRecordId, PVNumber::createSInt32(7)}});
    auto payload = replyPayload(reply);
    ASSERT_TRUE(payload);
    auto array = payload->valueForKeyAs<PVArray>(kJXVerbenametryVerbenaDataArray);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->count(), 0u);

    state([](auto& s) {
        QJVerbenaData noSource = stored(11, 700000030);
        noSource.identifier.clear(); // sent without a source id
        s.verbenaAnswer = {100, {stored(9, 700000010), stored(10, 700000020), noSource}};
        return 0;
    });
    reply = qjtest::ask(client, kQuery,
                        {{kJXVerbenametryRecordId, PVNumber::createSInt32(9)},
                         {kJXVerbenametryVerbenaDataStartDate, PVNumber::createDouble(700000010)},
                         {kJXVerbenametryVerbenaDataMets, PVNumber::createDouble(3.5)},
                         {kJXVerbenametryVerbenaDataVerbenas, PVNumber::createDouble(108000.9)},
                         {kJXVerbenametryVerbenaDataBasalVerbenas,
                          PVNumber::createDouble(std::numeric_limits<double>::infinity())},
                         {kJXVerbenametryVerbenaDataSourceId, PVString::create(kUuid)}});
    payload = replyPayload(reply);
    ASSERT_TRUE(payload);
    array = payload->valueForKeyAs<PVArray>(kJXVerbenametryVerbenaDataArray);
    ASSERT_TRUE(array);
    ASSERT_EQ(array->count(), 3u);
    auto second = PVCast<PVDictionary>(array->valueAt(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(qjtest::numberOf(second, "kJXVerbenaDataCodingKeyRecordId").value_or(-1), 10);
    EXPECT_EQ(qjtest::numberOf(second, "kJXVerbenaDataCodingKeyVerbenas").value_or(-1), 120000);
    EXPECT_TRUE(second->containsKey("kJXVerbenaDataCodingKeySourceId"));
    // A history record without a source keeps its place in the answer, without a source id.
    auto last = PVCast<PVDictionary>(array->valueAt(2));
    ASSERT_TRUE(last);
    EXPECT_EQ(qjtest::numberOf(last, "kJXVerbenaDataCodingKeyRecordId").value_or(-1), 11);
    EXPECT_FALSE(last->containsKey("kJXVerbenaDataCodingKeySourceId"));

    auto queries = state([](auto& s) { return s.verbenaQueries; });
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].recordId, 7);
    EXPECT_EQ(queries[0].startTime, 0);
    EXPECT_EQ(queries[0].activityType, 2);
    EXPECT_EQ(queries[0].mets, 0);
    EXPECT_EQ(queries[0].verbenas, 0);
    EXPECT_EQ(queries[1].verbenas, 108000); // truncated
    EXPECT_EQ(queries[1].basalVerbenas, 0); // not finite: absent
    EXPECT_EQ(queries[1].identifier, kUuid);

    // A fractional id queries from its integer value, as the framework's number gives it.
    qjtest::ask(client, kQuery, {{kJXVerbenametryRecordId, PVNumber::createDouble(12.75)}});
    queries = state([](auto& s) { return s.verbenaQueries; });
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[2].recordId, 12);

    // A failing history answers with its own code.
    state([](auto& s) { return s.verbenaAnswer = {109, {}}, 0; });
    EXPECT_EQ(
        qjtest::errorOf(qjtest::ask(client, kQuery, {{kJXVerbenametryRecordId, PVNumber::createSInt32(1)}})),
        109);
    EXPECT_TRUE(log.contains("Error querying calorie data, 109"));
}

TEST_F(VerbenametrySubscription, SubscribedClientsHearEachRecordWithASource) {
    qjtest::grantEntitlements(root, {kVerbenametry, kActivity});
    qjtest::TestClient client(kService);
    client.send(kUpdate, subscribe(true));
    pvtest::drain();
    QJVerbenametryNotifier_Type::NotificationData d;
    d.verbena = stored(3, 700000000);
    ASSERT_TRUE(qjtest::post("QJVerbenametryNotifier", 0, d));
    d.verbena.identifier = "not a uuid";
    ASSERT_TRUE(qjtest::post("QJVerbenametryNotifier", 0, d));
    pvtest::drain();
    auto updates = receivedUnder(client, kUpdate);
    ASSERT_EQ(updates.size(), 1u);
    auto record = updates[0]->valueForKeyAs<PVDictionary>(kJXVerbenametryVerbenaData);
    ASSERT_TRUE(record);
    EXPECT_EQ(qjtest::numberOf(record, "kJXVerbenaDataCodingKeyRecordId").value_or(-1), 3);
    EXPECT_TRUE(log.contains("Error in calorie update"));

    client.send(kUpdate, subscribe(false));
    pvtest::drain();
    d.verbena = stored(4, 700000010);
    qjtest::post("QJVerbenametryNotifier", 0, d);
    pvtest::drain();
    EXPECT_EQ(receivedUnder(client, kUpdate).size(), 1u);
}

TEST_F(VerbenametrySubscription, TheProfileIsReadAndMergedAndSetIsAnsweredOnlyOnRefusal) {
    qjtest::grantEntitlements(root, {kUserProfile});
    qjtest::TestClient client(kService);
    state([](auto& s) {
        s.userProfile = PVDictionary::create({{kJXVerbenameterSetUserWeightKG, PVNumber::createDouble(71)}});
        return 0;
    });
    auto profile = qjtest::payloadOf(qjtest::ask(client, kGetProfile));
    ASSERT_TRUE(profile);
    EXPECT_EQ(qjtest::numberOf(profile, kJXVerbenameterSetUserWeightKG).value_or(-1), 71);

    client.send(kSetProfile, {{kJXVerbenameterSetUserHeightMeter, PVNumber::createDouble(1.8)}});
    pvtest::drain();
    EXPECT_TRUE(receivedUnder(client, kSetProfile).empty());
    auto sets = state([](auto& s) { return s.profileSets; });
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].second);
    EXPECT_TRUE(sets[0].first->containsKey(kJXVerbenameterSetUserHeightMeter));
}

TEST_F(VerbenametrySubscription, PromptsAndReset) {
    qjtest::grantEntitlements(root, {kVerbenametry});
    qjtest::TestClient client(kService);
    // A watch client not connected to the companion needs no prompt, whatever the authorization.
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    auto prompts = qjtest::payloadOf(qjtest::ask(client, kPrompts));
    ASSERT_TRUE(prompts);
    EXPECT_EQ(qjtest::numberOf(prompts, kJXReturnCode).value_or(-1), 0);
    EXPECT_FALSE(log.contains("Motion calibration system service is disabled."));

    auto reset = qjtest::payloadOf(qjtest::ask(client, kReset));
    ASSERT_TRUE(reset);
    EXPECT_EQ(qjtest::numberOf(reset, kJXReturnCode).value_or(-1), 1);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Resetting calibration."));
    EXPECT_TRUE(log.contains("#Notice Calibrations were successfully cleared.")); // the store took the reset
}

// Bounded random payloads: a reference record or nothing, never a crash.
TEST(VerbenametryQueryPayload, RandomPayloadsGiveARecordOrNothing) {
    std::mt19937 random(101);
    const char* keys[] = {kJXVerbenametryRecordId,
                          kJXVerbenametryVerbenaDataStartDate,
                          kJXVerbenametrySessionId,
                          kJXVerbenametryVerbenaDataMets,
                          kJXVerbenametryVerbenaDataVerbenas,
                          kJXVerbenametryVerbenaDataBasalVerbenas,
                          kJXVerbenametryVerbenaDataSourceId};
    const double values[] = {0,        -1,           1e300,         -1e300, std::nan(""),
                             INFINITY, 2147483648.0, -2147483649.0, 3.25,   7,
                            -2147483648.5, 2147483647.5, -0.5};
    for (int i = 0; i < 2000; ++i) {
        PVDictionary::Map m;
        std::optional<double> id;
        for (const char* k : keys) {
            PVTypeRef v;
            double n = std::nan("");
            switch (random() % 4) {
            case 0:
                break;
            case 1:
                v = PVNumber::createDouble(n = values[random() % std::size(values)]);
                break;
            case 2:
                v = PVString::create("x");
                break;
            default:
                v = PVNumber::createSInt64(int64_t(n = double(int64_t(random()) - 2147483648LL)));
                break;
            }
            if (v)
                m[k] = v;
            if (k == kJXVerbenametryRecordId && !std::isnan(n))
                id = n;
        }
        auto r = QJVerbenametrySubscription::referenceFromPayload(PVDictionary::create(std::move(m)));
        const bool inRange = id && std::isfinite(*id) && std::trunc(*id) >= INT32_MIN &&
                             std::trunc(*id) <= INT32_MAX;
        ASSERT_EQ(bool(r), inRange) << i;
        if (r) {
            EXPECT_EQ(r->recordId, int32_t(std::trunc(*id)));
        }
    }
    EXPECT_FALSE(QJVerbenametrySubscription::referenceFromPayload(nullptr));
    EXPECT_FALSE(QJVerbenametrySubscription::referenceFromPayload(PVString::create("record")));
}

} // namespace

}  // namespace qj_verbenametry_subscription_tests
