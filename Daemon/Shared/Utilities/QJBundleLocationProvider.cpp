/*
 * Turns notification registrations into start and stop requests on framework clients, and
 * framework events back into notifications. The internal hooks open the clients a kind needs, and
 * one method then recomputes what each open client should ask for from the whole registration
 * table. In the other direction a client's callback reaches the shared context through a weak
 * pointer, moves to the silo and calls handleEvent, which publishes by event type under the
 * provider mutex. The context has to be invalidated before the clients are released, so that
 * blocks still queued find no provider.
 */
#include "Daemon/Shared/Utilities/QJBundleLocationProvider.h"

#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>

// Shared between the provider and the blocks queued on its silo, so that a block can outlive the
// provider and still find out that it is gone.
struct QJBundleLocationProviderContext {
    std::mutex mutex;
    QJBundleLocationProvider* provider = nullptr; // cleared when the provider goes away
    // Set in the provider's constructor and not changed afterwards, so the framework callback
    // reads it without the mutex. Null when there was no universe, and events are then dropped.
    QJSiloRef silo;

    // The lock is released on return, so the answer stays true only for a caller on the silo where
    // the provider is destroyed.
    bool isValid() {
        std::lock_guard<std::mutex> lock(mutex);
        return provider != nullptr;
    }
    void invalidate() {
        std::lock_guard<std::mutex> lock(mutex);
        provider = nullptr;
    }
};

namespace {

using namespace QJLocationProvider_Type;

// The local static is created on first use, and the language makes that initialisation
// thread-safe, so concurrent first calls share one log.
PVLogRef bundleLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

PVLogRef wifiLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "WifiPosition");
    return log;
}

// These four are markers near the top of the int range, not distances. For the main client this
// one means that no registration wants a fix and leads to a stop, while the bystander client is
// started with it.
constexpr int kAccuracyNone = 2147483646;
constexpr int kAccuracyLeech = 2147483647;
constexpr int kAccuracyBatchActive = 2147483644;
constexpr int kAccuracyBatchPassive = 2147483645;

// The pointer leads into the string held by the optional, so it must not be kept beyond the life
// of the argument.
const char* text(const std::optional<std::string>& s) {
    return s ? s->c_str() : "(null)";
}

} // namespace

// A constructor cannot return a failure, so the object is built in full and then asked whether it
// is usable. A rejected one is destroyed on return, with clients that were never opened.
std::shared_ptr<QJBundleLocationProvider>
QJBundleLocationProvider::create(const std::string& name, std::shared_ptr<QJIntersiloUniverse> universe,
                                 const std::optional<std::string>& bundleIdentifier,
                                 const std::optional<std::string>& bundlePath) {
    auto provider = std::make_shared<QJBundleLocationProvider>(name, universe, bundleIdentifier, bundlePath);
    if (!provider->isUsable()) {
        PVLOG_FAULT(
            bundleLog(),
            "{\"msg%{public}.0s\":\"Failed to create a QJBundleLocation provider\", \"name\":%{public}s, "
            "\"silo\":%{public}s, \"bundleIdentifier\":%{public}s, \"bundlePath\":%{public}s}",
            "", name.c_str(), universe ? universe->silo()->description().c_str() : "", text(bundleIdentifier),
            text(bundlePath));
        return nullptr;
    }
    return provider;
}

