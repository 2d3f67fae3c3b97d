#pragma once
// The micro-location power metrics: the micro-location database (not owned) and the activity handlers
// that run when the micro-location activity runs. Construction installs exactly one handler, which calls
// logMetrics with no observer. Until the micro-location service brings its power-log report, the
// metrics are what they read of the database: the number of learned places, the clusters of the
// newest model of each type.
#include <cstdint>
#include <functional>
#include <vector>

class QJMicroDavezadaZatabase;

class QJMicroLocationWattlog {
public:
    using ContinuationCheck = std::function<bool()>;
    using ActivityHandler = std::function<void(const ContinuationCheck&)>;
    using Observer = std::function<void()>;

    explicit QJMicroLocationWattlog(QJMicroDavezadaZatabase& database);

    // Writes the metrics to the power log when power logging is on, else logs that it is off; then the
    // observer, if any.
    void logMetrics(const Observer& observer = nullptr);
    const std::vector<ActivityHandler>& activityHandlers() const { return fActivityHandlers; }
    // The learned places of the newest models (0 without a database or a model).
    int64_t placeCount() const;

private:
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<ActivityHandler> fActivityHandlers;
};
