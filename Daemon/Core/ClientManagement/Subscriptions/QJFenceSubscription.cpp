/*
 * Carries region monitoring for one client, for circular fences and beacon regions alike. A
 * request is read key by key through Keys, checked for entitlements, turned into a Fence or
 * MonitoredRegion stamped with fClientKey, and passed to the matching manager's proxy. Results
 * return as notifications registered under the same key, enter through the trampolines and are
 * translated into region messages. Alongside this the class keeps one metric session per kind,
 * which starts with a monitoring request and is submitted when an entry or exit arrives or the
 * subscription is destroyed. fClientKey must be set before either notification client is created.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJFenceSubscription.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/ClientManagement/QJClientServiceType.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJRangingSubscription.h"
#include "Daemon/Core/Fence/QJBTLEFenceManager.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerProtocol.h"
#include "Daemon/Core/Fence/QJFenceManagerProtocol.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJFenceManager_Type::Fence;

namespace {

// kRegionMonitoring and kRegionState are used in both directions: handlerMap listens for them, and
// the send helpers use them as the names of outgoing messages. The other three are only sent.
constexpr const char* kRegionMonitoring = "kQJConnectionMessageRegionMonitoring";
constexpr const char* kRegionState = "kQJConnectionMessageRegionState";
constexpr const char* kRegionMonitoringError = "kQJConnectionMessageRegionMonitoringError";
constexpr const char* kSetupCompleted = "kQJConnectionMessageRegionMonitoringSetupCompleted";
constexpr const char* kResponseDelayed = "kQJConnectionMessageRegionMonitoringResponseDelayed";

// The keys that describe a circular region are both read from requests and written back by
// fenceToNvp, so changing one of these strings affects what is accepted as well as what the client
// receives.
constexpr const char* kTypeKey = "kQJConnectionMessageRegionTypeKey";
constexpr const char* kNameKey = "kQJConnectionMessageNameKey";
constexpr const char* kOnBehalfKey = "kQJConnectionMessageOnBehalfOfKey";
constexpr const char* kEntryKey = "kQJConnectionMessageNotifyOnEntryKey";
constexpr const char* kExitKey = "kQJConnectionMessageNotifyOnExitKey";
constexpr const char* kConservativeKey = "kQJConnectionMessageConservativeEntry";
constexpr const char* kLatitudeKey = "kQJConnectionMessageLatitudeKey";
constexpr const char* kLongitudeKey = "kQJConnectionMessageLongitudeKey";
constexpr const char* kRadiusKey = "kQJConnectionMessageRadiusKey";
constexpr const char* kAccuracyKey = "kQJConnectionMessageDesiredAccuracyKey";
constexpr const char* kFrameKey = "kQJConnectionMessageReferenceFrameKey";
constexpr const char* kNearbyKey = "kQJConnectionMessageMonitoringNearby";
constexpr const char* kUUIDKey = "kQJConnectionMessageProximityUUIDKey";
constexpr const char* kMajorKey = "kQJConnectionMessageMajorKey";
constexpr const char* kMinorKey = "kQJConnectionMessageMinorKey";
constexpr const char* kDefinitionKey = "kQJConnectionMessageRegionDefinitionKey";
constexpr const char* kEntryStateOnDisplayKey = "kQJConnectionMessageNotifyEntryStateOnDisplayKey";
constexpr const char* kStatusKey = "kQJConnectionMessageStatusKey";
constexpr const char* kEventKey = "kQJConnectionMessageEventKey";
constexpr const char* kErrorKey = "kQJConnectionMessageErrorKey";
constexpr const char* kLocationKey = "kQJConnectionMessageLocationKey";
constexpr const char* kAlternateKey = "kQJConnectionMessageAlternateRegionKey";

constexpr const char* kProxyEntitlement = "com.veltrix.vantaged.region_proxy_service";
constexpr const char* kNearbyEntitlement = "com.veltrix.vantaged.region_while_nearby";

// The payload is client input: a value of the wrong kind or outside its range counts as missing, with
// the fault line, rather than being converted or truncated.
class Keys {
public:
    // Keeps a reference and not a copy, so the payload must outlive this object. The handlers meet
    // this by using both within a single call.
    explicit Keys(const QJNameValuePair& payload) : fPayload(payload) {}

    bool present(const char* key) const { return fPayload.contains(key); }
    // Both bounds are inclusive, and out is written only on success, so a default set by the
    // caller survives a failure. The narrower readers go through here first, which makes their
    // casts lossless.
    bool integer(const char* key, int64_t& out, int64_t lo, int64_t hi) const {
        auto n = PVCast<PVNumber>(value(key));
        int64_t v = 0;
        if (!n || !n->getSInt64(v) || v < lo || v > hi)
            return missing(key);
        out = v;
        return true;
    }
    bool int32(const char* key, int32_t& out) const {
        int64_t v = 0;
        if (!integer(key, v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
            return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    bool uint16(const char* key, uint16_t& out) const {
        int64_t v = 0;
        // The range is checked on the 64-bit value before narrowing: 65535 passes, while 65536 and
        // -1 are refused. Without the check they would turn into 0 and 65535, which are other,
        // valid-looking beacon numbers.
        if (!integer(key, v, 0, 65535))
            return false;
        out = static_cast<uint16_t>(v);
        return true;
    }
    bool boolean(const char* key, bool& out) const {
        PVTypeRef v = value(key);
        if (auto b = PVCast<PVBoolean>(v)) {
            out = b->value();
            return true;
        }
        // Clients may send a number in place of a boolean. Anything other than zero is true, so
        // 0.5 and -1 both read as true, and NaN is refused because it compares unequal to 0 and
        // would otherwise pass as true.
        double d = 0;
        if (auto n = PVCast<PVNumber>(v); n && n->getDouble(d) && !std::isnan(d)) {
            out = d != 0;
            return true;
        }
        return missing(key);
    }
    // Any number, finite or not: the region manager judges centre and radius.
    bool number(const char* key, double& out) const {
        auto n = PVCast<PVNumber>(value(key));
        if (!n || !n->getDouble(out))
            return missing(key);
        return true;
    }
    bool text(const char* key, std::string& out) const {
        auto s = PVCast<PVString>(value(key));
        if (!s)
            return missing(key);
        out = s->str();
        return true;
    }

private:
    PVTypeRef value(const char* key) const {
        PVTypeRef v;
        if (!fPayload.get(key, v))
            return nullptr;
        return v;
    }
    // Returning false from here lets each reader log the key and fail in one statement.
    static bool missing(const char* key) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Couldn't get value for key %{public}s",
                      key);
        return false;
    }
    const QJNameValuePair& fPayload;
};

} // namespace

// The flags every region request carries.
struct QJFenceSubscription::CommonFlags {
    bool entry = false;
    bool exit = false;
    bool conservative = false;
    // Reading stops at the first key that fails, so at most one fault line is logged for a request
    // even if several flags are missing. Flags read before the failure keep their values, and the
    // caller has to drop the request.
    bool read(const Keys& keys) {
        return keys.boolean(kEntryKey, entry) && keys.boolean(kExitKey, exit) &&
               keys.boolean(kConservativeKey, conservative);
    }
};

namespace {
using CommonFlags = QJFenceSubscription::CommonFlags;

// The beacon part of a request: identity and entry state on display; options from the flags.
bool readBeacon(const Keys& keys, const CommonFlags& flags, MonitoredRegion& region) {
    int32_t definition = 0;
    bool onDisplay = false;
    if (!keys.text(kUUIDKey, region.proximityUUID) || !keys.uint16(kMajorKey, region.major) ||
        !keys.uint16(kMinorKey, region.minor) || !keys.int32(kDefinitionKey, definition) ||
        !keys.boolean(kEntryStateOnDisplayKey, onDisplay))
        return false;
    // Only the three low bits of the client's value are kept: 5 stays 5, 15 becomes 7 and 8
    // becomes 0.
    region.definitionMask = definition & 7;
    // Beacon option bits are entry 1, exit 2, display 4 and conservative 8, so entry with display
    // gives 5. This is a different layout from circularFlags, where conservative is 4 and nearby
    // is 8, so the two values cannot be exchanged.
    region.options =
        (flags.entry ? 1 : 0) | (flags.exit ? 2 : 0) | (onDisplay ? 4 : 0) | (flags.conservative ? 8 : 0);
    return true;
}

// The centre, radius, accuracy and frame of a circular request.
bool readCircle(const Keys& keys, double& latitude, double& longitude, double& radius, double& accuracy,
                int32_t& frame) {
    return keys.number(kLatitudeKey, latitude) && keys.number(kLongitudeKey, longitude) &&
           keys.number(kRadiusKey, radius) && keys.number(kAccuracyKey, accuracy) &&
           keys.int32(kFrameKey, frame);
}

// Builds the monitorFlags of a fence, which fenceToNvp takes apart again with the same four bits.
// Entry, exit and nearby together give 1 + 2 + 8 = 11. A bit changed here has to change there too.
uint64_t circularFlags(const CommonFlags& flags, bool nearby) {
    return (flags.entry ? 1u : 0u) | (flags.exit ? 2u : 0u) | (flags.conservative ? 4u : 0u) |
           (nearby ? 8u : 0u);
}

} // namespace

// The context is the raw pointer given when the client was created, so it is valid only while the
// subscription lives; the destructor therefore releases the client. The entry object stays in
// scope for the whole handler call.
void QJFenceSubscription::fenceTrampoline(int, const QJFenceManager_Type::Notification& notification,
                                          const QJFenceManager_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJFenceSubscription*>(context);
    QJNotificationEntry entry("QJFenceSubscription::onFenceNotification", *self->universe()->silo(), self);
    self->onFenceNotification(notification, data);
}

void QJFenceSubscription::btleFenceTrampoline(int, const QJBTLEFenceManager_Type::Notification& notification,
                                              const QJBTLEFenceManager_Type::NotificationData& data,
                                              void* context) {
    auto* self = static_cast<QJFenceSubscription*>(context);
    QJNotificationEntry entry("QJFenceSubscription::onBTLEFenceNotification", *self->universe()->silo(), self);
    self->onBTLEFenceNotification(notification, data);
}

QJFenceSubscription::QJFenceSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                         QJClientManagerAuthorizationContextRef context,
                                         QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)),
      fAlive(std::make_shared<QJFenceSubscription*>(this)) {
    fFenceManagerSupported = this->universe()->vendor()->isServiceEnabled(QJFenceManager_Type::kServiceName);
    // Must come before the two create calls, because each registration takes a copy of this key.
    // Registering first would bind the client to an empty key, and the notification handlers
    // compare incoming keys with this one.
    fClientKey = QJClientKey::keyString(clientName());
    createBTLEFenceClient();
    // The fence client is created at once only where the service is enabled. sendFenceRequest
    // creates it on demand otherwise.
    if (fFenceManagerSupported)
        createFenceClient();
}

QJFenceSubscription::~QJFenceSubscription() {
    // Open sessions are submitted first, while the client's name and the session data are intact.
    // Releasing fAlive then makes trigger submissions that are still waiting find an expired
    // reference and do nothing. The notification clients follow, because their callbacks hold a
    // raw pointer to this object.
    endLocationSession();
    endBeaconSession(true);
    fAlive.reset();
    fFenceClient.reset();
    fBTLEFenceClient.reset();
}

QJTransientSubscriptionBase::HandlerMap QJFenceSubscription::handlerMap() {
    return {{kRegionState, messageHandler(&QJFenceSubscription::handleMessageRegionState)},
            {kRegionMonitoring, subscriptionHandler(&QJFenceSubscription::handleRequestRegionMonitoring)}};
}

QJFenceManager_Type::Client* QJFenceSubscription::createFenceClient() {
    // Safe to call repeatedly: an existing client is returned unchanged, so the notifications are
    // registered just once. The send functions rely on this and call it before every request.
    if (!fFenceClient) {
        fFenceClient = QJFenceManager_Type::Client::create(&QJFenceSubscription::fenceTrampoline, this, universe());
        for (int32_t n : {0, 1, 2, 3, 4, 7, 5, 6})
            fFenceClient->registerForNotification(static_cast<QJFenceManager_Type::Notification>(n),
                                                  QJNotifierData::copyOf(fClientKey));
    }
    return fFenceClient.get();
}

QJBTLEFenceManager_Type::Client* QJFenceSubscription::createBTLEFenceClient() {
    if (!fBTLEFenceClient) {
        fBTLEFenceClient = QJBTLEFenceManager_Type::Client::create(&QJFenceSubscription::btleFenceTrampoline, this, universe());
        for (auto n : {QJBTLEFenceManager_Type::kNotificationRegionAdded,
                       QJBTLEFenceManager_Type::kNotificationRegionState,
                       QJBTLEFenceManager_Type::kNotificationRegionEvent,
                       QJBTLEFenceManager_Type::kNotificationRegionRemoved})
            fBTLEFenceClient->registerForNotification(n, QJNotifierData::copyOf(fClientKey));
    }
    return fBTLEFenceClient.get();
}

bool QJFenceSubscription::isEntitledForRegionProxyService() {
    return isEntitled(kProxyEntitlement);
}

bool QJFenceSubscription::isEntitledForRegionWhileNearby() {
    return isEntitled(kNearbyEntitlement);
}

void QJFenceSubscription::sendFenceRequest(const char* what, const Fence& fence) {
    // Makes sure that the client is registered before the request leaves, since the outcome comes
    // back only as a notification.
    createFenceClient();
    auto proxy =
        universe()->vendor()->proxyForService<QJFenceManagerProtocol>(QJFenceManager_Type::kServiceName);
    if (!proxy)
        return;
    // The request is chosen by its exact name, and whatever is neither "addFence" nor
    // "removeFence" becomes a state request. A misspelled name at a call site would therefore ask
    // for the state instead of failing.
    if (std::strcmp(what, "addFence") == 0)
        proxy->addFence(fence);
    else if (std::strcmp(what, "removeFence") == 0)
        proxy->removeFence(fence);
    else
        proxy->requestRegionState(fence);
}

void QJFenceSubscription::queueBeaconRequest(const char* what, const MonitoredRegion& region) {
    createBTLEFenceClient();
    auto proxy = universe()->vendor()->proxyForService<QJBTLEFenceManagerProtocol>(
        QJBTLEFenceManager_Type::kServiceName);
    if (!proxy)
        return;
    // The name is copied into a string and the region is captured by value because the block runs
    // later, when the caller's local region is gone. It does not capture this object, so it does
    // not depend on the subscription still being there.
    const std::string kind = what;
    proxy->doAsyncOnBTLEFenceManager([kind, region](QJBTLEFenceManager& manager) {
        // As with fences, a kind other than "add" or "remove" ends up as a state request.
        if (kind == "add")
            manager.addMonitoredRegion(region);
        else if (kind == "remove")
            manager.removeMonitoredRegion(region);
        else
            manager.requestRegionState(region);
    });
}

// What both region requests begin with: type, name, on-behalf bundle (which needs the proxy entitlement
// when not empty) and the common flags; false (with its line) when the request is to be dropped.
bool QJFenceSubscription::readRequestHead(const QJNameValuePair& payload, int32_t& type, std::string& name,
                                          std::string& onBehalf, CommonFlags& flags) {
    const Keys keys(payload);
    if (!keys.int32(kTypeKey, type) || !keys.text(kNameKey, name))
        return false;
    // An absent on-behalf key is tolerated with a warning and leaves the bundle empty, which means
    // the client acts for itself. A key that is present but not a string refuses the request, so a
    // malformed proxy request is not quietly treated as the client's own.
    if (!keys.present(kOnBehalfKey))
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "#Warning Couldn't get value for key %{private}s, %{private}s/%{private}s",
                      kOnBehalfKey, fClientKey.c_str(), name.c_str());
    else if (!keys.text(kOnBehalfKey, onBehalf))
        return false;
    // Checked before the flags are read, so neither request handler can go on with a foreign
    // bundle unless the client holds the proxy entitlement.
    if (!onBehalf.empty() && !isEntitledForRegionProxyService()) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Client %{public}s does not have appropriate entitlement to act as a proxy service to "
                      "%{public}s",
                      clientName().displayName().c_str(), onBehalf.c_str());
        return false;
    }
    return flags.read(keys);
}

// Asks for the current state of one region. Nothing is answered here, not even an error: the state
// arrives later as a notification and goes out through sendRegionState. This path does not touch
// the metric sessions or the subscription itself.
void QJFenceSubscription::handleMessageRegionState(const std::shared_ptr<QJConnectionMessage>& message) {
    auto dictionary = PVCast<PVDictionary>(message ? message->getObject() : nullptr);
    if (!dictionary) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Couldn't get value for key %{public}s",
                      kTypeKey);
        return;
    }
    const QJNameValuePair payload(dictionary);
    const Keys keys(payload);
    int32_t type = 0;
    std::string name, onBehalf;
    CommonFlags flags;
    if (!readRequestHead(payload, type, name, onBehalf, flags))
        return;
    if (type == kRegionBeacon) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Fence: requesting, kQJClientRegionBeacon for, [%s]/%s/%s", onBehalf.c_str(),
                      fClientKey.c_str(), name.c_str());
        MonitoredRegion region;
        // The owner is taken from fClientKey and not from the payload, so a client cannot name
        // another owner. The same key lets onBTLEFenceNotification accept the answer.
        region.bundleIdentifier = fClientKey;
        region.identifier = name;
        region.onBehalfBundleIdentifier = onBehalf;
        if (!readBeacon(keys, flags, region))
            return;
        queueBeaconRequest("state", region);
    } else if (type == kRegionCircular) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Fence: requesting, kQJClientRegionCircular for, [%s]/%s/%s", onBehalf.c_str(),
                      fClientKey.c_str(), name.c_str());
        // The geometry is required even for a state request, and one missing key drops the request
        // before anything is sent.
        double latitude = 0, longitude = 0, radius = 0, accuracy = 0;
        int32_t frame = 0;
        bool nearby = false;
        if (!readCircle(keys, latitude, longitude, radius, accuracy, frame) ||
            !keys.boolean(kNearbyKey, nearby))
            return;
        Fence fence(fClientKey, name, onBehalf, latitude, longitude, radius, accuracy,
                    QJFenceManager_Type::kFenceKeyNotSet);
        fence.monitorFlags = circularFlags(flags, nearby);
        fence.referenceFrame = frame;
        sendFenceRequest("requestRegionState", fence);
    }
}

// Adds or removes one region and keeps the metric session in step. A return inside either branch
// skips modifySubscription at the end, so a refused request leaves the subscription as it was. A
// type that is neither beacon nor circular passes both branches and changes only the subscription.
void QJFenceSubscription::handleRequestRegionMonitoring(bool subscribe, const QJNameValuePair& payload) {
    const Keys keys(payload);
    int32_t type = 0;
    std::string name, onBehalf;
    CommonFlags flags;
    if (!readRequestHead(payload, type, name, onBehalf, flags))
        return;
    const std::string display = clientName().displayName();
    if (type == kRegionBeacon) {
        // A beacon session belongs to a single on-behalf bundle. When a request names another one,
        // the running session is submitted and a new one starts, so the counts of two bundles are
        // not mixed. For example, requests for A, A and B give one session with both A requests
        // and a second one for B.
        if (fBeaconMonitorSession.valid && fBeaconMonitorSession.onBehalfBundleId != onBehalf)
            endBeaconSession(false);
        if (!fBeaconMonitorSession.valid) {
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                          "starting metric session (BeaconMonitorSession) for %s", display.c_str());
            fBeaconMonitorSession.valid = true;
            fBeaconMonitorSession.timestamp = PVAbsoluteTimeGetCurrent();
            fBeaconMonitorSession.bundleId = getClientIdentifier();
            fBeaconMonitorSession.onBehalfBundleId = onBehalf;
        }
        MonitoredRegion region;
        region.bundleIdentifier = fClientKey;
        region.identifier = name;
        region.onBehalfBundleIdentifier = onBehalf;
        if (!readBeacon(keys, flags, region))
            return;
        // Removal does not ask for a valid region; only additions are checked with isValid(). The
        // session's notes are made after the request has been queued, and the service counts as
        // used only when a region is added.
        if (!subscribe) {
            queueBeaconRequest("remove", region);
            fBeaconMonitorSession.noteRegionRemoved(region);
        } else if (region.isValid()) {
            queueBeaconRequest("add", region);
            fBeaconMonitorSession.noteRegionAdded(region);
            markClientServiceUsed(kQJClientServiceTypeBeaconRegion);
        } else {
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                          "Invalid beacon region request [%{public}s]/%{public}s/%{private}s.",
                          onBehalf.c_str(), fClientKey.c_str(), name.c_str());
            return;
        }
    } else if (type == kRegionCircular) {
        bool nearby = false;
        if (!keys.boolean(kNearbyKey, nearby))
            return;
        // This entitlement is required for removal as well as for adding, because the flag is read
        // and judged before the two cases part.
        if (nearby && !isEntitledForRegionWhileNearby()) {
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                          "Client %{public}s does not have appropriate entitlement to monitor while nearby",
                          display.c_str());
            return;
        }
        // Without the fence service the geometry is not read and no request or session is made,
        // but the subscription below is still changed.
        if (fFenceManagerSupported) {
            double latitude = 0, longitude = 0, radius = 0, accuracy = 0;
            int32_t frame = 0;
            // Every key is read before anything changes, so a bad request leaves the session alone too.
            if (subscribe && !readCircle(keys, latitude, longitude, radius, accuracy, frame))
                return;
            if (!fLocationMonitorSession.valid) {
                QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                              "starting metric session (LocationMonitorSession) for %s", display.c_str());
                // One session gathers the additions and removals until an entry or exit, or the
                // destructor, ends it. The next request after that starts a new one with a new
                // timestamp.
                fLocationMonitorSession.valid = true;
                fLocationMonitorSession.timestamp = PVAbsoluteTimeGetCurrent();
                fLocationMonitorSession.bundleId = getClientIdentifier();
            }
            if (subscribe) {
                QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                              "Adding geographic fence [%s]/%s/%s", onBehalf.c_str(), fClientKey.c_str(),
                              name.c_str());
                Fence fence(fClientKey, name, onBehalf, latitude, longitude, radius, accuracy,
                            QJFenceManager_Type::kFenceKeyNotSet);
                fence.monitorFlags = circularFlags(flags, nearby);
                fence.referenceFrame = frame;
                sendFenceRequest("addFence", fence);
                auto& s = fLocationMonitorSession;
                // A negative bound means that no radius has been recorded yet, so the first fence
                // sets both. With radii 100, 50 and 200 the bounds go from 100/100 to 50/100 and
                // then 50/200. Removing a fence does not narrow them again.
                if (s.fenceRadiusMin < 0 || s.fenceRadiusMin > radius)
                    s.fenceRadiusMin = radius;
                if (s.fenceRadiusMax < 0 || s.fenceRadiusMax < radius)
                    s.fenceRadiusMax = radius;
                ++s.numFences;
                markClientServiceUsed(kQJClientServiceTypeFence);
            } else {
                QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                              "Removing geographic fence [%s]/%s/%s", onBehalf.c_str(), fClientKey.c_str(),
                              name.c_str());
                sendFenceRequest("removeFence", Fence(fClientKey, name, onBehalf));
                ++fLocationMonitorSession.numFencesRemoved;
            }
        }
    }
    // The technology is requested only when modifySubscription returns true and the type is one of
    // the two known kinds. Circular regions ask for 0 and beacon regions for 1.
    if (modifySubscription(kRegionMonitoring, subscribe) &&
        (type == kRegionBeacon || type == kRegionCircular))
        ensureTechnologyEnabled(type == kRegionCircular ? 0 : 1);
}

// Does nothing without a running session, so the destructor and the event handler can both call it
// freely. Replacing the session after submission keeps its radii and counts from leaking into the
// next one.
void QJFenceSubscription::endLocationSession() {
    if (!fLocationMonitorSession.valid)
        return;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "ending metric session (LocationMonitorSession) for %s",
                  clientName().displayName().c_str());
    QJDaemonStats::instance().submitMetric(fLocationMonitorSession);
    fLocationMonitorSession = QJDaemonStats_Type::LocationMonitorSession{};
}

// The argument selects only the log line; the session is submitted in the same way in both cases.
void QJFenceSubscription::endBeaconSession(bool atDestruction) {
    if (!fBeaconMonitorSession.valid)
        return;
    if (atDestruction)
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Lum: ending metric session (BeaconMonitorSession) for %s",
                      clientName().displayName().c_str());
    else
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "ending metric session (BeaconMonitorSession) for %s",
                      clientName().displayName().c_str());
    // Has to come before submission, because the rounding changes the session object that is
    // handed over. After the reset below the exact counters are gone.
    fBeaconMonitorSession.roundCounters();
    QJDaemonStats::instance().submitMetric(fBeaconMonitorSession);
    fBeaconMonitorSession = QJDaemonStats_Type::BeaconMonitorSession{};
}

// The common exit for the region messages. The flag travels with the message and tells sendMessage
// whether it carries location information, so a new message needs a deliberate choice here.
void QJFenceSubscription::send(const char* name, const QJNameValuePair& payload, bool isLocationInformation) {
    sendMessage(std::make_shared<QJConnectionMessage>(name, payload.getDictionary()), isLocationInformation);
}

// The five messages of the region protocol; the state and the events carry location information.
void QJFenceSubscription::sendRegionState(const QJNameValuePair& payload) {
    send(kRegionState, payload, true);
}
void QJFenceSubscription::sendRegionMonitoring(const QJNameValuePair& payload) {
    send(kRegionMonitoring, payload, true);
}
void QJFenceSubscription::sendRegionMonitoringError(const QJNameValuePair& payload) {
    send(kRegionMonitoringError, payload, false);
}
void QJFenceSubscription::sendRegionMonitoringSetupCompleted(const QJNameValuePair& payload) {
    send(kSetupCompleted, payload, false);
}
void QJFenceSubscription::sendRegionMonitoringResponseDelayed(const QJNameValuePair& payload) {
    send(kResponseDelayed, payload, false);
}

// Writes a fence in the keys that a request uses, so the client can match the message to its
// region by name. The flag tests undo circularFlags: monitorFlags 9 gives entry and nearby true,
// exit and conservative false.
void QJFenceSubscription::fenceToNvp(const Fence& fence, QJNameValuePair& out) {
    out.set(kNameKey, fence.identifier);
    out.set(kTypeKey, int(kRegionCircular));
    out.set(kLatitudeKey, fence.latitude);
    out.set(kLongitudeKey, fence.longitude);
    out.set(kRadiusKey, fence.distance);
    out.set(kAccuracyKey, fence.desiredAccuracy);
    out.set(kOnBehalfKey, fence.onBehalfBundleId);
    out.set(kFrameKey, int(fence.referenceFrame));
    out.set(kEntryKey, (fence.monitorFlags & 1) != 0);
    out.set(kExitKey, (fence.monitorFlags & 2) != 0);
    out.set(kConservativeKey, (fence.monitorFlags & 4) != 0);
    out.set(kNearbyKey, (fence.monitorFlags & 8) != 0);
}

// A beacon region goes out in the same fields as in the ranging messages: one writer for both.
void QJFenceSubscription::beaconRegionToNvp(const MonitoredRegion& region, QJNameValuePair& out) {
    QJRangingSubscription::writeRegion(region, out);
}

// Sends the structure as its raw bytes, so the receiver must use the same layout, and a change to
// QJDaemonLocation changes the message format. The structure must also stay trivially copyable for
// memcpy to be valid.
bool QJWriteLocationToPayload(const QJDaemonLocation& location, QJNameValuePair& payload) {
    std::vector<uint8_t> bytes(sizeof(QJDaemonLocation));
    std::memcpy(bytes.data(), &location, sizeof location);
    PVDataRef data = PVData::create(bytes);
    if (!data)
        return false;
    const bool stored = payload.set("Locations", PVTypeRef(data));
    // The count is set first in the expression, so it is written even if storing the bytes failed;
    // the result is true only when both succeeded. If no data object could be made, the payload is
    // left untouched.
    return payload.set("LocationCount", 1) && stored;
}

bool QJFenceSubscription::daemonLocationToNvp(const QJDaemonLocation& location, QJNameValuePair& out) {
    return QJWriteLocationToPayload(location, out);
}

void QJFenceSubscription::recordLocationTrigger(const QJFenceManager_Type::NotificationData& data,
                                                int32_t eventType) {
    // Checked first, so that no distance is computed and no system state is fetched when metrics
    // are off.
    if (!metricsEnabled())
        return;
    QJDaemonStats_Type::LocationMonitorTrigger trigger;
    trigger.valid = true;
    trigger.timestamp = PVAbsoluteTimeGetCurrent();
    trigger.bundleId = getClientIdentifier();
    trigger.eventType = eventType;
    trigger.eventRadius = data.fence.distance;
    // Distance between the fence's centre and the reported location. Compared with eventRadius, it
    // tells how far inside or outside the boundary the event was noticed.
    trigger.eventDistance = QJDistanceCalc::distanceBetween(data.fence.latitude, data.fence.longitude,
                                                            double(data.location.coordinate.latitude),
                                                            double(data.location.coordinate.longitude));
    // Time from the fence's recorded change to this moment. Both must be on the same absolute
    // clock for the difference to mean anything.
    trigger.eventLatency = trigger.timestamp - data.fence.changeTime;
    trigger.eventMask = data.fence.monitorContext;
    // The context arrives through a callback, possibly after this object is gone, so the callback
    // gets copies and a weak reference instead of this. The silo is fetched now for the same
    // reason.
    std::weak_ptr<QJFenceSubscription*> alive = fAlive;
    QJSiloRef silo = universe()->silo();
    fetchMetricContext([trigger, alive, silo](const QJDaemonStats_Type::LocationSystemState& state) mutable {
        trigger.locationSystemState = state;
        // Goes back to the subscription's silo before testing the weak reference, so the test is
        // ordered with the other work there. If the subscription has gone, the trigger is dropped.
        silo->async([trigger, alive] {
            if (alive.lock())
                QJDaemonStats::instance().submitMetric(trigger);
        });
    });
}

void QJFenceSubscription::onFenceNotification(QJFenceManager_Type::Notification notification,
                                              const QJFenceManager_Type::NotificationData& data) {
    universe()->silo()->assertInside();
    // Drops notifications for another client and values outside the known range before a payload
    // is built. The switch below has no default case and relies on this.
    if (data.fence.bundleId != fClientKey ||
        notification > QJFenceManager_Type::kNotificationFenceNotAuthorized || notification < 0)
        return;
    QJNameValuePair payload;
    fenceToNvp(data.fence, payload);
    const char* bundle = data.fence.bundleId.c_str();
    const char* id = data.fence.identifier.c_str();
    switch (notification) {
    case QJFenceManager_Type::kNotificationFenceEntered:
    // Entry and exit share one path and differ in the event number, 0 or 1. The client is told
    // first, then the trigger is recorded, and last the session is submitted, so each crossing
    // closes the session that was collecting until then.
    case QJFenceManager_Type::kNotificationFenceExited: {
        const int32_t event = notification == QJFenceManager_Type::kNotificationFenceEntered ? 0 : 1;
        payload.set(kEventKey, int(event));
        QJNameValuePair location;
        // The location is optional: if it cannot be packed, the event still goes out without that
        // key.
        if (daemonLocationToNvp(data.location, location))
            payload.set(kLocationKey, location);
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Notifying client of fence %s for %s/%s (location <%{private}+.8f,%{private}+.8f> acc "
                      "%.2f type %d)",
                      event == 0 ? "entry" : "exit", bundle, id, double(data.location.coordinate.latitude),
                      double(data.location.coordinate.longitude), double(data.location.horizontalAccuracy),
                      int(data.location.type));
        sendRegionMonitoring(payload);
        recordLocationTrigger(data, event);
        endLocationSession();
        break;
    }
    case QJFenceManager_Type::kNotificationFenceSetupDelayed:
        // Setup delay, failure and missing authorization all use the error message and differ only
        // in the number: 6 here, 5 for a failure and 4 when the bundle is not authorized.
        payload.set(kErrorKey, 6);
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Sending setup delayed message for %s/%s", bundle, id);
        sendRegionMonitoringError(payload);
        break;
    case QJFenceManager_Type::kNotificationFenceSetupCompleted:
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Sending setup completed message for %s/%s", bundle, id);
        sendRegionMonitoringSetupCompleted(payload);
        break;
    case QJFenceManager_Type::kNotificationFenceFailure:
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Fence: received, kNotificationFenceFailure");
        payload.set(kErrorKey, 5);
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "#Notice Sending region monitoring error message for %{public}s/%{private}s", bundle,
                      id);
        sendRegionMonitoringError(payload);
        break;
    case QJFenceManager_Type::kNotificationFenceAlternateRegion:
        // An empty bundle identifier marks the absence of an alternate fence. The delayed message
        // is sent either way, and the client sees the difference by whether the alternate key is
        // present.
        if (!data.alternateFence.bundleId.empty()) {
            QJNameValuePair alternate;
            fenceToNvp(data.alternateFence, alternate);
            payload.set(kAlternateKey, alternate);
        } else {
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "No alternate region available");
        }
        sendRegionMonitoringResponseDelayed(payload);
        break;
    case QJFenceManager_Type::kNotificationRegionStateRequest: {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Fence: received, kNotificationRegionStateRequest, %s, state, %d, %s",
                      data.fence.description().c_str(), data.status,
                      QJFenceManager_Type::fenceStatusToString(data.status));
        // The three known states are sent as their value plus one. Any other value is logged as a
        // fault and sent as 0, so the client gets an answer in each case.
        int status = 0;
        if (data.status == QJFenceManager_Type::Unknown || data.status == QJFenceManager_Type::Inside ||
            data.status == QJFenceManager_Type::Outside)
            status = data.status + 1;
        else
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Fence: unknown state, %{public}d",
                          data.status);
        payload.set(kStatusKey, status);
        sendRegionState(payload);
        break;
    }
    case QJFenceManager_Type::kNotificationFenceNotAuthorized:
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Fence: received, kNotificationFenceNotAuthorized");
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "#Notice Fence: kNotificationFenceNotAuthorized, bundle not authorized for location, "
                      "%{public}s, fence, %{private}s",
                      bundle, id);
        payload.set(kErrorKey, 4);
        sendRegionMonitoringError(payload);
        break;
    }
}

void QJFenceSubscription::onBTLEFenceNotification(QJBTLEFenceManager_Type::Notification notification,
                                                  const QJBTLEFenceManager_Type::NotificationData& data) {
    universe()->silo()->assertInside();
    // Only this client's own regions are passed on; the comparison uses the same key that was
    // stamped on the region when it was requested.
    if (data.region.bundleIdentifier != fClientKey)
        return;
    QJNameValuePair payload;
    beaconRegionToNvp(data.region, payload);
    const char* bundle = data.region.bundleIdentifier.c_str();
    const char* id = data.region.identifier.c_str();
    // Captures by reference, which is sound because it is called only within this function. It
    // reuses the payload already filled with the region, so the error message names the region it
    // concerns.
    auto sendError = [&] {
        QJ_COMMON_LOG(
            QJConnectionLogHandle(), kPVLogTypeDefault, 2,
            "@Lum: Sending kQJConnectionMessageRegionMonitoringError for region,'%{public}s/%{private}s'.",
            bundle, id);
        // Error 1 is sent to the client as 4 and any other as 5, the same two numbers that the
        // fence path uses for missing authorization and failure. Callers test for a nonzero error
        // first, so 0 does not get here.
        payload.set(kErrorKey, data.error == 1 ? 4 : 5);
        sendRegionMonitoringError(payload);
    };
    switch (notification) {
    case QJBTLEFenceManager_Type::kNotificationRegionAdded:
        if (data.error != 0)
            return sendError();
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "@Lum: Sending kQJConnectionMessageRegionMonitoringSetupCompleted for "
                      "region,'%{public}s/%{private}s'.",
                      bundle, id);
        sendRegionMonitoringSetupCompleted(payload);
        break;
    case QJBTLEFenceManager_Type::kNotificationRegionState:
        if (data.error != 0)
            return sendError();
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "@Lum: Sending kQJConnectionMessageRegionState for region,'%{public}s/%{private}s'.",
                      bundle, id);
        // Inside is sent as 1 and outside as 2; any other state becomes 0, so the client gets an
        // answer even when the state is not known.
        payload.set(kStatusKey, data.state == QJBTLEFenceManager_Type::kRegionStateInside    ? 1
                                : data.state == QJBTLEFenceManager_Type::kRegionStateOutside ? 2
                                                                                             : 0);
        sendRegionState(payload);
        break;
    case QJBTLEFenceManager_Type::kNotificationRegionEvent: {
        QJ_COMMON_LOG(
            QJConnectionLogHandle(), kPVLogTypeDefault, 2,
            "@Lum: Sending kQJConnectionMessageRegionMonitoring for region,'%{public}s/%{private}s'.", bundle,
            id);
        // The event numbers match the fence path, 0 for entering and 1 for leaving. They differ
        // from the state numbers above, where inside is 1 and outside is 2.
        if (data.state == QJBTLEFenceManager_Type::kRegionStateInside)
            payload.set(kEventKey, 0);
        else if (data.state == QJBTLEFenceManager_Type::kRegionStateOutside)
            payload.set(kEventKey, 1);
        else
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                          "Unsupported region transition state,%{public}d will not be reported.", data.state);
        sendRegionMonitoring(payload);
        // The session ends as soon as the event has been sent, so its counts cover only the time
        // up to this event. The trigger below is a separate metric and takes its data from the
        // notification, not from the session.
        endBeaconSession(false);
        QJDaemonStats_Type::BeaconMonitorTrigger trigger;
        trigger.valid = true;
        trigger.timestamp = PVAbsoluteTimeGetCurrent();
        trigger.bundleId = data.region.bundleIdentifier;
        trigger.onBehalfBundleId = data.region.onBehalfBundleIdentifier;
        trigger.eventType = data.state == QJBTLEFenceManager_Type::kRegionStateInside ? 1 : 0;
        // Only the low eight bits fit the metric's fields, so larger values wrap: 255 regions stay
        // 255, but 300 become 44. The rounding afterwards works on the narrowed numbers.
        trigger.regionMask = static_cast<uint8_t>(data.region.definitionMask & 0xff);
        trigger.monitoredRegionsClient = static_cast<uint8_t>(data.monitoredRegionsClient & 0xff);
        trigger.monitoredZonesDevice = static_cast<uint8_t>(data.monitoredZonesDevice & 0xff);
        trigger.roundCounters();
        QJDaemonStats::instance().submitMetric(trigger);
        break;
    }
    // Other notifications are ignored, since only the four kinds above are registered for.
    default:
        break;
    }
}
