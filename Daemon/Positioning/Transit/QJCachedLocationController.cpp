/*
 * Keeps Wi-Fi scanning and batched Wi-Fi locations running while a transit route is under way, and
 * turns them off when the route ends, a timer expires or a suspension begins. Route events, the
 * timer, suspensions and teardown all meet in setStateAndUpdateDebounceTimout, which switches the
 * hardware and publishes the change. Separately, a bit mask of exceptions, fed by app, location
 * services and authorization notifications, decides whether the route listener is enabled.
 * Incoming locations go to a tile preloader whatever the state. An adapter creates the controller
 * when the service begins, shuts it down when it ends and gives up its reference on a shared silo.
 */
#include "Daemon/Positioning/Transit/QJCachedLocationController.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PlatformInfo/QJPlatformAnswerOverride.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>

namespace {

using Type = QJCachedLocationController_Type;
namespace LP = QJLocationProvider_Type;

PVLogRef cachedLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "CachedLocation");
    return log;
}

// Logs show -1 in place of the kNoDebounce sentinel, so a stop is easy to tell from a real delay.
double shownDebounce(double debounce) {
    return debounce == QJCachedLocationController::kNoDebounce ? -1 : debounce;
}

// The three callbacks below recover the controller from the context pointer, which is the raw this
// given at client creation. The registrations must therefore be gone before the controller is, and
// teardown() sees to that.
void onTraffic(int, const LP::Notification& n, const LP::NotificationData& data, void* context) {
    static_cast<QJCachedLocationController*>(context)->onLocationUpdateNotification(n, data);
}
void onManager(int, const QJClientManager_Type::Notification& n,
               const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJCachedLocationController*>(context)->onClientManagerNotification(n, data);
}
void onAppMonitor(int, const QJAppMonitor_Type::Notification& n,
                  const QJAppMonitor_Type::NotificationData& data, void* context) {
    static_cast<QJCachedLocationController*>(context)->onAppMonitorNotification(n, data);
}

// The default answer is worked out once, on first use, and cached: the device must be neither a
// watch nor a TV box and must have the Wi-Fi location provider bit. A watch with that bit set
// still yields false. Keeping the override in a function static also avoids depending on
// initialization order between source files.
QJPlatformAnswerOverride& supported() {
    static QJPlatformAnswerOverride sSupported([] {
        static const bool sPlatform =
            !QJPlatformInfo::isWatch() && !QJPlatformInfo::isTvbox() &&
            (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationWifi) != 0;
        return sPlatform;
    });
    return sSupported;
}

} // namespace

// ---- scan mode ----

const QJOldWifiScanner::ScanningPolicy& QJCachedLocationScanMode::scanningPolicy() {
    using Config = QJOldWifiScanner::WifiConfiguration;
    static const QJOldWifiScanner::ScanningPolicy sPolicy{
        Config(QJWifiService_Type::kScanTypeNormal, Config::kActive, Config::kLow, qj::chrono::secondsf(10),
               {QJWifiService_Type::kNotificationScan}, qj::chrono::secondsf(1), qj::chrono::secondsf(1)),
        QJOldWifiScanner::LocationConfiguration{{kQJLocationTypeGPS, kQJLocationTypeGPSCoarse}, 30}};
    return sPolicy;
}

// Construction only creates the scanner and the WSB client; neither is started until
// setScanMode(kOn).
QJCachedLocationScanMode::QJCachedLocationScanMode(std::shared_ptr<QJIntersiloUniverse> universe)
    : fScanner(std::make_unique<QJOldWifiScanner>(universe, scanningPolicy())),
      fWsb(std::make_unique<QJTransitWsbClient>(universe, 10)) {}

// Stops both parts without looking at fMode, so each must accept a stop while idle, for instance
// after teardown has already switched the mode to kOff.
QJCachedLocationScanMode::~QJCachedLocationScanMode() {
    fScanner->stop();
    fWsb->stopWsb();
}

