#pragma once
// QJEmergencyMTX: the emergency metrics until they submit records. It logs and keeps what it is handed:
// the session reports of the GNSS daemon device, the GNSS controller and the baseband GPS controller,
// and the telephony notifications the baseband controller passes on. Used on its owner's silo.
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJIntersiloUniverse;
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type

class QJEmergencyMTX {
public:
    QJEmergencyMTX() = default;
    explicit QJEmergencyMTX(std::shared_ptr<QJIntersiloUniverse> universe);

    // A finished session.
    void handleEmergencySessionReport(const Emergency::QJEmergencySessionReport& report);
    void onTelephonyNotification(int client, const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);

    // What it was handed (tests): the newest reports and notification names.
    int32_t reports() const { return fReports; }
    const std::vector<Emergency::QJEmergencySessionReport>& sessionReports() const { return fSessionReports; }
    const std::vector<std::string>& telephonyNotifications() const { return fTelephonyNotifications; }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    int32_t fReports = 0;
    std::vector<std::string> fTelephonyNotifications;
    std::vector<Emergency::QJEmergencySessionReport> fSessionReports;
};
