/*
 * Sits between the motion inputs and the clients that want a settled activity and workout events.
 * Coprocessor states, wrist, battery, location and similar reports are fed to fPredictor, whose
 * answers return through onWorkoutPredictorUpdate and set or clear the override held in fFilter.
 * Each motion state then leaves through that filter as a mediated activity. A session is claimed
 * with activityOverride, started with overrideActivity and ended by clearActivityOverride or a
 * stop event from the predictor. The adapter at the end owns the mediator, creates it in
 * beginService and forwards service calls to it.
 */
#include "Daemon/Motion/Workout/QJMotionStateMediator.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/Activity/QJWorkoutPredictorSourcesImpl.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/Skiing/QJSkiNotifier_Type.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier_Type.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorVehicular.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALWorkout.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/DeviceState/PVSystemSound.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackDropNullDelegate.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cmath>
#include <mutex>

namespace {
using Type = QJMotionStateMediator_Type;
// Scans for the indoor/outdoor detector while it runs, seconds apart.
constexpr double kWifiScanInterval = 8;
using MotionState = QJMotionCoprocessorInterface::MotionState;
using ActivePedState = QJMotionCoprocessorInterface::ActivePedState;
using WatchElevation = QJMotionCoprocessorInterface::ElevationChangeEntry;
using Orientation = QJWatchOrientationSettingsNotifier_Type;

// Created on first use and shared by the mediator and the adapter; the function-local static makes
// that first use thread-safe.
const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

// These two keys are written by processWorkoutEvent at a start and read back by the constructor.
// Changing either string would make the stored value of an earlier run unreachable.
constexpr const char* kWorkoutTypeKey = "kMostRecentWorkoutEventWorkoutType";
constexpr const char* kLocationTypeKey = "kMostRecentWorkoutEventLocationType";

// Played by publishWorkoutEvent for a resume and a pause event, and just when autoPauseTestHaptic
// is on.
constexpr uint32_t kResumeSound = 1403;
constexpr uint32_t kPauseSound = 1448;

// Called when a client callback receives a notification it did not register for. The assertion
// text carries the notification's number so the wrong registration can be found.
void wiringBug(int notification) {
    PV_ASSERT_MSG(false, ("Wiring bug, should not be subscribed to " + std::to_string(notification)).c_str());
}

// Gives the alert events an explicit "none" type, so that a summary handed over before an alert
// was ever switched off names no workout.
Type::WorkoutEvent noWorkoutEvent() {
    Type::WorkoutEvent e;
    e.workoutType = Type::kWorkoutNone;
    return e;
}
} // namespace

// What the mediator remembers about a session for the metrics: the alert switches, the running
// summary, the latest event and the latest location. processWorkoutEvent and the notification
// handlers fill it, and handSummaryToMetrics reads it at a stop and clears the summary and the
// location. The switches and events outlive a session.
struct QJMotionStateMediator::Tracking {
    bool startAlerts = false, stopAlerts = false;
    QJWorkoutSessionSummary summary;
    // Each holds a copy of mostRecent taken when the matching alert was reported as disabled,
    // which lets the metrics tell what workout came before that.
    WorkoutEvent stopAlertEvent = noWorkoutEvent(), startAlertEvent = noWorkoutEvent();
    WorkoutEvent mostRecent;
    QJDaemonLocation lastLocation = resetLocation();

    // The coordinate is 0, 0, so a session that receives no location hands over 0 for both coarse
    // values.
    static QJDaemonLocation resetLocation() {
        QJDaemonLocation location;
        location.suitability = 65535;
        location.coordinate = {0, 0};
        return location;
    }
};

// Owns the registrations with the other services. Their callbacks get the mediator as a raw
// context pointer, so this struct has to be emptied before the mediator's memory goes; the
// destructor does so as its last step. An empty pointer also means "not running" for the optional
// ones, such as deviceMotion and wifi.
struct QJMotionStateMediator::Clients {
    std::unique_ptr<SiloDispatcher<MotionState>> motionState, oldMotionState;
    std::unique_ptr<SiloDispatcher<ActivePedState>> activePedState;
    std::unique_ptr<SiloDispatcher<WatchElevation>> watchElevation; // only with the watch-elevation bit
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> calorimetry;
    std::unique_ptr<QJSkiNotifier_Type::Client> ski;
    std::unique_ptr<Orientation::Client> orientation;
    std::unique_ptr<QJDaemonStatus_Type::Client> daemonStatus;
    std::unique_ptr<QJMarigoldNotifier_Type::Client> marigold;
    std::unique_ptr<QJFitnessTrackingNotifier_Type::Client> fitnessTracking;
    std::unique_ptr<QJMotionStateObserver_Type::Client> observer;
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::shared_ptr<QJServiceLocationProvider> locationProvider;
    std::unique_ptr<QJServiceLocationProvider_Type::Client> location;
    // While the predictor asks for device motion.
    std::unique_ptr<SiloDispatcher<QJDeviceMotion::Sample>> deviceMotion;
    // Present while Wi-Fi scans run; startStopWifiScans and triggerWifiScan use it as the running
    // flag.
    std::unique_ptr<QJWifiService_Type::Client> wifi;
    // The authorization cache's proxy for its populated reply, with the reply's return address.
    std::shared_ptr<QJClientAuthorizationCacheProtocol> authorizationCache;
    // Kept here so that the destructor can mark it invalid before it is released, which stops
    // replies still on their way.
    std::shared_ptr<QJCallbackDropNullDelegate> cacheReplies;
};

// The predictor takes a reference to *fSources, so the sources must exist before this is called
// and must outlive the predictor. Its callback may fire while the predictor is still being
// constructed; onWorkoutPredictorUpdate queues such calls until fConstructed is set.
std::unique_ptr<QJWorkoutPredictor> QJMotionStateMediator::makeWorkoutPredictor(QJMotionStateMediator* self) {
    return std::make_unique<QJWorkoutPredictor>(
        *self->fSources,
        [self](QJWorkoutPredictor_Type::Notification n, const QJWorkoutPredictor_Type::NotificationData& d) {
            // Names the handler for the length of the call, as the coprocessor handlers in the
            // constructor do for theirs.
            const QJNotificationEntry entry("QJMotionStateMediator::onWorkoutPredictorUpdate",
                                            *self->universe()->silo(), self);
            self->onWorkoutPredictorUpdate(n, d);
        });
}

