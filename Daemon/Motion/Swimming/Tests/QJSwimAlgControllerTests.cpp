/*
 * Drives the swim controller sample by sample, with test doubles for its store and parts, and
 * checks what reaches the store, the caller and the log. Samples pass through a queue: the stroke
 * counter sees the one 200 back, and its strokes go through a buffer that holds them until a style
 * shows. Entries and periodic saves carry the times of the oldest queued sample. Turns count only
 * in a pool and while the stroke-rate detector reports swimming; they yield the laps to commit.
 * The controller gets a plain pointer to the store, so each test declares the store first and it
 * is destroyed last.
 */
#include "Daemon/Motion/Swimming/QJSwimAlgController.h"
#include "Daemon/Motion/Swimming/QJSwimRotationRadiusEstimator.h"
#include "Daemon/Motion/Swimming/QJSwimStrokeRateDetector.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimAlgTestDoubles.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimSyntheticStroke.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_swim_alg_controller_tests {

using swimtest::sampleAt;
using Stroke = QJSwimAlgController::BufferedStroke;

namespace {

// A controller whose stroke-rate detector the test may drive.
struct Probe : QJSwimAlgController {
    using QJSwimAlgController::processTurn;
    using QJSwimAlgController::QJSwimAlgController;
    using QJSwimAlgController::strokeRate;
};

// 233 steps make 2.563 s and 2728 steps 30.008 s, so no sample lands exactly on a limit and
// rounding cannot shift the expected index by one.
double at(int i) {
    return 1000.0 + i * 0.011; // off the 2.56 s and 30 s marks
}

// The session id follows the location, so two overrides with the same location belong to the same
// session, while a new location also brings a new id. State 1 stands for a running session and 0
// for its end.
QJMotionStateMediator_Type::MotionOverride override(int32_t state, int32_t location, double poolLength) {
    QJMotionStateMediator_Type::MotionOverride o;
    o.state = state;
    o.settings.location = location;
    o.settings.poolLength = poolLength;
    o.settings.sessionId[0] = uint8_t(location + 1);
    return o;
}

// Four styled strokes 2 s apart give 0.5 strokes per second over 6 s, which meets the rate, span
// and style conditions together. A failed ASSERT here leaves only this helper, not the calling
// test.
void makeSwimming(Probe& controller) {
    for (double t : {0.0, 2.0, 4.0, 6.0})
        controller.strokeRate().addStroke({t, 1});
    ASSERT_TRUE(controller.strokeRate().isSwimming());
}

} // namespace

TEST(QJSwimStrokeRateDetectorTest, DecidesOnRateSpanAndStyledCountAndAGapStartsOver) {
    struct Case {
        const char* name;
        std::vector<QJSwimStrokeRateDetector::Stroke> strokes;
        bool swimming;
    };
    // Each failing case breaks one condition and keeps the others. The 10 s gap case has three
    // strokes on either side: only two intervals since the restart, so no rate yet, although the
    // strokes are styled and span 4 s. One more stroke at 20 supplies the third interval.
    const std::vector<Case> cases = {
        {"four styled strokes 2 s apart", {{0, 1}, {2, 1}, {4, 1}, {6, 1}}, true},
        {"7.5 s apart is 0.13333333 per second, not above", {{0, 1}, {7.5, 1}, {15, 1}, {22.5, 1}}, false},
        {"7.4 s apart is above", {{0, 1}, {7.4, 1}, {14.8, 1}, {22.2, 1}}, true},
        {"two styled strokes only", {{0, 0}, {0.5, 1}, {1, 0}, {1.5, 1}, {2, 0}}, false},
        {"1.5 s since the first is not more", {{0, 1}, {0.5, 1}, {1, 1}, {1.5, 1}}, false},
        {"the fifth stroke passes 1.5 s", {{0, 1}, {0.5, 1}, {1, 1}, {1.5, 1}, {2, 1}}, true},
        {"a 10 s gap starts over", {{0, 1}, {2, 1}, {4, 1}, {14, 1}, {16, 1}, {18, 1}}, false},
        {"and swims again after four", {{0, 1}, {2, 1}, {4, 1}, {14, 1}, {16, 1}, {18, 1}, {20, 1}}, true},
    };
    for (const Case& c : cases) {
        QJSwimStrokeRateDetector detector;
        for (const auto& s : c.strokes)
            detector.addStroke(s);
        EXPECT_EQ(detector.isSwimming(), c.swimming) << c.name;
        // Run after every case, so the reset is checked both from the swimming and from the idle
        // state.
        detector.reset();
        EXPECT_FALSE(detector.isSwimming()) << c.name;
    }
}

