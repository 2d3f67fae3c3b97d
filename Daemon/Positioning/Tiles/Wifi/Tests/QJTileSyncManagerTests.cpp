// The tile sync manager over the simulated companion sync service: the watch's request from a manifest,
// the phone's queue and what it sends (lost tiles skipped), received batches (every change applied, older
// ones and foreign ids dropped, nothing left in the tiles directory), the manifest timer by role and
// state, retries after session errors, and the paired-sync coordinator's restriction and sessions; and
// both roles over the daemon's own companion sync channel with the other device played by the test.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncMTX.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncManager.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncYwChange.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Shared/Companion/QJCompanionSyncChannel.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Daemon/Shared/Companion/Tests/QJFakePairedPhone.h"
#include "Platform/Companion/PVPairingRegistry.h"
#include "Platform/CompanionSync/PVCompanionSyncService.h"
#include "Platform/CompanionSync/PVPairedSyncCoordinator.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tile_sync_manager_tests {

namespace {

using T = QJTilesManager_Type;
namespace K = QJTileSyncKeys;

struct Env {
    bool companion = false;
    bool pairing = true;
    bool services = true;
    double inactive = 1209600;
};

class TestExternal : public QJTileSyncManager::IExternal {
public:
    explicit TestExternal(std::shared_ptr<Env> env) : fEnv(std::move(env)) {}
    bool isCompanion() override { return fEnv->companion; }
    bool isWatch() override { return !fEnv->companion; }
    double getCurrentTime() override { return PVAbsoluteTimeGetCurrent(); }
    bool isPairingActive() override { return fEnv->pairing; }
    double getWatchInactiveTime() override { return fEnv->inactive; }
    bool areLocationServicesEnabled() override { return fEnv->services; }

private:
    std::shared_ptr<Env> fEnv;
};

// The Wi-Fi tiles manager as the sync manager sees it: a tiles set and the current tiles.
class FakeTiles : public QJITilesManager {
public:
    explicit FakeTiles(const std::string& root) : set(T::WIFI_Location, root, "", "wifi") {}
    QJTilesSet& getTilesSet(int32_t) override { return set; }
    bool isTilesIndexed() const override { return indexed; }
    bool isCurrentTile(QJTileFile& tile) override { return current.count(tile.getTileId()) > 0; }
    void clearLocationInformation() override { ++clears; }
    QJDaemonLocation getLastLocation() const override { return {}; }
    QJTileFile* addTileFromHeader(const QJWifiTileHeaderEntry& header, PVAbsoluteTime now) override {
        auto tile = QJTilesManagerUtility::allocateTile(T::WIFI_Location, nullptr);
        tile->extractPropertiesFromTileHeader(T::WIFI_Location, header, now);
        auto& slot = set.tileFileSlot(tile->getTileId());
        slot = std::move(tile);
        return slot.get();
    }
    void deleteAgedTiles(PVAbsoluteTime) override {}
    void removeAllTiles(bool, int32_t) override {}

