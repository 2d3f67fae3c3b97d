// The pressure calibration database over SQLite in a root of the test's own (isolated universe, so no
// controller, but for one test that goes through the real one): the fit from the stored rounds, the
// round limit with and without keep-all, loading, the deviation limit of a run, damaged rows, the
// dispatcher of a calibration, the device classes, the controller's runs, and the pressure bias service
// following the running database.
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabase.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/DeviceMotion/QJSensorCalibrationStaticDetector.h"
#include "Shared/Motion/SensorCalibration/QJPressureBias.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationController.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationControllerAdapter.h"
#include "Shared/Motion/SensorCalibration/Tests/QJGyroDatabaseTestSupport.h"
#include "Shared/Motion/SensorCalibration/Tests/QJPressureTestSupport.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <memory>
#include <optional>

#include <string>
#include <thread>
#include <vector>

namespace {

using Database = QJPressureCalibrationDatabase;

class PressureCalibrationDatabaseTest : public qjgyrotest::DatabaseTest<Database> {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        fSettings = std::make_shared<QJFakeMotionSettings>();
    }
    void open(int32_t minimumBins = 3) {
        Database::Environment e;
        e.minimumBins = minimumBins;
        e.settings = fSettings;
        e.barometer = [this](QJMotionNotifier::Dispatcher*, bool add) { fBarometer.push_back(add); };
        make(std::move(e));
    }
    // Rounds written straight into the table (made by a first opening), coefficient 0.001 * (round + 1).
    void storeRows(const std::vector<int32_t>& rounds) {
        open();
        close();
        QJSqliteDatabase writer(Database::getSqlProperties());
        for (int32_t r : rounds)
            ASSERT_TRUE(writer.executeSql(("INSERT INTO PressureCalibration VALUES (" + std::to_string(r) +
                                           ", " + std::to_string(0.001 * (r + 1)) + ", 0.001)")
                                              .c_str()));
    }
    int64_t rows(const char* where = "1") {
        QJSqliteDatabase reader(Database::getSqlProperties());
        return qjsqlitetest::queryInt(
            reader, (std::string("SELECT COUNT(*) FROM PressureCalibration WHERE ") + where).c_str());
    }
    // A run over bins 30 to 32, two samples each at +-deviation around 0 (so slope 0, deviation exact).
    void run(float deviation) {
        on([&] {
            fDb->beginRun(false);
            for (float t : {30.5f, 31.5f, 32.5f})
                for (float p : {deviation, -deviation}) {
                    const QJPressure::Sample s{0, p, t};
                    fDb->estimator().insertPoint(&s);
                }
            fDb->endRun();
            fDb->teardown();
            return true;
        });
    }
    bool fit(QJMotionTypePressureBiasFit& out) {
        return on([&] { return fDb->getBiasFit(out); });
    }
    bool published() {
        return on([&] {
            QJMotionTypePressureBiasFit f;
            return fDb->getLastNotificationData(Database::Type::kNotificationBiasFit, f);
        });
    }

    std::shared_ptr<QJFakeMotionSettings> fSettings;
    std::vector<bool> fBarometer;
};

// The database's service where the device has none: supported, with a database of its own made in the
// first test root that starts it (the shared vendor keeps it for the process).
class TestDatabaseService : public QJPressureCalibrationDatabaseAdapter {
public:
    static bool isSupported() { return true; }
    void beginService() override {
        Database::Environment e;
        e.settings = std::make_shared<QJFakeMotionSettings>();
        e.barometer = [](QJMotionNotifier::Dispatcher*, bool) {};
        fDatabase = std::make_unique<Database>(universe(), std::move(e));
        setAdaptedNotifier(fDatabase.get());
    }
    void endService() override {}

private:
    std::unique_ptr<Database> fDatabase;
};

TEST_F(PressureCalibrationDatabaseTest, DoSyncRunsTheBlockOnTheServicesSiloWithItsDatabase) {
    QJRegisterServiceClass<TestDatabaseService>("QJPressureCalibrationDatabaseAdapter");
    auto service = std::dynamic_pointer_cast<QJPressureCalibrationDatabaseAdapter>(
        QJServiceVendor::sharedInstance()->getServiceWithName(Database::Type::kServiceName));
    ASSERT_TRUE(service);
    Database* bound = nullptr;
    service->silo()->sync([&] { bound = service->adaptee(); });
    ASSERT_NE(bound, nullptr);

    Database* seen = nullptr;
    Database::doSync([&](Database* database) {
        service->silo()->assertInside();
        seen = database;
    });
    EXPECT_EQ(seen, bound);
    bool answer = true;
    service->silo()->sync([&] { answer = service->syncgetDoSyncOnPressureCalibrationDatabase([](Database*) {}); });
    EXPECT_FALSE(answer) << "the answer is false whatever the block did";
}

