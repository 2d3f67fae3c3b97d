// The telephony service's CDMA records of the cell monitor and the subscriber's phone number.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceLog.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephonyConstants.h"

using namespace QJTelephonyService_Type;

namespace {

// The kind of number the server copies for the line's own phone number.
constexpr int32_t kPhoneNumberOfLine = 10;

} // namespace

// Reads the cell monitor's records in two passes: the first collects cells and derived MCCs, the
// second attaches the MCCs to the CDMA 1x cells. out is cleared before the first check, so a
// failure leaves it empty; true with an empty out means that no record was readable as a CDMA
// cell.
bool QJTelephonyService::getCellsCdma(std::vector<CdmaCell>& out) {
    MutexLock lock(mutex());
    out.clear();
    // Checked under the lock and before fServerConnection is used, so the connection tested is the
    // one the copy call gets.
    if (!checkConnection())
        return false;
    bool valid = false;
    PVArrayRef cells;
    YVError e = YVServerConnectionCellMonitorCopyCellInfo(fServerConnection, &valid, &cells);
    // A zero error domain is not enough: the server must also report the data valid and hand over
    // an array, which the loop dereferences.
    if (e.domain != 0 || !valid || !cells) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "#Warning _YVServerConnectionCellMonitorCopyCellInfo failed err(%d,%d) cellsArray(%p) "
                      "valid(%d)",
                      e.domain, e.error, static_cast<const void*>(cells.get()), valid);
        return false;
    }
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "processing %d dictionaries",
                  static_cast<int>(cells->count()));
    DerivedMccVector mccs;
    int index = 0;
    for (const PVTypeRef& entry : *cells) {
        auto dict = PVCast<PVDictionary>(entry);
        if (!dict) {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                          "PVArray doesn't point to a dictionary %{public}d", index++);
            continue;
        }
        ++index;
        // True means that the entry was taken as an MCC record, so it is not tried as a cell as
        // well.
        if (QJDerivedMccFromMonitorDict(*dict, mccs))
            continue;
        CdmaCell cell;
        if (QJCellMonitorReaders::cdmaCellFromCellMonitorDict(*dict, cell)) {
            out.push_back(cell);
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "add rat (%d) cell (%{private}s)",
                          cell.rat, cell.toString().c_str());
        }
    }
    // Runs after the whole array has been read because an MCC record may follow the cell it
    // applies to. Each 1x cell gets the full list; cells of other technologies are left as they
    // were read.
    for (CdmaCell& cell : out) {
        if (cell.rat != kRatCDMA1x)
            continue;
        cell.derivedMcc = mccs;
        // The size tests avoid indexing past a short list: with the single MCC 310 the line shows
        // 1 and (310,-1).
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "store %lu mccs (%{private}d,%{private}d)", static_cast<unsigned long>(mccs.size()),
                      mccs.size() > 0 ? mccs[0] : -1, mccs.size() > 1 ? mccs[1] : -1);
    }
    return true;
}

bool QJTelephonyService::getServingCdmaCell(CdmaCell& cell) {
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "calling getCellsCdma");
    std::vector<CdmaCell> cells;
    // The return value can be ignored because a failure leaves cells empty, which is handled
    // below. getCellsCdma takes the mutex itself, so it is not taken here.
    getCellsCdma(cells);
    // Reset first, so a caller's old record does not survive when no 1x cell is found.
    cell = CdmaCell{};
    bool ok = false;
    if (cells.empty()) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "#Warning return empty cell");
    } else {
        // The first CDMA 1x cell in the server's order wins. A list holding only other
        // technologies gives false and the default cell.
        for (const CdmaCell& candidate : cells)
            if (candidate.rat == kRatCDMA1x) {
                cell = candidate;
                ok = true;
                break;
            }
    }
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "return cdmacell isOK(%d) sid(%{private}d)",
                  ok, cell.SID);
    return ok;
}

// number is written only on success; on failure it keeps the caller's text, which stringResult
// then clears.
bool QJTelephonyService::getPhoneNumber(std::string& number) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    PVStringRef text, unused;
    if (YVServerConnectionCopyPhoneNumber(fServerConnection, kPhoneNumberOfLine, &text, &unused, 0, 0)
            .domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionCopyPhoneNumber failed");
        return false;
    }
    // The call can succeed without giving a number; that counts as a failure too, and text must
    // not be dereferenced then.
    if (!text)
        return false;
    number = text->str();
    return true;
}
