#pragma once
// TileId: the identifier of one downloaded tile (access-point, cell, elevation, app or preload-manifest
// positions): its type, its cell indexes (1e-4 degree units offset by 180 and 90) and its security key.
// Its compact text "<type> <tileY> <tileX> <skey>" is how tile sync names a tile to the paired device, so
// reading and printing are exact inverses for every valid id; the text comes from the peer and is read
// without trusting it. A plain value; any thread.
#include <cstdint>
#include <string>

struct QJTilesManager_Type {
    enum TileType : int32_t {
        WIFI_Location = 0,
        DEM = 1,
        GSM = 2,
        LTE = 3,
        CDMA = 4,
        CoarseGSM = 5,
        CoarseCDMA = 6,
        CoarseLTE = 7,
        App = 8,
        PreloadManifest = 9,
    };
};

struct TileId {
    static constexpr uint64_t kNoKey = ~uint64_t(0);
    static constexpr int32_t kMaxIndex = 0xFFFFFF;

    int32_t tileType = 0;
    int32_t tileX = -1;
    int32_t tileY = -1;
    uint64_t skey = kNoKey;
    std::string path;

    TileId() = default;
    TileId(int32_t type, int32_t x, int32_t y) : tileType(type), tileX(x), tileY(y) {}
    // Reads "<type> <tileY> <tileX> <skey>" (decimal, separated by white space). The first field that
    // does not read (or does not fit) becomes 0 and the fields after it keep the cleared values (-1 and
    // no key); the text's remainder is ignored.
    explicit TileId(const std::string& text);

    // Latitude index first.
    void set(int32_t y, int32_t x, uint64_t key) {
        tileY = y;
        tileX = x;
        skey = key;
    }
    void toCompactString(std::string& out) const;
    std::string compactString() const {
        std::string s;
        toCompactString(s);
        return s;
    }
    // Keeps the type.
    void clear() {
        tileX = tileY = -1;
        skey = kNoKey;
        path.clear();
    }
    bool isDem() const { return tileType == QJTilesManager_Type::DEM; }
    bool isWifi() const { return tileType == QJTilesManager_Type::WIFI_Location; }
    // Type 0 to 9 and both indexes in 0 to 0xFFFFFF.
    bool isValid() const;
    double latitude() const { return tileY / 10000.0 - 90.0; }
    double longitude() const { return tileX / 10000.0 - 180.0; }
    bool operator==(const TileId& other) const {
        return tileType == other.tileType && tileX == other.tileX && tileY == other.tileY &&
               skey == other.skey;
    }
};
