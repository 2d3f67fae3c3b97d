// The client manager's side of the usage sync with the paired phone: usage dictionaries built from the
// client records, the phone's usage merged as remote usage, whether a dictionary shows use, and the
// changes and prompt requests handed to the usage sync manager.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <functional>
#include <mutex>

namespace {

using Name = QJClientManager_Type::Name;

constexpr const char* kDeviceFindingFramework = "/System/Library/PrivateFrameworks/Seekwell.framework";

struct SyncedKind {
    QJClientServiceType type;
    const char* start;
    const char* stop;
};

// The synced kinds, in their order; remote usage itself never travels.
constexpr SyncedKind kSyncedKinds[] = {
    {kQJClientServiceTypeBeaconRegion, "BeaconRegionTimeStarted", "BeaconRegionTimeStopped"},
    {kQJClientServiceTypeFence, "FenceTimeStarted", "FenceTimeStopped"},
    {kQJClientServiceTypeRange, "RangeTimeStarted", "RangeTimeStopped"},
    {kQJClientServiceTypeSignificantLocationChange, "SignificantTimeStarted", "SignificantTimeStopped"},
    {kQJClientServiceTypeLocation, "LocationTimeStarted", "LocationTimeStopped"},
    {kQJClientServiceTypeBackgroundLocation, "BackgroundLocationTimeStarted",
     "BackgroundLocationTimeStopped"},
    {kQJClientServiceTypeVisit, "VisitTimeStarted", "VisitTimeStopped"},
    {kQJClientServiceTypeMicroLocation, "MicroLocationTimeStarted", "MicroLocationTimeStopped"},
    {kQJClientServiceTypeReceivingLocationInformation, "ReceivingLocationInformationTimeStarted",
     "ReceivingLocationInformationTimeStopped"},
    {kQJClientServiceTypeNonPersistentSignificantLocationChange, "NonPersistentSignificantTimeStarted",
     "NonPersistentSignificantTimeStopped"},
};

std::mutex gUsageSinkMutex;
QJClientManager::UsageSyncSink gUsageSink;

QJClientManager::UsageSyncSink installedUsageSink() {
    std::lock_guard lock(gUsageSinkMutex);
    return gUsageSink;
}

bool timeOf(const PVDictionaryRef& usage, const char* key, double& out) {
    auto value = usage ? usage->valueForKeyAs<PVNumber>(key) : nullptr;
    return value && value->getDouble(out) && std::isfinite(out);
}

} // namespace

void QJClientManager::setUsageSyncSink(UsageSyncSink sink) {
    std::lock_guard lock(gUsageSinkMutex);
    gUsageSink = std::move(sink);
}

PVDictionaryRef QJClientManager::copyUsageOfClient(const std::string& key) {
    MutexLock lock(QJNotifier::mutex());
    QJNameValuePair record;
    if (!getClientRecord(key, record)) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Couldn't get nvp");
        return nullptr;
    }
    PVDictionary::Map usage;
    for (const auto& kind : kSyncedKinds)
        for (const char* field : {kind.start, kind.stop}) {
            double time = 0;
            if (record.get(field, time))
                usage[field] = PVNumber::createDouble(time);
        }
    return PVDictionary::create(std::move(usage));
}

PVDictionaryRef QJClientManager::copyUsageOfAllClients() {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    PVDictionary::Map all;
    if (!clientsStore().getKeys(keys))
        return PVDictionary::create(std::move(all));
    for (const auto& key : keys)
        if (PVDictionaryRef usage = copyUsageOfClient(key); usage && usage->count() > 0)
            all[key] = usage;
    return PVDictionary::create(std::move(all));
}

void QJClientManager::updateRemoteClientUsage(const std::string& key, const PVDictionaryRef& usage) {
    MutexLock lock(QJNotifier::mutex());
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Merging remote location usage %{public}s", key.c_str());
    const double now = PVAbsoluteTimeGetCurrent();
    const Name name = Name::fromKey(key);
    for (const auto& kind : kSyncedKinds) {
        double start = 0, stop = 0;
        bool hasStart = timeOf(usage, kind.start, start);
        bool hasStop = timeOf(usage, kind.stop, stop);
        if (hasStart && hasStop) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#usesync #warning Didn't expect a start time and a stop time");
            hasStart = !(stop > start);
            hasStop = !hasStart;
        }
        if (!hasStart && !hasStop) {
            setClientServiceActiveAtTime(name, kind.type, false, false, now, kDevicePaired);
        } else if (hasStart) {
            PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Starting remote location service");
            setClientServiceActiveAtTime(name, kind.type, true, true, now, kDevicePaired);
        } else {
            PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Stopping remote location service");
            setClientServiceActiveAtTime(name, kind.type, false, true, now, kDevicePaired);
        }
    }
}

