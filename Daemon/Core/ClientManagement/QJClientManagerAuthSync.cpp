// The client manager's side of the authorization sync with the paired phone: the records that leave this
// device, the decisions still to be delivered, and the records and lists that arrive. The sync manager
// owns the transport and the sessions; it reaches these operations on the client manager's silo.
//
// An unsynced decision taken on this device wins over a different one from the phone and is sent back.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Core/PVPropertyList.h"

#include <algorithm>
#include <mutex>

namespace {

using Name = QJClientManager_Type::Name;

std::mutex gSinkMutex;
QJClientManager::AuthSyncSink gSink;

QJClientManager::AuthSyncSink installedSink() {
    std::lock_guard lock(gSinkMutex);
    return gSink;
}

// The status a received stored mask stands for.
QJClientAuthorizationStatus statusOfMask(uint32_t mask) {
    switch (mask) {
    case 0:
        return kQJClientAuthorizationStatusNotDetermined;
    case 2:
        return kQJClientAuthorizationStatusAuthorizedWhenInUse;
    case 4:
        return kQJClientAuthorizationStatusAuthorizedAlways;
    default:
        return kQJClientAuthorizationStatusDenied;
    }
}

PVDictionaryRef readAuthMap() {
    const std::string path = QJPersistentStore::getSupportDirectory() + "authmap.plist";
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto map = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data)) : nullptr;
    PVDictionary::Map strings;
    if (map)
        for (const auto& key : map->keys())
            if (auto value = map->valueForKeyAs<PVString>(key))
                strings[key] = value;
    return PVDictionary::create(std::move(strings));
}

} // namespace

void QJClientManager::setAuthSyncSink(AuthSyncSink sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

std::shared_ptr<QJPairsyncAuthObject> QJClientManager::newPairsyncAuthObject(const std::string& key,
                                                                             uint32_t mask, bool clear,
                                                                             int32_t operationType) {
    auto record = std::make_shared<QJPairsyncAuthObject>();
    record->setClientKey(key);
    record->setAuthMask(mask);
    record->setClearClient(clear);
    record->setOperationType(operationType);
    return record;
}

void QJClientManager::synchronizeAuthorizationChangeTypeAdd(
    const std::string& key, QJDavezadaZictionaryUtilitiesAuthorizationMask mask, bool clear,
    const char* reason) {
    const AuthSyncSink sink = installedSink();
    if (!sink.addObject) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#authsync no sync manager, not sending %{public}s, mask %{public}u, clear %{public}d, "
                      "%{public}s",
                      key.c_str(), mask, int(clear), reason);
        return;
    }
    sink.addObject(newPairsyncAuthObject(key, mask, clear, QJPairsyncAuthObject::kOperationTypeAdd), reason);
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync addObject: %{public}s %{public}u %{public}d", key.c_str(),
                  mask, int(clear));
}

void QJClientManager::considerPerformingAForcedFullSync() {
    const AuthSyncSink sink = installedSink();
    if (sink.considerPerformingAForcedFullSync)
        sink.considerPerformingAForcedFullSync();
    else
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync no sync manager, no forced full sync considered");
}

std::vector<std::shared_ptr<QJPairsyncAuthObject>>
QJClientManager::getDeltaSyncObjectsForClientsWithFirstAuthorizationDecisionOnWristara() {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::shared_ptr<QJPairsyncAuthObject>> records;
    std::vector<std::string> keys;
    if (!fClients->getKeys(keys)) {
        PVLOG_FAULT(QJClientManagerLog(),
                    "#authsync getDeltaSyncObjectsForClientsWithFirstAuthorizationDecisionOnWristara "
                    "couldn't get keys for client dictionary");
        return records;
    }
    std::string listed;
    for (const std::string& key : keys) {
        QJNameValuePair record;
        uint32_t authorization = 0;
        bool synced = true;
        if (!getClientRecord(key, record) || !record.get("Authorization", authorization) ||
            !record.get("SyncedAuthorizationDecisionOnWristara", synced) || synced)
            continue;
        records.push_back(
            newPairsyncAuthObject(key, authorization, false, QJPairsyncAuthObject::kOperationTypeAdd));
        listed += (listed.empty() ? "" : ", ") + key;
    }
    PVLOG_DEFAULT(
        QJClientManagerLog(),
        "#authsync getDeltaSyncObjectsForClientsWithFirstAuthorizationDecisionOnWristara finish %{public}s",
        listed.c_str());
    return records;
}

