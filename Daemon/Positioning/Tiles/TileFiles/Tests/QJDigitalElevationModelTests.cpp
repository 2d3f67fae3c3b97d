// The digital elevation model against a test environment: the altitude under a fix on the mapped tile,
// the speed and slope rules, refusals (edges, airborne, tunnels, forced downloads, out-of-range
// terrain), the motion table, tile downloads and the availability file's retries.
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_digital_elevation_model_tests {

using DEM = QJDigitalElevationModel;
using tiletest::makeTile;

namespace {

struct EnvironmentState {
    std::string tilePath;
    bool accessible = true;
    bool associated = false;
    double now = 800000000;
    double continuous = 1000;
    std::vector<std::pair<double, double>> requests;
    std::vector<QJTileFileDownloadDetails> details;
    int availabilityDownloads = 0;
};

class TestEnvironment : public DEM::Environment {
public:
    explicit TestEnvironment(std::shared_ptr<EnvironmentState> s) : fState(std::move(s)) {}
    bool tileFilePath(double, double, std::string& path, bool& accessible) override {
        path = fState->tilePath;
        accessible = fState->accessible;
        return !path.empty();
    }
    bool deleteTileFile(const std::string&) override { return true; }
    void requestTileDownload(double lat, double lon, const QJTileFileDownloadDetails& d) override {
        fState->requests.push_back({lat, lon});
        fState->details.push_back(d);
    }
    bool isWifiAssociated() override { return fState->associated; }
    double now() override { return fState->now; }
    double continuousTime() override { return fState->continuous; }
    bool scheduleAvailabilityDownload(const std::string&, const std::string&, double) override {
        ++fState->availabilityDownloads;
        return true;
    }
    void cancelAvailabilityDownload() override {}

private:
    std::shared_ptr<EnvironmentState> fState;
};

class QJDigitalElevationModelTest : public ::testing::Test {
protected:
    QJDigitalElevationModelTest() {
        // The availability file says every 0.1 degree cell around (47, 8) has a tile.
        makeTile(fCache + "qjdavl.avl", R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8,
            "expirationAge": 100000000, "available": [[47.0, 8.0], [47.0, 8.1], [46.9, 8.0]]})");
    }
    ~QJDigitalElevationModelTest() override { QJDaemonSettings::instance()->remove("ForceDownloadDEMTiles"); }
    // A 6 x 6 tile of 0.001 degree cells at (47, 8): samples = step x column + base, uncertainty u.
    void tile(int step, int base, double uncertainty = 2.0) {
        std::string samples;
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c)
                samples += (samples.empty() ? "" : ", ") + std::to_string(base + step * c);
        makeTile(fState->tilePath = fRoot.path("dem.tile"),
                 R"({"kind": "dem", "sections": "none", "block": {"nrows": 6, "ncols": 6, "samples": [)" +
                     samples +
                     R"(], "xll": 8.0, "yll": 47.0, "cellsize": 0.001, "minalt": 100.0, "maxalt": 400.0,
                     "scale": 1.0, "uncertainty": )" +
                     std::to_string(uncertainty) + "}}");
    }
    static DEM::Fix fix(double lat, double lon, double accuracy = 3, double speed = 1) {
        DEM::Fix f;
        f.latitude = lat;
        f.longitude = lon;
        f.horizontalAccuracy = accuracy;
        f.speed = speed;
        f.course = 0;
        f.timestamp = 800000000;
        return f;
    }
    bool query(DEM::Fix& f, DEM::ReliabilityIndication& r) {
        double undulation = 0;
        return fModel->getAltitude(f, r, undulation);
    }

    pvtest::TemporaryRoot fRoot;
    std::string fCache = fRoot.makeDirectory("cache") + "/";
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    std::shared_ptr<EnvironmentState> fState = std::make_shared<EnvironmentState>();
    std::unique_ptr<DEM> fModel =
        std::make_unique<DEM>(std::make_unique<TestEnvironment>(fState), "https://tiles.test/3/v2", fCache);
};

} // namespace