TEST(QJSwimAlgControllerTest, StrokeBufferReleasesRunsThatShowAStyledStroke) {
    struct Case {
        const char* name;
        std::vector<Stroke> strokes;
        std::vector<std::vector<double>> released; // per stroke, the timestamps it releases
    };
    const auto s = [](double t, int32_t style) { return Stroke{t, t + 700000000.0, QJSwimStyleType(style)}; };
    // A run needs three strokes before anything is released, and a styled one among them. In the
    // first case the stroke at 100 carries the run as far as 108; those at 110 and 112 are
    // withheld, and the styled stroke at 114 does not bring them back.
    const std::vector<Case> cases = {
        {"first stroke alone styled",
         {s(100, 1), s(102, 0), s(104, 0), s(106, 0), s(108, 0), s(110, 0), s(112, 0), s(114, 1), s(116, 0)},
         {{}, {}, {100, 102, 104}, {106}, {108}, {}, {}, {114}, {116}}},
        {"strokes 10 s apart restart the run",
         {s(100, 1), s(110, 1), s(120, 1), s(122, 1), s(124, 1)},
         {{}, {}, {}, {}, {120, 122, 124}}},
        {"a run restarted at a styled stroke does not see the old run",
         {s(100, 1), s(102, 1), s(112, 0), s(114, 0), s(116, 0)},
         {{}, {}, {}, {}, {}}},
        {"an older stroke resets the buffer",
         {s(100, 1), s(102, 1), s(104, 1), s(50, 1), s(52, 1), s(54, 1)},
         {{}, {}, {100, 102, 104}, {}, {}, {50, 52, 54}}},
    };
    for (const Case& c : cases) {
        QJSwimAlgController::StrokeBuffer buffer;
        for (std::size_t i = 0; i < c.strokes.size(); ++i) {
            // add writes the released strokes here and returns how many. Four places are needed
            // because a style that shows up late can release four strokes at once, as the stroke
            // cycle test further down relies on.
            Stroke out[4];
            const int n = buffer.add(c.strokes[i], out);
            std::vector<double> times;
            for (int k = 0; k < n; ++k)
                times.push_back(out[k].timestamp);
            EXPECT_EQ(times, c.released[i]) << c.name << ", stroke " << i;
        }
    }
}

TEST(QJSwimAlgControllerTest, StrokeCounterStartsAtTheTwoHundredAndFirstSampleWithTheDelayedOne) {
    swimtest::StoreDouble store;
    swimtest::Components parts;
    // The pointer is copied before take() passes the parts to the controller, so the test can
    // still read what the double recorded.
    auto* counter = parts.counter;
    QJSwimAlgController controller(&store, parts.take());
    QJSwimEntry entry;
    for (int i = 0; i < 200; ++i)
        controller.feedFusion(sampleAt(at(i)), entry);
    EXPECT_TRUE(counter->fedTimestamps.empty());
    // Sample 200 is the 201st. From here on each new sample hands the counter the one 200 before
    // it, about 2.2 s old at this spacing, which is why the first timestamp it sees is at(0).
    controller.feedFusion(sampleAt(at(200)), entry);
    ASSERT_EQ(counter->fedTimestamps.size(), 1u);
    EXPECT_EQ(counter->fedTimestamps[0], at(0));
    // Lever arm 0 before the estimator's first solution: ratio 0 over the default height.
    EXPECT_EQ(counter->ratios[0], 0.0f);
    EXPECT_EQ(controller.bodyMetrics().heightM, 1.7f);
}

