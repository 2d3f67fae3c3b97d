// Motion alarms through a session over real sockets against the real notifier service: the sender's
// bundle replaces the one sent, the refusals, an extension's key, and a time alarm that fires, is
// acknowledged and is gone.
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionAlarmSubscription.h"

#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifierAdapter.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_alarm_subscription_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.motionalarms";
constexpr const char* kEntitlement = "com.veltrix.vantaged.motion_alarms";

class MotionAlarmSubscriptions : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;

    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        pvtest::installApp(root, "App", "com.example.app"); // the test client's identity
        QJMotionSubscriptionsRegister();
        QJMotionAlarmNotifierAdapter::registerServiceClass();
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
    }
    void TearDown() override {
        manager.reset();
        pvtest::drain();
    }

    static PVDictionary::Map withAlarm(const JXMotionAlarm& alarm) {
        return {{"JXMotionAlarmKey", alarm.toDictionary()}};
    }
    static JXMotionAlarm timeAlarm(const char* name, uint32_t duration,
                                   const char* bundle = "com.someone.else") {
        JXMotionAlarm a;
        a.name = name;
        a.bundleId = bundle;
        a.type = 15;
        a.duration = duration;
        a.state = JXMotionAlarm::kReadyToFire;
        return a;
    }
    static std::optional<JXMotionAlarm> alarmIn(const QJConnectionMessageRef& m) {
        auto payload = qjtest::payloadOf(m);
        return payload ? JXMotionAlarm::fromDictionary(payload->valueForKey("JXMotionAlarmKey"))
                       : std::nullopt;
    }
    static std::vector<QJConnectionMessageRef> received(qjtest::TestClient& client, const std::string& name) {
        std::vector<QJConnectionMessageRef> out;
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == name)
                    out.push_back(m);
        });
        return out;
    }
};

TEST_F(MotionAlarmSubscriptions, ATimeAlarmFiresIsAcknowledgedAndIsGone) {
    qjtest::grantEntitlements(root, {kEntitlement});
    qjtest::TestClient client(kService);
    auto registered =
        qjtest::ask(client, "kQJConnectionMessageMotionAlarmRegister", withAlarm(timeAlarm("wake", 2)));
    ASSERT_EQ(qjtest::errorOf(registered), 100.0);
    auto stored = alarmIn(registered);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bundleId, "com.example.app"); // the sender's own key, not the one sent
    EXPECT_GT(stored->alarmId, 0u);
    client.send("kQJConnectionMessageMotionAlarmFire",
                {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    pvtest::drain();
    clock.advance(2);
    pvtest::drain();
    auto fired = received(client, "kQJConnectionMessageMotionAlarmFire");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(qjtest::errorOf(fired[0]), 100.0);
    EXPECT_EQ(alarmIn(fired[0])->state, JXMotionAlarm::kPending0);
    auto acknowledged =
        qjtest::ask(client, "kQJConnectionMessageMotionAlarmAcknowledge", withAlarm(timeAlarm("wake", 2)));
    EXPECT_EQ(qjtest::errorOf(acknowledged), 100.0);
    EXPECT_EQ(alarmIn(acknowledged)->state, JXMotionAlarm::kExpired);
    // Gone: nothing to unregister any more, and no further delivery.
    auto unregistered =
        qjtest::ask(client, "kQJConnectionMessageMotionAlarmUnregister", withAlarm(timeAlarm("wake", 2)));
    EXPECT_EQ(qjtest::errorOf(unregistered), 108.0);
    clock.advance(600);
    pvtest::drain();
    EXPECT_EQ(received(client, "kQJConnectionMessageMotionAlarmFire").size(), 1u);
}

TEST_F(MotionAlarmSubscriptions, RefusalsAndMalformedAlarms) {
    qjtest::grantEntitlements(root, {kEntitlement});
    qjtest::TestClient client(kService);
    // No alarm, or one that does not decode: 107 and no alarm in the reply.
    for (PVDictionary::Map payload :
         {PVDictionary::Map{}, PVDictionary::Map{{"JXMotionAlarmKey", PVString::create("alarm")}},
          PVDictionary::Map{{"JXMotionAlarmKey", PVDictionary::create({{"kJXMotionAlarmCodingKeyType",
                                                                        PVNumber::createDouble(1.5)}})}}}) {
        auto reply = qjtest::ask(client, "kQJConnectionMessageMotionAlarmRegister", payload);
        EXPECT_EQ(qjtest::errorOf(reply), 107.0);
        EXPECT_FALSE(alarmIn(reply));
    }
    // Without the entitlement: 110 for every request, and the fire subscription is ignored.
    qjtest::grantEntitlements(root, {});
    qjtest::TestClient unentitled(kService);
    for (const char* name :
         {"kQJConnectionMessageMotionAlarmRegister", "kQJConnectionMessageMotionAlarmUnregister",
          "kQJConnectionMessageMotionAlarmAcknowledge",
          "kQJConnectionMessageMotionAlarmLaunchRemoteApplication"})
        EXPECT_EQ(qjtest::errorOf(qjtest::ask(unentitled, name, withAlarm(timeAlarm("x", 5)))), 110.0)
            << name;
    unentitled.send("kQJConnectionMessageMotionAlarmFire",
                    {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    pvtest::drain();
    EXPECT_TRUE(received(unentitled, "kQJConnectionMessageMotionAlarmFire").empty());
    // The paired phone is not connected.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageMotionAlarmLaunchRemoteApplication")),
              109.0);
}

// An alarm that fired while its application was not subscribed arrives with the subscription; once the
// application's connection is gone the notifier no longer counts it as registered.
TEST_F(MotionAlarmSubscriptions, AWaitingAlarmArrivesWithTheSubscriptionAndADisconnectUnregisters) {
    qjtest::grantEntitlements(root, {kEntitlement});
    auto client = std::make_unique<qjtest::TestClient>(kService);
    auto registered =
        qjtest::ask(*client, "kQJConnectionMessageMotionAlarmRegister", withAlarm(timeAlarm("later", 2)));
    ASSERT_EQ(qjtest::errorOf(registered), 100.0);
    clock.advance(2); // fired and counted, delivered to nobody
    pvtest::drain();
    EXPECT_TRUE(received(*client, "kQJConnectionMessageMotionAlarmFire").empty());

    client->send("kQJConnectionMessageMotionAlarmFire",
                 {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return !received(*client, "kQJConnectionMessageMotionAlarmFire").empty();
    }));
    auto fired = received(*client, "kQJConnectionMessageMotionAlarmFire");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(alarmIn(fired[0])->state, JXMotionAlarm::kPending0);
    EXPECT_EQ(alarmIn(fired[0])->bundleId, "com.example.app");

    pvtest::LogCapture log;
    client.reset(); // the session and its subscription go
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return log.contains("Unregistering client");
    }));
    clock.advance(60); // the first retry
    pvtest::drain();
    EXPECT_TRUE(log.contains("Unable to fire alarm on client, client is not registered"));
}

