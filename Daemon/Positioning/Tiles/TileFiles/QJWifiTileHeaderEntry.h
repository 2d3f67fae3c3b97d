/*
 * Groups the value records a Wi-Fi tile passes through on its way between the stored file and the
 * tables. The values are set at construction; apart from the open pair of WifiTileXY there are
 * getters but no setters, so a change means building a new record. A header entry nests a blobs
 * entry, yet keeps its own tile indexes and builds both of its keys from those. Access points
 * stand apart: they are made from a decoded table record and hold no link to their tile.
 */
#pragma once
// The records of a stored Wi-Fi tile: WifiTileXY (the tile's two indexes, the key of the Wi-Fi tile
// tables), QJWifiTileBlobsEntry (where a tile's bytes are stored), QJWifiTileHeaderEntry (one tile's
// header values as the header table keeps them) and QJWifiTileAccessPointEntry (one access point found
// in a tile). Plain values; any thread.
#include "Daemon/Positioning/Tiles/QJTileId.h"

#include <cstdint>

struct WifiTileXY {
    int32_t x = 0; // longitude index of the tile id
    int32_t y = 0; // latitude index
    friend bool operator==(const WifiTileXY&, const WifiTileXY&) = default;
    // Compares x first and y second, following the order of declaration, so {1, 9} sorts before
    // {2, 0}. Swapping the two fields would reorder every sorted container keyed by this type.
    friend auto operator<=>(const WifiTileXY&, const WifiTileXY&) = default;
};

// A default-constructed entry is all zeros: tile (0, 0), offset 0, size 0. Zero indexes are also a
// valid pair, so the size is the better sign that no bytes have been recorded.
class QJWifiTileBlobsEntry {
public:
    QJWifiTileBlobsEntry() = default;
    QJWifiTileBlobsEntry(int32_t tileX, int32_t tileY, uint32_t dataOffset, uint32_t dataSize)
        : fTileX(tileX), fTileY(tileY), fTileDataOffsetBytes(dataOffset), fSizeOfTileDataBytes(dataSize) {}
    int32_t getTileX() const { return fTileX; }
    int32_t getTileY() const { return fTileY; }
    // Byte offset of the first access-point record in the stored tile bytes.
    uint32_t getTileDataOffsetBytes() const { return fTileDataOffsetBytes; }
    uint32_t getSizeOfTileDataBytes() const { return fSizeOfTileDataBytes; }

private:
    int32_t fTileX = 0;
    int32_t fTileY = 0;
    // Offset and size have the same 32-bit width as the two numbers QJWifiTileParser hands its
    // callback.
    uint32_t fTileDataOffsetBytes = 0;
    uint32_t fSizeOfTileDataBytes = 0;
};

class QJWifiTileHeaderEntry {
public:
    // Eight doubles follow each other from southwestLatitude to generationTimestamp, and the
    // compiler accepts them in any order, so check each call against this list. The blob is copied
    // into the entry, which is why the temporary used as its default argument may die after the
    // call.
    QJWifiTileHeaderEntry(int32_t tileX, int32_t tileY, double southwestLatitude, double southwestLongitude,
                          double deltaLatitude, double deltaLongitude, double altitude,
                          double minimumAltitude, double maximumAltitude, double generationTimestamp,
                          int64_t expirationAge, int32_t version, int64_t flags, int32_t numberOfIndexEntries,
                          double accessTimestamp, double wristaraSyncTimestamp, int32_t numberOfInputPoints,
                          const QJWifiTileBlobsEntry& blob = QJWifiTileBlobsEntry())
        : fTileX(tileX), fTileY(tileY), fSouthwestLatitude(southwestLatitude),
          fSouthwestLongitude(southwestLongitude), fDeltaLatitude(deltaLatitude),
          fDeltaLongitude(deltaLongitude), fAltitude(altitude), fMinimumAltitude(minimumAltitude),
          fMaximumAltitude(maximumAltitude), fGenerationTimestamp(generationTimestamp),
          fExpirationAge(expirationAge), fVersion(version), fFlags(flags),
          fNumberOfIndexEntries(numberOfIndexEntries), fAccessTimestamp(accessTimestamp),
          fWristaraSyncTimestamp(wristaraSyncTimestamp), fNumberOfInputPoints(numberOfInputPoints),
          fBlob(blob) {}