// Where the platform supports pressure calibration the bias service follows the running database
// through its own vendor: the fit the database holds at start, then the fit of each accepted run, as
// the barometer's record (Pa per degree, the offset at the SPPO temperature, no maximum).
class BiasDatabaseService : public QJPressureCalibrationDatabaseAdapter {
public:
    static bool isSupported() { return true; }
    void beginService() override {
        Database::Environment e;
        e.settings = std::make_shared<QJFakeMotionSettings>();
        e.minimumBins = 3;
        e.barometer = [](QJMotionNotifier::Dispatcher*, bool) {};
        fDatabase = std::make_unique<Database>(universe(), std::move(e));
        setAdaptedNotifier(fDatabase.get());
    }
    void endService() override {
        fDatabase->shutdown();
        fDatabase.reset();
    }

private:
    std::unique_ptr<Database> fDatabase;
};

TEST_F(PressureCalibrationDatabaseTest, TheBiasServiceRepublishesEachFitOfTheDatabase) {
    qjpressuretest::writeProfile(root, {std::nullopt, qjpressuretest::offsetRecord(2, 38), std::nullopt});
    QJPlatformInfo::resetCachesForTesting();
    storeRows({0, 1, 2}); // median 0.002 kPa per degree
    QJRegisterServiceClass<BiasDatabaseService>("QJPressureCalibrationDatabaseAdapter");
    auto vendor = QJServiceVendor::create();
    QJSiloRef biasSilo = QJDispatchSilo::create("PressureBiasOfTheDatabase");
    auto universe = std::make_shared<QJIntersiloUniverse>(biasSilo, vendor);
    std::unique_ptr<QJPressureBias> bias;
    biasSilo->sync(
        [&] { bias = std::make_unique<QJPressureBias>(universe, QJPressureBias::Sources{false, true}); });
    auto lastBias = [&] {
        pvtest::drain();
        QJPressureBias_Type::NotificationData data;
        bool found = false;
        biasSilo->sync(
            [&] { found = bias->getLastNotificationData(QJPressureBias_Type::kNotificationBias, data); });
        return found ? std::optional(data.biasFit) : std::nullopt;
    };
    auto first = lastBias();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->messageType, 14);
    EXPECT_FLOAT_EQ(first->fMedianTemperatureOffsetCoefficient, 2.0f);
    EXPECT_FLOAT_EQ(first->fMedToc_FactoryTemp, 76.0f);
    EXPECT_EQ(first->fMaxTemp, FLT_MAX);

    // A run of slope 0 joins the rounds: the median of 0, 0.001, 0.002 and 0.003 is 0.0015.
    auto service = std::dynamic_pointer_cast<QJPressureCalibrationDatabaseAdapter>(
        vendor->getServiceWithName(Database::Type::kServiceName));
    ASSERT_TRUE(service);
    service->silo()->sync([&] {
        Database* db = service->adaptee();
        db->beginRun(false);
        for (float t : {30.5f, 31.5f, 32.5f})
            for (float p : {0.001f, -0.001f}) {
                const QJPressure::Sample s{0, p, t};
                db->estimator().insertPoint(&s);
            }
        db->endRun();
        db->teardown();
    });
    auto second = lastBias();
    ASSERT_TRUE(second);
    EXPECT_FLOAT_EQ(second->fMedianTemperatureOffsetCoefficient, 1.5f);
    EXPECT_FLOAT_EQ(second->fMedToc_FactoryTemp, 57.0f);

    biasSilo->sync([&] { bias.reset(); });
    vendor->retireAllServices();
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
}

