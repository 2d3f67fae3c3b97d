#pragma once
// AML: the Advanced Mobile Location sender's message. One SMS per emergency call carries the fix (or
// its absence) in the AML text format, ending in its own total length. Here: the message text, the
// length rule and the two tables (positioning-method letters, result priorities). Runs on the emergency
// controller's silo.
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

} // namespace AML
