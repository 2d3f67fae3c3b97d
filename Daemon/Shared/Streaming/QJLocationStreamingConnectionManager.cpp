#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Streaming/QJStreamingLog.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

std::atomic<int> sRoles{-1}; // -1: the platform's; else bit 0 watch companion, bit 1 watch

const QJLocationStreamingAcceptedTypes& acceptedTypes() {
    const int roles = sRoles.load();
    if (roles >= 0) {
        static thread_local QJLocationStreamingAcceptedTypes sTesting(false, false);
        sTesting = QJLocationStreamingAcceptedTypes((roles & 1) != 0, (roles & 2) != 0);
        return sTesting;
    }
    static const QJLocationStreamingAcceptedTypes sTypes(QJPlatformInfo::isWatchCompanion(),
                                                         QJPlatformInfo::isWatch());
    return sTypes;
}
} // namespace

PVDictionaryRef QJLocationStreamingMessage::sendOptions(double timeout, bool queueOne,
                                                        const std::string& type) {
    PVDictionary::Map options{
        {kPVCompanionSendOptionTimeout, PVNumber::createDouble(timeout)},
        {kPVCompanionSendOptionForceLocalDelivery, PVBoolean::trueValue()},
        {kPVCompanionSendOptionEncryptPayload, PVBoolean::trueValue()},
        {kPVCompanionSendOptionRequireBluetooth, PVBoolean::trueValue()},
    };
    if (queueOne)
        options.emplace(kPVCompanionSendOptionQueueOneIdentifier, PVString::create(type));
    return PVDictionary::create(std::move(options));
}

PVDictionaryRef QJLocationStreamingEnvelope(const QJLocationStreamingMessage& message) {
    PVDictionary::Map entries{
        {kQJLocationStreamingMessageKeyType, PVString::create(message.messageType)},
        {kQJLocationStreamingMessageKeyVersion, PVNumber::createSInt32(message.protocolVersion)},
    };
    if (message.payload)
        entries.emplace(kQJLocationStreamingMessageKeyPayload, message.payload);
    return PVDictionary::create(std::move(entries));
}

QJLocationStreamingAcceptedTypes::QJLocationStreamingAcceptedTypes(bool watchCompanion, bool watch) {
    if (watchCompanion) {
        types[kQJLocationStreamingMessageTypeRequestLocation] = {0, 0};
        types[kQJLocationStreamingMessageTypeSetMotionAlarm] = {0, 0};
    }
    if (watch) {
        types[kQJLocationStreamingMessageTypeLocation] = {0, 0};
        types[kQJLocationStreamingMessageTypeAliveAgain] = {0, 0};
        types[kQJLocationStreamingMessageTypeMotionAlarmUpdate] = {0, 0};
    }
}

const QJLocationStreamingAcceptedTypes::Range*
QJLocationStreamingAcceptedTypes::find(const std::string& type) const {
    auto it = types.find(type);
    return it == types.end() ? nullptr : &it->second;
}

// The messaging service's delegate: hops onto the silo and into the manager while it is alive.
class QJLocationStreamingConnectionManager::Delegate : public PVCompanionServiceDelegate {
public:
    explicit Delegate(std::weak_ptr<QJIntersiloService> manager) : fManager(std::move(manager)) {}
    void companionIncomingMessage(const PVDictionaryRef& message, const std::string&) override {
        if (auto m = manager())
            m->incomingMessage(message);
    }
    void companionDidSend(const std::string& identifier, bool success,
                          const std::optional<PVError>& error) override {
        if (auto m = manager())
            m->didSend(identifier, success, error);
    }
    void companionNearbyDevicesChanged(const std::vector<PVCompanionDevice>& devices) override {
        if (auto m = manager())
            m->updateNearbyStatusWithDevices(devices);
    }

private:
    std::shared_ptr<QJLocationStreamingConnectionManager> manager() const {
        auto service = fManager.lock();
        if (!service || !service->valid())
            return nullptr;
        return std::static_pointer_cast<QJLocationStreamingConnectionManager>(service);
    }
    std::weak_ptr<QJIntersiloService> fManager;
};

QJLocationStreamingConnectionManager::QJLocationStreamingConnectionManager()
    : QJIntersiloService(&QJLocationStreamingConnectionManagerServiceProtocol::protocolDescriptor(),
                         &QJLocationStreamingConnectionManagerClientProtocol::protocolDescriptor()) {}

