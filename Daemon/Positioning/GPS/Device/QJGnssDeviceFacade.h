#pragma once
// QJGnssDeviceFacade: the one interface through which the GNSS controller drives the device's GNSS
// engine. The controller creates one device with create() and calls it only on its own serial queue; the
// device answers only through the callbacks given at creation, on that same queue. The facade also holds
// what every implementation shares: the session record, the diagnostics kept across sessions and the
// callback helpers.
//
// Implementations: QJGnssDaemonDevice (the engine behind the GNSS daemon), QJGnssUnknownDevice (no
// engine this program knows: every operation logs and does nothing). The baseband-integrated engine's
// controller does not exist here yet; on its hardware create() builds the unknown device. The
// assistance, emergency and location-services operations join the interface with their devices.
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Platform/Time/PVTime.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PVDispatchQueue;
class PVDispatchGroup;
using PVDispatchQueueRef = std::shared_ptr<PVDispatchQueue>;

namespace Emergency {
// What the emergency services read of one emergency positioning session; theirs to extend.
struct QJEmergencySessionReport {
    int32_t sessionType = 0;
    bool hasLocation = false;
    double latitude = 0, longitude = 0, altitude = 0;
    double horizontalAccuracy = -1, verticalAccuracy = -1;
    int32_t counter = 0;
    uint32_t technology = 0;
    bool vesperEnabled = false, vesperInjected = false;
};
} // namespace Emergency

class QJGnssDeviceFacade {
public:
    enum QJGnssDeviceEvent : int32_t {
        DeviceDisconnect = 0,
        DeviceConnect = 1,
        ApSleep = 2,
        ApWake = 3,
        NilrBegin = 4,
        NilrEnd = 5,
    };
    struct DeviceOperatingContext_t {
        int32_t mode = 0; // 0 kNormal, 20 kPedestrianDutyCycling
        bool fB13 = false;
    };

    using EventCallback = std::function<void()>;
    using LocationEventCallback = std::function<void(std::vector<GNSS::PerEpochData>)>;
    using MeasurementEventCallback = std::function<void(gnss::MeasurementData&&)>;
    using SleepCallback = std::function<void(std::shared_ptr<PVDispatchGroup>)>;
    using WattloggingCallback = std::function<void(GNSS::PwrMeasurement)>;
    using EmergencyMTXCallback = std::function<void(Emergency::QJEmergencySessionReport)>;
    using TimeTransferStateCallback = std::function<void(bool)>;
    using TimeTransferCallback = std::function<void(GNSS::TimeTransferPulseTime)>;

    static std::unique_ptr<QJGnssDeviceFacade>
    create(PVDispatchQueueRef queue, std::map<QJGnssDeviceEvent, EventCallback>&& events,
           LocationEventCallback location, MeasurementEventCallback measurement, SleepCallback sleep,
           WattloggingCallback wattlogging, EmergencyMTXCallback emergencyMTX, bool isSimulatorMode,
           bool isConformanceMode);

    QJGnssDeviceFacade() = default;
    QJGnssDeviceFacade(std::map<QJGnssDeviceEvent, EventCallback>&& events, LocationEventCallback location,
                       MeasurementEventCallback measurement, SleepCallback sleep,
                       WattloggingCallback wattlogging, EmergencyMTXCallback emergencyMTX,
                       bool isSimulatorMode, bool isConformanceMode);

    virtual ~QJGnssDeviceFacade();
    virtual void start(const DeviceOperatingContext_t& context) = 0;
    virtual void stop() = 0;
    virtual void shutdown() = 0;
    virtual bool isRestartRequired(const DeviceOperatingContext_t& oldContext,
                                   const DeviceOperatingContext_t& newContext) = 0;
    virtual void engage() = 0;
    virtual void disengage() = 0;
    virtual void getGnssContent(PVTimeInterval& time, int32_t& content) const = 0;
    virtual void startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) = 0;
    virtual void stopTimeTransfer() = 0;
    virtual void timeTransferPulse() = 0;

    GNSS::GnssSessionData fSessionData;
    GNSS::PersistentDiagnostics fPersistentDiagnostics;
    int32_t fExceptionCategory = 0;
    int32_t fExceptionPayload = -1;
    int32_t fExceptionCount = 0;

protected:
    void notifyClient(QJGnssDeviceEvent event);
    void notifyClient(const std::shared_ptr<PVDispatchGroup>& group);
    void notifyClient(const GNSS::TimeTransferPulseTime& pulse);
    void notifyClientTimeTransferState(bool active);
    void setTimeTransferCallbacks(TimeTransferStateCallback state, TimeTransferCallback pulse);
    void clearTimeTransferCallbacks();
    bool hasEventCallback(QJGnssDeviceEvent event) const;

    std::map<QJGnssDeviceEvent, EventCallback> fEventCallbacks;
    LocationEventCallback fLocationEventCallback;
    MeasurementEventCallback fMeasurementEventCallback;
    SleepCallback fSleepCallback;
    TimeTransferStateCallback fTimeTransferStateCallback;
    TimeTransferCallback fTimeTransferCallback;
    WattloggingCallback fWattloggingCallback;
    EmergencyMTXCallback fEmergencyMTXCallback;
    bool fIsSimulatorMode = false;
    bool fIsConformanceMode = false;
    bool fLogNextPositionAssistance = true;
};

// No GNSS engine this program knows: every operation logs and changes nothing.
class QJGnssUnknownDevice : public QJGnssDeviceFacade {
public:
    QJGnssUnknownDevice();
    void start(const DeviceOperatingContext_t& context) override;
    void stop() override;
    void shutdown() override {}
    bool isRestartRequired(const DeviceOperatingContext_t& oldContext,
                           const DeviceOperatingContext_t& newContext) override;
    void engage() override;
    void disengage() override;
    void getGnssContent(PVTimeInterval& time, int32_t& content) const override;
    void startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) override;
    void stopTimeTransfer() override;
    void timeTransferPulse() override;
};
