#pragma once
// Vector map tiles of the simulated map-data service, the way the daemon's own map data sources read
// them: 16-byte tile keys and their maker, decoded vector tiles (road lines with sections and points in
// tile-local coordinates, building footprints with heights, the road connectivity tables), the tile
// loader's asynchronous and synchronous loads, and the resource manifest.
//
// Keys address Mercator tiles: at zoom z a tile is a square of side 2^-z of the normalised plane, its
// column counted from the west and its row from the north. A key's first 32-bit word holds the zoom in
// bits 0-5 and the column in bits 6-31, the second the row in bits 0-25 and a 6-bit field (here the
// tile-set style) in bits 26-31; the first two words read as one 64-bit value are the tile key of
// Daemon/Shared/MapTiles. The loader builds a tile from the fixture squares it covers (PVMapTile.h):
// roads are clipped at the tile's edges (a road leaving the tile ends on the edge, where its piece in
// the neighbouring tile starts), buildings belong to the tile that holds their first point. Every tile
// passes through its byte form and the checked decoder below, as tiles from a database would.
//
// Byte form (little-endian): "QJVT", u16 version 1, u16 0, the 16-byte key, u32 line, footprint,
// junction, points-on-road and sorted-points counts, then
//   line:      i64 road id, u8 flags (1 railway), u8 0, i16 type, i32 travel direction, i32 road class,
//              i32 form of way, u32 run start, u32 run length (in the sorted points), u16 name length,
//              name, u16 section count, sections (u32 first point, u32 point count), u32 point count,
//              points (f32 u, f32 v)
//   footprint: a line, then f32 height (m)
//   junction:  u32 point count, u32 first index into the points on road, u32 0
//   point on road: u32 junction, u32 line, u32 section, u32 vertex
//   sorted point: u32 index into the points on road
// PVVectorTileDecode checks every count, index and value against the tile's own arrays before use and
// refuses a malformed tile whole, with the reason.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/MapData/PVMapData.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct PVTileKey {
    uint32_t words[4] = {0, 0, 0, 0};
    bool operator==(const PVTileKey&) const = default;
    uint32_t zoom() const { return words[0] & 0x3f; }
    uint32_t column() const { return words[0] >> 6; }
    uint32_t row() const { return words[1] & 0x3ffffff; }
    uint32_t field() const { return words[1] >> 26; }
    // The first two words as one value: the tile key of the map tile coordinates.
    uint64_t tileID() const { return uint64_t(words[0]) | (uint64_t(words[1]) << 32); }
};
using PVTileKeyList = std::vector<PVTileKey>;

// The key maker: column, row, zoom, tile-set style, then four arguments of the platform's own.
PVTileKey PVTileKeyMake(uint32_t column, uint32_t row, uint32_t zoom, int32_t style, uint32_t a, uint32_t b,
                        uint32_t c, uint32_t d);
bool PVTileKeyListContains(const PVTileKeyList& list, const PVTileKey& key);
// The keys of list not in other, in list order.
PVTileKeyList PVTileKeyListDifference(const PVTileKeyList& list, const PVTileKeyList& other);
std::string PVTileKeyListDescription(const PVTileKeyList& list);

struct PVVectorSection {
    uint32_t firstPoint = 0;
    uint32_t pointCount = 0;
    bool operator==(const PVVectorSection&) const = default;
};

struct PVVectorLine {
    int64_t roadId = 0; // what the same-road test compares
    std::string name;
    bool railway = false;
    int32_t type = 1; // 1: a road line
    int32_t travelDirection = 0;
    int32_t roadClass = 0;
    int32_t formOfWay = 0;
    uint32_t runStart = 0, runLength = 0; // the line's run in the sorted points on road
    std::vector<PVVectorSection> sections;
    std::vector<std::array<float, 2>> points; // u east, v north, tile-local
    std::array<float, 4> bounds{0, 0, 0, 0}; // min u, min v, max u, max v (of the points; not encoded)
    bool operator==(const PVVectorLine&) const = default;
    uint32_t sectionCount() const { return uint32_t(sections.size()); }
};

struct PVVectorFootprint {
    PVVectorLine outline;
    float height = 0; // m
    bool operator==(const PVVectorFootprint&) const = default;
};

struct PVVectorJunction {
    uint32_t pointCount = 0;
    uint32_t firstPoint = 0;
    bool operator==(const PVVectorJunction&) const = default;
};

