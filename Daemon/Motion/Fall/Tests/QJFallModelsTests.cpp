// The fall feature's maximum-METs table and statistics and the model selector, on the virtual clock with
// the daemon cache below a root of the test's own.
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Fall/QJFallArchivedValues.h"
#include "Daemon/Motion/Fall/QJFallMetMinuteStats.h"
#include "Daemon/Motion/Fall/QJFallMetMinuteTable.h"
#include "Daemon/Motion/Fall/QJFallModelSelector.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

// Times here are in seconds, so spans of days are written as multiples of this.
constexpr double kDay = 86400;
constexpr double kNow = 800000000;

// gtest builds a new fixture for each test, so the clock, the root and the captured log start
// afresh each time. Tests state their times as offsets from kNow, which holds as long as nothing
// advances the clock.
class FallModels : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot fRoot;
    FallModels() { clock.setAbsoluteTime(kNow); }
    // A stored table (and compute time) as an earlier run left it.
    static void storeTable(const std::vector<int32_t>& table, double computeTime) {
        // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but
        // the test body still runs on. It also requires the helper to return void.
        ASSERT_TRUE(QJFallArchivedValues::writeIntegers(QJFallMetMinuteTable::kTableKey, table));
        ASSERT_TRUE(QJFallArchivedValues::writeDate(QJFallMetMinuteTable::kComputeTimeKey, computeTime));
    }
    // Builds one sample a minute, the spacing that addMetMinutes accepts: minutes(s, {3, 9, 5})
    // gives samples at s, s + 60 and s + 120.
    static std::vector<QJFallMetMinuteSample> minutes(double start, std::vector<double> mets) {
        std::vector<QJFallMetMinuteSample> out;
        for (size_t i = 0; i < mets.size(); ++i)
            out.push_back({start + 60.0 * double(i), mets[i]});
        return out;
    }
    pvtest::LogCapture log;
};

// One table object is fed case after case, so each case is checked as a change from the counts
// before it. A call adds at most one count: the fraction picks one sample by rank, and that
// sample's METs pick the bucket. From {3.0, 9.0, 5.0} a fraction of 1 picks 9.0, which is bucket
// 8; a negative one picks 3.0, which is bucket 2.
TEST_F(FallModels, TableBucketsPercentilesAndInvalidInput) {
    // The stored compute time lies a day before the first samples, as samples older than it are
    // refused.
    storeTable(std::vector<int32_t>(11, 0), kNow - 10 * kDay);
    QJFallMetMinuteTable table;
    const double start = kNow - 9 * kDay;
    struct Case {
        const char* name;
        std::vector<double> mets;
        double fraction;
        int bucket; // -1: nothing counted
    };
    const Case cases[] = {
        {"2.1 METs: bucket 1", {2.1}, 0.5, 1},
        {"12 METs: the last bucket", {12}, 0.5, 10},
        {"all at or below 1.6: nothing", {1.6, 1.0, 0.5}, 0.5, -1},
        {"a fraction above 1: the largest", {3.0, 9.0, 5.0}, 1.5, 8},
        {"a negative fraction: the smallest", {3.0, 9.0, 5.0}, -0.5, 2},
        {"a fraction of 1: the largest", {3.0, 9.0, 5.0}, 1.0, 8},
    };
    double at = start;
    for (const Case& c : cases) {
        // The table is loaded on first use, so before the first case it still reports kNotLoaded.
        // The zeros then stand for what storeTable wrote.
        const std::vector<int32_t> before = table.computeTime() == QJFallMetMinuteTable::kNotLoaded
                                                ? std::vector<int32_t>(11, 0)
                                                : table.table();
        auto samples = minutes(at, c.mets);
        EXPECT_TRUE(table.addMetMinutes(&samples, at, at + 1800, 1800, c.fraction)) << c.name;
        std::vector<int32_t> expected = before;
        if (c.bucket >= 0)
            ++expected[size_t(c.bucket)];
        EXPECT_EQ(table.table(), expected) << c.name;
        // The compute time moves to the end of the last minute even when nothing was counted: the
        // three samples at or below 1.6 still move it to at + 180.
        EXPECT_DOUBLE_EQ(table.computeTime(), samples.back().startTime + 60) << c.name;
        // The next window has to begin after the compute time just set. The longest case reaches
        // at + 180, so a step of 1800 leaves room.
        at += 1800;
    }
    EXPECT_EQ(table.table()[0], 0); // never counted into

    // Samples 30 s apart, and samples before the compute time: refused, nothing changes.
    const auto kept = table.table();
    const double keptTime = table.computeTime();
    // These samples are later than the compute time, so only their spacing of 30 s can be the
    // reason for the refusal. The negative sample below is likewise in time and refused for its
    // value.
    std::vector<QJFallMetMinuteSample> close = {{at, 3.0}, {at + 30, 3.0}};
    EXPECT_FALSE(table.addMetMinutes(&close, at, at + 1800, 1800, 0.5));
    std::vector<QJFallMetMinuteSample> old = {{keptTime - 120, 3.0}};
    EXPECT_FALSE(table.addMetMinutes(&old, at, at + 1800, 1800, 0.5));
    std::vector<QJFallMetMinuteSample> negative = {{at, -1.0}};
    EXPECT_FALSE(table.addMetMinutes(&negative, at, at + 1800, 1800, 0.5));
    EXPECT_FALSE(table.addMetMinutes(nullptr, at, at + 1800, 1800, 0.5));
    EXPECT_EQ(table.table(), kept);
    EXPECT_DOUBLE_EQ(table.computeTime(), keptTime);
    EXPECT_TRUE(log.contains("MaxMETs,Invalid MET minute input."));
    EXPECT_TRUE(log.contains("MaxMETs,Empty MET minutes input."));
}

