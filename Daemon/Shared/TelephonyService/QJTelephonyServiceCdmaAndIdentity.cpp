// The telephony service's CDMA records of the cell monitor, the subscriber's phone number and the
// provider name of the carrier bundle.
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephonyConstants.h"

using namespace QJTelephonyService_Type;

namespace {

PVLogRef serviceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Telephony", "Service");
    return log;
}

// The kind of number the server copies for the line's own phone number.
constexpr int32_t kPhoneNumberOfLine = 10;

} // namespace

bool QJTelephonyService::getCellsCdma(std::vector<CdmaCell>& out) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    out.clear();
    bool valid = false;
    PVArrayRef cells;
    YVError e = YVServerConnectionCellMonitorCopyCellInfo(fServerConnection, &valid, &cells);
    if (e.domain != 0 || !valid || !cells) {
        PVLOG_DEFAULT(serviceLog(),
                      "#Warning _YVServerConnectionCellMonitorCopyCellInfo failed err(%d,%d) cellsArray(%p) "
                      "valid(%d)",
                      e.domain, e.error, static_cast<const void*>(cells.get()), valid);
        return false;
    }
    PVLOG_DEFAULT(serviceLog(), "processing %d dictionaries", static_cast<int>(cells->count()));
    DerivedMccVector mccs;
    int index = 0;
    for (const PVTypeRef& entry : *cells) {
        auto dict = PVCast<PVDictionary>(entry);
        if (!dict) {
            PVLOG_DEFAULT(serviceLog(), "PVArray doesn't point to a dictionary %{public}d", index++);
            continue;
        }
        ++index;
        if (QJDerivedMccFromMonitorDict(*dict, mccs))
            continue;
        CdmaCell cell;
        if (QJCellMonitorReaders::cdmaCellFromCellMonitorDict(*dict, cell)) {
            out.push_back(cell);
            PVLOG_DEFAULT(serviceLog(), "add rat (%d) cell (%{private}s)", cell.rat, cell.toString().c_str());
        }
    }
    for (CdmaCell& cell : out) {
        if (cell.rat != kRatCDMA1x)
            continue;
        cell.derivedMcc = mccs;
        PVLOG_DEFAULT(serviceLog(), "store %lu mccs (%{private}d,%{private}d)",
                      static_cast<unsigned long>(mccs.size()), mccs.size() > 0 ? mccs[0] : -1,
                      mccs.size() > 1 ? mccs[1] : -1);
    }
    return true;
}

bool QJTelephonyService::getServingCdmaCell(CdmaCell& cell) {
    PVLOG_DEFAULT(serviceLog(), "calling getCellsCdma");
    std::vector<CdmaCell> cells;
    getCellsCdma(cells);
    cell = CdmaCell{};
    bool ok = false;
    if (cells.empty()) {
        PVLOG_DEFAULT(serviceLog(), "#Warning return empty cell");
    } else {
        for (const CdmaCell& candidate : cells)
            if (candidate.rat == kRatCDMA1x) {
                cell = candidate;
                ok = true;
                break;
            }
    }
    PVLOG_DEFAULT(serviceLog(), "return cdmacell isOK(%d) sid(%{private}d)", ok, cell.SID);
    return ok;
}

bool QJTelephonyService::getPhoneNumber(std::string& number) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    PVStringRef text, unused;
    if (YVServerConnectionCopyPhoneNumber(fServerConnection, kPhoneNumberOfLine, &text, &unused, 0, 0)
            .domain != 0) {
        PVLOG_FAULT(serviceLog(), "_YVServerConnectionCopyPhoneNumber failed");
        return false;
    }
    if (!text)
        return false;
    number = text->str();
    return true;
}

bool QJTelephonyService::getServingProviderFromCarrierBundle(std::string& name) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    PVStringRef text;
    if (YVServerConnectionCopyProviderNameUsingCarrierBundle(fServerConnection, &text).domain != 0) {
        PVLOG_FAULT(serviceLog(), "_YVServerConnectionCopyProviderNameUsingCarrierBundle failed");
        return false;
    }
    if (!text)
        return false;
    name = text->str();
    return true;
}