void QJClientManager::setSyncedAuthorizationDecisionOnWristara(const std::string& key, bool delivered) {
    MutexLock lock(QJNotifier::mutex());
    QJNameValuePair record;
    if (!getClientRecord(key, record))
        PVLOG_ERROR(QJClientManagerLog(), "authsync: Missing client on disk");
    PVLOG_DEFAULT(QJClientManagerLog(), "authsync: Updating SyncedAuthorizationDecisionOnWristara");
    record.set("SyncedAuthorizationDecisionOnWristara", delivered);
    setClientRecord(key, record);
    fClients->store();
}

const PVDictionaryRef& QJClientManager::authMap() {
    static const PVDictionaryRef map = readAuthMap();
    return map;
}

const PVDictionaryRef& QJClientManager::reverseAuthMap() {
    static const PVDictionaryRef reverse = [] {
        PVDictionary::Map inverse;
        const PVDictionaryRef& map = authMap();
        for (const auto& key : map->keys())
            if (auto value = map->valueForKeyAs<PVString>(key))
                inverse[value->str()] = PVString::create(key);
        return PVDictionary::create(std::move(inverse));
    }();
    return reverse;
}

std::string QJClientManager::translateSyncedKey(const std::string& key) {
    auto value = authMap()->valueForKeyAs<PVString>(key);
    return value ? value->str() : key;
}

// An empty key would land on the bare executable key that every unidentified process shares: such a
// record is never stored as a client's decision.
bool QJClientManager::refuseSyncedKey(const std::string& key, const char* operation) {
    if (!key.empty())
        return false;
    PVLOG_ERROR(QJClientManagerLog(), "#authsync %{public}s refused: a record without a client key",
                operation);
    return true;
}

// The conflict test: this device's own decision, not yet delivered, that differs from the received one.
bool QJClientManager::hasUnsyncedConflictingDecision(const std::string& key, uint32_t mask,
                                                     uint32_t& stored) {
    QJNameValuePair record;
    bool synced = true;
    return getClientRecord(key, record) && record.get("SyncedAuthorizationDecisionOnWristara", synced) &&
           !synced && record.get("Authorization", stored) && stored != mask;
}

// The key of a received ADD or UPDATE as this device names it; false for a refused one.
bool QJClientManager::receivedKey(const char* operation, const std::string& received, uint32_t mask,
                                  std::string& key) {
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync %{public}s un-translated key %{public}s", operation,
                  received.c_str());
    // The phone's record without a key carries its location-services switch in the mask; the record
    // itself names no client, so it switches and stores nothing.
    if (received.empty())
        setLocationServicesEnabledFromSync(mask);
    if (refuseSyncedKey(received, operation))
        return false;
    key = translateSyncedKey(received);
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync %{public}s %{public}s %{public}u", operation, key.c_str(),
                  mask);
    return true;
}

