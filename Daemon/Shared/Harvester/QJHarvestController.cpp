/*
 * Decides when harvesting may run, passes platform events to the collectors and schedules their
 * uploads and prunes. Events arrive through the on... handlers, which refresh cached state where
 * needed and then call the collectors subscribed to that type. Collectors report when they next
 * want to upload through setUploadTime(), and one timer is armed for the earliest wish while the
 * upload requirements hold. setup() must supply the collectors before they can subscribe or set a
 * time. shutdown() takes effect once, and the destructor calls it too.
 */
#include "Daemon/Shared/Harvester/QJHarvestController.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ArchiveFiles/QJCommonArchiveFiles.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Common/QJHarvestUuid.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Prefs/PVPreferences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {
// The log handle is created on first use and shared by every later call.
PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

constexpr double kUploadRetryDelay = 3;     // s between two fires of the upload timer at least
constexpr double kRecentActivityWindow = 60; // s a run or walk counts after it ended
constexpr double kRecentVehicleChangeWindow = 30; // s a vehicle connection change counts as recent
constexpr double kGpsDurationGap = 3;         // s between raw fixes that count as GNSS running
// Seconds from 1 January 1970 to 1 January 2001 UTC, the distance between the Unix epoch and the
// platform's absolute time.
constexpr double kUnixFromAbsolute = 978307200;

bool isWalking(int32_t type) {
    return type == QJMotionActivity::kTypeWalking || type == QJMotionActivity::kTypeWalkingSlow;
}

// The controller is told to stand down around an event, and the wishes of its collectors meanwhile are
// gathered into one re-arming.
class UploadTimerLock {
public:
    // Locks at once and unlocks in the destructor, so each way out of the scope re-arms the timer.
    // The controller must outlive the object, which holds a reference to it.
    UploadTimerLock(QJHarvestController& c, void (QJHarvestController::*lock)(), void (QJHarvestController::*unlock)())
        : fController(c), fUnlock(unlock) {
        (fController.*lock)();
    }
    ~UploadTimerLock() { (fController.*fUnlock)(); }

private:
    QJHarvestController& fController;
    void (QJHarvestController::*fUnlock)();
};

} // namespace

// Declares a named local, so it can stand only once in a scope and holds until that scope closes.
// Place it after any call that must itself move the timer, since setUploadTimerFireDate() ignores
// requests while locked.
#define LOCK_UPLOAD_TIMER() \
    UploadTimerLock uploadTimerLock(*this, &QJHarvestController::lockUploadTimer, &QJHarvestController::unlockUploadTimer)

// The order matters here: settings are read before the timers use them, and the clock and metrics
// are set before External gets the controller and can start calling it. The collectors are not
// known yet; setup() brings them.
QJHarvestController::QJHarvestController(std::shared_ptr<QJHarvestControllerInterface::External> external)
    : fExternal(std::move(external)), fSubscribers(kQJHarvestNotificationTypeCount) {
    // The first battery notification is compared with this zeroed record, so a battery that is
    // connected from the start is logged as a change.
    std::memset(static_cast<void*>(&fBattery), 0, sizeof(fBattery));
    for (auto& set : fSubscribers)
        set.max_load_factor(1.0f);
    fExternal->getIsHarvestAllLocations(fIsHarvestAllLocations);
    fExternal->getThermalLevelHighThreshold(fHighThermalThreshold);
    fExternal->getThermalLevelLowThreshold(fLowThermalThreshold);
    fExternal->getMaxHarvestAge(fMaxHarvestAge);
    fExternal->getMaxHarvestPointsPer(fMaxHarvestPointsPer);
    fExternal->getMaxHarvestPointsPerUpload(fMaxHarvestPointsPerUpload);
    fExternal->getDefaultHarvestUploadInterval(fDefaultUploadInterval);
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg\":\"HarvestController-Contruct\", \"isHarvestAllLocations\":%d, \"highThermalThreshold\":%d, "
                  "\"lowThermalThreshold\":%d, \"maxHarvestAge_s\":%.1f, \"maxHarvestPointsPer\":%d}",
                  fIsHarvestAllLocations, fHighThermalThreshold, fLowThermalThreshold, fMaxHarvestAge,
                  fMaxHarvestPointsPer);
    const double now = getCurrentTime();
    // The first requirement period starts now. updateUploadRequirements() and submitMetrics()
    // later credit the time since this point.
    fLastRequirementsChange = now;
    // Counting construction as an upload keeps a data protection notification from starting one
    // during the first upload interval.
    fLastUploadTime = now;
    resetMetrics();

    fExternal->setController(this);
    fExternal->registerForDataProtectionNotification(0);
    // Thermal level, battery saver and call state are followed for the controller's whole life,
    // because they decide whether harvesting or uploading may start at all. Battery and
    // reachability are followed only while harvesting is allowed.
    fExternal->registerForStatusNotification(QJDaemonStatus_Type::kNotificationThermal);
    fExternal->registerForStatusNotification(QJDaemonStatus_Type::kNotificationBatterySaverMode);
    fExternal->registerForTelephonyNotification(QJHarvestControllerInterface::kTelephonyCallStatusChange);

    QJDaemonCache* cache = QJDaemonCache::instance();
    if (cache)
        cache->get("PrivateMode", fPrivateMode);

    // Timers: the prune keeps its period across restarts through "LastPrune".
    double lastPrune = 0;
    // A missing or unusable stored time counts as pruned just now, so the first prune comes after
    // a full period.
    if (!cache || !cache->get("LastPrune", lastPrune) || lastPrune < 1)
        lastPrune = now;
    fLastPruneTime = lastPrune;
    // The first prune waits for what is left of the period, and at least 3 s. With a period of
    // 86400 s and a last prune 80000 s ago it waits 6400 s; after 90000 s the rest is negative and
    // it waits 3 s. The absolute value lets a stored time ahead of the clock count by its
    // distance.
    fFirstPruneDelay = std::max(3.0, fMaxHarvestAge - std::fabs(now - fLastPruneTime));
    fPruneTimer = fExternal->createPersistentTimer("HarvestPruneTimer", "QJHarvestController::onPruneTimer",
                                                   [this] { onPruneTimer(); },
                                                   now + fFirstPruneDelay, fMaxHarvestAge);
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#pruneTimer\", \"nextPruneTime_s\":%.1f}", fFirstPruneDelay);
    // This first date is provisional: setUploadTimerFireDate() replaces it once the requirements
    // and the collectors' wishes are known.
    fUploadTimer = fExternal->createPersistentTimer("HarvestUnlockTimer", "QJHarvestController::onUploadTimer",
                                                    [this] { onUploadTimer(); },
                                                    now + fDefaultUploadInterval, fDefaultUploadInterval);
    if (fExternal->isInternalBuild()) {
        PVLOG_DEFAULT(harvesterLog(), "registering for internal notifications");
        // Debugging aids: an upload pass whatever the requirements say, and a prune that leaves the
        // prune schedule as it is.
        fExternal->observeSystemNotification("QJHarvestController-upload", [this] {
            PVLOG_DEFAULT(harvesterLog(), "QJHarvestController-upload");
            if (!fShutDown)
                uploadAll();
        });
        fExternal->observeSystemNotification("QJHarvestController-prune", [this] {
            PVLOG_DEFAULT(harvesterLog(), "QJHarvestController-prune");
            if (fShutDown)
                return;
            for (auto& [id, harvester] : fSubHarvesters)
                harvester->prune();
        });
    }
    updateUploadRequirements();
}