// The order of the steps matters. The sources come before the predictor that refers to them;
// tracking and clients come before the replay of early predictor updates that use them; the stored
// settings reach the predictor before any permission answer. Subscriptions for ski and location
// are created here but not registered, since a session turns them on later.
QJMotionStateMediator::QJMotionStateMediator(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                             QJWorkoutGeoFenceControllerDelegate* geofenceDelegate,
                                             const QJMotionSettings* settings)
    : Type::Notifier(Type::kServiceName, universe) {
    // The type of the default decides the type that is read: 0 gives an int, true a bool and
    // 1800.0f a float. The result carries both the value and whether it was set, so a caller can
    // tell a configured value from the default. Without a settings object the read goes to the
    // defaults' own source.
    auto setting = [settings](const char* key, auto defaultValue) {
        using T = decltype(defaultValue);
        return settings ? QJMotionDefaultsWrite<T>(settings, key, defaultValue)
                        : QJMotionDefaultsWrite<T>(key, defaultValue);
    };
    fSettings.workoutType = Type::kWorkoutNone;
    fSuggestedStopTimer = universe->silo()->newTimer();
    // A weak reference to fAlive guards work that can run late. The destructor drops fAlive first,
    // so a timer or reply that fires afterwards fails the lock and does not touch this object.
    std::weak_ptr<int> alive = fAlive;
    fSuggestedStopTimer->setHandler([this, alive] {
        if (alive.lock())
            onSuggestedStopTimer();
    });
    fBodyMetrics = QJBodyMetricsMotionDefaults();
    {
        // For three settings the set flag is kept beside the value, because they change behaviour
        // when someone configured them and must otherwise leave the predictor's own choice alone.
        // A configured 0 therefore still counts as an override.
        auto forceOther = setting("ForceOtherWorkoutOverride", 0);
        fDefaults.forceOtherOverride = forceOther.value;
        fDefaults.forceOtherOverrideSet = forceOther.set;
        auto forceLocation = setting("ForceWorkoutLocationType", 0);
        fDefaults.forceLocationType = forceLocation.value;
        fDefaults.forceLocationTypeSet = forceLocation.set;
        auto maxSeconds = setting("ForceMaxSecondsForWorkoutLocationTypeDisambiguation", 150);
        fDefaults.maxDisambiguationSeconds = maxSeconds.value;
        fDefaults.maxDisambiguationSet = maxSeconds.set;
        fDefaults.autoStopWithGeofence = setting("EnableAutoStopWithGeoFence", true).value;
        fDefaults.muteAfterDismissal =
            setting("MuteWorkoutAlertsForSecondsAfterUserDismissal", 1800.0f).value;
    }
    // Held by pointer so that null can mean "the mediator is going away". The destructor resets it
    // early, and the add, remove and prepare methods test for that.
    fPrepareSessionEndClients =
        std::make_unique<std::map<int32_t, std::set<QJMotionStateMediatorClientRef>>>();
    fSources = std::make_unique<QJWorkoutPredictorSourcesImpl>(universe);
    fPredictor = makeWorkoutPredictor(this);
    fWorkoutAssertion = std::make_unique<QJPowerAssertion>("QJWorkoutPredictor", this, 3600);
    fMetrics = std::make_unique<QJScalarMetricsDomain>("com.veltrix.Kinetra.WorkoutEscalation");
    fTracking = std::make_unique<Tracking>();
    resetTracking();
    // Marks that no event has been seen in this run, though the stored workout and location types
    // are filled in further down.
    fTracking->mostRecent.eventType = Type::kEventNone;

    fClients = std::make_unique<Clients>();
    auto silo = universe->silo();
    // Each coprocessor handler names itself, checks the silo and opens its activity.
    if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
        // The dispatchers bring coprocessor records to the silo. The current and the old motion
        // states share one handler and differ only in the isOld flag, which travels on to clients
        // in the mediated activity. The coprocessor is given raw pointers, so shutdown must remove
        // each dispatcher before freeing it.
        fClients->motionState = std::make_unique<SiloDispatcher<MotionState>>(
            silo,
            [](const MotionState* state, void* context) {
                auto* self = static_cast<QJMotionStateMediator*>(context);
                const QJNotificationEntry entry("QJMotionStateMediator::onMotionCoprocessorData",
                                                *self->universe()->silo(), self);
                self->onMotionCoprocessorData(*state, false);
            },
            this);
        fClients->oldMotionState = std::make_unique<SiloDispatcher<MotionState>>(
            silo,
            [](const MotionState* state, void* context) {
                auto* self = static_cast<QJMotionStateMediator*>(context);
                const QJNotificationEntry entry("QJMotionStateMediator::onOldMotionCoprocessorData",
                                                *self->universe()->silo(), self);
                self->onMotionCoprocessorData(*state, true);
            },
            this);
        fClients->activePedState = std::make_unique<SiloDispatcher<ActivePedState>>(
            silo,
            [](const ActivePedState* state, void* context) {
                auto* self = static_cast<QJMotionStateMediator*>(context);
                const QJNotificationEntry entry("QJMotionStateMediator::onActivePedStateCoprocessorData",
                                                *self->universe()->silo(), self);
                self->onActivePedState(*state);
            },
            this);
        // As spectators: the coprocessor reports at its own pace.
        coprocessor->addDispatcher(QJMotionCoprocessorInterface::kMotionState, fClients->motionState.get(),
                                   -1);
        coprocessor->addDispatcher(QJMotionCoprocessorInterface::kOldMotionState,
                                   fClients->oldMotionState.get(), -1);
        coprocessor->addDispatcher(QJMotionCoprocessorInterface::kActivePedStateAll,
                                   fClients->activePedState.get(), -1);
        // On hardware without this capability the pointer stays empty, and shutdown skips its
        // removal for that reason.
        if (QJPlatformInfo::motionCaps().watchElevation()) {
            fClients->watchElevation = std::make_unique<SiloDispatcher<WatchElevation>>(
                silo,
                [](const WatchElevation* record, void* context) {
                    auto* self = static_cast<QJMotionStateMediator*>(context);
                    const QJNotificationEntry entry("QJMotionStateMediator::onWatchElevationCoprocessorData",
                                                    *self->universe()->silo(), self);
                    self->onWatchElevationCoprocessorData(*record);
                },
                this);
            coprocessor->addDispatcher(QJMotionCoprocessorInterface::kElevationChange,
                                       fClients->watchElevation.get(), -1);
        }
    }
    // Read on internal builds alone; elsewhere the field keeps its initial value whatever the
    // setting says.
    if (QJPlatformInfo::isInternalBuild())
        fDefaults.autoPauseTestHaptic = setting("AutoPauseTestHaptic", false).value;

    fClients->calorimetry = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, nullptr,
        [](int, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& d, void* context) {
            auto* self = static_cast<QJMotionStateMediator*>(context);
            if (n == QJVerbenametryNotifier_Type::kNotificationBodyMetrics)
                self->onBodyMetrics(d.bodyMetrics);
            else if (n == QJVerbenametryNotifier_Type::kNotificationExerciseMinute) {
                // Just the start time is carried over; the remaining fields of the minute keep
                // their defaults.
                QJExerciseMinuteData minute;
                minute.startTime = d.exerciseMinute.startTime;
                self->onExerciseMinute(minute);
            } else
                wiringBug(n);
        },
        this, universe);
    fClients->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
    fClients->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationExerciseMinute);
    // Created without a registration: setSkiRegistered turns the ski notification on when a skiing
    // override starts and off when it stops.
    fClients->ski = QJSkiNotifier_Type::Client::create(
        [](int, const int32_t& n, const QJSkiNotifier_Type::NotificationData& d, void* context) {
            if (n != QJSkiNotifier_Type::kNotificationSkiTracking)
                wiringBug(n);
            static_cast<QJMotionStateMediator*>(context)->onSkiState(QJSkiNotifier_Type::trackingState(d));
        },
        this, universe);
    fClients->orientation = Orientation::Client::create(
        [](int, const int32_t& n, const Orientation::NotificationData& d, void* context) {
            static_cast<QJMotionStateMediator*>(context)->onWatchOrientationSettingsNotification(
                n, d.crown, d.wrist, d.wristState.onWristState);
        },
        this, universe);
    fClients->orientation->registerForNotification(Orientation::kNotificationWristState);
    fClients->orientation->registerForNotification(Orientation::kNotificationOrientationSettings);
    fClients->daemonStatus = QJDaemonStatus_Type::Client::create(
        [](int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
           void* context) {
            if (n != QJDaemonStatus_Type::kNotificationBattery)
                wiringBug(int(n));
            static_cast<QJMotionStateMediator*>(context)->onDaemonStatus(d.battery);
        },
        this, universe, "QJMotionStateMediator");
    fClients->daemonStatus->registerForNotification(QJDaemonStatus_Type::kNotificationBattery);
    fClients->marigold = QJMarigoldNotifier_Type::Client::create(
        [](int, const int32_t& n, const QJMarigoldNotifier_Type::NotificationData& data, void* context) {
            if (n != QJMarigoldNotifier_Type::kNotificationHealthStatistic)
                wiringBug(n);
            static_cast<QJMotionStateMediator*>(context)->onMarigold(data.healthStatistic);
        },
        this, universe);
    fClients->marigold->registerForNotification(QJMarigoldNotifier_Type::kNotificationHealthStatistic);
    // Both alert switches arrive through this client. onFitnessTrackingNotification tells them
    // apart by the notification number, so the two registrations share one callback.
    fClients->fitnessTracking = QJFitnessTrackingNotifier_Type::Client::create(
        [](int, const int32_t& n, const QJFitnessTrackingNotifier_Type::NotificationData& d, void* context) {
            static_cast<QJMotionStateMediator*>(context)->onFitnessTrackingNotification(
                n, d.fitnessTrackingEnabled);
        },
        this, universe);
    fClients->fitnessTracking->registerForNotification(
        QJFitnessTrackingNotifier_Type::kNotificationWorkoutStartAlert);
    fClients->fitnessTracking->registerForNotification(
        QJFitnessTrackingNotifier_Type::kNotificationWorkoutStopAlert);
    fClients->observer = QJMotionStateObserver_Type::Client::create(
        [](int, const QJMotionStateObserver_Type::Notification& n,
           const QJMotionStateObserver_Type::NotificationData& d, void* context) {
            if (n != QJMotionStateObserver_Type::kNotificationVehicularState)
                wiringBug(int(n));
            static_cast<QJMotionStateMediator*>(context)->onVehicularConfidence(
                d.motionStateUpdate.vehicularConfidence);
        },
        this, universe);
    fClients->observer->registerForNotification(QJMotionStateObserver_Type::kNotificationVehicularState);
    // The motion-calibration bundle's provider: registered for locations only while a session runs.
    fClients->locationProvider = std::make_shared<QJServiceLocationProvider>("MotionCalibration", universe);
    fClients->location = QJServiceLocationProvider_Type::Client::create(
        *fClients->locationProvider, universe,
        [](int, const QJLocationProvider_Type::Notification& n,
           const QJLocationProvider_Type::NotificationData& d, void* context) {
            static_cast<QJMotionStateMediator*>(context)->onLocationNotification(int32_t(n), d);
        },
        this);

    // Passed on only when configured. Feeding the defaults here, such as 150 seconds, would
    // replace whatever the predictor uses by itself.
    if (fDefaults.forceLocationTypeSet)
        fPredictor->setForcedLocationType(fDefaults.forceLocationType);
    if (fDefaults.maxDisambiguationSet)
        fPredictor->setMaxSecondsForLocationTypeDisambiguation(double(fDefaults.maxDisambiguationSeconds));
    {
        // Brings back the types of the last started workout, so an alert switched off before the
        // first event of this run can still be tied to one. A key that is missing leaves its field
        // untouched, and the shared local is used only after a successful read.
        int stored = 0;
        if (QJDaemonCache::instance()->get(kWorkoutTypeKey, stored))
            fTracking->mostRecent.workoutType = stored;
        if (QJDaemonCache::instance()->get(kLocationTypeKey, stored))
            fTracking->mostRecent.locationType = stored;
    }
    fGeofence = std::make_unique<QJWorkoutGeoFenceController>(geofenceDelegate, silo);
    fClients->clientManager = QJClientManager_Type::Client::create(
        "QJMotionStateMediator",
        [](int, const QJClientManager_Type::Notification& n, const QJClientManager_Type::NotificationData& d,
           void* context) {
            // Location-services changes are passed on directly. Authorization changes arrive for
            // other clients too, so names without "MotionCalibration" are dropped; for a match the
            // notification serves as a trigger, and the permission itself is asked for anew.
            auto* self = static_cast<QJMotionStateMediator*>(context);
            if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
                self->onLocationServicesEnabled(d.second == 1); // 0 off, 1 on, 2 unavailable
            } else if (n == QJClientManager_Type::kNotificationClientAuthorizationChanged) {
                const std::string name = d.name.displayName();
                if (name.find("MotionCalibration") == std::string::npos)
                    return;
                PVLOG_DEFAULT(workoutLog(),
                              "Received an authorization notification. Checking bundle permissions. %s",
                              name.c_str());
                self->requestMotionCalibrationPermission();
            }
        },
        this, universe);
    fClients->clientManager->registerForNotification(
        QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    fClients->clientManager->registerForNotification(
        QJClientManager_Type::kNotificationClientAuthorizationChanged);
    // The first answer is asked for once the service runs, not while the vendor starts it, and once the
    // authorization cache is filled: the daemon launches this service before the client manager, which
    // fills the cache when it starts, and an answer from the empty cache ("unavailable") would stand
    // until the bundle's authorization next changed.
    std::weak_ptr<int> started = fAlive;
    universe->silo()->async([this, started] {
        if (started.lock())
            requestMotionCalibrationPermissionOncePopulated();
    });
    // What the predictor said while it was being built (a recovered session's de-escalation) is handled
    // now that everything it reaches exists.
    fConstructed = true;
    auto early = std::move(fEarlyPredictorUpdates);
    for (const auto& [n, d] : early)
        onWorkoutPredictorUpdate(n, d);
}

