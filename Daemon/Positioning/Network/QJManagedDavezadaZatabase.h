#pragma once
// QJManagedDavezadaZatabase<Database, DataType>: one location table that lives in the encrypted cache
// file (protection class B, "cache_encryptedB.db") when protected data can be read, and otherwise in an
// in-memory database while a keep-alive transaction ("<table>-InMemoryDatabase") keeps the process from
// being ended with rows that exist only in memory. When protected data becomes available the owner calls
// onDataAvailable: every row moves into the file in one exclusive transaction, the file becomes current
// and the transaction ends. Owners reach the current table through current(); no reference to it may
// outlive a call of onDataAvailable. No lock of its own: used on its owner's silo.
//
// Database is a table of QJDavezadaZatabase constructed as Database(table, properties, ageLimit) that
// reads a row's key with getLocation(rowId, DataType&) and stores one with setLocation(key, location).
#include "Daemon/Positioning/Network/QJDavezadaZatabase.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Process/PVTransaction.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

class QJServiceVendor;

// Whether protected data is unavailable now: the managed database's only question to the outside.
class QJManagedDavezadaZatabaseExternal {
public:
    virtual ~QJManagedDavezadaZatabaseExternal() = default;
    virtual bool isDataProtectionEnabled() = 0;
};

// Asks the data-protection manager ("QJDataProtectionManager") synchronously; without the service the
// data counts as available.
std::unique_ptr<QJManagedDavezadaZatabaseExternal>
QJManagedDavezadaZatabaseMakeExternal(const std::shared_ptr<QJServiceVendor>& vendor);

PVLogRef QJManagedDavezadaZatabaseLog();

template <class Database, class DataType> class QJManagedDavezadaZatabase {
public:
    using IExternal = QJManagedDavezadaZatabaseExternal;

    // propertiesName: the file's path when not empty (tests), else the cache file's path rule.
    QJManagedDavezadaZatabase(std::string tableName, bool maintainRowCounts,
                              std::unique_ptr<IExternal> external, const std::string& propertiesName = {})
        : fTableName(std::move(tableName)), fExternal(std::move(external)) {
        fPersisted.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
        fPersisted.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
        fPersisted.readOnly = false;
        fPersisted.maintainRowCounts = maintainRowCounts;
        fPersisted.path = propertiesName;
        PVLOG_DEFAULT(QJManagedDavezadaZatabaseLog(),
                      "Creating managed location database %{public}s (count triggers %d, use cache %d)",
                      fTableName.c_str(), maintainRowCounts ? 1 : 0, 1);
        if (fExternal->isDataProtectionEnabled()) {
            PVLOG_DEFAULT(QJManagedDavezadaZatabaseLog(),
                          "Data protection is enabled, creating in-memory database for table %{public}s",
                          fTableName.c_str());
            createInMemoryDatabase();
        } else {
            fDatabase = createDatabase(fPersisted);
            if (!fDatabase) {
                PVLOG_DEFAULT(QJManagedDavezadaZatabaseLog(),
                              "Persistent database failed to create despite data protection not enabled. "
                              "Falling back to in-memory database");
                createInMemoryDatabase();
                requireValid(101);
            }
        }
        requireValid(106);
    }

    ~QJManagedDavezadaZatabase() {
        fInMemoryTransaction.reset();
        fExternal.reset();
        fDatabase.reset();
    }

    QJManagedDavezadaZatabase(const QJManagedDavezadaZatabase&) = delete;
    QJManagedDavezadaZatabase& operator=(const QJManagedDavezadaZatabase&) = delete;

    Database& current() { return *fDatabase; }
    bool isInMemory() const { return fInMemory; }
    const std::string& tableName() const { return fTableName; }

    void onDataAvailable() {
        if (!fInMemory)
            return;
        std::unique_ptr<Database> persisted = createDatabase(fPersisted);
        if (!persisted)
            return; // still not openable: the next call tries again
        unsigned migrated = 0;
        try {
            QJSqliteTransaction transaction = persisted->openTransaction();
            fDatabase->forEachLocation([&](QJDavezadaZatabase&, const QJDaemonLocation& location,
                                           int64_t rowId) {
                ++migrated;
                DataType key{};
                if (!fDatabase->getLocation(rowId, key)) {
                    PVLOG_DEFAULT(QJManagedDavezadaZatabaseLog(),
                                  "Failed to find entry from in-memory database, table, %{public}s, type "
                                  "%{public}s, rowid, %{public}lld",
                                  fTableName.c_str(), typeid(DataType).name(), static_cast<long long>(rowId));
                    return;
                }
                if (!persisted->setLocation(key, location))
                    PVLOG_DEFAULT(QJManagedDavezadaZatabaseLog(),
                                  "Failed to save entry to persisted database, table %{public}s",
                                  fTableName.c_str());
            });
        } catch (const QJSqliteError&) {
            PVLOG_DEFAULT(QJManagedDavezadaZatabaseLog(),
                          "Failed to migrate in-memory database to persisted.");
            return;
        }
        PVLOG_DEFAULT(
            QJManagedDavezadaZatabaseLog(),
            "Successfully migrated %u rows from in-memory database to persisted for table %{public}s",
            migrated, fTableName.c_str());
        fDatabase = std::move(persisted);
        fInMemory = false;
        fInMemoryTransaction.reset();
    }

private:
    std::unique_ptr<Database> createDatabase(const QJSqliteDatabase::SqliteProperties& properties) {
        auto database = std::make_unique<Database>(fTableName, properties, -1);
        if (!database->isDatabaseValid())
            return nullptr;
        return database;
    }

    void createInMemoryDatabase() {
        QJSqliteDatabase::SqliteProperties memory;
        memory.maintainRowCounts = fPersisted.maintainRowCounts;
        fDatabase = createDatabase(memory);
        if (!fDatabase)
            return;
        fInMemory = true;
        if (fInMemoryTransaction)
            PVAssertFail(__FILE__, 252, "beginInMemoryTransaction", "fInMemoryTransaction == nullptr", "");
        fInMemoryTransaction = std::make_unique<PVTransaction>(fTableName + "-InMemoryDatabase");
    }

    void requireValid(int line) const {
        if (!fDatabase || !fDatabase->isDatabaseValid())
            PVAssertFail(__FILE__, line, "QJManagedDavezadaZatabase",
                         "fDatabase && fDatabase->isDatabaseValid()", "");
    }

    bool fInMemory = false;
    std::string fTableName;
    std::unique_ptr<Database> fDatabase;
    QJSqliteDatabase::SqliteProperties fPersisted;
    std::unique_ptr<PVTransaction> fInMemoryTransaction;
    std::unique_ptr<IExternal> fExternal;
};

// The network location provider's cell tables: "CellLocation", "CellLocationLocal", "ScdmaCellLocation",
// "ScdmaCellLocationLocal" (GSM/UMTS and TD-SCDMA), "CdmaCellLocation", "CdmaCellLocationLocal",
// "LteCellLocation", "LteCellLocationLocal".
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"
using QJManagedCellDavezadaZatabase =
    QJManagedDavezadaZatabase<QJCellDavezadaZatabase, QJTelephonyService_Type::Cell>;
using QJManagedCdmaCellDavezadaZatabase =
    QJManagedDavezadaZatabase<QJCdmaCellDavezadaZatabase, QJTelephonyService_Type::CdmaCell>;
using QJManagedLteCellDavezadaZatabase =
    QJManagedDavezadaZatabase<QJLteCellDavezadaZatabase, QJTelephonyService_Type::LteCell>;
