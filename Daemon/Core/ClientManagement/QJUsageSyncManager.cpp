#include "Daemon/Core/ClientManagement/QJUsageSyncManager.h"

#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJClientManagerStepRunner.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Companion/PVPairingRegistry.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cfloat>

namespace {

constexpr const char* kTypeKey = "kQJUsageSyncMessageTypeKey";
constexpr const char* kDataKey = "kQJUsageSyncMessageDataKey";
constexpr const char* kUsageUpdate = "kQJUsageSyncMessageUsageUpdateKey";
constexpr const char* kPrompt = "kQJUsageSyncMessagePromptKey";
constexpr const char* kResyncRequest = "kQJUsageSyncMessageResyncRequestKey";
constexpr const char* kResyncResponse = "kQJUsageSyncMessageResyncResponseKey";
constexpr const char* kClientKey = "kQJUsageSyncClientKey";
constexpr const char* kUsageKey = "kQJUsageSyncUsageKey";
constexpr const char* kStatusKey = "kQJUsageSyncAuthorizationStatusKey";
constexpr const char* kForceKey = "kQJUsageSyncForcePromptKey";

PVDictionaryRef optionsFor(const char* type, const std::string& queueOne) {
    PVDictionary::Map options{{kPVCompanionSendOptionTimeout, PVNumber::createSInt32(1800)},
                              {kPVCompanionSendOptionEncryptPayload, PVBoolean::create(true)},
                              {kPVCompanionSendOptionForceLocalDelivery, PVBoolean::create(true)}};
    if (std::string(type) == kUsageUpdate)
        options[kPVCompanionSendOptionNonWaking] = PVBoolean::create(true);
    if (!queueOne.empty())
        options[kPVCompanionSendOptionQueueOneIdentifier] = PVString::create(queueOne);
    return PVDictionary::create(std::move(options));
}

std::string textOf(const PVDictionaryRef& d, const char* key) {
    auto value = d ? d->valueForKeyAs<PVString>(key) : nullptr;
    return value ? value->str() : "";
}

// A message or usage dictionary for a private log field.
std::string describe(const PVTypeRef& value) {
    std::string out;
    if (!value)
        return "(null)";
    return PVJSONWrite(value, out) ? out : "(unprintable)";
}

} // namespace

// ---------------------------------------------------------------- steps

QJUsageSyncManagerEngine::ClientSteps QJUsageSyncManagerEngine::clientManagerSteps() {
    return clientManagerSteps(QJClientManagerAdapter::getSilo(), [] { return QJClientManager::instance(); });
}

QJUsageSyncManagerEngine::ClientSteps
QJUsageSyncManagerEngine::clientManagerSteps(QJSiloRef silo, std::function<QJClientManager*()> manager) {
    const QJClientManagerStepRunner on = QJMakeClientManagerStepRunner(std::move(silo), std::move(manager));
    ClientSteps s;
    s.allUsage = [on] {
        PVDictionaryRef all;
        on([&](QJClientManager& m) { all = m.copyUsageOfAllClients(); });
        return all;
    };
    s.usageOf = [on](const std::string& key) {
        PVDictionaryRef usage;
        on([&](QJClientManager& m) { usage = m.copyUsageOfClient(key); });
        return usage;
    };
    s.applyRemoteUsage = [on](const std::string& key, const PVDictionaryRef& usage) {
        on([&](QJClientManager& m) { m.updateRemoteClientUsage(key, usage); });
        return QJClientManager::isUsageActive(usage);
    };
    s.applyAllRemoteUsage = [on](const PVDictionaryRef& byKey) {
        on([&](QJClientManager& m) { m.updateRemoteUsageOfAllClients(byKey); });
        bool any = false;
        if (byKey)
            for (const auto& key : byKey->keys())
                any = QJClientManager::isUsageActive(byKey->valueForKeyAs<PVDictionary>(key)) || any;
        return any;
    };
    s.clearAllRemoteUsage = [on] { on([](QJClientManager& m) { m.clearAllClientsRemoteLocation(); }); };
    s.authMap = [] { return QJClientManager::authMap(); };
    s.reverseAuthMap = [] { return QJClientManager::reverseAuthMap(); };
    s.readPairedDeviceID = [] {
        std::string id;
        if (QJDaemonCache* cache = QJDaemonCache::instance())
            cache->get(kPairedDeviceIDKey, id);
        return id;
    };
    s.writePairedDeviceID = [](const std::string& id, bool storeNow) {
        QJDaemonCache* cache = QJDaemonCache::instance();
        if (!cache)
            return;
        if (id.empty())
            cache->clear(kPairedDeviceIDKey, -1);
        else
            cache->set(kPairedDeviceIDKey, id);
        if (storeNow)
            cache->store();
    };
    return s;
}

