/*
 * Opens four tables of one database, one per radio technology, and looks a cell up in the table of
 * its own technology, first by its full identity and then by its area.
 */
#include "Daemon/Positioning/Cell/QJCellLocationSource.h"

QJCellDatabaseLocationSource::QJCellDatabaseLocationSource(
    const QJSqliteDatabase::SqliteProperties& properties)
    : fGsm(std::make_unique<QJCellDavezadaZatabase>("CellLocationLocal", properties, -1)),
      fScdma(std::make_unique<QJCellDavezadaZatabase>("ScdmaCellLocationLocal", properties, -1)),
      fCdma(std::make_unique<QJCdmaCellDavezadaZatabase>("CdmaCellLocationLocal", properties, -1)),
      fLte(std::make_unique<QJLteCellDavezadaZatabase>("LteCellLocationLocal", properties, -1)) {}

QJCellMatch::BestMatchLevel QJCellDatabaseLocationSource::bestMatchLocation(const QJCell& cell,
                                                                            QJDaemonLocation& location) {
    // Tries the record as it is, then again with its identity set to -1. identity refers into
    // record, so the assignment changes the key of the second lookup; record is a local copy, and
    // the caller's cell keeps its identity.
    auto match = [&](auto& table, auto& record, int32_t& identity) {
        if (table.getCellLocation(record, location))
            return QJCellMatch::kExact;
        identity = -1;
        return table.getCellLocation(record, location) ? QJCellMatch::kWeak : QJCellMatch::kNone;
    };
    if (cell.isGsm()) {
        auto record = cell.gsmCell();
        return match(*fGsm, record, record.CI);
    }
    if (cell.isScdma()) {
        QJTelephonyService_Type::Cell record = cell.scdmaCell();
        return match(*fScdma, record, record.CI);
    }
    if (cell.isLte()) {
        auto record = cell.lteCell();
        return match(*fLte, record, record.CI);
    }
    if (cell.isCdma()) {
        auto record = cell.cdmaCell();
        record.applyDerivedMcc();
        return match(*fCdma, record, record.BSID);
    }
    return QJCellMatch::kNone;
}
