// The multi-run gyro calibration database over SQLite in a root of the test's own, with a seeded
// generator and capabilities, hardware and settings of the test's own: the rounds of runs (reservoir,
// double entry, round limit, keep-all and reload), the robust fit against a brute-force reference, the
// estimates outside runs, statistics and metrics; and the order of its samples.
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalMultiRun.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Shared/Motion/SensorCalibration/Tests/QJGyroDatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gyro_calibration_database_local_multi_run_tests {

namespace {

using MultiRun = QJGyroCalibrationDatabaseLocalMultiRun;
using Point = MultiRun::BiasTemperatureRound;
using Rate = QJMotionTypeRotationRate;

// The reference the fit is checked against: every pair within a round, the plain sort of all candidates.
float medianOf(std::vector<float> v) {
    // The vector is taken by value, so sorting leaves the caller's order alone. It must not be
    // empty, because index 0 would then be read past the end.
    std::sort(v.begin(), v.end());
    // An even count gives the upper of the two middle values: {1, 2, 3, 4} has size 4 and index 2,
    // which is 3. The tests expect the same choice of the database's own median.
    return v[v.size() / 2];
}

// The base class supplies the database, its silo and the factory table. This class adds the
// settings and the device motion log, which outlive a close and reopen within one test.
class GyroCalibrationDatabaseMultiRun : public qjgyrotest::DatabaseTest<MultiRun> {
protected:
    // The factory rows are in place before a test calls open, since a new table takes its round -1
    // from them.
    void SetUp() override {
        DatabaseTest::SetUp();
        fSettings = std::make_shared<QJFakeMotionSettings>();
        // The metrics belong to the process and not to the fixture, so they are cleared both here
        // and in TearDown. Otherwise a value from an earlier test could satisfy an expectation.
        QJScalarMetricsDomain::resetForTesting();
        // Factory round (in 1/256): x = 0.1 T, y = -1 + 0.05 T, z = 2.
        factory({{10 * 256, 256, -128, 512}, {20 * 256, 512, 0, 512}, {30 * 256, 768, 128, 512}});
    }
    void TearDown() override {
        DatabaseTest::TearDown();
        QJScalarMetricsDomain::resetForTesting();
    }
    // The database is not opened by SetUp, so each test can first choose its settings, capability
    // bits, hardware number and seed. A test that opens again closes the previous database first.
    void open(uint64_t capabilities = 1u << 9, unsigned hardware = 114, uint32_t seed = 7) {
        MultiRun::Environment e;
        e.capabilities = capabilities;
        e.hardware = hardware;
        e.random.seed(seed);
        e.settings = fSettings;
        // Only the direction is logged: true when a dispatcher is added, false when it is removed.
        // The order of the entries therefore shows whether the two calls were paired.
        e.deviceMotion = [this](QJMotionNotifier::Dispatcher*, bool add) { fDeviceMotion.push_back(add); };
        make(std::move(e));
    }
    // This is for calls without a result, and it returns once the silo has executed them. Calls
    // whose result a test needs go through on instead.
    template <class F> void run(F f) {
        fSilo->sync([&] { f(); });
    }
    // The timestamp is a constant 0, so these tests do not depend on time. The zero default
    // variance passes the noise limit that applies outside runs.
    bool insert(Rate bias, float temperature, Rate variance = {0, 0, 0}) {
        return on([&] { return fDb->insert(bias, {variance.x, variance.y, variance.z}, temperature, 0); });
    }
    // A stored run of samples on the line bias = offset + slope T at the given temperatures.
    void storeRun(float offset, std::vector<float> temperatures, bool urgent = false) {
        // Only x has a slope, fixed at 0.1, while y and z stay at the offset. Offset 1 at 20 and
        // 30 degrees gives x = 3 and 4 with y = z = 1.
        run([&] { fDb->beginRun(urgent); });
        for (float t : temperatures)
            insert({offset + 0.1f * t, offset, offset}, t);
        run([&] { fDb->endRun(); });
    }
    // The count comes from a second connection to the database file, so it shows what was written
    // rather than what the object holds in memory. The condition is pasted into the SQL as it
    // stands.
    int64_t rows(const char* where = "1") {
        QJSqliteDatabase reader(MultiRun::getSqlProperties());
        return qjsqlitetest::queryInt(
            reader, (std::string("SELECT COUNT(*) FROM GyroMultiCalibration WHERE ") + where).c_str());
    }
    // Only neighbouring duplicates are merged, which relies on points() being grouped by round. A
    // round split into two groups would appear twice and fail the comparison, so the order is
    // checked as well.
    std::vector<int32_t> rounds() {
        std::vector<int32_t> out;
        for (const Point& p : fDb->points())
            if (out.empty() || out.back() != p.round)
                out.push_back(p.round);
        return out;
    }

    // The fixture owns the settings, so a value put before the first open is still there when the
    // database is reopened.
    std::shared_ptr<QJFakeMotionSettings> fSettings;
    std::vector<bool> fDeviceMotion;
};

TEST(GyroCalibrationPoint, SortsByRoundThenTemperatureThenBias) {
    // The initializer order is the three biases, the temperature and then the round, while the
    // comparison starts with the round. The factory round -1 therefore sorts first although its
    // temperature, 30, is the highest.
    std::vector<Point> points{{0, 0, 0, 20.0f, 2}, {0, 0, 0, 30.0f, -1}, {0, 0, 0, 10.0f, 2}};
    std::sort(points.begin(), points.end());
    EXPECT_EQ(points[0].round, -1);
    EXPECT_EQ(points[1].temperature, 10.0f);
    EXPECT_EQ(points[2].temperature, 20.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rounds are equal and neither nan < 5 nor 5 < nan holds, so biasX decides with 1 < 2.
    EXPECT_TRUE((Point{1, 0, 0, nan, 0} < Point{2, 0, 0, 5, 0}))
        << "a NaN key decides nothing; the next key does";
    // A point must not be less than itself, since std::sort requires a strict ordering.
    EXPECT_FALSE((Point{1, 2, 3, 4, 5} < Point{1, 2, 3, 4, 5}));
}

TEST_F(GyroCalibrationDatabaseMultiRun, ANewTableHoldsTheFactoryRoundAndItsFit) {
    open();
    EXPECT_EQ(rows("Round = -1"), 3);
    EXPECT_EQ(rounds(), std::vector<int32_t>{-1});
    QJMotionTypeGyroBiasFit fit;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(fit); }));
    // The factory points give x = 1, 2, 3 at 10, 20, 30 degrees, so each pair has the slope 0.1.
    // For y the first pair gives (0 + 0.5) / 10 = 0.05, and the intercept is -0.5 - 0.05 * 10 =
    // -1.
    EXPECT_NEAR(fit.slope[0], 0.1, 1e-6);
    EXPECT_NEAR(fit.slope[1], 0.05, 1e-6);
    EXPECT_NEAR(fit.intercept[1], -1.0, 1e-5);
    EXPECT_EQ(fit.lastMiniCalibrationTime, 0.0);
    // The start value -1 proves that the call wrote the 0 and did not merely leave the variable
    // alone.
    double last = -1;
    EXPECT_TRUE(on([&] { return fDb->getLastMiniCalibration(last); }));
    EXPECT_EQ(last, 0.0);
    EXPECT_EQ(on([&] { return fDb->getNumTemperatures(); }), 3);
    // INT_MIN stands for "no round besides the factory's", so the 30 degrees of the factory rows
    // do not count here.
    EXPECT_EQ(on([&] { return fDb->getMaxDynamicTemperature(); }), INT_MIN);
    EXPECT_TRUE(on([&] { return fDb->supportsMiniCalibration(); }));
}

