// The access-point location service's store of server answers: fence keys, the size limit, lookups,
// clearing, and the answers kept in memory while protected data is unavailable.
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_access_point_location_service_tests {

using namespace qjsqlitetest;

namespace {

QJPxrWifiAccessPoint answer(uint64_t mac, double timestamp = 1000, int32_t channel = 6) {
    QJPxrWifiAccessPoint ap;
    ap.address = QJMacAddress(mac);
    ap.location.coordinate.latitude = 46.5;
    ap.location.coordinate.longitude = 6.6;
    ap.location.horizontalAccuracy = 25;
    ap.location.timestamp = timestamp;
    ap.score = 80, ap.channel = channel, ap.reach = 60, ap.infoMask = 1;
    return ap;
}

class AccessPointServiceTest : public SqliteTest {
protected:
    std::unique_ptr<QJWifiAccessPointLocationService> make() {
        return std::make_unique<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([this] { return fLocked; }));
    }
    bool fLocked = false;
};

} // namespace

TEST_F(AccessPointServiceTest, AnswersAreSavedUnderEveryFenceKeyAndFoundAgain) {
    auto service = make();
    EXPECT_EQ(service->savePxrAccessPoints({answer(1), answer(2), answer(3)}, {4, 9}, 1234), 3u);
    EXPECT_EQ(service->countPxrAccessPoints(), 6u);
    EXPECT_EQ(service->lastPxrSaveTime(), 1234);
    EXPECT_EQ(service->fenceKeysOf(QJMacAddress(2)), (std::vector<int32_t>{4, 9}));
    auto found = service->findPxrLocationsOfMacAddresses({QJMacAddress(2), QJMacAddress(7)}, 0);
    ASSERT_EQ(found.size(), 1u);
    const QJWifiAPLocation& ap = found.at(QJMacAddress(2));
    EXPECT_EQ(ap.latitude(), 46.5);
    EXPECT_EQ(ap.horizontalAccuracy(), 25);
    EXPECT_EQ(ap.queryTime(), 1000);
    EXPECT_EQ(ap.score(), 80);
    EXPECT_EQ(ap.channel(), 6);
    EXPECT_EQ(ap.reach(), 60);
    EXPECT_TRUE(ap.isMoving());
    service->recordPxrHits(2);
    EXPECT_EQ(service->pxrHits(), 2u);
    service->clearPxrDatabase();
    EXPECT_EQ(service->countPxrAccessPoints(), 0u);
}

TEST_F(AccessPointServiceTest, TheSizeLimitSettingBoundsTheRowsOfNoFence) {
    QJDaemonSettings::instance()->set("WifiLocationSizeLimit", 2);
    auto service = make();
    QJDaemonSettings::instance()->remove("WifiLocationSizeLimit");
    ASSERT_EQ(service->savePxrAccessPoints({answer(1, 100), answer(2, 200), answer(3, 300)}, {-1}, 1), 3u);
    // An answer larger than the limit is kept whole (the fix in progress asked for it) ...
    EXPECT_EQ(service->countPxrAccessPoints(), 3u);
    // ... and the next save makes room for its own rows: the oldest go.
    ASSERT_EQ(service->savePxrAccessPoints({answer(4, 400)}, {-1}, 2), 1u);
    EXPECT_EQ(service->countPxrAccessPoints(), 2u);
    EXPECT_TRUE(service->findPxrLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2)}, 0).empty());
    EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(3), QJMacAddress(4)}, 0).size(), 2u);
}

TEST_F(AccessPointServiceTest, AFloodOfAnswersKeepsNoMoreThanTheLatestAnswer) {
    QJDaemonSettings::instance()->set("WifiLocationSizeLimit", 50);
    auto service = make();
    QJDaemonSettings::instance()->remove("WifiLocationSizeLimit");
    for (int round = 0; round < 5; ++round) {
        std::vector<QJPxrWifiAccessPoint> flood;
        for (uint64_t i = 1; i <= 400; ++i)
            flood.push_back(answer(uint64_t(round) * 1000 + i, 100 + round * 1000 + double(i)));
        ASSERT_EQ(service->savePxrAccessPoints(flood, {-1}, round), 400u);
        // Each flood takes the one before it away.
        EXPECT_EQ(service->countPxrAccessPoints(), 400u);
    }
    EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(4400), QJMacAddress(4001)}, 0).size(), 2u);
    EXPECT_TRUE(service->findPxrLocationsOfMacAddresses({QJMacAddress(3400)}, 0).empty());
    // An answer that fits brings the store back within the limit.
    ASSERT_EQ(service->savePxrAccessPoints({answer(9, 9000)}, {-1}, 6), 1u);
    EXPECT_EQ(service->countPxrAccessPoints(), 50u);
    EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(9), QJMacAddress(4400)}, 0).size(), 2u);
}

