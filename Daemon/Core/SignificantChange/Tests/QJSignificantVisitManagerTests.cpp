// Visits on the virtual clock with doubles of the authorization cache, the client manager, the routine
// monitor and the lifecycle manager: the cut at the authorization date, monitoring and leeching, the
// recent visits offered at connection, launches, the pending delete, resets and the spoofed visit; and the
// visit record read from the simulation's payload.
#include "Daemon/Core/SignificantChange/QJSignificantVisitManager.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisitManagerProtocol.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_significant_visit_manager_tests {

namespace {

// Drives the visit manager through a fixture that replaces its surroundings, and checks what
// reaches the clients, the stores and the log. World holds what the fake External answers and
// records: a test sets authorizations in it and later reads launches, routine requests and held
// replies from it. Calls that change the manager run on the silo and are followed by a drain, and
// make() has to come before them. Time moves when a test advances the virtual clock, so dates can
// be compared exactly. The two record tests at the end need no fixture and call the payload reader
// directly.
struct World {
    std::map<std::string, int32_t> authorization; // missing: not allowed
    bool populated = true;
    std::vector<std::function<void()>> whenPopulated;
    std::vector<std::string> launched;
    std::vector<std::string> routine; // "+monitor", "-leech", ...
    std::map<std::string, bool> usesVisits;
    std::vector<std::function<void()>> pendingStops; // the client manager's replies, held by the test
};

class FakeExternal final : public QJSignificantVisitManager::External {
public:
    // Keeps a reference, so the World must outlive the manager that owns this double. The fixture
    // guarantees it by destroying the manager in TearDown, while fWorld is still a member.
    explicit FakeExternal(World& world) : fWorld(world) {}
    void attach(QJSignificantVisitManager&) override {}
    void detach() override {}
    int32_t authorizationOf(const std::string& key, int32_t mask) override {
        // Checked at each look-up, so a manager that asked with another mask would fail whichever
        // test is running.
        EXPECT_EQ(mask, 64);
        auto it = fWorld.authorization.find(key);
        // A key without an entry answers 1. The tests use 0 for an authorized key, and both 1 and
        // 3 count as not authorized.
        return it == fWorld.authorization.end() ? 1 : it->second;
    }
    void whenAuthorizationCachePopulated(std::function<void()> work) override {
        // The flag is read at the moment of the call. Setting populated to true later does not run
        // the work already queued; the test has to take it from whenPopulated and run it on the
        // silo itself.
        if (fWorld.populated)
            work();
        else
            fWorld.whenPopulated.push_back(std::move(work));
    }
    void launchApplication(const std::string& key) override { fWorld.launched.push_back(key); }
    void setClientUsesVisits(const QJClientManager_Type::Name& client, bool uses) override {
        // Keeps the last value reported for a key, so a later false overwrites an earlier true.
        fWorld.usesVisits[client.key()] = uses;
    }
    void recordVisitServiceStopped(const QJClientManager_Type::Name&, std::function<void()> done) override {
        // The reply is held instead of being run, which lets a test place other calls between a
        // stop and its answer. finishStops() delivers it.
        fWorld.pendingStops.push_back(std::move(done));
    }
    // All four requests go into one list, so a test can check their order relative to each other
    // as well as their number.
    void startMonitoringVisits() override { fWorld.routine.push_back("+monitor"); }
    void stopMonitoringVisits() override { fWorld.routine.push_back("-monitor"); }
    void startLeechingVisits() override { fWorld.routine.push_back("+leech"); }
    void stopLeechingVisits() override { fWorld.routine.push_back("-leech"); }

private:
    World& fWorld;
};

class RecordingClient : public QJSignificantVisitManagerClientProtocol {
public:
    void onSignificantLocationVisit(QJSignificantVisit visit) override { visits.push_back(visit); }
    std::vector<QJSignificantVisit> visits;
};

class VisitManagerTest : public ::testing::Test {
protected:
    void SetUp() override { QJDaemonSettings::instance()->synchronize(); }
    void TearDown() override {
        // Shutdown and destruction happen in one block on the silo. Left to the fixture's
        // destructor, the manager would be destroyed on the test's own thread. The null check
        // covers a test that ended before make().
        fSilo->sync([&] {
            if (fManager)
                fManager->shutdown();
            fManager.reset();
        });
        pvtest::drain();
        // The settings object is a singleton shared by the tests, so the spoof key is taken out
        // again before the next one starts.
        QJDaemonSettings::instance()->remove("SpoofSignificantVisit");
        QJDaemonSettings::instance()->synchronize();
    }
    // Separate from SetUp because tests first fill in authorizations, hold back the cache or seed
    // the stores, all of which start() may already act on.
    void make() {
        fSilo->sync([&] {
            fManager = std::make_unique<QJSignificantVisitManager>(fUniverse,
                                                                   std::make_unique<FakeExternal>(fWorld));
            fManager->start();
        });
        pvtest::drain();
    }
    // The drain stands outside the silo block, so work that the call queued is given its turn
    // before the test looks at results.
    template <class F> void on(F&& work) {
        fSilo->sync([&] { work(*fManager); });
        pvtest::drain();
    }
    // Type 0 asks for monitoring and type 1 for leeching. Connecting and starting share one silo
    // block, so nothing else on the silo runs between them.
    std::shared_ptr<RecordingClient> connect(const std::string& key, std::optional<int32_t> type = 0) {
        auto client = std::make_shared<RecordingClient>();
        on([&](QJSignificantVisitManager& m) {
            m.connectClient(client, key);
            if (type)
                m.startMonitoringSignificantVisitsForClient(client, *type);
        });
        return client;
    }
    void finishStops() {
        // The list is moved out before the replies run. A stop recorded by one of them lands in
        // fWorld for the next call and cannot invalidate the loop below.
        auto stops = std::move(fWorld.pendingStops);
        fSilo->sync([&] {
            for (auto& s : stops)
                s();
        });
        pvtest::drain();
    }
    // Both arguments are seconds before now, but negative values differ: a negative arrivalAgo
    // gives an arrival in the future, a negative departureAgo means the departure is unknown. So
    // visit(1800, 0) lasted from half an hour ago until now, and visit(-1, -1) arrives one second
    // from now and has not ended.
    QJSignificantVisit visit(double arrivalAgo, double departureAgo) const {
        const double now = PVAbsoluteTimeGetCurrent();
        QJSignificantVisit v;
        v.latitude = 46.5;
        v.longitude = 6.6;
        v.horizontalAccuracy = 30;
        v.arrivalDate = now - arrivalAgo;
        v.departureDate = departureAgo < 0 ? kQJSignificantVisitDateUnknown : now - departureAgo;
        v.detectionDate = now;
        return v;
    }

