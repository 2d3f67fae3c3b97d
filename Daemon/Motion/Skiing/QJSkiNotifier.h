#pragma once
// QJSkiNotifier: the ski service's working object ("QJSkiNotifier", on "QJSkiNotifierSilo"). While a
// skiing workout (the mediator's workout type 23) runs it drives the ski controller (or, with the motion
// setting "SimulateSkiWorkout", the simulator) on a 5.12-s timer with the odometer notifier's odometer
// and elevation records; between runs it hands the watch to the coprocessor (ski transition 3 or 4),
// drops its timer and registrations, and waits for the coprocessor's ski alarm. The end of the workout
// sends transition 5 and stores the run in progress. Notification 0 is every stored ski entry, 1 the
// tracking state (on after a wake, off in low power); both keep their last data.
//
// Everything runs on the notifier's silo. The ski alarm (the coprocessor's thread) and the history's
// insert handler hop there asynchronously; an alarm with no skiing session is logged and ignored.
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/Skiing/QJSkiDataStore.h"
#include "Daemon/Motion/Skiing/QJSkiNotifier_Type.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJSkiController;
class QJTimer;

class QJSkiNotifier : public QJSkiNotifier_Type::Notifier {
public:
    using Notification = QJSkiNotifier_Type::Notification;
    // The single-precision 5.12 widened.
    static constexpr double kTickInterval = double(5.12f);

    // Tests keep the history in memory.
    explicit QJSkiNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, bool inMemoryHistory = false);
    ~QJSkiNotifier() override;

    // The process's one notifier, made with the first caller's universe.
    static std::shared_ptr<QJSkiNotifier> instance(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // Only stops the workout events: registrations, notifications and a session in progress go on.
    void shutdown() override;
    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void onMotionStateMediatorNotification(int32_t notification,
                                           const QJMotionStateMediator_Type::NotificationData& data);
    void onWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    void onOdometerNotification(int32_t notification, const QJOdometerNotifier_Type::NotificationData& data);
    void onTimer();
    // The coprocessor's ski alarm (or the simulator's code 2): tracking resumes.
    void wake();
    // The history's catch-up query, under the notifier's lock.
    uint32_t query(const QJSkiEntry& reference, std::vector<QJSkiEntry>& out);

    QJSkiDataStore& dataStore() { return fDataStore; }
    QJSkiController* controller() const { return fController.get(); }
    bool hasTimer() const { return fTimer != nullptr; }
    bool odometerRegistered() const { return fOdometerRegistered; }
    bool simulates() const { return fSimulate; }
    // Tests: the setting's value as read at construction.
    void setSimulateForTesting(bool simulate) { fSimulate = simulate; }

private:
    void startTracking();
    void stopTracking();
    void setOdometerRegistrations(bool on);
    void startTimer();
    void stopTimer();
    void enterLowPower();
    void publishTrackingState(bool on);
    void sendSkiTransition(uint32_t code);
    void onEntryInserted(const QJSkiEntry& entry);

    std::unique_ptr<QJSkiController> fController;
    QJSkiDataStore fDataStore;
    std::shared_ptr<QJTimer> fTimer;
    bool fSimulate = false;
    bool fOdometerRegistered = false;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMediatorClient;
    std::unique_ptr<QJOdometerNotifier_Type::Client> fOdometerClient;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
