// A location client through the connection layer and its session: registration, an authorized context,
// the subscribe request, and the fixes of the filtered location controller reaching the client. Once with a
// filtered-controller double (which records what is registered with it and publishes on demand) and once
// through the real filtered location controller fed by a recording upstream.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/QJFilteredLocationController.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/Tests/QJLocationSubscriptionTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Positioning/GPS/QJGnssProviderProtocol.h"
#include "Daemon/Shared/LocationController/QJLocationControllerAdapter.h"
#include "Daemon/Shared/LocationProvider/QJLocationObject.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/Simulation/QJSimulatedLocationProvider.h"
#include "Daemon/Shared/Simulation/QJSimulationController.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProvider.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/IPC/QJRepeatedMessageEncoder.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_location_subscription_tests {

using namespace QJLocationProvider_Type;

namespace {

constexpr const char* kService = "com.veltrix.test.locationsubscription";
constexpr int kUpstreamTag = 25;

QJClientManagerAuthorizationContextRef context(int32_t result, uint32_t mask, int32_t inUse) {
    return QJClientManagerAuthorizationContext::initWithInUseLevel(inUse, result, mask);
}

NotificationData fixAt(double now, double northMetres = 0, double accuracy = 10) {
    NotificationData d;
    d.location.coordinate = {47.0 + northMetres / 111195.0, 8.0};
    d.location.horizontalAccuracy = accuracy;
    d.location.timestamp = now;
    d.location.type = kQJLocationTypeGPS;
    return d;
}

PVDictionaryRef payloadOf(const QJConnectionMessageRef& message) {
    return PVCast<PVDictionary>(message->getObject());
}

class LocationSessionTest : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;
    std::unique_ptr<qjtest::TestClient> client;

    static void SetUpTestSuite() { QJLocationSubscription::registerSubscriptionClass(); }
    static void TearDownTestSuite() { QJDaemonClient::removeSubscriptionClassesForTesting(); }

    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        QJDaemonSettings::instance()->synchronize();
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
    }
    void TearDown() override {
        client.reset();
        manager.reset();
        pvsim::AppState::reset();
    }
    std::shared_ptr<QJServiceVendor> vendor() { return manager->universe()->vendor(); }
    template <class F> void onSession(F&& f) {
        manager->onSilo([&] {
            QJDaemonClient* session = manager->onlySession();
            ASSERT_NE(session, nullptr);
            f(*session);
        });
    }
    template <class F> void onSubscription(F&& f) {
        onSession([&](QJDaemonClient& s) {
            auto* sub = s.getSubscriptionIfExists_internal<QJLocationSubscription>();
            ASSERT_NE(sub, nullptr);
            f(*sub);
        });
    }
    // Registered and authorized when in use, in the foreground.
    void connectAuthorized(int32_t result = 1, uint32_t mask = 0x30, int32_t inUse = 4) {
        client = std::make_unique<qjtest::TestClient>(kService);
        client->send("LocationManager/kQJConnectionMessageRegistration");
        onSession([&](QJDaemonClient& s) { s.setAuthorizationContext(context(result, mask, inUse)); });
        pvtest::drain();
    }
    void subscribe(PVDictionary::Map request) {
        request.emplace("kQJConnectionMessageSubscribeKey", PVBoolean::create(true));
        client->send("kQJConnectionMessageLocation", std::move(request));
    }
    void subscribeAt(double accuracy, PVDictionary::Map more = {}) {
        more.emplace("kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(accuracy));
        subscribe(std::move(more));
    }
    size_t receivedCount(const std::string& name) {
        return size_t(std::count(client->received.begin(), client->received.end(), name));
    }
    QJConnectionMessageRef last(const std::string& name) {
        for (auto it = client->messages.rbegin(); it != client->messages.rend(); ++it)
            if ((*it)->name() == name)
                return *it;
        return nullptr;
    }
};

class LocationSubscriptionWithDouble : public LocationSessionTest {
protected:
    void SetUp() override {
        LocationSessionTest::SetUp();
        qjtest::useFilteredDouble(*vendor());
    }
    std::vector<std::string> registrations() { return qjtest::filteredDoubleRegistrations(); }
    RegInfo infoOf(int n) { return qjtest::filteredDoubleRegistration(n); }
    void publish(Notification n, const NotificationData& data) {
        qjtest::publishFromFilteredDouble(*vendor(), n, data);
    }
};

// One 140-byte location record and its count.
void expectOneRecord(const QJConnectionMessageRef& message) {
    ASSERT_NE(message, nullptr);
    auto payload = payloadOf(message);
    ASSERT_TRUE(payload);
    auto records = payload->valueForKeyAs<PVData>("Locations");
    ASSERT_TRUE(records);
    EXPECT_EQ(records->length(), 140u);
    EXPECT_EQ(qjtest::intOf(payload, "LocationCount"), 1);
}

bool has(const std::vector<std::string>& events, const std::string& e) {
    return std::find(events.begin(), events.end(), e) != events.end();
}

} // namespace

