#pragma once
// The unified cell location provider ("UnifiedCell"): keeps the current cells of each SIM slot as the
// telephony layer reports them and, while location clients exist, runs the cell refresh logic over them:
// the preferred cell position is published as Location, no known position as LocationUnavailable. A
// propagation timer computes again 300 seconds after each computation. Lives on its silo; every handler
// holds the notifier lock.
//
// The cells come from the telephony service ("QJTelephonyService"): its "kCellInfoNotification" per SIM
// slot while location clients exist, its disconnection and reset; a refresh of the cell monitor asks the
// service, which answers with the cells again. The daemon status (wake, data reachability), the client
// manager (location services off, reset) and the companion (paired phone nearby) are followed when the
// vendor has them, and so are the network location provider (its stored cells and failed queries) and
// the cell and coarse cell tiles managers (their downloads). Positions come from a QJCellLocationSource:
// in the daemon the network provider's caches and queries, the local tables where it is not vended. A
// test without a telephony service may set its own refresh hook.
#include "Daemon/Positioning/Cell/QJCellLocationMTX.h"
#include "Daemon/Positioning/Cell/QJCellLocationSource.h"
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderLogic.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <functional>
#include <memory>

class QJTimer;

class QJUnifiedCellLocationProvider : public QJLocationProvider,
                                      public QJUnifiedCellLocationProviderLogic::ICellLocationProvider {
public:
    QJUnifiedCellLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe,
                                  std::shared_ptr<QJCellLocationSource> source);
    ~QJUnifiedCellLocationProvider() override;

    void shutdown() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // One SIM slot's cells (slotId 1 or 2); empty: the slot reports no cells.
    void onCellInfo(uint32_t slotId, const QJCellVector& cells);
    void onTelephonyDisconnected();
    void onTelephonyReset();
    // The telephony service's notifications, by name (data: the information dictionary, may be null).
    void onTelephonyNotification(const std::string& name, const PVDictionaryRef& data);
    void onStatusNotification(int32_t notification, int32_t reachability);
    // The network location provider stored cellsStored cell positions (its notification 0): with clients,
    // counted as a server reply and computed again. Its query failed (3): a published position that no
    // longer stands for the first current cell is withdrawn.
    void onNetworkLocationNotification(int32_t notification, int32_t cellsStored = 0);
    void onClientNotification(int32_t notification, int32_t locationServicesState);
    void onCompanionNotification(int32_t notification, bool connected);
    bool isCompanionNearby() const { return fCompanionNearby; }
    int32_t reachability() const { return fReachability; }
    void refreshCellState(const char* reason);
    void setRefreshCellMonitor(std::function<void()> refresh) { fRefreshCellMonitor = std::move(refresh); }
    void getCellTowerSourcesMetric(QJDaemonStats_Type::LocationCellTowerSources& metric);
    // A cell tile or coarse cell tile was downloaded (their notification 0): counted in the metrics only.
    void onTileDownloadNotification(int32_t notification, int32_t tileSize, bool isCurrent);
    const QJCellLocationMTX& metrics() const { return fMetrics; }

    const QJCellVector& currentCells() const { return fCurrentCells; }
    double propagationFireTime() const { return fTimerFireTime; }

    // ICellLocationProvider
    void setCellLocationPropagationTimer(const std::string& reason, PVAbsoluteTime base,
                                         double interval) override;
    QJCellMatch::BestMatchLevel getCellFromNetworkLocationProvider(const QJCell& cell,
                                                                   QJDaemonLocation& location) override;
    QJCellMatch::BestMatchLevel getCellFromTilesManager(const QJCell& cell,
                                                        QJDaemonLocation& location) override;
    bool hasLocationClients() override;
    bool hasSpectatorClients() override;
    void handleLocationFailed(const std::string& reason) override;
    void publishLocation(const QJLocationProvider_Type::NotificationData& data) override;
    bool queryCellLocations() override;
    bool isUseNetworkLocationProvider() override { return fIsUseNetworkLocationProvider; }
    void showCellUIDialog(const QJCell& cell, const QJDaemonLocation& location, bool known) override;
    void recordLocationAttempt(int network, int tiles, int unknown) override;
    void logCellRefreshOutcome(const std::string& outcome) override;
    void setCurrentCell(const QJCell& cell, const QJDaemonLocation& location) override;
    int32_t cellTransmitStatus() override;
    void requestCellTileDownload(int32_t tileType, double latitude, double longitude,
                                 uint64_t secKey) override;

private:
    bool clientsExist();
    void clearCurrentCells(const char* reason);
    void compute();
    void onDelayedCellPropagationTimer();
    void onNetworkQueryFailed();

    void createClients();

    struct TelephonyLink; // the telephony service's client and proxy
    std::unique_ptr<TelephonyLink> fTelephony;
    struct NetworkLink; // the network location provider's client and proxy
    std::unique_ptr<NetworkLink> fNetwork;
    std::shared_ptr<void> fStatusClient;
    std::shared_ptr<void> fClientManagerClient;
    std::shared_ptr<void> fCompanionClient;
    int32_t fReachability = 0;
    bool fCompanionNearby = false;
    std::shared_ptr<QJCellLocationSource> fSource;
    std::function<void()> fRefreshCellMonitor;
    bool fCellShowUIUnknownCell = false;
    std::string fLastNotice;
    QJCell fPublishedCell;
    QJDaemonLocation fPublishedLocation;
    QJCellVector fCurrentCells;
    QJCellVector fSlotCells[2];
    bool fIsUseNetworkLocationProvider = true;
    bool fIsUseTilesManager = true;
    std::shared_ptr<QJTimer> fTimer;
    double fTimerFireTime = -1;
    const char* fTimerReason = "na";
    QJCellLocationMTX fMetrics;
    std::shared_ptr<void> fCellTilesClient;
    std::shared_ptr<void> fCoarseCellTilesClient;
};