// ---------------------------------------------------------------- the engine

QJUsageSyncManagerEngine::QJUsageSyncManagerEngine(Link link, ClientSteps steps, QJSiloRef silo)
    : fLink(std::move(link)), fSteps(std::move(steps)), fSilo(std::move(silo)) {}

std::shared_ptr<QJUsageSyncManagerEngine> QJUsageSyncManagerEngine::create(Link link, ClientSteps steps,
                                                                           QJSiloRef silo) {
    return std::make_shared<QJUsageSyncManagerEngine>(std::move(link), std::move(steps), std::move(silo));
}

std::optional<PVCompanionDevice> QJUsageSyncManagerEngine::activePairedDevice() const {
    if (fLink.devices)
        for (const auto& device : fLink.devices())
            if (device.isDefaultPairedDevice)
                return device;
    return std::nullopt;
}

std::string QJUsageSyncManagerEngine::activePairingIdentifier() const {
    const auto device = activePairedDevice();
    return device ? device->identifier : "";
}

std::optional<PVCompanionDevice> QJUsageSyncManagerEngine::currentlyActiveDevice() const {
    if (fPairedDeviceID.empty() || !fLink.devices) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync #warning Couldn't find an active device");
        return std::nullopt;
    }
    for (const auto& device : fLink.devices())
        if (device.isDefaultPairedDevice && device.identifier == fPairedDeviceID)
            return device;
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync #warning Couldn't find an active device");
    return std::nullopt;
}

void QJUsageSyncManagerEngine::start() {
    fErrorQueue.clear();
    fWaiting.clear();
    fDirty = false;
    // The retry timer exists before the start's own messages go out, so that one refused now is retried
    // 300 s later like any other failure, not left in the queue with no timer armed.
    fRetryTimer = fSilo->newTimer();
    fRetryTimer->setHandler([weak = weak_from_this()] {
        if (auto engine = weak.lock())
            engine->drainErrorQueue();
    });
    disarmTimer();
    // The stored identifier is what this service tracked before the restart: it is the tracked one while
    // the start reconciles it with the registry, so an unpair with no device clears what it must.
    const std::string stored = fSteps.readPairedDeviceID ? fSteps.readPairedDeviceID() : "";
    const auto active = activePairedDevice();
    const std::string current = active ? active->identifier : "";
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync UUIDs found, on disk %{public}s, current %{public}s",
                  stored.c_str(), current.c_str());
    if (active && !active->serialNumber.empty())
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Serial %{private}s", active->serialNumber.c_str());
    fPairedDeviceID = stored;
    if (!stored.empty() && current != stored)
        handleUnpair();
    if (!current.empty() && current != stored)
        handlePair();
    fPairedDeviceID = current;
    if (isPaired()) {
        auto device = currentlyActiveDevice();
        if (device && device->isNearby) {
            requestFullResync();
            fNeedFullResync = false;
        } else {
            fNeedFullResync = true;
        }
        sendAllUsageSyncData();
    }
    // Pairs and unpairs after the start reach this silo through the registry.
    PVPairingRegistry::Observer observer;
    observer.didPair = [weak = weak_from_this()](const std::string&) {
        if (auto engine = weak.lock())
            engine->handlePair();
    };
    observer.didUnpair = [weak = weak_from_this()](const std::string&) {
        if (auto engine = weak.lock())
            engine->handleUnpair();
    };
    fPairingObserver = PVPairingRegistry::addObserver(
        std::move(observer), [silo = fSilo](PVBlock block) { silo->async(std::move(block)); });
}

void QJUsageSyncManagerEngine::stop() {
    if (fPairingObserver)
        PVPairingRegistry::removeObserver(fPairingObserver);
    fPairingObserver = 0;
    if (fRetryTimer)
        fRetryTimer->invalidate();
    fRetryTimer.reset();
    fPairedDeviceID.clear();
    fErrorQueue.clear();
    fWaiting.clear();
}

void QJUsageSyncManagerEngine::disarmTimer() {
    if (fRetryTimer)
        fRetryTimer->setNextFireTime(kQJTimerNever);
    fRetryTimerSet = false;
}

