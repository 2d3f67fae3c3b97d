// The turn-state estimator's decisions, and the service over the compass: only changes are notified, the
// compass feed follows the clients and the estimator outlives a detach.
#include "Daemon/Motion/TurnState/QJTurnState.h"

#include "Daemon/Motion/Compass/Tests/QJCompassTestSupport.h"

#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void feed(QJTurnStateEstimator& e, int count, float x, float y = 20, float z = -30) {
    for (int i = 0; i < count; ++i)
        e.addSample(x, y, z);
}

TEST(TurnStateEstimatorTest, DecisionsComeEveryThirtySamples) {
    QJTurnStateEstimator e;
    e.addSample(1, 2, 3);
    EXPECT_EQ(e.sampleCount(), 0u) << "not configured: ignored";
    e.configure(100);
    EXPECT_EQ(e.period(), 30u);
    feed(e, 29, 10);
    EXPECT_EQ(e.state(), QJTurnStateEstimator::kUnknown);
    feed(e, 1, 10);
    EXPECT_EQ(e.state(), QJTurnStateEstimator::kTurning) << "the low-pass is still rising to the field";
    feed(e, 600, 10);
    EXPECT_EQ(e.state(), QJTurnStateEstimator::kStatic) << "a constant field settles";
}

// The low-pass to the last bit: the input weighed by the widened single-precision 0.3, the memory by 0.7
// in single precision. Samples before configure() leave it alone and configure() keeps it.
TEST(TurnStateEstimatorTest, TheLowPassRoundsAsItIsDefined) {
    QJTurnStateEstimator e;
    e.addSample(100, 100, 100);
    EXPECT_EQ(e.smoothed(0), 0.0f) << "not configured: not touched";
    e.configure(100);
    struct Step {
        float input;
        float smoothed;
    };
    // A plain double 0.3 gives 0x1.c6a7fp-4, 0x1.f6f694p+0, -0x1.155726p-4 and -0x1.8446cep-5.
    const Step steps[] = {{0.37f, 0x1.c6a7f2p-4f}, {6.29f, 0x1.f6f696p+0f}, {-4.81f, -0x1.155716p-4f},
                          {0.0f, -0x1.8446b8p-5f}};
    for (const Step& s : steps) {
        e.addSample(s.input, 2 * s.input, 0);
        EXPECT_EQ(e.smoothed(0), s.smoothed) << s.input;
        EXPECT_EQ(e.smoothed(2), 0.0f);
    }
    e.configure(100);
    EXPECT_EQ(e.smoothed(0), steps[3].smoothed) << "configure() keeps the memory";
}

// A level of exactly 3.4 (single precision) is steady: x settles on A, then on A + 3.4 while the median
// stays A; configure() empties the spread windows (not the median or the low-pass), so the 30 squared
// deviations of the decision are all 3.4 x 3.4 and their mean is exact.
TEST(TurnStateEstimatorTest, ALevelOfExactly3Point4IsSteady) {
    QJTurnStateEstimator e;
    e.configure(100);
    feed(e, 300, 0x1.0624dep-10f, 0, 0);
    const float a = e.smoothed(0);
    feed(e, 60, 0x1.b353f8p+1f, 0, 0);
    ASSERT_EQ(e.smoothed(0) - a, 3.4f);
    e.configure(100);
    feed(e, 29, 0x1.b353f8p+1f, 0, 0);
    ASSERT_EQ(e.state(), QJTurnStateEstimator::kUnknown);
    feed(e, 1, 0x1.b353f8p+1f, 0, 0);
    EXPECT_EQ(e.state(), QJTurnStateEstimator::kStatic);
}

// One axis held 4 (or 3) units from its median for the 30 samples before a decision, the others on theirs.
TEST(TurnStateEstimatorTest, FourUnitsFromTheMedianIsTurning) {
    struct Case {
        float offset;
        int32_t state;
    };
    for (const Case& c : {Case{4, QJTurnStateEstimator::kTurning}, Case{3, QJTurnStateEstimator::kStatic},
                          Case{-4, QJTurnStateEstimator::kTurning}}) {
        SCOPED_TRACE(c.offset);
        QJTurnStateEstimator e;
        e.configure(100);
        feed(e, 600, 10);
        ASSERT_EQ(e.state(), QJTurnStateEstimator::kStatic);
        feed(e, 90, 10 + c.offset); // the low-pass reaches the offset well before the last 30
        EXPECT_EQ(e.state(), c.state);
    }
}

void onTurn(int, const QJTurnState_Type::Notification&, const QJTurnState_Type::NotificationData& data,
            void* context) {
    static_cast<std::vector<int32_t>*>(context)->push_back(data.turnState);
}

TEST(TurnStateServiceTest, OnlyChangesAreNotifiedAndTheEstimatorOutlivesADetach) {
    QJCompassTestScope scope;
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("TurnStateClientSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::vector<int32_t> heard;
    auto client = QJTurnState_Type::Client::create(&onTurn, &heard, universe);
    client->registerForNotification(QJTurnState_Type::kTurnStateChanged);
    pvtest::drain();
    auto adapter = std::dynamic_pointer_cast<QJTurnStateAdapter>(vendor->getServiceWithName("QJTurnState"));
    ASSERT_TRUE(adapter);
    QJTurnState* turn = adapter->adaptee();
    ASSERT_TRUE(turn);
    EXPECT_TRUE(turn->isAttached());

    auto publish = [&scope](int count, double x) {
        for (int i = 0; i < count; ++i) {
            QJCompass_Type::Sample s;
            s.compass.calibratedField[0] = float(x);
            s.compass.calibratedField[1] = 20;
            s.compass.calibratedField[2] = -30;
            scope.compass().publish(s);
        }
        pvtest::drain();
    };
    publish(30, 10);
    publish(600, 10);
    EXPECT_EQ(heard, (std::vector<int32_t>{2, 1})) << "the first decision, then one change";
    EXPECT_EQ(turn->lastTurnState(), 1);

    client->unregisterForNotification(QJTurnState_Type::kTurnStateChanged);
    pvtest::drain();
    EXPECT_FALSE(turn->isAttached());
    const uint32_t count = turn->estimator().sampleCount();
    publish(20, 50); // nobody listens: not fed
    EXPECT_EQ(turn->estimator().sampleCount(), count);

    client->registerForNotification(QJTurnState_Type::kTurnStateChanged);
    pvtest::drain();
    EXPECT_TRUE(turn->isAttached());
    publish(30, 10);
    EXPECT_EQ(turn->estimator().sampleCount(), count + 30) << "not reset by the new attach";
    EXPECT_EQ(heard.size(), 2u);
    client.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

TEST(TurnStateServiceTest, WithoutACompassNothingIsAttachedAndTheStateStaysUnknown) {
    QJCompass::setInstanceForTesting(nullptr); // no compass
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("TurnStateNoCompassSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::vector<int32_t> heard;
    auto client = QJTurnState_Type::Client::create(&onTurn, &heard, universe);
    client->registerForNotification(QJTurnState_Type::kTurnStateChanged);
    pvtest::drain();
    auto adapter = std::dynamic_pointer_cast<QJTurnStateAdapter>(vendor->getServiceWithName("QJTurnState"));
    ASSERT_TRUE(adapter);
    QJTurnState* turn = adapter->adaptee();
    ASSERT_TRUE(turn);
    EXPECT_FALSE(turn->isAttached());
    EXPECT_EQ(turn->estimator().window(), -1);
    EXPECT_EQ(turn->lastTurnState(), 0);
    EXPECT_TRUE(heard.empty());
    client.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJCompass::setInstanceForTesting(nullptr, false);
}

} // namespace