// The rows of regions (fence keys) are never truncated; when they alone fill the limit, an ordinary
// answer is still there after its save, for the fix that asked for it.
TEST_F(AccessPointServiceTest, AnAnswerSurvivesItsSaveWhenRegionRowsFillTheLimit) {
    QJDaemonSettings::instance()->set("WifiLocationSizeLimit", 3);
    auto service = make();
    QJDaemonSettings::instance()->remove("WifiLocationSizeLimit");
    ASSERT_EQ(service->savePxrAccessPoints({answer(11), answer(12), answer(13), answer(14)}, {7}, 1), 4u);
    ASSERT_EQ(service->savePxrAccessPoints({answer(1, 2000), answer(2, 2000)}, {-1}, 2), 2u);
    EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2)}, 0).size(), 2u);
    EXPECT_EQ(service->countPxrAccessPoints(), 6u);
    // The next answer makes room among the rows of no fence only.
    ASSERT_EQ(service->savePxrAccessPoints({answer(3, 3000)}, {-1}, 3), 1u);
    EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2), QJMacAddress(3)}, 0).size(),
              1u);
    EXPECT_EQ(service->fenceKeysOf(QJMacAddress(12)), std::vector<int32_t>{7});
}

TEST_F(AccessPointServiceTest, MalformedServerAnswersAreDroppedBeforeTheStore) {
    auto service = make();
    struct Case {
        const char* what;
        double lat, lon, acc, vacc, alt;
        bool kept;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"ordinary", 46.5, 6.6, 25, -1, 0, true},
        {"no position (unknown to the server)", 0, 0, -1, -1, 0, true},
        {"NaN latitude", nan, 6.6, 25, -1, 0, false},
        {"NaN longitude", 46.5, nan, 25, -1, 0, false},
        {"latitude beyond the pole", 91, 6.6, 25, -1, 0, false},
        {"longitude beyond the date line", 46.5, -180.5, 25, -1, 0, false},
        {"NaN accuracy", 46.5, 6.6, nan, -1, 0, false},
        {"infinite accuracy", 46.5, 6.6, inf, -1, 0, false},
        {"negative accuracy", 46.5, 6.6, -7, -1, 0, false},
        {"accuracy larger than the earth", 46.5, 6.6, 1e9, -1, 0, false},
        {"NaN vertical accuracy", 46.5, 6.6, 25, nan, 0, false},
        {"infinite altitude", 46.5, 6.6, 25, 3, inf, false},
    };
    std::vector<QJPxrWifiAccessPoint> answers;
    uint32_t kept = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        QJPxrWifiAccessPoint ap = answer(100 + i);
        ap.location.coordinate.latitude = cases[i].lat;
        ap.location.coordinate.longitude = cases[i].lon;
        ap.location.horizontalAccuracy = cases[i].acc;
        ap.location.verticalAccuracy = cases[i].vacc;
        ap.location.altitude = cases[i].alt;
        answers.push_back(ap);
        kept += cases[i].kept;
    }
    EXPECT_EQ(service->savePxrAccessPoints(answers, {-1}, 1), kept);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(100 + i)}, 0).size(),
                  cases[i].kept ? 1u : 0u)
            << cases[i].what;
}

TEST_F(AccessPointServiceTest, OldAnswersArePurgedByAge) {
    auto service = make();
    const double now = PVAbsoluteTimeGetCurrent();
    service->savePxrAccessPoints({answer(1, now - 1000), answer(2, now - 10)}, {-1}, now);
    service->clearPxrDatabaseEntriesOlderThan(500);
    EXPECT_EQ(service->countPxrAccessPoints(), 1u);
    EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2)}, now).size(), 1u);
}