TEST_F(LocationSubscriptionWithDouble, AFixReachesTheClientAsOneRecordAndUnavailabilityFollows) {
    connectAuthorized();
    subscribeAt(10);
    const auto events = registrations();
    EXPECT_TRUE(has(events, "+0")) << testing::PrintToString(events);
    EXPECT_TRUE(has(events, "+9"));
    EXPECT_TRUE(has(events, "+17")); // map correction is allowed by default
    EXPECT_FALSE(has(events, "+8"));
    EXPECT_EQ(infoOf(0).distanceFilter, -1);
    onSubscription([](QJLocationSubscription& s) {
        EXPECT_EQ(s.registeredNotification(), 0);
        EXPECT_TRUE(s.isLocationStarted());
        EXPECT_TRUE(s.hasTransaction());
        EXPECT_EQ(s.transactionName().rfind("QJLS:", 0), 0u);
        EXPECT_NE(s.transactionName().find(".Location"), std::string::npos);
    });

    publish(kNotificationLocation, fixAt(clock.absoluteTime()));
    ASSERT_EQ(receivedCount("kQJConnectionMessageLocation"), 1u);
    expectOneRecord(last("kQJConnectionMessageLocation"));
    EXPECT_TRUE(log.contains("Sending location to client <com.example.app>"));

    publish(kNotificationLocationUnavailable, NotificationData{});
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocationUnavailable"), 1u);

    // Unsubscribing takes every registration back and ends the transaction.
    client->send("kQJConnectionMessageLocation",
                 {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
    const auto after = registrations();
    EXPECT_TRUE(has(after, "-0"));
    EXPECT_TRUE(has(after, "-9"));
    onSubscription([](QJLocationSubscription& s) {
        EXPECT_FALSE(s.isLocationStarted());
        EXPECT_FALSE(s.hasTransaction());
        EXPECT_EQ(s.registeredNotification(), -1);
    });
    EXPECT_TRUE(log.contains("ending metric session (LocationUpdateSession)"));
}

// A delivery runs inside its own activity, opened only while debug logging is on.
TEST_F(LocationSubscriptionWithDouble, ADeliveryOpensItsActivityOnlyWithDebugLogging) {
    connectAuthorized();
    subscribeAt(10);
    auto activitiesOfOneFix = [&] {
        const auto before = PVTraceActivity::enteredCount();
        publish(kNotificationLocation, fixAt(clock.absoluteTime()));
        return PVTraceActivity::enteredCount() - before;
    };
    const auto quiet = activitiesOfOneFix();
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    const auto debugging = activitiesOfOneFix();
    EXPECT_EQ(debugging, quiet + 1);
    EXPECT_TRUE(debug.contains("\"QJLocationSubscription::onLocationNotification\", \"event\":\"activity\""));
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), 2u);
}

TEST_F(LocationSubscriptionWithDouble, TheAccuracyChoosesTheNotification) {
    struct Case {
        double accuracy;
        int expected; // -1: nothing registered
        bool navigation;
    } cases[] = {
        {10, 0, false},  {-1, 0, false},   {-2, 0, true},       {99.9, 0, false},     {100, 1, false},
        {999, 1, false}, {1000, 2, false}, {6378134, 2, false}, {6378135, -1, false}, {2147483646, -1, false},
    };
    connectAuthorized();
    for (const Case& c : cases) {
        subscribeAt(c.accuracy);
        registrations();
        onSubscription([&](QJLocationSubscription& s) {
            EXPECT_EQ(s.registeredNotification(), c.expected) << c.accuracy;
        });
        client->send("kQJConnectionMessageLocation",
                     {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
        registrations();
    }
    EXPECT_TRUE(log.contains("desiredAccuracy is too high"));
    // Navigation (8) only below -1, map matching (17) only below 100.
    subscribeAt(-2);
    auto events = registrations();
    EXPECT_TRUE(has(events, "+8"));
    subscribeAt(150, {{"kQJConnectionMessageDistanceFilterKey", PVNumber::createDouble(-5.0)}});
    events = registrations();
    EXPECT_TRUE(has(events, "+1"));
    EXPECT_TRUE(has(events, "-0"));
    EXPECT_TRUE(has(events, "-8"));
    EXPECT_TRUE(has(events, "-17"));
    EXPECT_EQ(infoOf(1).distanceFilter, -1);
    subscribeAt(10, {{"kQJConnectionMessageDynamicAccuracyReductionKey", PVBoolean::create(true)},
                     {"kQJConnectionMessageAlteredAccessoryLocationsKey", PVBoolean::create(true)}});
    EXPECT_TRUE(infoOf(0).dynamicAccuracyReductionEnabled);
    EXPECT_TRUE(infoOf(0).allowsAlteredAccessoryLocations);
    EXPECT_EQ(infoOf(0).operatingMode, 0);
}

TEST_F(LocationSubscriptionWithDouble, ATooHighAccuracyAfterAStartLeavesNoLocationNotificationBehind) {
    connectAuthorized();
    subscribeAt(10);
    registrations();
    subscribeAt(10000000);
    const auto events = registrations();
    EXPECT_TRUE(has(events, "-0"));
    EXPECT_FALSE(has(events, "-9"));
    EXPECT_TRUE(log.contains(
        "Not registering for location updates for com.example.app; desiredAccuracy is too high"));
    // The app is told that no location comes of this request, rather than left waiting.
    ASSERT_EQ(receivedCount("kQJConnectionMessageError"), 1u);
    EXPECT_EQ(qjtest::intOf(payloadOf(last("kQJConnectionMessageError")), "kQJConnectionMessageErrorKey"), 0);
    onSubscription([](QJLocationSubscription& s) {
        EXPECT_TRUE(s.isLocationStarted());
        EXPECT_EQ(s.registeredNotification(), -1);
    });
    publish(kNotificationLocation, fixAt(clock.absoluteTime()));
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), 0u);
}