// The stored compute time of two days ago is dropped together with the counts. Keeping it would
// leave the new, empty table without the days before it.
TEST_F(FallModels, ATenEntryTableIsReplacedAWeekBack) {
    storeTable(std::vector<int32_t>(10, 3), kNow - 2 * kDay);
    QJFallMetMinuteTable table;
    table.load();
    EXPECT_EQ(table.table(), std::vector<int32_t>(11, 0));
    EXPECT_DOUBLE_EQ(table.computeTime(), kNow - 7 * kDay);
    EXPECT_TRUE(log.contains("MaxMETs,Invalid MET minute table"));
    // And it was written back.
    QJFallMetMinuteTable again;
    // A second object has nothing in memory, so what it shows comes from the cache.
    again.load();
    EXPECT_EQ(again.table(), std::vector<int32_t>(11, 0));
}

// A stored compute time that is no time at all (a damaged cache) would refuse every MET minute, or count
// the table as up to date for ever: it is replaced as an invalid one is.
TEST_F(FallModels, AStoredComputeTimeThatIsNoTimeIsReplacedAWeekBack) {
    for (double stored : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
        storeTable(std::vector<int32_t>(11, 3), stored);
        QJFallMetMinuteTable table;
        table.load();
        EXPECT_EQ(table.table(), std::vector<int32_t>(11, 0)) << stored;
        EXPECT_DOUBLE_EQ(table.computeTime(), kNow - 7 * kDay) << stored;
        // Six days ago is after the replaced compute time, so the sample is accepted. Bucket 3
        // must then hold 1 and not 4, which shows that the stored counts of 3 are gone.
        auto samples = minutes(kNow - 6 * kDay, {4.0});
        EXPECT_TRUE(table.addMetMinutes(&samples, kNow - 6 * kDay, kNow - 5 * kDay, 1800, 0.9)) << stored;
        EXPECT_EQ(table.table()[3], 1) << stored;
    }
}

// A stored count at the top of its width stays there: counting one more must not wrap it negative.
TEST_F(FallModels, ABucketAtItsLargestCountStaysThere) {
    std::vector<int32_t> stored(11, 0);
    stored[3] = std::numeric_limits<int32_t>::max();
    storeTable(stored, kNow - 7 * kDay);
    QJFallMetMinuteTable table;
    // With a single sample the fraction makes no difference: 4.0 METs goes to bucket 3, the full
    // one. The call still reports success although the count can't grow.
    auto samples = minutes(kNow - 6 * kDay, {4.0});
    EXPECT_TRUE(table.addMetMinutes(&samples, kNow - 6 * kDay, kNow - 5 * kDay, 1800, 0.9));
    EXPECT_EQ(table.table()[3], std::numeric_limits<int32_t>::max());
}

// A device's first start has no table: it starts empty a week back, said once, not as an invalid table.
TEST_F(FallModels, NoStoredTableStartsAnEmptyOneWithoutAnError) {
    QJFallMetMinuteTable table;
    table.load();
    EXPECT_EQ(table.table(), std::vector<int32_t>(11, 0));
    EXPECT_DOUBLE_EQ(table.computeTime(), kNow - 7 * kDay);
    EXPECT_FALSE(log.contains("MaxMETs,Invalid MET minute table"));
    EXPECT_EQ(log.count("MaxMETs,No MET minute table yet", {.minimumType = kPVLogTypeDefault}), 1u);
    QJFallMetMinuteTable again;
    again.load();
    EXPECT_EQ(again.table(), std::vector<int32_t>(11, 0));
    EXPECT_EQ(log.count("MaxMETs,No MET minute table yet"), 1u) << "written: the next start reads it";
}