// Checks the path and the identifier independently, and one good name is enough. With a missing
// path and an installed identifier the provider is usable, fBundlePath stays empty, and later
// requests carry the identifier alone.
QJBundleLocationProvider::QJBundleLocationProvider(const std::string& name,
                                                   std::shared_ptr<QJIntersiloUniverse> universe,
                                                   const std::optional<std::string>& bundleIdentifier,
                                                   const std::optional<std::string>& bundlePath)
    : QJLocationProvider(name, universe) {
    fContext = std::make_shared<QJBundleLocationProviderContext>();
    // A raw pointer, because an owning one would form a cycle with fContext and the provider would
    // never be destroyed.
    fContext->provider = this;
    fContext->silo = universe ? universe->silo() : nullptr;
    if (!bundlePath && !bundleIdentifier) {
        PVLOG_FAULT(
            bundleLog(),
            "#BLP attempting to create bundle location provider with NULL bundle path and NULL bundle "
            "identifier");
        // fUsable is still false here, which makes create return null.
        return;
    }
    if (bundlePath) {
        // The error_code overload keeps a failed lookup from leaving the constructor as an
        // exception.
        std::error_code error;
        if (std::filesystem::exists(*bundlePath, error)) {
            fBundlePath = bundlePath;
            fUsable = true;
        } else {
            PVLOG_FAULT(bundleLog(), "#BLP bundle path does not exist, %{public}s", bundlePath->c_str());
        }
    }
    if (bundleIdentifier) {
        if (QJAppMonitor::isApplicationInstalled(*bundleIdentifier)) {
            fBundleIdentifier = bundleIdentifier;
            fUsable = true;
        } else {
            PVLOG_FAULT(bundleLog(), "#BLP no application installed backed by bundle identifier, %{public}s",
                        bundleIdentifier->c_str());
        }
    }
    // Comes last because createClient reads both names and fContext. The bystander and batch
    // clients wait for a registration that needs them.
    if (fUsable)
        fMainClient = createClient();
}

QJBundleLocationProvider::~QJBundleLocationProvider() {
    fContext->invalidate();
    releaseClients({&fMainClient, &fBystanderClient, &fBatchClient});
}

// Takes the addresses of the members so that it can empty them in place. Null references are
// skipped, which covers clients that were never opened.
void QJBundleLocationProvider::releaseClients(
    std::initializer_list<PVLocationFramework::ClientRef*> clients) {
    // The framework delivers on the main run loop: a client invalidated there has no delivery under way
    // (one that already found it valid would reach a destroyed client), and every later one is dropped.
    // Waited for, so that nothing of this provider outlives it; when the main loop is the caller (or waits
    // for it), it cannot be waited for and is done at once.
    auto release = [&clients] {
        for (PVLocationFramework::ClientRef* client : clients) {
            if (*client)
                (*client)->invalidate();
            client->reset();
        }
    };
    if (PVDispatchQueue::main()->isCurrent())
        release();
    else
        QJSilo::main()->sync(release);
}

// A missing name reads "(null)", so a provider with just the path /x gives "bundleIdentifier,
// (null), bundlePath, /x".
std::string QJBundleLocationProvider::describe() const {
    return std::string("bundleIdentifier, ") + text(fBundleIdentifier) + ", bundlePath, " + text(fBundlePath);
}

// Null is a possible result and is stored as it is, so the other methods test a client before
// using it.
PVLocationFramework::ClientRef QJBundleLocationProvider::createClient() {
    if (!fBundleIdentifier && !fBundlePath) {
        PVLOG_FAULT(bundleLog(), "BLP: Need a bundle path or a bundle identifier.");
        return nullptr;
    }
    auto framework = PVLocationFramework::shared();
    // Held weakly, so that a callback kept by the framework does not prolong the life of the
    // context.
    std::weak_ptr<QJBundleLocationProviderContext> weak = fContext;
    PVLocationFramework::ClientRef client =
        framework ? framework->createClient(fBundleIdentifier, fBundlePath,
                                            [weak](const PVLocationFramework::ClientRef& c, int type,
                                                   const PVDictionaryRef& info) {
                                                auto context = weak.lock();
                                                if (!context || !context->silo)
                                                    return;
                                                // The strong capture keeps the context readable if
                                                // the provider is destroyed while the block waits.
                                                // Capturing the client keeps it alive too, so
                                                // handleEvent can compare it by identity.
                                                context->silo->async([context, c, type, info] {
                                                    // Still valid: the provider is alive, and it is destroyed
                                                    // on this silo.
                                                    if (context->isValid())
                                                        context->provider->handleEvent(c, type, info);
                                                });
                                            })
                  : nullptr;
    if (!client) {
        PVLOG_FAULT(bundleLog(), "BLP: Couldn't create client for bundle path %{public}s (%{public}s)",
                    text(fBundlePath), describe().c_str());
        return nullptr;
    }
    // Done at creation, so that it applies to all three clients before any of them starts.
    client->setAllowsMapCorrection(false);
    return client;
}

