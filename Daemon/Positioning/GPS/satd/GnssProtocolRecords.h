#pragma once
// The daemon's own records that ProtobufUtil (ProtobufUtil.h) fills from and reads into the GNSS daemon's
// messages: time transfer, power measurements, recovery statistics, the oscillator-calibration request,
// and the emergency records of the network-initiated and emergency sessions. Members follow the fields
// of the message of the same name in order; repeated messages become fixed arrays with the capacities
// below and a count member. Enumerations are signed internal values (the protocol's, shifted).
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gnss {
enum TimeQuality : int32_t {}; // 0 unknown .. 5 time from TOW confirmed
enum PositionAssistType : int32_t {
    kNormalReference = 0,
    kSuitableForTightCoupling = 1,
    kTunnelExit = 2,
    kUnknown = 3
};

struct TimeTransferData {
    bool isGpsWeekValid = false;
    uint64_t gpsTimeNs = 0;
    float gpsTimeUncertaintyNs = -1;
    bool leapSecondsValid = false;
    int32_t leapSeconds = 0;
    uint64_t receiverClockNs = 0;
    TimeQuality quality = TimeQuality(0);
    uint32_t constellationsUsed = 0;
};
} // namespace gnss

namespace GNSS {
enum ReliabilityIndication : int32_t { kNotSet = 0, kVeryLow = 1, kLow = 2, kMedium = 3, kHigh = 4 };
enum WattloggingStatus : int32_t { kPowerNormal = 0 };

struct TimeMark {
    uint64_t beforeMachTick = 0;
    uint64_t afterMachTick = 0;
};

struct PwrMeasurement {
    double localTime = 0;
    double measIntervalSec = 0;
    double activeIntervalSec = 0;
    double avgPowerMw = 0;
    WattloggingStatus status = kPowerNormal;
};

} // namespace GNSS

namespace GnssHal::ExtensionsAlder {
enum LtlInfoType : int32_t {}; // -1 unknown, 0 .. 2

// The oscillator (LTL) calibration data sent back to the GNSS daemon.
struct LtlInfo {
    bool success = false;
    int32_t errorCode = 0;
    LtlInfoType infoType = LtlInfoType(-1);
    int32_t c5 = 0, c4 = 0, c3 = 0, c2 = 0, c1 = 0, c0 = 0;
    bool coeffCalibrated = false;
    int32_t refTemp = 0;
    uint32_t ltlCleanupFactor = 0, hwId = 0, clockId = 0;
    uint32_t ltlUpdateCount = 0, ltlCleanupCount = 0;
    std::array<int32_t, 135> sCurveVal{};
    std::array<uint16_t, 135> sCurveHistory{};
    std::array<int16_t, 8> correctionFactor{};
    uint8_t prodVersion = 0, postCalVersion = 0;
    int32_t adcGain = 0;
    uint32_t adcOffset = 0;
};
} // namespace GnssHal::ExtensionsAlder

namespace gnss::Emergency {
// The summary's enumerations, one below the emergency message's values (the error code: 0 to 3 one
// below, 4 unused, then the message's own numbers). Those that share value names are each declared
// inside a struct of their own and stay plain enumerations that convert to int.
struct PositionMethodValues {
    enum Value : int32_t {
        kNoPosition = 0,
        kAgps_SetAssisted = 1,
        kAgps_SetBased = 2,
        kAgps_SetAssistedPreferred = 3,
        kAgps_SetBasedPreferred = 4,
        kAGnss_SetAssisted = 5,
        kAGnss_SetBased = 6,
        kAGnss_SetAssistedPreferred = 7,
        kAGnss_SetBasedPreferred = 8,
        kAutonomousGps = 9,
        kAutonomousGnss = 10,
        kAflt = 11,
        kEcid = 12,
        kEotd = 13,
        kOtdoa = 14,
        kHistoricalDataRetrieval = 15,
        kSessionInfoQuery = 16,
    };
};
using PositionMethod = PositionMethodValues::Value;
struct PositionReqTypeValues {
    enum Value : int32_t {
        kUnknown = 0,
        kCpSingleshot = 1,
        kCpPeriodic = 2,
        kSuplPosSingleShot = 3,
        kSuplPosPeriodic = 4,
        kSuplTriggerPeriodic = 5,
        kSuplTriggerAreaEvent = 6,
    };
};
using PositionReqType = PositionReqTypeValues::Value;
struct PositionSessionValues {
    enum Value : int32_t { kUnknown = 0, kControlPlane = 1, kUserPlane = 2 };
};
using PositionSession = PositionSessionValues::Value;
struct PositionProtocolValues {
    enum Value : int32_t { kUnknown = 0, kRRLP = 1, kRRC = 2, kLPP = 3, kCdma = 4 };
};
using PositionProtocol = PositionProtocolValues::Value;
struct SessionErrorCodeValues {
    enum Value : int32_t {
        kUnknown = 0,
        kSuccess = 1,
        kUeAbort = 2,
        kNetworkAbort = 3,
        kSuplSocketErr = 5,
        kSuplInputErr = 6,
        kSuplSSLFailed = 7,
        kSuplConnReadFail = 8,
        kSuplConnWriteFail = 9,
        kSuplSessionTimeout = 10,
        kNotEnoughSats = 11,
        kAssistanceDataMissing = 12,
        kMethodNotSupported = 13,
        kNotAccomplishedGpsTimingCell = 14,
        kNotEnoughGanssSats = 15,
        kGanssAssistanceDataMissing = 16,
    };
};
using SessionErrorCode = SessionErrorCodeValues::Value;

struct Config {
    bool vesperEnabled = false;
    std::string imsi;
    bool cplaneEarlyReturnEnabled = false;
    uint32_t suplPort = 0;
    std::string suplServer;
    bool suplEnableMsa = false;
};

struct SummaryReport {
    double latitude = 0, longitude = 0, altitude = 0;
    double achievedHorizontalUncertainty = 0, achievedVerticalUncertainty = 0;
    double ttffSeconds = 0;
    int32_t technologySource = 0;
    PositionMethod methodType = PositionMethod(0);
    PositionSession sessionType = PositionSession(0);
    PositionProtocol protocolType = PositionProtocol(0);
    double requestedResponseTimeout = 0, requestedHorizontalAccuracy = 0, requestedVerticalAccuracy = 0;
    PositionReqType posReqType = PositionReqType(0);
    SessionErrorCode errorCode = SessionErrorCode(0);
    bool vesperEnabled = false, vesperInjected = false;
    uint64_t assistanceUsed = 0;
    uint32_t sessionId = 0;
};
} // namespace gnss::Emergency