    // Members are built in this order and destroyed in reverse. The root, clock and log capture
    // therefore exist before the silo, the universe and the manager, and the universe's
    // initializer can use fSilo.
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture fLog;
    World fWorld;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("VisitManagerTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    std::unique_ptr<QJSignificantVisitManager> fManager;
};

} // namespace

// With T as the connection time, the first visit runs from T-900 to T+900, so its arrival is
// hidden and its departure kept.
TEST_F(VisitManagerTest, VisitsAreCutAtTheAuthorizationDate) {
    fWorld.authorization = {{"com.example.a", 0}};
    make();
    auto client = connect("com.example.a"); // authorized from now: "10:05"
    clock.advance(900);
    // 09:50 to 10:20, reported at 10:20: the arrival is before the date, the departure after.
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(1800, 0)); });
    ASSERT_EQ(client->visits.size(), 1u);
    EXPECT_EQ(client->visits[0].arrivalDate, kQJSignificantVisitDateUnknown);
    EXPECT_EQ(client->visits[0].departureDate, PVAbsoluteTimeGetCurrent());
    // A visit wholly before the date reaches nobody and launches nothing.
    fWorld.launched.clear();
    // Now is T+900, so this visit ran from T-2100 to T-1100 and ended before the authorization
    // date.
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(3000, 2000)); });
    EXPECT_EQ(client->visits.size(), 1u);
    EXPECT_TRUE(fWorld.launched.empty());
    // A malformed one (departure before arrival) neither.
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(10, 20)); });
    // This one had its arrival at T+890 and its departure at T+880. Both lie after the
    // authorization date, so the wrong order alone is what rejects it.
    EXPECT_EQ(client->visits.size(), 1u);
    EXPECT_TRUE(fWorld.launched.empty());
    EXPECT_TRUE(fLog.contains("#slv Malformed visit"));

    // A look-up that finds the key unauthorized forgets its date; the next authorization starts anew.
    fWorld.authorization["com.example.a"] = 3;
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(10, -1)); });
    // The date was dropped by the look-up that onVisit made; no client call or notification came
    // in between.
    EXPECT_FALSE(fManager->storedAuthorizationDate("com.example.a"));
    clock.advance(100);
    fWorld.authorization["com.example.a"] = 0;
    // Now is T+1000 and this look-up stores it as the new date. The visit arrived at T+950, which
    // the old date T would have let through, and with no departure known nothing of it lies after
    // the new date.
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(50, -1)); });
    ASSERT_EQ(client->visits.size(), 1u) << "arrived before the new authorization date";
    // The arrival at T+1005 is past the new date, so the visit is delivered.
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(-5, -1)); });
    EXPECT_EQ(client->visits.size(), 2u);
}

