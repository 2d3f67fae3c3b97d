#pragma once
// QJFilteredLocationFramework: the platform location framework as this daemon provides it in-process.
// Each framework client is a notifier client of the filtered location controller on the main silo
// (so that events arrive on the main queue, as the framework promises): starting updates registers it
// for the kind the desired accuracy names (-1 → 0, 100 → 1, 3000 → 2, 2147483646 → 4,
// 2147483647 → 5, 2147483644/2147483645 → 22, active or not) with the distance filter; stopping
// unregisters it. Fixes become event 0, batches event 0 with "Locations", unavailability event 3.
// A bundle's authorization status is what the installed source answers (the daemon's: the client
// manager's decision for the bundle); without one it is not available. authorizationMayHaveChanged
// gives each client opened for a bundle whose status changed, or whose owner never learnt one, the
// authorization event (27). A location-independence assertion is what the installed independence
// source takes (the daemon's: a disablement of the streamed location provider).
//
// Circular regions are served by the region manager ("QJFenceManager"): a client's regions are the
// manager's fences of the bundle's client key (the region key source names it; without one, or without
// the manager, monitoring is unavailable). Starting adds the fence (entry and exit, nearby when asked),
// stopping removes it, a state request asks the manager; the manager's answers for the client's key
// become the framework's region events (setup completed 42; failure 43 with error 5, not authorized 43
// with error 4; entry 40, exit 41; state 44 with the manager's unknown, inside, outside as 0, 1, 2).
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/LocationFramework/PVLocationFramework.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QJFilteredLocationFramework : public PVLocationFramework::Framework {
public:
    using NotifierClient = QJLocationProvider_Type::Client;
    using ClientFactory = std::function<std::unique_ptr<NotifierClient>(NotifierClient::Callback, void*)>;
    // The status of the bundle (identifier, path); nullopt when it cannot be told.
    using AuthorizationSource = std::function<std::optional<int>(const std::optional<std::string>&,
                                                                 const std::optional<std::string>&)>;

    // Clients of the service "QJFilteredLocationController" in universe (the main silo's).
    explicit QJFilteredLocationFramework(std::shared_ptr<QJIntersiloUniverse> universe);
    // Clients made by factory (tests bind them to a provider object).
    explicit QJFilteredLocationFramework(ClientFactory factory);

    PVLocationFramework::ClientRef createClient(const std::optional<std::string>& bundleIdentifier,
                                                const std::optional<std::string>& bundlePath,
                                                PVLocationFramework::EventCallback callback) override;

    // The kind a desired accuracy registers for, with whether a batch is active; false for none.
    static bool kindForAccuracy(int desiredAccuracy, QJLocationProvider_Type::Notification& kind,
                                bool& active);

    void setAuthorizationSource(AuthorizationSource source);
    // The daemon's last fix (the daemon's source: the location controller's); nullopt for none. A client
    // that has delivered no fix of its own answers retrieveLocation with it, when its bundle's status is
    // authorized (always or when in use); without a source such a client has no last location.
    using LastLocationSource = std::function<std::optional<QJDaemonLocation>()>;
    void setLastLocationSource(LastLocationSource source);

    // Location-independence assertions: what the installed source takes for a reason (the daemon's: a
    // disablement assertion on the streamed location provider); without one, none is taken.
    using IndependenceAssertionSource = std::function<PVLocationFramework::AssertionRef(const std::string&)>;
    void setIndependenceAssertionSource(IndependenceAssertionSource source);
    PVLocationFramework::AssertionRef takeLocationIndependenceAssertion(const std::string& reason) override;

    // How region requests reach the region manager. The universe constructor sets the daemon's (the
    // manager's notifier client and proxy in that universe); tests bind their own.
    enum RegionRequest { kRegionAdd, kRegionRemove, kRegionState };
    struct RegionService {
        std::function<bool()> available;
        std::function<std::unique_ptr<QJFenceManager_Type::Client>(QJFenceManager_Type::Client::Callback,
                                                                   void*)>
            makeClient;
        std::function<void(RegionRequest, const QJFenceManager_Type::Fence&)> send;
    };
    // The client key of a bundle's regions; nullopt: the bundle has no regions.
    using RegionKeySource = std::function<std::optional<std::string>(const std::optional<std::string>&,
                                                                     const std::optional<std::string>&)>;
    void setRegionService(RegionService service);
    void setRegionKeySource(RegionKeySource source);
    // On the main queue, where the framework's events belong.
    void authorizationMayHaveChanged();
    // Every client opened for a bundle hears its status (27), even one told or read before: owners that
    // read the daemon's authorization cache rather than the status could not see it until the cache was
    // filled.
    void authorizationBecameKnown();

    // What the framework shares with its clients.
    struct Shared;

private:
    void tellBundleClients(bool evenIfTold);

    ClientFactory fFactory;
    std::shared_ptr<Shared> fShared;
};
