#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactive.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Log/PVLog.h"

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

bool levelKnown(double level) {
    return level != -DBL_MAX;
}

} // namespace

QJPolicyProactive::QJPolicyProactive(std::shared_ptr<QJIntersiloUniverse> universe,
                                     std::shared_ptr<QJPolicyProactiveInterface::External> external,
                                     std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                     std::shared_ptr<QJHarvestSystemInterface::SourceRegistrar> sourceRegistrar,
                                     std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                                     std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor)
    : fUniverse(std::move(universe)), fExternal(std::move(external)), fStatusMonitor(std::move(statusMonitor)),
      fController(std::move(controller)), fSourceRegistrar(std::move(sourceRegistrar)),
      fGpsMonitor(std::move(gpsMonitor)), fPowerAssertion("ProactiveHarvest", this, 3600) {
    fExternal->getProactiveHarvestingSetting(fIsProactiveAllowed);
    fProactiveTimer = fExternal->createTimer([this] { onProactiveTimer(); }, DBL_MAX, DBL_MAX);
    double networkLevel = 0;
    if (fExternal->getNetworkDefaultBatteryLevel(networkLevel)) {
        fProactiveBatteryLevel = networkLevel;
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive battery level overwritten by network default\", "
                                      "\"proactiveBatteryLevel\":%.2f}",
                      fProactiveBatteryLevel);
    }
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg\":\"#proactive policy constructor\", \"isProactiveAllowed\":%d, \"proactiveBatteryLevel\":%.2f}",
                  fIsProactiveAllowed, fProactiveBatteryLevel);
    fExternal->getIntervalBypassSetting(fIntervalBypass);
    if (!fExternal->getLastProactiveTime(fLastProactiveTime)) {
        fLastProactiveTime = fController->getCurrentTime();
        fExternal->setLastProactiveTime(fLastProactiveTime);
    }
    if (fExternal->isInternalBuild()) {
        fExternal->observeSystemNotification("QJPolicyProactive.start", [this] {
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive QJPolicyProactive.start Basalt Notification\"}");
            proactiveHarvesting(true);
        });
    }
}

QJPolicyProactive::~QJPolicyProactive() {
    if (fProactiveTimer)
        fProactiveTimer->invalidate();
}

void QJPolicyProactive::shutdown() {
    fExternal->teardownClient();
    if (fProactiveTimer) {
        fProactiveTimer->invalidate();
        fProactiveTimer.reset();
    }
}

void QJPolicyProactive::applyHarvestRules(const QJNameValuePair& rules) {
    double level = 0;
    if (rules.get("ProactiveBatteryLevel", level)) {
        fProactiveBatteryLevel = level;
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive battery level overwritten by harvest rules\", "
                                      "\"proactiveBatteryLevel\":%.2f}",
                      fProactiveBatteryLevel);
    }
}

void QJPolicyProactive::setHarvesting(bool enabled) {
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive setHarvesting \", \"enabled\":%d}", enabled);
    proactiveHarvesting(enabled && isProactiveHarvestingAllowed());
}

bool QJPolicyProactive::isProactiveHarvestingAllowed() {
    const char* refusal = nullptr;
    const double level = fBattery.level;
    if (!fIsProactiveAllowed)
        refusal = "#proactive not allowed, prohibity by default write";
    else if (!isTrafficAuthorized())
        refusal = "#proactive not allowed, 'Traffic' system service not authorized";
    else if (!fBatteryCriteriaMet)
        refusal = "#proactive not allowed, battery criteria not met";
    else if (!fExternal->isDeviceEligible())
        refusal = "#proactive not allowed, device is ineligible";
    else if (level >= fProactiveBatteryLevel && level < kHighCpuBatteryLevel &&
             !fStatusMonitor->isThermalAcceptableForHighCpuTasks())
        refusal = "#proactive not allowed, high CPU thermal criteria not met";
    else if (level >= kHighCpuBatteryLevel && !fStatusMonitor->isThermalAcceptableForLowCpuTasks())
        refusal = "#proactive not allowed, low CPU thermal criteria not met";
    const bool allowed = refusal == nullptr;
    if (allowed != fWasAllowed) {
        if (allowed)
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive now allowed\"}");
        else
            PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"%{public}s\"}", refusal);
    }
    fWasAllowed = allowed;
    return allowed;
}

