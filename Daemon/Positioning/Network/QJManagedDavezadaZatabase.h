#pragma once
// One location table that is written whether or not protected data can be read. It lives in the daemon's
// "cache" database of protection class B; while protected data is unavailable (or that file cannot be
// opened) it lives in an in-memory SQLite table instead, and a keep-alive transaction named
// "<table>-InMemoryDatabase" keeps the daemon from being ended while rows exist only there. When the owner
// reports that protected data became available, onDataAvailable copies every in-memory row into the file
// table in one transaction and makes the file table current; a failed copy keeps the in-memory table and
// can be repeated. It never goes back to memory. A clear of every row while in memory also empties the
// file table at that move: its rows cannot be reached before, and kept they would outlive the clear.
//
// The owner reaches the current table through database(); no reference to it outlives onDataAvailable.
// No lock of its own: used on the owner's silo (or under the owner's mutex).
//
// Instances: (QJCellDavezadaZatabase, Cell), (QJCdmaCellDavezadaZatabase, CdmaCell),
// (QJLteCellDavezadaZatabase, LteCell) for the network location provider's caches and
// (QJWifiDavezadaZatabase, WifiData) for the access points of the location server.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PVTransaction;
class QJIntersiloUniverse;
class QJDavezadaZatabase;

// The part that does not depend on the table type: the data-protection question, the two sets of
// properties, the keep-alive transaction and the log lines.
class QJManagedDavezadaZatabaseBase {
public:
    class IExternal {
    public:
        virtual ~IExternal() = default;
        // True while protected data cannot be read.
        virtual bool isDataProtectionEnabled() = 0;
    };
    // Asks the data-protection manager ("QJDataProtectionManager", syncgetDataAvailability) through the
    // universe's vendor: true when it reports availability 0. Without a vendor or the service (a process
    // that has none) data counts as available.
    class External : public IExternal {
    public:
        explicit External(std::shared_ptr<QJIntersiloUniverse> universe = nullptr)
            : fUniverse(std::move(universe)) {}
        bool isDataProtectionEnabled() override;

    private:
        std::shared_ptr<QJIntersiloUniverse> fUniverse;
    };
    // An answer from elsewhere (the owner's own view of the data-protection state).
    class FunctionExternal : public IExternal {
    public:
        explicit FunctionExternal(std::function<bool()> enabled) : fEnabled(std::move(enabled)) {}
        bool isDataProtectionEnabled() override { return fEnabled(); }

    private:
        std::function<bool()> fEnabled;
    };

    bool isInMemory() const { return fInMemory; }
    const std::string& tableName() const { return fTableName; }
    bool holdsInMemoryTransaction() const { return fInMemoryTransaction != nullptr; }
    const QJSqliteDatabase::SqliteProperties& persistedProperties() const { return fPersistedProperties; }

protected:
    QJManagedDavezadaZatabaseBase(std::string tableName, bool countTriggers,
                                  std::unique_ptr<IExternal> external, std::string fileName);
    ~QJManagedDavezadaZatabaseBase();
    QJManagedDavezadaZatabaseBase(const QJManagedDavezadaZatabaseBase&) = delete;
    QJManagedDavezadaZatabaseBase& operator=(const QJManagedDavezadaZatabaseBase&) = delete;

    QJSqliteDatabase::SqliteProperties inMemoryProperties() const;
    void beginInMemoryTransaction();
    void endInMemoryTransaction();

    // Chooses and opens the current table; make(properties) builds one, null when not valid.
    void open(const std::function<bool(const QJSqliteDatabase::SqliteProperties&)>& make);
    // The migration's frame: make() builds the file table; copy() walks the rows and returns how many it
    // visited (QJSqliteError escapes it); commit() makes the file table current.
    void migrate(const std::function<bool()>& make, const std::function<uint32_t()>& copy,
                 const std::function<void()>& commit, const std::function<void()>& discard);
    static void logMissingRow(const std::string& table, const char* type, int64_t rowId);
    static void logFailedSave(const std::string& table);
    static void assertValid(bool valid);

    bool fInMemory = false;
    bool fClearFileAtMigration = false;
    std::string fTableName;
    QJSqliteDatabase::SqliteProperties fPersistedProperties;
    std::unique_ptr<PVTransaction> fInMemoryTransaction;
    std::unique_ptr<IExternal> fExternal;
};

template <class Database, class DataType>
class QJManagedDavezadaZatabase : public QJManagedDavezadaZatabaseBase {
public:
    QJManagedDavezadaZatabase(const std::string& tableName, bool countTriggers)
        : QJManagedDavezadaZatabase(tableName, countTriggers, std::make_unique<External>(), std::string()) {}
    QJManagedDavezadaZatabase(const std::string& tableName, bool countTriggers, std::string fileName)
        : QJManagedDavezadaZatabase(tableName, countTriggers, std::make_unique<External>(),
                                    std::move(fileName)) {}
    QJManagedDavezadaZatabase(const std::string& tableName, bool countTriggers,
                              std::unique_ptr<IExternal> external, std::string fileName)
        : QJManagedDavezadaZatabaseBase(tableName, countTriggers, std::move(external), std::move(fileName)) {
        open([this](const QJSqliteDatabase::SqliteProperties& properties) {
            fDatabase = create(properties);
            return fDatabase != nullptr;
        });
    }
    ~QJManagedDavezadaZatabase() {
        endInMemoryTransaction();
        fDatabase.reset();
    }

    // The current table: in memory or in the file.
    Database& database() { return *fDatabase; }
    // Deletes every row of the current table and, while it is in memory, of the file table at the move.
    void clearAllLocations() {
        fDatabase->clearAllLocations();
        if (fInMemory)
            fClearFileAtMigration = true;
    }

    // A table of this name on properties, or null when it is not valid.
    std::unique_ptr<Database> create(const QJSqliteDatabase::SqliteProperties& properties) const {
        auto table = std::make_unique<Database>(fTableName, properties, -1);
        if (!table->isDatabaseValid())
            return nullptr;
        return table;
    }

    void onDataAvailable() {
        if (!fInMemory)
            return;
        std::unique_ptr<Database> persisted;
        migrate(
            [&] {
                if (!(persisted = create(fPersistedProperties)))
                    return false;
                if (fClearFileAtMigration)
                    persisted->clearAllLocations();
                return true;
            },
            [&] { return copyRows(*persisted); },
            [&] {
                // The in-memory connection is shared by every in-memory table of the process: the
                // rows that moved must not stay behind in it.
                fDatabase->clearAllLocations();
                fDatabase = std::move(persisted);
            },
            [&] { persisted.reset(); });
    }

private:
    uint32_t copyRows(Database& persisted) {
        uint32_t rows = 0;
        auto transaction = persisted.openTransaction();
        fDatabase->forEachLocation([&](QJDavezadaZatabase&, const QJDaemonLocation& location, int64_t rowId) {
            ++rows;
            DataType key{};
            if (!readKey(*fDatabase, rowId, key)) {
                logMissingRow(fTableName, typeid(DataType).name(), rowId);
                return;
            }
            if (!persisted.setLocation(key, location))
                logFailedSave(fTableName);
        });
        return rows;
    }
    // The key of a row: the Wi-Fi table reads it by row id, the cell tables by their getLocation.
    static bool readKey(Database& database, int64_t rowId, DataType& key) {
        if constexpr (requires { database.getByRowId(rowId, key); })
            return database.getByRowId(rowId, key);
        else
            return database.getLocation(rowId, key);
    }

    std::unique_ptr<Database> fDatabase;
};
