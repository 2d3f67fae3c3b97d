/*
 * Packs cell info, home-country state and refresh outcomes into platform dictionaries and unpacks
 * them again. Each builder has a matching reader that uses the same keys, so a key or value type
 * must change on both sides at once. Readers hand results back through reference arguments and,
 * after logging, answer false when a needed value is absent or of another type. Slots go out as
 * signed 32-bit numbers and come back through one shared range check.
 */
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Shared/TelephonyService/QJTelephonyServiceLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"

using namespace QJTelephonyService_Type;

namespace {

// A slot number is 1 or 2; anything else in a dictionary is refused.
bool readSlot(const PVDictionary& dictionary, uint32_t& slot) {
    // The lookup can give null, so the number is tested before it is asked for its value.
    // Negatives are refused before the cast, which would turn -1 into 4294967295. On failure slot
    // keeps its old value.
    auto number = dictionary.valueForKeyAs<PVNumber>(kSlotIdKey);
    int32_t value = 0;
    if (!number || !number->getSInt32(value) || value < 0 || value > 2)
        return false;
    slot = static_cast<uint32_t>(value);
    return true;
}

} // namespace

namespace QJTelvoxUtils {

bool isCellInfoValid(uint32_t slot) {
    if (slot == 1 || slot == 2)
        return true;
    QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeError, 0, "#yvqj,#yverror,cellInfo,invalidSlot,%d",
                  static_cast<int>(slot));
    return false;
}

// The flag tells the reader whether to look for the array at all, so it comes from the same null
// test that decides whether the array is stored. An array with zero elements still counts as
// present: it is stored and the flag is false.
PVDictionaryRef createCellInfoDictionary(uint32_t slot, const PVArrayRef& cells) {
    auto dictionary = PVMutableDictionary::create();
    dictionary->setValue(kSlotIdKey, PVNumber::createSInt32(static_cast<int32_t>(slot)));
    if (cells) // the platform has no null object: no cells, no entry
        dictionary->setValue(kCellRefreshNotification, cells);
    dictionary->setValue(kCellInfoValidKey, PVBoolean::create(cells == nullptr));
    QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeDefault, 2, "#yvqj,#ci,cellListSize,%lu",
                  cells ? static_cast<unsigned long>(cells->count()) : 0ul);
    return dictionary;
}

// The slot is written first, so it may be new even when the answer is false. If the flag announces
// an array and none is found, cells is left cleared and empty is false.
bool copyValuesFromCellInfoDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, QJCellVector& cells,
                                      bool& empty) {
    if (!dictionary || !readSlot(*dictionary, slot)) {
        QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get value sID from cell info dictionary");
        return false;
    }
    auto valid = dictionary->valueForKeyAs<PVBoolean>(kCellInfoValidKey);
    if (!valid) {
        QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get validity from cell info dictionary");
        return false;
    }
    empty = valid->value();
    cells.clear();
    if (empty)
        return true;
    auto array = dictionary->valueForKeyAs<PVArray>(kCellRefreshNotification);
    if (!array) {
        QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeError, 0,
                      "#yvqj,#yverror,couldn't get value from cell info array");
        return false;
    }
    QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeDefault, 2, "#yvqj,#ci,fetch,cellListSize,%lu",
                  static_cast<unsigned long>(array->count()));
    // The count logged above is the array's own; the answer is true whatever the conversion leaves
    // in cells.
    QJConvertCellMonitorArray(*array, cells, true);
    return true;
}

PVDictionaryRef createInHomeCountryStatusDictionary(uint32_t slot, bool inHomeCountry) {
    auto dictionary = PVMutableDictionary::create();
    dictionary->setValue(kSlotIdKey, PVNumber::createSInt32(static_cast<int32_t>(slot)));
    dictionary->setValue(kInHomeCountryKey, PVBoolean::create(inHomeCountry));
    return dictionary;
}

// The flag is looked up first but stored last: inHomeCountry changes only on success, while the
// slot may already be written when the flag turns out to be missing.
bool copyValuesFromInHomeCountryStatusDictionary(const PVDictionaryRef& dictionary,
                                                 InHomeCountryStatus& status) {
    auto value = dictionary ? dictionary->valueForKeyAs<PVBoolean>(kInHomeCountryKey) : nullptr;
    if (!dictionary || !readSlot(*dictionary, status.slot) || !value) {
        QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeError, 0,
                      "copyValuesFromInHomeCountryStatusDictionary, couldn't get dictionary values");
        return false;
    }
    status.inHomeCountry = value->value();
    return true;
}

PVDictionaryRef createCellMonitorRefreshResultDictionary(bool result) {
    auto dictionary = PVMutableDictionary::create();
    dictionary->setValue(kCellMonitorRefreshResultKey, PVBoolean::create(result));
    return dictionary;
}

bool copyValuesFromCellMonitorRefreshResultDictionary(const PVDictionaryRef& dictionary, bool& result) {
    // A null dictionary gives a null value, so the one test below covers both that and a missing
    // entry.
    auto value = dictionary ? dictionary->valueForKeyAs<PVBoolean>(kCellMonitorRefreshResultKey) : nullptr;
    if (!value) {
        QJ_COMMON_LOG(QJTelvoxUtilsLog(), kPVLogTypeError, 0,
                      "copyValuesFromCellMonitorRefreshResultDictionary, couldn't get dictionary values");
        return false;
    }
    result = value->value();
    return true;
}

} // namespace QJTelvoxUtils