TEST_F(LocationSubscriptionWithDouble, TheSpectatorAccuraciesNeedTheEntitlement) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.spectator"});
    connectAuthorized();
    struct Case {
        double accuracy;
        int expected;
    } cases[] = {{6378135, -1}, {2147483646, 4}, {2147483647, 5}, {2147483645, 22}, {2147483644, 22}};
    for (const Case& c : cases) {
        subscribeAt(c.accuracy);
        onSubscription([&](QJLocationSubscription& s) {
            EXPECT_EQ(s.registeredNotification(), c.expected) << c.accuracy;
            // The spectator kinds keep the daemon up without a transaction of their own.
            if (c.expected > 0) {
                EXPECT_FALSE(s.hasTransaction()) << c.accuracy;
            }
        });
    }
    EXPECT_TRUE(log.contains("the planets don't align"));
    EXPECT_TRUE(log.contains("@WsbReg, DaemonActive, com.example.app"));
}

TEST_F(LocationSubscriptionWithDouble, AnUnauthorizedClientHearsNothingAndADeniedOneAnError) {
    connectAuthorized(4, 0, 4);
    subscribeAt(10);
    EXPECT_FALSE(has(registrations(), "+0"));
    EXPECT_EQ(receivedCount("kQJConnectionMessageError"), 0u);
    // Denied: the error, once per start attempt, and nothing registered.
    onSession([](QJDaemonClient& s) { s.setAuthorizationContext(context(2, 0, 4)); });
    pvtest::drain();
    EXPECT_GE(receivedCount("kQJConnectionMessageError"), 1u);
    auto error = payloadOf(last("kQJConnectionMessageError"));
    EXPECT_EQ(qjtest::intOf(error, "kQJConnectionMessageErrorKey"), 1);
    // Allowed later: location starts without a new request.
    onSession([](QJDaemonClient& s) { s.setAuthorizationContext(context(1, 0x30, 4)); });
    pvtest::drain();
    EXPECT_TRUE(has(registrations(), "+0"));
}

// The client manager's watchdog check passes a client whose updates are paused (such a client may be
// suspended and send none), and a watchdog it had sent counts once the pause ends.
TEST_F(LocationSubscriptionWithDouble, AClientWithPausedUpdatesPassesTheWatchdogCheck) {
    QJRegisterServiceClass<qjtest::AutopauseDoubleAdapter>("QJAutopauseProviderAdapter");
    connectAuthorized(1, 0x30, 1); // in the background from the start
    client->send("kQJConnectionMessagePausesLocationUpdatesAutomatically",
                 {{"kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey", PVNumber::createSInt64(5)}});
    subscribeAt(10);
    clock.advance(901);
    auto adapter =
        std::static_pointer_cast<qjtest::AutopauseDoubleAdapter>(vendor()->getServiceWithName("QJAutopauseProvider"));
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(adapter->provider, nullptr);
    qjtest::AutopauseDoubleAdapter::getSilo()->sync([&] { adapter->provider->publish({true, false, false}); });
    pvtest::drain();
    onSubscription([](QJLocationSubscription& s) { ASSERT_TRUE(s.isPaused()); });

    std::vector<bool> seen;
    auto check = [&] { onSession([&](QJDaemonClient& s) { seen.push_back(s.consumeWatchdog()); }); };
    check();
    check();
    // In use again: the pause ends, the watchdog the session started with counts once, then none is left.
    onSession([](QJDaemonClient& s) { s.setAuthorizationContext(context(1, 0x30, 4)); });
    pvtest::drain();
    check();
    check();
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true, false}));
}