// The answer is the value of the bucket in which the running count reaches the fraction of the
// total. Of 20 counts, 0.9 asks for the 18th, which is in bucket 10; 0.5 asks for the 10th, which
// bucket 1 just reaches, so the lower bucket answers.
TEST_F(FallModels, MaxMetsFromTheTableOrThePinnedDefault) {
    std::vector<int32_t> counts(11, 0);
    counts[1] = 10;
    counts[10] = 10;
    storeTable(counts, kNow - 2 * kDay);
    QJFakeMotionSettings settings;
    QJFallMetMinuteStats stats(nullptr, &settings);
    double mets = 0;
    EXPECT_TRUE(stats.getMaxMets(mets, 0.9));
    // EXPECT_DOUBLE_EQ allows only four units in the last place, so the trailing digits matter: a
    // plain 10.7 would not match.
    EXPECT_DOUBLE_EQ(mets, 10.700000023841858);
    EXPECT_TRUE(stats.getMaxMets(mets, 0.5));
    EXPECT_DOUBLE_EQ(mets, 2.1000000238418579);
    // A fraction above 1 is refused here, whereas addMetMinutes takes it as the largest sample.
    // The failure also overwrites the earlier result with NaN, so a caller can't go on using an
    // old value.
    EXPECT_FALSE(stats.getMaxMets(mets, 1.5));
    EXPECT_TRUE(std::isnan(mets));
    EXPECT_EQ(stats.getTotalCount(), 20);

    // The stored table still holds its 20 counts, which would give about 10.7 at 0.9, so a result
    // of 3.0 shows that the setting goes before the table.
    settings.put("FallUserMaxMets", 3.0);
    QJFallMetMinuteStats pinned(nullptr, &settings);
    EXPECT_TRUE(pinned.getMaxMets(mets, 0.9));
    EXPECT_DOUBLE_EQ(mets, 3.0);
}

// Nothing is stored here, so the total is zero and no percentile exists. The 0 in mets must become
// NaN, so that it can't pass for a measured value.
TEST_F(FallModels, AnEmptyTableHasNoMaxMets) {
    QJFakeMotionSettings settings;
    QJFallMetMinuteStats stats(nullptr, &settings);
    double mets = 0;
    EXPECT_FALSE(stats.getMaxMets(mets, 0.9));
    EXPECT_TRUE(std::isnan(mets));
}

// A query covers one day from the compute time, but starts no earlier than a week back. Ten days
// behind therefore asks for the day from 7 to 6 days ago, three days behind for 3 to 2 days ago,
// and half a day behind asks nothing, as a full day hasn't passed.
TEST_F(FallModels, QueryWindowsFollowTheComputeTime) {
    QJFakeMotionSettings settings;
    struct Case {
        double behind;
        bool queried;
        double start, end; // before now
    };
    const Case cases[] = {{10 * kDay, true, 7 * kDay, 6 * kDay},
                          {3 * kDay, true, 3 * kDay, 2 * kDay},
                          {0.5 * kDay, false, 0, 0}};
    for (const Case& c : cases) {
        storeTable(std::vector<int32_t>(11, 0), kNow - c.behind);
        std::vector<std::pair<double, double>> asked;
        // The query only records its range and never replies, so the compute time stays put during
        // a case.
        QJFallMetMinuteStats stats(
            [&](double s, double e, QJFallMetMinuteStats::Reply) { asked.emplace_back(s, e); }, &settings);
        // Not loaded yet: nothing is asked.
        EXPECT_FALSE(stats.requestMetMinutes(1800, 0.9));
        // Called for its side effect: it loads the stored table, without which a request is
        // refused.
        stats.getTotalCount();
        EXPECT_EQ(stats.requestMetMinutes(1800, 0.9), c.queried) << c.behind;
        ASSERT_EQ(asked.size(), c.queried ? 1u : 0u) << c.behind;
        if (c.queried) {
            EXPECT_DOUBLE_EQ(asked[0].first, kNow - c.start);
            EXPECT_DOUBLE_EQ(asked[0].second, kNow - c.end);
        }
    }
}

