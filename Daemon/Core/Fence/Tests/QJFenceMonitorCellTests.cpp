// The cell sub-monitor's two sufficiency tests, and its silent notifier.
#include "Daemon/Core/Fence/QJFenceMonitorCell.h"

#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

using QJFenceManager_Type::Fence;

namespace {
class FenceMonitorCellTest : public ::testing::Test {
protected:
    void SetUp() override {
        fSilo->sync([&] { fCell = std::make_shared<QJFenceMonitorCell>(fUniverse); });
    }
    void TearDown() override {
        fSilo->sync([&] { fCell.reset(); });
        pvtest::drain();
    }
    // A location due north of the fence centre at metres (the equator: 1 degree is 110574 m).
    QJDaemonLocation north(double metres) {
        QJDaemonLocation l;
        l.coordinate = {metres / 110574.3, 0};
        l.horizontalAccuracy = 1000;
        l.type = kQJLocationTypeCell;
        return l;
    }
    std::pair<bool, bool> tests(const Fence& fence, const QJDaemonLocation& at) {
        std::pair<bool, bool> result;
        fSilo->sync([&] {
            result = {fCell->lacMonitoringSufficient(fence, at), fCell->cellMonitoringSufficient(fence, at)};
        });
        return result;
    }
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("FenceMonitorCellTestSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJFenceMonitorCell> fCell;
};

Fence small(double radius = 100) {
    Fence f("com.example.app", "f", "", 0, 0, radius, 10, 1);
    f.referenceFrame = 1;
    return f;
}
} // namespace

TEST_F(FenceMonitorCellTest, DistanceRules) {
    struct Case {
        double metres;
        bool lac;
        bool cell;
    } cases[] = {{120000, true, true}, {100000, false, true}, {15000, false, false}, {400, false, false}};
    for (const Case& c : cases)
        EXPECT_EQ(tests(small(), north(c.metres)), std::make_pair(c.lac, c.cell)) << c.metres;
}

// At the centre, with a (negative, invalid) accuracy that makes the comparison exactly 0: not sufficient;
// half a metre less and it is.
TEST_F(FenceMonitorCellTest, ExactlyOnTheComparisonIsNotSufficient) {
    QJDaemonLocation at = north(0);
    at.horizontalAccuracy = -(100 + QJFenceMonitorCell::kCellMargin);
    EXPECT_FALSE(tests(small(), at).second);
    at.horizontalAccuracy -= 0.5;
    EXPECT_TRUE(tests(small(), at).second);
    at.horizontalAccuracy = -(100 + QJFenceMonitorCell::kLacMargin);
    EXPECT_FALSE(tests(small(), at).first);
}

TEST_F(FenceMonitorCellTest, LargeThrottledOrShiftedFencesPassTheCellTest) {
    Fence throttled = small();
    throttled.throttled = true;
    Fence shifted = small();
    shifted.referenceFrame = 2;
    for (const Fence& f : {small(500), throttled, shifted})
        EXPECT_EQ(tests(f, north(10)), std::make_pair(false, true));
    EXPECT_EQ(tests(small(400), north(10)), std::make_pair(false, false));
}

TEST_F(FenceMonitorCellTest, NotificationNamesAreNumbers) {
    fSilo->sync([&] {
        EXPECT_EQ(fCell->notificationName(QJFenceMonitor_Type::kNotificationDelayTriggerReceived), "2");
    });
}

// A client of the cell sub-monitor, as the region monitor makes one: each registration is held by the
// notifier, and the sub-monitor, which observes nothing, never delivers.
TEST_F(FenceMonitorCellTest, RegistrationsAreHeldAndNothingIsDelivered) {
    struct Heard {
        int count = 0;
    } heard;
    auto onCell = [](int, const QJFenceMonitor_Type::Notification&,
                     const QJFenceMonitor_Type::NotificationData&,
                     void* context) { ++static_cast<Heard*>(context)->count; };
    std::unique_ptr<QJFenceMonitorCell_Type::Client> client;
    int held = 0;
    fSilo->sync([&] {
        client = QJFenceMonitorCell_Type::Client::create(*fCell, onCell, &heard, fUniverse);
        for (auto n : {QJFenceMonitor_Type::kNotificationTriggerReceived,
                       QJFenceMonitor_Type::kNotificationDelayTriggerReceived,
                       QJFenceMonitor_Type::kNotificationMonitoringAvailable,
                       QJFenceMonitor_Type::kNotificationFenceStatusChanged})
            client->registerForNotificationWithReply(n, [&held] { ++held; });
    });
    pvtest::drain();
    fSilo->sync([&] { EXPECT_EQ(held, 4); });
    fSilo->sync([&] {
        fCell->startMonitoring(small());
        fCell->handleMonitoringDataChanged(small());
        fCell->stopMonitoring(small());
    });
    pvtest::drain();
    fSilo->sync([&] {
        EXPECT_EQ(heard.count, 0);
        client.reset();
    });
}