QJHarvestController::~QJHarvestController() {
    shutdown();
}

double QJHarvestController::getCurrentTime() {
    return fExternal->getCurrentTime();
}

int QJHarvestController::getProviders() {
    return fExternal->getProviders();
}

// Hands over the parts that need the controller to exist first. The collectors are entered before
// applyOverrides(), which sends rules to them, and the proactive policy starts last, once its
// rules are in place and the monitor is initialised.
void QJHarvestController::setup(std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                                std::shared_ptr<QJHarvestPolicyInterface::Proactive> proactivePolicy,
                                std::shared_ptr<QJHarvestPolicyInterface::Trip> tripPolicy,
                                const std::vector<std::shared_ptr<QJSubHarvester>>& subHarvesters) {
    fGpsMonitor = std::move(gpsMonitor);
    fProactivePolicy = std::move(proactivePolicy);
    fTripPolicy = std::move(tripPolicy);
    for (const auto& harvester : subHarvesters) {
        // Null entries are dropped here, so the loops over fSubHarvesters can call through the
        // pointer without a check.
        if (!harvester)
            continue;
        const Identifier id = harvester->getIdentifier();
        fSubHarvesters[id] = harvester;
        // DBL_MAX means that no upload is wanted. The entry must exist, since setUploadTime()
        // refuses an identifier that has none.
        fUploadAttemptTimes[id] = DBL_MAX;
    }
    applyOverrides();
    if (fGpsMonitor && fGpsMonitor->isSupported()) {
        fGpsMonitor->initHarvesting();
        if (fProactivePolicy)
            fProactivePolicy->start();
    } else {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"gps harvesting is not supported\"}");
    }
}

// --- Subscriptions -------------------------------------------------------------------------------------

void QJHarvestController::registerForNotification(Identifier harvester, QJHarvestNotificationType type) {
    // The type indexes fSubscribers below, so it must be in range before that line; the identifier
    // must come from setup().
    if (!fSubHarvesters.count(harvester) || type < 0 || type >= kQJHarvestNotificationTypeCount) {
        PVLOG_FAULT(harvesterLog(), "{\"msg\":\"Unknown SubHarvester registering for notification\", \"subHarvester\":%d, \"type\":%d}",
                    harvester, type);
        return;
    }
    auto& set = fSubscribers[type];
    if (set.count(harvester)) {
        PVLOG_FAULT(harvesterLog(), "{\"msg\":\"SubHarvester re-registered for notification\", \"subHarvester\":\"%{public}s\", \"type\":\"%{public}s\"}",
                    QJSubHarvesterIdentifierName(harvester), QJHarvestNotificationTypeToString(type));
        return;
    }
    const bool first = set.empty();
    set.insert(harvester);
    // A platform source is started for the first subscriber and stopped with the last one, so it
    // runs once however many collectors listen. The collector is already in the set, so an event
    // delivered during the registration finds it.
    if (first)
        registerPlatformSource(type);
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"subharvester registered for notification\", \"subHarvester\":\"%{public}s\", \"type\":\"%{public}s\"}",
                  QJSubHarvesterIdentifierName(harvester), QJHarvestNotificationTypeToString(type));
    // The authorization is told only when it changes: a collector joining after the first would never
    // hear the status in force (and the pass and point-of-interest collectors wait for it), so it is told
    // the cached one now. The first hears it from the source's own refresh.
    if (type == kQJHarvestAppSageAuthorization && !first) {
        // A status of 0 is not passed on.
        int status = fExternal->getAppSageAuthorizationStatus();
        if (status != 0) {
            if (auto it = fSubHarvesters.find(harvester); it != fSubHarvesters.end() && it->second)
                it->second->onAppSageAuthorizationNotification(0, status, &status);
        }
    }
}

void QJHarvestController::unregisterForNotification(Identifier harvester, QJHarvestNotificationType type) {
    if (!fSubHarvesters.count(harvester) || type < 0 || type >= kQJHarvestNotificationTypeCount) {
        PVLOG_FAULT(harvesterLog(), "{\"msg\":\"Unknown SubHarvester unregistering for notification\", \"subHarvester\":%d, \"type\":%d}",
                    harvester, type);
        return;
    }
    auto& set = fSubscribers[type];
    // Dropping a subscription that was not held is silent, and it must not stop a source that
    // others may use.
    if (!set.erase(harvester))
        return;
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"subharvester unregistered for notification\", \"subHarvester\":\"%{public}s\", \"type\":\"%{public}s\"}",
                  QJSubHarvesterIdentifierName(harvester), QJHarvestNotificationTypeToString(type));
    if (set.empty())
        unregisterPlatformSource(type);
}

// Each case here needs its mirror in unregisterPlatformSource(), or a source would go on
// delivering after its last subscriber left.
void QJHarvestController::registerPlatformSource(QJHarvestNotificationType type) {
    using T = QJHarvestControllerInterface;
    switch (type) {
    case kQJHarvestLocation:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester registering for location leech notifications\"}");
        // These two numbers are the kinds that onLocationNotification() accepts: 5 goes to the
        // collectors and 13 only re-weighs the gate.
        fExternal->registerForLocationNotification(5);
        fExternal->registerForLocationNotification(13);
        break;
    case kQJHarvestTelephony:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester registering for telephony notifications\"}");
        // The call status change is missing here on purpose of lifetime: the constructor registers
        // it and shutdown() drops it, whether or not a collector listens.
        fExternal->registerForTelephonyNotification(T::kTelephonyCellMonitorUpdate);
        fExternal->registerForTelephonyNotification(T::kTelephonyRegistrationCellChange);
        fExternal->registerForTelephonyNotification(T::kTelephonyNewServingNetwork);
        break;
    case kQJHarvestAppSageAuthorization:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester registering for AppSage authorization notifications\"}");
        fExternal->registerForAppSageAuthorizationNotification();
        break;
    case kQJHarvestPassora:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester registering for Passora notifications\"}");
        fExternal->registerForPassoraNotification(0);
        fExternal->registerForPassoraNotification(1);
        break;
    case kQJHarvestLeechedVisit:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester registering for leech visit notifications\"}");
        fExternal->startLeechingVisits();
        break;
    case kQJHarvestWifi:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester registering for wifi notificatons\"}");
        fExternal->registerForWifiNotification(3);
        break;
    default:
        break; // status, GPS and motion arrive anyway
    }
}

void QJHarvestController::unregisterPlatformSource(QJHarvestNotificationType type) {
    using T = QJHarvestControllerInterface;
    switch (type) {
    case kQJHarvestLocation:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester unregistering for location notifications\"}");
        fExternal->unregisterForLocationNotification(5);
        fExternal->unregisterForLocationNotification(13);
        break;
    case kQJHarvestTelephony:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester unregistering for telephony notifications\"}");
        fExternal->unregisterForTelephonyNotification(T::kTelephonyCellMonitorUpdate);
        fExternal->unregisterForTelephonyNotification(T::kTelephonyRegistrationCellChange);
        fExternal->unregisterForTelephonyNotification(T::kTelephonyNewServingNetwork);
        break;
    case kQJHarvestAppSageAuthorization:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester unregistering for AppSage authorization notifications\"}");
        fExternal->unregisterForAppSageAuthorizationNotification();
        break;
    case kQJHarvestPassora:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester unregistering for Passora notifications\"}");
        fExternal->unregisterForPassoraNotification(0);
        fExternal->unregisterForPassoraNotification(1);
        break;
    case kQJHarvestLeechedVisit:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester unregistering for leech visit notifications\"}");
        fExternal->stopLeechingVisits();
        break;
    case kQJHarvestWifi:
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvester unregistering for wifi notificatons\"}");
        fExternal->unregisterForWifiNotification(3);
        break;
    default:
        break;
    }
}

