// The tiles query service's IPC side in process, over real sockets, against the real tiles manager
// service: entitled and unentitled peers, the AppSage authorization, registrations (only the latest is
// told), availability queries with and without a point, the 45/60 m rule, bad numbers and the
// per-connection bound on pending queries; a shutdown asked for before the start has run.
#include "Daemon/Positioning/Tiles/Server/QJTilesManagerServer.h"
#include "Daemon/Positioning/Tiles/Server/QJTilesQueryRequest.h"

#include "Daemon/Core/DataProtection/Tests/QJDataProtectionTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Utilities/QJFilteredLocationFramework.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVQueueHold.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {
using Map = PVDictionary::Map;

// A client of the service on its own queue: what it was sent of itself, and the replies.
class Peer {
public:
    Peer() {
        fQueue->sync([this] {
            fConnection = new QJConnection(kQJTilesQueryServiceName, fQueue);
            fConnection->setDefaultMessageHandler([this](const QJConnectionMessageRef& m) {
                std::lock_guard<std::mutex> lock(fMutex);
                fHeard.emplace_back(m->name(), PVCast<PVDictionary>(m->getObject()));
            });
            fConnection->start();
        });
        pvtest::drain();
    }
    ~Peer() {
        fQueue->sync([this] { fConnection->deferredDelete(); });
        pvtest::drain();
    }
    // The reply's payload; null when none came.
    PVDictionaryRef request(Map body) {
        PVDictionaryRef answer;
        fQueue->sync([&] {
            fConnection->sendMessage(
                std::make_shared<QJConnectionMessage>("request", PVDictionary::create(body)),
                [&answer](const QJConnectionMessageRef& reply) {
                    answer = reply ? PVCast<PVDictionary>(reply->getObject()) : nullptr;
                });
        });
        pvtest::drain();
        return answer;
    }
    std::vector<std::pair<std::string, PVDictionaryRef>> heard() {
        std::lock_guard<std::mutex> lock(fMutex);
        return std::exchange(fHeard, {});
    }

private:
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("tiles.peer");
    QJConnection* fConnection = nullptr;
    std::mutex fMutex;
    std::vector<std::pair<std::string, PVDictionaryRef>> fHeard;
};

std::string text(const PVDictionaryRef& d, const char* key) {
    auto s = d ? d->valueForKeyAs<PVString>(key) : nullptr;
    return s ? s->str() : "(none)";
}
double number(const PVDictionaryRef& d, const char* key) {
    double v = -999;
    if (auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr)
        n->getDouble(v);
    return v;
}
bool flag(const PVDictionaryRef& d, const char* key) {
    auto b = d ? d->valueForKeyAs<PVBoolean>(key) : nullptr;
    return b && b->value();
}
PVTypeRef str(const char* s) {
    return PVString::create(s);
}
PVTypeRef num(double v) {
    return PVNumber::createDouble(v);
}
const Map kAvailability = {{"requestType", str(kQJTilesQueryRequestQuery)},
                           {"dataType", str(kQJTilesQueryDataTypeAvailability)}};
Map with(Map base, Map more) {
    for (auto& [k, v] : more)
        base[k] = v;
    return base;
}
Map registration(const char* requestType) {
    return {{"requestType", str(requestType)},
            {"notificationType", str(kQJTilesQueryNotificationAvailabilityChanged)}};
}
} // namespace

