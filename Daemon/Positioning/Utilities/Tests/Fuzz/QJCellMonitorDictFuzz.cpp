// Cell-monitor entries as the telephony layer hands them over, written as JSON: every reader takes the
// value apart without crashing, and a cell it calls valid has its identity within range.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cmath>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = PVJSONCreateWithText(std::string_view(reinterpret_cast<const char*>(data), size));
    auto dict = PVCast<PVDictionary>(value);
    if (!dict)
        return 0;
    QJCell cell(*dict);
    (void)cell.toString();
    (void)cell.toShortString();
    (void)cell.getSecKey();
    (void)cell.createCellMonitorDictionary();
    if (cell.isValid()) {
        if (cell.isGsm() && (cell.gsmCell().MCC > 999 || cell.gsmCell().CI > 0xFFFFFFF))
            pvfuzz::broken("a valid GSM cell out of range");
        if (cell.isLte() && std::fabs(cell.lteCell().sectorLatitude) > 90.0)
            pvfuzz::broken("a valid LTE cell off the globe");
    }
    QJTelephonyService_Type::CdmaCell cdma;
    (void)QJCellMonitorReaders::cdmaCellFromCellMonitorDict(*dict, cdma);
    QJTelephonyService_Type::LteCell lte;
    (void)QJCellMonitorReaders::lteCellFromCellMonitorDict(*dict, lte);
    return 0;
}
