// The nonlinear gyro calibration database over SQLite in a root of the test's own, on the virtual clock,
// with a seeded generator and settings of the test's own: the rate limit and plausibility of inserts, the
// bins and the thinning of a flush, the prune's caps and ages, keep-all, the timers' publications, the
// packed fit, the factory period, and the flush that drops a sample whose insert failed.
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalNonlinear.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Motion/SensorCalibration/Tests/QJGyroDatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gyro_calibration_database_local_nonlinear_tests {

namespace {

using Nonlinear = QJGyroCalibrationDatabaseLocalNonlinear;
using Rate = QJMotionTypeRotationRate;

int64_t metric(const char* key) {
    return QJScalarMetricsDomain::scalarValueForTesting(std::string("com.veltrix.Kinetra.NonlinearGyro.") +
                                                        key);
}

// The record is a plain byte array, and memcpy reads a float at any offset without alignment or
// aliasing trouble. The caller keeps offset + 4 within the record.
float floatAt(const QJNonlinearGyroBiasFit& bytes, size_t offset) {
    float v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Added to the base fixture are a virtual clock, the settings and helpers that call the flush and
// the prune directly, so a test need not wait for their timers.
class GyroCalibrationDatabaseNonlinear : public qjgyrotest::DatabaseTest<Nonlinear> {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        fSettings = std::make_shared<QJFakeMotionSettings>();
        QJScalarMetricsDomain::resetForTesting();
        // The factory table starts empty, so sample counts begin at 0. The one test that needs
        // factory rows replaces it before it opens the database.
        factory({});
    }
    void TearDown() override {
        DatabaseTest::TearDown();
        QJScalarMetricsDomain::resetForTesting();
    }
    void open(uint32_t seed = 5) {
        Nonlinear::Environment e;
        e.capabilities = 1u << 9;
        e.random.seed(seed);
        e.settings = fSettings;
        e.deviceMotion = [this](QJMotionNotifier::Dispatcher*, bool add) { fDeviceMotion.push_back(add); };
        make(std::move(e));
    }
    double now() const { return clock.absoluteTime(); }
    bool insert(float temperature, double timestamp, Rate bias = {1, 2, 3}, Rate variance = {0, 0, 0}) {
        return on([&] {
            return fDb->insert(bias, {variance.x, variance.y, variance.z}, temperature, timestamp);
        });
    }
    // The flush is an internal step that expects the database's mutex to be held, so the helper
    // takes it on the silo, as does prune.
    void flush() {
        fSilo->sync([&] {
            MutexLock lock(fDb->mutex());
            fDb->flushPendingSamples();
        });
    }
    void prune() {
        fSilo->sync([&] {
            MutexLock lock(fDb->mutex());
            fDb->prune();
        });
    }
    // Stored samples in one bin: count of them at temperature t with the given age.
    void store(float temperature, int count, double age) {
        // The samples go back in time in steps of 30 s, the smallest spacing accepted at an
        // unchanged temperature. With age 0 and a count of 100 the oldest is 2970 s old.
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(insert(temperature, now() - age - 30.0 * i));
        flush();
    }
    // The range is half open, so neighbouring bins such as 24 to 26 and 26 to 28 share no sample.
    size_t storedIn(float low, float high) {
        size_t n = 0;
        for (const auto& s : fDb->storedSamples())
            n += s.temperature >= low && s.temperature < high;
        return n;
    }
    int64_t rows(const char* where = "1") {
        QJSqliteDatabase reader(Nonlinear::getSqlProperties());
        return qjsqlitetest::queryInt(
            reader, (std::string("SELECT COUNT(*) FROM GyroNonlinearCalibration WHERE ") + where).c_str());
    }
    QJMotionTypeGyroBiasFit fit() {
        QJMotionTypeGyroBiasFit out;
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded and the default fit goes back to the caller.
        EXPECT_TRUE(on([&] { return fDb->getBiasFit(out); }));
        return out;
    }

    // Ages and timers follow this clock, so a single advance can cover the hour until a prune.
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJFakeMotionSettings> fSettings;
    std::vector<bool> fDeviceMotion;
};

TEST_F(GyroCalibrationDatabaseNonlinear, InsertsAreRateLimitedAndImplausibleOnesRefused) {
    // Either distance is enough: 30 s in either direction or 2 degrees. The last case stays just
    // below both and is refused, so the two do not add up.
    const struct {
        double dt;
        float dT;
        bool accepted;
    } spacing[] = {{10, 1, false}, {30, 1, true}, {10, 2, true}, {-30, 0, true}, {29.9, 1.9f, false}};
    for (const auto& c : spacing) {
        open();
        ASSERT_TRUE(insert(30, now()));
        EXPECT_EQ(insert(30 + c.dT, now() + c.dt), c.accepted) << c.dt << " s, " << c.dT << " degrees";
        close();
    }
    open();
    ASSERT_TRUE(insert(30, now()));
    EXPECT_NEAR(fDb->flushFireTime(), now() + 600, 1e-6) << "the first pending sample arms the flush";
    flush();
    EXPECT_TRUE(fDb->pendingSamples().empty());
    // The spacing is measured against pending samples only. The one just flushed has the same time
    // and temperature and does not count.
    EXPECT_TRUE(insert(30, now())) << "nothing pending: accepted";
    // The helper passes on its call's result, so calls without one end with a dummy true.
    on([&] {
        fDb->startFactoryGYTT();
        return true;
    });
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each of these four is far enough from the pending sample at 30 degrees, so the spacing
    // cannot be the reason for the refusal: it is the bias, the variance, a NaN temperature and a
    // NaN time in turn.
    EXPECT_FALSE(insert(40, now() + 100, {0, 0, 76}));
    EXPECT_FALSE(insert(41, now() + 200, {1, 1, 1}, {0.02f, 0, 0}));
    EXPECT_FALSE(insert(nan, now() + 300));
    EXPECT_FALSE(insert(42, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(fDb->pendingSamples().size(), 1u);
    on([&] {
        fDb->shutdown();
        return true;
    });
    QJSqliteDatabase reader(Nonlinear::getSqlProperties());
    EXPECT_EQ(qjsqlitetest::queryInt(reader, "SELECT COUNT(*) FROM GyroCalibration WHERE Temperature = 41"),
              1)
        << "the factory GYTT database still receives the noisy estimate";
    // One row came from the flush and one from the shutdown. The databases closed in the loop
    // above had pending samples too, and none of those was written.
    EXPECT_EQ(rows(), 2) << "shutdown writes what is pending";
}

TEST_F(GyroCalibrationDatabaseNonlinear, BinsTruncateTowardZeroAndSamplesOutsideThemNeverStay) {
    open();
    // Bins are 2 degrees wide: -1 / 2 truncates to bin 0 and stays, while -2 / 2 is -1 and falls
    // out. At the top 69.9 / 2 gives 34, and 70 / 2 gives 35, which is no bin.
    ASSERT_TRUE(insert(-1, now()));
    ASSERT_TRUE(insert(-2, now() + 30));
    ASSERT_TRUE(insert(70, now() + 60));
    ASSERT_TRUE(insert(69.9f, now() + 90));
    flush();
    ASSERT_EQ(fDb->storedSamples().size(), 2u);
    EXPECT_EQ(fDb->storedSamples()[0].temperature, -1.0f);
    EXPECT_EQ(fDb->storedSamples()[1].temperature, 69.9f);
    // The two samples outside the bins count as thinned, although no random draw was involved.
    EXPECT_EQ(metric("Thinned"), 2);
    EXPECT_EQ(metric("Inserted"), 2);
    // A row outside every bin in the file is loaded, then deleted by the next prune for no counted reason.
    close();
    {
        // The block closes the second connection before the database is opened again.
        QJSqliteDatabase writer(Nonlinear::getSqlProperties());
        ASSERT_TRUE(writer.executeSql("INSERT INTO GyroNonlinearCalibration (Active, Timestamp, Temperature, "
                                      "BiasX, BiasY, BiasZ) VALUES (1, 700000000, 75, 0, 0, 0)"));
    }
    open();
    EXPECT_EQ(fDb->storedSamples().size(), 3u);
    prune();
    EXPECT_EQ(fDb->storedSamples().size(), 2u);
    EXPECT_EQ(rows("Temperature = 75"), 0);
    EXPECT_EQ(metric("MaxAgeOut") + metric("Overpopulated") + metric("NormalAgeOut"), 0);
}

TEST_F(GyroCalibrationDatabaseNonlinear, ThinningKeepsSparseBinsWholeAndThinsFullOnes) {
    open();
    store(25, 5, 0);
    clock.advance(1); // one second after that flush: the rate is 30 / 14400
    store(25, 10, 0);
    EXPECT_EQ(storedIn(24, 26), 15u) << "a bin holding 5 keeps every new sample";
    clock.advance(1);
    // The count of thinned samples starts over, so the check at the end concerns only the two
    // stores that follow.
    QJScalarMetricsDomain::resetForTesting();
    store(25, 20, 0);
    store(41, 3, 0);
    EXPECT_LE(storedIn(24, 26), 16u) << "a bin holding 15 keeps about 1 in 7000 at this rate";
    EXPECT_EQ(storedIn(40, 42), 3u);
    // At most one of the 20 samples may have been kept, so at least 19 were thinned. The three in
    // the empty bin add none.
    EXPECT_GE(metric("Thinned"), 19);
}

TEST_F(GyroCalibrationDatabaseNonlinear, PruneCapsBinsAndAgesOutBeyondTheFirstSix) {
    open();
    // The bin is empty before this flush and takes all 100, so the cut to 81 is the work of the
    // prune alone.
    store(25, 100, 0);
    store(31, 8, 20000);  // beyond the target age, within the maximum
    store(37, 1, 600000); // beyond the maximum age
    store(45, 3, 0);
    const size_t published = fDb->publications();
    prune();
    // The four bins show one rule each: 100 - 19 = 81 by the cap, 8 - 2 = 6 by the target age, 1 -
    // 1 = 0 by the maximum age, which spares not even a lone sample, and 3 untouched. That leaves
    // 90 rows.
    EXPECT_EQ(storedIn(24, 26), 81u);
    EXPECT_EQ(storedIn(30, 32), 6u);
    EXPECT_EQ(storedIn(36, 38), 0u);
    EXPECT_EQ(storedIn(44, 46), 3u);
    EXPECT_EQ(metric("Overpopulated"), 19);
    EXPECT_EQ(metric("NormalAgeOut"), 2);
    EXPECT_EQ(metric("MaxAgeOut"), 1);
    EXPECT_EQ(rows(), 90);
    EXPECT_EQ(fDb->publications(), published + 1) << "a prune that removes samples refits and sends";
    // The 6 kept of the old bin are its youngest.
    for (const auto& s : fDb->storedSamples()) {
        if (s.temperature == 31) {
            // The ages in this bin run from 20000 to 20210 s in steps of 30. The sixth youngest is
            // 20150 s old, and the small addition covers rounding.
            EXPECT_LE(now() - s.timestamp, 20000 + 30 * 5 + 1e-3);
        }
    }
    prune();
    EXPECT_EQ(fDb->publications(), published + 1) << "nothing removed: nothing sent";
}

TEST_F(GyroCalibrationDatabaseNonlinear, KeepAllRetiresRowsThatAreNotLoadedAgain) {
    fSettings->put("KeepAllSensorCalibrationRoundsInDb", true);
    open();
    store(31, 8, 20000);
    prune();
    // The prune removes two samples from memory, but their rows are only marked inactive, so the
    // table still has eight.
    EXPECT_EQ(rows(), 8);
    EXPECT_EQ(rows("Active = 0"), 2);
    close();
    open();
    // Only the active rows are loaded, so the retired ones do not come back after a restart.
    EXPECT_EQ(fDb->storedSamples().size(), 6u);
    EXPECT_FALSE(fDb->usingFactoryData()) << "a kept table is loaded, not seeded";
}

TEST_F(GyroCalibrationDatabaseNonlinear, TheTimersPublishAndTheFlushOfARunDoesNot) {
    open();
    const size_t initial = fDb->publications();
    EXPECT_EQ(initial, 1u) << "the first fit is published at once";
    EXPECT_NEAR(fDb->pruneFireTime(), now() + 120, 1e-6);
    clock.advance(121);
    EXPECT_EQ(fDb->publications(), initial) << "the first prune removed nothing";
    ASSERT_TRUE(insert(30, now()));
    clock.advance(601);
    EXPECT_EQ(fDb->publications(), initial + 1) << "the flush timer refits and sends";
    EXPECT_EQ(fDb->storedSamples().size(), 1u);
    // The flush fired 600 s after the insert, one second before the present time, and the prune
    // follows 3600 s after that flush.
    EXPECT_NEAR(fDb->pruneFireTime(), now() - 1 + 3600, 1e-6) << "a flush that wrote arms the prune";
    // A run's end flushes and prunes at once, sends nothing when nothing was pruned, and idles both timers.
    ASSERT_TRUE(insert(40, now()));
    // No time passes between the insert and the end of the run, so only endRun can have written
    // the second sample.
    on([&] {
        fDb->beginRun(false);
        fDb->endRun();
        return true;
    });
    EXPECT_EQ(fDb->storedSamples().size(), 2u);
    EXPECT_EQ(fDb->publications(), initial + 1);
    EXPECT_EQ(fDb->flushFireTime(), kQJTimerNever);
    EXPECT_EQ(fDb->pruneFireTime(), kQJTimerNever);
    // The calibration keeps device motion running.
    on([&] {
        fDb->startCalibration(false);
        fDb->teardown();
        return true;
    });
    EXPECT_EQ(fDeviceMotion, (std::vector<bool>{true, false}));
}

TEST_F(GyroCalibrationDatabaseNonlinear, TheFitIsThePackedRecordAndTheFactoryFlagEndsAfter1800s) {
    open();
    // An empty table still yields a fit, unlike a wiped one further down. It is marked as out of
    // the box and holds no lines.
    QJMotionTypeGyroBiasFit empty = fit();
    EXPECT_EQ(empty.kind, 2);
    EXPECT_TRUE(empty.outOfBox);
    EXPECT_EQ(empty.lastMiniCalibrationTime, 0.0);
    ASSERT_EQ(empty.nonlinear.size(), 246u);
    EXPECT_EQ(empty.nonlinear[0], 22);
    // Up to byte 227 the record is zero except for its first byte. The 18 bytes that follow hold
    // one value per temperature band, and 250 means that the band is unknown.
    for (size_t i = 1; i < 228; ++i)
        ASSERT_EQ(empty.nonlinear[i], 0) << i;
    for (size_t i = 228; i < 246; ++i)
        ASSERT_EQ(empty.nonlinear[i], 250) << i;
    // Samples on bias x = 0.1 T + 1 from 20 to 40 degrees: one line through them.
    for (int k = 0; k <= 20; ++k)
        ASSERT_TRUE(insert(20.0f + float(k), now() + 30.0 * k, {0.1f * (20.0f + float(k)) + 1, 0, 0}));
    // The advance passes both the flush at 600 s, which brings the samples into the fit, and the
    // 1800 s after which the flag is cleared.
    clock.advance(1801);
    const QJMotionTypeGyroBiasFit line = fit();
    EXPECT_FALSE(line.outOfBox) << "cleared after 1800 s";
    // A segment takes 24 bytes after a header of 4: three slopes, then three intercepts. Segment 1
    // therefore starts at byte 28, and its intercepts start at byte 40.
    EXPECT_NEAR(floatAt(line.nonlinear, 4 + 24), 0.1f, 1e-4) << "segment 1's slope x";
    EXPECT_NEAR(floatAt(line.nonlinear, 4 + 24 + 12), 1.0f, 1e-3) << "segment 1's intercept x";
    EXPECT_LT(line.nonlinear[228 + 6], 250) << "the band at 26 degrees is known";
    on([&] {
        fDb->setLastMiniCalibration(12345.0);
        return true;
    });
    EXPECT_EQ(fit().lastMiniCalibrationTime, 12345.0);
    double last = 0;
    EXPECT_TRUE(on([&] { return fDb->getLastMiniCalibration(last); }));
    EXPECT_EQ(last, 12345.0);
    // The samples were taken at whole degrees from 20 to 40, which makes 21 temperatures.
    EXPECT_EQ(on([&] { return fDb->getNumTemperatures(); }), 21);
    EXPECT_TRUE(on([&] { return fDb->wipeDatabase(); }));
    QJMotionTypeGyroBiasFit none;
    EXPECT_FALSE(on([&] { return fDb->getBiasFit(none); }));
    EXPECT_EQ(rows(), 0);
}

TEST_F(GyroCalibrationDatabaseNonlinear, ANewTableIsSeededWithOldFactorySamples) {
    factory({{20 * 256, 256, 0, 0}, {30 * 256, 512, 0, 0}});
    open();
    ASSERT_EQ(fDb->storedSamples().size(), 2u);
    // The seeds are dated 259200 s back, which is three days, so they enter as old samples and not
    // as fresh ones.
    EXPECT_NEAR(now() - fDb->storedSamples()[0].timestamp, 259200, 1e-3);
    EXPECT_TRUE(fDb->usingFactoryData());
    EXPECT_EQ(rows(), 2);
}

TEST_F(GyroCalibrationDatabaseNonlinear, ASampleWhoseInsertFailsIsDroppedNotGivenAnotherRowsId) {
    open();
    {
        // The trigger needs an existing table, so it is created after the open. It refuses the row
        // at 31 degrees only, and its neighbours show what happens around a failure.
        QJSqliteDatabase writer(Nonlinear::getSqlProperties());
        ASSERT_TRUE(writer.executeSql("CREATE TRIGGER refuse BEFORE INSERT ON GyroNonlinearCalibration WHEN "
                                      "NEW.Temperature = 31 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // The factor 30 turns one degree into 30 s, so each sample meets the spacing rule although the
    // temperature step is only 1.
    for (float t : {30.0f, 31.0f, 32.0f})
        ASSERT_TRUE(insert(t, now() + 30 * double(t)));
    flush();
    ASSERT_EQ(fDb->storedSamples().size(), 2u);
    QJSqliteDatabase reader(Nonlinear::getSqlProperties());
    for (const auto& s : fDb->storedSamples()) {
        EXPECT_NE(s.temperature, 31.0f);
        // SQLite's last inserted row id does not change when an insert fails. A sample that took
        // it would point at the row of 30 degrees, so each id is looked up and its temperature
        // compared.
        EXPECT_EQ(
            qjsqlitetest::queryInt(reader, "SELECT Temperature FROM GyroNonlinearCalibration WHERE Id = " +
                                               std::to_string(s.id)),
            int64_t(s.temperature));
    }
}

// The service's end stops the timers for good: its own flush of what was pending, a later estimate and a
// run's end after it arm none (an invalidated timer has no handler, and one that fired so would end the
// process).
TEST_F(GyroCalibrationDatabaseNonlinear, NoTimerIsArmedAfterTheServiceEnds) {
    open();
    ASSERT_TRUE(insert(30, now()));
    clock.advance(121); // the first prune has run: its timer is idle
    ASSERT_EQ(fDb->pruneFireTime(), kQJTimerNever);
    ASSERT_TRUE(insert(40, now()));
    on([&] {
        fDb->shutdown();
        return true;
    });
    EXPECT_EQ(fDb->storedSamples().size(), 2u) << "the end writes what was pending";
    EXPECT_EQ(rows(), 2);
    // A flush that wrote normally arms the prune for an hour later, and here the shutdown's own
    // flush must not.
    EXPECT_EQ(fDb->pruneFireTime(), kQJTimerNever);
    EXPECT_EQ(fDb->flushFireTime(), kQJTimerNever);
    // The step is longer than the flush's 600 s and the prune's 3600 s, so a timer that was still
    // armed would fire within it.
    clock.advance(3601);
    EXPECT_FALSE(insert(50, now())) << "nothing would write it";
    EXPECT_TRUE(fDb->pendingSamples().empty());
    EXPECT_EQ(fDb->flushFireTime(), kQJTimerNever);
    on([&] {
        fDb->endRun();
        return true;
    });
    EXPECT_EQ(rows(), 2);
}

} // namespace

}  // namespace qj_gyro_calibration_database_local_nonlinear_tests
