/*
 * Trims the micro-location database in three steps that the constructor queues as closures and
 * whoever holds the object runs through workSteps(). The two steps that have a setting read it
 * when they run, not when they are queued. Each step hands the work to the database object and
 * gets back a bool, which goes to the debug log and nowhere else, so a caller cannot tell a failed
 * step from a successful one.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMaintenance.h"

#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"

namespace {
constexpr QJMicroLocationSettings::Key<uint32_t> kRecordingPurgeAgeDays{"MicroLocationsRecordingPurgeAge", 49};
constexpr QJMicroLocationSettings::Key<uint32_t> kNumModelsToKeep{"MicroLocationsNumModelsToKeep", 6};
constexpr uint64_t kMinutesPerDay = 1440;

// Fills the gap in "Did %sdelete": the trailing space in "NOT " is needed to give "Did NOT delete
// old data", while success gives "Did delete old data".
const char* notUnless(bool ok) {
    return ok ? "" : "NOT ";
}

// Catches QJSqliteError only; an exception of another type still leaves the step and reaches its
// caller.
template <class Fn> void catchingSqliteErrors(Fn&& fn) {
    try {
        fn();
    } catch (const QJSqliteError& error) {
        QJ_MICROLOCATION_ERROR("MicroLocation database sqlite error. error: %{public}s", error.what());
    }
}
} // namespace

QJMicroLocationMaintenance::QJMicroLocationMaintenance(QJMicroDavezadaZatabase& database) : fDatabase(database) {
    // The closures capture this, so they may run only while this object is alive and at the same
    // address.
    fWorkSteps.emplace_back([this](const ShouldCancelFunction&) { deleteOldEntries(); });
    fWorkSteps.emplace_back([this](const ShouldCancelFunction&) { deleteUnneededModels(); });
    // Runs last, so the size caps apply to what the age and model steps have left.
    fWorkSteps.emplace_back([this](const ShouldCancelFunction&) { freeDatabaseSpace(); });
}

void QJMicroLocationMaintenance::deleteOldEntries() {
    catchingSqliteErrors([&] {
        // Widened to 64 bits before the multiplication, so that no 32-bit day count can overflow.
        // With 49 days the limit is 49 * 1440 = 70560 minutes.
        const uint64_t ageMinutes = uint64_t(QJMicroLocationSettings::get(kRecordingPurgeAgeDays)) * kMinutesPerDay;
        const bool ok = fDatabase.deleteDataOlderThan(ageMinutes);
        QJ_MICROLOCATION_DEBUG("Did %{public}sdelete old data", notUnless(ok));
    });
}

void QJMicroLocationMaintenance::deleteUnneededModels() {
    catchingSqliteErrors([&] {
        const bool ok = fDatabase.deleteUnneededModels(QJMicroLocationSettings::get(kNumModelsToKeep));
        QJ_MICROLOCATION_DEBUG("Did %{public}sdelete unneeded models", notUnless(ok));
    });
}

void QJMicroLocationMaintenance::freeDatabaseSpace() {
    catchingSqliteErrors([&] {
        const bool ok = fDatabase.freeDatabaseSpace();
        QJ_MICROLOCATION_DEBUG("Did %{public}sfree database space", notUnless(ok));
    });
}
