#pragma once
// QJSwimDataStore: the state of a swim session between the swim algorithms and the swim history. It takes
// every stroke, turn and lap the swim algorithm controller detects, the session's start and end, pool
// length updates and periodic open-water updates; turns laps, periodic updates and the session start into
// swim records, writes them to the history and keeps the newest in memory; and answers what lap detection
// and the distance estimators ask about strokes, turns, laps and the per-style strokes-per-turn
// distributions. A pool session whose length is not known yet only queues its records, and writes them
// with their distances once the length arrives. Distributions are kept per pool (its location of
// interest) and stored when the session ends. After a restart the running totals continue from the
// history.
//
// A member of the swim notifier, on its silo; no lock of its own (the history locks its database).
#include "Daemon/Motion/Swimming/QJEventRateEstimator.h"
#include "Daemon/Motion/Swimming/QJSwimAlgInterfaces.h"
#include "Daemon/Motion/Swimming/QJSwimDataInterface.h"
#include "Daemon/Motion/Swimming/QJSwimDistanceEstimatorLap.h"
#include "Daemon/Motion/Swimming/QJSwimDistanceEstimatorOpenWater.h"

#include <array>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

class QJSwimPersistence;
struct QJAggregationRule;
using QJAggregationRules = std::vector<QJAggregationRule>;

class QJSwimDataStore final : public QJSwimDataStoreInterface, public QJSwimDataInterface {
public:
    using Uuid = std::array<uint8_t, 16>;
    static constexpr int32_t kLocationPool = 0;
    static constexpr int32_t kLocationOpenWater = 1;
    static constexpr double kDefaultPoolLength = 22.86; // m
    static constexpr std::size_t kMaxStrokes = 500;
    static constexpr std::size_t kMaxTurns = 200;
    static constexpr std::size_t kMaxEntries = 200;
    static constexpr double kNoTime = std::numeric_limits<double>::lowest();
    struct Diagnostics {
        uint32_t count = 0;
        double total = 0;
    };

    explicit QJSwimDataStore(bool inMemoryOnly);
    ~QJSwimDataStore() override;

    // The notifier's and the service's operations.
    bool startSession(const Uuid& session, int32_t location, float poolLength, double startTime);
    void updatePoolLength(const Uuid& session, int32_t location, float poolLength);
    bool setFirstSampleTimestamp(double t);
    bool addStrokeRecord(int32_t style, bool swimming, double t);
    bool addTurn(QJSwimDetectedTurn& turn, double t);
    bool addLap(const QJSwimDetectedLap& lap, double now);
    void updateDistribution(int32_t style, const QJSwimStrokesPerTurnDistribution& distribution);
    void getLiveEntry(QJSwimEntry& out, double tMotion, double tAbs, double window);
    double getMeanDistanceError() const;
    bool isSessionActive() const { return fSessionStart > kNoTime; }
    bool isPoolSession() const { return fSwimLocation == kLocationPool; }
    void setCurrentLOI(const std::vector<Uuid>& identifiers);
    std::vector<QJSwimEntry> queryUsingRecord(const QJSwimEntry& record);
    void aggregateRecords(const QJAggregationRules& rules);
    void clearCalibrations();
    int32_t getTurnCount(int32_t style) const;
    int32_t getTotalLaps() const;
    int32_t getDominantStyle(std::size_t n, double t0, double t1) const;
    int32_t getStrokeCountAt(double t) const;
    const Uuid& locationOfInterest() const { return fLoi; }
    float medianTurnsPerSession() const { return fMedianTurns; }
    const std::deque<QJSwimEntry>& entries() const { return fEntries; }
    QJSwimPersistence& history() { return *fHistory; }

