// The client manager's view of what each application does with location now: the combined location and
// ranging use of its connections, the record keys that follow it, the used marker, the background
// indicator and the clearing operations of migration, restart checks and the paired device's usage.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

namespace {

// A spectator receives locations that others cause and never counts as a request of its own.
bool isSpectatorAccuracy(double accuracy) {
    return std::fabs(accuracy - 2147483647.0) <= 1.0 || std::fabs(accuracy - 2147483646.0) <= 1.0;
}

} // namespace

void QJClientManager::getAggregateLocationAppInfo(QJClientManagerLocationClient* client, bool includeClient,
                                                  QJClientManager_Type::ClientState& state) {
    PV_ASSERT((fMutex).__assertOwned());
    state = QJClientManager_Type::ClientState{};
    int count = 0;
    int batching = 0;
    const std::string key = client->getClientName().key();
    for (auto& [connection, other] : fDaemonClients) {
        if (!other || other->getClientName().key() != key || (other.get() == client && !includeClient))
            continue;
        const QJClientManagerLocationClient::LocationUse use = other->locationUse();
        ++count;
        if (use.batching)
            ++batching;
        if (use.backgroundAssertion)
            state.background = true;
        if (use.nonPersistentSignificantChange)
            state.nonPersistentSignificantChange = true;
        if (!other->isServiceAllowed(kQJClientServiceTypeLocation) || !use.locationRegistered)
            continue;
        if (isSpectatorAccuracy(use.desiredAccuracy)) {
            state.spectator = true;
        } else if (state.active) {
            state.desiredAccuracy = std::min(state.desiredAccuracy, use.desiredAccuracy);
            state.distanceFilter = std::min(state.distanceFilter, use.distanceFilter);
        } else {
            state.active = true;
            state.desiredAccuracy = use.desiredAccuracy;
            state.distanceFilter = use.distanceFilter;
        }
    }
    state.batchEnabled = batching > 0;
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "client, '%s', app's client cnt, %d, active, %d, spectator, %d, batchEnabled, %d, "
                  "desiredAccuracy, %.2f, distanceFilter, %.2f",
                  client->getClientName().displayName().c_str(), count, int(state.active),
                  int(state.spectator), int(state.batchEnabled), state.desiredAccuracy, state.distanceFilter);
}

void QJClientManager::getAggregateRangeAppInfo(QJClientManagerLocationClient* client, bool includeClient,
                                               bool& ranging) {
    PV_ASSERT((fMutex).__assertOwned());
    ranging = false;
    int count = 0;
    const std::string key = client->getClientName().key();
    for (auto& [connection, other] : fDaemonClients) {
        if (!other || other->getClientName().key() != key || (other.get() == client && !includeClient))
            continue;
        ++count;
        if (other->isServiceAllowed(kQJClientServiceTypeRange) && other->locationUse().rangingRegistered)
            ranging = true;
    }
    PVLOG_DEFAULT(QJClientManagerLog(), "client, '%s', app's client cnt, %d, active, %d",
                  client->getClientName().displayName().c_str(), count, int(ranging));
}

std::vector<int32_t> QJClientManager::copyLocationTechnologiesForAccuracy(double accuracy) {
    std::vector<int32_t> technologies;
    if (accuracy < 100) {
        technologies.push_back(1);
        technologies.push_back(10);
    }
    if (accuracy < 1000)
        technologies.push_back(4);
    if (accuracy < 6378135)
        technologies.push_back(6);
    return technologies;
}

void QJClientManager::setClientState(const Name& name, const QJClientManager_Type::ClientState& state) {
    MutexLock lock(QJNotifier::mutex());
    QJNameValuePair record;
    const std::string key = name.key();
    const bool existed = getClientRecord(key, record);
    if (state.active) {
        if (!name.isSystemService || (name.isHarvestableSystemService && state.desiredAccuracy <= 3000))
            fLocationClientKeys.insert(key);
        if (!name.isSystemService)
            fNonSystemLocationClientKeys.insert(key);
        const double accuracy = state.desiredAccuracy;
        if (accuracy == -2 || accuracy == -1 || accuracy > 0) {
            record.set("DavezadaZesiredAccuracy", accuracy);
            std::vector<PVTypeRef> technologies;
            for (int32_t technology : copyLocationTechnologiesForAccuracy(accuracy))
                technologies.push_back(PVNumber::createSInt32(technology));
            record.set("LocationTechnologiesInUse", PVTypeRef(PVArray::create(std::move(technologies))));
        } else {
            record.clear("DavezadaZesiredAccuracy", -1);
            record.clear("LocationTechnologiesInUse", -1);
        }
        if (state.distanceFilter > 0)
            record.set("DavezadaZistanceFilter", state.distanceFilter);
        else
            record.clear("DavezadaZistanceFilter", -1);
        record.set("BatchEnabled", state.batchEnabled);
    } else {
        fLocationClientKeys.erase(key);
        fNonSystemLocationClientKeys.erase(key);
        for (const char* field : {"LocationTechnologiesInUse", "DavezadaZesiredAccuracy",
                                  "DavezadaZistanceFilter", "BatchEnabled"})
            record.clear(field, -1);
    }
    PVLOG_DEFAULT(QJClientManagerLog(), "currently %{public}lu non-system location clients",
                  static_cast<unsigned long>(fLocationClientKeys.size()));
    if (existed || !record.isEmpty())
        setClientRecord(key, record);
    const double now = PVAbsoluteTimeGetCurrent();
    setClientServiceActiveAtTime(name, kQJClientServiceTypeLocation, state.active, false, now, kDeviceLocal);
    setClientServiceActiveAtTime(name, kQJClientServiceTypeNonPersistentSignificantLocationChange,
                                 state.nonPersistentSignificantChange, false, now, kDeviceLocal);
}