// The returned shared pointers also keep each collector alive until the caller's loop is done.
std::vector<std::shared_ptr<QJSubHarvester>> QJHarvestController::subscribersOf(QJHarvestNotificationType type) {
    // Collected first: a handler may register or unregister while the others are called.
    std::vector<std::shared_ptr<QJSubHarvester>> out;
    for (Identifier id : fSubscribers[type]) {
        auto it = fSubHarvesters.find(id);
        if (it != fSubHarvesters.end())
            out.push_back(it->second);
    }
    return out;
}

void QJHarvestController::registerForGpsNotification(QJLocationProvider_Type::Notification n) {
    if (fGpsMonitor)
        fGpsMonitor->registerForNotification(n);
    // The navigation session is told even when there is no monitor, so its registrations and
    // removals stay paired.
    fNavigationSession.onGpsRegistered();
}

void QJHarvestController::unregisterForGpsNotification(QJLocationProvider_Type::Notification n) {
    if (fGpsMonitor)
        fGpsMonitor->unregisterForNotification(n);
    fNavigationSession.onGpsUnregistered();
}

// --- Gate ----------------------------------------------------------------------------------------------

void QJHarvestController::updateHarvestingAllowed() {
    // The first condition that fails gives the reason, and the later ones are not asked. The
    // reason is logged only on the step from allowed to refused, so moving from one refusal to
    // another is silent.
    const char* refusal = nullptr;
    if (!fHarvestingEnabled)
        refusal = "Harvesting not allowed: disabled";
    else if (!fExternal->isLocationServicesEnabled())
        refusal = "Harvesting not allowed: location services disabled";
    else if (!fThermalLowCpuAcceptable)
        refusal = "Harvesting not allowed: thermal level unacceptable";
    else if (fPrivateMode)
        refusal = "Harvesting not allowed: in private mode";
    else if (fBatterySaver)
        refusal = "Harvesting not allowed: battery saver mode enabled";
    else if (!fExternal->hasAuthorizedClients())
        refusal = "Harvesting not allowed: no authorized clients";
    else if (fExternal->isGpsSimulationEnabled())
        refusal = "Harvesting not allowed: gps simulation enabled";
    else if (fExternal->isLocationSimulationEnabled())
        refusal = "Harvesting not allowed: location simulation enabled";
    if (refusal) {
        if (fHarvestingAllowed)
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"%{public}s\"}", refusal);
        fHarvestingAllowed = false;
        return;
    }
    if (!fHarvestingAllowed)
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Harvesting now allowed\"}");
    fHarvestingAllowed = true;
}

// Call this after any input of the gate changes. The proactive policy hears the result on each
// call, while the collectors and monitors are touched only when the result flips.
void QJHarvestController::updateHarvestingState() {
    const bool was = fHarvestingAllowed;
    updateHarvestingAllowed();
    if (fProactivePolicy)
        fProactivePolicy->setHarvesting(fHarvestingAllowed);
    if (was == fHarvestingAllowed)
        return;
    {
        // The inner scope ends the lock before updateUploadRequirements() runs, because a locked
        // timer ignores a new fire date.
        LOCK_UPLOAD_TIMER();
        applyHarvestingTransition();
    }
    // The reachability just changed without a status notification: weigh the requirements with it, or
    // the timer would wait for the next notification to be armed.
    updateUploadRequirements();
}

// Runs only when the gate flips, so each start below is matched by one stop. Monitors and
// reachability are ready before the collectors are enabled, so a collector that asks for them in
// enable() gets current answers.
void QJHarvestController::applyHarvestingTransition() {
    if (fHarvestingAllowed) {
        batteryMonitoring(true);
        if (fGpsMonitor)
            fGpsMonitor->gpsHarvesting(true);
        motionActivityMonitoring(true);
        // Reachability was not followed while harvesting was refused, so the present value is read
        // here instead of waiting for the next notification.
        const int reachability = fExternal->getReachability();
        if (reachability != fReachability)
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Reachability changed state\", \"old\":%d, \"new\":%d}", fReachability,
                          reachability);
        fReachability = reachability;
        fExternal->registerForStatusNotification(QJDaemonStatus_Type::kNotificationReachability);
        // The real-time collector reads the push connection when it is enabled and follows its changes.
        fExternal->registerForStatusNotification(QJDaemonStatus_Type::kNotificationPushService);
        for (auto& [id, harvester] : fSubHarvesters)
            harvester->enable();
    } else {
        batteryMonitoring(false);
        if (fProactivePolicy)
            fProactivePolicy->setHarvesting(false);
        if (fGpsMonitor)
            fGpsMonitor->gpsHarvesting(false);
        motionActivityMonitoring(false);
        // Updates stop with the registration below, so the last known value must not be kept as if
        // it were current.
        fReachability = 0;
        fExternal->unregisterForStatusNotification(QJDaemonStatus_Type::kNotificationReachability);
        fExternal->unregisterForStatusNotification(QJDaemonStatus_Type::kNotificationPushService);
        // Both periods are closed here because the motion events that would end them no longer
        // arrive.
        fNavigationSession.stopVehicleConnected();
        fNavigationSession.stopAutomotiveActivity();
        for (auto& [id, harvester] : fSubHarvesters)
            harvester->disable();
    }
}

void QJHarvestController::setHarvestingEnabled(bool enabled) {
    // Repeated calls stop here, so the registrations below are made and dropped in pairs.
    if (enabled == fHarvestingEnabled)
        return;
    fHarvestingEnabled = enabled;
    // These are the kinds that onManagerNotification() handles. They are followed while harvesting
    // is enabled, even if another condition refuses it, so that the gate can open again.
    for (int n : {2, 4, 0}) {
        if (enabled)
            fExternal->registerForManagerNotification(n);
        else
            fExternal->unregisterForManagerNotification(n);
    }
    updateHarvestingState();
}

void QJHarvestController::setPrivateMode(bool privateMode) {
    // The constructor loads the stored mode straight into the field, so a call with that same
    // value changes nothing.
    if (privateMode == fPrivateMode)
        return;
    fPrivateMode = privateMode;
    updateHarvestingState();
}

void QJHarvestController::batteryMonitoring(bool on) {
    // The flag makes repeated requests harmless to the registration, which is made once and
    // dropped once.
    if (on == fBatteryMonitoringOn)
        return;
    fBatteryMonitoringOn = on;
    if (on) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"starting battery monitoring\"}");
        fExternal->registerForStatusNotification(QJDaemonStatus_Type::kNotificationBattery);
    } else {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"stopping battery monitoring\"}");
        fExternal->unregisterForStatusNotification(QJDaemonStatus_Type::kNotificationBattery);
    }
}

// --- Motion --------------------------------------------------------------------------------------------

