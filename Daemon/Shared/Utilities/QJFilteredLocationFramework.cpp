/*
 * Implements the location framework's client interface on top of the daemon's own location
 * notifier, fence manager and authorization source. A client maps the requested accuracy to one
 * registration kind, and turns the notifications that come back into framework events for its
 * owner's callback. The framework object and its clients share one block with a mutex of its own,
 * holding the replaceable sources and the list of clients opened for a bundle. A source is copied
 * out under that mutex and called after its release. Authorization changes are pushed by going
 * through the list, while region requests go to the fence manager through a client made on first
 * use.
 */
#include "Daemon/Shared/Utilities/QJFilteredLocationFramework.h"

#include "Daemon/Core/Fence/QJFenceManagerProtocol.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

// Owned jointly by the framework and its clients, so a client can still read the sources after the
// framework object is gone. A source may be empty, and the readers test it before calling.
struct QJFilteredLocationFramework::Shared {
    std::mutex mutex;
    AuthorizationSource source;
    LastLocationSource lastLocation;
    RegionService regions;
    RegionKeySource regionKey;
    IndependenceAssertionSource independence;
    // The clients opened for a bundle, for their authorization events.
    std::vector<std::weak_ptr<PVLocationFramework::Client>> bundleClients;
};

namespace {

using namespace QJLocationProvider_Type;
using Shared = QJFilteredLocationFramework::Shared;

// The client manager's authorization statuses that allow location.
constexpr int kAuthorizedAlways = 3;
constexpr int kAuthorizedWhenInUse = 4;

// Must be owned by a shared_ptr, because events pass shared_from_this() to the owner. fMutex
// guards the members that change and is released before fCallback runs, so the owner may call back
// into the client from its callback.
class FilteredClient : public PVLocationFramework::Client,
                       public std::enable_shared_from_this<FilteredClient> {
public:
    FilteredClient(const QJFilteredLocationFramework::ClientFactory& factory,
                   PVLocationFramework::EventCallback callback, std::shared_ptr<Shared> shared,
                   std::optional<std::string> bundleIdentifier, std::optional<std::string> bundlePath)
        : fCallback(std::move(callback)), fShared(std::move(shared)),
          fBundleIdentifier(std::move(bundleIdentifier)), fBundlePath(std::move(bundlePath)) {
        // The notifier client receives a raw pointer to this object and is dropped by invalidate,
        // which the destructor calls at the latest. It is made in the body, when the other members
        // are already initialised.
        fNotifier = factory(&FilteredClient::onNotification, this);
    }
    ~FilteredClient() override { invalidate(); }

    // Accepted without effect: fixes are passed on as the notifier supplies them.
    void setAllowsMapCorrection(bool) override {}
    // A client holds one location kind at a time. The first start registers it, a start with the
    // same kind updates its details, and a start with another kind replaces it.
    void startLocationUpdates(int desiredAccuracy, double distanceFilter) override {
        Notification kind{};
        bool active = false;
        std::lock_guard<std::mutex> lock(fMutex);
        // An accuracy that kindForAccuracy does not list is ignored, and a registration already
        // running goes on unchanged.
        if (!fNotifier || !QJFilteredLocationFramework::kindForAccuracy(desiredAccuracy, kind, active))
            return;
        if (fKind && *fKind != kind)
            fNotifier->unregisterForNotification(*fKind);
        RegInfo info;
        // Negative values become -1 and others pass through, so 100 stays 100 and the large marker
        // values reach the notifier as numbers too.
        info.desiredAccuracy = desiredAccuracy < 0 ? -1 : double(desiredAccuracy);
        info.distanceFilter = distanceFilter;
        info.activeBatch = active;
        // An empty fKind compares unequal to every kind, so a first start, or one after a stop,
        // takes the registering branch.
        if (fKind == kind) {
            fNotifier->updateRegistrationInfo(kind, info);
        } else {
            fNotifier->registerWithInfo(kind, info);
            if (kind != kNotificationWifiLocationBatched)
                fNotifier->registerForNotification(kNotificationLocationUnavailable);
        }
        fKind = kind;
    }
    // A second stop finds fKind empty and sends nothing. The notifier client stays, so updates can
    // be started again, and fLast stays available to retrieveLocation.
    void stopLocationUpdates() override {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fNotifier && fKind) {
            fNotifier->unregisterForNotification(*fKind);
            if (*fKind != kNotificationWifiLocationBatched)
                fNotifier->unregisterForNotification(kNotificationLocationUnavailable);
        }
        fKind.reset();
    }
    // Final for this client: without fNotifier a later start returns early, and fInvalidated holds
    // back region and authorization events. Repeating it is harmless, which matters because the
    // destructor calls it again after an owner has.
    void invalidate() override {
        std::lock_guard<std::mutex> lock(fMutex);
        fNotifier.reset();
        fFenceClient.reset();
        fKind.reset();
        fInvalidated = true;
    }
    // Writes status only on success. A first answer also counts as known to the owner, so a later
    // check that finds the same status stays quiet.
    bool retrieveAuthorizationStatus(const std::optional<std::string>& bundleIdentifier,
                                     const std::optional<std::string>& bundlePath, int& status) override {
        const std::optional<int> answer = statusOf(bundleIdentifier, bundlePath);
        if (!answer)
            return false;
        status = *answer;
        return true;
    }
    // Event 27 when the bundle's status differs from the one last told or read (always, with evenIfTold).
    // An owner that has neither read nor been told a status yet hears the current one: this check's own
    // read must not count as known, or a change that lands before the owner's first read would never be
    // told.
    void checkAuthorization(bool evenIfTold) {
        if (!fBundleIdentifier && !fBundlePath)
            return;
        // Read before fMutex is taken, so that the client is not locked while the source works out
        // its answer.
        const std::optional<int> status = readStatus(fBundleIdentifier, fBundlePath);
        {
            std::lock_guard<std::mutex> lock(fMutex);
            // An unanswered read sends nothing. An empty fToldStatus differs from every answer, so
            // a first check that finds 3 tells the owner, and a second one that finds 3 again is
            // quiet unless evenIfTold is set.
            if (!status || fInvalidated || (status == fToldStatus && !evenIfTold))
                return;
            // Stored under the same lock as the comparison, so two checks that run at once and
            // find the same new status send one event between them, unless evenIfTold is set.
            fToldStatus = status;
        }
        fCallback(shared_from_this(), PVLocationFramework::kEventAuthorizationChange,
                  PVDictionary::create(
                      {{PVLocationFramework::kAuthorizationStatusKey, PVNumber::createSInt32(*status)}}));
    }
    // Resizes and fills the record only when there is a location; on failure the caller's vector
    // is left as it was.
    bool retrieveLocation(std::vector<uint8_t>& record) override {
        std::optional<QJDaemonLocation> location;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            location = fLast;
        }
        // A client that has delivered no fix (one that never starts updates) gets the daemon's last one,
        // as the framework's last location is the device's, but only for a bundle allowed location.
        if (!location) {
            QJFilteredLocationFramework::LastLocationSource source;
            {
                std::lock_guard<std::mutex> lock(fShared->mutex);
                source = fShared->lastLocation;
            }
            // Without a source the status is not even read, so this path does not mark it as
            // known. An absent answer counts as not allowed.
            const std::optional<int> status = source ? statusOf(fBundleIdentifier, fBundlePath) : std::nullopt;
            if (status && (*status == kAuthorizedAlways || *status == kAuthorizedWhenInUse))
                location = source();
        }
        if (!location)
            return false;
        record.resize(kQJDaemonLocationByteSize);
        QJDaemonLocationToBytes(*location, record.data());
        return true;
    }
    void markAsHavingReceivedLocation() override {}

    // The functions are tested before available() is called, because a framework built from a bare
    // factory starts with an empty region service.
    bool isRegionMonitoringAvailable() override {
        auto [service, key] = regionAccess();
        return service.available && service.makeClient && service.send && key && service.available();
    }
    void startMonitoringRegion(const PVLocationFramework::CircularRegion& region) override {
        sendRegion(QJFilteredLocationFramework::kRegionAdd, region);
    }
    void stopMonitoringRegion(const PVLocationFramework::CircularRegion& region) override {
        sendRegion(QJFilteredLocationFramework::kRegionRemove, region);
    }
    void requestRegionState(const PVLocationFramework::CircularRegion& region) override {
        sendRegion(QJFilteredLocationFramework::kRegionState, region);
    }

