#pragma once
// QJMicroLocationWattlog: the work of the "MicroLocationWattlog" background activity, built per run over
// the notifier's database: one step that reports to the power log ("Trailmarks") the Wi-Fi scanning of
// the day before yesterday: localization and recording scan counts, their time and duty cycles, and the
// Bluetooth proximity time of home accessories and set-top boxes. The report is made while power logging
// is on (or an observer asks) and "MicroLocationsWattlogEnabled" is absent or true. On the micro-location
// silo.
#include <functional>
#include <vector>

class QJMicroDavezadaZatabase;
class QJNameValuePair;

class QJMicroLocationWattlog {
public:
    using ShouldCancelFunction = std::function<bool()>;
    using WorkStep = std::function<void(const ShouldCancelFunction&)>;
    // Also receives the report (an empty one when none is made).
    using ObserverWattlogFunction = std::function<void(QJNameValuePair&)>;

    explicit QJMicroLocationWattlog(QJMicroDavezadaZatabase& database);

    const std::vector<WorkStep>& workSteps() const { return fWorkSteps; }
    void logMetrics(const ObserverWattlogFunction& observer = nullptr) const;

private:
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<WorkStep> fWorkSteps;
};