TEST_F(QJDigitalElevationModelTest, TheAltitudeUnderAFixOnTheMappedTile) {
    tile(0, 0);
    DEM::ReliabilityIndication r{};
    DEM::Fix f = fix(47.0025, 8.0025);
    ASSERT_TRUE(query(f, r));
    EXPECT_NEAR(f.groundAltitude, 101.3, 1e-6);
    EXPECT_NEAR(f.groundAltitudeUncertainty, 2.0, 1e-6);
    EXPECT_EQ(r, DEM::kReliabilityNormal);
    EXPECT_NEAR(f.maxAbsSlope, 0, 1e-9);
    // At 23 m/s the tile's uncertainty counts 2.5 times.
    f = fix(47.0025, 8.0025, 3, 23);
    ASSERT_TRUE(query(f, r));
    EXPECT_NEAR(f.groundAltitudeUncertainty, 5.0, 1e-6);
    // The east edge is off the tile (and the fix then asks for a tile of its own).
    f = fix(47.0025, 8.006);
    query(f, r);
    EXPECT_TRUE(fLog.contains("DEM,not on the current in-memory tile"));
}

TEST_F(QJDigitalElevationModelTest, ASteepSlopeRaisesTheUncertaintyTo180Metres) {
    // 40 m per 0.001 degree of longitude (about 76 m at 47 degrees): slope about 0.53.
    tile(40, 0);
    DEM::ReliabilityIndication r{};
    DEM::Fix f = fix(47.0025, 8.0025, 100);
    ASSERT_TRUE(query(f, r));
    EXPECT_GT(std::fabs(f.slope), 0.5);
    EXPECT_GE(f.groundAltitudeUncertainty, 180);
}

// The slope's test points lie the fix's accuracy away, held to 5 to 65 m: on terrain rising evenly
// eastwards the east and west points differ by twice that distance times the grade, and half of it is
// the uncertainty. Rows of: accuracy, the distance the points are expected at.
TEST_F(QJDigitalElevationModelTest, SlopeTestPointsLieTheAccuracyAwayHeldTo5To65Metres) {
    tile(30, 0, 1.0); // 30 m per 0.001 degree of longitude: a grade of about 0.39
    DEM::ReliabilityIndication r{};
    DEM::Fix f = fix(47.0025, 8.0025, 10);
    ASSERT_TRUE(query(f, r));
    const double grade = f.groundAltitudeUncertainty / 10; // at 10 m
    EXPECT_NEAR(grade, 0.39, 0.02);
    const struct {
        double accuracy, distance;
    } cases[] = {{3, 5}, {5, 5}, {20, 20}, {65, 65}, {100, 65}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accuracy);
        f = fix(47.0025, 8.0025, c.accuracy);
        ASSERT_TRUE(query(f, r));
        EXPECT_NEAR(f.groundAltitudeUncertainty, grade * c.distance, 1e-6 * c.distance);
        EXPECT_NEAR(f.maxAbsSlope, grade, 1e-6);
    }
}

// With the filter on (motion type 5), three steep drops along the track begin a step episode: from then
// on the uncertainty is at least 40 m and the reliability 2; before it the activity's 4.
TEST_F(QJDigitalElevationModelTest, AStepEpisodeRaisesTheUncertaintyTo40WithReliability2) {
    // Falling 56 m (28 steps of 2 m) per 0.001 degree northwards: a grade of about -0.5.
    std::string samples;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            samples += (samples.empty() ? "" : ", ") + std::to_string(150 - 28 * r);
    makeTile(fState->tilePath = fRoot.path("dem.tile"),
             R"({"kind": "dem", "sections": "none", "block": {"nrows": 6, "ncols": 6, "samples": [)" +
                 samples +
                 R"(], "xll": 8.0, "yll": 47.0, "cellsize": 0.001, "minalt": 100.0, "maxalt": 400.0,
                 "scale": 2.0, "uncertainty": 1.0}})");
    fModel->feedMotion(5, 1);
    DEM::ReliabilityIndication r{};
    for (int i = 0; i <= 3; ++i) {
        SCOPED_TRACE(i);
        DEM::Fix f = fix(47.0005 + 0.001 * i, 8.0025);
        f.timestamp += 10 * i;
        ASSERT_TRUE(query(f, r));
        if (i < 3) {
            EXPECT_EQ(r, DEM::kReliabilityHigh);
            EXPECT_LT(f.groundAltitudeUncertainty, 40);
        } else {
            EXPECT_EQ(r, DEM::kReliabilityStep);
            EXPECT_GE(f.groundAltitudeUncertainty, 40);
        }
    }
}