// Returns true only when the parts were really started or stopped. Asking for the current mode
// does nothing, which prevents a double start. A value other than kOn or kOff is still stored in
// fMode, but returns false and leaves both parts as they were.
bool QJCachedLocationScanMode::setScanMode(int32_t mode) {
    if (mode == fMode) {
        PVLOG_DEFAULT(cachedLog(), "Already correct power mode, %d", mode);
        return false;
    }
    PVLOG_DEFAULT(cachedLog(), "Changing cached location power mode from %d to %d", fMode, mode);
    fMode = mode;
    if (mode == kOn) {
        fScanner->start();
        fWsb->startWsb();
        return true;
    }
    if (mode == kOff) {
        fScanner->stop();
        fWsb->stopWsb();
        return true;
    }
    return false;
}

// ---- controller ----

const char* QJCachedLocationController::stateToString(State state) {
    switch (state) {
    case Type::kOff:
        return "Off";
    case Type::kActive:
        return "Active";
    }
    // If execution continues past the assertion, the empty string still gives the %s log arguments
    // a valid pointer.
    PV_ASSERT(false && "QJC: Unknown QJCachedLocationController::CachedLocationState value");
    return "";
}

// fPreloader is built from the raw pointer owned by fPreloaderExternal, so the owner has to be
// initialized first. C++ follows the declaration order in the class, not the order of this list;
// keep that in mind when moving members.
QJCachedLocationController::QJCachedLocationController(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier("CachedLocationController", universe), fScanMode(universe),
      fPreloaderExternal(std::make_unique<QJTransitTilePreloaderExternal>(universe)),
      fPreloader(fPreloaderExternal.get()) {
    const auto& u = this->universe();
    fTrafficProvider = std::make_shared<QJServiceLocationProvider>("Traffic", u);
    const auto& vendor = u->vendor();
    if (vendor->isServiceEnabled("QJClientAuthorizationCache"))
        fAuthorizationCache =
            vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache");
    fDebounceTimer = u->silo()->newTimer();
    // The handler captures a bare this, so the timer has to be invalidated before the controller
    // goes away.
    fDebounceTimer->setHandler([this] { onTransitDebounceTimer(); });
    fRouteListener = std::make_unique<QJRouteListener>(u->silo(), this);
    fRouteListener->enable();
    // This service and the app monitor are optional. When one is not enabled its client pointer
    // stays null, which is why teardown() checks both.
    if (vendor->isServiceEnabled("QJClientManager")) {
        fManagerClient =
            QJClientManager_Type::Client::create("QJCachedLocationController", &onManager, this, u);
        fManagerClient->registerForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        fManagerClient->registerForNotification(
            QJClientManager_Type::kNotificationClientAuthorizationChanged);
    }
    if (vendor->isServiceEnabled("QJAppMonitor")) {
        fAppMonitorClient = QJAppMonitor_Type::Client::create(&onAppMonitor, this, u);
        fAppMonitorClient->registerForNotification(QJAppMonitor_Type::kNotificationTerminated);
        fAppMonitorClient->registerForNotification(QJAppMonitor_Type::kNotificationForegroundRunning);
    }
    // The client takes a reference to the provider object, so the provider must exist by now.
    // Unlike the optional clients, this one is created unconditionally, and state changes
    // dereference it without a check.
    fTrafficClient = std::make_unique<LP::Client>(*fTrafficProvider, u, &onTraffic, this);
    fTrafficClient->registerForNotification(LP::kNotificationServiceAuthorization);
    // Registered for the controller's whole working life rather than per route, so the preloader
    // receives these locations in the Off state too.
    fTrafficClient->registerForNotification(LP::kNotificationLocationBystander);
    PVLOG_DEFAULT(cachedLog(), "QJC: Init power state: off");
}

QJCachedLocationController::~QJCachedLocationController() {
    teardown();
}

// Reports never once teardown has released the timer.
double QJCachedLocationController::debounceFireTime() const {
    return fDebounceTimer ? fDebounceTimer->nextFireTime() : kQJTimerNever;
}

void QJCachedLocationController::shutdown() {
    // Teardown may publish a last change to Off, so it runs before the notifier base is shut down.
    teardown();
    Type::Notifier::shutdown();
}

void QJCachedLocationController::teardown() {
    // Both shutdown() and the destructor come here; the flag makes the second pass do nothing.
    if (fTornDown)
        return;
    fTornDown = true;
    // Must come first: switching off still uses the timer and the traffic client, and it ends the
    // batched registration that is not listed among the unregistrations below.
    setStateAndUpdateDebounceTimout(Type::kOff, kNoDebounce);
    if (fDebounceTimer)
        fDebounceTimer->invalidate();
    fDebounceTimer.reset();
    fDebounce = kInitialDebounce;
    if (fTrafficClient) {
        fTrafficClient->unregisterForNotification(LP::kNotificationLocationBystander);
        fTrafficClient->unregisterForNotification(LP::kNotificationServiceAuthorization);
    }
    if (fManagerClient) {
        fManagerClient->unregisterForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
        fManagerClient->unregisterForNotification(
            QJClientManager_Type::kNotificationClientAuthorizationChanged);
    }
    if (fAppMonitorClient) {
        fAppMonitorClient->unregisterForNotification(QJAppMonitor_Type::kNotificationForegroundRunning);
        fAppMonitorClient->unregisterForNotification(QJAppMonitor_Type::kNotificationTerminated);
    }
    if (fRouteListener)
        fRouteListener->disable();
    fRouteListener.reset();
    fAuthorizationCache.reset();
}

// Handles the deadline and the state independently. A new debounce while already Active moves the
// deadline, then returns early without restarting the scan. A stop stores kNoDebounce, so a later
// route with the same duration as the last one still counts as a change and arms the timer again.
void QJCachedLocationController::setStateAndUpdateDebounceTimout(State state, double debounce) {
    if (debounce != fDebounce) {
        fDebounce = debounce;
        PVLOG_DEFAULT(cachedLog(), "QJC: Debounce changed to %{private}lf [s]", shownDebounce(debounce));
        // Only an Active request arms the timer. For a stop, the Off branch below disarms it
        // instead.
        if (state == Type::kActive && fDebounceTimer)
            fDebounceTimer->setNextFireAfterDelay(debounce);
    }
    if (state == fState) {
        PVLOG_DEFAULT(cachedLog(), "QJC: Already in state %{private}s, %{private}lf", stateToString(state),
                      shownDebounce(fDebounce));
        return;
    }
    PVLOG_DEFAULT(cachedLog(), "QJC: Cached Location changed state from %{private}s to %{private}s",
                  stateToString(fState), stateToString(state));
    fState = state;
    if (state == Type::kActive) {
        fScanMode.setScanMode(QJCachedLocationScanMode::kOn);
        LP::RegInfo info = LP::defaultRegInfo();
        info.desiredAccuracy = info.distanceFilter = info.checkInterval = -1;
        info.operatingMode = 0;
        fTrafficClient->registerWithInfo(LP::kNotificationWifiLocationBatched, info);
    } else {
        // Cancels the deadline of the route being stopped, which could otherwise fire later and
        // switch off a newer one.
        if (fDebounceTimer)
            fDebounceTimer->setNextFireTime(kQJTimerNever);
        fTrafficClient->unregisterForNotification(LP::kNotificationWifiLocationBatched);
        fScanMode.setScanMode(QJCachedLocationScanMode::kOff);
    }
    // Only the publication holds our mutex: the traffic provider's registration above takes its own.
    MutexLock lock(mutex());
    // Clients are told last, when scanning and registration already match the new state. A call
    // that leaves the state unchanged returns earlier and publishes nothing.
    notifyClientsWithData(Type::kNotificationCachedLocationControllerStateUpdate,
                          Type::NotificationData{state}, false);
}

void QJCachedLocationController::onStartTransitRoute(double expectedDuration, const QJClientLocationCoordinate&) {
    PVLOG_DEFAULT(cachedLog(), "QJC: Received start route");
    // The time limit is the larger of one and a half times the expected duration and the duration
    // plus 600 seconds. A 600 s trip gets max(900, 1200) = 1200 s, a 3600 s trip gets max(5400,
    // 4200) = 5400 s, and the two rules meet at 1200 s. Short trips thus keep at least ten minutes
    // of slack.
    setStateAndUpdateDebounceTimout(Type::kActive, std::max(1.5 * expectedDuration, expectedDuration + 600));
    // The preloader is started with a default-constructed location; real positions reach it
    // through onLocationUpdateNotification.
    fPreloader.onTransitRouteStart(QJDaemonLocation{}, PVAbsoluteTimeGetCurrent());
}

void QJCachedLocationController::onEndTransitRoute() {
    PVLOG_DEFAULT(cachedLog(), "QJC: Received end route");
    setStateAndUpdateDebounceTimout(Type::kOff, kNoDebounce);
}

void QJCachedLocationController::onTransitDebounceTimer() {
    PVLOG_DEFAULT(cachedLog(), "QJC: Debounce timer fired, stopping");
    setStateAndUpdateDebounceTimout(Type::kOff, kNoDebounce);
}

void QJCachedLocationController::onLocationUpdateNotification(LP::Notification n,
                                                              const LP::NotificationData& data) {
    switch (n) {
    case LP::kNotificationLocation:
    case LP::kNotificationLocationBystander:
        fPreloader.onLocationUpdate(data.location, PVAbsoluteTimeGetCurrent());
        return;
    // Batched Wi-Fi locations are registered for while Active, but their contents are not used
    // here. The case keeps them out of the unknown notification log.
    case LP::kNotificationServiceAuthorization:
    case LP::kNotificationWifiLocationBatched:
        return;
    default:
        PVLOG_DEFAULT(cachedLog(), "QJC: Received unknown notification, %{public}d", static_cast<int>(n));
    }
}

void QJCachedLocationController::onAppMonitorNotification(QJAppMonitor_Type::Notification n,
                                                          const QJAppMonitor_Type::NotificationData& data) {
    if (data.bundleId != kMapsBundleIdentifier)
        return;
    if (n == QJAppMonitor_Type::kNotificationTerminated) {
        PVLOG_DEFAULT(cachedLog(), "QJC: Received kNotificationTerminated for %{private}s",
                      data.bundleId.c_str());
        suspendForException(kExceptionMapsTerminated);
    } else if (n == QJAppMonitor_Type::kNotificationForegroundRunning) {
        PVLOG_DEFAULT(cachedLog(), "QJC: Received kNotificationForegroundRunning for %{private}s",
                      data.bundleId.c_str());
        resumeForException(kExceptionMapsTerminated);
    } else {
        PVLOG_DEFAULT(cachedLog(), "QJC: Received unknown notification %{public}d", static_cast<int>(n));
    }
}

void QJCachedLocationController::onClientManagerNotification(
    QJClientManager_Type::Notification n, const QJClientManager_Type::NotificationData& data) {
    if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        PVLOG_DEFAULT(cachedLog(), "QJC: Received Location Services status %{public}d", data.second);
        // Only the value 1 counts as enabled; any other status suspends.
        if (data.second == 1) {
            resumeForException(kExceptionLocationServicesDisabled);
        } else {
            suspendForException(kExceptionLocationServicesDisabled);
            // The listener is null after teardown. Clearing it and resetting the preloader happen
            // for this exception only; the other suspensions leave both alone.
            if (fRouteListener)
                fRouteListener->clearDavezadaZata();
            fPreloader.reset();
        }
        return;
    }
    if (n == QJClientManager_Type::kNotificationClientAuthorizationChanged) {
        // The notification serves only as a trigger: it names the client, and the current
        // authorization is then fetched from the cache. Changes for other clients are dropped.
        const std::string key = data.name.key();
        if (!QJClientKeyIsPlatformBundle(key, kTrafficBundle))
            return;
        PVLOG_DEFAULT(cachedLog(), "QJC: Recevied kNotificationAuthorization for %{private}s", key.c_str());
        const int32_t authorization =
            fAuthorizationCache ? fAuthorizationCache->syncgetAuthorizationOfClientForServiceMask(key, 16)
                                : 0;
        if (authorization > 1)
            suspendForException(kExceptionTrafficNotAuthorized);
        else
            resumeForException(kExceptionTrafficNotAuthorized);
        return;
    }
    PVLOG_DEFAULT(cachedLog(), "#Warning QJC: Received unknown notification, %{public}d",
                  static_cast<int>(n));
}