QJLocationStreamingConnectionManager::~QJLocationStreamingConnectionManager() = default;

QJSiloRef QJLocationStreamingConnectionManager::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJLocationStreamingConnectionManagerSilo");
    return sSilo;
}

void QJLocationStreamingConnectionManager::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJLocationStreamingConnectionManager::isSupported() {
    const int roles = sRoles.load();
    if (roles >= 0)
        return roles != 0;
    return QJPlatformInfo::isWatchCompanion() || QJPlatformInfo::isWatch();
}

void QJLocationStreamingConnectionManager::registerServiceClass() {
    QJRegisterServiceClass<QJLocationStreamingConnectionManager>("QJLocationStreamingConnectionManager");
}

void QJLocationStreamingConnectionManager::setRolesForTesting(bool watchCompanion, bool watch) {
    sRoles.store((watchCompanion ? 1 : 0) | (watch ? 2 : 0));
}

void QJLocationStreamingConnectionManager::clearRolesForTesting() {
    sRoles.store(-1);
}

void QJLocationStreamingConnectionManager::beginService() {
    fService = PVCompanionService::open(kServiceIdentifier);
    fDelegate = std::make_shared<Delegate>(weak_from_this());
    QJSiloRef s = silo();
    fService->setDelegate(fDelegate, [s](PVBlock block) { s->async(std::move(block)); });
    fUnacknowledged.clear();
    fClients.clear();
    updateNearbyStatusWithDevices(fService->devices());
}

void QJLocationStreamingConnectionManager::endService() {
    if (fService)
        fService->setDelegate({}, nullptr);
    fService.reset();
    fDelegate.reset();
    fUnacknowledged.clear();
    fClients.clear();
}

template <class F> void QJLocationStreamingConnectionManager::forEachClient(F&& call) {
    // A client may retire itself from inside a call: walk a copy.
    const auto clients = fClients;
    for (const auto& client : clients)
        call(*client);
}

void QJLocationStreamingConnectionManager::addClient(
    std::shared_ptr<QJLocationStreamingConnectionManagerClientProtocol> client) {
    if (!client)
        return;
    if (std::find(fClients.begin(), fClients.end(), client) == fClients.end())
        fClients.push_back(client);
    client->pairedDeviceIsNearby(fPairIsNearby);
}

void QJLocationStreamingConnectionManager::retireClient(
    std::shared_ptr<QJLocationStreamingConnectionManagerClientProtocol> client) {
    fClients.erase(std::remove(fClients.begin(), fClients.end(), client), fClients.end());
}

void QJLocationStreamingConnectionManager::updateNearbyStatusWithDevices(
    const std::vector<PVCompanionDevice>& devices) {
    const bool nearby = std::any_of(devices.begin(), devices.end(), [](const PVCompanionDevice& d) {
        return d.isDefaultPairedDevice && d.isNearby;
    });
    if (nearby == fPairIsNearby)
        return;
    fPairIsNearby = nearby;
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Nearby status change\", \"is nearby\":%{public}d}", "",
                  nearby);
    forEachClient([&](auto& c) { c.pairedDeviceIsNearby(nearby); });
}

void QJLocationStreamingConnectionManager::sendMessage(QJLocationStreamingMessage message) {
    if (!fService)
        return;
    const PVDictionaryRef envelope = QJLocationStreamingEnvelope(message);
    std::string identifier;
    PVError error;
    error.code = 0;
    const bool ok =
        fService->sendMessage(envelope, message.priority, message.paircastOptions, &identifier, &error);
    if (!ok || error.code != 0) {
        PVLOG_DEFAULT(
            QJStreamingLog(),
            "{\"msg%{public}.0s\":\"#warning #Stream Got error from Paircast\", \"error\":\"%{public}s\", "
            "\"message type\":\"%{public}s\"}",
            "", error.description.c_str(), message.messageType.c_str());
        forEachClient([&](auto& c) { c.failedToSendMessageWithErrorIsFatal(message, error, !ok); });
        return;
    }
    if (identifier.empty()) {
        PVLOG_FAULT(QJStreamingLog(),
                    "{\"msg%{public}.0s\":\"#Stream No error, but also no identifier\", "
                    "\"message type\":\"%{public}s\"}",
                    "", message.messageType.c_str());
        return;
    }
    PVLOG_DEFAULT(
        QJStreamingLog(),
        "{\"msg%{public}.0s\":\"#Stream Handed off message to Paircast\", \"message type\":\"%{public}s\", "
        "\"identifier\":\"%{public}s\"}",
        "", message.messageType.c_str(), identifier.c_str());
    fUnacknowledged[identifier] = std::move(message);
}

