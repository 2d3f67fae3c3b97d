#pragma once
// The micro-location power metrics: the micro-location database (not owned) and the activity handlers
// that run when the micro-location activity runs. Construction installs exactly one handler, which calls
// logMetrics with no observer. Until the micro-location subsystem brings its database, the database is a
// stand-in with what the metrics read of it (the number of learned places).
#include <cstdint>
#include <functional>
#include <vector>

class QJMicroDavezadaZatabase {
public:
    virtual ~QJMicroDavezadaZatabase() = default;
    virtual int64_t placeCount() const { return 0; }
};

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

private:
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<ActivityHandler> fActivityHandlers;
};