// Two connections of one application (two alarm managers, or a relaunch whose old connection is torn
// down after the new one subscribed): the one that goes must not take the other's delivery with it.
TEST_F(MotionAlarmSubscriptions, AConnectionThatGoesLeavesItsSiblingSubscribed) {
    qjtest::grantEntitlements(root, {kEntitlement});
    auto first = std::make_unique<qjtest::TestClient>(kService);
    qjtest::TestClient second(kService);
    for (qjtest::TestClient* c : {first.get(), &second}) {
        c->send("kQJConnectionMessageMotionAlarmFire",
                {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
        pvtest::drain();
    }
    auto registered =
        qjtest::ask(second, "kQJConnectionMessageMotionAlarmRegister", withAlarm(timeAlarm("later", 2)));
    ASSERT_EQ(qjtest::errorOf(registered), 100.0);

    pvtest::LogCapture log;
    first.reset();
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return log.contains("Unregistering client") || log.contains("Keeping client");
    }));
    clock.advance(2);
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return !received(second, "kQJConnectionMessageMotionAlarmFire").empty();
    }));
    auto fired = received(second, "kQJConnectionMessageMotionAlarmFire");
    EXPECT_EQ(alarmIn(fired.back())->name, "later");

    // The last subscribed connection's unsubscribe does unregister the application.
    second.send("kQJConnectionMessageMotionAlarmFire",
                {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return log.contains("Unregistering client");
    }));
}

TEST(MotionAlarmSubscriptionKeys, AnExtensionIsKeyedByItsPlugInIdentifier) {
    QJClientManager_Type::Name app = QJClientManager_Type::Name::fromBundleIdentifier("com.example.app");
    EXPECT_EQ(QJMotionAlarmSubscription::bundleIdForClient(app), "com.example.app");
    QJClientManager_Type::Name extension = app;
    extension.pluginIdentifier = "com.example.app.watchkitextension";
    extension.resolved = true;
    EXPECT_EQ(QJMotionAlarmSubscription::bundleIdForClient(extension), "com.example.app.watchkitextension");
    EXPECT_EQ(QJMotionAlarmSubscription::bundleIdForClient(
                  QJClientManager_Type::Name::fromExecutablePath("/usr/bin/t")),
              "/usr/bin/t");
    EXPECT_EQ(QJMotionAlarmSubscription::bundleIdForClient(QJClientManager_Type::Name{}), std::nullopt);
}

} // namespace

}  // namespace qj_motion_alarm_subscription_tests
