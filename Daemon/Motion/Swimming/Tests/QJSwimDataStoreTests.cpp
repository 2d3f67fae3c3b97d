// The swim data store over a history on disk: deferred pool records and their replay, open-water updates,
// the derived queries, locations of interest and distributions, and state after a restart.
#include "Daemon/Motion/Swimming/QJSwimDataStore.h"

#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Swimming/QJSwimLapDetect.h"
#include "Daemon/Motion/Swimming/QJSwimTurnDetector.h"

#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Swimming/QJSwimPersistence.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Uuid = QJSwimDataStore::Uuid;

// The fixed last byte keeps even uuid(0) different from the empty Uuid{} that one test expects
// when no location is set.
Uuid uuid(uint8_t tag) {
    Uuid u{};
    u[0] = tag;
    u[15] = 0x5A;
    return u;
}

// Start and end are motion times, on the same axis as the strokes, unlike the absolute time that
// startSession takes.
QJSwimDetectedLap lap(double start, double end, int32_t kind = 0) {
    QJSwimDetectedLap l;
    l.start = start;
    l.end = end;
    l.paceSource = kind;
    return l;
}

// Gives each test a new store over the history that the base fixture sets up, with a virtual clock
// for the absolute times. Motion times are passed in by hand and do not follow that clock.
class SwimDataStore : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fStore = std::make_unique<QJSwimDataStore>(false);
    }
    void TearDown() override {
        // The store has to go while the base fixture is still set up, hence the reverse of the
        // SetUp order.
        fStore.reset();
        SqliteTest::TearDown();
    }
    // Reads the records back through the history rather than from the store's memory, so deferred
    // records do not show up here. The tests index the result oldest first.
    std::vector<QJSwimEntry> stored() {
        std::vector<QJSwimEntry> out;
        fStore->history().getEntries(1000, out);
        return out;
    }
    // A pool session with `length`, its first sample at motion time 100, `strokes` strokes a second apart.
    void startPool(float length, uint8_t session = 1, int strokes = 0,
                   int32_t style = kQJSwimStyleFreestyle) {
        // A length of 0 starts the session with the pool length still unknown, which is what the
        // deferral tests use. Strokes begin at 101, one second after the first sample, so stroke k
        // is at 100 + k and a lap from 100 to 120 covers strokes 1 to 20.
        fStore->startSession(uuid(session), QJSwimDataStore::kLocationPool, length, fClock.absoluteTime());
        fStore->setFirstSampleTimestamp(100);
        addStrokes(strokes, 101, style);
    }
    void addStrokes(int count, double from, int32_t style = kQJSwimStyleFreestyle) {
        for (int i = 0; i < count; ++i)
            fStore->addStroke(style, true, from + i);
    }
    pvtest::VirtualClockScope fClock;
    std::unique_ptr<QJSwimDataStore> fStore;
};

TEST_F(SwimDataStore, PoolWithoutLengthDefersUntilTheLengthArrives) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    startPool(0, 1, 40);
    fStore->addLap(lap(100, 120), 141);
    fStore->addLap(lap(120, 140), 141);
    EXPECT_TRUE(stored().empty());
    // Three deferrals: the session start record and the two laps. They are held in memory in that
    // order, and the replay has to keep it.
    EXPECT_EQ(log.count("Deferring lap persistence."), 3u);
    EXPECT_EQ(fStore->entries().size(), 3u);

    fStore->updatePoolLength(uuid(1), QJSwimDataStore::kLocationPool, 25.0);
    const std::vector<QJSwimEntry> written = stored();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].entryType, QJSwimEntry::kSessionStart);
    // The distances could not be known while the length was missing, so the replay works them out:
    // one lap of 25 m, then two.
    EXPECT_EQ(written[1].distance, 25.0);
    EXPECT_EQ(written[2].distance, 50.0);
    EXPECT_EQ(written[2].totalLaps, 2);
    for (const QJSwimEntry& e : written)
        EXPECT_EQ(e.poolLength, 25.0);
    // Strokes 101 to 120 fall in the first lap. All 40 were queued before the lap was added, so
    // the count has to stop at the lap's end and not at the newest stroke.
    EXPECT_EQ(written[1].numberOfStrokes, 20);

    // From now on at once.
    fStore->addLap(lap(140, 141), 141);
    EXPECT_EQ(stored().size(), 4u);

    // A second length in mid-session is logged as unexpected but still taken, unlike the invalid
    // lengths in the refusal test below.
    fStore->updatePoolLength(uuid(1), QJSwimDataStore::kLocationPool, 50.0);
    EXPECT_TRUE(log.contains("Unexpected mid-session pool length change"));
    EXPECT_EQ(fStore->getPoolLength(), 50.0);
}

