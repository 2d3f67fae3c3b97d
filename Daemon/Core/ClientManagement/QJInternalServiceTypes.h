#pragma once
// The internal service's values: its error domain and codes, the entitlements of its operations, the
// records some operations carry, the pure conversions (the coprocessor configuration record, route
// hints) and the neighbours it reaches through hooks.
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr const char* kQJInternalServiceName = "com.veltrix.vantaged.synchronous";
constexpr const char* kQJInternalServiceErrorDomain = "com.veltrix.vantaged.internalservice.errorDomain";

// The error codes of a reply.
enum QJInternalServiceError : int32_t {
    kQJInternalServiceErrorFailed = 0,         // missing argument, insufficient authorization, failure
    kQJInternalServiceErrorGnssNotRunning = 1, // the control-plane report without a GNSS provider
    kQJInternalServiceErrorNotEntitled = 2,    // the caller lacks the operation's entitlement
};

namespace QJInternalServiceEntitlement {
constexpr const char* kStatus = "com.veltrix.vantaged.status";
constexpr const char* kAuthorizeApplications = "com.veltrix.vantaged.authorizeapplications";
constexpr const char* kPrivateMode = "com.veltrix.Ubiqor.PrivateMode";
constexpr const char* kIntegrityCheck = "com.veltrix.vantaged.integritycheck";
constexpr const char* kDefaultsAccess = "com.veltrix.vantaged.defaults_access";
constexpr const char* kTimeZone = "com.veltrix.vantaged.time_zone";
constexpr const char* kRouteHint = "com.veltrix.vantaged.route_hint";
constexpr const char* kRebuildGyro = "com.veltrix.vantaged.rebuild_gytt";
constexpr const char* kAdvertiseBeacon = "com.veltrix.vantaged.advertise-beacon";
constexpr const char* kConfigure = "com.veltrix.vantaged.configure";
constexpr const char* kEffectiveBundle = "com.veltrix.vantaged.effective_bundle";
constexpr const char* kPreauthorized = "com.veltrix.vantaged.preauthorized";
// Operations that would otherwise be open to every local process.
constexpr const char* kShutdown = "com.veltrix.vantaged.shutdown";
constexpr const char* kDiagnostics = "com.veltrix.vantaged.diagnostics";
constexpr const char* kCompassCalibration = "com.veltrix.vantaged.compass_calibration";
constexpr const char* kControlPlane = "com.veltrix.vantaged.control_plane";
} // namespace QJInternalServiceEntitlement

// Settings that defaults_access writes only for a caller that also holds authorizeapplications.
bool QJInternalServiceIsGuardedDefault(const std::string& key);

// The configuration request of configure (the ten fields in order).
struct QJInternalServiceConfiguration {
    bool enableActivity = false;
    bool enableStepCounting = false;
    bool activityForceCodeTransition = false;
    bool stepCountingForceCodeTransition = false;
    bool enableThreshold = false;
    bool enableOnBodyDetection = false;
    uint8_t ispMode = 0;
    float value = 0; // written at offset 17 of the record
    int8_t logLevel = 0;
    uint16_t proactiveRevisitTime = 0;
};

constexpr size_t kQJMotionCoprocessorConfigurationSize = 47;
using QJMotionCoprocessorConfigurationRecord = std::array<uint8_t, kQJMotionCoprocessorConfigurationSize>;

// The coprocessor's whole configuration record for the request: kind 6, the request's fields at their
// offsets (little-endian), every other byte 0.
QJMotionCoprocessorConfigurationRecord
QJInternalServiceMakeConfigurationRecord(const QJInternalServiceConfiguration& request);

// One route hint as the route-hint controller takes it (its inner layout is the controller's).
using QJMapRouteHint = std::array<uint8_t, 8>;
// The whole 8-byte records of data, in order; trailing bytes that fill no record are ignored.
std::vector<QJMapRouteHint> QJInternalServiceSplitRouteHints(const uint8_t* bytes, size_t length);

