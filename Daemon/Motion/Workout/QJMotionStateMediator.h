#pragma once
// QJMotionStateMediator: turns the coprocessor's motion states into the mediated motion activity
// (notification 0), knows whether a workout session runs and with which activity it overrides the
// coprocessor's (notification 1), hosts the workout predictor and publishes its workout events
// (notification 2). The service "QJMotionStateMediator" (QJMotionStateMediatorAdapter on
// "QJMotionStateMediatorSilo"); everything runs there under the notifier's mutex. Coprocessor reports
// arrive on the motion thread and are handed to the silo by silo dispatchers.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Workout/QJMediatedActivityFilter.h"
#include "Daemon/Motion/Workout/QJMotionStateMediatorProtocol.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Motion/Workout/QJMotionStateOverride.h"
#include "Daemon/Motion/Workout/QJWorkoutGeoFenceController.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictor.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QJMotionSettings;
namespace QJLocationProvider_Type {
struct NotificationData;
}
class QJPowerAssertion;
class QJWifiServiceProtocol;
class QJScalarMetricsDomain;
class QJTimer;
class QJWorkoutPredictorSourcesImpl;
struct QJExerciseMinuteData;
struct QJMarigoldHealthStatistic;
struct QJWatchOrientationSettingsNotifier_Type;
struct QJWorkoutSessionSummary;

class QJMotionStateMediator : public QJMotionStateMediator_Type::Notifier,
                              public QJMotionStateMediatorSessionOperations {
public:
    using Type = QJMotionStateMediator_Type;
    using Notification = Type::Notification;
    using WorkoutEvent = Type::WorkoutEvent;
    using WorkoutSettings = Type::WorkoutSettings;

    // settings: the motion settings to read (null: the motion thread's; tests give their own).
    QJMotionStateMediator(const std::shared_ptr<QJIntersiloUniverse>& universe,
                          QJWorkoutGeoFenceControllerDelegate* geofenceDelegate = nullptr,
                          const QJMotionSettings* settings = nullptr);
    ~QJMotionStateMediator() override;

    // Whether the vendor has the service enabled (asked once per process).
    static bool isAvailable(const std::shared_ptr<QJIntersiloUniverse>& universe);

    std::string notificationName(Notification n) override { return std::to_string(int(n)); }
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void shutdown() override;

    // ---- the session ----
    // The override of a new session, or null while one is in progress.
    QJMotionStateOverrideRef activityOverride();
    void overrideActivity(const WorkoutSettings& settings) override;
    void clearActivityOverride(const WorkoutSettings& settings) override;
    void addClientForPrepareSessionEnd(const QJMotionStateMediatorClientRef& client, int32_t type);
    void removeClientForPrepareSessionEnd(const QJMotionStateMediatorClientRef& client, int32_t type);
    void prepareForSessionEnd(int32_t type);
    void setWorkoutSuggestedStopTimeout(double seconds);
    void userDismissedWorkoutAlert();
    void didExitGeoFence();
    void didTimeoutGeoFence();

    // ---- inputs (on the silo) ----
    void onMotionCoprocessorData(const QJMotionCoprocessorInterface::MotionState& state, bool isOld);
    void onActivePedState(const QJMotionCoprocessorInterface::ActivePedState& state);
    // Coprocessor notification 18: the watch's barometer summary for the predictor's watch-pressure input.
    void onWatchElevationCoprocessorData(const QJMotionCoprocessorInterface::ElevationChangeEntry& entry);
    void onBodyMetrics(const QJBodyMetrics& metrics);
    void onExerciseMinute(const QJExerciseMinuteData& minute);
    // Notification 0 (crown and wrist) or 1 (wrist state) of the watch orientation settings.
    void onWatchOrientationSettingsNotification(int32_t notification, int32_t crown, int32_t wrist,
                                                int32_t onWristState);
    void onSkiState(uint8_t state);
    // Daemon status notification 7: the battery record, whole.
    void onDaemonStatus(const QJDaemonStatus_Type::Battery& battery);
    void onMarigold(const QJMarigoldHealthStatistic& statistic);
    void onFitnessTrackingNotification(int32_t notification, bool enabled);
    void onVehicularConfidence(int32_t confidence);
    void onLocationServicesEnabled(bool enabled);
    // Asks the authorization cache for the motion-calibration bundle's authorization (mask 0).
    void requestMotionCalibrationPermission();
    // The same, once the authorization cache has been filled (at once when it already is).
    void requestMotionCalibrationPermissionOncePopulated();
    void onLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    void onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::Notification n,
                                  const QJWorkoutPredictor_Type::NotificationData& data);
    void logWorkoutEvent(const WorkoutEvent& event);
    void publishWorkoutEvent(const WorkoutEvent& event);
    void publishMotionOverride(const WorkoutEvent& event);
    void onSuggestedStopTimer();
    // The predictor's requests (notifications 4 and 5).
    void startStopDeviceMotionBasedOnWorkout(bool on);
    void onDeviceMotionData(const QJDeviceMotion::Sample& sample);
    void startStopWifiScans(bool on);
    void onWifiNotification(int32_t notification);
    bool isDeviceMotionRunningForTesting() const;
    bool areWifiScansRunningForTesting() const;

    // ---- tests ----
    QJWorkoutPredictor& predictorForTesting() { return *fPredictor; }
    QJWorkoutPredictorSourcesImpl& sourcesForTesting() { return *fSources; }
    QJWorkoutGeoFenceController& geofenceForTesting() { return *fGeofence; }
    const WorkoutSettings& storedSettingsForTesting() const { return fSettings; }
    bool inSessionForTesting() const { return fInSession; }
    bool isSkiClientRegisteredForTesting() const { return fSkiRegistered; }
    bool isLocationClientRegisteredForTesting() const { return fLocationRegistered; }
    bool isWorkoutAssertionHeldForTesting() const;
    const QJMediatedActivityFilter& filterForTesting() const { return fFilter; }
    size_t clientCountForTesting(Notification n) {
        MutexLock lock(mutex());
        return copyRegistrationsFor(n).size();
    }