TEST_F(SwimDataStore, QueuedLapsBehindTheHistoryAreDropped) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    startPool(0, 1, 30);
    fStore->addLap(lap(100, 120), 131);
    QJSwimEntry ahead; // another writer moved the history on meanwhile
    ahead.uuid = uuid(9);
    ahead.totalLaps = 10;
    ahead.distance = 250;
    ahead.entryType = QJSwimEntry::kLapKind0;
    ahead.endTime = fClock.absoluteTime();
    // The queued lap was counted as lap 1 over an empty history, and the history now stands at 10.
    // Writing it would make the stored totals run backwards.
    fStore->history().insertEntries({ahead});
    fStore->updatePoolLength(uuid(1), QJSwimDataStore::kLocationPool, 25.0);
    EXPECT_TRUE(log.contains("Unexpected lap counts, skipping in-memory laps."));
    const std::vector<QJSwimEntry> written = stored();
    ASSERT_EQ(written.size(), 2u);
    // Only the laps are skipped: the session start record is still written, after the other
    // writer's record.
    EXPECT_EQ(written[1].entryType, QJSwimEntry::kSessionStart);
}

TEST_F(SwimDataStore, QueuedLapsAheadOfTheHistoryAreWrittenAsOneRecord) {
    QJSwimEntry before; // the previous session ended after two laps
    before.uuid = uuid(7);
    before.totalLaps = 2;
    before.distance = 50;
    before.numberOfStrokes = 40;
    before.entryType = QJSwimEntry::kLapKind0;
    before.endTime = fClock.absoluteTime() - 3600;
    fStore->history().insertEntries({before});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Kept from before the clock moves on, so that the startTime check below can tell the
    // session's start from the time of the replay.
    const double sessionStart = fClock.absoluteTime();
    startPool(0, 1, 30);
    fStore->addLap(lap(100, 115), 131); // queued as lap 3
    fStore->addLap(lap(115, 130), 131); // lap 4
    // The history is emptied while the laps wait, so the stored record counts no lap: the first queued
    // lap is three laps ahead and stands for all three lengths.
    fStore->history().deleteAllRecordsUL();
    fClock.advance(60);
    fStore->updatePoolLength(uuid(1), QJSwimDataStore::kLocationPool, 25.0);
    EXPECT_FALSE(log.contains("Unexpected lap counts"));
    const std::vector<QJSwimEntry> written = stored();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].entryType, QJSwimEntry::kSessionStart);
    const QJSwimEntry merged = written[1];
    EXPECT_EQ(merged.totalLaps, 3);
    EXPECT_EQ(merged.distance, 75.0);
    // The merged record stands for lengths that have no record of their own, so it reaches back to
    // the session start and not just to its own lap's start.
    EXPECT_EQ(merged.startTime, sessionStart);
    EXPECT_EQ(merged.poolLength, 25.0);
    // The 40 strokes carried over from the previous session plus the 15 at 101 to 115. Deleting
    // the history does not reset the count taken at the session start.
    EXPECT_EQ(merged.numberOfStrokes, 55);
    EXPECT_EQ(merged.uuid, uuid(1));
    const QJSwimEntry next = written[2];
    // Lap 4 is now one above the merged record, so it is written as an ordinary lap: 75 + 25 m,
    // and 40 + 30 strokes.
    EXPECT_EQ(next.totalLaps, 4);
    EXPECT_EQ(next.distance, 100.0);
    EXPECT_EQ(next.numberOfStrokes, 70);
}

TEST_F(SwimDataStore, LocationChangesAndBadLengthsAreRefused) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    startPool(25);
    // A session cannot change between pool and open water once started. The update is logged and
    // dropped whole, so the session stays a pool session.
    fStore->updatePoolLength(uuid(1), QJSwimDataStore::kLocationOpenWater, 0);
    EXPECT_TRUE(log.contains("Unsupported mid-session location change"));
    EXPECT_TRUE(fStore->isPoolSession());
    fStore->updatePoolLength(uuid(1), QJSwimDataStore::kLocationPool, -3);
    EXPECT_TRUE(log.contains("Invalid pool length update."));
    EXPECT_EQ(fStore->getPoolLength(), 25.0);
}

