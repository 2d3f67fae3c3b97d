// The fitness-tracking stand-in through the vendor: tracking on at registration for every later client,
// invalid notifications refused, and notification 4 only when the logging mode changes.
#include "Daemon/Core/StandIns/QJFitnessTrackingNotifier.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using Type = QJFitnessTrackingNotifier_Type;
using Received = std::vector<std::pair<int, bool>>;

void onNotification(int, const Type::Notification& n, const Type::NotificationData& d, void* context) {
    static_cast<Received*>(context)->emplace_back(int(n), d.fitnessTrackingEnabled);
}

class FitnessTrackingStandIn : public ::testing::Test {
protected:
    FitnessTrackingStandIn() { QJFitnessTrackingNotifierRegisterService(); }
    ~FitnessTrackingStandIn() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    void client(Received& received, std::initializer_list<Type::Notification> kinds) {
        fClients.push_back(Type::Client::create(&onNotification, &received, fUniverse));
        for (auto n : kinds)
            fClients.back()->registerForNotification(n);
        pvtest::drain();
    }

    template <class F> void onNotifier(F&& f) {
        auto adapter = std::dynamic_pointer_cast<QJFitnessTrackingNotifierAdapter>(
            fVendor->getServiceWithName(Type::kServiceName));
        pvtest::drain();
        ASSERT_NE(adapter, nullptr);
        QJFitnessTrackingNotifierAdapter::getSilo()->sync([&] { f(*adapter->adaptee()); });
        pvtest::drain();
    }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("FitnessClientSilo"), fVendor);
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

TEST_F(FitnessTrackingStandIn, TrackingOnReachesEveryClientOfZero) {
    Received first, second, alerts;
    // Every registration posts the state to the clients of 0 again.
    client(first, {0, 1, 4});
    EXPECT_EQ(first, Received(3, {0, true}));
    // A registration for 2 posts the state, never notification 2 itself.
    client(alerts, {2, 3});
    EXPECT_EQ(alerts, Received{});
    EXPECT_EQ(first, Received(5, {0, true}));
    client(second, {0});
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(second.back(), (std::pair<int, bool>{0, true}));
}

TEST_F(FitnessTrackingStandIn, InvalidNotificationIsRefused) {
    pvtest::LogCapture log;
    Received received;
    client(received, {5});
    EXPECT_TRUE(log.contains("QJFitnessTrackingNotifier::Invalid notification: 5"));
    EXPECT_EQ(received, Received{});
}

TEST_F(FitnessTrackingStandIn, LoggingModeChangesPostNotificationFour) {
    Received received;
    client(received, {4});
    onNotifier([](QJFitnessTrackingNotifier& n) {
        n.setMotionSensorLoggingMode(1);
        n.setMotionSensorLoggingMode(1);
        n.setMotionSensorLoggingMode(2);
    });
    EXPECT_EQ(received, (Received{{4, false}, {4, true}}));
}

TEST_F(FitnessTrackingStandIn, OnlyTheCurrentStateIsKept) {
    Received first;
    client(first, {0, 1});
    onNotifier([](QJFitnessTrackingNotifier& n) {
        n.setFitnessTrackingEnabled(false);
        n.refreshFitnessTrackingEnabled();
        n.setFitnessTrackingEnabled(true);
        n.refreshFitnessTrackingEnabled();
    });
    EXPECT_EQ(first.back(), (std::pair<int, bool>{0, true}));
    Received later;
    client(later, {0, 1});
    ASSERT_FALSE(later.empty());
    for (const auto& item : later)
        EXPECT_EQ(item, (std::pair<int, bool>{0, true}));
}

} // namespace
