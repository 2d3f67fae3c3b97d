// The VO2max estimator over whole sessions of calorie records and heart rates: a running session's
// estimate (the first one returned as observed), too few pairs, a type without a model, a stroller
// session, the scatter gate, the calibration flag's length and session rules, records without a heart
// rate, a second start and an end without a start.
#include "Daemon/Motion/Calorimetry/QJVO2MaxEstimator.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALHeartRate.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjvo2_max_estimator_tests {

namespace {

using Event = QJMotionStateMediator_Type::WorkoutEvent;
constexpr double kEpoch = 2.56;
constexpr float kVO2Max = 45; // ml/kg/min of the simulated runner

std::array<uint8_t, 16> session(uint8_t tag) {
    std::array<uint8_t, 16> u{};
    u[0] = tag;
    u[15] = 0xA5;
    return u;
}

class VO2MaxEstimator : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        QJFitnessTrackingMTX::instance().resetForTesting();
        QJDaemonCache::instance()->clear(QJVO2MaxEstimator::kActiveCalibrationKey, -1);
        fCache = std::make_shared<QJVO2MaxInputCache>(true);
        make(false);
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fEstimator.reset();
        fCache.reset();
        QJFitnessTrackingMTX::instance().resetForTesting();
        SqliteTest::TearDown();
    }
    void make(bool collectAll) {
        fEstimator = std::make_unique<QJVO2MaxEstimator>(true, fCache, collectAll);
        fEstimator->setActivityLogSink([this](const ALActivityLog& entry) { fLogged.push_back(entry); });
    }
    QJVO2MaxEstimator::Result event(int32_t type, double time, uint8_t tag, int32_t workoutType) {
        Event e;
        e.sessionId = session(tag);
        e.workoutType = workoutType;
        e.eventType = type;
        e.eventTime = time;
        e.startTime = time;
        return fEstimator->feedWorkoutEvent(e);
    }
    // n epochs from start + 130 s: a heart rate rising through the reserve and the work rate a runner of
    // kVO2Max gives at it; each changed by change.
    void run(double start, size_t n, bool withHeartRate = true,
             const std::function<void(QJVerbenaData&, size_t)>& change = {}) {
        for (size_t i = 0; i < n; ++i) {
            const double t = start + 130 + double(i) * kEpoch;
            const float hr = 110 + 60 * float(i) / float(n);
            const float f = 1 - (187 - hr) / (187 - 65);
            if (withHeartRate) {
                QJMarigoldData h;
                h.dataSource = 3;
                h.heartRate = hr;
                h.confidence = 0.97;
                h.startTime = t - 1;
                fEstimator->feedMarigoldData(h);
            }
            QJVerbenaData r;
            r.startTime = t;
            r.gradeType = 2;
            r.fGpsAvailability = true;
            r.controllerValue2 = 2.9;  // cadence
            r.controllerValue3 = 0.25; // pace (s/m), running
            r.controllerValue4 = kVO2Max * (0.98f - 0.78f * (1 - f)) / 3.5f;
            if (change)
                change(r, i);
            fEstimator->feedVerbenaData(r);
        }
    }
    int32_t storedInputs() {
        std::vector<VO2MaxInput> all;
        fCache->queryVO2MaxInputSince(VO2MaxInput{}, all);
        return int32_t(all.size());
    }
    size_t storedEstimates() {
        std::vector<VO2MaxOutput> all;
        fEstimator->history().getAllRecords(all);
        return all.size();
    }
    bool calibrationFlag() {
        bool flag = false;
        QJDaemonCache::instance()->get(QJVO2MaxEstimator::kActiveCalibrationKey, flag);
        return flag;
    }
    int32_t metricsStatus() { return QJFitnessTrackingMTX::instance().snapshotForTesting().record.VO2Stat; }

    std::shared_ptr<QJVO2MaxInputCache> fCache;
    std::unique_ptr<QJVO2MaxEstimator> fEstimator;
    std::vector<ALActivityLog> fLogged;
    double fNow = 0;
};

