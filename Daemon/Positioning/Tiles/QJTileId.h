#pragma once
// TileId: the identifier of one downloaded tile (access-point, cell, elevation, app or preload-manifest
// positions): its type, the indexes of its south-west corner (1e-4 degree units offset by 180 and 90), a
// server key (all ones: none) and, for tiles the server names by path, that path. The key of every
// ordered tile collection, so ordering an invalid id is a broken invariant: test isValid first.
//
// Its serial text "<type> <tileY> <tileX> <skey>" is how tile sync names a tile to the paired device, so
// reading and printing are exact inverses for every valid id; the text comes from the peer and is read
// without trusting it. A plain value; any thread.
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"

#include <cstdint>
#include <string>

using sec_key_t = uint64_t;

struct TileId {
    static constexpr sec_key_t kNoKey = ~sec_key_t(0);
    static constexpr int32_t kMaxIndex = 0xFFFFFF;

    int32_t tileType = QJTilesManager_Type::WIFI_Location;
    int32_t tileX = -1;
    int32_t tileY = -1;
    sec_key_t skey = kNoKey;
    std::string path;

    TileId() = default;
    explicit TileId(QJTilesManager_Type::TileType type) : tileType(type) {}
    TileId(int32_t type, int32_t x, int32_t y) : tileType(type), tileX(x), tileY(y) {}
    // Reads "<type> <tileY> <tileX> <skey>" (decimal, separated by white space). The first field that
    // does not read (or does not fit) becomes 0 and the fields after it keep the cleared values (-1 and
    // no key); the text's remainder is ignored. The path stays empty.
    explicit TileId(const std::string& text);

    // Latitude index first; type and path stay.
    void set(int32_t y, int32_t x, sec_key_t key) {
        tileY = y;
        tileX = x;
        skey = key;
    }
    // Keeps the type; every other field back to its default.
    void reset() {
        tileX = tileY = -1;
        skey = kNoKey;
        path.clear();
    }
    // The serial text: type, tileY, tileX and skey in decimal, one blank between; the path is not written.
    void serialize(std::string& out) const;
    std::string serialize() const {
        std::string text;
        serialize(text);
        return text;
    }
    // "TileId(type=2, typeStr=gsm, corner=(33.4500, 54.5600), tileY=1234500, tileX=2345600,
    // skey=FFFFFFFFFFFFFFFF)", or ", path=..." in place of the corner and indexes.
    std::string toString() const;
    // "/<lat deg>/<lon deg>/<tileY:7>_<tileX:7>[_<KEY:16>]", or "/<path>".
    std::string getServerFileName() const;
    // The tile type's root directory (QJTilesSetGlobalProperties).
    std::string getRootDirectory() const;

    bool isDem() const { return tileType == QJTilesManager_Type::DEM; }
    bool isWifi() const { return tileType == QJTilesManager_Type::WIFI_Location; }
    // Type 0 to 9 and both indexes in 0 to 0xFFFFFF.
    bool isValid() const { return uint32_t(tileType) <= 9 && hasValidIndexes(); }
    bool hasValidIndexes() const {
        return uint32_t(tileX) <= uint32_t(kMaxIndex) && uint32_t(tileY) <= uint32_t(kMaxIndex);
    }
    double latitude() const { return tileY / 10000.0 - 90.0; }
    double longitude() const { return tileX / 10000.0 - 180.0; }
    // Moves the tile by whole tiles of the given size (degrees, single precision as the grid has it).
    void offset(int rows, int columns, float tileHeight, float tileWidth);

    bool operator==(const TileId& other) const {
        return tileType == other.tileType && tileY == other.tileY && tileX == other.tileX &&
               skey == other.skey && path == other.path;
    }
    // Type, latitude index, longitude index, key (unsigned), path. Both ids must be valid.
    bool operator<(const TileId& other) const;
};
