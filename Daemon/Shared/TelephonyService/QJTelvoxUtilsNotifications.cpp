// The telephony client's emergency-mode, SIM identity, subscriber-code, bundle, SUPL and sent-SMS
// dictionaries, and the checks of what the framework reported before they are built.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"

#include "Daemon/Shared/TelephonyService/QJTelvoxUtilsRead.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"

using namespace QJTelvoxUtilsRead;

namespace {

// One log object serves all the functions below; it is created on first use and kept for the life
// of the process.
PVLogRef utilsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// Keeps the stored type of the slot the same in every builder here, so that readNotificationSlot
// can read any of them.
PVNumberRef slotNumber(uint32_t slot) {
    return PVNumber::createSInt32(static_cast<int32_t>(slot));
}

// A slot read back from a dictionary: 0 to 2 (0 where the report had no subscription context).
bool readNotificationSlot(const PVDictionary& dictionary, uint32_t& slot) {
    // The range is applied to the 64-bit value, before narrowing, so a large number cannot wrap
    // round into 0 to 2. A refused value leaves slot as it was.
    int64_t value = 0;
    if (!readInt64(dictionary, "kSlotIdKey", 0, 2, value))
        return false;
    slot = static_cast<uint32_t>(value);
    return true;
}

// Compares characters directly, so signs, spaces and locale-specific digits are refused. "01" and
// "310" pass; "", "+31" and "3101" do not. The length limit also keeps the later std::stoi far
// from overflow, since the largest value is 999.
bool isCode(const std::string& code) {
    if (code.empty() || code.size() > 3)
        return false;
    for (char c : code)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

namespace QJTelvoxUtils {

// Checks the slot argument, not status.slot, so a caller must pass the slot it is going to store.
// The checks stop at the first failure, which is the one logged.
bool isValidParamsDataStatus(uint32_t slot, const DataStatus& status) {
    if (slot != 1 && slot != 2) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsDataStatus,InvalidSlot,slot,%d", int(slot));
        return false;
    }
    // The field is unsigned, so a negative value converted into it is refused here too: -1 arrives
    // as 4294967295, which is above 12.
    if (status.indicator > 12) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsDataStatus,InvalidIndicatorStatus,%d",
                      int(status.indicator));
        return false;
    }
    if (status.indicatorOverride > 12) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsDataStatus,InvalidIndicatorOverrideStatus,%d",
                      int(status.indicatorOverride));
        return false;
    }
    // The field holds the bits of a signed number, so 0xFFFFFFFF becomes -1 and matches the first
    // case. The accepted values have gaps: 1 and 6 fall through to the default and are refused. A
    // new technology needs its own case here.
    const int32_t rat = static_cast<int32_t>(status.radioTechnology);
    switch (rat) {
    case -1:
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 10:
        return true;
    default:
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsDataStatus,InvalidRAT,rat,%d", rat);
        return false;
    }
}

// Slot 0 passes here, unlike in the checks that demand slot 1 or 2, because an emergency report
// may come without a subscription context.
bool isValidParamsEmergencyMode(uint32_t slot, bool enabled, int32_t type) {
    if (slot > 2) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsEmergencyMode,InvalidSlot,slot,%d", int(slot));
        return false;
    }
    // Emergency mode without a context is logged as an error but not refused; the check goes on to
    // the type.
    if (slot == 0 && enabled)
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsEmergencyMode,context,nil,enabled,%d", 1);
    // The cast folds the two bounds into one comparison: -1 becomes 4294967295 and is refused
    // along with 5 and above, leaving 0 to 4.
    if (static_cast<uint32_t>(type) >= 5) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsEmergencyMode,InvalidEmergencyMode,emergencyMode,%d",
                      type);
        return false;
    }
    return true;
}