TEST_F(VisitManagerTest, MonitoringLeechingAndTheirSwitches) {
    fWorld.authorization = {{"com.example.leech", 0}, {"com.example.monitor", 0}};
    make();
    auto leech = connect("com.example.leech", 1);
    EXPECT_EQ(fWorld.routine, std::vector<std::string>{"+leech"});
    auto monitor = connect("com.example.monitor", 0);
    // The new request is made before the old one is withdrawn, so the routine monitor is not left
    // without a request during the switch. The way back further down keeps the same order.
    EXPECT_EQ(fWorld.routine, (std::vector<std::string>{"+leech", "+monitor", "-leech"}));
    EXPECT_TRUE(fWorld.usesVisits["com.example.monitor"]);
    // A leeching client still receives every visit.
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(-1, -1)); });
    EXPECT_EQ(leech->visits.size(), 1u);
    EXPECT_EQ(monitor->visits.size(), 1u);

    on([&](QJSignificantVisitManager& m) { m.stopMonitoringSignificantVisitsForClient(monitor); });
    EXPECT_EQ(fWorld.routine.back(), "-monitor");
    EXPECT_EQ(fWorld.routine[fWorld.routine.size() - 2], "+leech");
    // Interest 2 marks a key that has been stopped but waits for the client manager's reply before
    // it is deleted.
    EXPECT_EQ(fManager->interestOf("com.example.monitor"), 2);
    // A start before the client manager's reply keeps the key.
    on([&](QJSignificantVisitManager& m) { m.startMonitoringSignificantVisitsForClient(monitor, 0); });
    // Delivers the reply to the stop above, which now arrives after the new start. If the reply
    // deleted the key without looking at its current interest, the restarted client would lose its
    // registration.
    finishStops();
    EXPECT_EQ(fManager->interestOf("com.example.monitor"), 1);
    EXPECT_TRUE(fManager->storedAuthorizationDate("com.example.monitor"));
    // Stopping for good removes the key from both stores once the reply comes.
    on([&](QJSignificantVisitManager& m) { m.stopMonitoringSignificantVisitsForClient(monitor); });
    finishStops();
    EXPECT_FALSE(fManager->interestOf("com.example.monitor"));
    EXPECT_FALSE(fManager->storedAuthorizationDate("com.example.monitor"));
    // The entry was true after the start, so false here shows that the manager reported the change
    // and not merely that the key is absent from the map.
    EXPECT_FALSE(fWorld.usesVisits["com.example.monitor"]);

    // A reset forgets every date and stops the routine service's request.
    QJClientManager_Type::NotificationData reset;
    on([&](QJSignificantVisitManager& m) { m.onClientManagerNotification(0, reset); });
    // Leeching had resumed when the monitoring client stopped, so it is the reset that ends it
    // here.
    EXPECT_FALSE(fManager->isLeeching());
    EXPECT_FALSE(fManager->storedAuthorizationDate("com.example.leech"));
    QJClientManager_Type::NotificationData enabled;
    enabled.second = 1;
    on([&](QJSignificantVisitManager& m) { m.onClientManagerNotification(4, enabled); });
    // The leeching key is still authorized in fWorld, yet the notification alone does not bring
    // the request back.
    EXPECT_FALSE(fManager->isLeeching())
        << "location services back on waits for the next authorization event";
}

