// The Wi-Fi location client over the real provider service and Wi-Fi service (simulated manager,
// virtual clock): no request while Wi-Fi is off, a good Wi-Fi fix ends the request, and without one the
// request ends after its time-out.
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationClient.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderAdapter.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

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

// The fix comes as the real provider publishes it, and its handler names itself to the profiling hook.
TEST_F(WifiLocationClientTest, AGoodWifiFixEndsTheRequestAndReachesTheReceiver) {
    pvsim::WiFi::setPowered(true);
    start();
    QJProfiledNames profiled;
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
    EXPECT_TRUE(profiled.contains("QJWifiLocationClient::onWifiProviderNotification"));
    EXPECT_FALSE(profiled.contains("QJWifiLocationClient::onRequestTimer"));
    store->clearPxrDatabase();
}

// The time-out is the silo's timer firing on the virtual clock; its handler names itself to the profiling
// hook.
TEST_F(WifiLocationClientTest, WithoutAFixTheRequestEndsAfterItsTimeOut) {
    pvsim::WiFi::setPowered(true);
    start();
    QJProfiledNames profiled;
    QJWifiAccessPointLocationService::instance(fUniverse)->clearPxrDatabase();
    pvsim::WiFi::setAir({wifitest::ap("6:5e:10:aa:0:7", "Unknown", -50, 6)});
    makeClient();
    ASSERT_TRUE(request());
    runFor(8);
    EXPECT_TRUE(active());
    EXPECT_FALSE(profiled.contains("QJWifiLocationClient::onRequestTimer"));
    runFor(3);
    EXPECT_FALSE(active());
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(profiled.contains("QJWifiLocationClient::onRequestTimer"));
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

// Every Wi-Fi fix reaches the receiver; only a Wi-Fi fix inside the desired accuracy with a valid
// position ends the request, and a fix of another kind is dropped.
TEST_F(WifiLocationClientTest, OnlyAGoodEnoughWifiFixEndsTheRequest) {
    struct Case {
        const char* label;
        int type;
        double accuracy;
        double latitude;
        bool received;
        bool stillActive;
    };
    const Case cases[] = {
        {"Wi-Fi at 65 m", 4, 65, 37.3, true, false},
        {"second Wi-Fi type at 65 m", 11, 65, 37.3, true, false},
        {"Wi-Fi at 150 m", 4, 150, 37.3, true, true},
        {"Wi-Fi at 100 m", 4, 100, 37.3, true, true},
        {"Wi-Fi without accuracy", 4, 0, 37.3, true, true},
        {"Wi-Fi off the globe", 4, 65, 95, true, true},
        {"GNSS at 5 m", 1, 5, 37.3, false, true},
    };
    pvsim::WiFi::setPowered(true);
    start();
    QJWifiAccessPointLocationService::instance(fUniverse)->clearPxrDatabase();
    makeClient();
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fReceived.clear();
        }
        ASSERT_TRUE(request()) << c.label;
        fUniverse->silo()->sync([&] {
            QJDaemonLocation fix;
            fix.type = c.type;
            fix.coordinate = {c.latitude, -122.03};
            fix.horizontalAccuracy = c.accuracy;
            fClient->handleWifiLocation(fix);
        });
        EXPECT_EQ(received().size(), c.received ? 1u : 0u) << c.label;
        EXPECT_EQ(active(), c.stillActive) << c.label;
        fUniverse->silo()->sync([this] { fClient->cancelLocationRequest(); });
    }
}

// A second request while one is active starts the time-out again; Wi-Fi switched off through the real
// service ends the request at once.
TEST_F(WifiLocationClientTest, ARepeatedRequestRestartsTheTimeOutAndWifiOffEndsIt) {
    pvsim::WiFi::setPowered(true);
    start();
    QJWifiAccessPointLocationService::instance(fUniverse)->clearPxrDatabase();
    pvsim::WiFi::setAir({wifitest::ap("6:5e:10:aa:0:7", "Unknown", -50, 6)});
    makeClient();
    ASSERT_TRUE(request());
    runFor(8);
    ASSERT_TRUE(request());
    runFor(8);
    EXPECT_TRUE(active()) << "16 s after the first request, 8 s after the second";
    runFor(3);
    EXPECT_FALSE(active());

    ASSERT_TRUE(request());
    runFor(1);
    ASSERT_TRUE(active());
    pvsim::WiFi::setPowered(false);
    pvtest::drain();
    EXPECT_FALSE(active());
    EXPECT_FALSE(request()) << "Wi-Fi off: nothing is sent";
}

} // namespace

}  // namespace qj_wifi_location_client_tests