// Stands for a caller without preferences. The filter of -1 wins the minimum taken later: next to
// a registration with 50, the framework is asked for -1.
bool QJBundleLocationProvider::registerForNotification(int client, Notification n) {
    RegInfo info;
    info.desiredAccuracy = -1;
    info.distanceFilter = -1;
    info.checkInterval = -1;
    return registerForNotification(client, n, info);
}

// Holds the mutex over both steps, so that the request is computed from the table that contains
// the new entry.
bool QJBundleLocationProvider::registerForNotification(int client, Notification n, const RegInfo& info) {
    MutexLock lock(mutex());
    const bool ok = QJLocationProvider_Type::Notifier::registerForNotification(client, n, info);
    // Other kinds do not change what is asked of the framework. The update is needed even when the
    // kind already had registrations, since the new one may bring a smaller filter.
    if (ok && (n < 6 || n == kNotificationWifiLocationBatched))
        registerForAppropriateLocationAccuracy();
    return ok;
}

bool QJBundleLocationProvider::unregisterForNotification(int client, Notification n) {
    return QJLocationProvider_Type::Notifier::unregisterForNotification(client, n);
}

// A client opened here is kept until the destructor, and unregistering merely stops its updates.
// If opening fails the member stays null, and a later call of this hook tries again.
bool QJBundleLocationProvider::registerForNotificationInternal(Notification n) {
    // The hooks read and change the registrations: only the notifier calls them, holding the mutex.
    PV_ASSERT(mutex().__assertOwned() && "(fMutex).__assertOwned()");
    // These kinds open the batch client along with the bystander client. Until a batch
    // registration exists, the accuracy update just sends that client a stop.
    if (n == kNotificationLocationSpectator || n == kNotificationLocationBystander ||
        n == kNotificationLocationLeech) {
        if (!fBystanderClient)
            fBystanderClient = createClient();
        if (!fBatchClient)
            fBatchClient = createClient();
    } else if (n == kNotificationWifiLocationBatched && !fBatchClient) {
        fBatchClient = createClient();
    }
    return QJLocationProvider::registerForNotificationInternal(n);
}

bool QJBundleLocationProvider::unregisterForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned() && "(fMutex).__assertOwned()");
    // Reads the table as it stands now, so a kind whose last entry were still listed would be
    // started again instead of stopped.
    registerForAppropriateLocationAccuracy();
    return QJLocationProvider::unregisterForNotificationInternal(n);
}

