/*
 * Decides whether a decoded SUPL INIT may go on and which server name goes with it. The checks run
 * in a fixed order: device switches and emergency state, then the trigger type, then the E-SLP
 * name. The first one that fails hands a record to the rejection callback and ends the run; the
 * small converters fill that record's figures between the first and the second check. The outcome
 * travels back through the return value and acceptedAddress.
 */
#include "Daemon/Positioning/GPS/NILR/QJSuplInitValidation.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"
#include "Daemon/Positioning/GPS/SUPL/QJSuplLog.h"

#include <cmath>

namespace ge = gnss::Emergency;

namespace QJSuplInitValidation {

double requestedTimeout(const ge::Supl::Init& init) {
    // The limit of 7 also bounds the shift below; a delay of 8 gives 0, just as a request without
    // a valid QoP does.
    if (!init.qopValid || init.qopDelay > 7)
        return 0;
    // The delay is an exponent of two: 0 gives 1 s, 4 gives 16 s and 7 gives 128 s.
    return double(1u << init.qopDelay);
}

// The same curve as QJNilrTypes::horizontalUncertaintyFromCode: code 20 gives 10 × (6.727 − 1),
// about 57.3 m.
double requestedAccuracy(const ge::Supl::Init& init) {
    if (!init.qopValid)
        return 0;
    // The uncertainty code of 3GPP TS 23.032.
    return 10.0 * (std::pow(1.1, double(init.qopHorizontalAccuracy)) - 1.0);
}

int32_t statsPositionMethod(ge::PositionMethod method) {
    // Indexed by the PositionMethod value, so the order of the entries matters: 0 maps to 10, 13
    // to 9 and 14, the last, to 6. Several methods share a code, so the mapping can't be turned
    // back.
    static constexpr int32_t kCodes[] = {10, 1, 2, 4, 5, 1, 2, 4, 5, 3, 3, 8, 7, 9, 6};
    const int32_t value = int32_t(method);
    if (value >= 0 && value < int32_t(std::size(kCodes)))
        return kCodes[value];
    SUPL_LOG_FAULT("{\"msg%{public}.0s\":\"#mtx,#nilr,#supl,\", \"unsupported positioning method\":%{public}d}", "",
                   value);
    return 0;
}

// Everything but the two triggered kinds counts as a single shot, kTriggerNone included.
int32_t statsTrigger(ge::Supl::TriggerType trigger) {
    switch (trigger) {
    case ge::Supl::kTriggerPeriodic:
        return 2;
    case ge::Supl::kTriggerAreaEvent:
        return 3;
    default:
        return 1;
    }
}

bool isSUPLInitValid(const ge::Supl::Init& init, const std::vector<uint8_t>& rawInit,
                     const QJSuplInitSwitches& s, uint32_t simInstance, std::string& acceptedAddress,
                     const RejectCallback& reject) {
    const int ins = int(simInstance);
    const std::string hex = QJCommonBytesToHexString(rawInit.data(), rawInit.size());
    SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl\", \"suplInit\":\"%{public}s\"}", "", hex.c_str());
    // Emptied before the first check, so a refusal or an unchecked acceptance can't leave the name
    // of an earlier request in the caller's string.
    acceptedAddress.clear();
    SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl\", \"fSuplEnable\":%{public}d, \"fInCellularEmergency\":%{public}d, "
             "\"fSupportsEmergencySupl\":%{public}d, \"fAllowNonEmergencySupl\":%{public}d, "
             "\"fAllowSuplWithoutEmergencyNotification\":%{public}d, \"fAllowHslpMismatch\":%{public}d, "
             "\"fAllowHslpWildcard\":%{public}d}",
             "", int(s.fSuplEnable), int(s.fInCellularEmergency), int(s.fSupportsEmergencySupl),
             int(s.fAllowNonEmergencySupl), int(s.fAllowSuplWithoutEmergencyNotification), int(s.fAllowHslpMismatch),
             int(s.fAllowHslpWildcard));

    QJNilrTypes::SessionStatus rejection;
    rejection.sessionType = 1;
    // Calls the callback synchronously, before isSUPLInitValid returns, and yields false so that
    // each check can end with a single return. The record is captured by reference and therefore
    // carries whatever has been filled in by then.
    auto refuse = [&](QJNilrTypes::Result result) {
        rejection.result = result;
        if (reject)
            reject(rejection);
        return false;
    };

    const bool isSuplAllowed = s.fSuplEnable && s.fSupportsEmergencySupl;
    // Both device switches must be on, and besides them either an emergency must be running or
    // non-emergency SUPL must be allowed.
    if (!isSuplAllowed || !(s.fInCellularEmergency || s.fAllowNonEmergencySupl)) {
        SUPL_LOG_ERROR("{\"msg%{public}.0s\":\"#nilr,#supl,validate,fail\", \"isSuplAllowed\":%{public}d, "
                       "\"fInCellularEmergency\":%{public}d, \"fAllowNonEmergencySupl\":%{public}d}",
                       "", int(isSuplAllowed), int(s.fInCellularEmergency), int(s.fAllowNonEmergencySupl));
        // Only the result: the request's figures are not looked at for a device that takes none.
        return refuse(QJNilrTypes::SuplNotAllowed);
    }
    SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,validate,pass\", \"isSuplAllowed\":%{public}d, "
             "\"fInCellularEmergency\":%{public}d, \"fAllowNonEmergencySupl\":%{public}d}",
             "", int(isSuplAllowed), int(s.fInCellularEmergency), int(s.fAllowNonEmergencySupl));

    // Filled in before the remaining checks, so that their refusals carry the request's figures.
    rejection.reportMethod = Emergency::PositionMethod(statsPositionMethod(init.posMethod));
    rejection.timeout = requestedTimeout(init);
    rejection.reqAcc = requestedAccuracy(init);
    rejection.triggerType = statsTrigger(init.v2TriggerType);

    if (init.v2TriggerType != ge::Supl::kTriggerNone) {
        SUPL_LOG_ERROR("{\"msg%{public}.0s\":\"#nilr,#supl,validate,fail\", \"triggerType\":%{public}d}", "",
                       int(init.v2TriggerType));
        return refuse(QJNilrTypes::MethodNotSupported);
    }
    SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,validate,pass\", \"triggerType\":%{public}d}", "",
             int(init.v2TriggerType));

    // The received address against the programmed HSLP; slpType names it in the log only.
    auto addressCheck = [&](const std::string& received, const char* slpType) {
        // An empty name passes: there is nothing to compare, and the caller then stores an empty
        // acceptedAddress, which stands for the programmed HSLP.
        if (received.empty()) {
            SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,validate,receivedAddressCheck,pass\", "
                     "\"receivedAddress\":\"%{public}s\"}",
                     "", received.c_str());
            return true;
        }
        // This switch comes before the comparison, so with it set neither the programmed address
        // nor the wildcard switch plays a part, and the received name is accepted as it stands.
        if (s.fAllowHslpMismatch) {
            SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,validate,allowHslpMismatchCheck,pass\", "
                     "\"fAllowHslpMismatch\":%{public}d}",
                     "", int(s.fAllowHslpMismatch));
            SUPL_LOG_ERROR("#ins%d,#nilr,#supl,allowMismatch is set. Not checking against programmed HSLP", ins);
            return true;
        }
        const bool valid =
            QJEmergencySettingsUtilities::validHslpAddress(received, s.fHslpAddress, s.fAllowHslpWildcard);
        if (valid)
            SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,validate,validHslpAddressCheck,pass\", "
                     "\"slpType\":\"%{public}s\", \"receivedAddress\":\"%{public}s\", \"fHslpAddress\":\"%{public}s\", "
                     "\"fAllowHslpWildcard\":%{public}d}",
                     "", slpType, received.c_str(), s.fHslpAddress.c_str(), int(s.fAllowHslpWildcard));
        else
            SUPL_LOG_ERROR("{\"msg%{public}.0s\":\"#nilr,#supl,validate,validHslpAddressCheck,fail\", "
                           "\"slpType\":\"%{public}s\", \"receivedAddress\":\"%{public}s\", "
                           "\"fHslpAddress\":\"%{public}s\", \"fAllowHslpWildcard\":%{public}d}",
                           "", slpType, received.c_str(), s.fHslpAddress.c_str(), int(s.fAllowHslpWildcard));
        return valid;
    };

    const ge::Supl::SLPAddress& eslp = init.v2SlpAddress;
    const bool typeIsFqdn = eslp.type == ge::Supl::kSlpAddressFQDN;
    if (init.notificationValid && init.emergencyCallLocationPresent) {
        // isValid guards the type test alone. The name itself goes to addressCheck either way,
        // where an empty one passes.
        if (eslp.isValid && !typeIsFqdn) {
            SUPL_LOG_ERROR("#ins%d,#nilr,#supl,emergencyCallLocationPresent,eSLPAddressValidCheck,fail", ins);
            return refuse(QJNilrTypes::HslpAddressMismatch);
        }
        if (eslp.isValid)
            SUPL_LOG("#ins%d,#nilr,#supl,emergencyCallLocationPresent,eSLPAddressValidCheck,pass", ins);
        if (!addressCheck(eslp.fqdn, "e-slp")) {
            SUPL_LOG_ERROR("#ins%d,#nilr,#supl,emergencyCallLocationPresent,eSLPIsFQDNCheck,fail", ins);
            return refuse(QJNilrTypes::HslpAddressMismatch);
        }
        acceptedAddress = eslp.fqdn;
        SUPL_LOG("#ins%d,#nilr,#supl,emergencyCallLocationPresent,eSLPIsFQDNCheck,pass", ins);
        return true;
    }

    // Without the notification the carrier's switch decides whether the address is checked at all; an
    // unchecked session goes to the programmed HSLP.
    if (!s.fAllowSuplWithoutEmergencyNotification)
        return true;
    // From here the steps match those of the notification case, with the slpType label and the log
    // texts changed.
    if (eslp.isValid && !typeIsFqdn) {
        SUPL_LOG_ERROR("#ins%d,#nilr,#supl,emergencyCallLocationNotPresent,eSLPIsFQDNCheck,fail", ins);
        return refuse(QJNilrTypes::HslpAddressMismatch);
    }
    if (eslp.isValid)
        SUPL_LOG("#ins%d,#nilr,#supl,emergencyCallLocationNotPresent,eSLPIsFQDNCheck,pass", ins);
    if (!addressCheck(eslp.fqdn, "hslp")) {
        SUPL_LOG_ERROR("#ins%d,#nilr,#supl,emergencyCallLocationNotPresent,eSLPAddressValidCheck,fail", ins);
        return refuse(QJNilrTypes::HslpAddressMismatch);
    }
    // Set after the check has passed, so a refused name does not reach the caller.
    acceptedAddress = eslp.fqdn;
    SUPL_LOG("#ins%d,#nilr,#supl,emergencyCallLocationNotPresent,eSLPAddressValidCheck,pass", ins);
    return true;
}

} // namespace QJSuplInitValidation