// Stores its arguments unchecked; isValidParamsEmergencyMode is the place where slot and type are
// judged. The log line is skipped for slot 0, the report without a context.
PVDictionaryRef createEmergencyModeDictionary(uint32_t slot, bool enabled, int32_t type) {
    auto d = PVMutableDictionary::create();
    d->setValue("kEmergencyModeEnabledKey", PVBoolean::create(enabled));
    d->setValue("kSlotIdKey", slotNumber(slot));
    d->setValue("kEmergencyModeKey", PVNumber::createSInt32(type));
    if (slot != 0)
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeDefault, 2, "yvqj createEmergencyModeDictionary slotIdVal %d",
                      int(slot));
    return d;
}

bool copyValuesFromEmergencyModeDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, bool& enabled,
                                           int32_t& type) {
    // The reads run left to right and stop at the first failure, so enabled or slot may already be
    // overwritten when the answer is false. The null test must stay first because the reads
    // dereference the dictionary. The type is not held to the 0 to 4 range here.
    if (!dictionary || !readBool(*dictionary, "kEmergencyModeEnabledKey", enabled) ||
        !readNotificationSlot(*dictionary, slot) || !readSigned(*dictionary, "kEmergencyModeKey", type)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get context or emergency mode from dictionary");
        return false;
    }
    return true;
}

// Both strings are stored even when empty. The reader requires both keys, so leaving one out would
// make it refuse the whole dictionary, slot included.
PVDictionaryRef createSetIDInfoDictionary(uint32_t slot, const std::string& imsi, const std::string& imei) {
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", slotNumber(slot));
    d->setValue("kImsiKey", PVString::create(imsi));
    d->setValue("kImeiKey", PVString::create(imei));
    return d;
}

// A missing identity is a failure, whereas one stored as an empty string is a normal result. The
// message names keys only, which keeps the values out of the log.
bool copysetIDInfofromDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, std::string& imsi,
                                 std::string& imei) {
    if (!dictionary || !readNotificationSlot(*dictionary, slot) ||
        !readString(*dictionary, "kImsiKey", imsi) || !readString(*dictionary, "kImeiKey", imei)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj couldn't get value for  kSlotIdKey kImsiKey or imeiRef ");
        return false;
    }
    return true;
}

// Must pass before createSubscriberMccAndMncDictionary is called, because that builder parses the
// codes without testing them.
bool areSubscriberMccAndMncValid(uint32_t slot, const std::string& mcc, const std::string& mnc) {
    if (slot != 1 && slot != 2) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0, "#yvqj,#yverror,subscriberMccAndMnc,invalidSlot,%d",
                      int(slot));
        return false;
    }
    // The codes come from the SIM: anything but 1 to 3 digits would turn into a wrong integer.
    if (!isCode(mcc) || !isCode(mnc)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0, "#yvqj,#yverror,subscriberMccAndMnc,invalid,codes");
        return false;
    }
    return true;
}

PVDictionaryRef createSubscriberMccAndMncDictionary(uint32_t slot, const std::string& mcc,
                                                    const std::string& mnc) {
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", slotNumber(slot));
    // std::stoi throws on text without leading digits, an empty string for example. It parses in
    // base 10, so leading zeros do not mean octal: "012" gives 12. Only the number is stored, so
    // "01" and "001" both become 1.
    d->setValue("kMccKey", PVNumber::createSInt32(static_cast<int32_t>(std::stoi(mcc))));
    d->setValue("kMncKey", PVNumber::createSInt32(static_cast<int32_t>(std::stoi(mnc))));
    return d;
}

// The codes come back as integers, not as the strings given to the builder, and the digit check is
// not repeated on them. The slot and mcc may already be written when mnc fails.
bool copyValuesFromSubscriberMccAndMncDictionary(const PVDictionaryRef& dictionary, uint32_t& slot,
                                                 int32_t& mcc, int32_t& mnc) {
    if (!dictionary || !readNotificationSlot(*dictionary, slot) || !readSigned(*dictionary, "kMccKey", mcc) ||
        !readSigned(*dictionary, "kMncKey", mnc)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get value from subscriber MCC and MNC dictionary");
        return false;
    }
    return true;
}