    QJTilesSet set;
    bool indexed = true;
    std::set<TileId> current;
    int clears = 0;
};

constexpr int32_t kX = 2000000, kY = 1000000;
TileId tileAt(int i) {
    return TileId(T::WIFI_Location, kX, kY + 100 * i);
}
std::string textOf(const TileId& id) {
    return id.serialize();
}

std::string wifiTile(const TileId& id) {
    return R"({"kind": "wifi", "version": 390, "x": )" + std::to_string(id.tileX) + R"(, "y": )" +
           std::to_string(id.tileY) + R"(, "numOfInputPoints": 40, "accessPoints": [[17, 0, 4095, 0, 15]]})";
}

class TileSyncManagerTest : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        qjsqlitetest::SqliteTest::SetUp();
        QJDaemonCache::instance()->clear(QJTileSyncMTX::kCacheKey, -1);
        pvsim::PairedSync::reset();
        PVCompanionSyncSetServiceMaker([sim = fSim](const std::string& name, int, bool, auto, auto) {
            return name == QJTileSyncManager::kServiceName ? sim : nullptr;
        });
        fService = std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), false);
        fTiles = std::make_unique<FakeTiles>(root.makeDirectory("tiles"));
    }
    void TearDown() override {
        onSilo([&] { fManager.reset(); });
        pvtest::drain();
        PVCompanionSyncSetServiceMaker({});
        pvsim::PairedSync::reset();
        PVCompanionSim::reset();
        pvsim::KeyBag::reset();
        QJDaemonCache::instance()->clear(QJTileSyncMTX::kCacheKey, -1);
        qjsqlitetest::SqliteTest::TearDown();
    }
    template <class F> void onSilo(F&& f) {
        fSilo->sync([&] { f(); });
    }
    void make(bool companion) {
        fEnv->companion = companion;
        onSilo([&] {
            fManager = std::make_unique<QJTileSyncManager>(fTiles.get(), fUniverse, fMutex,
                                                           std::make_unique<TestExternal>(fEnv), fService);
        });
        pvtest::drain();
    }
    // The daemon's own companion sync channel instead of the simulated service, under a pairing key
    // (returned) that the other device of the test seals with.
    PVDataRef useCompanionSyncChannel() {
        pvsim::KeyBag::reset();
        PVCompanionSim::reset();
        const PVDataRef key = PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, 7));
        EXPECT_TRUE(QJPairedSyncTransport::storePairingKey(key));
        const std::string state = root.makeDirectory("sync-state");
        PVCompanionSyncSetServiceMaker(
            [state](const std::string& name, int, bool phone, auto poster, auto delayer) {
                return QJCompanionSyncChannel::open(phone, name, state, poster, delayer);
            });
        return key;
    }
    // A tile object in the set only (no stored bytes).
    void placeTile(const TileId& id, double generation, int64_t expirationAge = 8035200) {
        const QJWifiTileHeaderEntry header(id.tileX, id.tileY, id.latitude(), id.longitude(), 0.01, 0.01, 0,
                                           0, 0, generation, expirationAge, 390, 0, 0, clock.absoluteTime(),
                                           0, 40);
        onSilo([&] { fTiles->addTileFromHeader(header, clock.absoluteTime()); });
    }
    std::string tileFile(const TileId& id) {
        const std::string path = root.path("made-" + std::to_string(id.tileY));
        tiletest::makeTile(path, wifiTile(id));
        return path;
    }
    // A tile stored in the database and in the set.
    void storeTile(const TileId& id) {
        const std::string path = tileFile(id);
        onSilo([&] {
            auto header = fService->saveWifiTileAccessPointEntries(path, clock.absoluteTime());
            ASSERT_TRUE(header);
            fTiles->addTileFromHeader(*header, clock.absoluteTime());
        });
    }
    PVDataRef tileRecord(const TileId& id, double timestamp, const TileId& named) {
        const std::string bytes = tiletest::readBytes(tileFile(id));
        QJTileSyncYwChange change;
        change.fillTile(textOf(named), PVData::create(bytes.data(), bytes.size()), timestamp);
        return QJTileSyncYwSerializer().dataFromChange(change);
    }
    static PVDictionaryRef request(const std::vector<std::string>& keys) {
        PVDictionary::Map m;
        for (const auto& key : keys)
            m[key] = PVNumber::createDouble(0.0);
        return PVDictionary::create(std::move(m));
    }
    template <class R> R read(std::function<R()> f) {
        R r{};
        onSilo([&] { r = f(); });
        return r;
    }
    double fireTime() {
        return read<double>([&] { return fManager->manifestTimer().nextFireTime(); });
    }
    std::string reason() {
        return read<std::string>([&] { return fManager->timerReason(); });
    }
    char syncState() {
        return read<char>([&] { return fManager->syncState(); });
    }
    std::set<TileId> held() {
        return read<std::set<TileId>>([&] {
            std::set<TileId> ids;
            for (auto& [id, tile] : fTiles->set)
                ids.insert(id);
            return ids;
        });
    }

    pvtest::VirtualClockScope clock;
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    std::shared_ptr<Env> fEnv = std::make_shared<Env>();
    std::shared_ptr<PVCompanionSyncSim> fSim = std::make_shared<PVCompanionSyncSim>("paired-phone", "");
    QJSiloRef fSilo = QJDispatchSilo::create("TileSyncManagerTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    BasicMutex fMutex{"TileSyncManagerTest", true, false};
    std::shared_ptr<QJWifiAccessPointLocationService> fService;
    std::unique_ptr<FakeTiles> fTiles;
    std::unique_ptr<QJTileSyncManager> fManager;
};

} // namespace