TEST_F(GyroCalibrationDatabaseMultiRun, TheMinimumTemperatureDependsOnTheHardware) {
    const struct {
        unsigned hardware;
        float temperature;
        bool accepted;
    } cases[] = {{114, 15.0f, true},
                 {113, 15.0f, false},
                 {113, 20.5f, true},
                 {114, 0.0f, false},
                 {114, std::numeric_limits<float>::infinity(), false},
                 {114, std::numeric_limits<float>::quiet_NaN(), false}};
    // Every case gets a fresh database, because the hardware number is handed over when it is
    // made. The sample is offered inside a run, where an accepted one becomes a pending point.
    for (const auto& c : cases) {
        open(1u << 9, c.hardware);
        run([&] { fDb->beginRun(false); });
        EXPECT_EQ(insert({1, 1, 1}, c.temperature), c.accepted) << c.hardware << " " << c.temperature;
        // 25 degrees is acceptable for both hardware numbers, so the refusal can only come from
        // the bias of 76.
        EXPECT_FALSE(insert({76, 1, 1}, 25.0f)) << "beyond the plausible bias";
        // Aborting drops the pending point, so no case leaves a round in the table for the next
        // one to load.
        run([&] { fDb->abortRun(); });
        close();
    }
}

TEST_F(GyroCalibrationDatabaseMultiRun, TheReservoirKeepsSixtyAndReplacesWithTheRightOdds) {
    // Over many seeds the 61st sample replaces a pending point in about 60 of 61 runs.
    open();
    int replaced = 0;
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
        // A database is open on each pass, either from the line before the loop or from the
        // previous pass. It is closed so that the next one starts with its own seed.
        close();
        open(1u << 9, 114, uint32_t(i));
        run([&] { fDb->beginRun(false); });
        // These 60 samples, from 20.0 to 25.9 degrees, fill the reservoir exactly, so the next one
        // is the first that has to compete for a place.
        for (int k = 0; k < 60; ++k)
            insert({1, 1, 1}, 20.0f + float(k) * 0.1f);
        // Insert reports true even when the draw does not keep the sample. The result means
        // "accepted as plausible", not "stored".
        ASSERT_TRUE(insert({2, 2, 2}, 40.0f));
        const auto& pending = fDb->pendingPoints();
        ASSERT_EQ(pending.size(), 60u);
        // The bias 2 marks the 61st sample, so each pass adds 1 if it was kept and 0 if not.
        replaced +=
            int(std::count_if(pending.begin(), pending.end(), [](const Point& p) { return p.biasX == 2; }));
        for (int k = 0; k < 100; ++k)
            insert({3, 3, 3}, 30.0f);
        EXPECT_EQ(fDb->pendingPoints().size(), 60u);
        run([&] { fDb->abortRun(); });
    }
    // 60 / 61 is about 0.984, and with the tolerance of 0.03 at least 191 of the 200 runs must
    // have kept it. The seeds are the loop's indices, so a repeated test draws the same numbers.
    EXPECT_NEAR(double(replaced) / runs, 60.0 / 61.0, 0.03);
}