TEST_F(LocationSubscriptionWithDouble, BatchAnswersElevenOnThisProfile) {
    connectAuthorized();
    subscribeAt(10);
    client->send("kQJConnectionMessageBatch",
                 {{"kQJConnectionMessageBatchAllowedKey", PVBoolean::create(true)},
                  {"kQJConnectionMessageBatchDistanceKey", PVNumber::createDouble(500.0)},
                  {"kQJConnectionMessageBatchTimeoutKey", PVNumber::createDouble(60.0)}});
    ASSERT_EQ(receivedCount("kQJConnectionMessageBatch"), 1u);
    EXPECT_EQ(qjtest::intOf(payloadOf(last("kQJConnectionMessageBatch")), "kQJConnectionMessageErrorKey"),
              11);
    // Not allowed: not answered.
    client->send("kQJConnectionMessageBatch",
                 {{"kQJConnectionMessageBatchAllowedKey", PVBoolean::create(false)}});
    EXPECT_EQ(receivedCount("kQJConnectionMessageBatch"), 1u);
    onSubscription([](QJLocationSubscription& s) { EXPECT_FALSE(s.isBatching()); });
}

TEST_F(LocationSubscriptionWithDouble, ActivityTypesAnnounceFitnessAndAirborneClients) {
    connectAuthorized();
    subscribeAt(10);
    registrations();
    client->send("kQJConnectionMessageActivityType",
                 {{"kQJConnectionMessageActivityTypeKey", PVNumber::createSInt64(3)}});
    EXPECT_EQ(registrations(), std::vector<std::string>{"+29"});
    client->send("kQJConnectionMessageActivityType",
                 {{"kQJConnectionMessageActivityTypeKey", PVNumber::createSInt64(5)}});
    EXPECT_EQ(registrations(), (std::vector<std::string>{"-29", "+30"}));
    client->send("kQJConnectionMessageActivityType",
                 {{"kQJConnectionMessageActivityTypeKey", PVNumber::createSInt64(1)}});
    EXPECT_EQ(registrations(), std::vector<std::string>{"-30"});
    // Map correction off takes 17 back.
    client->send("kQJConnectionMessageAllowsMapCorrection",
                 {{"kQJConnectionMessageAllowsMapCorrectionKey", PVBoolean::create(false)}});
    EXPECT_EQ(registrations(), std::vector<std::string>{"-17"});
    // A message without its key changes nothing; the fault line reaches the legacy log too, as the
    // session's own handlers' do.
    QJLegacyLineCapture legacy;
    client->send("kQJConnectionMessageActivityType", {{"other", PVNumber::createSInt64(3)}});
    EXPECT_TRUE(log.contains("Couldn't get value for key kQJConnectionMessageActivityTypeKey"));
    EXPECT_EQ(legacy.levelOf("Couldn't get value for key kQJConnectionMessageActivityTypeKey"), 0);
    EXPECT_TRUE(registrations().empty());
}

