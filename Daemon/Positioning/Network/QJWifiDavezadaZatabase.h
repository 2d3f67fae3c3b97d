#pragma once
// The access points that the location server returned: one row per address and fence key ("WifiLocation",
// primary key MAC and FenceForeignKey; -1 for rows of ordinary location queries, a region's key for rows
// of a nearby query made for it). Written by the Wi-Fi access-point location service through the managed
// database, which also moves rows from its in-memory table into the file with getByRowId and
// setLocation. No lock of its own: its user holds one.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/Network/QJDavezadaZatabase.h"
#include "Daemon/Positioning/XPlatform/QJWifiAPLocation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJWifiDavezadaZatabase : public QJDavezadaZatabase {
public:
    // The access-point part of a row, as the managed database moves it between tables.
    struct WifiData {
        QJMacAddress mac;
        int32_t score = -1;
        int32_t channel = -1;
        int32_t reach = -1;
        uint32_t infoMask = 0;
        int32_t fenceForeignKey = -1;
    };
    // One whole row.
    struct WifiRecord {
        QJMacAddress mac;
        QJDaemonLocation location;
        int32_t score = -1;
        int32_t channel = -1;
        int32_t reach = -1;
        int32_t fenceForeignKey = -1;
        uint32_t infoMask = 0;
    };
    using AccessPointRecord = WifiRecord;

    static constexpr int kNearbyRowLimit = 400;

    QJWifiDavezadaZatabase(const std::string& tableName, const QJSqliteDatabase::SqliteProperties& properties,
                           double maxAge);
    std::string getTableName() const override { return fTableName; }

    // Throws QJSqliteError when a value cannot be bound or no row was written.
    void insertOrReplaceAccessPoints(const WifiRecord& record);
    std::optional<WifiRecord> getLocation(const QJMacAddress& mac);
    // Deletes the oldest rows of no fence beyond limit rows (counted over the whole table); a negative
    // limit does nothing.
    void truncatePastLimit(int64_t limit);
    bool halveScore(const QJMacAddress& mac);
    std::vector<QJWifiAPLocation> getNearbyWifisForFence(double latitude, double longitude, double radius,
                                                         int32_t fenceKey, int32_t minimumScore,
                                                         bool acceptUnknownChannel,
                                                         double maximumHorizontalAccuracy);
    uint32_t count();
    std::vector<QJWifiAPLocation> selectAccessPoints();
    void deleteRowsWithoutMac();
    bool deleteByFenceForeignKey(int32_t fenceKey);
    // Keeps the rows of the listed keys and those of no fence (-1).
    bool deleteByFenceForeignKeysNotIn(const std::vector<int32_t>& fenceKeys);
    // The fence keys stored for an address, in key order.
    std::vector<int32_t> fenceKeysOf(const QJMacAddress& mac);

    bool getByRowId(int64_t rowId, WifiData& data);
    bool setLocation(const WifiData& data, const QJDaemonLocation& location);
    using QJDavezadaZatabase::getLocation;
    using QJDavezadaZatabase::setLocation;

private:
    std::vector<QJWifiAPLocation> readAccessPoints(const std::string& where, const int32_t* fenceKey,
                                                   int limit);

    QJDistanceCalc fDistanceCalc;
    std::string fTableName;
};
