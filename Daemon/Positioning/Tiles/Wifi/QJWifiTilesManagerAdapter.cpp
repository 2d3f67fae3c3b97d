#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerAdapter.h"

#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerExternal.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

namespace {
std::shared_ptr<QJWifiTilesManager>& sharedManager() {
    static auto* manager = new std::shared_ptr<QJWifiTilesManager>;
    return *manager;
}
} // namespace

QJWifiTilesManagerAdapter::QJWifiTilesManagerAdapter()
    : QJNotifierServiceAdapter(&QJWifiTilesManagerProtocol::protocolDescriptor(),
                               &QJWifiTilesManagerClientProtocol::protocolDescriptor()) {}

QJWifiTilesManagerAdapter::~QJWifiTilesManagerAdapter() {
    if (fManager)
        getSilo()->async([manager = std::move(fManager)] {});
}

QJSiloRef QJWifiTilesManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJWifiTilesManagerSilo");
    return sSilo;
}

void QJWifiTilesManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJWifiTilesManagerAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJWifiTilesManagerAdapter>("QJWifiTilesManagerAdapter"); });
}

std::shared_ptr<QJWifiTilesManager> QJWifiTilesManagerAdapter::instance() {
    return sharedManager();
}

void QJWifiTilesManagerAdapter::beginService() {
    std::shared_ptr<QJWifiTilesManager>& shared = sharedManager();
    if (!shared) {
        auto external = std::make_unique<QJWifiTilesManagerExternal>(universe());
        QJWifiTilesManagerExternal* surroundings = external.get();
        shared = std::make_shared<QJWifiTilesManager>(universe(), std::move(external),
                                                      QJWifiAccessPointLocationService::instance(universe()));
        surroundings->attach(shared.get());
    }
    fManager = shared;
    setAdaptedNotifier(fManager.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJWifiTilesManagerAdapter::endService() {
    if (fManager)
        fManager->shutdown();
}

void QJWifiTilesManagerAdapter::requestTileDownloadForLat(double latitude, double longitude,
                                                          QJTileFileDownloadDetails details) {
    if (fManager)
        fManager->requestDownload(QJTilesManager_Type::WIFI_Location, latitude, longitude, "", details,
                                  fManager->now());
}

int32_t QJWifiTilesManagerAdapter::syncgetNumberOfInputVuvUsedInWifiTileForCoordinate(double latitude,
                                                                                     double longitude) {
    return fManager ? fManager->numberOfInputVuvUsedInWifiTileForCoordinate(latitude, longitude) : -1;
}

bool QJWifiTilesManagerAdapter::syncgetDoSyncOnWifiTilesManager(QJWifiTilesManagerBlock block) {
    if (!fManager || !block.run)
        return false;
    block.run(fManager.get());
    return true;
}
