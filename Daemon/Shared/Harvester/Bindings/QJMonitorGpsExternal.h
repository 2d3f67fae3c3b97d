#pragma once
// The GPS harvesting monitor's road to the daemon: one notifier client of the GNSS provider and one of
// the accessory location provider, delivering their notifications to the monitor on the harvester's silo,
// and the accessory adapter, whose connection and disconnection calls become the monitor's stored
// accessory. A provider this daemon does not run gets no client; its registrations do nothing.
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProviderClientProtocol.h"
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QJIntersiloUniverse;
class QJMonitorGpsExternal;

// Speaks the accessory location provider's client protocol for the External; cleared (not valid) when
// the External goes, so a late call is dropped.
class QJHarvestAccessoryLocationProviderAdapter : public QJAccessoryLocationProviderClientProtocol {
public:
    static std::shared_ptr<QJHarvestAccessoryLocationProviderAdapter>
    initWithMonitorGpsExternal(QJMonitorGpsExternal* external);
    void accessoryDidConnect(std::shared_ptr<const PVExternalAccessory> accessory) override;
    // Whatever accessory it names: the one connected is gone.
    void accessoryDidDisconnect(std::shared_ptr<const PVExternalAccessory> accessory) override;
    void onNotification(int, const void*) override {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    explicit QJHarvestAccessoryLocationProviderAdapter(QJMonitorGpsExternal* external)
        : fMonitorGpsExternal(external), fValid(true) {}
    QJMonitorGpsExternal* fMonitorGpsExternal; // not owned
    std::atomic<bool> fValid;
};

class QJMonitorGpsExternal : public QJMonitorGpsInterface::External {
public:
    using Client = QJLocationProvider_Type::Client;
    // Makes a client of the named provider service, or null when there is none. The default makes one
    // through the universe's vendor where the vendor runs that service; tests give their own providers.
    using ClientMaker = std::function<std::unique_ptr<Client>(const std::string& service, Client::Callback callback,
                                                               void* context)>;
    static constexpr const char* kGnssProviderService = "QJGnssProvider";
    static constexpr const char* kAccessoryProviderService = "QJAccessoryLocationProvider";

    explicit QJMonitorGpsExternal(std::shared_ptr<QJIntersiloUniverse> universe, ClientMaker maker = nullptr);
    ~QJMonitorGpsExternal() override;

    void setupClients(QJHarvestMonitorInterface::Gps* receiver) override;
    void teardownClients() override;
    void registerForGpsNotification(QJLocationProvider_Type::Notification n) override;
    void unregisterForGpsNotification(QJLocationProvider_Type::Notification n) override;
    void registerForAccessoryNotification(QJLocationProvider_Type::Notification n) override;
    void unregisterForAccessoryNotification(QJLocationProvider_Type::Notification n) override;
    void setActiveAccessory(std::shared_ptr<const PVExternalAccessory> accessory) override;

    // The provider clients' callbacks (context: the External), on the harvester's silo.
    static void onGpsNotification(int client, const QJLocationProvider_Type::Notification& n,
                                  const QJLocationProvider_Type::NotificationData& data, void* context);
    static void onAccessoryNotification(int client, const QJLocationProvider_Type::Notification& n,
                                        const QJLocationProvider_Type::NotificationData& data, void* context);

    const std::shared_ptr<QJHarvestAccessoryLocationProviderAdapter>& accessoryAdapter() const {
        return fAccessoryAdapter;
    }
    bool hasGnssClient() const { return fGnssClient != nullptr; }
    bool hasAccessoryClient() const { return fAccessoryClient != nullptr; }

private:
    void deliver(const char* name, int client, const QJLocationProvider_Type::Notification& n,
                 const QJLocationProvider_Type::NotificationData& data);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    ClientMaker fMaker;
    std::unique_ptr<Client> fGnssClient;
    std::unique_ptr<Client> fAccessoryClient;
    std::shared_ptr<QJHarvestAccessoryLocationProviderAdapter> fAccessoryAdapter;
    QJHarvestMonitorInterface::Gps* fReceiver = nullptr; // not owned
};
