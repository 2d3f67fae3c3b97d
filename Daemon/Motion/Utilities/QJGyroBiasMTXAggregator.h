#pragma once
// QJGyroBiasMTXAggregator: the gyro bias estimator's figures between two metric hand-outs, one
// MotionGyroBias record kept in the daemon cache ("GyroBiasMTXStats") so a restart continues the period.
// A member of the motion coprocessor link, which feeds it and hands its record out; it has no lock of its
// own: the link calls it under its lock.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

class QJDaemonCache;
class QJNameValuePair;

class QJGyroBiasMTXAggregator {
public:
    static constexpr const char* kCacheKey = "GyroBiasMTXStats";
    static constexpr size_t kEndConditions = 6;
    static constexpr size_t kBiasChangeBins = 8;

    // One finished estimate of the coprocessor's gyro bias estimator.
    struct Estimate {
        uint8_t endCondition = 0; // 0..5
        bool imageCaptured = false;
        uint64_t durationMicroseconds = 0;
        float firstTemperature = 0;  // feeds the minimum
        float secondTemperature = 0; // feeds the maximum
        float biasChange = 0;        // rad/s
    };
    // The estimate report (24 bytes: type, end condition, image flag, duration, two temperatures, bias
    // change; little-endian); none when it is shorter.
    static std::optional<Estimate> estimateFromReport(const uint8_t* report, size_t length);

    // What the cache entry holds: the record and the number of estimates behind its running total.
    struct State {
        QJDaemonStats_Type::MotionGyroBias record;
        uint16_t count = 0;
        State();
    };
    // Reads a stored entry; false (nothing usable) when an entry is missing or has the wrong shape.
    static bool decodeCache(const QJNameValuePair& entry, State& out);

    // cache: the daemon cache (null: the process's own). Loads the entry, creating it when missing.
    explicit QJGyroBiasMTXAggregator(QJDaemonCache* cache = nullptr);

    void loadCache();
    void storeCache();
    void createCache();
    // An end condition outside 0..5 is dropped with a line.
    void addEstimate(const Estimate& estimate);
    // The period's record (meanDuration the mean); a new period starts.
    void getStats(QJDaemonStats_Type::MotionGyroBias& out);

    const State& stateForTesting() const { return fState; }

private:
    QJDaemonCache* fCache;
    State fState;
};
