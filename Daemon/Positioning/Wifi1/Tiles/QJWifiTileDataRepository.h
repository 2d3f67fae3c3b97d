#pragma once
// QJWifiTileDataRepository: the access-point location service's one door to the stored Wi-Fi tiles. A
// stored tile is a header row and a blob row holding the whole file (QJWifiTileHeaderDatabase and its
// QJWifiTileBlobsTable); the repository turns a tile file into those rows inside one transaction (a
// failed save rolls back and the previous tile stays), deletes tiles, and forwards the other reads and
// updates unchanged.
//
// Called under the service's recursive mutex; its own mutex "QJWifiTileDataRepository" is taken only by
// deleteByTileId, which the service also calls under its own (the tile tables share one connection).
#include "Daemon/Positioning/Network/QJWifiTileHeaderDatabase.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"

#include <memory>

class BasicMutex;

class QJWifiTileDataRepository {
public:
    explicit QJWifiTileDataRepository(std::unique_ptr<QJWifiTileHeaderDatabase> headers);
    ~QJWifiTileDataRepository();

    // Parses the tile at path and stores it with GenerationTimestamp = AccessTimestamp = time. Throws
    // QJMemoryMappedFileError, QJTileParsingError, QJNoSqliteConnectionError and QJSqliteError.
    QJWifiTileHeaderEntry saveWifiTileAccessPointEntries(const std::string& path, double time);
    // True when the tile's rows are gone (also when there were none); never throws.
    bool deleteByTileId(const TileId& tileId);
    bool _deleteByTileIdNoTransaction(const TileId& tileId);
    // The number deleted; throws std::runtime_error "Failed to delete tile header" at the first failure.
    int removeAllTileHeaders();

    void connect() { fHeaders->connect(); }
    // Opens the header table and then the blob table where either has no connection; true when the
    // header table is connected afterwards.
    bool establishConnectionIfNecessary();
    bool isConnected() const { return fHeaders->isConnected(); }
    QJSqliteTransaction openTransaction();
    std::vector<QJWifiTileHeaderEntry> selectAll() { return fHeaders->selectAll(); }
    std::optional<QJWifiTileHeaderEntry> selectByTileXY(const WifiTileXY& tile) {
        return fHeaders->selectByTileXY(tile);
    }
    int countTileHeaders() { return fHeaders->countTileHeaders(); }
    bool updateAccessTimestampByTileXY(const WifiTileXY& tile, double time) {
        return fHeaders->updateAccessTimestampByTileXY(tile, time);
    }
    bool updateWristaraSyncTimestampByTileXY(const WifiTileXY& tile, double time) {
        return fHeaders->updateWristaraSyncTimestampByTileXY(tile, time);
    }
    std::optional<double> selectAccessTimestampByTileXY(const WifiTileXY& tile) {
        return fHeaders->selectAccessTimestampByTileXY(tile);
    }
    int dropLegacyTileTables() { return fHeaders->dropLegacyTileTables(); }
    QJWifiTileBlobsTable::BlobRow selectBlobRowByTileXY(const WifiTileXY& tile) {
        return fHeaders->selectBlobRowByTileXY(tile);
    }
    std::vector<std::optional<QJTilesManager_Type::AccessPointEntry>>
    findMacAddresses(const std::vector<QJMacAddress>& macs, int rowId, int dataOffset, int dataSize) {
        return fHeaders->findMacAddresses(macs, rowId, dataOffset, dataSize);
    }
    std::unique_ptr<std::vector<uint8_t>> serializeTileDataForXY(const WifiTileXY& tile) {
        return fHeaders->serializeTileDataForXY(tile);
    }

    QJWifiTileHeaderDatabase& headers() { return *fHeaders; }

private:
    std::unique_ptr<QJWifiTileHeaderDatabase> fHeaders;
    std::unique_ptr<BasicMutex> fMutex;
    QJWifiTileParser fParser;
};
