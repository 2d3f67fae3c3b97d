// The mediator and vehicle-connection stand-ins through the vendor: what they are handed reaches their
// clients, the vehicle connection is kept for a later client and answers the sessions' questions.
#include "Daemon/Core/StandIns/QJMotionStateMediator.h"
#include "Daemon/Core/StandIns/QJVehicleConnectionNotifier.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class StandInNotifiers : public ::testing::Test {
protected:
    StandInNotifiers() {
        QJMotionStateMediatorRegisterService();
        QJVehicleConnectionNotifierRegisterService();
    }
    ~StandInNotifiers() override {
        fMediatorClients.clear();
        fVehicleClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    template <class Adapter, class F> void onService(const char* name, F&& f) {
        auto adapter = std::dynamic_pointer_cast<Adapter>(fVendor->getServiceWithName(name));
        pvtest::drain();
        ASSERT_NE(adapter, nullptr);
        Adapter::getSilo()->sync([&] { f(*adapter); });
        pvtest::drain();
    }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("StandInClientSilo"), fVendor);
    std::vector<std::unique_ptr<QJMotionStateMediator_Type::Client>> fMediatorClients;
    std::vector<std::unique_ptr<QJVehicleConnectionNotifier_Type::Client>> fVehicleClients;
};

using Events = std::vector<QJMotionStateMediator_Type::WorkoutEvent>;
void onMediator(int, const QJMotionStateMediator_Type::Notification& n,
                const QJMotionStateMediator_Type::NotificationData& d, void* context) {
    if (n == QJMotionStateMediator_Type::kNotificationWorkoutEvent)
        static_cast<Events*>(context)->push_back(d.workoutEvent);
}

using Connections = std::vector<std::pair<double, double>>;
void onVehicle(int, const QJVehicleConnectionNotifier_Type::Notification&,
               const QJVehicleConnectionNotifier_Type::NotificationData& d, void* context) {
    static_cast<Connections*>(context)->emplace_back(d.startTime, d.endTime);
}

} // namespace

TEST_F(StandInNotifiers, MediatorPublishesTheWorkoutEventsItIsHanded) {
    Events events;
    fMediatorClients.push_back(QJMotionStateMediator_Type::Client::create(&onMediator, &events, fUniverse));
    fMediatorClients.back()->registerForNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent);
    pvtest::drain();
    EXPECT_TRUE(events.empty());
    QJMotionStateMediator_Type::WorkoutEvent stop;
    stop.eventType = 1;
    stop.workoutType = 7;
    // A notification the mediator does not have is refused.
    pvtest::LogCapture log;
    fMediatorClients.back()->registerForNotification(QJMotionStateMediator_Type::Notification(5));
    pvtest::drain();
    EXPECT_TRUE(log.contains("QJMotionStateMediator: invalid notification 5"));
    onService<QJMotionStateMediatorAdapter>(QJMotionStateMediator_Type::kServiceName, [&](auto& adapter) {
        adapter.adaptee()->postWorkoutEvent(stop);
    });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventType, 1);
    EXPECT_EQ(events[0].workoutType, 7);
}

TEST_F(StandInNotifiers, VehicleConnectionIsKeptAndAnswered) {
    onService<QJVehicleConnectionNotifierAdapter>(kQJVehicleConnectionNotifierServiceName, [](auto& adapter) {
        EXPECT_LE(adapter.syncgetMostRecentVehicleConnection().startTime, 0); // none seen yet
        adapter.adaptee()->setVehicleConnection(100, -1, "car");
        adapter.adaptee()->setVehicleConnection(100, 160, "car");
    });
    // A client registering later hears the last connection.
    Connections heard;
    fVehicleClients.push_back(
        QJVehicleConnectionNotifier_Type::Client::create(&onVehicle, &heard, fUniverse));
    fVehicleClients.back()->registerForNotification(
        QJVehicleConnectionNotifier_Type::kNotificationVehicleConnection);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(100.0, 160.0));
    onService<QJVehicleConnectionNotifierAdapter>(kQJVehicleConnectionNotifierServiceName, [](auto& adapter) {
        EXPECT_EQ(adapter.syncgetMostRecentVehicleConnection().deviceId, "car");
        EXPECT_EQ(adapter.syncgetMostRecentInVehicle().endTime, 160);
    });
}