TEST_F(GyroCalibrationDatabaseMultiRun, AnUrgentRunIsStoredTwiceAndTheRoundLimitRemovesTheOldest) {
    open();
    // Five ordinary runs take the rounds 0 to 4, one below the limit of six, so nothing has been
    // removed yet.
    for (int i = 0; i < 5; ++i)
        storeRun(float(i), {20, 30});
    EXPECT_EQ(rounds(), (std::vector<int32_t>{-1, 0, 1, 2, 3, 4}));
    storeRun(9, {20, 30}, true);
    // The first entry brings the count to six, the second removes round 0.
    EXPECT_EQ(rounds(), (std::vector<int32_t>{-1, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(on([&] { return fDb->getNonFactoryRoundCount(); }), 6);
    EXPECT_EQ(rows("Round = 0"), 0);
    // Both entries of the urgent run hold its full set of two samples under successive round
    // numbers.
    EXPECT_EQ(rows("Round = 5"), 2);
    EXPECT_EQ(rows("Round = 6"), 2);
    EXPECT_EQ(rows("Round = -1"), 3) << "runs never delete the factory round";
    EXPECT_EQ(on([&] { return fDb->getMaxDynamicTemperature(); }), 30);
    // A run without samples stores nothing and removes nothing; its round number is used again.
    run([&] { fDb->beginRun(false); });
    // While a run is being built, nextRound is the number it will be stored under. Rounds 5 and 6
    // went to the urgent run, so this is 7.
    EXPECT_EQ(fDb->nextRound(), 7);
    run([&] { fDb->endRun(); });
    EXPECT_EQ(on([&] { return fDb->getNonFactoryRoundCount(); }), 6);
    // Round 1 is now the oldest and would be the next to go, so its two rows show that the empty
    // run evicted nothing.
    EXPECT_EQ(rows("Round = 1"), 2);
    EXPECT_FALSE(fDb->isBuilding());
    // Without an open build the number is -2, which differs from the factory's -1 and from the
    // stored rounds, which count up from 0.
    EXPECT_EQ(fDb->nextRound(), -2);
}

// The controller keeps the last of each notification and hands them, by number, to a database that
// registers late: a run aborted and a later one ended arrive as begin, abort, end. The second closing is
// the older run's and must not reach the database as the end of a run it is not building.
TEST_F(GyroCalibrationDatabaseMultiRun, ReplayedRunPhasesOfTwoRunsCloseOneRun) {
    using Controller = QJSensorCalibrationController_Type;
    open();
    Controller::NotificationData flag{};
    flag.flag = false;
    // All four notifications are delivered in one block on the silo, so nothing else can run
    // between them.
    run([&] {
        for (auto n :
             {Controller::StartCalibration, Controller::BeginRun, Controller::AbortRun, Controller::EndRun})
            fDb->onSensorCalibrationControllerNotification(n, flag);
    });
    EXPECT_FALSE(fDb->isBuilding());
    EXPECT_EQ(rounds(), std::vector<int32_t>{-1});
    // The next run heard in full is stored as usual.
    run([&] { fDb->onSensorCalibrationControllerNotification(Controller::BeginRun, flag); });
    // The samples must fall between begin and end. Outside a run they would move the dynamic
    // estimate and no round 0 would be stored.
    insert({2.0f, 0, 0}, 20);
    insert({3.0f, 0, 0}, 30);
    run([&] { fDb->onSensorCalibrationControllerNotification(Controller::EndRun, flag); });
    EXPECT_EQ(rounds(), (std::vector<int32_t>{-1, 0}));
}

TEST_F(GyroCalibrationDatabaseMultiRun, KeepAllRoundsKeepsRowsAndARestartLoadsTheSixNewest) {
    // The setting is in place before the first open, so both the database that stores the rounds
    // and the one that reloads them work under it.
    fSettings->put("KeepAllSensorCalibrationRoundsInDb", true);
    open();
    for (int i = 0; i < 8; ++i)
        storeRun(float(i), {20, 30});
    // The limit of six still holds in memory: of the rounds 0 to 7 the two oldest are dropped from
    // the points while their rows stay in the table.
    EXPECT_EQ(rounds(), (std::vector<int32_t>{-1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(rows("Round >= 0"), 16);
    close();
    open();
    EXPECT_EQ(rounds(), (std::vector<int32_t>{-1, 2, 3, 4, 5, 6, 7}));
    // Eight rounds of two rows and the three factory rows make 19.
    EXPECT_EQ(rows(), 19) << "loading deletes nothing";
}

TEST_F(GyroCalibrationDatabaseMultiRun, TheFitMatchesABruteForceMedianOfPairs) {
    open();
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    // Each round has seven distinct temperatures, and seven samples are far below the reservoir's
    // 60, so every one is kept and the fit does not depend on the random draws.
    for (int i = 0; i < 4; ++i) {
        run([&] { fDb->beginRun(false); });
        for (int k = 0; k < 7; ++k) {
            const float t = 20.0f + float(k) * 1.5f + float(i) * 0.25f;
            insert({0.3f + 0.07f * t + noise(random), -0.2f - 0.01f * t + noise(random),
                    float(i) + noise(random)},
                   t);
        }
        run([&] { fDb->endRun(); });
    }
    const std::vector<Point> points = fDb->points();
    QJMotionTypeGyroBiasFit fit;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(fit); }));
    for (int axis = 0; axis < 3; ++axis) {
        auto bias = [&](const Point& p) { return axis == 0 ? p.biasX : axis == 1 ? p.biasY : p.biasZ; };
        std::vector<float> slopes;
        // The factory's three points give 3 pairs and each of the four rounds gives 21, together
        // 87 slopes. Pairs across rounds are left out because the offset may differ from round to
        // round, and equal temperatures would divide by zero.
        for (size_t a = 0; a < points.size(); ++a)
            for (size_t b = a + 1; b < points.size(); ++b)
                if (points[a].round == points[b].round && points[a].temperature != points[b].temperature)
                    slopes.push_back((bias(points[a]) - bias(points[b])) /
                                     (points[a].temperature - points[b].temperature));
        const float slope = medianOf(slopes);
        // FLOAT_EQ allows only a few units in the last place, so the reference uses float
        // arithmetic throughout, as in the quotients above.
        EXPECT_FLOAT_EQ(fit.slope[axis], slope) << axis;
        // Intercept: the three newest rounds (here 1, 2, 3), the newest twice.
        std::vector<float> offsets;
        for (const Point& p : points) {
            // This skips the factory round -1 and round 0. What remains is 21 offsets, and the
            // newest round's seven counted again make 28.
            if (p.round < 1)
                continue;
            offsets.push_back(bias(p) - slope * p.temperature);
            if (p.round == 3)
                offsets.push_back(bias(p) - slope * p.temperature);
        }
        EXPECT_FLOAT_EQ(fit.intercept[axis], medianOf(offsets)) << axis;
    }
}

TEST_F(GyroCalibrationDatabaseMultiRun, TheMetricsOfARunAreTheFactoryPreAndPostFitsTimesAMillion) {
    open();
    QJMotionTypeGyroBiasFit before;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(before); }));
    // Clearing here makes sure that the values read below come from the run that follows.
    QJScalarMetricsDomain::resetForTesting();
    storeRun(1, {20, 30});
    QJMotionTypeGyroBiasFit after;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(after); }));
    auto metric = [](const char* kind, const char* key) {
        return QJScalarMetricsDomain::scalarValueForTesting(
            std::string("com.veltrix.Kinetra.GyroCalibration.") + kind + "." + key);
    };
    // The expectation converts in a fixed order: widen to double, multiply, then truncate toward
    // zero. Multiplying in float or rounding could differ by one.
    EXPECT_EQ(metric("FactoryCal", "Slope.X"), int64_t(double(before.slope[0]) * 1e6));
    // With only the factory round stored, the fit before the run is the factory fit, so the same
    // variable serves both kinds.
    EXPECT_EQ(metric("PreCal", "Intercept.Y"), int64_t(double(before.intercept[1]) * 1e6));
    EXPECT_EQ(metric("PostCal", "Intercept.Z"), int64_t(double(after.intercept[2]) * 1e6));
    EXPECT_EQ(metric("PreCal", "UrgentFlag"), 0);
    // The run's y is constant and adds one slope of 0 to the factory's three of 0.05. The upper
    // middle of these four is still 0.05, so the metric cannot be 0.
    EXPECT_NE(metric("PostCal", "Slope.Y"), 0);
    // A last calibration of "never" saturates the elapsed time instead of overflowing it.
    run([&] { fDb->setLastMiniCalibration(-std::numeric_limits<double>::max()); });
    QJScalarMetricsDomain::resetForTesting();
    storeRun(2, {20, 30}, true);
    EXPECT_EQ(metric("PreCal", "TimeSinceLastCal"), INT64_MAX);
    EXPECT_EQ(metric("PreCal", "UrgentFlag"), 1);
}