TEST_F(SwimDataStore, FirstLapCountsOneAboveTheStoredRecord) {
    QJSwimEntry before;
    before.uuid = uuid(7);
    before.totalLaps = 12;
    before.distance = 300;
    before.numberOfStrokes = 200;
    before.segment = 2;
    before.entryType = QJSwimEntry::kLapKind0;
    before.endTime = fClock.absoluteTime() - 3600;
    fStore->history().insertEntries({before});
    startPool(25, 1, 15);
    // The time lies far past the last stroke, so all 15 new strokes are added to the stored 200.
    EXPECT_EQ(fStore->getStrokeCountAt(1e9), 215) << "the stroke count continues";
    fStore->addLap(lap(100, 116), 116);
    const std::vector<QJSwimEntry> written = stored();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].entryType, QJSwimEntry::kSessionStart);
    // The start record repeats the stored totals without adding to them, which makes it the base
    // for the first lap: 12 + 1 laps and 300 + 25 m.
    EXPECT_EQ(written[1].totalLaps, 12);
    EXPECT_EQ(written[2].totalLaps, 13);
    EXPECT_EQ(written[2].distance, 325.0);
    EXPECT_EQ(written[2].segment, 2);
    EXPECT_EQ(written[2].style, kQJSwimStyleFreestyle);
    EXPECT_EQ(written[2].numberOfStrokes, 215);
}

TEST_F(SwimDataStore, LapWithoutStrokesTakesItsLengthFromTheDistribution) {
    startPool(0); // deferred records keep the fields the history does not store

    fStore->addLap(lap(100, 110), 110);
    // With no stroke in the lap there is no count to divide by, so the style's mean is used
    // instead: 1 / 12.290323, about 0.0814.
    EXPECT_FLOAT_EQ(fStore->entries().back().strokeLength, float(1.0 / double(12.290323f)));
    QJSwimStrokesPerTurnDistribution none = fStore->getDistribution(kQJSwimStyleUnknown);
    none.mean = 0; // nothing known of the style: no length rather than infinity
    fStore->updateDistribution(kQJSwimStyleUnknown, none);
    fStore->addLap(lap(110, 120), 120);
    EXPECT_EQ(fStore->entries().back().strokeLength, 0.0f);
}

TEST_F(SwimDataStore, OpenWaterWritesAfterFifteenStrokesAndAtTheEnd) {
    fStore->startSession(uuid(2), QJSwimDataStore::kLocationOpenWater, 0.0f, fClock.absoluteTime());
    fStore->setFirstSampleTimestamp(100);
    addStrokes(14, 101);
    // The session start record is the one already stored; the update itself adds nothing until 15
    // strokes have come in since the last record.
    fStore->persistSwimUpdate(false, fClock.absoluteTime(), 130);
    EXPECT_EQ(stored().size(), 1u) << "14 strokes: not yet";
    addStrokes(1, 120);
    fStore->persistSwimUpdate(false, fClock.absoluteTime(), 130);
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[1].entryType, QJSwimEntry::kPeriodic);
    addStrokes(2, 131);
    // Ending the session writes the remaining 2 strokes although they are fewer than 15; otherwise
    // the stored total would stop at 15 instead of 17.
    fStore->endSession(fClock.absoluteTime(), 140);
    ASSERT_EQ(stored().size(), 3u);
    EXPECT_EQ(stored()[2].numberOfStrokes, 17);
    EXPECT_FALSE(fStore->isSessionActive());
}

