#pragma once
// QJElevationController: on the watch, decides whether workout elevation comes from the paired phone's
// barometer or the watch's own, and runs both through the workout elevation fusion, the three
// significant-elevation estimators (workout, phone, watch), the elevation history and the session's
// fitness metrics. Owned by the watch's odometer notifier; everything runs on that notifier's silo.
//
// The phone subscription is a three-state machine (0 not subscribed, 1 subscribed, 2 waiting to
// unsubscribe): it is taken once a workout session runs, the notifier has elevation clients and the
// phone offers elevation, whichever comes last; losing the clients or the session ends it at once,
// losing the phone only after "ElevationSourceTimeoutInterval" seconds (15), so that a phone that comes
// back in time keeps it. Watch entries reach the notifier's clients only while not subscribed, their
// counts going on from the last published ones whichever stream (watch or fusion) gives them.
#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Daemon/Motion/Odometer/QJSignificantElevation.h"
#include "Daemon/Motion/PressureQuality/QJPressureQualityController.h"
#include "Juniper/Math/JXFiniteStateMachine.h"

#include <cstdint>
#include <memory>
#include <vector>

class QJElevationRecorderDb;
class QJIntersiloUniverse;
class QJMotionSettings;
class QJSignificantElevationEstimator;
class QJTimer;
class QJWorkoutElevationFusion;
struct QJWorkoutUpdate;

class QJElevationController {
public:
    using Aggregator = QJActivityAggregator<QJSignificantElevation, QJActivityDB::ClassCDataProtectionPolicy>;
    enum State : uint8_t { kNotSubscribed = 0, kSubscribed = 1, kWaitingToUnsubscribe = 2 };
    enum Event : uint8_t {
        EClientActive = 1,
        ENoActiveClients = 2,
        ESourceAvailable = 3,
        ESourceUnavailable = 4,
        ETimerExpires = 5,
        EWorkoutStart = 6,
        EWorkoutStop = 7,
    };

    // universe null: no observer client, setting or timer handler (no session ever starts). settings:
    // the motion settings to read (null: the motion thread's; tests give their own).
    QJElevationController(const std::shared_ptr<QJIntersiloUniverse>& universe,
                          std::shared_ptr<QJElevationRecorderDb> elevationDb,
                          std::shared_ptr<Aggregator> aggregator, const QJMotionSettings* settings = nullptr);
    ~QJElevationController();
    QJElevationController(const QJElevationController&) = delete;
    QJElevationController& operator=(const QJElevationController&) = delete;

    // The number of clients of the notifier's notification 3 ("Elevation").
    void updateElevationSubscriptionClient(int clients);
    // Every connection status of the companion link.
    void updatePhoneConnectionStatus(bool connected, bool elevationAvailable);
    // One phone entry (while the phone source is available); the answer goes out as notification 7.
    QJElevationChangeEntry elevationUpdatePhone(const QJElevationChangeEntry& entry);
    // One entry of the watch's own batch: appends zero or one entry to out for notification 7.
    void elevationUpdateWatch(std::vector<QJElevationChangeEntry>::const_iterator entry,
                              std::vector<QJElevationChangeEntry>& out);
    void feedOdometer(const QJOdometerEntry& entry);
    // The motion-state observer's session update (notification 0). One naming the running session (its
    // start time and user type) restarts nothing.
    void onMotionStateObserverNotification(const QJWorkoutUpdate& update);

    // Whether the phone is the source of elevation (it stays so while a lost phone is waited for): the
    // owner hands the controller phone entries only then.
    bool phoneSourceAvailable() const { return fPhoneSourceAvailable; }

    // ---- tests ----
    uint8_t stateForTesting() const { return fStateMachine.currentState; }
    int32_t sessionTypeForTesting() const { return fSessionType; }
    double timeoutIntervalForTesting() const { return fElevationSourceTimeoutInterval; }
    QJWorkoutElevationFusion& fusionForTesting() { return *fFusion; }
    const QJPressureQualityController& pressureQualityForTesting() const {
        return fPressureQualityController;
    }
    const QJSignificantElevationEstimator& workoutEstimatorForTesting() const {
        return *fWorkoutSignificantElevation;
    }

private:
    struct Machine : JXFiniteStateMachine {
        Machine(QJElevationController* owner);
        QJElevationController* owner;
    };
    static const JXFiniteStateMachine::Transition kTransitions[10];
    static QJElevationController& self(JXFiniteStateMachine* m) { return *static_cast<Machine*>(m)->owner; }
    static bool canSubscribeOnClient(JXFiniteStateMachine* m, const void*);
    static bool canSubscribeOnSource(JXFiniteStateMachine* m, const void*);
    static bool canSubscribeOnWorkout(JXFiniteStateMachine* m, const void*);
    template <Event> static void doSubscribe(JXFiniteStateMachine* m, const void*);
    template <Event> static void doUnsubscribe(JXFiniteStateMachine* m, const void*);
    template <Event> static void doWaitToUnsubscribe(JXFiniteStateMachine* m, const void*);
    template <Event> static void doCancelWaitToUnsubscribe(JXFiniteStateMachine* m, const void*);
    // What feeds the published entries (notification 7): the watch's own counters, in a session or not,
    // the fusion of the phone's entries while the phone is the source, nothing (an empty phone entry).
    enum class Stream : uint8_t { kNone, kWatch, kFused };
    // The entry as published: its counts go on from the last published ones by what its stream added
    // since that stream's previous entry, so switching to the phone and back never moves a client's
    // counts back.
    QJElevationChangeEntry published(QJElevationChangeEntry entry, Stream stream);
    void subscribe(bool on, const char* function);
    void signal(Event event);
    void recordSignificantElevation();
    void disarmTimer();

    Machine fStateMachine{this};
    std::shared_ptr<QJTimer> fUnsubscribeTimer;
    double fElevationSourceTimeoutInterval = 15;
    std::shared_ptr<QJElevationRecorderDb> fElevationDb;
    std::shared_ptr<Aggregator> fSignificantElevationAggregator;
    int32_t fElevationClients = 0;
    bool fPhoneSourceAvailable = false;
    // What the last connection status said; fPhoneSourceAvailable outlives it only while waiting.
    bool fPhoneReportedAvailable = false;
    int32_t fSessionType = 0;
    double fSessionStartTime = 0; // the running session's first update's, for the log
    std::unique_ptr<QJSignificantElevationEstimator> fWorkoutSignificantElevation;
    std::unique_ptr<QJSignificantElevationEstimator> fPhoneSignificantElevation;
    std::unique_ptr<QJSignificantElevationEstimator> fWatchSignificantElevation;
    QJPressureQualityController fPressureQualityController;
    struct ObserverClient;
    std::unique_ptr<ObserverClient> fMotionStateObserverClient;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJWorkoutElevationFusion> fFusion;
    struct Published {
        bool started = false;
        Stream stream = Stream::kNone;
        uint32_t streamAscended = 0, streamDescended = 0; // the stream's counts at its previous entry
        uint32_t ascended = 0, descended = 0;
    } fPublished;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
