// The app collector on the collector's own clock with a test External: which fixes replace the held one,
// which application events are remembered and stored, the bound of 50 events, and the signed upload of
// all three archives (a signature over exactly the posted records; none from a disabled signer).
#include "Daemon/Shared/Harvester/Subharvesters/App/QJSubHarvesterApp.h"

#include "Daemon/Core/Utilities/QJQuinceSigner.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Daemon/Shared/Harvester/Subharvesters/Signing/QJHarvestSignedUpload.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterUploadRig.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Security/PVSigning.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

using harvesttest::delivery;
using harvesttest::fix;

namespace {

struct Apps : QJAppHarvestInterface::External {
    std::map<std::string, int> types;
    std::set<int> registered;
    bool answer = true; // the routine queries answer at once
    std::vector<std::function<void()>> pending;
    bool getMaxHarvestApps(int&) override { return false; }
    void setupClients(QJSubHarvesterApp*) override {}
    void teardownClients() override {}
    void registerForAppNotification(QJAppMonitor_Type::Notification n) override { registered.insert(n); }
    void unregisterForAppNotification(QJAppMonitor_Type::Notification n) override { registered.erase(n); }
    QJAppMonitor_Type::AppType getAppType(const std::string& id) override {
        auto it = types.find(id);
        return it == types.end() ? 0 : it->second;
    }
    bool isPlugin(const std::string& id) override { return id == "com.example.plugin"; }
    void fetchRoutineMode(const QJDaemonLocation&, std::function<void(int)> reply) override { respond(reply, 4); }
    void fetchLocationOfInterestType(const QJDaemonLocation&, std::function<void(int)> reply) override {
        respond(reply, 1);
    }
    void respond(const std::function<void(int)>& reply, int value) {
        if (answer)
            reply(value);
        else
            pending.push_back([reply, value] { reply(value); });
    }
};

struct World : harvesttest::Harness {
    double now = 1000;
    double getCurrentTime() override { return now; }
    bool retrieveAppSageLocation() override { return true; }
};

class AppTest : public ::testing::Test {
protected:
    AppTest() {
        pvsim::KeyBag::reset();
        pvsim::SigningServer::reset();
        apps->types = {{"com.example.user", 2}, {"com.example.system", 1}};
    }
    ~AppTest() override {
        rig.queue->sync([&] { harvester.reset(); });
        pvsim::SigningServer::reset();
        pvsim::KeyBag::reset();
    }
    void make() {
        harvester = std::make_unique<QJSubHarvesterApp>(nullptr, apps, world, world, world, rig.network.get(),
                                                        rig.store.get());
        harvester->enable();
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
    }
    void location(double timestamp, double accuracy = 5) {
        QJDaemonLocation l = fix(timestamp);
        l.horizontalAccuracy = accuracy;
        auto data = delivery(l);
        harvester->onLocationNotification(0, 5, &data);
    }
    void app(QJAppMonitor_Type::Notification n, const std::string& id) {
        QJAppMonitor_Type::NotificationData data;
        data.pid = 42;
        data.bundleId = id;
        harvester->onAppNotification(n, data);
    }
    static constexpr QJAppMonitor_Type::Notification kForeground =
        QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime;
    static constexpr QJAppMonitor_Type::Notification kInstalled = QJAppMonitor_Type::kNotificationRegistered;

    harvesttest::UploadRig rig;
    std::shared_ptr<World> world = std::make_shared<World>();
    std::shared_ptr<Apps> apps = std::make_shared<Apps>();
    std::unique_ptr<QJSubHarvesterApp> harvester;
};

} // namespace

TEST_F(AppTest, WhichFixReplacesTheHeldOne) {
    struct Case {
        const char* name;
        double heldAge, heldAccuracy, newAccuracy;
        bool ignored;
    };
    const std::vector<Case> cases = {
        {"accuracy exactly 10000 m accepted", 0, -1, 10000, false},
        {"accuracy above 10000 m ignored", 0, -1, 10000.001, true},
        {"100 m after 50 m, 629 s old: ignored", 629, 50, 100, true},
        {"100 m after 50 m, 630 s old: replaces it", 630, 50, 100, false},
        {"99 m after 50 m: replaces it", 10, 50, 99, false},
    };
    rig.queue->sync([&] {
        make();
        for (const auto& c : cases) {
            harvester->unregisterForNotifications();
            if (c.heldAccuracy >= 0)
                location(world->now - c.heldAge, c.heldAccuracy);
            QJDaemonLocation l = fix(world->now);
            l.horizontalAccuracy = c.newAccuracy;
            EXPECT_EQ(harvester->shouldIgnoreLocation(l), c.ignored) << c.name;
        }
    });
}