TEST_F(SwimDataStore, StrokesPerLapSkipTheFirstLapAndOtherSessions) {
    startPool(25, 1, 60);
    // The records hold running stroke totals, so a lap's own count is the difference from the
    // record before it: totals of 18, 38 and 60 give 20 and 22. The first lap follows the start
    // record and is left out.
    fStore->addLap(lap(100, 118), 161); // 18 strokes; its predecessor is the start record
    fStore->addLap(lap(118, 138), 161); // 20
    fStore->addLap(lap(138, 160), 161); // 22
    // Asking for the mixed style returns these freestyle laps too, and a max of 0 sets no limit.
    // The next query's max of 1 keeps the newest lap.
    EXPECT_EQ(fStore->getStrokesPerLap(kQJSwimStyleMixed, 0),
              (std::vector<QJSwimDataInterface::LengthStrokes>{{25, 20}, {25, 22}}));
    EXPECT_EQ(fStore->getStrokesPerLap(kQJSwimStyleFreestyle, 1),
              (std::vector<QJSwimDataInterface::LengthStrokes>{{25, 22}}));
    EXPECT_TRUE(fStore->getStrokesPerLap(kQJSwimStyleBackstroke, 0).empty());
    fStore->endSession(fClock.absoluteTime(), 161);
    startPool(25, 2);
    EXPECT_TRUE(fStore->getStrokesPerLap(kQJSwimStyleMixed, 0).empty()) << "another session's laps";
}

TEST_F(SwimDataStore, StrokeCountAfterARestart) {
    startPool(25, 1, 30);
    fStore->addLap(lap(100, 130), 131);
    fStore->endSession(fClock.absoluteTime(), 131);
    // The new store is built before the assignment destroys the old one, so both exist for a
    // moment. The lap was written as soon as it was added, since the pool length was known.
    fStore = std::make_unique<QJSwimDataStore>(false);
    startPool(25, 3);
    // The count comes from the stored record and not from queued strokes, so it is 30 even at time
    // 0, before any stroke of this session.
    EXPECT_EQ(fStore->getStrokeCountAt(0), 30);
    EXPECT_EQ(fStore->getStrokeCount(), 30u);
}

TEST_F(SwimDataStore, DominantStyleNeedsMoreThanHalf) {
    startPool(25);
    addStrokes(3, 101, kQJSwimStyleBackstroke);
    addStrokes(3, 104, kQJSwimStyleFreestyle);
    // Three of six strokes is exactly half and not enough. One more freestyle stroke makes it four
    // of seven.
    EXPECT_EQ(fStore->getDominantStyle(100, 0, 1e9), kQJSwimStyleMixed);
    addStrokes(1, 107, kQJSwimStyleFreestyle);
    EXPECT_EQ(fStore->getDominantStyle(100, 0, 1e9), kQJSwimStyleFreestyle);
    // Up to 104 the newest two are the backstroke at 103 and the freestyle at 104, one each, so
    // neither has more than half.
    EXPECT_EQ(fStore->getDominantStyle(2, 0, 104), kQJSwimStyleMixed) << "the newest two at or before 104";
    EXPECT_EQ(fStore->getDominantStyle(100, 104, 1e9), kQJSwimStyleFreestyle);
}

TEST_F(SwimDataStore, LocationsOfInterestAndHistoricalDistributions) {
    auto distribution = [](uint8_t loi, int32_t style) {
        QJSwimStrokesPerTurnDistribution d;
        d.loiUuid = uuid(loi);
        d.uuid = uuid(50);
        d.style = style;
        d.samples = 10;
        return d;
    };
    fStore->history().storeDistribution(distribution(0xB, kQJSwimStyleFreestyle));
    fStore->history().storeDistribution(distribution(0xC, kQJSwimStyleFreestyle));
    fStore->history().storeDistribution(distribution(0xC, kQJSwimStyleBackstroke));
    fStore->setCurrentLOI({uuid(0xA), uuid(0xB), uuid(0xC)});
    // The first candidate with stored distributions wins: 0xA has none, and 0xC is passed over
    // although it has more than 0xB. When no candidate has any, as in the next check, the first
    // one is taken.
    EXPECT_EQ(fStore->locationOfInterest(), uuid(0xB));
    fStore->setCurrentLOI({uuid(0xA), uuid(0xD)});
    EXPECT_EQ(fStore->locationOfInterest(), uuid(0xA));

    fStore->setCurrentLOI({uuid(0xB)});
    startPool(25);
    EXPECT_EQ(fStore->getDistribution(1).loiUuid, uuid(0xB));
    // Freestyle is stored for both 0xB and 0xC, but a match at the current location shuts out the
    // others. Backstroke exists only at 0xC and is taken from there.
    EXPECT_EQ(fStore->getHistoricalDistributions(kQJSwimStyleFreestyle).size(), 1u) << "this pool's";
    EXPECT_EQ(fStore->getHistoricalDistributions(kQJSwimStyleBackstroke).size(), 1u)
        << "none here: any pool's";
    EXPECT_EQ(fStore->medianTurnsPerSession(), 20.0f);
    fStore->endSession(fClock.absoluteTime(), 200);

    // One second over the limit. The location was set before the first session, so by now it is
    // too old to be used for the new one.
    fClock.advance(61);
    startPool(25, 4);
    EXPECT_EQ(fStore->locationOfInterest(), Uuid{}) << "set more than 60 s before the start";
    // Without a location there is nothing to narrow by, so the freestyle distributions of both
    // pools come back.
    EXPECT_EQ(fStore->getHistoricalDistributions(kQJSwimStyleFreestyle).size(), 2u);
}

