// The Wi-Fi location client over the real provider service and Wi-Fi service (simulated manager,
// virtual clock): no request while Wi-Fi is off, a good Wi-Fi fix ends the request, and without one the
// request ends after its time-out.
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationClient.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderAdapter.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Platform/Time/PVTime.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_location_client_tests {

namespace {

class WifiLocationClientTest : public wifitest::WifiServiceTest {
protected:
    void SetUp() override {
        WifiServiceTest::SetUp();
        QJWifiLocationProviderAdapter::registerServiceClass();
    }
    void TearDown() override {
        fUniverse->silo()->sync([this] { fClient.reset(); });
        WifiServiceTest::TearDown();
    }
    void makeClient() {
        fUniverse->silo()->sync([this] {
            fClient = std::make_unique<QJWifiLocationClient>(fUniverse, [this](const QJDaemonLocation& l) {
                std::lock_guard<std::mutex> lock(fMutex);
                fReceived.push_back(l);
            });
        });
        pvtest::drain();
    }
    bool request() {
        bool sent = false;
        fUniverse->silo()->sync([&] { sent = fClient->requestLocation({}); });
        return sent;
    }
    bool active() {
        bool out = false;
        fUniverse->silo()->sync([&] { out = fClient->hasActiveRequest(); });
        return out;
    }
    void runFor(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            clock.advance(0.5);
            pvtest::drain();
        }
    }
    std::vector<QJDaemonLocation> received() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fReceived;
    }

    std::unique_ptr<QJWifiLocationClient> fClient;
    std::mutex fMutex;
    std::vector<QJDaemonLocation> fReceived;
};

QJPxrWifiAccessPoint answer(const char* mac, double lat, double lon, int32_t channel) {
    QJPxrWifiAccessPoint ap;
    ap.address = QJMacAddress::parse(mac);
    ap.location.coordinate.latitude = lat;
    ap.location.coordinate.longitude = lon;
    ap.location.horizontalAccuracy = 25;
    ap.location.timestamp = PVAbsoluteTimeGetCurrent();
    ap.score = 90, ap.channel = channel, ap.reach = 40;
    return ap;
}

TEST_F(WifiLocationClientTest, NoRequestWhileWifiIsOff) {
    start();
    makeClient();
    EXPECT_FALSE(request());
    EXPECT_FALSE(active());
}

TEST_F(WifiLocationClientTest, AGoodWifiFixEndsTheRequestAndReachesTheReceiver) {
    pvsim::WiFi::setPowered(true);
    start();
    auto store = QJWifiAccessPointLocationService::instance(fUniverse);
    store->clearPxrDatabase();
    ASSERT_EQ(store->savePxrAccessPoints({answer("0:a:1b:2c:3d:4e", 37.33182, -122.03118, 6),
                                          answer("2:1b:0:2c:0:4e", 37.33201, -122.03054, 11),
                                          answer("2:1b:1:2c:25:4e", 37.33160, -122.03202, 1)},
                                         {-1}, PVAbsoluteTimeGetCurrent()),
              3u);
    pvsim::WiFi::setAir({wifitest::ap("0:a:1b:2c:3d:4e", "One", -50, 6),
                         wifitest::ap("2:1b:0:2c:0:4e", "Two", -60, 11),
                         wifitest::ap("2:1b:1:2c:25:4e", "Three", -70, 1)});
    makeClient();
    ASSERT_TRUE(request());
    EXPECT_TRUE(active());
    runFor(5);
    auto fixes = received();
    ASSERT_FALSE(fixes.empty());
    EXPECT_EQ(fixes.back().type, 4);
    EXPECT_LT(+fixes.back().horizontalAccuracy, 100);
    EXPECT_FALSE(active());
    store->clearPxrDatabase();
}

TEST_F(WifiLocationClientTest, WithoutAFixTheRequestEndsAfterItsTimeOut) {
    pvsim::WiFi::setPowered(true);
    start();
    QJWifiAccessPointLocationService::instance(fUniverse)->clearPxrDatabase();
    pvsim::WiFi::setAir({wifitest::ap("6:5e:10:aa:0:7", "Unknown", -50, 6)});
    makeClient();
    ASSERT_TRUE(request());
    runFor(8);
    EXPECT_TRUE(active());
    runFor(3);
    EXPECT_FALSE(active());
    EXPECT_TRUE(received().empty());
}

TEST_F(WifiLocationClientTest, AClientWithoutAReceiverTakesFixesAllTheSame) {
    start();
    std::unique_ptr<QJWifiLocationClient> quiet;
    fUniverse->silo()->sync([&] {
        quiet = std::make_unique<QJWifiLocationClient>(fUniverse, nullptr);
        QJDaemonLocation fix;
        fix.type = 4;
        fix.coordinate = {37.33182, -122.03118};
        fix.horizontalAccuracy = 30;
        quiet->handleWifiLocation(fix);
        quiet.reset();
    });
}

} // namespace

}  // namespace qj_wifi_location_client_tests