struct PVVectorPointOnRoad {
    uint32_t junction = 0, line = 0, section = 0, vertex = 0;
    bool operator==(const PVVectorPointOnRoad&) const = default;
};

struct PVVectorTile {
    PVTileKey key;
    std::vector<PVVectorLine> lines;
    std::vector<PVVectorFootprint> footprints;
    std::vector<PVVectorJunction> junctions;
    std::vector<PVVectorPointOnRoad> pointsOnRoad;
    std::vector<uint32_t> sortedPointsOnRoad;
    bool operator==(const PVVectorTile&) const = default;
};
using PVVectorTileRef = std::shared_ptr<const PVVectorTile>;

constexpr size_t kPVVectorTileMaximumBytes = 4 << 20;
constexpr size_t kPVVectorTileMaximumRecords = 4096; // lines, and footprints, per tile
constexpr size_t kPVVectorLineMaximumPoints = 16384;
constexpr size_t kPVVectorLineMaximumSections = 64;

bool PVVectorTileDecode(const uint8_t* data, size_t size, PVVectorTile& tile, std::string& error);
std::vector<uint8_t> PVVectorTileEncode(const PVVectorTile& tile);
// The tile of key built from fixture roads and buildings (lines clipped at its edges, the connectivity
// tables computed from the points the lines share).
PVVectorTile PVVectorTileBuild(const PVTileKey& key, const std::vector<PVMapRoadData>& roads,
                               const std::vector<PVMapBuildingData>& buildings);
// The platform's same-road test: the two lines are pieces of one road.
bool PVVectorLineIsSameRoad(const PVVectorLine& a, const PVVectorLine& b);

enum class PVTileLoadSource { kCacheOnly, kCacheAndNetwork };

// The vector-tile side of the shared tile loader (PVMapTileLoader holds its memory limits).
class PVVectorTileLoader {
public:
    static PVVectorTileLoader& shared();
    void openTileDatabase();
    void closeTileDatabase();
    bool tileDatabaseOpen() const;
    void setMemoryCacheMinimumCapacity(size_t capacity);
    void clearAllCaches();
    // The vector-tile decoders registered by the loader's clients (each registration counts).
    void registerDecoder();
    size_t decoderCount() const;

    using TileHandler = std::function<void(const PVTileKey& key, const PVVectorTileRef& tile)>;
    using ErrorHandler = std::function<void(const PVTileKeyList& keys, const PVMapError& error)>;
    // Answers on the loader's own queue: one tile handler call per tile, one error handler call with the
    // keys that could not be loaded, then the completion.
    void loadTiles(const PVTileKeyList& keys, PVTileLoadSource source, TileHandler tileHandler,
                   std::function<void()> completion, ErrorHandler errorHandler);
    // The decoded tile when it is in the loader's memory cache; none otherwise (never loads).
    PVVectorTileRef decodedTile(const PVTileKey& key);
};

// The resource manifest: the active tile group and the tile sets meant for map matching.
class PVResourceManifest {
public:
    static PVResourceManifest& shared();
    bool hasActiveTileGroup() const;
    int32_t mapMatchingTileSetStyle() const;
    int32_t mapMatchingZoomLevel() const;
    // The maximum zoom over the world of the active group's tile set for a tile type and scale.
    int32_t maximumZoomLevel(int32_t tileType, int32_t scale) const;
    void openServerConnection();
    void closeServerConnection();
    bool serverConnectionOpen() const;
};

namespace pvsim::MapData {
// The simulated manifest (reset: an active group, road style 2 at zoom 15, buildings at zoom 16).
void setManifest(bool activeTileGroup, int32_t roadStyle, int32_t roadZoom, int32_t buildingZoom);
// A tile a test made, served for its key instead of the fixture's (its byte form is decoded as any).
void addVectorTile(const PVVectorTile& tile);
// The bytes served for a key (a malformed tile is refused with an error).
void addVectorTileBytes(const PVTileKey& key, std::vector<uint8_t> bytes);
// Loads of this key fail with an error.
void setVectorTileUnavailable(const PVTileKey& key);
// While held, load answers wait until released.
void holdVectorTileLoads(bool hold);
void releaseVectorTileLoads();
// Every key the loader was asked to load, in order; the number of refused vector tiles.
PVTileKeyList vectorTileLoadRequests();
size_t refusedVectorTileCount();
// Part of reset().
void resetVectorTiles();
} // namespace pvsim::MapData