void QJClientManager::applyAuthorizationSyncMessageTypeAdd(const std::string& received, uint32_t mask,
                                                           bool clear) {
    MutexLock lock(QJNotifier::mutex());
    std::string key;
    if (!receivedKey("applyAuthorizationSyncMessageTypeAdd", received, mask, key))
        return;
    const Name name = Name::fromKey(key);
    if (clear) {
        QJNameValuePair record;
        getClientRecord(key, record);
        record.clear("Authorization", -1);
        record.clear("PromptedSettings", -1);
        record.clear("AuthorizationUpgradeAvailable", -1);
        setClientRecord(key, record);
        fClients->store();
        updateAuthorizationContextsForClient(name);
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Conflict resolution");
        return;
    }
    uint32_t stored = 0;
    if (hasUnsyncedConflictingDecision(key, mask, stored)) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#authsync applyAuthorizationSyncMessageTypeAdd change denied due to "
                      "SyncedAuthorizationDecisionOnWristara=false %{public}u %{public}u",
                      stored, mask);
        synchronizeAuthorizationChangeTypeAdd(key, stored, false, "AuthorizationConflictResolutionDuringAdd");
        return;
    }
    setClientAuthorization(name, statusOfMask(mask), nullptr, false);
}

void QJClientManager::applyAuthorizationSyncMessageTypeUpdate(const std::string& received, uint32_t mask,
                                                              bool clear) {
    MutexLock lock(QJNotifier::mutex());
    std::string key;
    if (!receivedKey("applyAuthorizationSyncMessageTypeUpdate", received, mask, key))
        return;
    const Name name = Name::fromKey(key);
    uint32_t stored = 0;
    if (hasUnsyncedConflictingDecision(key, mask, stored)) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#authsync applyAuthorizationSyncMessageTypeAdd denied change due to "
                      "SyncedAuthorizationDecisionOnWristara=false %{public}u %{public}u",
                      stored, mask);
        synchronizeAuthorizationChangeTypeAdd(key, stored, false,
                                              "AuthorizationConflictResolutionDuringUpdate");
        return;
    }
    if (clear) {
        fClients->clear(key.c_str(), -1);
        fClients->store();
        updateAuthorizationContextsForClient(name);
        return;
    }
    setClientAuthorization(name, statusOfMask(mask), nullptr, false);
}

void QJClientManager::applyAuthorizationSyncMessageTypeDelete(const std::string& received) {
    MutexLock lock(QJNotifier::mutex());
    if (refuseSyncedKey(received, "applyAuthorizationSyncMessageTypeDelete"))
        return;
    const std::string key = translateSyncedKey(received);
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync applyAuthorizationSyncMessageTypeDelete %{public}s",
                  key.c_str());
    removeClient(key);
    updateAuthorizationContextsForClient(Name::fromKey(key));
    scheduleAppStatusEvent();
    sendAppStatusNotification();
}

void QJClientManager::applyFullSyncMessages(
    const std::vector<std::shared_ptr<QJPairsyncAuthObject>>& records) {
    MutexLock lock(QJNotifier::mutex());
    std::vector<std::string> keys;
    if (!fClients->getKeys(keys)) {
        PVLOG_FAULT(QJClientManagerLog(), "#authsync applyfullSyncMessages couldn't get all client keys");
        keys.clear();
    }
    for (const std::string& key : keys)
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync List before applying changes %{public}s", key.c_str());
    for (const auto& record : records) {
        if (!record)
            continue;
        const std::string translated = translateSyncedKey(record->clientKey());
        keys.erase(std::remove(keys.begin(), keys.end(), translated), keys.end());
        applyAuthorizationSyncMessageTypeAdd(record->clientKey(), record->authMask(), record->clearClient());
    }
    // The location bundles are this device's own and registered here at every start: the phone never
    // names them, so its list does not remove them.
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [](const std::string& key) { return isLocationBundleKey(key); }),
               keys.end());
    for (const std::string& key : keys)
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync List after applying changes %{public}s", key.c_str());
    for (const std::string& key : keys)
        applyAuthorizationSyncMessageTypeDelete(key);
}

void QJClientManager::sendAuthSyncNotification(int32_t kind) {
    const AuthSyncSink sink = installedSink();
    if (sink.sendNotification)
        sink.sendNotification(kind);
    else
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync no sync manager, notification %{public}d not sent", kind);
}
