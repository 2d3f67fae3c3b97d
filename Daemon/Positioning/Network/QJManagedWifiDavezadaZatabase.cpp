/*
 * Keeps two tables of one name and answers address lookups from the cache table first and the
 * factory table second. The short constructor passes a default External to the long one, which
 * builds both tables; the factory table exists just when asked for, so getLocations tests its
 * pointer before use.
 */
#include "Daemon/Positioning/Network/QJManagedWifiDavezadaZatabase.h"

QJManagedWifiDavezadaZatabase::QJManagedWifiDavezadaZatabase(const std::string& tableName,
                                                             bool withFactoryTable, std::string fileName)
    : QJManagedWifiDavezadaZatabase(tableName, withFactoryTable, std::move(fileName),
                                    std::make_unique<QJManagedDavezadaZatabaseBase::External>()) {}

QJManagedWifiDavezadaZatabase::QJManagedWifiDavezadaZatabase(
    const std::string& tableName, bool withFactoryTable, std::string fileName,
    std::unique_ptr<QJManagedDavezadaZatabaseBase::IExternal> external) {
    fFactoryProperties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    fFactoryProperties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    // The factory database is a read-only file of the system installation.
    fFactoryProperties.readOnly = true;
    // These properties reach the factory table alone; the cache table gets its row-count flag as
    // an argument.
    fFactoryProperties.maintainRowCounts = true;
    // The cache table first, always with row counts.
    fCacheTable = std::make_unique<Managed>(tableName, true, std::move(external), std::move(fileName));
    if (withFactoryTable)
        fFactoryTable = std::make_unique<QJWifiDavezadaZatabase>(tableName, fFactoryProperties, -1);
}

QJManagedWifiDavezadaZatabase::~QJManagedWifiDavezadaZatabase() {
    // The cache table goes before the factory table, which is also the reverse of their
    // declaration order.
    fCacheTable.reset();
    fFactoryTable.reset();
}

std::map<QJMacAddress, QJManagedWifiDavezadaZatabase::WifiRecord>
QJManagedWifiDavezadaZatabase::getLocations(const std::vector<QJMacAddress>& addresses) {
    std::map<QJMacAddress, WifiRecord> found;
    for (const QJMacAddress& address : addresses) {
        // A repeated address that was found is not read twice.
        if (found.count(address))
            continue;
        auto record = current().getLocation(address);
        if (!record && fFactoryTable)
            record = fFactoryTable->getLocation(address);
        if (record)
            found.emplace(address, *record);
    }
    return found;
}