    // The controller's view.
    void startSession(const Uuid& identifier, int32_t location, double poolLength, double now) override {
        startSession(identifier, location, float(poolLength), now);
    }
    void updatePoolLength(double poolLength) override {
        updatePoolLength(fSession, fSwimLocation, float(poolLength));
    }
    void endSession(double endTime, double t) override;
    void setFirstSampleTime(double t) override { setFirstSampleTimestamp(t); }
    void addStroke(int32_t style, bool swimming, double t) override { addStrokeRecord(style, swimming, t); }
    bool makeTurn(double t, QJSwimDetectedTurn& turn) override { return addTurn(turn, t); }
    bool hasStarted() const override { return isSessionActive(); }
    bool isPool() const override { return isPoolSession(); }
    QJSwimStrokesPerTurnDistribution getDistribution(int32_t style) const override;
    void setDistribution(int32_t style, const QJSwimStrokesPerTurnDistribution& d) override {
        updateDistribution(style, d);
    }
    uint32_t strokeCount(int32_t style) const override;
    uint32_t totalStrokeCount() const override { return uint32_t(fStrokeCount > 0 ? fStrokeCount : 0); }
    bool newestStrokeTimeAfter(double after, double& newest) const override;
    int32_t majorityStyle(uint32_t maxStrokes, double from, double to) const override {
        return getDominantStyle(maxStrokes, from, to);
    }
    uint32_t strokeIndexAt(double t) const override {
        const int32_t n = getStrokeCountAt(t);
        return uint32_t(n > 0 ? n : 0);
    }
    bool latestEntry(QJSwimEntry& entry) const override;
    QJSwimEntry makeEntry(double t, double wallTime, double duration) override {
        QJSwimEntry e;
        getLiveEntry(e, t, wallTime, duration);
        return e;
    }
    void persistSwimUpdate(bool force, double endTime, double t) override;
    void commitLaps(const QJSwimDetectedLap& lap, double t) override { addLap(lap, t); }
    void addOdometerDistance(double distance) override { fOpenWater.addOdometerDistance(distance); }
    double poolLength() const override { return fPoolLength; }
    float averageLapCorrection() const override { return float(getMeanDistanceError()); }
    bool recentLapTotals(int32_t style, uint32_t maxLaps, double& distance, uint32_t& strokes) const override;
    void clearCounters() override { fDiagnostics = {}; }
    std::vector<QJSwimStrokeEntry> strokesSince(double after) const override;

    // Lap detection's view.
    void setCountPendingLap(bool pending) override { fCountPendingLap = pending; }
    std::vector<LengthStrokes> getStrokesPerLap(int32_t style, int32_t max) const override;
    std::vector<LengthStrokes> getStrokesPerTurn(int32_t style, int32_t max) const override;
    QJSwimStrokesPerTurnDistribution getDefaultDistribution(int32_t style) const override;
    std::vector<QJSwimStrokesPerTurnDistribution> getHistoricalDistributions(int32_t style) const override;
    bool getStrokeByIndex(int32_t n, double& time, int32_t& index) const override;
    std::vector<QJSwimStrokeEntry> getStrokesBetween(double t0, double t1) const override;
    double getFirstSampleTimestamp() const override { return fFirstSampleTime; }

private:
    QJSwimDistanceEstimator& activeEstimator();
    bool setupSessionPersistence();
    bool loadedStateFromPersistentStore();
    bool reloadStateFromPersistentStore();
    bool setFirstEntry();
    void persistSwimEntry(const QJSwimEntry& record);
    void queueEntry(const QJSwimEntry& record);
    float lapStrokeLength(const QJSwimEntry& record) const;
    static bool validStyle(int32_t style) { return style >= 0 && style < kQJSwimStyleCount; }

    std::unique_ptr<QJSwimPersistence> fHistory;
    std::vector<QJSwimStrokesPerTurnDistribution> fHistorical; // newest first
    std::deque<QJSwimStrokeEntry> fStrokes;
    struct StoredTurn {
        QJSwimDetectedTurn turn;
        double poolLength = 0;
    };
    std::deque<StoredTurn> fTurns;
    std::deque<QJSwimEntry> fEntries;
    std::array<QJSwimStrokesPerTurnDistribution, kQJSwimStyleCount> fCurrent;
    std::array<bool, kQJSwimStyleCount> fUpdated{};
    double fSessionStart = kNoTime;
    double fFirstSampleTime = kNoTime;
    double fPoolLength = kDefaultPoolLength;
    bool fPoolLengthKnown = false;
    Uuid fSession{};
    Uuid fLoi{};
    double fLoiTime = 0;
    int32_t fStrokeCount = 0;
    float fMedianTurns = -1;
    bool fLoaded = false;
    bool fFirstEntrySet = false;
    bool fCountPendingLap = false;
    QJEventRateEstimator fStrokeRate;
    QJSwimDistanceEstimatorLap fLap;
    QJSwimDistanceEstimatorOpenWater fOpenWater;
    bool fActiveIsLap = false;
    int32_t fSwimLocation = kLocationPool;
    Diagnostics fDiagnostics;
};
