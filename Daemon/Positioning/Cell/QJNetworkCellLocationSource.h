#pragma once
// Cell positions from the network location provider ("QJNetworkLocationProvider"): its best match across
// its local and server caches, and server queries for the cells nothing can place. Asked synchronously
// through the universe's vendor from the cell provider's silo; while the service is not vended the
// fallback answers (and nothing is queried).
#include "Daemon/Positioning/Cell/QJCellLocationSource.h"

#include <memory>

class QJIntersiloUniverse;

class QJNetworkCellLocationSource : public QJCellLocationSource {
public:
    QJNetworkCellLocationSource(std::shared_ptr<QJIntersiloUniverse> universe,
                                std::shared_ptr<QJCellLocationSource> fallback);
    QJCellMatch::BestMatchLevel bestMatchLocation(const QJCell& cell, QJDaemonLocation& location) override;
    bool queryLocations(const QJCellVector& cells) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJCellLocationSource> fFallback;
};
