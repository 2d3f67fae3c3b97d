// The gyro-bias estimator client: it registers with the process-wide estimator on the motion thread. The
// client is one for the process and its registrants are known by their contexts: each keeps its own
// handler and flag, a second registration of one replaces only its own, and a removal (even of one never
// registered) leaves the others. Estimates are the coprocessor's relayed reports, which reach every
// registrant not building a table.
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimatorClient.h"

#include "Platform/Testing/PVDrain.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Seen {
    std::vector<float> biasX;
};

void first(const QJMotionTypeGyroBiasAndVariance& estimate, void* context) {
    static_cast<Seen*>(context)->biasX.push_back(estimate.bias[0]);
}

void second(const QJMotionTypeGyroBiasAndVariance& estimate, void* context) {
    static_cast<Seen*>(context)->biasX.push_back(-estimate.bias[0]);
}

void relay(float x) {
    QJMotionTypeGyroBiasAndVariance e;
    e.bias[0] = x;
    QJMotionCore::runSync([e] { QJGyroBiasEstimator::instance().notifySPUClients(e, 25, 0); });
}

size_t clients() {
    size_t n = 0;
    QJMotionCore::runSync([&] { n = QJGyroBiasEstimator::instance().clientCount(); });
    return n;
}

bool building(const void* registrant) {
    bool b = false;
    QJMotionCore::runSync([&] { b = QJGyroBiasEstimator::instance().isBuilding(registrant); });
    return b;
}

} // namespace

TEST(GyroBiasEstimatorClientTest, RegistersOnTheMotionThreadAndASecondRegistrationReplacesItsOwn) {
    QJGyroBiasEstimatorClient* client = QJGyroBiasEstimatorClient::instance();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(QJGyroBiasEstimatorClient::instance(), client);
    const size_t before = clients();
    Seen seen;
    client->registerWithGyroBiasEstimator(&first, false, &seen);
    EXPECT_EQ(clients(), before + 1);
    EXPECT_FALSE(building(&seen));
    seen.biasX.clear(); // the estimate an earlier test left cached, if any
    relay(0.25f);
    client->registerWithGyroBiasEstimator(&second, true, &seen);
    EXPECT_EQ(clients(), before + 1);
    EXPECT_TRUE(building(&seen));
    // The replacement got the cached estimate at once.
    EXPECT_EQ(seen.biasX, (std::vector<float>{0.25f, -0.25f}));
    client->registerWithGyroBiasEstimator(&second, false, &seen);
    seen.biasX.clear();
    relay(0.5f);
    EXPECT_EQ(seen.biasX, (std::vector<float>{-0.5f}));
    client->unregisterWithGyroBiasEstimator(&seen);
    client->unregisterWithGyroBiasEstimator(&seen); // again: nothing more happens
    EXPECT_EQ(clients(), before);
    relay(1);
    EXPECT_EQ(seen.biasX.size(), 1u);
}

TEST(GyroBiasEstimatorClientTest, RegistrantsAtOnceEachKeepTheirOwnHandlerAndFlag) {
    QJGyroBiasEstimatorClient* client = QJGyroBiasEstimatorClient::instance();
    ASSERT_NE(client, nullptr);
    const size_t before = clients();
    Seen a, b, c;
    client->registerWithGyroBiasEstimator(&first, false, &a);
    client->registerWithGyroBiasEstimator(&second, false, &b);
    client->registerWithGyroBiasEstimator(&first, true, &c); // building a table: no relayed reports
    EXPECT_EQ(clients(), before + 3);
    EXPECT_FALSE(building(&a));
    EXPECT_FALSE(building(&b));
    EXPECT_TRUE(building(&c));
    a.biasX.clear(), b.biasX.clear(), c.biasX.clear(); // the cached estimate each got on registering
    relay(0.125f);
    EXPECT_EQ(a.biasX, (std::vector<float>{0.125f}));
    EXPECT_EQ(b.biasX, (std::vector<float>{-0.125f}));
    EXPECT_TRUE(c.biasX.empty());

    // One leaving takes only its own registration away.
    client->unregisterWithGyroBiasEstimator(&a);
    EXPECT_EQ(clients(), before + 2);
    relay(0.375f);
    EXPECT_EQ(a.biasX.size(), 1u);
    EXPECT_EQ(b.biasX, (std::vector<float>{-0.125f, -0.375f}));
    EXPECT_TRUE(building(&c));
    client->unregisterWithGyroBiasEstimator(&b);
    client->unregisterWithGyroBiasEstimator(&c);
    EXPECT_EQ(clients(), before);
}
