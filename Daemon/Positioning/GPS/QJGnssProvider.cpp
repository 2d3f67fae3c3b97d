/*
 * Turns the fixes and measurements of a QJGnssController into notifications for location clients,
 * and turns client registrations into starting, stopping and mode changes of that controller.
 * Fixes arrive through a callback, are filtered and published. Two timers watch for their absence,
 * and propagated fixes from the location controller are passed on as ordinary ones. Emergency
 * changes go to the controller first and then into the published active status. The adapter at the
 * end exposes all this as a service and sends each call either to this provider or, on baseband
 * hardware, to a QJGpsController.
 */
#include "Daemon/Positioning/GPS/QJGnssProvider.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/Emergency/QJEmergencyMonitoring.h"
#include "Daemon/Positioning/GPS/QJGnssController.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

using namespace QJLocationProvider_Type;

namespace {
// The fix lines' log, beside the legacy log's "LOCATION" category.
PVLogRef propagatedFixLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return log;
}

// The context is the raw provider pointer given to the client in the constructor, and nothing here
// checks that the provider still exists. The client must therefore not outlive the provider.
void onLocationControllerNotification(int client, const Notification& n, const NotificationData& data,
                                      void* context) {
    auto* provider = static_cast<QJGnssProvider*>(context);
    const QJNotificationEntry entry("QJGnssProvider::onLocationNotification", *provider->universe()->silo(),
                                    provider);
    provider->onLocationNotification(client, n, data);
}
} // namespace

QJGnssProvider::QJGnssProvider(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLocationProvider("QJGnssProvider", universe), fAlive(std::make_shared<bool>(true)) {
    // The callbacks hold a weak reference, so one that runs after fAlive has been released does
    // nothing instead of reaching through a dangling this.
    std::weak_ptr<bool> alive = fAlive;
    fController = std::make_unique<QJGnssController>(
        universe,
        [this, alive](std::vector<GNSS::DaemonLocation> locations) {
            if (alive.lock())
                notifyClientsWithFix(std::move(locations));
        },
        [this, alive](gnss::MeasurementData&& data) {
            if (alive.lock())
                onMeasurementData(std::move(data));
        });
    fLocationTimeoutTimer = universe->silo()->newTimer();
    // The handler is set once here and the timer stays unarmed by this class until startLocation
    // gives it a fire time.
    fLocationTimeoutTimer->setHandler([this, alive] {
        if (alive.lock())
            onLocationTimeout();
    });
    fGnssOutageTimer = universe->silo()->newTimer();
    fGnssOutageTimer->setHandler([this, alive] {
        if (alive.lock())
            onGNSSOutage();
    });
    // The emergency controller's changes come back to the service's QJEmergencyClientProtocol calls; the
    // return address (null here) becomes the proxy's peer half. The request makes the controller's service
    // where the daemon has none yet.
    fEmergencyController = QJEmergencyMonitoring::controllerForClient(universe, "QJGnssProvider");
    // The controller may be absent, hence the check here and again in the destructor, which
    // balances this call with stopMonitoringEmergencyState.
    if (fEmergencyController)
        fEmergencyController->startMonitoringEmergencyState(nullptr);
    // In an isolated universe the client stays null, so startLocation and stopLocation skip the
    // propagated-fix registration and no dead-reckoned fixes arrive.
    if (!universe->isIsolated())
        fLocationControllerClient = std::make_unique<QJLocationProvider_Type::Client>(
            "QJLocationController", universe, &onLocationControllerNotification, this);
}

QJGnssProvider::~QJGnssProvider() {
    *fAlive = false;
    if (fEmergencyController) {
        fEmergencyController->stopMonitoringEmergencyState(nullptr);
        fEmergencyController.reset();
    }
    fLocationTimeoutTimer->invalidate();
    fGnssOutageTimer->invalidate();
    // This client was given a raw pointer to the provider as its context, so it is released while
    // the provider's members are still intact.
    fLocationControllerClient.reset();
    fController.reset();
}

bool QJGnssProvider::hasClients(Notification n) {
    // The count takes a list of kinds: the location kind's, asked at every fix, is made once (and never
    // destroyed, for a provider that stops while the process ends).
    static const std::vector<Notification>& kLocation = *new std::vector<Notification>{kNotificationLocation};
    if (n == kNotificationLocation)
        return numberOfClientsForNotifications(kLocation) > 0;
    return numberOfClientsForNotifications({n}) > 0;
}

void QJGnssProvider::start() {
    SATD_LOG("QJGnssProvider,start");
}

void QJGnssProvider::shutdown() {
    SATD_LOG("QJGnssProvider,shutdown");
    // A second call returns here, so a provider shut down by endService can be shut down again
    // without repeating the steps below.
    if (isShutdown())
        return;
    // stopLocation does not remove the clients, so they still count when it calls
    // updateActiveStatus and the status still works out as active. The explicit publish is what
    // tells them that GPS is no longer in use.
    if (hasClients(kNotificationLocation)) {
        stopLocation();
        publishActiveStatus(false);
    }
    QJLocationProvider::shutdown();
    fController->shutdown();
    fLocationControllerClient.reset();
}

bool QJGnssProvider::registerForNotification(int client, Notification n, const RegInfo& info) {
    if (!QJLocationProvider::registerForNotification(client, n, info)) {
        SATD_LOG_ERROR("Registering for client,%{public}d,notification,%{public}d,failed", client, int(n));
        return false;
    }
    // With a count of one the kind has just become used, and registerForNotificationInternal sets
    // the mode itself before starting. From the second client on the receiver is already running,
    // so only its mode needs to be worked out again.
    if (numberOfClientsForNotifications({n}) > 1)
        refreshOperatingMode(n);
    return true;
}

bool QJGnssProvider::unregisterForNotification(int client, Notification n) {
    const bool done = QJLocationProvider::unregisterForNotification(client, n);
    // A leaving client may have held the receiver in a mode the others did not ask for; the last one
    // leaving stops location instead.
    const bool locationKind =
        n == kNotificationLocation || n == kNotificationLocationFine || n == kNotificationLocationCoarse;
    // The count is taken after the removal. With two location clients and one leaving, one remains
    // and the mode is refreshed for it; with none left there is no registration value to take a
    // mode from.
    if (done && locationKind && hasClients(kNotificationLocation))
        refreshOperatingMode(kNotificationLocation);
    return done;
}

// A client that changes its registration can change the lowest value among all clients, so the
// mode is recomputed after every successful update, but not after a failed one, which leaves the
// running mode alone.
bool QJGnssProvider::updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) {
    const bool updated = QJLocationProvider::updateRegistrationInfoForClient(client, n, info);
    if (updated)
        refreshOperatingMode(n);
    return updated;
}

