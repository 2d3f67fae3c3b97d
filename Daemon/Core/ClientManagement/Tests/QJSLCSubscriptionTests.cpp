// Significant location changes through a registered session: the request rules, the two registrations
// with a significant-change service double, what reaches the client and the metrics.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientSubscriptionClasses.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSLCSubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJSessionFeatureTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJSignificantChangeTestSupport.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerProtocol.h"
#include "Platform/Core/PVString.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>
#include <tuple>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjslc_subscription_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.slc";
constexpr const char* kSLC = "kQJConnectionMessageSignificantLocationChange";
constexpr uint32_t kSLCBits = (1u << 3) | (1u << 11);

using qjtest::ChangeProvider;
using qjtest::ServiceCalls;
using qjtest::SignificantChangeManagerDouble;
using qjtest::gCalls;

class SLCSubscription : public qjtest::SessionFeatureTest {
protected:
    ServiceCalls calls;
    // The monitoring records the hub submitted, oldest first.
    template <class Message> static std::vector<Message> submitted(mtx::MetricId identifier) {
        std::vector<Message> out;
        for (const auto& entry : mtx::testing::journalFor(identifier)) {
            out.emplace_back();
            out.back().CopyFrom(*entry.message);
        }
        return out;
    }

    const char* serviceName() const override { return kService; }
    static void SetUpTestSuite() {
        QJRegisterServiceClass<SignificantChangeManagerDouble>("QJSignificantChangeManagerAdapter");
        QJDaemonClientRegisterSubscriptionClasses();
    }
    static void TearDownTestSuite() { QJDaemonClient::removeSubscriptionClassesForTesting(); }
    void SetUp() override {
        gCalls = &calls;
        mtx::testing::reset();
        SessionFeatureTest::SetUp();
    }
    void TearDown() override {
        SessionFeatureTest::TearDown();
        pvtest::drain();
        mtx::testing::reset();
        gCalls = nullptr;
    }
    void publishChange(double latitude, double longitude, int notification = 0) {
        QJLocationProvider_Type::NotificationData data;
        data.location.coordinate = {latitude, longitude};
        data.location.horizontalAccuracy = 65;
        data.location.timestamp = 800000000;
        data.location.type = kQJLocationTypeWifi;
        SignificantChangeManagerDouble::getSilo()->sync([&] {
            auto provider = SignificantChangeManagerDouble::latest.lock();
            ASSERT_NE(provider, nullptr);
            provider->publish(QJLocationProvider_Type::Notification(notification), data);
        });
        pvtest::drain();
    }
    QJSLCSubscription* subscription(QJDaemonClient& s) {
        return s.getSubscriptionIfExists_internal<QJSLCSubscription>();
    }
};

} // namespace

TEST_F(SLCSubscription, PersistentRegistrationComesFirstButNothingReachesAnUnauthorizedClient) {
    connect({});
    subscribe(kSLC, true);
    pvtest::drain();
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        ASSERT_EQ(calls.added.size(), 1u) << "the stored registration is made before any authorization check";
        EXPECT_EQ(std::get<1>(calls.added[0]), 500.0);
        EXPECT_EQ(std::get<2>(calls.added[0]), 0);
        EXPECT_TRUE(calls.registrations.empty()) << "no delivering registration without authorization";
    }
    onSession([&](QJDaemonClient& s) {
        ASSERT_NE(subscription(s), nullptr);
        EXPECT_TRUE(subscription(s)->isSubscribedToChanges());
        EXPECT_FALSE(subscription(s)->isRegistered());
        EXPECT_FALSE(s.isSubscribed(kSLC));
        EXPECT_FALSE(s.isSignificantLocationChangeSubscribed());
        EXPECT_TRUE(subscription(s)->metricSession().valid);
    });

    // The context allows the service type: the hook registers with the threshold as distance filter.
    setContext(kSLCBits);
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        ASSERT_EQ(calls.registrations.size(), 1u);
        EXPECT_EQ(calls.registrations[0].distanceFilter, 500.0);
        EXPECT_EQ(calls.registrations[0].desiredAccuracy, -1.0);
    }
    onSession([&](QJDaemonClient& s) {
        EXPECT_TRUE(subscription(s)->isRegistered());
        EXPECT_TRUE(s.isSignificantLocationChangeSubscribed());
        EXPECT_TRUE(s.isSubscribed(kSLC));
    });
    publishChange(47.3769, 8.5417);
    auto received = receivedNamed(kSLC);
    ASSERT_EQ(received.size(), 1u);
    auto payload = qjtest::payloadOf(received[0]);
    ASSERT_NE(payload, nullptr);
    EXPECT_NE(payload->valueForKey("Locations"), nullptr);
    EXPECT_FALSE(log.contains("47.3769")) << "coordinates are private";

    const auto sessions = submitted<mtx::metrics::LocationMonitorSession>(0xa0004);
    ASSERT_EQ(sessions.size(), 1u) << "the first change ends the metric session";
    EXPECT_TRUE(sessions[0].slc());
    const auto triggers = submitted<mtx::metrics::LocationMonitorTrigger>(0xa0006);
    ASSERT_EQ(triggers.size(), 1u) << "the trigger goes out once both replies are in";
    EXPECT_EQ(triggers[0].eventtype(), 2);
    EXPECT_EQ(triggers[0].eventdistance(), 1200);
    EXPECT_EQ(triggers[0].eventlatency(), 42);
}

