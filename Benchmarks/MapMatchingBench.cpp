// A hundred road queries across the fixture town: roadsWithinDistance (30 m) of the feature-access
// geometry over the simulated map-data service (a request answered on the geometry's queue, the bounded
// wait, roads made and snapped), beside a bare loop of the closest-point routine over the same
// polylines, read from the same tile. The target is within 5x (about 3x: docs/MapMatching.md).
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccessGeometryCommon.h"
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"
#include "Platform/MapData/PVMapTile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int kQueries = 100;
constexpr double kRadius = 30;

std::vector<QJRoadPoint> crumbs() {
    std::vector<QJRoadPoint> out;
    for (int i = 0; i < kQueries; ++i) // a diagonal through the town, crossing most of its roads
        out.push_back({46.6005 + 0.0085 * i / kQueries, 6.7005 + 0.009 * i / kQueries});
    return out;
}

std::vector<PVMapRoadData> townRoads() {
    std::ifstream in(VD_MAPDATA_TILE, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    PVMapTile tile;
    std::string error;
    if (!PVMapTileDecode(bytes.data(), bytes.size(), tile, error))
        fprintf(stderr, "map_matching_bench: %s\n", error.c_str());
    return tile.roads;
}

struct Service {
    QJGeoMapFeatureAccessGeometry geometry;
    std::vector<QJRoadPoint> points = crumbs();
    void batch() {
        size_t found = 0;
        for (const QJRoadPoint& p : points) {
            QJMapCrumb crumb;
            crumb.latitude = p[0];
            crumb.longitude = p[1];
            QJMapGeometry::DistanceQueryResultList results;
            geometry.roadsWithinDistance(results, crumb, kRadius, false);
            found += results.size();
        }
        benchmark::DoNotOptimize(found);
    }
};

struct BareLoop {
    std::vector<PVMapRoadData> roads = townRoads();
    std::vector<QJRoadPoint> points = crumbs();
    QJDistanceCalc calc;
    void batch() {
        size_t found = 0;
        for (const QJRoadPoint& p : points)
            for (const PVMapRoadData& road : roads) {
                double distance = 0, projection = 0;
                if (QJGeoAccessCommon::findClosestPointOnRoad(calc, p[0], p[1], road.points.size(),
                                                              road.points.data(), distance, projection) &&
                    distance <= kRadius)
                    ++found;
            }
        benchmark::DoNotOptimize(found);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(argc, argv,
                         {{"100 road queries over the simulated map data against a bare closest-point loop",
                           "BM_RoadsWithinDistance", "BM_BareClosestPointLoop"}},
                         {BenchmarkBatchRegion<BareLoop>("BM_BareClosestPointLoop", kQueries, 1),
                          BenchmarkBatchRegion<Service>("BM_RoadsWithinDistance", kQueries, 1)});
}