void QJUsageSyncManagerEngine::installClientManagerSink() {
    std::weak_ptr<QJUsageSyncManagerEngine> weak = weak_from_this();
    QJSiloRef silo = fSilo;
    QJClientManager::UsageSyncSink sink;
    sink.didChangeUsageData = [silo, weak](const std::string& key, const PVDictionaryRef& usage) {
        silo->async([weak, key, usage] {
            if (auto engine = weak.lock())
                engine->didChangeUsageData(key, usage);
        });
    };
    sink.promptForClient = [silo, weak](const std::string& key, int32_t status, bool force) {
        silo->async([weak, key, status, force] {
            if (auto engine = weak.lock())
                engine->promptForClient(key, status, force);
        });
    };
    QJClientManager::setUsageSyncSink(std::move(sink));
}

void QJUsageSyncManagerEngine::handlePair() {
    const std::string id = activePairingIdentifier();
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Pairing, new id %{private}s, old id %{private}s",
                  id.c_str(), fPairedDeviceID.c_str());
    if (id.empty() || id == fPairedDeviceID)
        return;
    fPairedDeviceID = id;
    if (fSteps.writePairedDeviceID)
        fSteps.writePairedDeviceID(id, true);
    nearbyDevicesChanged();
}

void QJUsageSyncManagerEngine::handleUnpair() {
    const std::string active = activePairingIdentifier();
    if (active == fPairedDeviceID) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Non-active device unpaired");
        return;
    }
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Unpair, current id %{private}s, active id %{private}s",
                  fPairedDeviceID.c_str(), active.c_str());
    if (fSteps.clearAllRemoteUsage)
        fSteps.clearAllRemoteUsage();
    fPairedDeviceID.clear();
    fErrorQueue.clear();
    disarmTimer();
    fWaiting.clear();
    if (fSteps.writePairedDeviceID)
        fSteps.writePairedDeviceID("", false);
    nearbyDevicesChanged();
}

void QJUsageSyncManagerEngine::nearbyDevicesChanged() {
    const auto device = isPaired() ? currentlyActiveDevice() : std::nullopt;
    const bool nearby = device && device->isNearby;
    if ((nearby && fNearbyStatus == 1) || (!nearby && fNearbyStatus == 2))
        return;
    fNearbyStatus = nearby ? 1 : 2;
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Paired device nearby change, is nearby %{public}d",
                  int(nearby));
    if (nearby) {
        if (fNeedFullResync)
            fSilo->async([weak = weak_from_this()] {
                if (auto engine = weak.lock()) {
                    engine->requestFullResync();
                    engine->fNeedFullResync = false;
                }
            });
    } else if (fDirty) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync paired device is no longer nearby.  Removing usage");
        if (fSteps.clearAllRemoteUsage)
            fSteps.clearAllRemoteUsage();
        fDirty = false;
        fNeedFullResync = true;
    }
}

void QJUsageSyncManagerEngine::onClientsReset() {
    requestFullResync();
    sendAllUsageSyncData();
}

std::string QJUsageSyncManagerEngine::keyForSending(const std::string& key) const {
    auto reverse = fSteps.reverseAuthMap ? fSteps.reverseAuthMap() : nullptr;
    auto mapped = reverse ? reverse->valueForKeyAs<PVString>(key) : nullptr;
    if (!mapped || mapped->str() == key)
        return key;
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Mapped client, original %{public}s, result %{public}s",
                  key.c_str(), mapped->str().c_str());
    return mapped->str();
}

std::string QJUsageSyncManagerEngine::keyReceived(const std::string& key) const {
    auto map = fSteps.authMap ? fSteps.authMap() : nullptr;
    auto mapped = map ? map->valueForKeyAs<PVString>(key) : nullptr;
    return mapped ? mapped->str() : key;
}

void QJUsageSyncManagerEngine::didChangeUsageData(const std::string& key, const PVDictionaryRef& usage) {
    if (!usage) {
        PVLOG_FAULT(QJClientManagerLog(), "#usesync Got empty usage dictionary %{public}s", key.c_str());
        return;
    }
    if (!isPaired()) {
        PVLOG_INFO(QJClientManagerLog(), "#usesync Not performing sync due to being unpaired");
        return;
    }
    const std::string sent = keyForSending(key);
    sendMessage({kUsageUpdate,
                 PVDictionary::create({{kClientKey, PVString::create(sent)}, {kUsageKey, usage}}), kPriority,
                 optionsFor(kUsageUpdate, "usage-" + sent)});
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#usesync Enqueued usage update message %{public}s, usage %{private}s", key.c_str(),
                  describe(usage).c_str());
}

