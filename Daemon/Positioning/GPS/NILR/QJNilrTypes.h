#pragma once
// QJNilrTypes: what the network-initiated location controller and its SUPL and control-plane sessions
// share: the session status record with its log line, the status callback, the result codes with their
// texts, the texts of the control-plane protocol and method values, and the conversions of the 3GPP
// geographical codes (TS 23.032) that the sessions apply to network assistance and position answers.
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"

#include <cstdint>
#include <functional>

namespace QJNilrTypes {

enum Status : int32_t { None = 0, Start = 1, End = 2 };

enum Result : int32_t {
    ResultNone = 0, // "None"; the prefix keeps it apart from Status::None
    Success = 1,
    Timeout = 2,
    NotEnoughSatellites = 3,
    MethodNotSupported = 4,
    BasebandAbort = 5,
    BasebandDisconnect = 6,
    EmergencyCallEnd = 7,
    Overridden = 8,
    BadState = 9,
    AssistanceMissing = 10,
    UndefinedError = 11,
    CarrierUpdate = 12,
    OperatorUpdate = 13,
    ConnSSLFail = 14,
    ConnGenericFail = 15,
    ConnReadFail = 16,
    ConnGetFdFail = 17,
    ConnWriteFail = 18,
    Aborted = 19,
    ProtocolError = 20,
    InvalidSessionId = 21,
    HslpAddressMismatch = 22,
    SuplNotAllowed = 23,
    AlreadyInSession = 24,
    DecodeError = 25,
};

// "None", "Start", "End"; "StatusUnknown" otherwise.
const char* statusToString(int32_t status);
// The result's name; "ResultUnknown" otherwise.
const char* resultToString(int32_t result);
// -1 "kUnknown", 0 "Rrlp", 1 "Rrc", 2 "Lpp", 3 "Cdma"; "ProtocolUnknown" otherwise.
const char* posProtocolToString(int32_t protocol);
// -1 "kUnknown", 0 "MSA", 1 "MSB", 2 "Standalone"; "MethodUnknown" otherwise.
const char* methodTypeToString(int32_t method);

// Metres of a horizontal uncertainty code k: 10 × (1.1^k − 1).
double horizontalUncertaintyFromCode(unsigned k);
// Metres of an altitude uncertainty code k: 45 × (1.025^k − 1).
double altitudeUncertaintyFromCode(unsigned k);
// Degrees of a latitude code (its magnitude; the caller applies the sign): n × 90 / (2^23 − 1).
double latitudeFromCode(unsigned n);
// Degrees of a signed longitude code: n × 180 / (2^23 − 1).
double longitudeFromCode(int32_t n);

// The status of one session as the sessions report it; times absolute seconds, angles degrees,
// distances metres. The initial values are those a session resets to.
struct SessionStatus {
    Status status = None;
    Result result = ResultNone;
    double timeoutUsed = -1;
    double timeout = 0;
    double start = -1;
    double end = -1;
    uint32_t sessionId = 0;
    gnss::Emergency::Cplane::PosProtocol protocol = gnss::Emergency::Cplane::PosProtocol(0);
    int32_t sessionType = 2; // carried (the SUPL session writes 1); nothing reads it
    double reqAcc = 0;
    uint8_t rspType = 0;
    double lat = -1;
    double lon = -1;
    double alt = 0;
    double uncSmj = -1;
    double uncSmn = -1;
    double uncAlt = -1;
    int32_t conf = 0;
    gnss::Emergency::Cplane::MethodType method = gnss::Emergency::Cplane::MethodTypeValues::kMethodStandalone;
    Emergency::PositionMethod reportMethod = Emergency::PositionMethod(0);
    int32_t triggerType = 0; // carried; nothing reads it
    int32_t reserved = 0;    // carried; nothing reads it
    uint8_t reqConf = 0;
    int32_t asstAvail = 0;
    uint8_t locType = 0;
    uint32_t interval = 0;
    int32_t refWeek = -1;
    int32_t refTow = -1;
    double refLat = -1;
    double refLon = -1;
    double refLocUncertainty = -1;
    int32_t refLocConfidence = 0;
    int32_t ephSvs = -1;
    bool refTimeProvided = false;
    bool refLocProvided = false;
    bool ephProvided = false;
    uint8_t measuredSatellites = 0;

    // One line "#nilr,NilrDbg,<tag>,<status>,sessionId,..." at default level (coordinates private),
    // also to the legacy log.
    void log(const char* tag) const;
};

using StatusCb = std::function<void(const SessionStatus&)>;

} // namespace QJNilrTypes
