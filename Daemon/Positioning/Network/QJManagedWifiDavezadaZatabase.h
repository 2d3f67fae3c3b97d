#pragma once
// The store of the location server's access points: the managed "WifiLocation" table of the daemon's
// cache database (in memory while protected data is unavailable), which every operation reaches, and,
// when asked for, the same table in the factory database that comes with the system, read only by the
// address lookup for addresses the cache table lacks. No lock and no log line of its own: the Wi-Fi
// access-point location service calls it under its mutex; errors of the tables pass to the caller.
#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJWifiDavezadaZatabase.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QJManagedWifiDavezadaZatabase {
public:
    using Managed = QJManagedDavezadaZatabase<QJWifiDavezadaZatabase, QJWifiDavezadaZatabase::WifiData>;
    using WifiRecord = QJWifiDavezadaZatabase::WifiRecord;

    QJManagedWifiDavezadaZatabase(const std::string& tableName, bool withFactoryTable, std::string fileName);
    // The same with the data-protection state answered by external (the service's own view of it).
    QJManagedWifiDavezadaZatabase(const std::string& tableName, bool withFactoryTable, std::string fileName,
                                  std::unique_ptr<QJManagedDavezadaZatabaseBase::IExternal> external);
    ~QJManagedWifiDavezadaZatabase();

    std::vector<QJWifiAPLocation> getNearbyWifisForFence(double latitude, double longitude,
                                                         double maxDistance, int32_t fenceKey,
                                                         int32_t minimumScore, bool acceptUnknownChannel,
                                                         double maximumHorizontalAccuracy) {
        return current().getNearbyWifisForFence(latitude, longitude, maxDistance, fenceKey, minimumScore,
                                                acceptUnknownChannel, maximumHorizontalAccuracy);
    }
    void insertOrReplaceAccessPoints(const WifiRecord& record) {
        current().insertOrReplaceAccessPoints(record);
    }
    void truncatePastLimit(int64_t limit) { current().truncatePastLimit(limit); }
    bool halveScore(const QJMacAddress& mac) { return current().halveScore(mac); }
    void clearAllLocations() { fCacheTable->clearAllLocations(); }
    void clearLocationsOlderThan(double age) { current().clearLocationsOlderThan(age); }
    QJSqliteTransaction openTransaction() { return current().openTransaction(); }
    void onDataAvailable() { fCacheTable->onDataAvailable(); }
    uint32_t count() { return current().count(); }
    std::vector<QJWifiAPLocation> selectAccessPoints() { return current().selectAccessPoints(); }
    void deleteRowsWithoutMac() { current().deleteRowsWithoutMac(); }
    bool deleteByFenceForeignKey(int32_t fenceKey) { return current().deleteByFenceForeignKey(fenceKey); }
    bool deleteByFenceForeignKeysNotIn(const std::vector<int32_t>& fenceKeys) {
        return current().deleteByFenceForeignKeysNotIn(fenceKeys);
    }
    std::vector<int32_t> fenceKeysOf(const QJMacAddress& mac) { return current().fenceKeysOf(mac); }

    // The records of the listed addresses: the cache table's, else the factory table's; addresses that
    // neither holds are absent.
    std::map<QJMacAddress, WifiRecord> getLocations(const std::vector<QJMacAddress>& addresses);

    bool hasFactoryTable() const { return fFactoryTable != nullptr; }
    Managed& cacheTable() { return *fCacheTable; }

private:
    QJWifiDavezadaZatabase& current() { return fCacheTable->database(); }

    QJSqliteDatabase::SqliteProperties fFactoryProperties;
    std::unique_ptr<QJWifiDavezadaZatabase> fFactoryTable;
    std::unique_ptr<Managed> fCacheTable;
};