// The key asked for is stored even when there is no value, so a receiver can tell which request
// the answer belongs to.
PVDictionaryRef createBundleDictionary(uint32_t slot, int32_t bundleType, const std::string& key,
                                       const PVDictionaryRef& value, bool valid) {
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", slotNumber(slot));
    d->setValue("kBundleTypeKey", PVNumber::createSInt32(bundleType));
    d->setValue("kCBDictionaryTypeKey", PVString::create(key));
    if (value)
        d->setValue("kCBDictionaryValueKey", value);
    // The caller's flag is lowered when there is no value, so a dictionary built here never claims
    // to be valid while lacking one. The reader relies on this pairing and refuses the opposite.
    d->setValue("kCBDictionaryValidKey", PVBoolean::create(valid && value != nullptr));
    return d;
}

bool copyValuesFromBundleDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, int32_t& bundleType,
                                    std::string& key, PVDictionaryRef& value, bool& valid) {
    if (!dictionary || !readNotificationSlot(*dictionary, slot) ||
        !readSigned(*dictionary, "kBundleTypeKey", bundleType) ||
        !readString(*dictionary, "kCBDictionaryTypeKey", key) ||
        !readBool(*dictionary, "kCBDictionaryValidKey", valid)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get value from bundle dictionary");
        return false;
    }
    // The value is optional, so its absence is not an error by itself. With valid false the call
    // still succeeds and value may be null; callers must look at valid before using it.
    value = dictionary->valueForKeyAs<PVDictionary>("kCBDictionaryValueKey");
    if (valid && !value) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,bundle dictionary valid without a value");
        return false;
    }
    return true;
}

// The body is tested before the slot, so a message lacking both is reported as a missing body.
// Only null is refused: a body of zero bytes passes.
bool isSuplInfoValid(uint32_t slot, const PVDataRef& body) {
    if (!body) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0, "#yvqj,#yverror,suplInfo,invalid,context,%p,info,%p",
                      nullptr, nullptr);
        return false;
    }
    if (slot != 1 && slot != 2) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0, "#yvqj,#yverror,suplInfo,invalidSlot,%d", int(slot));
        return false;
    }
    return true;
}

// Callers must be ready for a null result, which the other builders here do not give. The slot is
// not checked; isSuplInfoValid does that.
PVDictionaryRef createSuplPayloadDictionary(uint32_t slot, const PVDataRef& body) {
    if (!body)
        return nullptr;
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", slotNumber(slot));
    d->setValue("kSuplKey", body);
    return d;
}

bool copySuplPayloadfromDictionary(const PVDictionaryRef& dictionary, uint32_t& slot,
                                   std::vector<uint8_t>& payload) {
    auto body = dictionary ? dictionary->valueForKeyAs<PVData>("kSuplKey") : nullptr;
    // The body was fetched above but is tested last, so slot may be overwritten even when the body
    // is missing. payload is touched only on success.
    if (!dictionary || !readNotificationSlot(*dictionary, slot) || !body) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get context or SUPL payload from dictionary");
        return false;
    }
    // Replaces whatever payload held before rather than appending to it.
    payload = body->vector();
    return true;
}

// Slot 0 is refused here although readNotificationSlot accepts it, so a sent-SMS report has to
// carry a real slot if it is checked before being built.
bool isValidSubscriptionContext(uint32_t slot) {
    if (slot != 1 && slot != 2) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0, "#yvqj,#yverror,subscriptionContext,invalidSlot,%d",
                      int(slot));
        return false;
    }
    return true;
}

PVDictionaryRef createSmsSentDictionary(uint32_t slot, bool success, uint32_t messageID, int32_t sendError,
                                        int32_t modemError) {
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", slotNumber(slot));
    d->setValue("kSmsSendSuccessKey", PVBoolean::create(success));
    // The identifier is unsigned 32-bit and needs the wider type to stay positive: 4000000000
    // would become -294967296 as a signed 32-bit number, and readNumber is asked for an unsigned
    // value.
    d->setValue("kSmsMessageIdKey", PVNumber::createSInt64(messageID));
    d->setValue("kSmsSendErrorKey", PVNumber::createSInt32(sendError));
    d->setValue("kSmsModemErrorKey", PVNumber::createSInt32(modemError));
    return d;
}

