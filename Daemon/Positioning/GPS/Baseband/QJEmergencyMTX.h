#pragma once
// QJEmergencyMTX: the emergency metrics until the emergency services take them over. It logs and counts
// what it is handed: the session reports of the GNSS daemon device and of the baseband GPS controller,
// and the telephony notifications the baseband controller passes on. Used on its owner's silo.
#include "Daemon/Positioning/GPS/Baseband/QJEmergencySessionReport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJIntersiloUniverse;
namespace Emergency {
struct QJEmergencySessionReport;
}
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type

class QJEmergencyMTX {
public:
    QJEmergencyMTX() = default;
    explicit QJEmergencyMTX(std::shared_ptr<QJIntersiloUniverse> universe);

    // The GNSS daemon device's report (QJGnssController.cpp).
    void handleReport(const Emergency::QJEmergencySessionReport& report);
    // The baseband GPS controller's finished session.
    void handleEmergencySessionReport(const QJEmergencySessionReport& report);
    void onTelephonyNotification(int client, const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);

    // What it was handed (tests).
    int32_t reports() const { return fReports; }
    const std::vector<QJEmergencySessionReport>& sessionReports() const { return fSessionReports; }
    const std::vector<std::string>& telephonyNotifications() const { return fTelephonyNotifications; }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    int32_t fReports = 0;
    std::vector<std::string> fTelephonyNotifications;
    std::vector<QJEmergencySessionReport> fSessionReports;
};
