#pragma once
// The store of the beacon regions clients asked to monitor: the table "BeaconFences" of the consolidated
// database, one row per monitored region, all eight columns in the primary key. Opening brings a table
// without the on-behalf column (or with it outside the key) up to the current layout and deletes rows
// whose beacon identity is not valid. Each operation runs one statement with bound values; no lock of its
// own: its one owner, the beacon region authorization manager, calls it on its silo.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include <memory>
#include <string>

struct sqlite3_stmt;

class QJBeaconFenceDatabase {
public:
    using MonitoredRegion = QJBTLEBeaconRegion_Type::MonitoredRegion;
    using MonitoredRegions = QJBTLEBeaconRegion_Type::MonitoredRegions;

    // The "BeaconFences" columns, ending with an entry without a name.
    static const QJSqliteDatabase::ColumnInfo kColumns[];
    // The daemon's "consolidated" database, without data protection.
    static QJSqliteDatabase::SqliteProperties defaultSqliteProperties();

    QJBeaconFenceDatabase();
    ~QJBeaconFenceDatabase();

    bool isOpen() const { return fDb && fDb->isOpen(); }
    QJSqliteDatabase* database() { return fDb.get(); }

    // False for an invalid region and when the insert itself fails.
    bool addFence(const MonitoredRegion& region);
    bool removeFence(const MonitoredRegion& region);
    bool removeAllFencesForBundleIncludingOnBehalf(const std::string& bundleId);
    bool getAllFences(MonitoredRegions& out);
    bool getFencesForBundle(const std::string& bundleId, MonitoredRegions& out);
    bool getFencesForBundleIncludingOnBehalf(const std::string& bundleId, MonitoredRegions& out);
    bool getFencesForBundleAndOnBehalf(const std::string& bundleId, const std::string& onBehalfBundleId,
                                       MonitoredRegions& out);
    // True only when the region exists; the output is untouched otherwise.
    bool getFenceForBundleAndOnBehalf(const std::string& bundleId, const std::string& identifier,
                                      const std::string& onBehalfBundleId, MonitoredRegion& out);
    // Rows of the bundle itself (not those registered on its behalf); -1 on failure.
    int fenceCountForBundle(const std::string& bundleId);

private:
    enum class Read { All, Bundle, BundleOrOnBehalf, BundleAndOnBehalf };
    bool readFences(Read kind, const std::string& bundleId, const std::string& onBehalfBundleId,
                    MonitoredRegions& out);
    // False when the table could not be brought up to date (each step is rolled back whole).
    bool addOnBehalfBundleIdColumnIfNotExists();
    void cleanDatabase();

    std::unique_ptr<QJSqliteDatabase> fDb;
};
