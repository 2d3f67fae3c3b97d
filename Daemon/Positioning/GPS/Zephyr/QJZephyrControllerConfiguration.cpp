// QJZephyrController: the configuration the engine gets after every connection, the emergency
// configuration and the network-initiated session notifications.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

void QJZephyrController::postInitConfig() {}
void QJZephyrController::initNmeaConfig() {}
void QJZephyrController::initNavigationConfig() {}
void QJZephyrController::sendGnssMeasurementConfig() {}
void QJZephyrController::updateEmergencyConfig() {}
void QJZephyrController::onNilrBegin() {}
void QJZephyrController::onNilrEnd() {}
qmi::pds::NavigationConfig QJZephyrController::navigationConfig() { return {}; }