void QJHarvestController::motionActivityMonitoring(bool on) {
    // Without motion hardware support nothing is registered and the flag stays off, so the
    // activities keep their empty values.
    if (!fExternal->hasMotionActivity() || on == fMotionActivityMonitoringOn)
        return;
    fMotionActivityMonitoringOn = on;
    if (on) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"starting motion activity monitoring\"}");
        fExternal->registerForMotionStateNotification(2);
        fExternal->registerForMotionStateNotification(3);
        // Each start gets its own number, and the callback carries the number it was made with. A
        // fetch begun in start 1 that answers during start 2 is dropped.
        const uint32_t start = ++fMotionMonitoringStarts;
        fExternal->fetchMostRecentVehicleConnection([this, start](double begin, double end) {
            // Answered after monitoring stopped (and perhaps started again): the stop already forgot the
            // connection, and a car period opened now would run on while harvesting is refused.
            if (!fMotionActivityMonitoringOn || start != fMotionMonitoringStarts)
                return;
            // A connection with a begin time and no end yet is still open. A begin of 800000000
            // with an end of -1 counts as connected; with an end of 800000600 it does not.
            const bool connected = begin > 0 && end < 0;
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"fetched most recent connection\", \"connected\":%d}", connected);
            onVehicleConnectionChanged(connected);
        });
    } else {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"stopping motion activity monitoring\"}");
        fExternal->unregisterForMotionStateNotification(2);
        fExternal->unregisterForMotionStateNotification(3);
        fRawMotionActivity = QJMotionActivity{};
        fMotionActivity = QJMotionActivity{};
        fDominantMotionActivity = QJMotionActivity{};
        // A negative time marks the state as unknown, so the first state learned after a restart
        // is not taken for a fresh change.
        fVehicleConnectionChangeTime = -1;
        fVehicleConnected = false;
    }
}

// Fed by both the fetch and each motion record of kind 2. The change time separates three cases:
// unknown until now, really changed, and the same as before, which leaves the time alone.
void QJHarvestController::onVehicleConnectionChanged(bool connected) {
    const double now = getCurrentTime();
    if (fVehicleConnectionChangeTime < 0) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"vehicle connected state changed, was unknown\", \"connected\":%d}", connected);
        fVehicleConnected = connected;
        // Learned, not seen happening: no change counts as recent.
        fVehicleConnectionChangeTime = now - kRecentActivityWindow;
    } else if (connected != fVehicleConnected) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"vehicle connected state changed\", \"old\":%d, \"new\":%d}",
                      fVehicleConnected, connected);
        fVehicleConnected = connected;
        fVehicleConnectionChangeTime = now;
    }
    // The session is told on each call, changed or not, so its vehicle period follows the state
    // even when it was just learned.
    if (fVehicleConnected)
        fNavigationSession.startVehicleConnected();
    else
        fNavigationSession.stopVehicleConnected();
}

// A change seen at 1000 s counts up to and including 1030 s.
bool QJHarvestController::vehicleConnectionChangedRecently() {
    // A state learned from the fetch was stamped a full activity window back, so it never counts.
    return fVehicleConnectionChangeTime > 0 &&
           getCurrentTime() - fVehicleConnectionChangeTime <= kRecentVehicleChangeWindow;
}

void QJHarvestController::onMotionStateNotification(int client, int kind, const QJMotionActivity& activity) {
    if (kind == 2) {
        // The record's flag carries the car connection state.
        onVehicleConnectionChanged(activity.flag);
        fMotionActivity = activity;
        // The raw activity is the same record with type and confidence taken from its raw fields,
        // so its timestamp and other fields match the processed one.
        fRawMotionActivity = activity;
        fRawMotionActivity.type = static_cast<QJMotionActivity::Type>(activity.rawMotionType);
        fRawMotionActivity.confidence = static_cast<QJMotionActivity::Confidence>(activity.rawConfidence);
    } else if (kind == 3) {
        const int32_t oldType = fDominantMotionActivity.type;
        const int32_t newType = activity.type;
        // An unchanged dominant type ends the handling here: neither the gate nor the subscribers
        // hear of it, and the stored confidence and timestamp stay those of the first record.
        if (newType == oldType)
            return;
        // A reference to the member, not a copy, so the old values must be logged before the
        // assignment below overwrites them.
        const QJMotionActivity& was = fDominantMotionActivity;
        PVLOG_DEFAULT(harvesterLog(),
                      "{\"msg\":\"dominant motion activity changed\", "
                      "\"old\":{\"type\":%d, \"confidence\":%d, \"mounted\":%d, \"timestamp\":%.3f}, "
                      "\"new\":{\"type\":%d, \"confidence\":%d, \"mounted\":%d, \"timestamp\":%.3f}}",
                      oldType, int(was.confidence), int(was.mountedState), was.timestamp, newType,
                      int(activity.confidence), int(activity.mountedState), activity.timestamp);
        fDominantMotionActivity = activity;
        const double now = getCurrentTime();
        if (newType == QJMotionActivity::kTypeRunning) {
            // The value 1 lies far in the past and switches the recent window off while the run
            // lasts, when the type itself answers. The real time is stored when the run ends, and
            // isUserMoving() then counts it for another 60 s.
            fLastRunningTime = 1;
            if (isWalking(oldType))
                fLastWalkingTime = now;
        } else {
            // The run's end and the walk's start or end are weighed apart.
            if (oldType == QJMotionActivity::kTypeRunning)
                fLastRunningTime = now;
            if (isWalking(newType))
                fLastWalkingTime = 1;
            else if (isWalking(oldType))
                fLastWalkingTime = now;
        }
        // Reads the activity stored above, so it must come after the assignment.
        if (isInVehicle())
            fNavigationSession.startAutomotiveActivity();
        else
            fNavigationSession.stopAutomotiveActivity();
        // This may refuse harvesting, and motion monitoring then clears the stored activities. The
        // subscribers below are given the caller's record, which is not affected.
        updateHarvestingState();
    }
    for (auto& harvester : subscribersOf(kQJHarvestMotionState))
        harvester->onMotionStateNotification(client, kind, &activity);
}

bool QJHarvestController::isInVehicle() {
    return QJMotionActivity::isTypeInVehicle(fDominantMotionActivity.type);
}

// True for movement seen by GPS, a vehicle, a run or a walk, and for 60 s after a run or walk
// ended. A walk that ended at 1000 s still counts at 1059 s but not at 1060 s, which bridges short
// stops.
bool QJHarvestController::isUserMoving() {
    const double now = getCurrentTime();
    const int32_t type = fDominantMotionActivity.type;
    return (fGpsMonitor && fGpsMonitor->isMoving(now)) || isInVehicle() || type == QJMotionActivity::kTypeRunning || now - fLastRunningTime < kRecentActivityWindow ||
           isWalking(type) || now - fLastWalkingTime < kRecentActivityWindow;
}

// --- Status and manager --------------------------------------------------------------------------------

