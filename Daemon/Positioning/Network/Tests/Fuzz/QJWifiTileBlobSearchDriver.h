#pragma once
// The blob search of the Wi-Fi tile blobs table over arbitrary stored rows, shared by the fuzz program
// and the bounded random-input test. The input is the row as the database would hold it: its first 8
// bytes the stated data offset and data size (big-endian, signed 32 bits, as stored), the rest the blob.
// Eight MACs taken from the blob's bytes (and one from nowhere) are searched; every answer must be one
// per MAC, and a record found must carry the MAC it was found for. A broken rule aborts.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Positioning/Network/QJWifiTileBlobsTable.h"
#include "Daemon/Shared/Tiles/QJTileBytes.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <sqlite3.h>

namespace tilefuzz {

inline void blobSearch(QJWifiTileBlobsTable& table, const uint8_t* data, size_t size) {
    if (size < 8 || !table.isConnected())
        return;
    const int32_t offset = int32_t(QJTileBytes::be32(data)), stated = int32_t(QJTileBytes::be32(data + 4));
    const uint8_t* blob = data + 8;
    const size_t blobSize = size - 8;
    QJSqliteDatabase* db = table.database();
    {
        auto statement =
            db->createStatement("INSERT OR REPLACE INTO WifiTileBlobs (TileX, TileY, "
                                "TileDataOffsetBytes, SizeOfTileDataBytes, TileData) VALUES (1, 1, "
                                "?, ?, ?)");
        if (!statement || !QJSqliteDatabase::bind(statement->getStatement(), 1, offset) ||
            !QJSqliteDatabase::bind(statement->getStatement(), 2, stated) ||
            !QJSqliteDatabase::bindBlob(statement->getStatement(), 3, blob, blobSize) ||
            !db->executeStatement(statement->getStatement()))
            pvfuzz::broken("the row could not be stored");
    }
    const auto row = table.selectBlobRowByTileXY({1, 1});
    std::vector<QJMacAddress> macs;
    for (size_t i = 0; i < 8 && blobSize >= 6; ++i)
        macs.push_back(QJMacAddress(QJTileBytes::be48(blob + (i * 977) % (blobSize - 5))));
    macs.push_back(QJMacAddress(0xFFFFFFFFFFFFull));
    const auto found = table.findMacAddresses(macs, row.rowId, row.dataOffset, row.dataSize);
    if (found.size() != macs.size())
        pvfuzz::broken("not one answer per MAC");
    for (size_t i = 0; i < macs.size(); ++i)
        if (found[i] && found[i]->mac != macs[i].toUInt64())
            pvfuzz::broken("a record was found for another MAC");
}

} // namespace tilefuzz