TEST_F(AccessPointServiceTest, WhileLockedAnswersAreKeptInMemoryAndMovedAtTheUnlock) {
    fLocked = true;
    auto service = make();
    ASSERT_TRUE(service->isStoreInMemory());
    EXPECT_EQ(PVTransaction::count("WifiLocation-InMemoryDatabase"), 1u);
    service->savePxrAccessPoints({answer(1), answer(2)}, {-1, 3}, 1);
    EXPECT_EQ(service->countPxrAccessPoints(), 4u);
    EXPECT_EQ(service->findPxrLocationsOfMacAddresses({QJMacAddress(1)}, 0).size(), 1u);
    fLocked = false;
    service->migratePxrDatabase();
    EXPECT_FALSE(service->isStoreInMemory());
    EXPECT_EQ(PVTransaction::count("WifiLocation-InMemoryDatabase"), 0u);
    EXPECT_EQ(service->countPxrAccessPoints(), 4u);
    EXPECT_EQ(service->fenceKeysOf(QJMacAddress(2)), (std::vector<int32_t>{-1, 3}));
}

namespace {

struct MetricsCounts {
    int32_t today = 0;
    std::vector<QJWifiMTXMetric> posted;
};

class RecordingMetrics : public QJWifiMTXDatabase::IExternal {
public:
    explicit RecordingMetrics(MetricsCounts& counts) : fCounts(counts) {}
    bool isDataProtectionEnabled() override { return false; }
    int32_t currentDay() override { return fCounts.today; }
    void postMetric(uint32_t, const QJWifiMTXMetric& message) override { fCounts.posted.push_back(message); }

private:
    MetricsCounts& fCounts;
};

} // namespace

TEST_F(AccessPointServiceTest, ScanLookupsAndServerHitsReachTheMetrics) {
    MetricsCounts counts;
    counts.today = 100;
    auto service = std::make_unique<QJWifiAccessPointLocationService>(
        std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), true,
        std::make_unique<RecordingMetrics>(counts));
    service->savePxrAccessPoints({answer(1), answer(2)}, {-1}, 1000);
    const double day100 = 100 * 86400.0 + 5;
    EXPECT_EQ(
        service->findLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2), QJMacAddress(3)}, day100)
            .size(),
        2u);
    service->findLocationsOfMacAddresses({}, day100);
    service->recordPxrHits(3);
    // The cache check of the network provider is no scan look-up.
    service->findPxrLocationsOfMacAddresses({QJMacAddress(1)}, day100);
    counts.today = 115;
    service->syncMetricsNow();
    ASSERT_EQ(counts.posted.size(), 1u);
    ASSERT_EQ(counts.posted[0].days.size(), 1u);
    const QJWifiMTXMetric::Day& d = counts.posted[0].days[0];
    EXPECT_EQ(d.scanSearchCount, 2);
    EXPECT_EQ(d.emptyScanCount, 1);
    EXPECT_EQ(d.apSearchCount, 3);
    EXPECT_EQ(d.scanHitCount, 1);
    EXPECT_EQ(d.cacheScanHitCount, 1);
    EXPECT_EQ(d.cacheAPHitCount, 2);
    EXPECT_EQ(d.tileAPHitCount, 0);
    EXPECT_EQ(d.pxrScanHitCount, 1);
    EXPECT_EQ(d.pxrAPHitCount, 3);
}

namespace {

// The metrics' day follows the virtual clock; every synchronisation asks for it once.
class ClockMetrics : public RecordingMetrics {
public:
    ClockMetrics(MetricsCounts& counts, int& syncs) : RecordingMetrics(counts), fSyncs(syncs) {}
    int32_t currentDay() override {
        ++fSyncs;
        return QJWifiMTXDatabase::dayNumber(PVAbsoluteTimeGetCurrent(), 86400);
    }

private:
    int& fSyncs;
};

} // namespace

// The service's daily metrics timer: with no scan after the first one, the service's own synchronisation
// posts the fortnight once its oldest day is 15 days old; the service gone, its timer fires no more.
TEST_F(AccessPointServiceTest, TheDailyMetricsTimerPostsThroughTheServiceUntilItGoes) {
    pvtest::VirtualClockScope clock(1000 * 86400.0 + 10);
    MetricsCounts counts;
    int syncs = 0;
    auto service = std::make_unique<QJWifiAccessPointLocationService>(
        std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), true,
        std::make_unique<ClockMetrics>(counts, syncs));
    service->findLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2)}, PVAbsoluteTimeGetCurrent());
    const int afterScan = syncs;
    clock.advance(86400 * 0.85); // a persistent timer may fire up to a tenth of its interval early
    EXPECT_EQ(syncs, afterScan);
    clock.advance(86400 * 0.2);
    EXPECT_EQ(syncs, afterScan + 1);
    EXPECT_TRUE(counts.posted.empty());
    clock.advance(86400 * 14);
    EXPECT_EQ(syncs, afterScan + 15);
    ASSERT_EQ(counts.posted.size(), 1u);
    ASSERT_EQ(counts.posted[0].days.size(), 1u);
    EXPECT_EQ(counts.posted[0].days[0].apSearchCount, 2);

    service.reset();
    const int atEnd = syncs;
    clock.advance(86400 * 3);
    pvtest::drain();
    EXPECT_EQ(syncs, atEnd);
}

