/*
 * Turns an emergency session report into log text and keeps a few of its fields up to date during
 * a session. The value-to-name functions share one bounds-checked lookup, nameOf, over tables
 * indexed by enum value, except for session results, which go to a separate error-name function.
 * logReport and logVesperData read the report and change nothing; reset,
 * updatePhoneNumbersAvailable and setPositionSource write to it. The tables and the two long log
 * formats depend on order: they must be kept in step with the enums in the header and with the
 * argument lists.
 */
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJEmergencyErrorNames.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"

#include <array>
#include <iterator>
#include <string_view>

namespace Emergency {

// The table is in SUPL order, which is not the order of PositionMethod, so a plain cast would give
// wrong methods: 2 is kMSAssistedPreferred (4), 5 is kAFLT (8) and 8 is kOTDOA (6). Values below 0
// or above 9 give kUnknownMethod.
PositionMethod positionMethodOfSuplPosMethod(int posMethod) {
    static constexpr PositionMethod kMethods[] = {
        kMSAssisted, kMSBased, kMSAssistedPreferred, kMSBasedPreferred, kStandalone, kAFLT, kECID,
        kEOTD,       kOTDOA,   kNoPosition};
    return posMethod >= 0 && posMethod < int(std::size(kMethods)) ? kMethods[posMethod] : kUnknownMethod;
}

namespace {

// Names indexed by value; a value outside the table gives the fallback.
template <size_t N>
std::string nameOf(int32_t value, const std::array<std::string_view, N>& names, std::string_view other) {
    // With the 11 method names, 10 gives "kNoPosition" and 11 or -1 the fallback, so a raw number
    // from elsewhere can be passed without a check.
    if (value < 0 || size_t(value) >= N)
        return std::string(other);
    return std::string(names[size_t(value)]);
}

// In the order of the enum's values, unlike the SUPL table above. The sizes in these tables are
// written out: a name too many does not compile, but one too few leaves an empty name at the end.
// A new enum value needs both its name at the right index and a larger size.
constexpr std::array<std::string_view, 11> kMethodNames = {
    "kUnknownMethod", "kMSAssisted", "kMSBased", "kStandalone", "kMSAssistedPreferred", "kMSBasedPreferred",
    "kOTDOA",         "kECID",       "kAFLT",    "kEOTD",       "kNoPosition"};
constexpr std::array<std::string_view, 6> kSessionNames = {
    "kUnknownSession", "kControlPlane", "kUserPlane", "kSIP", "kAML", "kEED"};
constexpr std::array<std::string_view, 9> kProtocolNames = {
    "kUnknownProtocol", "kRRLP", "kRRC", "kLPP", "kLPPe", "kIS801", "kTextSMS", "kBinarySMS", "kHTTPS"};
// Here 0 is a real technology, GSM, and the unknown value is the last one, 10. A zeroed field
// would therefore read as GSM, which is why the report starts at kRadioAccessTechnologyUnknown.
constexpr std::array<std::string_view, 11> kRatNames = {
    "kRadioAccessTechnologyGSM",    "kRadioAccessTechnologyGSMCompact", "kRadioAccessTechnologyUTRAN",
    "kRadioAccessTechnologyCDMA1x", "kRadioAccessTechnologyCDMAEVDO",   "kRadioAccessTechnologyCDMAHybrid",
    "kRadioAccessTechnologyLTE",    "kRadioAccessTechnologyUMTS",       "kRadioAccessTechnologyeHRPD",
    "kRadioAccessTechnologySCDMA",  "kRadioAccessTechnologyUnknown"};
constexpr std::array<std::string_view, 4> kReportTypeNames = {"kUnknownReportType", "kSingleshot",
                                                              "kPeriodic", "kAreaEvent"};
constexpr std::array<std::string_view, 3> kVesperUsageNames = {"kVesperUsageUnknown", "kVesperUsageUsed",
                                                               "kVesperUsageUnused"};
// kInvalid at 0 and kUnknown at 4 are different states; a fresh report holds kUnknown.
constexpr std::array<std::string_view, 5> kTwinnedNames = {"kInvalid", "kDisabled", "kEnabled",
                                                           "kNotSupported", "kUnknown"};
// Index 0 means that nothing has been recorded yet, index 1 that a check found no number.
constexpr std::array<std::string_view, 5> kAvailabilityNames = {"kUnknownAvailability", "kUnavailable",
                                                                "kNativeNumberOnly", "kCompanionNumberOnly",
                                                                "kNativeAndCompanion"};

// Wraps the conversion that writes to an output string, so that its text can be used within an
// expression.
std::string locationText(const QJDaemonLocation& location) {
    std::string text;
    QJDaemonLocationToString(text, location);
    return text;
}

} // namespace

// Takes a PositionMethod value, not a SUPL number; convert the latter with
// positionMethodOfSuplPosMethod first.
std::string QJEmergencySessionReport::positionMethodToString(int32_t method) {
    return nameOf(method, kMethodNames, "UnhandledMethod");
}
std::string QJEmergencySessionTypeName(int32_t session) {
    return nameOf(session, kSessionNames, "UnhandledSession");
}
std::string QJEmergencyProtocolName(int32_t protocol) {
    return nameOf(protocol, kProtocolNames, "UnhandledProtocol");
}
std::string QJEmergencyRatName(int32_t rat) {
    return nameOf(rat, kRatNames, "UnhandledRAT");
}
std::string QJEmergencyReportTypeName(int32_t reportType) {
    return nameOf(reportType, kReportTypeNames, "UnhandledReport");
}
// The one name function here without a table of its own, so the names of SessionErrorCode values
// have to be changed in QJEmergencyErrorName.
std::string QJEmergencySessionResultName(int32_t error) {
    return QJEmergencyErrorName(error);
}
std::string QJEmergencyVesperUsageName(int32_t usage) {
    return nameOf(usage, kVesperUsageNames, "UnhandledVesperUsage");
}
std::string QJEmergencyTwinnedCapabilityName(int32_t capability) {
    return nameOf(capability, kTwinnedNames, "UnhandledTwinnedCapability");
}
std::string QJEmergencyPhoneNumberAvailabilityName(int32_t availability) {
    return nameOf(availability, kAvailabilityNames, "UnhandledPhoneNumberAvailability");
}

// One flat line of alternating names and values; the flags come out as 0 or 1. The order is set
// here and differs from the order of the members: wasVesperInjected comes second. A member added
// to VesperData does not show up until it is appended here.
std::string QJEmergencySessionReport::VesperData::toString() const {
    std::string text = "isInfoValid," + std::to_string(int(isInfoValid));
    text += ",wasVesperInjected," + std::to_string(int(wasVesperInjected));
    text += ",wasLastVesperInjected," + std::to_string(int(wasLastVesperInjected));
    text += ",wasLastVesperRejected," + std::to_string(int(wasLastVesperRejected));
    text += ",vesperRejectReason," + std::to_string(vesperRejectReason);
    text += ",lastReceivedVesperLocation," + locationText(lastReceivedVesperLocation);
    text += ",lastReceivedCellLocation," + locationText(lastReceivedCellLocation);
    text += ",lastReceivedWifiLocation," + locationText(lastReceivedWifiLocation);
    text += ",lastReceivedLACLocation," + locationText(lastReceivedLACLocation);
    return text;
}

// Assigns a freshly built report, so the member initializers in the header are the single list of
// reset values and a new field is covered without a change here. The counters, the error code and
// the nested Vesper data go back too, so log or copy the report before calling this.
void QJEmergencySessionReport::reset() {
    EMERG_LOG_DEBUG("{\"msg%{public}.0s\":\"#mtx QJEmergencySessionReport::reset\"}", "");
    *this = QJEmergencySessionReport{};
}

void QJEmergencySessionReport::logReport() const {
    // Leaves before any of the name strings below are built when the log level is off.
    if (!PVLogTypeEnabled(emergency::log(), kPVLogTypeDefault))
        return;
    // The arguments must match the placeholders in number, order and type. The first one belongs
    // to "%{public}.0s", whose zero precision prints no characters, so the key reads "msg";
    // dropping it would shift all the others. Enums with a name function are logged by name, while
    // source, sendError and modemError are raw numbers. The sessionId is in neither part.
    EMERG_LOG("{\"msg%{public}.0s\":\"QJEmergencySessionReport part 1\", \"lat\":%{private}.8f, "
              "\"lon\":%{private}.8f, \"alt\":%{private}f, \"accuracy\":%{public}f, "
              "\"verticalAccuracy\":%{public}f, \"ttff\":%{public}f, \"positionValid\":%{public}d, "
              "\"source\":%{public}d, \"methodType\":%{public}s, \"sessionType\":%{public}s, "
              "\"protocol\":%{public}s, \"rat\":%{public}s, \"mcc\":%{private}d, \"mnc\":%{private}d, "
              "\"sid\":%{private}d, \"nid\":%{private}d, \"requestedTimeout\":%{public}f, "
              "\"requestedAccuracy\":%{public}f, \"requestReportType\":%{public}s, \"transFreq\":%{public}f, "
              "\"transBW\":%{public}f, \"errorCode\":%{public}s, \"VesperEnabled\":%{public}d, "
              "\"VesperInjected\":%{public}d, \"VesperUsed\":%{public}s, \"sendError\":%{public}d, "
              "\"modemError\":%{public}d, \"starttime\":%{public}f, \"stoptime\":%{public}f}",
              "", latitude, longitude, altitude, accuracy, verticalAccuracy, ttff, int(positionValid), source,
              positionMethodToString(methodType).c_str(), QJEmergencySessionTypeName(sessionType).c_str(),
              QJEmergencyProtocolName(protocol).c_str(), QJEmergencyRatName(rat).c_str(), mcc, mnc, sid, nid,
              requestedTimeout, requestedAccuracy, QJEmergencyReportTypeName(requestReportType).c_str(),
              double(transFreq), double(transBW), QJEmergencySessionResultName(errorCode).c_str(),
              int(vesperEnabled), int(vesperInjected), QJEmergencyVesperUsageName(vesperUsed).c_str(),
              sendError, modemError, startTime, stopTime);
    // The same rules hold for this part. The nested Vesper data is left to logVesperData; the
    // vesperRejected and vesperRejectReason logged here are the report's own fields, not those in
    // vesperData. orbitFileAge is cast because uint64_t is not the type of "%llu" on every
    // platform.
    EMERG_LOG(
        "{\"msg%{public}.0s\":\"QJEmergencySessionReport part 2\", \"wifiAssociated\":%{public}d, "
        "\"isTwinnedDP\":%{public}d, \"isOrbitFileAvailable\":%{public}d, \"orbitFileAge\":%{public}llu, "
        "\"wasNetworkReachable\":%{public}d, \"twinnedCapability\":%{public}s, \"nInstance\":%{public}u, "
        "\"isTwinnedVD\":%{public}d, \"isSimPresent\":%{public}d, \"subscriberMCC\":%{private}d, "
        "\"subscribeMNC\":%{private}d, \"satelliteReportCount\":%{public}u, \"VesperRejected\":%{public}d, "
        "\"vesperRejectReason\":%{public}u, \"numValidFixesSent\":%{public}d, "
        "\"numNoFixMessagesSent\":%{public}d, \"numSendSuccessForValidFix\":%{public}d, "
        "\"numSendFailForValidFixes\":%{public}d, \"lastHttpPostFailureCode\":%{public}d, "
        "\"phoneNumbersAvailable\":%{public}s, \"wasNILRSent\":%{public}d, "
        "\"isNWRefLocAvailable\":%{public}d, \"nwRefLocUncertainity\":%{public}f, "
        "\"nwRefLocDeviationFromVesper\":%{public}f, \"nwRefLocDeviationFromCellLocation\":%{public}f, "
        "\"nwRefLocDeviationFromFinalFix\":%{public}f, \"nwRefLocLat\":%{private}.8f, "
        "\"nwRefLocLon\":%{private}.8f, \"nwRefLocConfidence\":%{public}f}",
        "", int(wifiAssociated), int(isTwinnedDP), int(isOrbitFileAvailable),
        (unsigned long long)orbitFileAge, int(wasNetworkReachable),
        QJEmergencyTwinnedCapabilityName(twinnedCapability).c_str(), nInstance, int(isTwinnedVD),
        int(isSimPresent), subscriberMCC, subscribeMNC, satelliteReportCount, int(vesperRejected),
        vesperRejectReason, numValidFixesSent, numNoFixMessagesSent, numSendSuccessForValidFix,
        numSendFailForValidFixes, lastHttpPostFailureCode,
        QJEmergencyPhoneNumberAvailabilityName(phoneNumbersAvailable).c_str(), int(wasNILRSent),
        int(isNWRefLocAvailable), nwRefLocUncertainity, nwRefLocDeviationFromVesper,
        nwRefLocDeviationFromCellLocation, nwRefLocDeviationFromFinalFix, nwRefLocLat, nwRefLocLon,
        nwRefLocConfidence);
}

void QJEmergencySessionReport::logVesperData() const {
    // Checked first because toString formats four locations, work that would be wasted with the
    // level off.
    if (!PVLogTypeEnabled(emergency::log(), kPVLogTypeDefault))
        return;
    // The text goes out as a single private value, since it contains positions.
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx,VesperDATA\", \"vesperData\":%{private, location:escape_only}s}",
              "", vesperData.toString().c_str());
}