TEST_F(GyroCalibrationDatabaseMultiRun, EachRunsMetricsHoldThatRunsFitAndNotASumOverTheRuns) {
    // Runs after one another in one launch, the store and the metrics kept between them, and a restart
    // of the database over the same table in between.
    auto metric = [](const char* kind, const char* key) {
        return QJScalarMetricsDomain::scalarValueForTesting(
            std::string("com.veltrix.Kinetra.GyroCalibration.") + kind + "." + key);
    };
    open();
    QJMotionTypeGyroBiasFit factoryFit;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(factoryFit); }));
    // The metrics are not cleared between the runs, so a metric that added up would show from the
    // second pass on. The urgent second run takes two rounds, which makes five in all, and the
    // limit of six removes none.
    for (int i = 0; i < 4; ++i) {
        if (i == 2) {
            close();
            open();
        }
        QJMotionTypeGyroBiasFit before;
        // The fit is read just before the run because this is what PreCal has to report, including
        // in the pass right after the reopening.
        ASSERT_TRUE(on([&] { return fDb->getBiasFit(before); }));
        storeRun(float(i + 1), {20, 30}, i == 1);
        QJMotionTypeGyroBiasFit after;
        ASSERT_TRUE(on([&] { return fDb->getBiasFit(after); }));
        for (int axis = 0; axis < 3; ++axis) {
            const std::string x(1, "XYZ"[axis]);
            EXPECT_EQ(metric("PostCal", ("Intercept." + x).c_str()),
                      int64_t(double(after.intercept[axis]) * 1e6))
                << "run " << i << " axis " << x;
            EXPECT_EQ(metric("PostCal", ("Slope." + x).c_str()), int64_t(double(after.slope[axis]) * 1e6))
                << "run " << i << " axis " << x;
            EXPECT_EQ(metric("PreCal", ("Intercept." + x).c_str()),
                      int64_t(double(before.intercept[axis]) * 1e6))
                << "run " << i << " axis " << x;
        }
        // The reference was taken before any run and must keep matching while new rounds
        // accumulate.
        EXPECT_EQ(metric("FactoryCal", "Slope.X"), int64_t(double(factoryFit.slope[0]) * 1e6)) << "run " << i;
        // The flag has to fall back to 0 in the third pass, which shows that it is set anew for
        // each run.
        EXPECT_EQ(metric("PreCal", "UrgentFlag"), i == 1 ? 1 : 0) << "run " << i;
    }
}