// All five values are required, the two error codes included, even when success is true. The
// outputs are written as the reads go along, so after a false answer none of them should be relied
// on.
bool copyValuesFromSmsSentDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, bool& success,
                                     uint32_t& messageID, int32_t& sendError, int32_t& modemError) {
    if (!dictionary || !readNotificationSlot(*dictionary, slot) ||
        !readBool(*dictionary, "kSmsSendSuccessKey", success) ||
        !readNumber(*dictionary, "kSmsMessageIdKey", messageID) ||
        !readSigned(*dictionary, "kSmsSendErrorKey", sendError) ||
        !readSigned(*dictionary, "kSmsModemErrorKey", modemError)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get value from SMS info dictionary");
        return false;
    }
    return true;
}

// Only the slot needs checking, since the other value of this status is a bool and either state is
// acceptable.
bool isValidParamsInHomeCountryStatus(uint32_t slot) {
    if (slot != 1 && slot != 2) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsInHomeCountryStatus,InvalidSlot,slot,%d", int(slot));
        return false;
    }
    return true;
}

bool isValidParamsDisplayStatus(uint32_t slot, const std::string& status) {
    if (slot != 1 && slot != 2) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isValidParamsDisplayStatus,InvalidSlot,slot,%d", int(slot));
        return false;
    }
    // The status travels as text, so this table is what limits it to known values. Matching is
    // exact and case-sensitive, and an empty string is refused. A new status has to be added here
    // before this check lets it through.
    static const char* const kStatuses[] = {
        "kYVRegistrationStatusUnknown",        "kYVRegistrationStatusDenied",
        "kYVRegistrationStatusRegisteredHome", "kYVRegistrationStatusRegisteredRoaming",
        "kYVRegistrationStatusNotRegistered",  "kYVRegistrationStatusSearching",
        "kYVRegistrationStatusEmergencyOnly"};
    for (const char* known : kStatuses)
        if (status == known)
            return true;
    QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                  "#yvqj,#yverror,isValidParamsDisplayStatus,InvalidRegStatus,regsitrationStatus,%{public}s",
                  status.c_str());
    return false;
}

// Writes all five keys whatever the values are, because the reader treats each of them as
// required. The status text is stored as given; isValidParamsDisplayStatus is what compares it
// with the known strings.
PVDictionaryRef createRegistrationDisplayStatusDictionary(const RegDisplayStatus& status) {
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", slotNumber(status.slot));
    d->setValue("kRegistrationStatusKey", PVString::create(status.registrationStatus));
    d->setValue("kRegistrationInHomeCountryKey", PVBoolean::create(status.inHomeCountry));
    d->setValue("kRegistrationIsForcedRegisteredHomeKey", PVBoolean::create(status.forcedRegisteredHome));
    d->setValue("kRegistrationChangedDueToSimRemovalKey", PVBoolean::create(status.changedDueToSimRemoval));
    return d;
}

bool copyValuesFromRegistrationDisplayStatusDictionary(const PVDictionaryRef& dictionary,
                                                       RegDisplayStatus& status) {
    // The slot goes straight into status, so it is already replaced if one of the later values is
    // missing.
    if (!dictionary || !readNotificationSlot(*dictionary, status.slot)) {
        QJ_COMMON_LOG(
            utilsLog(), kPVLogTypeDebug, 2,
            "#Warning,copyValuesFromRegistrationDisplayStatusDictionary couldn't get value for slot id");
        return false;
    }
    // The chain stops at the first failing read and keeps its name for a single log call below.
    // Fields before that point hold new values and those after it keep the caller's; without the
    // home-country flag, for instance, the slot and status text are already replaced.
    const char* missing = nullptr;
    if (!readString(*dictionary, "kRegistrationStatusKey", status.registrationStatus))
        missing = "regStatus";
    else if (!readBool(*dictionary, "kRegistrationInHomeCountryKey", status.inHomeCountry))
        missing = "InHomeCountry";
    else if (!readBool(*dictionary, "kRegistrationIsForcedRegisteredHomeKey", status.forcedRegisteredHome))
        missing = "IsForcedRegisteredHome";
    else if (!readBool(*dictionary, "kRegistrationChangedDueToSimRemovalKey", status.changedDueToSimRemoval))
        missing = "ChangedDueToSimRemoval";
    if (missing) {
        QJ_COMMON_LOG(
            utilsLog(), kPVLogTypeDebug, 2,
            "#Warning,copyValuesFromRegistrationDisplayStatusDictionary, couldn't get value for %{public}s",
            missing);
        return false;
    }
    return true;
}

