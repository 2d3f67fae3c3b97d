#pragma once
// S911: the Supplemented 911 sender's messages. One form-encoded message per phone number carries the
// device's network identity and the fix (or a "no location" marker); the carrier's answer updates the
// session report. Here: the message body, its form encoding, the two tables (positioning-method names,
// result priorities) and the handling of an answer. Runs on the emergency controller's silo.
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace S911 {

using StringNvpList = std::vector<std::pair<std::string, std::string>>;

// One message before it is posted: its id, the pairs in order, the form body and what it says of the
// session (kSuccess with a fix, kTimeout without one).
struct Message {
    uint32_t id = 0;
    StringNvpList pairs;
    std::string body;
    Emergency::SessionErrorCode result = Emergency::kTimeout;
};

// Builds the next message of the process (the id counter is shared by all of them). Times are written
// in UTC: now is the current absolute time, used when there is no valid fix.
Message makeMessage(PVAbsoluteTime callStartTime, const GNSS::DaemonLocation& fix,
                    const QJEmergencyActor::NetworkAndSimInfo& info, PVAbsoluteTime now);

// "name=value&name=value", each form-encoded; empty for an empty list (logged).
void stringForHttpsBody(StringNvpList& list, std::string& out);
// Spaces become "+", the 19 reserved characters "%XX"; every other byte stays.
std::string formEncode(const std::string& text);
// "yyyyMMddHHmmss" of an absolute time, in UTC (the AML sender's "top" too).
std::string utcTimeString(PVAbsoluteTime time);
// The fix's GNSS time when its private part has one, else its time stamp.
PVAbsoluteTime fixTime(const GNSS::DaemonLocation& fix);

const char* positioningMethodHttps(int32_t locationType);
uint32_t getErrorCodePriority(Emergency::SessionErrorCode code);

// The carrier's answer to message id: an HTTP status, or a transport error (code, domain, reason).
struct TransportError {
    int64_t code = 0;
    std::string domain;
    std::string reason;
};
void handleHttpsResponse(uint32_t id, const QJDaemonLocation& fix, std::optional<int32_t> status,
                         const std::optional<TransportError>& error,
                         Emergency::QJEmergencySessionReport& report);

} // namespace S911
