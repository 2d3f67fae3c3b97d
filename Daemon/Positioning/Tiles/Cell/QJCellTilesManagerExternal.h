#pragma once
// The cell tile managers' surroundings in the daemon. Attached to its manager on the manager's silo, an
// environment follows for it the client manager's reset and location-services switch (0, 4), the
// data-protection manager's availability (0), the companion's paired-phone link (5), the daemon status's
// reachability (6) and, for the cell tiles manager, the location controller's passive locations (5); it
// runs the aged-tile clean-up every "CleanupInterval" seconds (21600) and owns the manager's tile
// download scheduling client. The current lock state, location-services switch and reachability are
// read once when attached: a value published before the registrations is not handed to them.
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerCore.h"

#include <memory>

class QJCellTilesManager;
class QJCoarseCellTilesManager;
class QJIntersiloUniverse;
class QJTileDownloadSchedulingClient;

class QJCellTileManagerEnvironment : public QJICoarseCellTilesManagerExternal {
public:
    ~QJCellTileManagerEnvironment() override;

    double getCurrentTime() override;
    bool isWatch() override;
    bool hasCellProvider() override;
    void scheduleTileDownloadIfNecessary() override;

protected:
    QJCellTileManagerEnvironment(std::shared_ptr<QJIntersiloUniverse> universe, const char* label);
    // location: the cell tiles manager, which hears passive locations; null for the coarse one.
    void attachTo(QJCellTilesManagerCore* manager, QJCellTilesManager* location);

private:
    struct Links;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    const char* fLabel;
    QJCellTilesManagerCore* fManager = nullptr;
    std::unique_ptr<Links> fLinks;
    std::shared_ptr<QJTileDownloadSchedulingClient> fSchedulingClient;
};

class QJCellTilesManagerExternal : public QJCellTileManagerEnvironment {
public:
    explicit QJCellTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe)
        : QJCellTileManagerEnvironment(std::move(universe), "cell") {}
    void attach(QJCellTilesManager* manager);
};

class QJCoarseCellTilesManagerExternal : public QJCellTileManagerEnvironment {
public:
    explicit QJCoarseCellTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe)
        : QJCellTileManagerEnvironment(std::move(universe), "coarse") {}
    void attach(QJCoarseCellTilesManager* manager);
};
