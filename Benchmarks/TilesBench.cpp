// Tile lookups against bare baselines measured in the same run: an elevation point lookup in a mapped
// 256 x 256 DEM tile beside the same bilinear interpolation over the same four bytes of a plain array;
// a cell key looked up in a 10,000-entry GSM tile (the file mapped and unmapped for every lookup, the
// sparse index and one run of entries searched in place) beside std::lower_bound over the same entries
// held in memory; the elevation model's altitude query under a walk of fixes (lookup, slope and
// uncertainty, the altitude filter) beside the same lookups, test-point projections and filter arithmetic
// on the same fixes without the model.
// The tiles are written by Tools/tilegen.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

using T = QJTilesManager_Type;
constexpr int kPoints = 1000;
constexpr int kCells = 10000;
constexpr int kSide = 256;
constexpr double kCellSize = 0.1 / kSide;

const std::string& directory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/vantaged-tilesbench-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            std::abort();
        QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::GSM, made);
        return std::string(made);
    }();
    // The scratch tiles go when the program ends, so repeated runs leave nothing behind.
    static const struct Remove {
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remove;
    return dir;
}

void tilegen(const std::string& description, const std::string& out) {
    const std::string path = out + ".json";
    std::ofstream(path) << description;
    const std::string command = std::string(VD_PYTHON) + " " + VD_TILEGEN + " make " + path + " " + out;
    if (std::system(command.c_str()) != 0)
        std::abort();
}

struct Dem {
    QJDigitalElevationModel::QJDEMTile tile;
    std::vector<uint8_t> samples;
    std::vector<std::pair<double, double>> points;
    double sink = 0;
    Dem() {
        std::mt19937 random(7);
        std::string list;
        for (int i = 0; i < kSide * kSide; ++i) {
            samples.push_back(uint8_t(random() % 250));
            list += (i ? "," : "") + std::to_string(samples.back());
        }
        const std::string path = directory() + "/dem";
        tilegen(
            R"({"kind": "dem", "block": {"nrows": 256, "ncols": 256, "xll": 8.0, "yll": 47.0, "cellsize": )" +
                std::to_string(kCellSize) +
                R"(, "minalt": 300.0, "maxalt": 800.0, "scale": 2.0, "noData": 255,
                    "samples": [)" +
                list + "]}}",
            path);
        bool supported = false;
        if (!QJDigitalElevationModel::readQJDEMTileFromFile(tile, path, supported))
            std::abort();
        for (int i = 0; i < kPoints; ++i)
            points.push_back(
                {47.0 + 0.0999 * (random() % 10000) / 10000.0, 8.0 + 0.0999 * (random() % 10000) / 10000.0});
    }
    void batch() {
        for (const auto& [latitude, longitude] : points) {
            double altitude = 0, uncertainty = 0;
            QJDigitalElevationModel::getAltitude(tile, latitude, longitude, altitude, uncertainty);
            sink += altitude;
        }
        benchmark::DoNotOptimize(sink);
    }
};

// The same interpolation over the same bytes, in a plain array, without the tile's checks. The grid's
// corner, cell size, width, scale and minimum are variables as the tile's are (compile-time constants
// would let the compiler fold them); the points are inside the grid, so truncation is the floor, as in
// the lookup once its edge tests have passed.
struct BareBilinear {
    Dem& dem = BenchmarkPath<Dem>();
    double sink = 0;
    void batch() {
        const uint8_t* s = dem.samples.data();
        const auto& h = dem.tile.header;
        const double xll = h.xllcorner, yll = h.yllcorner, cellsize = h.cellsize;
        const double scale = h.scaleFactor, minimum = h.minalt;
        const int columns = h.ncols, rows = h.nrows;
        for (const auto& [latitude, longitude] : dem.points) {
            const double x = (longitude - xll) / cellsize, y = (latitude - yll) / cellsize;
            const int c = int(x), r = int(y);
            const int c1 = c + 1 < columns ? c + 1 : c, r1 = r + 1 < rows ? r + 1 : r;
            const double fx = x - c, fy = y - r;
            const double v = s[r * columns + c] * (1 - fx) * (1 - fy) + s[r * columns + c1] * fx * (1 - fy) +
                             s[r1 * columns + c] * (1 - fx) * fy + s[r1 * columns + c1] * fx * fy;
            sink += v * scale + minimum;
        }
        benchmark::DoNotOptimize(sink);
    }
};