TEST_F(TileSyncManagerTest, WatchRequestsTheTilesItLacksOrHoldsExpired) {
    const double gen = clock.absoluteTime() - 1000;
    placeTile(tileAt(1), gen);     // manifest 1.0 s later: up to date
    placeTile(tileAt(2), gen);     // manifest 2 s later, not expired: kept
    placeTile(tileAt(3), 1000, 1); // expired: asked for again
    make(false);
    EXPECT_EQ(syncState(), 'S');
    const auto manifest = PVDictionary::create({
        {textOf(tileAt(1)), PVNumber::createDouble(gen + 1.0)},
        {textOf(tileAt(2)), PVNumber::createDouble(gen + 2.0)},
        {textOf(tileAt(3)), PVNumber::createDouble(2000)},
        {textOf(tileAt(4)), PVNumber::createDouble(gen)},              // not held
        {"0 -5 7 1", PVNumber::createDouble(gen)},                     // not a tile id
        {textOf(TileId(T::GSM, kX, kY)), PVNumber::createDouble(gen)}, // not a Wi-Fi tile
    });
    auto session = fSim->peerStartsSession(manifest);
    pvtest::drain();
    ASSERT_TRUE(fSim->sentMetadata);
    EXPECT_EQ(fSim->sentMetadata->keys(), (std::vector<std::string>{textOf(tileAt(3)), textOf(tileAt(4))}));
    double zero = -1;
    ASSERT_TRUE(fSim->sentMetadata->valueForKeyAs<PVNumber>(textOf(tileAt(4)))->getDouble(zero));
    EXPECT_EQ(zero, 0.0);
    EXPECT_EQ(session->maxConcurrentMessages, 1);
    EXPECT_EQ(session->fullSessionTimeout, 900);
    // The watch sends no changes; an unindexed set or a malformed manifest asks for nothing.
    fSim->askForMore(session, 4);
    pvtest::drain();
    EXPECT_TRUE(fSim->enqueued.empty());
    EXPECT_FALSE(fSim->lastAnswerMoreRemain);
    fSim->endSession(session);
    fTiles->indexed = false;
    fSim->peerStartsSession(manifest);
    pvtest::drain();
    EXPECT_EQ(fSim->sentMetadata, nullptr);
    fTiles->indexed = true;
    fSim->peerStartsSession(PVDictionary::create({{textOf(tileAt(4)), PVString::create("soon")}}));
    pvtest::drain();
    EXPECT_EQ(fSim->sentMetadata, nullptr);
}

TEST_F(TileSyncManagerTest, LargeRequestsRaiseTheStalenessAndLostTilesSendNothing) {
    for (int i = 0; i < 41; ++i)
        placeTile(tileAt(i), clock.absoluteTime());
    make(true);
    for (size_t n : {40u, 41u}) {
        SCOPED_TRACE(n);
        onSilo([&] { fManager->sendCompanionManifest("Test"); });
        std::vector<std::string> keys;
        for (size_t i = 0; i < n; ++i)
            keys.push_back(textOf(tileAt(int(i))));
        auto session = fSim->startSession(request(keys));
        pvtest::drain();
        ASSERT_TRUE(fSim->sentMetadata);
        EXPECT_EQ(fSim->sentMetadata->count(), 41u);
        fSim->askForMore(session, 1);
        pvtest::drain();
        EXPECT_EQ(fSim->sessionStalenessInterval(), n == 41 ? 300 : 5);
        // None of the queued tiles has stored bytes: nothing goes out, and the enqueueing is complete.
        EXPECT_TRUE(fSim->enqueued.empty());
        EXPECT_FALSE(fSim->lastAnswerMoreRemain);
        fSim->endSession(session);
        pvtest::drain();
    }
    EXPECT_EQ(fManager->metrics().requested, 81);
}

