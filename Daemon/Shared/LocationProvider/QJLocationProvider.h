#pragma once
// QJLocationProvider: the base of every component that publishes location-provider notifications (the
// location controllers, the GNSS, Wi-Fi, cell, accessory, bundle, streamed and simulated providers, the
// significant-change manager). A QJNotifier over the kinds, payload and registration record of
// QJLocationProviderTypes.h, adding:
//   - the per-provider switch "LocationProviders" / <name> of the daemon settings: a disabled provider
//     runs but publishes nothing except XtraFileAvailable;
//   - kinds 1 and 2 registered and unregistered as kind 0, and the hierarchy 0 > 1 > 2 > 3 > 4: a fix
//     published as 0 is also published as 3, 4, 2, 1 and 5, and each client receives it once, under the
//     strongest kind it registered for;
//   - the checks of a published fix (coordinate range, altitude with a vertical accuracy, not <0,0>) and
//     simulation gating: while simulation is on only simulated fixes go out, while it is off only real
//     ones;
//   - LocationUnavailable (9) sent once until a fresh fix clears it; a fix without a lifespan counts
//     as fresh;
//   - a retained fix handed to a later client re-stamped to the present (unless turned off).
//
// Lives on its silo, like any notifier: every operation takes the notifier's mutex, and
// notifyClientsWithData must be called holding it. Other silos reach it through
// QJLocationProviderAdapter and QJLocationProvider_Type::Client.
#include "Daemon/Shared/LocationProvider/QJLocationProviderProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJLocationProvider;

namespace QJLocationProvider_Type {
using Notifier = QJNotifier<Notification, NotificationData, char, RegInfo>;
} // namespace QJLocationProvider_Type

// Instantiated once, in QJLocationProvider.cpp: most sources that include this header are clients.
extern template class QJNotifier<QJLocationProvider_Type::Notification, QJLocationProvider_Type::NotificationData,
                                 char, QJLocationProvider_Type::RegInfo>;

class QJLocationProvider : public QJLocationProvider_Type::Notifier {
public:
    using Notification = QJLocationProvider_Type::Notification;
    using NotificationData = QJLocationProvider_Type::NotificationData;
    using RegInfo = QJLocationProvider_Type::RegInfo;

    QJLocationProvider(std::string name, std::shared_ptr<QJIntersiloUniverse> universe);

    // Reads "LocationProviders" / name from the daemon settings: true (enabled takes the value) when
    // both exist. Some providers call it again with another name.
    bool checkEnable(const std::string& name);
    bool isEnabled() const { return fEnabled; }

    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    void clearLastNotificationData(Notification n) override;
    // The retained data, a retained fix re-stamped to the present (see restampRetainedLocations).
    bool getLastNotificationData(Notification n, NotificationData& out) override;
    // The caller holds the mutex. simulated: the data comes from the simulation entry points.
    void notifyClientsWithData(Notification n, const NotificationData& data, bool retain, int client = -1,
                               bool simulated = false) override;
    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    bool leadsOn(const RegInfo& registration) const override { return registration.relaysToClients; }
    bool shouldNotifyClient(int client, Notification n, const NotificationData& data, char& info,
                            RegInfo& registration) override;

    virtual void start();
    // Replaces a registration's information; false when the client is not registered for the kind.
    virtual bool updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info);
    // Refused in the base (no provider of the subsystem offers it).
    virtual bool registerForFilteredLocation(int client, Notification n, double distanceFilter);
    virtual bool getLocation(QJDaemonLocation& out);
    virtual bool getLocationPrivate(QJDaemonLocationPrivate& out);
    virtual bool isLocationUnavailable();
    virtual void sendSimulatedLocation(const QJDaemonLocation& location);
    virtual void sendSimulatedLocationUnavailable();
    virtual void setSimulationEnabled(bool enabled);
    virtual bool isSimulationEnabled();
    // Retained data of kinds 0, 2, 1, 3, 4 and 10 set to a payload holding location, without notifying.
    virtual void setCachedLocation(const QJDaemonLocation& location);
    // Retained data of kinds 0, 2, 1, 3, 4, 10 and 5 cleared.
    virtual void clearCachedLocations();

    // The smallest operatingMode among the kind's registrations, starting from 10; 0 ends the search, a
    // kind without an entry gives 0.
    QJLocationProvider_Type::OperatingMode minimumRegistrationValue(Notification n);
    // Clients registered for the kinds, summed; 0 once shut down.
    int numberOfClientsForNotifications(const std::vector<Notification>& kinds);

    bool restampRetainedLocations();
    void setRestampRetainedLocations(bool restamp);

