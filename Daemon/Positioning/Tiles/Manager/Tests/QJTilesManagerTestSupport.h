/*
 * Tests reach the manager along two paths. What it asks of its surroundings goes through
 * TestExternal to an EnvironmentState that the fixture also holds, so a test can change an answer
 * while the manager runs. Calls into the manager go through onSilo, which waits for them to
 * finish. Files and settings must be in place before make(), because the manager indexes its
 * directories and reads its settings as it starts; the destructor then takes the manager down and
 * removes those settings.
 */
#pragma once
// What the tiles manager tests share: a test environment whose state the test sets, locations, app tile
// descriptions for tilegen, and a fixture that builds the manager on its own silo in a temporary root.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

namespace tilesmanagertest {

using T = QJTilesManager_Type;
using tiletest::makeTile;

// A whole number of seconds that a double holds exactly, so tests may compare timestamps such as
// kNow + 330 for equality.
constexpr double kNow = 800000000;

struct EnvironmentState {
    // Tests set this before make(); a running manager is locked through setDataProtectionEnabled
    // or onDataProtectionNotification instead.
    bool locked = false;
    bool broadband = true;
    bool suggested = true;
    // Stands still until a test moves it, so ages come out exact.
    double now = kNow;
    std::optional<std::string> storeFront;
};

class TestExternal : public QJITilesManagerExternal {
public:
    explicit TestExternal(std::shared_ptr<EnvironmentState> state) : fState(std::move(state)) {}
    std::optional<std::string> getStoreFront() override { return fState->storeFront; }
    bool isDataProtected() override { return fState->locked; }
    bool isBroadConnection() override { return fState->broadband; }
    bool isSuggestedActionManagerEnabled() override { return fState->suggested; }
    bool areLocationServicesEnabled() override { return true; }
    double getCurrentTime() override { return fState->now; }

private:
    std::shared_ptr<EnvironmentState> fState;
};

inline bool exists(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

// A negative accuracy gives a location that the manager treats as not valid.
inline QJDaemonLocation at(double lat, double lon, double accuracy, double timestamp) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = accuracy;
    l.timestamp = timestamp;
    return l;
}

// An app tile with its south-west corner at (lat, lon); entries "[y, x, adamId, radius, rankIns,
// rankUnIns, flags]".
inline std::string appTile(double lat, double lon, const std::string& entries,
                           const std::string& regional = "") {
    // Ten-thousandths of a degree, counted from the south pole and the 180th meridian: (10, 20.5)
    // gives y 1000000 and x 2005000. Rounding matters, since a product just below a whole number
    // would otherwise be cut to the one before.
    const long y = std::lround((lat + 90) * 10000), x = std::lround((lon + 180) * 10000);
    return R"({"kind": "app", "version": 381, "y": )" + std::to_string(y) + R"(, "x": )" + std::to_string(x) +
           R"(, "corner": [)" + std::to_string(lat) + ", " + std::to_string(lon) +
           R"(], "delta": [0.5, 0.5], "entries": [)" + entries + "]" +
           (regional.empty() ? "" : R"(, "regional": [)" + regional + "]") + "}";
}

class QJTilesManagerTest : public ::testing::Test {
protected:
    // The manager ends on its silo, and the drain lets work it left queued finish before the
    // settings go. Settings are shared by the whole process, so a key a new test sets must be
    // listed here or removed by that test, or it leaks into later ones.
    ~QJTilesManagerTest() override {
        onSilo([&] { fManager.reset(); });
        pvtest::drain();
        for (const char* key :
             {"AppTilesRootDirectory", "DEMTilesRootDirectory", "AppTilesServerUrl",
              "FileDownloadAllowLoopbackHTTP", "ForceDownloadDEMTiles", "DisableTilesWhileLocked",
              "AppTilesActive", "TilePreloadManifestTilesActive", "DEMTilesServerUrl",
              "TilePreloadManifestServerUrl", "MaxTileAge", "AncientTilesThreshold", "EncryptionGracePeriod",
              "MaxNumOfTiles", "NumOfSurroundingCirclesDEM", "MaxDownloadListSize"})
            QJDaemonSettings::instance()->remove(key);
    }

    std::string cache() const {
        return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    }
    // The name is appended directly, so the cache path has to end in a slash.
    std::string appRoot() const { return cache() + "tiles_app_v2"; }
    std::string demRoot() const { return cache() + "adsf"; }

    // Because the call waits, f may capture locals by reference. A failed ASSERT inside f leaves
    // only f, and the test goes on.
    template <class F> void onSilo(F&& f) {
        fSilo->sync([&] { f(); });
    }
    // The new manager is constructed before the assignment releases an old one, so tests that
    // rebuild it reset fManager first.
    void make(QJTilesManager::DownloadFactory downloadFactory = {}) {
        onSilo([&] {
            fManager = std::make_shared<QJTilesManager>(fUniverse, std::make_unique<TestExternal>(fState),
                                                        std::nullopt, std::move(downloadFactory));
        });
        // Indexing is finished once this returns, so tests can look at the sets straight away.
        pvtest::drain();
    }
    // The reference belongs to the current manager and dangles once fManager is reset or rebuilt.
    QJTilesSet& set(int type) { return fManager->getTilesSet(type); }
    QJTilesManagerTileFilePath lookup(int type, double lat, double lon) {
        QJTilesManagerTileFilePath answer;
        onSilo([&] {
            answer.found =
                fManager->getRawTileFile(QJTilesManager::TileType(type), lat, lon, answer.path,
                                         answer.isFileAccessible, answer.isTileNotExistingOnServer);
        });
        return answer;
    }
    bool apps(double lat, double lon, float radius, bool regional, std::vector<uint32_t>& ids) {
        bool result = false;
        onSilo([&] {
            QJTilesManager::SearchContext context;
            std::list<QJTilesManager::AppAvailability> list;
            result = fManager->getAppAvailabilityForArea(lat, lon, radius, context, list, regional);
            // Cleared even when the search fails, so ids from an earlier call never pass for an
            // answer.
            ids.clear();
            for (const auto& a : list)
                ids.push_back(a.storeItemId);
        });
        return result;
    }

    // Declared first and so destroyed last: the directory outlives the manager and its silo.
    pvtest::TemporaryRoot fRoot;
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    std::shared_ptr<EnvironmentState> fState = std::make_shared<EnvironmentState>();
    // Must stay above fUniverse, whose initializer uses it.
    QJSiloRef fSilo = QJDispatchSilo::create("TilesManagerTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    std::shared_ptr<QJTilesManager> fManager;
};

} // namespace tilesmanagertest