TEST_F(SwimDataStore, SessionEndStoresTheUpdatedDistributions) {
    startPool(25);
    QJSwimStrokesPerTurnDistribution d = fStore->getDistribution(kQJSwimStyleBreaststroke);
    EXPECT_FLOAT_EQ(float(d.mean), 16.565218f);
    // The distribution takes the session's pool length, even though nothing has been stored for
    // this style.
    EXPECT_EQ(d.poolLength, 25.0);
    d.mean = 14;
    fStore->updateDistribution(kQJSwimStyleBreaststroke, d);
    fStore->endSession(fClock.absoluteTime(), 200);
    const auto all = fStore->history().getDistributions();
    // Only the style that was updated is written. The other styles' defaults must not end up in
    // the history, where they would pass for measured data.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].style, kQJSwimStyleBreaststroke);
    EXPECT_EQ(all[0].mean, 14.0);
    // Ending the session also drops its 25 m, so the next session does not inherit it.
    EXPECT_EQ(fStore->getPoolLength(), QJSwimDataStore::kDefaultPoolLength);
}

TEST_F(SwimDataStore, LiveEntryCountsThePendingLap) {
    startPool(25, 1, 20);
    fStore->addLap(lap(100, 120), 121);
    fStore->setCountPendingLap(true);
    QJSwimEntry live;
    fStore->getLiveEntry(live, 121, fClock.absoluteTime(), 2.56);
    // One stored lap plus the pending one. The pending lap adds no strokes, so the stroke count
    // stays at the 20 already taken.
    EXPECT_EQ(live.totalLaps, 2);
    EXPECT_EQ(live.numberOfStrokes, 20);
    EXPECT_EQ(live.windowStyle, kQJSwimStyleFreestyle);
    EXPECT_GT(live.strokeRate, 0.0f);
    EXPECT_EQ(live.style, kQJSwimStyleFreestyle);
    EXPECT_GE(live.distance, 25.0);
    EXPECT_GE(fStore->getMeanDistanceError(), 0.0);
}


// The live distance through the store's own pool estimator: the newest lap record's distance, then the
// strokes since at the stroke length of the session's laps, never past two pool lengths, never decreasing.
TEST_F(SwimDataStore, LiveDistanceExtendsTheNewestLapByTheStrokesSince) {
    startPool(25, 1, 60);
    fStore->addLap(lap(100, 118), 161); // its predecessor is the start record: no stroke length
    fStore->addLap(lap(118, 138), 161); // 20 strokes
    fStore->addLap(lap(138, 160), 161); // 22 strokes: 50 m over 42 strokes
    struct Step {
        int strokes;     // added after the step before
        double distance; // of the live entry
    };
    // The first lap has no stroke count of its own, so the stroke length is (25 + 25) / (20 + 22),
    // about 1.19 m. Ten strokes give 75 + 11.9 m. With 70 strokes since the lap the estimate would
    // be 83.3 m more, so the limit of two lengths holds it at 75 + 50.
    const Step steps[] = {{0, 75}, {10, 75 + 10 * 50.0 / 42}, {60, 125}};
    double from = 161;
    for (const Step& s : steps) {
        addStrokes(s.strokes, from);
        // Moves on by the strokes just added, so the next batch follows without a gap and the live
        // entry is asked for just after the newest stroke.
        from += s.strokes;
        QJSwimEntry live;
        fStore->getLiveEntry(live, from, fClock.absoluteTime(), 2.56);
        EXPECT_NEAR(live.distance, s.distance, 1e-4) << s.strokes;
        EXPECT_FLOAT_EQ(live.strokeLength, float(50.0 / 42));
    }
    // This fourth lap brings the record to only 100 m. The live distance has already shown 125 and
    // must stay there.
    fStore->addLap(lap(160, from), from); // a record short of the estimate, no stroke after it
    QJSwimEntry live;
    fStore->getLiveEntry(live, from, fClock.absoluteTime(), 2.56);
    EXPECT_EQ(live.distance, 125.0);
}

