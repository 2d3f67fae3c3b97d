#pragma once
// S911: the Supplemented 911 sender. One form-encoded message per phone number (the SIM's own and the
// paired phone's) carries the device's network identity and the fix (or a "no location" marker) and is
// POSTed to the carrier's address; the carrier's answer updates the session report. Here: the sending,
// the message body, its form encoding, the two tables (positioning-method names, result priorities) and
// the handling of an answer. Runs on the emergency controller's silo.
//
// A message goes only to an https address, verified (the URL session's rules: plain http only to a
// loopback address, and only in a session that allows it, which only tests make); any other address is
// a failed post, reported as a transport error.
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class PVURLSession;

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

// Where an answer goes: called on the URL session's delegate queue (the actor's silo) with the message's
// id, the fix it carried and the status or the transport error. The actor applies it to its report
// (handleHttpsResponse) while it lives.
using ResponseHandler = std::function<void(uint32_t id, const QJDaemonLocation& fix,
                                           std::optional<int32_t> status,
                                           const std::optional<TransportError>& error)>;

// The daemon settings of the two optional headers.
constexpr const char* kEnvironmentHeaderSetting = "ActorS911EnvHeader";
constexpr const char* kBypassHeaderSetting = "ActorS911BypassHeader";

// One message per known number (the companion's on a copy of info); the more important of the two
// results (kPhoneNumberUnavailable for a number that is not known). kBadState without an address or with
// the user's toggle off.
Emergency::SessionErrorCode sendLocation(const QJEmergencyS911Config& config, PVAbsoluteTime callStartTime,
                                         const GNSS::DaemonLocation& fix,
                                         const QJEmergencyActor::NetworkAndSimInfo& info,
                                         const std::string& companionNumber,
                                         const std::shared_ptr<PVURLSession>& urlSession,
                                         Emergency::QJEmergencySessionReport& report,
                                         const ResponseHandler& onResponse);
// One message for info's phone number: kSuccess with a fix, kTimeout without (kProtocolError with a fix
// when there is no URL session). The report counts it once posted.
Emergency::SessionErrorCode sendLocationViaHttps(const QJEmergencyS911Config& config,
                                                 PVAbsoluteTime callStartTime, const GNSS::DaemonLocation& fix,
                                                 const QJEmergencyActor::NetworkAndSimInfo& info,
                                                 const std::shared_ptr<PVURLSession>& urlSession,
                                                 Emergency::QJEmergencySessionReport& report,
                                                 const ResponseHandler& onResponse);

} // namespace S911
