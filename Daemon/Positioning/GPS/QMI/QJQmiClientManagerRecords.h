#pragma once
// The records the position-service manager fills from the engine's indications and hands to the
// baseband GPS controllers inside QJQmiPdsManager_Type::NotificationData. Values are the engine's, in its
// units, unconverted unless a field says otherwise.
#include <cstdint>
#include <ctime>

namespace QJQmiClientManager_Type {

// One fix of the event report (TLVs 0x12, 0x1C, 0x13 and 0x24). Which fields hold values says
// validityMask (bit numbers below); the GPS controllers read it as FixInfo_t.
struct QJQmiFixResult {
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
    int32_t fSessionStatus = -1; // the session status TLV's value; -1 without it, 0: success
    int32_t fFixSource = 0;      // the fix source bits
    uint32_t fValidityMask = 0;
    struct tm fGpsTime {}; // as the engine sends it: year and month with no offset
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
    // The four values of TLV 0x24; the first is the heading uncertainty in radians, 0 or less: none sent.
    float fHeadingUncertainty[4] = {};

    bool has(Validity bit) const { return (fValidityMask >> bit) & 1u; }
};
using FixInfo_t = QJQmiFixResult;
constexpr uint32_t kFixHeadingValid = 1u << QJQmiFixResult::kHeading;

struct QJCommEvent {
    int32_t fPdsCommEventType = 0; // 0 to 4
    // 0 UMTS user plane, 1 1X user plane, 2 and 3 UMTS, 5 and 8 1X, 9 SUPL, 10 LTE; valid up to 11
    int32_t fPdsCommEventProtocol = 0;
};

// The event report's TLV 0x30 fills only the state; the typed DPO state indication fills all four.
struct DpoStatusInfo_t {
    bool fDpoState = false; // DPO engaged
    uint16_t fGpsWeek = 0;
    uint32_t fGpsMilliseconds = 0;
    uint64_t fDisengageReasons = 0;
};

// The time-source TLV (0x22), 32 bytes; the manager interprets none of it. The GPS controllers read
// fExtra16 as the GPS week and fExtra32[0] as the milliseconds of that week.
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

// A network-initiated SUPL request (event-report TLV 0x19), field for field as the engine sends it. The
// strings are the network's bytes (with their coding schemes), each followed by at least one zero; a
// string whose validity bit (0x40 URL, 0x100 requestor id, 0x200 client name) is clear has length 0.
struct SuplInitInfo {
    uint32_t uiValid_mask = 0;
    uint8_t ucSupl_privacy = 0;
    uint8_t supl_hash[8] = {};
    uint8_t ucSupl_mode = 0;
    uint32_t uiSupl_slp_session_id = 0;
    uint32_t uiSupl_slp_server_ipv4_port = 0;
    uint32_t uiSupl_slp_server_ipv4_addr = 0;
    uint32_t uiSupl_slp_server_ipv6_port = 0;
    uint8_t supl_slp_server_ipv6_addr[16] = {};
    uint8_t ucSupl_slp_server_url_len = 0;
    char supl_slp_server_url[257] = {};
    uint8_t ucSupl_dcs = 0;
    uint8_t ucSupl_requestor_id_dcs = 0;
    uint8_t ucSupl_requestor_id_len = 0;
    char supl_requestor_id[257] = {};
    uint8_t ucSupl_client_name_dcs = 0;
    uint8_t ucSupl_client_name_len = 0;
    char supl_client_name[257] = {};
    uint8_t ucSupl_qop_hor_acc = 0;
    uint8_t ucSupl_qop_vert_acc = 0;
    uint8_t ucSupl_qop_max_loc_age = 0;
    uint8_t ucSupl_qop_delay = 0;
};

// The emergency SUPL server of a network request (TLV 0x2A), as sent, followed by zeros.
struct SuplEmergencyNotification {
    uint8_t eslpUrlLength = 0;
    char eslpUrl[300] = {};
};

using SuplInitSource = int32_t; // TLV 0x2B
constexpr SuplInitSource kSuplInitSource_SMS_1x = 0;
constexpr SuplInitSource kSuplInitSource_SMS_GSM = 1;
constexpr SuplInitSource kSuplInitSource_WAP_Push = 2;
constexpr SuplInitSource kSuplInitSource_UDP = 3;

using SuplTriggerType = int32_t; // TLV 0x29
constexpr SuplTriggerType kSupleTriggerSingleShot = -1;
constexpr SuplTriggerType kSuplTriggerPeriodic = 0;
constexpr SuplTriggerType kSuplTriggerAreaEvent = 1;

// Which parts of a network request were decoded: a member whose bit is clear is to be ignored.
constexpr uint32_t kSuplInitInfoValid = 1u << 0;
constexpr uint32_t kSuplEmergencyNotificationValid = 1u << 1;
constexpr uint32_t kSuplInitSourceValid = 1u << 2;
constexpr uint32_t kSuplTriggerTypeValid = 1u << 3;
struct SuplReceivedTlvs {
    uint32_t bitMask = 0;
    bool initInfoValid() const { return bitMask & kSuplInitInfoValid; }
    bool emergencyNotificationValid() const { return bitMask & kSuplEmergencyNotificationValid; }
    bool initSourceValid() const { return bitMask & kSuplInitSourceValid; }
    bool triggerTypeValid() const { return bitMask & kSuplTriggerTypeValid; }
    void set(uint32_t bit, bool on) { bitMask = on ? bitMask | bit : bitMask & ~bit; }
};

// A network-initiated SUPL request, raised to the controllers and handed back with their answer.
struct SuplInfo {
    SuplReceivedTlvs receiveTlvs;
    SuplInitInfo suplInitInfo;
    SuplEmergencyNotification emergencyNotification;
    SuplInitSource initSource = 0;
    SuplTriggerType triggerType = 0;
};

// A controller's answer to a network request: its decision and the request it answers.
struct SuplNiResponse {
    int32_t response = 0;
    SuplInfo info;
};

// The end of a network-initiated SUPL session (TLV 0x31): true when the end status is 0.
struct SuplEndInfo {
    bool success = false;
};

// A CDMA pilot phase measurement report (indication 0x0045): the paging channel (TLV 0x10) and the
// reference and pilots measured (TLV 0x11, at most 20 pilots).
struct QJPpmPageReport {
    uint32_t fPageTimeMs = 0;
    uint16_t fPagePnOffset = 0;
    uint8_t fPageBandClass = 0;
    uint16_t fPageCdmaFreq = 0;
    uint16_t fPageBaseId = 0;
    uint16_t fPageSid = 0;
    uint16_t fPageNid = 0;
};
struct QJPpmPilot {
    uint16_t fPilotPnOffset = 0;
    uint8_t fPilotStrength = 0;
    uint8_t fPilotRmsErrPhase = 0;
    uint16_t fPilotPhase = 0;
};
struct QJPpmMeasurementReport {
    static constexpr uint8_t kMaxPilots = 20;
    uint32_t fRefTimeMs = 0;
    uint8_t fRefBandClass = 0;
    uint16_t fRefCdmaFreq = 0;
    uint8_t fRefTotalRxPower = 0;
    uint16_t fRefPnOffset = 0;
    uint8_t fRefStrength = 0;
    uint8_t fRefRmsErrPhase = 0;
    uint8_t fNumPilots = 0;
    QJPpmPilot fPilots[kMaxPilots] = {};
};
struct QJQmiPpmReport {
    QJPpmPageReport page;
    QJPpmMeasurementReport measurement;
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
