/*
 * Registers the micro-location activities with the scheduler and carries each scheduled run to the
 * silo, where its work object is built and its steps are run. Every registration goes through
 * registerActivity, which takes a name, criteria, a switch for the enabled check and a factory for
 * the work. The handlers hold raw pointers to the delegate and the database, plus a weak reference
 * to fAlive that tells them whether this object still exists. A run that finds it gone, or finds
 * micro-location disabled where that counts, is marked done without work.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationBackgroundActivities.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMTXMetrics.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMaintenance.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWattlog.h"
#include "Shared/Intersilo/QJSilo.h"


namespace helpers = QJMicroLocationActivityHelpers;
using Key = QJMicroLocationSettings::Key<uint32_t>;

namespace {
constexpr Key kMaintenanceInterval{"MicroLocationsMaintenanceInterval", 86400};
constexpr Key kAnalyticsInterval{"MicroLocationsAnalyticsInterval", 86400};
constexpr Key kLearningInterval{"MicroLocationsLearningInterval", 86400};
// Registration multiplies this by 3600 in 64 bits: 24 becomes 86400, the default of its
// neighbours, which are passed on unscaled.
constexpr Key kWattlogIntervalHours{"MicroLocationsWattlogInterval", 24};
constexpr Key kMTXMetricsInterval{"MicroLocationsMTXMetricsInterval", 86400};

// Learning builds its own criteria because it adds the CPU and memory flags; the other activities
// share these.
helpers::ActivityCriteria criteria(int64_t interval) {
    return helpers::makeCriteria(helpers::interval(interval),
                                 helpers::priority(PVBackgroundActivityCriteria::kPriorityMaintenance),
                                 helpers::allowBattery(false), helpers::requireScreenSleep(true));
}
} // namespace

// Registration picks names by position, so reordering this list would tie a name to another
// activity's work.
const std::vector<std::string>& QJMicroLocationBackgroundActivities::activityNames() {
    static const std::vector<std::string> names{"MicroLocationMaintenance", "MicroLocationAnalytics",
                                                "MicroLocationLearning", "MicroLocationWattlog",
                                                "MicroLocationMTXMetrics"};
    return names;
}

QJMicroLocationBackgroundActivities::QJMicroLocationBackgroundActivities(
    IBackgroundActivitiesDelegate& delegate, QJMicroDavezadaZatabase& database,
    std::optional<ObserverRegistrationFunction> observer)
    : fDelegate(delegate), fDatabase(database), fAlive(std::make_shared<bool>(true)) {
    // fAlive must exist by now: the handlers take weak references to it, and one taken from an
    // empty pointer would make every run end at once.
    registerForBackgroundActivities(observer);
}

QJMicroLocationBackgroundActivities::~QJMicroLocationBackgroundActivities() {
    // Removes registrations last first while fAlive still exists. Left to member destruction,
    // fAlive would go before them, as it is declared after fRegistrations.
    while (!fRegistrations.empty())
        fRegistrations.pop_back();
}

// Reached from the runner's destructor or from the end of runWork: a step that throws leaves the
// runner's constructor, so that destructor does not run.
void QJMicroLocationBackgroundActivities::logUnfinishedRun() {
    QJ_MICROLOCATION_DEFAULT("#Warning Activity didn't complete before the runner was destroyed. Most likely "
                             "this means there was an exception during the activity. Please check the logs.");
    QJ_LEGACY_FAULT("Assert Failed, %s, %d, %s", "Daemon/Positioning/MicroLocation/QJMicroLocationBackgroundActivities",
                    82, "false");
    QJCommonLogFlush();
}

void QJMicroLocationBackgroundActivities::logException(const std::string& name, const char* what) {
    QJ_MICROLOCATION_ERROR("Background activity %{public}s threw: %{public}s", name.c_str(), what);
}

template <class MakeWork>
void QJMicroLocationBackgroundActivities::registerActivity(const std::string& name,
                                                           const helpers::ActivityCriteria& activityCriteria,
                                                           bool checksEnabled, MakeWork makeWork,
                                                           const std::optional<ObserverRegistrationFunction>& observer) {
    if (observer) {
        (*observer)(name, activityCriteria);
        return;
    }
    QJ_MICROLOCATION_DEBUG("Registering for background activity %{public}s", name.c_str());
    // Copied into locals so that the handler does not capture this, which may be gone when the
    // scheduler calls.
    IBackgroundActivitiesDelegate* delegate = &fDelegate;
    std::weak_ptr<bool> alive = fAlive;
    auto handler = [delegate, alive, name, checksEnabled, makeWork](helpers::ScheduledActivity activity) {
        // Checked before the delegate pointer is used; the activity is still marked done, so that
        // it does not stay open.
        if (!alive.lock()) {
            activity.markDone();
            return;
        }
        std::shared_ptr<QJSilo> silo = delegate->getSilo();
        silo->async([delegate, alive, name, checksEnabled, makeWork, activity] {
            // Checked again because this object can be destroyed while the block waits on the
            // silo.
            if (!alive.lock()) {
                activity.markDone();
                return;
            }
            // Read when the run starts, not at registration, so a change of the switch counts from
            // the next run. A disabled run ends done, not deferred.
            if (checksEnabled && !delegate->isEnabled()) {
                QJ_MICROLOCATION_DEBUG("Attempting to run %s but Microlocations are disabled.", name.c_str());
                activity.markDone();
                return;
            }
            runWork(name, activity, makeWork);
        });
    };
    fRegistrations.push_back(std::make_unique<helpers::ActivityRegistration>(name, activityCriteria, handler));
}

void QJMicroLocationBackgroundActivities::registerForBackgroundActivities(
    const std::optional<ObserverRegistrationFunction>& observer) {
    using QJMicroLocationSettings::get;
    IBackgroundActivitiesDelegate* delegate = &fDelegate;
    QJMicroDavezadaZatabase* database = &fDatabase;
    const auto& names = activityNames();
    // The false lets maintenance run even while micro-location is disabled; the metrics activity
    // below does the same.
    registerActivity(
        names[0], criteria(get(kMaintenanceInterval)), false,
        [database] { return std::make_unique<QJMicroLocationMaintenance>(*database); }, observer);
    registerActivity(
        names[1], criteria(get(kAnalyticsInterval)), true,
        [delegate, database] {
            return std::make_unique<QJMicroLocationAnalytics>(
                static_cast<QJMicroLocationAnalytics::IAnalyticsDelegate&>(*delegate), *database);
        },
        observer);
    registerActivity(
        names[2],
        helpers::makeCriteria(helpers::interval(get(kLearningInterval)),
                              helpers::priority(PVBackgroundActivityCriteria::kPriorityMaintenance),
                              helpers::allowBattery(false), helpers::requireScreenSleep(true),
                              helpers::cpuIntensive(true), helpers::memoryIntensive(true)),
        true,
        [delegate, database] {
            return std::make_unique<QJMicroLocationLearner>(
                static_cast<QJMicroLocationLearner::ILearnerDelegate&>(*delegate), *database);
        },
        observer);
    // The power-log interval is in hours, and a day when absent.
    registerActivity(
        names[3], criteria(int64_t(get(kWattlogIntervalHours)) * 3600), true,
        [database] { return std::make_unique<QJMicroLocationWattlog>(*database); }, observer);
    registerActivity(
        names[4], criteria(get(kMTXMetricsInterval)), false,
        [database] { return std::make_unique<QJMicroLocationMTXMetrics>(*database); }, observer);
}
