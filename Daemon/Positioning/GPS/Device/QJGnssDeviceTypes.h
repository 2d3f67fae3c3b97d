#pragma once
// The inputs of the GNSS device's assistance and emergency operations, as far as the devices read them,
// and the small interfaces of the baseband positioning controller and the network-initiated location
// controller that the daemon device talks to. Plain values.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/TBF/QJGnssTBFCommand.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace GNSS {
struct RawPressureSample {
    double timestamp = 0;  // s of the clock that stops in sleep
    float pressure = 0;    // kPa
    float temperature = 0; // degrees Celsius
};
using RawPressureSampleVector = std::vector<RawPressureSample>;
struct RawSensorSample {
    double timestamp = 0;   // s of the clock that stops in sleep
    uint8_t sensorType = 0; // 1 accelerometer (g), 2 gyroscope (deg/s)
    float x = 0, y = 0, z = 0;
};
using RawSensorSampleVector = std::vector<RawSensorSample>;
} // namespace GNSS

namespace gnss {
// The fix an emergency position report is handed with.
struct Fix {
    bool valid = false;
};
} // namespace gnss

namespace gnss::Emergency::Supl {
// The index under which a raw SUPL INIT waits for its decoding: 16 bits, 65535 followed by 0.
using SuplInitIndex = uint16_t;
// The SUPL connection a SUPL INIT arrived on: the SLP's certificate and whether the serving cell is LTE.
struct ConnectionContext {
    std::vector<uint8_t> certificate;
    bool servingCellIsLte = false;
};
} // namespace gnss::Emergency::Supl

// The pedometer's speed assistance and speed bounds.
struct QJGNSSPedometerAssistanceCommand {
    double validityTime = 0;       // s
    double machContinuousTime = 0; // s of the continuous clock
    double speed = 0;              // m/s
    double uncertainty = 0;        // m/s
};
struct QJGNSSPedometerConstraintAssistanceCommand {
    double validityTime = 0;
    double machContinuousTime = 0;
    double duration = 0; // s
    double minSpeed = 0, maxSpeed = 0;
};

struct QJScheduledDwellCommand {
    bool enable = false;
    std::optional<double> dwellPeriod; // ms
};

// A position handed to the receiver as assistance (position assistance's record; the ellipse and
// undulation are left 0 by it).
struct QJGnssPositionAssistanceData {
    QJDaemonLocation location;
    QJDaemonLocationPrivate locationPrivate;
    float ellipseSemiMajorAxis = 0, ellipseSemiMinorAxis = 0; // m, 95 %
    float ellipseOrientation = 0;                             // degrees
    float undulation = 0;                                     // m
    double machContinuousTime = 0;                            // s
    GNSS::ReliabilityIndication horizontalReliability = GNSS::kNotSet;
    GNSS::ReliabilityIndication verticalReliability = GNSS::kNotSet;
    double age = 0; // s
    bool tightlyCoupled = false;
    gnss::PositionAssistType assistanceType = gnss::PositionAssistType(0);
};

enum AssistanceFileInjectionResponse : int32_t {
    kInjectionSucceeded = 0,
    kInjectionPending = 1,
    kInjectionFailed = 2
};

struct QJGnssControlPlaneStatusReport;
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type
// The network-initiated location interface controller (QJNilrInterfaceController, Daemon/Positioning/GPS/
// NILR), as far as the daemon device forwards to it; tests give their own.
class QJNilrInterfaceControllerProtocol {
public:
    virtual ~QJNilrInterfaceControllerProtocol() = default;
    virtual void handleEmergencyStateChange(int32_t state) = 0;
    virtual void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                         const QJTelephonyService_Type::NotificationData& data) = 0;
    virtual void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                               int32_t reason) = 0;
    virtual uint32_t getConstellationBlacklistMask() = 0;
    virtual void resetControlPlaneStatus() = 0;
    virtual void getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) = 0;
    virtual void handleNilrLockoutStatus(bool locked) = 0;
};
