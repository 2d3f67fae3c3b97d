#pragma once
// The notifier types of two services the baseband GPS controllers listen to and that this daemon does
// not run yet: the QMI position-service manager ("QJQmiPdsManager") and the time manager
// ("QJTimeManager"). A client of a vendor without the service has no proxy and hears nothing, so the
// controllers' registrations stay silent until those services exist.
#include "Daemon/Positioning/GPS/Baseband/QJQmiSatInfo.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QJQmiClientManager_Type {
using Notification = int32_t;
constexpr Notification kNotificationBasebandOpened = 0;
constexpr Notification kNotificationBasebandClosed = 1;
constexpr Notification kNotificationLocationResponse = 2;
constexpr Notification kNotificationSatelliteInfo = 3;
constexpr Notification kNotificationNmea = 4;
constexpr Notification kNotificationPpmReport = 5;
constexpr Notification kNotificationCommEvent = 6;
constexpr Notification kNotificationDpoStatus = 7;
constexpr Notification kNotificationExtendedPosNmea = 8;
constexpr Notification kNotificationPositionReliability = 9;
constexpr Notification kNotificationSensorDataUsage = 10;
constexpr Notification kNotificationTimeSource = 11;
constexpr Notification kNotificationNetworkPrompt = 12;
constexpr Notification kNotificationSessionStatus = 14;
constexpr Notification kNotificationEmergencyEntry = 20;
constexpr Notification kNotificationEmergencyExit = 21;
constexpr Notification kNotificationSleep = 22;
constexpr Notification kNotificationWake = 23;

// One position report of the engine. Which fields hold values says validityMask (bit numbers below).
struct FixInfo_t {
    enum Validity : uint32_t {
        kCal = 0,
        kUtc,
        kSecs,
        kTunc,
        kLat,
        kLon,
        kAltEllipse,
        kAltSeaLevel,
        kHorizontalSpeed,
        kVerticalSpeed,
        kHeading,
        kHorizontalUnc,
        kSemiMajor,
        kSemiMinor,
        kAzimuth,
        kVerticalUnc,
        kHorizontalSpeedUnc,
        kVerticalSpeedUnc,
        kHorizontalConfidence,
        kPdop,
        kHdop,
        kVdop,
        kMode,
        kValidityCount
    };
    int32_t status = -1; // 0: success
    uint32_t positionSourceMask = 0;
    uint32_t validityMask = 0;
    uint64_t utcTimeMs = 0;
    int32_t leapSeconds = 0;
    int32_t timeUncertainty = 0;
    double latitude = 0;
    double longitude = 0;
    float altitudeEllipsoid = 0;
    float altitudeSeaLevel = 0;
    float horizontalSpeed = 0;
    float verticalSpeed = 0;
    float heading = 0;
    float horizontalUncertainty = 0;
    float ellipseSemiMajor = 0;
    float ellipseSemiMinor = 0;
    float ellipseAzimuth = 0;
    float verticalUncertainty = 0;
    float horizontalSpeedUncertainty = 0;
    float verticalSpeedUncertainty = 0;
    int32_t horizontalConfidence = 0;
    float pdop = 0;
    float hdop = 0;
    float vdop = 0;
    int32_t fixMethod = 0;
    float headingUncertainty = 0; // radians; 0 or less: none sent

    bool has(Validity bit) const { return (validityMask >> bit) & 1u; }
};
using QJQmiFixResult = FixInfo_t;

struct DpoStatusInfo_t {
    uint8_t engaged = 0;
};

struct QJCommEvent {
    uint32_t event = 0;
    uint32_t type =
        0; // protocol: 0 UMTS user plane, 1 1X user plane, 2 and 3 UMTS, 5 and 8 1X, 9 SUPL, 10 LTE
};

struct QJPdsNetworkPrompt {
    int32_t type = 0;
    std::string name;
    std::string requestorId;
    std::string message;
};

struct TimeSource {
    uint8_t isValid = 0;
    uint8_t source = 0;
    float uncertainty = 0;
    uint16_t week = 0;
    uint32_t ms = 0;
};
} // namespace QJQmiClientManager_Type

namespace QJQmiPdsManager_Type {
// One record for every notification; each fills the fields named beside them.
struct NotificationData {
    QJQmiClientManager_Type::FixInfo_t fix;                   // location response (2)
    QJQmiClientManager_Type::QJQmiSatInfo satInfo;            // satellite information (3)
    std::string sentence;                                     // NMEA sentence (4, 8)
    uint8_t extendedPosMode = 0;                              // extended-position NMEA (8)
    QJQmiClientManager_Type::QJCommEvent commEvent;           // cell network communication event (6)
    QJQmiClientManager_Type::DpoStatusInfo_t dpo;             // DPO status (7)
    uint8_t horizontalReliability = 0;                        // position reliability (9)
    uint8_t verticalReliability = 0;                          //
    uint16_t sensorUsage = 0;                                 // sensor-data usage (10)
    uint16_t sensorAiding = 0;                                //
    QJQmiClientManager_Type::TimeSource timeSource;           // time source (11)
    QJQmiClientManager_Type::QJPdsNetworkPrompt prompt;       // network prompt (12)
    int32_t sessionStatus = 0;                                // session status (14)
    QJQmiClientManager_Type::QJQmiExtSvInFixReport_t svInFix; // satellites used in a fix
};
using Notifier = QJNotifier<QJQmiClientManager_Type::Notification, NotificationData, char, char>;
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJQmiPdsManager", nullptr, callback, context, universe);
    }
};
} // namespace QJQmiPdsManager_Type

namespace QJTimeManager_Type {
using Notification = int32_t;
constexpr Notification kNotificationReferenceTime = 0; // a new reference time is available
struct NotificationData {
    double referenceTime = 0; // absolute time
};
using Notifier = QJNotifier<Notification, NotificationData, char, char>;
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJTimeManager", nullptr, callback, context, universe);
    }
};
} // namespace QJTimeManager_Type
