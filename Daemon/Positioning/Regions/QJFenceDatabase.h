#pragma once
// The fence database of the region monitors: the table "Fences" (one row per fence of a client, keyed by
// bundle, name and on-behalf bundle), brought up to date when it is opened. Only its construction lives
// here until the region monitors exist; their callers make it with the default constructor.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include <memory>

class QJFenceDatabase {
public:
    // The "Fences" columns, ending with an entry without a name.
    static const QJSqliteDatabase::ColumnInfo kColumns[];
    // The daemon's "consolidated" database, without data protection.
    static QJSqliteDatabase::SqliteProperties defaultSqliteProperties();

    QJFenceDatabase();
    // Opens the database, adds the columns older tables lack (FenceForeignKey unless
    // withoutForeignKey) and creates the table when necessary; a database that cannot be opened is
    // logged and leaves the object without a connection.
    QJFenceDatabase(const QJSqliteDatabase::SqliteProperties& properties,
                    const QJSqliteDatabase::ColumnInfo* columns, bool withoutForeignKey);
    ~QJFenceDatabase();

    bool isOpen() const { return fDb && fDb->isOpen(); }
    QJSqliteDatabase* database() { return fDb.get(); }

private:
    void addColumnIfMissing(const QJSqliteDatabase::ColumnInfo* columns, const char* name);

    std::unique_ptr<QJSqliteDatabase> fDb;
};
