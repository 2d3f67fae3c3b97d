// The single-table gyro calibration database over SQLite in a root of the test's own: the seeding of a
// new table from the factory table, the outlier pass of an old table, caching and flushing, write-through,
// the wipe that is never written, the plausibility limits, the statistics, the dump, and a client of the
// service.
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocal.h"

#include "Platform/Core/PVData.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseAdapter.h"
#include "Shared/Motion/SensorCalibration/Tests/QJGyroDatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gyro_calibration_database_local_tests {

namespace {

using Local = QJGyroCalibrationDatabaseLocal;
using Rate = QJMotionTypeRotationRate;

using qjgyrotest::Raw;

PVDataRef table(const std::vector<Raw>& records, size_t trailing = 0) {
    return qjgyrotest::factoryTable(records, trailing);
}

class GyroCalibrationDatabaseLocal : public qjgyrotest::DatabaseTest<Local> {
protected:
    void open() { make(); }
    bool insert(Rate bias, float temperature) {
        return on([&] { return fDb->insert(bias, {}, temperature, 0); });
    }
    int64_t rows() {
        QJSqliteDatabase reader(Local::getSqlProperties());
        return qjsqlitetest::queryInt(reader, "SELECT COUNT(*) FROM GyroCalibration");
    }
};

TEST_F(GyroCalibrationDatabaseLocal, ANewTableIsSeededFromTheFactoryTableAndRowsAtOrBelowZeroAreNeverRead) {
    // A record of four zeros is skipped; a zero temperature with a bias is kept but never read back.
    factory({{20 * 256, 256, 512, 768},
             {0, 0, 0, 0},
             {0, 5, 5, 5},
             {-10 * 256, 1, 1, 1},
             {40 * 256, 512, 1024, 1536}});
    open();
    EXPECT_EQ(rows(), 4);
    EXPECT_FALSE(fDb->isCached());
    EXPECT_EQ(on([&] { return fDb->getNumTemperatures(); }), 2);
    QJMotionTypeGyroBiasFit fit;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(fit); }));
    EXPECT_EQ(fit.kind, 1);
    EXPECT_NEAR(fit.slope[0], 1.0 / 20, 1e-5);
    EXPECT_NEAR(fit.intercept[2], 0.0, 1e-4);
    // The fit is kept for clients that register later, without a known mini calibration.
    QJMotionTypeGyroBiasFit kept;
    ASSERT_TRUE(on([&] { return fDb->getLastNotificationData(Local::Type::kNotificationBiasFit, kept); }));
    EXPECT_EQ(kept.lastMiniCalibrationTime, -DBL_MAX);
    EXPECT_FLOAT_EQ(kept.slope[1], fit.slope[1]);
}

TEST_F(GyroCalibrationDatabaseLocal, ANewTableHoldsTheWholeFactoryRecordsOrNothing) {
    std::vector<uint8_t> otherVersion = {3, 0, 0, 20, 1, 0, 1, 0, 1, 0};
    const struct Case {
        const char* file;
        PVDataRef value;
        int64_t rows;
    } cases[] = {
        {"trailing.db", table({{20 * 256, 1, 1, 1}, {30 * 256, 2, 2, 2}}, 5), 2},
        {"version.db", PVData::create(otherVersion.data(), otherVersion.size()), 0},
        {"short.db", PVData::create(otherVersion.data(), 1), 0},
    };
    for (const Case& c : cases) {
        QJDaemonSettings::instance()->set("GyroCalDbFile", root.makeDirectory("files") + "/" + c.file);
        QJDaemonSettings::instance()->set("GYTTOverride", PVTypeRef(c.value));
        open();
        EXPECT_EQ(rows(), c.rows) << c.file;
        close();
    }
}

