// Peer ranging ("WRTT") and micro-location, run by the session itself: the requests, the services'
// notifications and what the client is sent.
#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/ClientManagement/QJClientServiceType.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/QJDaemonClientFeatureClients.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <map>
#include <optional>

namespace {

// Names both the subscription that a request changes and the message that carries ranging results,
// so the two change together.
constexpr const char* kPeerRanging = "kQJConnectionMessagePeerRanging";
// The same key holds different things by message: peers in requests, errors and acknowledgements,
// but distance objects in the results message.
constexpr const char* kPeersKey = "kQJConnectionMessageRangingPeersKey";
constexpr const char* kSubscribeKey = "kQJConnectionMessageSubscribeKey";
constexpr const char* kMicroLocation = "kQJConnectionMessageMicroLocation";
// Accepted in incoming peers by readPeer and written into outgoing ones by rangingPeer. It must
// also stay in the table of extra payload classes, which the peer ranging handler passes when it
// unpacks its message.
constexpr const char* kRangingPeerClass = "_QJRangingPeer";
constexpr const char* kRangingPeerDistanceClass = "_QJRangingPeerDistance";
constexpr const char* kErrorClass = "PVError";
// The location framework's error domain and codes as clients decode them.
constexpr const char* kQJErrorDomain = "kQJErrorDomain";
// Sent for each peer of a client that lacks the peer ranging entitlement.
constexpr int64_t kQJErrorDenied = 1;
// Sent for peers that fail readPeer. Errors reported by the ranging service keep their own domain
// and code instead.
constexpr int64_t kQJErrorRangingFailure = 17;

// Extra classes a handler's payload may hold, by handler name.
const std::map<std::string, QJConnectionMessageClassSet>& extraPayloadClasses() {
    // Built once, on the first call, and shared afterwards. Callers look names up with at(), which
    // throws for a name that has no entry, so an entry must exist before a handler asks for it.
    static const std::map<std::string, QJConnectionMessageClassSet> table = {
        {"handleMessagePeerRanging", {kRangingPeerClass}}};
    return table;
}

void logMissingKey(const char* key) {
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Couldn't get value for key %{public}s", key);
}

// Builds the keyed form of a peer, with the class name stored beside its fields. The field names
// match those readPeer looks up, so a change to one has to be made in both. The key identifier
// entry is written even when the vector is empty.
PVDictionaryRef rangingPeer(uint64_t address, const std::vector<uint8_t>& keyID) {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kRangingPeerClass)},
                                 {"macAddress", PVNumber::createUInt64(address)},
                                 {"secureRangingKeyID", PVData::create(keyID)}});
}

// Keyed form of a single error, ready to be archived in an array that runs parallel to an array of
// peers.
PVDictionaryRef errorObject(const std::string& domain, int64_t code) {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kErrorClass)},
                                 {"domain", PVString::create(domain)},
                                 {"code", PVNumber::createSInt64(code)}});
}

// A client's peer: a _QJRangingPeer whose address is a whole number and whose key identifier, when
// there is one, is data of exactly a key's length (the Wi-Fi service hands the platform 64 bytes or none).
bool readPeer(const PVTypeRef& element, int32_t burstSize, std::vector<QJRangingPeerInternal>& out) {
    // The cast gives null for an element of another type, so a stray string or number in the array
    // counts as a malformed peer rather than ending the whole read.
    auto peer = PVCast<PVDictionary>(element);
    if (!peer || PVKeyedArchiveClassName(peer) != kRangingPeerClass)
        return false;
    auto address = peer->valueForKeyAs<PVNumber>("macAddress");
    uint64_t macAddress = 0;
    if (!address || !address->getUInt64(macAddress))
        return false;
    // Stays empty when the client sent no key identifier, and the peer is still accepted. An
    // identifier that is present but unusable rejects the peer instead of falling back to ranging
    // without a key.
    std::optional<QJRangingPeerInternal::SecureKey> key;
    if (PVTypeRef keyID = peer->valueForKey("secureRangingKeyID")) {
        auto data = PVCast<PVData>(keyID);
        if (!data)
            return false;
        key = QJRangingPeerInternal::keyFromBytes(data->bytes(), data->length());
        if (!key)
            return false;
    }
    // Reached only after every check has passed, so a rejected element leaves the output
    // untouched.
    out.emplace_back(macAddress, key, burstSize);
    return true;
}

