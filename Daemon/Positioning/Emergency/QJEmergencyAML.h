#pragma once
// AML: the Advanced Mobile Location sender. One SMS per emergency call carries the fix (or its absence)
// in the AML text format, ending in its own total length, as a text SMS or as a GSM 7-bit packed binary
// SMS to the carrier's port, on the SIM's slot through the telephony framework's message centre. Here:
// the sending, the message text, the length rule and the two tables (positioning-method letters, result
// priorities). AML over HTTPS is not performed. Runs on the emergency controller's silo.
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <string>

namespace AML {

struct Message {
    std::string text;                                         // with its length appended
    Emergency::SessionErrorCode result = Emergency::kTimeout; // kSuccess with a fix
};

// The message for fix (or, without a valid one, the no-fix message at now, the reference time).
Message makeMessage(const GNSS::DaemonLocation& fix, const QJEmergencyActor::NetworkAndSimInfo& info,
                    PVAbsoluteTime now);
// message followed by the total length in decimal, its own digits counted.
std::string stringWithAppendedLength(const std::string& message);
char positioningMethodSms(int32_t locationType);
uint32_t getErrorCodePriority(Emergency::SessionErrorCode code);

// kBadState without an SMS and an HTTPS address, kMethodNotSupported with an HTTPS address only,
// kRoamingNotSupported outside the home country, else sendLocationViaSms's result.
Emergency::SessionErrorCode sendLocation(const QJEmergencyAmlConfig& config, const GNSS::DaemonLocation& fix,
                                         const QJEmergencyActor::NetworkAndSimInfo& info, bool inHomeCountry,
                                         uint32_t& lastMessageId);
// Sends the message; kInvalidSMS when the message centre refuses it, else kSuccess with a fix and
// kTimeout without. The tracking identifier goes to lastMessageId.
Emergency::SessionErrorCode sendLocationViaSms(const QJEmergencyAmlConfig& config, const GNSS::DaemonLocation& fix,
                                               const QJEmergencyActor::NetworkAndSimInfo& info,
                                               uint32_t& lastMessageId);
// The SIM slot of an instance: 1 for instance 0, 2 for instance 1 where the platform has a paired
// cellular device, else 0.
uint32_t slotForInstance(uint32_t instance);

} // namespace AML
