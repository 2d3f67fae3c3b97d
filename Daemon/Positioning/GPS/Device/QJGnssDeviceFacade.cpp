#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"

std::unique_ptr<QJGnssDeviceFacade>
QJGnssDeviceFacade::create(PVDispatchQueueRef queue, std::map<QJGnssDeviceEvent, EventCallback>&& events,
                           LocationEventCallback location, MeasurementEventCallback measurement,
                           SleepCallback sleep, WattloggingCallback wattlogging,
                           EmergencyMTXCallback emergencyMTX, bool isSimulatorMode, bool isConformanceMode) {
    if (QJPlatformInfo::usesGnssDaemonDevice())
        return std::make_unique<QJGnssDaemonDevice>(std::move(queue), std::move(events), std::move(location),
                                                    std::move(measurement), std::move(sleep),
                                                    std::move(wattlogging), std::move(emergencyMTX),
                                                    isSimulatorMode, isConformanceMode);
    if (QJPlatformInfo::isKnownWatchHardware())
        SATD_LOG("#satd,QJZephyrController not instantiated");
    SATD_LOG("#Warning,Constructing QJGnssUnknownDevice");
    return std::make_unique<QJGnssUnknownDevice>();
}

QJGnssDeviceFacade::QJGnssDeviceFacade(std::map<QJGnssDeviceEvent, EventCallback>&& events,
                                       LocationEventCallback location, MeasurementEventCallback measurement,
                                       SleepCallback sleep, WattloggingCallback wattlogging,
                                       EmergencyMTXCallback emergencyMTX, bool isSimulatorMode,
                                       bool isConformanceMode)
    : fEventCallbacks(std::move(events)), fLocationEventCallback(std::move(location)),
      fMeasurementEventCallback(std::move(measurement)), fSleepCallback(std::move(sleep)),
      fWattloggingCallback(std::move(wattlogging)), fEmergencyMTXCallback(std::move(emergencyMTX)),
      fIsSimulatorMode(isSimulatorMode), fIsConformanceMode(isConformanceMode) {}

QJGnssDeviceFacade::~QJGnssDeviceFacade() = default;

void QJGnssDeviceFacade::notifyClient(QJGnssDeviceEvent event) {
    EventCallback& callback = fEventCallbacks[event];
    if (callback)
        callback();
}

bool QJGnssDeviceFacade::hasEventCallback(QJGnssDeviceEvent event) const {
    return fEventCallbacks.count(event) > 0;
}

void QJGnssDeviceFacade::notifyClient(const std::shared_ptr<PVDispatchGroup>& group) {
    if (fSleepCallback)
        fSleepCallback(group);
}

void QJGnssDeviceFacade::notifyClient(const GNSS::TimeTransferPulseTime& pulse) {
    if (fTimeTransferCallback)
        fTimeTransferCallback(pulse);
    else
        SATD_LOG_ERROR("#tt, Time transfer callback is not set.");
}

void QJGnssDeviceFacade::notifyClientTimeTransferState(bool active) {
    if (fTimeTransferStateCallback)
        fTimeTransferStateCallback(active);
    else
        SATD_LOG_ERROR("#tt, Time transfer state callback is not set.");
}

void QJGnssDeviceFacade::setTimeTransferCallbacks(TimeTransferStateCallback state,
                                                  TimeTransferCallback pulse) {
    fTimeTransferStateCallback = std::move(state);
    fTimeTransferCallback = std::move(pulse);
}

void QJGnssDeviceFacade::clearTimeTransferCallbacks() {
    if (fTimeTransferStateCallback) {
        notifyClientTimeTransferState(false);
        fTimeTransferStateCallback = nullptr;
    }
    fTimeTransferCallback = nullptr;
}

#define UNKNOWN_GNSS(what) QJ_COMMON_LOG(satd::log(), kPVLogTypeFault, 0, what)
#define UNKNOWN_TARGET "for a target that either does not have gnss or the gnss hardware is unknown"

QJGnssUnknownDevice::QJGnssUnknownDevice() {
    UNKNOWN_GNSS("Created a gnss device " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::start(const DeviceOperatingContext_t&) {
    UNKNOWN_GNSS("Tried to start gnss " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::stop() {
    UNKNOWN_GNSS("Tried to stop gnss " UNKNOWN_TARGET);
}
bool QJGnssUnknownDevice::isRestartRequired(const DeviceOperatingContext_t&,
                                            const DeviceOperatingContext_t&) {
    UNKNOWN_GNSS("Tried to update operating context " UNKNOWN_TARGET);
    return false;
}
void QJGnssUnknownDevice::engage() {
    PVLogWithFormat(satd::log(), kPVLogTypeFault,
                    "{\"msg%{public}.0s\":\"Tried to engage gnss " UNKNOWN_TARGET "\"}", "");
}
void QJGnssUnknownDevice::disengage() {
    PVLogWithFormat(satd::log(), kPVLogTypeFault,
                    "{\"msg%{public}.0s\":\"Tried to disengage gnss " UNKNOWN_TARGET "\"}", "");
}
void QJGnssUnknownDevice::getGnssContent(PVTimeInterval&, int32_t&) const {
    UNKNOWN_GNSS("Tried to get gnss content " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::startTimeTransfer(TimeTransferStateCallback, TimeTransferCallback) {
    UNKNOWN_GNSS("Tried to startTimeTransfer " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::stopTimeTransfer() {
    UNKNOWN_GNSS("Tried to stopTimeTransfer " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::timeTransferPulse() {
    UNKNOWN_GNSS("Tried to send timeTransferPulse " UNKNOWN_TARGET);
}
