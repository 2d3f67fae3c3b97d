#pragma once
// QJWifiTileHeaderDatabase: the table "WifiTileHeader" of the class-B cache database, one row per stored
// Wi-Fi tile with the values of its header section, its access time and its paired-phone sync time. It
// owns the blobs table ("WifiTileBlobs", same file and connection, so one transaction covers both) and
// keeps the two in step: saving a header saves its blob row, deleting one deletes the other, and a header
// read by tile indexes is found only together with its blob row.
//
// Owned by the Wi-Fi tile data repository, its only caller, under the access-point location service's
// recursive mutex; no lock of its own. Every operation but the constructor, connect, isConnected and the
// forwarders answers false, 0 or nothing while not connected.
#include "Daemon/Positioning/Network/QJWifiTileBlobsTable.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJSqliteDatabase;
class QJSqliteTransaction;

class QJWifiTileHeaderDatabase {
public:
    QJWifiTileHeaderDatabase(const std::string& tableName, const std::string& path);
    ~QJWifiTileHeaderDatabase();

    void connect();
    bool isConnected() const;
    // Throws QJNoSqliteConnectionError while not connected.
    QJSqliteTransaction openTransaction();

    // Replaces the row of the same indexes, then the blob row; true only when both are stored.
    bool saveWifiTileHeader(const QJWifiTileHeaderEntry& entry,
                            std::optional<QJWifiTileParser::MemoryMappedFileHandle*> tileFile);
    bool deleteByTileXY(const WifiTileXY& tile);
    std::optional<QJWifiTileHeaderEntry> selectByTileXY(const WifiTileXY& tile);
    int countTileHeaders();
    // column is "AccessTimestamp" or "WristaraSyncTimestamp" (anything else is a broken invariant). A
    // time that truncates to 0 s is refused.
    bool updateTimestampByTileXY(double time, const WifiTileXY& tile, const std::string& column);
    bool updateAccessTimestampByTileXY(const WifiTileXY& tile, double time) {
        return updateTimestampByTileXY(time, tile, "AccessTimestamp");
    }
    bool updateWristaraSyncTimestampByTileXY(const WifiTileXY& tile, double time) {
        return updateTimestampByTileXY(time, tile, "WristaraSyncTimestamp");
    }
    std::optional<double> selectAccessTimestampByTileXY(const WifiTileXY& tile);
    // The blobs entries of these are all zero.
    std::vector<QJWifiTileHeaderEntry> selectAll();
    // Drops the per-tile tables of the earlier layout (names LIKE 'wifi_tile_%'); how many.
    int dropLegacyTileTables();

    QJWifiTileBlobsTable::BlobRow selectBlobRowByTileXY(const WifiTileXY& tile) {
        return fBlobs->selectBlobRowByTileXY(tile);
    }
    std::vector<std::optional<QJTilesManager_Type::AccessPointEntry>>
    findMacAddresses(const std::vector<QJMacAddress>& macs, int rowId, int dataOffset, int dataSize) {
        return fBlobs->findMacAddresses(macs, rowId, dataOffset, dataSize);
    }
    std::unique_ptr<std::vector<uint8_t>> serializeTileDataForXY(const WifiTileXY& tile) {
        return fBlobs->serializeTileDataForXY(tile);
    }

    QJSqliteDatabase* database() const { return fDatabase.get(); }
    QJWifiTileBlobsTable& blobs() { return *fBlobs; }

private:
    bool checkConnected();

    std::string fTableName;
    std::string fPath;
    std::unique_ptr<QJWifiTileBlobsTable> fBlobs;
    std::unique_ptr<QJSqliteDatabase> fDatabase;
};