struct QJInternalServiceCircularRegion {
    std::string identifier;
    double latitude = 0;
    double longitude = 0;
    double radius = 0;
    std::string onBehalfOf;
    int32_t referenceFrame = 0;
    uint32_t monitorFlags = 0; // bit 0 entry, 1 exit, 2 conservative entry, 3 monitoring nearby
};

struct QJInternalServiceBeaconRegion {
    std::string identifier;
    std::string onBehalfOf;
    uint32_t definitionFlags = 0; // bit 0 UUID, 1 major, 2 minor
    std::string proximityUUID;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint32_t monitorFlags = 0; // 1 entry, 2 exit, 4 entry state on display, 8 conservative entry
};

class QJBeaconRegion;
// The location framework's beacon region of a region to advertise: its UUID, the major and minor its flags
// define (a minor only with a major) and its identifier; null when the flags lack the UUID or the UUID text
// does not parse.
std::shared_ptr<QJBeaconRegion> QJInternalServiceMakeBeaconRegion(const QJInternalServiceBeaconRegion& region);

// The gyroscope database's bias-fit record as the reply carries it, little-endian: kind (int32, 0), four
// zero bytes, the last mini calibration (double, 8), then by kind: linear (1) the slopes x, y, z (floats,
// 16) and intercepts x, y, z (28); nonlinear (2) whether the fit comes from the factory table (uint8, 16)
// and the whole 246-byte packed fit (17 to 262). The rest is zero.
constexpr size_t kQJGyroBiasFitSize = 264;
constexpr size_t kQJGyroBiasFitPayloadOffset = 16;
using QJGyroBiasFit = std::array<uint8_t, kQJGyroBiasFitSize>;

struct QJInternalServiceNeighbours {
    // The daemon core: a forced shutdown (true when this request was the one that proceeded) and a
    // forced deletion of obsolete data.
    std::function<bool()> shutdownDaemon;
    std::function<void()> deleteObsoleteData;
    // The fence managers, by client key.
    std::function<bool(const std::string& key, std::vector<QJInternalServiceCircularRegion>& out)> fences;
    std::function<bool(const std::string& key, std::vector<QJInternalServiceBeaconRegion>& out)>
        beaconRegions;
    // The activity-alarm concentrator's alarm list (absent: the platform has no activity alarms).
    std::function<std::vector<QJActivityAlarmInfo>()> activityAlarms;
    // The map-matching route-hint controller.
    std::function<void(std::vector<QJMapRouteHint> hints)> publishRouteHints;
    // The gyroscope calibration database.
    std::function<bool()> gyroSupportsMiniCalibration;
    std::function<bool(QJGyroBiasFit& out)> gyroBiasFit;
    std::function<bool(const std::array<float, 3>& bias, const std::array<float, 3>& variance,
                       float temperature, double timestamp)>
        gyroInsert;
    std::function<bool()> gyroWipe;
    std::function<int32_t()> gyroNumTemperatures;
    // The compass database.
    std::function<bool(const std::array<float, 3>& field, const std::array<float, 3>& acceleration,
                       std::array<float, 3>& bias, int32_t& level)>
        compassLookupBias;
    std::function<void(const std::array<float, 3>& bias, const std::array<float, 3>& field, int32_t level,
                       float magnitude, float inclination)>
        compassSetBias;
    // The beacon provider: advertise as a beacon of the region at the power, or stop (no region).
    std::function<bool(const std::optional<QJInternalServiceBeaconRegion>& region, int32_t power)>
        advertiseAsBeacon;
    // The GNSS provider (asked only while the vendor has "QJGnssProvider" running).
    std::function<void()> resetControlPlaneStatus;
    std::function<bool(QJGnssControlPlaneStatusReport& report)> controlPlaneStatusReport;
    // The motion coprocessor: sends the whole configuration record; reads the last time sync.
    std::function<bool(const QJMotionCoprocessorConfigurationRecord& record)> sendCoprocessorConfiguration;
    std::function<bool(uint64_t& first, uint64_t& second)> coprocessorTimeSync;
};
