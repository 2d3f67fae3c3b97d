#pragma once
// Builders and readers of the dictionaries the telephony client publishes. A dictionary that reaches a
// reader crossed the telephony layer: a missing or mistyped value is logged and answers false; the cells
// are read by the cell records' readers, which refuse out-of-range identities and coordinates.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QJTelvoxUtils {

// The cell-info dictionary of a slot: "kSlotIdKey", the cell-monitor array under
// "kCellRefreshNotification" (or the null object) and "kCellInfoValidKey", true when there is no array.
PVDictionaryRef createCellInfoDictionary(uint32_t slot, const PVArrayRef& cells);
bool isCellInfoValid(uint32_t slot);
bool copyValuesFromCellInfoDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, QJCellVector& cells,
                                      bool& empty);

// Whether a slot's SIM is in its home country ("kInHomeCountryNotification"): "kSlotIdKey" and
// "kInHomeCountryKey".
struct InHomeCountryStatus {
    uint32_t slot = 0;
    bool inHomeCountry = false;
};
PVDictionaryRef createInHomeCountryStatusDictionary(uint32_t slot, bool inHomeCountry);
bool copyValuesFromInHomeCountryStatusDictionary(const PVDictionaryRef& dictionary,
                                                 InHomeCountryStatus& status);

// The outcome of a cell-monitor refresh ("kCellMonitorRefreshResultNotification"): only
// "kCellMonitorRefreshResultKey", whether the refresh succeeded; one refresh covers every slot.
PVDictionaryRef createCellMonitorRefreshResultDictionary(bool result);
bool copyValuesFromCellMonitorRefreshResultDictionary(const PVDictionaryRef& dictionary, bool& result);

// The data-status dictionary of a slot ("kDataStatusNotification"): "kSlotIdKey", "kDataAttachedKey",
// "kDataIndicatorKey", "kDataIndicatorOverrideKey", "kDataRoamAllowedKey", "kDataRadioAccessTechnologyKey",
// "kDataPlanSignalingReductionOverrideKey", "kDataCellularDataPossibleKey", "kDataActiveContextsKey",
// "kDataTotalActiveContextsKey" and "kDataInHomeCountryKey". The reader stops at the first missing value;
// the slot, indicators and radio technology are stored only when every value was read.
struct DataStatus {
    uint32_t slot = 0;
    bool attached = false;
    uint32_t indicator = 0;
    uint32_t indicatorOverride = 0;
    bool roamAllowed = false;
    uint32_t radioTechnology = 0;
    bool dataPlanSignalingReductionOverride = false;
    bool cellularDataPossible = false;
    uint32_t activeContexts = 0;
    uint32_t totalActiveContexts = 0;
    bool inHomeCountry = false;
};
PVDictionaryRef createDataStatusDictionary(const DataStatus& status);
bool copyValuesFromDataStatusDictionary(const PVDictionaryRef& dictionary, DataStatus& status);

// The data status as the framework reports it: slot 1 or 2, indicators at most 12 and a radio technology
// of -1, 0, 2, 3, 4, 5, 7, 8, 9 or 10.
bool isValidParamsDataStatus(uint32_t slot, const DataStatus& status);

// Emergency mode ("kEmergencyModeChangeNotification"): "kEmergencyModeEnabledKey", "kSlotIdKey" (0 without
// a subscription context) and "kEmergencyModeKey" (the mode's type, below 5).
bool isValidParamsEmergencyMode(uint32_t slot, bool enabled, int32_t type);
PVDictionaryRef createEmergencyModeDictionary(uint32_t slot, bool enabled, int32_t type);
bool copyValuesFromEmergencyModeDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, bool& enabled,
                                           int32_t& type);

// A SIM's identities ("kSimStatusChangeNotification"): "kSlotIdKey", "kImsiKey" and "kImeiKey" (empty
// strings when absent). The identities are never logged.
PVDictionaryRef createSetIDInfoDictionary(uint32_t slot, const std::string& imsi, const std::string& imei);
bool copysetIDInfofromDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, std::string& imsi,
                                 std::string& imei);

// The subscriber's home MCC and MNC ("kSubscriberMccAndMncNotification"): "kSlotIdKey", "kMccKey" and
// "kMncKey", the codes' integer values. Codes that are not 1 to 3 decimal digits are refused.
bool areSubscriberMccAndMncValid(uint32_t slot, const std::string& mcc, const std::string& mnc);
PVDictionaryRef createSubscriberMccAndMncDictionary(uint32_t slot, const std::string& mcc,
                                                    const std::string& mnc);
