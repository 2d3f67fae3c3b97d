// The tile half of the access-point location service: a tilegen tile saved and searched (around the
// hint, around a server answer, from the cache), the combined lookup's precedence, the stored tile's
// reads and stamps, the retention limits and the schema replacement.
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"

#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_access_point_location_service_tile_tests {

using namespace qjsqlitetest;

namespace {

// The tile with its south-west corner at (10, 20): y 1000000, x 2000000.
constexpr int32_t kX = 2000000, kY = 1000000;
const TileId kTile(0, kX, kY);

QJDaemonLocation fixAt(double latitude, double longitude, double timestamp, double accuracy = 30) {
    QJDaemonLocation l;
    l.coordinate.latitude = latitude;
    l.coordinate.longitude = longitude;
    l.horizontalAccuracy = accuracy;
    l.timestamp = timestamp;
    return l;
}

QJPxrWifiAccessPoint answer(uint64_t mac, double lat, double lon, int32_t infoMask = 0) {
    QJPxrWifiAccessPoint ap;
    ap.address = QJMacAddress(mac);
    ap.location.coordinate.latitude = lat;
    ap.location.coordinate.longitude = lon;
    ap.location.horizontalAccuracy = 25;
    ap.location.timestamp = 1000;
    ap.score = 80, ap.channel = 6, ap.reach = 60, ap.infoMask = infoMask;
    return ap;
}

class TileServiceTest : public SqliteTest {
protected:
    std::unique_ptr<QJWifiAccessPointLocationService> make() {
        return std::make_unique<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), false);
    }
    // A tilegen tile at (x, y) holding the access points [mac, latIndex, lonIndex, accuracy, reach].
    std::string tile(const std::string& accessPoints, int32_t x = kX, int32_t y = kY) {
        const std::string path = root.path("tile" + std::to_string(fCount++));
        tiletest::makeTile(path, R"({"kind": "wifi", "version": 390, "x": )" + std::to_string(x) +
                                     R"(, "y": )" + std::to_string(y) +
                                     R"(, "numOfInputPoints": 40, "accessPoints": )" + accessPoints + "}");
        return path;
    }
    // A copy of a tile moved to other indexes (the header's y and x fields), without running tilegen.
    std::string moved(const std::string& path, int32_t x, int32_t y) {
        std::string bytes = tiletest::readBytes(path);
        for (int k = 0; k < 4; ++k) {
            bytes[16 + k] = char(uint32_t(y) >> (24 - 8 * k));
            bytes[20 + k] = char(uint32_t(x) >> (24 - 8 * k));
        }
        const std::string out = root.path("moved" + std::to_string(fCount++));
        tiletest::writeBytes(out, bytes);
        return out;
    }
    int fCount = 0;
};

} // namespace

TEST_F(TileServiceTest, ASavedTileAnswersTheLookupAroundTheHint) {
    auto service = make();
    ASSERT_TRUE(service->isTileSchemaConfirmed());
    const auto header =
        service->saveWifiTileAccessPointEntries(tile("[[17, 0, 4095, 0, 15], [18, 2048, 1, 3, 2]]"), 5000);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->getTileKey(), kTile);
    const double now = 5000 + 20000; // past the access-time interval
    auto found = service->findLocationsOfMacAddresses({QJMacAddress(17), QJMacAddress(18), QJMacAddress(99)},
                                                      fixAt(10.01, 20.01, now), now);
    ASSERT_EQ(found.size(), 2u);
    const QJWifiAPLocation& a = found.at(QJMacAddress(17));
    EXPECT_NEAR(a.latitude(), 10 + 0.5 * 0.05 / 4096, 1e-6);
    EXPECT_NEAR(a.longitude(), 20 + 4095.5 * 0.05 / 4096, 1e-6); // the tile's corner is a float
    EXPECT_DOUBLE_EQ(a.horizontalAccuracy(), 40.0);
    EXPECT_EQ(a.reach(), 3148);
    EXPECT_EQ(a.score(), QJWifiAPLocation::kTileScore);
    EXPECT_EQ(a.channel(), -1);
    EXPECT_EQ(a.queryTime(), 5000);
    EXPECT_TRUE(a.isFromTile());
    EXPECT_EQ(a.verticalAccuracy(), 0); // tilegen writes -1000 for all three altitudes
    EXPECT_NEAR(found.at(QJMacAddress(18)).latitude(), 10 + 2048.5 * 0.05 / 4096, 1e-6);
    // The tile used has its access time moved to now.
    EXPECT_EQ(service->selectTileHeader(kTile)->getAccessTimestamp(), now);

    // Again: all from the cache (99 is known to be absent), no blob searched.
    const uint64_t searches = service->tileBlobSearches();
    found = service->findLocationsOfMacAddresses({QJMacAddress(17), QJMacAddress(18), QJMacAddress(99)},
                                                 fixAt(10.01, 20.01, now), now);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(service->tileBlobSearches(), searches);
}