TEST_F(GyroCalibrationDatabaseLocal, ATableOlderThanTheOutlierVersionLosesItsOutliersAndRecordsTheVersion) {
    std::vector<Raw> records;
    for (int16_t t = 1; t <= 40; ++t)
        records.push_back({int16_t(t * 256), t, int16_t(2 * t), t});
    records.push_back({20 * 256, 2560, 40, 20}); // far off the line on x
    factory(records);
    fVersion = "1400";
    open();
    close();
    EXPECT_EQ(rows(), 41);
    fVersion = "2000";
    pvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("Removing outliers from database."));
    EXPECT_EQ(rows(), 40);
    EXPECT_FALSE(fDb->isCached());
    QJSqliteDatabase reader(Local::getSqlProperties());
    EXPECT_FALSE(reader.tableVersionIsOlderThan(Local::kTable, Local::kOutlierVersion));
    close();
    open(); // the recorded version: no second pass
    EXPECT_EQ(rows(), 40);
}

// The daemon's software version is that of its framework bundle, which this platform ships without a
// version number: the table then records "" at each check, which reads as older than any version. The
// pass is still once per software version: each further one would take off the tails of what is left.
TEST_F(GyroCalibrationDatabaseLocal, TheOutlierPassRunsOncePerSoftwareVersionWhateverItsNumber) {
    std::vector<Raw> records;
    for (int16_t t = 1; t <= 40; ++t)
        records.push_back({int16_t(t * 256), t, int16_t(2 * t), t});
    records.push_back({20 * 256, 2560, 40, 20}); // far off the line on x
    const struct Case {
        const char* made;  // the version that made the table
        const char* later; // the version of the later starts
        bool pass;         // the first later start removes the outlier
    } cases[] = {
        {"2000", "2000", false},
        {"", "", false},
        {"1400", "", true},
        {"1400", "2000", true},
    };
    for (const Case& c : cases) {
        const std::string file = std::string(c.made) + "-" + c.later + ".db";
        QJDaemonSettings::instance()->set("GyroCalDbFile", root.makeDirectory("versions") + "/" + file);
        factory(records);
        fVersion = c.made;
        open();
        close();
        ASSERT_EQ(rows(), 41) << c.made;
        fVersion = c.later;
        for (int start = 0; start < 2; ++start) {
            pvtest::LogCapture log;
            open();
            EXPECT_EQ(log.contains("Removing outliers from database."), c.pass && start == 0)
                << c.made << " -> " << c.later << " start " << start;
            EXPECT_EQ(rows(), c.pass ? 40 : 41) << c.made << " -> " << c.later << " start " << start;
            close();
        }
    }
}

TEST_F(GyroCalibrationDatabaseLocal, TheFirstClientCachesTheLastFlushesAndWriteThroughRewritesPerInsert) {
    factory({{20 * 256, 256, 256, 256}, {30 * 256, 512, 512, 512}});
    open();
    pvtest::LogCapture log;
    EXPECT_TRUE(insert({0.5f, 0.5f, 0.5f}, 25));
    EXPECT_TRUE(log.contains("Insert into uncached database."));
    EXPECT_EQ(rows(), 2); // memory only
    on([&] { return fDb->unregisterForNotificationInternal(Local::Type::kNotificationBiasFit); });
    EXPECT_TRUE(log.contains("Database should be cached"));
    EXPECT_TRUE(on([&] { return fDb->registerForNotificationInternal(Local::Type::kNotificationBiasFit); }));
    EXPECT_TRUE(fDb->isCached());
    EXPECT_EQ(fDb->cache().entryCount(), 3u); // the table's rows and the earlier insert
    on([&] { return fDb->unregisterForNotificationInternal(Local::Type::kNotificationBiasFit); });
    EXPECT_FALSE(fDb->isCached());
    EXPECT_EQ(rows(), 3);
    // Write-through: every accepted insert rewrites the whole table, Time numbering the rows anew.
    on([&] { return fDb->startFactoryGYTT(), true; });
    EXPECT_TRUE(fDb->isWriteThrough() && fDb->isCached());
    EXPECT_TRUE(insert({0.25f, 0.25f, 0.25f}, 22));
    EXPECT_EQ(rows(), 4);
    EXPECT_FALSE(insert({80, 0, 0}, 22));
    EXPECT_EQ(rows(), 4);
    QJSqliteDatabase reader(Local::getSqlProperties());
    EXPECT_EQ(qjsqlitetest::queryText(reader,
                                      "SELECT group_concat(Time) FROM (SELECT Time FROM GyroCalibration "
                                      "ORDER BY Time)"),
              "0.0,1.0,2.0,3.0");
    EXPECT_EQ(qjsqlitetest::queryText(reader, "SELECT Temperature FROM GyroCalibration WHERE Time=1.0"),
              "22.0");
}

