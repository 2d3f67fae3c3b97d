/*
 * A test writes its tiles with place(), builds the manager with make() and sends it the unlock
 * notification before it expects lookup() to find anything. The helpers reach the manager in
 * synchronous blocks on fSilo, and those that change it then drain the work left queued; set()
 * leaves the silo to its caller. The environment given to the manager and the fixture hold the
 * same EnvironmentState, so a test can move the clock, turn the device into a watch or count the
 * download requests the manager makes.
 */
#pragma once
// What the cell tile manager tests share: an environment double, cells, locations, tilegen cell tiles
// written into a manager's tile directories, and a fixture that builds the manager on its own silo in a
// temporary root.
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace celltilestest {

using T = QJTilesManager_Type;
namespace Tel = QJTelephonyService_Type;
constexpr double kNow = 800000000;
// cellTile() adds this offset to a time on kNow's scale before writing generationTime: 800000000 +
// 978307200 = 1778307200.
constexpr double k1970 = 978307200;

struct EnvironmentState {
    double now = kNow;
    bool watch = false;
    bool cellProvider = true;
    int scheduled = 0;
    // Take the time from the process's clock (the virtual one in a test that runs on it).
    bool processClock = false;
};

class TestExternal : public QJICoarseCellTilesManagerExternal {
public:
    // The manager takes ownership of this object, so the shared state is the test's remaining
    // handle on it.
    explicit TestExternal(std::shared_ptr<EnvironmentState> state) : fState(std::move(state)) {}
    double getCurrentTime() override { return fState->processClock ? PVAbsoluteTimeGetCurrent() : fState->now; }
    bool isWatch() override { return fState->watch; }
    bool hasCellProvider() override { return fState->cellProvider; }
    void scheduleTileDownloadIfNecessary() override { ++fState->scheduled; }

private:
    std::shared_ptr<EnvironmentState> fState;
};

inline QJCell gsmCell(int mcc, int mnc, int lac, int ci, Tel::RadioAccessTechnology rat = Tel::kRatGSM) {
    Tel::Cell c;
    c.MCC = mcc;
    c.MNC = mnc;
    c.LAC = lac;
    c.CI = ci;
    return QJCell(c, rat);
}

inline QJCell lteCell(int mcc, int mnc, int tac, int ci) {
    Tel::LteCell c;
    c.MCC = mcc;
    c.MNC = mnc;
    c.TAC = tac;
    c.CI = ci;
    return QJCell(c, Tel::kRatLTE);
}

inline QJCell cdmaCell(int mcc, int sid, int nid, int bsid,
                       Tel::RadioAccessTechnology rat = Tel::kRatCDMA1x) {
    Tel::CdmaCell c;
    c.MCC = mcc;
    // Both country fields get the same code, so they cannot disagree about the cell's country.
    c.derivedMcc = {mcc};
    c.SID = sid;
    c.NID = nid;
    c.BSID = bsid;
    c.ZONEID = 1;
    return QJCell(c, rat);
}

inline QJDaemonLocation at(double lat, double lon, double accuracy, double timestamp) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = accuracy;
    l.timestamp = timestamp;
    return l;
}

// True for directories as well as files, and false whenever stat fails, whatever the cause.
inline bool exists(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

// A cell tile (kind "gsm", "lte", "cdma" or "coarse") with its south-west corner at (lat, lon) and the
// entries "[key1, key2, subY, subX, hUnc]" ("[mcc, mnc, lac, subY, subX, hUnc]" for coarse).
inline std::string cellTile(const char* kind, double lat, double lon, uint64_t secKey,
                            const std::string& entries, double generated = kNow) {
    // The corner is counted in ten-thousandths of a degree from the south pole and from 180 west:
    // latitude 37.5 gives (37.5 + 90) * 10000 = 1275000. Rounding keeps a product that lands just
    // under a whole number from losing a unit.
    const long y = std::lround((lat + 90) * 10000), x = std::lround((lon + 180) * 10000);
    return std::string(R"({"kind": "keylatlon", "cell": ")") + kind + R"(", "version": 381, "y": )" +
           std::to_string(y) + R"(, "x": )" + std::to_string(x) + R"(, "secKey": )" + std::to_string(secKey) +
           R"(, "generationTime": )" + std::to_string(uint64_t(generated + k1970)) +
           R"(, "expirationAge": 1209600, "entries": [)" + entries + "]}";
}

class CellTilesTest : public ::testing::Test {
protected:
    ~CellTilesTest() override {
        // The manager goes on its own silo and the drain runs what that queued, while the universe
        // and the silo still exist. The settings belong to the whole process and would carry over
        // into the next test.
        onSilo([&] { fManager.reset(); });
        pvtest::drain();
        for (const char* key : {"CellTilesActive", "TileCtsInterval", "CellTilesServerUrl",
                                QJFileDownload::kAllowLoopbackHTTPSetting})
            QJDaemonSettings::instance()->remove(key);
    }
    std::string root() const {
        // No separator is added here, and callers pass directories with a leading slash, as in
        // tiles_cell/coarse-gsm.
        return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles_cell";
    }
    template <class F> void onSilo(F&& f) {
        fSilo->sync([&] { f(); });
    }
    void make(QJCellTilesManager::DownloadFactory factory = {}) {
        onSilo([&] {
            // The factory is captured by reference and moved from inside the block, which works
            // because sync returns after the block has run.
            fManager = std::make_shared<QJCellTilesManager>(fUniverse, std::make_unique<TestExternal>(fState),
                                                            std::nullopt, std::move(factory));
        });
        pvtest::drain();
    }
    // Writes a tile file into the set's directory (made as the manager would).
    std::string place(const std::string& directory, const std::string& name, const std::string& description) {
        std::filesystem::create_directories(root() + directory);
        const std::string path = root() + directory + "/" + name;
        tiletest::makeTile(path, description);
        return path;
    }
    void unlock() {
        onSilo([&] { fManager->onDataProtectionNotification(0, 1); });
        pvtest::drain();
    }
    void lock() {
        onSilo([&] { fManager->onDataProtectionNotification(0, 0); });
        pvtest::drain();
    }
    // Returns a live reference without entering the silo: call it inside onSilo(), after make().
    QJTilesSet& set(int type) { return fManager->getTilesSet(type); }
    bool lookup(const QJCell& cell, const QJDaemonLocation& hint, QJDaemonLocation& out) {
        bool found = false;
        onSilo([&] {
            QJCellTilesManager::SearchContext context;
            found = fManager->getLocationByCell(cell, hint, context, out);
        });
        return found;
    }

    // Members are destroyed in reverse order, so the temporary root goes last, after the manager
    // whose files lie under it.
    pvtest::TemporaryRoot fRoot;
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    std::shared_ptr<EnvironmentState> fState = std::make_shared<EnvironmentState>();
    QJSiloRef fSilo = QJDispatchSilo::create("CellTilesTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    std::shared_ptr<QJCellTilesManager> fManager;
};

} // namespace celltilestest
