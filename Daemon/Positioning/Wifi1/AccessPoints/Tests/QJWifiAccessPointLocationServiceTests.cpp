// The access-point location service's store of server answers: fence keys, the size limit, lookups,
// clearing, and the answers kept in memory while protected data is unavailable.
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Platform/Process/PVTransaction.h"

#include <gtest/gtest.h>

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
    service->countPxrAnsweredAccessPoints(2);
    EXPECT_EQ(service->pxrHits(), 2u);
    service->clearPxrAccessPoints();
    EXPECT_EQ(service->countPxrAccessPoints(), 0u);
}

TEST_F(AccessPointServiceTest, TheSizeLimitSettingBoundsTheRowsOfNoFence) {
    QJDaemonSettings::instance()->set("WifiLocationSizeLimit", 2);
    auto service = make();
    QJDaemonSettings::instance()->remove("WifiLocationSizeLimit");
    ASSERT_EQ(service->savePxrAccessPoints({answer(1, 100), answer(2, 200), answer(3, 300)}, {-1}, 1), 3u);
    // The limit is applied before each save: the oldest row beyond it goes at the next one.
    ASSERT_EQ(service->savePxrAccessPoints({answer(4, 400)}, {-1}, 2), 1u);
    EXPECT_EQ(service->countPxrAccessPoints(), 3u);
    EXPECT_TRUE(service->findPxrLocationsOfMacAddresses({QJMacAddress(1)}, 0).empty());
}

TEST_F(AccessPointServiceTest, OldAnswersArePurgedByAge) {
    auto service = make();
    const double now = PVAbsoluteTimeGetCurrent();
    service->savePxrAccessPoints({answer(1, now - 1000), answer(2, now - 10)}, {-1}, now);
    service->clearPxrAccessPointsOlderThan(500);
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
    service->onDataAvailable();
    EXPECT_FALSE(service->isStoreInMemory());
    EXPECT_EQ(PVTransaction::count("WifiLocation-InMemoryDatabase"), 0u);
    EXPECT_EQ(service->countPxrAccessPoints(), 4u);
    EXPECT_EQ(service->fenceKeysOf(QJMacAddress(2)), (std::vector<int32_t>{-1, 3}));
}