// The receiver has one mode for all location clients, taken from the minimum of their registration
// values. With values 2 and 5 it runs in mode 2, and moves to 5 once the first client leaves.
// Calls for other notification kinds do nothing here.
void QJGnssProvider::refreshOperatingMode(Notification n) {
    if (n == kNotificationLocation)
        fController->updateOperatingMode(minimumRegistrationValue(kNotificationLocation));
}

bool QJGnssProvider::registerForNotificationInternal(Notification n) {
    if (!QJLocationProvider::registerForNotificationInternal(n))
        SATD_LOG("Internal registeration for notification,%{public}d,failed", int(n));
    if (n == kNotificationActivityTypeAirborne) {
        fController->updateAirborneActivity(true);
    } else if (n == kNotificationLocation) {
        SATD_LOG("Start location in location notification");
        // The mode is handed over before startLocation calls clientStart, so the session begins in
        // the mode the client asked for rather than in the previous one.
        refreshOperatingMode(n);
        startLocation();
    }
    return true;
}

bool QJGnssProvider::unregisterForNotificationInternal(Notification n) {
    QJLocationProvider::unregisterForNotificationInternal(n);
    if (n == kNotificationActivityTypeAirborne) {
        fController->updateAirborneActivity(false);
    } else if (n == kNotificationLocation) {
        SATD_LOG("stopLocation in location notification");
        stopLocation();
    }
    return true;
}

// Arms both watchdogs, subscribes to propagated fixes, publishes the active status and only then
// tells the controller that there is a client.
void QJGnssProvider::startLocation() {
    SATD_LOG("QJGnssProvider,startLocation");
    fLocationTimeoutTimer->setNextFireAfterDelay(kLocationTimeout);
    // onGNSSOutage does not set a new fire time, unlike the location timeout, which is pushed back
    // by each fix. The repetition of the outage check has to come from this call.
    fGnssOutageTimer->setNextFireAfterDelay(1, 1);
    // The flag keeps registration and unregistration in pairs: a second start without a stop in
    // between does not register twice, and stopLocation unregisters only what was registered here.
    if (!fRegisteredForPropagatedLocation && fLocationControllerClient) {
        fLocationControllerClient->registerForNotification(kNotificationLocationPropagated);
        fRegisteredForPropagatedLocation = true;
    }
    updateActiveStatus();
    fController->clientStart();
}