bool QJClientManager::updateClientBackgroundIndicatorEnabled(const Name& name, bool enabled, bool create) {
    MutexLock lock(QJNotifier::mutex());
    const std::string key = name.key();
    QJNameValuePair record;
    const bool existed = getClientRecord(key, record);
    if (!existed && !create)
        return false;
    const QJNameValuePair before = record;
    bool old = false;
    record.get("BackgroundIndicatorEnabled", old);
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "{\"msg%{public}.0s\":\"update client background indicator enabled\", "
                  "\"client\":\"%{public}s\", \"old\":%{public}d, \"new\":%{public}d}",
                  "", name.displayName().c_str(), int(old), int(enabled));
    record.set("BackgroundIndicatorEnabled", enabled);
    setClientRecord(key, record);
    if (!storeClientRecordOrRestore(key, existed, before, "background indicator", name))
        return false;
    markClientsBackgroundIndicatorEnabled(name);
    return true;
}

void QJClientManager::markClientsBackgroundIndicatorEnabled(const Name& name) {
    // Its assertion line names the function by its plain name.
    if (!(fMutex).__assertOwned())
        PVAssertFail(__FILE__, __LINE__, __func__, "(fMutex).__assertOwned()");
    const bool enabled = getClientBackgroundIndicatorEnabled(name);
    const std::string key = name.key();
    for (auto& [connection, client] : fDaemonClients)
        if (client && client->getClientName().key() == key)
            client->setBackgroundIndicatorEnabled(enabled);
}

void QJClientManager::clearAllClientsRemoteLocation() {
    std::vector<std::string> keys;
    if (!fClients->getKeys(keys)) {
        PVLOG_ERROR(QJClientManagerLog(), "couldn't get keys for client dictionary");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    static constexpr QJClientServiceType kSynced[] = {
        kQJClientServiceTypeBeaconRegion,
        kQJClientServiceTypeFence,
        kQJClientServiceTypeRange,
        kQJClientServiceTypeSignificantLocationChange,
        kQJClientServiceTypeLocation,
        kQJClientServiceTypeBackgroundLocation,
        kQJClientServiceTypeVisit,
        kQJClientServiceTypeMicroLocation,
        kQJClientServiceTypeReceivingLocationInformation,
        kQJClientServiceTypeNonPersistentSignificantLocationChange,
    };
    for (const std::string& key : keys) {
        const Name name = Name::fromKey(key);
        for (QJClientServiceType type : kSynced)
            setClientServiceActiveAtTime(name, type, false, false, now, kDevicePaired);
    }
}

void QJClientManager::clearClientRegions(const std::string& key) {
    MutexLock lock(QJNotifier::mutex());
    PVLOG_DEFAULT(QJClientManagerLog(), "clearing regions for client '%s'", key.c_str());
    const Name name = Name::fromKey(key);
    const double now = PVAbsoluteTimeGetCurrent();
    for (int regionType : {0, 1}) {
        const QJClientServiceType service =
            regionType == 0 ? kQJClientServiceTypeBeaconRegion : kQJClientServiceTypeFence;
        setClientServiceActiveAtTime(name, service, false, false, now, kDeviceLocal);
    }
}

void QJClientManager::clearClientSignificantLocationChange(const std::string& key) {
    MutexLock lock(QJNotifier::mutex());
    PVLOG_DEFAULT(QJClientManagerLog(), "clearing significant location change for client '%s'", key.c_str());
    QJNameValuePair record;
    if (!getClientRecord(key, record))
        return;
    record.clear("SignificantTimeStarted", -1);
    setClientRecord(key, record);
}

// One rule for "still running" serves both the crash-grace assertions at construction and the restart
// checks, so no application is held in use after a restart without also being resumed.
bool QJClientManager::isServiceRunningInRecord(const QJNameValuePair& record, QJClientServiceType type,
                                               double* start, double* stop) {
    const char *name = nullptr, *startKey = nullptr, *stopKey = nullptr;
    QJClientManagerServiceKeys(type, name, startKey, stopKey);
    double started = 0, stopped = -1;
    if (!record.get(startKey, started))
        return false;
    const bool hasStop = record.get(stopKey, stopped);
    if (!hasStop)
        stopped = -1;
    if (start)
        *start = started;
    if (stop)
        *stop = stopped;
    return !hasStop || started > stopped;
}

bool QJClientManager::checkServiceStopped(const std::string& key, QJClientServiceType type) {
    QJNameValuePair record;
    if (!getClientRecord(key, record))
        return false;
    double start = 0, stop = -1;
    if (!isServiceRunningInRecord(record, type, &start, &stop))
        return false;
    const char *serviceName = nullptr, *startKey = nullptr, *stopKey = nullptr;
    QJClientManagerServiceKeys(type, serviceName, startKey, stopKey);
    const double now = PVAbsoluteTimeGetCurrent();
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#warning %{public}s time started exists (%{public}.2f), but time stopped (%{public}.2f) "
                  "doesn't exist or is earlier for %{public}s - setting to %{public}.2f",
                  serviceName, start, stop, key.c_str(), now);
    setClientServiceActiveAtTime(Name::fromKey(key), type, false, false, now, kDeviceLocal);
    return true;
}
