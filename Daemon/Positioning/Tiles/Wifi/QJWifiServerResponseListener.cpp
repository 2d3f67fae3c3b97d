#include "Daemon/Positioning/Tiles/Wifi/QJWifiServerResponseListener.h"

#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileFile.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>

QJWifiServerResponseListener::QJWifiServerResponseListener(std::shared_ptr<QJIntersiloUniverse> universe,
                                                           Requester requester)
    : fUniverse(std::move(universe)), fRequester(std::move(requester)) {
    if (!fRequester)
        fRequester = [universe = fUniverse](double latitude, double longitude,
                                            const QJTileFileDownloadDetails& details) {
            if (!universe)
                return;
            if (auto manager = universe->vendor()->proxyForService<QJWifiTilesManagerProtocol>("QJWifiTilesManager"))
                manager->requestTileDownloadForLat(latitude, longitude, details);
        };
}

QJWifiServerResponseListener::~QJWifiServerResponseListener() = default;

void QJWifiServerResponseListener::beginSeries() {
    std::lock_guard<std::mutex> lock(fMutex);
    TILE_DEBUG("TILE: beginSeries");
    fTileCounts.clear();
}

void QJWifiServerResponseListener::endSeries() {
    std::lock_guard<std::mutex> lock(fMutex);
    endSeriesLocked();
}

void QJWifiServerResponseListener::reset() {
    std::lock_guard<std::mutex> lock(fMutex);
    fTileCounts.clear();
}

size_t QJWifiServerResponseListener::countedTiles() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTileCounts.size();
}

void QJWifiServerResponseListener::onWifiPxrResponse(const std::vector<QJPxrWifiAccessPoint>& accessPoints,
                                                     bool isNearbyQuery) {
    beginSeries();
    if (isNearbyQuery)
        return;
    std::lock_guard<std::mutex> lock(fMutex);
    TILE_DEBUG("@WifiVuv, pxr, %{public}lu, isNearby, %{public}d", (unsigned long)accessPoints.size(), 0);
    for (const QJPxrWifiAccessPoint& ap : accessPoints) {
        const double accuracy = ap.location.horizontalAccuracy;
        const double latitude = ap.location.coordinate.latitude;
        const double longitude = ap.location.coordinate.longitude;
        if (accuracy < 0 || !std::isfinite(latitude) || !std::isfinite(longitude))
            continue;
        const TileId id = QJWifiTileFile::tileIdForLocation(latitude, longitude);
        if (id.tileX < 0 || id.tileX > 0xFFFFFF || id.tileY < 0 || id.tileY > 0xFFFFFF) {
            TILE_DEBUG("TILE: macAddressResolved, invalid hash value, %s", id.toString().c_str());
            continue;
        }
        auto [it, inserted] = fTileCounts.try_emplace(id, Count{latitude, longitude, 0});
        ++it->second.count;
    }
    endSeriesLocked();
}

void QJWifiServerResponseListener::endSeriesLocked() {
    TILE_DEBUG("TILE: endSeries, size, %lu", (unsigned long)fTileCounts.size());
    for (const auto& [id, c] : fTileCounts) {
        TILE_DEBUG("TILE: endSeries, checking tile, count, %u,  localLocation, %{private}14.8lf, %{private}14.8lf",
                   c.count, c.latitude, c.longitude);
        if (c.count <= 1)
            continue;
        const double now = PVAbsoluteTimeGetCurrent();
        TILE_DEBUG("TILES: requestDownload, %{private}.8f, %{private}.8f", c.latitude, c.longitude);
        QJTileFileDownloadDetails details;
        details.cellIfCurrent = details.cellIfNotCurrent = details.redownload = false;
        details.timeout = -1.0;
        details.numNeighbors = 3;
        details.timestamp = now;
        details.decompress = true;
        details.updateMTimestamp = false;
        fRequester(c.latitude, c.longitude, details);
    }
    fTileCounts.clear();
}