TEST_F(PressureCalibrationDatabaseTest, FitNeedsThreeRoundsAndTakesTheLastTen) {
    struct Case {
        int rounds;
        bool valid;
        float coefficient, metricMedian;
    } cases[] = {
        {0, false, 0, 0},
        {1, false, 0, 0},
        {2, false, 0, 0},
        {3, true, 0.002f, 0.002f},    // 0.001, 0.002, 0.003
        {12, true, 0.0075f, 0.0065f}, // the last 10: 0.003 .. 0.012; all 12: 0.001 .. 0.012
    };
    for (const Case& c : cases) {
        std::vector<int32_t> rounds;
        for (int r = 0; r < c.rounds; ++r)
            rounds.push_back(r);
        storeRows(rounds);
        open();
        QJMotionTypePressureBiasFit f;
        EXPECT_EQ(fit(f), c.valid) << c.rounds;
        EXPECT_EQ(published(), c.valid) << c.rounds;
        if (c.valid) {
            EXPECT_NEAR(f.temperatureOffsetCoefficient, c.coefficient, 1e-6) << c.rounds;
        }
        QJMotionBarometerCalibrationMetric metric;
        on([&] { return fDb->getBarometerCalibrationMetric(metric), true; });
        EXPECT_EQ(metric.numCalibrations, uint32_t(c.rounds));
        EXPECT_NEAR(metric.medianCalibrationValue, c.metricMedian, 1e-6) << c.rounds;
        if (c.rounds == 12) {
            EXPECT_NEAR(metric.slope, 0.001f, 1e-6); // one step of coefficient per round
        }
        close();
        QJSqliteDatabase(Database::getSqlProperties()).executeSql("DELETE FROM PressureCalibration");
    }
}

TEST_F(PressureCalibrationDatabaseTest, DeviationLimitOfARun) {
    open();
    pvtest::LogCapture log;
    run(0.0026f);
    EXPECT_TRUE(fDb->points().empty());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(fDb->currentRound(), 0); // a rejected run leaves its round open
    for (int i = 0; i < 3; ++i)
        run(0.0025f);
    ASSERT_EQ(fDb->points().size(), 3u);
    EXPECT_EQ(fDb->points().back().round, 2);
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(fDb->currentRound(), -1);
    QJMotionTypePressureBiasFit f;
    EXPECT_TRUE(fit(f));
    EXPECT_TRUE(published());
    EXPECT_TRUE(log.contains("medianAbsoluteDeviation,0.002600"));
}

TEST_F(PressureCalibrationDatabaseTest, RoundLimitKeepAllAndLoading) {
    for (bool keepAll : {false, true}) {
        std::vector<int32_t> rounds;
        for (int r = 0; r < 105; ++r)
            rounds.push_back(r);
        storeRows(rounds);
        fSettings->put("KeepAllSensorCalibrationRoundsInDb", keepAll);
        open();
        ASSERT_EQ(fDb->points().size(), 100u); // the newest 100
        EXPECT_EQ(fDb->points().front().round, 5);
        run(0);
        ASSERT_EQ(fDb->points().size(), 100u);
        EXPECT_EQ(fDb->points().front().round, 6);
        EXPECT_EQ(fDb->points().back().round, 105);
        EXPECT_EQ(rows(), keepAll ? 106 : 100) << keepAll;
        EXPECT_EQ(rows("Round <= 5"), keepAll ? 6 : 0) << keepAll;
        close();
        QJSqliteDatabase(Database::getSqlProperties()).executeSql("DELETE FROM PressureCalibration");
    }
}

TEST_F(PressureCalibrationDatabaseTest, NegativeRoundsAreRefusedWhenLoading) {
    storeRows({0, 1, -3});
    pvtest::LogCapture log;
    open();
    EXPECT_EQ(fDb->points().size(), 2u);
    EXPECT_TRUE(log.contains("Ignoring 1 pressure calibration rows of an invalid round"));
    run(0); // the next round follows the stored ones instead of ending the process
    EXPECT_EQ(fDb->points().back().round, 2);
}

// A damaged table's newest round just below the top of the range: its follower is the last round there
// is, and no run opens a round after it (the next number would overflow and end the process).
TEST_F(PressureCalibrationDatabaseTest, NoRoundFollowsTheTopOfTheRange) {
    storeRows({0, 1, INT32_MAX - 1});
    open();
    run(0);
    ASSERT_EQ(fDb->points().back().round, INT32_MAX);
    pvtest::LogCapture log;
    run(0);
    EXPECT_EQ(fDb->points().size(), 4u);
    EXPECT_EQ(fDb->points().back().round, INT32_MAX);
    EXPECT_EQ(fDb->currentRound(), -1);
    EXPECT_EQ(rows(), 4);
    EXPECT_TRUE(log.contains("no round follows"));
}