void QJCachedLocationController::suspendForException(uint32_t exception) {
    PVLOG_DEFAULT(cachedLog(), "QJC: Suspend for exception, %{public}#x, oldExceptions %{public}#x",
                  exception, fExceptions);
    // Only the first exception does the work of suspending. Later ones just add their bit, so each
    // cause has to be cleared separately before a resume.
    if (fExceptions != 0) {
        fExceptions |= exception;
        return;
    }
    PVLOG_DEFAULT(cachedLog(), "QJC: Suspend");
    fExceptions |= exception;
    // Route starts do not test fExceptions themselves, so staying off during a suspension depends
    // on the listener being disabled just after this.
    setStateAndUpdateDebounceTimout(Type::kOff, kNoDebounce);
    if (fRouteListener)
        fRouteListener->disable();
}

// Clears one cause and resumes only when none is left. If Maps has terminated while location
// services are disabled, Maps returning to the foreground clears its bit but the mask stays
// nonzero; enabling location services then empties it and resumes. Clearing a bit that was not set
// changes nothing.
void QJCachedLocationController::resumeForException(uint32_t exception) {
    if (fExceptions == 0)
        return;
    PVLOG_DEFAULT(cachedLog(), "QJC: Resume for exception, %{public}#x, oldExceptions %{public}#x", exception,
                  fExceptions);
    fExceptions &= ~exception;
    if (fExceptions != 0)
        return;
    PVLOG_DEFAULT(cachedLog(), "QJC: Resume");
    // Resuming does not restore the Active state itself. That takes a new route start, which is
    // why the listener is asked to notify from its last info once enabled.
    if (fRouteListener) {
        fRouteListener->enable();
        fRouteListener->notifyFromLastInfo();
    }
}

