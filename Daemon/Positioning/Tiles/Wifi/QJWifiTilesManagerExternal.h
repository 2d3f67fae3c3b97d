#pragma once
// QJWifiTilesManagerExternal: the Wi-Fi tiles manager's surroundings in the daemon. Attached to its
// manager on the manager's silo, it follows for it the client manager's location-services switch and
// reset (4, 0), the data-protection manager's availability (0), the daemon status's reachability (6),
// the location controller's passive locations (5) and the companion's paired-phone link (5); it runs the
// aged-tile clean-up every "CleanupInterval" seconds (21600), owns the tile download scheduling client,
// a Wi-Fi service client for the power state, and the server response listener it registers with the
// network location provider. The state as it is when attached is handed to the manager once.
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"

#include <memory>

class QJIntersiloUniverse;
class QJTileDownloadSchedulingClient;
class QJWifiServerResponseListener;
class QJWifiServiceClient;

class QJWifiTilesManagerExternal : public QJIWifiTilesManagerExternal {
public:
    explicit QJWifiTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJWifiTilesManagerExternal() override;
    void attach(QJWifiTilesManager* manager);

    bool isWifiPowerOn() override;
    bool isDataProtected() override;
    bool isBroadConnection() override;
    void clearServerResponseTiles() override;
    bool areLocationServicesEnabled() override;
    double getCurrentTime() override;
    bool isWatch() override;
    bool isWatchCompanion() override;
    void scheduleTileDownloadIfNecessary() override;

    // The aged-tile timer's handler, on the manager's silo.
    void onCleanupAgedTiles();
    QJWifiServerResponseListener* responseListener() const { return fListener.get(); }

private:
    struct Links;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJWifiTilesManager* fManager = nullptr;
    double fCleanupInterval = 21600;
    std::unique_ptr<Links> fLinks;
    std::unique_ptr<QJWifiServiceClient> fWifi;
    std::unique_ptr<QJWifiServerResponseListener> fListener;
    std::shared_ptr<QJTileDownloadSchedulingClient> fSchedulingClient;
};
