/*
 * Decides when a manifest or tile download is due. Route starts and location updates both go
 * through makeRequestIfNeeded: a start can only lead to a manifest request, an update only to tile
 * requests, and an update without a loaded manifest requests nothing. The two request times and
 * the last requested location hold further requests back; they live in memory only, and reset
 * returns them to their starting values.
 */
#include "Daemon/Positioning/Transit/QJTransitTilePreloader.h"

#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>

namespace {
PVLogRef transitLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Tiles", "Transit");
    return log;
}

QJDaemonLocation initialLocation() {
    QJDaemonLocation l;
    l.coordinate.latitude = l.coordinate.longitude = 0;
    return l;
}

// One flag sets both cellular fields, so the two cases never differ here. The timestamp is read
// from the clock, not taken from the caller's now.
QJTileFileDownloadDetails detailsFor(bool allowCell) {
    QJTileFileDownloadDetails d;
    d.cellIfCurrent = d.cellIfNotCurrent = allowCell;
    d.redownload = false;
    d.timeout = -1.0;
    d.numNeighbors = 0;
    d.timestamp = PVAbsoluteTimeGetCurrent();
    d.decompress = true;
    d.updateMTimestamp = false;
    return d;
}
} // namespace

QJTransitTilePreloaderExternal::QJTransitTilePreloaderExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

bool QJTransitTilePreloaderExternal::getRegionPreloadManifest(std::vector<QJMarketRegion>* out) {
    auto manager = fUniverse->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager");
    if (!manager)
        return false;
    QJTilesManagerRegionManifest answer = manager->syncgetRegionPreloadManifest();
    *out = std::move(answer.markets);
    return answer.loaded;
}

