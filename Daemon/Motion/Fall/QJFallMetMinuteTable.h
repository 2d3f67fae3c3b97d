#pragma once
// QJFallMetMinuteTable: the fall feature's histogram of how intense the user's most intense minutes are.
// MET minutes are split into windows; each window's chosen percentile of the values above 1.6 METs is
// counted into one of eleven buckets. The table ("FallMetMinuteTable") and the time up to which minutes
// have been counted ("FallMetMinuteComputeTime") persist in the daemon cache as keyed archives; a stored
// state that is not valid (not 11 buckets, no time) is replaced by 11 zeros and a compute time one week
// back. Held by value by QJFallMetMinuteStats; used only on the fall silo.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

struct QJFallMetMinuteSample {
    double startTime = 0; // absolute s
    double mets = 0;      // average intensity of the minute
};

class QJFallMetMinuteTable {
public:
    static constexpr size_t kBuckets = 11;
    static constexpr double kMetFloor = 1.600000023841858; // 1.6 in single precision
    static constexpr double kNotLoaded = std::numeric_limits<double>::max();
    static constexpr const char* kTableKey = "FallMetMinuteTable";
    static constexpr const char* kComputeTimeKey = "FallMetMinuteComputeTime";

    // The METs level that stands for a bucket.
    static double bucketLevel(size_t bucket);

    void load();
    bool save();
    bool isValid() const;
    bool addMetMinutes(const std::vector<QJFallMetMinuteSample>* samples, double start, double end,
                       double windowLength, double fraction);
    void getMetLevelCounts(std::vector<std::pair<double, int32_t>>& out);
    // A range with no MET minutes at all still counts as done: the compute time moves on to its end.
    bool markCountedUntil(double time);

    double computeTime() const { return fComputeTime; }
    const std::vector<int32_t>& table() const { return fTable; }

private:
    double fComputeTime = kNotLoaded;
    std::vector<int32_t> fTable;
};
