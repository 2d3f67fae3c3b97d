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
    // The pool length is a float: records carry it widened from there (22.860000610351562 by default).
    static constexpr float kDefaultPoolLength = 22.86f; // m
    // A queue that holds more than these drops its oldest before the next joins (so it holds one more).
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

    // The controller's operations (its view) and the notifier's and the service's.
    bool startSession(const Uuid& session, int32_t location, double poolLength, double startTime) override;
    void updatePoolLength(const Uuid& session, int32_t location, double poolLength) override;
    void endSession(double endTime, double t) override;
    bool setFirstSampleTimestamp(double t) override;
    bool addStroke(int32_t style, bool swimming, double t) override;
    bool addTurn(QJSwimDetectedTurn& turn, double t) override;
    bool addLap(const QJSwimDetectedLap& lap, double now) override;
    void updateDistribution(int32_t style, const QJSwimStrokesPerTurnDistribution& distribution) override;
    void getLiveEntry(QJSwimEntry& out, double tMotion, double tAbs, double window) override;
    void persistSwimUpdate(bool force, double endTime, double t) override;
    double getMeanDistanceError() const override;
    bool isSessionActive() const override { return fSessionStart > kNoTime; }
    bool isPoolSession() const override { return fSwimLocation == kLocationPool; }
    QJSwimStrokesPerTurnDistribution getDistribution(int32_t style) const override;
    uint32_t strokeCount(int32_t style) const override;
    uint32_t getStrokeCount() const override { return uint32_t(fStrokeCount > 0 ? fStrokeCount : 0); }
    bool newestStrokeTimeAfter(double after, double& newest) const override;
    int32_t getDominantStyle(std::size_t n, double t0, double t1) const override;
    int32_t getStrokeCountAt(double t) const override;
    bool getLastEntry(QJSwimEntry& entry) const override;
    void addOdometerDistance(double distance) override { fOpenWater.addOdometerDistance(distance); }
    double getPoolLength() const override { return fPoolLength; }
    bool recentLapTotals(int32_t style, uint32_t maxLaps, double& distance, uint32_t& strokes) const override;
    void clearCounters() override { fDiagnostics = {}; }
    std::vector<QJSwimStrokeEntry> getStrokesSince(double after) const override;

    void setCurrentLOI(const std::vector<Uuid>& identifiers);
    std::vector<QJSwimEntry> queryUsingRecord(const QJSwimEntry& record);
    void aggregateRecords(const QJAggregationRules& rules);
    void clearCalibrations();
    int32_t getTurnCount(int32_t style) const;
    int32_t getTotalLaps() const;
    const Uuid& locationOfInterest() const { return fLoi; }
    float medianTurnsPerSession() const { return fMedianTurns; }
    const std::deque<QJSwimEntry>& entries() const { return fEntries; }
    QJSwimPersistence& history() { return *fHistory; }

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
        float poolLength = 0;
    };
    std::deque<StoredTurn> fTurns;
    std::deque<QJSwimEntry> fEntries;
    std::array<QJSwimStrokesPerTurnDistribution, kQJSwimStyleCount> fCurrent;
    std::array<bool, kQJSwimStyleCount> fUpdated{};
    double fSessionStart = kNoTime;
    double fFirstSampleTime = kNoTime;
    float fPoolLength = kDefaultPoolLength;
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