TEST_F(SLCSubscription, WithdrawnAuthorizationUnregistersAndStopsDelivery) {
    connect({});
    setContext(kSLCBits);
    subscribe(kSLC, true);
    publishChange(1, 2);
    EXPECT_EQ(receivedNamed(kSLC).size(), 1u);
    setContext(0);
    onSession([&](QJDaemonClient& s) { EXPECT_FALSE(subscription(s)->isRegistered()); });
    publishChange(3, 4);
    EXPECT_EQ(receivedNamed(kSLC).size(), 1u);
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_EQ(calls.unregistrations, 1);
}

TEST_F(SLCSubscription, ConfigurationKeysNeedTheConfigurerAndAValidBudget) {
    struct Case {
        const char* name;
        bool configurer;
        PVDictionary::Map keys;
        bool accepted;
        double distance;
        int32_t budget;
    };
    const std::vector<Case> cases = {
        {"distance without entitlement",
         false,
         {{"kQJConnectionMessageSLCDistanceKey", PVNumber::createDouble(50)}},
         false,
         0,
         0},
        {"budget without entitlement",
         false,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVNumber::createSInt32(1)}},
         false,
         0,
         0},
        {"budget 0",
         true,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVNumber::createSInt32(0)}},
         true,
         500,
         0},
        {"budget 1",
         true,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVNumber::createSInt32(1)}},
         true,
         500,
         1},
        {"budget 2^32 + 1",
         true,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVNumber::createSInt64(4294967297LL)}},
         false,
         0,
         0},
        {"budget 3",
         true,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVNumber::createSInt32(3)}},
         false,
         0,
         0},
        {"budget -1",
         true,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVNumber::createSInt32(-1)}},
         false,
         0,
         0},
        {"budget text",
         true,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVString::create("2")}},
         false,
         0,
         0},
        {"negative distance",
         true,
         {{"kQJConnectionMessageSLCDistanceKey", PVNumber::createDouble(-5)}},
         false,
         0,
         0},
        {"budget 2 and distance",
         true,
         {{"kQJConnectionMessageSLCPowerBudgetKey", PVNumber::createSInt32(2)},
          {"kQJConnectionMessageSLCDistanceKey", PVNumber::createDouble(250)}},
         true,
         250,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect(c.configurer ? std::vector<std::string>{"com.veltrix.vantaged.slc_configurer"}
                             : std::vector<std::string>{});
        subscribe(kSLC, true, c.keys);
        pvtest::drain();
        {
            std::lock_guard<std::mutex> lock(calls.mutex);
            ASSERT_EQ(calls.added.size(), c.accepted ? 1u : 0u);
            if (c.accepted) {
                EXPECT_EQ(std::get<1>(calls.added[0]), c.distance);
                EXPECT_EQ(std::get<2>(calls.added[0]), c.budget);
            }
            calls.added.clear();
        }
        onSession([&](QJDaemonClient& s) {
            EXPECT_EQ(subscription(s)->isSubscribedToChanges(), c.accepted);
            EXPECT_EQ(subscription(s)->metricSession().valid, c.accepted);
        });
        EXPECT_TRUE(log.contains(c.accepted     ? "client subscribing to #SLC"
                                 : c.configurer ? "Client provided invalid #SLC configuration"
                                                : "Client is not entitled to provide #SLC configuration"));
        client.reset();
        pvtest::drain();
        log.clear();
    }
}

TEST_F(SLCSubscription, PersistentMonitoringSwitchAndUnsubscribe) {
    connect({});
    client->send("kQJConnectionMessagePersistentMonitoringEnabled",
                 {{"kQJConnectionMessageEnabledKey", PVString::create("no")}});
    EXPECT_TRUE(log.contains("Couldn't get value for kQJConnectionMessageEnabledKey"));
    client->send("kQJConnectionMessagePersistentMonitoringEnabled",
                 {{"kQJConnectionMessageEnabledKey", PVBoolean::create(false)}});
    subscribe(kSLC, true);
    pvtest::drain();
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        EXPECT_TRUE(calls.added.empty()) << "switched off before subscribing: no persistent registration";
    }
    // Switched on while subscribed: added with the stored values.
    client->send("kQJConnectionMessagePersistentMonitoringEnabled",
                 {{"kQJConnectionMessageEnabledKey", PVNumber::createSInt32(1)}});
    client->send("kQJConnectionMessagePersistentMonitoringEnabled",
                 {{"kQJConnectionMessageEnabledKey", PVNumber::createSInt32(0)}});
    subscribe(kSLC, false);
    pvtest::drain();
    std::lock_guard<std::mutex> lock(calls.mutex);
    ASSERT_EQ(calls.added.size(), 1u);
    EXPECT_EQ(std::get<1>(calls.added[0]), 500.0);
    EXPECT_EQ(calls.removed.size(), 2u) << "switched off, then the unsubscribe removes it again";
}

