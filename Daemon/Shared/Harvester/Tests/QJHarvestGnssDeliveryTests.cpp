// A validated GNSS fix goes from the real GPS harvesting monitor through the real controller's delivery to
// a real trace collector whole: the trace's location keeps the fix's private part (its satellites and its
// uncertainty ellipse), as a location-controller fix's does.
#include "Daemon/Shared/Harvester/QJHarvestController.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/Trace/QJSubHarvesterTrace.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/Tests/QJTraceTestDoubles.h"
#include "Daemon/Shared/Harvester/Tests/QJHarvestControllerTestDoubles.h"

#include <gtest/gtest.h>

// Named: the unity build joins this file's anonymous namespace with the drive test's.
namespace gnssdelivery {

// Base of every time in the test. The fixture's fixes derive their position from the distance to
// it, so a fix at kStart + 8 lies at latitude 46.5008.
constexpr double kStart = 820000000;

// Fixture with a real controller, monitor and trace collector over fake externals. SetUp builds
// them in dependency order: the classifier before the store that takes it, and the controller
// before the monitor and trace that point at it.
struct GnssDelivery : ::testing::Test {
    pvtest::TemporaryRoot root;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("GnssDeliveryTestQueue");
    std::shared_ptr<harvestcontrollertest::FakeExternal> external =
        std::make_shared<harvestcontrollertest::FakeExternal>();
    std::shared_ptr<tracetest::External> traceExternal = std::make_shared<tracetest::External>();
    std::shared_ptr<QJHLocationClassifier> classifier;
    std::unique_ptr<QJHRequestStore> store;
    std::shared_ptr<QJHarvestController> controller;
    std::shared_ptr<QJMonitorGps> monitor;
    std::shared_ptr<QJSubHarvesterTrace> trace;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(80); // the GNSS watch: the monitor is supported
        QJDaemonStats::resetInstanceForTesting();
        external->now = kStart;
        external->providers = QJPlatformInfo::kProviderLocationGps | QJPlatformInfo::kProviderLocationWifi;
        classifier = QJHLocationClassifier::initInUniverse(
            QJIntersiloUniverse::newIsolatedUniverse(QJDispatchSilo::createWithUnderlyingQueue(queue)));
        store = std::make_unique<QJHRequestStore>(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
        controller = std::make_shared<QJHarvestController>(external);
        // The pieces hold the controller without owning it, as in the service.
        std::shared_ptr<QJHarvestController> c(controller.get(), [](QJHarvestController*) {});
        monitor = std::make_shared<QJMonitorGps>(nullptr, std::make_shared<harvestcontrollertest::SilentMonitorExternal>(), c, c);
        trace = std::make_shared<QJSubHarvesterTrace>(nullptr, traceExternal, c, c, c, nullptr, store.get(),
                                                      [] { return 0.0; });
        // Harvesting is enabled after the monitor and the trace have been handed over. The test
        // asserts trace->isEnabled() before it feeds anything, so a change in this setup shows up
        // there first.
        controller->setup(monitor, nullptr, nullptr, {trace});
        controller->setHarvestingEnabled(true);
    }
    void TearDown() override {
        controller.reset();
        trace.reset();
        monitor.reset();
        store.reset();
        classifier.reset();
        // Drained once the objects are released and before the process-wide caches are reset, so
        // that work still queued does not run into the next test's state.
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        QJDaemonStats::resetInstanceForTesting();
    }

