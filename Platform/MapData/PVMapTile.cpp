/*
 * Translates between a PVMapTile and its byte form, and names the file a tile is stored under.
 * Decoding runs through a bounds-checked reader that fills the tile record by record and stops at
 * the first rule broken, with the reason in the error string. The counts in the header are weighed
 * against the remaining bytes before storage is reserved for them. Encoding appends the same
 * fields in the same order, so a change to the layout has to be made on both sides and in the
 * minimum sizes.
 */
#include "Platform/MapData/PVMapTile.h"

#include <cmath>
#include <cstring>

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    // Cannot wrap below zero, because the offset moves only after a read has been found to fit.
    size_t left() const { return fSize - fOffset; }
    template <class T> bool read(T& out) {
        if (left() < sizeof(T))
            return false;
        std::memcpy(&out, fData + fOffset, sizeof(T)); // the platform is little-endian
        fOffset += sizeof(T);
        return true;
    }
    bool readBytes(std::string& out, size_t n) {
        if (left() < n)
            return false;
        out.assign(reinterpret_cast<const char*>(fData + fOffset), n);
        fOffset += n;
        return true;
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fOffset = 0;
};

constexpr size_t kHeaderBytes = 24;
constexpr size_t kPointBytes = 8;
// The size of a road with no name and no points, 20 bytes; a building's is 12. They give the least
// space a claimed number of records can take.
constexpr size_t kMinimumRoadBytes = 8 + 1 + 1 + 2 + 2 + 2 + 2 + 2;
constexpr size_t kMinimumBuildingBytes = 8 + 2 + 2;
constexpr uint8_t kKnownRoadFlags = 1 | 2 | 4 | 8;

// Appends count points to the vector. The caller refuses the tile on false, so points already
// added do not matter.
bool readPoints(Reader& r, std::vector<std::array<double, 2>>& points, std::string& error) {
    uint16_t count = 0;
    if (!r.read(count))
        return error = "truncated point count", false;
    if (count > kPVMapMaximumPoints)
        return error = "too many points", false;
    // This one check covers the whole array, which is why the two reads in the loop go without
    // their own: 3 points need 24 bytes.
    if (r.left() < size_t(count) * kPointBytes)
        return error = "point count beyond the end of the tile", false;
    points.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        int32_t lat = 0, lon = 0;
        r.read(lat);
        r.read(lon);
        if (lat < -900000000 || lat > 900000000 || lon < -1800000000 || lon > 1800000000)
            return error = "coordinate out of range", false;
        // The stored 377749000 becomes 37.7749 degrees. The range check comes first, on the
        // integers, where it is exact.
        points.push_back({lat * 1e-7, lon * 1e-7});
    }
    return true;
}

bool decode(Reader& r, PVMapTile& tile, std::string& error) {
    char magic[4];
    for (char& c : magic)
        if (!r.read(c))
            return error = "truncated header", false;
    uint16_t version = 0, reserved = 0;
    uint32_t roads = 0, buildings = 0;
    if (std::memcmp(magic, "QJMT", 4) != 0)
        return error = "not a map tile", false;
    if (!r.read(version) || !r.read(reserved) || !r.read(tile.latitudeIndex) ||
        !r.read(tile.longitudeIndex) || !r.read(roads) || !r.read(buildings))
        return error = "truncated header", false;
    if (version != 1 || reserved != 0)
        return error = "unknown tile version", false;
    if (std::abs(int64_t(tile.latitudeIndex)) > 9000 || std::abs(int64_t(tile.longitudeIndex)) > 18000)
        return error = "tile index out of range", false;
    // Done in 64 bits so that large counts cannot wrap. Two roads and one building need at least 2
    // * 20 + 12 = 52 bytes; with 51 left the tile is refused before either reserve below.
    if (uint64_t(roads) * kMinimumRoadBytes + uint64_t(buildings) * kMinimumBuildingBytes > r.left())
        return error = "counts beyond the end of the tile", false;
    tile.roads.reserve(roads);
    for (uint32_t i = 0; i < roads; ++i) {
        PVMapRoadData road;
        uint8_t flags = 0, direction = 0;
        int16_t roadClass = 0, formOfWay = 0;
        uint16_t speed = 0, nameLength = 0;
        if (!r.read(road.id) || !r.read(flags) || !r.read(direction) || !r.read(roadClass) ||
            !r.read(formOfWay) || !r.read(speed) || !r.read(nameLength))
            return error = "truncated road", false;
        // A bit outside the known four refuses the tile, so a new flag needs kKnownRoadFlags
        // extended as well as a field here.
        if (flags & ~kKnownRoadFlags)
            return error = "unknown road flags", false;
        road.isRail = flags & 1;
        road.isTunnel = flags & 2;
        road.isBridge = flags & 4;
        road.speedLimitIsMPH = flags & 8;
        road.travelDirection = direction;
        road.roadClass = roadClass;
        road.formOfWay = formOfWay;
        road.speedLimit = speed;
        // A zero length leaves the name unset, so a road encoded with an empty name comes back
        // with none.
        if (nameLength > 0) {
            std::string name;
            if (!r.readBytes(name, nameLength))
                return error = "road name beyond the end of the tile", false;
            road.name = std::move(name);
        }
        if (!readPoints(r, road.points, error))
            return false;
        tile.roads.push_back(std::move(road));
    }
    tile.buildings.reserve(buildings);
    for (uint32_t i = 0; i < buildings; ++i) {
        PVMapBuildingData building;
        uint16_t height = 0;
        if (!r.read(building.id) || !r.read(height))
            return error = "truncated building", false;
        // Stored 125 reads as 12.5 m.
        building.height = height / 10.0;
        if (!readPoints(r, building.points, error))
            return false;
        tile.buildings.push_back(std::move(building));
    }
    if (r.left() != 0)
        return error = "bytes after the last record", false;
    return true;
}