// The region monitors' lookup of scanned access points is the combined one: an access point only a
// tile knows comes back too, paired with what the scan saw of it.
TEST_F(TileServiceTest, ScannedAccessPointsAreLookedUpInTilesToo) {
    auto service = make();
    ASSERT_TRUE(service->saveWifiTileAccessPointEntries(tile("[[17, 0, 0, 0, 0]]"), 5000));
    service->savePxrAccessPoints({answer(16, 10.03, 20.03)}, {-1}, 5000);
    std::vector<QJWifiService_Type::AccessPoint> scanned;
    for (uint64_t mac : {16, 17, 99}) {
        QJWifiService_Type::AccessPoint ap = QJWifiService_Type::AccessPoint::Uninitialized;
        ap.fMac = QJMacAddress(mac);
        ap.fRssi = -40 - int32_t(mac);
        scanned.push_back(ap);
    }
    const auto found = service->findLocationsOfAccessPoints(scanned, fixAt(10.01, 20.01, 5000), 5000);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FALSE(found.at(QJMacAddress(16)).second.isFromTile());
    EXPECT_TRUE(found.at(QJMacAddress(17)).second.isFromTile());
    EXPECT_EQ(found.at(QJMacAddress(17)).first.fRssi, -57);
}

// A tile deleted after the cache learned its answers: the lookup drops that tile's answers, logs the
// vanished header, and the stamp of the tile it used says the tile is gone; the server answers still come.
TEST_F(TileServiceTest, ATileDeletedUnderTheCacheDropsItsAnswersOnly) {
    auto service = make();
    ASSERT_TRUE(
        service->saveWifiTileAccessPointEntries(tile("[[17, 0, 0, 0, 0], [18, 10, 10, 0, 0]]"), 5000));
    service->savePxrAccessPoints({answer(16, 10.03, 20.03)}, {-1}, 5000);
    const std::vector<QJMacAddress> macs{QJMacAddress(16), QJMacAddress(17), QJMacAddress(18)};
    ASSERT_EQ(service->findLocationsOfMacAddresses(macs, fixAt(10.01, 20.01, 5000), 5000).size(), 3u);
    ASSERT_TRUE(service->deleteByTileId(kTile));

    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    const auto found = service->findLocationsOfMacAddresses(macs, fixAt(10.01, 20.01, 6000), 6000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found.at(QJMacAddress(16)).isFromTile());
    EXPECT_EQ(log.count("tile header missing from returned mac, x, "), 2u);
    EXPECT_EQ(log.count("attempted to update timestamp for tile that does not exist, x, "), 1u);
    EXPECT_TRUE(log.contains("@TileSearch, wifi, results, searched, 3, in_tiles, 2, PXR, 1"));
}

// Every tile save is timed in one elapsed record, a save that fails included; its store errors are records
// of their own.
TEST_F(TileServiceTest, EachTileSaveIsTimedInAnElapsedRecord) {
    auto service = make();
    pvtest::LogCapture log{{}, kPVLogTypeInfo};
    ASSERT_TRUE(service->saveWifiTileAccessPointEntries(tile("[[1, 0, 0, 0, 0]]"), 5000));
    EXPECT_FALSE(service->saveWifiTileAccessPointEntries(root.path("no-such-tile"), 6000));
    std::vector<std::string> timed;
    for (const auto& line : log.lines())
        if (line.rfind("{\"msg\":\"QJWifiAccessPointLocationService::saveWifiTileAccessPointEntries\", "
                       "\"event\":\"elapsed\", \"begin_mach\":",
                       0) == 0)
            timed.push_back(line);
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_NE(timed[0].find(", \"now_s\":\"5000.000000000\"}"), std::string::npos) << timed[0];
    EXPECT_NE(timed[1].find(", \"now_s\":\"6000.000000000\"}"), std::string::npos) << timed[1];
}

