/*
 * Runs one network location provider per process behind a service object with its own silo, and
 * ties it to the daemon services it follows. Calls come in through the adapter's protocol methods,
 * which fetch the shared provider and forward to it, or give a neutral answer when there is none.
 * Events come from five service clients, whose static callbacks reach the provider through their
 * context pointer and call it inside a callback scope. beginService has to come first: it builds
 * the external part and the provider around each other's addresses and then starts the clients.
 * endService shuts the provider down but keeps the object, and the next beginService replaces it.
 */
#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationLog.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderExternal.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <new>

// The callbacks of the part's clients, context the part. A service that is not vended answers as if there
// were none: no path, data available.
struct QJNetworkLocationProviderExternal::Clients {
    using Scope = QJNetworkLocationProvider::CallbackScope;
    // The context is the pointer start() hands to every create call. A void pointer carries no
    // type, so the cast here and the argument there have to change together.
    static QJNetworkLocationProviderExternal* self(void* context) {
        return static_cast<QJNetworkLocationProviderExternal*>(context);
    }
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
        auto* external = self(context);
        // The check stands before the scope because the scope takes the provider by reference. A
        // part without a provider ignores the notification.
        if (!external->fProvider)
            return;
        Scope scope(*external->fProvider, "QJNetworkLocationProvider::onStatusNotification");
        // The reachability field of the data is read once the notification is known to be the one
        // that fills it. Both the earlier and the new value go to the provider.
        if (n == QJDaemonStatus_Type::kNotificationReachabilityChanged)
            external->fProvider->onReachabilityChanged(data.reachability.from, data.reachability.to);
    }
    static void onManager(int, const QJClientManager_Type::Notification& n,
                          const QJClientManager_Type::NotificationData& data, void* context) {
        auto* provider = self(context)->fProvider;
        if (!provider)
            return;
        Scope scope(*provider, "QJNetworkLocationProvider::onManagerNotification");
        // The switch carries its new state in data.second, and the provider drops its caches for
        // any state but 1. The reset uses no data and drops them whatever the state.
        if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus)
            provider->onLocationServicesStatus(data.second);
        else if (n == QJClientManager_Type::kNotificationClientsReset)
            provider->onLocationServicesReset();
    }
    static void onCompanion(int, const QJCompanionNotifier_Type::Notification& n,
                            const QJCompanionNotifier_Type::NotificationData& data, void* context) {
        auto* provider = self(context)->fProvider;
        if (!provider)
            return;
        Scope scope(*provider, "QJNetworkLocationProvider::onCompanionNotification");
        QJ_LEGACY_DEFAULT("onCompanionNotification, notification, %d", int(n));
        if (n == QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate)
            provider->onCompanionConnected(data.connected != 0);
    }
    static void onDataProtection(int, const QJDataProtectionManager_Type::Notification& n,
                                 const QJDataProtectionManager_Type::NotificationData& data, void* context) {
        auto* provider = self(context)->fProvider;
        if (!provider)
            return;
        Scope scope(*provider, "QJNetworkLocationProvider::onDataProtectionNotification");
        // The availability goes on as the raw number. The provider takes 1 as unlocked and any
        // other value as protected, and on 1 it has its tables handle the unlock.
        if (n == QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability)
            provider->handleDataProtectionStatusChanged(data.availability);
    }
    static void onTelephony(int, const QJTelephonyService_Type::Notification& n,
                            const QJTelephonyService_Type::NotificationData& data, void* context) {
        // Unlike the other callbacks this one does not compare the notification: name and info go
        // to the provider as they are, and the provider has to tell them apart.
        if (auto* provider = self(context)->fProvider) {
            Scope scope(*provider, "QJNetworkLocationProvider::onTelephonyNotification");
            provider->onTelephonyNotification(n.name(), data.fInfo);
        }
    }

    // Released in the reverse order of start().
    ~Clients() {
        // Destroying the fields in reverse order of declaration would give the same sequence
        // today; the explicit resets keep it if the fields are ever rearranged. A part that was
        // never started holds null pointers here, and resetting those does nothing.
        telephony.reset();
        dataProtection.reset();
        companion.reset();
        manager.reset();
        status.reset();
    }

    // Null until start() creates them. Each client holds the external part as a raw context
    // pointer, so they belong to the part and end with it.
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJClientManager_Type::Client> manager;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJTelephonyService_Type::Client> telephony;
};

// The provider pointer is stored and nothing more. In beginService it points at raw storage at
// this moment, so nothing may be called or read through it here.
QJNetworkLocationProviderExternal::QJNetworkLocationProviderExternal(QJNetworkLocationProvider* provider,
                                                                     std::shared_ptr<QJIntersiloUniverse> universe)
    : fClients(std::make_unique<Clients>()), fProvider(provider), fUniverse(std::move(universe)) {}