void QJHarvestController::onStatusNotification(int, QJDaemonStatus_Type::Notification kind,
                                               const QJDaemonStatus_Type::NotificationData& data) {
    // The controller's own state is brought up to date first. The requirements and then the
    // collectors follow, so a collector that asks back during its callback gets the new values.
    switch (kind) {
    case QJDaemonStatus_Type::kNotificationReachability: {
        ++fMetrics.reachabilityNotifications;
        const int32_t value = data.reachability.to;
        if (value != fReachability)
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Reachability changed state\", \"old\":%d, \"new\":%d}", fReachability, value);
        fReachability = value;
        break;
    }
    case QJDaemonStatus_Type::kNotificationBattery: {
        ++fMetrics.batteryNotifications;
        const bool connected = data.battery.connected;
        // The log needs the old record, so this comparison stays ahead of the assignment.
        if (connected != fBattery.connected)
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Battery changed state\", \"state\":\"%{public}s\"}",
                          connected ? "Connected" : "Disconnected");
        fBattery = data.battery;
        fNavigationSession.addBatteryState(fBattery.connected, static_cast<float>(fBattery.level));
        if (fProactivePolicy)
            fProactivePolicy->updatePolicyFromBattery(fBattery);
        break;
    }
    case QJDaemonStatus_Type::kNotificationThermal: {
        ++fMetrics.thermalNotifications;
        const int32_t level = data.value;
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"onThermalStatusNotification\", \"level\":%d}", level);
        fThermalLevel = level;
        // Both flags start from their present values, so a level between the thresholds changes
        // nothing. This keeps harvesting from switching back and forth around one limit.
        bool low = fThermalLowCpuAcceptable, high = fThermalHighCpuAcceptable;
        // With thresholds of 10 and 20, level 20 refuses heavy work, 21 refuses light work too,
        // and 15 on the way down keeps both refused until 10 allows them again.
        if (level >= fHighThermalThreshold) {
            high = false;
            if (level > fHighThermalThreshold)
                low = false;
        } else if (level <= fLowThermalThreshold) {
            low = high = true;
        }
        const bool changed = low != fThermalLowCpuAcceptable || high != fThermalHighCpuAcceptable;
        if (low != fThermalLowCpuAcceptable)
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"thermal (low cpu tasks) transition\", \"acceptable\":%d}", low);
        if (high != fThermalHighCpuAcceptable)
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"thermal (high cpu tasks) transition\", \"acceptable\":%d}", high);
        fThermalLowCpuAcceptable = low;
        fThermalHighCpuAcceptable = high;
        // Only the light-work flag is part of the gate, but a change of either one leads to a new
        // check.
        if (changed)
            updateHarvestingState();
        break;
    }
    case QJDaemonStatus_Type::kNotificationBatterySaverMode:
        fBatterySaver = data.flag;
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"battery save mode state update\", \"on\":%d}", fBatterySaver);
        updateHarvestingState();
        break;
    default:
        break;
    }
    // Must run before the lock on the next line, because a new fire date is ignored while the
    // timer is locked.
    updateUploadRequirements();
    LOCK_UPLOAD_TIMER();
    for (auto& harvester : subscribersOf(kQJHarvestStatus))
        harvester->onStatusNotification(kind, data);
}

void QJHarvestController::onManagerNotification(int, int kind, const void* data) {
    ++fMetrics.managerNotifications;
    switch (kind) {
    case 0:
        // The gate is settled before the caches are cleared, so collectors that lose their
        // permission are disabled first and cleared afterwards.
        updateHarvestingState();
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"location services reset, clearing all local cache\"}");
        clearLocalCache();
        break;
    case 2:
        updateHarvestingState();
        break;
    case 4: {
        updateHarvestingState();
        // The state the notification announces, not the switch as it reads now: switched off and on again
        // before this runs, the points gathered before the switch went off must still go.
        const auto* record = static_cast<const QJClientManager_Type::NotificationData*>(data);
        // Without a record the present setting is used. Anything announced other than 1 clears the
        // caches.
        const int32_t announced = record ? record->second : (fExternal->isLocationServicesEnabled() ? 1 : 0);
        if (announced != 1) {
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"location services disabled, clearing all local cache\"}");
            clearLocalCache();
        }
        break;
    }
    default:
        break;
    }
}

// Goes further than clearAllHarvestPoints(): it also forgets the trip identifier and the last raw
// fix. The trip policy makes a new identifier at the next fix, so records from before and after
// the clearing do not share one.
void QJHarvestController::clearLocalCache() {
    for (auto& [id, harvester] : fSubHarvesters)
        harvester->clear();
    if (fTripPolicy)
        fTripPolicy->resetTripId();
    fLastGpsLocation = QJDaemonLocation{};
}

void QJHarvestController::clearAllHarvestPoints() {
    for (auto& [id, harvester] : fSubHarvesters)
        harvester->clear();
}

// --- Locations and other inputs ------------------------------------------------------------------------

void QJHarvestController::onLocationNotification(int client, int kind, const void* data) {
    // Counted before the gate, so the metric also includes notifications that are then dropped.
    ++fMetrics.locationNotifications;
    if (!fHarvestingAllowed)
        return;
    if (kind == 5) {
        // Collectors may each set a new upload time while handling the fix. The lock gathers those
        // into one change of the timer at the end.
        LOCK_UPLOAD_TIMER();
        for (auto& harvester : subscribersOf(kQJHarvestLocation))
            harvester->onLocationNotification(client, kind, data);
    } else if (kind == 13) {
        updateHarvestingState();
    } else {
        PVLOG_FAULT(harvesterLog(), "{\"msg\":\"Harvester received an un-registered location notification\", \"notification\":%d}", kind);
    }
}

// Raw fixes feed the proactive policy and the navigation statistics; collectors get the validated
// ones through onValidatedGpsLocation().
void QJHarvestController::onRawGpsLocation(const QJDaemonLocation& location) {
    ++fMetrics.rawGpsNotifications;
    if (fProactivePolicy)
        fProactivePolicy->updatePolicyProactiveFromGps(location);
    if (fNavigationSession.isActive()) {
        // Adds up the time during which GNSS really delivered. Fixes at 100 s and 101 s add 1 s, a
        // gap of 3 s or more adds nothing, and neither does a repeated or older timestamp.
        const double gap = location.timestamp - fLastGpsLocation.timestamp;
        if (gap > 0 && gap < kGpsDurationGap)
            fNavigationSession.addGpsDuration(gap);
        // Once the navigation app has been seen in the session the client query is not repeated.
        if (!fNavigationSession.mapsUsed && fExternal->isNavigationAppLocationClient())
            fNavigationSession.setMapsUsed();
    }
    // Stored outside a session as well, so a session's first gap is measured from the latest raw
    // fix.
    fLastGpsLocation = location;
}

void QJHarvestController::onValidatedGpsLocation(int client, QJLocationProvider_Type::Notification n,
                                                 const QJLocationProvider_Type::NotificationData& data) {
    ++fMetrics.validatedGpsNotifications;
    LOCK_UPLOAD_TIMER();
    // The trip policy must come before the collectors. It compares the fix with the times they
    // last stored one, and a collector that stored this fix first would close the gap and hide a
    // new trip. The collectors also copy the record it refreshes here.
    if (fTripPolicy)
        fTripPolicy->onGpsLocation(data.location);
    // The whole notification, as location notifications go: the collectors read the fix's private part.
    for (auto& harvester : subscribersOf(kQJHarvestGpsLocation))
        harvester->onGpsLocationNotification(client, n, &data);
}

void QJHarvestController::onTelephonyNotification(int client, QJHarvestControllerInterface::TelephonyNotification kind,
                                                  const void* data) {
    if (kind == QJHarvestControllerInterface::kTelephonyCallStatusChange) {
        bool active = false;
        // If the call state cannot be read, the previous one stays in force.
        // uploadRequirementsMet() uses it to hold back uploads over cellular.
        if (fExternal->getActiveCall(active))
            fCallActive = active;
    }
    LOCK_UPLOAD_TIMER();
    for (auto& harvester : subscribersOf(kQJHarvestTelephony))
        harvester->onTelephonyNotification(client, kind, data);
}