private:
    // Takes both sources in one locked step, so they belong together, and asks for the key after
    // the release. A client without a bundle gets no key, which makes region monitoring
    // unavailable to it.
    std::pair<QJFilteredLocationFramework::RegionService, std::optional<std::string>> regionAccess() {
        QJFilteredLocationFramework::RegionService service;
        QJFilteredLocationFramework::RegionKeySource keySource;
        {
            std::lock_guard<std::mutex> lock(fShared->mutex);
            service = fShared->regions;
            keySource = fShared->regionKey;
        }
        std::optional<std::string> key;
        if (keySource && (fBundleIdentifier || fBundlePath))
            key = keySource(fBundleIdentifier, fBundlePath);
        return {std::move(service), std::move(key)};
    }
    // The manager's client is made with the first request, so that clients without regions never
    // start the region manager.
    void sendRegion(QJFilteredLocationFramework::RegionRequest request,
                    const PVLocationFramework::CircularRegion& region) {
        // A request that cannot be served is dropped without an event to the owner.
        if (!isRegionMonitoringAvailable())
            return;
        auto [service, key] = regionAccess();
        bool needsClient = false;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            if (fInvalidated)
                return;
            // Stored before the fence client is made, so that a notification arriving right after
            // its registration already matches.
            fRegionKey = *key;
            needsClient = !fFenceClient;
        }
        // Made outside the lock: reaching the manager may start it.
        if (needsClient) {
            // If no client comes back, fFenceClient stays null and the next request tries again,
            // while the present request is still sent.
            auto client = service.makeClient(&FilteredClient::onFenceNotification, this);
            if (client)
                for (auto n : {QJFenceManager_Type::kNotificationFenceEntered,
                               QJFenceManager_Type::kNotificationFenceExited,
                               QJFenceManager_Type::kNotificationFenceSetupCompleted,
                               QJFenceManager_Type::kNotificationFenceFailure,
                               QJFenceManager_Type::kNotificationRegionStateRequest,
                               QJFenceManager_Type::kNotificationFenceNotAuthorized})
                    client->registerForNotification(n, QJNotifierData::copyOf(*key));
            // Checked anew because the lock was released: the client may have been invalidated, or
            // another request may have stored a fence client first. In that second case the one
            // made here is destroyed at the end of this block.
            std::lock_guard<std::mutex> lock(fMutex);
            if (fInvalidated)
                return;
            if (!fFenceClient)
                fFenceClient = std::move(client);
        }
        QJFenceManager_Type::Fence fence(*key, region.identifier, "", region.latitude, region.longitude,
                                         region.radius, -1, QJFenceManager_Type::kFenceKeyNotSet);
        // The first two bits are set for each region and the third depends on nearbyAllowed, so
        // the value is 3 or 11.
        fence.monitorFlags = 1u | 2u | (region.nearbyAllowed ? 8u : 0u);
        service.send(request, fence);
    }
    static void onFenceNotification(int, const QJFenceManager_Type::Notification& n,
                                    const QJFenceManager_Type::NotificationData& data, void* context) {
        static_cast<FilteredClient*>(context)->deliverRegion(n, data);
    }
    // Rebuilds the region from the fence and reports it under the matching framework event. The
    // owner thus gets back the identifier, centre and radius and does not see the fence itself.
    void deliverRegion(QJFenceManager_Type::Notification n,
                       const QJFenceManager_Type::NotificationData& data) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            // Lets through only fences that carry this client's key, and nothing after invalidate.
            if (fInvalidated || data.fence.bundleId != fRegionKey)
                return;
        }
        PVLocationFramework::CircularRegion region;
        region.identifier = data.fence.identifier;
        region.latitude = data.fence.latitude;
        region.longitude = data.fence.longitude;
        region.radius = data.fence.distance;
        using namespace PVLocationFramework;
        int event = 0;
        PVDictionary::Map extra;
        switch (n) {
        case QJFenceManager_Type::kNotificationFenceEntered:
            event = kEventRegionEntered;
            break;
        case QJFenceManager_Type::kNotificationFenceExited:
            event = kEventRegionExited;
            break;
        case QJFenceManager_Type::kNotificationFenceSetupCompleted:
            event = kEventRegionMonitoringStarted;
            break;
        case QJFenceManager_Type::kNotificationFenceFailure:
        case QJFenceManager_Type::kNotificationFenceNotAuthorized:
            event = kEventRegionMonitoringFailed;
            // Both failures share one event, and the error number under this key is what tells a
            // denial from another failure.
            extra[kErrorKey] = PVNumber::createLong(n == QJFenceManager_Type::kNotificationFenceNotAuthorized
                                                        ? kRegionErrorDenied
                                                        : kRegionErrorFailure);
            break;
        case QJFenceManager_Type::kNotificationRegionStateRequest: {
            event = kEventRegionState;
            // Stays unknown for a status that is neither inside nor outside, so the owner still
            // gets an answer to its request.
            int state = kRegionStateUnknown;
            if (data.status == QJFenceManager_Type::Inside)
                state = kRegionStateInside;
            else if (data.status == QJFenceManager_Type::Outside)
                state = kRegionStateOutside;
            extra[kRegionStateKey] = PVNumber::createSInt32(state);
            break;
        }
        default:
            // Returns before the callback, since no event number has been chosen for other kinds.
            return;
        }
        fCallback(shared_from_this(), event, regionInfo(region, std::move(extra)));
    }

    // Does not touch fToldStatus, which is its difference from statusOf. A missing source gives no
    // answer rather than a status of 0.
    std::optional<int> readStatus(const std::optional<std::string>& bundleIdentifier,
                                  const std::optional<std::string>& bundlePath) {
        QJFilteredLocationFramework::AuthorizationSource source;
        {
            std::lock_guard<std::mutex> lock(fShared->mutex);
            source = fShared->source;
        }
        return source ? source(bundleIdentifier, bundlePath) : std::nullopt;
    }
    // The owner's read: what it now knows.
    std::optional<int> statusOf(const std::optional<std::string>& bundleIdentifier,
                                const std::optional<std::string>& bundlePath) {
        const std::optional<int> status = readStatus(bundleIdentifier, bundlePath);
        if (status) {
            std::lock_guard<std::mutex> lock(fMutex);
            // Just the first read is recorded, so reading does not swallow a change. If 3 was
            // told, the status becomes 2 and the owner reads 2, the next check still compares 2
            // with 3 and sends the event.
            if (!fToldStatus)
                fToldStatus = status;
        }
        return status;
    }
    // The context is the this pointer handed to the factory in the constructor.
    static void onNotification(int, const Notification& n, const NotificationData& data, void* context) {
        static_cast<FilteredClient*>(context)->deliver(n, data);
    }
    void deliver(Notification n, const NotificationData& data) {
        // Keeps the client alive through the call, even if the owner lets go of its last reference
        // in the callback.
        PVLocationFramework::ClientRef self = shared_from_this();
        // Depends on the numeric order of the kinds: those up to and including the leech kind
        // carry a single fix in data.location.
        if (n <= kNotificationLocationLeech) {
            {
                std::lock_guard<std::mutex> lock(fMutex);
                // Stored before the callback, so an owner that calls retrieveLocation from it gets
                // this same fix.
                fLast = data.location;
            }
            uint8_t bytes[kQJDaemonLocationByteSize];
            QJDaemonLocationToBytes(data.location, bytes);
            fCallback(self, PVLocationFramework::kEventLocation,
                      PVDictionary::create(
                          {{PVLocationFramework::kLocationKey, PVData::create(bytes, sizeof bytes)}}));
        } else if (n == kNotificationWifiLocationBatched && data.batchedLocations) {
            // A batch does not update fLast. The count travels beside the bytes, and a reader such
            // as QJBundleLocationProvider takes the smaller of what the two allow.
            const QJBatchedLocations& batch = *data.batchedLocations;
            fCallback(self, PVLocationFramework::kEventLocation,
                      PVDictionary::create({{PVLocationFramework::kLocationsKey,
                                             PVData::create(batch.davezadaZata(), batch.locationBytes())},
                                            {PVLocationFramework::kLocationCountKey,
                                             PVNumber::createLong(long(batch.count()))}}));
        } else if (n == kNotificationLocationUnavailable) {
            fCallback(self, PVLocationFramework::kEventLocationUnavailable, PVDictionary::create({}));
        }
    }

    std::mutex fMutex;
    PVLocationFramework::EventCallback fCallback;
    std::unique_ptr<QJFilteredLocationFramework::NotifierClient> fNotifier;
    // The location kind now registered, or empty while updates are stopped. The unavailability
    // registration that goes with it is not recorded here.
    std::optional<Notification> fKind;
    // The last single fix delivered; neither a stop nor invalidate clears it.
    std::optional<QJDaemonLocation> fLast;
    std::shared_ptr<Shared> fShared;
    std::optional<std::string> fBundleIdentifier;
    std::optional<std::string> fBundlePath;
    // The status the owner is taken to know; empty until one has been told or read.
    std::optional<int> fToldStatus;
    std::unique_ptr<QJFenceManager_Type::Client> fFenceClient;
    std::string fRegionKey;
    bool fInvalidated = false;
};

} // namespace