    int32_t getTileX() const { return fTileX; }
    int32_t getTileY() const { return fTileY; }
    double getSouthwestLatitude() const { return fSouthwestLatitude; }
    double getSouthwestLongitude() const { return fSouthwestLongitude; }
    double getDeltaLatitude() const { return fDeltaLatitude; }
    double getDeltaLongitude() const { return fDeltaLongitude; }
    double getAltitude() const { return fAltitude; }
    double getMinimumAltitude() const { return fMinimumAltitude; }
    double getMaximumAltitude() const { return fMaximumAltitude; }
    double getGenerationTimestamp() const { return fGenerationTimestamp; }
    int64_t getExpirationAge() const { return fExpirationAge; }
    int32_t getVersion() const { return fVersion; }
    int64_t getFlags() const { return fFlags; }
    int32_t getNumberOfIndexEntries() const { return fNumberOfIndexEntries; }
    double getAccessTimestamp() const { return fAccessTimestamp; }
    double getWristaraSyncTimestamp() const { return fWristaraSyncTimestamp; }
    int32_t getNumberOfInputPoints() const { return fNumberOfInputPoints; }
    // Refers to the member itself, so the reference is valid only while this header entry lives;
    // copy the blob to keep it longer.
    const QJWifiTileBlobsEntry& getBlobsEntry() const { return fBlob; }
    WifiTileXY getTileXY() const { return {fTileX, fTileY}; }
    // The Wi-Fi tile id: type 0, TileX and TileY, no security key, no path.
    TileId getTileKey() const { return TileId(QJTilesManager_Type::WIFI_Location, fTileX, fTileY); }

private:
    // These fields have no initializers of their own. The constructor sets each one, and any
    // constructor added later must do the same or leave indeterminate values.
    int32_t fTileX;
    int32_t fTileY;
    double fSouthwestLatitude;
    double fSouthwestLongitude;
    double fDeltaLatitude;
    double fDeltaLongitude;
    double fAltitude;
    double fMinimumAltitude;
    double fMaximumAltitude;
    double fGenerationTimestamp;
    int64_t fExpirationAge;
    int32_t fVersion;
    int64_t fFlags;
    int32_t fNumberOfIndexEntries;
    double fAccessTimestamp;
    double fWristaraSyncTimestamp;
    int32_t fNumberOfInputPoints;
    QJWifiTileBlobsEntry fBlob;
};

// Keeps the unpacked numbers as they are: indexes, not degrees, and codes, not metres.
// QJWifiTileParser::accuracyFromCode and reachFromCode turn the codes into metres.
class QJWifiTileAccessPointEntry {
public:
    // The word is unpacked by the table record's own accessors: one reading of the packed word.
    QJWifiTileAccessPointEntry(uint64_t mac, uint32_t locationWord)
        : QJWifiTileAccessPointEntry(QJTilesManager_Type::AccessPointEntry{mac, locationWord}) {}
    // Both constructors end here, so the record's accessors stay the one place that knows the bit
    // layout. It is explicit so that a raw record does not turn into an entry unnoticed in a call.
    explicit QJWifiTileAccessPointEntry(const QJTilesManager_Type::AccessPointEntry& entry)
        : fMac(entry.mac), fLongitudeIndex(entry.longitudeIndex()), fLatitudeIndex(entry.latitudeIndex()),
          fAccuracyCode(entry.accuracyCode()), fReachCode(entry.reachCode()) {}
    virtual ~QJWifiTileAccessPointEntry() = default;
    // The getters are virtual, so a subclass may answer differently through a reference or
    // pointer. Copying such an object into a plain QJWifiTileAccessPointEntry slices it and brings
    // back the stored values.
    virtual uint64_t getMac() const { return fMac; }
    virtual uint32_t getLongitudeIndex() const { return fLongitudeIndex; }
    virtual uint32_t getLatitudeIndex() const { return fLatitudeIndex; }
    virtual uint32_t getAccuracyCode() const { return fAccuracyCode; }
    virtual uint32_t getReachCode() const { return fReachCode; }

private:
    uint64_t fMac;
    uint32_t fLongitudeIndex;
    uint32_t fLatitudeIndex;
    uint32_t fAccuracyCode;
    uint32_t fReachCode;
};