// Write-through outlives the clients: the last one's leaving empties the cache, and an insert after it
// (the internal service's, or a bias estimate that crossed the unregistration) is written at once. The
// rewrite then holds the table's rows and the insert, not the insert alone.
TEST_F(GyroCalibrationDatabaseLocal, AWriteThroughInsertIntoAnUncachedDatabaseKeepsTheTablesRows) {
    factory({{20 * 256, 256, 256, 256}, {30 * 256, 512, 512, 512}, {40 * 256, 768, 768, 768}});
    open();
    on([&] { return fDb->registerForNotificationInternal(Local::Type::kNotificationBiasFit); });
    on([&] { return fDb->startFactoryGYTT(), true; });
    on([&] { return fDb->unregisterForNotificationInternal(Local::Type::kNotificationBiasFit); });
    ASSERT_FALSE(fDb->isCached());
    ASSERT_EQ(rows(), 3);
    EXPECT_TRUE(insert({0.5f, 0.5f, 0.5f}, 25));
    EXPECT_EQ(rows(), 4);
    EXPECT_EQ(fDb->cache().entryCount(), 4u);
}

TEST_F(GyroCalibrationDatabaseLocal, AWipeWithoutALaterInsertIsNeverWrittenAndTheOldRowsReturn) {
    factory({{20 * 256, 256, 256, 256}, {30 * 256, 512, 512, 512}});
    open();
    EXPECT_TRUE(on([&] { return fDb->wipeDatabase(); }));
    EXPECT_TRUE(fDb->isCached());
    EXPECT_EQ(on([&] { return fDb->getNumTemperatures(); }), 0);
    pvtest::LogCapture log;
    on([&] { return fDb->unregisterForNotificationInternal(Local::Type::kNotificationBiasFit); });
    EXPECT_TRUE(log.contains("Attempting to write zero entries to Gyro database."));
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(on([&] { return fDb->getNumTemperatures(); }), 2);
    // A wipe followed by an insert replaces the table with that insert at the next write.
    on([&] { return fDb->wipeDatabase(); });
    EXPECT_TRUE(insert({1, 1, 1}, 25));
    on([&] { return fDb->shutdown(), true; });
    EXPECT_EQ(rows(), 1);
}