TEST_F(PressureCalibrationDatabaseTest, AnAbortedRunStoresNothing) {
    open();
    pvtest::LogCapture log;
    on([&] {
        fDb->beginRun(false);
        fDb->abortRun();
        for (float t : {30.5f, 31.5f, 32.5f}) {
            const QJPressure::Sample s{0, 0.0f, t};
            fDb->estimator().insertPoint(&s);
        }
        fDb->endRun(); // valid statistics, but no round is open
        return true;
    });
    EXPECT_TRUE(fDb->points().empty());
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(log.contains("Pressure calibration run ended without an open round; nothing stored"));
    run(0);
    EXPECT_EQ(fDb->points().back().round, 0);
}

// The calibration file's connection is shared with the gyro databases on their own silos: a run whose
// transaction cannot begin (here the connection is already inside one, left open by another user) keeps
// its round in memory and must give the connection back, or every other user of it waits for ever.
TEST_F(PressureCalibrationDatabaseTest, ARunWhoseTransactionCannotBeginReleasesTheSharedConnection) {
    open();
    QJSqliteDatabase other(Database::getSqlProperties());
    ASSERT_TRUE(other.executeSql("BEGIN TRANSACTION"));
    pvtest::LogCapture log;
    run(0);
    EXPECT_TRUE(log.contains("could not begin the pressure calibration transaction"));
    EXPECT_EQ(fDb->points().size(), 1u);
    auto written = std::make_shared<std::atomic<bool>>(false);
    std::thread user([written] {
        QJSqliteDatabase gyro(Database::getSqlProperties());
        if (gyro.beginTransaction() == QJSqliteDatabase::kResultOk &&
            gyro.executeSql("INSERT INTO PressureCalibration VALUES (7, 0.5, 0.001)") &&
            gyro.endTransaction() == QJSqliteDatabase::kResultOk)
            written->store(true);
    });
    EXPECT_TRUE(pvtest::waitUntil([&] { return written->load(); }, 5.0));
    close(); // before the join: on failure this is what lets the other user go on
    user.join();
    EXPECT_EQ(rows("Round = 7"), 1);
}

TEST_F(PressureCalibrationDatabaseTest, CalibrationDispatcher) {
    open();
    pvtest::LogCapture log;
    on([&] {
        fDb->startCalibration(true);
        fDb->startCalibration(false);
        return true;
    });
    EXPECT_EQ(fBarometer, std::vector<bool>{true});
    EXPECT_TRUE(log.contains("Pressure dispatcher was expected to be null."));
    on([&] {
        fDb->teardown();
        return true;
    });
    EXPECT_EQ(fBarometer, (std::vector<bool>{true, false}));
    EXPECT_FALSE(fDb->hasPressureDispatcher());
}

TEST_F(PressureCalibrationDatabaseTest, MinimumBinsByDeviceClass) {
    pvtest::TemporaryRoot root;
    for (auto [deviceClass, bins] : {std::pair{"Tablet", 8}, {"Phone", 10}, {"Watch", INT32_MAX}}) {
        qjpressuretest::Records records;
        records.deviceClass = deviceClass;
        qjpressuretest::writeProfile(root, records);
        QJPlatformInfo::resetCachesForTesting();
        EXPECT_EQ(Database::Environment::platform().minimumBins, bins) << deviceClass;
    }
    qjpressuretest::writeProfile(root, {});
    QJPlatformInfo::resetCachesForTesting();
    // Without a tablet or phone no run passes: the estimator never has that many bins.
    open(INT32_MAX);
    pvtest::LogCapture log;
    run(0);
    EXPECT_TRUE(fDb->points().empty());
    EXPECT_TRUE(log.contains("QJRobustSlopeEstimator given only 3 bins"));
}

// The real calibration controller as its service, with detectors, heater and cache that the test holds
// (one rig in service at a time).
struct ControllerRig {
    struct NoDetector final : QJSensorCalibrationStaticDetector {};
    struct NoHeater final : QJSensorCalibrationController::Heater {
        void setLoad(float) override {}
    };
    QJFakeMotionSettings settings;
    QJNameValuePair cache;
    std::vector<std::pair<int, std::function<void()>>> detectors;
    std::shared_ptr<QJSensorCalibrationController> controller;
    static ControllerRig*& current() {
        static ControllerRig* rig = nullptr;
        return rig;
    }
};