// The functions capture the universe by shared pointer, so it lives as long as the factory or a
// copy of the region service does.
QJFilteredLocationFramework::QJFilteredLocationFramework(std::shared_ptr<QJIntersiloUniverse> universe)
    : fFactory([universe](NotifierClient::Callback callback, void* context) {
          return NotifierClient::create("QJFilteredLocationController", universe, callback, context);
      }),
      fShared(std::make_shared<Shared>()) {
    RegionService regions;
    // Also covers a universe without a vendor. The send function below uses the vendor without a
    // test, so this has to be asked first, as sendRegion does.
    regions.available = [universe] {
        return universe->vendor() && universe->vendor()->isServiceEnabled(QJFenceManager_Type::kServiceName);
    };
    regions.makeClient = [universe](QJFenceManager_Type::Client::Callback callback, void* context) {
        return QJFenceManager_Type::Client::create(callback, context, universe);
    };
    regions.send = [universe](RegionRequest request, const QJFenceManager_Type::Fence& fence) {
        auto proxy =
            universe->vendor()->proxyForService<QJFenceManagerProtocol>(QJFenceManager_Type::kServiceName);
        // Without a proxy the request ends here, and the caller is not told.
        if (!proxy)
            return;
        if (request == kRegionAdd)
            proxy->addFence(fence);
        else if (request == kRegionRemove)
            proxy->removeFence(fence);
        else
            proxy->requestRegionState(fence);
    };
    // Needs no lock, since no client shares the block during construction.
    fShared->regions = std::move(regions);
}

