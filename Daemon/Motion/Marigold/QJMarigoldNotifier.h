#pragma once
// QJMarigoldNotifier: the daemon's heart-rate service ("QJMarigoldNotifier" on "QJMarigoldNotifierSilo",
// QJMarigoldNotifierAdapter). Samples come from the platform heart-rate manager, whose stream it switches
// between off, passive (opportunistic) and active (streaming), and from provider clients through their
// sessions. Platform samples run through the interpolator, the statistics and the onset tracker and are
// published processed (0, 1, the onset as 2 during a workout's first 90 s) and raw (5, 4); provider
// samples are published processed only, and turn the platform stream off while they keep coming. Each
// sample goes to the activity logger. At a workout's start the newest resting heart rate and walking
// average of the health-data store are published as notification 6.
//
// Clients of 1 or 4 ask for the active stream (3 s later); so does the periodic read outside workouts.
// Everything runs on the silo under the notifier's mutex.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/Marigold/QJMarigoldInterpolator.h"
#include "Daemon/Motion/Marigold/QJMarigoldOnsetTracker.h"
#include "Daemon/Motion/Marigold/QJMarigoldStatistics.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class PVHeartRateManager;
class QJMotionSettings;
class QJTimer;
class ALActivityLog;
struct PVHeartRateData;
struct PVHeartRateError;

class QJMarigoldNotifier : public QJMarigoldNotifier_Type::Notifier {
public:
    using Notification = QJMarigoldNotifier_Type::Notification;
    enum WSMarigoldMode : int32_t { kModeOff = 0, kModePassive = 1, kModeActive = 2 };
    // The workout application's preference domain and the demo preferences' domain.
    static constexpr const char* kWorkoutDomain = "com.veltrix.Workout";
    static constexpr const char* kDemoDomain = "com.veltrix.demo-settings";

    // On the universe's silo. settings: the motion settings to read (null: the daemon's).
    explicit QJMarigoldNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                const QJMotionSettings* settings = nullptr);
    ~QJMarigoldNotifier() override;
    void shutdown() override;

    std::string notificationName(Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    // The clients of the listed notifications together; 0 once shut down.
    int countClients(const Notification* list, size_t count);

    // The caller holds the mutex (these three assert it).
    void setWSMarigoldMode(WSMarigoldMode requested);
    void turnOnActiveMarigold();
    void turnOffActiveMarigold();

    void handleWSMarigoldData(const std::optional<PVHeartRateData>& data,
                              const std::optional<PVHeartRateError>& error);
    // A provider client's sample (already checked by its decoder).
    void onProviderMarigoldData(double heartRate, double confidence, double timestamp);
    void notifyClientsWithMarigoldData(const QJMarigoldData& record);
    void notifyRawMarigoldData(const QJMarigoldData& raw);
    void onUserInfoNotification(int32_t notification, const QJBodyMetrics& metrics);
    void onMotionStateMediatorNotification(int32_t notification,
                                           const QJMotionStateMediator_Type::WorkoutEvent& e);
    void onWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    void onAppMonitorNotification(int32_t notification);
    void onWorkoutPreferencesChanged();
    void queryVitaraForHR();
    void notifyHealthStatistic(const QJMarigoldHealthStatistic& statistic);

    // 0 to 6 become 1 to 7; anything else 0 (logged).
    static int32_t convertMarigoldContext(int32_t platformContext);
    // The platform's modes 1, 2, 3, 4 become 1, 2, 0, 4; anything else 0.
    static int32_t convertMarigoldMode(int32_t platformMode);
    // The health store's workout activity code for a workout type (3000 for one it does not list).
    static int32_t workoutActivityCode(int32_t workoutType);

    // ---- state, for tests ----
    WSMarigoldMode currentMode() const { return fCurrentMode; }
    bool inSession() const { return fInSession; }
    int32_t workoutType() const { return fWorkoutType; }
    bool didTurnOnActiveMarigold() const { return fDidTurnOnActiveMarigold; }
    bool notifyHROnset() const { return fNotifyHROnset; }
    bool hasPlatformManager() const { return fManager != nullptr; }
    const QJBodyMetrics& bodyMetrics() const { return fBodyMetrics; }
    QJMarigoldInterpolator& interpolator() { return fInterpolator; }
    QJMarigoldStatistics& statistics() { return fStatistics; }
    QJMarigoldOnsetTracker& onsetTracker() { return fOnsetTracker; }

private:
    struct Clients;
    void startSessions(int32_t activityType);
    void stopSessions();
    void reevaluateMode();
    void logAllDayMarigold(const QJMarigoldData& sample);
    void sendToActivityLogger(const ALActivityLog& entry);
    void onPeriodicRead();
    void onReadDuration();
    void readPreferences(bool demoToo);

    QJBodyMetrics fBodyMetrics;
    std::shared_ptr<QJTimer> fModeTimer;
    bool fNotifyHROnset = true;
    bool fInSession = false;
    int32_t fWorkoutType = 0;
    WSMarigoldMode fCurrentMode = kModeOff;
    std::shared_ptr<PVHeartRateManager> fManager;
    QJMarigoldInterpolator fInterpolator;
    QJMarigoldStatistics fStatistics;
    QJMarigoldOnsetTracker fOnsetTracker;
    std::unique_ptr<Clients> fClients;
    std::shared_ptr<QJTimer> fPeriodicReadTimer;
    std::shared_ptr<QJTimer> fReadDurationTimer;
    double fPeriodicReadInterval = 0;
    double fPeriodicReadDuration = 0;
    bool fSessionTrackerAppPowerSavingModeEnabled = false;
    bool fStoreDemoMode = false;
    bool fDidTurnOnActiveMarigold = false;
    // A provider's sample holds the platform stream off until the mode timer's next re-evaluation, 3 s
    // after the last one: no other event turns it back on in between.
    bool fProviderHoldsStreamOff = false;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
