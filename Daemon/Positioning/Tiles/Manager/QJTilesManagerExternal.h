#pragma once
// QJTilesManagerExternal: the tiles manager's surroundings in the daemon. Once attached to its manager
// (on the manager's silo) it follows, for the manager, the client manager's reset and location-services
// switch (0, 4), the data-protection manager's availability (0), the companion's paired-phone link (5),
// the daemon status's reachability (6) and the location controller's passive locations (5), observes
// the store-front change, and runs the periodic clean-up every "CleanupInterval" seconds (21600).
// Its answers: the lock state from the data-protection manager, the broadband test of the network
// location provider, whether the suggested-action service is enabled, the location-services switch,
// the clock and the platform's store front. Everything runs on the manager's silo but the store-front
// observation, which hops there.
#include "Daemon/Positioning/Tiles/Manager/QJITilesManagerExternal.h"

#include <cstdint>
#include <memory>

class QJIntersiloUniverse;
class QJTilesManager;

class QJTilesManagerExternal : public QJITilesManagerExternal {
public:
    explicit QJTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJTilesManagerExternal() override;

    // Starts the registrations, the observation and the clean-up timer for manager.
    void attach(QJTilesManager* manager);

    std::optional<std::string> getStoreFront() override;
    bool isDataProtected() override;
    bool isBroadConnection() override;
    bool isSuggestedActionManagerEnabled() override;
    bool areLocationServicesEnabled() override;
    double getCurrentTime() override;

private:
    struct Links;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Links> fLinks;
    uint64_t fStoreFrontToken = 0;
};
