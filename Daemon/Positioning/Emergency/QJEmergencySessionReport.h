#pragma once
// Emergency::QJEmergencySessionReport: what one emergency positioning session came to (what was asked,
// how and over which protocol and radio it was served, the fix and how long it took, how the coarse
// emergency position was used, how the augmented senders fared, what the network's reference location
// said). Every component that runs an emergency session fills one: the emergency actor, the GNSS
// daemon device and its controller, and the baseband GPS controllers; at the session's end the filler
// logs it and hands a copy to the emergency metrics (QJEmergencyMTX).
//
// A plain value: a fresh report holds the reset values (see reset()).
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <limits>
#include <string>

namespace Emergency {

enum PositionMethod : int32_t {
    kUnknownMethod = 0,
    kMSAssisted = 1,
    kMSBased = 2,
    kStandalone = 3,
    kMSAssistedPreferred = 4,
    kMSBasedPreferred = 5,
    kOTDOA = 6,
    kECID = 7,
    kAFLT = 8,
    kEOTD = 9,
    kNoPosition = 10,
};

// The method of an OMA SUPL PosMethod: 0 to 9 are SET-assisted, SET-based, their preferred forms,
// autonomous, AFLT, E-CID, E-OTD, OTDOA and no position; any other value is unknown.
PositionMethod positionMethodOfSuplPosMethod(int posMethod);

enum PositionSession : int32_t {
    kUnknownSession = 0,
    kControlPlane = 1,
    kUserPlane = 2,
    kSIP = 3,
    kAML = 4,
    kEED = 5,
};

enum PositionProtocol : int32_t {
    kUnknownProtocol = 0,
    kRRLP = 1,
    kRRC = 2,
    kLPP = 3,
    kLPPe = 4,
    kIS801 = 5,
    kTextSMS = 6,
    kBinarySMS = 7,
    kHTTPS = 8,
};

// Numbered as a QJCell's radio technology.
enum RadioAccessTechnology : int32_t {
    kRadioAccessTechnologyGSM = 0,
    kRadioAccessTechnologyGSMCompact = 1,
    kRadioAccessTechnologyUTRAN = 2,
    kRadioAccessTechnologyCDMA1x = 3,
    kRadioAccessTechnologyCDMAEVDO = 4,
    kRadioAccessTechnologyCDMAHybrid = 5,
    kRadioAccessTechnologyLTE = 6,
    kRadioAccessTechnologyUMTS = 7,
    kRadioAccessTechnologyeHRPD = 8,
    kRadioAccessTechnologySCDMA = 9,
    kRadioAccessTechnologyUnknown = 10,
};

enum PositionReport : int32_t {
    kUnknownReportType = 0,
    kSingleshot = 1,
    kPeriodic = 2,
    kAreaEvent = 3,
};

enum SessionErrorCode : int32_t {
    kSuccess = 0,
    kAborted = 1,
    kTimeout = 2,
    kProtocolError = 3,
    kNetworkAbort = 4,
    kNoAssistance = 5,
    kNotEnoughSatellites = 6,
    kMethodNotSupported = 7,
    kBasebandAbort = 8,
    kBasebandDisconnect = 9,
    kEmergencyCallEnd = 10,
    kOverridden = 11,
    kBadState = 12,
    kCarrierUpdate = 13,
    kOperatorUpdate = 14,
    kConnSSLFail = 15,
    kConnGenericFail = 16,
    kConnReadFail = 17,
    kConnGetFdFail = 18,
    kConnWriteFail = 19,
    kVersionMismatch = 20,
    kDecodeError = 21,
    kInvalidSessionId = 22,
    kHslpAddressMismatch = 23,
    kSuplNotAllowed = 24,
    kAlreadyInSession = 25,
    kUnknownError = 26,
    kNotInCellularEmergency = 27,
    kInvalidSMS = 28,
    kRoamingNotSupported = 29,
    kPhoneNumberUnavailable = 30,
    kOutsideCoverageArea = 31,
};

enum VesperUsage : int32_t {
    kVesperUsageUnknown = 0,
    kVesperUsageUsed = 1,
    kVesperUsageUnused = 2,
};

enum TwinnedCapability : int32_t {
    kInvalid = 0,
    kDisabled = 1,
    kEnabled = 2,
    kNotSupported = 3,
    kUnknown = 4,
};

enum PhoneNumberAvailability : int32_t {
    kUnknownAvailability = 0,
    kUnavailable = 1,
    kNativeNumberOnly = 2,
    kCompanionNumberOnly = 3,
    kNativeAndCompanion = 4,
};

// The name of each value; any other value gives "Unhandled..." (see the .cpp).
std::string QJEmergencySessionTypeName(int32_t session);
std::string QJEmergencyProtocolName(int32_t protocol);
std::string QJEmergencyRatName(int32_t rat);
std::string QJEmergencyReportTypeName(int32_t reportType);
std::string QJEmergencySessionResultName(int32_t error);
std::string QJEmergencyVesperUsageName(int32_t usage);
std::string QJEmergencyTwinnedCapabilityName(int32_t capability);
std::string QJEmergencyPhoneNumberAvailabilityName(int32_t availability);

// Technology bits of `source`.
inline constexpr int32_t kSourceGnss = 0x01;
inline constexpr int32_t kSourceWifi = 0x02;
inline constexpr int32_t kSourceCell = 0x04;

struct QJEmergencySessionReport {
    // How the coarse emergency position (Vesper) and the last network fixes stood.
    struct VesperData {
        bool isInfoValid = false;
        bool wasLastVesperInjected = false;
        bool wasLastVesperRejected = false;
        bool wasVesperInjected = false;
        uint32_t vesperRejectReason = 0;
        QJDaemonLocation lastReceivedVesperLocation;
        QJDaemonLocation lastReceivedCellLocation;
        QJDaemonLocation lastReceivedWifiLocation;
        QJDaemonLocation lastReceivedLACLocation;

