#pragma once
// QJMicroLocationBackgroundActivities: the five background activities of micro-location, registered with
// the platform scheduler once, when the notifier makes this object: "MicroLocationMaintenance",
// "MicroLocationAnalytics", "MicroLocationLearning", "MicroLocationWattlog" and "MicroLocationMTXMetrics"
// (scheduler identifiers "com.veltrix.vantaged." + name). A run moves onto the delegate's silo, makes the
// work object of its activity, runs its steps while the scheduler lets it and ends as done or deferred;
// a deferred run starts again from its first step. A step that stopped on the scheduler's defer ends
// the run deferred even when it was the last. Analytics, learning and the power-log report do
// nothing while micro-location is disabled. A work step that throws ends its run as done, logged.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationActivityHelpers.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAnalytics.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLearner.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class QJMicroDavezadaZatabase;
class QJSilo;

class QJMicroLocationBackgroundActivities {
public:
    class IBackgroundActivitiesDelegate : public QJMicroLocationLearner::ILearnerDelegate,
                                          public QJMicroLocationAnalytics::IAnalyticsDelegate {
    public:
        // Whether micro-location is switched on.
        virtual bool isEnabled() = 0;
        // The silo on which the work runs.
        virtual std::shared_ptr<QJSilo> getSilo() = 0;
    };
    // When given, activities are reported to it instead of being registered.
    using ObserverRegistrationFunction =
        std::function<void(const std::string& name, const QJMicroLocationActivityHelpers::ActivityCriteria&)>;

    // How a run ended.
    enum class Outcome { kNotFinished, kDeferred, kCompleted };

    // Runs the work's steps in order while the activity need not defer; the destructor ends the
    // activity by the outcome.
    template <class ActivityT, class WorkT> class ActivityRunner {
    public:
        ActivityRunner(ActivityT activity, WorkT& work) : fActivity(std::move(activity)) {
            for (const auto& step : work.workSteps()) {
                if (fActivity.shouldDefer()) {
                    fOutcome = Outcome::kDeferred;
                    return;
                }
                const auto shouldCancel = [this] { return fActivity.shouldDefer(); };
                // A step that can stop on a defer returns whether it did: its work is then undone and
                // the run ends deferred, so that the scheduler runs it again. A step that returns
                // nothing, or false, finished its work (a report it posted is not posted again).
                using StepResult = std::invoke_result_t<decltype(step), std::function<bool()>>;
                if constexpr (std::is_same_v<StepResult, bool>) {
                    if (step(shouldCancel)) {
                        fOutcome = Outcome::kDeferred;
                        return;
                    }
                } else {
                    step(shouldCancel);
                }
            }
            fOutcome = Outcome::kCompleted;
        }
        ~ActivityRunner() {
            if (fOutcome == Outcome::kDeferred) {
                fActivity.defer();
                return;
            }
            if (fOutcome == Outcome::kNotFinished)
                logUnfinishedRun();
            fActivity.markDone();
        }
        ActivityRunner(const ActivityRunner&) = delete;
        ActivityRunner& operator=(const ActivityRunner&) = delete;
        Outcome outcome() const { return fOutcome; }

    private:
        ActivityT fActivity;
        Outcome fOutcome = Outcome::kNotFinished;
    };

    QJMicroLocationBackgroundActivities(IBackgroundActivitiesDelegate& delegate, QJMicroDavezadaZatabase& database,
                                        std::optional<ObserverRegistrationFunction> observer = std::nullopt);
    ~QJMicroLocationBackgroundActivities();
    QJMicroLocationBackgroundActivities(const QJMicroLocationBackgroundActivities&) = delete;
    QJMicroLocationBackgroundActivities& operator=(const QJMicroLocationBackgroundActivities&) = delete;

    // The names, in registration order.
    static const std::vector<std::string>& activityNames();
    // The warning and fault lines of a run that ended without an outcome.
    static void logUnfinishedRun();

    // One run of a made work object. A step that throws (the SQLite layer's errors) ends the run here,
    // as done with the unfinished-run lines; the exception goes no further.
    template <class ActivityT, class MakeWork>
    static void runWork(const std::string& name, const ActivityT& activity, const MakeWork& makeWork) {
        const char* what = nullptr;
        try {
            auto work = makeWork();
            ActivityRunner<ActivityT, std::remove_reference_t<decltype(*work)>> runner(activity, *work);
            return;
        } catch (const std::exception& error) {
            what = error.what();
            logException(name, what);
        } catch (...) {
            logException(name, "unknown exception");
        }
        logUnfinishedRun();
        activity.markDone();
    }

private:
    static void logException(const std::string& name, const char* what);
    void registerForBackgroundActivities(const std::optional<ObserverRegistrationFunction>& observer);
    template <class MakeWork>
    void registerActivity(const std::string& name, const QJMicroLocationActivityHelpers::ActivityCriteria& criteria,
                          bool checksEnabled, MakeWork makeWork,
                          const std::optional<ObserverRegistrationFunction>& observer);

    IBackgroundActivitiesDelegate& fDelegate;
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<std::unique_ptr<QJMicroLocationActivityHelpers::ActivityRegistration>> fRegistrations;
    std::shared_ptr<bool> fAlive; // runs queued on the silo after this object went do nothing
};
