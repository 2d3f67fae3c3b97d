// Resuming clients after a restart: records that still say a service runs (a start without a later
// stop) are corrected, applications that were using location in the background are held in use for a
// short grace and woken, and regions, significant-change monitoring and ranging are re-examined.
//
// The region, beacon-region and significant-change managers are asked synchronously; they are asked
// with the client manager's lock released (the candidates are gathered under it, the records changed
// under it again afterwards), so that a manager that needs the client manager while it answers cannot
// dead-lock against it.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Apps/PVProcessAssertion.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cfloat>
#include <mutex>

namespace {

constexpr double kCrashGracePeriod = 10;
constexpr double kResumeAssertionHold = 10;
constexpr const char* kResumeAssertionName = "vantaged-resume-on-crash";

std::mutex gQueriesMutex;
QJClientManager::RestartQueries gQueries;

// The region and significant-change managers' answers, as the daemon installs them at start; a query
// not installed (a test's client manager) answers no, so every leftover start is stopped.
QJClientManager::RestartQueries installedQueries() {
    std::lock_guard lock(gQueriesMutex);
    QJClientManager::RestartQueries queries = gQueries;
    if (!queries.hasMonitoredFences)
        queries.hasMonitoredFences = [](const std::string&) { return false; };
    if (!queries.hasMonitoredBeaconRegions)
        queries.hasMonitoredBeaconRegions = [](const std::string&) { return false; };
    if (!queries.isMonitoringSignificantChangePersistently)
        queries.isMonitoringSignificantChangePersistently = [](const std::string&) { return false; };
    return queries;
}

// The keys of the clients store, in its order; false, logged, when they cannot be read.
bool clientKeys(QJPersistentStore& store, std::vector<std::string>& keys) {
    if (store.getKeys(keys))
        return true;
    PVLOG_ERROR(QJClientManagerLog(), "Couldn't get keys for client dictionary");
    return false;
}

} // namespace

void QJClientManager::setRestartQueries(RestartQueries queries) {
    std::lock_guard lock(gQueriesMutex);
    gQueries = std::move(queries);
}

// Runs inside the constructor: the in-use levels of the last run go, and clients that were using
// location in the background are held in use for the grace period. "Still running" is the rule of
// checkServiceStopped, so every client held here is also resumed by the start-up checks.
void QJClientManager::prepareForReconnectionOfClients() {
    MutexLock lock(QJNotifier::mutex());
    PV_ASSERT(nullptr == fCrashGraceAssertionTimer);
    std::vector<std::string> keys;
    if (!fClients->getKeys(keys)) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#warning Can't get clients for filing crash-grace QJInUseAssertions");
        return;
    }
    for (const std::string& key : keys) {
        QJNameValuePair record;
        if (!getClientRecord(key, record) || !record.contains("InUseLevel"))
            continue;
        record.clear("InUseLevel", -1);
        setClientRecord(key, record);
    }
    for (const std::string& key : keys) {
        QJNameValuePair record;
        if (!getClientRecord(key, record)) {
            PVLOG_DEFAULT(
                QJClientManagerLog(),
                "#warning Can't get client state for key:%{public}s to file crash-grace QJInUseAssertions",
                key.c_str());
            continue;
        }
        if (!isServiceRunningInRecord(record, kQJClientServiceTypeBackgroundLocation))
            continue;
        PVLOG_DEFAULT(
            QJClientManagerLog(),
            "Client %s had ongoing background location, taking temporary crash-grace QJInUseAssertion",
            key.c_str());
        fCrashGraceAssertions.push_back(
            takeInUseAssertion(key, "crash-grace", QJClientManager_Type::InUseLevel4));
    }
    if (fCrashGraceAssertions.empty())
        return;
    fCrashGraceAssertionTimer = QJNotifier::universe()->silo()->newTimer();
    fCrashGraceAssertionTimer->setHandler([this, alive = std::weak_ptr<bool>(fAlive)] {
        if (auto live = alive.lock(); !live || !*live)
            return;
        MutexLock lock(QJNotifier::mutex());
        while (!fCrashGraceAssertions.empty())
            fCrashGraceAssertions.pop_back();
        if (fCrashGraceAssertionTimer)
            fCrashGraceAssertionTimer->invalidate();
        fCrashGraceAssertionTimer.reset();
    });
    fCrashGraceAssertionTimer->setNextFireAfterDelay(kCrashGracePeriod, DBL_MAX);
}

void QJClientManager::runStartupChecks() {
    checkLocationStopped(true);
    checkRegionsStopped();
    checkSignificantLocationChangeStopped();
    checkRangeStopped();
    checkRestrictions(false);
    removeObsoleteClientRecordKeys();
    sendAppStatusNotification();
}

void QJClientManager::checkLocationStopped(bool resume) {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    if (!clientKeys(*fClients, keys))
        return;
    for (const std::string& key : keys) {
        checkServiceStopped(key, kQJClientServiceTypeReceivingLocationInformation);
        checkServiceStopped(key, kQJClientServiceTypeLocation);
        auto timer = fReceivingLocationTimers.find(key);
        if (timer != fReceivingLocationTimers.end()) {
            timer->second.timer->cancel();
            fReceivingLocationTimers.erase(timer);
        }
        if (!checkServiceStopped(key, kQJClientServiceTypeBackgroundLocation) || !resume)
            continue;
        PVLOG_DEFAULT(QJClientManagerLog(), "Resuming client '%s'", key.c_str());
        const Name name = Name::fromKey(key);
        name.resolve();
        if (name.bundleIdentifier.empty()) {
            PVLOG_DEFAULT(QJClientManagerLog(), "Non-app client is was a background client?");
            continue;
        }
        auto assertion = PVProcessAssertion::create(name.bundleIdentifier, 1, 2, kResumeAssertionName);
        if (!assertion) {
            PVLOG_ERROR(QJClientManagerLog(), "Failed to resume '%{public}s': init failure",
                        name.bundleIdentifier.c_str());
            continue;
        }
        if (!assertion->acquire()) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#warning Failed to resume '%{public}s': assertion not acquired",
                          name.bundleIdentifier.c_str());
            continue;
        }
        QJNotifier::universe()->silo()->afterInterval(kResumeAssertionHold,
                                                      [assertion] { assertion->invalidate(); });
    }
}