bool copyValuesFromSubscriberMccAndMncDictionary(const PVDictionaryRef& dictionary, uint32_t& slot,
                                                 int32_t& mcc, int32_t& mnc);

// One key of the carrier (1) or operator (2) bundle ("kBundleChangeNotification"): "kSlotIdKey",
// "kBundleTypeKey", "kCBDictionaryTypeKey" (the key asked for), "kCBDictionaryValueKey" (the value; left
// out when there is none, the platform has no null object) and "kCBDictionaryValidKey".
PVDictionaryRef createBundleDictionary(uint32_t slot, int32_t bundleType, const std::string& key,
                                       const PVDictionaryRef& value, bool valid);
bool copyValuesFromBundleDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, int32_t& bundleType,
                                    std::string& key, PVDictionaryRef& value, bool& valid);

// A SUPL push message ("kSuplInitPayloadNotification"): "kSlotIdKey" and "kSuplKey" (the body's bytes).
bool isSuplInfoValid(uint32_t slot, const PVDataRef& body);
PVDictionaryRef createSuplPayloadDictionary(uint32_t slot, const PVDataRef& body); // null without a body
bool copySuplPayloadfromDictionary(const PVDictionaryRef& dictionary, uint32_t& slot,
                                   std::vector<uint8_t>& payload);

// A sent SMS ("kSmsSentNotification"): "kSlotIdKey", "kSmsSendSuccessKey", "kSmsMessageIdKey" (64-bit),
// "kSmsSendErrorKey" and "kSmsModemErrorKey".
bool isValidSubscriptionContext(uint32_t slot);
PVDictionaryRef createSmsSentDictionary(uint32_t slot, bool success, uint32_t messageID, int32_t sendError,
                                        int32_t modemError);
bool copyValuesFromSmsSentDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, bool& success,
                                     uint32_t& messageID, int32_t& sendError, int32_t& modemError);

// In-home-country state of a slot ("kInHomeCountryNotification"): slot 1 or 2.
bool isValidParamsInHomeCountryStatus(uint32_t slot);

// The registration as the device shows it ("kRegistrationDisplayStatusNotification"): "kSlotIdKey",
// "kRegistrationStatusKey" (one of the seven "kYVRegistrationStatus..." strings),
// "kRegistrationInHomeCountryKey", "kRegistrationIsForcedRegisteredHomeKey" and
// "kRegistrationChangedDueToSimRemovalKey". The reader stores each value as read and stops at the first
// missing one.
struct RegDisplayStatus {
    uint32_t slot = 0;
    std::string registrationStatus;
    bool inHomeCountry = false;
    bool forcedRegisteredHome = false;
    bool changedDueToSimRemoval = false;
};
bool isValidParamsDisplayStatus(uint32_t slot, const std::string& status);
PVDictionaryRef createRegistrationDisplayStatusDictionary(const RegDisplayStatus& status);
bool copyValuesFromRegistrationDisplayStatusDictionary(const PVDictionaryRef& dictionary,
                                                       RegDisplayStatus& status);

// A subscription context ("kSubscriptionChangeNotification", "kPrefDataSimChangedNotification"): the
// context under "kSubscriptionKey", a dictionary of "kSlotIdKey", "label", "phoneNumber",
// "userDataPreferred", "userDefaultVoice" and "simPresent". The phone number is never logged.
struct SubscriptionContext {
    uint32_t slot = 0;
    std::string label;
    std::string phoneNumber;
    bool userDataPreferred = false;
    bool userDefaultVoice = false;
    bool simPresent = false;
};
PVDictionaryRef createSubscriptionContextDictionary(const SubscriptionContext& context);
bool copyValuesFromSubscriptionContextDictionary(const PVDictionaryRef& dictionary,
                                                 SubscriptionContext& context);

// The dual-SIM capability ("kTwinnedCapabilityNotification"): "kTwinnedCapabilityKey", below 5.
bool isTwinnedCapabilityInfoValid(int32_t capability);
PVDictionaryRef createTwinnedCapabilityDictionary(int32_t capability);
bool copyValuesFromTwinnedCapabilityDictionary(const PVDictionaryRef& dictionary, int32_t& capability);

} // namespace QJTelvoxUtils
