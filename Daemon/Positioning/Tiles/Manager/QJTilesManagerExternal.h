#pragma once
// QJTilesManagerExternal: the tiles manager's surroundings in the daemon: the lock state from the
// data-protection manager, the broadband test of the network location provider, whether the
// suggested-action service is enabled, the location-services switch, the clock and the store front (the
// platform's store-front identifier, set by the simulation). Called on the manager's silo; it asks the
// other services through their proxies.
#include "Daemon/Positioning/Tiles/Manager/QJITilesManagerExternal.h"

#include <memory>

class QJIntersiloUniverse;

class QJTilesManagerExternal : public QJITilesManagerExternal {
public:
    explicit QJTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJTilesManagerExternal() override;

    std::optional<std::string> getStoreFront() override;
    bool isDataProtected() override;
    bool isBroadConnection() override;
    bool isSuggestedActionManagerEnabled() override;
    bool areLocationServicesEnabled() override;
    double getCurrentTime() override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};