struct Cells {
    std::vector<T::KeyLatLonEntry_GSM> entries;
    std::vector<T::KeyLatLonEntry_GSM> keys;
    std::unique_ptr<QJGSMTile> tile;
    long found = 0;
    Cells() {
        std::mt19937 random(11);
        std::string list;
        for (int i = 0; i < kCells; ++i) {
            T::KeyLatLonEntry_GSM e;
            e.lac = 1000 + i / 100;
            e.ci = (i % 100) * 7 + 1;
            e.subY = uint16_t(random());
            e.subX = uint16_t(random());
            e.hUnc = 2;
            entries.push_back(e);
            list += (i ? ", [" : "[") + std::to_string(e.lac) + ", " + std::to_string(e.ci) + ", " +
                    std::to_string(e.subY) + ", " + std::to_string(e.subX) + ", 2]";
        }
        tilegen(R"({"kind": "keylatlon", "cell": "gsm", "version": 381, "indexEvery": 64, "entries": [)" +
                    list + "]}",
                directory() + "/gsm");
        tile = std::make_unique<QJGSMTile>(nullptr);
        tile->setLocalfilename("gsm");
        for (int i = 0; i < kPoints; ++i)
            keys.push_back(entries[random() % kCells]);
    }
    void batch() {
        for (const auto& key : keys) {
            T::KeyLatLonEntry_GSM entry;
            found += tile->getLocationByKey(key, entry);
        }
        benchmark::DoNotOptimize(found);
    }
};

struct BareLowerBound {
    Cells& cells = BenchmarkPath<Cells>();
    long found = 0;
    void batch() {
        for (const auto& key : cells.keys) {
            auto at = std::lower_bound(cells.entries.begin(), cells.entries.end(), key,
                                       [](const auto& a, const auto& b) { return a.keyLess(b); });
            found += at != cells.entries.end() && at->keyEqual(key);
        }
        benchmark::DoNotOptimize(found);
    }
};

// The elevation model's surroundings: the one tile, never a download, a clock the walk advances.
class WalkEnvironment : public QJDigitalElevationModel::Environment {
public:
    explicit WalkEnvironment(std::string path) : fPath(std::move(path)) {}
    bool tileFilePath(double, double, std::string& path, bool& accessible) override {
        path = fPath;
        accessible = true;
        return true;
    }
    bool deleteTileFile(const std::string&) override { return false; }
    void requestTileDownload(double, double, const QJTileFileDownloadDetails&) override {}
    bool isWifiAssociated() override { return true; }
    double now() override { return fNow; }
    double continuousTime() override { return fNow; }
    bool scheduleAvailabilityDownload(const std::string&, const std::string&, double) override {
        return true;
    }
    void cancelAvailabilityDownload() override {}
    double fNow = 800000000;

private:
    std::string fPath;
};

// A walk across the tile, a fix a second about 1.4 m apart, going on from batch to batch.
struct Walk {
    std::vector<std::pair<double, double>> points;
    Walk() {
        for (int i = 0; i < kPoints; ++i)
            points.push_back({47.01 + i * 1e-5, 8.01 + i * 1e-5});
    }
};

struct DemQuery {
    Walk& walk = BenchmarkPath<Walk>();
    WalkEnvironment* environment = nullptr;
    std::unique_ptr<QJDigitalElevationModel> model;
    double sink = 0;
    long answered = 0;
    DemQuery() {
        BenchmarkPath<Dem>();
        // The server's availability file lists the tile: without it every query stops at "not available".
        tilegen(R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8, "expirationAge": 100000000,
                    "available": [[47.0, 8.0]]})",
                directory() + "/qjdavl.avl");
        auto owned = std::make_unique<WalkEnvironment>(directory() + "/dem");
        environment = owned.get();
        model = std::make_unique<QJDigitalElevationModel>(std::move(owned), "https://tiles.test/3/v2",
                                                          directory() + "/");
        model->setAirborneActivity(false);
        // The first query maps the tile; the batches measure queries on it, each of which must answer.
        batch();
        if (answered != long(walk.points.size()))
            std::abort();
    }
    void batch() {
        for (const auto& [latitude, longitude] : walk.points) {
            environment->fNow += 1;
            QJDigitalElevationModel::Fix fix;
            fix.latitude = latitude;
            fix.longitude = longitude;
            fix.horizontalAccuracy = 5;
            fix.speed = 1.4;
            fix.course = 45;
            fix.timestamp = environment->fNow;
            QJDigitalElevationModel::ReliabilityIndication reliability{};
            double undulation = 0;
            answered += model->getAltitude(fix, reliability, undulation);
            sink += fix.groundAltitude;
        }
        benchmark::DoNotOptimize(sink);
    }
};

