#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"

// The two time transfer callbacks are not among the arguments and start empty; they stay so until
// setTimeTransferCallbacks runs. The strings, captures and map nodes behind the other callbacks
// are moved rather than copied, so the caller's event map should not be read afterwards.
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
    // operator[] adds an empty callback when the event has no entry, so a lookup can grow the map
    // and this method cannot be const. For example, if just DeviceConnect was registered,
    // notifying ApWake inserts an empty ApWake entry, the test below fails and nothing is called.
    // Later ApWake notifications reuse that entry.
    EventCallback& callback = fEventCallbacks[event];
    if (callback)
        callback();
}

// The callback takes the shared_ptr by value, so it receives its own share of the group and may
// keep the group alive after this call returns. A missing callback is passed over without a log.
void QJGnssDeviceFacade::notifyClient(const std::shared_ptr<PVDispatchGroup>& group) {
    if (fSleepCallback)
        fSleepCallback(group);
}

// Unlike the event and sleep notifications, a missing callback here is logged as an error, because
// a pulse with no receiver means no time transfer callbacks are installed.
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

// Replaces both callbacks without telling the earlier state callback anything. To have an old
// client hear that its transfer ended, clearTimeTransferCallbacks must run before this.
void QJGnssDeviceFacade::setTimeTransferCallbacks(TimeTransferStateCallback state,
                                                  TimeTransferCallback pulse) {
    fTimeTransferStateCallback = std::move(state);
    fTimeTransferCallback = std::move(pulse);
}

void QJGnssDeviceFacade::clearTimeTransferCallbacks() {
    // The test keeps a clear with nothing installed from reaching the error log in
    // notifyClientTimeTransferState. It also makes a repeated clear harmless: the second call
    // finds an empty callback and sends no second false.
    if (fTimeTransferStateCallback) {
        // The inactive report has to go out before the callback is emptied, or the client would
        // never learn that the transfer stopped.
        notifyClientTimeTransferState(false);
        fTimeTransferStateCallback = nullptr;
    }
    // Emptied outside the test, so a pulse callback installed with an empty state callback is
    // removed too.
    fTimeTransferCallback = nullptr;
}

void QJGnssDeviceFacade::logPositionAssistanceOnce(const QJGnssPositionAssistanceData& assistance) {
    if (!fLogNextPositionAssistance)
        return;
    // The precision .0 makes the first %s print nothing while still consuming the empty argument,
    // so the key comes out as msg. Coordinates are marked private and the accuracy public. With
    // eight decimals, a latitude of 12.5 is written as 12.50000000.
    PVLOG_WITH_TYPE(satd::log(), kPVLogTypeDefault,
                    "{\"msg%{public}.0s\":\"#injectPositionAssistance\", \"lat\":\"%{private}.08f\", "
                    "\"lon\":\"%{private}.08f\", \"horAcc\":\"%{public}f\"}",
                    "", assistance.location.coordinate.latitude, assistance.location.coordinate.longitude,
                    assistance.location.horizontalAccuracy);
    // Cleared after the entry is written: the first call logs and sets this to false, and the
    // second returns at the test above until a device sets the flag again.
    fLogNextPositionAssistance = false;
}

