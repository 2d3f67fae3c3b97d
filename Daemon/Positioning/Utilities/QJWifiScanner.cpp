/*
 * Decides when to ask the Wi-Fi service for scans, in two variants that each drive a single timer.
 * QJWifiScanner asks a strategy for settings at start, on each timer firing and on each
 * notification other than power; QJOldWifiScanner follows a fixed policy and can also hold scans
 * off after a good location. In both, the next scan is due at the last recorded activity plus a
 * delay: scheduleNextScan arms the timer if that lies ahead, otherwise it requests a scan at once.
 * Callbacks record the activity time before they reschedule, since the due time is computed from
 * it.
 */
#include "Daemon/Positioning/Utilities/QJWifiScanner.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <cmath>
#include <limits>

namespace {

// Serves both as a delay and as a fire time. Adding an ordinary clock time to it leaves it
// unchanged in double arithmetic, so a due time built from it is never reached.
constexpr double kNever = std::numeric_limits<double>::max();

// The timer after a scan: a period of 0 or less arms none, so the next scan follows a notification (the
// timer's own rule for such a delay, said here so that no caller turns it into "at once").
double periodAfterScan(double period) {
    return period > 0 ? period : kNever;
}

} // namespace

// ---- QJWifiScanner ----

QJWifiScanner::RegistrationSet::~RegistrationSet() {
    // Destroying the set is how registrations are undone. It uses the client by reference, so it
    // has to go before the client does.
    for (Type::Notification n : fRegistered)
        fClient.unregisterForNotification(n);
}

void QJWifiScanner::RegistrationSet::registerNotification(Type::Notification n, const Type::RegInfo& info) {
    fClient.registerWithInfo(n, info);
    fRegistered.insert(n);
}

QJWifiScanner::QJWifiScanner(std::shared_ptr<QJIntersiloUniverse> universe,
                             std::shared_ptr<IWifiScanningStrategy> strategy)
    : fUniverse(std::move(universe)), fStrategy(std::move(strategy)) {
    fTimer = fUniverse->silo()->newTimer();
    // The handler keeps a bare this, which is why the destructor invalidates the timer.
    fTimer->setHandler([this] { onTimerTriggered(); });
    fWifiService = fUniverse->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    fWifiClient = Type::Client::create(&QJWifiScanner::trampoline, this, fUniverse);
    fPermanentRegistrations = std::make_unique<RegistrationSet>(*fWifiClient);
    // Power is watched from construction until destruction, not just between start and stop, so
    // fIsWifiPowered is kept up to date while scanning is stopped.
    fPermanentRegistrations->registerNotification(Type::kNotificationPower,
                                                  Type::RegInfo{3600, false, false});
    QJ_LEGACY_DEBUG("%s INITIAL isWifiPowered=%d", fUniverse->silo()->identifier().c_str(), fIsWifiPowered);
}

QJWifiScanner::~QJWifiScanner() {
    stop();
    fTimer->invalidate();
    // stop() returns early on a scanner that is not started, so the set is dropped here as well;
    // resetting an empty pointer does nothing.
    fScanRegistrations.reset();
    fPermanentRegistrations.reset();
}

double QJWifiScanner::nextFireTime() const {
    return fTimer->nextFireTime();
}

void QJWifiScanner::start() {
    if (fIsStarted)
        return;
    QJ_LEGACY_DEBUG("%s Start monitor for active scanning", fUniverse->silo()->identifier().c_str());
    // The error registrations join the permanent set and therefore outlive stop(). An error
    // arriving after that still reaches the strategy, but scheduleNextScan then only parks the
    // timer.
    fPermanentRegistrations->registerNotification(Type::kNotificationScanError,
                                                  Type::RegInfo{3600, false, false});
    fPermanentRegistrations->registerNotification(Type::kNotificationScanErrorBusy,
                                                  Type::RegInfo{3600, false, false});
    // Must be set before scheduling, because scheduleNextScan parks the timer of a scanner that is
    // not started.
    fIsStarted = true;
    const double now = PVAbsoluteTimeGetCurrent();
    fStrategy->onScanningStarted(now);
    // Created before the first scheduling, which may request a scan at once and then uses this set
    // without a null check.
    fScanRegistrations = std::make_unique<RegistrationSet>(*fWifiClient);
    scheduleNextScan(fStrategy->getNextScanSettings(now, std::nullopt));
}

