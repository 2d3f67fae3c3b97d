#pragma once
// The secure credential store: generic-password items, each one file under
// "<root>/var/mobile/Library/Credentials/items/" (directory 0700, files 0600, written atomically). An
// item's value is sealed with AES-256-GCM under a key kept in "<root>/var/mobile/Library/Credentials/
// credentials.key" (0400, outside the items' directory, made on first use); its attributes sit in the
// clear in front of the sealed value and are authenticated with it, so that an item can be found without
// its value being readable. An item is read, changed or added only while its accessibility class is
// available in the key bag (after first unlock, while unlocked, or always); otherwise the answer is
// errPVSecInteractionNotAllowed, which tells the caller that the item exists but cannot be read now.
//
// Queries and attributes are property-list dictionaries with the keys below, in the manner of the
// platform's keychain. Values never reach a log line. Any thread; the store serializes its callers.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>

using PVSecStatus = int32_t;
enum : PVSecStatus {
    errPVSecSuccess = 0,
    errPVSecIO = -36,
    errPVSecParam = -50,
    errPVSecAllocate = -108,
    errPVSecDuplicateItem = -25299,
    errPVSecItemNotFound = -25300,
    errPVSecInteractionNotAllowed = -25308,
    errPVSecDecode = -26275,
};

// Item class.
constexpr const char* kPVSecClass = "class";
constexpr const char* kPVSecClassGenericPassword = "genp";
// Attributes. Service, account and generic together identify an item (any of them may be absent).
constexpr const char* kPVSecAttrService = "svce";
constexpr const char* kPVSecAttrAccount = "acct";
constexpr const char* kPVSecAttrGeneric = "gena";
constexpr const char* kPVSecAttrLabel = "labl";
constexpr const char* kPVSecAttrDescription = "desc";
constexpr const char* kPVSecAttrIsInvisible = "invi";
constexpr const char* kPVSecAttrAccessible = "pdmn";
constexpr const char* kPVSecAttrCreationDate = "cdat";
constexpr const char* kPVSecAttrModificationDate = "mdat";
// Accessibility (kPVSecAttrAccessible); without one an item is readable while the device is unlocked.
constexpr const char* kPVSecAttrAccessibleWhenUnlocked = "ak";
constexpr const char* kPVSecAttrAccessibleAfterFirstUnlock = "ck";
constexpr const char* kPVSecAttrAccessibleAlways = "dk";
constexpr const char* kPVSecAttrAccessibleWhenUnlockedThisDeviceOnly = "aku";
constexpr const char* kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = "cku";
constexpr const char* kPVSecAttrAccessibleAlwaysThisDeviceOnly = "dku";
// The value (data).
constexpr const char* kPVSecValueData = "v_Data";
// Search controls.
constexpr const char* kPVSecMatchLimit = "m_Limit";
constexpr const char* kPVSecMatchLimitOne = "m_LimitOne";
constexpr const char* kPVSecMatchLimitAll = "m_LimitAll";
constexpr const char* kPVSecReturnAttributes = "r_Attributes";
constexpr const char* kPVSecReturnData = "r_Data";

// Adds the item described by attributes (with its value under kPVSecValueData). result, when given,
// receives the item as kPVSecItemCopyMatching would return its attributes.
PVSecStatus PVSecItemAdd(const PVDictionaryRef& attributes, PVTypeRef* result = nullptr);
// Finds items whose attributes equal every attribute of the query. What result receives: nothing, the
// value (data), the attributes (dictionary), or both (the attributes with the value); one item, or an
// array of them with kPVSecMatchLimitAll.
PVSecStatus PVSecItemCopyMatching(const PVDictionaryRef& query, PVTypeRef* result);
// Changes every matching item: the attributes of attributesToUpdate (and its value, if it has one).
PVSecStatus PVSecItemUpdate(const PVDictionaryRef& query, const PVDictionaryRef& attributesToUpdate);
// Removes every matching item (whatever the lock state: nothing is read).
PVSecStatus PVSecItemDelete(const PVDictionaryRef& query);

// The directory of the items and the key file of the current root.
std::string PVSecItemDirectory();
std::string PVSecItemKeyPath();