class TestControllerService final : public QJSensorCalibrationControllerAdapter {
public:
    static bool isSupported() { return true; }
    void beginService() override {
        ControllerRig* rig = ControllerRig::current();
        QJSensorCalibrationController::Environment e;
        e.useDaemonPlatform = false;
        e.capabilities = 1ull << 11; // no heater
        e.settings = &rig->settings;
        e.cache = &rig->cache;
        e.subscribeToDaemonStatus = false;
        e.makeDetector = [rig](int trigger, double, std::function<void()> handler) {
            rig->detectors.emplace_back(trigger, std::move(handler));
            return std::make_unique<ControllerRig::NoDetector>();
        };
        e.makeHeater = [] { return std::make_unique<ControllerRig::NoHeater>(); };
        rig->controller = std::make_shared<QJSensorCalibrationController>(universe(), std::move(e));
        setAdaptedNotifier(rig->controller.get());
    }
    void endService() override { ControllerRig::current()->controller->shutdown(); }
};

// The controller's run phases reach the database through its own registration with the controller's
// service: the start adds the barometer's dispatcher, the run opens round 0, an abort closes it and the
// teardown removes the dispatcher.
TEST_F(PressureCalibrationDatabaseTest, TheControllersRunsReachTheDatabaseThroughItsService) {
    ControllerRig rig;
    ControllerRig::current() = &rig;
    // Only this test's vendor leads to it: the shared one refuses a "Mock" name it is not mapped to.
    QJRegisterServiceClass<TestControllerService>("QJSensorCalibrationControllerMock");
    auto vendor = QJServiceVendor::create();
    vendor->setServiceReplacementMap(
        {{QJSensorCalibrationController_Type::kServiceName, "QJSensorCalibrationControllerMock"}},
        QJServiceVendor::kMissBehaviorSameName);
    auto universe = std::make_shared<QJIntersiloUniverse>(fSilo, vendor);
    Database::Environment e;
    e.minimumBins = 3;
    e.settings = fSettings;
    e.barometer = [this](QJMotionNotifier::Dispatcher*, bool add) { fBarometer.push_back(add); };
    fSilo->sync([&] { fDb = std::make_unique<Database>(universe, std::move(e)); });
    const QJSiloRef controllerSilo = TestControllerService::getSilo();
    auto started = [&] {
        bool made = false;
        controllerSilo->sync([&] { made = rig.controller != nullptr; });
        return made;
    };
    // Whatever the outcome: the database leaves first, then the service; the controller ends on its
    // silo.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        close();
        vendor->retireAllServices();
        pvtest::drain();
        controllerSilo->sync([&] { rig.controller.reset(); });
        ControllerRig::current() = nullptr;
    }};
    ASSERT_TRUE(pvtest::waitUntil(started));
    auto status = [&](QJDaemonStatus_Type::Notification n, auto set) {
        QJDaemonStatus_Type::NotificationData data;
        set(data);
        controllerSilo->sync([&] { rig.controller->onStatusNotification(0, n, data); });
    };
    status(QJDaemonStatus_Type::kNotificationThermal, [](auto& d) { d.value = 0; });
    status(QJDaemonStatus_Type::kNotificationDisplay, [](auto& d) { d.flag = false; });
    status(QJDaemonStatus_Type::kNotificationBattery, [](auto& d) {
        d.battery.level = 90;
        d.battery.connected = true;
    });
    std::function<void()> still;
    controllerSilo->sync([&] {
        for (auto& [trigger, handler] : rig.detectors)
            if (trigger == QJSensorCalibrationStaticDetector::kTriggerTypeStatic)
                still = handler;
    });
    ASSERT_TRUE(still);
    controllerSilo->sync(still);
    EXPECT_TRUE(pvtest::waitUntil([&] { return on([&] { return fDb->currentRound() == 0; }); }));
    EXPECT_EQ(on([&] { return fBarometer; }), std::vector<bool>{true});
    controllerSilo->sync([&] { rig.controller->abort(QJSensorCalibrationController_Type::Movement); });
    EXPECT_TRUE(pvtest::waitUntil([&] { return on([&] { return fBarometer.size() == 2; }); }));
    EXPECT_EQ(on([&] { return fBarometer; }), (std::vector<bool>{true, false}));
    EXPECT_EQ(on([&] { return fDb->currentRound(); }), -1);
}

} // namespace