TEST_F(TileServiceTest, ServerAnswersWinAndServeAsTheHint) {
    auto service = make();
    service->saveWifiTileAccessPointEntries(tile("[[17, 0, 0, 0, 0], [18, 10, 10, 0, 0]]"), 5000);
    // A far tile holding 18 too: without a hint near it, the nearby tile answers first.
    service->saveWifiTileAccessPointEntries(tile("[[18, 4000, 4000, 0, 0]]", 9000, 9000), 5000);
    service->savePxrAccessPoints({answer(16, 10.03, 20.03, 1), answer(17, 10.02, 20.02)}, {-1}, 5000);
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // A hint of no accuracy: the first server answer that is not moving (17) stands in.
    const auto found = service->findLocationsOfMacAddresses(
        {QJMacAddress(16), QJMacAddress(17), QJMacAddress(18)}, fixAt(0, 0, 5000, 0), 5000);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_FALSE(found.at(QJMacAddress(17)).isFromTile());
    EXPECT_EQ(found.at(QJMacAddress(17)).latitude(), 10.02);
    EXPECT_NEAR(found.at(QJMacAddress(18)).latitude(), 10 + 10.5 * 0.05 / 4096, 1e-6);
    const pvtest::LogFilter position{"com.veltrix.vantaged.Position", "Position"};
    EXPECT_TRUE(log.contains("@TileSearch, wifi, use PXR results for location hint", position));
    EXPECT_TRUE(log.contains("@TileSearch, wifi, results, searched, 3, in_tiles, 2, PXR, 2", position));
}

TEST_F(TileServiceTest, MissesNearbyWidenTheSearch) {
    auto service = make();
    service->saveWifiTileAccessPointEntries(tile("[[18, 1, 1, 0, 0]]", 9000, 9000), 5000);
    // Nothing nearby: a miss, then the other tiles are searched and the hit resets the count.
    auto found = service->findLocationsOfMacAddresses({QJMacAddress(18)}, fixAt(10.01, 20.01, 5000), 5000);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(service->tileScanMisses(), 0);
    // Absent everywhere: two misses for one lookup.
    found = service->findLocationsOfMacAddresses({QJMacAddress(19)}, fixAt(10.01, 20.01, 5000), 5000);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(service->tileScanMisses(), 2);
    service->resetTileScanMisses("Unlock");
    EXPECT_EQ(service->tileScanMisses(), 0);
}

TEST_F(TileServiceTest, TheStoredTilesReadsAndStamps) {
    auto service = make();
    const std::string path = tile("[[17, 0, 0, 0, 0], [18, 1, 1, 1, 1]]");
    service->saveWifiTileAccessPointEntries(path, 5000);
    const auto bytes = service->getWifiTileData(kTile);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), tiletest::readBytes(path));
    EXPECT_FALSE(service->getWifiTileData(TileId(0, 5, 5)));
    const auto entries = service->selectTileAccessPoints(kTile);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].mac, 18u);
    EXPECT_FALSE(service->selectTileAccessPoints(TileId(0, 5, 5)));
    EXPECT_TRUE(service->updateWristaraSyncTimestampForTile(kTile, 6000));
    EXPECT_EQ(service->selectTileHeader(kTile)->getWristaraSyncTimestamp(), 6000);
    EXPECT_EQ(service->numberOfInputVuvUsedInWifiTileForCoordinate(10.01, 20.01), 40);
    EXPECT_EQ(service->numberOfInputVuvUsedInWifiTileForCoordinate(11.01, 20.01), -1);
    EXPECT_EQ(service->getAllTileHeaders().size(), 1u);

    // The access time moves only once the interval has passed; a tile not stored is reported.
    const TileId absent(0, 5, 5);
    auto touched = service->updateAccessTimestampsIfNecessary({kTile, absent}, 5000 + 10799, 10800);
    ASSERT_EQ(touched.size(), 2u);
    EXPECT_FALSE(touched[0].second || touched[1].second);
    touched = service->updateAccessTimestampsIfNecessary({kTile}, 5000 + 10800, 10800);
    EXPECT_TRUE(touched[0].second);
    EXPECT_EQ(service->selectTileHeader(kTile)->getAccessTimestamp(), 15800);
    const auto near = service->touchTilesNearLocation(fixAt(10.01, 20.01, 40000), 40000, 10800);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].getAccessTimestamp(), 40000);

    EXPECT_TRUE(service->deleteByTileId(kTile));
    EXPECT_FALSE(service->selectTileHeader(kTile));
    EXPECT_FALSE(service->saveWifiTileAccessPointEntries(root.path("absent"), 1)); // a mapping error
    EXPECT_THROW(service->saveWifiTileAccessPointEntries(root.writeFile("short", std::string(30, 'x')), 1),
                 QJTileParsingError);
}

