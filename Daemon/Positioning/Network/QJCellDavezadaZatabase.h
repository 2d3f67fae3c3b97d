#pragma once
// The positions of radio cells, one table per object: GSM/UMTS (and TD-SCDMA, same columns), CDMA and
// LTE. Each adds its technology's key columns to the position columns of QJDavezadaZatabase, looks a
// cell up by its key, stores a cell (an insert or replace of the key, then the position into that row)
// and reads a row's key back. A found position has integrity 50 and type Cell, or LAC for a row of an
// unknown cell identity (-1). Owned by the network location provider and used on its silo.
#include "Daemon/Positioning/Network/QJDavezadaZatabase.h"
#include "Daemon/Positioning/Utilities/QJCell.h"

#include <string>

class QJCellDavezadaZatabase : public QJDavezadaZatabase {
public:
    QJCellDavezadaZatabase(const std::string& tableName, const QJSqliteDatabase::SqliteProperties& properties,
                           double maxAge);
    std::string getTableName() const override { return fTableName; }

    bool getLocation(const QJTelephonyService_Type::Cell& cell, int64_t& rowId);
    bool setLocation(const QJTelephonyService_Type::Cell& cell, const QJDaemonLocation& location);
    bool getLocation(int64_t rowId, QJTelephonyService_Type::Cell& cell);
    // The six key columns, in schema order, joined by ", " (the select of getLocation by row id).
    static std::string getKeyColumnList();
    bool getCellLocation(const QJTelephonyService_Type::Cell& cell, QJDaemonLocation& location);
    bool clearCellLocation(const QJTelephonyService_Type::Cell& cell);
    using QJDavezadaZatabase::getLocation;
    using QJDavezadaZatabase::setLocation;

private:
    std::string fTableName;
    QJSqliteCachedStatement fInsertStatement;
};

class QJCdmaCellDavezadaZatabase : public QJDavezadaZatabase {
public:
    QJCdmaCellDavezadaZatabase(const std::string& tableName,
                               const QJSqliteDatabase::SqliteProperties& properties, double maxAge);
    ~QJCdmaCellDavezadaZatabase() override;
    std::string getTableName() const override { return fTableName; }

    bool getLocation(const QJTelephonyService_Type::CdmaCell& cell, int64_t& rowId);
    bool setLocation(const QJTelephonyService_Type::CdmaCell& cell, const QJDaemonLocation& location);
    bool getLocation(int64_t rowId, QJTelephonyService_Type::CdmaCell& cell);
    bool getCellLocation(const QJTelephonyService_Type::CdmaCell& cell, QJDaemonLocation& location);
    bool clearCellLocation(const QJTelephonyService_Type::CdmaCell& cell);
    using QJDavezadaZatabase::getLocation;
    using QJDavezadaZatabase::setLocation;

private:
    std::string fTableName;
    QJSqliteCachedStatement fInsertStatement;
};

class QJLteCellDavezadaZatabase : public QJDavezadaZatabase {
public:
    QJLteCellDavezadaZatabase(const std::string& tableName,
                              const QJSqliteDatabase::SqliteProperties& properties, double maxAge);
    std::string getTableName() const override { return fTableName; }

    bool getLocation(const QJTelephonyService_Type::LteCell& cell, int64_t& rowId);
    bool setLocation(const QJTelephonyService_Type::LteCell& cell, const QJDaemonLocation& location);
    bool getLocation(int64_t rowId, QJTelephonyService_Type::LteCell& cell);
    bool getCellLocation(const QJTelephonyService_Type::LteCell& cell, QJDaemonLocation& location);
    bool clearCellLocation(const QJTelephonyService_Type::LteCell& cell);
    using QJDavezadaZatabase::getLocation;
    using QJDavezadaZatabase::setLocation;

private:
    std::string fTableName;
    QJSqliteCachedStatement fInsertStatement;
};
