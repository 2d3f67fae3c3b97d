#pragma once
// QJTransitTilePreloader: preloads the Wi-Fi tiles of the transit market the wearer is in. At a route's
// start it asks for the region preload manifest (with cellular data when none is held, an update over
// Wi-Fi after 3 days); on location updates, at most every 2400 s, it requests the Wi-Fi tiles of every
// market containing the fix once 3 days have passed or the fix is more than 150 km from the last
// requested tile. It reaches the tile managers only through QJITransitTilePreloaderExternal, whose
// production form QJTransitTilePreloaderExternal asks the tiles manager ("QJTilesManager") for the
// manifest and hands Wi-Fi tile requests to the Wi-Fi tiles manager ("QJWifiTilesManager"), each also
// logged at debug level. Runs on the cached location controller's silo; no lock.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Tiles/Transit/QJMarketRegion.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"
#include "Platform/Time/PVTime.h"

#include <memory>
#include <vector>

class QJIntersiloUniverse;

class QJITransitTilePreloaderExternal {
public:
    virtual ~QJITransitTilePreloaderExternal() = default;
    // True when a manifest is loaded; out then holds its markets.
    virtual bool getRegionPreloadManifest(std::vector<QJMarketRegion>* out) = 0;
    virtual void requestManifestDownload(const QJTileFileDownloadDetails& details) = 0;
    // Type 0 (Wi-Fi) only.
    virtual void requestTileDownload(const QJTileFileDownloadDetails& details,
                                     QJTilesManager_Type::TileType type, double latitude,
                                     double longitude) = 0;
};

class QJTransitTilePreloaderExternal : public QJITransitTilePreloaderExternal {
public:
    explicit QJTransitTilePreloaderExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    bool getRegionPreloadManifest(std::vector<QJMarketRegion>* out) override;
    void requestManifestDownload(const QJTileFileDownloadDetails& details) override;
    void requestTileDownload(const QJTileFileDownloadDetails& details, QJTilesManager_Type::TileType type,
                             double latitude, double longitude) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

class QJTransitTilePreloader {
public:
    static constexpr double kTileRequestInterval = 2400;   // s
    static constexpr double kRefreshInterval = 259200;     // 3 days
    static constexpr double kTileRequestDistance = 150000; // m

    // external is not owned and outlives the preloader.
    explicit QJTransitTilePreloader(QJITransitTilePreloaderExternal* external);

    void onTransitRouteStart(const QJDaemonLocation& location, const PVAbsoluteTime& now);
    void onLocationUpdate(const QJDaemonLocation& location, const PVAbsoluteTime& now);
    // Location services went off: back to the initial state.
    void reset();

    void makeRequestIfNeeded(bool isStart, const QJDaemonLocation& location, const PVAbsoluteTime& now);
    void requestDownloadManifest(bool allowCell, const PVAbsoluteTime& now);
    void requestDownloadWifiTile(bool allowCell, const QJDaemonLocation& location, const PVAbsoluteTime& now);

    QJITransitTilePreloaderExternal* external() const { return fExternal; }
    double lastManifestRequestTime() const { return fLastManifestRequestTime; }
    double lastTileRequestTime() const { return fLastTileRequestTime; }
    const QJDaemonLocation& lastRequestedLocation() const { return fLastRequestedLocation; }

private:
    QJITransitTilePreloaderExternal* fExternal;
    QJDistanceCalc fDistanceCalc;
    double fLastManifestRequestTime = 0;
    double fLastTileRequestTime = 0;
    QJDaemonLocation fLastRequestedLocation;
};