// The same arithmetic as the query, without the model around it: the tile's own lookup at the fix, the
// altitude filter's update, and the slope's four test points (the fix moved d metres along the same four
// bearings on the same tangent-plane formula, the radii and the bearings' sines and cosines worked out
// once as a bare loop would, the walk spanning 0.01 degree of latitude) each looked up in the tile, with
// the slope, spread and uncertainty taken from them. A baseline without the test points would measure
// the slope's five lookups and four projections, which the answer needs, as the model's overhead.
struct BareLookupAndFilter {
    Dem& dem = BenchmarkPath<Dem>();
    Walk& walk = BenchmarkPath<Walk>();
    QJDigitalElevationModel::QJDEMAltitudeFilter filter;
    double now = 800000000;
    double sink = 0;
    void batch() {
        constexpr double kDistance = 5, kCourse = 45, kRadians = QJDistanceCalc::kDegreesToRadians;
        const double s = std::sin(walk.points.front().first * kRadians);
        const double w = 1 - QJDistanceCalc::kEccentricitySquared * s * s;
        const double meridian = QJDistanceCalc::kMeridianRadiusAtEquator / (w * std::sqrt(w));
        const double primeVertical = QJDistanceCalc::kSemiMajorAxis / std::sqrt(w);
        const double cosLatitude = std::cos(walk.points.front().first * kRadians);
        double north[4], east[4];
        for (int k = 0; k < 4; ++k) {
            const double b = std::fmod(kCourse + 90.0 * k - 90.0 + 360.0, 360.0) * kRadians;
            north[k] = -kDistance * std::sin(b);
            east[k] = kDistance * std::cos(b);
        }
        for (const auto& [latitude, longitude] : walk.points) {
            now += 1;
            double altitude = 0, uncertainty = 0, filtered = 0, variance = 0;
            QJDigitalElevationModel::getAltitude(dem.tile, latitude, longitude, altitude, uncertainty);
            filter.update(altitude, uncertainty * uncertainty + 1, latitude, longitude, now, filtered,
                          variance);
            double maxAbsSlope = 0, slope = 0, highest = -450, lowest = 8850, largestU = 1.5;
            for (int k = 0; k < 4; ++k) {
                const double lat =
                    latitude + north[k] / (meridian + altitude) * QJDistanceCalc::kRadiansToDegrees;
                const double lon = longitude + east[k] / (cosLatitude * (primeVertical + altitude)) *
                                                   QJDistanceCalc::kRadiansToDegrees;
                double h = 0, u = 0;
                QJDigitalElevationModel::getAltitude(dem.tile, lat, lon, h, u);
                slope = (h - altitude) / kDistance;
                maxAbsSlope = std::max(maxAbsSlope, std::fabs(slope));
                highest = std::max(highest, h);
                lowest = std::min(lowest, h);
                largestU = std::max(largestU, u);
            }
            const double worst = std::max(
                {uncertainty, (highest - lowest) / 2, largestU, std::fabs(slope) > 0.5 ? 180.0 : 1.5});
            sink += filtered + maxAbsSlope + worst;
        }
        benchmark::DoNotOptimize(sink);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    BenchmarkPath<Dem>();
    BenchmarkPath<Cells>();
    BenchmarkPath<DemQuery>();
    const std::vector<BenchmarkRegion> regions = {
        BenchmarkBatchRegion<Dem>("BM_DemPointLookup", kPoints, 20),
        BenchmarkBatchRegion<BareBilinear>("BM_BareBilinear", kPoints, 20),
        BenchmarkBatchRegion<Cells>("BM_KeyLatLonLookup", kPoints, 2),
        BenchmarkBatchRegion<BareLowerBound>("BM_BareLowerBound", kPoints, 2),
        BenchmarkBatchRegion<DemQuery>("BM_DemAltitudeQuery", kPoints, 20),
        BenchmarkBatchRegion<BareLookupAndFilter>("BM_BareLookupAndFilter", kPoints, 20),
    };
    const std::vector<BenchmarkRatio> ratios = {
        {"DEM point lookup / bilinear over a plain array (goal 1.5x)", "BM_DemPointLookup",
         "BM_BareBilinear"},
        {"key-lat-lon lookup with its mapping / std::lower_bound in memory (goal 10x)", "BM_KeyLatLonLookup",
         "BM_BareLowerBound", false},
        {"DEM altitude query with the filter / bare lookups, projections and filter arithmetic (goal 2x)",
         "BM_DemAltitudeQuery", "BM_BareLookupAndFilter"},
    };
    return BenchmarkMain(argc, argv, ratios, regions, 1);
}