TEST_F(GyroCalibrationDatabaseMultiRun, WithBit11TheSlopeComesFromTheFactoryRoundAlone) {
    // Bit 9 is kept from the default capabilities, so bit 11 is the only difference from the other
    // tests.
    open((1u << 9) | (1u << 11));
    QJMotionTypeGyroBiasFit factoryFit;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(factoryFit); }));
    run([&] { fDb->beginRun(false); });
    // Without bit 11 the three pairs of slope 1.5 would meet the factory's three of 0.1, and the
    // upper middle of the six would be 1.5. The largest bias, 60, is still plausible.
    for (float t : {20.0f, 30.0f, 40.0f})
        insert({1.5f * t, 1.5f * t, 1.5f * t}, t); // a steep run would pull the slope
    run([&] { fDb->endRun(); });
    QJMotionTypeGyroBiasFit fit;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(fit); }));
    EXPECT_FLOAT_EQ(fit.slope[0], factoryFit.slope[0]);
    // The intercept does use the run: at slope 0.1 its offsets are 28, 42 and 56, while the
    // factory's are 0.
    EXPECT_NE(fit.intercept[0], factoryFit.intercept[0]);
}

TEST_F(GyroCalibrationDatabaseMultiRun, OneTemperatureGivesNoFit) {
    // Both rounds hold two points at 25 degrees, so no pair has a temperature difference to divide
    // by.
    MultiRun::Points same{{1, 1, 1, 25, -1}, {2, 2, 2, 25, -1}, {3, 3, 3, 25, 0}, {4, 4, 4, 25, 0}};
    QJMotionTypeGyroBiasFit fit;
    // The 42 is a marker: a failed computation must leave the caller's fit as it was.
    fit.slope[0] = 42;
    EXPECT_FALSE(MultiRun::computeFullBias(same, nullptr, fit, false));
    EXPECT_EQ(fit.slope[0], 42.0f);
    EXPECT_FALSE(MultiRun::computeFullBias({}, nullptr, fit, false));
    // The x values 1, 2, 3, 4 have their upper middle at 3. Each axis is taken by itself, so the
    // result need not be one of the points.
    EXPECT_EQ(MultiRun::getMedians({{1, 5, 0}, {2, 4, 0}, {3, 3, 0}, {4, 2, 0}}).x, 3.0f)
        << "the upper middle";
}