void QJWifiScanner::stop() {
    if (!fIsStarted)
        return;
    QJ_LEGACY_DEBUG("%s Stop monitor for active scanning", fUniverse->silo()->identifier().c_str());
    // Cleared first, so that a later reschedule cannot arm the timer again.
    fIsStarted = false;
    fTimer->setNextFireTime(kNever);
    fScanRegistrations.reset();
}

void QJWifiScanner::scheduleNextScan(const std::shared_ptr<WifiScanSettings>& settings) {
    const char* silo = fUniverse->silo()->identifier().c_str();
    // Null settings mean the strategy wants no scan now. The timer is parked, but a later
    // notification asks the strategy again.
    if (!fIsStarted || !settings) {
        fTimer->setNextFireTime(kNever);
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    const double delay = settings->fScanDelay.count();
    // With the last activity at 100 and a delay of 30, a call at 110 arms the timer for 20 s; a
    // call at 130 requests a scan and arms the timer for another 30 s.
    const double next = fLastScanActivityTime + delay;
    if (now < next) {
        fTimer->setNextFireAfterDelay(next - now);
        if (delay == kNever)
            QJ_LEGACY_DEBUG("%s WIFI SCAN EFFECTIVELY NOT SCHEDULED", silo);
        else
            QJ_LEGACY_DEBUG("%s WIFI SCAN SCHEDULED FOR %f", silo, fTimer->nextFireTime());
        return;
    }
    QJ_LEGACY_DEBUG("%s WIFI EXECUTING IMMEDIATELY, now=%f nextRequestTime=%f", silo, now, next);
    // Stamped before the request and regardless of its outcome, so a request refused because the
    // power is off waits a full delay before the next try.
    fLastScanActivityTime = now;
    requestScan(settings);
    // This is the fallback if no reply comes; a notification reschedules sooner. With a delay of 0
    // nothing is armed here, and each notification leads straight to the next request.
    fTimer->setNextFireAfterDelay(periodAfterScan(delay));
}

bool QJWifiScanner::requestScan(const std::shared_ptr<WifiScanSettings>& settings) {
    if (!fIsWifiPowered) {
        QJ_LEGACY_DEBUG("%s WIFI IS POWERED OFF - NOT ISSUING SCAN REQUEST",
                        fUniverse->silo()->identifier().c_str());
        return false;
    }
    // Registered before the request goes out, so that its outcome finds a listener. Registrations
    // add up across different settings and are released together by stop().
    for (const auto& [n, info] : settings->fNotifications)
        fScanRegistrations->registerNotification(n, info);
    return fWifiService && fWifiService->syncgetStartScanWithParameters(settings->fScanParameters);
}

void QJWifiScanner::onTimerTriggered() {
    QJNotificationEntry entry("QJWifiScanner::onTimerTriggered", *fUniverse->silo(), this);
    QJ_LEGACY_DEBUG("%s TIMER TRIGGERED", fUniverse->silo()->identifier().c_str());
    // No results are passed, which lets the strategy tell a timer firing from a notification.
    scheduleNextScan(fStrategy->getNextScanSettings(PVAbsoluteTimeGetCurrent(), std::nullopt));
}

void QJWifiScanner::trampoline(int, const Type::Notification& n, const Type::NotificationData& data,
                               void* context) {
    // The context is the this pointer given to Client::create in the constructor.
    auto* self = static_cast<QJWifiScanner*>(context);
    QJNotificationEntry entry("QJWifiScanner::onWifiNotification", *self->fUniverse->silo(), self);
    self->onWifiNotification(n, data);
}

void QJWifiScanner::onWifiNotification(Type::Notification n, const Type::NotificationData& data) {
    if (n == Type::kNotificationPower) {
        QJ_LEGACY_DEBUG("%p WIFI POWER NOTIFICATION RECEIVED, power=%d nextFire=%f", this, data.power,
                        fTimer->nextFireTime());
        // Only the flag changes. A scan skipped while the power was off is not made up here; it
        // waits for the timer or another notification.
        fIsWifiPowered = data.power;
        return;
    }
    // Stays default-constructed for error notifications, which still go to the strategy, with the
    // notification itself as their content.
    Type::ScanResult result;
    if (fWifiService && n == Type::kNotificationScan)
        result = fWifiService->syncgetScanResult();
    else if (fWifiService && n == Type::kNotificationScanCache)
        result = fWifiService->syncgetBackgroundScanCacheResult();
    WifiNotificationResults results;
    results.scanTime = result.time;
    results.notification = n;
    results.notificationData = data;
    results.accessPoints = std::move(result.accessPoints);
    // Has to be computed before the stamp below moves. With the last activity at 200, results
    // taken at 190 are flagged as older.
    results.predatesLastActivity = results.scanTime < fLastScanActivityTime;
    const double now = PVAbsoluteTimeGetCurrent();
    // Errors count as activity as well as results do, so the strategy's next delay runs from this
    // moment.
    fLastScanActivityTime = now;
    scheduleNextScan(fStrategy->getNextScanSettings(now, std::move(results)));
}

// ---- QJOldWifiScanner ----

QJOldWifiScanner::WifiConfiguration::WifiConfiguration(Type::ScanType scanType,
                                                       PassiveActiveType passiveActive, PriorityType priority,
                                                       qj::chrono::secondsf scanDelay,
                                                       std::vector<Type::Notification> notifications,
                                                       qj::chrono::secondsf busyRetryDelay,
                                                       qj::chrono::secondsf errorRetryDelay)
    : fScanType(scanType), fPriority(priority), fPassiveActive(passiveActive), fScanDelay(scanDelay),
      fNotifications(std::move(notifications)), fBusyRetryDelay(busyRetryDelay),
      fErrorRetryDelay(errorRetryDelay) {
    // NaN fails this comparison and passes through unchanged on purpose: scheduleNextScan and
    // requestScan read it as "no period".
    if (fScanDelay.count() < 0) {
        QJ_LEGACY_DEFAULT("#Warning %p Scan delay of %Lf secs is invalid. Setting to the minimum of %Lf secs",
                          static_cast<void*>(this), static_cast<long double>(fScanDelay.count()), 0.0L);
        fScanDelay = qj::chrono::secondsf(0);
    }
}

QJOldWifiScanner::QJOldWifiScanner(std::shared_ptr<QJIntersiloUniverse> universe, ScanningPolicy policy)
    : fUniverse(std::move(universe)), fScanningPolicy(std::move(policy)) {
    fTimer = fUniverse->silo()->newTimer();
    fTimer->setHandler([this] { onTimerTrigger(); });
    fWifiService = fUniverse->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    // The location client exists only if the policy has a location configuration; start() and
    // stop() test the pointer for that reason.
    if (fScanningPolicy.fLocationConfiguration)
        fLocationClient = QJLocationProvider_Type::Client::create(
            "QJFilteredLocationController", fUniverse, &QJOldWifiScanner::locationTrampoline, this);
    fWifiClient = Type::Client::create(&QJOldWifiScanner::trampoline, this, fUniverse);
    QJ_LEGACY_DEBUG("%p INITIAL isWifiPowered=%d", this, fIsWifiPowered);
}

QJOldWifiScanner::~QJOldWifiScanner() {
    stop();
    fTimer->invalidate();
}

double QJOldWifiScanner::nextFireTime() const {
    return fTimer->nextFireTime();
}

void QJOldWifiScanner::start() {
    if (fIsStarted)
        return;
    QJ_LEGACY_DEBUG("%p Start monitor for active scanning", this);
    // Unlike in QJWifiScanner, power is watched only while started, so fIsWifiPowered keeps its
    // last value across a stop.
    fWifiClient->registerForNotification(Type::kNotificationPower);
    fWifiClient->registerForNotification(Type::kNotificationScanError);
    fWifiClient->registerForNotification(Type::kNotificationScanErrorBusy);
    for (Type::Notification n : fScanningPolicy.fWifiConfiguration.fNotifications)
        fWifiClient->registerForNotification(n);
    if (fLocationClient)
        fLocationClient->registerForNotification(QJLocationProvider_Type::kNotificationLocationBystander);
    // Set before scheduling, which would otherwise park the timer.
    fIsStarted = true;
    scheduleNextScan(fScanningPolicy.fWifiConfiguration.fScanDelay);
}

void QJOldWifiScanner::stop() {
    if (!fIsStarted)
        return;
    QJ_LEGACY_DEBUG("%p Stop monitor for active scanning", this);
    fWifiClient->unregisterForNotification(Type::kNotificationPower);
    fWifiClient->unregisterForNotification(Type::kNotificationScanError);
    fWifiClient->unregisterForNotification(Type::kNotificationScanErrorBusy);
    for (Type::Notification n : fScanningPolicy.fWifiConfiguration.fNotifications)
        fWifiClient->unregisterForNotification(n);
    if (fLocationClient)
        fLocationClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationBystander);
    fIsStarted = false;
    // With fIsStarted already false this parks the timer whatever the delay, and drops a pending
    // retry delay.
    scheduleNextScan(qj::chrono::secondsf(kNever));
}