TEST(QJTilesManagerServerIpcTest, EntitledPeersAreServedWhileAppSageIsAuthorized) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    dataprotectiontest::UnlockedDataProtection dataProtection; // the tiles manager asks it
    auto settings = QJDaemonSettings::instance();
    settings->set("AppTilesActive", true);
    settings->set("AppTilesServerUrl", std::string("https://127.0.0.1:9/"));
    settings->set("EnableTilesManagerServer", true);
    pvtest::writeEntitlementPolicy(root, "<key>com.veltrix.vantaged.QJTilesManagerClient</key><true/>");
    root.writeFile("System/Library/LocationBundles/AppSage.bundle/Info.plist", "x");
    std::atomic<int> status{0};
    auto framework = std::make_shared<QJFilteredLocationFramework>(
        [](QJFilteredLocationFramework::NotifierClient::Callback, void*) { return nullptr; });
    framework->setAuthorizationSource(
        [&](const auto&, const auto&) { return std::optional<int>(status.load()); });
    PVLocationFramework::setShared(framework);

    // One app (rated 100) in cell (500, 500) of the app tile at (10, 20); cells are 0.0005 degree.
    const std::string apps =
        QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles_app_v2";
    std::filesystem::create_directories(apps);
    tiletest::makeTile(apps + "/t00000001", R"({"kind": "app", "version": 381, "y": 1000000, "x": 2000000,
        "corner": [10.0, 20.0], "delta": [0.5, 0.5], "entries": [[500, 500, 7, 8, 1, 2, 1]]})");
    const double cellLat = 10 + 500.5 * 0.0005, cellLon = 20 + 500.5 * 0.0005;

    QJTilesManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    vendor->ensureServiceIsRunning("QJTilesManager");
    pvtest::drain();
    auto silo = QJDispatchSilo::create("TilesQueryIpcSilo");
    auto server = std::make_shared<QJTilesManagerServer>(std::make_shared<QJIntersiloUniverse>(silo, vendor));
    server->beginService();
    pvtest::drain();
    ASSERT_TRUE(server->isRunning());
    auto manager = vendor->proxyForService<QJTilesManagerProtocol>("QJTilesManager");
    ASSERT_TRUE(manager->syncgetTileFilePath(QJTilesManager_Type::App, cellLat, cellLon).found);
    EXPECT_TRUE(log.contains("TILE_SER: posting, QJTILES_MANAGER_SHARED_NOTIFICATION_CLIENTS_RECONNECT"));

    {
        auto first = std::make_unique<Peer>();
        Peer second;
        // Not authorized: queries are refused, registrations are not. Each message's kind is logged.
        EXPECT_EQ(text(first->request(kAvailability), "rc"), kQJTilesQueryNotAuthorized);
        EXPECT_TRUE(log.contains("TILE_SER: handleIncomingMessage, event, dictionary"));
        EXPECT_EQ(text(first->request(registration(kQJTilesQueryRequestRegister)), "rc"), kQJTilesQueryOk);
        EXPECT_EQ(text(second.request(registration(kQJTilesQueryRequestRegister)), "rc"), kQJTilesQueryOk);

        status = 3;
        framework->authorizationMayHaveChanged();
        pvtest::drain();
        bool authorized = false;
        silo->sync([&] { authorized = server->isAuthorizedForLocationServices(); });
        ASSERT_TRUE(authorized);

        // Before any location: all zero, no flags, and the data type echoed.
        auto reply = first->request(kAvailability);
        EXPECT_EQ(text(reply, "rc"), kQJTilesQueryOk);
        EXPECT_EQ(text(reply, "dataType"), kQJTilesQueryDataTypeAvailability);
        EXPECT_EQ(text(reply, "details"), "Query internal state.");
        EXPECT_EQ(number(reply, "hUnc"), 0);
        EXPECT_EQ(number(reply, "timestamp"), 0);
        EXPECT_FALSE(flag(reply, "availability.age1"));

        // 45 m from the app's cell with 40 m accuracy counts (45 - 40 - 10 <= 0); 60 m does not. Only the
        // latest registration is told, once per change.
        QJDaemonLocation fix;
        fix.horizontalAccuracy = 40;
        fix.type = kQJLocationTypeGPS;
        auto at = [&](double metresNorth, double time) {
            fix.coordinate = {cellLat + metresNorth / 111200.0, cellLon};
            fix.timestamp = time;
            silo->sync([&] { server->checkAvailabilityStatus(fix); });
            pvtest::drain();
            uint32_t flags = 0;
            silo->sync([&] { flags = server->availabilityFlags(); });
            return flags;
        };
        EXPECT_EQ(at(45, PVAbsoluteTimeGetCurrent()), 1u);
        EXPECT_TRUE(first->heard().empty());
        auto told = second.heard();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, kQJTilesQueryMessageNotification);
        EXPECT_EQ(text(told[0].second, "notificationType"), kQJTilesQueryNotificationAvailabilityChanged);
        // 15 m on, at once, with no better accuracy: ignored. 30 s later it counts (and 60 m is too far).
        EXPECT_EQ(at(60, PVAbsoluteTimeGetCurrent()), 1u);
        EXPECT_TRUE(log.contains("ignoring close location"));
        clock.advance(30);
        EXPECT_EQ(at(60, PVAbsoluteTimeGetCurrent()), 0u);
        EXPECT_EQ(second.heard().size(), 1u);
        // The same flags again tell nobody; an unregister from the other connection clears the registration.
        clock.advance(30);
        EXPECT_EQ(at(60, PVAbsoluteTimeGetCurrent()), 0u);
        EXPECT_TRUE(second.heard().empty());
        EXPECT_EQ(text(first->request(registration(kQJTilesQueryRequestUnregister)), "rc"), kQJTilesQueryOk);
        clock.advance(30);
        EXPECT_EQ(at(45, PVAbsoluteTimeGetCurrent()), 1u);
        EXPECT_TRUE(second.heard().empty());
        EXPECT_TRUE(log.contains("TILE_SER: no registrations to"));

        // A point: the reply at once, then the apps around it from the held tile.
        reply = first->request(with(kAvailability, {{"lat", num(cellLat)}, {"lon", num(cellLon)}}));
        EXPECT_EQ(text(reply, "details"), "Query specified lat/lon.");
        EXPECT_EQ(number(reply, "hUnc"), 40);
        EXPECT_EQ(number(reply, "timestamp"), 0);
        auto result = first->heard();
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].first, kQJTilesQueryMessageAppsResult);
        EXPECT_EQ(text(result[0].second, "details"), "Found 1 App(s),7,100,80,1,2");

        // Bad numbers, unknown kinds, and a point the service has no tile for: at most 8 pending.
        EXPECT_EQ(text(first->request(with(kAvailability, {{"lat", num(91)}, {"lon", num(0)}})), "rc"),
                  kQJTilesQueryError);
        EXPECT_EQ(text(first->request({{"requestType", str("requestType.nope")}}), "rc"), kQJTilesQueryError);
        EXPECT_EQ(text(first->request({{"notificationType", str("nope")}}), "rc"), kQJTilesQueryError);
        EXPECT_EQ(text(first->request({{"requestType", str(kQJTilesQueryRequestPrecache)}}), "rc"),
                  kQJTilesQueryError);
        const Map far = with(kAvailability, {{"lat", num(40.2)}, {"lon", num(20.2)}});
        for (size_t i = 0; i < QJTilesManagerServer::kMaximumPendingQueriesPerConnection; ++i)
            EXPECT_EQ(text(first->request(far), "rc"), kQJTilesQueryOk) << i;
        EXPECT_EQ(text(first->request(far), "rc"), kQJTilesQueryError);
        EXPECT_EQ(text(second.request(far), "rc"), kQJTilesQueryOk) << "the bound is per connection";
        clock.advance(10);
        pvtest::drain();
        EXPECT_EQ(first->heard().size(), QJTilesManagerServer::kMaximumPendingQueriesPerConnection);
        EXPECT_EQ(text(first->request(far), "rc"), kQJTilesQueryOk) << "answered queries free their place";
        EXPECT_FALSE(log.contains("TILE_SER: handleIncomingMessage, event, error"));
        first.reset();
        clock.advance(10);
        pvtest::drain();
        EXPECT_TRUE(
            pvtest::waitUntil([&] { return log.contains("TILE_SER: handleIncomingMessage, event, error"); }));
    }

    // A peer without the entitlement gets nothing.
    pvtest::writeEntitlementPolicy(root, "<key>com.veltrix.vantaged.QJTilesManagerClient</key><false/>");
    {
        Peer stranger;
        EXPECT_FALSE(stranger.request(kAvailability));
        EXPECT_TRUE(log.contains("TILE_SER: peer not entitled to the tiles query service"));
    }

    server->shutdown();
    pvtest::drain();
    EXPECT_FALSE(server->isRunning());
    vendor->retireAllServices();
    pvtest::drain();
    PVLocationFramework::setShared(nullptr);
    for (const char* key : {"AppTilesActive", "AppTilesServerUrl", "EnableTilesManagerServer"})
        settings->remove(key);
}

