#pragma once
// QJMicroLocationMaintenance: the work of the "MicroLocationMaintenance" background activity, built per
// run over the notifier's database: three steps, in order, delete data older than
// "MicroLocationsRecordingPurgeAge" days (49), keep the newest "MicroLocationsNumModelsToKeep" models (6)
// of each type, and enforce the tables' size caps. A step never looks at its cancellation check (once
// started it runs to its end); an SQLite error ends only its own step, logged. On the micro-location
// silo.
#include <functional>
#include <vector>

class QJMicroDavezadaZatabase;

class QJMicroLocationMaintenance {
public:
    using ShouldCancelFunction = std::function<bool()>;
    using WorkStep = std::function<void(const ShouldCancelFunction&)>;

    explicit QJMicroLocationMaintenance(QJMicroDavezadaZatabase& database);

    const std::vector<WorkStep>& workSteps() const { return fWorkSteps; }

    void deleteOldEntries();
    void deleteUnneededModels();
    void freeDatabaseSpace();

private:
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<WorkStep> fWorkSteps;
};