// Disarms both timers before releasing the client. The controller may keep the receiver running
// for a while after clientStop, so fixes can still reach notifyClientsWithFix with no location
// client registered.
void QJGnssProvider::stopLocation() {
    SATD_LOG("QJGnssProvider,stopLocation");
    fLocationTimeoutTimer->setNextFireTime(kQJTimerNever);
    fGnssOutageTimer->setNextFireTime(kQJTimerNever);
    if (fRegisteredForPropagatedLocation && fLocationControllerClient) {
        fLocationControllerClient->unregisterForNotification(kNotificationLocationPropagated);
        fRegisteredForPropagatedLocation = false;
    }
    fController->clientStop();
    updateActiveStatus();
}

void QJGnssProvider::updateActiveStatus() {
    // An emergency session keeps the status active without any location client. If the last client
    // leaves during a cellular emergency, the value stays true and nothing is published until the
    // emergency ends.
    const bool active = fInEmergencyLocation || hasClients(kNotificationLocation);
    if (active != fLastActiveStatus)
        publishActiveStatus(active);
}

void QJGnssProvider::publishActiveStatus(bool active) {
    {
        // The mutex is held around notifyClientsWithData here as at every other call of it in this
        // class; hasClients is asked before the lock is taken.
        MutexLock lock(mutex());
        NotificationData data;
        data.technologyStatus.locationType = kQJLocationTypeGPS;
        data.technologyStatus.active = active;
        notifyClientsWithData(kNotificationActive, data, true);
    }
    // Recording the value here, and not in updateActiveStatus, keeps the comparison there correct
    // after shutdown publishes directly.
    fLastActiveStatus = active;
}

void QJGnssProvider::notifyClientsWithFix(std::vector<GNSS::DaemonLocation> locations) {
    if (locations.empty()) {
        SATD_LOG_ERROR("notifyClientsWithFix,locations.empty()");
        return;
    }
    // Only the batch's last fix goes out, and only when its position is one: an epoch without a valid
    // position would reach clients as a fix at its placeholder coordinates.
    GNSS::DaemonLocation& fix = locations.back();
    if (!fix.positionValid || !fix.location.isValid()) {
        SATD_LOG("notifyClientsWithFix,last fix not valid,posValid,%{public}d", fix.positionValid);
        return;
    }
    // Without a client the timer stays disarmed. A late fix that arrives while the controller is
    // still winding down would otherwise re-arm what stopLocation has just switched off.
    if (hasClients(kNotificationLocation))
        fLocationTimeoutTimer->setNextFireAfterDelay(kLocationTimeout);
    NotificationData data;
    data.location = fix.location;
    // This time must be read before locationPrivate is moved into the notification below.
    // onGNSSOutage measures the gap since the last position from it.
    fLastPositionTimeStamp = fix.locationPrivate.machContinuousTime;
    const double speed = fix.location.speed;
    const double speedAccuracy = fix.location.speedAccuracy;
    // A speed of 0 with accuracy 0.5 counts as good, since standing still is a valid measurement;
    // a speed of -1 or an accuracy of 0 leaves the remembered values as they were. The remembered
    // speed has its own time because a valid position may come without a valid speed.
    if (speedAccuracy > 0 && speed >= 0) {
        fLastGoodSpeedAccuracy = speedAccuracy;
        fLastGoodSpeed = speed;
        fLastGoodSpeedTime = fix.locationPrivate.machContinuousTime;
    }
    data.locationPrivate = std::move(fix.locationPrivate); // the batch goes no further
    // The altitude smoother's result travels in the private part's two values after the terrain
    // altitude, where the odometer reads it; a fix it did not yield keeps their "none" (0, -1).
    if (fix.smoothedGPSAltitudeUncertainty > 0) {
        data.locationPrivate.auxiliaryValueA = fix.smoothedGPSAltitude;
        data.locationPrivate.auxiliaryValueB = fix.smoothedGPSAltitudeUncertainty;
    }
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationLocation, data, false);
}