// The stroke counter's two levels come from the controller's rotation-radius estimator: the radius over
// the body height as the MA level, and the Hamming-windowed RMS of the raw user acceleration (newest 610
// samples when the estimate was made) as the acceleration level, with the estimator's latest sample time.
TEST(QJSwimAlgControllerTest, StrokeCounterLevelsAreTheRadiusOverHeightAndTheAccelerationRms) {
    swimtest::StoreDouble store;
    swimtest::Components parts;
    auto* counter = parts.counter;
    QJSwimAlgController controller(&store, parts.take());
    // The distance is sqrt(0.3² + 0.4²) = 0.5, so the ratio expected at the end is 0.5 over the
    // height, with 5 cm allowed on the radius.
    const swimtest::RigidRotation wrist{{0.3, 0.4, 0.0}}; // 0.5 m from the centre
    std::vector<QJSwimFusionInput> fed;
    QJSwimEntry entry;
    for (int i = 1; i <= 1500; ++i) {
        fed.push_back(wrist.sample(2000.0 + i * 0.01));
        controller.feedFusion(fed.back(), entry);
    }
    // The first 200 samples only fill the delay, so entry k of the recorded levels was made when
    // sample k + 201 came in. Entry 400 therefore belongs to the 601st sample, the last one before
    // an estimate can exist.
    ASSERT_EQ(counter->accelLevels.size(), 1500u - 200u);
    EXPECT_EQ(counter->estimateTimes.back(), fed.back().timestamp);
    // Before the first estimate (602 samples) both levels are 0.
    EXPECT_EQ(counter->ratios[600 - 200], 0.0f);
    EXPECT_EQ(counter->accelLevels[600 - 200], 0.0f);

    const float height = controller.bodyMetrics().heightM;
    EXPECT_NEAR(counter->ratios.back(), 0.5f / height, 0.05f / height);
    // The sample of the latest estimate (at most one a second), as an estimator fed alike reports it.
    QJSwimRotationRadiusEstimator reference;
    reference.initialize(6, 1);
    for (const QJSwimFusionInput& s : fed)
        reference.update(s, 0.0, 0.0);
    std::size_t estimateSample = 0;
    while (estimateSample < fed.size() && fed[estimateSample].timestamp != reference.lastEstimateTime())
        ++estimateSample;
    // Index 609 is the earliest sample with 610 samples up to and including itself. One past it,
    // the window below starts at 610 - 610 = 0.
    ASSERT_GE(estimateSample, 609u);
    ++estimateSample; // one past it
    double squares = 0, weights = 0;
    for (std::size_t i = 0; i < 610; ++i) {
        // The Hamming weight runs from 0.08 at both ends to nearly 1 in the middle. The squares of
        // all three axes are summed together, and the root is divided by the sum of the weights,
        // not by the number of samples.
        const double w = 0.54 - 0.46 * std::cos(2 * swimtest::kPi * double(i) / 609.0);
        const auto& a = fed[estimateSample - 610 + i].userAcceleration;
        for (float component : a)
            squares += (w * component) * (w * component);
        weights += w;
    }
    EXPECT_NEAR(counter->accelLevels.back(), std::sqrt(squares) / weights, 1e-5);
}

