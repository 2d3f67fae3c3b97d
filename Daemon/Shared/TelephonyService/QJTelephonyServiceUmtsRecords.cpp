// The legacy radios' UMTS records of the cell monitor, read one index at a time.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceLog.h"

#include "Platform/Log/PVLog.h"

// Reads the UMTS records under the service's mutex, held from the clear to the return. The list is
// emptied first, so records of an earlier call never remain, even when the result is false. umts
// is tested before checkConnection(), so a call without it ends with no connection check and no
// log.
bool QJTelephonyService::getCells(std::vector<YVCellMonitorCellInfoType>& records, bool umts) {
    MutexLock lock(mutex());
    records.clear();
    if (!umts || !checkConnection())
        return false;
    uint32_t count = 0;
    // The count bounds the index loop, so it has to be had first. A count of 0 is no failure: the
    // loop is passed over and the result is true with an empty list.
    if (YVServerConnectionCellMonitorGetUmtsCellCount(fServerConnection, &count).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionCellMonitorGetUmtsCellCount failed");
        return false;
    }
    for (uint32_t index = 0; index < count; ++index) {
        bool valid = false;
        YVCellMonitorCellInfoType info;
        YVError e = YVServerConnectionCellMonitorGetUmtsCellInfo(fServerConnection, index, &valid, &info);
        // A record that fails or is marked not valid is left out and the rest are still read. With
        // a count of 3 and a failure at index 1, records holds the cells of indexes 0 and 2 and
        // the result is true, so a position in the list is not the framework's index.
        if (e.domain != 0 || !valid) {
            QJ_COMMON_LOG(
                QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                "_YVServerConnectionCellMonitorGetUmtsCellInfo %{public}d, count, %{public}d, failed, "
                "err, %{public}d, domain, %{public}d",
                static_cast<int>(index), static_cast<int>(count), e.error, e.domain);
            continue;
        }
        // Identities are private; the radio values are not.
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "CELL_CEN: getCells, isServingCellValid, %d, isAddCell, %d, index, %2u, %2u, mcc, "
                      "%{private}d, mnc, %{private}d, lac, %{private}d, ci, %{private}d, bsic, %d, freq, %d, "
                      "rxLev, %d, c1, %d, c2, %d, ta, %d, taTimestamp, %d, uarfcn, %d, psc, %d, rscp, %d, "
                      "ecn0, %d",
                      1, 1, index, count, info.MCC, info.MNC, info.LAC, info.CI, info.BSIC, info.ARFCN,
                      info.RxLev, info.C1, info.C2, info.TA, info.TATimestamp, info.UARFCN, info.PSC,
                      info.RSCP, info.EcN0);
        records.push_back(info);
    }
    return true;
}