void QJHarvestController::onWifiNotification(int client, int kind, const void* data) {
    for (auto& harvester : subscribersOf(kQJHarvestWifi))
        harvester->onWifiNotification(client, kind, data);
}

void QJHarvestController::onPassoraNotification(int client, int kind, const void* data) {
    for (auto& harvester : subscribersOf(kQJHarvestPassora))
        harvester->onPassoraHarvestNotification(client, kind, data);
}

void QJHarvestController::onAppSageAuthorizationChanged(int status) {
    for (auto& harvester : subscribersOf(kQJHarvestAppSageAuthorization))
        harvester->onAppSageAuthorizationNotification(0, status, &status);
}

void QJHarvestController::onLocationOfInterest(const void* visit, int locationOfInterestType) {
    // A type of 0 is not passed on to the visit subscribers.
    if (locationOfInterestType == 0)
        return;
    for (auto& harvester : subscribersOf(kQJHarvestLeechedVisit))
        harvester->onLeechedVisitNotification(0, locationOfInterestType, visit);
}

bool QJHarvestController::isWifiPowerOn() {
    return fExternal->isWifiPowerOn();
}

void QJHarvestController::getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& accessPoints,
                                             double& scanTime) {
    fExternal->getWifiScanResults(accessPoints, scanTime);
}

bool QJHarvestController::retrieveAppSageLocation() {
    // At most one request per window: within it the last one stands for this one. Only a request that
    // succeeded opens a window (one that failed showed nothing).
    const double now = getCurrentTime();
    if (fAppSageRequestSucceeded && now - fAppSageLastRequestTime < fAppSageLocationWindow)
        return true;
    // The location is used only to make the request; callers learn whether it succeeded, not where
    // it was.
    QJDaemonLocation location;
    if (!fExternal->retrieveAppSageLocation(location))
        return false;
    fAppSageLastRequestTime = now;
    fAppSageRequestSucceeded = true;
    return true;
}

// The setting that harvests all locations comes first and bypasses both the gate and the monitor.
// Otherwise the gate must be open and the monitor must accept the fix; without a monitor nothing
// is eligible.
bool QJHarvestController::isHarvestEligible(const QJDaemonLocation& location) {
    if (fIsHarvestAllLocations) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#warning: faking harvest eligibility\"}");
        return true;
    }
    if (fHarvestingAllowed)
        return fGpsMonitor && fGpsMonitor->isGpsHarvestingEligible(location);
    const double age = getCurrentTime() - location.timestamp;
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"not harvesting, harvesting now allowed\", \"age_s\":%.1f}", age);
    return false;
}

// --- Overrides -----------------------------------------------------------------------------------------

void QJHarvestController::applyOverrides() {
    QJNameValuePair overrides;
    if (fExternal->getHarvestRuleOverrides(overrides)) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"found default overrides - applying\"}");
    } else if (fExternal->getNetworkHarvestRuleOverrides(overrides)) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"found network overrides - applying\"}");
    } else {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"no overrides found in daemon settings or network settings\"}");
        // With no source the rules are an empty set, which is still sent to every collector.
        overrides = QJNameValuePair();
    }
    const QJDaemonLocation last = fGpsMonitor ? fGpsMonitor->getLastLocation() : QJDaemonLocation{};
    const double accuracy = last.horizontalAccuracy;
    const double latitude = last.coordinate.latitude;
    const double longitude = last.coordinate.longitude;

    QJNameValuePair chosen;
    bool found = false;
    PVArrayRef locations;
    // A negative accuracy marks a position that cannot be used, and the boxes are then skipped in
    // favour of the general rules.
    if (accuracy >= 0 && overrides.get(PVString::create("Locations"), locations) && locations) {
        const size_t count = locations->count();
        // The first box that contains the position ends the search, so the order of the entries
        // decides between overlapping boxes.
        for (size_t i = 0; i < count && !found; ++i) {
            QJNameValuePair entry;
            double latMin, latMax, lonMin, lonMax;
            QJNameValuePair rules;
            // An entry counts only with all four bounds and its rules. An incomplete one is logged
            // and skipped, and the search goes on with the next.
            if (!overrides.get("Locations", entry, static_cast<int>(i)) || !entry.get("LatitudeMin", latMin) ||
                !entry.get("LatitudeMax", latMax) || !entry.get("LongitudeMin", lonMin) ||
                !entry.get("LongitudeMax", lonMax) || !entry.get("Rules", rules)) {
                PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"location-specific entry is incomplete\", \"index\":%zu}", i);
                continue;
            }
            // The bounds belong to the box. A position of 37.33, -122.03 lies in a box of latitude
            // 37 to 38 and longitude -123 to -122. Each minimum must not exceed its maximum, or
            // the box matches nothing.
            if (latMin <= latitude && latitude <= latMax && lonMin <= longitude && longitude <= lonMax) {
                // The position is private; the box is the configuration's own.
                PVLOG_DEFAULT(harvesterLog(),
                              "{\"msg\":\"applying bounding-box-specific overrides\", \"position\":\"%{private}.6f,%{private}.6f\", "
                              "\"bounds\":\"%.4f..%.4f,%.4f..%.4f\"}",
                              latitude, longitude, latMin, latMax, lonMin, lonMax);
                chosen = rules;
                found = true;
            }
        }
    }
    if (!found) {
        QJNameValuePair defaults;
        if (overrides.get("Default", defaults)) {
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"applying overrides\"}");
            chosen = defaults;
        } else {
            chosen = overrides;
        }
    }
    for (auto& [id, harvester] : fSubHarvesters)
        harvester->applyHarvestRules(chosen);
    // The proactive policy's battery threshold is a harvest rule too ("ProactiveBatteryLevel").
    if (fProactivePolicy)
        fProactivePolicy->applyHarvestRules(chosen);
}

bool QJHarvestController::isStoreDemoMode() {
    // Read once per process: a preference changed later shows only after a restart. A missing or
    // non-boolean value counts as false.
    static const bool demo = [] {
        auto value = PVCast<PVBoolean>(PVPreferences::copyValue("StoreDemoMode", "com.veltrix.demo-settings", "mobile"));
        if (value && value->value()) {
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Running Veltrix Store 'demo' mode.\"}");
            return true;
        }
        return false;
    }();
    return demo;
}

void QJHarvestController::takePowerAssertion(const char* reason) {
    // Created at the first request and reused for the later ones.
    if (!fPowerAssertion)
        fPowerAssertion = std::make_unique<QJPowerAssertion>("LocationHarvester", this, 120);
    fPowerAssertion->takePowerAssertion(reason);
}

// --- Upload and prune schedule -------------------------------------------------------------------------

bool QJHarvestController::uploadRequirementsMet() {
    // This limit is fixed and separate from the configured thresholds that govern harvesting, so
    // uploads can stop while harvesting goes on.
    if (fThermalLevel >= 10) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"thermal level is too high - no network request\", \"level\":%d}", fThermalLevel);
        return false;
    }
    if (fReachability == QJDaemonStatus_Type::kReachabilityCellular) {
        // An active call does not return at once, so the roaming check below still runs and both
        // reasons can appear in the log.
        bool met = true;
        if (fCallActive) {
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"currently have active or held calls - no network requests over cellular\"}");
            met = false;
        }
        if (fExternal->getRegistrationStatus() == 5) {
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"currently roaming - no network requests over cellular\"}");
            return false;
        }
        return met;
    }
    if (fReachability == QJDaemonStatus_Type::kReachabilityUnavailable) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"no data available - no network requests\"}");
        return false;
    }
    return true;
}