void QJUsageSyncManagerEngine::promptForClient(const std::string& key, int32_t status, bool force) {
    if (!isPaired()) {
        PVLOG_INFO(QJClientManagerLog(), "#usesync Not performing prompt request due to being unpaired");
        return;
    }
    sendMessage({kPrompt,
                 PVDictionary::create({{kClientKey, PVString::create(keyForSending(key))},
                                       {kStatusKey, PVNumber::createUInt64(uint32_t(status))},
                                       {kForceKey, PVBoolean::create(force)}}),
                 kPriority, optionsFor(kPrompt, "")});
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#usesync Requested prompt %{public}s, authorization status %{public}d", key.c_str(),
                  status);
}

void QJUsageSyncManagerEngine::requestFullResync() {
    if (!isPaired()) {
        PVLOG_INFO(QJClientManagerLog(), "#usesync Not performing full sync due to being unpaired");
        return;
    }
    sendMessage({kResyncRequest, nullptr, kPriority,
                 optionsFor(kResyncRequest, "kQJUsageSyncResyncRequestQueueIdentifierKey")});
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Full resync requested");
}

void QJUsageSyncManagerEngine::sendAllUsageSyncData() {
    PVDictionaryRef all = fSteps.allUsage ? fSteps.allUsage() : nullptr;
    if (!isPaired())
        PVLOG_INFO(QJClientManagerLog(), "#usesync Dropping full sync due to being unpaired");
    PVDictionary::Map payload;
    if (all)
        for (const auto& key : all->keys())
            payload[keyForSending(key)] = all->valueForKey(key);
    sendMessage({kResyncResponse, PVDictionary::create(std::move(payload)), kPriority,
                 optionsFor(kResyncResponse, "kQJUsageSyncResyncResponseQueueIdentifierKey")});
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Enqueued all usage data");
}

void QJUsageSyncManagerEngine::sendMessage(const Message& message) {
    if (!isPaired()) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#usesync Dropping a message because we aren't paired, type %{public}s",
                      message.type.c_str());
        return;
    }
    PVDictionary::Map wire{{kTypeKey, PVString::create(message.type)}};
    if (message.payload)
        wire[kDataKey] = message.payload;
    std::string identifier;
    PVError error;
    bool hasError = false;
    bool sent = false;
    if (currentlyActiveDevice() && fLink.send) {
        sent = fLink.send(PVDictionary::create(std::move(wire)), message.priority, message.options,
                          &identifier, &error);
        hasError = !sent;
    }
    if (hasError || !sent) {
        messageFailedToSend(message, hasError ? std::optional<long>(error.code) : std::nullopt, sent);
        return;
    }
    if (identifier.empty()) {
        PVLOG_FAULT(QJClientManagerLog(), "#usesync Didn't get an identifier for message, type %{public}s",
                    message.type.c_str());
        return;
    }
    fWaiting[identifier] = message;
}

void QJUsageSyncManagerEngine::didSend(const std::string& identifier, bool success,
                                       std::optional<long> code) {
    if (!success || code) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#usesync #warning Failure %{public}s, succeeded %{public}d, %{public}ld",
                      identifier.c_str(), int(success), code.value_or(0));
        if (identifier.empty())
            PVLOG_FAULT(QJClientManagerLog(), "#usesync Unknown message failed");
        else if (auto it = fWaiting.find(identifier); it != fWaiting.end())
            messageFailedToSend(it->second, code, true);
        else
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#usesync Message from past life failed %{public}s, %{public}ld",
                          identifier.c_str(), code.value_or(0));
    } else {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync sent");
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Message sent %{public}s", identifier.c_str());
    }
    fWaiting.erase(identifier);
}

void QJUsageSyncManagerEngine::messageFailedToSend(const Message& message, std::optional<long> code,
                                                   bool recoverable) {
    if (code && *code == kErrorReplaced) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Message was replaced");
        return;
    }
    Failure failure{recoverable, message, code};
    if (code && *code == kErrorTimedOut && recoverable) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Message timed out.  Retrying");
        handleMessageError(failure);
        return;
    }
    addMessageToErrorQueue(std::move(failure));
}

