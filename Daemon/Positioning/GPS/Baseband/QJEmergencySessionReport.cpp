/*
 * Writes a session report as one structured log line and gives positioning methods readable names.
 * The line itself carries the method as its number, not its name.
 */
#include "Daemon/Positioning/GPS/Baseband/QJEmergencySessionReport.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"

// Each specifier consumes the next argument, so a new field must go into the format and the
// argument list at the same place. The "%{public}.0s" in the first key prints no characters, so
// the key reads "msg". Latitude, longitude and altitude are marked private.
void QJEmergencySessionReport::logReport() const {
    GPS_LOG("{\"msg%{public}.0s\":\"#mtx EmergencySessionReport\", \"starttime\":%{public}.3f, "
            "\"stoptime\":%{public}.3f, \"lat\":%{private}.7f, \"lon\":%{private}.7f, "
            "\"positionValid\":%{public}d, \"alt\":%{private}.1f, \"accuracy\":%{public}.1f, "
            "\"verticalAccuracy\":%{public}.1f, \"ttff\":%{public}.3f, \"source\":%{public}u, "
            "\"methodType\":%{public}d, \"sessionType\":%{public}d, \"protocol\":%{public}d, "
            "\"requestedTimeout\":%{public}.1f, \"requestedAccuracy\":%{public}.1f, "
            "\"requestReportType\":%{public}d, \"errorCode\":%{public}d, \"rat\":%{public}d, "
            "\"VesperEnabled\":%{public}d, \"VesperInjected\":%{public}d, \"VesperUsed\":%{public}d}",
            "", starttime, stoptime, lat, lon, int(positionValid), alt, accuracy, verticalAccuracy, ttff,
            unsigned(source), int(methodType), int(sessionType), int(protocol), requestedTimeout,
            requestedAccuracy, int(requestReportType), int(errorCode), int(rat), int(VesperEnabled),
            int(VesperInjected), int(VesperUsed));
}

// Without a default case the compiler can warn about an enumerator that has no name here.
// kUnknownMethod and values outside the enum both end at "Unknown".
const char* QJEmergencySessionReport::positionMethodToString(MethodType method) {
    switch (method) {
    case kMSAssisted:
        return "MSAssisted";
    case kMSBased:
        return "MSBased";
    case kStandalone:
        return "Standalone";
    case kMSAssistedPreferred:
        return "MSAssistedPreferred";
    case kMSBasedPreferred:
        return "MSBasedPreferred";
    case kOTDOA:
        return "OTDOA";
    case kECID:
        return "ECID";
    case kAFLT:
        return "AFLT";
    case kEOTD:
        return "EOTD";
    case kNoPosition:
        return "NoPosition";
    case kUnknownMethod:
        break;
    }
    return "Unknown";
}