TEST_F(GyroCalibrationDatabaseMultiRun, EstimatesOutsideRunsMoveTheInterceptOnlyWhenTheirVarianceIsLow) {
    open();
    QJMotionTypeGyroBiasFit before;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(before); }));
    // One axis at 0.02 is enough to refuse the whole estimate, although the other two are 0. The
    // 0.01 used below is accepted.
    EXPECT_FALSE(insert({9, 9, 9}, 25.0f, {0.02f, 0, 0}));
    EXPECT_TRUE(fDb->dynamicPoints().empty());
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(insert({9, 9, 9}, 25.0f, {0.01f, 0.01f, 0.01f}));
    // All 60 are accepted but only 51 are held, so the acceptance of an insert does not mean that
    // the list grew.
    EXPECT_EQ(fDb->dynamicPoints().size(), 51u);
    QJMotionTypeGyroBiasFit after;
    ASSERT_TRUE(on([&] { return fDb->getBiasFit(after); }));
    EXPECT_EQ(after.slope[0], before.slope[0]);
    // The estimates are identical, so their median offset is 9 - 0.1 * 25 = 6.5, where the
    // factory's was 0.
    EXPECT_NEAR(after.intercept[0], 9.0f - before.slope[0] * 25.0f, 1e-4);
    // The 51 estimates share one temperature and count once beside the factory's 10, 20 and 30.
    EXPECT_EQ(on([&] { return fDb->getNumTemperatures(); }), 4);
    // The next run forgets them.
    run([&] { fDb->beginRun(false); });
    EXPECT_TRUE(fDb->dynamicPoints().empty());
    EXPECT_FALSE(on([&] { return fDb->wipeDatabase(); })) << "no wipe during a build";
    run([&] { fDb->abortRun(); });
    EXPECT_TRUE(on([&] { return fDb->wipeDatabase(); }));
    // A wipe takes the factory round too, which is why no fit is left afterwards.
    EXPECT_EQ(rows(), 0);
    QJMotionTypeGyroBiasFit none;
    EXPECT_FALSE(on([&] { return fDb->getBiasFit(none); }));
}

