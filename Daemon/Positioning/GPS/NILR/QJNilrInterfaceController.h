#pragma once
// QJNilrInterfaceController: the one entry point of network-initiated location. The GNSS daemon device
// owns it and forwards telephony, emergency states, emergency settings, the lock-out and its questions
// (control-plane status report, constellation blacklist); it owns one QJNilrController per SIM instance
// (instance 0, and 1 on paired-cellular hardware) and the baseband positioning interface, and decides
// only which instance an input belongs to, which instance is active (so the GNSS daemon hears one begin
// and one end per session), how the instances' answers merge, and what is dropped.
//
// Threads: everything runs on the device's serial queue; the baseband positioning interface posts its
// indications there too, and the device calls the report handlers there.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrController.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QJTesselController;

class QJNilrInterfaceController final : public QJNilrInterfaceControllerProtocol {
public:
    using SimInstance = QJEmergencyController::SimInstance;
    using ReportCallback = QJNilrController::ReportCallback;
    // Makes the controller of one instance; the owner's form makes the real one, tests give fakes.
    using MakeController = std::function<std::unique_ptr<QJNilrController>(
        SimInstance instance, QJTesselController& tessel, QJNilrController::SetNilrActiveStatus setActive)>;

    static constexpr SimInstance kNoInstance = QJEmergencyController::kEmgSimUnknown;

    // Whether this hardware answers the network's location requests: QJPlatformInfo::supportsGnssNilr with
    // a cellular radio (provider bit 0).
    static bool isSupported();
    // Makes the interface controller for device on its queue, hands the device the baseband positioning
    // interface and installs it (the device then owns it). Called at the GNSS controller's start.
    static void attachTo(QJGnssDaemonDevice& device, PVDispatchQueueRef queue, bool conformance,
                         ReportCallback reportCallback);

    QJNilrInterfaceController(PVDispatchQueueRef queue, bool conformance,
                              QJGnssDaemonDevice::ExecuteWrapper executeWrapper, ReportCallback reportCallback,
                              MakeController makeController = {});
    ~QJNilrInterfaceController() override;
    QJNilrInterfaceController(const QJNilrInterfaceController&) = delete;
    QJNilrInterfaceController& operator=(const QJNilrInterfaceController&) = delete;

    // What the device forwards.
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data) override;
    void handleEmergencyStateChange(int32_t state) override;
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       int32_t reason) override;
    void handleNilrLockoutStatus(bool lockNilr) override;
    void resetControlPlaneStatus() override;
    void getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) override;
    uint32_t getConstellationBlacklistMask() override;
    void getConstellationBlacklistMask(uint32_t& mask);

    // Called by the controllers when their session starts and ends.
    void setNilrActiveStatus(SimInstance simInstance, bool isActive);

    bool isValidSimInstance(uint32_t instance) const;
    bool isNilrControllerAvailable(uint32_t instance) const;
    // The instance of a 1-based telephony slot, of a 0-based baseband instance number, of an emergency
    // state (kNoInstance when none).
    SimInstance instanceForSlot(int64_t slot) const;
    SimInstance instanceForBaseband(uint32_t number) const;
    static SimInstance instanceForState(int32_t state);

    // For the owner and the tests.
    SimInstance activeInstance() const { return fActiveNilrSim; }
    SimInstance chosenInstance() const { return fChosenNilrSim; }
    QJNilrController* controller(SimInstance instance) const;
    const std::shared_ptr<QJTesselController>& tesselController() const { return fTesselController; }

private:
    void registerIndications();
    void installDeviceHandlers();
    // The controller a GNSS daemon report goes to, or null (logged) when none.
    QJNilrController* reportTarget(SimInstance instance, const char* what) const;

    QJGnssDaemonDevice::ExecuteWrapper fExecuteWrapper;
    std::shared_ptr<QJTesselController> fTesselController;
    std::map<SimInstance, std::unique_ptr<QJNilrController>> fNilrController;
    SimInstance fActiveNilrSim = kNoInstance;
    SimInstance fChosenNilrSim = kNoInstance;
    bool fSupportsPairedCellular = false;
    PVDispatchQueueRef fQueue;
    // Handlers the device keeps may outlive this object only in tests; they check it first.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