// The region code's operations: the access points of one fence key near a centre, halving a score, and
// deleting by key or keeping only the keys in use.
TEST_F(AccessPointServiceTest, TheRegionOperationsWorkByFenceKey) {
    auto service = make();
    QJPxrWifiAccessPoint far = answer(3);
    far.location.coordinate.latitude = 47.5;
    ASSERT_EQ(service->savePxrAccessPoints({answer(1), answer(2), far}, {4}, 1000), 3u);
    ASSERT_EQ(service->savePxrAccessPoints({answer(5)}, {9}, 1000), 1u);
    auto near = service->getNearbyWifisForFence(4, -1, 46.5, 6.6, 500, -1, false);
    EXPECT_EQ(near.size(), 2u);
    EXPECT_TRUE(
        service->getNearbyWifisForFence(4, 80, 46.5, 6.6, 500, -1, false).empty()); // score must exceed
    service->halveScoreInPXRDatabase(QJMacAddress(1));
    QJWifiService_Type::AccessPoint scanned = QJWifiService_Type::AccessPoint::Uninitialized;
    scanned.fMac = QJMacAddress(1);
    scanned.fRssi = -55;
    const auto found = service->findLocationsOfAccessPoints({scanned}, QJDaemonLocation(), 0).at(QJMacAddress(1));
    EXPECT_EQ(found.first.fRssi, -55);
    EXPECT_EQ(found.second.score(), 40);
    pvtest::LogCapture log;
    EXPECT_TRUE(service->cleanOutOldFencesFromPXRDatabase({9}));
    EXPECT_TRUE(service->getNearbyWifisForFence(4, -1, 46.5, 6.6, 500, -1, false).empty());
    EXPECT_TRUE(service->deleteByFenceForeignKeyFromPXRDatabase(9));
    EXPECT_EQ(service->countPxrAccessPoints(), 0u);
    // Each delete tells the rows it found and left.
    EXPECT_TRUE(log.contains("@WifiVuv, dbclean, was, 4, now, 1"));
    EXPECT_TRUE(log.contains("@WifiVuv, dbdel, was, 1, now, 0"));
}

// The shared service is one per vendor and root: the services of one daemon (universes of one vendor)
// share it, another vendor gets its own, and a new root (a test's temporary one) gets one whose store
// lies below that root, without the answers of the first.
TEST_F(AccessPointServiceTest, TheSharedServiceFollowsTheVendorAndTheRootItIsAskedFor) {
    const QJSiloRef silo = QJDispatchSilo::create("AccessPointServiceTest");
    const auto vendor = QJServiceVendor::create();
    const auto one = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    const auto another = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    const auto elsewhere = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());

    const auto first = QJWifiAccessPointLocationService::instance(one);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QJWifiAccessPointLocationService::instance(another), first);
    EXPECT_NE(QJWifiAccessPointLocationService::instance(elsewhere), first);
    first->clearPxrDatabase();
    ASSERT_EQ(first->savePxrAccessPoints({answer(1)}, {-1}, 1), 1u);
    {
        pvtest::TemporaryRoot newRoot;
        const auto moved = QJWifiAccessPointLocationService::instance(one);
        ASSERT_NE(moved, first);
        EXPECT_TRUE(moved->findPxrLocationsOfMacAddresses({QJMacAddress(1)}, 0).empty());
        ASSERT_EQ(moved->savePxrAccessPoints({answer(2)}, {-1}, 2), 1u);
        bool below = false; // the moved service's store lies below the new root
        for (const auto& entry : std::filesystem::recursive_directory_iterator(newRoot.path()))
            below = below || entry.path().filename() == "cache_encryptedB.db";
        EXPECT_TRUE(below);
    }
    // Back under the first root: the first service, with its answer and without the other's.
    EXPECT_EQ(QJWifiAccessPointLocationService::instance(one), first);
    EXPECT_EQ(first->findPxrLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2)}, 0).size(), 1u);
    first->clearPxrDatabase();
    // Kept past this test, the service's daily metrics timer would run on into the next one and sync
    // (and post) the metrics store below that test's root.
    QJWifiAccessPointLocationService::releaseKeptInstanceForTesting();
}

}  // namespace qj_wifi_access_point_location_service_tests
