// QJZephyrController: emergency state, the tracking-state checks and the error recovery. Placeholder
// bodies until this area lands.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

void QJZephyrController::handleEmergencyStateChange(QJEmergencyController::EmergencyState) {}
void QJZephyrController::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings&, int32_t) {}
void QJZephyrController::handleNilrLockoutStatus(const bool) {}
void QJZephyrController::allowLocalClientsInEmergency(const bool) {}
void QJZephyrController::onEmergencyEntered() {}
void QJZephyrController::onEmergencyLeft() {}
void QJZephyrController::onServiceStateResponse(const pds::getServiceState::Response&) {
    fErrorCountResponsePending = 0;
}
void QJZephyrController::checkSanity(bool, int) {}
void QJZephyrController::reportTrackingStateError(const char*) {}
void QJZephyrController::reportInitError(const char*) {}
void QJZephyrController::handleError(const char*) {}
