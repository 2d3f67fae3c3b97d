#pragma once
// Builders and readers of the dictionaries the telephony client publishes. A dictionary that reaches a
// reader crossed the telephony layer: a missing or mistyped value is logged and answers false; the cells
// are read by the cell records' readers, which refuse out-of-range identities and coordinates.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Core/PVType.h"

#include <cstdint>

namespace QJTelvoxUtils {

// The cell-info dictionary of a slot: "kSlotIdKey", the cell-monitor array under
// "kCellRefreshNotification" (or the null object) and "kCellInfoValidKey", true when there is no array.
PVDictionaryRef createCellInfoDictionary(uint32_t slot, const PVArrayRef& cells);
bool isCellInfoValid(uint32_t slot);
bool copyValuesFromCellInfoDictionary(const PVDictionaryRef& dictionary, uint32_t& slot, QJCellVector& cells,
                                      bool& empty);

PVDictionaryRef createInHomeCountryStatusDictionary(uint32_t slot, bool inHomeCountry);
bool copyValuesFromInHomeCountryStatusDictionary(const PVDictionaryRef& dictionary, uint32_t& slot,
                                                 bool& inHomeCountry);

PVDictionaryRef createCellMonitorRefreshResultDictionary(uint32_t slot, bool result);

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

} // namespace QJTelvoxUtils