// Defers the permission query until the authorization cache says it is populated. The steps depend
// on each other: the reply delegate is made valid and registered with this silo before the request
// goes out, and both it and the proxy are kept in fClients so they live until the reply comes.
void QJMotionStateMediator::requestMotionCalibrationPermissionOncePopulated() {
    auto vendor = universe()->vendor();
    auto cache =
        vendor ? vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache")
               : nullptr;
    if (!cache || !fClients)
        return; // no answer: the permission stays as last reported
    // The reply's return address: it brings the reply to this silo, and none after the mediator's end.
    fClients->cacheReplies = std::make_shared<QJCallbackDropNullDelegate>();
    fClients->cacheReplies->setValid(true);
    cache->registerDelegate(fClients->cacheReplies, universe()->silo());
    fClients->authorizationCache = cache;
    std::weak_ptr<int> alive = fAlive;
    cache->notifyWhenCacheIsPopulatedWithReply([this, alive] {
        if (alive.lock())
            requestMotionCalibrationPermission();
    });
}

// Asks the cache synchronously for the motion-calibration bundle's authorization and hands the
// number to the predictor unchanged. It runs after the cache is first populated and again on each
// matching authorization change.
void QJMotionStateMediator::requestMotionCalibrationPermission() {
    auto vendor = universe()->vendor();
    auto cache =
        vendor ? vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache")
               : nullptr;
    if (!cache)
        return; // no answer: the permission stays as last reported
    const int32_t permission = cache->syncgetAuthorizationOfClientForServiceMask(
        QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath), 0);
    PVLOG_DEFAULT(workoutLog(), "Received Motion Calibration & Distance permission: %d", permission);
    fPredictor->setMotionCalibrationAuthorization(permission);
}

// Takes things down in an order that keeps late callbacks out. fAlive goes first so that pending
// timers and replies find nothing, then the fence, then shutdown removes the coprocessor
// dispatchers. Device motion and Wi-Fi scans are stopped while fClients still exists, because both
// stop methods return early without it. The remaining clients go last.
QJMotionStateMediator::~QJMotionStateMediator() {
    fAlive.reset();
    if (fSuggestedStopTimer)
        fSuggestedStopTimer->invalidate();
    fPrepareSessionEndClients.reset();
    // The fence is stopped and released before shutdown is called, which then finds fGeofence null
    // and skips clearing its delegate.
    if (fGeofence)
        fGeofence->stopGeoFence();
    fGeofence.reset();
    shutdown();
    if (fClients) {
        // The client first: its registrations end on the provider, which then shuts down on this silo.
        fClients->location.reset();
        if (fClients->locationProvider)
            fClients->locationProvider->shutdown();
    }
    if (fClients && fClients->deviceMotion)
        startStopDeviceMotionBasedOnWorkout(false);
    startStopWifiScans(false);
    // Marked invalid before the release, since the cache service may still hold a reference to the
    // delegate.
    if (fClients && fClients->cacheReplies)
        fClients->cacheReplies->setValid(false);
    fClients.reset();
}

bool QJMotionStateMediator::isAvailable(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The answer is worked out by the first call and kept for the life of the process; a universe
    // passed later is not looked at. A null universe or vendor on that first call gives false.
    static bool available =
        universe && universe->vendor() && universe->vendor()->isServiceEnabled(Type::kServiceName);
    return available;
}

bool QJMotionStateMediator::registerForNotificationInternal(Notification) {
    // The caller must already hold the notifier's mutex. No notification is refused.
    PV_ASSERT(mutex().__assertOwned());
    return true;
}

bool QJMotionStateMediator::unregisterForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    // A later client must not hear the event of a session it never saw.
    if (n == Type::kNotificationWorkoutEvent) // the hook runs when the last client has left
        clearLastNotificationData(n);
    return true;
}