TEST_F(TileSyncManagerTest, CompanionSendsCurrentTilesFirstAndEachStoredTileOnce) {
    storeTile(tileAt(1));
    storeTile(tileAt(2));
    placeTile(tileAt(3), clock.absoluteTime()); // no stored bytes
    fTiles->current.insert(tileAt(2));
    make(true);
    onSilo([&] { fManager->sendCompanionManifest("Test"); });
    EXPECT_EQ(fSim->changesAvailable, 1);
    // Tile 1 twice under two spellings ("00 ..." sorts last): queued again, it moves to the back.
    const std::string other = "0" + textOf(tileAt(1));
    auto session =
        fSim->startSession(request({other, textOf(tileAt(3)), textOf(tileAt(1)), textOf(tileAt(2))}));
    fSim->askForMore(session, 1);
    pvtest::drain();
    EXPECT_EQ(read<std::vector<TileId>>([&] { return fManager->tileQueue(); }),
              (std::vector<TileId>{tileAt(3), tileAt(1)}));
    while (fSim->lastAnswerMoreRemain) {
        fSim->askForMore(session, 1);
        pvtest::drain();
    }
    std::vector<std::string> sent;
    for (const PVDataRef& record : fSim->enqueued) {
        auto change =
            std::static_pointer_cast<QJTileSyncYwChange>(QJTileSyncYwSerializer().changeFromData(record, 1));
        ASSERT_TRUE(change->properties());
        const std::string id = change->properties()->valueForKeyAs<PVString>(K::kSyncId)->str();
        sent.push_back(id);
        auto stored = read<std::unique_ptr<std::vector<uint8_t>>>(
            [&] { return fService->getWifiTileData(TileId(id)); });
        ASSERT_TRUE(stored);
        EXPECT_EQ(change->properties()->valueForKeyAs<PVData>(K::kData)->length(), stored->size());
    }
    EXPECT_EQ(sent, (std::vector<std::string>{textOf(tileAt(2)), textOf(tileAt(1))}));
    EXPECT_EQ(fManager->metrics().synced, 2);
    fSim->endSession(session);
    pvtest::drain();
    QJDaemonStats_Type::LocationWifiTileSync record;
    onSilo([&] { fManager->getTileSyncStats(record); });
    EXPECT_EQ(record.sessions, 1);
    EXPECT_EQ(record.syncedN, 2);
    EXPECT_EQ(record.completed, 1);
}

TEST_F(TileSyncManagerTest, WatchAppliesEveryChangeOfABatchFromTheToggleOn) {
    make(false);
    const double toggle = read<double>([&] { return fManager->toggleResetTime(); });
    const TileId a = tileAt(1), b = tileAt(2), c = tileAt(3), d = tileAt(4), e = tileAt(5);
    // Stamped at the toggle, after it, and one second before it.
    auto session = fSim->peerStartsSession(nullptr);
    fSim->apply(session,
                {tileRecord(a, toggle, a), tileRecord(b, toggle + 5, b), tileRecord(c, toggle - 1, c)});
    pvtest::drain();
    EXPECT_EQ(held(), (std::set<TileId>{a, b}));
    EXPECT_EQ(fSim->applyResults, (std::vector<bool>{true}));
    // Foreign ids: not a Wi-Fi tile, bytes of another tile than named, no data at all.
    QJTileSyncYwChange empty;
    empty.setProperties(PVDictionary::create({{K::kSyncId, PVString::create(textOf(e))}}));
    fSim->apply(session, {tileRecord(d, toggle, TileId(T::GSM, kX, kY)), tileRecord(d, toggle, e),
                          QJTileSyncYwSerializer().dataFromChange(empty)});
    pvtest::drain();
    EXPECT_EQ(held(), (std::set<TileId>{a, b}));
    EXPECT_FALSE(read<bool>([&] { return bool(fService->selectTileHeader(d)); }));
    // A tile's bytes without the sync id: a change with no data, nothing applied, the batch still a success.
    QJTileSyncYwChange noId;
    const std::string bytes = tiletest::readBytes(tileFile(d));
    noId.setProperties(PVDictionary::create({{K::kData, PVData::create(bytes.data(), bytes.size())},
                                             {K::kTimestamp, PVNumber::createDouble(toggle + 9)}}));
    fSim->apply(session, {QJTileSyncYwSerializer().dataFromChange(noId)});
    pvtest::drain();
    EXPECT_EQ(fLog.count("@GtsCont, change with no data!!!"), 2u);
    EXPECT_EQ(held(), (std::set<TileId>{a, b}));
    EXPECT_EQ(fSim->applyResults, (std::vector<bool>{true, true, true}));
    // With location services off nothing is applied.
    fEnv->services = false;
    fSim->apply(session, {tileRecord(d, toggle + 9, d)});
    pvtest::drain();
    EXPECT_EQ(held().count(d), 0u);
    // Nothing stays in the tiles directory: each tile was imported and its file removed.
    EXPECT_TRUE(std::filesystem::is_empty(fTiles->set.fRootDirectory));
}