    // The GNSS provider's notification of a moving fix at the time, with its private part.
    QJLocationProvider_Type::NotificationData gnss(double t) {
        QJLocationProvider_Type::NotificationData data;
        // Each second moves the fix 1e-4 degrees north, about 11 m, which agrees with the course
        // of 0 set below.
        data.location.coordinate = {46.5 + (t - kStart) * 1e-4, 6.6};
        data.location.horizontalAccuracy = 5;
        data.location.speed = 16;
        data.location.course = 0;
        data.location.timestamp = t;
        data.location.type = kQJLocationTypeGPS;
        data.location.referenceFrame = kQJLocationReferenceFrameWGS84;
        data.locationPrivate = QJDaemonLocationPrivate::empty();
        // 7.5, 4.25 and 30 have exact binary forms, so a narrowing to float on the way to the
        // trace does not change them.
        data.locationPrivate.horzUncSemiMaj = 7.5;
        data.locationPrivate.horzUncSemiMin = 4.25;
        data.locationPrivate.horzUncSemiMajAz = 30;
        QJClientSatelliteInfo sat;
        sat.satId = 12;
        // The decimals are chosen so that cutting and rounding differ: 41.37 in tenths is 413 when
        // cut and 414 when rounded, and 56.78 gives 567 or 568. The test expects the cut values.
        sat.cno = 41.37;
        sat.azimuth = 123.45;
        sat.elevation = 56.78;
        sat.isUsedInFix = true;
        // The same satellite goes into two constellations, and the other lists stay as empty()
        // made them. The last expectations rely on that for GLONASS and QZSS.
        data.locationPrivate.satelliteReport.gps = {sat};
        data.locationPrivate.satelliteReport.galileo = {sat};
        return data;
    }
};

} // namespace gnssdelivery

using gnssdelivery::GnssDelivery;

TEST_F(GnssDelivery, ATracesGnssLocationKeepsTheFixsSatellitesAndEllipse) {
    ASSERT_TRUE(trace->isEnabled());
    // A location-controller fix starts the trace.
    auto started = tracetest::payload(gnssdelivery::kStart, kQJLocationTypeWifi, 30);
    controller->onLocationNotification(0, 5, &started);
    ASSERT_TRUE(trace->isTraceActive());
    // The monitor hands fixes on once it has warmed up.
    for (int i = 0; i < 8; ++i) {
        // The clock is moved to the fix's own time before each delivery, so every one of the eight
        // fixes arrives with an age of zero.
        external->now = gnssdelivery::kStart + 1 + i;
        monitor->onGpsNotification(1, QJLocationProvider_Type::kNotificationLocation, gnss(external->now));
    }
    // The loop overwrites last at each match, so the checks below see the newest cached GNSS
    // event. The Wi-Fi fix that started the trace is passed over by its provider.
    const qjp::QJPLocation* last = nullptr;
    for (const auto& e : trace->cache().cachedEvents())
        if (e.has_location() && e.location().provider() == kQJLocationTypeGPS)
            last = &e.location();
    ASSERT_NE(last, nullptr) << "no GNSS location reached the trace";
    // This flag tells a monitor's fix from a location controller's, so it shows which path the
    // event took.
    EXPECT_FALSE(last->isfromlocationcontroller());
    EXPECT_FLOAT_EQ(last->horzuncsemimaj(), 7.5f);
    EXPECT_FLOAT_EQ(last->horzuncsemimin(), 4.25f);
    EXPECT_FLOAT_EQ(last->horzuncsemimajaz(), 30.f);
    ASSERT_TRUE(last->has_satreport());
    // Both constellations were given the same satellite, so one set of expectations serves for
    // both.
    for (const qjp::QJPSatelliteInfo* info : {&last->satreport().gps(), &last->satreport().galileo()}) {
        ASSERT_EQ(info->satids_size(), 1);
        EXPECT_EQ(info->satids(0), 12);
        // Signal strength and angles are stored as whole tenths with the rest cut off: 41.37
        // becomes 413, 123.45 becomes 1234 and 56.78 becomes 567.
        EXPECT_EQ(info->cnos(0), 413);
        EXPECT_EQ(info->azimuths(0), 1234);
        EXPECT_EQ(info->elevations(0), 567);
        EXPECT_TRUE(info->isusedinfixes(0));
    }
    // A constellation without satellites leaves no message at all, not an empty one.
    EXPECT_FALSE(last->satreport().has_glonass());
    EXPECT_FALSE(last->satreport().has_qzss());
}
