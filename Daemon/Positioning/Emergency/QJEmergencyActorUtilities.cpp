#include "Daemon/Positioning/Emergency/QJEmergencyActorUtilities.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"

namespace {

// The log texts of one tag's reader.
struct Texts {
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
            out.sendBinarySms = true;
            if (!binary.get("DestinationPort", out.smsDestinationPort))
                EMERG_LOG("%{public}s", texts.noPort);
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
    // Put in front of whatever the key holds: an empty text gives "https://" alone.
    out.httpsAddress = "https://" + url;
}

} // namespace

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
    extractCarrierAndOperatorDictsForTag("Supplemented911", carrierAction, operatorAction, carrierTag,
                                         operatorTag);
    readS911Keys(carrierTag, operatorTag, out.s911);
}