// Fills an inner dictionary with the context's fields, then wraps it in an outer one with a single
// key. The slot therefore sits one level deeper than in the other dictionaries here, and a reader
// has to open the inner one first.
PVDictionaryRef createSubscriptionContextDictionary(const SubscriptionContext& context) {
    auto c = PVMutableDictionary::create();
    c->setValue("kSlotIdKey", slotNumber(context.slot));
    c->setValue("label", PVString::create(context.label));
    c->setValue("phoneNumber", PVString::create(context.phoneNumber));
    c->setValue("userDataPreferred", PVBoolean::create(context.userDataPreferred));
    c->setValue("userDefaultVoice", PVBoolean::create(context.userDefaultVoice));
    c->setValue("simPresent", PVBoolean::create(context.simPresent));
    auto d = PVMutableDictionary::create();
    d->setValue("kSubscriptionKey", c);
    return d;
}

bool copyValuesFromSubscriptionContextDictionary(const PVDictionaryRef& dictionary,
                                                 SubscriptionContext& context) {
    // A null outer dictionary and an absent or mistyped inner one both end as a null c, which the
    // first test below catches.
    auto c = dictionary ? dictionary->valueForKeyAs<PVDictionary>("kSubscriptionKey") : nullptr;
    // Reading into a local makes this reader all or nothing: one missing field leaves the caller's
    // context untouched, without a mix of two subscriptions.
    SubscriptionContext read;
    if (!c || !readNotificationSlot(*c, read.slot) || !readString(*c, "label", read.label) ||
        !readString(*c, "phoneNumber", read.phoneNumber) ||
        !readBool(*c, "userDataPreferred", read.userDataPreferred) ||
        !readBool(*c, "userDefaultVoice", read.userDefaultVoice) ||
        !readBool(*c, "simPresent", read.simPresent)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get value for kSubscriptionKey");
        return false;
    }
    // Moving hands over the two strings without copying them; read is not used afterwards.
    context = std::move(read);
    return true;
}

bool isTwinnedCapabilityInfoValid(int32_t capability) {
    // The unsigned comparison refuses negatives as well: -1 turns into 4294967295, so only 0 to 4
    // pass.
    if (static_cast<uint32_t>(capability) >= 5) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,isTwinnedCapabilityInvalid,capability,%d", capability);
        return false;
    }
    return true;
}

// Has no slot key, because the capability describes the device and not one SIM.
PVDictionaryRef createTwinnedCapabilityDictionary(int32_t capability) {
    auto d = PVMutableDictionary::create();
    d->setValue("kTwinnedCapabilityKey", PVNumber::createSInt32(capability));
    return d;
}

// The 0 to 4 range is not applied again on reading; a caller that needs it can pass the result to
// isTwinnedCapabilityInfoValid.
bool copyValuesFromTwinnedCapabilityDictionary(const PVDictionaryRef& dictionary, int32_t& capability) {
    if (!dictionary || !readSigned(*dictionary, "kTwinnedCapabilityKey", capability)) {
        QJ_COMMON_LOG(utilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get value from twinned capability dictionary");
        return false;
    }
    return true;
}

} // namespace QJTelvoxUtils