        // "isInfoValid,1,wasVesperInjected,0,...,lastReceivedLACLocation,<location>".
        std::string toString() const;
    };

    static constexpr double kNoCoordinate = std::numeric_limits<double>::max();

    uint32_t sessionId = 0;
    double startTime = -1; // absolute time, s
    double stopTime = -1;
    double latitude = kNoCoordinate; // final fix, degrees
    double longitude = kNoCoordinate;
    bool positionValid = false;
    double altitude = kNoCoordinate; // m
    double accuracy = -1;            // m
    double verticalAccuracy = -1;    // m
    double ttff = -1;                // s
    int32_t source = 0;              // kSource* bits
    PositionMethod methodType = kUnknownMethod;
    PositionSession sessionType = kUnknownSession;
    PositionProtocol protocol = kUnknownProtocol;
    RadioAccessTechnology rat = kRadioAccessTechnologyUnknown;
    int32_t mcc = -1, mnc = -1, sid = -1, nid = -1;
    double requestedTimeout = -1;  // s
    double requestedAccuracy = -1; // m
    PositionReport requestReportType = kUnknownReportType;
    float transFreq = -1; // uplink, MHz
    float transBW = -1;   // MHz
    SessionErrorCode errorCode = kUnknownError;
    bool vesperEnabled = false;
    bool vesperInjected = false;
    VesperUsage vesperUsed = kVesperUsageUnknown;
    int32_t sendError = -1;
    int32_t modemError = -1;
    bool wifiAssociated = false;
    bool isTwinnedDP = false;
    bool isOrbitFileAvailable = false;
    uint64_t orbitFileAge = std::numeric_limits<uint64_t>::max(); // s
    bool wasNetworkReachable = false;
    TwinnedCapability twinnedCapability = kUnknown;
    uint32_t nInstance = 0;
    bool isTwinnedVD = false;
    bool isSimPresent = false;
    int32_t subscriberMCC = -1;
    int32_t subscribeMNC = -1;
    uint32_t satelliteReportCount = 0;
    bool vesperRejected = false;
    uint32_t vesperRejectReason = 0;
    int32_t numValidFixesSent = 0;
    int32_t numNoFixMessagesSent = 0;
    int32_t numSendSuccessForValidFix = 0;
    int32_t numSendFailForValidFixes = 0;
    int32_t lastHttpPostFailureCode = 0;
    PhoneNumberAvailability phoneNumbersAvailable = kUnknownAvailability;
    bool wasNILRSent = false;
    bool isNWRefLocAvailable = false;
    double nwRefLocUncertainity = -1;              // m
    double nwRefLocDeviationFromVesper = -1;       // m
    double nwRefLocDeviationFromCellLocation = -1; // m
    double nwRefLocDeviationFromFinalFix = -1;     // m
    VesperData vesperData;
    double nwRefLocLat = kNoCoordinate;
    double nwRefLocLon = kNoCoordinate;
    double nwRefLocConfidence = 0;

    // Back to the reset values above.
    void reset();
    // Two structured lines ("part 1", "part 2"); coordinates and network identities private.
    void logReport() const;
    // The Vesper data's text, private.
    void logVesperData() const;
    // Accumulates over a session which of the SIM's own and the companion number were known.
    void updatePhoneNumbersAvailable(bool nativeAvailable, bool companionAvailable);
    // `source` from the location's type; a type the report does not know (above 12) leaves it.
    void setPositionSource(const QJDaemonLocation& location);

    static std::string positionMethodToString(int32_t method);
};

} // namespace Emergency
