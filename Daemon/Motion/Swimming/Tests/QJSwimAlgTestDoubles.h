/*
 * Lets a test decide sample by sample what the parts around the swim algorithm report, and look
 * afterwards at what they were told. The doubles never call each other: the code under test
 * carries results between them, and scripts and records are plain public fields. The store also
 * keeps some live state, since starting a session, adding strokes and adding laps change what its
 * later queries answer. Strokes and turns are scripted by exact sample times, so script and
 * samples must use the same double values. Components makes the detector doubles and gives up
 * their ownership in take().
 */
#pragma once
// Doubles of the swim data store, stroke counter, turn detector and lap detector for the swim algorithm
// tests: each records what it was asked and answers from a script the test sets.
#include "Daemon/Motion/Swimming/QJSwimAlgController.h"
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace swimtest {

// Script fields are not constant: startSession() rewrites pool, storedPoolLength and started, and
// addLap() rewrites latest and hasEntry. Set them after such a call if a test needs other values.
struct StoreDouble : QJSwimDataStoreInterface {
    struct Stroke {
        int32_t style;
        bool swimming;
        double timestamp;
    };
    struct Persist {
        bool final;
        double wallTime;
        double timestamp;
    };
    struct Entry {
        double timestamp, wallTime, duration;
    };

    // Script.
    bool pool = true;
    bool started = true;
    bool hasEntry = false;
    QJSwimEntry latest;
    double storedPoolLength = 25;
    float lapCorrection = -1;
    std::map<int32_t, QJSwimStrokesPerTurnDistribution> distributions;
    // Answers strokeCount(). A test may fill it in advance, so its sum need not equal
    // getStrokeCount(), which counts the recorded strokes.
    std::map<int32_t, uint32_t> strokesByStyle;
    // Only the return value of addTurn(); the turn is recorded and filled in even when this is
    // false.
    bool turnsMade = true;
    std::vector<std::pair<double, uint32_t>>
        lapTotals; // per style index: distance, strokes (0 strokes: none)

    // Record.
    std::vector<std::string> calls;
    std::vector<Stroke> strokes;
    std::vector<Persist> persisted;
    std::vector<Entry> entries;
    std::vector<double> turns;
    std::vector<QJSwimDetectedLap> committed;
    std::vector<double> firstSampleTimes;
    std::vector<double> odometer;
    std::vector<int32_t> distributionsSet;
    // Counts each query, also those answered with false.
    int lapTotalQueries = 0;

    bool startSession(const std::array<uint8_t, 16>&, int32_t location, double length, double now) override {
        // Lengths and times are cut to whole numbers to keep the text short: location 0, length
        // 33.33 and time 100.9 read "start,0,33,100".
        calls.push_back("start," + std::to_string(location) + "," + std::to_string(int(length)) + "," +
                        std::to_string(int(now)));
        // Location 0 is the pool; other values make it an open water session.
        pool = location == 0;
        storedPoolLength = length;
        started = true;
        return true;
    }
    void updatePoolLength(const std::array<uint8_t, 16>&, int32_t, double length) override {
        calls.push_back("updatePoolLength," + std::to_string(int(length)));
        storedPoolLength = length;
    }
    // Leaves started as it is, so isSessionActive() still answers true until the test clears the
    // flag.
    void endSession(double now, double lastInputTime) override {
        calls.push_back("end," + std::to_string(int(now)) + "," + std::to_string(int(lastInputTime)));
    }
    bool setFirstSampleTimestamp(double t) override {
        firstSampleTimes.push_back(t);
        return true;
    }
    bool addStroke(int32_t style, bool swimming, double t) override {
        strokes.push_back({style, swimming, t});
        ++strokesByStyle[style];
        return true;
    }
    bool addTurn(QJSwimDetectedTurn& turn, double t) override {
        turns.push_back(t);
        // The turn is filled in for the caller, whatever is returned: LapDetectorDouble::addTurn()
        // later records this timestamp.
        turn.timestamp = t;
        turn.strokeStyle = 1;
        return turnsMade;
    }
    bool isSessionActive() const override { return started; }
    bool isPoolSession() const override { return pool; }
    QJSwimStrokesPerTurnDistribution getDistribution(int32_t style) const override {
        auto found = distributions.find(style);
        QJSwimStrokesPerTurnDistribution d;
        d.style = style;
        // A style without a script gets a default distribution that bears its number. A scripted
        // one is returned as stored, with the style the test put into it.
        return found == distributions.end() ? d : found->second;
    }
    void updateDistribution(int32_t style, const QJSwimStrokesPerTurnDistribution& d) override {
        distributions[style] = d;
        distributionsSet.push_back(style);
    }
    uint32_t strokeCount(int32_t style) const override {
        auto found = strokesByStyle.find(style);
        return found == strokesByStyle.end() ? 0 : found->second;
    }
    uint32_t getStrokeCount() const override { return uint32_t(strokes.size()); }
    bool newestStrokeTimeAfter(double after, double& newest) const override {
        bool any = false;
        for (const Stroke& s : strokes)
            if (s.timestamp > after) {
                // The first match replaces whatever the caller had in newest; later ones can only
                // raise it. With strokes at 3 and 6, after = 3 gives 6, while after = 6 gives
                // false and leaves newest alone.
                newest = any ? std::max(newest, s.timestamp) : s.timestamp;
                any = true;
            }
        return any;
    }
    int32_t getDominantStyle(std::size_t, double, double) const override { return 0; }
    int32_t getStrokeCountAt(double) const override { return 0; }
    bool getLastEntry(QJSwimEntry& entry) const override {
        // Without an entry the caller's object keeps its old contents.
        if (hasEntry)
            entry = latest;
        return hasEntry;
    }
    void getLiveEntry(QJSwimEntry& out, double t, double wall, double duration) override {
        out = liveEntry(t, wall, duration);
    }
    QJSwimEntry liveEntry(double t, double wall, double duration) {
        // Records the request before building the answer, so tests can check the duration asked
        // for. The entry starts that long before the wall time: 700000010 and 2.56 give
        // 700000007.44.
        entries.push_back({t, wall, duration});
        QJSwimEntry e;
        e.timestamp = t;
        e.startTime = wall - duration;
        e.numberOfStrokes = int32_t(strokes.size());
        return e;
    }
    void persistSwimUpdate(bool final, double wall, double t) override {
        persisted.push_back({final, wall, t});
    }
    bool addLap(const QJSwimDetectedLap& lap, double) override {
        committed.push_back(lap);
        // Moves the latest entry on, so that getLastEntry() succeeds from the first lap onwards
        // and counts this lap. The entry takes the lap's end as its time; the second argument is
        // not used.
        latest.totalLaps += 1;
        latest.timestamp = lap.end;
        hasEntry = true;
        return true;
    }
    void addOdometerDistance(double d) override { odometer.push_back(d); }
    double getPoolLength() const override { return storedPoolLength; }
    double getMeanDistanceError() const override { return lapCorrection; }
    bool recentLapTotals(int32_t style, uint32_t, double& distance, uint32_t& count) const override {
        // The interface declares this query const, hence the cast. It is valid only while the
        // store object itself is not declared const.
        const_cast<StoreDouble*>(this)->lapTotalQueries++;
        // The negative check must come before the conversion to an unsigned index. On false,
        // distance and count are left untouched.
        if (style < 0 || std::size_t(style) >= lapTotals.size() || lapTotals[std::size_t(style)].second == 0)
            return false;
        distance = lapTotals[std::size_t(style)].first;
        count = lapTotals[std::size_t(style)].second;
        return true;
    }
    void clearCounters() override { calls.push_back("clearCounters"); }
    std::vector<QJSwimStrokeEntry> getStrokesSince(double after) const override {
        std::vector<QJSwimStrokeEntry> out;
        // The third field is the position among all strokes, counted from 1, not among those
        // returned: strokes at 3, 6 and 9 with after = 3 give 2 and 3.
        for (std::size_t i = 0; i < strokes.size(); ++i)
            if (strokes[i].timestamp > after)
                out.push_back(
                    {strokes[i].timestamp, strokes[i].style, int32_t(i + 1), 0.0f, strokes[i].swimming});
        return out;
    }
};

struct StrokeCounterDouble : QJSwimStrokeCounterInterface {
    std::set<double> strokeAt; // delayed sample timestamps that complete a stroke
    std::vector<double> fedTimestamps;
    std::vector<float> ratios;
    std::vector<float> accelLevels;
    std::vector<double> estimateTimes;
    Statistics stats;
    int cleared = 0;
    double lastTimestamp = 0, lastWall = 0;

    bool feed(const QJSwimFusionInput& delayed, double, double, float ratio, float accelLevel,
              double estimateTime) override {
        // The arguments are recorded before the script is consulted, so samples that complete no
        // stroke are in the lists too.
        fedTimestamps.push_back(delayed.timestamp);
        ratios.push_back(ratio);
        accelLevels.push_back(accelLevel);
        estimateTimes.push_back(estimateTime);
        if (!strokeAt.count(delayed.timestamp))
            return false;
        // Only a stroke moves these times; between strokes the two getters keep naming the last
        // one, and before the first they give 0.
        lastTimestamp = delayed.timestamp;
        lastWall = delayed.wallTime;
        return true;
    }
    double strokeTimestamp() const override { return lastTimestamp; }
    double strokeWallTime() const override { return lastWall; }
    Statistics statistics() const override { return stats; }
    void clearStatistics() override { ++cleared; }
};

struct TurnDetectorDouble : QJSwimTurnDetectorInterface {
    std::set<double> turnAt; // oldest sample timestamps at which a turn is reported
    int calls = 0;
    bool detect(const QJSwimFusionInput&, QJSwimDataStoreInterface&, double& turnTime, double,
                double oldestTimestamp) override {
        ++calls;
        (void)turnTime;
        // Looks at the oldest sample time, not at that of the sample passed in, and leaves
        // turnTime as the caller had it.
        return turnAt.count(oldestTimestamp) > 0;
    }
};

struct LapDetectorDouble : QJSwimLapDetectInterface {
    // Not used up by a turn; the same laps come back until the test changes them.
    std::vector<QJSwimDetectedLap> lapsPerTurn; // returned by every turn
    std::vector<QJSwimDetectedLap> pending;
    bool distributionChanges = false;
    Statistics stats;
    std::vector<double> turns;
    std::vector<int32_t> distributionUpdates;
    int cleared = 0;

    std::vector<QJSwimDetectedLap> addTurn(const QJSwimDetectedTurn& turn) override {
        turns.push_back(turn.timestamp);
        return lapsPerTurn;
    }
    bool updateDistribution(int32_t style, QJSwimStrokesPerTurnDistribution& d) override {
        distributionUpdates.push_back(style);
        // A reported change has to be visible in the distribution, so samples grows by one
        // whenever the answer is true.
        if (distributionChanges)
            d.samples += 1;
        return distributionChanges;
    }
    std::vector<QJSwimDetectedLap> pendingLaps() override { return pending; }
    Statistics statistics() const override { return stats; }
    void clearStatistics() override { ++cleared; }
};

// The doubles, handed to a controller as its components while the test keeps pointers to them.
struct Components {
    StrokeCounterDouble* counter = new StrokeCounterDouble;
    TurnDetectorDouble* turns = new TurnDetectorDouble;
    LapDetectorDouble* laps = new LapDetectorDouble;
    // Call it once: the returned components own the doubles from then on, and a second call would
    // give the same pointers a second owner. A test's pointers are good only as long as that owner
    // lives.
    QJSwimAlgComponents take() {
        QJSwimAlgComponents c;
        c.strokeCounter.reset(counter);
        c.turnDetector.reset(turns);
        c.lapDetector.reset(laps);
        return c;
    }
};

// The large offset keeps wall time and motion time far apart, so a mix-up of the two clocks shows
// in a comparison. Sensor values keep their defaults.
inline QJSwimFusionInput sampleAt(double timestamp, double wallOffset = 700000000.0) {
    QJSwimFusionInput s;
    s.timestamp = timestamp;
    s.wallTime = wallOffset + timestamp;
    return s;
}

} // namespace swimtest
