/*
 * Turns provider callbacks and accessory connection calls into calls on one receiver, kept as a
 * raw pointer from setupClients. A notification goes from a static callback through the context
 * pointer to deliver and on to the receiver; an accessory goes from the adapter through
 * setActiveAccessory to the same receiver. Registrations act on the clients setupClients makes, so
 * one made before that call is dropped, not remembered.
 */
#include "Daemon/Shared/Harvester/Bindings/QJMonitorGpsExternal.h"

#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

std::shared_ptr<QJHarvestAccessoryLocationProviderAdapter>
QJHarvestAccessoryLocationProviderAdapter::initWithMonitorGpsExternal(QJMonitorGpsExternal* external) {
    // A null owner gives no adapter, so the forwarding methods test only fValid and never the
    // pointer itself.
    if (!external)
        return nullptr;
    // The constructor is private, which std::make_shared cannot reach; hence the plain new inside
    // a member.
    return std::shared_ptr<QJHarvestAccessoryLocationProviderAdapter>(
        new QJHarvestAccessoryLocationProviderAdapter(external));
}

void QJHarvestAccessoryLocationProviderAdapter::accessoryDidConnect(std::shared_ptr<const PVExternalAccessory> accessory) {
    // The flag is read before the pointer, which is not owned and dangles once the External has
    // gone.
    if (fValid)
        fMonitorGpsExternal->setActiveAccessory(std::move(accessory));
}

void QJHarvestAccessoryLocationProviderAdapter::accessoryDidDisconnect(std::shared_ptr<const PVExternalAccessory>) {
    if (fValid)
        fMonitorGpsExternal->setActiveAccessory(nullptr);
}

QJMonitorGpsExternal::QJMonitorGpsExternal(std::shared_ptr<QJIntersiloUniverse> universe, ClientMaker maker)
    : fUniverse(std::move(universe)), fMaker(std::move(maker)) {
    if (!fMaker) {
        // The lambda holds its own reference to the universe and nothing of this object. It can
        // read fUniverse because the initializer list has already filled it.
        fMaker = [universe = fUniverse](const std::string& service, Client::Callback callback,
                                        void* context) -> std::unique_ptr<Client> {
            // The null returned here is what hasGnssClient and hasAccessoryClient report as false
            // and what the register methods test for.
            if (!universe->vendor()->isServiceEnabled(service))
                return nullptr;
            return Client::create(service, universe, callback, context);
        };
    }
    fAccessoryAdapter = QJHarvestAccessoryLocationProviderAdapter::initWithMonitorGpsExternal(this);
}

QJMonitorGpsExternal::~QJMonitorGpsExternal() {
    // A holder of the pointer from accessoryAdapter() can keep the adapter alive past this object,
    // so resetting our reference is not enough: the flag must be cleared first.
    if (fAccessoryAdapter)
        fAccessoryAdapter->setValid(false);
    fAccessoryAdapter.reset();
    fAccessoryClient.reset();
    fGnssClient.reset();
}

void QJMonitorGpsExternal::setupClients(QJHarvestMonitorInterface::Gps* receiver) {
    // A client made by an earlier call goes, and its registrations with it.
    fGnssClient = fMaker(kGnssProviderService, &QJMonitorGpsExternal::onGpsNotification, this);
    // The context must be a QJMonitorGpsExternal pointer, since the static callbacks cast it back
    // from void* unchecked.
    fAccessoryClient = fMaker(kAccessoryProviderService, &QJMonitorGpsExternal::onAccessoryNotification, this);
    fReceiver = receiver;
}

void QJMonitorGpsExternal::teardownClients() {
    fGnssClient.reset();
}

void QJMonitorGpsExternal::registerForGpsNotification(QJLocationProvider_Type::Notification n) {
    if (fGnssClient)
        fGnssClient->registerForNotification(n);
}

void QJMonitorGpsExternal::unregisterForGpsNotification(QJLocationProvider_Type::Notification n) {
    if (fGnssClient)
        fGnssClient->unregisterForNotification(n);
}

void QJMonitorGpsExternal::registerForAccessoryNotification(QJLocationProvider_Type::Notification n) {
    if (fAccessoryClient)
        fAccessoryClient->registerForNotification(n);
}

void QJMonitorGpsExternal::unregisterForAccessoryNotification(QJLocationProvider_Type::Notification n) {
    if (fAccessoryClient)
        fAccessoryClient->unregisterForNotification(n);
}

void QJMonitorGpsExternal::setActiveAccessory(std::shared_ptr<const PVExternalAccessory> accessory) {
    if (fReceiver)
        fReceiver->setActiveAccessory(std::move(accessory));
}

void QJMonitorGpsExternal::deliver(const char* name, int client, const QJLocationProvider_Type::Notification& n,
                                   const QJLocationProvider_Type::NotificationData& data) {
    // Comes before fReceiver is read: that field has no lock and relies on the silo alone.
    fUniverse->silo()->assertInside();
    QJCallbackProfilerSetName(name);
    PVLOG_DEBUG(QJHarvesterLog(), "{\"msg\":\"%{public}s\", \"notification\":%d}", name, static_cast<int>(n));
    if (fReceiver)
        fReceiver->onGpsNotification(client, n, data);
}

void QJMonitorGpsExternal::onGpsNotification(int client, const QJLocationProvider_Type::Notification& n,
                                             const QJLocationProvider_Type::NotificationData& data, void* context) {
    static_cast<QJMonitorGpsExternal*>(context)->deliver("QJ: QJMonitorGpsExternal::onGpsNotification", client, n,
                                                          data);
}

void QJMonitorGpsExternal::onAccessoryNotification(int client, const QJLocationProvider_Type::Notification& n,
                                                   const QJLocationProvider_Type::NotificationData& data,
                                                   void* context) {
    static_cast<QJMonitorGpsExternal*>(context)->deliver("QJ: QJMonitorGpsExternal::onAccessoryNotification", client,
                                                          n, data);
}