TEST_F(TileSyncManagerTest, BytesNamedForAnotherTileLeaveAHeldTileStored) {
    const TileId held = tileAt(1), named = tileAt(2);
    storeTile(held);
    make(false);
    const double toggle = read<double>([&] { return fManager->toggleResetTime(); });
    auto session = fSim->peerStartsSession(nullptr);
    fSim->apply(session, {tileRecord(held, toggle, named)});
    pvtest::drain();
    EXPECT_EQ(this->held(), (std::set<TileId>{held}));
    // The set still holds the tile, so its stored access points must stay: it is never asked for again.
    EXPECT_TRUE(read<bool>([&] { return bool(fService->selectTileHeader(held)); }));
    EXPECT_TRUE(read<bool>([&] { return bool(fService->getWifiTileData(held)); }));
    EXPECT_FALSE(read<bool>([&] { return bool(fService->selectTileHeader(named)); }));
}

TEST_F(TileSyncManagerTest, ManifestTimerByRoleAndSyncState) {
    make(false);
    onSilo([&] { fManager->handleTileAdded("Download", 10, 20); });
    EXPECT_EQ(fireTime(), kQJTimerNever);
    onSilo([&] { fManager.reset(); });

    make(true);
    const double now = clock.absoluteTime();
    EXPECT_EQ(fireTime(), now + 18000);
    onSilo([&] { fManager->handleTileAdded("Download", 10, 20); });
    EXPECT_EQ(fireTime(), now + 30);
    EXPECT_EQ(reason(), "Download");
    // Restricted: every delay is the manifest rate.
    PVPairedSyncCoordinator::syncCoordinatorWithServiceName(QJTileSyncManager::kPairedSyncServiceName)
        ->setSyncRestriction(1);
    onSilo([&] { fManager->handleTileAdded("RawFile", 10, 20); });
    EXPECT_EQ(fireTime(), now + 18000);
}

TEST_F(TileSyncManagerTest, SessionErrorsArmRetriesUpToTheThird) {
    make(true);
    const std::optional<PVSyncError> error = PVSyncError{kPVSyncServiceErrorDomain, 1, "failed"};
    struct Step {
        bool error;
        const char* reason;
        double delay; // 0: the timer is left as it was
    };
    const Step steps[] = {{true, "CsErrorShort", 30}, {true, "CsErrorLong", 600}, {true, "CsErrorLong", 600},
                          {true, "CsErrorLong", 0},   {false, "CsErrorLong", 0},  {true, "CsErrorShort", 30}};
    double last = fireTime();
    for (const Step& s : steps) {
        clock.advance(1);
        auto session = fSim->peerStartsSession(nullptr);
        fSim->endSession(session, s.error ? error : std::nullopt);
        pvtest::drain();
        EXPECT_EQ(reason(), s.reason);
        EXPECT_EQ(fireTime(), s.delay ? clock.absoluteTime() + s.delay : last) << s.reason;
        last = fireTime();
    }
}

TEST_F(TileSyncManagerTest, PairedSyncRestrictionAndSessions) {
    make(true);
    auto coordinator =
        PVPairedSyncCoordinator::syncCoordinatorWithServiceName(QJTileSyncManager::kPairedSyncServiceName);
    const std::pair<long, char> restrictions[] = {{1, 'L'}, {0, 'S'}, {2, 'S'}, {1, 'L'}, {7, 'L'}, {0, 'S'}};
    for (auto [value, state] : restrictions) {
        coordinator->setSyncRestriction(value);
        EXPECT_EQ(syncState(), state) << value;
    }
    for (long unknown : {2, 7})
        EXPECT_TRUE(fLog.contains("@GtsSync, PsCoord, RestrictionUnknown, " + std::to_string(unknown) +
                                  ", #CloneMe"))
            << unknown;
    // The watch inactive for less than the quiet period: skipped and completed at once.
    fEnv->inactive = 259199;
    auto skipped = coordinator->beginSyncSession(0);
    EXPECT_EQ(skipped->completions(), 1);
    EXPECT_EQ(syncState(), 'I');
    // Exactly the quiet period: a manifest of the current tiles is asked for, and the session's end
    // completes the paired-sync session.
    fEnv->inactive = 259200;
    auto reunion = coordinator->beginSyncSession(1);
    EXPECT_EQ(reunion->completions(), 0);
    EXPECT_EQ(syncState(), 'R');
    EXPECT_EQ(read<char>([&] { return fManager->changeState(); }), 'T');
    EXPECT_EQ(fSim->changesAvailable, 1);
    auto session = fSim->startSession(nullptr);
    fSim->endSession(session);
    pvtest::drain();
    EXPECT_EQ(reunion->completions(), 1);
    pvsim::PairedSync::reportSyncDidComplete("paired-watch");
    EXPECT_EQ(syncState(), 'S');
    EXPECT_EQ(reason(), "ClosePS");
}

