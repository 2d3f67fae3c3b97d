#include "Daemon/Positioning/Cell/QJNetworkCellLocationSource.h"

#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
std::shared_ptr<QJNetworkLocationProviderProtocol>
networkProvider(const std::shared_ptr<QJIntersiloUniverse>& u) {
    if (!u || u->isIsolated() || !u->vendor()->isServiceEnabled("QJNetworkLocationProvider"))
        return nullptr;
    return u->vendor()->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
}
} // namespace

QJNetworkCellLocationSource::QJNetworkCellLocationSource(std::shared_ptr<QJIntersiloUniverse> universe,
                                                         std::shared_ptr<QJCellLocationSource> fallback)
    : fUniverse(std::move(universe)), fFallback(std::move(fallback)) {}

QJCellMatch::BestMatchLevel QJNetworkCellLocationSource::bestMatchLocation(const QJCell& cell,
                                                                           QJDaemonLocation& location) {
    if (auto provider = networkProvider(fUniverse)) {
        QJNetworkLocationMatch match = provider->syncgetBestMatchLocationForCell(cell);
        location = match.location;
        return static_cast<QJCellMatch::BestMatchLevel>(match.level);
    }
    return fFallback ? fFallback->bestMatchLocation(cell, location) : QJCellMatch::kNone;
}

bool QJNetworkCellLocationSource::queryLocations(const QJCellVector& cells) {
    auto provider = networkProvider(fUniverse);
    if (!provider)
        return false;
    // Asked is enough: no tag (-1) also means these cells were asked for within the hour and their
    // answer is still to come, and that answer, not an unavailability now, is what the clients wait for.
    provider->syncgetQueryLocationsForCellsWifisUseCache(cells, {}, true);
    return true;
}