// The query's reply is kept and called by hand, so the test decides when and how each request is
// answered.
TEST_F(FallModels, AnsweredMinutesAreCountedAndAnEmptyDayMovesOn) {
    storeTable(std::vector<int32_t>(11, 0), kNow - 3 * kDay);
    QJFakeMotionSettings settings;
    QJFallMetMinuteStats::Reply pending;
    QJFallMetMinuteStats stats([&](double, double, QJFallMetMinuteStats::Reply r) { pending = std::move(r); },
                               &settings);
    stats.getTotalCount();
    ASSERT_TRUE(stats.requestMetMinutes(1800, 0.9));
    const double start = kNow - 3 * kDay;
    std::vector<PVTypeRef> list;
    // Three minutes of 4.0 METs add a single count, not three, because each answer goes into the
    // table as one percentile. The compute time then stands at the end of the third minute, start
    // + 180.
    for (int i = 0; i < 3; ++i)
        list.push_back(PVDictionary::create({{"startDate", PVDate::create(start + 60 * i)},
                                             {"mets", PVNumber::createDouble(4.0)}}));
    pending(PVArray::create(std::move(list)), 100);
    EXPECT_EQ(stats.getTotalCount(), 1);
    EXPECT_DOUBLE_EQ(stats.table().computeTime(), start + 180);

    // A failed answer changes nothing; an empty one moves the compute time to the range's end.
    const double c = stats.table().computeTime();
    ASSERT_TRUE(stats.requestMetMinutes(1800, 0.9));
    // After a failure the same range must remain to be asked for, so the compute time stays and
    // the next request is accepted.
    pending(nullptr, 103);
    EXPECT_DOUBLE_EQ(stats.table().computeTime(), c);
    ASSERT_TRUE(stats.requestMetMinutes(1800, 0.9));
    pending(PVArray::create({}), 100);
    // Without this step a day with no samples would be asked for again and again, and the table
    // would never get past it.
    EXPECT_DOUBLE_EQ(stats.table().computeTime(), c + kDay);
    EXPECT_EQ(stats.getTotalCount(), 1);
}

struct SelectorCase {
    const char* name;
    double age;
    double percentile; // NaN: none
    long count;
    float alert;
    float heartRate; // threshold 3
};

// Below 65, or without a finite age, the defaults apply. From 65 on the age picks a column, and
// the METs value shifts the alert threshold only as far as the count supports it. At age 75 the
// age alone gives 22.0 and the matrix 27.0; 504 counts are half way, so 24.5. The heart rate
// threshold stays at 21.5 in all three of those cases.
TEST_F(FallModels, SelectorThresholds) {
    const double nan = std::nan("");
    const SelectorCase cases[] = {
        {"64.9: defaults", 64.9, nan, 0, 50.0f, 44.0f},
        {"65, age only: nearest bucket 68", 65, nan, 0, 24.5f, 21.5f},
        {"90: the last column", 90, nan, 0, 16.0f, 16.0f},
        {"66: the first column", 66, nan, 0, 24.5f, 21.5f},
        {"75, 5.0 METs, 504 counts: half way", 75, 5.0, 504, 24.5f, 21.5f},
        {"75, 5.0 METs, 100 counts: age only", 75, 5.0, 100, 22.0f, 21.5f},
        {"75, 5.0 METs, 1000 counts: the matrix", 75, 5.0, 1000, 27.0f, 21.5f},
        {"infinite age: defaults", INFINITY, 5.0, 1000, 50.0f, 44.0f},
        {"no age: defaults", nan, 5.0, 1000, 50.0f, 44.0f},
    };
    QJFakeMotionSettings settings;
    for (const SelectorCase& c : cases) {
        QJFallModelSelector selector(&settings);
        // A NaN age is left unset, which tests a missing feature. A NaN percentile is passed on,
        // so the selector has to treat that value itself as none.
        if (!std::isnan(c.age))
            selector.setSelectionFeatureValue("Age", c.age);
        selector.setSelectionFeatureValue("MetMinPercentile", c.percentile);
        selector.setSelectionFeatureValue("MetMinCount", double(c.count));
        ASSERT_TRUE(selector.selectModels()) << c.name;
        JXSPUFall_Types::FallThresholds t;
        ASSERT_TRUE(selector.fillFallThresholds(&t));
        EXPECT_FLOAT_EQ(t.fImpactMaxAccelNormAlertThreshold, c.alert) << c.name;
        EXPECT_FLOAT_EQ(t.fImpactMaxAccelNormLoggingHeartRateThreshold, c.heartRate) << c.name;
        EXPECT_FLOAT_EQ(t.fTripFallPosteriorRatioDetectionThreshold, 11.2f) << c.name;
    }
}