// Has no room for format arguments, so methods that print a path or a flag call QJ_COMMON_LOG
// themselves. The caller supplies the closing semicolon.
#define UNKNOWN_GNSS(what) QJ_COMMON_LOG(satd::log(), kPVLogTypeFault, 0, what)
// Must remain a string literal, because call sites place it beside another literal and rely on the
// compiler joining the two into one message.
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
    // With false for any pair of contexts, a context change never leads the caller to restart a
    // device that cannot start.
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
// Both output arguments are left as the caller passed them, so they need sensible values before
// the call.
void QJGnssUnknownDevice::getGnssContent(PVTimeInterval&, gnss::GnssContent&) const {
    UNKNOWN_GNSS("Tried to get gnss content " UNKNOWN_TARGET);
}
// The callbacks are discarded rather than stored, so the client gets neither a state report nor a
// pulse from this device.
void QJGnssUnknownDevice::startTimeTransfer(TimeTransferStateCallback, TimeTransferCallback) {
    UNKNOWN_GNSS("Tried to startTimeTransfer " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::stopTimeTransfer() {
    UNKNOWN_GNSS("Tried to stopTimeTransfer " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::timeTransferPulse() {
    UNKNOWN_GNSS("Tried to send timeTransferPulse " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::injectTimeAssistance(PVAbsoluteTime, PVTimeInterval) {
    UNKNOWN_GNSS("Tried to injectTimeAssistance " UNKNOWN_TARGET);
}
// The completion callback is never run here. The false result is the sole sign of failure, and a
// caller waiting for the callback would wait forever.
bool QJGnssUnknownDevice::injectAssistanceFile(std::string path, AssistanceFileCallback) {
    QJ_COMMON_LOG(satd::log(), kPVLogTypeFault, 0,
                  "GNSS_FILE: Tried to inject an assistance file, %{public}s, " UNKNOWN_TARGET, path.c_str());
    return false;
}
void QJGnssUnknownDevice::injectAssistanceMapVector(QJGpsAssistant_Type::DirectionOfTravelAssistance) {
    UNKNOWN_GNSS("Tried to injectAssistanceMapVector " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::injectMapMatchedPosition(QJGpsAssistant_Type::MapMatchedPositionAssistance) {
    UNKNOWN_GNSS("Tried to injectMapMatchedPosition " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::injectAssistanceMotion(QJMotionActivity) {
    UNKNOWN_GNSS("Tried to injectAssistanceMotion " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand&) {
    UNKNOWN_GNSS(
        "Pedometer Assistance: attempted to provide pedometer speed assistance for a target with unknown "
        "or nonexistent GNSS hardware.");
}
void QJGnssUnknownDevice::injectAssistancePedometerSpeedConstraint(
    const QJGNSSPedometerConstraintAssistanceCommand&) {
    UNKNOWN_GNSS(
        "Pedometer Assistance: attempted to provide pedometer speed constraint assistance for a target with "
        "unknown or nonexistent GNSS hardware.");
}
void QJGnssUnknownDevice::injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType) {
    UNKNOWN_GNSS("No gnss HW or the gnss HW is unknown");
}
void QJGnssUnknownDevice::injectAssistanceDem(GNSS::ReliabilityIndication, const GNSS::DaemonLocation&,
                                              double) {
    UNKNOWN_GNSS("Tried to injectAssistanceDem " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::injectRawPressure(const GNSS::RawPressureSampleVector&) {
    UNKNOWN_GNSS("Tried to injectRawPressure " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::injectRawSensorSamples(const GNSS::RawSensorSampleVector&) {
    UNKNOWN_GNSS("Tried to injectRawSensorSamples " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::injectAssistanceScheduledDwell(const QJScheduledDwellCommand&) {
    UNKNOWN_GNSS("Scheduled Dwell: attempted to provide scheduled dwell command for a target with unknown or "
                 "nonexistent GNSS hardware.");
}
void QJGnssUnknownDevice::injectTBF(const QJGnssTBFCommand&) {
    UNKNOWN_GNSS("TBF: attempted to set TBF for a target with unknown or nonexistent GNSS hardware.");
}
bool QJGnssUnknownDevice::injectRtiFile(std::string path) {
    QJ_COMMON_LOG(satd::log(), kPVLogTypeFault, 0,
                  "GNSS_FILE: Tried to inject a RTI file, %{public}s, " UNKNOWN_TARGET, path.c_str());
    return false;
}
// Does not go through logPositionAssistanceOnce, so the coordinates are not logged here.
void QJGnssUnknownDevice::injectPositionAssistance(const QJGnssPositionAssistanceData&) {
    UNKNOWN_GNSS("Trying to feed assistance " UNKNOWN_TARGET);
}
void QJGnssUnknownDevice::sendAllowGnssDwellDutyCycling(bool allowed) {
    QJ_COMMON_LOG(satd::log(), kPVLogTypeFault, 0,
                  "does not have gnss or the gnss hardware is unknown,isAllowed,%{public}d", int(allowed));
}
// A whole statement with one fixed text, so the message itself does not tell which of the methods
// below was called.
#define UNKNOWN_TARGET_LATER UNKNOWN_GNSS("Target either does not have gnss or the gnss hardware is unknown")
void QJGnssUnknownDevice::enableLocationServices() {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::disableLocationServices() {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::resetPrivacyInfo() {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::onTelephonyNotification(const QJTelephonyService_Type::Notification&,
                                                  const QJTelephonyService_Type::NotificationData&) {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::startEmergencyPreemptiveSession(const DeviceOperatingContext_t&) {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::stopEmergencyPreemptiveSession() {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::handleEmergencyStateChange(QJEmergencyController::EmergencyState) {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings&,
                                                        QJEmergencyController::SettingsChangedReason) {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::handleNilrLockoutStatus(const bool) {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::allowLocalClientsInEmergency(const bool) {
    UNKNOWN_TARGET_LATER;
}
void QJGnssUnknownDevice::resetControlPlaneStatus() {
    UNKNOWN_TARGET_LATER;
}
bool QJGnssUnknownDevice::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport&) {
    UNKNOWN_TARGET_LATER;
    // False tells the caller that the report was not filled in; its contents are unchanged.
    return false;
}
