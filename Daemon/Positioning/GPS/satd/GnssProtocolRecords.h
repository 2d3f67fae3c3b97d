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
enum PositionMethod : int32_t {};
enum PositionReqType : int32_t {};
enum PositionSession : int32_t {};
enum PositionProtocol : int32_t {};
enum SessionErrorCode : int32_t {};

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
enum TriggerType : int32_t {};
enum Status : int32_t {};
enum EndCause : int32_t {};
enum SLPAddressType : int32_t {};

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

struct Context {
    uint32_t port = 0;
    std::string server;
    bool enableMsa = false;
    std::string imsi;
    bool config[2] = {};
};
} // namespace gnss::Emergency::Supl

namespace gnss::Emergency::Cplane {
enum ErrorCodes : int32_t {};
enum ClsModemState : int32_t {};
enum SessionProtocol : int32_t {};
enum PosProtocol : int32_t {};
enum FixType : int32_t {};
enum ClsNetworkType : int32_t {};
enum GnssTimeId : int32_t {};
enum ShapeType : int32_t {};
enum VelocityType : int32_t {};
enum MultipathIndicator : int32_t {};
enum GanssId : int32_t {};
enum LcsGanssId : int32_t {};
enum MethodType : int32_t {};
enum GpsDopplerUncMpsExt : int32_t {};

struct Context {
    bool config[2] = {};
};

struct CellFTAssistanceRequest {
    ClsNetworkType networkType = ClsNetworkType(0);
};

struct CellFTAssistance {
    int32_t result = 1; // gnss::Result
    ClsNetworkType networkType = ClsNetworkType(0);
    uint32_t physicalCellId = 0, earfcn = 0, sfnk = 0;                         // LTE cell time
    uint32_t cdmaTowInt = 0, cdmaTowFrac = 0, weekNum = 0, absoluteRmsAcc = 0; // CDMA cell time
};

struct EllipsoidPoint {
    int32_t latitude = 0, longitude = 0;
};
struct Polygon {
    static constexpr size_t kCapacity = 15;
    uint32_t noOfPoints = 0; // clamped to the points kept
    std::array<EllipsoidPoint, kCapacity> points{};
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
} // namespace gnss::Emergency::Cplane
