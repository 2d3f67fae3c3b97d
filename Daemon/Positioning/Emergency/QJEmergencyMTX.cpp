#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"

#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"

// Only the latest reports are kept: the collector must not grow over a long run.
namespace {
constexpr size_t kKeptReports = 16;
constexpr size_t kKeptNotifications = 64;
} // namespace

QJEmergencyMTX::QJEmergencyMTX(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

void QJEmergencyMTX::handleEmergencySessionReport(const Emergency::QJEmergencySessionReport& report) {
    ++fReports;
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx,handleEmergencySessionReport\", \"sessionType\":%{public}d, "
              "\"errorCode\":%{public}d, \"positionValid\":%{public}d}",
              "", int(report.sessionType), int(report.errorCode), int(report.positionValid));
    if (fSessionReports.size() == kKeptReports)
        fSessionReports.erase(fSessionReports.begin());
    fSessionReports.push_back(report);
}

void QJEmergencyMTX::onTelephonyNotification(int, const QJTelephonyService_Type::Notification& notification,
                                             const QJTelephonyService_Type::NotificationData&) {
    const std::string name = notification.name();
    EMERG_LOG_DEBUG("#mtx,onTelephonyNotification,%{public}s", name.c_str());
    if (fTelephonyNotifications.size() == kKeptNotifications)
        fTelephonyNotifications.erase(fTelephonyNotifications.begin());
    fTelephonyNotifications.push_back(name);
}
