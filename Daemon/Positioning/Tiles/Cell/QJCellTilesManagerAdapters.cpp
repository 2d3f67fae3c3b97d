/*
 * Drives two cell tile managers through one adapter template, with a traits table supplying the
 * names and the environment class in which they differ. The first beginService for a manager type
 * builds the shared manager and links it to its environment; later adapters of that type reuse it.
 * beginService therefore has to come before a download request, which checks the tile type and
 * passes the call on. The instantiations at the end emit the code the header declares as extern.
 */
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerAdapters.h"

#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerExternal.h"
#include "Daemon/Positioning/Tiles/Cell/QJCoarseCellTilesManager.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

namespace {
template <class Manager> struct Traits;
template <> struct Traits<QJCellTilesManager> {
    using External = QJCellTilesManagerExternal;
    static constexpr const char* silo = "QJCellTilesManagerSilo";
    static constexpr const char* adapter = "QJCellTilesManagerAdapter";
    static constexpr const char* supported = "QJCellTilesManager::isSupportedTileType(tileType)";
};
template <> struct Traits<QJCoarseCellTilesManager> {
    using External = QJCoarseCellTilesManagerExternal;
    static constexpr const char* silo = "QJCoarseCellTilesManagerSilo";
    static constexpr const char* adapter = "QJCoarseCellTilesManagerAdapter";
    static constexpr const char* supported = "QJCoarseCellTilesManager::isSupportedTileType(tileType)";
};

// One manager per process, made by the first beginService.
template <class Manager> std::shared_ptr<Manager>& sharedManager() {
    // The pointer object is allocated and never freed, so no static destructor tears the manager
    // down at process exit. As a static of a template function it exists separately for each
    // manager type.
    static auto* manager = new std::shared_ptr<Manager>;
    return *manager;
}
} // namespace

template <class Manager>
QJCellTileManagerAdapter<Manager>::QJCellTileManagerAdapter()
    : QJNotifierServiceAdapter(&QJCellTilesManagerProtocol::protocolDescriptor(),
                               &QJCellTilesManagerClientProtocol::protocolDescriptor()) {}

template <class Manager> QJCellTileManagerAdapter<Manager>::~QJCellTileManagerAdapter() {
    // The empty block owns the adapter's reference, so it is released on the silo, not on the
    // thread destroying the adapter. The shared pointer above still holds the manager.
    if (fManager)
        getSilo()->async([manager = std::move(fManager)] {});
}

template <class Manager> QJSiloRef QJCellTileManagerAdapter<Manager>::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create(Traits<Manager>::silo);
    return sSilo;
}

template <class Manager>
void QJCellTileManagerAdapter<Manager>::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

template <class Manager> void QJCellTileManagerAdapter<Manager>::registerServiceClass() {
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<QJCellTileManagerAdapter<Manager>>(Traits<Manager>::adapter); });
}

template <class Manager> void QJCellTileManagerAdapter<Manager>::beginService() {
    std::shared_ptr<Manager>& shared = sharedManager<Manager>();
    if (!shared) {
        auto external = std::make_unique<typename Traits<Manager>::External>(universe());
        // The manager's constructor takes the environment and the environment needs the manager,
        // so the raw pointer is kept before ownership moves away and the two are linked
        // afterwards.
        auto* surroundings = external.get();
        shared = std::make_shared<Manager>(universe(), std::move(external));
        surroundings->attach(shared.get());
    }
    fManager = shared;
    setAdaptedNotifier(fManager.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

template <class Manager> void QJCellTileManagerAdapter<Manager>::endService() {
    if (fManager)
        fManager->shutdown();
}

template <class Manager>
void QJCellTileManagerAdapter<Manager>::requestCellTileDownloadByType(int32_t tileType, double latitude,
                                                                      double longitude, uint64_t secKey) {
    if (!Manager::isSupported(tileType)) {
        TILE_FAULT("Non-cell tile Assertion, %{public}s", Traits<Manager>::supported);
        PV_ASSERT_MSG(false, Traits<Manager>::supported);
        // Keeps an unsupported type away from the manager if the assertion lets execution go on.
        return;
    }
    fManager->requestDownload(tileType, latitude, longitude, secKey, fManager->now());
}

template <class Manager>
bool QJCellTileManagerAdapter<Manager>::syncgetDoSyncOnCellTilesManager(QJCellTilesManagerBlock block) {
    // False tells the caller that its block did not run. Otherwise the block runs here on the
    // calling thread, with no hop to the silo.
    if (!fManager || !block.run)
        return false;
    block.run(fManager.get());
    return true;
}

template class QJCellTileManagerAdapter<QJCellTilesManager>;
template class QJCellTileManagerAdapter<QJCoarseCellTilesManager>;