private:
    struct Clients;
    struct Tracking;
    void processWorkoutEvent(const WorkoutEvent& event);
    void startOverride(int32_t workoutType);
    void stopOverride(const WorkoutEvent& event);
    void handSummaryToMetrics(const WorkoutEvent& stop);
    void resetTracking();
    void triggerWifiScan();
    std::shared_ptr<QJWifiServiceProtocol> wifiService();
    void setSkiRegistered(bool registered);
    void setLocationRegistered(bool registered);
    // The predictor on the mediator's input sources, its notifications delivered to onWorkoutPredictorUpdate.
    static std::unique_ptr<QJWorkoutPredictor> makeWorkoutPredictor(QJMotionStateMediator* mediator);

    bool fShutDown = false;
    bool fInSession = false;
    bool fSessionStartFed = false; // the session's start reached the predictor
    WorkoutSettings fSettings;
    QJMediatedActivityFilter fFilter;
    std::shared_ptr<QJTimer> fSuggestedStopTimer;
    QJBodyMetrics fBodyMetrics;
    struct {
        int forceOtherOverride = 0;
        bool forceOtherOverrideSet = false;
        int forceLocationType = 0;
        bool forceLocationTypeSet = false;
        int maxDisambiguationSeconds = 150;
        bool maxDisambiguationSet = false;
        bool autoStopWithGeofence = true;
        float muteAfterDismissal = 1800.0f;
        bool autoPauseTestHaptic = false;
    } fDefaults;
    std::unique_ptr<std::map<int32_t, std::set<QJMotionStateMediatorClientRef>>> fPrepareSessionEndClients;
    // Before the predictor, which reads them: released after it.
    std::unique_ptr<QJWorkoutPredictorSourcesImpl> fSources;
    std::unique_ptr<QJWorkoutPredictor> fPredictor;
    std::unique_ptr<QJPowerAssertion> fWorkoutAssertion;
    std::unique_ptr<QJScalarMetricsDomain> fMetrics;
    std::unique_ptr<Tracking> fTracking;
    std::unique_ptr<Clients> fClients;
    std::unique_ptr<QJWorkoutGeoFenceController> fGeofence;
    bool fSkiRegistered = false;
    bool fLocationRegistered = false;
    std::shared_ptr<QJTimer> fWifiScanTimer;
    std::shared_ptr<QJWifiServiceProtocol> fWifiService;
    bool fConstructed = false;
    std::vector<std::pair<QJWorkoutPredictor_Type::Notification, QJWorkoutPredictor_Type::NotificationData>>
        fEarlyPredictorUpdates;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};

// The service object: on "QJMotionStateMediatorSilo", supported where the coprocessor is and the device
// is not a tablet. Also the geofence controller's delegate.
class QJMotionStateMediatorAdapter : public QJNotifierServiceAdapter,
                                     public virtual QJMotionStateMediatorProtocol,
                                     public QJWorkoutGeoFenceControllerDelegate {
public:
    QJMotionStateMediatorAdapter();
    ~QJMotionStateMediatorAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJMotionStateMediator* adaptee() const { return fMediator.get(); }

    QJMotionStateOverrideRef syncgetActivityOverride() override;
    void userDismissedWorkoutAlert() override;
    void setWorkoutSuggestedStopTimeout(double seconds) override;
    void addClientPrepareSessionEndForSessionType(QJMotionStateMediatorClientRef client,
                                                  int32_t type) override;
    void removeClientPrepareSessionEndForSessionType(QJMotionStateMediatorClientRef client,
                                                     int32_t type) override;
    void doAsyncOnMotionStateMediator(QJMotionStateMediatorBlock block) override;
    bool syncgetDoSyncOnMotionStateMediator(QJMotionStateMediatorBlock block) override;

    void didExitGeoFence() override;
    void didTimeoutGeoFence() override;

private:
    std::shared_ptr<QJMotionStateMediator> fMediator;
};
