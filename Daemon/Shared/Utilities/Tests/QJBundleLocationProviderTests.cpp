/*
 * Checks how the bundle location provider turns notifier registrations into framework client
 * calls, and framework events into notifications. The fixture installs an in-memory framework,
 * creates the provider on its silo and subscribes notifier clients. Requests are then read back as
 * strings from the recorded calls, while events are injected through the callback the provider
 * handed over. Work crosses queues, so the helpers drain before a test looks at results. The
 * framework is process-wide state, installed before the provider is created and removed after it
 * is gone.
 */
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/Utilities/QJBundleLocationProvider.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Daemon/Shared/Utilities/Tests/QJProviderTestHeard.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_bundle_location_provider_tests {

namespace {

using namespace QJLocationProvider_Type;

// Records requests as text in the order they arrive, so a test can compare a whole call with one
// string. The distance filter is cut to an integer, so 30.0 reads as "start 100 30" and a fraction
// would not show.
struct FakeClient : PVLocationFramework::Client {
    std::vector<std::string> calls;
    PVLocationFramework::EventCallback callback;
    void setAllowsMapCorrection(bool allow) override {
        calls.push_back(std::string("map ") + (allow ? "1" : "0"));
    }
    void startLocationUpdates(int accuracy, double filter) override {
        calls.push_back("start " + std::to_string(accuracy) + " " + std::to_string(int(filter)));
    }
    void stopLocationUpdates() override { calls.push_back("stop"); }
    void invalidate() override { calls.push_back("invalidate"); }
    // Answers status 3 whatever the bundle; a test that needs another status sends it in an
    // authorization event.
    bool retrieveAuthorizationStatus(const std::optional<std::string>&, const std::optional<std::string>&,
                                     int& status) override {
        status = 3;
        return true;
    }
    bool retrieveLocation(std::vector<uint8_t>&) override { return false; }
    void markAsHavingReceivedLocation() override { calls.push_back("received"); }
    std::string last() const { return calls.empty() ? "" : calls.back(); }
};

// Keeps clients in creation order, which is the index client(i) and deliver(i, ...) use. Its
// shared references also keep a client readable after the provider has let go of it.
struct FakeFramework : PVLocationFramework::Framework {
    std::vector<std::shared_ptr<FakeClient>> clients;
    PVLocationFramework::ClientRef createClient(const std::optional<std::string>&,
                                                const std::optional<std::string>&,
                                                PVLocationFramework::EventCallback callback) override {
        auto client = std::make_shared<FakeClient>();
        client->callback = std::move(callback);
        clients.push_back(client);
        return client;
    }
};

using providertest::Heard;
using providertest::onProvider;

class QJBundleLocationProviderTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    std::shared_ptr<FakeFramework> framework = std::make_shared<FakeFramework>();
    QJSiloRef silo = QJDispatchSilo::create("BundleProviderTestSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::shared_ptr<QJBundleLocationProvider> provider;
    std::vector<std::unique_ptr<QJBundleLocationProvider_Type::Client>> clients;
    std::string bundle;

    // The framework has to be installed before create, since the provider opens its main client
    // while it is being created. That client is index 0 in every test of this fixture.
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        PVLocationFramework::setShared(framework);
        bundle = root.writeFile("LocationBundles/Test.bundle/Info.plist", "x");
        // writeFile gives the path of Info.plist; cutting at the last slash leaves the Test.bundle
        // directory, which is what the provider takes.
        bundle = bundle.substr(0, bundle.rfind('/'));
        onSilo([&] { provider = QJBundleLocationProvider::create("Test", universe, std::nullopt, bundle); });
    }
    // Notifier clients go first and the drain lets their removal finish; then the provider is shut
    // down and released on its own silo. A test may already have released the provider, hence the
    // null check.
    void TearDown() override {
        clients.clear();
        pvtest::drain();
        onSilo([&] {
            if (provider)
                provider->shutdown();
            provider.reset();
        });
        pvtest::drain();
        PVLocationFramework::setShared(nullptr);
    }
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    // The address of heard is the callback's context, so events for this registration land in the
    // caller's object. The client is created on the silo, and the drain lets the registration take
    // effect before the caller inspects the framework.
    QJBundleLocationProvider_Type::Client& subscribe(Heard& heard, Notification n, double filter,
                                                     bool active = false) {
        onSilo([&] {
            clients.push_back(
                QJBundleLocationProvider_Type::Client::create(*provider, universe, &onProvider, &heard));
        });
        RegInfo info;
        info.distanceFilter = filter;
        info.activeBatch = active;
        clients.back()->registerWithInfo(n, info);
        pvtest::drain();
        return *clients.back();
    }
    FakeClient& client(std::size_t i) { return *framework->clients.at(i); }
    // Raises the event on the main queue, as the real framework does. The block holds its own
    // reference to the client and its own copy of info, and the drain waits until the event has
    // passed through to the subscribers.
    void deliver(std::size_t i, int event, PVDictionary::Map info) {
        auto c = framework->clients.at(i);
        PVDispatchQueue::main()->async(
            [c, event, info] { c->callback(c, event, PVDictionary::create(info)); });
        pvtest::drain();
    }
};

QJDaemonLocation fix() {
    QJDaemonLocation l;
    l.coordinate = {37.3, -122.0};
    l.horizontalAccuracy = 20;
    l.timestamp = 1000;
    l.type = kQJLocationTypeWifi;
    return l;
}

PVTypeRef record(const QJDaemonLocation& l) {
    uint8_t bytes[kQJDaemonLocationByteSize];
    QJDaemonLocationToBytes(l, bytes);
    return PVData::create(bytes, sizeof bytes);
}

} // namespace

