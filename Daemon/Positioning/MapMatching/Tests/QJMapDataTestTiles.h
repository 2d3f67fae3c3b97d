#pragma once
// Small vector tiles for the map data source and feature tests: a line is given in tile-local points,
// the tile is served by the simulated loader for its key and brought into a source's cache through a
// cache hint.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJMapDataFeature.h"
#include "Daemon/Positioning/MapMatching/QJMapDataSource.h"
#include "Daemon/Shared/MapTiles/QJMapTiles.h"
#include "Platform/Testing/PVDrain.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace qjtest {

// The fixture town's tile at zoom 15 (46.60 N, 6.70 E).
constexpr int64_t kZoom = 15;
constexpr int32_t kStyle = 2;
inline uint32_t townColumn() {
    return uint32_t(std::floor((6.70 / 360 + 0.5) * std::ldexp(1.0, int(kZoom))));
}
inline uint32_t townRow() {
    const QJPlanePoint p = QJMapTileProjectLatLon(46.60, 6.70);
    return uint32_t(std::floor((1 - p.y) * std::ldexp(1.0, int(kZoom))));
}
inline PVTileKey keyAt(int64_t dc = 0, int64_t dr = 0) {
    return QJMapDataSourceBase::makeKey(uint32_t(townColumn() + dc), uint32_t(townRow() + dr), kZoom, kStyle);
}
// The coordinate of a tile-local point.
inline std::pair<double, double> coordinateOf(const PVTileKey& key, double u, double v) {
    const QJTileBounds b = QJMapTileKeyBounds(key.tileID());
    return planeToGeographic(b.x0 + (b.x1 - b.x0) * u, b.y0 + (b.y1 - b.y0) * v);
}

// Tile-local v per metre northward in the town's tile.
inline float vPerMetre() {
    const auto [la, loa] = coordinateOf(keyAt(), 0.5, 0.5);
    const auto [lb, lob] = coordinateOf(keyAt(), 0.5, 0.6);
    return float(0.1 / QJDistanceCalc::distanceBetween(la, loa, lb, lob));
}

inline PVVectorLine line(int64_t id, std::vector<std::array<float, 2>> points, int32_t direction = 0,
                         bool railway = false) {
    PVVectorLine l;
    l.roadId = id;
    l.name = "Road " + std::to_string(id);
    l.travelDirection = direction;
    l.railway = railway;
    l.sections = {{0, uint32_t(points.size())}};
    l.points = std::move(points);
    if (!l.points.empty()) {
        l.bounds = {l.points[0][0], l.points[0][1], l.points[0][0], l.points[0][1]};
        for (const auto& p : l.points) {
            l.bounds[0] = std::min(l.bounds[0], p[0]);
            l.bounds[1] = std::min(l.bounds[1], p[1]);
            l.bounds[2] = std::max(l.bounds[2], p[0]);
            l.bounds[3] = std::max(l.bounds[3], p[1]);
        }
    }
    return l;
}

// Fills the connectivity tables from the points the lines share (as the platform's tiles have them).
inline PVVectorTile withJunctions(PVVectorTile tile) {
    std::vector<std::pair<std::array<float, 2>, std::vector<std::pair<uint32_t, uint32_t>>>> at;
    for (uint32_t l = 0; l < tile.lines.size(); ++l)
        for (uint32_t v = 0; v < tile.lines[l].points.size(); ++v) {
            auto it = std::find_if(at.begin(), at.end(), [&](const auto& e) { return e.first == tile.lines[l].points[v]; });
            if (it == at.end())
                at.push_back({tile.lines[l].points[v], {{l, v}}});
            else
                it->second.push_back({l, v});
        }
    tile.junctions.clear();
    tile.pointsOnRoad.clear();
    for (const auto& [point, members] : at) {
        if (members.size() < 2)
            continue;
        const uint32_t j = uint32_t(tile.junctions.size());
        tile.junctions.push_back({uint32_t(members.size()), uint32_t(tile.pointsOnRoad.size())});
        for (const auto& [l, v] : members)
            tile.pointsOnRoad.push_back({j, l, 0, v});
    }
    tile.sortedPointsOnRoad.clear();
    for (uint32_t l = 0; l < tile.lines.size(); ++l) {
        tile.lines[l].runStart = uint32_t(tile.sortedPointsOnRoad.size());
        for (uint32_t v = 0; v < tile.lines[l].points.size(); ++v)
            for (uint32_t i = 0; i < tile.pointsOnRoad.size(); ++i)
                if (tile.pointsOnRoad[i].line == l && tile.pointsOnRoad[i].vertex == v)
                    tile.sortedPointsOnRoad.push_back(i);
        tile.lines[l].runLength = uint32_t(tile.sortedPointsOnRoad.size()) - tile.lines[l].runStart;
    }
    return tile;
}

inline PVVectorTile tileAt(const PVTileKey& key, std::vector<PVVectorLine> lines) {
    PVVectorTile tile;
    tile.key = key;
    tile.lines = std::move(lines);
    return withJunctions(std::move(tile));
}

// Serves the tiles and brings them into the source's cache with a hint of policy 1.
inline QJMapDataCacheHintRef cacheTiles(const std::shared_ptr<QJMapDataSourceBase>& source,
                                        const std::vector<PVVectorTile>& tiles) {
    PVTileKeyList keys;
    for (const PVVectorTile& t : tiles) {
        pvsim::MapData::addVectorTile(t);
        keys.push_back(t.key);
    }
    auto hint = QJMapDataCacheHint::create();
    hint->setPolicy(1);
    hint->setTileKeys(keys);
    source->addCacheHint(hint);
    pvtest::drain();
    return hint;
}

} // namespace qjtest