TEST_F(TileSyncManagerTest, WatchAsksForAManifestOnResetToggleAndUnlockOnlyWhileSyncing) {
    make(false);
    auto changeState = [&] { return read<char>([&] { return fManager->changeState(); }); };
    struct Step {
        bool indexed;
        int kind; // -1: the first unlock
        char state;
        int asks;
        int clears;
    };
    // Off before indexing leaves a re-clear for the first unlock; off after it does nothing.
    const Step steps[] = {{true, 0, 'X', 0, 0}, {true, 2, 'R', 1, 0}, {true, 1, 'R', 2, 0},
                          {false, 1, 'R', 2, 0}, {false, 0, 'R', 2, 0}, {true, -1, 'R', 3, 1},
                          {true, -1, 'R', 4, 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.kind);
        fTiles->indexed = s.indexed;
        onSilo([&] { s.kind < 0 ? fManager->handleFirstUnlock() : fManager->handleToggleReset(s.kind); });
        pvtest::drain();
        EXPECT_EQ(changeState(), s.state);
        EXPECT_EQ(fSim->changesAvailable, s.asks);
        EXPECT_EQ(fTiles->clears, s.clears);
    }
    // The watch's own session carries the manifest request; its enqueue step has nothing to send.
    auto session = fSim->startSession(nullptr);
    pvtest::drain();
    ASSERT_TRUE(fSim->sentMetadata);
    EXPECT_EQ(fSim->sentMetadata->valueForKeyAs<PVString>(K::kSyncId)->str(), K::kControl);
    EXPECT_EQ(fSim->sentMetadata->valueForKeyAs<PVString>(K::kControlRequest)->str(), K::kRequest);
    fSim->endSession(session);
    pvtest::drain();
    EXPECT_EQ(changeState(), 'X');
    // Lost and found again, the watch (restriction never read) stays limited: no more requests, but a
    // manifest from the phone is still answered.
    onSilo([&] { fManager->handlePairingSwitch(false, true); });
    onSilo([&] { fManager->handlePairingSwitch(true, false); });
    EXPECT_EQ(syncState(), 'L');
    onSilo([&] { fManager->handleToggleReset(2); });
    EXPECT_EQ(fSim->changesAvailable, 4);
    fSim->peerStartsSession(PVDictionary::create({{textOf(tileAt(7)), PVNumber::createDouble(5)}}));
    pvtest::drain();
    ASSERT_TRUE(fSim->sentMetadata);
    EXPECT_EQ(fSim->sentMetadata->keys(), (std::vector<std::string>{textOf(tileAt(7))}));
}

TEST_F(TileSyncManagerTest, CompanionManifestCheckRearmsAndAnswersTheWatchsRequest) {
    QJDaemonSettings::instance()->set("ManifestRate", 600);
    make(true);
    QJDaemonSettings::instance()->remove("ManifestRate");
    const double start = clock.absoluteTime();
    EXPECT_EQ(fireTime(), start + 600);
    // The watch asks for a manifest: the check follows 30 s later, and the phone answers nothing.
    auto asked = fSim->peerStartsSession(PVDictionary::create(
        {{K::kSyncId, PVString::create(K::kControl)}, {K::kControlRequest, PVString::create(K::kRequest)}}));
    pvtest::drain();
    EXPECT_EQ(fSim->sentMetadata, nullptr);
    EXPECT_EQ(reason(), "WristaraReq");
    EXPECT_EQ(fireTime(), start + 30);
    fSim->endSession(asked);
    pvtest::drain();
    // No tiles: blocked, nothing asked, the timer takes the rate again.
    clock.advance(30);
    pvtest::drain();
    EXPECT_EQ(fSim->changesAvailable, 0);
    EXPECT_EQ(reason(), "Timer");
    EXPECT_EQ(fireTime(), start + 630);
    // Nearness re-arms only after failed sessions.
    onSilo([&] { fManager->handleNearby(); });
    EXPECT_EQ(reason(), "Timer");
    auto failed = fSim->peerStartsSession(nullptr);
    fSim->endSession(failed, PVSyncError{kPVSyncServiceErrorDomain, 1, "failed"});
    pvtest::drain();
    onSilo([&] { fManager->handleNearby(); });
    EXPECT_EQ(reason(), "Nearby");
    EXPECT_EQ(fireTime(), clock.absoluteTime() + 1);
}