// The result can be null, and each sender in this code then drops its message instead of sending
// one without its content.
PVDataRef archive(const PVTypeRef& object) {
    return PVKeyedArchiveCreateData(object);
}

// As the session's other notification callbacks: named to the profiler, held to the session's silo and
// traced as an activity when debug logging is on.
void onPeerRangeTrampoline(int, const QJPeerRangingNotifier_Type::Notification& notification,
                           const QJPeerRangingNotifier_Type::NotificationData& data, void* context) {
    // The context is the raw session pointer handed over when the notification client was created,
    // so the session has to be alive whenever this callback runs.
    auto* session = static_cast<QJDaemonClient*>(context);
    // Declared in this frame and passed by reference, so an activity placed in it lasts until the
    // session's handler has returned.
    std::optional<PVTraceActivity> activity;
    QJEnterConnectionCallback("QJDaemonClient::onPeerRangeNotification", *session->universe()->silo(),
                              session, activity);
    session->onPeerRangeNotification(notification, data.results, data.errors);
}

void onMicroLocationTrampoline(int, const QJMicroLocationNotifier_Type::Notification& notification,
                               const QJMicroLocationNotifier_Type::NotificationData& data, void* context) {
    auto* session = static_cast<QJDaemonClient*>(context);
    std::optional<PVTraceActivity> activity;
    QJEnterConnectionCallback("QJDaemonClient::onMicroLocationNotification", *session->universe()->silo(),
                              session, activity);
    session->onMicroLocationNotification(notification, data.measurement);
}

} // namespace

// Creates the holder on first use. The callers here hold fMutex, which keeps two threads from both
// finding it empty. Code that only wants to know whether a client exists should test
// fFeatureClients directly, as stopMicroLocationMode does.
QJDaemonClient::FeatureClients& QJDaemonClient::featureClients() {
    if (!fFeatureClients)
        fFeatureClients = std::make_shared<FeatureClients>();
    return *fFeatureClients;
}

// ---- peer ranging ----

void QJDaemonClient::readRangingPeers(const PVArray& peers, int32_t burstSize,
                                      std::vector<QJRangingPeerInternal>& good, std::vector<PVTypeRef>& bad) {
    // Sorts elements in their original order. The bad list keeps the client's own objects, so they
    // can be returned with the errors. With five peers of which two are malformed, good gains
    // three entries and bad gains two.
    for (const PVTypeRef& element : peers) {
        if (!readPeer(element, burstSize, good))
            bad.push_back(element);
    }
}

// Unpacks the message and requires the subscribe flag. Without the flag the request is logged and
// dropped with no reply. The mutex is not taken here because handleRequestPeerRanging takes it.
void QJDaemonClient::handleMessagePeerRanging(const MessageRef& message) {
    auto dictionary = PVCast<PVDictionary>(
        message->getObjectOfAdditionalClasses(extraPayloadClasses().at("handleMessagePeerRanging")));
    QJNameValuePair payload(dictionary);
    bool subscribe = false;
    if (!payload.get(kSubscribeKey, subscribe)) {
        logMissingKey(kSubscribeKey);
        return;
    }
    handleRequestPeerRanging(subscribe, payload);
}