// With equal day counts there is no span to blend over, and dividing by it would be dividing by
// zero. The result steps instead: at 48 counts a day, 10 days are 480 counts, which still gives
// the age-only 22.0, and 481 gives the matrix's 27.0.
TEST_F(FallModels, EqualDayCountsStepAtTheCount) {
    QJFakeMotionSettings settings;
    settings.put("BehaviorOverrideThresholdConvergenceMinimumDayCount", int64_t(10));
    settings.put("BehaviorOverrideThresholdConvergenceMaximumDayCount", int64_t(10));
    for (auto [count, alert] : {std::pair<long, float>{481, 27.0f}, {480, 22.0f}, {100, 22.0f}}) {
        QJFallModelSelector selector(&settings);
        selector.setSelectionFeatureValue("Age", 75);
        selector.setSelectionFeatureValue("MetMinPercentile", 5.0);
        selector.setSelectionFeatureValue("MetMinCount", double(count));
        selector.selectModels();
        EXPECT_FLOAT_EQ(selector.thresholds().fImpactMaxAccelNormAlertThreshold, alert) << count;
    }
}

TEST_F(FallModels, DayCountsAndCountsFromSettingsAtTheirLimits) {
    // Settings are outside input: counts at the ends of 64 bits blend without overflowing.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Multiplying such a day count by the counts per day, or subtracting it from a count, would
    // leave the 64-bit range, which is undefined behaviour for signed integers.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* name;
        int64_t minDays, maxDays;
        std::optional<int64_t> count; // the count override; none: 1000 counts
        float alert;
    };
    // In the last case 1000 counts are past the maximum of 14 days, 14 * 48 = 672, so the matrix
    // applies in full whatever the minimum is.
    const Case cases[] = {
        {"both day counts the largest: a step, not reached", kMax, kMax, {}, 22.0f},
        {"the smallest count: age only", 7, kMax, kMin, 22.0f},
        {"the largest count: the matrix", 7, 14, kMax, 27.0f},
        {"the smallest minimum day count: the matrix", kMin, 14, {}, 27.0f},
    };
    for (const Case& c : cases) {
        QJFakeMotionSettings settings;
        settings.put("BehaviorOverrideThresholdConvergenceMinimumDayCount", c.minDays);
        settings.put("BehaviorOverrideThresholdConvergenceMaximumDayCount", c.maxDays);
        if (c.count)
            settings.put("BehaviorOverrideMetMinCount", *c.count);
        QJFallModelSelector selector(&settings);
        selector.setSelectionFeatureValue("Age", 75);
        selector.setSelectionFeatureValue("MetMinPercentile", 5.0);
        // When a case has a count override, the override replaces this 1000: the smallest count
        // brings the result down to the age-only value.
        selector.setSelectionFeatureValue("MetMinCount", 1000);
        ASSERT_TRUE(selector.selectModels()) << c.name;
        EXPECT_FLOAT_EQ(selector.thresholds().fImpactMaxAccelNormAlertThreshold, c.alert) << c.name;
    }
}

TEST_F(FallModels, OverridesModelsAndNullDestinations) {
    QJFakeMotionSettings settings;
    // The override wins over the feature set below: 40 would give the default 50.0, while 90 gives
    // the last column's 16.0.
    settings.put("BehaviorOverrideAge", 90.0);
    QJFallModelSelector selector(&settings);
    selector.setSelectionFeatureValue("Age", 40);
    selector.selectModels();
    EXPECT_FLOAT_EQ(selector.thresholds().fImpactMaxAccelNormAlertThreshold, 16.0f);

    JXSPUFall_Types::FallModel trip, slip;
    // A null destination is reported by the return value, even though models have been selected by
    // now.
    EXPECT_FALSE(selector.fillTripFallModel(nullptr));
    EXPECT_FALSE(selector.fillFallThresholds(nullptr));
    ASSERT_TRUE(selector.fillTripFallModel(&trip));
    ASSERT_TRUE(selector.fillSlipFallModel(&slip));
    EXPECT_FLOAT_EQ(trip.fRatioMaxAbsX[1], 0.006f);
    EXPECT_FLOAT_EQ(trip.fRatioMaxAbsX[16], 3.967f);
    EXPECT_FLOAT_EQ(slip.fRatioMaxAbsX[0], 0.153f);
    EXPECT_EQ(trip.fLikelihoodRatioInfo[3], (JXSPUFall_Types::LikelihoodRatioInfo{2250.0f, 500.0f, 67}));
    EXPECT_EQ(trip.fLikelihoodRatioInfo[6].binNum, 0);
    // The encoded length is checked against kSize and kSize against a literal, so a field added or
    // resized shows up here even if both change together.
    EXPECT_EQ(trip.encode().size(), JXSPUFall_Types::FallModel::kSize);
    EXPECT_EQ(JXSPUFall_Types::FallModel::kSize, 796u);
}

} // namespace