void QJOldWifiScanner::scheduleNextScan(qj::chrono::secondsf delay) {
    // Every scheduling forgets the retry delay, so a caller that wants one must set it after this
    // call.
    fRetryDelay.reset();
    if (!fIsStarted) {
        fTimer->setNextFireAfterDelay(kNever);
        return;
    }
    // Without a period, each call on a started scanner requests a scan at once and leaves the
    // timer parked; the delay passed in plays no part.
    const bool periodic = !std::isnan(fScanningPolicy.fWifiConfiguration.fScanDelay.count());
    const double now = PVAbsoluteTimeGetCurrent();
    const double next = fLastScanRequestTime + delay.count();
    // With the last request at 100 and a delay of 60, a call at 130 arms the timer for the
    // remaining 30 s.
    if (periodic && now < next) {
        fTimer->setNextFireAfterDelay(next - now);
        QJ_LEGACY_DEBUG("%p WIFI SCAN SCHEDULED FOR %f", this, fTimer->nextFireTime());
        return;
    }
    QJ_LEGACY_DEBUG("%p WIFI EXECUTING IMMEDIATELY, now=%f nextRequestTime=%f", this, now, next);
    fLastScanRequestTime = now;
    requestScan();
    // The delay may be a retry delay. With a period of 60 and a retry of 5 after a busy reply at
    // 200, the request goes out at 205 and the timer is armed for 210. By then the retry delay is
    // cleared, so that firing uses 60 and only re-arms for 265.
    fTimer->setNextFireAfterDelay(periodic ? periodAfterScan(delay.count()) : kNever);
}