// Leaves the region service empty, so clients report region monitoring as unavailable until
// setRegionService supplies one.
QJFilteredLocationFramework::QJFilteredLocationFramework(ClientFactory factory)
    : fFactory(std::move(factory)), fShared(std::make_shared<Shared>()) {}

PVLocationFramework::ClientRef
QJFilteredLocationFramework::createClient(const std::optional<std::string>& bundleIdentifier,
                                          const std::optional<std::string>& bundlePath,
                                          PVLocationFramework::EventCallback callback) {
    auto client = std::make_shared<FilteredClient>(fFactory, std::move(callback), fShared, bundleIdentifier,
                                                   bundlePath);
    // A client without a bundle has no authorization of its own to follow and is not listed.
    if (bundleIdentifier || bundlePath) {
        std::lock_guard<std::mutex> lock(fShared->mutex);
        // Without this step the list would grow with each bundle client opened over the life of
        // the framework.
        std::erase_if(fShared->bundleClients, [](const auto& c) { return c.expired(); });
        fShared->bundleClients.push_back(client);
    }
    return client;
}

// Takes effect for clients already open as well, since they look the source up in the shared block
// at each read. It sends no event by itself.
void QJFilteredLocationFramework::setAuthorizationSource(AuthorizationSource source) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    fShared->source = std::move(source);
}