void QJClientManager::checkRegionsStopped() {
    struct Candidate {
        std::string key;
        QJClientServiceType type;
        bool monitored = false;
    };
    std::vector<Candidate> candidates;
    {
        MutexLock lock(QJNotifier::mutex());
        std::vector<std::string> keys;
        if (!clientKeys(*fClients, keys))
            return;
        for (const std::string& key : keys) {
            QJNameValuePair record;
            if (!getClientRecord(key, record))
                continue;
            for (QJClientServiceType type : {kQJClientServiceTypeBeaconRegion, kQJClientServiceTypeFence})
                if (isServiceRunningInRecord(record, type))
                    candidates.push_back({key, type});
        }
    }
    const RestartQueries queries = installedQueries();
    for (Candidate& candidate : candidates)
        candidate.monitored = candidate.type == kQJClientServiceTypeBeaconRegion
                                  ? queries.hasMonitoredBeaconRegions(candidate.key)
                                  : queries.hasMonitoredFences(candidate.key);
    MutexLock lock(QJNotifier::mutex());
    for (const Candidate& candidate : candidates) {
        QJNameValuePair record;
        double start = 0, stop = -1;
        // The record may have changed while the managers answered.
        if (candidate.monitored || !getClientRecord(candidate.key, record) ||
            !isServiceRunningInRecord(record, candidate.type, &start, &stop))
            continue;
        const char *serviceName = nullptr, *startKey = nullptr, *stopKey = nullptr;
        QJClientManagerServiceKeys(candidate.type, serviceName, startKey, stopKey);
        const double now = PVAbsoluteTimeGetCurrent();
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#warning %{public}s region time started exists (%{public}.2f), but time stopped "
                      "(%{public}.2f) doesn't exist or is earlier for %{public}s - setting to %{public}.2f",
                      serviceName, start, stop, candidate.key.c_str(), now);
        setClientServiceActiveAtTime(Name::fromKey(candidate.key), candidate.type, false, false, now,
                                     kDeviceLocal);
    }
}

void QJClientManager::checkSignificantLocationChangeStopped() {
    std::vector<std::string> candidates;
    {
        MutexLock lock(QJNotifier::mutex());
        std::vector<std::string> keys;
        if (!clientKeys(*fClients, keys))
            return;
        for (const std::string& key : keys) {
            checkServiceStopped(key, kQJClientServiceTypeNonPersistentSignificantLocationChange);
            QJNameValuePair record;
            if (getClientRecord(key, record) &&
                isServiceRunningInRecord(record, kQJClientServiceTypeSignificantLocationChange))
                candidates.push_back(key);
        }
    }
    const RestartQueries queries = installedQueries();
    std::vector<std::string> stopped;
    for (const std::string& key : candidates)
        if (!queries.isMonitoringSignificantChangePersistently(key))
            stopped.push_back(key);
    MutexLock lock(QJNotifier::mutex());
    for (const std::string& key : stopped) {
        QJNameValuePair record;
        double start = 0, stop = -1;
        if (!getClientRecord(key, record) ||
            !isServiceRunningInRecord(record, kQJClientServiceTypeSignificantLocationChange, &start, &stop))
            continue;
        const double now = PVAbsoluteTimeGetCurrent();
        PVLOG_DEFAULT(
            QJClientManagerLog(),
            "#warning Significant time started exists (%{public}.2f), but time stopped (%{public}.2f) "
            "doesn't exist or is earlier for %{public}s - setting to %{public}.2f",
            start, stop, key.c_str(), now);
        record.clear("SignificantTimeStarted", -1);
        record.set("SignificantTimeStopped", now);
        setClientRecord(key, record);
        scheduleAppStatusEvent();
    }
}

// Ranging never survives a restart.
void QJClientManager::checkRangeStopped() {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    if (!clientKeys(*fClients, keys))
        return;
    bool changed = false;
    for (const std::string& key : keys) {
        QJNameValuePair record;
        if (!getClientRecord(key, record) || !record.contains("RangeTimeStarted"))
            continue;
        PVLOG_DEFAULT(QJClientManagerLog(), "stop range for client '%s'", key.c_str());
        record.clear("RangeTimeStarted", -1);
        record.set("RangeTimeStopped", PVAbsoluteTimeGetCurrent());
        setClientRecord(key, record);
        changed = true;
    }
    if (changed)
        scheduleAppStatusEvent();
}

void QJClientManager::removeObsoleteClientRecordKeys() {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    if (!clientKeys(*fClients, keys))
        return;
    for (const std::string& key : keys) {
        QJNameValuePair record;
        PVTypeRef value;
        if (!getClientRecord(key, record) || !record.get("AppSwitcherQuitAppTime", value))
            continue;
        std::string text;
        if (!PVJSONWrite(value, text))
            text = "<value>";
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "{\"msg%{public}.0s\":\"Removing obsolete client record key from client\", "
                      "\"ClientKey\":\"%{public}s\", \"ClientRecordKey\":\"AppSwitcherQuitAppTime\", "
                      "\"ClientRecordValue\":\"%{private}s\"}",
                      "", key.c_str(), text.c_str());
        record.clear("AppSwitcherQuitAppTime", -1);
        setClientRecord(key, record);
    }
}
