#pragma once
// QJSuplInitValidation: whether a decoded network-initiated SUPL INIT may open a SUPL session on this
// device. It checks the device's SUPL switches and the emergency state, refuses triggered (periodic or
// area-event) requests, and checks the E-SLP address the SUPL INIT names against the programmed SUPL home
// platform (HSLP). Every refusal is logged and handed to the rejection callback as a fresh session status
// record (session type 1, the result and the request's figures), which the SUPL machine reports as a
// rejected session. Called on the SUPL machine's queue; holds no state beyond what it is given.
#include "Daemon/Positioning/GPS/NILR/QJNilrTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The SUPL machine's switches that the checks read.
struct QJSuplInitSwitches {
    bool fSuplEnable = false;
    bool fSupportsEmergencySupl = false;
    bool fInCellularEmergency = false;
    bool fAllowNonEmergencySupl = false;
    bool fAllowSuplWithoutEmergencyNotification = false;
    bool fAllowHslpMismatch = false;
    bool fAllowHslpWildcard = false;
    std::string fHslpAddress;
};

namespace QJSuplInitValidation {

// The record of a refusal: result 23 (SuplNotAllowed), 4 (MethodNotSupported) or 22 (HslpAddressMismatch);
// besides it the request's timeout, reqAcc, reportMethod (the statistics position-method code) and
// triggerType (1 single shot, 2 periodic, 3 area event), except for SuplNotAllowed, which carries only the
// result. Its status is None.
using RejectCallback = std::function<void(const QJNilrTypes::SessionStatus& rejection)>;

// True when the SUPL INIT may open a session; acceptedAddress is emptied first and set to the E-SLP name
// when an address check accepted it (empty: the session uses the programmed HSLP). rawInit is logged only.
bool isSUPLInitValid(const gnss::Emergency::Supl::Init& init, const std::vector<uint8_t>& rawInit,
                     const QJSuplInitSwitches& switches, uint32_t simInstance, std::string& acceptedAddress,
                     const RejectCallback& reject);

// The figures of a refusal record: 2^delay s for a valid QoP with delay up to 7 (else 0); the horizontal
// uncertainty in metres of a valid QoP (else 0); the statistics code of the position method (0, with a
// fault line, past the known ones); the trigger code.
double requestedTimeout(const gnss::Emergency::Supl::Init& init);
double requestedAccuracy(const gnss::Emergency::Supl::Init& init);
int32_t statsPositionMethod(gnss::Emergency::PositionMethod method);
int32_t statsTrigger(gnss::Emergency::Supl::TriggerType trigger);

} // namespace QJSuplInitValidation