// Called by the adapter's endService and again by the destructor. The first pass removes and frees
// the dispatchers, so a second pass finds null pointers and has nothing to remove. The mediator
// itself stays usable as an object until it is destroyed, which is why members like fGeofence are
// not released here.
void QJMotionStateMediator::shutdown() {
    MutexLock lock(mutex());
    if (fClients) {
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
            // Removal has to come before the resets below: the coprocessor was given the raw
            // pointer and would otherwise keep one to a freed dispatcher.
            if (fClients->motionState)
                coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kMotionState,
                                              fClients->motionState.get());
            if (fClients->oldMotionState)
                coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kOldMotionState,
                                              fClients->oldMotionState.get());
            if (fClients->activePedState)
                coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kActivePedStateAll,
                                              fClients->activePedState.get());
            if (fClients->watchElevation)
                coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kElevationChange,
                                              fClients->watchElevation.get());
        }
        fClients->motionState.reset();
        fClients->oldMotionState.reset();
        fClients->activePedState.reset();
        fClients->watchElevation.reset();
    }
    // The delegate is the service object, which may go once the service has ended while the fence runs
    // on until this object goes: a later exit or timeout would call into freed memory.
    if (fGeofence)
        fGeofence->setDelegate(nullptr);
    fShutDown = true;
    Type::Notifier::shutdown();
}

// ---- the session ----

QJMotionStateOverrideRef QJMotionStateMediator::activityOverride() {
    // Claims the session. One claim can stand at a time, so a second caller gets null until a stop
    // event or clearActivityOverride gives it up. Testing and setting fInSession under one lock
    // keeps two callers from both succeeding.
    MutexLock lock(mutex());
    if (fInSession)
        return nullptr;
    fInSession = true;
    return std::make_shared<QJMotionStateOverride>(universe());
}

// Starts the user's workout on the predictor. The filter's override is not set here: it follows
// when the predictor reports a start event and processWorkoutEvent handles it. The settings are
// stored first because publishMotionOverride sends fSettings along with that event.
void QJMotionStateMediator::overrideActivity(const WorkoutSettings& settings) {
    universe()->silo()->assertInside();
    MutexLock lock(mutex());
    fSettings = settings;
    // The forced type replaces "other" and no other type. It is applied before the predictor and
    // the geofence radius see the settings, so both work with the replaced type.
    if (fDefaults.forceOtherOverrideSet && fSettings.workoutType == Type::kWorkoutOther)
        fSettings.workoutType = fDefaults.forceOtherOverride;
    fPredictor->feedUserWorkoutStart(fSettings);
    // Records that the claimed session has been started. clearActivityOverride uses it to tell a
    // started session without a workout, whose claim must be given up, from one merely claimed.
    fSessionStartFed = fInSession;
    const double radius = fPredictor->geoFenceRadius(fSettings.workoutType);
    // A radius of 0 or less means no fence for this type. The fence also runs when stopping by
    // geofence is turned off; the setting is consulted at the exit, not here.
    if (QJPlatformInfo::isWatch() && radius > 0) {
        PVLOG_DEFAULT(workoutLog(), "#gfc started workout, starting geofence, will act on exit %{public}d",
                      int(fDefaults.autoStopWithGeofence));
        fGeofence->startGeoFenceWithRadius(radius);
    }
}

// Ends the session through the predictor. When something is running, only the stop is fed here;
// the override and fInSession are cleared later by stopOverride when the predictor's event
// arrives. When nothing is running, a started session is released on the spot, while a claim that
// has not been started yet is left standing.
void QJMotionStateMediator::clearActivityOverride(const WorkoutSettings&) {
    universe()->silo()->assertInside();
    MutexLock lock(mutex());
    // A workout type with no activity of its own sets no override, yet its user workout runs on the
    // predictor until this ends it: gated on the override alone, that session never stopped and no
    // later workout could start.
    const bool userWorkoutRunning =
        fInSession && fPredictor->prediction().userWorkoutType != Type::kWorkoutNone;
    if (!fFilter.isOverridden() && !userWorkoutRunning) {
        // A start whose type runs no workout (such as "no workout") has nothing to stop, but its
        // session is over: kept, it refused every later start until a restart.
        if (fSessionStartFed)
            fInSession = fSessionStartFed = false;
        return;
    }
    fPredictor->feedUserWorkoutStop();
    if (QJPlatformInfo::isWatch()) {
        PVLOG_DEFAULT(workoutLog(), "#gfc stopped workout, stopping geofence");
        fGeofence->stopGeoFence();
    }
    // Cleared after the stop has been fed. didExitGeoFence reads the type from here, so from now
    // on it works with the default settings and not with the workout that ended.
    fSettings = WorkoutSettings{};
}

// Clients are grouped by session type and asked at the end of a session of that type. The set
// holds a client once however often it is added, and one client can be listed under several types.
void QJMotionStateMediator::addClientForPrepareSessionEnd(const QJMotionStateMediatorClientRef& client,
                                                          int32_t type) {
    if (!fPrepareSessionEndClients) {
        PVLOG_DEFAULT(workoutLog(),
                      "Workout, Receiving addClientForPrepareSessionEnd after client list has been deleted!");
        return;
    }
    (*fPrepareSessionEndClients)[type].insert(client);
}

void QJMotionStateMediator::removeClientForPrepareSessionEnd(const QJMotionStateMediatorClientRef& client,
                                                             int32_t type) {
    if (!fPrepareSessionEndClients) {
        PVLOG_DEFAULT(
            workoutLog(),
            "Workout, Receiving removeClientForPrepareSessionEnd after client list has been deleted!");
        return;
    }
    // Looked up with find and not with the index operator, which would create an empty entry for a
    // type nobody registered. Erasing a client that is absent from an existing group does nothing.
    auto found = fPrepareSessionEndClients->find(type);
    if (found == fPrepareSessionEndClients->end()) {
        PVLOG_DEFAULT(workoutLog(),
                      "Workout, Client for PrepareSessionEnd of session type %d does not exist!", type);
        return;
    }
    found->second.erase(client);
}

// Asks each client registered for this type, one after another and synchronously, to get ready for
// the end. stopOverride waits for them all, so a slow client delays the stop; the logged duration
// shows which one. A failure is logged and does not hold up the next client.
void QJMotionStateMediator::prepareForSessionEnd(int32_t type) {
    if (!fPrepareSessionEndClients)
        return;
    auto found = fPrepareSessionEndClients->find(type);
    if (found == fPrepareSessionEndClients->end())
        return;
    const auto clients = found->second; // a client may remove itself while asked
    for (const auto& client : clients) {
        // The clock value is scaled by 1e-9 to seconds: readings of 5,000,000,000 and
        // 5,250,000,000 give a duration of 0.25.
        const double start = double(PVMachAbsoluteTime()) * 1e-9;
        const bool success = client && client->syncget_prepareSessionEndForSessionType(type);
        PVLOG_DEFAULT(workoutLog(),
                      "Workout, Prepared session client, end for session, %d, duration (s), %f, success, %d",
                      type, double(PVMachAbsoluteTime()) * 1e-9 - start, int(success));
    }
}

void QJMotionStateMediator::setWorkoutSuggestedStopTimeout(double seconds) {
    PVLOG_DEFAULT(workoutLog(), "Workout,Setting suggested stop timeout for workout,%f", seconds);
    // kQJTimerNever as the interval makes this a single shot, unlike the Wi-Fi timer, which passes
    // the same delay and interval.
    fSuggestedStopTimer->setNextFireAfterDelay(seconds, kQJTimerNever);
}

void QJMotionStateMediator::userDismissedWorkoutAlert() {
    PVLOG_DEFAULT(workoutLog(), "User dismissed current workout alert.");
    // The dismissal is stamped with the present time and carries the mute length, 1800 seconds
    // unless configured otherwise.
    fPredictor->feedUserDismissedAlert(PVAbsoluteTimeGetCurrent(), double(fDefaults.muteAfterDismissal));
}

void QJMotionStateMediator::didExitGeoFence() {
    PVLOG_DEFAULT(workoutLog(),
                  "#gfc didExit recieved in msm, stopping, current workout in session %{public}d",
                  int(fInSession));
    // The exit reaches the predictor only if the workout type supports such a stop and the setting
    // allows it. The fence is stopped below in either case, so a single exit is acted on once.
    if (fPredictor->supportsGeoFenceStop(fSettings.workoutType) && fDefaults.autoStopWithGeofence)
        fPredictor->feedGeoFenceExit();
    fGeofence->stopGeoFence();
}

void QJMotionStateMediator::didTimeoutGeoFence() {
    PVLOG_DEFAULT(workoutLog(),
                  "#gfc didTimeout recieved in msm, stopping, current workout in session %{public}d",
                  int(fInSession));
    // A timeout ends the fence alone. The predictor is not told, and the workout goes on.
    fGeofence->stopGeoFence();
}

