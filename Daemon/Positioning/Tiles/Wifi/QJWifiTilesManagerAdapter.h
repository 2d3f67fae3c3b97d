#pragma once
// The service object of the Wi-Fi tiles manager: "QJWifiTilesManager" on "QJWifiTilesManagerSilo". It
// makes the manager once per process with the daemon's environment, adapts it as notifier, serves the
// tile download request and the input-point count, and runs work with the manager on its silo.
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJWifiTilesManager;

class QJWifiTilesManagerAdapter : public QJNotifierServiceAdapter, public virtual QJWifiTilesManagerProtocol {
public:
    QJWifiTilesManagerAdapter();
    ~QJWifiTilesManagerAdapter() override;
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // The process's manager, made by the first beginService (null before).
    static std::shared_ptr<QJWifiTilesManager> instance();

    void beginService() override;
    void endService() override;
    QJWifiTilesManager* adaptee() const { return fManager.get(); }

    void requestTileDownloadForLat(double latitude, double longitude, QJTileFileDownloadDetails details) override;
    int32_t syncgetNumberOfInputVuvUsedInWifiTileForCoordinate(double latitude, double longitude) override;
    bool syncgetDoSyncOnWifiTilesManager(QJWifiTilesManagerBlock block) override;

private:
    std::shared_ptr<QJWifiTilesManager> fManager;
};