void QJGnssProvider::onMeasurementData(gnss::MeasurementData&& data) {
    NotificationData record;
    // The measurements are moved once into a shared constant record, so copies of the notification
    // share the one block and no receiver can alter it for the others.
    record.gnssMeasurementData = std::make_shared<const gnss::MeasurementData>(std::move(data));
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationGnssMeasurementData, record, false);
}

void QJGnssProvider::onLocationNotification(int, const Notification& n, const NotificationData& data) {
    if (n != kNotificationLocationPropagated)
        return;
    const int32_t type = data.location.type;
    // Only GPS-type fixes with propagation code 1 pass. Other propagated locations, such as those
    // derived from another technology, are dropped and do not hold off the location timeout.
    if ((type != kQJLocationTypeGPS && type != kQJLocationTypeGPSCoarse) ||
        data.locationPrivate.propagationCode != 1)
        return;
    if (hasClients(kNotificationLocation)) {
        SATD_LOG("DeadReckoning,%{public}.1lf,propagated locations,%{public}d,reset timer",
                 double(data.location.timestamp), int(type));
        // A propagated fix counts as a location for the timeout, but fLastPositionTimeStamp is
        // left alone. onGNSSOutage therefore keeps reporting the outage while dead reckoning
        // supplies positions.
        fLocationTimeoutTimer->setNextFireAfterDelay(kLocationTimeout);
    }
    // The fix line goes where every provider's fix lines go; positions are private in it as in every other.
#define QJ_PROPAGATED_LINE                                                                                   \
    "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,Speed,%.2f,Course,%.2f,"           \
    "timestampGps,%.2lf,GgaOnly,integrity,%d"
// The arguments must match the format above in number and order: nine conversions, nine values.
// Both logs below use the same pair, so a field is added in the two macros together.
#define QJ_PROPAGATED_ARGS                                                                                   \
    "QJ-GnssPropagated", 1, double(data.location.coordinate.latitude),                                       \
        double(data.location.coordinate.longitude), double(data.location.horizontalAccuracy),                \
        double(data.location.speed), double(data.location.course),                                           \
        double(data.locationPrivate.timestampGps), int(data.location.integrity)
    PVLOG_WITH_TYPE(propagatedFixLog(), kPVLogTypeDebug, QJ_PROPAGATED_LINE, QJ_PROPAGATED_ARGS);
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))
        QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__, QJ_PROPAGATED_LINE "\n",
                         QJ_PROPAGATED_ARGS);
#undef QJ_PROPAGATED_LINE
#undef QJ_PROPAGATED_ARGS
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationLocation, data, false);
}

void QJGnssProvider::onLocationTimeout() {
    // Disarming makes the report a single one per loss: the timer runs again only when a new fix,
    // a propagated fix or startLocation sets it. A long loss therefore gives one unavailable
    // notification, not a series.
    fLocationTimeoutTimer->setNextFireTime(kQJTimerNever);
    if (!hasClients(kNotificationLocation)) {
        SATD_LOG("#Warning,timeout when no location clients,debouncing?");
        return;
    }
    if (hasClients(kNotificationLocationUnavailable)) {
        MutexLock lock(mutex());
        notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
    }
}

// Tells clients that positions have stopped, giving them the current time and, if recent enough,
// the last good speed. It carries no coordinates from the last fix.
void QJGnssProvider::onGNSSOutage() {
    // Negative times mean that no valid position or no good speed has been seen yet. There is then
    // nothing to measure an outage from, and nothing is sent.
    if (!hasClients(kNotificationLocation) || fLastPositionTimeStamp < 0 || fLastGoodSpeedTime < 0)
        return;
    // The gaps are measured on the continuous clock, the one the fixes were stamped with. It keeps
    // counting while the device sleeps and does not jump when the wall clock is set; the wall
    // clock is used just for the timestamps sent out.
    const double now = QJCommonGetMachContinuousTimeSeconds();
    const double locTimeDiff = now - fLastPositionTimeStamp;
    if (locTimeDiff < kOutageDelay)
        return;
    NotificationData data;
    const double absoluteTime = PVAbsoluteTimeGetCurrent();
    data.location.type = kQJLocationTypeGPS;
    data.location.timestamp = absoluteTime;
    data.locationPrivate.timestampGps = absoluteTime;
    data.locationPrivate.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    data.locationPrivate.machContinuousTime = now;
    const double velTimeDiff = now - fLastGoodSpeedTime;
    // When the last good speed is too old, speed and accuracy keep the defaults of
    // NotificationData, so clients are not given a stale speed.
    if (velTimeDiff <= kSpeedMemory) {
        data.location.speed = fLastGoodSpeed;
        data.location.speedAccuracy = fLastGoodSpeedAccuracy;
        fLastGoodSpeedTime = now;
    }
    SATD_LOG("DeadReckoning,%{public}.1lf,Notification sent,currentTime,%{public}.1lf,fLastPositionTimeStamp,"
             "%{public}.1lf,fLastGoodSpeedTime,%{public}.1lf,locTimeDiff,%{public}.1lf,fLastGoodSpeed,%{"
             "public}.1lf,"
             "velTimeDiff,%{public}.1lf",
             absoluteTime, now, fLastPositionTimeStamp, fLastGoodSpeedTime, locTimeDiff, fLastGoodSpeed,
             velTimeDiff);
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationGnssOutage, data, false);
}

