#pragma once
// Cell positions from the network location provider ("QJNetworkLocationProvider"): its best match across
// its local and server caches, and server queries for the cells nothing can place. Asked synchronously
// through the universe's vendor from the cell provider's silo; while the service is not vended the
// fallback answers (and nothing is queried).
#include "Daemon/Positioning/Cell/QJCellLocationSource.h"

#include <map>
#include <memory>
#include <string>

class QJIntersiloUniverse;

class QJNetworkCellLocationSource : public QJCellLocationSource {
public:
    QJNetworkCellLocationSource(std::shared_ptr<QJIntersiloUniverse> universe,
                                std::shared_ptr<QJCellLocationSource> fallback);
    QJCellMatch::BestMatchLevel bestMatchLocation(const QJCell& cell, QJDaemonLocation& location) override;
    // True when a query was sent, or when the provider sent nothing because a cell of the list is still
    // on its way from this source's own query of the last 40 s (the requester's longest time-out).
    bool queryLocations(const QJCellVector& cells) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJCellLocationSource> fFallback;
    std::map<std::string, double> fSent; // cell (technology and key) -> when this source sent it
};
