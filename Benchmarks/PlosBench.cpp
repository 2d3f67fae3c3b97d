// One line-of-sight match among 200 footprints (a grid of 10 m blocks around a pedestrian fix, ten
// satellites above 15 degrees, from the almanacs of a fixture XTRA file): the building query of the 3-D
// building geometry over the simulated map-access object (request, bounded wait, footprints into the local
// frame) and the matcher's nine candidate points, beside a bare loop of the same edge, azimuth and blockage
// computations over the same footprints. The target is within 3x (docs/MapMatching.md).
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/XtraFileRules.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"
#include "Daemon/Positioning/MapMatching/QJPlosMatcher.h"
#include "Platform/MapData/PVMapData.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr double kLatitude = 47.0, kLongitude = 7.0;

// GPS prns and GLONASS slots of which ten stand above 15 degrees at the fix at the file's time (and four
// below): the parser decodes them once, outside the measured loop.
std::unique_ptr<QJParseXtra> xtra() {
    const std::string path = "/tmp/plos-bench-" + std::to_string(getpid()) + ".bin";
    std::ofstream(path, std::ios::binary)
        << xtrarules::almanacFile({12, 13, 14, 15, 16, 17, 18}, {9, 11, 13, 15, 16, 17, 20});
    auto parser = std::make_unique<QJParseXtra>(path);
    parser->parse();
    std::remove(path.c_str());
    return parser;
}

// 200 blocks of 10 by 10 m, 15 m apart, the fix in a street between them.
void addBuildings() {
    static bool added = false;
    if (added)
        return;
    added = true;
    pvsim::MapData::reset();
    QJDistanceCalc calc;
    auto at = [&](double x, double y) {
        double la = 0, lo = 0, up = 0;
        calc.offsetToCoordinate(la, lo, up, kLatitude, kLongitude, 0, y, x, 0);
        return std::array<double, 2>{la, lo};
    };
    int id = 1;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 10; ++j) {
            const double x = -150 + i * 15 + 2.5, y = -75 + j * 15 + 2.5;
            PVMapBuilding b;
            b.id = id++;
            b.sections = {{10.0 + (i + j) % 5 * 4, {at(x, y), at(x + 10, y), at(x + 10, y + 10), at(x, y + 10), at(x, y)}}};
            pvsim::MapData::addBuilding(b);
        }
}

QJMapCrumb fix() {
    QJMapCrumb c;
    c.latitude = kLatitude;
    c.longitude = kLongitude;
    c.horizontalUncertainty = 30;
    c.time = xtrarules::kAlmanacFileTime;
    return c;
}

struct PlosMatch {
    std::shared_ptr<QJGeoAccess3dBuildingGeometry> geometry;
    std::unique_ptr<QJPlosMatcher> matcher;
    PlosMatch() {
        addBuildings();
        QJDaemonSettings::instance()->set("GpsForcePlos", true);
        geometry = std::make_shared<QJGeoAccess3dBuildingGeometry>();
        geometry->enable();
        matcher = std::make_unique<QJPlosMatcher>(geometry, "plos");
        matcher->setXtraParser(xtra());
        QJMapCrumb c = fix();
        geometry->provideCacheHint(c, 205);
    }
    void batch() {
        QJMapCrumb c = fix();
        bool ok = matcher->match(c);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(matcher->svPlosMap().size());
    }
};

struct BareLoop {
    QJGeoAccess3dBuildingGeometry::ExtrudedFootprintsList footprints;
    std::vector<QJParseXtra::SvInfo> svs;
    QJPlosPolygon::Polygon points;
    BareLoop() {
        addBuildings();
        double position[3];
        QJDistanceCalc::geodeticToEcef(position[0], position[1], position[2], kLatitude, kLongitude, 0);
        svs = xtra()->getVisibleSvs(xtrarules::kAlmanacFileTime, position, 15.0f);
        auto geometry = std::make_shared<QJGeoAccess3dBuildingGeometry>();
        geometry->enable();
        QJMapCrumb c = fix();
        geometry->provideCacheHint(c, 205);
        geometry->buildingsWithinDistance(footprints, c, 204.84278869628906);
        points = QJPlosPolygon::makeEllipse({0, 0}, 50, 50, M_PI / 2, 8);
        points.push_back({0, 0});
        geometry->disable();
    }
    void batch() {
        double sum = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            std::vector<std::pair<double, QJPlosPolygon::AzimuthRangeSet>> records;
            records.reserve(footprints.size());
            for (const auto& f : footprints)
                records.push_back({QJPlosPolygon::distanceToPolygon(points[i], f.outline).first,
                                   QJPlosPolygon::blockedAzimuth(points[i], f.outline)});
            for (const auto& sv : svs) {
                const double t = std::tan(double(sv.elevation) * M_PI / 180), az = double(sv.azimuth) * M_PI / 180;
                bool blocked = false;
                for (size_t k = 0; k < records.size() && !blocked; ++k)
                    blocked = t * records[k].first <= footprints[k].height &&
                              QJPlosPolygon::isAzimuthInRanges(records[k].second, az);
                sum += blocked ? 0.9 : 0.1;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(argc, argv,
                         {{"one line-of-sight match among 200 footprints against a bare loop of its computations",
                           "BM_PlosMatch", "BM_BarePlosLoop"}},
                         {BenchmarkBatchRegion<BareLoop>("BM_BarePlosLoop", 1, 1),
                          BenchmarkBatchRegion<PlosMatch>("BM_PlosMatch", 1, 1)});
}