TEST_F(GyroCalibrationDatabaseLocal, ARewriteThatFailsHalfwayKeepsTheOldRows) {
    factory({{20 * 256, 256, 256, 256}, {30 * 256, 512, 512, 512}});
    open();
    on([&] { return fDb->registerForNotificationInternal(Local::Type::kNotificationBiasFit); });
    EXPECT_TRUE(insert({0.5f, 0.5f, 0.5f}, 25));
    {
        QJSqliteDatabase other(Local::getSqlProperties());
        ASSERT_TRUE(other.executeSql("CREATE TRIGGER refuseSecond AFTER INSERT ON GyroCalibration "
                                     "WHEN NEW.Time >= 1 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    pvtest::LogCapture log;
    on([&] { return fDb->unregisterForNotificationInternal(Local::Type::kNotificationBiasFit); });
    EXPECT_TRUE(log.contains("a gyro calibration row was not written"));
    QJSqliteDatabase reader(Local::getSqlProperties());
    EXPECT_EQ(qjsqlitetest::queryText(reader, "SELECT group_concat(Temperature) FROM GyroCalibration"),
              "20.0,30.0");
    // The connection is free again: a later write goes through.
    ASSERT_TRUE(reader.executeSql("DROP TRIGGER refuseSecond"));
    on([&] { return fDb->startFactoryGYTT(), true; });
    EXPECT_TRUE(insert({0.5f, 0.5f, 0.5f}, 25));
    EXPECT_EQ(rows(), 3);
}

TEST_F(GyroCalibrationDatabaseLocal, OnlyPlausibleBiasesAtRealTemperaturesAreAccepted) {
    factory({});
    open();
    on([&] { return fDb->wipeDatabase(); });
    struct Case {
        Rate bias;
        float temperature;
        bool accepted;
    };
    const Case cases[] = {
        {{75, -75, 0}, 20, true},     {{75.01f, 0, 0}, 20, false},   {{0, 0, -75.5f}, 20, false},
        {{NAN, 0, 0}, 20, false},     {{0, INFINITY, 0}, 20, false}, {{1, 1, 1}, NAN, false},
        {{1, 1, 1}, INFINITY, false}, {{1, 1, 1}, -5, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(insert(c.bias, c.temperature), c.accepted) << c.bias.x << " " << c.temperature;
    EXPECT_EQ(fDb->cache().sampleCount(), 2);
}

TEST_F(GyroCalibrationDatabaseLocal, TheMaximumDynamicTemperatureIgnoresFactoryValues) {
    struct Case {
        Rate bias;
        bool factory;
    };
    for (const Case& c : {Case{{1.0f / 256, -3.0f / 256, 0}, true}, Case{{0.5f, 2, -7}, true},
                          Case{{1.0f / 256 + 0.0001f, 0, 0}, false}, Case{{0.1f, 0, 0}, false}})
        EXPECT_EQ(Local::isFactoryValue(c.bias), c.factory) << c.bias.x;
    factory({{20 * 256, 256, 3, -7}, {45 * 256, 512, 512, 512}});
    open();
    on([&] { return fDb->getNumTemperatures(); });
    EXPECT_EQ(on([&] { return fDb->getMaxDynamicTemperature(); }), INT_MIN);
    insert({0.1f, 0.2f, 0.3f}, 30.4f);
    insert({2, 2, 2}, 50); // a multiple of 1/256
    EXPECT_EQ(on([&] { return fDb->getMaxDynamicTemperature(); }), 30);
}

TEST_F(GyroCalibrationDatabaseLocal, StatisticsComeFromTheFactoryTableOrTheLiveCache) {
    // Factory: x = 0.05 T exactly (slope 0.05, bias at 25 degrees 1.25), y with a residual.
    factory({{20 * 256, 256, 0, 0}, {30 * 256, 384, 256, 0}, {40 * 256, 512, 0, 0}});
    open();
    Rate bias, slope, error;
    ASSERT_TRUE(on([&] { return fDb->getGyroStats(bias, slope, error, false); }));
    EXPECT_NEAR(slope.x, 0.05, 1e-5);
    EXPECT_NEAR(bias.x, 1.25, 1e-4);
    EXPECT_NEAR(error.x, 0.0, 1e-6);
    EXPECT_NEAR(error.y, 2.0 / 9, 1e-4); // residuals -1/3, 2/3, -1/3
    // Dynamic: the live cache, which an uncached database does not have.
    EXPECT_FALSE(on([&] { return fDb->getGyroStats(bias, slope, error, true); }));
    on([&] { return fDb->getNumTemperatures(); });
    EXPECT_TRUE(on([&] { return fDb->getGyroStats(bias, slope, error, true); }));
    EXPECT_NEAR(slope.x, 0.05, 1e-5);
}

TEST_F(GyroCalibrationDatabaseLocal, TheSettingsFileHoldsTheTableAndTheDumpGoesBesideTheDefaultFile) {
    const std::string file = root.makeDirectory("elsewhere") + "/mine.db";
    QJDaemonSettings::instance()->set("GyroCalDbFile", file);
    factory({{20 * 256, 256, 256, 256}, {30 * 256, 512, 512, 512}});
    pvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("Using gyroCal database file: ")); // the path itself is private
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    const auto path = on([&] { return fDb->dumpDatabase("fatEgg"); });
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, storeDirectory() + "gyroCal-fatEgg.db");
    QJSqliteDatabase copy(properties(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                                     QJSqliteDatabase::kSqlitePropertyPersistenceCache, false, false, *path));
    EXPECT_EQ(qjsqlitetest::queryInt(copy, "SELECT COUNT(*) FROM GyroCalibration"), 2);
}

// The service object over a single-table database made on the service's silo (the process's own
// database is a singleton that a test must not make).
class LocalDatabaseService final : public QJGyroCalibrationDatabaseVantagedAdapter {
public:
    static bool isSupported() { return true; } // the test's root has no gyro
    static std::unique_ptr<Local>& database() {
        static std::unique_ptr<Local> db;
        return db;
    }
    void beginService() override {
        database() = std::make_unique<Local>(universe());
        useDatabaseForTesting(database().get());
        QJGyroCalibrationDatabaseVantagedAdapter::beginService();
    }
};

// A client's own registration through the service caches the table and hears its fit at once, an
// insert through the service's protocol reaches it as a new fit, and its leaving writes the cache back.
TEST_F(GyroCalibrationDatabaseLocal, AClientOfTheServiceHearsTheFitAndItsLeavingFlushesTheCache) {
    factory({{20 * 256, 256, 256, 256}, {30 * 256, 512, 512, 512}});
    // Only this test's vendor leads to it: the shared one refuses a "Mock" name it is not mapped to.
    QJRegisterServiceClass<LocalDatabaseService>("QJGyroCalibrationDatabaseMock");
    auto vendor = QJServiceVendor::create();
    vendor->setServiceReplacementMap({{Local::Type::kServiceName, "QJGyroCalibrationDatabaseMock"}},
                                     QJServiceVendor::kMissBehaviorSameName);
    auto universe = std::make_shared<QJIntersiloUniverse>(fSilo, vendor);
    struct Heard {
        std::mutex lock;
        std::vector<QJMotionTypeGyroBiasFit> fits;
        size_t count() {
            std::lock_guard<std::mutex> guard(lock);
            return fits.size();
        }
    } heard;
    std::unique_ptr<Local::Type::Client> client;
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        fSilo->sync([&] { client.reset(); });
        vendor->retireAllServices();
        pvtest::drain();
        LocalDatabaseService::getSilo()->sync([] { LocalDatabaseService::database().reset(); });
    }};
    fSilo->sync([&] {
        client = Local::Type::Client::create(
            [](int, const Local::Type::Notification& n, const Local::Type::NotificationData& fit,
               void* context) {
                auto* h = static_cast<Heard*>(context);
                std::lock_guard<std::mutex> guard(h->lock);
                if (n == Local::Type::kNotificationBiasFit)
                    h->fits.push_back(fit);
            },
            &heard, universe);
        client->registerForNotification(Local::Type::kNotificationBiasFit);
    });
    ASSERT_TRUE(pvtest::waitUntil([&] { return heard.count() >= 1; }));
    {
        std::lock_guard<std::mutex> guard(heard.lock);
        EXPECT_NEAR(heard.fits.back().slope[0], 0.1, 1e-5);
        EXPECT_EQ(heard.fits.back().lastMiniCalibrationTime, -DBL_MAX);
    }
    const size_t before = heard.count();
    auto proxy = vendor->proxyForService<QJGyroCalibrationDatabaseProtocol>(Local::Type::kServiceName);
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->syncgetInsertWithBias({3, 3, 3}, {}, 25, 0));
    EXPECT_TRUE(pvtest::waitUntil([&] { return heard.count() > before; }));
    EXPECT_EQ(rows(), 2); // memory only while the client is there
    fSilo->sync([&] { client.reset(); });
    EXPECT_TRUE(pvtest::waitUntil([&] { return rows() == 3; }));
}

} // namespace

}  // namespace qj_gyro_calibration_database_local_tests