TEST_F(AppTest, WhichEventsAreStored) {
    struct Case {
        const char* name;
        QJAppMonitor_Type::Notification n;
        std::string id;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"a user application in the foreground", kForeground, "com.example.user", true},
        {"again at once: interval 0 accepts every one", kForeground, "com.example.user", true},
        {"a system application in the foreground", kForeground, "com.example.system", false},
        {"its installation", kInstalled, "com.example.system", true},
        {"the one system application taken", kForeground, "com.veltrix.Vire", true},
        {"a plug-in", kForeground, "com.example.plugin", false},
        {"another kind", QJAppMonitor_Type::kNotificationTerminated, "com.example.user", false},
    };
    rig.queue->sync([&] {
        make();
        EXPECT_EQ(apps->registered, (std::set<int>{7, 9}));
        location(world->now);
        for (const auto& c : cases) {
            const uint32_t before = harvester->getPointCount();
            world->now += 1;
            app(c.n, c.id);
            EXPECT_EQ(harvester->getPointCount() - before, c.stored ? 1u : 0u) << c.name;
        }
    });
}

TEST_F(AppTest, TheFiftyFirstEventEvictsOneAndQueriesRunOneAtATime) {
    rig.queue->sync([&] {
        make();
        location(world->now);
        apps->answer = false;
        for (int i = 0; i < 51; ++i) {
            world->now += 1;
            app(kInstalled, "com.example.user");
        }
        EXPECT_TRUE(harvester->isQuerying());
        EXPECT_EQ(harvester->rememberedEventCount(), 50u);
        for (auto& reply : apps->pending)
            reply();
        EXPECT_FALSE(harvester->isQuerying());
        EXPECT_EQ(harvester->rememberedEventCount(), 0u);
        EXPECT_EQ(harvester->getPointCount(), 50u);
    });
}

TEST_F(AppTest, NothingWithoutAuthorizationOrAValidFix) {
    rig.queue->sync([&] {
        make();
        harvester->onAppSageAuthorizationNotification(0, 2, nullptr);
        location(world->now);
        app(kInstalled, "com.example.user");
        EXPECT_EQ(harvester->getPointCount(), 0u);
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
        world->now += 901; // the fix is now too old
        app(kInstalled, "com.example.user");
        EXPECT_EQ(harvester->getPointCount(), 0u);
        location(world->now); // a fresh fix: both remembered events are within 900 s of it
        EXPECT_EQ(harvester->getPointCount(), 1u) << "the first event was 901 s before the fix";
    });
}

// A clear (a location-services reset) also takes the remembered events and the held fix: an event of
// before is not stored, and one after it waits for a fix of after it.
TEST_F(AppTest, ClearingDropsTheRememberedEventsAndTheHeldFix) {
    rig.queue->sync([&] {
        rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierApp);
        make();
        // Not authorized: the event is only remembered.
        harvester->onAppSageAuthorizationNotification(0, 2, nullptr);
        location(world->now);
        app(kInstalled, "com.example.before");
        ASSERT_EQ(harvester->rememberedEventCount(), 1u);
        harvester->clear();
        EXPECT_EQ(harvester->rememberedEventCount(), 0u);
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
        world->now += 1;
        app(kInstalled, "com.example.after");
        EXPECT_EQ(harvester->getPointCount(), 0u) << "not paired with the fix of before the clear";
        location(world->now);
        EXPECT_EQ(harvester->getPointCount(), 1u) << "only the event of after the clear";
    });
}

namespace {

bool verifies(const std::string& data, const std::string& signature) {
    auto info = PVSigning::deriveHardwareInfo();
    auto session = PVSigning::createSession(*info);
    const auto digest = QJHarvestSignedDigest(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return session && PVSigning::verify(*session, digest, std::vector<uint8_t>(signature.begin(), signature.end()));
}

} // namespace

TEST_F(AppTest, UploadsAreSignedOverThePostedRecordsOrUnsignedWhenTheSignerIsDisabled) {
    for (bool refusing : {false, true}) {
        pvsim::SigningServer::setRefusing(refusing);
        const size_t earlier = rig.bodies("QJVeltrixCollectionServer_App").size();
        rig.queue->sync([&] {
            harvester.reset();
            rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierApp);
            make();
            harvester->setSigner(QJQuinceSigner::initInSilo(rig.silo));
            location(world->now);
            app(kInstalled, "com.example.user");
            harvester->uploadHarvestData();
            app(kInstalled, "com.example.later"); // written while the signer works
        });
        pvtest::drain();
        auto bodies = rig.bodies("QJVeltrixCollectionServer_App");
        auto requests = rig.posted<qjp::QJPAppCollectionRequest>("QJVeltrixCollectionServer_App");
        ASSERT_EQ(requests.size(), earlier + 3) << refusing;
        int records = 0;
        for (size_t i = earlier; i < requests.size(); ++i) {
            const auto& r = requests[i];
            records += r.applocations_size();
            for (const auto& a : r.applocations())
                EXPECT_EQ(a.appbundleid(), "com.example.user");
            EXPECT_EQ(r.has_signature(), !refusing) << i;
            if (!r.has_signature())
                continue;
            qjp::QJPAppCollectionRequest head;
            *head.mutable_meta() = r.meta();
            head.set_signature(r.signature());
            std::string prefix;
            head.SerializeToString(&prefix);
            EXPECT_TRUE(verifies(bodies[i].substr(prefix.size()), r.signature())) << i;
        }
        EXPECT_EQ(records, 1) << refusing;
        rig.queue->sync([&] {
            EXPECT_EQ(harvester->getPointCount(), 1u) << "the later record waits for the next upload";
            world->now += 1;
        });
    }
}