// ---- inputs ----

void QJMotionStateMediator::onMotionCoprocessorData(const MotionState& state, bool isOld) {
    // Handles one motion state: convert it, feed the predictor, run it through the filter, publish
    // the result. The lock covers the whole sequence so that a session change cannot fall between
    // reading the filter's activity and its isOverridden flag.
    universe()->silo()->assertInside();
    MutexLock lock(mutex());
    QJMotionActivity activity;
    QJMotionStateUtils::toMotionActivity(activity, state);
    // On a watch, a pedestrian activity counts as pushing a wheelchair when the last body metrics
    // hold a nonzero condition. Only the converted activity changes; the predictor below still
    // gets the state as it was reported.
    if (QJMotionActivity::isTypePedestrian(activity.type) && fBodyMetrics.condition != 0 &&
        QJPlatformInfo::isWatch())
        activity.type = QJMotionActivity::kTypePushingWheelchair;
    // Fed before the filter is updated. If the predictor raises a start or stop from inside this
    // call, the override has already changed when the filter takes this same sample, and clients
    // see the new activity at once.
    fPredictor->feedMotionStateUpdate(state);
    fFilter.update(activity);
    Type::NotificationData data;
    auto& mediated = data.mediatedActivity;
    mediated.activity = fFilter.current();
    mediated.startTime = mediated.activity.startTime;
    // Taken from this sample and not from the filter, whose current activity may be the override.
    // The start time, by contrast, is the filter's.
    mediated.activity.vehicularConfidence = activity.vehicularConfidence;
    mediated.extras = {state.meanAngleX,       state.vectorMagnitude, state.pushVectorMagnitude,
                       state.machineFrequency, state.strokeFrequency, state.strokeAmplitude,
                       state.strokePower,      state.calibrationType, state.standing};
    mediated.isOverridden = fFilter.isOverridden();
    mediated.isOld = isOld;
    notifyClientsWithData(Type::kNotificationMediatedActivity, data, true);
}

void QJMotionStateMediator::onActivePedState(const ActivePedState& state) {
    universe()->silo()->assertInside();
    fPredictor->feedActivePedestrianState(state);
}

void QJMotionStateMediator::onBodyMetrics(const QJBodyMetrics& metrics) {
    universe()->silo()->assertInside();
    // Kept as well as fed on, because onMotionCoprocessorData needs the condition for its
    // wheelchair test.
    fBodyMetrics = metrics;
    fPredictor->feedBodyMetrics(metrics);
}

void QJMotionStateMediator::onWatchElevationCoprocessorData(const WatchElevation& entry) {
    universe()->silo()->assertInside();
    // Pressure goes into the shared sources, not through a feed call; the predictor holds a
    // reference to the same sources. Exercise minutes take this route too.
    QJWorkoutPredictorWatchPressure pressure;
    pressure.startTime = entry.startTime;
    pressure.status = entry.flightFlags;
    pressure.averagePressure = entry.averageFilteredPressure;
    fSources->watchPressure().add(pressure);
}

void QJMotionStateMediator::onExerciseMinute(const QJExerciseMinuteData& minute) {
    universe()->silo()->assertInside();
    fSources->exerciseMinutes().add(minute);
}

void QJMotionStateMediator::onWatchOrientationSettingsNotification(int32_t notification, int32_t crown,
                                                                   int32_t wrist, int32_t onWristState) {
    universe()->silo()->assertInside();
    if (notification == Orientation::kNotificationOrientationSettings) {
        PVLOG_DEFAULT(workoutLog(), "Watch orientation settings updated,crown,%{public}d,wrist,%{public}d",
                      crown, wrist);
        // The initializer puts the wrist first and the crown second, the reverse of this method's
        // parameters. Both are plain integers, so a swap would compile without complaint.
        fPredictor->setDeviceOrientation(QJWristaraOrientation{wrist, crown});
    } else if (notification == Orientation::kNotificationWristState) {
        PVLOG_DEFAULT(workoutLog(), "Watch wrist state updated,onwrist,%{public}d", onWristState);
        fPredictor->feedWristState(onWristState);
    } else {
        wiringBug(notification);
    }
}

void QJMotionStateMediator::onSkiState(uint8_t state) {
    universe()->silo()->assertInside();
    // Any nonzero tracking state counts as skiing.
    fPredictor->feedSkiState(state != 0);
}

void QJMotionStateMediator::onDaemonStatus(const QJDaemonStatus_Type::Battery& battery) {
    universe()->silo()->assertInside();
    PVLOG_DEFAULT(workoutLog(), "Battery connected state %{public}d", int(battery.connected));
    fPredictor->feedChargingState(battery);
}

void QJMotionStateMediator::onMarigold(const QJMarigoldHealthStatistic& statistic) {
    universe()->silo()->assertInside();
    // The resting heart rate (the walking average is not read): the heart-rate stop model's exertion is
    // measured against it. A rate that leaves no heart-rate reserve is the model's to refuse.
    if (statistic.isWalkingAverage)
        return;
    PVLOG_DEBUG(workoutLog(), "Marigold workout times,%f,%f", statistic.startTime, statistic.endTime);
    // Written straight into the predictor's inputs. The time stored with the rate is the end of
    // the statistic's interval, not its start or the moment it arrived.
    QJWorkoutPredictorInputs& inputs = fPredictor->inputs();
    inputs.fRestingHeartRate = statistic.beatsPerMinute;
    inputs.fRestingHeartRateTime = statistic.endTime;
}

void QJMotionStateMediator::onVehicularConfidence(int32_t confidence) {
    universe()->silo()->assertInside();
    PVLOG_DEFAULT(workoutLog(), "VehicularConfidence,%{public}d", confidence);
    fPredictor->feedVehicularState(QJWorkoutPredictorVehicular{confidence});
}

void QJMotionStateMediator::onLocationServicesEnabled(bool enabled) {
    universe()->silo()->assertInside();
    PVLOG_DEFAULT(workoutLog(), "Received a location services status enabled update. %d", int(enabled));
    fPredictor->setLocationServicesEnabled(enabled);
}

// One switch changes per notification, but both are fed to the predictor each time, so it holds a
// consistent pair.
void QJMotionStateMediator::onFitnessTrackingNotification(int32_t n, bool enabled) {
    universe()->silo()->assertInside();
    if (n == QJFitnessTrackingNotifier_Type::kNotificationWorkoutStartAlert) {
        fTracking->startAlerts = enabled;
        // Turning the alert off keeps a copy of the latest event, which handSummaryToMetrics
        // passes on at the next stop. Before any event of this run, that copy has the stored types
        // and the event type "none".
        if (!enabled)
            fTracking->startAlertEvent = fTracking->mostRecent;
    } else if (n == QJFitnessTrackingNotifier_Type::kNotificationWorkoutStopAlert) {
        fTracking->stopAlerts = enabled;
        if (!enabled)
            fTracking->stopAlertEvent = fTracking->mostRecent;
    } else {
        wiringBug(n);
    }
    PVLOG_DEFAULT(
        workoutLog(),
        "{\"msg%{public}.0s\":\"Workout Alert Enabled - MotionStateMediator\", \"Start\":%d, \"Stop\":%d}",
        "", int(fTracking->startAlerts), int(fTracking->stopAlerts));
    fPredictor->feedAlertPreferences(fTracking->startAlerts, fTracking->stopAlerts);
}

// ---- workout events ----

