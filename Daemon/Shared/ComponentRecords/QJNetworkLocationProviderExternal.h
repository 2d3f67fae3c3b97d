#pragma once
// The cross-silo part of the network location provider and the factory the provider's constructor calls
// first. Stand-ins of the server location queries subsystem's until it exists: the part keeps the provider
// and the universe, in the order the constructor takes them.
#include <memory>

class QJIntersiloUniverse;
class QJNetworkLocationProvider;

class QJNetworkLocationProviderExternal {
public:
    QJNetworkLocationProviderExternal(QJNetworkLocationProvider* provider,
                                      std::shared_ptr<QJIntersiloUniverse> universe)
        : fProvider(provider), fUniverse(std::move(universe)) {}
    QJNetworkLocationProvider* provider() const { return fProvider; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

private:
    QJNetworkLocationProvider* fProvider;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

// Builds the part with (provider, universe) and hands it over as its sole owner; a failing construction
// frees what was allocated and propagates, handing nothing over.
inline std::unique_ptr<QJNetworkLocationProviderExternal>
QJNetworkLocationProviderMakeExternal(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                      QJNetworkLocationProvider* provider) {
    return std::make_unique<QJNetworkLocationProviderExternal>(provider, universe);
}