// Works through the request in a fixed order: peers, entitlement, validation, subscription,
// remaining options, then the ranging service. Only a request that gets through all of them is
// acknowledged at the end.
void QJDaemonClient::handleRequestPeerRanging(bool subscribe, const QJNameValuePair& payload) {
    // Held for the whole request. onPeerRangeNotification takes the same mutex, so a result
    // arriving on another thread waits until this request has been handled.
    MutexLock lock(fMutex);
    const std::string display = fName.displayName();
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "WRTT: daemon client received request,client,%s,subscribe,%{public}d", display.c_str(),
                  subscribe);
    PVArrayRef peers = PVArray::create({});
    // A missing peers key is allowed and leaves the empty array in place. Only a key that is
    // present with something other than an array ends the request.
    if (payload.contains(kPeersKey) && !payload.get(PVString::create(kPeersKey), peers)) {
        PVLOG_ERROR(QJConnectionLogHandle(), "WRTT: client %s sent peers that are not an array",
                    display.c_str());
        return;
    }
    // Tested before the peers are validated, so a client without the entitlement gets the denied
    // code for malformed peers too.
    if (!isEntitledForPeerRanging()) {
        // Errors are paired with peers, so a refused request that names no peers has nothing to
        // attach an error to and is only dropped.
        if (peers->count() != 0)
            sendPeerRangingErrors(kQJErrorDomain, kQJErrorDenied, peers);
        return;
    }
    // Every peer is checked before anything starts: a bad one gets its own error and the request goes no
    // further.
    std::vector<QJRangingPeerInternal> internal;
    std::vector<PVTypeRef> badPeers;
    // The session's burst size is stamped on every peer that is accepted.
    readRangingPeers(*peers, fRttBurstSize, internal, badPeers);
    if (!badPeers.empty()) {
        PVLOG_ERROR(QJConnectionLogHandle(), "WRTT: client %s sent %{public}zu malformed peers",
                    display.c_str(), badPeers.size());
        // Only the malformed peers are reported. If two of five are bad, the client receives two
        // errors with code 17, and the three good peers are neither ranged nor acknowledged.
        sendPeerRangingErrors(kQJErrorDomain, kQJErrorRangingFailure, PVArray::create(std::move(badPeers)));
        return;
    }
    // Placed after the entitlement and peer checks so that a refused or malformed request leaves
    // the subscription as it was.
    modifySubscription(kPeerRanging, subscribe);
    bool initiator = false;
    // The initiator flag is required for unsubscribing as well as subscribing, since both paths
    // pass the same request structure on.
    if (!payload.get("kQJConnectionMessageRangingPeerInitiatorKey", initiator)) {
        logMissingKey("kQJConnectionMessageRangingPeerInitiatorKey");
        return;
    }
    double timeout = 0;
    // The timeout is optional. A request without a readable one goes on with 0.
    if (!payload.get("kQJConnectionMessageRangingPeerTimeoutKey", timeout))
        timeout = 0;
    QJPeerRangeRequest request;
    request.clientDisplayName = display;
    request.initiator = initiator;
    request.timeout = timeout;
    for (QJRangingPeerInternal& peer : internal) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "WRTT: peer %{private}#llX, timeout %{puclic}lf, len(keyID) %{private}lu",
                      static_cast<unsigned long long>(peer.macAddress()), timeout,
                      static_cast<unsigned long>(peer.hasKey() ? kQJMaxNumberOfBytesInSecureKey : 0));
        // Moves the peer out of the internal list, so it must come after the log line that reads
        // the peer. The client's original array is separate and remains intact for the
        // acknowledgement.
        request.peers.push_back(std::move(peer));
    }
    FeatureClients& clients = featureClients();
    // Created on the first request of either kind, because the unsubscribe branch also needs a
    // client through which to cancel. Later requests reuse it.
    if (!clients.peerRanging)
        clients.peerRanging =
            QJPeerRangingNotifier_Type::Client::create(onPeerRangeTrampoline, this, fUniverse);
    if (subscribe) {
        // Registration comes before the ranging request so that a notification caused by the
        // request finds the session already registered.
        clients.peerRanging->registerForNotification(QJPeerRangingNotifier_Type::kNotificationPeerRanging);
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "WRTT: Client '%s' registered for PeerRanging notifications", display.c_str());
        clients.peerRanging->requestRanging(request);
    } else {
        // The reverse of the subscribe branch: notifications are turned off first, then the
        // ranging described by this request is cancelled.
        clients.peerRanging->unregisterForNotification(QJPeerRangingNotifier_Type::kNotificationPeerRanging);
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "WRTT: Client '%s' unregistered from PeerRanging notifications", display.c_str());
        clients.peerRanging->cancelRanging(request);
    }
    // Returns the client's peers exactly as they came, for both subscribe and unsubscribe. It says
    // that the request was passed on, not that any ranging succeeded.
    sendPeerRangingRequestProcessed(subscribe, peers);
}