void QJUsageSyncManagerEngine::addMessageToErrorQueue(Failure failure) {
    if (!fRetryTimerSet) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Setting 5 minute error retry timer");
        if (fRetryTimer)
            fRetryTimer->setNextFireAfterDelay(kRetryDelay, DBL_MAX);
        fRetryTimerSet = true;
    }
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Adding a message to the error queue, type %{public}s",
                  failure.message.type.c_str());
    fErrorQueue.push_back(std::move(failure));
}

void QJUsageSyncManagerEngine::drainErrorQueue() {
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Draining the error queue, count %{public}zu",
                  fErrorQueue.size());
    std::deque<Failure> taken;
    taken.swap(fErrorQueue);
    disarmTimer();
    for (const auto& failure : taken)
        handleMessageError(failure);
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Error queue drained");
}

void QJUsageSyncManagerEngine::handleMessageError(const Failure& failure) {
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#usesync #warning Got error from Paircast, attempting to recover %{public}ld",
                  failure.code.value_or(0));
    const std::string& type = failure.message.type;
    if (type == kUsageUpdate) {
        const std::string key = keyReceived(textOf(failure.message.payload, kClientKey));
        if (PVDictionaryRef usage = fSteps.usageOf ? fSteps.usageOf(key) : nullptr)
            didChangeUsageData(key, usage);
    } else if (type == kPrompt) {
        if (failure.recoverable)
            sendMessage(failure.message);
        else
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#usesync #warning Had to drop a prompt request, unrecoverable error %{public}ld",
                          failure.code.value_or(0));
    } else if (type == kResyncResponse) {
        sendAllUsageSyncData();
    } else if (type == kResyncRequest) {
        requestFullResync();
    } else {
        PVLOG_FAULT(QJClientManagerLog(),
                    "#usesync Unrecognized type message failed to send.  Cannot recover., %{public}s",
                    type.c_str());
    }
}

void QJUsageSyncManagerEngine::incoming(const PVDictionaryRef& message, const std::string& fromID) {
    const auto device = currentlyActiveDevice();
    if (!device || device->identifier != fromID) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#usesync dropping a message of %{public}s, not the paired device", fromID.c_str());
        return;
    }
    auto type = message ? message->valueForKeyAs<PVString>(kTypeKey) : nullptr;
    if (!type) {
        PVLOG_FAULT(QJClientManagerLog(), "#usesync Got invalid message from Paircast %{private}s",
                    describe(message).c_str());
        return;
    }
    auto data = message->valueForKeyAs<PVDictionary>(kDataKey);
    const std::string& kind = type->str();
    if (kind == kUsageUpdate) {
        handleUsageUpdate(data);
    } else if (kind == kPrompt) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Got prompt request");
        PVLOG_FAULT(QJClientManagerLog(), "#usesync Got unexpected message for this device");
    } else if (kind == kResyncRequest) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Got request for full resync of data");
        sendAllUsageSyncData();
    } else if (kind == kResyncResponse) {
        handleResyncResponse(data);
    } else {
        PVLOG_FAULT(QJClientManagerLog(),
                    "#usesync Unrecognized message, type %{public}s, payload %{private}s", kind.c_str(),
                    describe(message).c_str());
    }
}

void QJUsageSyncManagerEngine::handleUsageUpdate(const PVDictionaryRef& payload) {
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Got usage update");
    auto key = payload ? payload->valueForKeyAs<PVString>(kClientKey) : nullptr;
    auto usage = payload ? payload->valueForKeyAs<PVDictionary>(kUsageKey) : nullptr;
    if (!key || !usage) {
        PVLOG_FAULT(QJClientManagerLog(),
                    "#usesync Didn't get an expected parameter, client key %{public}d, usage data %{public}d",
                    int(key != nullptr), int(usage != nullptr));
        return;
    }
    if (fSteps.applyRemoteUsage && fSteps.applyRemoteUsage(keyReceived(key->str()), usage))
        fDirty = true;
}

void QJUsageSyncManagerEngine::handleResyncResponse(const PVDictionaryRef& payload) {
    PVLOG_DEFAULT(QJClientManagerLog(), "#usesync Got full resync data");
    PVDictionary::Map byKey;
    if (payload)
        for (const auto& key : payload->keys())
            if (auto usage = payload->valueForKeyAs<PVDictionary>(key))
                byKey[keyReceived(key)] = usage;
    if (fSteps.applyAllRemoteUsage && fSteps.applyAllRemoteUsage(PVDictionary::create(std::move(byKey))))
        fDirty = true;
}

