#pragma once
// QJWifiTileBlobsTable: the table "WifiTileBlobs" of the class-B cache database, one row per stored
// Wi-Fi tile holding the whole tile file as one blob beside the byte offset of its first access-point
// record. Access points are found by bisecting the 10-byte records from that offset to the blob's end
// with incremental blob reads of one record per probe, so a tile is never loaded to answer a query.
//
// Owned and called only by the Wi-Fi tile header database, on behalf of the access-point location
// service, which serialises every call under its recursive mutex; no lock of its own.
//
// A stored row is outside data as far as the search is concerned: a data offset beyond the data size
// answers every address empty (one fault line); a probe past the blob's end fails that address only.
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJSqliteDatabase;

class QJWifiTileBlobsTable {
public:
    struct BlobRow {
        int32_t rowId = -1;
        int32_t dataOffset = -1;
        int32_t dataSize = -1;
    };

    // An empty path is the daemon's class-B cache database.
    QJWifiTileBlobsTable(const std::string& tableName, const std::string& path);
    ~QJWifiTileBlobsTable();

    void connect();
    bool isConnected() const;

    // Inserts or replaces the row and copies the mapped file into its blob. True only when the row and
    // every byte of the file are stored.
    bool saveWifiTileBlobData(const QJWifiTileBlobsEntry& entry,
                              std::optional<QJWifiTileParser::MemoryMappedFileHandle*> tileFile);
    std::optional<QJWifiTileBlobsEntry> selectBlobDataByTileXY(const WifiTileXY& tile);
    bool deleteBlobDataByTileXY(const WifiTileXY& tile);
    BlobRow selectBlobRowByTileXY(const WifiTileXY& tile);
    // One element per target, in order.
    std::vector<std::optional<QJTilesManager_Type::AccessPointEntry>>
    findMacAddresses(const std::vector<QJMacAddress>& targetMacs, int rowId, int dataOffset, int dataSize);
    std::unique_ptr<std::vector<uint8_t>> serializeTileDataForXY(const WifiTileXY& tile);

    // The database (tests reach the shared connection through it).
    QJSqliteDatabase* database() const { return fDatabase.get(); }

private:
    std::unique_ptr<QJSqliteDatabase> openDatabase();

    std::string fTableName;
    std::string fPath;
    std::string fRowQuery;
    std::unique_ptr<QJSqliteDatabase> fDatabase;
    QJSqliteCachedStatement fRowStatement;
};