// Works out each client's request from scratch rather than from the change that led here. Calling
// it once too often just repeats the same starts and stops.
void QJBundleLocationProvider::registerForAppropriateLocationAccuracy() {
    PV_ASSERT(mutex().__assertOwned() && "(fMutex).__assertOwned()");
    const std::string what = describe();
    // The most demanding registration decides: filters of 100, 25 and 500 give 25. With no
    // registration at all the result is the largest double, so the callers below first make sure
    // that one exists.
    auto smallestFilter = [this](std::initializer_list<Notification> kinds) {
        double smallest = std::numeric_limits<double>::max();
        for (Notification k : kinds)
            if (auto* registrations = registrationsFor(k))
                for (const auto& [client, info] : *registrations)
                    smallest = std::min(smallest, info.distanceFilter);
        return smallest;
    };
    // A kind may have no table at all or an empty one, and both count as not registered.
    auto has = [this](Notification k) {
        auto* registrations = registrationsFor(k);
        return registrations && !registrations->empty();
    };
    if (fMainClient) {
        // The first kind present in this order sets the accuracy, but the filter is the minimum
        // over all three kinds. A fine registration with filter 50 and a coarse one with filter 10
        // give accuracy 100 and filter 10.
        int accuracy = kAccuracyNone;
        if (has(kNotificationLocation))
            accuracy = -1;
        else if (has(kNotificationLocationFine))
            accuracy = 100;
        else if (has(kNotificationLocationCoarse))
            accuracy = 3000;
        PVLOG_DEFAULT(bundleLog(), "BLP: Registering with desired accuracy %d (%s)", accuracy, what.c_str());
        if (accuracy != kAccuracyNone) {
            const double filter = smallestFilter(
                {kNotificationLocation, kNotificationLocationCoarse, kNotificationLocationFine});
            PVLOG_DEFAULT(bundleLog(), "BLP: Location distance filter is now %.2f (%s)", filter,
                          what.c_str());
            fMainClient->startLocationUpdates(accuracy, filter);
        } else {
            PVLOG_DEFAULT(bundleLog(), "BLP: Stopping location updates (%s)", what.c_str());
            fMainClient->stopLocationUpdates();
        }
    }
    if (fBystanderClient) {
        // Bystanders take precedence over spectators, and both lead to the same value, so a
        // spectator is served like a bystander after the warning. The leech value is used when
        // neither of them is registered.
        int accuracy = 0;
        bool start = true;
        if (has(kNotificationLocationBystander)) {
            accuracy = kAccuracyNone;
        } else if (has(kNotificationLocationSpectator)) {
            PVLOG_DEFAULT(bundleLog(),
                          "#Warning BLP: QJBundleLocationProvider does not support spectators (%s)",
                          what.c_str());
            accuracy = kAccuracyNone;
        } else if (has(kNotificationLocationLeech)) {
            accuracy = kAccuracyLeech;
        } else {
            PVLOG_DEFAULT(bundleLog(), "BLP: Stopping bystander location updates (%s)", what.c_str());
            fBystanderClient->stopLocationUpdates();
            start = false;
        }
        if (start) {
            const double filter = smallestFilter(
                {kNotificationLocationSpectator, kNotificationLocationBystander, kNotificationLocationLeech});
            PVLOG_DEFAULT(bundleLog(), "BLP: Bystander distance filter is now %.2f (%s)", filter,
                          what.c_str());
            fBystanderClient->startLocationUpdates(accuracy, filter);
        }
    }
    if (fBatchClient) {
        const std::string bundle = text(fBundleIdentifier);
        if (auto* registrations = registrationsFor(kNotificationWifiLocationBatched);
            registrations && !registrations->empty()) {
            // One registration with activeBatch set makes the whole request active, since the
            // clients of this kind share a single framework request.
            bool active = false;
            for (const auto& [client, info] : *registrations)
                active = active || info.activeBatch;
            PVLOG_DEFAULT(wifiLog(),
                          "@WsbReg, bundleId, %{public}s, active, %{public}d, clients, %{public}ld",
                          bundle.c_str(), int(active), long(registrations->size()));
            PVLOG_DEFAULT(bundleLog(), "BLP: starting wifi location batch, bundleId, %s", bundle.c_str());
            fBatchClient->startLocationUpdates(active ? kAccuracyBatchActive : kAccuracyBatchPassive,
                                               smallestFilter({kNotificationWifiLocationBatched}));
        } else {
            fBatchClient->stopLocationUpdates();
            PVLOG_DEFAULT(bundleLog(), "BLP: stopping wifi location batch, bundleId, %s", bundle.c_str());
        }
    }
}