void QJOldWifiScanner::requestScan() {
    const auto& config = fScanningPolicy.fWifiConfiguration;
    // The power flag holds back periodic policies only; without a period the request is passed on
    // whatever the flag says. The caller has already stamped the time, so a skipped scan waits for
    // the next period.
    if (!std::isnan(config.fScanDelay.count()) && !fIsWifiPowered)
        return;
    if (fWifiService)
        fWifiService->syncgetStartScanWithTypeLowPriorityPassive(config.fScanType, config.fPriority == 1,
                                                                 config.fPassiveActive == 1);
}

void QJOldWifiScanner::onTimerTrigger() {
    QJNotificationEntry entry("QJOldWifiScanner::onTimerTrigger", *fUniverse->silo(), this);
    QJ_LEGACY_DEBUG("%p TIMER TRIGGERED", this);
    // After a busy or error reply the period would push the retry back to a whole period after the reply.
    scheduleNextScan(fRetryDelay.value_or(fScanningPolicy.fWifiConfiguration.fScanDelay));
}

void QJOldWifiScanner::trampoline(int, const Type::Notification& n, const Type::NotificationData& data,
                                  void* context) {
    auto* self = static_cast<QJOldWifiScanner*>(context);
    QJNotificationEntry entry("QJOldWifiScanner::onWifiNotification", *self->fUniverse->silo(), self);
    self->onWifiNotification(n, data);
}