// Runs without the fixture, whose SetUp would supply an existing bundle. Creation must give null
// and log both the cause and the failure.
TEST(QJBundleLocationProviderCreate, ABundleThatDoesNotExistGivesNoProvider) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    auto silo = QJDispatchSilo::create("BundleProviderCreateSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::shared_ptr<QJBundleLocationProvider> provider;
    silo->sync([&] {
        provider = QJBundleLocationProvider::create("Nope", universe, std::nullopt, root.path("none"));
    });
    EXPECT_EQ(provider, nullptr);
    EXPECT_TRUE(log.contains("#BLP bundle path does not exist"));
    EXPECT_TRUE(log.contains("Failed to create a QJBundleLocation provider"));
}

// The main client has one setting for all its registrations. Coarse at 500 gives 3000 and 500;
// adding fine at 50 tightens both values to 100 and 50; dropping fine must bring the coarse pair
// back, not leave the tighter one running.
TEST_F(QJBundleLocationProviderTest, RegistrationsPickTheAccuracyAndTheSmallestFilter) {
    ASSERT_TRUE(provider);
    ASSERT_EQ(framework->clients.size(), 1u);
    EXPECT_EQ(client(0).calls.front(), "map 0");
    Heard coarse, fine;
    subscribe(coarse, kNotificationLocationCoarse, 500);
    EXPECT_EQ(client(0).last(), "start 3000 500");
    // The reference stays valid as more clients are added, because the vector holds pointers and
    // only those move.
    auto& f = subscribe(fine, kNotificationLocationFine, 50);
    EXPECT_EQ(client(0).last(), "start 100 50");
    f.unregisterForNotification(kNotificationLocationFine);
    pvtest::drain();
    EXPECT_EQ(client(0).last(), "start 3000 500");
}

// One spectator registration brings the count to three: main 0, bystander 1, batch 2. The batch
// client is told to stop while nobody wants batches, and starts with 2147483644 once an active
// batch registration arrives.
TEST_F(QJBundleLocationProviderTest, ASpectatorOpensTheBystanderAndBatchClients) {
    pvtest::LogCapture log;
    Heard spectator;
    subscribe(spectator, kNotificationLocationSpectator, 10);
    ASSERT_EQ(framework->clients.size(), 3u);
    EXPECT_TRUE(log.contains("#Warning BLP: QJBundleLocationProvider does not support spectators"));
    EXPECT_EQ(client(1).last(), "start 2147483646 10");
    EXPECT_EQ(client(2).last(), "stop");
    Heard batch;
    subscribe(batch, kNotificationWifiLocationBatched, 5, true);
    EXPECT_EQ(client(2).last(), "start 2147483644 5");
}

// The batch client has index 1 here, since no bystander client was opened before it. The batch
// claims five records but carries bytes for two, so two must be published.
TEST_F(QJBundleLocationProviderTest, FrameworkEventsArePublished) {
    Heard all, batches;
    subscribe(all, kNotificationLocation, 0);
    subscribe(batches, kNotificationWifiLocationBatched, 0);
    deliver(0, PVLocationFramework::kEventLocation, {{PVLocationFramework::kLocationKey, record(fix())}});
    ASSERT_FALSE(all.kinds.empty());
    EXPECT_EQ(all.kinds.back(), kNotificationLocation);
    EXPECT_EQ(double(all.data.back().location.coordinate.latitude), 37.3);

    // A batch holds only the records its data really carries.
    uint8_t two[2 * kQJDaemonLocationByteSize];
    QJDaemonLocationToBytes(fix(), two);
    QJDaemonLocationToBytes(fix(), two + kQJDaemonLocationByteSize);
    deliver(1, PVLocationFramework::kEventLocation,
            {{PVLocationFramework::kLocationsKey, PVData::create(two, sizeof two)},
             {PVLocationFramework::kLocationCountKey, PVNumber::createLong(5)}});
    ASSERT_EQ(batches.kinds.back(), kNotificationWifiLocationBatched);
    ASSERT_TRUE(batches.data.back().batchedLocations);
    EXPECT_EQ(batches.data.back().batchedLocations->count(), 2u);

    Heard unavailable;
    subscribe(unavailable, kNotificationLocationUnavailable, 0);
    deliver(0, PVLocationFramework::kEventLocationUnavailable, {});
    EXPECT_EQ(unavailable.kinds, std::vector<int>{kNotificationLocationUnavailable});

    // Only errors 0 and 1 mean that no location is available.
    unavailable = {};
    deliver(0, PVLocationFramework::kEventError, {{PVLocationFramework::kErrorKey, PVNumber::createLong(7)}});
    EXPECT_TRUE(unavailable.kinds.empty());
}