// The model keeps the slope's test bearings while the course stays: answers equal a fresh model's.
TEST_F(QJDigitalElevationModelTest, KeptSlopeBearingsAnswerAsAFreshModel) {
    std::string samples;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            samples += (samples.empty() ? "" : ", ") + std::to_string(7 * c + 13 * r + (r * c) % 5);
    makeTile(fState->tilePath = fRoot.path("dem.tile"),
             R"({"kind": "dem", "sections": "none", "block": {"nrows": 6, "ncols": 6, "samples": [)" +
                 samples +
                 R"(], "xll": 8.0, "yll": 47.0, "cellsize": 0.001, "minalt": 100.0, "maxalt": 400.0,
                 "scale": 1.0, "uncertainty": 2.0}})");
    const double courses[] = {0, 0, 30, 30, -1, -1, 200, 200, 0, std::nan(""), 30};
    for (size_t i = 0; i < std::size(courses); ++i) {
        SCOPED_TRACE(i);
        // One latitude: the distance calculator's radii, kept for nearby latitudes, are then the same.
        DEM::Fix kept = fix(47.0022, 8.0021 + 0.0001 * double(i), 4 + double(i));
        kept.course = courses[i];
        DEM::Fix fresh = kept;
        DEM::ReliabilityIndication r{}, freshR{};
        const bool answered = query(kept, r);
        DEM other(std::make_unique<TestEnvironment>(fState), "https://tiles.test/3/v2", fCache);
        double undulation = 0;
        EXPECT_EQ(other.getAltitude(fresh, freshR, undulation), answered);
        EXPECT_EQ(answered, !std::isnan(courses[i]));
        EXPECT_EQ(kept.slope, fresh.slope);
        EXPECT_EQ(kept.maxAbsSlope, fresh.maxAbsSlope);
        EXPECT_EQ(kept.groundAltitude, fresh.groundAltitude);
        EXPECT_EQ(kept.groundAltitudeUncertainty, fresh.groundAltitudeUncertainty);
    }
}

TEST_F(QJDigitalElevationModelTest, RefusalsLeaveTheFixAlone) {
    tile(0, 0);
    DEM::ReliabilityIndication r{};
    DEM::Fix f = fix(47.0025, 8.0025);
    ASSERT_TRUE(query(f, r));
    // Airborne, or within 10 s of a tunnel: no altitude.
    fModel->setAirborneActivity(true);
    f = fix(47.0025, 8.0025);
    EXPECT_FALSE(query(f, r));
    EXPECT_EQ(f.groundAltitude, 0);
    fModel->setAirborneActivity(false);
    DEM::TunnelBridgeAssociation tunnel;
    tunnel.time = 995;
    tunnel.tunnel = true;
    fModel->setTunnelBridgeAssociation(tunnel);
    EXPECT_FALSE(query(f, r));
    tunnel.time = 989;
    fModel->setTunnelBridgeAssociation(tunnel);
    EXPECT_TRUE(query(f, r));
    // Terrain above 8850 m fails.
    tile(0, 0);
    makeTile(fState->tilePath, R"({"kind": "dem", "sections": "none", "block": {"nrows": 6, "ncols": 6,
        "fill": 10, "xll": 8.0, "yll": 47.0, "cellsize": 0.001, "minalt": 9000.0, "scale": 1.0}})");
    fModel->stop();
    f = fix(47.0025, 8.0025);
    EXPECT_FALSE(query(f, r));
    // Forced downloads: off the mapped tile means not available, and no tile is asked for.
    QJDaemonSettings::instance()->set("ForceDownloadDEMTiles", true);
    fModel->onDaemonSettingsChanged();
    f = fix(47.05, 8.05);
    EXPECT_FALSE(query(f, r));
    EXPECT_TRUE(fLog.contains("DEM,tile not available"));
    EXPECT_FALSE(fModel->tileNeeded().needed);
}

// "ForceDownloadDEMTiles" is read when the model is made and on the settings-changed event, not per query.
TEST_F(QJDigitalElevationModelTest, ForcedDownloadsFollowTheSettingsChangedEvent) {
    fState->tilePath.clear(); // the tiles manager holds none: a query off the mapped tile asks for one
    DEM::ReliabilityIndication r{};
    // Off every tile only one query in 8 tries a load; stop() forgets the tile asked for.
    auto asksForTile = [&] {
        fModel->stop();
        for (int i = 0; i < 8; ++i) {
            DEM::Fix f = fix(47.05, 8.05);
            EXPECT_FALSE(query(f, r));
        }
        return fModel->tileNeeded().needed;
    };
    EXPECT_TRUE(asksForTile());
    QJDaemonSettings::instance()->set("ForceDownloadDEMTiles", true);
    EXPECT_TRUE(asksForTile()); // not yet told
    fModel->onDaemonSettingsChanged();
    EXPECT_FALSE(asksForTile());
    QJDaemonSettings::instance()->set("ForceDownloadDEMTiles", false);
    fModel->onDaemonSettingsChanged();
    EXPECT_TRUE(asksForTile());
    // A model made while the setting is on forces from its first query.
    QJDaemonSettings::instance()->set("ForceDownloadDEMTiles", true);
    fModel =
        std::make_unique<DEM>(std::make_unique<TestEnvironment>(fState), "https://tiles.test/3/v2", fCache);
    EXPECT_FALSE(asksForTile());
}

