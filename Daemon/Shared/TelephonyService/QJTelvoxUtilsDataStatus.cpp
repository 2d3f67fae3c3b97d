/*
 * Turns a data-status record into a dictionary and back, one key per field. The builder stores
 * what it is given; the reader fetches the keys in a fixed order through shared typed helpers and
 * stops with a debug log at the first one that fails. Neither side checks the indicators or the
 * radio technology against their known values; isValidParamsDataStatus does that as a separate
 * step.
 */
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"

#include "Daemon/Shared/TelephonyService/QJTelvoxUtilsRead.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"

namespace {

using QJTelvoxUtilsRead::readBool;
using QJTelvoxUtilsRead::readNumber;

// The log is created on the first call and reused afterwards; C++ makes the initialization of a
// function-local static thread-safe.
PVLogRef dataStatusLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// The radio technology is signed (-1: none) and kept in the record's unsigned field as its bits.
bool readRadioTechnology(const PVDictionary& dictionary, uint32_t& out) {
    int64_t value = 0;
    // The range spans both readings of the 32 bits, so -1 and 4294967295 are each accepted and end
    // up as the same field value, 0xFFFFFFFF. Casting the field back to signed gives -1 again.
    if (!QJTelvoxUtilsRead::readInt64(dictionary, "kDataRadioAccessTechnologyKey", INT32_MIN, UINT32_MAX,
                                      value))
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

namespace QJTelvoxUtils {

PVDictionaryRef createDataStatusDictionary(const DataStatus& s) {
    auto d = PVMutableDictionary::create();
    // The slot, indicators and radio technology are 32-bit signed (the technology may be -1); the context
    // counts 64-bit.
    d->setValue("kSlotIdKey", PVNumber::createSInt32(static_cast<int32_t>(s.slot)));
    d->setValue("kDataAttachedKey", PVBoolean::create(s.attached));
    d->setValue("kDataIndicatorKey", PVNumber::createSInt32(static_cast<int32_t>(s.indicator)));
    d->setValue("kDataIndicatorOverrideKey",
                PVNumber::createSInt32(static_cast<int32_t>(s.indicatorOverride)));
    d->setValue("kDataRoamAllowedKey", PVBoolean::create(s.roamAllowed));
    // A field of 0xFFFFFFFF goes out as -1, which readRadioTechnology turns back into the same
    // bits.
    d->setValue("kDataRadioAccessTechnologyKey",
                PVNumber::createSInt32(static_cast<int32_t>(s.radioTechnology)));
    d->setValue("kDataPlanSignalingReductionOverrideKey",
                PVBoolean::create(s.dataPlanSignalingReductionOverride));
    d->setValue("kDataCellularDataPossibleKey", PVBoolean::create(s.cellularDataPossible));
    // Unsigned counts above 2147483647 stay positive in 64 bits, where a signed 32-bit number
    // would make them negative.
    d->setValue("kDataActiveContextsKey", PVNumber::createSInt64(s.activeContexts));
    d->setValue("kDataTotalActiveContextsKey", PVNumber::createSInt64(s.totalActiveContexts));
    d->setValue("kDataInHomeCountryKey", PVBoolean::create(s.inHomeCountry));
    return d;
}

bool copyValuesFromDataStatusDictionary(const PVDictionaryRef& dictionary, DataStatus& status) {
    if (!dictionary) {
        QJ_COMMON_LOG(dataStatusLog(), kPVLogTypeDebug, 2,
                      "#Warning,copyValuesFromDataStatusDictionary couldn't get value for slot id");
        return false;
    }
    const PVDictionary& d = *dictionary;
    // These four are held back until the end, while the other fields go straight into status, so a
    // failure halfway leaves it mixed. With no roaming value, for instance, attached is already
    // new while slot and indicator are still the caller's.
    uint32_t slot = 0, indicator = 0, indicatorOverride = 0, rat = 0;
    // Answers false itself, so a failing read can log and leave in one return statement.
    auto missing = [](const char* what) {
        QJ_COMMON_LOG(dataStatusLog(), kPVLogTypeDebug, 2,
                      "#Warning,copyValuesFromDataStatusDictionary, couldn't get value for %{public}s", what);
        return false;
    };
    if (!readNumber(d, "kSlotIdKey", slot)) {
        QJ_COMMON_LOG(dataStatusLog(), kPVLogTypeDebug, 2,
                      "#Warning,copyValuesFromDataStatusDictionary couldn't get value for slot id");
        return false;
    }
    if (!readBool(d, "kDataAttachedKey", status.attached))
        return missing("attached");
    if (!readNumber(d, "kDataIndicatorKey", indicator))
        return missing("indicator");
    if (!readNumber(d, "kDataIndicatorOverrideKey", indicatorOverride))
        return missing("indicatorOverride");
    if (!readBool(d, "kDataRoamAllowedKey", status.roamAllowed))
        return missing("roamAllowed");
    if (!readRadioTechnology(d, rat)) {
        QJ_COMMON_LOG(dataStatusLog(), kPVLogTypeDebug, 2,
                      "#Warning,copyValuesFromDataStatusDictionary couldn't get value for rat");
        return false;
    }
    if (!readBool(d, "kDataPlanSignalingReductionOverrideKey", status.dataPlanSignalingReductionOverride))
        return missing("dataPlanSignalingReductionOverride");
    if (!readBool(d, "kDataCellularDataPossibleKey", status.cellularDataPossible))
        return missing("cellularDataPossible");
    if (!readNumber(d, "kDataActiveContextsKey", status.activeContexts))
        return missing("activeContexts");
    if (!readNumber(d, "kDataTotalActiveContextsKey", status.totalActiveContexts))
        return missing("totalActiveContexts");
    if (!readBool(d, "kDataInHomeCountryKey", status.inHomeCountry))
        return missing("inHomeCountry");
    // Reached only after the last key was read, so these fields change together or not at all.
    status.slot = slot;
    status.indicator = indicator;
    status.indicatorOverride = indicatorOverride;
    status.radioTechnology = rat;
    return true;
}

} // namespace QJTelvoxUtils
