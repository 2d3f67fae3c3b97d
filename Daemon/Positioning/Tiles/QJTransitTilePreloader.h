#pragma once
// QJTransitTilePreloader: the cached location controller's preloader of transit tiles (preload manifests
// and the Wi-Fi tiles along a route). Until the tile managers exist it holds the state its requests start
// from: no manifest or tile request made yet and no last location.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

// What the preloader asks of its owner (preload regions, downloads).
class QJITransitTilePreloaderExternal {
public:
    virtual ~QJITransitTilePreloaderExternal() = default;
};

class QJTransitTilePreloader {
public:
    // external is not owned and outlives the preloader.
    explicit QJTransitTilePreloader(QJITransitTilePreloaderExternal* external);

    QJITransitTilePreloaderExternal* external() const { return fExternal; }
    double lastManifestRequestTime() const { return fLastManifestRequestTime; }
    double lastRequestTime() const { return fLastRequestTime; }
    const QJDaemonLocation& lastLocation() const { return fLastLocation; }

private:
    QJITransitTilePreloaderExternal* fExternal;
    QJDistanceCalc fDistanceCalc;
    double fLastManifestRequestTime = 0;
    double fLastRequestTime = 0;
    QJDaemonLocation fLastLocation;
};
