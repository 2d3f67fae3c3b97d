// The control-plane session and the per-SIM controller through the owner's execute wrapper of a real GNSS
// daemon device, against the fake GNSS daemon: a request starts the daemon's emergency position request
// with the SIM's settings, network assistance reaches it, and the response timer stops the request again;
// the controller turns the carrier's emergency settings into the daemon's emergency configuration and
// passes the baseband's request on during an emergency call (its SUPL side a stand-in that only answers
// the IMSI).
#include "Daemon/Positioning/GPS/NILR/QJNilrController.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrCplane.h"

#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"

#include <gtest/gtest.h>

namespace {

namespace ps = proto::satd;
namespace Cp = gnss::Emergency::Cplane;

struct ImsiOnlySupl final : QJNilrController::SuplSession {
    void setSuplEnable(bool) override {}
    void requestAbort() override {}
    void setInCellularEmergency(bool) override {}
    void setLockOutNILR(bool) override {}
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings&,
                                       QJEmergencyController::SettingsChangedReason) override {}
    void onTelephonyNotification(const QJTelephonyService_Type::Notification&,
                                 const QJTelephonyService_Type::NotificationData&) override {}
    void updateCellData(std::vector<QJCell>&&) override {}
    void setServingIsOnLte(bool) override {}
    void getImsi(gnss::Emergency::Config& config) const override { config.imsi = "001010000000042"; }
    void updateSessionStatus(const gnss::Emergency::Supl::SessionStatus&) override {}
    void dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex, const gnss::Emergency::Supl::Init&) override {}
    void dispatch_requestLocationId() override {}
};

class QJNilrCplaneDeviceTests : public devicetest::DeviceTest {
protected:
    void TearDown() override {
        queue->sync([&] {
            controller.reset();
            cplane.reset();
        });
        DeviceTest::TearDown();
    }
    // The owner's execute wrapper: runs on the device while there is one.
    QJGnssDaemonDevice::ExecuteWrapper onDevice() {
        return [this](std::function<void(QJGnssDaemonDevice&)> fn) {
            if (!device)
                return false;
            fn(*device);
            return true;
        };
    }
    std::unique_ptr<QJNilrCplane> cplane;
    std::unique_ptr<QJNilrController> controller;
};

TEST_F(QJNilrCplaneDeviceTests, RequestAssistanceAndTimeoutReachTheGnssDaemon) {
    make(devicetest::kGroupA1);
    std::vector<QJNilrTypes::SessionStatus> statuses;
    queue->sync([&] {
        cplane = std::make_unique<QJNilrCplane>(
            QJEmergencyController::kEmgSim1, queue, false, onDevice(), QJTesselController::ExecuteWrapper(),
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

TEST_F(QJNilrCplaneDeviceTests, TheControllersSettingsAndRequestReachTheGnssDaemon) {
    make(devicetest::kGroupA1);
    std::vector<std::pair<int, bool>> active;
    queue->sync([&] {
        controller = std::make_unique<QJNilrController>(
            QJEmergencyController::kEmgSim1, queue, false, onDevice(),
            [&](QJNilrTypes::StatusCb cplaneStatus, QJNilrTypes::StatusCb) {
                QJNilrController::Sessions sessions;
                sessions.cplane = std::make_unique<QJNilrCplane>(QJEmergencyController::kEmgSim1, queue, false,
                                                                 onDevice(), QJTesselController::ExecuteWrapper(),
                                                                 std::move(cplaneStatus));
                sessions.supl = std::make_unique<ImsiOnlySupl>();
                return sessions;
            },
            [&](QJEmergencyController::SimInstance i, bool a) { active.emplace_back(int(i), a); }, nullptr);
        QJEmergencyController::LocationSettings settings;
        settings.simInstance = QJEmergencyController::kEmgSim1;
        settings.enableCpiDuringEmergencyMode = false;
        settings.enableEarlyReturnDuringEmergencyMode = true;
        settings.supl.port = 7276;
        settings.supl.hslpAddress = "slp.example.net";
        settings.emergency.userPlane.enableMSAssisted = 1;
        controller->handleEmergencySettingsChange(settings, QJEmergencyController::SettingsChangedReason(0));
    });
    pvtest::drain();
    ASSERT_GE(sentCount(ps::Request_Type_SET_EMERGENCY_CONFIG), 1u);
    const ps::Request config = lastRequestOf(ps::Request_Type_SET_EMERGENCY_CONFIG);
    EXPECT_FALSE(config.emerg_config().vesper_enabled());
    EXPECT_EQ(config.emerg_config().imsi(), "001010000000042");
    EXPECT_TRUE(config.emerg_config().cplane_config().early_return_enabled());
    EXPECT_EQ(config.emerg_config().supl_config().supl_port(), 7276u);
    EXPECT_EQ(config.emerg_config().supl_config().supl_server(), "slp.example.net");
    EXPECT_TRUE(config.emerg_config().supl_config().enable_msa());

    queue->sync([&] {
        controller->process_EmergencyMode(true);
        Cp::PositionRequestFromModem request;
        request.instance = 0;
        request.sessionId = 52;
        request.method = Cp::MethodTypeValues::kMethodMsbased;
        request.posProtocol = Cp::PosProtocolValues::kLpp;
        request.responseTime = 16;
        request.reportAmount = 1;
        controller->process_CplaneRequest(request);
    });
    pvtest::drain();
    ASSERT_EQ(sentCount(ps::Request_Type_START_EMERGENCY_POSITION), 1u);
    const ps::Request start = lastRequestOf(ps::Request_Type_START_EMERGENCY_POSITION);
    EXPECT_EQ(start.position_request().session_id(), 52u);
    EXPECT_TRUE(start.cplane_context().config().early_return_enabled());
    EXPECT_FALSE(start.cplane_context().config().vesper_enabled());
    EXPECT_EQ(active, (std::vector<std::pair<int, bool>>{{0, true}}));

    // The session's response timer stops the request; 30 s later the controller is Ready again.
    clock.advance(16.6);
    pvtest::drain();
    EXPECT_EQ(lastRequestOf(ps::Request_Type_STOP_EMERGENCY_POSITION).session_id(), 52u);
    clock.advance(30.6);
    pvtest::drain();
    int state = -1;
    queue->sync([&] { state = controller->state(); });
    EXPECT_EQ(state, QJNilrController::Ready);
    EXPECT_EQ(active, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
}

} // namespace