void QJDaemonClient::onPeerRangeNotification(int32_t notification,
                                             const std::vector<QJPeerRangingResult>& results,
                                             const std::vector<QJPeerRangingError>& errors) {
    // The send methods below do not lock for themselves. They rely on this lock, or on the one
    // taken in handleRequestPeerRanging.
    MutexLock lock(fMutex);
    if (notification == QJPeerRangingNotifier_Type::kNotificationPeerRanging)
        sendPeerRangesAndErrors(results, errors);
}

// Results and errors travel in separate messages, results first. A notification with three results
// and one error produces two messages, and one with neither produces none.
void QJDaemonClient::sendPeerRangesAndErrors(const std::vector<QJPeerRangingResult>& results,
                                             const std::vector<QJPeerRangingError>& errors) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "WRTT: Send PeerRanges, %{public}ld, Errors, %{public}ld",
                  static_cast<long>(results.size()), static_cast<long>(errors.size()));
    if (!results.empty())
        sendPeerRangeResults(results);
    if (!errors.empty())
        sendPeerRangingErrors(errors);
}

void QJDaemonClient::sendPeerRangeResults(const std::vector<QJPeerRangingResult>& results) {
    // The caller filters out an empty list, so an empty results message is never built.
    PV_ASSERT(!results.empty());
    PVLOG_DEFAULT(QJConnectionLogHandle(), "WRTT: send Results (%{public}ld) to client '%s'",
                  static_cast<long>(results.size()), fName.displayName().c_str());
    std::vector<PVTypeRef> distances;
    // Each result becomes one distance object with its peer nested inside. Distance and accuracy
    // are copied without conversion into fields named in meters, so the service must already
    // supply meters.
    for (const QJPeerRangingResult& r : results)
        distances.push_back(
            PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kRangingPeerDistanceClass)},
                                  {"peer", rangingPeer(r.peer.macAddress, r.peer.secureRangingKeyID)},
                                  {"date", PVDate::create(r.date)},
                                  {"distanceMeters", PVNumber::createDouble(r.distance)},
                                  {"accuracyMeters", PVNumber::createDouble(r.accuracy)},
                                  {"initiator", PVBoolean::create(r.initiator)},
                                  {"shouldUnlock", PVBoolean::create(r.shouldUnlock)}}));
    PVDataRef data = archive(PVArray::create(std::move(distances)));
    if (!data)
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "WRTT: Sending PeerRanging info to client '%{private}s'",
                  fName.displayName().c_str());
    QJNameValuePair payload;
    payload.set(kPeersKey, PVTypeRef(data));
    sendMessage(std::make_shared<QJConnectionMessage>(kPeerRanging, payload.getDictionary()), false);
}