namespace {
// The GNSS provider's service, keeping the latitudes of the fixes handed to its emergency statistics.
class GnssProviderDouble : public QJLocationProviderAdapter, public virtual QJGnssProviderProtocol {
public:
    static constexpr int kGnssTag = 26;
    GnssProviderDouble()
        : QJLocationProviderAdapter(&QJGnssProviderProtocol::protocolDescriptor(),
                                    &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    ~GnssProviderDouble() override {
        if (fProvider)
            getSilo()->async([p = std::move(fProvider)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("GnssProviderDoubleSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fProvider = std::make_shared<pvtest::RecordingProvider<kGnssTag>>("gnss", universe());
        setAdaptedNotifier(fProvider.get());
        current() = fProvider;
    }
    void endService() override { fProvider->shutdown(); }
    void cacheEmergencyMTXStatistics(QJDaemonLocation location) override {
        // The record is packed (its doubles lie 4 bytes off their alignment): a field is copied out, never
        // bound to a reference as push_back's parameter would be.
        const double latitude = location.coordinate.latitude;
        std::lock_guard<std::mutex> g(lock());
        kept().push_back(latitude);
    }
    void resetControlPlaneStatus() override {}
    std::optional<QJGnssControlPlaneStatusReport> syncgetControlPlaneStatusReport() override {
        return std::nullopt;
    }
    void emergencyStateChange(int32_t) override {}
    void emergencySettingsChangeWithReason(QJEmergencyController::SettingsBlock, int32_t) override {}
    void shouldLockoutNilr(bool) override {}
    void allowLocalClientsInEmergency(bool) override {}

    static std::vector<double> take() {
        std::lock_guard<std::mutex> g(lock());
        return std::exchange(kept(), {});
    }
    // The provider of the service made last, whose fixes a test publishes.
    static std::weak_ptr<pvtest::RecordingProvider<kGnssTag>>& current() {
        static std::weak_ptr<pvtest::RecordingProvider<kGnssTag>> p;
        return p;
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<double>& kept() {
        static std::vector<double> v;
        return v;
    }
    std::shared_ptr<pvtest::RecordingProvider<kGnssTag>> fProvider;
};
} // namespace

// The IP-telephony framework's fixes also go to the GNSS provider's emergency statistics; another
// client's do not.
TEST_F(LocationSubscriptionWithDouble, TheTelephonyFrameworksFixesReachTheGnssProvidersEmergencyStatistics) {
    QJRegisterServiceClass<GnssProviderDouble>("QJGnssProviderAdapter");
    GnssProviderDouble::take();
    manager->bundleIdentifierForClients = "/System/Library/PrivateFrameworks/QJTelephonyCall.framework";
    connectAuthorized();
    subscribeAt(10);
    publish(kNotificationLocation, fixAt(clock.absoluteTime(), 1000));
    ASSERT_EQ(receivedCount("kQJConnectionMessageLocation"), 1u);
    pvtest::drain();
    const std::vector<double> kept = GnssProviderDouble::take();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_DOUBLE_EQ(kept[0], 47.0 + 1000 / 111195.0);
}

TEST_F(LocationSubscriptionWithDouble, AnotherClientsFixesStayOutOfTheEmergencyStatistics) {
    QJRegisterServiceClass<GnssProviderDouble>("QJGnssProviderAdapter");
    GnssProviderDouble::take();
    connectAuthorized();
    subscribeAt(10);
    publish(kNotificationLocation, fixAt(clock.absoluteTime()));
    ASSERT_EQ(receivedCount("kQJConnectionMessageLocation"), 1u);
    pvtest::drain();
    EXPECT_TRUE(GnssProviderDouble::take().empty());
}

namespace {

// The archive of the location message a client gets for fix, with or without the accessory's altered
// coordinates.
std::vector<uint8_t> locationArchive(const NotificationData& fix, bool altered) {
    QJClientLocationPayloadOptions options;
    options.wantsAlteredLocations = altered;
    QJNameValuePair payload;
    EXPECT_EQ(QJClientLocationBuildPayload(fix, options, payload), 1);
    QJConnectionMessage written("kQJConnectionMessageLocation", PVTypeRef(payload.getDictionary()));
    return PVCast<PVData>(written.info())->vector();
}

} // namespace

// Clients of one fix whose payloads are the same get one message, encoded once; a client whose payload
// differs (it takes accessory locations as they are, the others get the unaltered coordinates) gets its
// own. Each gets the archive its own payload makes, byte for byte.
TEST_F(LocationSubscriptionWithDouble, ClientsOfOneFixShareItsMessageOnlyWhenTheirPayloadsAreTheSame) {
    std::vector<std::unique_ptr<qjtest::TestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<qjtest::TestClient>(kService));
        clients.back()->send("LocationManager/kQJConnectionMessageRegistration");
    }
    manager->onSilo([&] {
        ASSERT_EQ(manager->sessions.size(), 3u);
        for (auto& session : manager->sessions)
            session->setAuthorizationContext(context(1, 0x30, 4));
    });
    pvtest::drain();
    for (size_t i = 0; i < clients.size(); ++i) {
        PVDictionary::Map request{{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)},
                                  {"kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(10)}};
        if (i == 1)
            request.emplace("kQJConnectionMessageAlteredAccessoryLocationsKey", PVBoolean::create(true));
        clients[i]->send("kQJConnectionMessageLocation", std::move(request));
    }
    auto accessoryFix = [&](double north) {
        NotificationData fix = fixAt(clock.absoluteTime(), north);
        fix.location.type = kQJLocationTypeAccessory;
        fix.location.referenceFrame = kQJLocationReferenceFrameChinaShifted;
        fix.locationPrivate.specialCoordinate = {31.2, 121.5 + north / 1e6};
        fix.locationPrivate.specialHorizontalAccuracy = 9;
        return fix;
    };
    publish(kNotificationLocation, accessoryFix(0)); // the message's shape is met before
    const NotificationData fix = accessoryFix(100);
    const auto before = QJRepeatedMessageEncoder::shared().counts();
    publish(kNotificationLocation, fix);
    pvtest::drain();
    const auto after = QJRepeatedMessageEncoder::shared().counts();

    auto archiveOf = [&](bool altered) { return locationArchive(fix, altered); };
    const std::vector<uint8_t> unaltered = archiveOf(false);
    const std::vector<uint8_t> altered = archiveOf(true);
    EXPECT_NE(unaltered, altered);
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_EQ(std::count(clients[i]->received.begin(), clients[i]->received.end(),
                             "kQJConnectionMessageLocation"),
                  2)
            << "client " << i;
        QJConnectionMessageRef got;
        for (const auto& m : clients[i]->messages)
            if (m->name() == "kQJConnectionMessageLocation")
                got = m;
        auto archive = PVCast<PVData>(got->info());
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->vector(), i == 1 ? altered : unaltered) << "client " << i;
    }
    // The second unaltered client's message is the first one's. The encoder is the process's, so a message
    // it kept from an earlier fix of the very same bytes (another test's) may serve a client too.
    const uint64_t reused = after.reused - before.reused, stamped = after.stamped - before.stamped;
    EXPECT_GE(reused, 1u);
    EXPECT_EQ(reused + stamped, 3u);
    EXPECT_EQ(after.generic, before.generic);
    EXPECT_EQ(after.templates, before.templates);
}

// A client that asks again with the accessory flag changed gets its next fixes as the new request says.
TEST_F(LocationSubscriptionWithDouble, ARequestAgainWithTheAccessoryFlagChangedIsHonouredAtTheNextFix) {
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    manager->onSilo([&] {
        ASSERT_EQ(manager->sessions.size(), 1u);
        manager->sessions.front()->setAuthorizationContext(context(1, 0x30, 4));
    });
    pvtest::drain();
    const NotificationData fix = [&] {
        NotificationData f = fixAt(clock.absoluteTime(), 100);
        f.location.type = kQJLocationTypeAccessory;
        f.location.referenceFrame = kQJLocationReferenceFrameChinaShifted;
        f.locationPrivate.specialCoordinate = {31.2, 121.5};
        f.locationPrivate.specialHorizontalAccuracy = 9;
        return f;
    }();
    auto archiveOf = [&](bool altered) { return locationArchive(fix, altered); };
    auto lastArchive = [&] {
        QJConnectionMessageRef got;
        for (const auto& m : client.messages)
            if (m->name() == "kQJConnectionMessageLocation")
                got = m;
        auto archive = got ? PVCast<PVData>(got->info()) : nullptr;
        return archive ? archive->vector() : std::vector<uint8_t>{};
    };
    for (bool altered : {true, false, true}) {
        client.send("kQJConnectionMessageLocation",
                    {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)},
                     {"kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(10)},
                     {"kQJConnectionMessageAlteredAccessoryLocationsKey", PVBoolean::create(altered)}});
        pvtest::drain();
        publish(kNotificationLocation, fix);
        pvtest::drain();
        EXPECT_EQ(lastArchive(), archiveOf(altered)) << "altered " << altered;
    }
}

// ---- the real filtered location controller ----

class LocationSubscriptionThroughTheRealChain : public LocationSessionTest {
protected:
    using Upstream = pvtest::RecordingProviderAdapter<kUpstreamTag>;
    void SetUp() override {
        LocationSessionTest::SetUp();
        // The double's client-manager service serves the generic clients only: the controller does
        // without one, as in its own tests.
        vendor()->setServiceReplacementMap({{"QJClientManager", "QJClientManagerAbsent"}},
                                           QJServiceVendor::kMissBehaviorSameName);
        QJRegisterServiceClass<Upstream>("QJStreamingAwareLocationProviderAdapter");
        QJFilteredLocationControllerAdapter::registerServiceClass();
        ASSERT_TRUE(vendor()->ensureServiceIsRunning("QJFilteredLocationController"));
        pvtest::drain();
        pvtest::RecordingProviderLog<kUpstreamTag>::take();
    }
    void publishUpstream(Notification n, const NotificationData& d) {
        auto adapter = std::static_pointer_cast<Upstream>(
            vendor()->getServiceWithName("QJStreamingAwareLocationProvider"));
        ASSERT_NE(adapter, nullptr);
        adapter->publish(n, d);
        pvtest::drain();
    }
};

TEST_F(LocationSubscriptionThroughTheRealChain, AFixFromUpstreamReachesTheClient) {
    connectAuthorized();
    subscribeAt(10, {{"kQJConnectionMessageDistanceFilterKey", PVNumber::createDouble(100.0)}});
    // The controller asked its upstream for locations on the client's behalf.
    const auto upstream = pvtest::RecordingProviderLog<kUpstreamTag>::take();
    EXPECT_TRUE(has(upstream, "+0")) << testing::PrintToString(upstream);

    clock.advance(1);
    publishUpstream(kNotificationLocation, fixAt(clock.absoluteTime()));
    ASSERT_EQ(receivedCount("kQJConnectionMessageLocation"), 1u);
    expectOneRecord(last("kQJConnectionMessageLocation"));

    // The client's distance filter holds back a fix 50 m on, and lets one 150 m on through.
    clock.advance(1);
    publishUpstream(kNotificationLocation, fixAt(clock.absoluteTime(), 50));
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), 1u);
    clock.advance(1);
    publishUpstream(kNotificationLocation, fixAt(clock.absoluteTime(), 150));
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), 2u);

    // Unsubscribed: the controller lets its upstream go.
    client->send("kQJConnectionMessageLocation",
                 {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
    EXPECT_TRUE(has(pvtest::RecordingProviderLog<kUpstreamTag>::take(), "-0"));
}

// A distance filter that is not a number is no filter, as a negative one is: the controller, which
// compares each fix's distance with it, would otherwise hand the client its first fix and never another.
TEST_F(LocationSubscriptionThroughTheRealChain, ADistanceFilterThatIsNotANumberFiltersNothing) {
    connectAuthorized();
    subscribeAt(10, {{"kQJConnectionMessageDistanceFilterKey", PVNumber::createDouble(std::nan(""))}});
    for (int i = 1; i <= 3; ++i) {
        clock.advance(1);
        publishUpstream(kNotificationLocation, fixAt(clock.absoluteTime(), 150.0 * i));
        EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), size_t(i)) << "fix " << i;
    }
}

}  // namespace qj_location_subscription_tests

