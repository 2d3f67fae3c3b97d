#pragma once
// The unified cell location provider ("UnifiedCell"): keeps the current cells of each SIM slot as the
// telephony layer reports them and, while location clients exist, runs the cell refresh logic over them:
// the preferred cell position is published as Location, no known position as LocationUnavailable. A
// propagation timer computes again 300 seconds after each computation. Lives on its silo; every handler
// holds the notifier lock.
//
// The telephony service, the network location provider and the tile managers are not vended yet: the
// cells arrive through onCellInfo (from the telephony layer's "kCellInfoNotification" once it exists),
// positions come from a QJCellLocationSource, and a refresh of the cell monitor is the hook given to
// setRefreshCellMonitor (the telephony layer answers with the cells again).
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
    void refreshCellState(const char* reason);
    void setRefreshCellMonitor(std::function<void()> refresh) { fRefreshCellMonitor = std::move(refresh); }
    void getCellTowerSourcesMetric(QJDaemonStats_Type::LocationCellTowerSources& metric);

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

private:
    bool clientsExist();
    void clearCurrentCells(const char* reason);
    void compute();
    void onDelayedCellPropagationTimer();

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
};
