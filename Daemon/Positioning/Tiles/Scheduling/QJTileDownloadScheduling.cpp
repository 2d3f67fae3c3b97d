#include "Daemon/Positioning/Tiles/Scheduling/QJTileDownloadScheduling.h"

#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <mutex>

namespace {

PVDictionaryRef oneShotCriteria(bool inexpensive) {
    using namespace PVBackgroundActivityCriteria;
    return PVDictionary::create({
        {kRepeating, PVBoolean::falseValue()},
        {kPriority, PVString::create(kPriorityUtility)},
        {kAllowBattery, PVBoolean::trueValue()},
        {kRequireNetworkConnectivity, PVBoolean::trueValue()},
        {kRequireInexpensiveNetworkConnectivity, PVBoolean::create(inexpensive)},
        {kNetworkTransferDirection, PVString::create(kNetworkTransferDirectionDownload)},
        {kGracePeriod, PVNumber::createDouble(1)},
        {kRequiresClassC, PVBoolean::trueValue()},
        {kDelay, PVNumber::createDouble(1)},
    });
}

} // namespace

QJTileDownloadSchedulingService::QJTileDownloadSchedulingService()
    : QJIntersiloService(&QJTileDownloadSchedulingServiceProtocol::protocolDescriptor(),
                         &QJTileDownloadSchedulingClientProtocol::protocolDescriptor()) {}

QJTileDownloadSchedulingService::~QJTileDownloadSchedulingService() {
    fClients.clear();
    PVBackgroundActivityScheduler::unregisterActivity(kWifiActivity);
    PVBackgroundActivityScheduler::unregisterActivity(kCellActivity);
}

QJSiloRef QJTileDownloadSchedulingService::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJTileDownloadSchedulingServiceSilo");
    return sSilo;
}

void QJTileDownloadSchedulingService::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJTileDownloadSchedulingService::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJTileDownloadSchedulingService>(kServiceName); });
}

void QJTileDownloadSchedulingService::requestForSchedulingTileDownload(
    std::shared_ptr<QJTileDownloadSchedulingClientProtocol> client) {
    if (!client)
        return;
    if (std::find(fClients.begin(), fClients.end(), client) != fClients.end()) {
        TILE_DEFAULT("#tiledownloadscheduler, warning, client is re-subscribing");
    } else {
        fClients.push_back(client);
        TILE_DEFAULT("#tiledownloadscheduler, add client, count, %ld", long(fClients.size()));
    }
    if (!fWifiRegistered)
        scheduleDownloadsWithWifiConnectivity();
    if (!fCellularRegistered)
        scheduleDownloadsWithCellularConnectivity();
}

void QJTileDownloadSchedulingService::stopListeningForForScheduledTileDownload(
    std::shared_ptr<QJTileDownloadSchedulingClientProtocol> client) {
    fClients.erase(std::remove(fClients.begin(), fClients.end(), client), fClients.end());
    TILE_DEFAULT("#tiledownloadscheduler, client unsubscribe, count, %{public}ld", long(fClients.size()));
}

void QJTileDownloadSchedulingService::scheduleDownloadsWithWifiConnectivity() {
    schedule(true);
}

void QJTileDownloadSchedulingService::scheduleDownloadsWithCellularConnectivity() {
    schedule(false);
}

void QJTileDownloadSchedulingService::schedule(bool wifi) {
    bool& registered = wifi ? fWifiRegistered : fCellularRegistered;
    if (registered) {
        TILE_DEFAULT(
            "#tiledownloadscheduler, warning, rescheduling when at least one is already outstanding, "
            "will skip");
        return;
    }
    std::weak_ptr<QJIntersiloService> weak = weak_from_this();
    QJSiloRef s = silo();
    PVBackgroundActivityScheduler::registerActivity(
        wifi ? kWifiActivity : kCellActivity, oneShotCriteria(wifi),
        [weak, s, wifi](const PVBackgroundActivityRef& activity) {
            const int state = activity->state();
            TILE_DEFAULT("#tiledownloadscheduler, callback, %{public}d", state);
            if (state != kPVBackgroundActivityStateRun)
                return;
            s->async([weak, wifi] {
                if (auto service = std::static_pointer_cast<QJTileDownloadSchedulingService>(weak.lock()))
                    service->onRun(wifi);
            });
            if (!activity->setState(kPVBackgroundActivityStateDone))
                TILE_ERROR(
                    "#tiledownloadscheduler, failed to mark activity as done. current state, %{public}ld",
                    long(activity->state()));
        });
    registered = true;
}

void QJTileDownloadSchedulingService::onRun(bool wifi) {
    if (wifi)
        TILE_DEFAULT("#tiledownloadscheduler, run, wifi connectivity, client count, %{public}ld",
                     long(fClients.size()));
    else
        TILE_DEFAULT("#tiledownloadscheduler, run, cellular connectivity, client count, %{public}ld",
                     long(fClients.size()));
    (wifi ? fWifiRegistered : fCellularRegistered) = false;
    const auto clients = fClients;
    for (const auto& client : clients)
        client->onScheduledTileDownloadWithReachabilityRequirement(wifi ? 1 : 0);
}

QJTileDownloadSchedulingClient::QJTileDownloadSchedulingClient(
    std::shared_ptr<QJIntersiloUniverse> universe, QJITileDownloadSchedulingClientDelegate* delegate)
    : fUniverse(std::move(universe)), fDelegate(delegate) {}

QJTileDownloadSchedulingClient::~QJTileDownloadSchedulingClient() {
    fProxy.reset();
    fUniverse.reset();
    fValid = false;
    fDelegate = nullptr;
}

void QJTileDownloadSchedulingClient::scheduleTileDownloadIfNecessary() {
    if (!fProxy) {
        auto vendor = fUniverse ? fUniverse->vendor() : nullptr;
        if (vendor)
            fProxy = vendor->proxyForService<QJTileDownloadSchedulingServiceProtocol>(
                QJTileDownloadSchedulingService::kServiceName);
        if (!fProxy) {
            TILE_ERROR("#tiledownloadscheduler, no scheduling service");
            return;
        }
        fProxy->registerDelegate(shared_from_this(), fUniverse->silo());
    } else if (!fCellularDone && !fWifiDone) {
        return; // the last request is still pending
    }
    fProxy->requestForSchedulingTileDownload(nullptr);
    fCellularDone = false;
    fWifiDone = false;
}

void QJTileDownloadSchedulingClient::onScheduledTileDownloadWithReachabilityRequirement(int32_t requirement) {
    if (requirement == 0)
        fCellularDone = true;
    else if (requirement == 1)
        fWifiDone = true;
    if (fCellularDone && fWifiDone && fProxy) {
        fProxy->stopListeningForForScheduledTileDownload(nullptr);
        fProxy.reset();
    }
    if (fDelegate)
        fDelegate->onScheduledTileDownloadsCallback(requirement);
}
