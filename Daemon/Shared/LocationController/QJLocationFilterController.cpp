/*
 * Feeds fixes, motion activity, device state and app state to a Kalman filter, an integrity
 * monitor, a vehicle speed filter and two map matching engines. The constructor reads settings,
 * builds the engines the device supports and subscribes to the notifiers, whose callbacks reach
 * their handlers through static trampolines. Fixes take two separate ways: filterLocation keeps
 * one estimate for getFilteredLocation, while matchLocation may rewrite the fix in place. The
 * accessory speed and the last fix given to matching are shared state that changes how motion
 * activity is read. A run-time change to fNetworkUsage must be followed by applyNetworkPermission,
 * or the engines keep the old permission.
 */
#include "Daemon/Shared/LocationController/QJLocationFilterController.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <algorithm>
#include <cmath>

namespace {

// Made on the first call and kept from then on; the language guarantees that the static is
// initialised once, even if several threads arrive together.
PVLogRef positionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// Same subsystem as positionLog but its own category; only updateAirborneActivity writes to it.
PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// __VA_OPT__ puts in the comma only when there are arguments, so a call with a bare format string
// still compiles.
#define FC_DEBUG(format, ...)                                                                                \
    QJ_COMMON_LOG(positionLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define FC_WARNING(format, ...)                                                                              \
    QJ_COMMON_LOG(positionLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define FC_FAULT(format, ...)                                                                                \
    QJ_COMMON_LOG(positionLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)

// How recent an accessory speed must be to override the motion activity, and how recent the last
// fix given to matching must be to confirm a stop. It is compared with differences of
// PVAbsoluteTimeGetCurrent.
constexpr double kVehicleSpeedWindow = 1.5;
// Stricter than kVehicleSpeedWindow: a zero speed of age 0.4 can confirm a stopped vehicle, while
// one of age 0.6 still marks a vehicle but no longer proves the stop.
constexpr double kStoppedVehicleWindow = 0.5;
// Exclusive upper bound: an accessory speed at or above it does not refresh the stamp that
// onMotionNotification tests.
constexpr double kMaximumAccessorySpeed = 16.6666;
// For this long after a sleep notification, known activities are withheld from the Kalman filter,
// the integrity monitor and the road matching engine, unless a wake comes first.
constexpr double kSleepBlackout = 10;
// A wake within this time of the previous one counts as a repeat, not as a wake whose sleep was
// missed.
constexpr double kWakeRepeat = 2;

// The setting is read as an integer and any non-zero value means true. The integer starts as the
// fallback, which therefore stands when getExact leaves it untouched.
bool settingFlag(const char* key, bool fallback) {
    int value = fallback ? 1 : 0;
    QJDaemonSettings::instance()->getExact(key, value);
    return value != 0;
}

// A client or proxy is made only for a service the vendor has: a daemon of another device class lacks
// some of them (the telephony service without a cellular radio), and asking for them by name is a fault
// line each time.
bool serviceIsThere(const std::shared_ptr<QJIntersiloUniverse>& universe, const char* name) {
    // The isolation test comes first, so an isolated universe is not asked for its vendor at all.
    return !universe->isIsolated() && universe->vendor()->isServiceEnabled(name);
}

// The result may be null, so each use has to check it. The context comes back to the callback as a
// bare pointer and must stay valid for as long as the client can call.
template <class Client, class Callback>
std::unique_ptr<Client> clientIfThere(const std::shared_ptr<QJIntersiloUniverse>& universe, const char* name,
                                      Callback callback, void* context) {
    return serviceIsThere(universe, name) ? Client::create(callback, context, universe) : nullptr;
}

// The types the location controller hands on; anything else would end the process in the filter.
bool isSupportedType(int32_t type) {
    // The range includes both ends, and 5 is excluded by itself.
    return type >= kQJLocationTypeGPS && type <= kQJLocationTypeWifi2 && type != 5;
}

} // namespace

// Gathers the answers that depend on the hardware in one value, so the constructor can also be
// driven by an Environment filled in by hand.
QJLocationFilterController::Environment QJLocationFilterController::Environment::platform() {
    Environment e;
    // Hardware with a GNSS receiver variant matches fixes to roads; outdoor matching follows the platform
    // description.
    e.platformSupportsMapMatching = QJPlatformInfo::getGnssReceiverVariant();
    e.makeGeometry = [](const std::string& name) { return QJMapGeometry::create(name); };
    e.platformSupportsOutdoorMatching = QJPlatformInfo::supportsOutdoorMatching();
    QJPlatformInfo::MotionCapabilities caps = QJPlatformInfo::motionCaps();
    // Either coprocessor is enough to choose the full motion context.
    e.hasMotionCoprocessor = caps.juniperCoprocessor() || caps.spuCoprocessor();
    return e;
}

QJLocationFilterController::QJLocationFilterController(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLocationFilterController(std::move(universe), Environment::platform()) {}

// The order of the steps matters: the engines must exist before verbosity, foreground state and
// network permission are pushed to them. Both parameters are moved from in the initialiser list,
// so the body works with the members.
QJLocationFilterController::QJLocationFilterController(std::shared_ptr<QJIntersiloUniverse> universe,
                                                       Environment environment)
    : fUniverse(std::move(universe)), fEnvironment(std::move(environment)) {
    auto settings = QJDaemonSettings::instance();

    // The motion state: the full context with a motion coprocessor (or when asked), else as a spectator.
    fMotionStateClient =
        clientIfThere<QJMotionState_Type::Client>(fUniverse, "QJMotionState", &motionTrampoline, this);
    // The setting can ask for the full context without a coprocessor, but it cannot turn the full
    // context off where there is one.
    if (fEnvironment.hasMotionCoprocessor || settingFlag("EnableAlwaysOnActivityContext", false)) {
        if (fMotionStateClient)
            fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationContext);
        // The wanted subscription is noted even when the client is null, so an entry in
        // fSubscriptions does not prove that a registration took place. The same goes for the
        // entries added below.
        fSubscriptions.push_back("QJMotionState,1");
        FC_DEBUG("registered for kNotificationContext");
    } else {
        if (fMotionStateClient)
            fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationContextSpectator);
        fSubscriptions.push_back("QJMotionState,2");
        FC_DEBUG("registered for kNotificationContextSpectator");
    }

    fDaemonStatusClient = clientIfThere<QJDaemonStatus_Type::Client>(fUniverse, "QJDaemonStatus",
                                                                     &daemonStatusTrampoline, this);
    for (QJDaemonStatus_Type::Notification n :
         {QJDaemonStatus_Type::kNotificationSleep, QJDaemonStatus_Type::kNotificationWake,
          QJDaemonStatus_Type::kNotificationThermalLevel, QJDaemonStatus_Type::kNotificationBatterySaver}) {
        if (fDaemonStatusClient)
            fDaemonStatusClient->registerForNotification(n);
        fSubscriptions.push_back("QJDaemonStatus," + std::to_string(n));
    }

    // Stays true even if no geometry can be made below, so this flag alone does not mean that
    // fMapMatchingEngine exists; code that uses the engine must test the pointer.
    fPlatformSupportsMapMatching = fEnvironment.platformSupportsMapMatching;
    if (fPlatformSupportsMapMatching) {
        // The geometry name that applies when the setting supplies no other.
        std::string geometry = "geomapfeatureaccess";
        settings->getExact("MapMatchingGeometryType", geometry);
        FC_DEBUG("QJMM,MapMatchingGeometryType,%{public}s", geometry.c_str());
        // An Environment without a factory function falls back to the real one, since calling an
        // empty std::function would throw.
        QJMapGeometryPtr made =
            fEnvironment.makeGeometry ? fEnvironment.makeGeometry(geometry) : QJMapGeometry::create(geometry);
        if (!made) {
            // A setting must not end the process: without a geometry there is nothing to match against.
            FC_WARNING(
                "#Warning QJMM, MapMatchingGeometryType names no geometry,%{public}s, map matching stays off",
                geometry.c_str());
        } else {
            fMapMatchingEngine = std::make_unique<QJMapMatchingEngine>(fUniverse, std::move(made));
            // The route hint callback captures this bare pointer, which does not keep the engine
            // alive. It therefore tests fAlive before using the engine, and the destructor drops
            // fAlive before the engine.
            QJMapMatchingEngine* engine = fMapMatchingEngine.get();
            QJMapRouteHintController::instance().registerCallback(
                fUniverse->silo(),
                [engine, alive = std::weak_ptr<int>(fAlive)](const std::vector<int64_t>& hint) {
                    if (alive.lock())
                        engine->setRouteHint(hint);
                });
        }
    }
    FC_DEBUG("QJMM, PlatformSupportsMapMatching, %{public}d", int(fPlatformSupportsMapMatching));

    // Built independently of the road matching engine, yet matchLocation gets to the outdoor
    // engine only when the road matching engine exists too.
    fPlatformSupportsOutdoorMatching = fEnvironment.platformSupportsOutdoorMatching;
    if (fPlatformSupportsOutdoorMatching)
        fOutdoorMatchingEngine = std::make_unique<QJOutdoorMatchingEngine>(fUniverse);
    FC_DEBUG("OBM,fPlatformSupportsOutdoorMatching,%{public}d", int(fPlatformSupportsOutdoorMatching));

    fEnableNMEAMapMatching = settingFlag("EnableNMEAMapMatching", false);
    FC_DEBUG("QJMM, EnableNMEAMapMatching, %{public}d", int(fEnableNMEAMapMatching));
    fEnableVerboseMapMatching = settingFlag("EnableVerboseMapMatching", true);
    FC_DEBUG("QJMM, EnableVerboseMapMatching, %{public}d", int(fEnableVerboseMapMatching));
    if (fMapMatchingEngine)
        fMapMatchingEngine->setVerbose(fEnableVerboseMapMatching);
    if (fOutdoorMatchingEngine) {
        // Unlike the road matching engine, this one is told its verbosity only when the setting is
        // present. Otherwise it keeps its own default and the log line below shows 0.
        int verbose = 0;
        if (settings->getExact("ObmVerboseLogging", verbose))
            fOutdoorMatchingEngine->setVerbose(verbose != 0);
        FC_DEBUG("PLOS, ObmVerboseLogging, %{public}d", int(verbose != 0));
    }

    settings->getExact("IgnoreSignalEnvironment", fIgnoreSignalEnvironment);
    // When the environment is ignored no client is made, and the handler returns at once as well,
    // so fNetworkUsage never receives a signal environment.
    if (!fIgnoreSignalEnvironment) {
        fSignalEnvironmentClient = clientIfThere<QJSignalEnvironmentProvider_Type::Client>(
            fUniverse, "QJSignalEnvironmentProvider", &signalEnvironmentTrampoline, this);
        if (fSignalEnvironmentClient)
            fSignalEnvironmentClient->registerForNotification(
                QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
        fSubscriptions.push_back("QJSignalEnvironmentProvider,0");
    }

    // Both thresholds are read before the first applyNetworkPermission, which comes with the
    // foreground state at the end of this constructor.
    settings->getExact("MapMatchingNetworkUsageThermalLevelHighThreshold", fNetworkUsage.highThreshold);
    FC_DEBUG("QJMM, MapMatchingNetworkUsageThermalLevelHighThreshold, %{public}d",
             fNetworkUsage.highThreshold);
    settings->getExact("MapMatchingNetworkUsageThermalLevelLowThreshold", fNetworkUsage.lowThreshold);
    FC_DEBUG("QJMM, MapMatchingNetworkUsageThermalLevelLowThreshold, %{public}d", fNetworkUsage.lowThreshold);

    fTelephonyClient = clientIfThere<QJTelephonyService_Type::Client>(fUniverse, "QJTelephonyService",
                                                                      &telephonyTrampoline, this);
    // These notifications are known by name: notificationFromName gives the value to register, and
    // the handler goes back to the name with notificationName.
    for (const char* name :
         {QJTelephonyService_Type::kRegistrationStatusChanged, QJTelephonyService_Type::kCallStatusChange}) {
        if (fTelephonyClient)
            fTelephonyClient->registerForNotification(QJTelephonyService_Type::notificationFromName(name));
        fSubscriptions.push_back(std::string("QJTelephonyService,") + name);
    }
    // The client brings the notifications and this proxy answers the questions they raise. Without
    // the proxy the telephony handler does nothing.
    if (serviceIsThere(fUniverse, "QJTelephonyService"))
        fTelephonyService =
            fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");

    // Takes the app state as it stands before subscribing to the monitor, so an app that is
    // already in the foreground counts without waiting for a notification.
    if (fPlatformSupportsMapMatching) {
        bool anyForeground = false;
        bool mapsForeground = false;
        for (const std::string& key : nonSystemLocationClientKeys()) {
            const int32_t state = PVAppState::applicationStateForBundleIdentifier(key);
            if (state == PVAppState::kShellStateForegroundRunning ||
                state == PVAppState::kShellStateForegroundRunningObscured) {
                // Obscured apps count as foreground too. Example: if some other location app is
                // running in front and Maps is not, the result is true and false, so network use
                // is forced but full snapping stays off.
                anyForeground = true;
                if (key == kMapsBundleIdentifier)
                    mapsForeground = true;
            }
        }
        setLocationApplicationIsForeground(anyForeground, mapsForeground);
        fAppMonitorClient =
            clientIfThere<QJAppMonitor_Type::Client>(fUniverse, "QJAppMonitor", &appTrampoline, this);
        for (QJAppMonitor_Type::Notification n :
             {QJAppMonitor_Type::kNotificationForegroundRunning,
              QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime,
              QJAppMonitor_Type::kNotificationBackgroundRunning,
              QJAppMonitor_Type::kNotificationTerminated}) {
            if (fAppMonitorClient)
                fAppMonitorClient->registerForNotification(n);
            fSubscriptions.push_back("QJAppMonitor," + std::to_string(n));
        }
    }
}

// fAlive goes first, so that the route hint callback stops using the engine. The notifier clients
// follow, because their callbacks hold this object as context and reach the engines; the engines
// themselves go last.
QJLocationFilterController::~QJLocationFilterController() {
    fAlive.reset();
    fAppMonitorClient.reset();
    fTelephonyClient.reset();
    fTelephonyService.reset();
    fSignalEnvironmentClient.reset();
    fDaemonStatusClient.reset();
    fMotionStateClient.reset();
    fOutdoorMatchingEngine.reset();
    fMapMatchingEngine.reset();
}

// ---- filtering ----

void QJLocationFilterController::resetFilter() {
    // Only the estimate and the Kalman filter start afresh. fLastFilteredTime, the integrity
    // monitor and the vehicle speed filter keep their state.
    fFilteredLocation = QJDaemonLocation();
    fKalmanFilter.reset();
}

bool QJLocationFilterController::filterLocation(const QJDaemonLocation& in) {
    // Cleared before the type check, so a fix of an unsupported type cannot leave the previous
    // estimate behind to be read as the current one.
    fFilteredLocation = QJDaemonLocation();
    if (!isSupportedType(in.type)) {
        // The location controller hands on supported types only; the filter treats any other as fatal.
        FC_WARNING("#Warning unsupported location type,%{public}d, not filtered", in.type);
        return false;
    }
    if (!fKalmanFilter.update(in, fFilteredLocation))
        return false;
    // The filter's own time is its last prediction; the estimate is for the input's time.
    fFilteredLocation.timestamp = in.timestamp;
    // Moves on only with a fix the filter accepted. The wake handler uses it as the time for its
    // unknown motion.
    fLastFilteredTime = in.timestamp;
    return true;
}

bool QJLocationFilterController::getFilteredLocation(QJDaemonLocation& out) const {
    // out is overwritten even when the answer is false, so a caller must not count on its old
    // value surviving.
    out = fFilteredLocation;
    return fFilteredLocation.horizontalAccuracy >= 0;
}

// ---- notifier callbacks ----

void QJLocationFilterController::motionTrampoline(int client,
                                                  const QJMotionState_Type::Notification& notification,
                                                  const QJMotionActivity& data, void* context) {
    // context is the this pointer that the constructor gave to clientIfThere. The entry object is
    // destroyed only when the trampoline returns, so it spans the whole handler call; the other
    // trampolines follow the same pattern.
    auto* self = static_cast<QJLocationFilterController*>(context);
    const QJNotificationEntry entry("QJLocationFilterController::onMotionNotification", *self->fUniverse->silo(), self);
    self->onMotionNotification(client, notification, data);
}

void QJLocationFilterController::daemonStatusTrampoline(int client,
                                                        const QJDaemonStatus_Type::Notification& notification,
                                                        const QJDaemonStatus_Type::NotificationData& data,
                                                        void* context) {
    auto* self = static_cast<QJLocationFilterController*>(context);
    const QJNotificationEntry entry("QJLocationFilterController::onDaemonStatusNotification", *self->fUniverse->silo(), self);
    self->onDaemonStatusNotification(client, notification, data);
}

void QJLocationFilterController::signalEnvironmentTrampoline(
    int client, const QJSignalEnvironmentProvider_Type::Notification& notification,
    const QJSignalEnvironmentProvider_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJLocationFilterController*>(context);
    const QJNotificationEntry entry("QJLocationFilterController::onSignalEnvironmentNotification", *self->fUniverse->silo(), self);
    self->onSignalEnvironmentNotification(client, notification, data);
}

void QJLocationFilterController::telephonyTrampoline(
    int client, const QJTelephonyService_Type::Notification& notification,
    const QJTelephonyService_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJLocationFilterController*>(context);
    const QJNotificationEntry entry("QJLocationFilterController::onTelephonyNotification", *self->fUniverse->silo(), self);
    self->onTelephonyNotification(client, notification, data);
}

void QJLocationFilterController::appTrampoline(int client,
                                               const QJAppMonitor_Type::Notification& notification,
                                               const QJAppMonitor_Type::NotificationData& data,
                                               void* context) {
    auto* self = static_cast<QJLocationFilterController*>(context);
    const QJNotificationEntry entry("QJLocationFilterController::onAppNotification", *self->fUniverse->silo(), self);
    self->onAppNotification(client, notification, data);
}

// ---- motion ----

void QJLocationFilterController::onMotionNotification(int, QJMotionState_Type::Notification notification,
                                                      const QJMotionActivity& data) {
    if (notification == QJMotionState_Type::kNotificationMovementCoarse) {
        FC_WARNING("#Warning unexpected kNotificationMovementCoarse");
        return;
    }
    if (notification != QJMotionState_Type::kNotificationContext &&
        notification != QJMotionState_Type::kNotificationContextSpectator) {
        FC_WARNING("#Warning Unknown notification %{public}d", notification);
        return;
    }
    // One reading of the clock serves both to judge the age of the accessory data and to stamp the
    // updates sent on, so all receivers see the same time.
    const double now = PVAbsoluteTimeGetCurrent();
    // A copy, because type and confidence may be replaced below while the remaining fields, such
    // as the mounted state, go on unchanged.
    QJMotionActivity activity = data;

    // An accessory reported a vehicle speed just now: whatever the motion state says, we are in a vehicle.
    if (std::fabs(now - fAccessoryVehicleSpeedTime) < kVehicleSpeedWindow) {
        // This is the fix as it was handed to matchLocation, before an engine could rewrite it.
        const QJDaemonLocation& matched = fLastMatchedLocation;
        // A stop needs two witnesses: a fresh accessory speed of exactly 0 and a recent fix whose
        // speed is lost in its own error. With speedAccuracy 0.4 a fix speed of 0.6 passes, since
        // 0.6 < 0.8, while 0.9 does not; a negative speed fails as well.
        bool stoppedVehicle = fAccessoryVehicleSpeed == 0 &&
                              std::fabs(now - fAccessoryVehicleSpeedTime) < kStoppedVehicleWindow &&
                              std::fabs(now - matched.timestamp) < kVehicleSpeedWindow &&
                              matched.speed >= 0 && matched.speed < 2 * matched.speedAccuracy;
        switch (activity.type) {
        // These two are left as they are, even with a fresh accessory speed.
        case QJMotionActivity::kTypeUnknown:
        case QJMotionActivity::kTypeCycling:
            break;
        case QJMotionActivity::kTypeFrozen:
            // The type becomes an in-vehicle one even if the stop is not confirmed; in that case
            // the confidence reported by the motion state is kept.
            activity.type = QJMotionActivity::kTypeInVehicleFrozen;
            if (stoppedVehicle)
                activity.confidence = QJMotionActivity::kConfidenceHigh;
            break;
        case QJMotionActivity::kTypeStatic:
            activity.type = QJMotionActivity::kTypeInVehicleStatic;
            if (stoppedVehicle)
                activity.confidence = QJMotionActivity::kConfidenceHigh;
            break;
        case QJMotionActivity::kTypeInVehicleFrozen:
        case QJMotionActivity::kTypeInVehicleStatic:
            if (stoppedVehicle)
                activity.confidence = QJMotionActivity::kConfidenceHigh;
            break;
        case QJMotionActivity::kTypeDriving:
        case QJMotionActivity::kTypeVehicularInHand:
        case QJMotionActivity::kTypeDrivingOther:
            // No stop test is needed here: a recent accessory speed alone is enough to raise the
            // confidence of a driving activity.
            activity.confidence = QJMotionActivity::kConfidenceHigh;
            break;
        case QJMotionActivity::kTypeMoving:
        case QJMotionActivity::kTypeWalking:
        case QJMotionActivity::kTypeSemiStationary:
        case QJMotionActivity::kTypeRunning:
        case QJMotionActivity::kTypeMovingCoarse:
        case QJMotionActivity::kTypeWalkingSlow:
            // Movement on foot or of an unclear kind is read as driving. For example, walking
            // reported 1.0 after an accepted accessory speed goes on as driving with high
            // confidence, since 1.0 < 1.5.
            activity.type = QJMotionActivity::kTypeDriving;
            activity.confidence = QJMotionActivity::kConfidenceHigh;
            break;
        // An activity type without a case above is logged and passed on unchanged, so a new type
        // needs its own case.
        default:
            FC_FAULT("Unhandled case");
            break;
        }
    }

    // With sleep at 100, walking at 104 is withheld because 4 < 10, while walking at 110 passes
    // because 10 is not below 10. Unknown always passes, and so does a time earlier than the sleep
    // stamp. A wake clears fIsSleeping and ends the blackout early.
    if (fIsSleeping && activity.type != QJMotionActivity::kTypeUnknown && now - fSleepTime >= 0 &&
        now - fSleepTime < kSleepBlackout) {
        FC_DEBUG("Going to sleep. Not providing motion state, %{public}d, to the location KF", activity.type);
    } else {
        // The adjusted activity is sent on, not the reported one, so filter, monitor and matching
        // agree on whether the device is in a vehicle.
        fIntegrityMonitor.updateActivity(now, activity.type, activity.confidence);
        fKalmanFilter.updateMotion(now, activity.type, activity.confidence);
        if (fPlatformSupportsMapMatching && fMapMatchingEngine) {
            fMapMatchingEngine->updateMotion(now, activity);
            FC_DEBUG("QJMM, MotionState,type,%{public}d,confidence,%{public}d,mountedState,%{public}d,"
                     "mountedConfidence,%{public}d",
                     activity.type, activity.confidence, activity.mountedState, activity.mountedConfidence);
        }
    }
    // Outside the sleep test on purpose of the structure: the outdoor engine receives each
    // activity that gets this far, also during the blackout.
    if (fOutdoorMatchingEngine) {
        FC_DEBUG("OBM, MotionState,type,%{public}d,confidence,%{public}d,mountedState,%{public}d,"
                 "mountedConfidence,%{public}d",
                 activity.type, activity.confidence, activity.mountedState, activity.mountedConfidence);
        fOutdoorMatchingEngine->updateMotion(now, activity);
    }
}

// ---- device state ----

void QJLocationFilterController::onDaemonStatusNotification(
    int, QJDaemonStatus_Type::Notification notification, const QJDaemonStatus_Type::NotificationData& data) {
    const double now = PVAbsoluteTimeGetCurrent();
    switch (notification) {
    case QJDaemonStatus_Type::kNotificationSleep:
        FC_DEBUG("device entering sleep - no longer has active cell");
        // The stamp starts the blackout that onMotionNotification checks, and it is also the time
        // of the updates sent here.
        fSleepTime = now;
        fKalmanFilter.activeCellUpdate(fSleepTime);
        fIsSleeping = true;
        // The filter and the monitor are set to unknown motion here, and the blackout then keeps
        // late activities from replacing it at once.
        fKalmanFilter.updateMotion(fSleepTime, QJMotionActivity::kTypeUnknown, 2);
        fIntegrityMonitor.updateActivity(fSleepTime, QJMotionActivity::kTypeUnknown, 2);
        break;
    case QJDaemonStatus_Type::kNotificationWake:
        FC_DEBUG("device wake - checking for corresponding sleep");
        // Looks for a wake whose sleep was never seen. With the last wake at 50, another at 51 is
        // taken as a repeat because 1 is not above 2, while one at 53 without a sleep between them
        // sends the unknown motion.
        if (!fIsSleeping && now - fLastWakeTime > kWakeRepeat) {
            FC_WARNING(
                "#Warning wake detected with no prior sleep known, sending unknown motion to location KF at "
                "time, %{public}.3lf",
                fLastFilteredTime);
            // Stamped with the time of the last accepted fix instead of now, so the motion is
            // unknown from the end of the last filtered data onwards.
            fKalmanFilter.updateMotion(fLastFilteredTime, QJMotionActivity::kTypeUnknown, 2);
        }
        // Updated on each wake, also on a repeat, so a run of closely spaced wakes keeps extending
        // the window.
        fLastWakeTime = now;
        fIsSleeping = false;
        break;
    case QJDaemonStatus_Type::kNotificationThermalLevel:
        // Network permission concerns the engines alone, so without either of them there is
        // nothing to update.
        if (fMapMatchingEngine || fOutdoorMatchingEngine) {
            fNetworkUsage.updateWithThermalLevel(data.value);
            applyNetworkPermission();
        }
        break;
    case QJDaemonStatus_Type::kNotificationBatterySaver:
        if (fMapMatchingEngine || fOutdoorMatchingEngine) {
            fNetworkUsage.setBatterySaverMode(data.flag);
            applyNetworkPermission();
        }
        break;
    default:
        break;
    }
}

void QJLocationFilterController::onTelephonyNotification(int,
                                                         QJTelephonyService_Type::Notification notification,
                                                         const QJTelephonyService_Type::NotificationData&) {
    // The comparisons below are by content, because name is a std::string.
    const std::string name = QJTelephonyService_Type::notificationName(notification);
    if (!fTelephonyService)
        return;
    if (name == QJTelephonyService_Type::kRegistrationStatusChanged) {
        // Only a loss of registration matters; if the device is registered when asked, the change
        // is ignored.
        if (fTelephonyService->syncgetIsRegisteredOnCell())
            return;
        FC_DEBUG("device lost registration - no longer has active cell");
    } else if (name == QJTelephonyService_Type::kCallStatusChange) {
        const QJTelephonyBoolResult call = fTelephonyService->syncgetActiveCall();
        // A failed query is treated like no call, so the filter is told nothing on doubtful
        // evidence.
        if (!call.ok || !call.value)
            return;
        FC_DEBUG("device on active call - no longer has active cell");
    } else {
        return;
    }
    // Reached in two cases: registration lost, or a call in progress. The sleep handler makes the
    // same update with its own time.
    fKalmanFilter.activeCellUpdate(PVAbsoluteTimeGetCurrent());
}

void QJLocationFilterController::onSignalEnvironmentNotification(
    int, QJSignalEnvironmentProvider_Type::Notification,
    const QJSignalEnvironmentProvider_Type::NotificationData& data) {
    if (fIgnoreSignalEnvironment)
        return;
    FC_DEBUG("priorSignalEnvironment,%{public}d,newSignalEnvironment,%{public}d", fNetworkUsage.signalEnv,
             data.signalEnvironment);
    // The new value must be stored before the permission is applied, because
    // applyNetworkPermission reads the decision from fNetworkUsage.
    fNetworkUsage.setSignalEnvironment(data.signalEnvironment);
    applyNetworkPermission();
}

// Pushes the current decision to whichever engines exist. The engines take the opposite sense, so
// allowed is negated on the way.
void QJLocationFilterController::applyNetworkPermission() {
    bool allowed = fNetworkUsage.allowNetworkUsage;
    if (fPlatformSupportsMapMatching && fMapMatchingEngine)
        fMapMatchingEngine->setDisallowNetworkUsage(!allowed);
    if (fOutdoorMatchingEngine)
        fOutdoorMatchingEngine->setDisallowNetworkUsage(!allowed);
}

// ---- location applications ----

std::vector<std::string> QJLocationFilterController::nonSystemLocationClientKeys() {
    // An empty list stands for several cases alike: the service is not there, the proxy is null,
    // there is no answer, or the answer holds no strings. Entries that are not strings are
    // skipped.
    std::vector<std::string> keys;
    if (!serviceIsThere(fUniverse, "QJClientManager"))
        return keys;
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    const PVArrayRef answer = manager ? manager->syncgetNonSystemLocationClientKeys() : nullptr;
    if (answer)
        for (const PVTypeRef& value : *answer)
            if (auto key = PVCast<PVString>(value))
                keys.push_back(key->str());
    return keys;
}

// Asks the client manager afresh on each call, so a client added or removed since the last
// notification is taken into account.
bool QJLocationFilterController::isNonSystemLocationClient(const std::string& bundleIdentifier) {
    const std::vector<std::string> keys = nonSystemLocationClientKeys();
    return std::find(keys.begin(), keys.end(), bundleIdentifier) != keys.end();
}

void QJLocationFilterController::onAppNotification(int, QJAppMonitor_Type::Notification notification,
                                                   const QJAppMonitor_Type::NotificationData& data) {
    // Matches the constructor, which subscribes to the app monitor only on devices that support
    // map matching.
    if (!fPlatformSupportsMapMatching)
        return;
    const char* bundle = data.bundleId.c_str();
    switch (notification) {
    case QJAppMonitor_Type::kNotificationTerminated:
    case QJAppMonitor_Type::kNotificationBackgroundTaskSuspended:
    case QJAppMonitor_Type::kNotificationBackgroundRunning:
        FC_DEBUG("QJMM,locationApp backgrounded or terminated,%s", bundle);
        setLocationApplicationIsForeground(false, false);
        break;
    case QJAppMonitor_Type::kNotificationForegroundRunning:
    case QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime:
        // Being in the foreground is not enough: the app must also be among the non-system
        // location clients, and this holds for Maps too.
        if (isNonSystemLocationClient(data.bundleId)) {
            FC_DEBUG("QJMM,locationApp in foreground,%s", bundle);
            setLocationApplicationIsForeground(true, data.bundleId == kMapsBundleIdentifier);
        } else {
            FC_DEBUG("QJMM,locationApp is not foreground,%s", bundle);
            setLocationApplicationIsForeground(false, false);
        }
        break;
    default:
        break;
    }
}

void QJLocationFilterController::setLocationApplicationIsForeground(bool isForeground, bool isMaps) {
    // Full snapping needs Maps itself in front, while forced network use below needs just a
    // location app in front.
    bool fullSnap = isForeground && isMaps;
    if (fMapMatchingEngine) {
        fMapMatchingEngine->setFullSnapEnabled(fullSnap);
        fMapMatchingEngine->setForceNetworkUsage(isForeground);
    }
    if (fOutdoorMatchingEngine)
        fOutdoorMatchingEngine->setForceNetworkUsage(isForeground);
    // Comes before applyNetworkPermission, so the permission pushed to the engines already
    // reflects the new foreground state.
    fNetworkUsage.setMapsForeground(isForeground);
    applyNetworkPermission();
    FC_DEBUG(
        "QJMM,Change in locationApp foreground status,isForeGround,%d,isVeltrixMaps,%d,enableFullSnap,%d,"
        "networkusage,%d",
        int(isForeground), int(isMaps), int(fullSnap), int(fNetworkUsage.allowNetworkUsage));
}

// ---- map matching ----

bool QJLocationFilterController::matchLocation(QJDaemonLocation& location,
                                               QJDaemonLocationPrivate& privatePart) {
    // NMEA fixes are matched only when the EnableNMEAMapMatching setting turned them on; a type
    // not named here is never matched.
    bool matchable = location.type == kQJLocationTypeGPS || location.type == kQJLocationTypeAccessory ||
                     location.type == kQJLocationTypeGPSCoarse ||
                     (location.type == kQJLocationTypeNMEA && fEnableNMEAMapMatching);
    // An early return leaves the fix, its private part and fLastMatchedLocation untouched.
    if (!matchable || !fPlatformSupportsMapMatching || !fMapMatchingEngine || fIsAirborne)
        return false;
    // Saved before matching, since match may rewrite location in place. The stopped-vehicle test
    // in onMotionNotification relies on the speed and time kept here.
    fLastMatchedLocation = location;
    bool matched = fMapMatchingEngine->match(location, privatePart);
    if (fOutdoorMatchingEngine) {
        // The outdoor engine works on what the road matching engine left behind, so swapping the
        // two would change its input.
        fOutdoorMatchingEngine->updateLocation(location, privatePart);
        // The call stands to the left of the || so that it runs even when the road match already
        // succeeded; the other way round, short-circuiting would skip it. The result is true if
        // either engine matched.
        matched = fOutdoorMatchingEngine->match(location, privatePart) || matched;
    }
    return matched;
}

// Only the road matching engine propagates coordinates; without it data stays as it is and the
// answer is false.
bool QJLocationFilterController::matchPropagatedCoordinates(QJLocationProvider_Type::NotificationData& data) {
    return fMapMatchingEngine ? fMapMatchingEngine->propagateCoordinates(data.location) : false;
}

void QJLocationFilterController::startMapMatching() {
    if (fMapMatchingEngine)
        fMapMatchingEngine->enable();
    if (fOutdoorMatchingEngine)
        fOutdoorMatchingEngine->enable();
}

void QJLocationFilterController::stopMapMatching() {
    if (fMapMatchingEngine)
        fMapMatchingEngine->disable();
    if (fOutdoorMatchingEngine)
        fOutdoorMatchingEngine->disable();
}

void QJLocationFilterController::resetMapMatching() {
    if (fPlatformSupportsMapMatching && fMapMatchingEngine)
        fMapMatchingEngine->reset();
    // Once cleared, the old fix can no longer help to confirm a stopped vehicle; that takes a new
    // fix through matchLocation.
    fLastMatchedLocation = QJDaemonLocation();
    if (fOutdoorMatchingEngine)
        fOutdoorMatchingEngine->reset();
}

void QJLocationFilterController::setGpsSignalQuality(int32_t quality) {
    // Read once, so both engines get the same time for the same quality value.
    double now = PVAbsoluteTimeGetCurrent();
    if (fMapMatchingEngine)
        fMapMatchingEngine->updateGpsSignalQuality(quality, now);
    if (fOutdoorMatchingEngine)
        fOutdoorMatchingEngine->updateGpsSignalQuality(quality, now);
}

// Only the road matching engine is told; without it the call has no effect.
void QJLocationFilterController::setGpsAssistantHasClients(int32_t notification, bool hasClients) {
    if (fMapMatchingEngine)
        fMapMatchingEngine->setGpsAssistantHasClients(notification, hasClients);
}

void QJLocationFilterController::fillMapMatchingMetric(QJDaemonStats_Type::LocationMapMatching& record) {
    // With an engine the record is filled by getMetrics alone, and the zeros below are not
    // written.
    if (fMapMatchingEngine) {
        fMapMatchingEngine->getMetrics(record);
        return;
    }
    // No matcher on this device: nothing was tried.
    record.attempts = record.noMatch = record.noData = 0;
}

// Takes effect at the next matchLocation call, which refuses fixes while the flag is set. Motion,
// signal quality and network permission still reach the engines.
void QJLocationFilterController::updateAirborneActivity(bool isAirborne) {
    fIsAirborne = isAirborne;
    QJ_COMMON_LOG(gnssLog(), kPVLogTypeDebug, 2, "QJMM,isAirborne,%{public}d", int(isAirborne));
}

// ---- vehicle speed ----

void QJLocationFilterController::updateVehicleSpeedFromAccessory(double time, double speed, bool& valid,
                                                                 double& outSpeed) {
    // A negative speed, one at or above the limit, or NaN fails this test and leaves the stored
    // speed and its stamp as they were.
    if (speed >= 0 && speed < kMaximumAccessorySpeed) {
        // Stamped with the clock rather than with the time parameter, because onMotionNotification
        // measures the age against PVAbsoluteTimeGetCurrent.
        fAccessoryVehicleSpeedTime = PVAbsoluteTimeGetCurrent();
        fAccessoryVehicleSpeed = speed;
    }
    // The speed filter receives each report, including those outside the range above, and alone
    // decides valid and outSpeed.
    fVehicleSpeedFilter.update(time, speed, valid, outSpeed);
}

// Feeds the same filter as the accessory path, so both sources share one state. The accessory
// stamp is not touched, so a fix by itself never makes onMotionNotification assume a vehicle.
void QJLocationFilterController::updateVehicleSpeedWithLocation(const QJDaemonLocation& location, bool& valid,
                                                                double& speed) {
    fVehicleSpeedFilter.update(location, valid, speed);
}