// Call this after anything that uploadRequirementsMet() reads may have changed. Nothing happens
// unless the answer flips; then the elapsed time is credited and the timer is armed or stopped.
void QJHarvestController::updateUploadRequirements() {
    const bool met = uploadRequirementsMet();
    if (met == fUploadRequirementsMet)
        return;
    // The time since the last change belongs to the state that is ending, so it is added before
    // the flag flips. If the requirements held from 0 s to 100 s and failed until 130 s, 100 s go
    // to one sum and 30 s to the other.
    const double now = getCurrentTime();
    (fUploadRequirementsMet ? fDurationRequirementsMet : fDurationRequirementsNotMet) += now - fLastRequirementsChange;
    fLastRequirementsChange = now;
    // The flag must be stored before the timer is set, since setUploadTimerFireDate() refuses to
    // arm while it is false.
    fUploadRequirementsMet = met;
    setUploadTimerFireDate(met ? getEarliestUploadAttemptTime() : DBL_MAX);
}

// Gives DBL_MAX when no collector wants an upload, which the timer functions take as disarmed.
double QJHarvestController::getEarliestUploadAttemptTime() const {
    double earliest = DBL_MAX;
    for (const auto& [id, t] : fUploadAttemptTimes)
        earliest = std::min(earliest, t);
    return earliest;
}

// The lock is a flag and not a count: the first unlock ends it, even if it was locked twice. Do
// not rely on an outer scope staying locked after an inner one closes.
void QJHarvestController::lockUploadTimer() {
    PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"%{public}s\"}", fUploadTimerLocked ? "#uploadTimer already locked" : "#uploadTimer locked");
    fUploadTimerLocked = true;
}

void QJHarvestController::unlockUploadTimer() {
    if (!fUploadTimerLocked) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"#uploadTimer already unlocked\"}");
        return;
    }
    // Cleared before the fire date is set, because setUploadTimerFireDate() does nothing while the
    // flag is on.
    fUploadTimerLocked = false;
    PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"#uploadTimer unlocked\"}");
    // Set by setUploadTime() when a wish changed during the lock. However many collectors changed
    // theirs, the timer moves once, to the earliest.
    if (fUploadTimesDirty) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"cleaning dirty #uploadTimer times\"}");
        setUploadTimerFireDate(getEarliestUploadAttemptTime());
        fUploadTimesDirty = false;
    }
}

// Records one collector's wish, with DBL_MAX to withdraw it. With wishes of 500 and 300 the timer
// goes to 300; when the second is withdrawn it moves to 500.
void QJHarvestController::setUploadTime(Identifier harvester, double t) {
    auto it = fUploadAttemptTimes.find(harvester);
    if (it == fUploadAttemptTimes.end()) {
        PVLOG_FAULT(harvesterLog(), "{\"msg\":\"Unknown SubHarvester notifying of #uploadTimer fire date.\", \"subHarvester\":%d}", harvester);
        return;
    }
    // An unchanged wish neither logs nor touches the timer.
    if (it->second == t)
        return;
    it->second = t;
    if (t == DBL_MAX)
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#uploadTimer invalid time reported\", \"subHarvester\":\"%{public}s\"}",
                      QJSubHarvesterIdentifierName(harvester));
    else
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#uploadTimer upload time set\", \"subHarvester\":\"%{public}s\", \"time\":%.1f, \"in_s\":%.1f}",
                      QJSubHarvesterIdentifierName(harvester), t, t - getCurrentTime());
    if (fUploadTimerLocked)
        fUploadTimesDirty = true;
    else
        setUploadTimerFireDate(getEarliestUploadAttemptTime());
}

// The one place that moves the upload timer. A request passes the same-time, lock and requirement
// checks in that order, and may then be delayed. A request refused for the requirements is not
// lost: the wishes stay in fUploadAttemptTimes, and updateUploadRequirements() reads them when the
// requirements are met again.
void QJHarvestController::setUploadTimerFireDate(double t) {
    if (t == fUploadTimerFireTime) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"#uploadTimer already set to this time\"}");
        return;
    }
    if (fUploadTimerLocked) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"#uploadTimer locked, ignoring timer update request\"}");
        return;
    }
    // Disarming is always allowed: requirements that just failed must stop the timer.
    if (!fUploadRequirementsMet && t != DBL_MAX) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"Upload requirements not met, ignoring #uploadTimer update request\"}");
        return;
    }
    // Keeps at least 3 s between firings, so a collector that asks for an immediate retry cannot
    // make the timer spin. After a firing at 100 s, a wish for 101 s becomes 103 s. DBL_MAX as the
    // last firing means none yet, and a request to disarm is never moved.
    if (fUploadTimerLastFire != DBL_MAX && t < fUploadTimerLastFire + kUploadRetryDelay) {
        t = fUploadTimerLastFire + kUploadRetryDelay;
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#uploadTimer fired twice quickly, adding delay\", \"uploadDelay_s\":%.0f}", kUploadRetryDelay);
    }
    if (fUploadTimer)
        fUploadTimer->setNextFireDate(t);
    // Holds the date after any delay, and that is what the next request is compared with.
    fUploadTimerFireTime = t;
    if (t == DBL_MAX)
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#uploadTimer disabled\"}");
    else
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#uploadTimer fire date set\", \"time\":%.1f}", t);
}

void QJHarvestController::onUploadTimer() {
    // A firing already queued when the controller shut down finds the collectors gone.
    if (fShutDown)
        return;
    // Stored before the uploads, because collectors may set their next time while uploading and
    // the minimum delay is measured from this firing.
    fUploadTimerLastFire = getCurrentTime();
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#uploadTimer fired\"}");
    // Asked anew instead of using the stored flag, so the decision rests on the conditions at the
    // moment of firing.
    if (uploadRequirementsMet())
        uploadAll();
    else
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#uploadTimer upload requirements not met, skipping upload\"}");
}

// Gives every collector its chance to upload, whichever one the timer was set for. It does not
// check the requirements; the timer and the data protection handler do that before calling.
void QJHarvestController::uploadAll() {
    // Marks when the pass started, not that an upload succeeded. The data protection handler uses
    // it to avoid a second pass too soon.
    fLastUploadTime = getCurrentTime();
    for (auto& [id, harvester] : fSubHarvesters)
        harvester->upload();
    // Metrics follow after all uploads have been started, the controller's own first and then the
    // collectors'.
    submitMetrics();
    for (auto& [id, harvester] : fSubHarvesters)
        harvester->submitMetrics();
}

void QJHarvestController::onPruneTimer() {
    // After shutdown the last prune time is already stored: a later prune would be lost from it.
    if (fShutDown)
        return;
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#pruneTimer fired\", \"lastPruneTime\":%.1f, \"maxHarvestAge_s\":%.1f}",
                  fLastPruneTime, fMaxHarvestAge);
    // Kept in memory until shutdown() writes it to the cache, where the next controller's
    // constructor reads it.
    fLastPruneTime = getCurrentTime();
    for (auto& [id, harvester] : fSubHarvesters)
        harvester->prune();
}

