// QJZephyrController: the facade operations that inject assistance or drive time transfer, and the
// catalogue of the PDS requests they send. Placeholder bodies until this area lands.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

void QJZephyrController::injectTimeAssistance(PVAbsoluteTime, PVTimeInterval) {}
void QJZephyrController::shutdown() {}
void QJZephyrController::injectAssistanceMapVector(QJGpsAssistant_Type::DirectionOfTravelAssistance) {}
void QJZephyrController::injectMapMatchedPosition(QJGpsAssistant_Type::MapMatchedPositionAssistance) {}
void QJZephyrController::injectAssistanceMotion(QJMotionActivity) {}
void QJZephyrController::injectAssistancePedometerSpeed(const QJGNSSPedometerAssistanceCommand&) {}
void QJZephyrController::injectAssistancePedometerSpeedConstraint(
    const QJGNSSPedometerConstraintAssistanceCommand&) {}
void QJZephyrController::injectAssistanceSignalEnv(QJSignalEnvironmentProvider_Type::SignalEnvironmentType) {}
void QJZephyrController::injectAssistanceDem(GNSS::ReliabilityIndication, const GNSS::DaemonLocation&, double) {}
void QJZephyrController::injectRawPressure(const GNSS::RawPressureSampleVector&) {}
void QJZephyrController::injectRawSensorSamples(const GNSS::RawSensorSampleVector&) {}
void QJZephyrController::injectAssistanceScheduledDwell(const QJScheduledDwellCommand&) {}
void QJZephyrController::injectTBF(const QJGnssTBFCommand&) {}
void QJZephyrController::injectPositionAssistance(const QJGnssPositionAssistanceData&) {}
void QJZephyrController::startTimeTransfer(TimeTransferStateCallback, TimeTransferCallback) {}
void QJZephyrController::stopTimeTransfer() {}
void QJZephyrController::timeTransferPulse() {}
void QJZephyrController::sendAllowGnssDwellDutyCycling(bool) {}
void QJZephyrController::enableLocationServices() {}
void QJZephyrController::disableLocationServices() {}
void QJZephyrController::resetPrivacyInfo() {}
void QJZephyrController::onTelephonyNotification(const QJTelephonyService_Type::Notification&,
                                                 const QJTelephonyService_Type::NotificationData&) {}
void QJZephyrController::startEmergencyPreemptiveSession(const DeviceOperatingContext_t&) {}
void QJZephyrController::stopEmergencyPreemptiveSession() {}
void QJZephyrController::resetControlPlaneStatus() {}
bool QJZephyrController::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport&) { return false; }
void QJZephyrController::sendResetGpsServiceState() {}