TEST_F(VO2MaxEstimator, ARunningSessionGivesItsEstimateAndTheFirstOneUnfiltered) {
    event(0, fNow, 1, 17);
    run(fNow, 250);
    EXPECT_GT(fEstimator->pairs().size(), 200u);
    const auto result = event(1, fNow + 130 + 250 * kEpoch, 1, 17);
    EXPECT_EQ(fEstimator->lastStatus(), 0);
    EXPECT_NEAR(result.observedRunVO2Max, kVO2Max * 0.98f, 0.2);
    EXPECT_EQ(result.estimatedVO2Max, result.observedRunVO2Max) << "nothing stored yet to smooth against";
    EXPECT_EQ(storedEstimates(), 1u);
    EXPECT_EQ(storedInputs(), 250);
    EXPECT_TRUE(calibrationFlag()) << "a session of more than 600 s";
    EXPECT_EQ(metricsStatus(), 1);
    ASSERT_EQ(fLogged.size(), 1u);
    ASSERT_TRUE(fLogged[0].thistleData());
    EXPECT_EQ(fLogged[0].thistleData()->lsest(), result.observedRunVO2Max);
    // The session is over: the next one starts from nothing.
    EXPECT_EQ(fEstimator->workoutType(), 0);
    EXPECT_EQ(fEstimator->lastEventType(), 7);
    EXPECT_TRUE(fEstimator->pairs().empty());
    EXPECT_EQ(fEstimator->preprocessor().pairStats().total, 0);
}

// The notifier's aggregation reaches the estimates through the estimator: a year keeps them.
TEST_F(VO2MaxEstimator, TheAggregationDropsEstimatesOlderThanAYear) {
    for (const double age : {366 * 86400.0, 364 * 86400.0}) {
        VO2MaxOutput r;
        r.startTime = fNow - age;
        r.estimatedVo2Max = age / 86400;
        fEstimator->history().addSuspectRecord(r);
    }
    ASSERT_EQ(storedEstimates(), 2u);
    fEstimator->aggregateRecords();
    std::vector<VO2MaxOutput> all;
    fEstimator->history().getAllRecords(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].estimatedVo2Max, 364);
}

TEST_F(VO2MaxEstimator, SessionsThatEndWithoutAnEstimate) {
    struct Case {
        const char* name;
        int32_t workoutType;
        size_t epochs;
        bool collectAll;
        std::function<void(QJVerbenaData&, size_t)> change;
        int32_t status;
        int32_t metrics;
    };
    const Case cases[] = {
        {"fewer than 50 pairs", 17, 40, false, {}, -1, 3},
        {"walking with fewer than 50 pairs", 15, 40, false, {}, -1, 3},
        {"a type without a model", 2, 250, true, {}, -4, 4},
        // 30 % of the inputs pushed a stroller at a pace.
        {"a stroller session", 17, 250, false,
         [](QJVerbenaData& r, size_t i) { r.controllerFlag = i % 10 < 3; }, -4, 4},
    };
    uint8_t tag = 1;
    for (const Case& c : cases) {
        make(c.collectAll);
        const int32_t before = storedInputs();
        event(0, fNow, tag, c.workoutType);
        run(fNow, c.epochs, true, c.change);
        const auto result = event(1, fNow + 700, tag++, c.workoutType);
        EXPECT_EQ(fEstimator->lastStatus(), c.status) << c.name;
        EXPECT_EQ(result.estimatedVO2Max, -1) << c.name;
        EXPECT_EQ(result.observedRunVO2Max, -1) << c.name;
        EXPECT_EQ(metricsStatus(), c.metrics) << c.name;
        EXPECT_EQ(storedEstimates(), 0u) << c.name;
        EXPECT_EQ(storedInputs() - before, int32_t(c.epochs)) << c.name << ": the inputs are stored";
        EXPECT_FALSE(calibrationFlag()) << c.name;
    }
}

TEST_F(VO2MaxEstimator, TheScatterGateLetsAFifthPass) {
    EXPECT_FALSE(QJVO2MaxEstimator::isTooScattered(4, 10));
    EXPECT_TRUE(QJVO2MaxEstimator::isTooScattered(4.0001f, 10));
    EXPECT_FALSE(QJVO2MaxEstimator::isTooScattered(0, 10));
}

TEST_F(VO2MaxEstimator, TheCalibrationFlagNeedsTenMinutesAndANewSession) {
    // Under 600 s from the start to the end.
    event(0, fNow, 1, 17);
    run(fNow, 120);
    event(1, fNow + 600, 1, 17);
    EXPECT_EQ(fEstimator->lastStatus(), 0);
    EXPECT_FALSE(calibrationFlag());
    // Longer: the flag, and the session is remembered.
    event(0, fNow + 1000, 2, 17);
    run(fNow + 1000, 120);
    event(1, fNow + 1601, 2, 17);
    EXPECT_EQ(fEstimator->lastStatus(), 0);
    EXPECT_TRUE(calibrationFlag());
    // The same session again does not set it.
    QJDaemonCache::instance()->clear(QJVO2MaxEstimator::kActiveCalibrationKey, -1);
    event(0, fNow + 2000, 2, 17);
    run(fNow + 2000, 120);
    event(1, fNow + 2700, 2, 17);
    EXPECT_EQ(fEstimator->lastStatus(), 0);
    EXPECT_FALSE(calibrationFlag());
    EXPECT_EQ(storedEstimates(), 3u);
}

