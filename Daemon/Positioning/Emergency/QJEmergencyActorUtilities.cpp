/*
 * Turns the nested operator dictionaries of one SIM instance into the plain sender fields of an
 * AugmentedAction. readAugmentedActionKeys picks out the dictionary of each tag and hands it to a
 * thin reader, and both readers share one template that differs only in its output struct and log
 * texts. Values are checked on the way in: texts by length, the port by range and the URL by
 * scheme. A refused value leaves its output field as the caller set it, so defaults must be in
 * place before the call.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyActorUtilities.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"

#include <cctype>
#include <limits>
#include <strings.h>

namespace {

// The log texts of one tag's reader.
struct Texts {
    // One text for each lookup that can fail in readKeys. noUrl serves twice: alone when the
    // address is missing, and as the prefix of the error for a refused scheme.
    const char* noSms;
    const char* noAddress;
    const char* noBinary;
    const char* noPort;
    const char* noHttps;
    const char* noUrl;
};
constexpr Texts kAmlTexts = {
    "#AML-SMS No SMS dict found in operator bundle, using default",
    "#AML-SMS No SMS address found in operator bundle, using default",
    "#AML-SMS No binary SMS dict found in operator bundle, using default",
    "#AML-SMS No binary SMS destination port found in operator bundle, using default",
    "#AML-HTTPS No HTTPS dict found in operator bundle, using default",
    "#AML-HTTPS No HTTPS address found in operator bundle, using default",
};
constexpr Texts kS911Texts = {
    "#S911 No SMS dict found in operator bundle, using default",
    "#S911 No SMS address found in operator bundle, using default",
    "#S911 No binary SMS dict found in operator bundle, using default",
    "#S911 No binary SMS destination port found in operator bundle, using default",
    "#S911 No HTTPS dict found in operator bundle, using default",
    "#S911 No HTTPS address found in operator bundle, using default",
};

// Reads into a local first, so out is written only on success and a false return leaves the
// caller's default alone. A text of exactly 1024 bytes passes and one of 1025 is refused, which
// callers treat just like a missing key.
bool boundedText(const QJNameValuePair& dictionary, const char* key, std::string& out) {
    std::string value;
    if (!dictionary.get(key, value))
        return false;
    if (value.size() > QJEmergencyActorUtilities::kMaxText) {
        EMERG_LOG("#Actor %{public}s of %zu characters refused", key, value.size());
        return false;
    }
    out = std::move(value);
    return true;
}

// The length of the scheme before "://" (letter, then letters, digits, "+", "-", "."), or 0 without one.
size_t schemeLength(const std::string& url) {
    const size_t end = url.find("://");
    if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return 0;
    for (size_t i = 1; i < end; ++i) {
        // The cast matters: isalpha and isalnum are undefined for negative values, which a plain
        // char can hold for bytes above 127.
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return end;
}

// SMS and HTTPS are read independently: a missing SMS dictionary still lets the HTTPS part run,
// and the early returns further down come after the SMS fields are set.
template <class Sender>
void readKeys(const QJNameValuePair& operatorTagDict, Sender& out, const Texts& texts) {
    QJNameValuePair sms;
    if (!operatorTagDict.get("SMS", sms)) {
        EMERG_LOG("%{public}s", texts.noSms);
    } else {
        if (!boundedText(sms, "Destination", out.smsAddress))
            EMERG_LOG("%{public}s", texts.noAddress);
        QJNameValuePair binary;
        if (!sms.get("Binary", binary)) {
            EMERG_LOG("%{public}s", texts.noBinary);
        } else {
            // The mere presence of the "Binary" dictionary turns binary SMS on; a missing or
            // refused port does not turn it off again, and smsDestinationPort then keeps its
            // earlier value.
            out.sendBinarySms = true;
            // Read wide: a value outside the unsigned 32-bit range would otherwise wrap into another port.
            long long port = 0;
            // The range ends are accepted: 0 and 4294967295 pass, while -1 and 4294967296 are
            // refused.
            if (!binary.get("DestinationPort", port))
                EMERG_LOG("%{public}s", texts.noPort);
            else if (port < 0 || port > std::numeric_limits<uint32_t>::max())
                EMERG_LOG_ERROR("#Actor DestinationPort refused, %lld: not an unsigned 32-bit number", port);
            else
                out.smsDestinationPort = uint32_t(port);
        }
    }
    QJNameValuePair https;
    if (!operatorTagDict.get("HTTPS", https)) {
        EMERG_LOG("%{public}s", texts.noHttps);
        return;
    }
    std::string url;
    if (!boundedText(https, "URL", url)) {
        EMERG_LOG("%{public}s", texts.noUrl);
        return;
    }
    // A bare address gets "https://" (an empty text gives "https://" alone, which counts as configured); an
    // address that names https itself is kept as it is. Any other scheme would send an emergency caller's
    // position unencrypted or somewhere unexpected, so it is refused and the field keeps what it had.
    const size_t scheme = schemeLength(url);
    if (scheme == 0) {
        out.httpsAddress = "https://" + url;
    } else if (scheme == 5 && strncasecmp(url.c_str(), "https", 5) == 0) {
        out.httpsAddress = url;
    } else {
        EMERG_LOG_ERROR("%{public}s: only https is allowed, refused %{private}s", texts.noUrl, url.c_str());
    }
}

} // namespace

// Each output is cleared when its tag is missing, because readAugmentedActionKeys passes the same
// two objects for both tags. Without that, AML values left from the first call could be read as
// S911 settings.
void QJEmergencyActorUtilities::extractCarrierAndOperatorDictsForTag(const char* tag,
                                                                     const QJNameValuePair& carrierDict,
                                                                     const QJNameValuePair& operatorDict,
                                                                     QJNameValuePair& outCarrier,
                                                                     QJNameValuePair& outOperator) {
    if (!carrierDict.get(tag, outCarrier)) {
        outCarrier.clear();
        EMERG_LOG("#Actor No %{public}s dict found in carrier bundle, using default", tag);
    }
    if (!operatorDict.get(tag, outOperator)) {
        outOperator.clear();
        EMERG_LOG("#Actor No %{public}s dict found in operator bundle, using default", tag);
    }
}

// The carrier dictionary is accepted but ignored, which is why its parameter has no name; the same
// holds for readS911Keys.
void QJEmergencyActorUtilities::readAmlKeys(const QJNameValuePair&, const QJNameValuePair& operatorTagDict,
                                            QJEmergencyActorConfig::AugmentedAction::AML& out) {
    readKeys(operatorTagDict, out, kAmlTexts);
}

void QJEmergencyActorUtilities::readS911Keys(const QJNameValuePair&, const QJNameValuePair& operatorTagDict,
                                             QJEmergencyActorConfig::AugmentedAction::S911& out) {
    readKeys(operatorTagDict, out, kS911Texts);
}

void QJEmergencyActorUtilities::readAugmentedActionKeys(const QJNameValuePair& carrierAction,
                                                        const QJNameValuePair& operatorAction,
                                                        QJEmergencyActorConfig::AugmentedAction& out) {
    QJNameValuePair carrierTag, operatorTag;
    extractCarrierAndOperatorDictsForTag("AML", carrierAction, operatorAction, carrierTag, operatorTag);
    readAmlKeys(carrierTag, operatorTag, out.aml);
    // The AML values must already have been copied into out.aml by now, since this call overwrites
    // carrierTag and operatorTag.
    extractCarrierAndOperatorDictsForTag("Supplemented911", carrierAction, operatorAction, carrierTag,
                                         operatorTag);
    readS911Keys(carrierTag, operatorTag, out.s911);
}
