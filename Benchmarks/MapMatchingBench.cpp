// A hundred road queries across the fixture town: roadsWithinDistance (30 m) of the feature-access
// geometry over the simulated map-data service (a request answered on the geometry's queue, the bounded
// wait, roads made and snapped), beside a bare loop of the closest-point routine over the same
// polylines, read from the same tile. The target is within 5x (about 3x: docs/MapMatching.md).
//
// An hour of 1 Hz fixes through the particle matcher on the same geometry (a car going to and fro along
// the town's main street at 12 m/s, 5 m of seeded noise), beside a bare loop of 96 closest-point and
// Gaussian-score computations per fix over the same roads. The target is within 10x (met by wall time:
// Benchmarks/README.md).
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccessGeometryCommon.h"
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"
#include "Daemon/Positioning/MapMatching/QJParticleMapMatcher.h"
#include "Platform/MapData/PVMapTile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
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

constexpr int kHourOfFixes = 3600;

// The fixes of an hour along the Grand-Rue (46.6040 N, 6.7012 to 6.7088 E), turning at each end.
std::vector<QJMapCrumb> hourOfDriving() {
    std::vector<QJMapCrumb> out;
    std::mt19937 noise(11);
    std::normal_distribution<double> metres(0, 5);
    QJDistanceCalc calc;
    constexpr double kLeg = 580, kSpeed = 12;
    for (int i = 0; i < kHourOfFixes; ++i) {
        const double travelled = std::fmod(kSpeed * i, 2 * kLeg);
        const bool east = travelled < kLeg;
        const double along = east ? travelled : 2 * kLeg - travelled;
        QJMapCrumb c;
        c.time = 1000 + i;
        double alt = 0;
        calc.offsetToCoordinate(c.latitude, c.longitude, alt, 46.6040, 6.7012, 0, metres(noise),
                                along + metres(noise), 0);
        c.rwLatitude = c.latitude;
        c.rwLongitude = c.longitude;
        c.horizontalUncertainty = 8;
        c.speed = kSpeed;
        c.speedUncertainty = 1;
        c.course = std::fmod((east ? 90 : 270) + metres(noise) / 2 + 360, 360);
        c.courseUncertainty = 8;
        out.push_back(c);
    }
    return out;
}

struct ParticleHour {
    std::shared_ptr<QJGeoMapFeatureAccessGeometry> geometry = std::make_shared<QJGeoMapFeatureAccessGeometry>();
    QJParticleMapMatcher matcher{geometry, "particle"};
    std::vector<QJMapCrumb> fixes = hourOfDriving();
    double shift = 0; // each batch an hour later than the one before
    void batch() {
        size_t usable = 0;
        for (const QJMapCrumb& fix : fixes) {
            QJMapCrumb c = fix;
            c.time += shift;
            if (matcher.match(c) && c.isUsable)
                ++usable;
        }
        shift += kHourOfFixes + 10;
        benchmark::DoNotOptimize(usable);
    }
};

struct BareParticleLoop {
    std::vector<PVMapRoadData> roads = townRoads();
    std::vector<QJMapCrumb> fixes = hourOfDriving();
    QJDistanceCalc calc;
    QJMapDataUtil::CovarInvDet covariance;
    BareParticleLoop() {
        covariance.init(160000, 8, 9.414);
        covariance.calcInvAndDet();
    }
    void batch() {
        double sum = 0;
        for (const QJMapCrumb& fix : fixes)
            for (int k = 0; k < QJParticleMapMatcher::kMaximumParticles; ++k) {
                const PVMapRoadData& road = roads[size_t(k) % roads.size()];
                double distance = 0, projection = 0, score = 0, varFactor = 0;
                QJGeoAccessCommon::findClosestPointOnRoad(calc, fix.latitude, fix.longitude, road.points.size(),
                                                          road.points.data(), distance, projection);
                QJMapDataUtil::calculateScoreAndVarFactor(covariance, distance, 0, 0, 5, score, varFactor);
                sum += score;
            }
        benchmark::DoNotOptimize(sum);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(argc, argv,
                         {{"100 road queries over the simulated map data against a bare closest-point loop",
                           "BM_RoadsWithinDistance", "BM_BareClosestPointLoop"},
                          {"an hour of 1 Hz fixes through the particle matcher against 96 bare closest-point and "
                           "score computations a fix",
                           "BM_ParticleMatcherHour", "BM_BareParticleLoop"}},
                         {BenchmarkBatchRegion<BareLoop>("BM_BareClosestPointLoop", kQueries, 1),
                          BenchmarkBatchRegion<Service>("BM_RoadsWithinDistance", kQueries, 1),
                          BenchmarkBatchRegion<BareParticleLoop>("BM_BareParticleLoop", kHourOfFixes, 1),
                          BenchmarkBatchRegion<ParticleHour>("BM_ParticleMatcherHour", kHourOfFixes, 1)});
}