namespace qj_location_subscription_tests {

// The wall clock set back (by the person, a time service, an attacker with the right): the fixes that
// follow carry dates before the last one the client had, and still reach it, whatever the step; the
// distance filter and the order of fixes go by the time that does not step.
TEST_F(LocationSubscriptionThroughTheRealChain, FixesKeepComingWhenTheWallClockIsSetBack) {
    connectAuthorized();
    subscribeAt(10);
    size_t expected = 0;
    double north = 0;
    auto fixesFlow = [&](const char* when) {
        for (int i = 0; i < 3; ++i) {
            clock.advance(1);
            north += 50; // each fix moves on, so no filter holds it back
            publishUpstream(kNotificationLocation, fixAt(clock.absoluteTime(), north));
            ++expected;
            EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), expected) << when << ", fix " << i;
        }
    };
    fixesFlow("before");
    for (double step : {10.0, 120.0, 3600.0}) {
        clock.setAbsoluteTime(clock.absoluteTime() - step);
        fixesFlow(step == 10 ? "10 s back" : step == 120 ? "2 min back" : "1 h back");
    }
    // A fix older than the last one, on the clock that does not step, is still not sent after it.
    clock.advance(1);
    publishUpstream(kNotificationLocation, fixAt(clock.absoluteTime() - 5, north + 50));
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), expected);
}

} // namespace qj_location_subscription_tests