// Laps swum without a stroke counted give their style no stroke length, not an infinite one.
TEST_F(SwimDataStore, LapsWithoutStrokesGiveNoStrokeLength) {
    startPool(25);
    fStore->addLap(lap(100, 110), 111);
    fStore->addLap(lap(110, 120), 121);
    // The first lap is left out as usual, so a single lap with zero strokes remains. This makes
    // sure the stroke length below is really worked out from a zero count.
    ASSERT_EQ(fStore->getStrokesPerLap(kQJSwimStyleUnknown, 8),
              (std::vector<QJSwimDataInterface::LengthStrokes>{{25, 0}}));
    QJSwimEntry live;
    fStore->getLiveEntry(live, 121, fClock.absoluteTime(), 2.56);
    EXPECT_EQ(live.style, kQJSwimStyleUnknown);
    EXPECT_EQ(live.strokeLength, 0.0f);
    EXPECT_EQ(live.distance, 50.0);
}

// The lap detector attached to the store: one that has accepted a turn makes the live entry count the lap
// that turn will end; a fresh one does not; open water never counts one.
TEST_F(SwimDataStore, AnAttachedLapDetectorTellsTheLiveEntryWhetherALapIsPending) {
    // Derives from the lap detector to plant an accepted turn directly, without running sensor
    // input through it.
    struct TurnedDetector : QJSwimLapDetect {
        explicit TurnedDetector(double time) {
            QJSwimDetectedTurn turn;
            turn.timestamp = time;
            turn.strokeStyle = kQJSwimStyleFreestyle;
            turn.totalStrokeCount = 20;
            setLastTurn(turn);
        }
    };
    struct Case {
        int32_t location;
        double lastTurn; // -1: no turn yet, as a fresh detector
        int32_t pending; // laps the live entry counts beyond the stored ones
    };
    // Neither a negative nor a NaN turn time counts as a turn. The last case has a valid turn, so
    // there only the open-water location keeps the lap from being counted.
    const Case cases[] = {{QJSwimDataStore::kLocationPool, -1, 0},
                          {QJSwimDataStore::kLocationPool, 120, 1},
                          {QJSwimDataStore::kLocationPool, std::nan(""), 0},
                          {QJSwimDataStore::kLocationOpenWater, 120, 0}};
    uint8_t session = 1;
    for (const Case& c : cases) {
        fStore->startSession(uuid(session++), c.location, 25, fClock.absoluteTime());
        fStore->setFirstSampleTimestamp(100);
        addStrokes(20, 101);
        if (c.location == QJSwimDataStore::kLocationPool)
            fStore->addLap(lap(100, 120), 121);
        QJSwimEntry live;
        fStore->setCountPendingLap(false);
        fStore->getLiveEntry(live, 121, fClock.absoluteTime(), 2.56);
        // Lap totals carry on from one session to the next, so each case needs its own baseline,
        // read before a detector is attached. The name hides the fixture's stored() for the rest
        // of the loop body.
        const int32_t stored = live.totalLaps;
        // If the store still followed this flag once a detector is attached, each case would come
        // out wrong by one lap or, in open water, count a lap it must not.
        fStore->setCountPendingLap(c.pending == 0); // the opposite of what the detector reports
        TurnedDetector detector(c.lastTurn);
        detector.setDataInterface(fStore.get());
        fStore->getLiveEntry(live, 121, fClock.absoluteTime(), 2.56);
        EXPECT_EQ(live.totalLaps, stored + c.pending) << c.location << " " << c.lastTurn;
        fStore->endSession(fClock.absoluteTime(), 130);
        fClock.advance(100);
    }
}