TEST_F(TileSyncManagerTest, TheWatchsInactiveTimeComesFromThePairingRegistry) {
    QJTileSyncManagerExternal external;
    const std::pair<std::optional<double>, double> cases[] = {
        {std::nullopt, 1209600}, {clock.absoluteTime() - 100, 100}, {clock.absoluteTime(), 0}};
    for (auto [date, inactive] : cases) {
        pvsim::PairingRegistry::setLastInactiveDate(date);
        EXPECT_EQ(external.getWatchInactiveTime(), inactive);
    }
    pvsim::PairingRegistry::setLastInactiveDate(std::nullopt);
}

// A paired-sync session is completed once: at once when its sync is skipped, or by the companion-sync
// session that ends next; later session ends while the sync state is still initial or reunion leave it.
TEST_F(TileSyncManagerTest, APairedSyncSessionIsCompletedOnce) {
    make(true);
    auto coordinator =
        PVPairedSyncCoordinator::syncCoordinatorWithServiceName(QJTileSyncManager::kPairedSyncServiceName);
    coordinator->setSyncRestriction(0);
    const struct {
        double inactive;
        int type;
        char state;
    } cases[] = {{259199, 0, 'I'}, {259200, 1, 'R'}};
    for (const auto& c : cases) {
        fEnv->inactive = c.inactive;
        auto paired = coordinator->beginSyncSession(c.type);
        ASSERT_EQ(syncState(), c.state);
        for (int i = 0; i < 3; ++i) {
            auto session = fSim->startSession(nullptr);
            fSim->endSession(session);
            pvtest::drain();
            EXPECT_EQ(paired->completions(), 1) << c.type << ", session " << i;
        }
        pvsim::PairedSync::reportSyncDidComplete("paired-watch");
        EXPECT_EQ(syncState(), 'S');
    }
}

// The watch over the daemon's own companion sync channel and the phone of tests: the phone's manifest is
// answered with the request, its tile change is applied and the session ends without an error.
TEST_F(TileSyncManagerTest, WatchTakesThePhonesTileOverTheCompanionSyncChannel) {
    const PVDataRef key = useCompanionSyncChannel();
    qjtest::FakePairedPhone phone(key);
    make(false);
    const TileId wanted = tileAt(1);
    const double toggle = read<double>([&] { return fManager->toggleResetTime(); });
    auto message = [](const char* kind, const char* k, PVTypeRef v) {
        PVDictionary::Map m{{"Kind", PVString::create(kind)}, {"Session", PVString::create("phone-1")}};
        if (k)
            m[k] = v;
        return PVDictionary::create(std::move(m));
    };
    auto sent = [&] {
        std::vector<PVDictionaryRef> out;
        for (auto& [id, m] : phone.receivedOn(QJTileSyncManager::kServiceName))
            out.push_back(m);
        return out;
    };
    phone.sendOn(QJTileSyncManager::kServiceName,
                 message("Start", "Metadata",
                         PVDictionary::create({{textOf(wanted), PVNumber::createDouble(toggle - 100)}})));
    pvtest::drain();
    auto answers = sent();
    ASSERT_GE(answers.size(), 1u);
    auto answer = answers[0]->valueForKeyAs<PVDictionary>("Metadata");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->containsKey(textOf(wanted)));
    phone.sendOn(QJTileSyncManager::kServiceName,
                 message("Change", "Records", PVArray::create({tileRecord(wanted, toggle, wanted)})));
    pvtest::drain();
    phone.sendOn(QJTileSyncManager::kServiceName, message("Done", nullptr, nullptr));
    pvtest::drain();
    EXPECT_EQ(held(), (std::set<TileId>{wanted}));
    EXPECT_EQ(read<int32_t>([&] { return fManager->sessionErrorCount(); }), 0);
    // The watch's manifest request goes out in its own session's start, in the form the phone takes.
    onSilo([&] { fManager->handleFirstUnlock(); });
    pvtest::drain();
    auto start = sent();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]->valueForKeyAs<PVString>("Kind")->str(), "Start");
    auto request = start[0]->valueForKeyAs<PVDictionary>("Metadata");
    ASSERT_TRUE(request);
    EXPECT_TRUE(QJTileSyncYwSerializer::checkSessionMetadata(request, nullptr));
    EXPECT_EQ(request->valueForKeyAs<PVString>(K::kSyncId)->str(), K::kControl);
    EXPECT_EQ(request->valueForKeyAs<PVString>(K::kControlRequest)->str(), K::kRequest);
}