// Splits the service's errors into two arrays. Both are filled in the same pass, so entry i of one
// belongs to entry i of the other.
void QJDaemonClient::sendPeerRangingErrors(const std::vector<QJPeerRangingError>& errors) {
    std::vector<PVTypeRef> errorObjects;
    std::vector<PVTypeRef> peers;
    for (const QJPeerRangingError& e : errors) {
        errorObjects.push_back(errorObject(e.domain, e.code));
        peers.push_back(rangingPeer(e.peer.macAddress, e.peer.secureRangingKeyID));
    }
    sendPeerRangingErrors(PVArray::create(std::move(errorObjects)), PVArray::create(std::move(peers)));
}

// The other two overloads end here, and this one does the sending. Position is the only link
// between an error and its peer, so neither array may be filtered or reordered on its own.
void QJDaemonClient::sendPeerRangingErrors(const PVArrayRef& errors, const PVArrayRef& peers) {
    // An error code always goes with a peer, and there are as many peers as errors.
    PV_ASSERT(peers);
    PV_ASSERT(errors && errors->count() == peers->count());
    PVLOG_DEFAULT(QJConnectionLogHandle(), "WRTT: send Errors (%{public}lu) to client '%s'",
                  static_cast<unsigned long>(errors->count()), fName.displayName().c_str());
    PVDataRef errorData = archive(errors);
    PVDataRef peerData = archive(peers);
    // One array without the other could not be matched up, so both must archive or nothing is
    // sent.
    if (!errorData || !peerData)
        return;
    QJNameValuePair payload;
    payload.set("kQJConnectionMessageErrorsKey", PVTypeRef(errorData));
    payload.set(kPeersKey, PVTypeRef(peerData));
    sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessagePeerRangingError",
                                                      payload.getDictionary()),
                false);
}

// Repeats one error for every peer to satisfy the equal count that the sending overload asserts.
// Three peers with code 17 give three equal error objects.
void QJDaemonClient::sendPeerRangingErrors(const std::string& domain, int64_t code, const PVArrayRef& peers) {
    std::vector<PVTypeRef> errors;
    for (size_t i = 0; i < peers->count(); ++i)
        errors.push_back(errorObject(domain, code));
    sendPeerRangingErrors(PVArray::create(std::move(errors)), peers);
}

// Acknowledges a request with its subscribe flag and peers, which lets the client tell a start
// from a stop. An empty peers array is still sent.
void QJDaemonClient::sendPeerRangingRequestProcessed(bool subscribe, const PVArrayRef& peers) {
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "WRTT: processed request processed, isStart,%{public}d, nPeers,%{public}lu", subscribe,
                  static_cast<unsigned long>(peers->count()));
    PVDataRef data = archive(peers);
    if (!data)
        return;
    QJNameValuePair payload;
    payload.set(kSubscribeKey, subscribe);
    payload.set(kPeersKey, PVTypeRef(data));
    sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessagePeerRangingRequestProcessed",
                                                      payload.getDictionary()),
                false);
}

// ---- micro-location ----

void QJDaemonClient::handleMessageMicroLocation(const MessageRef& message) {
    // Only a boolean is read from this payload, so no additional classes are named when it is
    // unpacked.
    QJNameValuePair payload(PVCast<PVDictionary>(message->getObject()));
    bool subscribe = false;
    if (!payload.get(kSubscribeKey, subscribe)) {
        logMissingKey(kSubscribeKey);
        return;
    }
    handleRequestMicroLocation(subscribe);
}

// Checks entitlement first and platform support second. Failing either one is logged, but the
// client gets no message and its subscription is not changed.
void QJDaemonClient::handleRequestMicroLocation(bool subscribe) {
    MutexLock lock(fMutex);
    const std::string display = fName.displayName();
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Received MicroLocation request,client,%{public}s,subscribe,%{public}d\n", display.c_str(),
                  subscribe);
    if (!isEntitledForMicroLocations())
        return;
    if (!QJPlatformInfo::isMicroLocationSupported()) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "MicroLocations are not available on this platform. %s",
                      QJCommonCopySystemVersionString().c_str());
        return;
    }
    modifySubscription(kMicroLocation, subscribe);
    if (subscribe) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "client '%{public}s' subscribing to MicroLocations\n", display.c_str());
        startMicroLocationMode();
    } else {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "client '%{public}s' unsubscribing from MicroLocations\n", display.c_str());
        stopMicroLocationMode();
    }
}

