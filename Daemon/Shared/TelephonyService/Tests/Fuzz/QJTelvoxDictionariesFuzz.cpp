// libFuzzer target: a property list read from the input, given to every reader of the telephony client's
// emergency-mode, SIM identity, subscriber-code, bundle, SUPL, sent-SMS, in-home-country, registration
// display status, subscription-context and dual-SIM capability dictionaries.
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto d = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    uint32_t slot = 0, id = 0;
    bool flag = false;
    int32_t a = 0, b = 0;
    std::string s1, s2;
    PVDictionaryRef value;
    std::vector<uint8_t> payload;
    QJTelvoxUtils::copyValuesFromEmergencyModeDictionary(d, slot, flag, a);
    QJTelvoxUtils::copysetIDInfofromDictionary(d, slot, s1, s2);
    QJTelvoxUtils::copyValuesFromSubscriberMccAndMncDictionary(d, slot, a, b);
    QJTelvoxUtils::copyValuesFromBundleDictionary(d, slot, a, s1, value, flag);
    QJTelvoxUtils::copySuplPayloadfromDictionary(d, slot, payload);
    QJTelvoxUtils::copyValuesFromSmsSentDictionary(d, slot, flag, id, a, b);
    QJTelvoxUtils::InHomeCountryStatus inHome;
    QJTelvoxUtils::copyValuesFromInHomeCountryStatusDictionary(d, inHome);
    QJTelvoxUtils::RegDisplayStatus display;
    QJTelvoxUtils::copyValuesFromRegistrationDisplayStatusDictionary(d, display);
    QJTelvoxUtils::SubscriptionContext context;
    QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(d, context);
    QJTelvoxUtils::copyValuesFromTwinnedCapabilityDictionary(d, a);
    QJTelvoxUtils::copyValuesFromCellMonitorRefreshResultDictionary(d, flag);
    return 0;
}