// Merges what is known now with what was recorded before, so the two numbers need not be known at
// the same moment: native alone gives kNativeNumberOnly, and a later call with the companion alone
// gives kNativeAndCompanion. Once both are recorded, a call with just one of them keeps both.
void QJEmergencySessionReport::updatePhoneNumbersAvailable(bool nativeAvailable, bool companionAvailable) {
    const PhoneNumberAvailability was = phoneNumbersAvailable;
    // Tested first, as the next two branches each look at one number and would otherwise need the
    // history to reach the combined value.
    if (nativeAvailable && companionAvailable)
        phoneNumbersAvailable = kNativeAndCompanion;
    else if (nativeAvailable)
        phoneNumbersAvailable = (was == kCompanionNumberOnly || was == kNativeAndCompanion)
                                    ? kNativeAndCompanion
                                    : kNativeNumberOnly;
    else if (companionAvailable)
        phoneNumbersAvailable = (was == kNativeNumberOnly || was == kNativeAndCompanion)
                                    ? kNativeAndCompanion
                                    : kCompanionNumberOnly;
    else
        phoneNumbersAvailable = kUnavailable;
}

// Assigns the source instead of adding a bit, so after a call that recognises the type it holds
// one technology or 0. It describes the last location passed in, and handleHttpsResponse therefore
// calls it just when that fix also becomes the report's accuracy.
void QJEmergencySessionReport::setPositionSource(const QJDaemonLocation& location) {
    switch (location.type) {
    case kQJLocationTypeGPS:
    // An accessory's fix counts as GNSS, the same as the device's own.
    case kQJLocationTypeAccessory:
    case kQJLocationTypeGPSCoarse:
        source = kSourceGnss;
        return;
    case kQJLocationTypeWifi:
    case kQJLocationTypePipelined:
    case kQJLocationTypeWifi2:
        source = kSourceWifi;
        return;
    case kQJLocationTypeCell:
    case kQJLocationTypeLAC:
    case kQJLocationTypeMCC:
        source = kSourceCell;
        return;
    case kQJLocationTypeUnknown:
    case kQJLocationTypeNMEA:
    case kQJLocationTypeWifiLegacy:
    case 12:
        // Only a valid location is worth the warning; an invalid one of these types clears the
        // source silently.
        if (location.isValid())
            EMERG_LOG("{\"msg%{public}.0s\":\"#Warning Valid location with unknown or obsolete type\", "
                      "\"type\":%{public}d}",
                      "", location.type);
        // No technology bit is set, which is also the value of a fresh report.
        source = 0;
        return;
    default:
        // The earlier source stays, in contrast to the known but unusable types above, which clear
        // it.
        return; // a type newer than the report
    }
}

} // namespace Emergency