// The recorded calls are cleared first, so the start seen after status 3 must be a fresh one.
// Status 2 has to publish exactly one unavailability instead, and the authorization subscriber
// hears both changes.
TEST_F(QJBundleLocationProviderTest, AuthorizationChangesReevaluateOrClear) {
    Heard coarse, authorization, unavailable;
    subscribe(coarse, kNotificationLocationCoarse, 200);
    subscribe(unavailable, kNotificationLocationUnavailable, 0);
    subscribe(authorization, kNotificationServiceAuthorization, 0);
    client(0).calls.clear();
    deliver(0, PVLocationFramework::kEventAuthorizationChange,
            {{PVLocationFramework::kAuthorizationStatusKey, PVNumber::createSInt32(3)}});
    EXPECT_EQ(client(0).last(), "start 3000 200");
    EXPECT_EQ(authorization.kinds.back(), kNotificationServiceAuthorization);

    unavailable = {};
    deliver(0, PVLocationFramework::kEventAuthorizationChange,
            {{PVLocationFramework::kAuthorizationStatusKey, PVNumber::createSInt32(2)}});
    EXPECT_EQ(unavailable.kinds, std::vector<int>{kNotificationLocationUnavailable});
    EXPECT_EQ(authorization.kinds.size(), 2u);
}

// The callback is raised after the provider has been released, so it must cope with its owner
// being gone. There is no result to compare: the test passes by getting through the delivery.
TEST_F(QJBundleLocationProviderTest, EventsAfterDestructionAreDropped) {
    auto main = framework->clients.at(0);
    clients.clear();
    pvtest::drain();
    onSilo([&] {
        provider->shutdown();
        provider.reset();
    });
    EXPECT_EQ(main->last(), "invalidate");
    deliver(0, PVLocationFramework::kEventLocationUnavailable, {});
    SUCCEED();
}

TEST(QJServiceLocationProvider, BundlePathFromTheServiceName) {
    // Only the end of the path is compared, because the front depends on the root in force.
    EXPECT_TRUE(QJServiceLocationProvider::bundlePathFromServiceName("Traffic")->ends_with(
        "LocationBundles/Traffic.bundle"));
    EXPECT_EQ(QJServiceLocationProvider::bundlePathFromServiceName(nullptr), std::nullopt);
}

TEST_F(QJBundleLocationProviderTest, AccuracyCodesByKind) {
    struct Case {
        Notification kind;
        bool active;
        std::size_t client; // 0 main, 1 bystander, 2 batch
        const char* call;
    };
    const Case cases[] = {
        {kNotificationLocation, false, 0, "start -1 30"},
        {kNotificationLocationFine, false, 0, "start 100 30"},
        {kNotificationLocationCoarse, false, 0, "start 3000 30"},
        {kNotificationLocationBystander, false, 1, "start 2147483646 30"},
        {kNotificationLocationSpectator, false, 1, "start 2147483646 30"},
        {kNotificationLocationLeech, false, 1, "start 2147483647 30"},
        {kNotificationWifiLocationBatched, false, 1, "start 2147483645 30"},
        {kNotificationWifiLocationBatched, true, 1, "start 2147483644 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The fixture's SetUp has already run, so each round tears down first. A new framework
        // makes the client indexes start at 0 again, and the last round is left for the fixture's
        // own TearDown.
        TearDown();
        framework = std::make_shared<FakeFramework>();
        SetUp();
        Heard heard;
        subscribe(heard, c.kind, 30, c.active);
        // Kind 22 alone opens the batch client as the second client.
        ASSERT_GT(framework->clients.size(), c.client);
        EXPECT_EQ(client(c.client).last(), c.call);
    }
}

}  // namespace qj_bundle_location_provider_tests

namespace qj_bundle_location_provider_tests {

using QJBundleLocationProviderDeathTest = QJBundleLocationProviderTest;

// The registration hooks change the framework clients from the registrations: called without the
// notifier's mutex they stop the daemon rather than race a registration.
TEST_F(QJBundleLocationProviderDeathTest, TheRegistrationHooksNeedTheMutex) {
    // In this style the child process runs the test again from the start, rather than continuing
    // from a fork that would lack the silo's and queues' threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(provider);
    // On the provider's silo, where the notifier runs them, but without its mutex.
    EXPECT_DEATH(onSilo([&] { provider->registerForNotificationInternal(kNotificationLocationBystander); }),
                 "assertion failure in .*QJBundleLocationProvider::registerForNotificationInternal");
    // Each pattern names its own hook, so an assertion raised elsewhere does not satisfy the test.
    EXPECT_DEATH(onSilo([&] { provider->unregisterForNotificationInternal(kNotificationLocation); }),
                 "assertion failure in .*QJBundleLocationProvider::unregisterForNotificationInternal");
}

} // namespace qj_bundle_location_provider_tests