TEST(QJSwimAlgControllerTest, UnstyledStrokesNeverReachTheStore) {
    // Still samples: the classifier cannot name a style, so no run is released.
    swimtest::StoreDouble store;
    swimtest::Components parts;
    // Eight strokes 1.65 s apart, too close to restart the run, so only the absent style can hold
    // them back.
    for (int i = 300; i < 1500; i += 150)
        parts.counter->strokeAt.insert(at(i));
    QJSwimAlgController controller(&store, parts.take());
    QJSwimEntry entry;
    // The counter runs 200 samples behind, so the last stroke, at 1350, is seen with sample 1550.
    // 2000 samples therefore cover all eight.
    for (int i = 0; i < 2000; ++i)
        controller.feedFusion(sampleAt(at(i)), entry);
    EXPECT_TRUE(store.strokes.empty());
}

TEST(QJSwimAlgControllerTest, AStrokeCycleGetsStyledStrokesThroughToTheStoreAndDecidesSwimming) {
    // A stroke every 2.1 s of a clean cycle. The first four come before the classifier's histories are
    // full (Unknown); the fifth is the first styled one and releases the four buffered strokes, the
    // first stroke of the run having left the buffer; the third styled stroke decides swimming.
    swimtest::StoreDouble store;
    swimtest::Components parts;
    swimtest::Stroke stroke{2.1};
    // Strokes at 0, 210 and so on up to 3990 make 20. The last one reaches the counter with sample
    // 4190, inside the 4200 fed below.
    for (int i = 0; i < 4000; i += 210)
        parts.counter->strokeAt.insert(stroke.at(i).timestamp);
    QJSwimAlgController controller(&store, parts.take());
    QJSwimEntry entry;
    for (int i = 0; i < 4200; ++i)
        controller.feedFusion(stroke.at(i), entry);
    ASSERT_EQ(store.strokes.size(), 19u);
    for (std::size_t k = 0; k < store.strokes.size(); ++k) {
        // The first stroke is lost, so stored stroke k is the cycle's stroke k + 1: 20 strokes
        // leave 19 in the store.
        EXPECT_DOUBLE_EQ(store.strokes[k].timestamp, stroke.at(int(210 * (k + 1))).timestamp) << k;
        EXPECT_EQ(store.strokes[k].style, k < 3 ? kQJSwimStyleUnknown : kQJSwimStyleFreestyle) << k;
        // Index 3 is the fifth stroke, the first with a style. Styled strokes 3, 4 and 5 make
        // three, so the swimming flag is set from index 5 on.
        EXPECT_EQ(store.strokes[k].swimming, k >= 5) << k;
    }
    EXPECT_TRUE(controller.strokeRateDetector().isSwimming());
}

// An entry covers the 2.56 s up to the oldest queued sample: the first comes with the first sample, the next
// once the oldest sample is 2.56 s later, so while the queue fills (its oldest sample the first) no entry
// repeats the first one.
TEST(QJSwimAlgControllerTest, EntriesComeOnTheFirstSampleThenEvery2Point56SecondsOfTheOldestSample) {
    swimtest::StoreDouble store;
    swimtest::Components parts;
    QJSwimAlgController controller(&store, parts.take());
    std::vector<double> entryTimes, described;
    for (int i = 0; i < 1000; ++i) {
        QJSwimEntry entry;
        // A marker that shows whether feedFusion wrote to the entry. Without the entry flag in the
        // result, the caller's entry must be left untouched.
        entry.startTime = -1;
        const uint32_t flags = controller.feedFusion(sampleAt(at(i)), entry);
        if (flags & kQJSwimAlgResultEntry) {
            entryTimes.push_back(at(i));
            described.push_back(entry.timestamp);
        } else {
            EXPECT_EQ(entry.startTime, -1) << i;
        }
    }
    // The queue holds 501 samples: the oldest is 500 before the newest once it is full.
    EXPECT_EQ(entryTimes, (std::vector<double>{at(0), at(233 + 500), at(466 + 500)}));
    EXPECT_EQ(described, (std::vector<double>{at(0), at(233), at(466)})) << "the oldest sample's time";
    ASSERT_EQ(store.entries.size(), 3u);
    EXPECT_EQ(store.entries[0].wallTime, sampleAt(at(0)).wallTime);
    EXPECT_EQ(store.entries[1].wallTime, sampleAt(at(233)).wallTime);
    EXPECT_EQ(store.entries[0].duration, 2.56);
    EXPECT_EQ(store.firstSampleTimes, std::vector<double>{at(0)});
}

