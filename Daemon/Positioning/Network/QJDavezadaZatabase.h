#pragma once
// A table of positions addressed by SQLite ROWID: the base of the cell location databases. It owns the
// database object and stores, reads and deletes the nine position columns that every location table
// has (Timestamp, Latitude, Longitude, HorizontalAccuracy, Altitude, VerticalAccuracy, Speed, Course,
// Confidence); the derived class names the table and adds the key columns. Deleting operations do
// nothing on a read-only database. Used on its owner's silo.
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
    const QJSqliteDatabase::SqliteProperties& properties() const { return fProperties; }

    // The row count kept in {table}Counts (row 1); 0 without that row (a table made without row counts).
    int getRowCount();
    static int getRowCount(QJSqliteDatabase& database, const std::string& table);

    bool getLocation(int64_t rowId, QJDaemonLocation& location);
    // Writes the position of an existing row; false when no row has that id.
    bool setLocation(int64_t rowId, const QJDaemonLocation& location);
    // True also when no row matched; false on a read-only database.
    bool clearLocation(int64_t rowId);
    // Deletes rows older than age and rows stamped more than 30 s in the future, then frees their pages.
    void clearLocationsOlderThan(double age);
    void clearAllLocations();
    static void clearLocations(QJSqliteDatabase& database,
                               const QJSqliteDatabase::SqliteProperties& properties,
                               const std::string& table);
    static void clearLocationsByAge(double age, QJSqliteDatabase& database,
                                    const QJSqliteDatabase::SqliteProperties& properties,
                                    const std::string& table);
    // Every row's position (reference frame WGS-84) and ROWID; SQLite failures raise QJSqliteError, and
    // what the block throws passes through.
    bool
    forEachLocation(const std::function<void(QJDavezadaZatabase&, const QJDaemonLocation&, int64_t)>& block);
    void beginTransaction();
    void endTransaction();
    QJSqliteTransaction openTransaction();

    // The nine position columns, for the derived tables' schemas.
    static const QJSqliteDatabase::ColumnInfo kPositionColumns[9];

protected:
    // The start-up clean-up: a table of more than 200000 rows is pruned by the age limit, unless the age
    // limit is 0 or less, the database is read-only or "ClearDatabaseTablesByAge" is false.
    void prepareStatements();

    QJSqliteDatabase::SqliteProperties fProperties;
    double fAgeLimit;
    std::unique_ptr<QJSqliteDatabase> fDb;

private:
    QJSqliteCachedStatement fUpdateStatement;
};