void QJMotionStateMediator::onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::Notification n,
                                                     const QJWorkoutPredictor_Type::NotificationData& d) {
    // The predictor can report while the constructor is still building the objects used below,
    // such as fTracking and fMetrics. Those updates wait in fEarlyPredictorUpdates and are
    // replayed at the end of the constructor.
    if (!fConstructed) {
        fEarlyPredictorUpdates.emplace_back(n, d);
        return;
    }
    switch (n) {
    case QJWorkoutPredictor_Type::kNotificationWorkoutEvent:
        processWorkoutEvent(d.workoutEvent);
        break;
    case QJWorkoutPredictor_Type::kNotificationPredictorState:
        // Packs four words into one number at bits 30, 27, 24 and 21. Words 2, 1, 3 and 4 holding
        // 1, 2, 3 and 0 give 1073741824 + 268435456 + 50331648 + 0 = 1392508928. Values up to 7 in
        // the three lower fields stay apart; a larger one would carry into the field above, since
        // the parts are added. The sum is unsigned to avoid signed overflow.
        fTracking->summary.predictorState =
            int32_t((uint32_t(d.words[2]) << 30) + (uint32_t(d.words[1]) << 27) +
                    (uint32_t(d.words[3]) << 24) + (uint32_t(d.words[4]) << 21));
        break;
    case QJWorkoutPredictor_Type::kNotificationWorkoutDetected:
        // Testing isHeld makes repeated reports harmless: a second "detected" takes no second
        // assertion, and a "not detected" without one releases nothing. The assertion keeps the
        // name of the workout that first took it.
        if (d.flag && !fWorkoutAssertion->isHeld())
            fWorkoutAssertion->takePowerAssertion(
                ("Workout Detected (" + JXWorkout::workoutName(d.type) + ")").c_str());
        else if (!d.flag && fWorkoutAssertion->isHeld())
            fWorkoutAssertion->releasePowerAssertion();
        break;
    case QJWorkoutPredictor_Type::kNotificationEscalation: {
        // The kind and the flag form the metric's key: a walking escalation adds 1 to
        // "walk.total", and a running one with the flag set adds 1 to "run.falsePositive". Types
        // outside the three are logged and still counted, under "unsupported".
        const char* kind = d.type == Type::kWorkoutWalking   ? "walk"
                           : d.type == Type::kWorkoutRunning ? "run"
                           : d.type == Type::kWorkoutOther   ? "other"
                                                             : "unsupported";
        if (std::string(kind) == "unsupported")
            PVLOG_DEFAULT(workoutLog(), "Unsupported escalation type reported for metrics, %d", d.type);
        fMetrics->addValueForScalarKey(std::string(kind) + (d.flag ? ".falsePositive" : ".total"), 1);
        break;
    }
    case QJWorkoutPredictor_Type::kNotificationAllDayMetrics:
        // Each word is cut to 16 bits, so a value above 65535 would wrap: 70000 would arrive as
        // 4464.
        QJFitnessTrackingAllDayMTX::instance().addWorkoutPredictorValues(uint16_t(d.words[0]), uint16_t(d.words[1]),
                                                                          uint16_t(d.words[2]));
        break;
    case QJWorkoutPredictor_Type::kNotificationDeviceMotion:
        startStopDeviceMotionBasedOnWorkout(d.flag);
        break;
    case QJWorkoutPredictor_Type::kNotificationWifiScans:
        startStopWifiScans(d.flag);
        break;
    default:
        break;
    }
}

void QJMotionStateMediator::startOverride(int32_t workoutType) {
    // The filter works with motion activities, so the workout type is translated first. Setting
    // the override again on an update is how a session changes its type without stopping.
    fFilter.setOverride(JXWorkout::QJMotionActivityTypeFromJXWorkoutType(workoutType));
    if (workoutType == Type::kWorkoutSkiing)
        setSkiRegistered(true);
}

void QJMotionStateMediator::stopOverride(const WorkoutEvent& event) {
    // This must come before clearOverride. The session type is read back from the filter's current
    // activity, which stops being the override once it is cleared, and the wrong group of clients
    // would be asked.
    prepareForSessionEnd(JXWorkout::JXWorkoutTypeFromQJMotionActivityType(fFilter.current().type));
    // Releases the claim, so activityOverride can succeed again.
    fInSession = fSessionStartFed = false;
    fFilter.clearOverride();
    if (event.workoutType == Type::kWorkoutSkiing)
        setSkiRegistered(false);
}

// Applies one predictor event in three stages: the override, then the session's summary and
// registrations, then publishing. The override comes first because publishMotionOverride sends the
// filter's current activity, which must already reflect the event.
void QJMotionStateMediator::processWorkoutEvent(const WorkoutEvent& event) {
    MutexLock lock(mutex());
    // An update with one of these types says nothing new about the activity, so the override in
    // force is left as it is. Type 0 is tested separately below and ends the override.
    const bool unchangedUpdate =
        event.workoutType == Type::kWorkoutUnknown || event.workoutType == Type::kWorkoutNone;
    switch (event.eventType) {
    case Type::kEventStart:
        startOverride(event.workoutType);
        break;
    case Type::kEventUpdate:
        if (event.workoutType == 0)
            stopOverride(event);
        else if (!unchangedUpdate)
            startOverride(event.workoutType);
        break;
    case Type::kEventStop:
        stopOverride(event);
        break;
    default:
        break;
    }
    // Read before mostRecent is overwritten. The summary counts an update only if it directly
    // follows a suggested stop: for suggested stop, update, update the count rises by 1, because
    // the second update follows an update.
    const int32_t previousType = fTracking->mostRecent.eventType;
    fTracking->mostRecent = event;
    // Stored at starts alone, so later updates and the stop leave the cached types in place for
    // the next launch.
    if (event.eventType == Type::kEventStart) {
        QJDaemonCache::instance()->set(kWorkoutTypeKey, event.workoutType);
        QJDaemonCache::instance()->set(kLocationTypeKey, event.locationType);
        QJDaemonCache::instance()->store();
    }
    auto& summary = fTracking->summary;
    switch (event.eventType) {
    case Type::kEventStart:
        // The counters begin again with each start, so suggestions raised outside the session do
        // not count towards it.
        summary.suggestedStopCount = 0;
        summary.updatesAfterSuggestedStop = 0;
        summary.lastSuggestedStopTime = 0;
        // Locations are followed from the start to the stop of a session; the last one received
        // supplies the coarse location for the metrics.
        setLocationRegistered(true);
        break;
    case Type::kEventStop:
        setLocationRegistered(false);
        break;
    case Type::kEventSuggestedStop:
        ++summary.suggestedStopCount;
        summary.lastSuggestedStopTime = event.eventTime;
        break;
    case Type::kEventUpdate:
        if (previousType == Type::kEventSuggestedStop)
            ++summary.updatesAfterSuggestedStop;
        if (event.workoutType == Type::kWorkoutUnknown)
            setLocationRegistered(true);
        break;
    default:
        break;
    }
    // The workout event goes out before the motion override, so a client registered for both is
    // notified in that order. At a stop this call also hands over the summary, which is why the
    // summary is updated above.
    publishWorkoutEvent(event);
    publishMotionOverride(event);
}

// Completes the summary at a stop, hands it over with the alert events and the coarse location,
// and then resets it for the next session. The alert switches are copied in here because they can
// change at any time during the session.
void QJMotionStateMediator::handSummaryToMetrics(const WorkoutEvent& stop) {
    auto& t = *fTracking;
    t.summary.stopAlertsEnabled = t.stopAlerts;
    t.summary.startAlertsEnabled = t.startAlerts;
    // With a suggestion at 1000 and a stop at 1090 this gives 90. Without a suggestion it is 0;
    // subtracting then would yield the full event time, since lastSuggestedStopTime is cleared to
    // 0 at a start.
    t.summary.secondsSinceSuggestedStop =
        t.summary.suggestedStopCount != 0 ? stop.eventTime - t.summary.lastSuggestedStopTime : 0;
    auto& metrics = QJFitnessTrackingMTX::instance();
    metrics.setWorkoutAlertStats(t.summary, t.stopAlertEvent, t.startAlertEvent);
    // The record holds the coarse location in tenths of a degree; a coordinate that is not a number has
    // none (0).
    const QJClientLocationCoordinate coordinate = t.lastLocation.coordinate;
    // Infinity is turned into 0 along with NaN. A latitude of 12.3 becomes 123.
    auto tenths = [](double degrees) {
        return std::isfinite(degrees) ? PVSaturateRoundToInteger<int64_t>(degrees * 10) : int64_t(0);
    };
    metrics.setCoarseLocation(tenths(coordinate.latitude), tenths(coordinate.longitude));
    t.summary.stopAlertsEnabled = 1;
    t.summary.startAlertsEnabled = 1;
    t.summary.secondsSinceSuggestedStop = 0;
    // Clearing the count is enough to retire lastSuggestedStopTime, which is read only when the
    // count is not 0 and is set again with each new suggestion.
    t.summary.suggestedStopCount = 0;
    t.summary.updatesAfterSuggestedStop = 0;
    t.summary.predictorState = 0;
    t.lastLocation = Tracking::resetLocation();
}