// Every notification is logged, but only the micro-location kind is forwarded. The mutex is taken
// here because sendMicroLocation does not take it.
void QJDaemonClient::onMicroLocationNotification(int32_t notification,
                                                 const QJMicroLocationMeasurementInternal& measurement) {
    MutexLock lock(fMutex);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "MicroLocation: %s received microlocation notification %d", fName.displayName().c_str(),
                  int(notification));
    if (notification == QJMicroLocationNotifier_Type::kNotificationMicroLocation)
        sendMicroLocation(measurement);
}

void QJDaemonClient::sendMicroLocation(const QJMicroLocationMeasurementInternal& measurement) {
    // Authorization is tested at each send as well as at registration, so a client that registered
    // earlier stops receiving measurements once the service is no longer allowed.
    if (!isServiceAllowed(kQJClientServiceTypeMicroLocation)) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Client %{public}s is not authorized to receive microlocations",
                      fName.displayName().c_str());
        return;
    }
    PVDataRef data = archive(QJMicroLocationMeasurementInternal::createMeasurementObject(measurement));
    if (!data)
        return;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "Sending MicroLocation info to client '%s'",
                  fName.displayName().c_str());
    QJNameValuePair payload;
    payload.set("kQJConnectionMessageMicroLocationKey", PVTypeRef(data));
    sendMessage(std::make_shared<QJConnectionMessage>(kMicroLocation, payload.getDictionary()), true);
}

// The micro-location mode and its entitlement test, which the motion-side micro-location requests share.
bool QJDaemonClient::isEntitledForMicroLocations() {
    // Kept in a local so that a refusal can be logged before the answer is returned. Peer ranging
    // has its own separate test.
    const bool entitled = isEntitled("com.veltrix.vantaged.private_info");
    if (!entitled)
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "#Warning Client %s does not have appropriate entitlement to access MicroLocation SPI",
                      fName.displayName().c_str());
    return entitled;
}

// Requires the caller to hold fMutex, which guards the lazily created clients.
// handleRequestMicroLocation takes it before calling.
void QJDaemonClient::startMicroLocationMode() {
    PV_ASSERT(fMutex.__assertOwned());
    const std::string display = fName.displayName();
    // Separate from the entitlement test made by the request handler. Failing here leaves the
    // session unregistered, and no notification client is created.
    if (!isServiceAllowed(kQJClientServiceTypeMicroLocation)) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Client '%{public}s' not authorized for microlocation notifications\n",
                      display.c_str());
        return;
    }
    FeatureClients& clients = featureClients();
    // A client left over from an earlier start is reused, so starting again after a stop only
    // repeats the registration.
    if (!clients.microLocation)
        clients.microLocation =
            QJMicroLocationNotifier_Type::Client::create(onMicroLocationTrampoline, this, fUniverse);
    clients.microLocation->registerWithClientKey(QJClientKey::keyString(fName));
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Client '%{public}s' registered for MicroLocation notifications", display.c_str());
}

// Also requires fMutex. It makes no authorization check, so a client that has since lost
// authorization can still be unregistered.
void QJDaemonClient::stopMicroLocationMode() {
    PV_ASSERT(fMutex.__assertOwned());
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Client '%{public}s' unregistered from MicroLocation notifications\n",
                  fName.displayName().c_str());
    // Tests the pointer directly because featureClients() would create the holder. A stop with no
    // earlier start therefore does nothing beyond the log line. The notification client itself is
    // kept for the next start.
    if (fFeatureClients && fFeatureClients->microLocation)
        fFeatureClients->microLocation->unregisterForNotification(
            QJMicroLocationNotifier_Type::kNotificationMicroLocation);
}
