/*
 * Turns raw session numbers into text and physical units, and writes a whole session record as one
 * log line. The log method passes the status, protocol, method and result fields through the text
 * functions, whose fallback names cover values outside the known ones. The code conversions are
 * plain arithmetic, and no call depends on an earlier one.
 */
#include "Daemon/Positioning/GPS/NILR/QJNilrTypes.h"

#include "Daemon/Positioning/GPS/NILR/QJNilrSupport.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace QJNilrTypes {
namespace {
using QJNilr::gnssLog;
// 90 / (2^23 − 1), the step of a latitude code.
constexpr double kLatitudeStep = 1.072883733854739e-05;
} // namespace

const char* statusToString(int32_t status) {
    switch (status) {
    case None:
        return "None";
    case Start:
        return "Start";
    case End:
        return "End";
    default:
        return "StatusUnknown";
    }
}

const char* resultToString(int32_t result) {
    // The position in this table is the Result value, so a new enumerator needs its name at the
    // same index; index 22 is HslpAddressMismatch.
    static const char* const names[] = {
        "None",          "Success",         "Timeout",          "NotEnoughSatellites", "MethodNotSupported",
        "BasebandAbort", "BasebandDisconnect", "EmergencyCallEnd", "Overridden",       "BadState",
        "AssistanceMissing", "UndefinedError", "CarrierUpdate",  "OperatorUpdate",      "ConnSSLFail",
        "ConnGenericFail", "ConnReadFail",   "ConnGetFdFail",    "ConnWriteFail",       "Aborted",
        "ProtocolError", "InvalidSessionId", "HslpAddressMismatch", "SuplNotAllowed",  "AlreadyInSession",
        "DecodeError",
    };
    constexpr int32_t count = int32_t(sizeof(names) / sizeof(names[0]));
    // The argument is a plain integer, so both ends are tested: 25 is the last name, while 26 and
    // -1 give "ResultUnknown".
    return result >= 0 && result < count ? names[result] : "ResultUnknown";
}

const char* posProtocolToString(int32_t protocol) {
    switch (protocol) {
    case -1:
        return "kUnknown";
    case 0:
        return "Rrlp";
    case 1:
        return "Rrc";
    case 2:
        return "Lpp";
    case 3:
        return "Cdma";
    default:
        return "ProtocolUnknown";
    }
}

const char* methodTypeToString(int32_t method) {
    switch (method) {
    case -1:
        return "kUnknown";
    case 0:
        return "MSA";
    case 1:
        return "MSB";
    case 2:
        return "Standalone";
    default:
        return "MethodUnknown";
    }
}

// Code 0 is 0 m, 1 is 1 m and 10 about 15.9 m, so each step is a tenth larger than the one before.
double horizontalUncertaintyFromCode(unsigned k) {
    return 10.0 * (std::pow(1.1, double(k)) - 1.0);
}

// A finer curve than the horizontal one: code 40 gives 45 × (2.685 − 1), about 75.8 m.
double altitudeUncertaintyFromCode(unsigned k) {
    return 45.0 * (std::pow(1.025, double(k)) - 1.0);
}

// Code 3000000 gives about 32.19 degrees.
double latitudeFromCode(unsigned n) {
    return double(n) * kLatitudeStep;
}

// Longitude covers twice the span of latitude, hence the doubled step. The sign passes through:
// -4000000 gives about -85.83 degrees.
double longitudeFromCode(int32_t n) {
    return double(n) * kLatitudeStep * 2.0;
}

void SessionStatus::log(const char* tag) const {
    // The arguments must keep the order of the format string. ttff is no field of the record but
    // end - start: 100 and 112 give 12.0, and the initial -1 and -1 give 0.0.
    QJ_COMMON_LOG(gnssLog(), kPVLogTypeDefault, 2,
                  "#nilr,NilrDbg,%s,%s,sessionId,%u,proto,%s,method,%s,result,%s,locType,%x,reqAcc,%.2f,"
                  "reqConf,%d,asstAvail,%d,refWeek,%d,refTow,%d,refLat,%{private}.8f,refLon,%{private}.8f,"
                  "ephSvs,%d,timeout,%.1f,timeoutUsed,%.1f,interval,%u,start,%.2f,end,%.2f,ttff,%.1f,rspType,%d,"
                  "lat,%{private}.8f,lon,%{private}.8f,alt,%.2f,uncSmj,%.2f,uncSmn,%.2f,uncAlt,%.2f,conf,%d",
                  tag ? tag : "", statusToString(status), sessionId, posProtocolToString(protocol),
                  methodTypeToString(method), resultToString(result), unsigned(locType), reqAcc, int(reqConf),
                  asstAvail, refWeek, refTow, refLat, refLon, ephSvs, timeout, timeoutUsed, interval, start, end,
                  end - start, int(rspType), lat, lon, alt, uncSmj, uncSmn, uncAlt, conf);
}

} // namespace QJNilrTypes