// The pool length is kept as the float it is: the records carry it widened from there.
TEST_F(SwimDataStore, ThePoolLengthIsAFloat) {
    // This is 22.86 rounded to float and widened back to double. EXPECT_EQ compares exactly, so a
    // length kept as a double anywhere on the way would fail. The default before a session goes
    // through the same rounding.
    EXPECT_EQ(fStore->getPoolLength(), 22.860000610351562);
    fStore->startSession(uuid(1), QJSwimDataStore::kLocationPool, 22.86, fClock.absoluteTime());
    fStore->setFirstSampleTimestamp(100);
    addStrokes(10, 101);
    fStore->addLap(lap(100, 120), 121);
    const std::vector<QJSwimEntry> records = stored();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().poolLength, 22.860000610351562);
    EXPECT_EQ(records.back().distance, 22.860000610351562);
    EXPECT_EQ(fStore->getDistribution(kQJSwimStyleFreestyle).poolLength, 22.860000610351562);
}

// Each queue drops its oldest only once it holds more than its bound, so it keeps one more.
TEST_F(SwimDataStore, TheQueuesHoldOneMoreThanTheirBounds) {
    startPool(25, 1, 502);
    EXPECT_EQ(fStore->getStrokesSince(0).size(), QJSwimDataStore::kMaxStrokes + 1);
    for (int i = 0; i < 202; ++i) {
        // Each turn comes one second after its own stroke, so there is exactly one stroke between
        // neighbouring turns.
        fStore->addStroke(kQJSwimStyleFreestyle, true, 700 + 2 * i);
        QJSwimDetectedTurn turn;
        fStore->addTurn(turn, 701 + 2 * i);
    }
    // One count of strokes between each two queued turns.
    EXPECT_EQ(fStore->getStrokesPerTurn(kQJSwimStyleMixed, 0).size(), QJSwimDataStore::kMaxTurns);
    for (int i = 0; i < 202; ++i)
        fStore->addLap(lap(1200 + 2 * i, 1201 + 2 * i), 1202 + 2 * i);
    EXPECT_EQ(fStore->entries().size(), QJSwimDataStore::kMaxEntries + 1);
}

TEST_F(SwimDataStore, EachDistributionOfTheLocationOfInterestIsLogged) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    for (int32_t style : {kQJSwimStyleFreestyle, kQJSwimStyleBackstroke}) {
        QJSwimStrokesPerTurnDistribution d;
        d.loiUuid = uuid(0xC);
        d.uuid = uuid(50);
        d.style = style;
        d.samples = 10;
        fStore->history().storeDistribution(d);
    }
    fStore->setCurrentLOI({uuid(0xC)});
    // Both distributions belong to the same location but differ in style, and each gets its own
    // log line rather than one line for the location.
    EXPECT_EQ(log.count("Found swimming distributions for LOI with id '"), 2u);
    EXPECT_EQ(fStore->locationOfInterest(), uuid(0xC));
}

// The turn detector's style path over this store's own strokes: backstroke taking over after enough
// strokes is one turn 6 s back, and leaving it again another.
TEST_F(SwimDataStore, BackstrokeBoundariesInTheStoredStrokesAreTurns) {
    startPool(25, 1, 15); // freestyle strokes at 101 to 115
    addStrokes(20, 116, kQJSwimStyleBackstroke);
    addStrokes(20, 136, kQJSwimStyleFreestyle);
    QJSwimTurnDetector detector;
    std::vector<double> turns;
    // All 55 strokes are queued before the loop, so the detector must go by `now` to leave out
    // those still to come. If it did not, a turn could be reported before the style changes at
    // 116.
    for (int now = 101; now <= 160; ++now) {
        QJSwimFusionInput still;
        still.timestamp = now;
        // Passed in as the current time and overwritten when a turn is found: the style change is
        // noticed only after some strokes, so the turn is placed 6 s earlier.
        double turnTime = now;
        if (detector.detectTurn(still, *fStore, turnTime, now)) {
            EXPECT_DOUBLE_EQ(turnTime, now - 6.0);
            turns.push_back(turnTime);
        }
    }
    // Neighbouring calls look at almost the same strokes, so this also checks that each boundary
    // is reported once. The ranges below bracket the style changes at 116 and 136.
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_GT(turns[0], 110);
    EXPECT_LT(turns[0], 130);
    EXPECT_GT(turns[1], 130);
    EXPECT_LT(turns[1], 150);
}

} // namespace