void QJFilteredLocationFramework::setLastLocationSource(LastLocationSource source) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    fShared->lastLocation = std::move(source);
}

void QJFilteredLocationFramework::setIndependenceAssertionSource(IndependenceAssertionSource source) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    fShared->independence = std::move(source);
}

// The source runs on a copy after the lock is released, so it may call into this framework without
// blocking on the mutex. Null when no source is set.
PVLocationFramework::AssertionRef
QJFilteredLocationFramework::takeLocationIndependenceAssertion(const std::string& reason) {
    IndependenceAssertionSource source;
    {
        std::lock_guard<std::mutex> lock(fShared->mutex);
        source = fShared->independence;
    }
    return source ? source(reason) : nullptr;
}

// Replaces all the functions at once, including those set by the constructor. A request already
// under way finishes with the copy it took.
void QJFilteredLocationFramework::setRegionService(RegionService service) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    fShared->regions = std::move(service);
}

void QJFilteredLocationFramework::setRegionKeySource(RegionKeySource source) {
    std::lock_guard<std::mutex> lock(fShared->mutex);
    fShared->regionKey = std::move(source);
}

void QJFilteredLocationFramework::authorizationMayHaveChanged() {
    tellBundleClients(false);
}

// Repeats the current status even to clients that were last told the same one.
void QJFilteredLocationFramework::authorizationBecameKnown() {
    tellBundleClients(true);
}

