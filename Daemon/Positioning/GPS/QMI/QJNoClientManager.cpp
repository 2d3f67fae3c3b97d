/*
 * Answers requests with a logged fault; the constructor logs one as well, so creating this adapter
 * shows in the log before the first request.
 */
#include "Daemon/Positioning/GPS/QMI/QJNoClientManager.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

QJNoClientManager::QJNoClientManager(std::shared_ptr<QJIntersiloUniverse> universe, const std::string& name)
    : QJQmiClientAdapter(std::move(universe), name) {
    printErrorMessage();
}

void QJNoClientManager::printErrorMessage() const {
    QJ_QMI_FAULT("No Qmi Interface for service %{public}d, %{public}s", fServiceNumber, fServiceName.c_str());
}

void QJNoClientManager::handleError(const std::string& reason) {
    QJ_QMI_FAULT("No Qmi Interface!  Error %{public}s", reason.c_str());
}
