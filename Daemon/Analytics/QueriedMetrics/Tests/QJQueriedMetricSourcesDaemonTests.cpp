// The daemon's queried-metric sources when their owners are absent (a vendor without them, no
// coprocessor): each row falls back to its defaults or submits nothing, and nothing waits.
#include "Daemon/Analytics/QJQueriedMetricDispatcher.h"
#include "Daemon/Analytics/QueriedMetrics/QJQueriedMetricSourcesDaemon.h"
#include "Daemon/Analytics/Tests/QJDaemonStatsTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTX.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProvider.h"
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderAdapter.h"
#include "Daemon/Shared/LocationController/Tests/QJLocationControllerTestService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>

namespace T = QJDaemonStats_Type;
using qjtest::lastMessage;

namespace {

// A location controller whose map matcher tried 7 times since the last call, missed 3 and lacked data
// twice; present only while a test says so (the class registry outlives the tests).
class MatchingController : public QJLocationControllerTestService {
public:
    static inline std::atomic<bool> sPresent{false};
    static bool isSupported() { return sPresent; }
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QueriedSourcesControllerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    T::LocationMapMatching syncgetMetric(T::LocationMapMatching record) override {
        record.attempts = 7;
        record.noMatch = 3;
        record.noData = 2;
        return record;
    }
};

class QueriedMetricSources : public qjtest::DaemonStatsTest {
protected:
    QueriedMetricSources() {
        QJQueriedMetricsInstallDaemonSources();
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr);
    }
    ~QueriedMetricSources() override {
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr, false);
        QJQueriedMetrics::setSources({});
        fVendor->retireAllServices();
    }
    void ask(T::MetricId id) { QJDaemonStats::submitMetric(fUniverse, id, "com.example.asker"); }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("QueriedSourcesSilo"), fVendor);
};

TEST_F(QueriedMetricSources, AbsentOwnersGiveTheDefaultsOrNothing) {
    for (T::MetricId id : {0xa0009u, 0xa000au, 0xa000du, 0xa0017u, 0xa001eu, 0xa002au})
        ask(id);
    EXPECT_EQ(lastMessage<mtx::metrics::MotionGyroMiniCal>(0xa000d).hourselapsed(), INT32_MAX);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationWifiUsage>(0xa000a).totalscans(), 0);
    EXPECT_FALSE(lastMessage<mtx::metrics::MotionNoGPSRunAllDay>(0xa0017).companiononlynogpsrun());
    for (T::MetricId id : {0xa0009u, 0xa000au, 0xa000du, 0xa0017u, 0xa001eu, 0xa002au})
        EXPECT_EQ(mtx::testing::journalFor(id).size(), 1u) << std::hex << id;
    // Without a coprocessor, a map matcher, a companion aggregator or a pressure calibration database.
    for (T::MetricId id : {0xa0010u, 0xa0016u, 0xa0023u, 0xa000cu, 0xa0019u, 0xa0022u})
        ask(id);
    for (T::MetricId id : {0xa0010u, 0xa0016u, 0xa0023u, 0xa000cu, 0xa0019u, 0xa0022u})
        EXPECT_TRUE(mtx::testing::journalFor(id).empty()) << std::hex << id;
    EXPECT_EQ(QJQueriedMetrics::registrationTable(fUniverse).front(), 0xa0001u);
}

TEST_F(QueriedMetricSources, MapMatchingFiguresComeFromTheLocationController) {
    MatchingController::sPresent = true;
    QJRegisterServiceClass<MatchingController>("QJLocationController");
    ask(0xa000c);
    MatchingController::sPresent = false;
    const auto sent = mtx::testing::messagesFor<mtx::metrics::LocationMapMatching>(0xa000c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bundleid(), "com.example.asker");
    EXPECT_EQ((std::array<int32_t, 3>{sent[0].attempts(), sent[0].nomatch(), sent[0].nodata()}),
              (std::array<int32_t, 3>{7, 3, 2}));
}

