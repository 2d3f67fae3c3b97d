/*
 * Exposes the tiles manager as an intersilo service: calls arriving on the adapter become calls on
 * one QJTilesManager, which adapters of the same vendor and root share. beginService has to run
 * first, because it fills fManager and makes that manager the notifier, and the request and
 * syncget methods use the pointer without testing it. Requests return nothing and the end of a
 * download reaches clients through the notifier, while the syncget methods pack the manager's
 * results into one answer value. Tile types arrive as plain integers, so they are checked before
 * the cast to TileType.
 */
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerExternal.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJVendorInstances.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <cmath>
#include <mutex>

QJTilesManagerAdapter::QJTilesManagerAdapter()
    : QJNotifierServiceAdapter(&QJTilesManagerProtocol::protocolDescriptor(),
                               &QJTilesManagerClientProtocol::protocolDescriptor()) {}

// The reference is handed to a block on the silo, so if it is the last one the manager is
// destroyed there and not on whichever thread drops the adapter. An adapter that never began its
// service has no manager and posts nothing.
QJTilesManagerAdapter::~QJTilesManagerAdapter() {
    if (fManager)
        getSilo()->async([manager = std::move(fManager)] {});
}

QJSiloRef QJTilesManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJTilesManagerSilo");
    return sSilo;
}

void QJTilesManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJTilesManagerAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJTilesManagerAdapter>("QJTilesManagerAdapter"); });
}

void QJTilesManagerAdapter::beginService() {
    // One manager per vendor and root (the daemon's one for its life), made by the first beginService.
    static auto* managers = new QJVendorInstances<QJTilesManager>(QJVendorInstancesBase::Key::kVendorAndRoot);
    fManager = managers->instance(universe(), [](const std::shared_ptr<QJIntersiloUniverse>& own) {
        auto external = std::make_unique<QJTilesManagerExternal>(own);
        // The raw pointer is taken before std::move empties the unique_ptr, and it stays usable
        // because the manager then owns the object. attach needs the finished manager, so it can
        // only follow as a separate step.
        QJTilesManagerExternal* surroundings = external.get();
        auto manager = std::make_shared<QJTilesManager>(own, std::move(external));
        // Without it the manager heard nothing of the daemon: no reachability, lock state or locations.
        surroundings->attach(manager.get());
        return manager;
    });
    setAdaptedNotifier(fManager.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJTilesManagerAdapter::endService() {
    if (fManager)
        fManager->shutdown();
}

QJTilesManager* QJTilesManagerAdapter::adaptee() const {
    return fManager.get();
}

namespace {
// Logs at fault level before asserting, so the failed condition is in the log whatever the
// assertion does. The requests use it because they have no answer to carry an error; the syncget
// methods that take a type return an empty or false answer instead.
void checkSupportedRequest(int32_t tileType) {
    if (!QJTilesManager::isSupportedTileType(tileType)) {
        PVLOG_FAULT(PVLogCreate("com.veltrix.vantaged.Tiles", "Generic"),
                    "TileType Assertion failed, %{public}s", "QJTilesManager::isSupportedTileType(tileType)");
        PV_ASSERT_MSG(false, "QJTilesManager::isSupportedTileType(tileType)");
    }
}
} // namespace

void QJTilesManagerAdapter::requestTileDownloadByType(int32_t tileType, double latitude, double longitude,
                                                      uint64_t seckey, QJTileFileDownloadDetails details) {
    checkSupportedRequest(tileType);
    fManager->requestDownload(QJTilesManager::TileType(tileType), latitude, longitude, seckey, "", details,
                              fManager->now());
}

void QJTilesManagerAdapter::requestTileDownloadByPath(int32_t tileType, std::string path,
                                                      QJTileFileDownloadDetails details) {
    // A tile named by path comes without position or key, so 0.0, 0.0 and kNoKey fill those
    // places. requestDownload ignores a keyless request for a set whose fSecKeyActive is on.
    checkSupportedRequest(tileType);
    fManager->requestDownload(QJTilesManager::TileType(tileType), 0.0, 0.0, TileId::kNoKey, path, details,
                              fManager->now());
}

void QJTilesManagerAdapter::enableAppTilesDownload(bool enable) {
    fManager->enableAppTilesDownload(enable);
}

QJTilesManagerTileStats QJTilesManagerAdapter::syncgetTileStats() {
    QJTilesManagerTileStats stats;
    fManager->getTileStats(stats);
    return stats;
}

QJTilesManagerTileFilePath QJTilesManagerAdapter::syncgetTileFilePath(int32_t tileType, double latitude,
                                                                      double longitude) {
    QJTilesManagerTileFilePath answer;
    // Callers are the daemon's own components; a type the manager does not keep answers nothing.
    if (!QJTilesManager::isSupportedTileType(tileType))
        return answer;
    answer.found =
        fManager->getRawTileFile(QJTilesManager::TileType(tileType), latitude, longitude, answer.path,
                                 answer.isFileAccessible, answer.isTileNotExistingOnServer) != nullptr;
    // Whatever the lookup left in path is emptied when no tile came back. The two flags are kept,
    // so a caller can still learn that the server has no such tile.
    if (!answer.found)
        answer.path.clear();
    return answer;
}

bool QJTilesManagerAdapter::syncgetDeleteTileFile(int32_t tileType, std::string path) {
    if (!QJTilesManager::isSupportedTileType(tileType))
        return false;
    return fManager->deleteTileFile(QJTilesManager::TileType(tileType), path.c_str());
}

QJTilesManagerAppAnswer
QJTilesManagerAdapter::syncgetAppAvailabilityForLocation(QJTilesManagerAppQuery query) {
    QJTilesManagerAppAnswer answer;
    QJTilesManager::SearchContext context;
    std::list<QJTilesManagerAppAvailability> apps;
    answer.available = fManager->getAppAvailabilityForArea(query.latitude, query.longitude, query.radius,
                                                           context, apps, query.includeRegionalApps);
    answer.apps.assign(apps.begin(), apps.end());
    return answer;
}

bool QJTilesManagerAdapter::syncgetListTilesDirectory(std::string directory, int32_t tileType, double time) {
    if (!QJTilesManager::isSupportedTileType(tileType))
        return false;
    return fManager->listTilesDirectory(directory, QJTilesManager::TileType(tileType), time);
}

QJTilesManagerRegionManifest QJTilesManagerAdapter::syncgetRegionPreloadManifest() {
    QJTilesManagerRegionManifest answer;
    answer.loaded = fManager->getRegionPreloadManifest(&answer.markets);
    return answer;
}