TEST(QJSwimAlgControllerTest, OpenWaterIgnoresTurnsAndPersistsAtMostEvery30Seconds) {
    swimtest::StoreDouble store;
    store.pool = false;
    swimtest::Components parts;
    auto* turns = parts.turns;
    // Every sample would be a turn if the detector were asked. In open water it is not even
    // called, as the zero call count below shows.
    for (int i = 0; i < 7000; ++i)
        turns->turnAt.insert(at(i));
    QJSwimAlgController controller(&store, parts.take());
    QJSwimEntry entry;
    for (int i = 0; i < 7000; ++i)
        controller.feedFusion(sampleAt(at(i)), entry);
    EXPECT_EQ(turns->calls, 0);
    EXPECT_TRUE(store.turns.empty());
    // 7000 samples span 77 s. Saves come with samples 0, 2728 and 5456; a fourth would need sample
    // 8184.
    ASSERT_EQ(store.persisted.size(), 3u);
    EXPECT_FALSE(store.persisted[0].final);
    EXPECT_EQ(store.persisted[0].timestamp, at(0));
    // The next ones come with the samples more than 30 s later; the oldest queued sample's times go along.
    EXPECT_EQ(store.persisted[1].timestamp, at(2728 - 500));
    EXPECT_EQ(store.persisted[2].timestamp, at(5456 - 500));
    EXPECT_EQ(store.persisted[1].wallTime, sampleAt(at(2228)).wallTime);
}

TEST(QJSwimAlgControllerTest, PoolTurnsAreProcessedOnlyWhileSwimming) {
    swimtest::StoreDouble store;
    swimtest::Components parts;
    auto* laps = parts.laps;
    // The turn detector reports a turn on both samples, so the difference between the two calls
    // comes from the swimming state alone.
    parts.turns->turnAt = {at(0), at(1)};
    QJSwimDetectedLap lap;
    lap.start = 990;
    lap.end = 1000;
    laps->lapsPerTurn = {lap, lap};
    Probe controller(&store, parts.take());
    QJSwimEntry entry;
    EXPECT_EQ(controller.feedFusion(sampleAt(at(0)), entry) & kQJSwimAlgResultLapsCommitted, 0u);
    EXPECT_TRUE(store.turns.empty()) << "not swimming";
    makeSwimming(controller);
    // The queue holds two samples now, and the turn gets the time of the older one, at(0), not
    // that of the sample which revealed it.
    EXPECT_NE(controller.feedFusion(sampleAt(at(1)), entry) & kQJSwimAlgResultLapsCommitted, 0u);
    EXPECT_EQ(store.turns, std::vector<double>{at(0)}) << "the turn time starts as the oldest sample's";
    EXPECT_EQ(laps->turns.size(), 1u);
    EXPECT_EQ(store.committed.size(), 2u);
    EXPECT_FALSE(controller.strokeRate().isSwimming()) << "reset after a turn";

    // A store without a started session, or one that makes no turn, processes nothing.
    store.started = false;
    // processTurn is called directly because the check for swimming lies before it, on the way
    // from feedFusion. Each of the two store conditions is made to fail alone, and the lap
    // detector's turn count stays at 1, so it was not consulted.
    EXPECT_FALSE(controller.processTurn(1005));
    store.started = true;
    store.turnsMade = false;
    EXPECT_FALSE(controller.processTurn(1005));
    EXPECT_EQ(laps->turns.size(), 1u);
}

