#pragma once
// The notifier types of the QMI position-service manager ("QJQmiPdsManager", Daemon/Positioning/GPS/QMI),
// which the baseband GPS controllers listen to; the time manager's are in Daemon/Shared/TimeManager. A
// client of a vendor without the service has no proxy and hears nothing.
#include "Daemon/Positioning/GPS/Baseband/QJQmiSatInfo.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientManagerRecords.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QJQmiClientManager_Type {
using Notification = uint8_t;
using RegInfo = char; // one byte a registration; clients set none and the manager reads none
constexpr Notification kNotificationBasebandOpened = 0;
constexpr Notification kNotificationBasebandClosed = 1;
constexpr Notification kNotificationFix = 2;
constexpr Notification kNotificationSatelliteInfo = 3;
constexpr Notification kNotificationNmea = 4;
constexpr Notification kNotificationPpmReport = 5;
constexpr Notification kNotificationCommEvent = 6;
constexpr Notification kNotificationDpoStatus = 7;
constexpr Notification kNotificationExtendedPositionNmea = 8;
constexpr Notification kNotificationPositionReliability = 9;
constexpr Notification kNotificationSensorDataUsage = 10;
constexpr Notification kNotificationTimeSource = 11;
constexpr Notification kNotificationNetworkPrompt = 12;
constexpr Notification kNotificationNetworkPromptVx = 13;
constexpr Notification kNotificationSessionStatus = 14;
constexpr Notification kNotificationEngineOff = 15;
constexpr Notification kNotificationSpoofingReport = 16;
constexpr Notification kNotificationDpoState = 19;
constexpr Notification kNotificationEmergencyEntry = 20;
constexpr Notification kNotificationEmergencyExit = 21;
constexpr Notification kNotificationSleep = 22;
constexpr Notification kNotificationWake = 23;
constexpr Notification kNotificationNetworkInitiatedSupl = 24;
constexpr Notification kNotificationExtendedPositionStatusFailure = 25;
constexpr Notification kNotificationSvUseInFix = 26;
constexpr Notification kNotificationTimeTransfer = 27;
constexpr Notification kNotificationSuplEnd = 28;
constexpr Notification kNotificationXtraInjected = 29;
constexpr Notification kNotificationGpsServiceState = 30;
constexpr Notification kNotificationXtraNotInjected = 31;
} // namespace QJQmiClientManager_Type

namespace QJQmiPdsManager_Type {
// One record for every notification; each fills the fields named beside them.
struct NotificationData {
    QJQmiClientManager_Type::FixInfo_t fix;                 // location response (2)
    QJQmiClientManager_Type::QJQmiSatInfo satInfo;          // satellite information (3)
    std::string sentence;                                   // NMEA sentence (4, 8)
    uint8_t extendedPosMode = 0;                            // extended-position NMEA (8)
    QJQmiClientManager_Type::QJCommEvent commEvent;         // cell network communication event (6)
    QJQmiClientManager_Type::DpoStatusInfo_t dpo;           // DPO status (7), DPO state (19)
    uint8_t horizontalReliability = 0;                      // position reliability (9)
    uint8_t verticalReliability = 0;                        //
    uint16_t sensorUsage = 0;                               // sensor-data usage (10)
    uint16_t sensorAiding = 0;                              //
    QJQmiClientManager_Type::TimeSource timeSource;         // time source (11)
    QJQmiClientManager_Type::QJPdsNetworkPrompt prompt;     // network prompt (12)
    QJQmiClientManager_Type::QJPdsNetworkPromptVx promptVx; // Vx network prompt (13)
    int32_t sessionStatus = 0;                              // session status (14)
    int32_t value = 0; // spoofing status (16), failure reason (25), tracking state (30)
    QJQmiClientManager_Type::TimeTransfer timeTransfer;       // time transfer (27)
    QJQmiClientManager_Type::QJQmiExtSvInFixReport_t svInFix; // satellites used in a fix
    double fTime = -1.0;                          // absolute time of the event (XTRA notifications)
    std::string fText;                            // the XTRA file path (29, 31)
    int32_t fResult = 1;                          // result code (XTRA notifications)
    QJQmiClientManager_Type::QJQmiPpmReport ppm;  // PPM report (5)
    QJQmiClientManager_Type::SuplInfo supl;       // network-initiated SUPL (24)
    QJQmiClientManager_Type::SuplEndInfo suplEnd; // SUPL end (28)
};
using Notifier = QJNotifier<QJQmiClientManager_Type::Notification, NotificationData, char,
                            QJQmiClientManager_Type::RegInfo>;
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJQmiPdsManager", nullptr, callback, context, universe);
    }
};
} // namespace QJQmiPdsManager_Type
