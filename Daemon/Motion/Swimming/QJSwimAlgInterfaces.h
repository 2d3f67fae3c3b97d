#pragma once
// What the swim algorithm controller needs of the components it does not build itself: the swim data
// store (owned by the swim notifier), the stroke counter, the turn detector and the lap detector. The
// swim notifier wires the concrete ones; tests use doubles. Everything here runs on the swim notifier's
// silo, under its lock.
#include "Daemon/Motion/Swimming/QJSwimDetectedLap.h"
#include "Platform/MotionFramework/QJSwimEntry.h"

#include <array>
#include <cstdint>
#include <vector>

struct QJSwimFusionInput;

constexpr int32_t kQJSwimStyleCount = 6;
// "Unknown" .. "Mixed"; "Unknown" for any other number.
const char* QJSwimStyleName(int32_t style);

class QJSwimDataStoreInterface {
public:
    virtual ~QJSwimDataStoreInterface() = default;

    // location: 0 pool, 1 open water; times absolute.
    virtual bool startSession(const std::array<uint8_t, 16>& identifier, int32_t location, double poolLength,
                              double now) = 0;
    virtual void updatePoolLength(const std::array<uint8_t, 16>& identifier, int32_t location,
                                  double poolLength) = 0;
    virtual void endSession(double now, double lastInputTime) = 0;
    virtual bool setFirstSampleTimestamp(double timestamp) = 0;
    virtual bool addStroke(int32_t style, bool isSwimming, double timestamp) = 0;
    // Completes the turn (style, stroke counts) at timestamp and queues it.
    virtual bool addTurn(QJSwimDetectedTurn& turn, double timestamp) = 0;
    virtual bool isSessionActive() const = 0;
    virtual bool isPoolSession() const = 0;
    virtual QJSwimStrokesPerTurnDistribution getDistribution(int32_t style) const = 0;
    virtual void updateDistribution(int32_t style, const QJSwimStrokesPerTurnDistribution& distribution) = 0;
    virtual uint32_t strokeCount(int32_t style) const = 0;
    // All styles together.
    virtual uint32_t getStrokeCount() const = 0;
    // The newest stroke time later than `after`; false when there is none.
    virtual bool newestStrokeTimeAfter(double after, double& newest) const = 0;
    virtual int32_t getDominantStyle(std::size_t maxStrokes, double from, double to) const = 0;
    virtual int32_t getStrokeCountAt(double time) const = 0;
    virtual bool getLastEntry(QJSwimEntry& entry) const = 0;
    virtual void getLiveEntry(QJSwimEntry& out, double timestamp, double wallTime, double window) = 0;
    virtual void persistSwimUpdate(bool final, double wallTime, double timestamp) = 0;
    virtual bool addLap(const QJSwimDetectedLap& lap, double timestamp) = 0;
    virtual void addOdometerDistance(double distance) = 0;
    virtual double getPoolLength() const = 0;
    // -1 when there is none.
    virtual double getMeanDistanceError() const = 0;
    // The total distance (m) and stroke count of the newest laps of a style, at most maxLaps of them;
    // false when the store holds no lap of the style.
    virtual bool recentLapTotals(int32_t style, uint32_t maxLaps, double& distance,
                                 uint32_t& strokes) const = 0;
    virtual void clearCounters() = 0;
    // The queued strokes later than `after`, oldest first.
    virtual std::vector<QJSwimStrokeEntry> getStrokesSince(double after) const = 0;
};

class QJSwimStrokeCounterInterface {
public:
    struct Statistics {
        float pctStrokesFailMA = 0;
        float pctStrokesFailAccel = 0;
        float pctStrokesFailCurvature = 0;
    };
    virtual ~QJSwimStrokeCounterInterface() = default;
    // True when the delayed sample completes a stroke; its times are then strokeTimestamp/strokeWallTime.
    virtual bool feed(const QJSwimFusionInput& delayed, double wallTime, double timestamp,
                      float leverArmRatio, float quality, double estimateTime) = 0;
    virtual double strokeTimestamp() const = 0;
    virtual double strokeWallTime() const = 0;
    virtual Statistics statistics() const = 0;
    virtual void clearStatistics() = 0;
};

class QJSwimTurnDetectorInterface {
public:
    virtual ~QJSwimTurnDetectorInterface() = default;
    // turnTime comes in as the oldest sample's timestamp; a stroke-based turn moves it.
    virtual bool detect(const QJSwimFusionInput& newest, QJSwimDataStoreInterface& store, double& turnTime,
                        double oldestWallTime, double oldestTimestamp) = 0;
};

class QJSwimLapDetectInterface {
public:
    struct Statistics {
        uint32_t turnsRejected = 0;
        uint32_t turns = 0;
        uint32_t laps = 0;
        uint32_t lapInsertions = 0;
        uint32_t lapsForConvergence = 0;
    };
    virtual ~QJSwimLapDetectInterface() = default;
    virtual std::vector<QJSwimDetectedLap> addTurn(const QJSwimDetectedTurn& turn) = 0;
    // May change the distribution; true when it did.
    virtual bool updateDistribution(int32_t style, QJSwimStrokesPerTurnDistribution& distribution) = 0;
    virtual std::vector<QJSwimDetectedLap> pendingLaps() = 0;
    virtual Statistics statistics() const = 0;
    virtual void clearStatistics() = 0;
};
