#pragma once
// The network location provider's cross-silo part: the daemon as the provider sees it, with the five
// notifier clients that feed it (daemon status, client manager, companion notifier, data-protection
// manager, telephony service), all delivering on the provider's silo.
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"

#include <memory>

class QJIntersiloUniverse;

class QJNetworkLocationProviderExternal : public QJINetworkLocationProviderExternal {
public:
    // The provider is not owned and may still be under construction: nothing reaches through it before
    // start().
    QJNetworkLocationProviderExternal(QJNetworkLocationProvider* provider,
                                      std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJNetworkLocationProviderExternal() override;

    // Registers the notifier clients, once the provider is built.
    void start();

    QJNetworkLocationProvider* provider() const { return fProvider; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

    int getReachability() override;
    bool isDataAvailable() override;
    int getLocationServicesEnabled() override;

private:
    struct Clients;
    std::unique_ptr<Clients> fClients;
    QJNetworkLocationProvider* fProvider;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

// Builds the part with (provider, universe) and hands it over as its sole owner; a failing construction
// frees what was allocated and propagates, handing nothing over.
std::unique_ptr<QJNetworkLocationProviderExternal>
QJNetworkLocationProviderMakeExternal(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                      QJNetworkLocationProvider* provider);
