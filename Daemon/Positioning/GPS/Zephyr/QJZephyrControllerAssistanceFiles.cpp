// QJZephyrController: the satellite blacklist and the predicted-orbit and integrity files. Placeholder
// bodies until this area lands.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

QJGnssDeviceFacade::FileInfo QJZephyrController::getAssistanceFileInfo() const { return nullptr; }
QJGnssDeviceFacade::FileInfo QJZephyrController::getSimulatorAssistanceFileInfo() const { return nullptr; }
bool QJZephyrController::injectAssistanceFile(std::string, AssistanceFileCallback) { return false; }
QJGnssDeviceFacade::FileInfo QJZephyrController::getRtiFileInfo() const { return nullptr; }
bool QJZephyrController::injectRtiFile(std::string) { return false; }
bool QJZephyrController::injectBlacklist() { return false; }
bool QJZephyrController::injectBlacklist(const qmi::pds::BlackListSv&) { return false; }
bool QJZephyrController::forceBbToRequestXtra() { return false; }
void QJZephyrController::handleRtiContents(const qmi::pds::RtiContents&) {}