namespace gnss::Emergency::Supl {
enum DecodeResult : int32_t {};
// The SUPL enumerations hold the message's value minus 1, with prefixed names.
enum TriggerType : int32_t { kTriggerNone = 0, kTriggerPeriodic = 1, kTriggerAreaEvent = 2 };
enum Status : int32_t {
    kStatusNone = 0,
    kStatusSuplInitAccepted = 1,
    kStatusConnSuccess = 2,
    kStatusConnSocketErr = 3,
    kStatusConnInputErr = 4,
    kStatusConnSslFailed = 5,
    kStatusReadSocketErr = 6,
    kStatusReadInputErr = 7,
    kStatusWriteSocketErr = 8,
    kStatusWriteInputErr = 9,
    kStatusConnClose = 10,
    kStatusConnCloseFailed = 11,
    kStatusGetFdSocketErr = 12,
    kStatusSuplPosInitSent = 13,
    kStatusNwAsstTimeReceived = 14,
    kStatusNwAsstPositionReceived = 15,
    kStatusNwAsstEphemerisReceived = 16,
    kStatusPositionRequestReceived = 17,
    kStatusPositionResponseSuccess = 18,
    kStatusPositionResponseUndefined = 19,
    kStatusPositionResponseNotEnoughSats = 20,
    kStatusPositionResponseAssdataMissing = 21,
    kStatusPositionResponseMethodNotSupported = 22,
    kStatusMeasurementRequestReceived = 23,
    kStatusMeasurementResponseSuccess = 24,
    kStatusMeasurementResponseUndefined = 25,
    kStatusMeasurementResponseNotEnoughSats = 26,
    kStatusMeasurementResponseAssdataMissing = 27,
    kStatusMeasurementResponseMethodNotSupported = 28,
    kStatusSuplEndSent = 29,
    kStatusSuplEndReceived = 30,
};
enum EndCause : int32_t {
    kEndCauseNone = 0,
    kEndCauseUnspecified = 1,
    kEndCauseSystemFailure = 2,
    kEndCauseProtocolError = 3,
    kEndCauseDataMissing = 4,
    kEndCauseUnexpectedDataValue = 5,
    kEndCausePosMethodFailure = 6,
    kEndCausePosMethodMismatch = 7,
    kEndCausePosProtocolMismatch = 8,
    kEndCauseTargetSETnotReachable = 9,
    kEndCauseVersionNotSupported = 10,
    kEndCauseResourceShortage = 11,
    kEndCauseInvalidSessionId = 12,
    kEndCauseUnexpectedMessage = 13,
    kEndCauseNonProxyModeNotSupported = 14,
    kEndCauseProxyModeNotSupported = 15,
    kEndCausePositioningNotPermitted = 16,
    kEndCauseAuthNetFailure = 17,
    kEndCauseAuthSuplinitFailure = 18,
    kEndCauseServiceNotSupported = 19,
    kEndCauseIncompatibleProtectionLevel = 20,
    kEndCauseInsufficientInterval = 21,
    kEndCauseNoSUPLCoverage = 22,
};
enum SLPAddressType : int32_t { kSlpAddressUnknown = 0, kSlpAddressIpV4 = 1, kSlpAddressIpV6 = 2, kSlpAddressFQDN = 3 };
// The cell technology of a location identity (0: none given).
enum CellType : int32_t {
    kCellTypeUnavailable = 0,
    kCellTypeGsm = 1,
    kCellTypeWcdma = 2,
    kCellTypeCdma = 3,
    kCellTypeHrpd = 4,
    kCellTypeLte = 5,
};
enum FreqMode : int32_t { kFreqModeUnknown = 0, kFreqModeFdd = 1, kFreqModeTdd = 2 };

struct SLPAddress {
    bool isValid = false;
    SLPAddressType type = SLPAddressType(0);
    std::string fqdn;
    std::vector<uint8_t> ipAddress;
};

struct SessionStatus {
    uint32_t sessionId = 0;
    PositionMethod posMethod = PositionMethod(0);
    Status status = Status(0);
    EndCause endCause = EndCause(0);
    double horizontalAccuracyRequested = 0, lat = 0, lon = 0, alt = 0;
    double uncSemiMajor = 0, uncSemiMinor = 0, uncAlt = 0;
    bool ephProvided = false, referenceTimeProvided = false, referenceLocationProvided = false;
};

struct Init {
    PositionMethod posMethod = PositionMethod(0);
    bool qopValid = false;
    uint8_t qopHorizontalAccuracy = 0, qopVerticalAccuracy = 0, qopDelay = 0;
    uint16_t qopMaxLocationAge = 0;
    SLPAddress slpAddress;
    bool notificationValid = false, emergencyCallLocationPresent = false;
    SLPAddress v2SlpAddress;
    TriggerType v2TriggerType = TriggerType(0);
};

// The location identity of a SUPL session: the cells the phone sees, every one sent.
// A fresh LTE entry says "not known" in every field: 0xFFFF for the codes, -1 (all ones) for the area and
// cell, 99 for the signal figures, the largest value for the timing advance and the channel.
struct LteCellInfo {
    bool isServingCell = false;
    uint32_t mcc = 0xFFFF, mnc = 0xFFFF, tac = 0xFFFFFFFFu, cellId = 0xFFFFFFFFu, pci = 0xFFFF, rsrp = 99,
             rsrq = 99;
    int32_t ta = 2147483647;
    uint32_t dlEarfcn = 0xFFFFFFFFu;
};
struct GsmCellInfo {
    bool isServingCell = false;
    uint32_t mcc = 0, mnc = 0, lac = 0, cellId = 0;
};
struct WcdmaCellInfo {
    bool isServingCell = false;
    uint32_t mcc = 0, mnc = 0, lac = 0, cellId = 0, psc = 0;
    int32_t reserved = 2147483647;       // kept with the entry, never sent
    int32_t freqMode = kFreqModeUnknown; // FreqMode
    uint32_t dlUarfcn = 0;
};
struct LocationId {
    int32_t cellType = kCellTypeUnavailable; // CellType
    std::vector<LteCellInfo> lteCells;
    std::vector<GsmCellInfo> gsmCells;
    std::vector<WcdmaCellInfo> wcdmaCells;
};

// The session context of a SUPL INIT handed to the GNSS daemon; config holds the switches of its
// configuration by the indexes below.
struct Context {
    static constexpr size_t kConfigVesperEnabled = 0;
    static constexpr size_t kConfigEarlyReturnEnabled = 1;
    uint32_t port = 0;
    std::string server;
    bool enableMsa = false;
    std::string imsi;
    bool config[2] = {};
};
} // namespace gnss::Emergency::Supl