void QJGnssProvider::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    EMERG_LOG("state,%{public}d", int(state));
    // The controller sees every state, including changes between two cellular emergency states.
    // The code after the comparison runs only when the cellular condition flips, so such a change
    // is not announced to clients twice.
    fController->handleEmergencyStateChange(state);
    const bool cellular = QJGnssController::isCellularEmergency(state);
    if (cellular == fInEmergencyLocation)
        return;
    // The flag must change before notifyEmergencyLocationStatus, which calls updateActiveStatus
    // and so reads it to decide whether GPS counts as active.
    fInEmergencyLocation = cellular;
    SATD_LOG(cellular ? "notifyEmergencyLocationStatus(true)" : "notifyEmergencyLocationStatus(false)");
    notifyEmergencyLocationStatus(cellular);
}

void QJGnssProvider::notifyEmergencyLocationStatus(bool inEmergency) {
    // The active status is brought up to date first, ahead of the early return, because its
    // listeners are a different notification kind from the control-plane listeners checked next.
    updateActiveStatus();
    if (!hasClients(kNotificationControlPlaneRequest))
        return;
    NotificationData data;
    data.active = inEmergency;
    MutexLock lock(mutex());
    notifyClientsWithData(kNotificationControlPlaneRequest, data, true);
}

// ---- service ----

namespace {
// Owns the provider for the process. The adapter receives just a raw pointer from beginService, so
// this reference keeps the object alive. The pointer itself is allocated and never freed, so no
// provider is destroyed during static destruction at exit.
std::shared_ptr<QJGnssProvider>& workingProvider() {
    static auto* provider = new std::shared_ptr<QJGnssProvider>();
    return *provider;
}
} // namespace

QJGnssProviderAdapter::QJGnssProviderAdapter()
    : QJLocationProviderAdapter(&QJGnssProviderProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJSiloRef QJGnssProviderAdapter::getSilo() {
    // A function-local static, so every call returns the same silo and all provider work is
    // serialised on one.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJGnssProviderSilo");
    return sSilo;
}

void QJGnssProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// The answer is computed once per process. The baseband controller is looked up only when the
// device does not use the GNSS-daemon architecture, since the condition stops at the first part
// that settles it.
bool QJGnssProviderAdapter::isSupported() {
    // A device with neither the GNSS daemon nor a baseband GPS controller for its row has no provider,
    // rather than an adapter without a notifier.
    static const bool supported =
        QJPlatformInfo::isRunningInDaemon() &&
        (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationGps) != 0 &&
        (QJPlatformInfo::useNewGnssArchitecture() || QJGpsController::hasControllerForDevice());
    return supported;
}

void QJGnssProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJGnssProviderAdapter>("QJGnssProviderAdapter");
}

void QJGnssProviderAdapter::beginService() {
    // Off the GNSS-daemon architecture the engine lives in the baseband: the service is the GPS
    // controller the hardware row builds (once in the process, like the daemon's other controllers).
    if (!QJPlatformInfo::useNewGnssArchitecture()) {
        setAdaptedNotifier(QJGpsController::createInUniverse(universe()));
        if (nullptr == notifier())
            PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "nullptr != self.notifier",
                         "QJGnssProviderAdapter,beginService,Assertion failed");
        return;
    }
    auto& provider = workingProvider();
    // A provider ended with its vendor (a test's) is replaced; the daemon begins it once.
    if (!provider || provider->isShutdown())
        provider = std::make_shared<QJGnssProvider>(universe());
    setAdaptedNotifier(provider.get());
    if (nullptr == notifier())
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "nullptr != self.notifier",
                     "QJGnssProviderAdapter,beginService,Assertion failed");
}

