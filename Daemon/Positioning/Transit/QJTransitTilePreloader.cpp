#include "Daemon/Positioning/Transit/QJTransitTilePreloader.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {
PVLogRef transitLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "CachedLocation");
    return log;
}
} // namespace

QJTransitTilePreloaderExternal::QJTransitTilePreloaderExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

void QJTransitTilePreloaderExternal::requestPreloadManifest() {
    PVLOG_DEFAULT(transitLog(), "QJC: preload manifest requested (no tiles manager)");
}

void QJTransitTilePreloaderExternal::requestWifiTiles(const QJDaemonLocation& location) {
    PVLOG_DEFAULT(transitLog(),
                  "QJC: wifi tiles requested near %{private}.05lf,%{private}.05lf (no tiles manager)",
                  location.coordinate.latitude, location.coordinate.longitude);
}

QJTransitTilePreloader::QJTransitTilePreloader(std::unique_ptr<QJITransitTilePreloaderExternal> external)
    : fExternal(std::move(external)) {}

void QJTransitTilePreloader::makeRequestIfNeeded(bool isStart, const QJDaemonLocation& location, double now) {
    const bool manifest = isStart || !std::isfinite(fLastManifestTime);
    PVLOG_DEFAULT(transitLog(), "isStart,%d,manifest,%d,LastTime,%lf,LastLat,%.05lf,LastLon,%.05lf", isStart,
                  manifest, fLastTileTime, fLastCoordinate.latitude, fLastCoordinate.longitude);
    if (manifest) {
        fLastManifestTime = now;
        fExternal->requestPreloadManifest();
    }
    if (!(location.horizontalAccuracy > 0))
        return;
    bool due = !fHasLastCoordinate || now - fLastTileTime >= kTileInterval || now < fLastTileTime;
    if (!due)
        due = QJDistanceCalc::distanceBetween(fLastCoordinate, location.coordinate) >= kTileDistance;
    if (!due)
        return;
    fLastTileTime = now;
    fLastCoordinate = location.coordinate;
    fHasLastCoordinate = true;
    fExternal->requestWifiTiles(location);
}

void QJTransitTilePreloader::reset() {
    fLastManifestTime = -std::numeric_limits<double>::infinity();
    fLastTileTime = -std::numeric_limits<double>::infinity();
    fLastCoordinate = {};
    fHasLastCoordinate = false;
}