// The phone over the daemon's own companion sync channel, the watch played here: its manifest goes out
// in the session's start, the watch's request comes back in the answer and the tile goes out in a change
// whose record decodes to the tile's stored bytes under its id.
TEST_F(TileSyncManagerTest, PhoneSendsTheRequestedTileOverTheCompanionSyncChannel) {
    const PVDataRef key = useCompanionSyncChannel();
    const TileId tile = tileAt(1);
    storeTile(tile);
    make(true);
    ASSERT_EQ(syncState(), 'S');
    uint64_t sequence = 1000;
    size_t seen = 0;
    auto fromWatch = [&](const char* kind, const std::string& session, const char* k, PVTypeRef v) {
        PVDictionary::Map m{{"Kind", PVString::create(kind)}, {"Session", PVString::create(session)}};
        if (k)
            m[k] = v;
        PVCompanionSim::deliverFrom(
            QJTileSyncManager::kServiceName,
            QJPairedSyncTransport::seal(PVDictionary::create(std::move(m)), "watch", ++sequence, key),
            "paired-watch");
        pvtest::drain();
    };
    auto sent = [&] {
        std::vector<PVDictionaryRef> out;
        const auto all = PVCompanionSim::sent();
        for (size_t i = seen; i < all.size(); ++i) {
            QJPairedSyncTransport::Opened opened;
            if (all[i].service == QJTileSyncManager::kServiceName &&
                QJPairedSyncTransport::unseal(all[i].message, key, opened, nullptr) &&
                opened.sender == "phone")
                out.push_back(opened.message);
        }
        seen = all.size();
        return out;
    };
    auto kind = [](const PVDictionaryRef& m) { return m->valueForKeyAs<PVString>("Kind")->str(); };
    onSilo([&] { fManager->sendCompanionManifest("Probe"); });
    pvtest::drain();
    auto start = sent();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(kind(start[0]), "Start");
    auto manifest = start[0]->valueForKeyAs<PVDictionary>("Metadata");
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->containsKey(textOf(tile)));
    const std::string session = start[0]->valueForKeyAs<PVString>("Session")->str();
    fromWatch("Answer", session, "Metadata", request({textOf(tile)}));
    auto changes = sent();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(kind(changes[0]), "Change");
    EXPECT_EQ(kind(changes[1]), "Done");
    auto records = changes[0]->valueForKeyAs<PVArray>("Records");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->count(), 1u);
    auto change = std::static_pointer_cast<QJTileSyncYwChange>(
        QJTileSyncYwSerializer().changeFromData(PVCast<PVData>(*records->begin()), 1));
    ASSERT_TRUE(change->properties());
    EXPECT_EQ(change->properties()->valueForKeyAs<PVString>(K::kSyncId)->str(), textOf(tile));
    auto bytes = change->properties()->valueForKeyAs<PVData>(K::kData);
    ASSERT_TRUE(bytes);
    auto stored = read<std::shared_ptr<std::vector<uint8_t>>>(
        [&] { return std::shared_ptr<std::vector<uint8_t>>(fService->getWifiTileData(tile)); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::vector<uint8_t>(bytes->bytes(), bytes->bytes() + bytes->length()), *stored);
    fromWatch("Done", session, nullptr, nullptr);
    EXPECT_EQ(read<int32_t>([&] { return fManager->sessionErrorCount(); }), 0);
    EXPECT_EQ(read<char>([&] { return fManager->changeState(); }), 'X');
    // The watch's manifest request, in its own session's start: answered without metadata, and the
    // manifest check follows 30 seconds later.
    fromWatch("Start", "watch-1", "Metadata",
              PVDictionary::create({{K::kSyncId, PVString::create(K::kControl)},
                                    {K::kControlRequest, PVString::create(K::kRequest)}}));
    auto answer = sent();
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(kind(answer[0]), "Answer");
    EXPECT_FALSE(answer[0]->containsKey("Metadata"));
    EXPECT_EQ(kind(answer[1]), "Done");
    EXPECT_EQ(reason(), "WristaraReq");
    EXPECT_EQ(fireTime(), clock.absoluteTime() + 30);
    fromWatch("Done", "watch-1", nullptr, nullptr);
    EXPECT_EQ(read<int32_t>([&] { return fManager->sessionErrorCount(); }), 0);
}

}  // namespace qj_tile_sync_manager_tests