void QJPolicyProactive::start() {
    fExternal->setupClient(this);
    fExternal->registerForNotification(kAuthorizationNotification);
    updateAuthorizationStatus();
}

void QJPolicyProactive::onProviderNotification(int notification) {
    if (notification == kAuthorizationNotification)
        updateAuthorizationStatus();
}

void QJPolicyProactive::updateAuthorizationStatus() {
    const int status = fExternal->getAuthorizationStatus();
    if (status == fTrafficAuthorizationStatus)
        return;
    fTrafficAuthorizationStatus = status;
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive request #proactive authorization status\", \"isAuthorized\":%d}",
                  isTrafficAuthorized());
    fController->updateHarvestingState();
}

void QJPolicyProactive::updatePolicyFromBattery(const QJDaemonStatus_Type::Battery& battery) {
    const double oldLevel = fBattery.level;
    fBattery = battery;
    const double level = battery.level;
    // The first record counts only when it is full or charged.
    if (!levelKnown(oldLevel) && level < 100 && !battery.charged)
        return;
    const bool wasMet = fBatteryCriteriaMet;
    if (battery.connected && level >= fProactiveBatteryLevel) {
        const bool dropped = levelKnown(oldLevel) && oldLevel > level && !battery.charged;
        if (!dropped) {
            if (!fBatteryCriteriaMet)
                PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive battery criteria achieved\"}");
            fBatteryCriteriaMet = true;
        } else if (fBatteryCriteriaMet) {
            PVLOG_DEFAULT(harvesterLog(), "#proactive battery criteria not achieved: battery level dropped: from,%.2f,to,%.2f",
                          oldLevel, level);
            fBatteryCriteriaMet = false;
        }
    } else if (battery.connected) {
        if (fBatteryCriteriaMet) {
            PVLOG_DEFAULT(harvesterLog(),
                          "#proactive battery criteria not achieved: battery level too low:required,%.2f,achieved,%.2f",
                          fProactiveBatteryLevel, level);
            fBatteryCriteriaMet = false;
        }
    } else if (fBatteryCriteriaMet) {
        PVLOG_DEFAULT(harvesterLog(), "#proactive battery criteria not achieved: battery disconnected");
        fBatteryCriteriaMet = false;
    }
    if (fBatteryCriteriaMet != wasMet)
        proactiveHarvesting(isProactiveHarvestingAllowed());
}

void QJPolicyProactive::setTimer(double fireDate) {
    if (fProactiveTimer)
        fProactiveTimer->setNextFireDate(fireDate);
}

void QJPolicyProactive::releasePowerAssertion() {
    fPowerAssertion.releasePowerAssertion();
    if (fPowerAssertion.isHeld())
        PVLOG_FAULT(harvesterLog(), "#proactive Could not release power assertion. (!fProactiveHarvestPowerAssertion.isPowerAssertionTaken())");
}

