// The workload calibrator: bootstrapping from the history's steady records of its activity type, within
// three weeks; accepting samples, fitting the fourth pair and keeping its history row.
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibrator.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
// Each test gets a virtual clock, its own recorder database and a motion input whose epoch time is
// 1000. Rows are placed by age relative to the clock, so a test controls which ones count as
// recent without waiting.
class WorkloadCalibrator : public qjsqlitetest::SqliteTest {
protected:
    // Drops the fixture's reference to the database before the base fixture tears down, so it does
    // not outlive that step through this member.
    void TearDown() override {
        fDb.reset();
        SqliteTest::TearDown();
    }
    // Inserts directly through insertRecord with id 0. The age is in seconds, so an age of 100
    // gives a start time 100 s before the virtual now.
    void add(uint32_t type, double value, double deviation, double age) {
        fDb->insertRecord({0, type, value, deviation, PVAbsoluteTimeGetCurrent() - age});
    }
    // The epoch's heart rate: measured (interpolation 2) from the platform stream unless said otherwise.
    void heartRate(double bpm, int32_t interpolation = 2, int32_t source = 3) {
        QJMarigoldData hr;
        // Matches the currentTime of 1000 given to fInput, so the sample belongs to the epoch
        // under test.
        hr.startTime = 1000;
        hr.heartRate = bpm;
        hr.interpolation = interpolation;
        hr.dataSource = source;
        // The sample goes both into the input's entries and into the epoch's own heartRate field.
        // Acceptance needs both, which NoHeartRateSampleMeansNoPair shows by setting the second
        // alone.
        fInputs.marigold.add(hr);
        fInput.heartRate = hr;
    }
    // Counts over the whole table, so rows that are too old or too unsteady for a bootstrap are
    // counted as well.
    size_t rowsOf(uint32_t type) {
        std::vector<QJWorkloadCalibratorEntry> all;
        fDb->getAllRecords(all);
        return size_t(
            std::count_if(all.begin(), all.end(), [type](const auto& e) { return e.activityType == type; }));
    }
    // Declared first, so it is in place before the other members are built and leaves after them.
    // Tests compare stored times with PVAbsoluteTimeGetCurrent() to double precision, which needs
    // a clock that does not run on between the two readings.
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJWorkloadCalibratorRecorderDb> fDb =
        std::make_shared<QJWorkloadCalibratorRecorderDb>(false);
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJVerbenametryInputs fInputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJFakeMotionSettings fSettings;
    // Must stay below fInputs and fSettings: members are initialised in declaration order, and
    // this lambda hands both to the model input.
    QJVerbenaModelInput fInput = [this] {
        QJVerbenaModelInput input{fInputs, &fSettings};
        input.currentTime = 1000;
        return input;
    }();
};
} // namespace

// The factor is the mean of the usable rows and the calibration time is that of the newest usable
// row. In "steady ones" the row of 9 has deviation 0.8 and drops out, leaving (1.2 + 1.4) / 2 =
// 1.3 with age 50, not 10. A deviation of exactly 0.5 still counts. Three weeks are 1814400 s, so
// the age 1814401 is one second too old.
TEST_F(WorkloadCalibrator, BootstrapsFromSteadyRecentRecordsOfItsType) {
    struct Case {
        const char* name;
        std::vector<std::tuple<uint32_t, double, double, double>> records; // type, value, deviation, age
        float value;
        double age; // of the last calibration; -1 for none
    } cases[] = {
        {"empty", {}, 1.0f, -1},
        {"all above 0.5", {{2065, 1.3, 0.6, 100}, {2065, 1.4, 0.51, 50}}, 1.0f, -1},
        {"steady ones", {{2065, 1.2, 0.5, 100}, {2065, 1.4, 0.2, 50}, {2065, 9, 0.8, 10}}, 1.3f, 50},
        {"other type and too old", {{2048, 1.2, 0.1, 100}, {2065, 1.6, 0.1, 1814401}}, 1.0f, -1},
    };
    for (const Case& c : cases) {
        // The cases share one database. A cutoff of 1e12 lies after the rows' start times, so this
        // empties the table before the next case.
        fDb->deleteRecordsBefore(1e12);
        for (const auto& [type, value, deviation, age] : c.records)
            add(type, value, deviation, age);
        QJWorkloadCalibrator calibrator(2065, 0, fDb);
        EXPECT_FLOAT_EQ(calibrator.calibrationValue(), c.value) << c.name;
        if (c.age < 0)
            EXPECT_EQ(calibrator.lastCalibrationTime(), 0) << c.name;
        else
            EXPECT_DOUBLE_EQ(calibrator.lastCalibrationTime(), PVAbsoluteTimeGetCurrent() - c.age) << c.name;
        // Taking a factor from history does not give the calibrator a row of its own. The entry
        // start time stays 0 until it makes a fit.
        EXPECT_EQ(calibrator.entryStartTime(), 0) << c.name;
        EXPECT_EQ(calibrator.activityType(), 2065u) << c.name;
    }
}