void QJHarvestController::onDataProtectionNotification(int, int, int value) {
    // Only a value of 0 can lead to an upload.
    if (value != 0)
        return;
    if (!uploadRequirementsMet()) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"upload requirements not met, skipping DataProtection-initiated upload\"}");
        return;
    }
    // The timer is stopped here and armed again by the next fire date it is given: forget the one it had,
    // so that even the same wish arms it again.
    if (fUploadTimer)
        fUploadTimer->invalidate();
    // If no collector has a wish, the request below is DBL_MAX too. It then equals this value and
    // the timer stays stopped.
    fUploadTimerFireTime = DBL_MAX;
    // A pass within the default interval is not repeated. With an interval of 3600 s and a pass
    // 600 s ago, only the timer is armed again.
    if (getCurrentTime() - fLastUploadTime < fDefaultUploadInterval) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"uploaded too recently, skipping DataProtection-initiated upload\"}");
        setUploadTimerFireDate(getEarliestUploadAttemptTime());
    } else {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"starting DataProtection-initiated upload\"}");
        uploadAll();
        setUploadTimerFireDate(getEarliestUploadAttemptTime());
    }
}

// Starts a new metrics record. The identifier is worked out again each time, so the record picks
// up a new half-year without a restart; the timestamp stays -1 until the record is submitted.
void QJHarvestController::resetMetrics() {
    fMetrics = QJDaemonStats_Type::MainHarvesterMetrics{};
    fMetrics.valid = true;
    fMetrics.timestamp = -1;
    fMetrics.metricsIdentifier = getMetricsIdentifier();
}

void QJHarvestController::submitMetrics() {
    const double now = getCurrentTime();
    (fUploadRequirementsMet ? fDurationRequirementsMet : fDurationRequirementsNotMet) += now - fLastRequirementsChange;
    fLastRequirementsChange = now;
    fMetrics.durationMinimumUploadRequirementsMet = fDurationRequirementsMet;
    fMetrics.durationMinimumUploadRequirementsNotMet = fDurationRequirementsNotMet;
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg\":\"MainHarvesterMetrics\", \"reachabilityNotifications\":%u, \"batteryNotifications\":%u, "
                  "\"thermalNotifications\":%u, \"locationNotifications\":%u, \"rawsGpsNotifications\":%u, "
                  "\"validatedGpsNotifications\":%u, \"managerNotifications\":%u, \"durationMet_s\":%.1f, \"durationNotMet_s\":%.1f}",
                  fMetrics.reachabilityNotifications, fMetrics.batteryNotifications, fMetrics.thermalNotifications,
                  fMetrics.locationNotifications, fMetrics.rawGpsNotifications, fMetrics.validatedGpsNotifications,
                  fMetrics.managerNotifications, fDurationRequirementsMet, fDurationRequirementsNotMet);
    fMetrics.timestamp = now;
    QJDaemonStats::instance().submitMetric(fMetrics);
    fDurationRequirementsMet = fDurationRequirementsNotMet = 0;
    // Comes after the submission, since it replaces the record that was just sent.
    resetMetrics();
}

// Joins device identifier, year and half-year and hashes them, so the result stays the same within
// a half-year and changes with the next. Month 6 of 2026 appends "20260" and month 7 appends
// "20261". The SHA-1 digest of 20 bytes becomes 40 hexadecimal digits; without a digest the text
// is empty.
std::string QJHarvestController::metricsIdentifierFor(const std::string& deviceIdentifier, long year, long month) {
    const long half = month > 6 ? 1 : 0;
    const std::string text = deviceIdentifier + std::to_string(year) + std::to_string(half);
    PVDataRef digest = QJCommonSha1Digest(PVData::create(text.data(), text.size()));
    std::string hex;
    if (!digest)
        return hex;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (size_t i = 0; i < digest->length(); ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest->bytes()[i]);
        hex += two;
    }
    return hex;
}

// Returns the stored device identifier, or makes and stores one if the store answers that there is
// none. Only an identifier that was read or written here is kept in the member, so a temporary one
// does not outlast its call.
std::string QJHarvestController::loadMetricsDeviceIdentifier() {
    auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(kMetricsUuidItem));
    auto stored = item ? PVCast<PVString>(item->objectForKey(kPVSecValueData)) : nullptr;
    if (stored && !stored->str().empty()) {
        fMetricsDeviceIdentifier = stored->str();
        return fMetricsDeviceIdentifier;
    }
    const std::string made = QJHarvestMakeUuidString();
    if (!item || item->isUnreadable()) {
        // The stored one exists but cannot be read now (or the store failed): a made-up one must not
        // replace it, so this one serves this call only and the store is asked again next time.
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"metrics device identifier unreadable\"}");
        return made;
    }
    // Reached only when the store could be read and held no usable value, so nothing existing is
    // overwritten.
    item->setObjectForKey(PVBoolean::trueValue(), kPVSecAttrIsInvisible);
    item->setObjectForKey(PVString::create(kPVSecAttrAccessibleAlwaysThisDeviceOnly), kPVSecAttrAccessible);
    item->setObjectForKey(PVString::create(made), kPVSecValueData);
    fMetricsDeviceIdentifier = made;
    return fMetricsDeviceIdentifier;
}

std::string QJHarvestController::getMetricsIdentifier() {
    // The device identifier lives in the credential store, so that the half-year identifier survives
    // restarts; it is never logged.
    const std::string device =
        fMetricsDeviceIdentifier.empty() ? loadMetricsDeviceIdentifier() : fMetricsDeviceIdentifier;
    // A current time of 800000000 gives 1778307200 in Unix time, which falls in May 2026.
    const time_t unix = static_cast<time_t>(getCurrentTime() + kUnixFromAbsolute);
    struct tm parts {};
    // The half-year changes by the device's local time zone, not by UTC.
    localtime_r(&unix, &parts);
    // The C library counts years from 1900 and months from 0, hence the two additions.
    return metricsIdentifierFor(device, parts.tm_year + 1900L, parts.tm_mon + 1L);
}

// --- Shutdown ------------------------------------------------------------------------------------------

void QJHarvestController::shutdown() {
    if (fShutDown)
        return;
    // Goes first, while the monitors and collectors can still take their disabling calls and the
    // manager notifications can be dropped.
    setHarvestingEnabled(false);
    for (auto& [id, harvester] : fSubHarvesters)
        harvester->shutdown();
    if (fGpsMonitor)
        fGpsMonitor->stopGpsNotifications();
    if (fProactivePolicy)
        fProactivePolicy->shutdown();
    fExternal->unregisterForStatusNotification(QJDaemonStatus_Type::kNotificationThermal);
    fExternal->unregisterForStatusNotification(QJDaemonStatus_Type::kNotificationBatterySaverMode);
    fExternal->unregisterForTelephonyNotification(QJHarvestControllerInterface::kTelephonyCallStatusChange);
    fCallActive = false;
    fExternal->unregisterForDataProtectionNotification(0);
    // Done after the registrations are withdrawn, so External still knows its controller while
    // they are removed.
    fExternal->clearController();
    // The service may shut the controller down long before releasing it: the schedule ends here.
    if (fUploadTimer)
        fUploadTimer->invalidate();
    if (fPruneTimer)
        fPruneTimer->invalidate();
    // The next controller subtracts the time since this prune from its first delay, so restarts do
    // not keep pushing the prune back.
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->set("LastPrune", fLastPruneTime);
    fMetricsDeviceIdentifier.clear();
    // From here on the timer handlers and the internal notifications return without touching the
    // collectors.
    fShutDown = true;
}