TEST_F(GyroCalibrationDatabaseMultiRun, StatisticsWithoutDynamicUseTheFactoryRowsOnly) {
    open();
    Rate bias, slope, error;
    ASSERT_TRUE(on([&] { return fDb->getGyroStats(bias, slope, error, false); }));
    // The factory values are copied because the later calls write into the same variables.
    const Rate factoryBias = bias;
    storeRun(7, {20, 30, 40});
    ASSERT_TRUE(on([&] { return fDb->getGyroStats(bias, slope, error, false); }));
    EXPECT_EQ(bias.x, factoryBias.x);
    ASSERT_TRUE(on([&] { return fDb->getGyroStats(bias, slope, error, true); }));
    // The z axis tells the two apart clearly: the factory rows hold 2 throughout and the run holds
    // 7.
    EXPECT_NE(bias.z, factoryBias.z);
    // The comparison also fails for NaN, so it covers an error estimate that could not be
    // computed.
    EXPECT_GE(error.x, 0.0f);
}

TEST_F(GyroCalibrationDatabaseMultiRun, CalibrationKeepsDeviceMotionRunningAndTheFactoryRecorderSeesInserts) {
    open();
    run([&] { fDb->startCalibration(true); });
    EXPECT_TRUE(fDb->hasDeviceMotionDispatcher());
    // Teardown has to remove the dispatcher that startCalibration added. The log then reads true,
    // false.
    run([&] { fDb->teardown(); });
    EXPECT_FALSE(fDb->hasDeviceMotionDispatcher());
    EXPECT_EQ(fDeviceMotion, (std::vector<bool>{true, false}));
    run([&] { fDb->startFactoryGYTT(); });
    EXPECT_TRUE(fDb->hasFactoryTableRecorder());
    // The refusal concerns the calibration rounds only. The recorder gets the same estimate, and
    // the query below finds it in the factory table.
    EXPECT_FALSE(insert({1, 1, 1}, 25.0f, {1, 1, 1})) << "too noisy for the rounds";
    // The service is shut down before the second connection reads the recorder's table.
    run([&] { fDb->shutdown(); });
    QJSqliteDatabase reader(MultiRun::getSqlProperties());
    EXPECT_GE(qjsqlitetest::queryInt(reader, "SELECT COUNT(*) FROM GyroCalibration WHERE Temperature = 25"),
              1);
}

} // namespace

}  // namespace qj_gyro_calibration_database_local_multi_run_tests