void QJPolicyProactive::proactiveHarvesting(bool start) {
    if (!fGpsMonitor || !fGpsMonitor->isSupported()) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive taking no action, gps harvest not supported\"}");
        return;
    }
    if (start == isProactiveActive()) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive taking no action, already in desired state: \", \"start\":%d}",
                      start);
        return;
    }
    const double now = fController->getCurrentTime();
    if (start) {
        // A last stop later than now (the clock was set back since, or the cache kept it from a wrong
        // clock) would hold every attempt off until an hour after it: the hour counts from now instead.
        if (fLastProactiveTime > now) {
            fLastProactiveTime = now;
            fExternal->setLastProactiveTime(now);
        }
        const bool inVehicle = fController->isInVehicle();
        if (!fIntervalBypass && now - fLastProactiveTime < kAttemptInterval && !inVehicle) {
            const double next = fLastProactiveTime + kAttemptInterval;
            PVLOG_DEFAULT(harvesterLog(),
                          "#proactive Last attempted proactive harvesting %.3fs ago - waiting until %.3fs (%.3fs away) "
                          "before trying again",
                          now - fLastProactiveTime, next, next - now);
            setTimer(next);
            return;
        }
        PVLOG_DEFAULT(harvesterLog(),
                      "{\"msg\":\"#proactive starting proactive\", \"sinceLastProactiveSession_s\":%.3f, "
                      "\"isDominantDriving\":%d}",
                      now - fLastProactiveTime, inVehicle);
        fPowerAssertion.takePowerAssertion("proactiveHarvesting");
        fSourceRegistrar->registerForGpsNotification(QJLocationProvider_Type::kNotificationLocation);
        fProactiveStartTime = now;
        setTimer(now + kGpsTimeout);
    } else {
        PVLOG_DEFAULT(harvesterLog(),
                      "{\"msg\":\"#proactive stopping proactive harvest\", \"proactiveHarvestDuration_s\":%.3f}",
                      now - fProactiveStartTime);
        releasePowerAssertion();
        fSourceRegistrar->unregisterForGpsNotification(QJLocationProvider_Type::kNotificationLocation);
        fLastLocation = QJDaemonLocation{};
        fProactiveStartTime = DBL_MAX;
        fLastProactiveTime = now;
        fExternal->setLastProactiveTime(now);
        setTimer(DBL_MAX);
    }
}

void QJPolicyProactive::extendProactiveAttempt() {
    const double now = fController->getCurrentTime();
    const double elapsed = now - fProactiveStartTime;
    if (elapsed < 0 || elapsed >= kAssertionRenewal) {
        PVLOG_DEFAULT(harvesterLog(),
                      "#proactive Extending proactive harvesting power assertion. Elapsed proactive time, %0.2f, "
                      "minimum elapsed interval, %0.2f",
                      elapsed, kAssertionRenewal);
        releasePowerAssertion();
        fPowerAssertion.takePowerAssertion("Extend");
        fProactiveStartTime = now;
    }
    setTimer(now + kGpsTimeout);
}

void QJPolicyProactive::updatePolicyProactiveFromGps(const QJDaemonLocation& location) {
    if (!isProactiveActive())
        return;
    extendProactiveAttempt();
    const double now = fController->getCurrentTime();
    if (fLastLocation.horizontalAccuracy >= 0 && !fGpsMonitor->isMoving(now)) {
        // Measured from the last fix at vehicle speed (or the first of the attempt): the last stop of the
        // attempt itself lies at least an hour back and would end every attempt at its second fix.
        const double waited = location.timestamp - fLastLocation.timestamp;
        if (waited > kVehicularSpeedTimeout) {
            PVLOG_DEFAULT(harvesterLog(),
                          "#proactive Did not achieve vehicular speed from <%{private}+.8f,%{private}+.8f> in %.3fs, "
                          "turning off proactive harvesting",
                          double(fLastLocation.coordinate.latitude), double(fLastLocation.coordinate.longitude), waited);
            proactiveHarvesting(false);
            setTimer(now + kAttemptInterval);
        }
        return;
    }
    fLastLocation = location;
}

void QJPolicyProactive::updatePolicyFromTrafficTimer() {
    const double now = fController->getCurrentTime();
    if (isProactiveActive()) {
        const QJDaemonLocation& last = fGpsMonitor->getLastLocation();
        PVLOG_DEFAULT(harvesterLog(),
                      "#proactive GPS timed out (last location <%{private}+.8f,%{private}+.8f> from %.3fs ago), turning "
                      "off proactive harvesting",
                      double(last.coordinate.latitude), double(last.coordinate.longitude), now - last.timestamp);
        proactiveHarvesting(false);
        setTimer(now + kAttemptInterval);
    } else if (isProactiveHarvestingAllowed()) {
        proactiveHarvesting(true);
    } else {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive Proactive harvesting is not allowed, ignoring, onProactiveTimer\"}");
    }
}

void QJPolicyProactive::onProactiveTimer() {
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#proactive timer fired\"}");
    updatePolicyFromTrafficTimer();
}