TEST_F(QJDigitalElevationModelTest, TheMotionActivityChoosesFilterAndReliability) {
    fModel->feedMotion(5, 1);
    EXPECT_TRUE(fModel->useAltitudeFilter());
    EXPECT_TRUE(fModel->highReliabilityActivity());
    fModel->feedMotion(20, 1); // unknown: unchanged
    EXPECT_TRUE(fModel->useAltitudeFilter());
    fModel->feedMotion(8, 1);
    EXPECT_FALSE(fModel->useAltitudeFilter());
    EXPECT_TRUE(fModel->highReliabilityActivity());
    EXPECT_TRUE(fModel->activityAllowsCellularDownload());
    fModel->feedMotion(0, 1);
    EXPECT_FALSE(fModel->highReliabilityActivity());
    fModel->feedMotion(8, 0);
    EXPECT_FALSE(fModel->activityAllowsCellularDownload());
}

TEST_F(QJDigitalElevationModelTest, AMissingTileIsRequestedWithItsNeighboursOnWifi) {
    fState->tilePath.clear(); // the tiles manager holds none
    fState->associated = true;
    DEM::ReliabilityIndication r{};
    DEM::Fix f = fix(47.05, 8.05, 50);
    EXPECT_FALSE(query(f, r));
    ASSERT_TRUE(fModel->tileNeeded().needed);
    fModel->downloadIfNeeded(f, false, true);
    // The centre first (over cellular: poor GNSS), then the available neighbours' cells.
    ASSERT_EQ(fState->requests.size(), 3u);
    EXPECT_EQ(fState->requests[0], (std::pair<double, double>{47.05, 8.05}));
    EXPECT_TRUE(fState->details[0].cellIfCurrent);
    EXPECT_FALSE(fState->details[1].cellIfCurrent);
    // Not again within 31 s.
    f.timestamp += 31;
    fModel->downloadIfNeeded(f, false, true);
    EXPECT_EQ(fState->requests.size(), 3u);
}

// A neighbour's south-west corner worked out in floating point can fall a hair short of its own cell
// (47.3 - 0.1 gives 47.199999...): each neighbour is asked about by a point inside it, the point it is
// requested at. Rows of: the needed point, the one neighbour cell the server has (an inner point of it).
TEST_F(QJDigitalElevationModelTest, ANeighbourIsJudgedByItsOwnCellNotTheOneBelowIt) {
    fState->tilePath.clear(); // the tiles manager holds none
    fState->associated = true;
    const struct {
        double lat, lon, neighbourLat, neighbourLon;
    } cases[] = {
        {47.35, 8.05, 47.22, 8.02}, // one row south: computed as 47.1999...
        {47.35, 8.05, 47.12, 8.02}, // two rows south: 47.0999...
        {47.05, 8.25, 47.02, 8.32}, // one column east: 8.2999...
        {47.05, 8.25, 47.02, 8.02}, // two columns west: 7.9999...
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon << " -> " << c.neighbourLat << ", "
                                        << c.neighbourLon);
        const std::string cache = fRoot.makeDirectory("cache-" + std::to_string(c.neighbourLat) + "-" +
                                                      std::to_string(c.neighbourLon)) +
                                  "/";
        makeTile(cache + "qjdavl.avl",
                 R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8, "expirationAge": 100000000,
                     "available": [[)" +
                     std::to_string(c.lat) + ", " + std::to_string(c.lon) + "], [" +
                     std::to_string(c.neighbourLat) + ", " + std::to_string(c.neighbourLon) + "]]}");
        fState->requests.clear();
        DEM model(std::make_unique<TestEnvironment>(fState), "https://tiles.test/3/v2", cache);
        DEM::ReliabilityIndication r{};
        DEM::Fix f = fix(c.lat, c.lon, 5);
        EXPECT_FALSE(model.getAltitude(f, r, *std::make_unique<double>()));
        ASSERT_TRUE(model.tileNeeded().needed);
        model.downloadIfNeeded(f, true, false);
        EXPECT_EQ(fState->requests.size(), 2u);
        if (fState->requests.size() != 2u)
            continue;
        EXPECT_EQ(fState->requests[0], (std::pair<double, double>{c.lat, c.lon}));
        // The request lies in the neighbour's cell.
        EXPECT_EQ(std::floor(fState->requests[1].first * 10), std::floor(c.neighbourLat * 10));
        EXPECT_EQ(std::floor(fState->requests[1].second * 10), std::floor(c.neighbourLon * 10));
    }
}

