/*
 * Drives a location provider through real clients and checks what they hear, in which order and
 * with which payload. The fixture keeps the provider on its own silo: a test publishes there
 * synchronously, then drains so that the queued deliveries run, and the client callback has by
 * then appended them to a Heard record. Time comes from a virtual clock, which is why ages and
 * lifespans can be compared exactly. The last test leaves the fixture aside and reaches the
 * provider through a service vendor, with clients on other silos.
 */
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

using namespace QJLocationProvider_Type;

namespace {

// Opens the provider's notification call to the tests. It takes the provider's mutex around the
// call, and the tests run it on the provider's silo.
class SampleProvider : public QJLocationProvider {
public:
    using QJLocationProvider::QJLocationProvider;
    void publish(Notification n, const NotificationData& data, bool retain = true) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, data, retain);
    }
};

// What one client heard, in order of arrival. The payloads are copies, so they stay readable after
// the provider has published something else or forgotten its retained data.
struct Heard {
    std::vector<std::pair<int, NotificationData>> items;
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (const auto& item : items)
            out.push_back(item.first);
        return out;
    }
};

// The context is the Heard given when the client was created, held as a bare pointer: it has to
// outlive every delivery to that client. Tests with a Heard inside a loop therefore clear the
// clients and drain before the iteration ends.
void onProvider(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data});
}

// A lifespan of -1 means the fix has none. The accuracy of 10 makes it pass as valid wherever the
// position is valid.
QJDaemonLocation fixAt(double latitude, double longitude, double timestamp, double lifespan = -1) {
    QJDaemonLocation l;
    l.coordinate = {latitude, longitude};
    l.horizontalAccuracy = 10;
    l.timestamp = timestamp;
    l.lifespan = lifespan;
    l.type = kQJLocationTypeGPS;
    return l;
}

NotificationData payload(const QJDaemonLocation& location) {
    NotificationData d;
    d.location = location;
    return d;
}

// A provider on its own silo with local clients on the same silo (the provider's own adapter).
class QJLocationProviderTests : public pvtest::VirtualClockTest {
protected:
    // The settings are synchronized before the provider is made, because a provider takes its
    // enabled state from them when it is constructed.
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        makeProvider();
    }
    // The clients go first, since they were built on a reference to the provider, and the drain
    // lets the work they queued finish. Only then is the provider shut down and released, on the
    // silo it was made on.
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        onSilo([&] {
            fProvider->shutdown();
            fProvider.reset();
        });
        pvtest::drain();
    }
    void makeProvider() {
        onSilo([&] { fProvider = std::make_shared<SampleProvider>("SampleProvider", fUniverse); });
    }
    // Waits until the block has run, so blocks may capture the caller's locals by reference and a
    // test can read what they wrote right away.
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    // Held by unique_ptr, so the returned reference stays valid while further clients are added to
    // the vector.
    Client& client(Heard& heard) {
        onSilo([&] {
            fClients.push_back(std::make_unique<Client>(*fProvider, fUniverse, &onProvider, &heard));
        });
        return *fClients.back();
    }
    // Registers and drains, so data the provider retained for these kinds has already been heard
    // when this returns. Tests of late clients depend on that.
    Client& clientFor(Heard& heard, std::initializer_list<Notification> kinds) {
        Client& c = client(heard);
        for (Notification n : kinds)
            c.registerForNotification(n);
        pvtest::drain();
        return c;
    }
    void publish(Notification n, const NotificationData& data, bool retain = true) {
        onSilo([&] { fProvider->publish(n, data, retain); });
        pvtest::drain();
    }
    double now() const { return clock.absoluteTime(); }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("SampleProviderSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    // Built from the silo and the vendor, so it has to be declared after both. Members are
    // destroyed in reverse order, which lets the clients and the provider go before the universe
    // they use.
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<SampleProvider> fProvider;
    std::vector<std::unique_ptr<Client>> fClients;
};

} // namespace

