/*
 * Lets one client session range Bluetooth beacons. A request is parsed whole into regions, the
 * accepted ones replace the session's table, and the table is registered with the range manager.
 * The manager's reports come back through a static callback, are looked up in the table by beacon
 * identity and go to the client once for each region under that identity, as beacons or as an
 * error. Requests and authorization changes share one stop and one start step, which also close
 * and open the usage metric. The table survives a denied authorization, so a later grant can
 * resume ranging without a new request.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJRangingSubscription.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <algorithm>

namespace {

constexpr const char* kErrorName = "kQJConnectionMessageRangingError";
constexpr const char* kRegionsKey = "kQJConnectionMessageRegionsKey";
constexpr const char* kIdentifierKey = "kQJConnectionMessageIdentifierKey";
constexpr const char* kRegionTypeKey = "kQJConnectionMessageRegionTypeKey";
constexpr const char* kBeaconsKey = "kQJConnectionMessageBeaconsKey";
// The four notify flags, in the order of their monitoring bits 1, 2, 4 and 8.
constexpr const char* kFlagKeys[] = {
    "kQJConnectionMessageNotifyOnEntryKey", "kQJConnectionMessageNotifyOnExitKey",
    "kQJConnectionMessageNotifyEntryStateOnDisplayKey", "kQJConnectionMessageConservativeEntry"};

// The denied code answers an any-beacon region without the entitlement, a refused subscription and
// a denied authorization. The other two answer a range report that failed: status 1 or 2 becomes
// 16, any other failing status 17.
constexpr int32_t kErrorDenied = 1;
constexpr int32_t kErrorRangingUnavailable = 16;
constexpr int32_t kErrorRangingFailure = 17;
constexpr int32_t kServiceTypeRanging = 2;
constexpr int32_t kTechnologyBluetooth = 1;

// A string of the region dictionary: missing or of another type reads as empty.
std::string regionText(const PVDictionary& region, const char* key) {
    auto s = region.valueForKeyAs<PVString>(key);
    return s ? s->str() : std::string();
}

// A number of the region dictionary: missing, of another type or out of 64 bits reads as 0.
int64_t regionInteger(const PVDictionary& region, const char* key) {
    int64_t out = 0;
    if (auto n = region.valueForKeyAs<PVNumber>(key); !n || !n->getSInt64(out))
        out = 0;
    return out;
}

} // namespace

// Works only from its arguments and writes only to out, so the caller can discard a bad request
// without undoing anything. A fault in one region drops that region and the rest go on; a list of
// the wrong type, too many regions or a missing flag fails the whole request. An absent or empty
// list is valid and yields an empty request, which is how a client clears its regions.
QJRangingSubscription::ParseResult QJRangingSubscription::parseRequest(const QJNameValuePair& payload,
                                                                       const std::string& clientKey,
                                                                       bool entitledForAny, Request& out) {
    out = Request{};
    PVArrayRef list;
    // Read from the dictionary itself: the typed getters would read an array's first element.
    if (PVTypeRef value =
            payload.getDictionary() ? payload.getDictionary()->valueForKey(kRegionsKey) : nullptr) {
        list = PVCast<PVArray>(value);
        if (!list) {
            QJ_BEACON_FAULT("Ranged regions are no array; request ignored.");
            return ParseResult::kMalformedList;
        }
    }
    const size_t count = list ? list->count() : 0;
    // Checked before any element is read, so the limit also bounds the parsing work. Exactly
    // kMaxRegions is still accepted.
    if (count > kMaxRegions) {
        QJ_BEACON_FAULT(
            "Client %{public}s asks to range %{public}zu regions, more than %{public}zu; request ignored.",
            clientKey.c_str(), count, kMaxRegions);
        return ParseResult::kTooManyRegions;
    }
    int32_t options = -1; // read once, at the first region that needs them
    for (size_t i = 0; i < count; ++i) {
        auto dictionary = PVCast<PVDictionary>(list->valueAt(i));
        if (!dictionary) {
            QJ_BEACON_FAULT("Unable to parse ranged region,%{public}d.", int(i));
            continue;
        }
        const PVDictionary& element = *dictionary;
        MonitoredRegion region;
        region.bundleIdentifier = clientKey;
        region.identifier = regionText(element, kIdentifierKey);
        region.onBehalfBundleIdentifier = regionText(element, kQJConnectionMessageOnBehalfOfKey);
        region.proximityUUID = regionText(element, kQJConnectionMessageProximityUUIDKey);
        // An overlong string drops the region instead of being cut, since a shortened identifier
        // or UUID would name a different region.
        if (region.identifier.size() > kMaxStringLength ||
            region.onBehalfBundleIdentifier.size() > kMaxStringLength ||
            region.proximityUUID.size() > kMaxStringLength) {
            QJ_BEACON_FAULT("Unable to parse ranged region,%{public}d.", int(i));
            continue;
        }
        // Ranging for another bundle is refused by skipping the region. The client gets no error
        // for it, unlike an unentitled any-beacon region.
        if (!region.onBehalfBundleIdentifier.empty()) {
            QJ_BEACON_FAULT("Client %{public}s is attempting ranging as a proxy service to %{public}s",
                            clientKey.c_str(), region.onBehalfBundleIdentifier.c_str());
            continue;
        }
        // Only the three identity bits have a meaning; others would make a region that matches every
        // beacon pass for one that does not.
        region.definitionMask = int32_t(regionInteger(element, kQJConnectionMessageRegionDefinitionKey) & 7);
        // The clamp comes before the narrowing: 70000 becomes 65535, where a bare cast would give
        // 4464 and match some other beacon, and -1 becomes 0.
        region.major =
            uint16_t(std::clamp<int64_t>(regionInteger(element, kQJConnectionMessageMajorKey), 0, 65535));
        region.minor =
            uint16_t(std::clamp<int64_t>(regionInteger(element, kQJConnectionMessageMinorKey), 0, 65535));
        // The value -1 means the flags are still unread. They belong to the request, not to a
        // region, so all regions get the same options, and a list without a usable region may
        // leave them out.
        if (options < 0) {
            options = 0;
            for (int bit = 0; bit < 4; ++bit) {
                bool on = false;
                if (!payload.get(kFlagKeys[bit], on)) {
                    QJ_BEACON_FAULT("Couldn't get value for key %{public}s", kFlagKeys[bit]);
                    // Earlier iterations may already have filed unentitled regions, so out is
                    // emptied along with the failure.
                    out = Request{};
                    return ParseResult::kMissingFlag;
                }
                // With entry and exit on, display off and conservative entry on, the options are 1
                // + 2 + 8 = 11.
                options |= on ? (1 << bit) : 0;
            }
        }
        region.options = options;
        // A mask of 0 fixes neither UUID, major nor minor and so matches any beacon. Without the
        // entitlement the region is kept in a separate list, so that the caller can answer it with
        // an error while the others are ranged.
        if (region.definitionMask == 0 && !entitledForAny) {
            QJ_BEACON_FAULT("Ranging any region,%{private}s, requires an entitlement.",
                            region.identifier.c_str());
            out.unentitled.push_back(std::move(region));
            continue;
        }
        out.regions.push_back(std::move(region));
    }
    return ParseResult::kParsed;
}

// The manager takes a plain function and a context, and managerClient passes this as the context.
// The entry object is set up with the session's silo before the member function runs.
void QJRangingSubscription::rangeTrampoline(int, const QJBTLERangeManager_Type::Notification& n,
                                            const QJBTLERangeManager_Type::NotificationData& data,
                                            void* context) {
    auto* self = static_cast<QJRangingSubscription*>(context);
    QJNotificationEntry entry("QJRangingSubscription::onBTLERangeNotification", *self->universe()->silo(),
                              self);
    self->onBTLERangeNotification(n, data);
}

QJRangingSubscription::QJRangingSubscription(Delegate* delegate,
                                             std::shared_ptr<QJIntersiloUniverse> universe,
                                             QJClientManagerAuthorizationContextRef context,
                                             QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {}

// The open metric session is submitted first, while the client's name and the rest of the object
// are still available.
QJRangingSubscription::~QJRangingSubscription() {
    endMetricSession();
    fTable.clear();
    // The manager forgets the client and uncounts its regions.
    fManagerClient.reset();
}

QJTransientSubscriptionBase::HandlerMap QJRangingSubscription::handlerMap() {
    // A missing "kQJConnectionMessageSubscribeKey" is logged by the base and goes no further.
    return {{kQJConnectionMessageRanging, subscriptionHandler(&QJRangingSubscription::handleRequestRanging)}};
}

// One client is created at first use and kept for the session's life. stopRanging_nl also comes
// through here, so even a stop before the first start creates it.
QJBTLERangeManager_Type::Client* QJRangingSubscription::managerClient() {
    if (!fManagerClient)
        fManagerClient = QJBTLERangeManager_Type::Client::create(rangeTrampoline, this, universe());
    return fManagerClient.get();
}

// Shared by error and beacon messages, so the client can tell from either which of its regions is
// meant. Parsed regions have an empty on-behalf field, because the parser drops the others.
void QJRangingSubscription::writeRegion(const MonitoredRegion& region, QJNameValuePair& payload) {
    payload.set(kQJConnectionMessageNameKey, region.identifier);
    payload.set(kQJConnectionMessageOnBehalfOfKey, region.onBehalfBundleIdentifier);
    payload.set(kRegionTypeKey, 0);
    payload.set(kQJConnectionMessageRegionDefinitionKey, int(region.definitionMask & 7));
    payload.set(kQJConnectionMessageProximityUUIDKey, region.proximityUUID);
    payload.set(kQJConnectionMessageMajorKey, region.major);
    payload.set(kQJConnectionMessageMinorKey, region.minor);
    for (int bit = 0; bit < 4; ++bit)
        payload.set(kFlagKeys[bit], int(region.options & (1 << bit)));
}

void QJRangingSubscription::sendError(const MonitoredRegion& region, int32_t error) {
    QJNameValuePair payload;
    writeRegion(region, payload);
    payload.set(kQJConnectionMessageErrorKey, int(error));
    sendMessage(std::make_shared<QJConnectionMessage>(kErrorName, payload.getDictionary()), false);
}

// The list decides what is ranged, not the subscribe flag, which matters only for reporting a
// refusal. If A and B are ranged and an unsubscribe arrives listing just A, the table becomes A
// alone and the subscription is asked to stay on for it.
void QJRangingSubscription::handleRequestRanging(bool subscribe, const QJNameValuePair& payload) {
    universe()->silo()->assertInside();
    Request request;
    // Read whole first: a malformed request leaves the table and the manager's registration as they are.
    if (parseRequest(payload, QJClientKey::keyString(clientName()), isEntitled(kEntitlement), request) !=
        ParseResult::kParsed)
        return;
    // The old table is kept to tell new regions from known ones if the subscription is refused. A
    // moved-from container has no specified contents, hence the explicit clear.
    const Table previous = std::move(fTable);
    fTable.clear();
    for (const auto& region : request.unentitled)
        sendError(region, kErrorDenied);
    for (auto& region : request.regions) {
        // The key must be built before the region is moved from on the next line. Regions that
        // differ only in identifier share a key and lie side by side in its set.
        Region key(region.proximityUUID, region.major, region.minor, region.definitionMask);
        fTable[key].insert(std::move(region));
    }
    // Ends the old registration and its metric session before the new set starts, so each accepted
    // request begins a fresh metric session.
    stopRanging_nl();
    // This has to come before startRanging_nl, which returns at once when the session is not
    // subscribed. An empty table asks for the subscription to be removed.
    if (modifySubscription(kQJConnectionMessageRanging, !fTable.empty())) {
        startRanging_nl();
        ensureTechnologyEnabled(kTechnologyBluetooth);
        return;
    }
    if (!subscribe)
        return;
    QJ_BEACON_DEFAULT("#Warning Unable to subscribe to ranging.");
    // Only regions the client did not already have are reported. With A known and A and B
    // requested, B alone gets the denied error.
    for (const auto& [key, regions] : fTable) {
        auto old = previous.find(key);
        for (const auto& region : regions)
            if (old == previous.end() || !old->second.count(region))
                sendError(region, kErrorDenied);
    }
}

void QJRangingSubscription::startRanging_nl() {
    if (!isSubscribed(kQJConnectionMessageRanging))
        return;
    const std::string display = clientName().displayName();
    // The subscription and the table stay in place here, so onAuthorizationContextChanged can
    // start the same regions once the service is allowed.
    if (!isServiceAllowed(kServiceTypeRanging)) {
        QJ_BEACON_DEFAULT("client not authorized for ranging; not starting yet, %{public}s", display.c_str());
        stopRanging_nl();
        return;
    }
    QJBTLEBeaconRegion_Type::MonitoredRegions regions;
    // The manager takes a flat list, so regions sharing a key are all passed on, each with its own
    // identifier.
    for (const auto& [key, set] : fTable)
        regions.insert(regions.end(), set.begin(), set.end());
    if (regions.empty()) {
        QJ_BEACON_DEFAULT("#Warning There are no regions to range.");
        return;
    }
    QJ_BEACON_DEFAULT("Starting ranging for regions,%lu.", static_cast<unsigned long>(regions.size()));
    noteAuthorizationUse(1u << kServiceTypeRanging);
    managerClient()->registerForRanging(regions);
    fRanging = true;
    // A start while ranging already runs, as after an authorization change, keeps the open session
    // and its start time and refreshes only the region count.
    if (!fMetricSession.valid) {
        QJ_BEACON_DEFAULT("oV: start metric session (BeaconRangingSession) for %s", display.c_str());
        fMetricSession = QJDaemonStats_Type::BeaconRangingSession{};
        fMetricSession.valid = true;
        fMetricSession.timestamp = PVAbsoluteTimeGetCurrent();
        fMetricSession.bundleId = getClientIdentifier();
    }
    QJ_BEACON_DEFAULT("oV: update ranged regions (BeaconRangingSession) for %s", display.c_str());
    // Counts distinct beacon identities, not regions, and caps them to fit eight bits: 300 is
    // stored as 255 instead of wrapping to 44.
    fMetricSession.regions = uint8_t(std::min<size_t>(fTable.size(), 255));
}

void QJRangingSubscription::stopRanging_nl() {
    QJ_BEACON_DEFAULT("Stopping ranging.");
    managerClient()->unregisterForNotification(QJBTLERangeManager_Type::kNotificationRanging);
    // Reports already on their way can still arrive after the unregistration; this flag makes
    // onBTLERangeNotification drop them.
    fRanging = false;
    endMetricSession();
}

// The valid flag allows a call with no session open, as happens on a stop before any start and in
// the destructor after a stop.
void QJRangingSubscription::endMetricSession() {
    if (!fMetricSession.valid)
        return;
    QJ_BEACON_DEFAULT("oV: ending metric session (BeaconRangingSession) for %s",
                      clientName().displayName().c_str());
    QJBeaconRangingSessionFinish(fMetricSession, PVAbsoluteTimeGetCurrent());
    QJDaemonStats::instance().submitMetric(fMetricSession);
    fMetricSession = QJDaemonStats_Type::BeaconRangingSession{};
}

void QJRangingSubscription::onBTLERangeNotification(QJBTLERangeManager_Type::Notification notification,
                                                    const QJBTLERangeManager_Type::NotificationData& data) {
    universe()->silo()->assertInside();
    if (notification != QJBTLERangeManager_Type::kNotificationRanging) {
        QJ_BEACON_DEFAULT("#Warning Unknown range notification received, %{public}d", int(notification));
        return;
    }
    if (!fRanging) {
        // Posted before the stop (a denied authorization, a new request): the client is no longer owed it.
        QJ_BEACON_DEFAULT("oV: Dropping a range report that came after ranging stopped, region,%{private}s.",
                          data.region.description().c_str());
        return;
    }
    auto entry = fTable.find(data.region);
    if (entry == fTable.end()) {
        // Reports come for every client's regions.
        QJ_BEACON_DEFAULT("oV: Unable to find ranged region,%{private}s.", data.region.description().c_str());
        return;
    }
    // A failed report carries no usable beacons, so every region under this key gets an error
    // instead. Ranging itself is not stopped.
    if (data.status != QJBTLERangeManager_Type::kStatusRanged) {
        const int32_t error =
            data.status == 1 || data.status == 2 ? kErrorRangingUnavailable : kErrorRangingFailure;
        for (const auto& region : entry->second) {
            QJ_BEACON_DEFAULT("#Warning Sending kQJConnectionMessageRangingError for region,%{private}s with "
                              "error,%{public}d.",
                              region.description().c_str(), error);
            sendError(region, error);
        }
        return;
    }
    std::vector<PVTypeRef> beacons;
    beacons.reserve(data.beacons.size());
    for (const auto& beacon : data.beacons) {
        // The client is sent only 0 to 3; a value outside 1 to 3 is reported as 0.
        const int32_t proximity = beacon.proximity >= 1 && beacon.proximity <= 3 ? beacon.proximity : 0;
        // The seven values have no keys, so their order is the message format: mask, UUID, major,
        // minor, proximity, accuracy, signal strength. Whoever reads the message must follow any
        // change here.
        beacons.push_back(PVArray::create(
            {PVNumber::createSInt32(beacon.region.definitionMask & 7),
             PVString::create(beacon.region.proximityUUID), PVNumber::createSInt32(beacon.region.major),
             PVNumber::createSInt32(beacon.region.minor), PVNumber::createSInt32(proximity),
             PVNumber::createDouble(beacon.accuracy), PVNumber::createSInt32(beacon.rssi)}));
        if (beacon.proximity != 0 && fMetricSession.valid)
            QJBeaconRangingSessionRecordBeacon(fMetricSession, beacon.rssiSamples);
    }
    // Built once and shared by the messages below, which differ only in the region they name. An
    // empty array is sent too, so the client learns that nothing was seen.
    const PVArrayRef array = PVArray::create(std::move(beacons));
    for (const auto& region : entry->second) {
        QJNameValuePair payload;
        writeRegion(region, payload);
        payload.set(kBeaconsKey, PVTypeRef(array));
        QJ_BEACON_DEFAULT(
            "@oV: Sending kQJConnectionMessageRanging for region,%{private}s, with beacons,%{public}d.",
            region.description().c_str(), int(array->count()));
        sendMessage(
            std::make_shared<QJConnectionMessage>(kQJConnectionMessageRanging, payload.getDictionary()),
            true);
    }
}

// Results 2 to 4 stop ranging and send the denied error for each region, but leave the table
// alone. Without a context the result counts as 0, which causes neither.
void QJRangingSubscription::onAuthorizationContextChanged() {
    const int32_t result = authorizationContext() ? authorizationContext()->registrationResult() : 0;
    if (result >= 2 && result <= 4) {
        stopRanging_nl();
        for (const auto& [key, regions] : fTable)
            for (const auto& region : regions)
                sendError(region, kErrorDenied);
    }
    // Called after a denial too: startRanging_nl checks the subscription and the service itself,
    // so it starts only what is allowed now.
    startRanging_nl();
}