void QJTransitTilePreloaderExternal::requestManifestDownload(const QJTileFileDownloadDetails& details) {
    if (auto manager = fUniverse->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager"))
        manager->requestTileDownloadByPath(QJTilesManager_Type::PreloadManifest, "0", details);
}

void QJTransitTilePreloaderExternal::requestTileDownload(const QJTileFileDownloadDetails& details,
                                                         QJTilesManager_Type::TileType type, double latitude,
                                                         double longitude) {
    // The type goes no further than this check: the call below takes only a position and details.
    PV_ASSERT_MSG(type == QJTilesManager_Type::WIFI_Location,
                  "tileType == QJTilesManager_Type::TileType::WIFI_Location");
    PVLOG_DEBUG(transitLog(), "Wi-Fi tile request, lat,%{private}.06lf,lon,%{private}.06lf, details, %{public}s",
                latitude, longitude, details.toString().c_str());
    if (auto manager = fUniverse->vendor()->proxyForService<QJWifiTilesManagerProtocol>("QJWifiTilesManager"))
        manager->requestTileDownloadForLat(latitude, longitude, details);
}

QJTransitTilePreloader::QJTransitTilePreloader(QJITransitTilePreloaderExternal* external)
    : fExternal(external), fLastRequestedLocation(initialLocation()) {}

void QJTransitTilePreloader::onTransitRouteStart(const QJDaemonLocation& location,
                                                 const PVAbsoluteTime& now) {
    makeRequestIfNeeded(true, location, now);
}

void QJTransitTilePreloader::onLocationUpdate(const QJDaemonLocation& location, const PVAbsoluteTime& now) {
    makeRequestIfNeeded(false, location, now);
}

// With both times at 0 and a clock reading above 3 days, the next fix passes the interval tests
// and the next start with a manifest asks for an update.
void QJTransitTilePreloader::reset() {
    fLastManifestRequestTime = 0;
    fLastTileRequestTime = 0;
    fDistanceCalc.reset();
    fLastRequestedLocation = initialLocation();
}

void QJTransitTilePreloader::makeRequestIfNeeded(bool isStart, const QJDaemonLocation& location,
                                                 const PVAbsoluteTime& now) {
    // The absolute value covers a clock that was set back: with a last request at 5000 and now at
    // 1000, the gap counts as 4000 s and passes, where -4000 would block updates until the clock
    // caught up.
    const double sinceTile = std::fabs(now - fLastTileRequestTime);
    if (!isStart && sinceTile < kTileRequestInterval)
        return;
    std::vector<QJMarketRegion> markets;
    const bool loaded = fExternal->getRegionPreloadManifest(&markets);
    if (!loaded) {
        // An update leaves a missing manifest to the next route start. A start asks whatever the
        // last request time was, so each start without a manifest asks again.
        if (isStart) {
            PVLOG_DEFAULT(transitLog(), "Request region preload manifest, no manifest");
            requestDownloadManifest(true, now);
        }
        return;
    }
    PVLOG_DEFAULT(transitLog(),
                  "isStart,%d,manifest,%d,LastTime,%lf,LastLat,%{private}.05lf,LastLon,%{private}.05lf",
                  isStart, 1, fLastTileRequestTime, fLastRequestedLocation.coordinate.latitude,
                  fLastRequestedLocation.coordinate.longitude);
    // A start never reads the location it is given; tiles wait for a usable fix.
    if (isStart) {
        if (std::fabs(now - fLastManifestRequestTime) >= kRefreshInterval) {
            PVLOG_DEFAULT(transitLog(), "Request region preload manifest, update");
            requestDownloadManifest(false, now);
        }
        return;
    }
    // The negated test also turns away a NaN accuracy, along with zero and negative ones.
    if (!(location.horizontalAccuracy > 0))
        return;
    const double distance = fDistanceCalc.calculateDistance(location, fLastRequestedLocation);
    // For example, 3 hours after the last request (10800 s) the 2400 s interval has passed but 3
    // days have not, so a fix 160 km away goes on and one 140 km away does not.
    if (sinceTile >= kRefreshInterval || distance > kTileRequestDistance) {
        for (const QJMarketRegion& region : markets) {
            if (!region.contains(location))
                continue;
            PVLOG_DEFAULT(transitLog(), "Found a preload region %{private}s", region.toString().c_str());
            // The interval was checked once for the whole batch, so the time stamped by the first
            // tile does not hold back the rest.
            for (const QJMarketRegionTile& tile : region.tiles) {
                QJDaemonLocation corner;
                corner.coordinate.latitude = tile.latitude;
                corner.coordinate.longitude = tile.longitude;
                requestDownloadWifiTile(tile.isAllowOverCellular != 0, corner, now);
            }
        }
        // The time is still 0 here if no tile has been requested yet, as when no market contains
        // the fix. Stamping it starts the 2400 s interval, so the next fix does not fetch and
        // search the manifest again.
        if (fLastTileRequestTime == 0)
            fLastTileRequestTime = now;
    }
}

void QJTransitTilePreloader::requestDownloadManifest(bool allowCell, const PVAbsoluteTime& now) {
    fLastManifestRequestTime = now;
    PVLOG_DEFAULT(transitLog(), "Requesting download of preload manifest, allowCell,%d", allowCell);
    fExternal->requestManifestDownload(detailsFor(allowCell));
}

void QJTransitTilePreloader::requestDownloadWifiTile(bool allowCell, const QJDaemonLocation& location,
                                                     const PVAbsoluteTime& now) {
    // After a batch, later distances are measured from the last tile requested, not from the fix
    // that led to it.
    fLastTileRequestTime = now;
    fLastRequestedLocation = location;
    PVLOG_DEFAULT(transitLog(), "Request tiles at lat,%{private}.06lf,lon,%{private}.06lf, allowCell,%d",
                  location.coordinate.latitude, location.coordinate.longitude, allowCell);
    fExternal->requestTileDownload(detailsFor(allowCell), QJTilesManager_Type::WIFI_Location,
                                   location.coordinate.latitude, location.coordinate.longitude);
}