void QJLocationStreamingConnectionManager::didSend(const std::string& identifier, bool success,
                                                   const std::optional<PVError>& error) {
    if (identifier.empty()) {
        PVLOG_FAULT(QJStreamingLog(), "#Stream Missing identifier");
        return;
    }
    QJLocationStreamingMessage message;
    auto it = fUnacknowledged.find(identifier);
    if (it != fUnacknowledged.end()) {
        message = std::move(it->second);
        fUnacknowledged.erase(it);
    }
    // The messaging layer's word, not ours: success together with an error counts as a failure.
    if (success && error)
        PVLOG_FAULT(QJStreamingLog(), "#Stream Send reported success with an error");
    if (error || !success) {
        const PVError e = error.value_or(PVError{});
        PVLOG_DEFAULT(
            QJStreamingLog(),
            "{\"msg%{public}.0s\":\"#warning #Stream Send failure\", \"identifier\":\"%{public}s\", "
            "\"success\":%{public}d, \"error\":\"%{public}s\", \"type\":\"%{public}s\"}",
            "", identifier.c_str(), success, e.description.c_str(), message.messageType.c_str());
        forEachClient([&](auto& c) { c.failedToSendMessageWithErrorIsFatal(message, e, false); });
        return;
    }
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Send success\", \"identifier\":\"%{public}s\", "
                  "\"type\":\"%{public}s\"}",
                  "", identifier.c_str(), message.messageType.c_str());
    forEachClient([&](auto& c) { c.successfullySentMessage(message); });
}

void QJLocationStreamingConnectionManager::incomingMessage(const PVDictionaryRef& envelope) {
    const PVStringRef type =
        envelope ? envelope->valueForKeyAs<PVString>(kQJLocationStreamingMessageKeyType) : nullptr;
    if (!type) {
        // The whole message, for whoever may read private values; JSON cannot carry a number that is
        // not finite, and then the line says so instead.
        std::string text;
        if (!envelope)
            text = "null";
        else if (!PVJSONWrite(envelope, text))
            text = "\"not writable as JSON\"";
        PVLOG_FAULT(QJStreamingLog(),
                    "{\"msg%{public}.0s\":\"#Stream Missing message type\", \"message\":%{private}s}", "",
                    text.c_str());
        return;
    }
    PVLOG_DEFAULT(QJStreamingLog(), "{\"msg%{public}.0s\":\"#Stream Got message\", \"type\":\"%{public}s\"}",
                  "", type->c_str());

    // The peer's version and payload are checked for their kinds before anything reads them.
    int64_t version = 0;
    bool wellFormed = true;
    if (PVTypeRef v = envelope->valueForKey(kQJLocationStreamingMessageKeyVersion)) {
        auto number = PVCast<PVNumber>(v);
        wellFormed = number && number->getSInt64(version);
    }
    PVDictionaryRef payload;
    if (PVTypeRef p = envelope->valueForKey(kQJLocationStreamingMessageKeyPayload)) {
        payload = PVCast<PVDictionary>(p);
        wellFormed = wellFormed && payload != nullptr;
    }
    if (!wellFormed) {
        PVLOG_DEFAULT(
            QJStreamingLog(),
            "{\"msg%{public}.0s\":\"#warning #Stream Malformed message dropped\", \"type\":\"%{public}s\"}",
            "", type->c_str());
        return;
    }

    const QJLocationStreamingAcceptedTypes::Range* range = acceptedTypes().find(type->str());
    if (range && range->minimum <= version && version <= range->maximum) {
        const std::string name = type->str();
        forEachClient([&](auto& c) { c.receivedMessageOfTypeWithPayload(name, payload); });
        return;
    }
    PVLOG_DEFAULT(
        QJStreamingLog(),
        "{\"msg%{public}.0s\":\"#Stream Received message of unsupported version\", \"type\":\"%{public}s\", "
        "\"declared version\":%{public}lld, \"minimum version\":%{public}lld, \"maximum "
        "version\":%{public}lld}",
        "", type->c_str(), static_cast<long long>(version),
        static_cast<long long>(range ? range->minimum : -1),
        static_cast<long long>(range ? range->maximum : -1));
}