// Holds the mutex for the whole event, so that the comparison with fBatchClient and the cached
// data belong to one state.
void QJBundleLocationProvider::handleEvent(const PVLocationFramework::ClientRef& client, int eventType,
                                           const PVDictionaryRef& info) {
    MutexLock lock(mutex());
    const std::string what = describe();
    switch (eventType) {
    case PVLocationFramework::kEventLocation: {
        // Single fixes and batches share an event type, and the sender tells them apart. The null
        // test keeps an event without a client from matching a batch client that was never opened.
        if (client && client == fBatchClient) {
            auto records = info ? info->valueForKeyAs<PVData>(PVLocationFramework::kLocationsKey) : nullptr;
            auto count =
                info ? info->valueForKeyAs<PVNumber>(PVLocationFramework::kLocationCountKey) : nullptr;
            long n = 0;
            std::vector<QJDaemonLocation> locations;
            // Only as many records as the data really holds.
            if (records && count && count->getLong(n) && n > 0) {
                // The division drops a trailing partial record. With a count of 5 and bytes for
                // three and a half records, available is 3 and the loop runs three times.
                const std::size_t available = records->length() / kQJDaemonLocationByteSize;
                for (std::size_t i = 0; i < std::min<std::size_t>(std::size_t(n), available); ++i) {
                    QJDaemonLocation location;
                    // A record that cannot be decoded is left out, so the batch may hold fewer
                    // fixes than the event announced.
                    if (QJDaemonLocationFromBytes(records->bytes() + i * kQJDaemonLocationByteSize,
                                                  kQJDaemonLocationByteSize, location))
                        locations.push_back(location);
                }
            }
            // Published even when nothing was decoded: an event without data or without a count
            // reaches the clients as an empty batch.
            NotificationData data;
            data.batchedLocations = std::make_shared<const QJBatchedLocations>(locations);
            notifyClientsWithData(kNotificationWifiLocationBatched, data, false);
            return;
        }
        std::vector<uint8_t> record;
        NotificationData data;
        // Decodes straight into the notification, which is published only when both steps succeed.
        if (!PVLocationFramework::getLocation(info, record) ||
            !QJDaemonLocationFromBytes(record.data(), record.size(), data.location)) {
            PVLOG_DEFAULT(bundleLog(), "#Warning Could not get location from location event (%s)",
                          what.c_str());
            return;
        }
        notifyClientsWithData(kNotificationLocation, data, false);
        return;
    }
    case PVLocationFramework::kEventLocationUnavailable:
        notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, false);
        return;
    case PVLocationFramework::kEventError: {
        long error = -1;
        // Codes other than 0 and 1 are ignored, as is an event whose code cannot be read.
        if (PVLocationFramework::getError(info, error) && (error == 0 || error == 1))
            notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
        return;
    }
    case PVLocationFramework::kEventAuthorizationChange: {
        int status = 0;
        if (!PVLocationFramework::getAuthorizationStatus(info, status)) {
            PVLOG_DEFAULT(bundleLog(), "#Warning BLP: Could not get authorization status (%s)", what.c_str());
        } else if (status == 3) {
            // The remembered unavailability no longer holds once access is granted. If no location
            // is at hand either, the start requests are sent again.
            clearLastNotificationData(kNotificationLocationUnavailable);
            QJDaemonLocation current;
            if (!getLocation(current))
                registerForAppropriateLocationAccuracy();
        } else {
            // Cleared before the clients are told, so that a fix from the time before the change
            // is not handed out afterwards.
            clearCachedLocations();
            notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
        }
        // Sent after all three outcomes, even when the status could not be read. It carries no
        // status, so a listener has to ask for it.
        notifyClientsWithData(kNotificationServiceAuthorization, NotificationData{}, false);
        return;
    }
    default:
        return;
    }
}

// A failed lookup also gives 0, so the return value alone does not tell it from a status of 0; the
// fault in the log does.
int QJBundleLocationProvider::authorizationStatus() {
    MutexLock lock(mutex());
    int status = 0;
    if (!fMainClient || !fMainClient->retrieveAuthorizationStatus(fBundleIdentifier, fBundlePath, status)) {
        PVLOG_FAULT(bundleLog(), "BLP: Couldn't retrieve authorization status for %{public}s",
                    describe().c_str());
        return 0;
    }
    return status;
}

// Asks the main client directly instead of the provider's cached locations. The content of out is
// meaningful only when the result is true.
bool QJBundleLocationProvider::retrieveLocation(QJDaemonLocation* out) {
    if (!out)
        return false;
    MutexLock lock(mutex());
    std::vector<uint8_t> record;
    if (!fMainClient || !fMainClient->retrieveLocation(record) ||
        !QJDaemonLocationFromBytes(record.data(), record.size(), *out)) {
        PVLOG_DEFAULT(bundleLog(), "#Warning BLP: Couldn't retrieve location for %s", describe().c_str());
        return false;
    }
    return true;
}

// Has no effect when the main client could not be opened.
void QJBundleLocationProvider::markAsHavingReceivedLocation() {
    MutexLock lock(mutex());
    if (fMainClient)
        fMainClient->markAsHavingReceivedLocation();
}