TEST(QJSwimAlgControllerTest, TurnKeepsAChangedDistributionAndLogsCommittedLaps) {
    // Has to exist before the turn is processed, since it collects the lines logged while it is
    // alive. The debug level lets the lap lines through.
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    swimtest::StoreDouble store;
    swimtest::Components parts;
    auto* laps = parts.laps;
    laps->distributionChanges = true;
    QJSwimDetectedLap lap;
    lap.start = 990;
    laps->lapsPerTurn = {lap, lap, lap};
    Probe controller(&store, parts.take());
    EXPECT_TRUE(controller.processTurn(1000));
    // The lap detector reports that it changed the distribution, so the controller must write it
    // back to the store, under the style of the turn.
    EXPECT_EQ(store.distributionsSet, std::vector<int32_t>{1});
    EXPECT_EQ(store.distributions[1].samples, 1);
    EXPECT_EQ(capture.count("New lap entry,"), 3u);
    // One turn that yields three laps means two turns went unnoticed, so two of the laps are
    // logged as inserted and one as ordinary.
    EXPECT_EQ(capture.count("inserted, 1,"), 2u);
    EXPECT_EQ(capture.count("inserted, 0,"), 1u);
    EXPECT_TRUE(capture.contains("style,1,currentTimestamp,"));
    std::vector<QJSwimDetectedLap> none;
    // An empty list commits nothing and returns false, which keeps a caller from reporting laps.
    EXPECT_FALSE(controller.commitLaps(none, 1000));
}

TEST(QJSwimAlgControllerTest, MarkSegmentStartsASegmentAtGapsAndOverlaps) {
    struct Case {
        const char* name;
        bool hasEntry;
        double entryEnd;
        double lapStart;
        bool segment;
    };
    const std::vector<Case> cases = {
        {"no entry yet", false, 0, 100, true},
        {"the latest entry ends after the lap's start", true, 101, 100, true},
        {"the lap starts more than 10 s after the latest entry", true, 100, 110.5, true},
        {"exactly 10 s is no gap", true, 100, 110, false},
        {"a lap right after the latest entry", true, 100, 100, false},
    };
    for (const Case& c : cases) {
        swimtest::StoreDouble store;
        store.hasEntry = c.hasEntry;
        store.latest.timestamp = c.entryEnd;
        QJSwimAlgController controller(&store, {});
        QJSwimDetectedLap lap;
        lap.start = c.lapStart;
        // Starts from the opposite of the expected value, so markSegment must write the flag in
        // both directions and cannot pass by leaving it alone.
        lap.segment = !c.segment;
        controller.markSegment(lap);
        EXPECT_EQ(lap.segment, c.segment) << c.name;
    }
}

TEST(QJSwimAlgControllerTest, PrepareSessionEndRefreshesBusyStylesAndCommitsTheLastTurnAndPendingLaps) {
    swimtest::StoreDouble store;
    // Style 2 has four strokes, one short of the five needed, so its distribution is not
    // refreshed.
    store.strokesByStyle = {{0, 5}, {1, 12}, {2, 4}, {4, 5}};
    swimtest::Components parts;
    auto* laps = parts.laps;
    laps->pending = {QJSwimDetectedLap{}, QJSwimDetectedLap{}};
    Probe controller(&store, parts.take());
    controller.prepareSessionEnd(2000);
    // Styles 0, 1 and 4 have at least five strokes; the final turn's style (1) comes once more.
    EXPECT_EQ(laps->distributionUpdates, (std::vector<int32_t>{0, 1, 4, 1}));
    EXPECT_EQ(store.turns, std::vector<double>{2000});
    // These are the two laps the detector still held as pending. They would be lost if the session
    // closed without committing them.
    EXPECT_EQ(store.committed.size(), 2u);

    swimtest::StoreDouble openWater;
    // In open water neither a final turn is made nor a pending lap committed, even though the
    // detector holds one.
    openWater.pool = false;
    swimtest::Components others;
    auto* otherLaps = others.laps;
    otherLaps->pending = {QJSwimDetectedLap{}};
    QJSwimAlgController second(&openWater, others.take());
    second.prepareSessionEnd(2000);
    EXPECT_TRUE(openWater.turns.empty());
    EXPECT_TRUE(openWater.committed.empty());
}