// Five rows of 2065 carry the values 1 to 5 at ages 500 down to 496, so trimming to three must
// drop the values 1 and 2.
TEST_F(WorkloadCalibrator, TrimmingKeepsTheNewestRowsOfTheTypeOnly) {
    // The other type's rows are the newest of the table: they must not count against the trimmed type.
    for (int i = 0; i < 5; ++i)
        add(2065, 1.0 + i, 0.1, 500 - i);
    add(2048, 2.0, 0.1, 100);
    add(2048, 2.5, 0.1, 90);
    // The first argument is the number of rows to keep, the second the type they are counted for.
    fDb->trimRecordsForActivityType(3, 2065);
    std::vector<QJWorkloadCalibratorEntry> all;
    fDb->getAllRecords(all);
    std::vector<std::pair<uint32_t, double>> rows;
    for (const auto& e : all)
        rows.push_back({e.activityType, e.valueAverage});
    EXPECT_EQ(rows, (std::vector<std::pair<uint32_t, double>>{
                        {2065, 3}, {2065, 4}, {2065, 5}, {2048, 2}, {2048, 2.5}}));
    EXPECT_EQ(fDb->getNumberOfRecords(), 5) << "every row of every type";
}

// The bound is inclusive: deviation 0.5 is returned and 0.500001 is not, so the query yields the
// values 1.1 and 1.3.
TEST_F(WorkloadCalibrator, SteadyRecordsAreAtMostTheBoundAndUpdatesFindTheirRow) {
    add(2065, 1.1, 0.5, 300);
    add(2065, 1.2, 0.500001, 200);
    add(2065, 1.3, 0.2, 100);
    std::vector<QJWorkloadCalibratorEntry> steady;
    fDb->getRecordsForActivityType(steady, 2065, 0.5);
    ASSERT_EQ(steady.size(), 2u);
    EXPECT_EQ(steady[0].valueAverage, 1.1);
    EXPECT_EQ(steady[1].valueAverage, 1.3);
    // The copy carries the id and start time read from the table, so the update differs from the
    // stored row in value and deviation alone.
    QJWorkloadCalibratorEntry update = steady[1];
    update.valueAverage = 1.7;
    update.standardDeviation = 0.3;
    fDb->updateRecord(update);
    // Emptied so that the size check below counts the rows of the second query and nothing left
    // from the first.
    steady.clear();
    fDb->getRecordsForActivityType(steady, 2065, 0.5);
    ASSERT_EQ(steady.size(), 2u);
    EXPECT_EQ(steady[1].valueAverage, 1.7);
    EXPECT_EQ(steady[1].standardDeviation, 0.3);
}