// ---- service object ----

QJCachedLocationControllerAdapter::QJCachedLocationControllerAdapter()
    : QJNotifierServiceAdapter(&QJCachedLocationControllerProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJCachedLocationControllerAdapter::~QJCachedLocationControllerAdapter() {
    // Moves the adapter's reference into a block on the silo, so that it is not released directly
    // on the thread destroying the adapter. If it is the last one, the controller's destructor and
    // its teardown run when the block is freed.
    if (fController)
        getSilo()->async([controller = std::move(fController)] {});
}

QJSiloRef QJCachedLocationControllerAdapter::getSilo() {
    // One silo is created on first use and shared by all adapters in the process.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJCachedLocationControllerSilo");
    return sSilo;
}

void QJCachedLocationControllerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJCachedLocationControllerAdapter::isSupported() {
    return supported()();
}

void QJCachedLocationControllerAdapter::setSupportedForTesting(std::function<bool()> answer) {
    supported().set(std::move(answer));
}

void QJCachedLocationControllerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJCachedLocationControllerAdapter>("QJCachedLocationControllerAdapter");
}

void QJCachedLocationControllerAdapter::beginService() {
    if (!fController)
        fController = std::make_shared<QJCachedLocationController>(universe());
    // Passes a raw pointer, so fController remains the owner and must keep the controller alive
    // while the notifier is in use.
    setAdaptedNotifier(static_cast<QJCachedLocationController_Type::Notifier*>(fController.get()));
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

void QJCachedLocationControllerAdapter::endService() {
    // The controller is shut down but not released; the reference stays until the adapter is
    // destroyed.
    if (fController)
        fController->shutdown();
}
