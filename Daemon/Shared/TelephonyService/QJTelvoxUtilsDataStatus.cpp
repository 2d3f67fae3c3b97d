#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"

#include "Daemon/Shared/TelephonyService/QJTelvoxUtilsRead.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"

namespace {

using QJTelvoxUtilsRead::readBool;
using QJTelvoxUtilsRead::readNumber;

PVLogRef dataStatusLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

} // namespace

namespace QJTelvoxUtils {

PVDictionaryRef createDataStatusDictionary(const DataStatus& s) {
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", PVNumber::createSInt64(s.slot));
    d->setValue("kDataAttachedKey", PVBoolean::create(s.attached));
    d->setValue("kDataIndicatorKey", PVNumber::createSInt64(s.indicator));
    d->setValue("kDataIndicatorOverrideKey", PVNumber::createSInt64(s.indicatorOverride));
    d->setValue("kDataRoamAllowedKey", PVBoolean::create(s.roamAllowed));
    d->setValue("kDataRadioAccessTechnologyKey", PVNumber::createSInt64(s.radioTechnology));
    d->setValue("kDataPlanSignalingReductionOverrideKey",
                PVBoolean::create(s.dataPlanSignalingReductionOverride));
    d->setValue("kDataCellularDataPossibleKey", PVBoolean::create(s.cellularDataPossible));
    d->setValue("kDataActiveContextsKey", PVNumber::createSInt64(s.activeContexts));
    d->setValue("kDataTotalActiveContextsKey", PVNumber::createSInt64(s.totalActiveContexts));
    d->setValue("kDataInHomeCountryKey", PVBoolean::create(s.inHomeCountry));
    return d;
}

bool copyValuesFromDataStatusDictionary(const PVDictionaryRef& dictionary, DataStatus& status) {
    if (!dictionary)
        return false;
    const PVDictionary& d = *dictionary;
    uint32_t slot = 0, indicator = 0, indicatorOverride = 0, rat = 0;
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
    if (!readNumber(d, "kDataRadioAccessTechnologyKey", rat)) {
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
    status.slot = slot;
    status.indicator = indicator;
    status.indicatorOverride = indicatorOverride;
    status.radioTechnology = rat;
    return true;
}

} // namespace QJTelvoxUtils