// Defaulted in this file and not in the class, because deleting the clients needs the complete
// Clients type, which is defined above.
QJNetworkLocationProviderExternal::~QJNetworkLocationProviderExternal() = default;

// The daemon status service's reachability (notification 6), the client manager's reset and
// location-services switch (0 and 4), the companion notifier's paired-phone link (5), the
// data-protection manager's availability (0) and the telephony service's data status
// ("kDataStatusNotification").
void QJNetworkLocationProviderExternal::start() {
    // Callbacks may arrive as soon as a client is registered, so the provider has to be fully
    // constructed before this runs. Within each group the client is created first and then
    // registered for what it follows.
    Clients& c = *fClients;
    c.status = QJDaemonStatus_Type::Client::create(&Clients::onStatus, this, fUniverse);
    c.status->registerForNotification(QJDaemonStatus_Type::kNotificationReachabilityChanged);
    c.manager = QJClientManager_Type::Client::create(&Clients::onManager, this, fUniverse);
    c.manager->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    c.manager->registerForNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    c.companion = QJCompanionNotifier_Type::Client::create(&Clients::onCompanion, this, fUniverse);
    c.companion->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
    c.dataProtection = QJDataProtectionManager_Type::Client::create(&Clients::onDataProtection, this, fUniverse);
    c.dataProtection->registerForNotification(QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    c.telephony = QJTelephonyService_Type::Client::create(&Clients::onTelephony, this, fUniverse);
    c.telephony->registerForNotification("kDataStatusNotification");
    // Where a paired phone's cellular GNSS is supported, the data status is also requested
    // outright, after the registration above so that the client is in place for the answer. If the
    // telephony service is not vended, the request is skipped.
    if (QJPlatformInfo::supportsPairedCellularGnss())
        if (auto telephony = fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
            telephony->queryForYvqjNotification("kDataStatusNotification");
}

int QJNetworkLocationProviderExternal::getReachability() {
    // The proxy is asked for on every call and not kept. A missing service gives 0, which the
    // caller cannot tell from a 0 reported by the service itself.
    auto status = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    return status ? status->syncgetReachability() : 0;
}

bool QJNetworkLocationProviderExternal::isDataAvailable() {
    auto manager = fUniverse->vendor()->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
    // The managed cell tables ask the opposite question through a closure that negates this
    // result. Without a data-protection manager this returns true, the closure returns false, and
    // the tables work as on an unlocked device.
    return !manager || manager->syncgetDataAvailability() == QJDataProtectionManager_Type::kDataAvailabilityAvailable;
}

int QJNetworkLocationProviderExternal::getLocationServicesEnabled() {
    // The raw state is passed on, not a bool. The local stores compare it with 1, so any other
    // state keeps positions seen on the device from being stored.
    return QJCommonGetLocationServicesEnabled();
}

std::unique_ptr<QJNetworkLocationProviderExternal>
QJNetworkLocationProviderMakeExternal(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                      QJNetworkLocationProvider* provider) {
    return std::make_unique<QJNetworkLocationProviderExternal>(provider, universe);
}

namespace {

// Never destroyed at exit: the provider's timers and clients belong to its silo, and the exit runs on the
// main thread (endService has shut it down by then).
std::unique_ptr<QJNetworkLocationProvider>& sharedProvider() {
    // The static is a plain pointer to a heap-allocated holder, so no destructor is registered for
    // exit. The holder is returned by reference because beginService both empties and fills it; it
    // has no lock of its own and relies on being used on the silo.
    static auto* provider = new std::unique_ptr<QJNetworkLocationProvider>();
    return *provider;
}

} // namespace

QJNetworkLocationProviderAdapter::QJNetworkLocationProviderAdapter()
    : QJNotifierServiceAdapter(&QJNetworkLocationProviderProtocol::protocolDescriptor(),
                               &QJNetworkLocationProviderClientProtocol::protocolDescriptor()) {}

QJNetworkLocationProviderAdapter::~QJNetworkLocationProviderAdapter() = default;

QJSiloRef QJNetworkLocationProviderAdapter::getSilo() {
    // Created on the first call and kept for the process, so every adapter object gets the same
    // silo, as they all share the same provider.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJNetworkLocationProviderSilo");
    return sSilo;
}

void QJNetworkLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJNetworkLocationProviderAdapter::beginService() {
    // One provider for the process: a later beginService reuses it. A retirement (a test's vendor) shut it
    // down for good, and a shut-down provider publishes nothing: a start after one makes a new provider.
    if (sharedProvider() && !sharedProvider()->isShutdown()) {
        // This adapter may be a different object from the one that created the provider, so it
        // needs the notifier set as well. The external part is not started again, since its
        // clients are still registered from the first start.
        setAdaptedNotifier(sharedProvider().get());
        return;
    }
    // Destroys the shut-down provider before a new one is made. If the construction below fails,
    // the holder stays empty and the protocol methods answer as they do before the first
    // beginService.
    sharedProvider().reset();
    // The services it follows are those of the vendor that started it (the daemon's shared one), so that
    // they end with that vendor's retirement.
    auto universe = this->universe();
    // The part is built for the provider's address before the provider is constructed in place there, so
    // that each knows the other from the start; a failing construction frees the storage.
    void* storage = ::operator new(sizeof(QJNetworkLocationProvider));
    // No object lives at this address yet. Until the placement new below it may be stored but not
    // used.
    auto* address = static_cast<QJNetworkLocationProvider*>(storage);
    QJNetworkLocationProviderExternal* external = nullptr;
    try {
        auto part = QJNetworkLocationProviderMakeExternal(universe, address);
        // Taken before the part is moved into the provider, because the unique_ptr is empty after
        // the move while the object itself stays where it is. The raw pointer is needed for
        // start().
        external = part.get();
        auto wifis = QJWifiAccessPointLocationService::instance(universe);
        // On success the holder owns the object, and its default deleter later runs the destructor
        // and releases the memory, which is why the storage came from ::operator new. If the
        // constructor throws, placement new releases nothing, so the handler below has to.
        sharedProvider().reset(new (storage) QJNetworkLocationProvider(universe, std::move(part), wifis));
    } catch (...) {
        ::operator delete(storage);
        // Passed on so that the caller learns the service did not begin; neither start() nor
        // setAdaptedNotifier has run by then.
        throw;
    }
    // Comes after the construction because the callbacks call straight into the provider.
    external->start();
    // Its notifications reach the clients registered through this service.
    setAdaptedNotifier(sharedProvider().get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJNetworkLocationProviderAdapter::endService() {
    // The object is shut down but not destroyed, so provider() still returns it and calls are
    // still forwarded to it until the next beginService replaces it.
    if (sharedProvider())
        sharedProvider()->shutdown();
}

QJNetworkLocationProvider* QJNetworkLocationProviderAdapter::provider() {
    return sharedProvider().get();
}

void QJNetworkLocationProviderAdapter::setPrivateMode(bool privateMode) {
    // Without a provider the setting is dropped, not remembered for a later one, and
    // syncgetPrivateMode then answers false.
    if (auto* p = provider())
        p->setPrivateMode(privateMode);
}

bool QJNetworkLocationProviderAdapter::syncgetPrivateMode() {
    auto* p = provider();
    return p && p->privateMode();
}

// The other silos' calls, on the provider's silo. Before the first beginService there is no provider: a
// query then sends nothing and a lookup finds nothing.

int32_t QJNetworkLocationProviderAdapter::syncgetQueryLocations(QJNetworkLocationQuery q) {
    auto* p = provider();
    // The lists and flags are passed by position, in the order GSM, SCDMA, CDMA, LTE, so the order
    // here has to match the provider's parameters. The result -1 means that there was no provider
    // to ask.
    return p ? p->queryLocations(q.gsm, q.scdma, q.cdma, q.lte, q.wifis, q.useCache, q.isPiggybackNearbyWifis,
                                 q.isPiggybackNearbyCells)
             : -1;
}

int32_t QJNetworkLocationProviderAdapter::syncgetQueryLocationsForCellsWifisUseCache(QJCellVector cells,
                                                                                     QJMacAddressVector wifis,
                                                                                     bool useCache) {
    QJNetworkLocationQuery q;
    // Cells keep their order within a family. For LTE a, GSM b, LTE c the query holds lte {a, c}
    // and gsm {b}. The piggyback flags stay at the query's defaults.
    for (const QJCell& cell : cells) {
        if (cell.isGsm())
            q.gsm.push_back(cell.gsmCell());
        else if (cell.isCdma())
            q.cdma.push_back(cell.cdmaCell());
        else if (cell.isLte())
            q.lte.push_back(cell.lteCell());
        else if (cell.isScdma())
            q.scdma.push_back(cell.scdmaCell());
    }
    q.wifis = std::move(wifis);
    q.useCache = useCache;
    // Goes through the general query so that the case without a provider is handled in one place,
    // with -1.
    return syncgetQueryLocations(std::move(q));
}

int32_t QJNetworkLocationProviderAdapter::syncgetQueryNearbysForFenceKeys(QJDaemonLocation location,
                                                                          QJFenceKeyVector fenceKeys) {
    auto* p = provider();
    return p ? p->queryNearbys(location, fenceKeys) : -1;
}

bool QJNetworkLocationProviderAdapter::syncgetIsBroadConnection() {
    auto* p = provider();
    return p && p->isBroadConnection();
}

QJNetworkLocationQueries QJNetworkLocationProviderAdapter::syncgetMetric() {
    QJNetworkLocationQueries out;
    if (auto* p = provider())
        p->getMetric(out);
    return out;
}

void QJNetworkLocationProviderAdapter::addResponseListener(QJNetworkLocationListenerRef listener) {
    // An empty listener reference is not added, so the provider is not handed a null listener
    // here.
    if (auto* p = provider(); p && listener.listener)
        p->addResponseListener(listener.listener);
}

void QJNetworkLocationProviderAdapter::removeResponseListener(QJNetworkLocationListenerRef listener) {
    if (auto* p = provider())
        p->removeResponseListener(listener.listener);
}

void QJNetworkLocationProviderAdapter::resetRetryCounters(std::string reason) {
    if (auto* p = provider())
        p->resetRetryCounters(reason);
}

QJNetworkLocationMatch QJNetworkLocationProviderAdapter::syncgetBestMatchLocationForCell(QJCell cell) {
    QJNetworkLocationMatch match;
    // The call fills the location and returns the level. The location means something only when
    // the level is not kBestMatchNone.
    if (auto* p = provider())
        match.level = p->getBestMatchLocation(cell, match.location);
    return match;
}

namespace {
// Shares the case without a provider among the five lookups below. A lookup can return false and
// still have written the location, when the server's row has a negative accuracy, so callers have
// to test found first.
template <class Lookup> QJNetworkLocationLookup lookUp(Lookup&& lookup) {
    QJNetworkLocationLookup result;
    if (auto* p = QJNetworkLocationProviderAdapter::provider())
        result.found = lookup(*p, result.location);
    return result;
}
} // namespace

QJNetworkLocationLookup
QJNetworkLocationProviderAdapter::syncgetLocationGSMForCell(QJTelephonyService_Type::Cell c) {
    return lookUp([&](QJNetworkLocationProvider& p, QJDaemonLocation& l) { return p.getLocation_GSM(c, l); });
}
QJNetworkLocationLookup
QJNetworkLocationProviderAdapter::syncgetLocationSCDMAForCell(QJTelephonyService_Type::ScdmaCell c) {
    return lookUp(
        [&](QJNetworkLocationProvider& p, QJDaemonLocation& l) { return p.getLocation_SCDMA(c, l); });
}
QJNetworkLocationLookup
QJNetworkLocationProviderAdapter::syncgetLocationCDMAForCell(QJTelephonyService_Type::CdmaCell c) {
    return lookUp(
        [&](QJNetworkLocationProvider& p, QJDaemonLocation& l) { return p.getLocation_CDMA(c, l); });
}
QJNetworkLocationLookup
QJNetworkLocationProviderAdapter::syncgetLocationLTEForCell(QJTelephonyService_Type::LteCell c) {
    return lookUp([&](QJNetworkLocationProvider& p, QJDaemonLocation& l) { return p.getLocation_LTE(c, l); });
}
// The provider picks the family itself here. An invalid cell returns before anything is written,
// which leaves the default location of the fresh result.
QJNetworkLocationLookup QJNetworkLocationProviderAdapter::syncgetLocationCELLForCell(QJCell c) {
    return lookUp(
        [&](QJNetworkLocationProvider& p, QJDaemonLocation& l) { return p.getLocation_CELL(c, l); });
}

// The protocol names the location first and the cell second, while the provider takes the cell
// first. The provider's success value is dropped in all four setters, so a failed store is not
// reported to the caller.
void QJNetworkLocationProviderAdapter::setLocationGSMForCell(QJDaemonLocation location,
                                                             QJTelephonyService_Type::Cell cell) {
    if (auto* p = provider())
        p->setLocation_GSM(cell, location);
}
void QJNetworkLocationProviderAdapter::setLocationSCDMAForCell(QJDaemonLocation location,
                                                               QJTelephonyService_Type::ScdmaCell cell) {
    if (auto* p = provider())
        p->setLocation_SCDMA(cell, location);
}
void QJNetworkLocationProviderAdapter::setLocationCDMAForCell(QJDaemonLocation location,
                                                              QJTelephonyService_Type::CdmaCell cell) {
    if (auto* p = provider())
        p->setLocation_CDMA(cell, location);
}
void QJNetworkLocationProviderAdapter::setLocationLTEForCell(QJDaemonLocation location,
                                                             QJTelephonyService_Type::LteCell cell) {
    if (auto* p = provider())
        p->setLocation_LTE(cell, location);
}

void QJNetworkLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJNetworkLocationProviderAdapter>("QJNetworkLocationProviderAdapter");
}
