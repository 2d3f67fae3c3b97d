#pragma once
// The records the position-service manager fills from the engine's indications and hands to the
// baseband GPS controllers inside QJQmiPdsManager_Type::NotificationData. Values are the engine's, in its
// units, unconverted unless a field says otherwise.
#include <cstdint>
#include <ctime>

namespace QJQmiClientManager_Type {

// One fix of the event report (TLVs 0x12, 0x1C, 0x13 and 0x24).
struct QJQmiFixResult {
    int32_t fSessionStatus = 0;
    int32_t fFixSource = 0;
    uint32_t fValidityMask = 0;
    struct tm fGpsTime {};
    int32_t fMilliseconds = 0;
    uint64_t fUtcTime = 0; // milliseconds
    int32_t fLeapSeconds = 0;
    uint32_t fTimeUncertainty = 0;
    double fLatitude = 0;
    double fLongitude = 0;
    float fAltitudeWgs84 = 0;
    float fAltitudeSeaLevel = 0;
    float fHorizontalSpeed = 0;
    float fVerticalSpeed = 0;
    float fHeading = 0; // degrees
    float fHorizontalUncertainty = 0;
    float fSemiMajor = 0;
    float fSemiMinor = 0;
    float fEllipseAzimuth = 0;
    float fVerticalUncertainty = 0;
    float fHorizontalSpeedUncertainty = 0;
    float fVerticalSpeedUncertainty = 0;
    int32_t fHorizontalConfidence = 0;
    float fPdop = 0;
    float fHdop = 0;
    float fVdop = 0;
    int32_t fPositionMode = 0;
    float fHeadingUncertainty[4] = {};
};
using FixInfo_t = QJQmiFixResult;
constexpr uint32_t kFixHeadingValid = 0x400;

struct QJCommEvent {
    int32_t fPdsCommEventType = 0;     // 0 to 4
    int32_t fPdsCommEventProtocol = 0; // 0 to 11
};

struct DpoStatusInfo_t {
    bool fDpoState = false; // DPO engaged
    uint16_t fGpsWeek = 0;
    uint32_t fGpsMilliseconds = 0;
    uint64_t fDisengageReasons = 0;
};

struct PositionReliability {
    uint8_t fHorizontalReliability = 0;
    uint8_t fVerticalReliability = 0;
};

struct SensorDataUsage {
    uint16_t fSensorUsageMask = 0;
    uint16_t fAidingIndicatorMask = 0;
};

struct TimeSource {
    bool fIsValid = false;
    uint8_t fSource = 0;
    float fUncertainty = 0;
    uint16_t fExtra16 = 0;
    uint32_t fExtra32[6] = {};
};

using ExtendedPositionStatusFailureReason = int32_t;

// A network-initiated location prompt of the Vx protocol (event-report TLV 0x18).
struct QJPdsNetworkPromptVx {
    uint32_t fHeader = 0;
    int32_t fValue1 = 0, fValue2 = 0;
    uint32_t fValue3 = 0, fValue4 = 0;
    int32_t fValue5 = 0, fValue6 = 0;
    char fRequestorId[300] = {};
};

// A UMTS control-plane location prompt (event-report TLV 0x1A); texts are unpacked GSM 7-bit septets.
struct QJPdsNetworkPrompt {
    uint32_t fHeader = 0;
    int32_t fNotificationType = 0, fValue2 = 0, fValue3 = 0;
    int32_t fText1Length = 0;
    char fText1[300] = {};
    int32_t fText2Length = 0;
    char fText2[300] = {};
    int32_t fValue4 = 0, fValue5 = 0;
    int32_t fRequestorIdLength = 0;
    char fRequestorId[300] = {};
    int32_t fValue6 = 0;
    int32_t fText4Length = 0;
    char fText4[300] = {};
    int32_t fValue7 = 0;
};

// One accelerometer (m/s^2) or gyroscope (rad/s) sample.
struct QJQmiSensorData {
    uint32_t timeMs = 0;
    float x = 0;
    float y = 0;
    float z = 0;
};
using SensorDataType = int32_t; // 16 accelerometer, 17 gyroscope: also the samples' TLV type
constexpr SensorDataType kSensorDataAccel = 16;
constexpr SensorDataType kSensorDataGyro = 17;

// The engine's GPS time of a time-sync pulse (indication 0x0086, TLV 0x02), unchanged.
struct BBPulseTime {
    uint16_t gpsWeek = 0;
    uint32_t gpsMs = 0;
    float timeBiasMs = 0;
    float timeUncMs = 0;
    int8_t timeSource = 0;
    int8_t leapSeconds = 0;
    uint8_t leapSecondUnc = 0;
};

// The application processor's tick readings just before and just after the same pulse.
struct APPulseTime {
    uint64_t absoluteTimeBefore = 0;
    uint64_t absoluteTimeAfter = 0;
};

struct TimeTransfer {
    BBPulseTime bbPulseTime;
    APPulseTime apPulseTime;
};

} // namespace QJQmiClientManager_Type