TEST_F(TileServiceTest, TilesPastTheirLimitsAreDeleted) {
    QJDaemonSettings::instance()->set("MaxNumOfTiles", 2);
    auto service = make();
    QJDaemonSettings::instance()->remove("MaxNumOfTiles");
    const std::string base = tile("[[1, 0, 0, 0, 0]]");
    const double now = 10000000;
    // Access ages: 700000 s (past 7 days), then 100, 300 and 200 s; one generated 93 days + 1 s ago.
    service->saveWifiTileAccessPointEntries(moved(base, 1000, 1000), now - 700000);
    service->saveWifiTileAccessPointEntries(moved(base, 1500, 1000), now - 100);
    service->saveWifiTileAccessPointEntries(moved(base, 2000, 1000), now - 300);
    service->saveWifiTileAccessPointEntries(moved(base, 2500, 1000), now - 200);
    service->saveWifiTileAccessPointEntries(moved(base, 3000, 1000), now - 8035201);
    service->updateAccessTimestampsIfNecessary({TileId(0, 3000, 1000)}, now - 50, 0);
    const auto gone = service->getTilesExceedingLimits(now);
    std::vector<int32_t> xs;
    for (const auto& h : gone)
        xs.push_back(h.getTileX());
    // The old access, the old generation, then the least recently used beyond two.
    EXPECT_EQ(xs, (std::vector<int32_t>{1000, 3000, 2000}));
    EXPECT_EQ(service->getAllTileHeaders().size(), 2u);

    service->savePxrAccessPoints({answer(5, 1, 1)}, {-1}, now);
    EXPECT_EQ(service->errorOnRemainingAndDelete(), std::make_tuple(2, 1));
    EXPECT_TRUE(service->getAllTileHeaders().empty());
    EXPECT_EQ(service->countPxrAccessPoints(), 0u);
}

TEST_F(TileServiceTest, LegacyTablesReplaceTheSchemaOnce) {
    {
        auto service = make();
        service->saveWifiTileAccessPointEntries(tile("[[1, 0, 0, 0, 0]]"), 5000);
    }
    {
        // The earlier layout's per-tile table is found at start: it and every header go.
        QJSqliteDatabase::SqliteProperties p;
        p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
        p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        QJSqliteDatabase db(p);
        ASSERT_TRUE(db.executeSql("CREATE TABLE wifi_tile_1000_1000 (a INTEGER)"));
    }
    auto service = make();
    EXPECT_TRUE(service->getAllTileHeaders().empty());
    service->saveWifiTileAccessPointEntries(tile("[[1, 0, 0, 0, 0]]"), 5000);
    service->establishWifiTileDatabaseConnectionsIfNecessary(); // runs once per service
    EXPECT_EQ(service->getAllTileHeaders().size(), 1u);
}

TEST_F(TileServiceTest, TheTileTablesOpenOnceProtectedDataIsAvailable) {
    make(); // the class-B file exists from now on
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    auto service = make();
    const std::string path = tile("[[1, 0, 0, 0, 0]]");
    if (!service->saveWifiTileAccessPointEntries(path, 5000)) {
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        service->migratePxrDatabase();
    } else {
        ADD_FAILURE() << "the class-B tables opened while the device was locked";
    }
    EXPECT_TRUE(service->saveWifiTileAccessPointEntries(path, 5000));
    EXPECT_TRUE(service->isTileSchemaConfirmed());
}

// Scans looked up while the tile tables could not open (locked since start-up) find no tile and the
// cache learns their addresses as absent; once the tables open on unlock those addresses are searched
// again, not answered as absent from what the closed tables could not show.
TEST_F(TileServiceTest, AbsencesLearntBeforeTheTablesOpenedDoNotOutliveTheirOpening) {
    const double now = 5000;
    ASSERT_TRUE(make()->saveWifiTileAccessPointEntries(tile("[[17, 0, 0, 0, 0]]"), now));
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    auto service = make();
    ASSERT_FALSE(service->isTileSchemaConfirmed());
    EXPECT_TRUE(
        service->findLocationsOfMacAddresses({QJMacAddress(17)}, fixAt(10.01, 20.01, now), now).empty());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    service->establishWifiTileDatabaseConnectionsIfNecessary(); // the tiles manager's unlock
    service->resetTileScanMisses("Unlock");
    const auto found =
        service->findLocationsOfMacAddresses({QJMacAddress(17)}, fixAt(10.01, 20.01, now), now);
    EXPECT_EQ(found.count(QJMacAddress(17)), 1u);
}

}  // namespace qj_wifi_access_point_location_service_tile_tests