// ---------------------------------------------------------------- the service

QJUsageSyncManager::QJUsageSyncManager()
    : QJIntersiloService(&QJUsageSyncManagerProtocol::protocolDescriptor(),
                         &QJUsageSyncManagerClientProtocol::protocolDescriptor()) {}

QJSiloRef QJUsageSyncManager::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJUsageSyncManagerSilo");
    return sSilo;
}

void QJUsageSyncManager::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// A daemon that plays the phone (a watch-companion profile) does not run the watch's side.
bool QJUsageSyncManager::isSupported() {
    return QJPlatformInfo::isWatch() && !QJPlatformInfo::isWatchCompanion();
}

std::shared_ptr<QJUsageSyncManagerEngine>
QJUsageSyncManager::createEngine(const std::shared_ptr<QJPairedSyncTransport>& channel,
                                 QJUsageSyncManagerEngine::ClientSteps steps, QJSiloRef silo) {
    std::weak_ptr<QJPairedSyncTransport> transport = channel;
    QJUsageSyncManagerEngine::Link link;
    link.devices = [transport] {
        auto t = transport.lock();
        return t ? t->devices() : std::vector<PVCompanionDevice>{};
    };
    link.send = [transport](const PVDictionaryRef& message, int32_t priority, const PVDictionaryRef& options,
                            std::string* identifier, PVError* error) {
        auto t = transport.lock();
        return t && t->send(message, priority, options, identifier, error);
    };
    auto made = QJUsageSyncManagerEngine::create(std::move(link), std::move(steps), std::move(silo));
    std::weak_ptr<QJUsageSyncManagerEngine> weak = made;
    channel->setReceiverFrom([weak](const PVDictionaryRef& message, const std::string& fromID) {
        if (auto engine = weak.lock())
            engine->incoming(message, fromID);
    });
    channel->setSendResult([weak](const std::string& identifier, bool success, long code) {
        if (auto engine = weak.lock())
            engine->didSend(identifier, success, success ? std::nullopt : std::optional<long>(code));
    });
    channel->setNearbyObserver([weak](bool) {
        if (auto engine = weak.lock())
            engine->nearbyDevicesChanged();
    });
    return made;
}

void QJUsageSyncManager::beginService() {
    const QJSiloRef silo = getSilo();
    fTransport = QJPairedSyncTransport::open(
        false, PVRoot::path("/var/mobile/Library/vantaged/UsageSync"),
        [silo](std::function<void()> block) { silo->async(std::move(block)); },
        QJUsageSyncManagerEngine::kServiceIdentifier);
    fTransport->setDelayer([silo](double interval, std::function<void()> block) {
        silo->afterInterval(interval, std::move(block));
    });
    fEngine = createEngine(fTransport, QJUsageSyncManagerEngine::clientManagerSteps(), silo);
    fEngine->installClientManagerSink();
    fClientManagerClient = QJClientManager_Type::Client::create(
        "QJUsageSyncManager",
        [](int, const QJClientManager_Type::Notification& notification,
           const QJClientManager_Type::NotificationData&, void* context) {
            auto* self = static_cast<QJUsageSyncManager*>(context);
            if (notification == QJClientManager_Type::kNotificationClientsReset && self->fEngine)
                self->fEngine->onClientsReset();
        },
        this, universe());
    fClientManagerClient->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    // After this block: the client manager may be waiting for this service to be running.
    silo->async([engine = fEngine] { engine->start(); });
}

void QJUsageSyncManager::endService() {
    fClientManagerClient.reset();
    QJClientManager::setUsageSyncSink({});
    if (fEngine)
        fEngine->stop();
    fEngine.reset();
    fTransport.reset();
}

void QJUsageSyncManager::clientDidChangeUsageData(std::string key, PVDictionaryRef usage) {
    if (fEngine)
        fEngine->didChangeUsageData(key, usage);
}

void QJUsageSyncManager::promptForClientAuthorizationStatusForcePrompt(std::string key, int32_t status,
                                                                       bool force) {
    if (fEngine)
        fEngine->promptForClient(key, status, force);
}

void QJUsageSyncManager::registerServiceClass() {
    QJRegisterServiceClass<QJUsageSyncManager>("QJUsageSyncManager");
}
