#include "Daemon/Positioning/Cell/QJNetworkCellLocationSource.h"

#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <string>

namespace {
// A query is answered, or has failed, within the requester's longest time-out.
constexpr double kAnswerWait = 40;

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
    const double now = PVAbsoluteTimeGetCurrent();
    for (auto it = fSent.begin(); it != fSent.end();)
        it = now - it->second >= 0 && now - it->second < kAnswerWait ? std::next(it) : fSent.erase(it);
    auto key = [](const QJCell& cell) { return std::to_string(cell.getRat()) + ":" + cell.getKey(); };
    if (provider->syncgetQueryLocationsForCellsWifisUseCache(cells, {}, true) != -1) {
        for (const QJCell& cell : cells)
            fSent[key(cell)] = now;
        return true;
    }
    // No tag: nothing new was sent. A cell this source sent moments ago is pending there and its answer
    // is on its way: that answer, not an unavailability now, is what the clients wait for. Otherwise
    // nothing is coming (the cells' answers are cached, or no query can be made).
    return std::any_of(cells.begin(), cells.end(),
                       [&](const QJCell& cell) { return fSent.count(key(cell)); });
}