TEST_F(VisitManagerTest, RecentVisitsAreOfferedAtConnectionForFifteenSeconds) {
    fWorld.authorization = {{"com.example.a", 0}, {"com.example.b", 0}, {"com.example.c", 0}};
    make();
    auto a = connect("com.example.a");
    auto b = connect("com.example.b");
    auto c = connect("com.example.c");
    // Both clients started monitoring before they disconnect, so their interest and authorization
    // dates are stored and outlast the connection.
    on([&](QJSignificantVisitManager& m) {
        m.disconnectClient(b);
        m.disconnectClient(c);
    });
    clock.advance(1);
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(-1, -1)); }); // arrives after every date
    // Launched for every interested, authorized key, connected or not.
    EXPECT_EQ(fWorld.launched, (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.c"}));
    EXPECT_EQ(a->visits.size(), 1u);
    EXPECT_TRUE(b->visits.empty());
    // Brings the recent visit to 14 s, one second short of the limit.
    clock.advance(14);
    on([&](QJSignificantVisitManager& m) {
        m.startMonitoringSignificantVisitsForClient(std::make_shared<RecordingClient>(), 0); // not connected
    });
    EXPECT_TRUE(fLog.contains("#slv Tried to start monitoring for a client that isn't connected"));
    // Connecting is enough to be offered the visit. No new start is needed, because the key's
    // interest was kept.
    on([&](QJSignificantVisitManager& m) { m.connectClient(b, "com.example.b"); });
    EXPECT_EQ(b->visits.size(), 1u) << "14 s old";
    // At exactly 15 s the visit is no longer offered, so the limit itself is excluded. The
    // connection has also removed it from the list, as the count of zero shows.
    clock.advance(1);
    on([&](QJSignificantVisitManager& m) { m.connectClient(c, "com.example.c"); });
    EXPECT_TRUE(c->visits.empty()) << "15 s old";
    EXPECT_EQ(fManager->recentVisitCount(), 0u);

    // The list stays bounded while visits keep coming with nobody connecting.
    for (int i = 0; i < 50; ++i) {
        // Sixteen seconds is past the limit, so at each arrival the previous visit has expired.
        // One entry left after 50 visits shows that arrivals also clear the list, not just
        // connections.
        clock.advance(16);
        on([&](QJSignificantVisitManager& m) { m.onVisit(visit(-1, -1)); });
    }
    EXPECT_EQ(fManager->recentVisitCount(), 1u);
}

TEST_F(VisitManagerTest, NothingIsDecidedBeforeArmingAndVisitsWait) {
    fWorld.authorization = {{"com.example.a", 0}};
    fWorld.populated = false;
    make();
    auto a = connect("com.example.a");
    // The arrival lies one second ahead and the clock does not move in this test, so the visit is
    // later than whatever date is stored once the cache is ready.
    on([&](QJSignificantVisitManager& m) { m.onVisit(visit(-1, -1)); });
    EXPECT_TRUE(a->visits.empty());
    EXPECT_TRUE(fWorld.routine.empty());
    // Set before the held work runs, so that a further request made from inside it would run at
    // once instead of being queued.
    fWorld.populated = true;
    auto work = std::move(fWorld.whenPopulated);
    fSilo->sync([&] {
        for (auto& w : work)
            w();
    });
    pvtest::drain();
    // Comparing the whole list shows that the start request held back earlier is made once and
    // that leeching was not tried first.
    EXPECT_EQ(fWorld.routine, std::vector<std::string>{"+monitor"});
    EXPECT_EQ(a->visits.size(), 1u) << "the visit waited for the cache";
}

TEST_F(VisitManagerTest, StoresMigrateAndAPendingDeleteIsFinishedAtStart) {
    {
        fSilo->sync([&] {
            // Seeds the store before the manager exists. The local store object is gone when the
            // block ends, so the manager reads what store() wrote.
            QJPersistentStore interest(fUniverse, "significantVisitInterest",
                                       QJPersistentStore::kDomainMutable, kQJPersistentStoreTypeDefault,
                                       kQJPersistentStoreDataProtectionNone);
            // Three forms of entry: a bare number, which is still understood; text, which is
            // dropped; and a pair with interest 2, a delete whose reply had not come.
            interest.set("com.example.old", 1);
            interest.set("com.example.text", "junk");
            QJNameValuePair pending;
            pending.set("interest", 2);
            pending.set("type", 0);
            interest.set("com.example.pending", pending);
            interest.store();
        });
    }
    make();
    EXPECT_EQ(fManager->interestOf("com.example.old"), 1);
    EXPECT_FALSE(fManager->interestStore().contains("com.example.text"));
    // No client has connected in this test, so the request comes from start() itself.
    ASSERT_EQ(fWorld.pendingStops.size(), 1u);
    finishStops();
    EXPECT_FALSE(fManager->interestStore().contains("com.example.pending"));
}

TEST_F(VisitManagerTest, TheSpoofedVisitHasItsDefaults) {
    fWorld.authorization = {{"com.example.a", 0}};
    make();
    auto a = connect("com.example.a");
    // Puts the spoofed arrival, which is the current time, one second after the authorization
    // date.
    clock.advance(1);
    // The dictionary is empty, so its presence triggers the visit and each field checked below
    // falls back to its default.
    QJDaemonSettings::instance()->set("SpoofSignificantVisit", PVDictionary::create({}));
    QJDaemonSettings::instance()->synchronize();
    on([](QJSignificantVisitManager& m) { m.onSettingsNotification(); });
    on([](QJSignificantVisitManager& m) { m.onSettingsNotification(); });
    // Two notifications give two visits: the first does not use up the setting.
    ASSERT_EQ(a->visits.size(), 2u);
    EXPECT_DOUBLE_EQ(a->visits[0].latitude, 34.076452);
    EXPECT_DOUBLE_EQ(a->visits[0].longitude, -118.429474);
    EXPECT_DOUBLE_EQ(a->visits[0].horizontalAccuracy, 54.321);
    EXPECT_EQ(a->visits[0].arrivalDate, PVAbsoluteTimeGetCurrent());
    EXPECT_EQ(a->visits[0].departureDate, kQJSignificantVisitDateUnknown);
}

TEST(SignificantVisitRecord, ReadFromAPayload) {
    const double t = 700000000;
    // The departure is left out on purpose, to show that it is optional and reads as unknown.
    auto good = PVDictionary::create({{"coordinateLatitude", PVNumber::createDouble(46.5)},
                                      {"coordinateLongitude", PVNumber::createDouble(6.6)},
                                      {"horizontalAccuracy", PVNumber::createDouble(20)},
                                      {"arrivalDate", PVNumber::createDouble(t)},
                                      {"detectionDate", PVNumber::createDouble(t + 5)}});
    auto v = QJSignificantVisit::fromDictionary(good);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->arrivalDate, t);
    EXPECT_EQ(v->departureDate, kQJSignificantVisitDateUnknown);
    // Each case replaces one value in a copy of the good payload, so a refusal can be put down to
    // that key. NaN needs its own case because it compares false with both ends of a range.
    struct Case {
        const char* key;
        PVTypeRef value;
    } bad[] = {
        {"coordinateLatitude", PVNumber::createDouble(91)},
        {"coordinateLongitude", PVNumber::createDouble(std::nan(""))},
        {"coordinateLatitude", PVString::create("north")},
        {"arrivalDate", PVNumber::createDouble(std::numeric_limits<double>::infinity())},
    };
    for (const auto& c : bad) {
        auto copy = PVMutableDictionary::createCopy(*good);
        copy->setValue(c.key, c.value);
        EXPECT_FALSE(QJSignificantVisit::fromDictionary(copy)) << c.key;
    }
    // Null and a value that is not a dictionary are refused as well, so callers may pass whatever
    // a payload held.
    EXPECT_FALSE(QJSignificantVisit::fromDictionary(nullptr));
    EXPECT_FALSE(QJSignificantVisit::fromDictionary(PVString::create("visit")));
}

