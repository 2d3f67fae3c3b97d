#pragma once
// The map tiles of the simulated map-data service: one file per 0.01 x 0.01 degree square, named
// "<latitude index>_<longitude index>.qjmt" (indices floor(degrees x 100)), in the format written by
// Tools/mapdata/make-map-tiles and documented in docs/MapMatching.md. All numbers little-endian:
//   "QJMT", u16 version 1, u16 0, i32 latitude index, i32 longitude index, u32 road count,
//   u32 building count, then the roads and the buildings.
//   road:     i64 id, u8 flags (1 rail, 2 tunnel, 4 bridge, 8 speed limit in miles per hour),
//             u8 travel direction, i16 road class, i16 form of way, u16 speed limit,
//             u16 name length, the name's bytes, u16 point count, points
//   building: i64 id, u16 height in decimetres, u16 point count, points
//   point:    i32 latitude, i32 longitude, in 1e-7 degrees
// PVMapTileDecode checks every size, count and value before it uses it: a file larger than
// kMaximumTileBytes, a count the remaining bytes cannot hold, a coordinate out of range, more than
// kMaximumPoints points, unknown flags or bytes after the last record refuse the whole tile, with the
// reason. Nothing is allocated beyond what the file's own size allows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PVMapRoadData {
    int64_t id = 0;
    std::optional<std::string> name;
    bool isRail = false, isTunnel = false, isBridge = false, speedLimitIsMPH = false;
    int32_t travelDirection = 0; // 0 both ways, 1 in point order, 2 against it, 6 and 255 not for travel
    int32_t roadClass = 0;
    int32_t formOfWay = 0;
    double speedLimit = 0;                     // in its unit
    std::vector<std::array<double, 2>> points; // latitude, longitude
    bool operator==(const PVMapRoadData&) const = default;
};

struct PVMapBuildingData {
    int64_t id = 0;
    double height = 0; // m
    std::vector<std::array<double, 2>> points;
    bool operator==(const PVMapBuildingData&) const = default;
};

struct PVMapTile {
    int32_t latitudeIndex = 0;
    int32_t longitudeIndex = 0;
    std::vector<PVMapRoadData> roads;
    std::vector<PVMapBuildingData> buildings;
    bool operator==(const PVMapTile&) const = default;
};

constexpr size_t kPVMapMaximumTileBytes = 1 << 20;
constexpr size_t kPVMapMaximumPoints = 4096;
constexpr double kPVMapTileDegrees = 0.01;

// False with the reason in error (and tile left empty) when the bytes are not a well-formed tile.
bool PVMapTileDecode(const uint8_t* data, size_t size, PVMapTile& tile, std::string& error);
// The tile's bytes; coordinates are rounded to 1e-7 degrees, heights to decimetres.
std::vector<uint8_t> PVMapTileEncode(const PVMapTile& tile);
// "<latitude index>_<longitude index>.qjmt"
std::string PVMapTileFileName(int32_t latitudeIndex, int32_t longitudeIndex);