template <class T> void put(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void putPoints(std::vector<uint8_t>& out, const std::vector<std::array<double, 2>>& points) {
    put<uint16_t>(out, uint16_t(points.size()));
    for (const auto& p : points) {
        // Rounding, not truncating, lets a decoded coordinate return to the same integer even when
        // the product lands just below it.
        put<int32_t>(out, int32_t(std::lround(p[0] * 1e7)));
        put<int32_t>(out, int32_t(std::lround(p[1] * 1e7)));
    }
}

} // namespace

// The tile is cleared on entry and again on failure, since decode writes into it directly and may
// stop halfway. On success the error string is left as it was.
bool PVMapTileDecode(const uint8_t* data, size_t size, PVMapTile& tile, std::string& error) {
    tile = PVMapTile();
    if (size > kPVMapMaximumTileBytes) {
        error = "tile too large";
        return false;
    }
    if (size < kHeaderBytes) {
        error = "truncated header";
        return false;
    }
    Reader r(data, size);
    if (decode(r, tile, error))
        return true;
    tile = PVMapTile();
    return false;
}

std::vector<uint8_t> PVMapTileEncode(const PVMapTile& tile) {
    std::vector<uint8_t> out = {'Q', 'J', 'M', 'T'};
    put<uint16_t>(out, 1);
    put<uint16_t>(out, 0);
    put<int32_t>(out, tile.latitudeIndex);
    put<int32_t>(out, tile.longitudeIndex);
    put<uint32_t>(out, uint32_t(tile.roads.size()));
    put<uint32_t>(out, uint32_t(tile.buildings.size()));
    for (const PVMapRoadData& road : tile.roads) {
        put<int64_t>(out, road.id);
        put<uint8_t>(out, uint8_t((road.isRail ? 1 : 0) | (road.isTunnel ? 2 : 0) | (road.isBridge ? 4 : 0) |
                                  (road.speedLimitIsMPH ? 8 : 0)));
        put<uint8_t>(out, uint8_t(road.travelDirection));
        put<int16_t>(out, int16_t(road.roadClass));
        put<int16_t>(out, int16_t(road.formOfWay));
        put<uint16_t>(out, uint16_t(road.speedLimit));
        // An unset name is written as length 0, the form the decoder turns back into an unset one.
        std::string name = road.name.value_or("");
        put<uint16_t>(out, uint16_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        putPoints(out, road.points);
    }
    for (const PVMapBuildingData& building : tile.buildings) {
        put<int64_t>(out, building.id);
        put<uint16_t>(out, uint16_t(std::lround(building.height * 10)));
        putPoints(out, building.points);
    }
    return out;
}

// Indices are written with their sign and without padding: 3777 and -12242 give
// "3777_-12242.qjmt".
std::string PVMapTileFileName(int32_t latitudeIndex, int32_t longitudeIndex) {
    return std::to_string(latitudeIndex) + "_" + std::to_string(longitudeIndex) + ".qjmt";
}
