// The control-plane session through the owner's execute wrapper of a real GNSS daemon device, against the
// fake GNSS daemon: a request starts the daemon's emergency position request with the SIM's settings,
// network assistance reaches it, and the response timer stops the request again.
#include "Daemon/Positioning/GPS/NILR/QJNilrCplane.h"

#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"

#include <gtest/gtest.h>

namespace {

namespace ps = proto::satd;
namespace Cp = gnss::Emergency::Cplane;

class QJNilrCplaneDeviceTests : public devicetest::DeviceTest {
protected:
    void TearDown() override {
        queue->sync([&] { cplane.reset(); });
        DeviceTest::TearDown();
    }
    std::unique_ptr<QJNilrCplane> cplane;
};

TEST_F(QJNilrCplaneDeviceTests, RequestAssistanceAndTimeoutReachTheGnssDaemon) {
    make(devicetest::kGroupA1);
    std::vector<QJNilrTypes::SessionStatus> statuses;
    queue->sync([&] {
        QJGnssDaemonDevice::ExecuteWrapper onDevice = [this](std::function<void(QJGnssDaemonDevice&)> fn) {
            if (!device)
                return false;
            fn(*device);
            return true;
        };
        cplane = std::make_unique<QJNilrCplane>(
            QJEmergencyController::kEmgSim1, queue, false, onDevice, QJTesselController::ExecuteWrapper(),
            [&](const QJNilrTypes::SessionStatus& s) { statuses.push_back(s); });
        QJEmergencyController::LocationSettings settings;
        settings.enableEarlyReturnDuringEmergencyMode = true;
        cplane->setEmergencySettings(settings);
        Cp::PositionRequest request;
        request.sessionId = 41;
        request.method = Cp::MethodTypeValues::kMethodMsbased;
        request.posProtocol = Cp::PosProtocolValues::kLpp;
        request.responseTime = 20;
        cplane->process_PositionRequest(request);
        Cp::GpsNavigationModel model;
        model.nrOfSats = 3;
        cplane->process_AssistanceEph(model);
        model.nrOfSats = 17; // refused
        cplane->process_AssistanceEph(model);
    });
    pvtest::drain();
    ASSERT_EQ(sentCount(ps::Request_Type_START_EMERGENCY_POSITION), 1u);
    const ps::Request start = lastRequestOf(ps::Request_Type_START_EMERGENCY_POSITION);
    EXPECT_EQ(start.position_request().session_id(), 41u);
    EXPECT_TRUE(start.cplane_context().config().early_return_enabled());
    EXPECT_TRUE(start.cplane_context().config().vesper_enabled());
    EXPECT_EQ(sentCount(ps::Request_Type_SET_NW_ASSISTANCE_GPS_EPHEMERIS), 1u);

    clock.advance(20.6);
    pvtest::drain();
    EXPECT_EQ(lastRequestOf(ps::Request_Type_STOP_EMERGENCY_POSITION).session_id(), 41u);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].result, QJNilrTypes::Timeout);
}

} // namespace