// The daemon's cleanup may come while the start it queued on the server's silo has not run yet: the
// shutdown still ends the server that the start then brings up, instead of finding it disabled.
TEST(QJTilesManagerServerIpcTest, ShutdownBeforeTheQueuedStartRanEndsTheServer) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    auto settings = QJDaemonSettings::instance();
    settings->set("EnableTilesManagerServer", true);
    auto framework = std::make_shared<QJFilteredLocationFramework>(
        [](QJFilteredLocationFramework::NotifierClient::Callback, void*) { return nullptr; });
    framework->setAuthorizationSource([](const auto&, const auto&) { return std::optional<int>(0); });
    PVLocationFramework::setShared(framework);
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("TilesQueryShutdownSilo");
    auto server = std::make_shared<QJTilesManagerServer>(std::make_shared<QJIntersiloUniverse>(silo, vendor));
    {
        pvtest::QueueHold hold(silo->queue());
        server->beginService();
        std::thread caller([&] { server->shutdown(); });
        // The shutdown has begun before the start runs.
        EXPECT_TRUE(pvtest::pollUntil([&] { return log.contains("TILE_SER: shutdown"); }));
        hold.release();
        // The main loop runs meanwhile, as in the daemon: the query provider's framework clients are
        // released there.
        pvtest::drain();
        caller.join();
    }
    pvtest::drain();
    EXPECT_TRUE(server->isStarted());
    EXPECT_FALSE(server->isRunning());
    bool ipc = true;
    silo->sync([&] { ipc = server->isIpcSetUp(); });
    EXPECT_FALSE(ipc);
    EXPECT_FALSE(log.contains("TILE_SER: shutdown, tiles server is disabled by default"));
    vendor->retireAllServices();
    pvtest::drain();
    PVLocationFramework::setShared(nullptr);
    settings->remove("EnableTilesManagerServer");
}