namespace qj_location_subscription_tests {

// The daemon's whole way of a simulated fix, on the virtual clock: the simulation's playback, the simulated
// provider, the location controller, the streaming-aware provider, the filtered location controller and
// the client's session. Registered under names of their own, which only this fixture's vendor maps to.
class LocationSubscriptionThroughTheSimulation : public LocationSessionTest {
protected:
    void SetUp() override {
        LocationSessionTest::SetUp();
        // The controller and the playback keep their timers and sources on the main run loop.
        QJCommonSetRunLoop(PVRunLoop::main());
        std::map<std::string, std::string> names = {
            {"QJClientManager", "QJClientManagerAbsent"},
            {"QJStreamingAwareLocationProvider", "TestChainStreamingAwareLocationProvider"},
            {"QJLocationController", "TestChainLocationController"},
            {"QJSimulatedLocationProvider", "TestChainSimulatedLocationProvider"}};
        if (fWithGnss) {
            names["QJGnssProvider"] = "TestChainGnssProvider";
            QJRegisterServiceClass<GnssProviderDouble>("TestChainGnssProviderAdapter");
        }
        vendor()->setServiceReplacementMap(names, QJServiceVendor::kMissBehaviorSameName);
        QJRegisterServiceClass<QJStreamingAwareLocationProviderAdapter>(
            "TestChainStreamingAwareLocationProviderAdapter");
        QJRegisterServiceClass<QJLocationControllerAdapter>("TestChainLocationControllerAdapter");
        QJRegisterServiceClass<QJSimulatedLocationProviderAdapter>(
            "TestChainSimulatedLocationProviderAdapter");
        QJFilteredLocationControllerAdapter::registerServiceClass();
        ASSERT_TRUE(vendor()->ensureServiceIsRunning("QJFilteredLocationController"));
        pvtest::drain();
        fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, vendor());
        fSilo->sync([&] {
            fPlayback = std::make_unique<QJSimulationController>(
                fUniverse, QJSimulationController::vendorLinks(fUniverse));
        });
    }
    void TearDown() override {
        fSilo->sync([&] { fPlayback.reset(); });
        pvtest::drain();
        client.reset();
        pvtest::drain();
        vendor()->retireAllServices();
        pvtest::drain();
        LocationSessionTest::TearDown();
    }
    template <class F> void onPlayback(F f) {
        fSilo->sync([&] { f(*fPlayback); });
        pvtest::drain();
    }
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("TestChainSimulationSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJSimulationController> fPlayback;
    bool fWithGnss = false;
};

class LocationSubscriptionBesideTheSimulation : public LocationSubscriptionThroughTheSimulation {
protected:
    LocationSubscriptionBesideTheSimulation() { fWithGnss = true; }
    void publishGnss(const NotificationData& data) {
        auto provider = GnssProviderDouble::current().lock();
        ASSERT_TRUE(provider);
        GnssProviderDouble::getSilo()->sync([&] { provider->publish(kNotificationLocation, data); });
        pvtest::drain();
    }
};

QJClientLocation recordedAt(double timestamp, double northMetres) {
    QJClientLocation l{};
    l.coordinate = {47.0 + northMetres / 111195.0, 8.0};
    l.horizontalAccuracy = 5;
    l.timestamp = timestamp;
    l.type = kQJLocationTypeGPS;
    l.confidence = 70;
    l.lifespan = -1;
    return l;
}

// The wall clock set back while a recording plays: the app hears a fix every second all the same.
TEST_F(LocationSubscriptionThroughTheSimulation, FixesKeepReachingTheAppWhenTheWallClockIsSetBack) {
    connectAuthorized();
    subscribeAt(-1);
    std::vector<QJClientLocation> recording;
    for (int i = 0; i < 40; ++i)
        recording.push_back(recordedAt(1000 + i, 20.0 * i));
    onPlayback([&](QJSimulationController& c) {
        c.appendSimulatedLocations(recording);
        c.startSimulation();
    });
    clock.advance(3);
    size_t heard = receivedCount("kQJConnectionMessageLocation");
    ASSERT_GE(heard, 3u) << "the recording reaches the app";
    for (double step : {10.0, 120.0, 3600.0}) {
        clock.setAbsoluteTime(clock.absoluteTime() - step);
        for (int second = 0; second < 3; ++second) {
            clock.advance(1);
            const size_t now = receivedCount("kQJConnectionMessageLocation");
            EXPECT_GT(now, heard) << "a fix within the second, " << second + 1 << " s after a step of "
                                  << step << " s back";
            heard = now;
        }
    }
}

// Repeat mode 0 through the whole chain: the app is told that location is unavailable 10 s after the
// playback ran out of fixes for the last time, not 10 s after a first run-out that a fix followed.
TEST_F(LocationSubscriptionThroughTheSimulation, TheAppHearsNoLocationTenSecondsAfterTheLastFixRanOut) {
    connectAuthorized();
    subscribeAt(-1);
    onPlayback([&](QJSimulationController& c) {
        c.appendSimulatedLocations({recordedAt(1000, 0)});
        c.setRepeatBehavior(QJSimulationController::kRepeatUnavailable);
        c.startSimulation();
    });
    clock.advance(1); // the fix played; the queue ran out: a notice would be due at 11 s
    ASSERT_EQ(receivedCount("kQJConnectionMessageLocation"), 1u);
    const size_t told = receivedCount("kQJConnectionMessageLocationUnavailable");
    clock.advance(3);
    onPlayback([&](QJSimulationController& c) { c.appendSimulatedLocations({recordedAt(2000, 50)}); });
    clock.advance(1); // the appended fix played at 4 s, and the queue ran out again
    ASSERT_EQ(receivedCount("kQJConnectionMessageLocation"), 2u);
    clock.advance(8.5);
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocationUnavailable"), told) << "9 s after the last fix";
    clock.advance(2);
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocationUnavailable"), told + 1);
}

// A repeating scenario through the whole chain: the app hears its fixes every second, loop after loop,
// and never that location is unavailable.
TEST_F(LocationSubscriptionThroughTheSimulation, ALoopingScenarioNeverTellsTheAppLocationIsUnavailable) {
    connectAuthorized();
    subscribeAt(-1);
    std::vector<PVTypeRef> items;
    for (int i = 0; i < 3; ++i)
        items.push_back(QJLocationObjectArchive(recordedAt(1000 + i, 20.0 * i)));
    PVDictionary::Map top{
        {"Locations", PVArray::create(std::move(items))},
        {"Options", PVDictionary::create({{"LocationRepeatBehavior", PVNumber::createSInt64(2)}})}};
    PVDataRef data =
        PVPropertyListCreateData(PVDictionary::create(std::move(top)), kPVPropertyListBinaryFormat_v1_0);
    const std::string path =
        root.writeFile("var/mobile/Library/Simulation/loop.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    onPlayback([&](QJSimulationController& c) {
        c.startSimulation();
        c.setSimulationScenario(path);
    });
    clock.advance(1);
    const size_t told = receivedCount("kQJConnectionMessageLocationUnavailable");
    const size_t heard = receivedCount("kQJConnectionMessageLocation");
    for (int second = 0; second < 10; ++second)
        clock.advance(1);
    EXPECT_GE(receivedCount("kQJConnectionMessageLocation"), heard + 9) << "three loops of fixes";
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocationUnavailable"), told);
}

// A tool that sets the delivery behaviour while the simulation is stopped leaves the GNSS fixes the app
// hears alone: it is not told that location is unavailable between two of them.
TEST_F(LocationSubscriptionBesideTheSimulation, ADeliveryBehaviourSetWhileStoppedTellsTheAppNothing) {
    connectAuthorized();
    subscribeAt(-1);
    for (int i = 0; i < 2; ++i) {
        clock.advance(1);
        publishGnss(fixAt(clock.absoluteTime(), 10.0 * i));
    }
    ASSERT_EQ(receivedCount("kQJConnectionMessageLocation"), 2u);
    const size_t told = receivedCount("kQJConnectionMessageLocationUnavailable");
    onPlayback(
        [&](QJSimulationController& c) { c.setDeliveryBehavior(QJSimulationController::kDeliverByType); });
    clock.advance(1);
    publishGnss(fixAt(clock.absoluteTime(), 20.0));
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocationUnavailable"), told);
    EXPECT_EQ(receivedCount("kQJConnectionMessageLocation"), 3u);
}

} // namespace qj_location_subscription_tests