// The daemon's External asks the application monitor which kind an application is and what is a plug-in.
TEST(AppExternal, TypesAndPlugInsComeFromTheApplicationMonitor) {
    pvtest::TemporaryRoot root;
    pvtest::installApp(root, "Runner", "com.example.runner", {{"PVApplicationType", "User"}});
    pvtest::installApp(root, "Maps", "com.veltrix.maps", {{"PVApplicationType", "System"}});
    pvtest::installPlugIn(root, "Runner", "Widget", "com.example.runner.widget", "com.veltrix.widget-extension");
    QJAppMonitorRegisterService();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("AppExternalSilo"), vendor);
    {
        QJSubHarvesterAppExternal external(universe);
        EXPECT_EQ(external.getAppType("com.example.runner"), QJAppMonitor_Type::kAppTypeUser);
        EXPECT_EQ(external.getAppType("com.veltrix.maps"), QJAppMonitor_Type::kAppTypeSystem);
        EXPECT_EQ(external.getAppType("com.example.unknown"), QJAppMonitor_Type::kAppTypeUnknown);
        EXPECT_TRUE(external.isPlugin("com.example.runner.widget"));
        EXPECT_FALSE(external.isPlugin("com.example.runner"));
    }
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

// An event heard while no usable fix is held (none yet, or one too old) waits for the next fix; the
// record then carries that fix, the one its age, routine mode and place kind describe, not the empty or
// stale one held when the event came.
TEST_F(AppTest, AnEventThatWaitedForAFixIsStoredWithThatFix) {
    struct Case {
        const char* name;
        double heldAge; // negative: no fix held
    };
    const std::vector<Case> cases = {{"no fix held", -1}, {"a fix 901 s old held", 901}};
    for (const auto& c : cases) {
        const size_t earlier = rig.posted<qjp::QJPAppCollectionRequest>("QJVeltrixCollectionServer_App").size();
        rig.queue->sync([&] {
            harvester.reset();
            rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierApp);
            make();
            if (c.heldAge >= 0)
                location(world->now - c.heldAge);
            app(kInstalled, "com.example.user");
            ASSERT_EQ(harvester->getPointCount(), 0u) << c.name;
            world->now += 10;
            auto data = delivery(fix(world->now, 47.25, 7.5));
            harvester->onLocationNotification(0, 5, &data);
            ASSERT_EQ(harvester->getPointCount(), 1u) << c.name;
            harvester->uploadHarvestData();
        });
        pvtest::drain();
        const auto requests = rig.posted<qjp::QJPAppCollectionRequest>("QJVeltrixCollectionServer_App");
        std::vector<qjp::QJPAppLocation> records;
        for (size_t i = earlier; i < requests.size(); ++i)
            for (const auto& a : requests[i].applocations())
                records.push_back(a);
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(records[0].location().latitude(), 47.25) << c.name;
        EXPECT_DOUBLE_EQ(records[0].location().longitude(), 7.5) << c.name;
        EXPECT_DOUBLE_EQ(records[0].age(), -10) << c.name << ": the event came 10 s before the fix";
    }
}