protected:
    std::shared_ptr<QJNotifierServiceAdapter> makeServiceAdapter() override;

private:
    // Rule of the published fix; false (with a fault) when it must not go out.
    bool checkFix(Notification n, const QJDaemonLocation& location) const;
    int clientCount(Notification n);

    bool fSimulationEnabled = false;
    bool fRestampRetainedLocations = true;
    bool fEnabled = true;
    bool fLocationUnavailableSent = false;
    // The block of the last fix published without retaining it, written again for the next one once its
    // clients have let it go.
    Payload fUnretainedFix;
};

// The service object of a location provider: the notifier adapter plus the location-provider protocol,
// forwarded to the adapted provider on its silo. Concrete providers derive their service classes from it
// (with their own getSilo and beginService); a provider's own lazily made adapter is one too.
class QJLocationProviderAdapter : public QJNotifierServiceAdapter, public virtual QJLocationProviderProtocol {
public:
    QJLocationProviderAdapter();

    // The adapted notifier as a location provider, or null.
    QJLocationProvider* locationProvider() const;

    void updateNotificationWithRegistrationInfoForClient(
        int32_t notification, QJNotifierDataRef registrationInfo,
        std::shared_ptr<QJNotifierServiceClientProtocol> client) override;
    void registerForNotificationWithDistanceFilter(std::shared_ptr<QJNotifierServiceClientProtocol> client,
                                                   int32_t notification, double distanceFilter) override;
    void start() override;
    void shutdown() override;
    void setSimulationEnabled(bool enabled) override;
    void sendSimulatedLocation(QJDaemonLocation location) override;
    void sendSimulatedLocationUnavailable() override;
    std::optional<QJLocationProvider_Type::NotificationData>
    syncgetNotification(int32_t notification) override;
    std::optional<QJDaemonLocation> syncgetLocation() override;
    std::optional<QJDaemonLocationPrivate> syncgetLocationPrivate() override;
    bool syncgetLocationUnavailable() override;
    std::string syncgetName() override;

protected:
    // A subclass serving a protocol that adopts the location-provider protocol.
    QJLocationProviderAdapter(const QJIntersiloProtocolDescriptor* inbound,
                              const QJIntersiloProtocolDescriptor* outbound);
};

namespace QJLocationProvider_Type {

// The typed client of a location provider, called back on its universe's silo. Beyond registration it
// updates registration information, starts the provider and switches its simulation.
class Client : public Notifier::Client {
public:
    // A client of the provider service named serviceName (through the vendor).
    Client(const std::string& serviceName, const std::shared_ptr<QJIntersiloUniverse>& universe,
           Callback callback, void* context);
    // The same with the proxy's delegate entity name.
    Client(const char* entityName, const std::string& serviceName,
           const std::shared_ptr<QJIntersiloUniverse>& universe, Callback callback, void* context);
    // A client of a provider on the client's own silo, through the provider's own service adapter.
    Client(QJLocationProvider& provider, const std::shared_ptr<QJIntersiloUniverse>& universe,
           Callback callback, void* context);

    static std::unique_ptr<Client> create(const std::string& serviceName,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe,
                                          Callback callback, void* context) {
        return std::make_unique<Client>(serviceName, universe, callback, context);
    }

    // Registers for a kind with a copy of info.
    void registerWithInfo(Notification n, const RegInfo& info);
    void updateRegistrationInfo(Notification n, const RegInfo& info);
    void start();
    void setSimulationEnabled(bool enabled);
    // The proxy as the location-provider protocol (null when the service is absent).
    const std::shared_ptr<QJLocationProviderProtocol>& providerProxy() const { return fProviderProxy; }

private:
    // The proxy is the client's for its whole life: cast once, not at every refresh of a registration.
    std::shared_ptr<QJLocationProviderProtocol> fProviderProxy;
};

} // namespace QJLocationProvider_Type