// Random payloads never crash the reader; what it accepts has coordinates in range.
TEST(SignificantVisitRecord, RandomPayloads) {
    // A fixed seed makes a failing run repeatable on the same build.
    std::mt19937 random(76);
    const char* keys[] = {"coordinateLatitude", "coordinateLongitude", "horizontalAccuracy",
                          "arrivalDate",        "departureDate",       "detectionDate"};
    std::uniform_real_distribution<double> value(-1e6, 1e6);
    for (int i = 0; i < 2000; ++i) {
        auto d = PVMutableDictionary::create();
        // About a third of the keys are left out, and a fifth of the rest hold text. Dividing by 1
        // to 100 spreads the numbers, so that some coordinates fall in range and reach the checks
        // below.
        for (const char* key : keys)
            if (random() % 3 != 0)
                d->setValue(key,
                            random() % 5 == 0
                                ? PVTypeRef(PVString::create("x"))
                                : PVTypeRef(PVNumber::createDouble(value(random) / (random() % 100 + 1))));
        if (auto v = QJSignificantVisit::fromDictionary(d)) {
            EXPECT_LE(std::abs(v->latitude), 90);
            EXPECT_LE(std::abs(v->longitude), 180);
        }
    }
}

}  // namespace qj_significant_visit_manager_tests
