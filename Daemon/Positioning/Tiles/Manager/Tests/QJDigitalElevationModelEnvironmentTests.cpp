// The digital elevation model in process with the tiles manager service: an elevation tile indexed by
// the manager answers the model's altitude query through the service's proxy.
#include "Daemon/Positioning/Tiles/Manager/QJDigitalElevationModelEnvironment.h"
#include "Daemon/Positioning/Tiles/Manager/Tests/QJTilesManagerTestSupport.h"

using namespace tilesmanagertest;

TEST(QJDigitalElevationModelEnvironmentTest, TheModelReadsTheTileTheManagerHolds) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    const std::string cache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    std::filesystem::create_directories(cache + "adsf");
    makeTile(cache + "adsf/t00000001", R"({"kind": "dem", "y": 1370000, "x": 1880000, "version": 2,
        "block": {"nrows": 6, "ncols": 6, "fill": 20, "xll": 8.0, "yll": 47.0, "cellsize": 0.0166666666667,
        "minalt": 300.0, "scale": 1.0, "uncertainty": 3.0}})");
    makeTile(cache + "qjdavl.avl", R"({"kind": "avl", "minLat": 40, "maxLat": 50, "timestamp": 9e8,
        "expirationAge": 100000000, "available": [[47.0, 8.0]]})");

    QJTilesManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("DemOwnerSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    vendor->ensureServiceIsRunning("QJTilesManager");
    pvtest::drain();

    std::unique_ptr<QJDigitalElevationModel> model;
    bool ok = false;
    QJDigitalElevationModel::Fix fix;
    silo->sync([&] {
        auto environment = std::make_unique<QJDigitalElevationModelEnvironment>(universe);
        QJDigitalElevationModelEnvironment* raw = environment.get();
        model = std::make_unique<QJDigitalElevationModel>(std::move(environment), "https://tiles.test/3/v2",
                                                          cache);
        raw->attach(model.get());
    });
    // The tiles manager's indexing runs on its own silo; ask once it is done.
    silo->sync([&] {
        fix.latitude = 47.05;
        fix.longitude = 8.05;
        fix.horizontalAccuracy = 10;
        fix.speed = 1;
        fix.timestamp = PVAbsoluteTimeGetCurrent();
        QJDigitalElevationModel::ReliabilityIndication reliability{};
        double undulation = 0;
        ok = model->getAltitude(fix, reliability, undulation);
    });
    EXPECT_TRUE(ok);
    EXPECT_NEAR(fix.groundAltitude, 321.3, 1e-6);
    silo->sync([&] { model.reset(); });
    vendor->retireAllServices();
    pvtest::drain();
}
