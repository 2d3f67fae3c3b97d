#pragma once
// Where the unified cell location provider looks cell positions up and asks for the unknown ones: the
// network location provider's caches and its server queries once that service is vended. Until then the
// provider is given QJCellDatabaseLocationSource, which reads the local cell location databases and
// queries nothing.
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderLogic.h"
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"

#include <memory>

class QJCellLocationSource {
public:
    virtual ~QJCellLocationSource() = default;
    virtual QJCellMatch::BestMatchLevel bestMatchLocation(const QJCell& cell, QJDaemonLocation& location) = 0;
    // True when an answer for these cells is on its way.
    virtual bool queryLocations(const QJCellVector& /*cells*/) { return false; }
};

// The local tables "CellLocationLocal", "ScdmaCellLocationLocal", "CdmaCellLocationLocal" and
// "LteCellLocationLocal" of one database: a row of the cell itself is an exact match, a row of its area
// (cell identity -1) a weak one.
class QJCellDatabaseLocationSource : public QJCellLocationSource {
public:
    explicit QJCellDatabaseLocationSource(const QJSqliteDatabase::SqliteProperties& properties);
    QJCellMatch::BestMatchLevel bestMatchLocation(const QJCell& cell, QJDaemonLocation& location) override;

    QJCellDavezadaZatabase& gsm() { return *fGsm; }
    QJCellDavezadaZatabase& scdma() { return *fScdma; }
    QJCdmaCellDavezadaZatabase& cdma() { return *fCdma; }
    QJLteCellDavezadaZatabase& lte() { return *fLte; }

private:
    std::unique_ptr<QJCellDavezadaZatabase> fGsm, fScdma;
    std::unique_ptr<QJCdmaCellDavezadaZatabase> fCdma;
    std::unique_ptr<QJLteCellDavezadaZatabase> fLte;
};