TEST_F(QJDigitalElevationModelTest, FailedAvailabilityDownloadsStretchTheRetry) {
    for (int i = 0; i < 5; ++i)
        fModel->onAvlFileUpdated(3);
    EXPECT_EQ(fModel->avlRetryMultiplier(), 15);
    fModel->onAvlFileUpdated(2);
    EXPECT_EQ(fModel->avlRetryMultiplier(), 1);
    // Location services off deletes the file; on again asks for it once.
    const int before = fState->availabilityDownloads;
    fModel->onManagerNotification(4, 0);
    EXPECT_FALSE(tiletest::readBytes(fCache + "qjdavl.avl").size() > 0);
    fModel->onManagerNotification(4, 1);
    fModel->onManagerNotification(4, 1);
    EXPECT_EQ(fState->availabilityDownloads, before + 1);
}

// An expired availability file asks for a new one; once the new one is in place the model asks no more,
// though the fix stays on its mapped tile (where the availability is not asked again).
TEST_F(QJDigitalElevationModelTest, AReplacedAvailabilityFileEndsTheRequestsForIt) {
    const std::string expired = R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 1e8,
        "expirationAge": 1000, "available": [[47.0, 8.0]]})";
    makeTile(fCache + "qjdavl.avl", expired);
    tile(0, 0);
    DEM::ReliabilityIndication r{};
    DEM::Fix f = fix(47.0025, 8.0025);
    ASSERT_TRUE(query(f, r));
    ASSERT_TRUE(fModel->availability().needsDownload());
    const int before = fState->availabilityDownloads;
    f.timestamp += 30;
    fModel->downloadIfNeeded(f, true, false);
    EXPECT_EQ(fState->availabilityDownloads, before + 1);

    // The download completes with a file that is good for years.
    makeTile(fCache + "qjdavl.avl.gz", R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 8e8,
        "expirationAge": 100000000, "available": [[47.0, 8.0]]})",
             true);
    fModel->onAvlFileUpdated(1);
    fModel->onAvlFileUpdated(2);
    EXPECT_FALSE(fModel->availability().needsDownload());
    for (int i = 1; i <= 4; ++i) {
        f.timestamp += 30 * i;
        fState->now = f.timestamp;
        ASSERT_TRUE(query(f, r));
        fModel->downloadIfNeeded(f, true, false);
    }
    EXPECT_EQ(fState->availabilityDownloads, before + 1);

    // A download that does not decompress says so and leaves the need for the file where it was.
    const std::string gz = tiletest::readBytes(fCache + "qjdavl.avl.gz");
    tiletest::writeBytes(fCache + "qjdavl.avl.gz", gz.substr(0, gz.size() / 2));
    std::remove((fCache + "qjdavl.avl").c_str());
    fModel->onAvlFileUpdated(2);
    EXPECT_TRUE(fLog.contains("#Warning,DEM,could not decompress the availability file"));
}

// Without the availability file the model asks for it once at its start; the location-services
// notification that follows (services on) asks no second time while that download runs, but does after
// services went off and on again.
TEST_F(QJDigitalElevationModelTest, AStartWithoutTheAvailabilityFileAsksForItOnce) {
    const std::string cache = fRoot.makeDirectory("empty-cache") + "/";
    auto state = std::make_shared<EnvironmentState>();
    DEM model(std::make_unique<TestEnvironment>(state), "https://tiles.test/3/v2", cache);
    EXPECT_EQ(state->availabilityDownloads, 1);
    model.onManagerNotification(4, 1);
    EXPECT_EQ(state->availabilityDownloads, 1);
    model.onManagerNotification(4, 0);
    model.onManagerNotification(4, 1);
    EXPECT_EQ(state->availabilityDownloads, 2);
}

}  // namespace qj_digital_elevation_model_tests