TEST(QJSwimAlgControllerTest, FiniteOdometerDistancesAbove0GoToTheStore) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    swimtest::StoreDouble store;
    QJSwimAlgController controller(&store, {});
    // Infinity is above 0, so a comparison alone would let it through and the check for a finite
    // value is needed as well. All five updates are logged, the rejected ones too, so the log line
    // comes regardless of the filter.
    for (double d : {12.5, 0.0, -3.0, std::nan(""), HUGE_VAL}) {
        QJOdometerNotifier_Type::NotificationData data;
        data.odometer.distance = d;
        controller.feedOdometer(data);
    }
    EXPECT_EQ(store.odometer, std::vector<double>{12.5});
    EXPECT_EQ(capture.count("[SwimOdom] Received an odometer update,distance,"), 5u);
}

TEST(QJSwimAlgControllerTest, SessionOverridesStartUpdateReinitializeAndEnd) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    swimtest::StoreDouble store;
    swimtest::Components parts;
    auto* laps = parts.laps;
    auto* counter = parts.counter;
    QJSwimAlgController controller(&store, parts.take());
    QJSwimSessionStats stats;
    stats.numLaps = 77;
    QJSwimEntry entry;

    // The result is true only when the statistics were filled in. Starting, updating and
    // re-initializing all return false.
    EXPECT_FALSE(controller.QJSwimSessionUpdate(override(1, 0, 25), stats, 5000));
    EXPECT_EQ(store.calls.back(), "start,0,25,5000");
    EXPECT_EQ(controller.sessionStartTime(), 5000);
    EXPECT_TRUE(capture.contains("Starting swim session"));
    // Sets the last input time to at(0) = 1000, which the store receives as the second number when
    // this session is closed below.
    controller.feedFusion(sampleAt(at(0)), entry);

    // Same location and session id, only another pool length: the running session goes on and its
    // start time is not sent again.
    EXPECT_FALSE(controller.QJSwimSessionUpdate(override(1, 0, 50), stats, 5010));
    EXPECT_EQ(store.calls.back(), "updatePoolLength,50");
    EXPECT_TRUE(capture.contains("Updating swim session"));

    // A new location closes the running session without statistics and starts another.
    const int clearedBefore = laps->cleared;
    store.calls.clear();
    EXPECT_FALSE(controller.QJSwimSessionUpdate(override(1, 1, 0), stats, 5020));
    // The order matters: the old session is closed with its own last input time, then the counters
    // are cleared, then the new one starts. Clearing first would leave the old session nothing to
    // close with.
    EXPECT_EQ(store.calls, (std::vector<std::string>{"end,5020,1000", "clearCounters", "start,1,0,5020"}));
    EXPECT_EQ(laps->cleared, clearedBefore + 1);
    EXPECT_EQ(controller.sessionStartTime(), 5020);
    EXPECT_EQ(controller.lastInputTime(), 0);
    EXPECT_EQ(stats.numLaps, 77u) << "no statistics";
    EXPECT_TRUE(capture.contains("Re-initializing swim session"));

    // The next sample is a first sample again.
    controller.feedFusion(sampleAt(at(1)), entry);
    EXPECT_EQ(store.firstSampleTimes, (std::vector<double>{at(0), at(1)}));

    // One of three turns rejected gives 33 %. The other numbers are laps, inserted laps and laps
    // until convergence, all different so that a mix-up would show.
    laps->stats = {1, 3, 6, 2, 4};
    counter->stats = {12.5f, 49.4f, std::nanf("")};
    store.storedPoolLength = 33.33;
    store.lapCorrection = 0.25f;
    // The pool length comes from the store, not from the override, which says 0 here, and is
    // reported in tenths: 33.33 becomes 333. Percentages are rounded to whole numbers, 12.5 to 13
    // and 49.4 to 49.
    EXPECT_TRUE(controller.QJSwimSessionUpdate(override(0, 1, 0), stats, 5100));
    EXPECT_EQ(stats.startTime, 5020);
    EXPECT_EQ(stats.endTime, 5100);
    EXPECT_EQ(stats.avgInterCalibrationTime, 0u);
    EXPECT_EQ(stats.pctTurnsRejected, 33u);
    EXPECT_EQ(stats.poolLength, 333u);
    EXPECT_EQ(stats.avgLapCorrection, 0.25f);
    EXPECT_EQ(stats.numLaps, 6u);
    EXPECT_EQ(stats.numLapInsertions, 2u);
    EXPECT_EQ(stats.numLapsForConvergence, 4u);
    EXPECT_EQ(stats.pctStrokesFailMA, 13u);
    EXPECT_EQ(stats.pctStrokesFailAccel, 49u);
    EXPECT_EQ(stats.pctStrokesFailCurvature, 0u) << "a percentage that is no number";
    // -1 marks that no session is running. Both times return to it, while the override kept by the
    // controller still shows state 1.
    EXPECT_EQ(controller.sessionStartTime(), -1);
    EXPECT_EQ(controller.sessionEndTime(), -1);
    EXPECT_EQ(controller.session().state, 1) << "the stored override stays";

    // No turns seen: 0 % rejected; an end without a running session changes nothing.
    swimtest::StoreDouble other;
    QJSwimAlgController idle(&other, {});
    // Drops anything recorded during construction, so the empty list below speaks only for the
    // update call.
    other.calls.clear();
    QJSwimSessionStats untouched;
    untouched.numLaps = 5;
    EXPECT_FALSE(idle.QJSwimSessionUpdate(override(0, 0, 25), untouched, 10));
    EXPECT_EQ(untouched.numLaps, 5u);
    EXPECT_TRUE(other.calls.empty());
    EXPECT_TRUE(idle.QJSwimSessionUpdate(override(1, 0, 25), untouched, 10) == false);
    EXPECT_TRUE(idle.QJSwimSessionUpdate(override(0, 0, 25), untouched, 20));
    // With no turns the share would be 0 / 0, so it has to be set to 0 explicitly.
    EXPECT_EQ(untouched.pctTurnsRejected, 0u);
    EXPECT_EQ(untouched.poolLength, 250u);
}