// Shuts the notifier down without dropping it. The provider stays in workingProvider until a later
// beginService finds it shut down and builds a new one.
void QJGnssProviderAdapter::endService() {
    if (QJGnssProvider* provider = adaptee())
        provider->shutdown();
    else if (QJGpsController* gps = gpsAdaptee())
        gps->shutdown();
}

// Gives null when the notifier is a baseband controller or absent. Together with gpsAdaptee this
// is how each operation below picks its target: at most one of the two casts succeeds, and with no
// notifier most operations do nothing.
QJGnssProvider* QJGnssProviderAdapter::adaptee() const {
    return dynamic_cast<QJGnssProvider*>(notifier());
}

QJGpsController* QJGnssProviderAdapter::gpsAdaptee() const {
    return dynamic_cast<QJGpsController*>(notifier());
}

void QJGnssProviderAdapter::resetControlPlaneStatus() {
    if (QJGnssProvider* provider = adaptee())
        provider->controller().resetControlPlaneStatus();
    else if (QJGpsController* gps = gpsAdaptee())
        gps->resetControlPlaneStatus();
}

// An empty result covers two cases: no notifier to ask, and a notifier that returned false. The
// partly filled report is not passed on in either.
std::optional<QJGnssControlPlaneStatusReport> QJGnssProviderAdapter::syncgetControlPlaneStatusReport() {
    QJGnssControlPlaneStatusReport report;
    bool answered = false;
    if (QJGnssProvider* provider = adaptee())
        answered = provider->controller().getControlPlaneStatusReport(report);
    else if (QJGpsController* gps = gpsAdaptee())
        answered = gps->getControlPlaneStatusReport(report);
    if (!answered)
        return std::nullopt;
    return report;
}

void QJGnssProviderAdapter::cacheEmergencyMTXStatistics(QJDaemonLocation location) {
    if (QJGnssProvider* provider = adaptee())
        provider->controller().cacheEmergencyMTXStatistics(location);
    else if (QJGpsController* gps = gpsAdaptee())
        gps->cacheEmergencyMTXStatistics(location);
}

// Unlike its neighbours this tests for the baseband controller first and then asserts that a
// provider exists, so an emergency change with no notifier at all is not passed over silently.
void QJGnssProviderAdapter::emergencyStateChange(int32_t state) {
    if (QJGpsController* gps = gpsAdaptee()) {
        gps->handleEmergencyStateChange(QJEmergencyController::EmergencyState(state));
        return;
    }
    QJGnssProvider* adaptee = this->adaptee();
    PV_ASSERT(adaptee != nullptr && "adaptee != nullptr");
    adaptee->handleEmergencyStateChange(QJEmergencyController::EmergencyState(state));
}

// Each SIM instance's emergency location settings, as the emergency controller publishes them.
void QJGnssProviderAdapter::emergencySettingsChangeWithReason(QJEmergencyController::SettingsBlock settings,
                                                              int32_t reason) {
    // The settings come as a callable that produces them. An empty one cannot be called, so it is
    // skipped, and it is evaluated only once a receiver for the settings has been found.
    if (!settings)
        return;
    if (QJGnssProvider* provider = adaptee())
        provider->controller().handleEmergencySettingsChange(settings(), reason);
    else if (QJGpsController* gps = gpsAdaptee())
        gps->handleEmergencySettingsChange(settings(), reason);
}

void QJGnssProviderAdapter::shouldLockoutNilr(bool locked) {
    if (QJGnssProvider* provider = adaptee())
        provider->controller().handleNilrLockoutStatus(locked);
    else if (QJGpsController* gps = gpsAdaptee())
        gps->setNilrLockoutStatus(locked);
}

// The same permission goes to differently named operations: on the baseband controller it is the
// coexistence status set by setNilrCoexStatus.
void QJGnssProviderAdapter::allowLocalClientsInEmergency(bool allowed) {
    if (QJGnssProvider* provider = adaptee())
        provider->controller().allowLocalClientsInEmergency(allowed);
    else if (QJGpsController* gps = gpsAdaptee())
        gps->setNilrCoexStatus(allowed);
}
