// The vehicle-connection stand-in through the vendor: what it is handed reaches its clients, is kept for
// a later client and answers the sessions' questions; a notification it does not have is refused.
#include "Daemon/Core/StandIns/QJVehicleConnectionNotifier.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The member order matters: fUniverse is built from fVendor, so fVendor has to be declared before
// it.
class StandInNotifiers : public ::testing::Test {
protected:
    StandInNotifiers() { QJVehicleConnectionNotifierRegisterService(); }
    // Clients go first, and the drain lets work they left queued run while the service is still
    // there. Only then is the vendor retired, with a second drain for what that sets off.
    ~StandInNotifiers() override {
        fVehicleClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    // Runs f on the adapter's own silo and waits for it, then drains so that what f caused has
    // been delivered on return. A service that is missing or of another class gives a null
    // adapter. The assertion then leaves this helper only, and the calling test goes on.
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
    std::vector<std::unique_ptr<QJVehicleConnectionNotifier_Type::Client>> fVehicleClients;
};

using Connections = std::vector<std::pair<double, double>>;
// The context is the test's list, to which each delivery adds its start and end, so the size of
// the list counts the deliveries.
void onVehicle(int, const QJVehicleConnectionNotifier_Type::Notification&,
               const QJVehicleConnectionNotifier_Type::NotificationData& d, void* context) {
    static_cast<Connections*>(context)->emplace_back(d.startTime, d.endTime);
}

} // namespace

TEST_F(StandInNotifiers, VehicleConnectionIsKeptAndAnswered) {
    // A start of 0 or less stands for no connection. The same start of 100 is then reported twice,
    // with the ends -1 and 160, and the checks below expect only the later state, (100, 160).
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
    // The capture has to exist before the registration it observes. The number 5 is cast to the
    // enumeration to get a notification the service does not know.
    pvtest::LogCapture log;
    fVehicleClients.back()->registerForNotification(QJVehicleConnectionNotifier_Type::Notification(5));
    pvtest::drain();
    EXPECT_TRUE(log.contains("QJVehicleConnectionNotifier: invalid notification 5"));
}