// Kind 0 goes out as 3, 4, 2, 1, 5 and 0; each client hears it once under the strongest kind it holds
// (1 and 2 are registrations of 0), and 5 reaches every client of 5.
TEST_F(QJLocationProviderTests, FanOutFollowsTheKindHierarchy) {
    // The order in which the kinds go out explains the lists. A client of 0 and 3 is passed over
    // when 3 goes out, because it will get 0. Kind 5 is outside that rule: a client of 0 and 5
    // hears both, 5 first because it goes out before 0. A client of 3, 4 and 5 hears 3 for the
    // hierarchy and 5 on top. Kind 10 is not part of the fan-out.
    struct Case {
        const char* name;
        std::initializer_list<Notification> registered;
        std::vector<int> heard;
    } cases[] = {
        {"0 and 3", {kNotificationLocation, kNotificationLocationSpectator}, {0}},
        {"4 only", {kNotificationLocationBystander}, {4}},
        {"2 is 0", {kNotificationLocationCoarse}, {0}},
        {"1 is 0", {kNotificationLocationFine}, {0}},
        {"3 only", {kNotificationLocationSpectator}, {3}},
        {"5 only", {kNotificationLocationLeech}, {5}},
        {"3, 4 and 5",
         {kNotificationLocationSpectator, kNotificationLocationBystander, kNotificationLocationLeech},
         {3, 5}},
        {"0 and 5", {kNotificationLocation, kNotificationLocationLeech}, {5, 0}},
        {"unfiltered", {kNotificationLocationUnfiltered}, {}},
    };
    // Sized once before any client is made: the clients keep pointers to the elements, and a
    // growing vector would move them.
    std::vector<Heard> heard(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        clientFor(heard[i], cases[i].registered);
    publish(kNotificationLocation, payload(fixAt(37, -122, now())));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(heard[i].kinds(), cases[i].heard) << cases[i].name;
}

// Simulation gates real and simulated fixes; switching it publishes 13 with the state and forgets the
// retained fix.
TEST_F(QJLocationProviderTests, SimulationGating) {
    Heard heard;
    clientFor(heard, {kNotificationLocation, kNotificationSimulation});
    publish(kNotificationLocation, payload(fixAt(10, 10, now())));
    onSilo([&] { fProvider->sendSimulatedLocation(fixAt(20, 20, now())); }); // simulation off: ignored
    pvtest::drain();
    ASSERT_EQ(heard.kinds(), (std::vector<int>{0}));
    EXPECT_EQ(+heard.items[0].second.location.coordinate.latitude, 10);

    // Switching simulation on also drops the real fix at 10,10, so nobody can be handed a real
    // position as the retained fix of a simulated session.
    onSilo([&] { fProvider->setSimulationEnabled(true); });
    pvtest::drain();
    ASSERT_EQ(heard.kinds(), (std::vector<int>{0, 13}));
    EXPECT_TRUE(heard.items[1].second.active);
    QJDaemonLocation retained;
    onSilo([&] { EXPECT_FALSE(fProvider->getLocation(retained)) << "the real fix is forgotten"; });

    heard.items.clear();
    publish(kNotificationLocation, payload(fixAt(30, 30, now()))); // real fix: ignored
    onSilo([&] { fProvider->sendSimulatedLocation(fixAt(40, 40, now())); });
    pvtest::drain();
    ASSERT_EQ(heard.kinds(), (std::vector<int>{0}));
    EXPECT_EQ(+heard.items[0].second.location.coordinate.latitude, 40);

    Heard late;
    clientFor(late, {kNotificationSimulation});
    ASSERT_EQ(late.kinds(), (std::vector<int>{13})) << "the simulation state is retained";
    EXPECT_TRUE(late.items[0].second.active);
}

// Each refused fix is checked twice: the client hears nothing, and the log names the reason. The
// altitude is judged only when it comes with a positive vertical accuracy, so -600 is refused with
// accuracy 5 and published with accuracy 0.
TEST_F(QJLocationProviderTests, FixChecks) {
    pvtest::LogCapture log;
    struct Case {
        const char* name;
        double latitude, longitude, altitude, verticalAccuracy;
        bool published;
        const char* fault;
    } cases[] = {
        {"null island", 0, 0, 0, -1, false, "of a <0,0> position"},
        {"latitude 91", 91, 10, 0, -1, false, "of an invalid position"},
        {"longitude -180.5", 10, -180.5, 0, -1, false, "of an invalid position"},
        {"altitude -600 with accuracy", 10, 10, -600, 5, false,
         "of an invalid altitude -600.00 (accuracy 5.00)"},
        {"altitude -600 without accuracy", 10, 10, -600, 0, true, nullptr},
        {"near null island", 1e-7, 0, 0, -1, true, nullptr},
    };
    for (const Case& c : cases) {
        Heard heard;
        clientFor(heard, {kNotificationLocation});
        QJDaemonLocation l = fixAt(c.latitude, c.longitude, now());
        l.altitude = c.altitude;
        l.verticalAccuracy = c.verticalAccuracy;
        // Cleared for every case, as the latitude and longitude cases expect the same text and an
        // old line would satisfy the second one.
        log.clear();
        // Not retained, otherwise an accepted fix could reach the client of a later case at
        // registration.
        publish(kNotificationLocation, payload(l), false);
        EXPECT_EQ(heard.items.size(), c.published ? 1u : 0u) << c.name;
        if (c.fault) {
            EXPECT_TRUE(
                log.contains(std::string("Provider SampleProvider is notifying clients (type=0) ") + c.fault))
                << c.name;
        }
        fClients.clear();
        pvtest::drain();
    }
}

// Fixes published without being retained, one after another while the clients still hold the ones before
// (their deliveries queued behind the publications) or after they let them go: every client hears each
// fix as it was published, in order, and nothing is retained.
TEST_F(QJLocationProviderTests, UnretainedFixesReachEveryClientAsPublished) {
    Heard near, all;
    clientFor(near, {kNotificationLocation});
    clientFor(all, {kNotificationLocationSpectator, kNotificationLocation});
    // The whole list is published within one block on the silo the clients also live on, so no
    // delivery can run until the last fix is out.
    auto publishAll = [&](std::initializer_list<double> latitudes) {
        onSilo([&] {
            for (double latitude : latitudes)
                fProvider->publish(kNotificationLocation, payload(fixAt(latitude, 8, now())), false);
        });
        pvtest::drain();
    };
    publishAll({10, 11, 12}); // queued behind one another
    publishAll({13});
    publishAll({14}); // after the last holders let go
    publishAll({15, 16});
    // If the provider reused a payload that a queued delivery still held, an earlier latitude
    // would be replaced by a later one, for example 12, 12, 12 in place of 10, 11, 12.
    for (Heard* heard : {&near, &all}) {
        std::vector<double> latitudes;
        for (const auto& item : heard->items)
            latitudes.push_back(+item.second.location.coordinate.latitude);
        EXPECT_EQ(latitudes, (std::vector<double>{10, 11, 12, 13, 14, 15, 16}));
    }
    NotificationData retained;
    onSilo([&] { EXPECT_FALSE(fProvider->getLastNotificationData(kNotificationLocation, retained)); });
}

// LocationUnavailable goes out once until a fresh fix: one whose lifespan ends in the future, or one
// without a lifespan at all. An expired fix does not count.
TEST_F(QJLocationProviderTests, UnavailableIsSentOnceUntilAFreshFix) {
    struct Case {
        const char* name;
        double age, lifespan;
        bool unavailableAgain;
    } cases[] = {
        {"lifespan into the future", 5, 30, true},
        {"no lifespan", 5, -1, true},
        {"expired", 50, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        clientFor(heard, {kNotificationLocation, kNotificationLocationUnavailable});
        publish(kNotificationLocationUnavailable, NotificationData{});
        publish(kNotificationLocationUnavailable, NotificationData{});
        EXPECT_EQ(heard.kinds(), (std::vector<int>{9})) << "the second is swallowed";
        onSilo([&] { EXPECT_TRUE(fProvider->isLocationUnavailable()); });
        // Aged 5 with lifespan 30, the fix is good for another 25 seconds and re-arms the notice.
        // Aged 50 with lifespan 30, it ran out 20 seconds ago: the client still hears it as 0, but
        // the next notice is swallowed.
        publish(kNotificationLocation, payload(fixAt(10, 10, now() - c.age, c.lifespan)));
        publish(kNotificationLocationUnavailable, NotificationData{});
        EXPECT_EQ(heard.kinds(), c.unavailableAgain ? (std::vector<int>{9, 0, 9}) : (std::vector<int>{9, 0}));
        // Unavailability forgets the retained fixes.
        QJDaemonLocation retained;
        onSilo([&] { EXPECT_FALSE(fProvider->getLocation(retained)); });
        fClients.clear();
        pvtest::drain();
        // With its last location client gone the provider drops the unavailable state, which also
        // lets the next case start with its first notice being sent.
        onSilo([&] { EXPECT_FALSE(fProvider->isLocationUnavailable()) << "the last location client went"; });
    }
}

// A retained fix reaches a later client re-stamped to the present.
TEST_F(QJLocationProviderTests, RetainedFixesAreRestamped) {
    // Re-stamping moves the timestamp forward and takes the same amount off the lifespan, so the
    // moment of expiry stays put. Age 20 with lifespan 30 becomes age 0 with 10 left. Age 20 with
    // lifespan 10 can move only 10 seconds, to age 10 with 0 left. Without a lifespan the fix
    // simply moves to the present, and with re-stamping off nothing changes.
    struct Case {
        double age, lifespan;
        bool restamp;
        double expectedAge, expectedLifespan;
    } cases[] = {
        {20, 30, true, 0, 10},   {20, 10, true, 10, 0}, {20, -1, true, 0, -1},
        {20, 30, false, 20, 30}, {0, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.age << "," << c.lifespan << "," << c.restamp);
        Heard first, later;
        clientFor(first, {kNotificationLocationSpectator});
        onSilo([&] { fProvider->setRestampRetainedLocations(c.restamp); });
        publish(kNotificationLocation, payload(fixAt(10, 10, now() - c.age, c.lifespan)));
        // Registers after the publication, so what it hears is the retained fix. It was published
        // as 0 and arrives as 3, the kind this client holds.
        clientFor(later, {kNotificationLocationSpectator});
        ASSERT_EQ(later.kinds(), (std::vector<int>{3}));
        const QJDaemonLocation& l = later.items[0].second.location;
        EXPECT_DOUBLE_EQ(now() - l.timestamp, c.expectedAge);
        EXPECT_DOUBLE_EQ(+l.lifespan, c.expectedLifespan);
        fClients.clear();
        pvtest::drain();
    }
}

// The search for the minimum starts at 10, so modes 12 and 15 give 10 and not 12, while 3 and 7
// give 3. A mode of 0 ends the search with 0.
TEST_F(QJLocationProviderTests, MinimumRegistrationValue) {
    struct Case {
        std::vector<int32_t> modes;
        int32_t minimum;
    } cases[] = {
        {{}, 0}, // no entry yet
        {{3, 7}, 3},    {{3, 0}, 0}, {{12, 15}, 10},
        {{7, 0, 2}, 0}, {{}, 10}, // an entry whose clients have gone
    };
    // The cases share one provider and their order matters. The first runs before anyone has
    // registered for the kind and gets 0; the last has no clients either, but the entry left by
    // the earlier cases is there, so it gets the starting value 10.
    for (const Case& c : cases) {
        std::vector<Heard> heard(c.modes.size());
        for (size_t i = 0; i < c.modes.size(); ++i) {
            RegInfo info;
            info.operatingMode = c.modes[i];
            client(heard[i]).registerWithInfo(kNotificationLocationBatched, info);
        }
        pvtest::drain();
        onSilo(
            [&] { EXPECT_EQ(fProvider->minimumRegistrationValue(kNotificationLocationBatched), c.minimum); });
        // The count is summed over the listed kinds. Nobody registered for kind 0 here, so the
        // batched clients make up the whole of it.
        onSilo([&] {
            EXPECT_EQ(fProvider->numberOfClientsForNotifications(
                          {kNotificationLocationBatched, kNotificationLocation}),
                      static_cast<int>(c.modes.size()));
        });
        fClients.clear();
        pvtest::drain();
    }
}

TEST_F(QJLocationProviderTests, RegistrationInfoUpdates) {
    pvtest::LogCapture log;
    Heard heard;
    RegInfo info;
    info.desiredAccuracy = 100;
    Client& c = client(heard);
    // A registration for the coarse kind is kept under kind 0, so the update has to be addressed
    // to kind 0 to find it, and the log reports kind 0 as well.
    c.registerWithInfo(kNotificationLocationCoarse, info); // held as 0
    pvtest::drain();
    info.desiredAccuracy = 5;
    c.updateRegistrationInfo(kNotificationLocation, info);
    // An update does not create a registration: for a kind the client does not hold it only logs
    // the failure.
    c.updateRegistrationInfo(kNotificationLocationBatched, info); // not registered
    pvtest::drain();
    EXPECT_TRUE(
        log.contains("CLIENT: updateRegistrationInfoForClient, client, 1, notification, 0, Location, from "
                     "desiredAccuracy, 100.0, to, 5.0",
                     {.type = kPVLogTypeDefault}));
    EXPECT_TRUE(log.contains("CLIENT: updateRegistrationInfoForClient, no notification, client, 1, "
                             "notification, 15, LocationBatched"));
    EXPECT_TRUE(log.contains("Failed to updateRegistrationInfoForClient"));
    // The same registration again, as clients send at every fix, says nothing at the default level.
    log.clear();
    c.updateRegistrationInfo(kNotificationLocation, info);
    pvtest::drain();
    EXPECT_TRUE(log.lines({.minimumType = kPVLogTypeDefault}).empty()) << log.lines()[0];
    // The base provider refuses this call: it returns false and logs, without registering anyone.
    onSilo([&] { EXPECT_FALSE(fProvider->registerForFilteredLocation(1, kNotificationLocation, 10)); });
    EXPECT_TRUE(log.contains("Wrong registration method called!"));
    // Shutdown drops the registrations although the client object still exists. The fixture shuts
    // the provider down once more at the end, so a second call has to be harmless.
    onSilo([&] {
        fProvider->shutdown();
        EXPECT_EQ(fProvider->numberOfClientsForNotifications({kNotificationLocation}), 0);
    });
}

TEST_F(QJLocationProviderTests, ADisabledProviderPublishesOnlyXtraFileAvailable) {
    // Set before the provider is made again under the same name; the one built in SetUp has
    // already taken its state.
    QJDaemonSettings::instance()->set("LocationProviders",
                                      PVDictionary::create({{"SampleProvider", PVBoolean::create(false)}}));
    pvtest::LogCapture log;
    onSilo([&] {
        fProvider->shutdown();
        fProvider.reset();
    });
    makeProvider();
    EXPECT_TRUE(log.contains(
        "#Warning provider SampleProvider disabled - will run but not send locations to clients"));
    EXPECT_TRUE(log.contains(" Location Provider (SampleProvider) set to (0)"));
    Heard heard;
    clientFor(heard,
              {kNotificationLocation, kNotificationXtraFileAvailable, kNotificationLocationUnavailable});
    publish(kNotificationLocation, payload(fixAt(10, 10, now())));
    publish(kNotificationLocationUnavailable, NotificationData{});
    NotificationData xtra;
    xtra.xtraFileAvailable.where = "/tmp/xtra";
    publish(kNotificationXtraFileAvailable, xtra);
    // All three kinds were registered and published, so the single 24 shows that the fix and the
    // unavailable notice were both held back.
    ASSERT_EQ(heard.kinds(), (std::vector<int>{24}));
    EXPECT_EQ(heard.items[0].second.xtraFileAvailable.where, "/tmp/xtra");
    // The settings object is shared by the whole process, so the entry is removed before another
    // test builds a provider of this name.
    QJDaemonSettings::instance()->clear("LocationProviders", -1);
}

TEST_F(QJLocationProviderTests, CachedLocations) {
    // A cached fix is treated like a retained one: a client that registers later gets it, here as
    // kind 4. It was 3 seconds old without a lifespan, so it arrives stamped with the present.
    onSilo([&] { fProvider->setCachedLocation(fixAt(5, 6, now() - 3)); });
    Heard heard;
    clientFor(heard, {kNotificationLocationBystander});
    ASSERT_EQ(heard.kinds(), (std::vector<int>{4}));
    EXPECT_EQ(+heard.items[0].second.location.timestamp, now()) << "re-stamped";
    onSilo([&] {
        QJDaemonLocation l;
        EXPECT_TRUE(fProvider->getLocation(l));
        fProvider->clearCachedLocations();
        EXPECT_FALSE(fProvider->getLocation(l));
    });
}

// ---- across silos, through the vendor ----

namespace {

// Serves the sample provider to clients on other silos. The provider is built when the service
// begins and shut down when it ends, and the last reference is given up on the provider's own
// silo.
class SampleProviderAdapter : public QJLocationProviderAdapter {
public:
    static QJSiloRef getSilo() {
        // Created on first use and kept for the life of the process, so the service and the test
        // get the same silo.
        static QJSiloRef sSilo = QJDispatchSilo::create("QJSampleLocationProviderSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fProvider = std::make_shared<SampleProvider>("QJSampleLocationProvider", universe());
        setAdaptedNotifier(fProvider.get());
        latest = fProvider;
    }
    void endService() override {
        if (fProvider)
            fProvider->shutdown();
    }
    ~SampleProviderAdapter() override {
        // The block does nothing but own the provider. Moving the reference into it means the
        // adapter may be destroyed on another thread while its own reference is given up on the
        // silo.
        if (fProvider)
            getSilo()->async([provider = std::move(fProvider)] {});
    }
    // The running provider, for the test to publish on its silo.
    static inline std::weak_ptr<SampleProvider> latest;

private:
    std::shared_ptr<SampleProvider> fProvider;
};

} // namespace

TEST(QJLocationProviderAcrossSilosTest, AClientOnAnotherSiloReceivesARestampedRetainedFix) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    pvtest::VirtualClockScope clock;
    // The class is registered under a name ending in Adapter, while clients ask for the provider
    // by the name without that ending.
    QJRegisterServiceClass<SampleProviderAdapter>("QJSampleLocationProviderAdapter");
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("SampleClientSilo"), vendor);
    // A second universe on another silo but with the same vendor, so both clients reach the same
    // running provider.
    auto otherUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("SampleOtherClientSilo"), vendor);
    Heard first, later;
    {
        auto c1 = Client::create("QJSampleLocationProvider", universe, &onProvider, &first);
        c1->registerForNotification(kNotificationLocation);
        pvtest::drain();
        auto proxy = c1->providerProxy();
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->syncgetName(), "QJSampleLocationProvider");
        EXPECT_FALSE(proxy->syncgetLocation().has_value());

        const double published = clock.absoluteTime();
        // The provider is published to on its own silo. A failed ASSERT in here leaves only the
        // lambda; the kinds checked after the drain then fail the test itself.
        SampleProviderAdapter::getSilo()->sync([&] {
            auto provider = SampleProviderAdapter::latest.lock();
            ASSERT_NE(provider, nullptr);
            provider->publish(kNotificationLocation, payload(fixAt(47, 8, published - 20, 30)));
        });
        pvtest::drain();
        ASSERT_EQ(first.kinds(), (std::vector<int>{0}));
        EXPECT_EQ(+first.items[0].second.location.timestamp, published - 20)
            << "live fixes go out as they are";

        // The fix was 20 seconds old with a lifespan of 30 when published. After 5 more seconds it
        // is 25 old, so the second client gets it stamped with the present and with 5 seconds
        // left.
        clock.advance(5);
        auto c2 = Client::create("QJSampleLocationProvider", otherUniverse, &onProvider, &later);
        c2->registerForNotification(kNotificationLocation);
        pvtest::drain();
        ASSERT_EQ(later.kinds(), (std::vector<int>{0}));
        EXPECT_EQ(+later.items[0].second.location.timestamp, clock.absoluteTime());
        EXPECT_DOUBLE_EQ(+later.items[0].second.location.lifespan, 5);
        // Asking through the proxy re-stamps the retained fix just as a late registration does.
        auto retained = proxy->syncgetLocation();
        ASSERT_TRUE(retained.has_value());
        EXPECT_EQ(+retained->timestamp, clock.absoluteTime());
        EXPECT_FALSE(proxy->syncgetLocationUnavailable());
        EXPECT_EQ(first.items.size(), 1u) << "the first client is not told again";
    }
    // The clients went out of scope above; their remaining work runs before the services are
    // retired. The drain after the retirement lets the adapter's queued release of the provider
    // run on its silo.
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}