TEST_F(VO2MaxEstimator, ARecordWithoutAHeartRateWithinFiveSecondsGivesNoInput) {
    event(0, fNow, 1, 17);
    run(fNow, 30, false);
    EXPECT_EQ(storedInputs(), 0);
    // A heart rate 5 s away is too far, 4.9 s is near enough.
    for (double gap : {5.0, 4.9}) {
        QJMarigoldData h;
        h.heartRate = 150;
        h.confidence = 0.97;
        h.startTime = fNow + 500 - gap;
        fEstimator->feedMarigoldData(h);
        QJVerbenaData r;
        r.startTime = fNow + 500;
        fEstimator->feedVerbenaData(r);
    }
    EXPECT_EQ(storedInputs(), 1);
}

TEST_F(VO2MaxEstimator, ASecondStartKeepsThePairs) {
    event(0, fNow, 1, 17);
    run(fNow, 100);
    const size_t pairs = fEstimator->pairs().size();
    const int32_t seen = fEstimator->preprocessor().pairStats().total;
    ASSERT_GT(pairs, 50u);
    event(0, fNow + 400, 1, 15);
    EXPECT_EQ(fEstimator->workoutType(), 15);
    EXPECT_EQ(fEstimator->preprocessor().sessionStartTime(), fNow + 400);
    EXPECT_EQ(fEstimator->pairs().size(), pairs);
    EXPECT_EQ(fEstimator->preprocessor().pairStats().total, seen);
}

TEST_F(VO2MaxEstimator, AnEndWithoutAStartHasNoModel) {
    EXPECT_EQ(fEstimator->workoutType(), 26);
    event(1, fNow, 1, 17);
    EXPECT_EQ(fEstimator->lastStatus(), -4);
    EXPECT_EQ(fEstimator->workoutType(), 0);
    event(1, fNow + 10, 1, 17);
    EXPECT_EQ(fEstimator->lastStatus(), -4);
    EXPECT_EQ(metricsStatus(), 4);
}

TEST_F(VO2MaxEstimator, APausedWorkoutCollectsNothing) {
    event(0, fNow, 1, 17);
    event(2, fNow + 1, 1, 17);
    run(fNow, 20);
    EXPECT_EQ(storedInputs(), 0);
    event(3, fNow + 200, 1, 17);
    run(fNow + 100, 20);
    EXPECT_EQ(storedInputs(), 20);
}

// The session's pair statistics belong to the record of that session: when the estimator's report is the
// last of the three the collector waits for, they go out with it, and the next record starts without them.
TEST_F(VO2MaxEstimator, TheSessionsPairStatisticsGoOutWithItsRecord) {
    pvtest::LogCapture log({.category = "MTX"}, kPVLogTypeDebug);
    QJFitnessTrackingMTX& collector = QJFitnessTrackingMTX::instance();
    auto mediated = [](int32_t type, double time) {
        Event e;
        e.sessionId = session(1);
        e.workoutType = 17;
        e.eventType = type;
        e.eventTime = time;
        e.startTime = time;
        return e;
    };
    const double end = fNow + 130 + 250 * kEpoch;
    collector.feedWorkoutEvent(mediated(0, fNow));
    event(0, fNow, 1, 17);
    run(fNow, 250);
    const int32_t pairs = int32_t(fEstimator->pairs().size());
    ASSERT_GT(pairs, 200);
    collector.feedWorkoutEvent(mediated(1, end));
    collector.setStrideStatsReady();
    event(1, end, 1, 17);
    ASSERT_TRUE(log.contains("Submitted session stats")) << "the estimator's report completes the session";
    EXPECT_FALSE(log.contains("NOT Submitted"));
    EXPECT_TRUE(log.contains("HRMetPairs: " + std::to_string(pairs))) << "the submitted record has its pairs";
    EXPECT_EQ(collector.snapshotForTesting().record.HRMetPairs, 0) << "the next record starts without them";
}

} // namespace

}  // namespace qjvo2_max_estimator_tests
