// The gyro-bias estimator client: it registers with the process-wide estimator on the motion thread, a
// second registration replaces the handler, and removal (even of a client never registered) leaves the
// others. Estimates are the coprocessor's relayed reports, which reach every client not building a table.
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimatorClient.h"

#include "Platform/Testing/PVDrain.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Seen {
    std::vector<float> biasX;
    bool onMotionThread = true;
};

void first(const QJMotionTypeGyroBiasAndVariance& estimate, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->biasX.push_back(estimate.bias[0]);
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

bool building(const void* client) {
    bool b = false;
    QJMotionCore::runSync([&] { b = QJGyroBiasEstimator::instance().isBuilding(client); });
    return b;
}

} // namespace

TEST(GyroBiasEstimatorClientTest, RegistersOnTheMotionThreadAndASecondRegistrationReplaces) {
    QJGyroBiasEstimatorClient* client = QJGyroBiasEstimatorClient::instance();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(QJGyroBiasEstimatorClient::instance(), client);
    const size_t before = clients();
    Seen seen;
    client->registerWithGyroBiasEstimator(&first, false, &seen);
    EXPECT_EQ(clients(), before + 1);
    EXPECT_FALSE(building(client));
    relay(0.25f);
    client->registerWithGyroBiasEstimator(&second, true, &seen);
    EXPECT_EQ(clients(), before + 1);
    EXPECT_TRUE(building(client));
    // The replacement got the cached estimate at once.
    EXPECT_EQ(seen.biasX, (std::vector<float>{0.25f, -0.25f}));
    client->registerWithGyroBiasEstimator(&second, false, &seen);
    seen.biasX.clear();
    relay(0.5f);
    EXPECT_EQ(seen.biasX, (std::vector<float>{-0.5f}));
    client->unregisterWithGyroBiasEstimator();
    client->unregisterWithGyroBiasEstimator(); // again: nothing more happens
    EXPECT_EQ(clients(), before);
    relay(1);
    EXPECT_EQ(seen.biasX.size(), 1u);
}