void QJClientManager::updateRemoteUsageOfAllClients(const PVDictionaryRef& usageByKey) {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    if (!clientsStore().getKeys(keys)) {
        PVLOG_FAULT(QJClientManagerLog(), "Couldn't get keys?!");
        return;
    }
    const PVDictionaryRef empty = PVDictionary::create(PVDictionary::Map{});
    for (const auto& key : keys) {
        auto usage = usageByKey ? usageByKey->valueForKeyAs<PVDictionary>(key) : nullptr;
        updateRemoteClientUsage(key, usage ? usage : empty);
    }
}

bool QJClientManager::isUsageActive(const PVDictionaryRef& usage) {
    for (const auto& kind : kSyncedKinds) {
        double start = 0, stop = 0;
        if (!timeOf(usage, kind.start, start))
            continue;
        if (!timeOf(usage, kind.stop, stop))
            return true;
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync #warning Didn't expect a start time and a stop time");
        return !(stop > start);
    }
    return false;
}

void QJClientManager::publishClientUsageChange(const Name& name) {
    // System services' usage stays on this device, except the device-finding framework's: the phone
    // shows where that one located the watch.
    const std::string key = name.key();
    if (name.isSystemService && !QJClientKeyIsPlatformBundle(key, kDeviceFindingFramework))
        return;
    PVDictionaryRef usage = copyUsageOfClient(key);
    if (!usage)
        return;
    const UsageSyncSink sink = installedUsageSink();
    if (sink.didChangeUsageData)
        sink.didChangeUsageData(key, usage);
}

void QJClientManager::requestRemotePromptForClient(QJDaemonClient* client, int32_t requestType) {
    if (!client)
        return;
    const Name name = client->getClientName();
    requestRemotePrompt(name.key(), name, requestType,
                        [client] { return client->getAndClearShowLocationPrompt(); });
}

void QJClientManager::requestRemotePromptForClient(const std::string& key, int32_t requestType) {
    requestRemotePrompt(key, Name::fromKey(key), requestType, [] { return false; });
}

void QJClientManager::requestRemotePrompt(const std::string& key, const Name& name, int32_t requestType,
                                          const std::function<bool()>& takeForce) {
    MutexLock lock(QJNotifier::mutex());
    int32_t status = 0;
    switch (requestType) {
    case QJClientManager_Type::AuthorizationRequestTypeWhenInUse:
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Requesting when in use");
        status = kQJClientAuthorizationStatusAuthorizedWhenInUse;
        break;
    case QJClientManager_Type::AuthorizationRequestTypeAlways:
        status = kQJClientAuthorizationStatusAuthorizedAlways;
        break;
    case QJClientManager_Type::AuthorizationRequestTypeUpgradeToAlways:
        // The phone is asked for the upgrade only for a client that holds When In Use.
        if (getClientStaticRegistrationResult(name) != kQJClientRegistrationResultAllowedWhenInUse) {
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#warning Cannot request always upgrade for client, %{public}s, client is not "
                          "authorized when in use.",
                          name.displayName().c_str());
            return;
        }
        status = kQJClientAuthorizationStatusAuthorizedAlways;
        break;
    case QJClientManager_Type::AuthorizationRequestTypeLegacyOnDemand:
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Dropping unsupported request, %{public}d", requestType);
        return;
    default:
        PVLOG_FAULT(QJClientManagerLog(), "#usesync Cannot prompt, %{public}d", requestType);
        return;
    }
    // The session's flag is taken only by a request that goes out: a dropped one leaves it set.
    const bool force = takeForce();
    const UsageSyncSink sink = installedUsageSink();
    if (sink.promptForClient)
        sink.promptForClient(key, status, force);
    else
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync no usage sync manager, no prompt asked for");
}