void QJFilteredLocationFramework::tellBundleClients(bool evenIfTold) {
    // A client opened while a tell runs is told as well: each check waits on the client manager, which
    // may still be publishing the very change being told, and the new client's owner may have read the
    // authorization cache before that change reached it. The told ones are held, so that no new client
    // is taken for one of them by its address.
    std::vector<std::shared_ptr<FilteredClient>> told;
    // Ends with a pass that finds nobody new. If A and B are open and C is opened while they are
    // told, the second pass tells C and the third finds none.
    for (;;) {
        std::vector<std::shared_ptr<FilteredClient>> live;
        {
            std::lock_guard<std::mutex> lock(fShared->mutex);
            // The cast is valid because createClient, which fills this list, adds nothing but
            // FilteredClient objects.
            for (const auto& weak : fShared->bundleClients)
                if (auto client = std::static_pointer_cast<FilteredClient>(weak.lock());
                    client && std::find(told.begin(), told.end(), client) == told.end())
                    live.push_back(std::move(client));
        }
        if (live.empty())
            return;
        // Runs without the shared mutex, because each check takes it to copy the source, and the
        // owner's callback may open another client.
        for (const auto& client : live) {
            told.push_back(client);
            client->checkAuthorization(evenIfTold);
        }
    }
}

// The counterpart of the values QJBundleLocationProvider sends. Only exact matches count: 100
// gives the fine kind, while 50 is refused instead of being rounded to a neighbour. On refusal
// kind is left untouched, but active has been set to false.
bool QJFilteredLocationFramework::kindForAccuracy(int desiredAccuracy, Notification& kind, bool& active) {
    active = false;
    switch (desiredAccuracy) {
    case -1:
        kind = kNotificationLocation;
        return true;
    case 100:
        kind = kNotificationLocationFine;
        return true;
    case 3000:
        kind = kNotificationLocationCoarse;
        return true;
    case 2147483646:
        kind = kNotificationLocationBystander;
        return true;
    case 2147483647:
        kind = kNotificationLocationLeech;
        return true;
    case 2147483644:
        // Both batch values lead to the same kind, so this flag is all that keeps an active
        // request apart from a passive one.
        active = true;
        kind = kNotificationWifiLocationBatched;
        return true;
    case 2147483645:
        kind = kNotificationWifiLocationBatched;
        return true;
    default:
        return false;
    }
}