TEST(QJSwimAlgControllerTest, SessionStatsLineCarriesEveryLabel) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // Nearly every field gets its own value, so two swapped fields would change the line. The pool
    // length is already in tenths and is printed as it stands.
    QJSwimSessionStats s;
    s.startTime = 1;
    s.endTime = 2;
    s.avgInterCalibrationTime = 3;
    s.pctTurnsRejected = 4;
    s.poolLength = 250;
    s.avgLapCorrection = 0.5f;
    s.numLaps = 6;
    s.numLapInsertions = 7;
    s.numLapsForConvergence = 8;
    s.pctStrokesFailCurvature = 9;
    s.pctStrokesFailMA = 10;
    s.pctStrokesFailAccel = 11;
    QJMetricCollectorBase::logStats(s);
    // The whole line is matched as one string, so a renamed label, another order or another number
    // of decimals fails the test.
    EXPECT_TRUE(capture.contains("SessionStats,startTime,1.000000,endTime,2.000000,avgInterCalibrationTime,3,"
                                 "pctTurnsRejected,4,poolLength,250,avgLapCorrection,0.500000,numLaps,6,"
                                 "numLapInsertions,7,numLapsForConvergence,8,pctStrokesFailCurvature,9,"
                                 "pctStrokesFailMA,10,pctStrokesFailAccel,11"));
}

}  // namespace qj_swim_alg_controller_tests