// The no-GPS run comes from the running aggregator the vendor starts, and asking clears it there.
TEST_F(QueriedMetricSources, TheNoGpsRunComesFromTheRunningAggregatorAndAskingClearsIt) {
    QJRunningAggregatorMTX::registerServiceClass();
    auto aggregator =
        std::dynamic_pointer_cast<QJRunningAggregatorMTX>(fVendor->getServiceWithName("QJRunningAggregatorMTX"));
    ASSERT_NE(aggregator, nullptr);
    for (int i = 0; i < 11; ++i) { // ten minutes at a running cadence
        clock.advance(60);
        QJRunningAggregatorMTX::getSilo()->sync([&] {
            QJStepCountEntry e;
            e.startTime = PVAbsoluteTimeGetCurrent();
            e.currentCadence = 2.5;
            aggregator->onStepNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry, e);
        });
    }
    ask(0xa0017);
    EXPECT_TRUE(lastMessage<mtx::metrics::MotionNoGPSRunAllDay>(0xa0017).companiononlynogpsrun());
    ask(0xa0017);
    EXPECT_FALSE(lastMessage<mtx::metrics::MotionNoGPSRunAllDay>(0xa0017).companiononlynogpsrun());
}

// The all-day figures are the collector's own, marked valid and stamped when asked; asking starts a new
// period.
TEST_F(QueriedMetricSources, TheAllDayFitnessRecordComesFromTheCollectorStampedWhenAsked) {
    QJFitnessTrackingAllDayMTX& collector = QJFitnessTrackingAllDayMTX::instance();
    T::MotionFitnessAllDay earlier;
    collector.getStats(earlier); // what other tests left
    collector.addPushFailure();
    collector.addPushFailure();
    collector.addWorkoutPredictorValues(1, 2, 3);
    clock.advance(30);
    const double asked = PVAbsoluteTimeGetCurrent();
    ask(0xa0013);
    auto sent = lastMessage<mtx::metrics::MotionFitnessAllDay>(0xa0013);
    EXPECT_EQ(sent.numpushfailures(), 2);
    ASSERT_EQ(sent.workoutpredictorvalues3_size(), 1);
    EXPECT_EQ(sent.workoutpredictorvalues3(0), 3u);
    EXPECT_EQ(sent.timestamp(), uint64_t((asked + 978307200) * 1000.0));
    EXPECT_TRUE(log.contains("metric.valid,1,"));

    ask(0xa0013);
    sent = lastMessage<mtx::metrics::MotionFitnessAllDay>(0xa0013);
    EXPECT_EQ(sent.numpushfailures(), 0);
    EXPECT_EQ(sent.workoutpredictorvalues3_size(), 0);
}

} // namespace

namespace {

// The cell tower sources come from the unified cell location provider the vendor runs: what its metrics
// counted reaches the hub coarsened, and asking starts the report counters again there.
TEST_F(QueriedMetricSources, CellTowerSourcesComeFromTheRunningCellProviderAndAskingStartsThemAgain) {
    QJPlatformInfo::resetCachesForTesting(2); // hardware with a cellular radio
    QJDaemonCache::instance()->setStoreInterval(0);
    ASSERT_TRUE(QJUnifiedCellLocationProviderAdapter::isSupported());
    QJUnifiedCellLocationProviderAdapter::registerServiceClass();
    fVendor->setServiceReplacementMap({{"QJUnifiedCellLocationProvider", "QJUnifiedCellLocationProvider"}},
                                      QJServiceVendor::kMissBehaviorUnsupported);
    auto adapter = std::dynamic_pointer_cast<QJUnifiedCellLocationProviderAdapter>(
        fVendor->getServiceWithName("QJUnifiedCellLocationProvider"));
    ASSERT_NE(adapter, nullptr);
    QJUnifiedCellLocationProviderAdapter::getSilo()->sync([&] {
        ASSERT_NE(adapter->adaptee(), nullptr);
        for (int i = 0; i < 123; ++i)
            adapter->adaptee()->recordLocationAttempt(1, 2, 0);
    });
    ask(0xa002a);
    auto sent = lastMessage<mtx::metrics::LocationCellTileUsage>(0xa002a);
    EXPECT_EQ((std::array<int32_t, 3>{sent.attempts(), sent.network(), sent.tiles()}),
              (std::array<int32_t, 3>{120, 120, 240}));
    QJUnifiedCellLocationProviderAdapter::getSilo()->sync(
        [&] { EXPECT_EQ(adapter->adaptee()->metrics().attempts, 0); });
    ask(0xa002a);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationCellTileUsage>(0xa002a).attempts(), 0);
}

} // namespace
