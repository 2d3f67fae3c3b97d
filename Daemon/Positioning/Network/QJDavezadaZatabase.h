#pragma once
// A table of positions addressed by SQLite ROWID: the base of the cell location databases. It owns the
// database object and stores, reads and deletes the nine position columns that every location table
// has (Timestamp, Latitude, Longitude, HorizontalAccuracy, Altitude, VerticalAccuracy, Speed, Course,
// Confidence); the derived class names the table and adds the key columns. Used on its owner's silo.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QJDavezadaZatabase {
public:
    QJDavezadaZatabase(const QJSqliteDatabase::SqliteProperties& properties, double ageLimit);
    virtual ~QJDavezadaZatabase();
    QJDavezadaZatabase(const QJDavezadaZatabase&) = delete;
    QJDavezadaZatabase& operator=(const QJDavezadaZatabase&) = delete;

    virtual std::string getTableName() const = 0;

    bool isDatabaseValid() const { return fDb && fDb->isOpen(); }
    QJSqliteDatabase& database() { return *fDb; }

    bool getLocation(int64_t rowId, QJDaemonLocation& location);
    bool setLocation(int64_t rowId, const QJDaemonLocation& location);
    bool clearLocation(int64_t rowId);
    void clearLocationsOlderThan(double age);
    void clearAllLocations();
    // Every row's position and ROWID; SQLite failures raise QJSqliteError.
    void
    forEachLocation(const std::function<void(QJDavezadaZatabase&, const QJDaemonLocation&, int64_t)>& block);
    QJSqliteTransaction openTransaction();

    // The nine position columns, for the derived tables' schemas.
    static const QJSqliteDatabase::ColumnInfo kPositionColumns[9];

protected:
    // Prunes a table of more than 200000 rows by the age limit (never with a limit of 0 or less).
    void prepareStatements();

    std::unique_ptr<QJSqliteDatabase> fDb;
    double fAgeLimit;

private:
    QJSqliteCachedStatement fUpdateStatement;
};