// The third record starts at now - 99, before the second at now - 96. The second is removed as
// lying in the new record's future, while the first at now - 100 stays, which leaves 1.0 and 1.2.
TEST_F(WorkloadCalibrator, ARecordFromThePastReplacesTheRowsAfterIt) {
    std::vector<QJWorkloadCalibratorEntry> seen;
    // The handler holds a reference to the local seen, while fDb is a fixture member and outlives
    // the test body. The handler is therefore taken off again at the end.
    fDb->setFinishedInsertHandler(QJSilo::main(),
                                  [&](const QJWorkloadCalibratorEntry& e) { seen.push_back(e); });
    const double now = PVAbsoluteTimeGetCurrent();
    fDb->addSuspectRecord({0, 2065, 1.0, 0.1, now - 100});
    fDb->addSuspectRecord({0, 2065, 1.1, 0.1, now - 96});
    fDb->addSuspectRecord({0, 2065, 1.2, 0.1, now - 99});
    // Lets the work queued by the inserts and their handler run before the table and seen are
    // checked.
    pvtest::drain();
    std::vector<QJWorkloadCalibratorEntry> all;
    fDb->getAllRecords(all);
    std::vector<double> values;
    for (const auto& e : all)
        values.push_back(e.valueAverage);
    EXPECT_EQ(values, (std::vector<double>{1.0, 1.2}));
    // The handler reports each of the three inserts, including the one whose row was replaced
    // afterwards.
    ASSERT_EQ(seen.size(), 3u);
    // The id of the replaced row is not handed out again, although that row has gone.
    EXPECT_GT(seen[2].recordId, seen[1].recordId);
    EXPECT_EQ(fDb->internalRecordCount(), 2);
    fDb->setFinishedInsertHandler(nullptr, nullptr);
}

// Without an unlock since boot, direct inserts, updates, trims and deletes have no effect and
// queries return nothing. A suspect record is the exception: it is buffered and written after the
// unlock.
TEST_F(WorkloadCalibrator, NothingHappensWhileLocked) {
    // The old database goes first and the new one is built after the key bag is locked, so it
    // starts out without access to its storage.
    fDb.reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fDb = std::make_shared<QJWorkloadCalibratorRecorderDb>(false);
    add(2065, 1.1, 0.1, 100);
    fDb->updateRecord({0, 2065, 2, 0.1, 0});
    fDb->trimRecordsForActivityType(0, 2065);
    fDb->deleteRecordsBefore(1e12);
    std::vector<QJWorkloadCalibratorEntry> out;
    fDb->getRecordsForActivityType(out, 2065, 1);
    // Both queries write to the same vector, so the one emptiness check covers them both.
    fDb->getAllRecords(out);
    EXPECT_TRUE(out.empty());
    // A count of -1 means the table cannot be read, which callers can tell apart from 0 for an
    // empty one.
    EXPECT_EQ(fDb->getNumberOfRecords(), -1);
    QJWorkloadCalibratorEntry newest;
    fDb->addSuspectRecord({0, 2065, 1.1, 0.1, PVAbsoluteTimeGetCurrent()});
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(fDb->getNumberOfRecords(), 1) << "the buffered record only";
}

