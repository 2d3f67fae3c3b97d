/*
 * Builds form-encoded 911 location messages from a fix and the device's network identity, posts
 * them and folds the carrier's answers into a session report. sendLocation calls
 * sendLocationViaHttps for each known number; that has makeMessage build the body, starts the
 * upload and returns without waiting, so its result tells what was sent, not whether it arrived.
 * The outcome comes later through the response handler, which is meant to pass it to
 * handleHttpsResponse. Sending changes just the report's two sent counters; the answer changes the
 * accuracy, source, failure and error fields. getErrorCodePriority ranks results on both paths,
 * and the message counter is state shared by all sends.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyS911.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Platform/Device/PVAccountService.h"
#include "Platform/Net/PVURLSession.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace S911 {

namespace {

// A plain integer with no lock or atomic, so confinement to one silo is what keeps the ids
// distinct. It is incremented before use: the first message gets id 1, and 0 stays the mark of a
// Message not yet built.
uint32_t gMessageCounter = 0; // on the controller's silo only

// The format must take exactly one double. Text beyond 63 characters would be cut by snprintf, not
// overflow the buffer.
std::string fixed(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

// A GPS time stamp of exactly 0 means "none", and the location's own time stamp is used then.
PVAbsoluteTime fixTime(const GNSS::DaemonLocation& fix) {
    return fix.locationPrivate.timestampGps != 0 ? fix.locationPrivate.timestampGps : fix.location.timestamp;
}

// Works byte by byte, so UTF-8 text passes through unescaped. A literal plus or percent sign has
// to be escaped because both have a meaning in the encoded form: "+1 408" becomes "%2B1+408".
std::string formEncode(const std::string& text) {
    static constexpr const char* kReserved = "!#$&'()*+,/:;=?@[]%";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Tested before the reserved set, since a space has its own short form.
        if (c == ' ') {
            // strchr also finds the terminating NUL of the set, so without the '\0' test in the
            // next branch an embedded zero byte would count as reserved and come out as "%00".
            out += '+';
        } else if (c != '\0' && std::strchr(kReserved, c)) {
            // Exactly the percent sign, two hex digits and the terminator.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string utcTimeString(PVAbsoluteTime time) {
    // Written in UTC directly: an offset taken at one moment and applied to another shifts a time across
    // a daylight-saving change.
    const double unixSeconds = time + kPVAbsoluteTimeIntervalSince1970;
    // Written as a negated "inside the range" so that NaN, which fails every comparison, is turned
    // away too. The range also keeps the cast to time_t below within what a 64-bit integer can
    // hold.
    if (!(unixSeconds > -1e15 && unixSeconds < 1e15))
        return "00000000000000";
    // The cast drops the fraction of a second: 1700000000.9 gives "20231114221320".
    const std::time_t t = std::time_t(unixSeconds);
    std::tm utc{};
    if (!gmtime_r(&t, &utc))
        return "00000000000000";
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &utc);
    return buffer;
}

// Encodes the pairs in place, so the caller's list is changed, and a second call with the same
// list would escape the percent signs again. Pass a copy if the raw values are still needed.
void stringForHttpsBody(StringNvpList& list, std::string& out) {
    out.clear();
    if (list.empty()) {
        EMERG_LOG_ERROR("#S911-HTTPS empty NVP list for message body");
        return;
    }
    // Each pair is counted with two extra bytes for "=" and "&", one more than the whole needs.
    // For v=3 and device_os=Pelion this is 4 + 17 = 21, while the body is 20 bytes long.
    size_t total = 0;
    for (auto& [name, value] : list) {
        name = formEncode(name);
        value = formEncode(value);
        total += name.size() + value.size() + 2;
    }
    out.reserve(total);
    for (const auto& [name, value] : list) {
        // After the first pair the output holds at least its "=", so testing for an empty output
        // is enough to place the separators.
        if (!out.empty())
            out += '&';
        out += name;
        out += '=';
        out += value;
        EMERG_LOG_DEBUG("#S911-HTTPS field,%{private}s,%{private}s", name.c_str(), value.c_str());
    }
}

// Meant for the type of a valid location; makeMessage sends "NOLOC" itself when there is none. The
// grouping is finer than in the report's setPositionSource: an accessory fix is "GPS" and the
// device's own GPS types are "MIXED", where the report files all three under GNSS.
const char* positioningMethodHttps(int32_t locationType) {
    switch (locationType) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeGPSCoarse:
        return "MIXED";
    case kQJLocationTypeAccessory:
        return "GPS";
    case kQJLocationTypeWifi:
    case kQJLocationTypePipelined:
    case kQJLocationTypeWifi2:
        return "WIFI";
    case kQJLocationTypeCell:
    case kQJLocationTypeLAC:
    case kQJLocationTypeMCC:
        return "CELL";
    default:
        EMERG_LOG("#Warning #S911-HTTPS Valid location with unknown or obsolete type");
        return "CELL";
    }
}

// A lower number is a more important result. Comparisons rely on kSuccess being lowest, so that a
// later failure can't displace it, and on kUnknownError, the value of a fresh report, being near
// the top, so that an actual answer replaces it. A code without a case is logged and ranks last.
uint32_t getErrorCodePriority(Emergency::SessionErrorCode code) {
    switch (code) {
    case Emergency::kSuccess:
        return 1;
    case Emergency::kProtocolError:
    case Emergency::kMethodNotSupported:
    case Emergency::kBadState:
        return 2;
    case Emergency::kOutsideCoverageArea:
        return 3;
    case Emergency::kConnGenericFail:
        return 4;
    case Emergency::kTimeout:
        return 5;
    case Emergency::kPhoneNumberUnavailable:
        return 6;
    case Emergency::kEmergencyCallEnd:
    case Emergency::kOperatorUpdate:
        return 4294967293u;
    case Emergency::kUnknownError:
        return 4294967294u;
    default:
        EMERG_LOG("#Warning #S911 unexpected error code");
        return 4294967295u;
    }
}

// Takes a new id on each call, even if the message is then not posted. The order of the pairs is
// their order in the body.
Message makeMessage(PVAbsoluteTime callStartTime, const GNSS::DaemonLocation& fix,
                    const QJEmergencyActor::NetworkAndSimInfo& info, PVAbsoluteTime now) {
    Message message;
    message.id = ++gMessageCounter;
    StringNvpList& list = message.pairs;
    list.emplace_back("v", "3");
    list.emplace_back("device_os", "Pelion");
    list.emplace_back("device_number", info.phoneNumber);
    // An identity pair is sent whole or not at all; -1 in either half leaves out both. The same
    // holds for the sid/nid and subscriber pairs below, while cell_id goes out whatever its value.
    if (info.mcc != -1 && info.mnc != -1) {
        list.emplace_back("cell_network_mcc", std::to_string(info.mcc));
        list.emplace_back("cell_network_mnc", std::to_string(info.mnc));
    }
    if (info.sid != -1 && info.nid != -1) {
        list.emplace_back("cell_network_sid", std::to_string(info.sid));
        list.emplace_back("cell_network_nid", std::to_string(info.nid));
    }
    list.emplace_back("cell_id", std::to_string(info.cellId));
    if (info.subscriberMcc != -1 && info.subscriberMnc != -1) {
        list.emplace_back("cell_subscription_mcc", std::to_string(info.subscriberMcc));
        list.emplace_back("cell_subscription_mnc", std::to_string(info.subscriberMnc));
    }
    list.emplace_back("message_id", std::to_string(message.id));
    list.emplace_back("call_start_time", utcTimeString(callStartTime));
    const QJDaemonLocation& location = fix.location;
    if (location.isValid()) {
        const PVAbsoluteTime t = fixTime(fix);
        EMERG_LOG("#S911-HTTPS sending valid fix from time %{public}s", utcTimeString(t).c_str());
        list.emplace_back("location_time", utcTimeString(t));
        list.emplace_back("location_source", positioningMethodHttps(location.type));
        // The sign is always written, and the form encoding later escapes it: 37.33182 becomes
        // "+37.33182" here and "%2B37.33182" in the body.
        list.emplace_back("location_latitude", fixed("%+.5f", location.coordinate.latitude));
        list.emplace_back("location_longitude", fixed("%+.5f", location.coordinate.longitude));
        list.emplace_back("location_uncertainty", fixed("%.1f", location.horizontalAccuracy));
        list.emplace_back("location_confidence", "95");
        message.result = Emergency::kSuccess;
    } else {
        EMERG_LOG("#S911-HTTPS sending no fix message at time %{public}s", utcTimeString(now).c_str());
        // Without a fix the same six location keys follow in the same order, with the current time
        // and empty coordinates, so both kinds of message have one layout.
        list.emplace_back("location_time", utcTimeString(now));
        list.emplace_back("location_source", "NOLOC");
        list.emplace_back("location_latitude", "");
        list.emplace_back("location_longitude", "");
        list.emplace_back("location_uncertainty", "");
        list.emplace_back("location_confidence", "0");
        // sendLocationViaHttps reads this result to learn whether the message carries a fix, so
        // the two branches must keep giving different values.
        message.result = Emergency::kTimeout;
    }
    // Encoding overwrites its list; the copy keeps message.pairs readable as raw values.
    StringNvpList encoded = list;
    stringForHttpsBody(encoded, message.body);
    EMERG_LOG("#S911-HTTPS full message body for message %{public}d: %{private}s", int(message.id),
              message.body.c_str());
    return message;
}

// Pass the fix that the message carried, not the latest one, since its validity and accuracy
// decide what is recorded. An answer to a message without a fix leaves the counters and the error
// code alone; if it failed, just the last failure code is kept.
void handleHttpsResponse(uint32_t id, const QJDaemonLocation& fix, std::optional<int32_t> status,
                         const std::optional<TransportError>& error,
                         Emergency::QJEmergencySessionReport& report) {
    const bool valid = fix.isValid();
    Emergency::SessionErrorCode code = Emergency::kConnGenericFail;
    // 202 is the one status taken as success; a 200 goes down the failure branch.
    if (status && *status == 202) {
        EMERG_LOG("#S911-HTTPS POST for message %{public}d succeeded with response code %{public}d", int(id),
                  *status);
        if (!valid)
            return;
        ++report.numSendSuccessForValidFix;
        // Keeps the most accurate delivered fix, with a negative accuracy meaning none so far.
        // After 30 m, a 50 m fix is ignored and a 10 m one replaces it; at equal accuracy the
        // later answer wins. Vertical accuracy and source move along, so the three describe the
        // same fix.
        if (report.accuracy < 0 || report.accuracy >= fix.horizontalAccuracy) {
            report.accuracy = fix.horizontalAccuracy;
            report.verticalAccuracy = fix.verticalAccuracy;
            report.setPositionSource(fix);
        }
        code = Emergency::kSuccess;
    } else if (status) {
        EMERG_LOG("#S911-HTTPS POST for message %{public}d failed with response code %{public}d", int(id),
                  *status);
        report.lastHttpPostFailureCode = *status;
        if (!valid)
            return;
        ++report.numSendFailForValidFixes;
        if (*status == 450 || *status == 412) {
            EMERG_LOG("#S911-HTTPS POST was determined to be outside coverage area");
            code = Emergency::kOutsideCoverageArea;
        }
    } else {
        // With neither a status nor an error, an empty TransportError with code 0 stands in.
        const TransportError failure = error.value_or(TransportError{});
        EMERG_LOG(
            "#S911-HTTPS POST for message %{public}d failed with error code,%{public}d,domain,%{public}s,"
            "reason,%{public}s",
            int(id), int(failure.code), failure.domain.c_str(), failure.reason.c_str());
        // The same field takes HTTP statuses and transport codes, so its value alone doesn't tell
        // which kind of failure it was.
        report.lastHttpPostFailureCode = int32_t(failure.code);
        if (!valid)
            return;
        ++report.numSendFailForValidFixes;
    }
    // Replaces the error code by one of equal or better rank. From kUnknownError a transport
    // failure gives kConnGenericFail (4), a 450 then kOutsideCoverageArea (3), a 202 then kSuccess
    // (1); after that 1 >= 3 is false and another 450 changes nothing.
    if (getErrorCodePriority(report.errorCode) >= getErrorCodePriority(code))
        report.errorCode = code;
}

namespace {

// A transport error for a message that could not be posted at all, delivered as an answer would be.
void failLater(const std::shared_ptr<PVURLSession>& urlSession, const ResponseHandler& onResponse, uint32_t id,
               const QJDaemonLocation& fix, long code, const char* reason) {
    if (!onResponse)
        return;
    // Queued instead of called directly, so the handler does not run inside the send that failed.
    // The closure owns copies of all it needs, including the reason text. The session must not be
    // null here.
    urlSession->delegateQueue()->async([onResponse, id, fix, code, reason = std::string(reason)] {
        onResponse(id, fix, std::nullopt, TransportError{code, kPVURLErrorDomain, reason});
    });
}

} // namespace

Emergency::SessionErrorCode sendLocation(const QJEmergencyS911Config& config, PVAbsoluteTime callStartTime,
                                         const GNSS::DaemonLocation& fix,
                                         const QJEmergencyActor::NetworkAndSimInfo& info,
                                         const std::string& companionNumber,
                                         const std::shared_ptr<PVURLSession>& urlSession,
                                         Emergency::QJEmergencySessionReport& report,
                                         const ResponseHandler& onResponse) {
    // A toggle that was never set counts as off, just like one set to false.
    if (!(config.userToggle && *config.userToggle) || config.httpsAddress.empty()) {
        EMERG_LOG_FAULT("#S911 Attempted to send message without an HTTPS address");
        return Emergency::kBadState;
    }
    // The result if no message goes out for this number. It ranks 6, behind both kSuccess (1) and
    // kTimeout (5), so a number that did get a message decides the outcome.
    Emergency::SessionErrorCode native = Emergency::kPhoneNumberUnavailable;
    if (!info.phoneNumber.empty()) {
        native = sendLocationViaHttps(config, callStartTime, fix, info, urlSession, report, onResponse);
    } else {
        EMERG_LOG("#S911 phone number is empty,not sending message");
    }
    Emergency::SessionErrorCode companion = Emergency::kPhoneNumberUnavailable;
    if (!companionNumber.empty()) {
        EMERG_LOG("#S911 sending message for companion number");
        // Just the phone number differs; the network and SIM identity stay those of this device.
        QJEmergencyActor::NetworkAndSimInfo forCompanion = info;
        forCompanion.phoneNumber = companionNumber;
        companion = sendLocationViaHttps(config, callStartTime, fix, forCompanion, urlSession, report, onResponse);
    }
    // The strict comparison gives a tie to the native number. With no native number (6) and a
    // companion message without a fix (5), the result is kTimeout.
    return getErrorCodePriority(companion) < getErrorCodePriority(native) ? companion : native;
}

Emergency::SessionErrorCode sendLocationViaHttps(const QJEmergencyS911Config& config,
                                                 PVAbsoluteTime callStartTime, const GNSS::DaemonLocation& fix,
                                                 const QJEmergencyActor::NetworkAndSimInfo& info,
                                                 const std::shared_ptr<PVURLSession>& urlSession,
                                                 Emergency::QJEmergencySessionReport& report,
                                                 const ResponseHandler& onResponse) {
    Message message = makeMessage(callStartTime, fix, info, PVAbsoluteTimeGetCurrent());
    const bool valid = message.result == Emergency::kSuccess;
    // Must come before the first use of the session, failLater included. This path neither counts
    // the message nor calls the handler, so the return value is the only sign of it.
    if (!urlSession) {
        EMERG_LOG_ERROR("#S911-HTTPS can't POST message due to invalid URL session");
        return valid ? Emergency::kProtocolError : Emergency::kTimeout;
    }
    // Captures by reference, so it may be called just within this function, not from the
    // completion handler.
    const auto count = [&] {
        if (valid)
            ++report.numValidFixesSent;
        else
            ++report.numNoFixMessagesSent;
    };
    const std::optional<PVURL> url = PVURL::create(config.httpsAddress);
    std::optional<PVURLRequest> request = url ? PVURLRequest::create(*url) : std::nullopt;
    if (!request) {
        // Not an address a request can be made for: a failed post, as a transport error.
        EMERG_LOG_ERROR("#S911-HTTPS address is not a URL,%{private}s", config.httpsAddress.c_str());
        failLater(urlSession, onResponse, message.id, fix.location, kPVURLErrorBadURL, "not a URL");
        count();
        return message.result;
    }
    request->setHTTPMethod("POST");
    request->setAllowsCellularAccess(true);
    // The length is that of the encoded body in bytes, so the body must not change after this.
    request->setValueForHTTPHeaderField(std::to_string(long(message.body.size())), "Content-Length");
    request->setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    const std::string clientInfo = PVAccountServiceCopyClientInfo();
    EMERG_LOG_DEBUG("#S911-HTTPS client info header,%{private}s", clientInfo.c_str());
    request->setValueForHTTPHeaderField(clientInfo, "X-Orvo-Client-Info");
    std::string header;
    if (QJDaemonSettings::instance()->getExact(kEnvironmentHeaderSetting, header) && !header.empty()) {
        EMERG_LOG("#Warning #S911-HTTPS sending environment override header for %{private}s", header.c_str());
        request->setValueForHTTPHeaderField(header, "X-Veltrix-S911-Environment");
    }
    // Cleared so that the bypass lookup does not start with the environment header's text still in
    // the string.
    header.clear();
    if (QJDaemonSettings::instance()->getExact(kBypassHeaderSetting, header) && !header.empty()) {
        EMERG_LOG("#Warning #S911-HTTPS sending bypass header for %{private}s", header.c_str());
        request->setValueForHTTPHeaderField(header, "X-Veltrix-S911-Bypass");
    }
    EMERG_LOG("#S911-HTTPS sending POST request,url,%{private}s,length,%{public}ld", config.httpsAddress.c_str(),
              long(message.body.size()));
    const uint32_t id = message.id;
    // The answer can come after the caller's fix is gone, so the closure takes its own copy. For
    // the same reason it does not capture the report, which is reached through onResponse.
    const QJDaemonLocation sent = fix.location;
    auto task = urlSession->uploadTask(
        *request, std::vector<uint8_t>(message.body.begin(), message.body.end()),
        [onResponse, id, sent](const std::shared_ptr<const PVURLResponse>& response,
                               const std::optional<PVError>& error) {
            if (!onResponse)
                return;
            // An HTTP response takes precedence: its status is passed on even if an error came
            // with it. Otherwise the handler gets an error in each case, a made-up "no response"
            // if the session gave none.
            if (response && response->isHTTP())
                onResponse(id, sent, int32_t(response->statusCode()), std::nullopt);
            else
                onResponse(id, sent, std::nullopt,
                           error ? TransportError{error->code, error->domain, error->description}
                                 : TransportError{kPVURLErrorUnknown, kPVURLErrorDomain, "no response"});
        });
    if (!task) {
        failLater(urlSession, onResponse, id, sent, kPVURLErrorCancelled, "the URL session was invalidated");
    } else {
        task->resume();
    }
    // Counts the attempt, including one whose task could not be created; its failure then arrives
    // through the handler like a carrier's refusal.
    count();
    return message.result;
}

} // namespace S911