// The daemon's External asks the routine monitor, through its proxy, for the routine mode and the kind of
// the place of interest at a fix; the answers come back on the External's silo.
TEST(AppExternal, TheRoutineMonitorAnswersTheModeAndThePlaceKind) {
    pvtest::TemporaryRoot root;
    struct Case {
        const char* name;
        int placeType;
        double latitude;
        int expected;
    };
    const std::vector<Case> cases = {
        {"a place of type 1 within 200 m", 1, 46.5198, 1},
        {"a place of another type", 0, 46.5198, -1},
        {"no place within 200 m", 1, 46.6, -1},
    };
    QJRoutineMonitor::registerServiceClass();
    for (const auto& c : cases) {
        YKLocationOfInterest place;
        place.type = c.placeType;
        place.latitude = 46.5197;
        place.longitude = 6.6323;
        place.uncertainty = 50;
        place.identifier = "8F0C2C2E-3A8B-4C1E-9C55-0A6D1E3F4B21";
        YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{place});
        auto vendor = QJServiceVendor::create();
        auto silo = QJDispatchSilo::create("AppExternalRoutineSilo");
        auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        auto external = std::make_shared<QJSubHarvesterAppExternal>(universe);
        std::mutex lock;
        int mode = -2, kind = -2;
        silo->sync([&] {
            const QJDaemonLocation at = fix(1000, c.latitude, 6.6323);
            external->fetchRoutineMode(at, [&](int m) {
                std::lock_guard<std::mutex> g(lock);
                silo->assertInside();
                mode = m;
            });
            external->fetchLocationOfInterestType(at, [&](int t) {
                std::lock_guard<std::mutex> g(lock);
                silo->assertInside();
                kind = t;
            });
        });
        const bool answered = pvtest::waitUntil([&] {
            YKRoutineSimulation::drain();
            std::lock_guard<std::mutex> g(lock);
            return mode != -2 && kind != -2;
        });
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(kind, c.expected) << c.name;
        EXPECT_EQ(mode, 0) << c.name << ": the framework's mode, not the fallback";
        external.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
    }
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
}

// A record the archive refuses (it is full) is not counted as saved.
TEST_F(AppTest, ARecordTheArchiveRefusesIsNotCountedAsSaved) {
    rig.queue->sync([&] {
        rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierApp);
        make();
        for (const auto& archive : harvester->storeForTesting()->archives())
            archive->setMaxSecondaryBytesForTesting(1);
        location(world->now);
        app(kInstalled, "com.example.user");
        EXPECT_EQ(harvester->getPointCount(), 0u);
        EXPECT_EQ(harvester->metrics().pointsSaved, 0u);
        for (const auto& archive : harvester->storeForTesting()->archives())
            archive->setMaxSecondaryBytesForTesting(QJHRequestArchive::kMaxSecondaryBytes);
        world->now += 1;
        app(kInstalled, "com.example.user");
        EXPECT_EQ(harvester->getPointCount(), 1u);
        EXPECT_EQ(harvester->metrics().pointsSaved, 1u);
    });
}

// Two applications installed in the same instant (the virtual clock stands still) are both remembered
// and both stored.
TEST_F(AppTest, EventsOfOneInstantAreEachStored) {
    rig.queue->sync([&] {
        rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierApp);
        make();
        harvester->onAppSageAuthorizationNotification(0, 2, nullptr); // remembered only, for now
        location(world->now);
        app(kInstalled, "com.example.first");
        app(kInstalled, "com.example.second");
        EXPECT_EQ(harvester->rememberedEventCount(), 2u);
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
        location(world->now);
        EXPECT_EQ(harvester->getPointCount(), 2u);
    });
}

// A second upload asked while the signer still works on the first (its key exchange with the signing
// server pending) leaves the later records for the next upload: every posted request's signature covers
// its own records, and each record goes once.
TEST_F(AppTest, AnUploadAskedWhileTheSignerWorksKeepsEachSignatureOverItsRecords) {
    rig.queue->sync([&] {
        make();
        harvester->setSigner(QJQuinceSigner::initInSilo(rig.silo));
        location(world->now);
        app(kInstalled, "com.example.user");
        harvester->uploadHarvestData();
        app(kInstalled, "com.example.later");
        harvester->uploadHarvestData();
    });
    pvtest::drain();
    rig.queue->sync([&] { harvester->uploadHarvestData(); }); // the timer's next turn
    pvtest::drain();
    auto bodies = rig.bodies("QJVeltrixCollectionServer_App");
    auto requests = rig.posted<qjp::QJPAppCollectionRequest>("QJVeltrixCollectionServer_App");
    std::multiset<std::string> uploaded;
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        for (const auto& a : r.applocations())
            uploaded.insert(a.appbundleid());
        ASSERT_TRUE(r.has_signature()) << i;
        qjp::QJPAppCollectionRequest head;
        *head.mutable_meta() = r.meta();
        head.set_signature(r.signature());
        std::string prefix;
        head.SerializeToString(&prefix);
        EXPECT_TRUE(verifies(bodies[i].substr(prefix.size()), r.signature())) << i;
    }
    EXPECT_EQ(uploaded, (std::multiset<std::string>{"com.example.user", "com.example.later"}));
}