// At work rate 5 the band of heart-rate to work-rate ratios is [4.7863 / 5, 10.7152 / 5].
TEST_F(WorkloadCalibrator, AcceptsPlausibleSamplesInsideTheBand) {
    // For 4.75 / 5 = 0.95 the heart-rate value is above 4.5 and the work rate above 4, so it is
    // the band's lower edge of 0.957 that refuses it. 12 / 5 = 2.4 lies above the upper edge of
    // 2.143. With interpolation 0 the platform's sample is refused, while one from source 4 is
    // taken.
    struct Case {
        const char* name;
        float hr, wr;
        int32_t interpolation, source;
        bool accepted;
    } cases[] = {
        {"ratio 1.2", 6, 5, 2, 3, true},
        {"ratio 2.4", 12, 5, 2, 3, false},
        {"ratio 0.95 below the band", 4.75f, 5, 2, 3, false},
        {"work rate below 4", 5, 3.9f, 2, 3, false},
        {"work rate above 20", 21, 20.5f, 2, 3, false},
        {"heart rate below 4.5", 4.4f, 4.2f, 2, 3, false},
        {"held heart rate", 6, 5, 0, 3, false},
        {"a provider's heart rate", 6, 5, 0, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new calibrator for each case, because pairs add up within an instance. One pair is too
        // few for a fit, so no case leaves a row for the next one to bootstrap from.
        QJWorkloadCalibrator calibrator(2065, 0, fDb);
        heartRate(150, c.interpolation, c.source);
        // Starts as true, so a refused case passes only if the call itself clears the flag. For
        // accepted cases the pair count is the proof.
        bool accepted = true;
        calibrator.computeCalibrationValue(&fInput, 1000, c.hr, c.wr, accepted);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(calibrator.pairCount(), c.accepted ? 1u : 0u);
    }
    QJWorkloadCalibrator calibrator(2065, 0, fDb);
    bool accepted = true;
    // A null input is allowed: the call returns the current factor, here 1, and reports the sample
    // as not accepted.
    EXPECT_FLOAT_EQ(calibrator.computeCalibrationValue(nullptr, 1000, 6, 5, accepted), 1);
    EXPECT_FALSE(accepted) << "no input";
}

// Three pairs leave the factor at 1 and the table empty. The fourth triggers the fit, 6 / 5 = 1.2,
// and stores a row.
TEST_F(WorkloadCalibrator, TheFourthAcceptedPairFitsAndKeepsOneRow) {
    QJWorkloadCalibrator calibrator(2065, 0, fDb);
    heartRate(150);
    bool accepted = false;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(calibrator.computeCalibrationValue(&fInput, 1000 + i, 6, 5, accepted), 1) << i;
        EXPECT_TRUE(accepted);
    }
    EXPECT_EQ(rowsOf(2065), 0u);
    EXPECT_NEAR(calibrator.computeCalibrationValue(&fInput, 1003, 6, 5, accepted), 1.2, 1e-5);
    // The row's start time comes from the clock, not from the sample time of 1003 passed to the
    // call.
    EXPECT_DOUBLE_EQ(calibrator.entryStartTime(), PVAbsoluteTimeGetCurrent());
    EXPECT_DOUBLE_EQ(calibrator.lastCalibrationTime(), PVAbsoluteTimeGetCurrent());
    // A fifth pair fits again. It must update the row the fourth one stored and not add a second.
    calibrator.computeCalibrationValue(&fInput, 1004, 6, 5, accepted);
    std::vector<QJWorkloadCalibratorEntry> rows;
    fDb->getRecordsForActivityType(rows, 2065, 1);
    ASSERT_EQ(rows.size(), 1u) << "the instance updates its own row";
    EXPECT_NEAR(rows[0].valueAverage, 1.2, 1e-5);
    // The pairs all have the ratio 1.2, so their spread is zero.
    EXPECT_NEAR(rows[0].standardDeviation, 0, 1e-5);
}

// The bootstrap takes the stored 3 as it stands; the clamp applies when a value is computed. At
// work rate 5 the upper edge is 10.7152 / 5 = 2.143, and the sample's own ratio of 2.4 is outside
// the band, so it cannot change the factor.
TEST_F(WorkloadCalibrator, AStoredFactorIsClampedToTheBand) {
    add(2065, 3, 0.1, 100);
    QJWorkloadCalibrator calibrator(2065, 0, fDb);
    ASSERT_FLOAT_EQ(calibrator.calibrationValue(), 3);
    heartRate(150);
    bool accepted = true;
    EXPECT_NEAR(calibrator.computeCalibrationValue(&fInput, 1000, 12, 5, accepted), 10.7152 / 5, 1e-5);
    EXPECT_FALSE(accepted);
}