void QJOldWifiScanner::locationTrampoline(int, const QJLocationProvider_Type::Notification& n,
                                          const QJLocationProvider_Type::NotificationData& data,
                                          void* context) {
    auto* self = static_cast<QJOldWifiScanner*>(context);
    QJNotificationEntry entry("QJOldWifiScanner::onLocationNotification", *self->fUniverse->silo(), self);
    self->onLocationNotification(n, data.location);
}

void QJOldWifiScanner::onWifiNotification(Type::Notification n, const Type::NotificationData& data) {
    const auto& config = fScanningPolicy.fWifiConfiguration;
    const double now = PVAbsoluteTimeGetCurrent();
    if (n == Type::kNotificationScanErrorBusy) {
        // Moving the stamp to the reply makes the retry delay run from the reply, not from the
        // request that failed.
        fLastScanRequestTime = now;
        scheduleNextScan(config.fBusyRetryDelay);
        // Stored after scheduleNextScan, which clears it, so that onTimerTrigger can pass the same
        // short delay and find the scan due.
        fRetryDelay = config.fBusyRetryDelay;
        QJ_LEGACY_DEBUG("%p WIFI NOTIFICATION SCAN BUSY, nextFire=%f", this, fTimer->nextFireTime());
    } else if (n == Type::kNotificationScanError) {
        fLastScanRequestTime = now;
        scheduleNextScan(config.fErrorRetryDelay);
        fRetryDelay = config.fErrorRetryDelay;
        QJ_LEGACY_DEBUG("%p WIFI NOTIFICATION SCAN ERROR, nextFire=%f", this, fTimer->nextFireTime());
    } else if (n == Type::kNotificationPower) {
        QJ_LEGACY_DEBUG("%p WIFI POWER NOTIFICATION RECEIVED, power=%d nextFire=%f", this, data.power,
                        fTimer->nextFireTime());
        fIsWifiPowered = data.power;
    } else if (std::find(config.fNotifications.begin(), config.fNotifications.end(), n) !=
               config.fNotifications.end()) {
        // A notification listed in the policy counts as a scan just made, so the next one is due a
        // full period from now.
        fLastScanRequestTime = now;
        scheduleNextScan(config.fScanDelay);
    } else {
        QJ_LEGACY_DEBUG("%p UNHANDLED WIFI NOTIFICATION, type=%d", this, static_cast<int>(n));
    }
}

void QJOldWifiScanner::onLocationNotification(int notification, const QJDaemonLocation& location) {
    // Locations arrive only through the client made for this configuration, which is dereferenced
    // below.
    PV_ASSERT(fScanningPolicy.fLocationConfiguration);
    if (notification != 0 && notification != 4)
        return;
    const auto& config = *fScanningPolicy.fLocationConfiguration;
    const bool listed = std::find(config.fLocationTypes.begin(), config.fLocationTypes.end(),
                                  location.type) != config.fLocationTypes.end();
    // Zero and negative accuracies are rejected, and the limit itself is excluded: with a maximum
    // of 50, a fix of 49.9 holds the scan off and one of 50 does not.
    if (listed && location.horizontalAccuracy > 0 && location.horizontalAccuracy < config.fMaximumAccuracy) {
        // The fix is treated like a scan made now, which restarts the period. Rescheduling also
        // drops a pending busy or error retry.
        fLastScanRequestTime = PVAbsoluteTimeGetCurrent();
        scheduleNextScan(fScanningPolicy.fWifiConfiguration.fScanDelay);
        QJ_LEGACY_DEBUG("%p Good GPS location received, hold off wifi scan, nextFire=%f", this,
                        fTimer->nextFireTime());
    }
}
