#pragma once
// Background download opportunities for the tiles managers.
//
// QJTileDownloadSchedulingService ("QJTileDownloadSchedulingService", on its own silo): subscribed clients
// are called with requirement 1 when the one-shot activity that needs an inexpensive network runs and
// with 0 when the one that needs any network runs. A subscription registers whichever of the two is not
// outstanding; a run clears its flag on the silo and calls every client then subscribed.
//
// QJTileDownloadSchedulingClient: a tiles manager's end (made by its environment on the manager's silo).
// It subscribes and requests on the first scheduleTileDownloadIfNecessary, requests again only once an
// opportunity came since the last request, unsubscribes once both kinds came, and hands every
// opportunity to its delegate. Everything runs on the manager's silo.
#include "Daemon/Positioning/Tiles/Scheduling/QJTileDownloadSchedulingServiceProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>
#include <vector>

class QJIntersiloUniverse;

// 0: cellular connectivity will do; 1: Wi-Fi connectivity.
using QJTileDownloadReachabilityRequirement = int32_t;

class QJITileDownloadSchedulingClientDelegate {
public:
    virtual ~QJITileDownloadSchedulingClientDelegate() = default;
    virtual void onScheduledTileDownloadsCallback(QJTileDownloadReachabilityRequirement requirement) = 0;
};

class QJTileDownloadSchedulingService : public QJIntersiloService,
                                        public virtual QJTileDownloadSchedulingServiceProtocol {
public:
    static constexpr const char* kServiceName = "QJTileDownloadSchedulingService";
    static constexpr const char* kWifiActivity = "com.veltrix.vantaged.TileDownloadWifiReachability";
    static constexpr const char* kCellActivity = "com.veltrix.vantaged.TileDownloadCellReachability";

    QJTileDownloadSchedulingService();
    ~QJTileDownloadSchedulingService() override;
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override {}
    void endService() override {}

    void
    requestForSchedulingTileDownload(std::shared_ptr<QJTileDownloadSchedulingClientProtocol> client) override;
    void stopListeningForForScheduledTileDownload(
        std::shared_ptr<QJTileDownloadSchedulingClientProtocol> client) override;

    void scheduleDownloadsWithWifiConnectivity();
    void scheduleDownloadsWithCellularConnectivity();

    size_t clientCount() const { return fClients.size(); }
    bool hasRegisteredForWifiConnectivity() const { return fWifiRegistered; }
    bool hasRegisteredForCellularConnectivity() const { return fCellularRegistered; }

private:
    void schedule(bool wifi);
    void onRun(bool wifi);

    std::vector<std::shared_ptr<QJTileDownloadSchedulingClientProtocol>> fClients;
    bool fWifiRegistered = false;
    bool fCellularRegistered = false;
};

class QJTileDownloadSchedulingClient : public QJIntersiloProxyDelegateProtocol,
                                       public virtual QJTileDownloadSchedulingClientProtocol,
                                       public std::enable_shared_from_this<QJTileDownloadSchedulingClient> {
public:
    QJTileDownloadSchedulingClient(std::shared_ptr<QJIntersiloUniverse> universe,
                                   QJITileDownloadSchedulingClientDelegate* delegate);
    ~QJTileDownloadSchedulingClient() override;

    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

    void scheduleTileDownloadIfNecessary();
    void onScheduledTileDownloadWithReachabilityRequirement(int32_t requirement) override;

    bool isSubscribed() const { return fProxy != nullptr; }
    bool hasExecutedScheduleFromCellularConnectivity() const { return fCellularDone; }
    bool hasExecutedScheduleFromWifiConnectivity() const { return fWifiDone; }

private:
    bool fValid = true;
    std::shared_ptr<QJTileDownloadSchedulingServiceProtocol> fProxy;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    bool fCellularDone = false;
    bool fWifiDone = false;
    QJITileDownloadSchedulingClientDelegate* fDelegate;
};