namespace gnss::Emergency::Cplane {
// The control-plane enumerations: the emergency message's names, numbered as the daemon keeps them
// (protocol, method and fix values are the message's minus 2). The five that share the name kUnknown
// are each declared inside a struct of their own (so SessionProtocol::kUnknown and PosProtocol::kUnknown
// do not clash) and stay plain enumerations that convert to int; the others carry prefixed names.
enum ErrorCodes : int32_t {
    kSuccess = 0,
    kErrorUndefined = -2,
    kErrorNotEnoughSats = -4,
    kErrorAssdataMissing = -8,
    kErrorMethodNotSupported = -9,
    kErrorNotAccomplishedGpsTimingCell = -10,
    kErrorNotEnoughGanssSats = -13,
    kErrorGanssAssdataMissing = -14,
};
struct ClsModemStateValues {
    enum Value : int32_t { kUnknown = -1, kClsCellDch = 0, kClsCellFach = 1, kClsInvalidState = 2 };
};
using ClsModemState = ClsModemStateValues::Value;
struct SessionProtocolValues {
    enum Value : int32_t {
        kUnknown = -1,
        kSessionCplane = 0,
        kSessionUplane = 1,
        kSessionUser = 2,
        kSessionModem = 3,
    };
};
using SessionProtocol = SessionProtocolValues::Value;
struct PosProtocolValues {
    enum Value : int32_t { kUnknown = -1, kRrlp = 0, kRrc = 1, kLpp = 2, kCdma = 3 };
};
using PosProtocol = PosProtocolValues::Value;
struct FixTypeValues {
    enum Value : int32_t { kUnknown = -1, kFixType2d = 0, kFixType3d = 1 };
};
using FixType = FixTypeValues::Value;
enum ClsNetworkType : int32_t {
    kClsInvalidNetwork = 0,
    kClsGeranNetwork = 1,
    kClsUtranNetwork = 2,
    kClsEutranNetwork = 3,
    kClsCdmaNetwork = 4,
};
enum GnssTimeId : int32_t {
    kGnssTimeIdGps = 0,
    kGnssTimeIdQzss = 1,
    kGnssTimeIdGlonass = 2,
    kGnssTimeIdGalileo = 3,
    kGnssTimeInvalid = 4,
};
// The geographic shape codes of a location estimate (3GPP TS 23.032).
enum ShapeType : int32_t {
    kShapeEllipsoidPoint = 0,
    kShapePointUncertainCircle = 1,
    kShapePointUncertainEllipse = 3,
    kShapePolygon = 5,
    kShapePointAltitude = 8,
    kShapePointAltitudeUncertainEllipsoid = 9,
    kShapeEllipsoidArc = 10,
    kShapeNoLocation = 255,
};
enum VelocityType : int32_t {
    kVelocityHorizontal = 0,
    kVelocityHorizWithVert = 1,
    kVelocityHorizWithUncertainty = 2,
    kVelocityHorizWithVertUncertainty = 3,
    kVelocityInvalid = 255,
};
enum MultipathIndicator : int32_t {
    kMultiPathNotMeasured = 0,
    kMultiPathLow = 1,
    kMultiPathMedium = 2,
    kMultiPathHigh = 3,
    kMultiPathInvalid = 4,
};
enum GanssId : int32_t {
    kGanssIdSbas = 0,
    kGanssIdModernisedGps = 1,
    kGanssIdQzss = 2,
    kGanssIdGlonass = 3,
    kGanssIdGalileo = 4,
    kGanssIdInvalid = 5,
};
enum LcsGanssId : int32_t {
    kLcsGanssIdGalileo = 0,
    kLcsGanssIdSbas = 1,
    kLcsGanssIdModGps = 2,
    kLcsGanssIdQzss = 3,
    kLcsGanssIdGlonass = 4,
    kLcsGanssIdInvalid = 5,
};
struct MethodTypeValues {
    enum Value : int32_t { kUnknown = -1, kMethodMsassisted = 0, kMethodMsbased = 1, kMethodStandalone = 2 };
};
using MethodType = MethodTypeValues::Value;
enum GpsDopplerUncMpsExt : int32_t { k60 = 0, k80 = 1, k100 = 2, k120 = 3, kNoInfo = 255 };
enum DiscardedPosMsgType : int32_t {
    DiscardedPosMsgTypeCapabilityReq = 0,
    DiscardedPosMsgTypeProvideAssistanceData = 1,
    DiscardedPosMsgTypeRequestLocationInfo = 2,
    DiscardedPosMsgTypeError = 3,
    DiscardedPosMsgTypeAbort = 4,
    DiscardedPosMsgTypeTestReset = 5,
    DiscardedPosMsgTypeTestUpdateLocation = 6,
};
// Two-valued, passed through as the baseband gives them.
enum Is801LocationIndStatus : int32_t { kIs801LocationIndStatus0 = 0, kIs801LocationIndStatus1 = 1 };
enum Is801FixType : int32_t { kIs801FixType0 = 0, kIs801FixType1 = 1 };
enum LocationRequestStatus : int32_t { kLocationRequestStatus0 = 0, kLocationRequestStatus1 = 1 };

struct Context {
    bool config[2] = {};
};

struct CellFTAssistanceRequest {
    uint32_t instance = 0;
    ClsNetworkType networkType = ClsNetworkType(0);
};

struct CellTimeData {
    uint32_t physicalCellId = 0, earfcn = 0, sfnk = 0;                         // LTE cell time
    uint32_t cdmaTowInt = 0, cdmaTowFrac = 0, weekNum = 0, absoluteRmsAcc = 0; // CDMA cell time
};

struct CellFTAssistance {
    int32_t result = 1; // gnss::Result
    ClsNetworkType networkType = ClsNetworkType(0);
    CellTimeData cellTime;
};

struct EllipsoidPoint {
    int32_t latitude = 0, longitude = 0;
};
struct Polygon {
    static constexpr size_t kCapacity = 15;
    uint32_t noOfPoints = 0; // clamped to the points kept
    std::array<EllipsoidPoint, kCapacity> points{};
};

// The control-plane reports of an emergency session, from the GNSS daemon. Enum members start at the
// conversion's fallback; every count member is clamped to the elements its array kept.
struct SessionInfo {
    SessionProtocol sessionProtocol = SessionProtocol(-1);
    PosProtocol posProtocol = PosProtocol(-1);
    uint32_t sessionId = 0;
};

// The time codes keep the widths of their protocol elements, as the baseband's records do: the message's
// 32 bits narrow into them.
struct GpsTOD {
    uint32_t gpsTodMsec = 0;
    uint16_t gpsTodFrac = 0;
    uint8_t gpsTodUnc = 0;
};
struct LocationInfo {
    uint32_t gpsTow = 0;
    uint16_t gpsWeek = 0; // the message's week, low 16 bits (a week number wraps)
    uint8_t gpsTimeUncertainty = 0;
    FixType fixType = FixType(-1);
    uint32_t gpsTodPresent = 0;
    GpsTOD gpsTod;
};
struct GanssLocationInfo {
    GnssTimeId timeId = GnssTimeId(4);
    uint32_t ganssTod = 0;
    uint16_t ganssTodFrac = 0;
    uint8_t ganssTodUncertainty = 0;
    FixType fixType = FixType(-1);
    uint16_t referenceGnss = 0;
};

// The shape and velocity codes keep their 3GPP widths (as the baseband's records do): the message's
// 32 bits narrow into them, so the session's own reading of an estimate is the code the network gets.
struct PointUncertainCircle {
    EllipsoidPoint point;
    uint8_t uncertainRadius = 0;
};
struct PointUncertainEllipse {
    EllipsoidPoint point;
    uint8_t semiMajorAxis = 0, semiMinorAxis = 0, orientationAngle = 0, confidence = 0;
};
struct PointAltitudeUncertainEllipsoid {
    EllipsoidPoint point;
    uint16_t altitude = 0;
    uint8_t semiMajorAxis = 0, semiMinorAxis = 0, orientationAngle = 0;
    uint8_t uncertainAltitude = 0, confidence = 0;
};
struct EllipsoidArc {
    EllipsoidPoint point;
    uint16_t innerRadius = 0;
    uint8_t uncertainRadius = 0, offsetAngle = 0, includedAngle = 0, confidence = 0;
};
struct PointAltitude {
    EllipsoidPoint point;
    uint16_t altitude = 0;
};
struct ShapeInfo {
    PointUncertainCircle pointUncertainCircle;
    PointUncertainEllipse pointUncertainEllipse;
    PointAltitudeUncertainEllipsoid pointAltitudeUncertainEllipsoid;
    EllipsoidArc ellipsoidArc;
    EllipsoidPoint ellipsoidPoint;
    PointAltitude pointAltitude;
    Polygon polygon;
    uint8_t noLocation = 0;
};
struct LocEstimate {
    ShapeType shapeType = ShapeType(255);
    ShapeInfo shape;
};

struct HorizontalVelocity {
    uint16_t bearing = 0, horizontalSpeed = 0;
};
struct HorizWithVertVelocity {
    uint16_t bearing = 0, horizontalSpeed = 0;
    uint8_t verticalSpeed = 0, verticalSpeedDirection = 0;
};
struct HorizWithUncertaintyVelocity {
    uint16_t bearing = 0, horizontalSpeed = 0;
    uint8_t uncertaintySpeed = 0;
};
struct HorizWithVertUncertaintyVelocity {
    uint16_t bearing = 0, horizontalSpeed = 0;
    uint8_t verticalSpeed = 0, verticalSpeedDirection = 0;
    uint8_t horizUncertaintySpeed = 0, vertUncertaintySpeed = 0;
};
struct VelocityEstimate {
    VelocityType velocityType = VelocityType(255);
    HorizontalVelocity horizontal;
    HorizWithVertVelocity horizWithVert;
    HorizWithUncertaintyVelocity horizWithUncertainty;
    HorizWithVertUncertaintyVelocity horizWithVertUncertainty;
};

struct PositionReport {
    uint32_t instance = 0; // the SIM instance the answer goes to (0 or 1)
    ErrorCodes result = ErrorCodes(-2);
    int32_t responseType = 0;
    SessionInfo sessionInfo;
    LocationInfo locationInfo;
    GanssLocationInfo ganssLocationInfo;
    LocEstimate locEstimate;
    VelocityEstimate velocityEstimate;
    int32_t technologySource = 0;
};

struct Plmn {
    uint32_t mcc = 0, mnc = 0, threeDigitMnc = 0;
};
struct ClsGpsCellTime {
    uint32_t msPart = 0, lsPart = 0;
};
struct ClsUtranCellTime {
    ClsGpsCellTime utranGpsTimingCellFrames;
    uint32_t refCellSfn = 0, refCellPsc = 0, roundTripTime = 0;
    ClsModemState modemState = ClsModemState(-1);
};
struct GpsTimeMeasuredParams {
    ClsNetworkType gpsTimeMeasuredType = ClsNetworkType(0);
    ClsUtranCellTime utranCellTime; // UTRAN: the cell time and the GPS-UMTS difference
    ClsGpsCellTime gpsUmtsTimeDifference;
    uint32_t geranBasedRefFrameMsb = 0, geranBasedGpsTowSubms = 0;
    uint32_t geranAssistedRefFrameMsb = 0;
    uint8_t geranAssistedDeltaTow = 0;
};
// The cell time references, like the measurement sets below, keep each code in the width of its
// protocol element (a frame drift of 300 is kept as 44).
struct CellInfo {
    uint32_t cellInfoPresent = 0;
    uint16_t lac = 0;
    uint32_t cellId = 0;
    Plmn plmn;
};
struct ClsEutranCell {
    uint16_t physicalCellId = 0;
    uint32_t earfcn = 0;
    uint16_t sfn = 0;
    uint32_t cgiInfoPresent = 0;
    Plmn plmn;
    uint32_t eutranCellId = 0;
    uint16_t secFromFrameStart = 0;
    uint32_t fracSecFromFrameStart = 0;
    int8_t frameDrift = 0;
    uint8_t refTimeUncertainty = 0;
    uint32_t bsAlign = 0;
};
struct GanssTimeMeasuredParams {
    ClsNetworkType ganssTimeMeasuredType = ClsNetworkType(0);
    uint64_t utranTimingOfCellFrames = 0;
    uint16_t utranRefSfn = 0, utranRefPsc = 0;
    CellInfo utranCellInfo;
    uint8_t geranRefFrameMsb = 0;
    uint16_t geranRefFrameNumber = 0;
    CellInfo geranCellInfo;
    ClsEutranCell eutranTime;
};

// The measurement sets keep each value in the width of its protocol element: the reader narrows what the
// message carries (a satellite id of 300 is kept as 44), as the baseband's records would.
struct GpsMeasurementElement {
    int16_t doppler = 0;
    uint16_t wholeChips = 0, fracChips = 0;
    uint8_t satelliteId = 0, cnRatio = 0, pseudoRangeRmsError = 0;
    MultipathIndicator multiPath = MultipathIndicator(4);
    uint32_t codePhase = 0;
    uint8_t integerCodePhase = 0;
};
struct GpsMeasurements {
    static constexpr size_t kCapacity = 16;
    uint32_t gpsTow = 0;
    uint16_t gpsWeek = 0; // low 16 bits, as in LocationInfo
    uint8_t gpsTimeUncertainty = 0;
    uint8_t nrOfSats = 0; // clamped to the measurements kept
    std::array<GpsMeasurementElement, kCapacity> measurements{};
    GpsTimeMeasuredParams measuredTimeParams;
    uint8_t codePhaseAmbiguity = 0;
    uint32_t gpsTodPresent = 0;
    GpsTOD gpsTod;
};
struct GanssMeasurementElement {
    int16_t doppler = 0;
    uint8_t satelliteId = 0, cnRatio = 0, pseudoRangeRmsError = 0;
    MultipathIndicator multiPath = MultipathIndicator(4);
    uint32_t codePhase = 0;
    uint8_t integerCodePhase = 0, carrierQualityInd = 0;
    uint32_t adr = 0;
};
// One GANSS is kept (the message carries one block); its signal measurements follow its identity.
struct GanssMeasurements {
    static constexpr size_t kCapacity = 32;
    GnssTimeId timeId = GnssTimeId(4);
    uint32_t ganssTod = 0;
    uint16_t ganssTodFrac = 0;
    uint8_t todDelta = 0, ganssTodUncertainty = 0;
    GanssTimeMeasuredParams measuredTimeParams;
    uint8_t ganssMeasurementsCount = 0; // blocks: at most the one held
    GanssId ganssId = GanssId(5);
    uint8_t signalId = 0, codePhaseAmbiguity = 0;
    uint8_t measurementCount = 0; // clamped to the measurements kept
    std::array<GanssMeasurementElement, kCapacity> measurements{};
};
struct MeasurementReport {
    uint32_t instance = 0; // the SIM instance the answer goes to (0 or 1)
    ErrorCodes result = ErrorCodes(-2);
    uint32_t responseType = 0;
    SessionInfo sessionInfo;
    GpsMeasurements gpsMeasurements;
    GanssMeasurements ganssMeasurements;
    uint32_t moreGanssMeasurements = 0;
};

struct GpsAssistanceRequest {
    static constexpr size_t kCapacity = 15;
    uint32_t aidMask = 0, gWeek = 0, gToe = 0;
    uint32_t numOfSats = 0; // clamped to the satellite ids kept
    uint8_t satIdCount = 0, iodeCount = 0;
    std::array<uint8_t, kCapacity> satId{}, iode{};
    uint32_t toeLimit = 0;
};
struct GanssTimeModelElem {
    uint32_t ganssToIds = 0, deltaT = 0;
};
struct GanssDataBitAssist {
    static constexpr size_t kCapacity = 15;
    uint32_t ganssTod = 0, ganssTodFrac = 0, ganssSignalId = 0, ganssDataBitIntervalK = 0;
    uint32_t ganssDataBitNoOfSats = 0; // clamped to the ids kept
    std::array<uint32_t, kCapacity> ganssSatIdInfo{};
};
struct GanssStoredSatDataElem {
    uint32_t ganssSatId = 0, ganssSatIod = 0;
};
struct GanssNavModelAddData {
    static constexpr size_t kCapacity = 15;
    uint32_t ganssWeekDay = 0, ganssToe = 0, ganssTtoeLimit = 0;
    uint32_t ganssSatRelatedDataInfoArrayCount = 0; // clamped to the elements kept
    std::array<GanssStoredSatDataElem, kCapacity> ganssSatRelatedDataInfoArray{};
};
struct GanssAddAssistDataChoices {
    uint32_t ganssOrbitModelId = 0, ganssClockModelId = 0, ganssUtcModelId = 0, ganssAlmanacModelId = 0;
};
struct GanssAidRequestPerGanss {
    static constexpr size_t kCapacity = 15;
    LcsGanssId ganssId = LcsGanssId(5);
    uint32_t ganssGenericAidMask = 0;
    uint32_t ganssTimeModelInfoArrayCount = 0; // clamped to the elements kept
    std::array<GanssTimeModelElem, kCapacity> ganssTimeModelInfoArray{};
    GanssDataBitAssist ganssDataBitAssist;
    GanssNavModelAddData ganssNavModelAddData;
    GanssAddAssistDataChoices ganssAddAssistDataChoices;
};
struct GanssAssistanceRequest {
    static constexpr size_t kCapacity = 8;
    uint32_t ganssCommonAidMask = 0;
    uint32_t ganssTimeReqPrefInfoArrayCount = 0; // clamped to the preferences kept
    std::array<LcsGanssId, kCapacity> ganssTimeReqPrefInfoArray{};
    uint32_t glonassNotOfLeapSecRequested = 0, ganssAddIonosModel = 0;
    uint32_t ganssAidDataReqArrayCount = 0; // clamped to the requests kept
    std::array<GanssAidRequestPerGanss, kCapacity> ganssAidDataReqArray{};
};
struct AssistanceNeededReport {
    uint32_t instance = 0; // the SIM instance the answer goes to (0 or 1)
    ErrorCodes result = ErrorCodes(-2);
    uint32_t responseType = 0;
    SessionInfo sessionInfo;
    GpsAssistanceRequest assistanceRequest;
    GanssAssistanceRequest ganssAssistanceRequest;
};

// Assistance and requests to the GNSS daemon.
struct PositionRequest {
    uint32_t interval = 0;
    MethodType method = MethodType(-1);
    uint32_t responseTime = 0, horizontalAccuracy = 0, velocityRequested = 0, horizontalConfidence = 0;
    uint32_t verticalAccuracy = 0, verticalConfidence = 0, verticalRequested = 0;
    uint32_t assistanceAvailability = 0, requestedGnss = 0, locCoordinateTypeAllowed = 0;
    uint32_t velocityTypes = 0, reportAmount = 0;
    PosProtocol posProtocol = PosProtocol(-1);
    uint32_t sessionId = 0;
};

struct ReferenceLocation {
    uint32_t shapeType = 0, hemisphere = 0, altitude = 0, latitude = 0;
    int32_t longitude = 0;
    uint32_t directionOfAlt = 0, semiMajorUncert = 0, semiMinorUncert = 0, majorAxis = 0;
    uint32_t altUncert = 0, confidence = 0;
    SessionProtocol sessionProtocol = SessionProtocol(-1);
    PosProtocol posProtocol = PosProtocol(-1);
    uint32_t sessionId = 0;
};

struct GpsAcqElement {
    uint32_t codePhase = 0, doppler0 = 0, doppler1 = 0, dopplerUncer = 0, intCodePhase = 0;
    uint32_t gpsBitNumber = 0, codePhaseSearchWindow = 0, azimuth = 0, elevation = 0, satId = 0;
    uint32_t azimuthLsb = 0, elevationLsb = 0;
    GpsDopplerUncMpsExt dopplerUncerExt = GpsDopplerUncMpsExt(255);
};
struct GpsAcqAssistance {
    uint32_t gpsTow = 0, nrOfSats = 0;
    ClsNetworkType cellTimeAssistanceType = ClsNetworkType(0);
    CellTimeData cellTimeData;
    std::array<GpsAcqElement, 16> acquisition{};
    uint32_t confidence = 0;
    SessionProtocol sessionProtocol = SessionProtocol(-1);
    PosProtocol posProtocol = PosProtocol(-1);
    uint32_t sessionId = 0;
};

struct TowAssist {
    uint32_t tlmMsg = 0, satId = 0, antiSpoof = 0, alert = 0, tlmReserved = 0;
};
struct GpsReferenceTime {
    uint32_t gpsTow = 0, gpsWeek = 0, gpsTimeUncertainty = 0, nrOfSats = 0;
    std::array<TowAssist, 16> towAssist{};
    uint32_t gpsWeekCycleNumber = 0;
    SessionProtocol sessionProtocol = SessionProtocol(-1);
    PosProtocol posProtocol = PosProtocol(-1);
    uint32_t sessionId = 0;
};

// GpsEphemeris: the 34 fields of the message in order, each sent as it stands.
struct GpsEphemeris {
    int32_t af0 = 0, m0 = 0;
    uint32_t e = 0, aPowerHalf = 0;
    int32_t omegaA0 = 0, i0 = 0, w = 0, omegaDot = 0;
    uint32_t iodc = 0, toc = 0;
    int32_t af1 = 0, crs = 0, deltaN = 0, cuc = 0, cus = 0;
    uint32_t toe = 0;
    int32_t cic = 0, cis = 0, crc = 0, idot = 0;
    uint32_t satId = 0, ura = 0, svHealth = 0;
    int32_t af2 = 0;
    uint32_t satStatus = 0, codeOnL2 = 0, l2PFlag = 0;
    int32_t tgd = 0;
    uint32_t fitFlag = 0, aodo = 0, reserved1 = 0, reserved2 = 0, reserved3 = 0, reserved4 = 0;
};
struct GpsNavigationModel {
    uint32_t nrOfSats = 0;
    std::array<GpsEphemeris, 16> ephemeris{};
    SessionProtocol sessionProtocol = SessionProtocol(-1);
    PosProtocol posProtocol = PosProtocol(-1);
    uint32_t sessionId = 0;
};

// The control-plane records of the baseband positioning interface: what the modem asks or hands over,
// and the acknowledgements and confirmations sent back. Each begins with the SIM instance (0 or 1);
// members keep the widths of the baseband's message.
struct PositionRequestFromModem {
    uint32_t instance = 0;
    uint16_t interval = 0;
    MethodType method = MethodType::kUnknown;
    uint16_t responseTime = 0;
    uint8_t horizontalAccuracy = 0;
    uint32_t velocityRequested = 0;
    uint8_t horizontalConfidence = 0, verticalAccuracy = 0, verticalConfidence = 0;
    uint32_t verticalRequested = 0, assistanceAvailability = 0;
    uint16_t requestedGnss = 0;
    uint8_t locCoordinateTypeAllowed = 0, velocityTypes = 0, reportAmount = 0;
    PosProtocol posProtocol = PosProtocol::kUnknown;
    uint32_t sessionId = 0;
};

struct ResetDataReqParams {
    uint32_t instance = 0;
    int32_t reset = 0;
    PosProtocol posProtocol = PosProtocol::kUnknown;
};

struct GnssAbortReqParams {
    uint32_t instance = 0;
    PosProtocol posProtocol = PosProtocol::kUnknown;
    SessionProtocol sessionProtocol = SessionProtocol::kUnknown;
    uint32_t sessionId = 0;
};

struct DiscardedPosSessionIndParams {
    uint32_t instance = 0;
    SessionInfo sessionInfo;
    DiscardedPosMsgType msgType = DiscardedPosMsgTypeCapabilityReq;
};

struct PosLocationRequestStatusIndParams {
    uint32_t instance = 0;
    SessionInfo sessionInfo;
    uint32_t positionMethodBitmap = 0;
    LocationRequestStatus locationRequestStatus = kLocationRequestStatus0;
};

// A fix the network computed (IS-801); the velocity, clock and height members are not filled from the
// baseband's indication.
struct PosIs801GpsLocationIndParams {
    uint32_t instance = 0;
    SessionInfo sessionInfo;
    Is801LocationIndStatus status = kIs801LocationIndStatus0;
    uint32_t latitude = 0, longitude = 0;
    uint8_t locUncAng = 0, locUncA = 0, locUncP = 0;
    Is801FixType fixType = kIs801FixType0;
    uint32_t velocityIncluded = 0;
    uint32_t horizontalVelocity = 0, heading = 0;
    int32_t verticalVelocity = 0;
    uint32_t clockIncluded = 0;
    int32_t clockBias = 0, clockDrift = 0;
    uint32_t heightIncluded = 0;
    int32_t height = 0;
    uint32_t verticalUncertainty = 0;
};

struct GnssAbortCnfAckCbParams {
    uint32_t instance = 0;
    SessionInfo sessionInfo;
};

// The baseband's acknowledgements of the three measure-position responses: one layout, three types.
struct MeasurePositionRspAck {
    uint32_t instance = 0;
    uint32_t ack = 0;
    SessionInfo sessionInfo;
};
struct MeasurePositionMeasurementsRspAckCbParams : MeasurePositionRspAck {};
struct MeasurePositionLocationInfoRspAckCbParams : MeasurePositionRspAck {};
struct MeasurePositionAssistanceRequestRspAckCbParams : MeasurePositionRspAck {};

// Until an acknowledgement is unpacked into it (a refused or failed request hands it back as it is):
// -1 and 2147483647.
struct CellFTAssistanceRequestAckCb {
    uint32_t instance = 0xFFFFFFFFu;
    uint32_t ack = 2147483647u;
};

struct TowAssistFromModem {
    uint16_t tlmMsg = 0;
    uint8_t satId = 0;
    uint32_t antiSpoof = 0, alert = 0;
    uint8_t tlmReserved = 0;
};
struct GpsReferenceTimeFromModem {
    static constexpr size_t kCapacity = 16;
    uint32_t instance = 0;
    uint32_t gpsTow = 0;
    uint16_t gpsWeek = 0;
    uint8_t gpsTimeUncertainty = 0;
    uint8_t nrOfSats = 0;
    std::array<TowAssistFromModem, kCapacity> towAssist{};
    uint8_t gpsWeekCycleNumber = 0;
    SessionInfo sessionInfo;
};

struct ReferenceLocationFromModem {
    uint32_t instance = 0;
    uint8_t shapeType = 0, hemisphere = 0;
    uint16_t altitude = 0;
    uint32_t latitude = 0;
    int32_t longitude = 0;
    uint8_t directionOfAlt = 0, semiMajorUncert = 0, semiMinorUncert = 0, majorAxis = 0, altUncert = 0;
    uint8_t confidence = 0;
    SessionInfo sessionInfo;
};

struct GpsEphemerisFromModem {
    int32_t af0 = 0, m0 = 0;
    uint32_t e = 0, aPowerHalf = 0;
    int32_t omegaA0 = 0, i0 = 0, w = 0, omegaDot = 0;
    uint16_t iodc = 0, toc = 0;
    int16_t af1 = 0, crs = 0, deltaN = 0, cuc = 0, cus = 0;
    uint16_t toe = 0;
    int16_t cic = 0, cis = 0, crc = 0, idot = 0;
    uint8_t satId = 0, ura = 0, svHealth = 0;
    int8_t af2 = 0;
    uint8_t satStatus = 0, codeOnL2 = 0;
    uint32_t l2PFlag = 0;
    int8_t tgd = 0;
    uint32_t fitFlag = 0;
    uint8_t aodo = 0;
    uint32_t reserved1 = 0, reserved2 = 0, reserved3 = 0, reserved4 = 0;
};
struct GpsNavigationModelFromModem {
    static constexpr size_t kCapacity = 16;
    uint32_t instance = 0;
    uint8_t nrOfSats = 0;
    std::array<GpsEphemerisFromModem, kCapacity> ephemeris{};
    SessionInfo sessionInfo;
};

struct GpsAcqElementFromModem {
    uint16_t codePhase = 0;
    int16_t doppler0 = 0;
    uint8_t doppler1 = 0, dopplerUncer = 0, intCodePhase = 0, gpsBitNumber = 0, codePhaseSearchWindow = 0;
    uint16_t azimuth = 0;
    uint8_t elevation = 0, satId = 0, azimuthLsb = 0, elevationLsb = 0;
    GpsDopplerUncMpsExt dopplerUncerExt = kNoInfo;
};
struct CellTimeAssistanceFromModem {
    ClsNetworkType cellTimeAssistanceType = kClsInvalidNetwork;
    CellTimeData cellTimeData;
};
struct GpsAcqAssistanceFromModem {
    static constexpr size_t kCapacity = 16;
    uint32_t instance = 0;
    uint32_t gpsTow = 0;
    uint8_t nrOfSats = 0;
    CellTimeAssistanceFromModem cellTimeAssistance;
    std::array<GpsAcqElementFromModem, kCapacity> acquisition{};
    uint8_t confidence = 0;
    SessionInfo sessionInfo;
};

struct EutranCellTimeFromModem {
    uint16_t physicalCellId = 0;
    uint32_t earfcn = 0;
    uint16_t sfnk = 0;
};
struct CdmaTowFromModem {
    uint32_t intPart = 0, fracPart = 0;
};
struct CdmaCellTimeFromModem {
    CdmaTowFromModem cdmaTow;
    uint16_t weekNum = 0;
    uint32_t absoluteRmsAcc = 0;
};
struct CellTimeFromModem {
    EutranCellTimeFromModem eutranTime;
    CdmaCellTimeFromModem cdmaTime;
};
struct CellFTAssistanceFromModem {
    uint32_t instance = 0;
    int32_t result = 1; // gnss::Result
    ClsNetworkType networkType = kClsInvalidNetwork;
    CellTimeFromModem cellTime;
};

// The abort confirmation a control-plane session sends after the network aborted it.
struct GnssAbortCnfParams {
    uint32_t instance = 0;
    PosProtocol posProtocol = PosProtocol::kUnknown;
    SessionProtocol sessionProtocol = SessionProtocol::kUnknown;
    uint32_t sessionId = 0;
};
} // namespace gnss::Emergency::Cplane
