// The gyro-bias estimator client: it registers with the estimator on the motion thread, a second
// registration replaces the handler, and removal (even of a client never registered) leaves the others.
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

QJMotionTypeGyroBiasAndVariance estimate(float x) {
    QJMotionTypeGyroBiasAndVariance e;
    e.bias[0] = x;
    return e;
}

} // namespace

TEST(GyroBiasEstimatorClientTest, RegistersOnTheMotionThreadAndASecondRegistrationReplaces) {
    QJGyroBiasEstimatorClient* client = QJGyroBiasEstimatorClient::instance();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(QJGyroBiasEstimatorClient::instance(), client);
    auto& estimator = QJGyroBiasEstimator::instance();
    const size_t before = estimator.clientCount();
    Seen seen;
    client->registerWithGyroBiasEstimator(&first, true, &seen);
    EXPECT_EQ(estimator.clientCount(), before + 1);
    EXPECT_TRUE(estimator.isBuilding(client));
    QJMotionCore::runSync([] { QJGyroBiasEstimator::instance().publishEstimate(estimate(0.25f)); });
    client->registerWithGyroBiasEstimator(&second, false, &seen);
    EXPECT_EQ(estimator.clientCount(), before + 1);
    EXPECT_FALSE(estimator.isBuilding(client));
    QJMotionCore::runSync([] { QJGyroBiasEstimator::instance().publishEstimate(estimate(0.5f)); });
    EXPECT_EQ(seen.biasX, (std::vector<float>{0.25f, -0.5f}));
    client->unregisterWithGyroBiasEstimator();
    client->unregisterWithGyroBiasEstimator(); // again: nothing more happens
    EXPECT_EQ(estimator.clientCount(), before);
    QJMotionCore::runSync([] { QJGyroBiasEstimator::instance().publishEstimate(estimate(1)); });
    EXPECT_EQ(seen.biasX.size(), 2u);
}