// Writes one log entry for each event that publishWorkoutEvent handles, including the suggested
// stop raised by the timer. Event and location types are logged as they are, and the session id as
// raw bytes.
void QJMotionStateMediator::logWorkoutEvent(const WorkoutEvent& event) {
    ALActivityLog entry;
    entry.setTimestamp(event.eventTime);
    ALJXWorkoutEvent& record = entry.mutableWorkoutEvent();
    record.setWorkoutEvent(event.eventType);
    // The log names the workout by its motion activity.
    record.setWorkoutType(JXWorkout::QJMotionActivityTypeFromJXWorkoutType(event.workoutType));
    record.setLocationType(event.locationType);
    record.setStartTime(event.startTime);
    // Only a stop has an end; the other events carry the open session's sentinel.
    if (event.eventType == Type::kEventStop)
        record.setEndTime(event.endTime);
    record.setSessionId(PB::Data(event.sessionId.data(), event.sessionId.size()));
    QJActivityLoggerLogData(universe(), entry);
}

void QJMotionStateMediator::publishWorkoutEvent(const WorkoutEvent& event) {
    // processWorkoutEvent already holds this mutex when it calls here, so it has to be one that
    // the same thread can take again. The lock is still needed for onSuggestedStopTimer, which
    // arrives without it.
    MutexLock lock(mutex());
    PVLOG_DEFAULT(workoutLog(), "Workout, event, %d, workout type, %d, location type, %d, time, %f",
                  event.eventType, event.workoutType, event.locationType, event.eventTime);
    logWorkoutEvent(event);
    // At a stop the summary is handed over before the event itself is fed to the same metrics
    // object, so the figures are in place when it sees the stop.
    if (event.eventType == Type::kEventStop)
        handSummaryToMetrics(event);
    QJFitnessTrackingMTX::instance().feedWorkoutEvent(event);
    Type::NotificationData data;
    data.workoutEvent = event;
    notifyClientsWithData(Type::kNotificationWorkoutEvent, data, true);
    if (fDefaults.autoPauseTestHaptic) {
        if (event.eventType == Type::kEventResume)
            PVSystemSoundPlay(kResumeSound);
        else if (event.eventType == Type::kEventPause)
            PVSystemSoundPlay(kPauseSound);
    }
}

void QJMotionStateMediator::publishMotionOverride(const WorkoutEvent& event) {
    const int32_t e = event.eventType;
    // These three leave the override as it was, so clients of this notification hear nothing.
    if (e == Type::kEventPause || e == Type::kEventResume || e == Type::kEventSuggestedStop)
        return;
    // A start, or an update that names a real workout, carries state 1, the workout type and the
    // session's settings. A stop carries default settings with type 0, and its activity is the one
    // the filter shows after the override was cleared.
    const bool overriding = e == Type::kEventStart || (e == Type::kEventUpdate && event.workoutType != 0 &&
                                                       event.workoutType != Type::kWorkoutUnknown &&
                                                       event.workoutType != Type::kWorkoutNone);
    MutexLock lock(mutex());
    Type::NotificationData data;
    data.motionOverride.activity = fFilter.current();
    if (overriding) {
        data.motionOverride.state = 1;
        data.motionOverride.workoutType = event.workoutType;
        data.motionOverride.settings = fSettings;
    } else {
        data.motionOverride.settings = WorkoutSettings{};
        data.motionOverride.settings.workoutType = 0;
    }
    notifyClientsWithData(Type::kNotificationMotionOverride, data, true);
}

// Fires once after the delay given to setWorkoutSuggestedStopTimeout. It copies the current
// session, changes its type and time, and publishes directly. As it bypasses processWorkoutEvent,
// neither mostRecent nor the summary's suggestion count changes.
void QJMotionStateMediator::onSuggestedStopTimer() {
    WorkoutEvent event = fPredictor->currentSession();
    event.eventType = Type::kEventSuggestedStop;
    event.eventTime = PVAbsoluteTimeGetCurrent();
    publishWorkoutEvent(event);
}

void QJMotionStateMediator::resetTracking() {
    // Clears the summary and the location; the alert switches and the stored events are left
    // alone.
    fTracking->summary = QJWorkoutSessionSummary{};
    fTracking->lastLocation = Tracking::resetLocation();
}

void QJMotionStateMediator::setSkiRegistered(bool registered) {
    // Repeated requests end here, so an update that sets a skiing override again does not register
    // twice. The flag changes only when there is a client to act on, which keeps it in step with
    // the real registration.
    if (registered == fSkiRegistered || !fClients || !fClients->ski)
        return;
    fSkiRegistered = registered;
    if (registered)
        fClients->ski->registerForNotification(QJSkiNotifier_Type::kNotificationSkiTracking);
    else
        fClients->ski->unregisterForNotification(QJSkiNotifier_Type::kNotificationSkiTracking);
}

void QJMotionStateMediator::setLocationRegistered(bool registered) {
    // The wish is recorded even without a client. Unlike setSkiRegistered, an unchanged value is
    // still passed on to the client.
    fLocationRegistered = registered;
    if (!fClients || !fClients->location)
        return;
    if (registered)
        fClients->location->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    else
        fClients->location->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
}

void QJMotionStateMediator::onLocationNotification(int32_t n,
                                                   const QJLocationProvider_Type::NotificationData& data) {
    universe()->silo()->assertInside();
    // Each location replaces the one before; handSummaryToMetrics uses whichever came last before
    // the stop.
    if (n == QJLocationProvider_Type::kNotificationLocationLeech)
        fTracking->lastLocation = data.location;
}

bool QJMotionStateMediator::isWorkoutAssertionHeldForTesting() const {
    return fWorkoutAssertion->isHeld();
}

// ---- the service object ----

