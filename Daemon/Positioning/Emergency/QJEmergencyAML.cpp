/*
 * Builds one emergency location SMS and hands it to the telephony message centre. sendLocation
 * checks the addresses and the roaming state, then sendLocationViaSms picks the clock, has
 * makeMessage write the text, and sends it as text or packed binary on the slot of the configured
 * instance. makeMessage also sets the result returned once the message is accepted, so a message
 * without a valid fix goes out and still answers kTimeout. The functions keep no state between
 * calls; the message identifier leaves through lastMessageId, against which the actor matches
 * later send notifications.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyAML.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/Emergency/QJEmergencyS911.h"
#include "Platform/Log/PVStringFormat.h"
#include "Platform/Telephony/PVMessageCenter.h"
#include "Platform/TimeService/PVTimeService.h"

#include <cmath>

namespace AML {

// The length field counts itself, so a digit count is tried until it agrees with the total it
// yields. A 97-character message settles at 99 with two digits; at 98 characters two digits give
// 100, which needs three, so the loop goes round again and settles at 101. The digit count only
// grows, so the loop ends.
std::string stringWithAppendedLength(const std::string& message) {
    const size_t n = message.size();
    size_t digits = 0, total = n;
    for (;;) {
        total = n + digits;
        const size_t written = std::to_string(total).size();
        if (written == digits)
            break;
        digits = written;
    }
    EMERG_LOG("#AML-SMS total message length,%{public}d", int(total));
    return message + std::to_string(total);
}

// Each type yields a letter, so pm is filled for any valid fix. Unknown, obsolete and unlisted
// types share 'C' with the cell types; only the group of unknown and obsolete ones is logged.
char positioningMethodSms(int32_t locationType) {
    switch (locationType) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeAccessory:
    case kQJLocationTypeGPSCoarse:
        return 'G';
    case kQJLocationTypeWifi:
    case kQJLocationTypePipelined:
    case kQJLocationTypeWifi2:
        return 'W';
    case kQJLocationTypeCell:
    case kQJLocationTypeLAC:
    case kQJLocationTypeMCC:
        return 'C';
    case kQJLocationTypeUnknown:
    case kQJLocationTypeNMEA:
    case kQJLocationTypeWifiLegacy:
    case 12:
        EMERG_LOG("#Warning #AML-SMS Valid location with unknown or obsolete type");
        return 'C';
    default:
        return 'C';
    }
}

// A smaller number is a stronger claim on the session's error code: updateErrorCodeForSessionData
// lets a code replace one of equal or larger number. Failures found before or at sending therefore
// outrank success, and the call-end codes fill in only where no send result is recorded.
uint32_t getErrorCodePriority(Emergency::SessionErrorCode code) {
    switch (code) {
    case Emergency::kTimeout:
    case Emergency::kMethodNotSupported:
    case Emergency::kBadState:
    case Emergency::kInvalidSMS:
    case Emergency::kRoamingNotSupported:
        return 1;
    case Emergency::kSuccess:
    case Emergency::kConnGenericFail:
        return 2;
    case Emergency::kEmergencyCallEnd:
    case Emergency::kOperatorUpdate:
        return 4294967293u;
    case Emergency::kUnknownError:
        return 4294967294u;
    default:
        EMERG_LOG("#Warning #AML unexpected error code");
        return 4294967295u;
    }
}

Message makeMessage(const GNSS::DaemonLocation& fix, const QJEmergencyActor::NetworkAndSimInfo& info,
                    PVAbsoluteTime now) {
    Message message;
    std::string text;
    const QJDaemonLocation& location = fix.location;
    if (location.isValid()) {
        const std::string top = S911::utcTimeString(S911::fixTime(fix));
        EMERG_LOG("#AML-SMS sending valid fix from time %{public}s", top.c_str());
        const char method = positioningMethodSms(location.type);
        EMERG_LOG("#AML-SMS method,%{public}c,lat,%{private}f,lon,%{private}f,acc,%{public}f", method,
                  location.coordinate.latitude, location.coordinate.longitude, location.horizontalAccuracy);
        // Rounded to the nearest metre, halves away from zero.
        const double radius = std::round(location.horizontalAccuracy);
        // The range test guards the cast, because converting a negative, NaN or too large double
        // to unsigned is undefined; such a radius is written as 0. An accuracy of 12.5 gives
        // rd=13.
        text = PVStringWithFormat(
            "A\"ML=1;lt=%+.5f;lg=%+.5f;rd=%u;top=%s;lc=95;pm=%c;si=%s;ei=%s;mcc=%d;mnc=%d;ml=",
            location.coordinate.latitude, location.coordinate.longitude,
            unsigned(radius > 0 && radius < 4e9 ? radius : 0), top.c_str(), method, info.blankedImsi.c_str(),
            info.blankedImei.c_str(), info.mcc, info.mnc);
        message.result = Emergency::kSuccess;
    } else {
        const std::string top = S911::utcTimeString(now);
        EMERG_LOG("#AML-SMS sending no fix message at time %{public}s", top.c_str());
        text = PVStringWithFormat(
            "A\"ML=1;lt=+00.00000;lg=+000.00000;rd=N;top=%s;lc=0;pm=N;si=%s;ei=%s;mcc=%d;mnc=%d;ml=",
            top.c_str(), info.blankedImsi.c_str(), info.blankedImei.c_str(), info.mcc, info.mnc);
        message.result = Emergency::kTimeout;
    }
    // Both texts stop right after "ml=", so the appended digits become that field's value.
    message.text = stringWithAppendedLength(text);
    EMERG_LOG("#AML-SMS preparing to send SMS message: %{private}s", message.text.c_str());
    return message;
}

uint32_t slotForInstance(uint32_t instance) {
    if (instance == 0)
        return 1;
    if (instance == 1 && QJPlatformInfo::supportsPairedCellularGnss())
        return 2;
    return 0;
}

Emergency::SessionErrorCode sendLocation(const QJEmergencyAmlConfig& config, const GNSS::DaemonLocation& fix,
                                         const QJEmergencyActor::NetworkAndSimInfo& info, bool inHomeCountry,
                                         uint32_t& lastMessageId) {
    if (config.smsAddress.empty() && config.httpsAddress.empty()) {
        EMERG_LOG_FAULT("#AML Attempted to send message without an SMS or HTTPS address");
        return Emergency::kBadState;
    }
    // An HTTPS address next to an SMS address is only logged; the SMS still goes out.
    if (!config.httpsAddress.empty())
        EMERG_LOG_ERROR("#AML-HTTPS is not currently implemented");
    if (config.smsAddress.empty())
        return Emergency::kMethodNotSupported;
    if (!inHomeCountry)
        return Emergency::kRoamingNotSupported;
    return sendLocationViaSms(config, fix, info, lastMessageId);
}

Emergency::SessionErrorCode sendLocationViaSms(const QJEmergencyAmlConfig& config, const GNSS::DaemonLocation& fix,
                                               const QJEmergencyActor::NetworkAndSimInfo& info,
                                               uint32_t& lastMessageId) {
    PVAbsoluteTime now = PVAbsoluteTimeGetCurrent();
    double reference = 0, uncertainty = 0, age = 0;
    // The reference time is used only when the time service reports one; otherwise the system
    // clock stands in. It matters for the no-fix text alone, since a valid fix brings its own
    // time.
    if (PVTimeServiceGetReferenceTime(&reference, &uncertainty, &age))
        now = reference;
    const Message message = makeMessage(fix, info, now);
    const PVTelephonySubscriptionContext context = YVSubscriptionContextForSlot(slotForInstance(config.instance));
    bool valid = false;
    if (config.sendBinarySms) {
        YVTextConverter converter;
        for (int32_t conversion : {2, 7, 16})
            converter.pushConversion(conversion, 0, 0x7FFFFFFF, 0);
        // The converter is given a pointer into message.text, so message has to stay in scope
        // until read has returned.
        converter.setSource(reinterpret_cast<const uint8_t*>(message.text.data()), message.text.size());
        std::vector<uint8_t> payload = converter.read(0x7FFFFFFF);
        EMERG_LOG("#AML-SMS binary packed message: %{private}s",
                  QJCommonBytesToHexString(payload.data(), payload.size()).c_str());
        YVBinarySMS binary;
        binary.setContext(context);
        binary.setPortAddressingScheme(2);
        binary.setSrcPort(0);
        binary.setDstPort(config.smsDestinationPort);
        binary.setDestinationAddress(config.smsAddress);
        binary.setPayload(std::move(payload));
        EMERG_LOG("#AML-SMS sending %{private}s SMS on inst %{public}d to %{private}s,dstPort,%{private}d", "binary",
                  int(config.instance), config.smsAddress.c_str(), int(config.smsDestinationPort));
        valid = YVMessageCenter::sharedMessageCenter().sendBinarySMS(binary, lastMessageId);
    } else {
        YVMessage text;
        text.setContext(context);
        text.addText(message.text);
        text.addRecipient(config.smsAddress);
        text.setMessageType(1);
        text.setBypassSupportedMessageModesCheck(true);
        EMERG_LOG("#AML-SMS sending %{private}s SMS on inst %{public}d to %{private}s", "text", int(config.instance),
                  config.smsAddress.c_str());
        // sendSMS signals acceptance with 0, while sendBinarySMS answers with a bool; both are
        // brought to the same meaning here.
        valid = YVMessageCenter::sharedMessageCenter().sendSMS(text, false, lastMessageId) == 0;
    }
    EMERG_LOG("#AML-SMS message valid,%{public}d,messageID,%{public}d", int(valid), int(lastMessageId));
    return valid ? message.result : Emergency::kInvalidSMS;
}

} // namespace AML