// Six stored rows and the one inserted at the fourth pair make seven, which are cut back to five.
// The row of type 2048 is neither counted nor removed.
TEST_F(WorkloadCalibrator, AnInsertKeepsTheFiveNewestRowsOfTheType) {
    for (int i = 0; i < 6; ++i)
        add(2065, 1.0, 0.1, 600 - i);
    add(2048, 1.0, 0.1, 100);
    QJWorkloadCalibrator calibrator(2065, 0, fDb);
    heartRate(150);
    bool accepted = false;
    for (int i = 0; i < 4; ++i)
        calibrator.computeCalibrationValue(&fInput, 1000 + i, 6, 5, accepted);
    EXPECT_EQ(rowsOf(2065), 5u);
    EXPECT_EQ(rowsOf(2048), 1u);
}

// heartRate() is not called on purpose: it would also add the sample to fInputs.marigold, and that
// missing entry is what must cause the refusal.
TEST_F(WorkloadCalibrator, NoHeartRateSampleMeansNoPair) {
    QJWorkloadCalibrator calibrator(2065, 0, fDb);
    bool accepted = true;
    fInput.heartRate.interpolation = 2; // measured, but the input holds no heart-rate entry
    EXPECT_FLOAT_EQ(calibrator.computeCalibrationValue(&fInput, 1000, 6, 5, accepted), 1);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(calibrator.pairCount(), 0u);
}

// Mode 1: accepted samples collect in a time series; five samples spanning more than 30 s become one
// pair of their trapezoid areas, and a gap of more than 120 s starts the series afresh.
TEST_F(WorkloadCalibrator, TimeSeriesModeIntegratesSamplesIntoPairs) {
    // Times are offsets from 1000. Five samples ending at exactly 30 s do not exceed the limit, so
    // the pair waits for the sixth at 37.5 s. From 30 to 160 is a gap of 130 s, which drops the
    // first four samples; the five from 160 to 200 then span 40 s and form a pair.
    struct Case {
        const char* name;
        std::vector<double> times;
        size_t pairs;
    } cases[] = {
        {"four samples", {0, 10, 20, 30}, 0},
        {"five over 30 s", {0, 10, 20, 30, 40}, 1},
        {"five over exactly 30 s", {0, 7.5, 15, 22.5, 30}, 0},
        {"the sixth after 30 s", {0, 7.5, 15, 22.5, 30, 37.5}, 1},
        {"a gap clears", {0, 10, 20, 30, 160}, 0},
        {"five after the gap", {0, 10, 20, 30, 160, 170, 180, 190, 200}, 1},
        {"two intervals", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, 2},
    };
    heartRate(150);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second constructor argument is the mode; the other tests pass 0, where an accepted
        // sample becomes a pair directly.
        QJWorkloadCalibrator calibrator(2048, 1, fDb);
        EXPECT_EQ(calibrator.mode(), 1);
        bool accepted = false;
        for (double t : c.times) {
            calibrator.computeCalibrationValue(&fInput, 1000 + t, 6, 5, accepted);
            // The flag tells whether the sample was taken, so it is true also for samples that do
            // not complete a pair.
            EXPECT_TRUE(accepted);
        }
        EXPECT_EQ(calibrator.pairCount(), c.pairs);
        EXPECT_FLOAT_EQ(calibrator.calibrationValue(), 1) << "fewer than four pairs fit nothing";
    }
    // Four intervals of 6 and 5 METs over 40 s: pairs of areas 240 and 200, a factor of 1.2.
    QJWorkloadCalibrator calibrator(2048, 1, fDb);
    bool accepted = false;
    for (int i = 0; i < 20; ++i)
        calibrator.computeCalibrationValue(&fInput, 1000 + 10 * i, 6, 5, accepted);
    EXPECT_EQ(calibrator.pairCount(), 4u);
    EXPECT_NEAR(calibrator.calibrationValue(), 1.2, 1e-5);
    // The fit at the fourth pair stores its row in this mode as well.
    EXPECT_EQ(rowsOf(2048), 1u);
}

