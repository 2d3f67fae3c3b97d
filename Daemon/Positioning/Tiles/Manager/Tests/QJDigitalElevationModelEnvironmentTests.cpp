// The digital elevation model in process with the tiles manager service: an elevation tile indexed by
// the manager answers the model's altitude query through the service's proxy, and the daemon's
// settings-changed notification reaches the model through its environment.
#include "Daemon/Positioning/Tiles/Manager/QJDigitalElevationModelEnvironment.h"
#include "Daemon/Positioning/Tiles/Manager/Tests/QJTilesManagerTestSupport.h"
#include "Daemon/Core/DataProtection/Tests/QJDataProtectionTestSupport.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVWaitUntil.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_digital_elevation_model_environment_tests {

using namespace tilesmanagertest;

namespace {

class QJDigitalElevationModelEnvironmentTest : public ::testing::Test {
protected:
    QJDigitalElevationModelEnvironmentTest() {
        std::filesystem::create_directories(fCache + "adsf");
        makeTile(fCache + "adsf/t00000001", R"({"kind": "dem", "y": 1370000, "x": 1880000, "version": 2,
            "block": {"nrows": 6, "ncols": 6, "fill": 20, "xll": 8.0, "yll": 47.0, "cellsize": 0.0166666666667,
            "minalt": 300.0, "scale": 1.0, "uncertainty": 3.0}})");
        makeTile(fCache + "qjdavl.avl", R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8,
            "expirationAge": 100000000, "available": [[47.0, 8.0], [47.1, 8.0]]})");
        QJTilesManagerAdapter::registerServiceClass();
        fVendor->ensureServiceIsRunning("QJTilesManager");
        pvtest::drain();
        fSilo->sync([&] {
            auto environment = std::make_unique<QJDigitalElevationModelEnvironment>(fUniverse);
            QJDigitalElevationModelEnvironment* raw = environment.get();
            fModel = std::make_unique<QJDigitalElevationModel>(std::move(environment),
                                                               "https://tiles.test/3/v2", fCache);
            raw->attach(fModel.get());
        });
        pvtest::drain();
    }
    ~QJDigitalElevationModelEnvironmentTest() override {
        fSilo->sync([&] { fModel.reset(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJDaemonSettings::instance()->remove("ForceDownloadDEMTiles");
    }
    // The tiles manager's indexing runs on its own silo; ask once it is done.
    bool query(QJDigitalElevationModel::Fix& fix, double latitude, double longitude) {
        bool ok = false;
        fSilo->sync([&] {
            fix.latitude = latitude;
            fix.longitude = longitude;
            fix.horizontalAccuracy = 10;
            fix.speed = 1;
            fix.timestamp = PVAbsoluteTimeGetCurrent();
            QJDigitalElevationModel::ReliabilityIndication reliability{};
            double undulation = 0;
            ok = fModel->getAltitude(fix, reliability, undulation);
        });
        return ok;
    }

    pvtest::TemporaryRoot fRoot;
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    dataprotectiontest::UnlockedDataProtection fDataProtection; // the tiles manager asks it
    std::string fCache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fSilo = QJDispatchSilo::create("DemOwnerSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJDigitalElevationModel> fModel;
};

} // namespace

// The model answers from the tile the manager holds, and reads "ForceDownloadDEMTiles" once, then again on
// the daemon's settings-changed notification. (One test: the tiles manager service is one per process.)
TEST_F(QJDigitalElevationModelEnvironmentTest, TheManagersTileAnswersAndTheSettingsEventReachesTheModel) {
    QJDigitalElevationModel::Fix fix;
    ASSERT_TRUE(query(fix, 47.05, 8.05)); // maps the tile
    EXPECT_NEAR(fix.groundAltitude, 321.3, 1e-6);
    ASSERT_TRUE(query(fix, 47.05, 8.05)); // and, on it, the next load off it is not skipped
    QJDaemonSettings::instance()->set("ForceDownloadDEMTiles", true);
    PVNotify::post("com.veltrix.vantaged/Prefs");
    pvtest::drain();
    // Off the mapped tile, where an available tile would otherwise be looked for: forced, it is not.
    EXPECT_FALSE(query(fix, 47.15, 8.05));
    EXPECT_TRUE(fLog.contains("DEM,tile not available"));
    EXPECT_FALSE(fModel->tileNeeded().needed);
    // And back off: the tile is looked for (the tiles manager holds none there, so one is asked for).
    QJDaemonSettings::instance()->set("ForceDownloadDEMTiles", false);
    PVNotify::post("com.veltrix.vantaged/Prefs");
    pvtest::drain();
    EXPECT_FALSE(query(fix, 47.15, 8.05));
    EXPECT_TRUE(fModel->tileNeeded().needed);
}

namespace {

// A model in the daemon's surroundings without its availability file: the daemon status service says
// the network is there, and the tiles server is a loopback one that holds the compressed file.
class QJDigitalElevationModelAvailabilityTest : public ::testing::Test {
protected:
    QJDigitalElevationModelAvailabilityTest() {
        QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        const std::string served = fRoot.path("served.avl.gz");
        makeTile(served, R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8,
            "expirationAge": 100000000, "available": [[47.05, 8.05]]})",
                 true);
        fFile = tiletest::readBytes(served);
        QJDaemonStatusAdapter::registerServiceClass();
        fVendor->ensureServiceIsRunning("QJDaemonStatus");
        pvtest::drain();
    }
    ~QJDigitalElevationModelAvailabilityTest() override {
        fSilo->sync([&] { fModel.reset(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        fServer.release();
        QJDaemonCache::instance()->clear(("FileUpdate." + fServer.url("/3/v2/qjdavl.avl.gz")).c_str(), -1);
        QJDaemonSettings::instance()->remove(QJFileDownload::kAllowLoopbackHTTPSetting);
    }
    void make() {
        fSilo->sync([&] {
            auto environment = std::make_unique<QJDigitalElevationModelEnvironment>(fUniverse);
            QJDigitalElevationModelEnvironment* raw = environment.get();
            fModel = std::make_unique<QJDigitalElevationModel>(std::move(environment), fServer.url("/3/v2"),
                                                               fCache);
            raw->attach(fModel.get());
        });
    }

    pvtest::TemporaryRoot fRoot;
    std::string fCache = fRoot.makeDirectory("cache") + "/";
    std::string fFile;
    pvtest::HTTPServer fServer{[this](const pvtest::HTTPServer::Request& r) {
        return r.target == "/3/v2/qjdavl.avl.gz" ? pvtest::HTTPServer::answer(200, fFile)
                                                 : pvtest::HTTPServer::answer(404);
    }};
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fSilo = QJDispatchSilo::create("DemAvailabilityOwnerSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJDigitalElevationModel> fModel;
};

} // namespace

// The start's request goes through the real file updater; its completion unpacks the file beside it,
// and the availability then answers from it.
TEST_F(QJDigitalElevationModelAvailabilityTest, AStartWithoutTheFileFetchesAndUnpacksIt) {
    make();
    ASSERT_TRUE(pvtest::waitUntil([&] { return std::filesystem::exists(fCache + "qjdavl.avl"); }));
    ASSERT_EQ(fServer.requests().size(), 1u);
    pvtest::drain();
    fSilo->sync([&] {
        QJDemTileAvailability& availability = fModel->availability();
        EXPECT_TRUE(availability.isTileAvailable(47.05, 8.05));
        EXPECT_FALSE(availability.isTileAvailable(47.25, 8.05));
        EXPECT_FALSE(availability.needsDownload());
    });
}

}  // namespace qj_digital_elevation_model_environment_tests