TEST_F(SLCSubscription, RegularLocationUpdatesAndOtherNotificationsSendNothing) {
    connect({});
    setContext(kSLCBits);
    subscribe(kSLC, true);
    subscribe(kSLC, true);
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        EXPECT_EQ(calls.registrations.size(), 1u) << "a second subscribe finds the registration in place";
    }
    publishChange(1, 1, 9);
    EXPECT_TRUE(receivedNamed(kSLC).empty());
    publishChange(1, 1);
    EXPECT_EQ(receivedNamed(kSLC).size(), 1u);
    onSession([](QJDaemonClient& s) { s.modifySubscription("kQJConnectionMessageLocation", true); });
    publishChange(2, 2);
    EXPECT_EQ(receivedNamed(kSLC).size(), 1u);
    EXPECT_TRUE(log.contains("because regular location updates are enabled"));
}

// The delivering registration follows type 11 for a when-in-use client and type 3 otherwise.
TEST_F(SLCSubscription, TheRelevantServiceTypeFollowsTheWhenInUseEntitlement) {
    struct Case {
        std::vector<std::string> entitlements;
        uint32_t mask;
        bool registered;
    };
    const std::vector<Case> cases = {
        {{}, 1u << 3, true},
        {{}, 1u << 11, false},
        {{"com.veltrix.vantaged.slc_when_in_use"}, 1u << 11, true},
        {{"com.veltrix.vantaged.slc_when_in_use"}, 1u << 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        connect(c.entitlements);
        setContext(c.mask);
        subscribe(kSLC, true);
        pvtest::drain();
        onSession([&](QJDaemonClient& s) { EXPECT_EQ(subscription(s)->isRegistered(), c.registered); });
        client->close();
        ASSERT_TRUE(pvtest::waitUntil([&] {
            size_t count = 1;
            manager->onSilo([&] { count = manager->sessions.size(); });
            return count == 0;
        }));
    }
}

// A second subscribe request finds the registration in place and leaves it alone.
TEST_F(SLCSubscription, ASecondSubscribeRequestRegistersNothingNew) {
    connect({});
    setContext(kSLCBits);
    subscribe(kSLC, true);
    subscribe(kSLC, true);
    pvtest::drain();
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_EQ(calls.registrations.size(), 1u);
    EXPECT_EQ(calls.added.size(), 2u) << "each accepted request adds the persistent registration";
}

// A metric session still open when the session goes is submitted, and the persistent registration stays.
TEST_F(SLCSubscription, AnOpenMetricSessionIsSubmittedWhenTheSessionGoes) {
    connect({});
    subscribe(kSLC, true);
    pvtest::drain();
    EXPECT_TRUE(submitted<mtx::metrics::LocationMonitorSession>(0xa0004).empty());
    client->close();
    ASSERT_TRUE(pvtest::waitUntil([&] { return !submitted<mtx::metrics::LocationMonitorSession>(0xa0004).empty(); }));
    const auto sessions = submitted<mtx::metrics::LocationMonitorSession>(0xa0004);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].slc());
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_TRUE(calls.removed.empty());
}

// An unsubscribe that comes after the authorization was withdrawn (the delivering registration already
// ended) still takes the name out of the session's subscriptions.
TEST_F(SLCSubscription, AnUnsubscribeAfterAWithdrawnAuthorizationLeavesNoSubscriptionBehind) {
    connect({});
    setContext(kSLCBits);
    subscribe(kSLC, true);
    pvtest::drain();
    setContext(0);
    onSession([&](QJDaemonClient& s) {
        EXPECT_FALSE(subscription(s)->isRegistered());
        EXPECT_TRUE(s.isSubscribed(kSLC)) << "still subscribed, only not registered";
    });
    subscribe(kSLC, false);
    pvtest::drain();
    onSession([&](QJDaemonClient& s) {
        EXPECT_FALSE(subscription(s)->isSubscribedToChanges());
        EXPECT_FALSE(s.isSubscribed(kSLC));
        EXPECT_EQ(s.subscribedServiceMask(), 0u);
    });
    // Authorized again while unsubscribed: nothing registers, nothing is subscribed.
    setContext(kSLCBits);
    onSession([&](QJDaemonClient& s) {
        EXPECT_FALSE(subscription(s)->isRegistered());
        EXPECT_FALSE(s.isSubscribed(kSLC));
    });
}

}  // namespace qjslc_subscription_tests