// The band is clamped lower bound first: above 20 METs of work rate the upper bound falls below the
// lower bound of 1 and wins.
TEST_F(WorkloadCalibrator, TheClampTakesTheLowerBoundFirst) {
    // At work rate 25 the upper bound is 10.7152 / 25 = 0.4286. Raising to the lower bound first
    // and then cutting to the upper gives 0.4286; the other order would end at 1. The sample is
    // too strong to be accepted, but the returned factor is clamped all the same.
    struct Case {
        float wr;
        float want;
    } cases[] = {{5, 1}, {3, 1}, {25, 10.7152f / 25}};
    heartRate(150);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wr);
        QJWorkloadCalibrator calibrator(2065, 0, fDb);
        bool accepted = true;
        EXPECT_NEAR(calibrator.computeCalibrationValue(&fInput, 1000, 6, c.wr, accepted), c.want, 1e-6);
    }
}

// The bootstrap's debug lines go to the legacy log too, like the calibrator's other lines.
TEST_F(WorkloadCalibrator, BootstrapLinesReachTheLegacyLog) {
    add(2065, 1.25, 0.1, 100);
    // Must exist before the calibrator, whose constructor writes the lines being looked for.
    QJLegacyLineCapture legacy;
    QJWorkloadCalibrator calibrator(2065, 0, fDb);
    // The first text stops before the expiration time, which depends on the clock. The value 1.25
    // has an exact binary form and prints as 1.250000.
    for (const char* text : {"Workload Calibrator, DB Delete Records Before, expirationTime, ",
                             "Workload Calibrator, DB Get All Records By Activity Type And Maximum Standard "
                             "Deviation, activityType, 2065, standardDeviation, 0.500000",
                             "Workload Calibrator, Bootstraping Calibration, Value, 1.250000"})
        EXPECT_EQ(legacy.levelOf(text), 2) << text;
}

// A calibrator built while the device has not been unlocked since boot cannot read its history; it
// seeds from the history once the history can be read, unless it has fitted a factor of its own first.
TEST_F(WorkloadCalibrator, ACalibratorBuiltBeforeTheFirstUnlockSeedsOnceTheHistoryIsReadable) {
    // The history holds 1.3 in both cases. With no pairs before the unlock the calibrator takes it
    // over; with four pairs of 6 / 5 it already has its own 1.2, which the history must not
    // replace.
    struct Case {
        const char* name;
        int lockedPairs; // accepted 6/5 pairs before the unlock
        float value;
    } cases[] = {{"no pairs before", 0, 1.3f}, {"a fit before", 4, 1.2f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fDb->deleteRecordsBefore(1e12);
        add(2065, 1.3, 0.1, 100);
        // The row is written while storage is still open. The database is then dropped and rebuilt
        // under lock, so the calibrator finds a history that exists but cannot be read.
        fDb.reset();
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
        fDb = std::make_shared<QJWorkloadCalibratorRecorderDb>(false);
        QJWorkloadCalibrator calibrator(2065, 0, fDb);
        EXPECT_FLOAT_EQ(calibrator.calibrationValue(), 1);
        heartRate(150);
        bool accepted = false;
        for (int i = 0; i < c.lockedPairs; ++i)
            calibrator.computeCalibrationValue(&fInput, 1000 + i, 6, 5, accepted);
        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        // Runs the work that the unlock has queued before the calibrator is asked again.
        pvtest::drain();
        // A held heart rate is never taken: the answer is the factor, clamped to the band.
        heartRate(150, 0);
        EXPECT_NEAR(calibrator.computeCalibrationValue(&fInput, 1100, 6, 5, accepted), c.value, 1e-5);
        EXPECT_FALSE(accepted);
        EXPECT_NEAR(calibrator.calibrationValue(), c.value, 1e-5);
        // A fit made while locked stored no row: the next fit stores this run's row.
        heartRate(150);
        // With no earlier pairs the fourth of these makes the first fit; after a locked fit there
        // are already enough pairs. Either way the table ends with the stored 1.3 row and one row
        // of this run.
        for (int i = 0; i < 4; ++i)
            calibrator.computeCalibrationValue(&fInput, 1200 + i, 6, 5, accepted);
        EXPECT_EQ(rowsOf(2065), 2u);
    }
}