QJMotionStateMediatorAdapter::QJMotionStateMediatorAdapter()
    : QJNotifierServiceAdapter(&QJMotionStateMediatorProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJMotionStateMediatorAdapter::~QJMotionStateMediatorAdapter() {
    // Moves the last reference into an empty block on the mediator's silo, so that the mediator is
    // destroyed there and not on the thread that drops the adapter. Its destructor ends
    // registrations whose callbacks run on that silo.
    if (fMediator)
        getSilo()->async([mediator = std::move(fMediator)] {});
}

bool QJMotionStateMediatorAdapter::isSupported() {
    return QJMotionCoprocessorInterface::isAvailable() && !QJPlatformInfo::isTablet();
}

QJSiloRef QJMotionStateMediatorAdapter::getSilo() {
    // One silo for the process, shared by all adapter instances and created on the first call.
    static QJSiloRef silo = QJDispatchSilo::create("QJMotionStateMediatorSilo");
    return silo;
}

void QJMotionStateMediatorAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJMotionStateMediatorAdapter::registerServiceClass() {
    static std::once_flag once;
    // Repeated calls, even from several threads, register the class once.
    std::call_once(
        once, [] { QJRegisterServiceClass<QJMotionStateMediatorAdapter>("QJMotionStateMediatorAdapter"); });
}

void QJMotionStateMediatorAdapter::beginService() {
    // A mediator from an earlier begin is kept, so its session state survives. The adapter passes
    // itself as the geofence delegate and forwards those callbacks to the mediator.
    if (!fMediator)
        fMediator = std::make_shared<QJMotionStateMediator>(universe(), this);
    setAdaptedNotifier(fMediator.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJMotionStateMediatorAdapter::endService() {
    // Shuts the mediator down but keeps it; it is released with the adapter. Calls that come in
    // between still find an object.
    if (fMediator)
        fMediator->shutdown();
}

QJMotionStateOverrideRef QJMotionStateMediatorAdapter::syncgetActivityOverride() {
    // Null has two meanings for the caller: the service has not begun, or a session is already
    // claimed.
    return fMediator ? fMediator->activityOverride() : nullptr;
}

void QJMotionStateMediatorAdapter::userDismissedWorkoutAlert() {
    if (fMediator)
        fMediator->userDismissedWorkoutAlert();
}

void QJMotionStateMediatorAdapter::setWorkoutSuggestedStopTimeout(double seconds) {
    if (fMediator)
        fMediator->setWorkoutSuggestedStopTimeout(seconds);
}

void QJMotionStateMediatorAdapter::addClientPrepareSessionEndForSessionType(
    QJMotionStateMediatorClientRef client, int32_t type) {
    if (fMediator)
        fMediator->addClientForPrepareSessionEnd(client, type);
}

void QJMotionStateMediatorAdapter::removeClientPrepareSessionEndForSessionType(
    QJMotionStateMediatorClientRef client, int32_t type) {
    if (fMediator)
        fMediator->removeClientForPrepareSessionEnd(client, type);
}

// Despite the name, the block runs at once on the calling thread. It gets a raw pointer that is
// null before beginService, so the block must test it and must not keep it.
void QJMotionStateMediatorAdapter::doAsyncOnMotionStateMediator(QJMotionStateMediatorBlock block) {
    if (block)
        block(fMediator.get());
}

bool QJMotionStateMediatorAdapter::syncgetDoSyncOnMotionStateMediator(QJMotionStateMediatorBlock block) {
    // The returned true only tells the caller that the block has finished; it is the same when the
    // block is empty or the mediator is null.
    doAsyncOnMotionStateMediator(std::move(block));
    return true;
}

void QJMotionStateMediatorAdapter::didExitGeoFence() {
    PVLOG_DEFAULT(workoutLog(), "#gfc didExitGeoFence() received in adapter");
    // The fence calls its delegate, this adapter, and the decision is left to the mediator. After
    // shutdown the delegate is null, so no further call arrives here.
    if (fMediator)
        fMediator->didExitGeoFence();
}

void QJMotionStateMediatorAdapter::didTimeoutGeoFence() {
    PVLOG_DEFAULT(workoutLog(), "#gfc didTimeout() received in adapter");
    if (fMediator)
        fMediator->didTimeoutGeoFence();
}

// ---- device motion and Wi-Fi scans for the predictor ----

void QJMotionStateMediator::startStopDeviceMotionBasedOnWorkout(bool on) {
    QJDeviceMotion* notifier = QJDeviceMotion::instance();
    if (!notifier || !fClients)
        return;
    // The dispatcher's presence is the running state, so a second "on" or "off" changes nothing.
    if (on && !fClients->deviceMotion) {
        PVLOG_DEFAULT(workoutLog(), "Enabled device motion.");
        auto dispatcher = std::make_unique<SiloDispatcher<QJDeviceMotion::Sample>>(
            universe()->silo(),
            [](const QJDeviceMotion::Sample* sample, void* context) {
                static_cast<QJMotionStateMediator*>(context)->onDeviceMotionData(*sample);
            },
            this);
        dispatcher->setProperties(QJDeviceMotionProperties::initWithMode(3));
        // Ownership moves to fClients before the raw pointer is registered, and the stop branch
        // removes that pointer before freeing it. The notifier thus holds no pointer to a freed
        // dispatcher.
        fClients->deviceMotion = std::move(dispatcher);
        notifier->addDeviceMotionDispatcher(fClients->deviceMotion.get(), 0.01);
    } else if (!on && fClients->deviceMotion) {
        PVLOG_DEFAULT(workoutLog(), "Disabled device motion.");
        notifier->removeDeviceMotionDispatcher(fClients->deviceMotion.get());
        fClients->deviceMotion.reset();
    }
}

void QJMotionStateMediator::onDeviceMotionData(const QJDeviceMotion::Sample& sample) {
    universe()->silo()->assertInside();
    QJWorkoutPredictorDMInput input;
    input.attitude.w = float(sample.quaternion[0]); // the sample's order is w, x, y, z
    input.attitude.x = float(sample.quaternion[1]);
    input.attitude.y = float(sample.quaternion[2]);
    input.attitude.z = float(sample.quaternion[3]);
    // Narrowing the four parts to float can leave the length slightly off 1; normalizing restores
    // it after the conversion.
    input.attitude.normalize();
    for (int i = 0; i < 3; ++i) {
        input.userAcceleration[i] = sample.userAcceleration[i];
        input.rotationRate[i] = sample.rotationRate[i];
    }
    // The sample is stamped on the machine clock (the sensors' event time); workout detection runs on the
    // motion states' absolute time, where the second tier's results are looked up and aged out.
    input.timestamp = sample.timestamp + (PVAbsoluteTimeGetCurrent() - QJCommonGetMachAbsoluteTimeSeconds());
    fPredictor->feedDeviceMotion(input);
}

bool QJMotionStateMediator::isDeviceMotionRunningForTesting() const {
    return fClients && fClients->deviceMotion;
}

void QJMotionStateMediator::startStopWifiScans(bool on) {
    if (!fClients)
        return;
    // As with device motion, the client's presence is the running state. If the service is not
    // enabled nothing is created, and a later request starts from the beginning.
    if (on && !fClients->wifi) {
        auto vendor = universe()->vendor();
        if (!vendor || !vendor->isServiceEnabled("QJWifiService")) {
            PVLOG_DEFAULT(workoutLog(), "Wifi scans asked for, but the Wi-Fi service is not available.");
            return;
        }
        PVLOG_DEFAULT(workoutLog(), "Starting Wifi Scans.");
        fClients->wifi = QJWifiService_Type::Client::create(
            [](int, const QJWifiService_Type::Notification& n, const QJWifiService_Type::NotificationData&,
               void* context) {
                static_cast<QJMotionStateMediator*>(context)->onWifiNotification(int32_t(n));
            },
            this, universe());
        fClients->wifi->registerForNotification(QJWifiService_Type::kNotificationScan);
        fWifiScanTimer = universe()->silo()->newTimer();
        std::weak_ptr<int> alive = fAlive;
        fWifiScanTimer->setHandler([this, alive] {
            if (alive.lock())
                triggerWifiScan();
        });
        // The first scan is asked for at once and the timer repeats it, giving scans at 0, 8, 16
        // seconds and so on. This has to follow the creation of the client, as triggerWifiScan
        // returns without one.
        triggerWifiScan();
        fWifiScanTimer->setNextFireAfterDelay(kWifiScanInterval, kWifiScanInterval);
    } else if (!on && fClients->wifi) {
        PVLOG_DEFAULT(workoutLog(), "Stopping Wifi Scans.");
        fClients->wifi.reset();
        if (fWifiScanTimer)
            fWifiScanTimer->invalidate();
        fWifiScanTimer.reset();
        // The cached proxy is dropped with the scans, so the next start looks the service up
        // again.
        fWifiService.reset();
    }
}

void QJMotionStateMediator::triggerWifiScan() {
    if (!fClients || !fClients->wifi)
        return; // no scan once the client is gone
    PVLOG_DEFAULT(workoutLog(), "Triggering Wifi Scan.");
    if (auto wifi = wifiService())
        wifi->startScanWithTypeLowPriorityPassive(QJWifiService_Type::kScanTypeStage1, false, false);
}

// The notification says only that a scan is there; the results are fetched in a second step. The
// reply can come after the mediator is gone, hence the fAlive test, and the result is fed with its
// own time rather than the time of arrival.
void QJMotionStateMediator::onWifiNotification(int32_t notification) {
    if (notification != QJWifiService_Type::kNotificationScan)
        return;
    auto wifi = wifiService();
    if (!wifi)
        return;
    std::weak_ptr<int> alive = fAlive;
    wifi->fetchScanResultWithReply(
        QJReply<void(QJWifiService_Type::ScanResult)>([this, alive](QJWifiService_Type::ScanResult result) {
            if (alive.lock())
                fPredictor->feedWifiScanResult(result, result.time);
        }));
}

std::shared_ptr<QJWifiServiceProtocol> QJMotionStateMediator::wifiService() {
    // A proxy once found is reused until scanning stops. A failed lookup is not remembered, so the
    // next scan or notification tries again, and callers must accept null.
    if (fWifiService)
        return fWifiService;
    auto vendor = universe()->vendor();
    // On the mediator's behalf, so that the scan results' replies find their way back to this silo.
    auto half = vendor ? vendor->proxyForService("QJWifiService", Type::kServiceName) : nullptr;
    if (half)
        fWifiService = std::static_pointer_cast<QJIntersiloProxy>(half)->as<QJWifiServiceProtocol>();
    return fWifiService;
}

bool QJMotionStateMediator::areWifiScansRunningForTesting() const {
    return fClients && fClients->wifi;
}
