#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
PVLogRef managedLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Database");
    return log;
}
} // namespace

bool QJManagedDavezadaZatabaseBase::External::isDataProtectionEnabled() {
    if (!fUniverse || fUniverse->isIsolated())
        return false;
    auto manager =
        fUniverse->vendor()->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
    return manager && manager->syncgetDataAvailability() == 0;
}

QJManagedDavezadaZatabaseBase::QJManagedDavezadaZatabaseBase(std::string tableName, bool countTriggers,
                                                             std::unique_ptr<IExternal> external,
                                                             std::string fileName)
    : fTableName(std::move(tableName)), fExternal(std::move(external)) {
    fPersistedProperties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
    fPersistedProperties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    fPersistedProperties.readOnly = false;
    fPersistedProperties.maintainRowCounts = countTriggers;
    fPersistedProperties.path = std::move(fileName);
}

QJManagedDavezadaZatabaseBase::~QJManagedDavezadaZatabaseBase() = default;

QJSqliteDatabase::SqliteProperties QJManagedDavezadaZatabaseBase::inMemoryProperties() const {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceNone;
    properties.readOnly = false;
    properties.maintainRowCounts = fPersistedProperties.maintainRowCounts;
    return properties;
}

void QJManagedDavezadaZatabaseBase::beginInMemoryTransaction() {
    PV_ASSERT_MSG(fInMemoryTransaction == nullptr, "fInMemoryTransaction == nullptr");
    fInMemoryTransaction =
        std::make_unique<PVTransaction>(fTableName + "-InMemoryDatabase", PVTransactionKind::kUnsavedData);
}

void QJManagedDavezadaZatabaseBase::endInMemoryTransaction() {
    fInMemoryTransaction.reset();
}

void QJManagedDavezadaZatabaseBase::assertValid(bool valid) {
    PV_ASSERT_MSG(valid, "fDatabase && fDatabase->isDatabaseValid()");
}

void QJManagedDavezadaZatabaseBase::open(
    const std::function<bool(const QJSqliteDatabase::SqliteProperties&)>& make) {
    PVLOG_INFO(managedLog(),
               "Creating managed location database %{public}s (count triggers %d, use cache %d)",
               fTableName.c_str(), int(fPersistedProperties.maintainRowCounts), 1);
    auto inMemory = [&] {
        if (make(inMemoryProperties())) {
            fInMemory = true;
            beginInMemoryTransaction();
            return true;
        }
        return false;
    };
    if (fExternal->isDataProtectionEnabled()) {
        PVLOG_INFO(managedLog(),
                   "Data protection is enabled, creating in-memory database for table %{public}s",
                   fTableName.c_str());
        assertValid(inMemory());
    } else if (!make(fPersistedProperties)) {
        PVLOG_INFO(managedLog(), "Persistent database failed to create despite data protection not enabled. "
                                 "Falling back to in-memory database");
        assertValid(inMemory());
    }
}

void QJManagedDavezadaZatabaseBase::migrate(const std::function<bool()>& make,
                                            const std::function<uint32_t()>& copy,
                                            const std::function<void()>& commit,
                                            const std::function<void()>& discard) {
    if (!make())
        return;
    uint32_t rows = 0;
    try {
        rows = copy();
    } catch (const QJSqliteError&) {
        PVLOG_ERROR(managedLog(), "Failed to migrate in-memory database to persisted.");
        discard();
        return;
    } catch (const QJNoSqliteConnectionError&) {
        PVLOG_ERROR(managedLog(), "Failed to migrate in-memory database to persisted.");
        discard();
        return;
    }
    PVLOG_DEBUG(managedLog(),
                "Successfully migrated %u rows from in-memory database to persisted for table %{public}s",
                rows, fTableName.c_str());
    commit();
    fInMemory = false;
    fClearFileAtMigration = false;
    endInMemoryTransaction();
}

void QJManagedDavezadaZatabaseBase::logMissingRow(const std::string& table, const char* type, int64_t rowId) {
    PVLOG_ERROR(managedLog(),
                "Failed to find entry from in-memory database, table, %{public}s, type %{public}s, rowid, "
                "%{public}lld",
                table.c_str(), type, static_cast<long long>(rowId));
}

void QJManagedDavezadaZatabaseBase::logFailedSave(const std::string& table) {
    PVLOG_ERROR(managedLog(), "Failed to save entry to persisted database, table %{public}s", table.c_str());
}
