#pragma once
// The service objects of the cell tile managers: "QJCellTilesManager" on "QJCellTilesManagerSilo" and
// "QJCoarseCellTilesManager" on "QJCoarseCellTilesManagerSilo". Each makes its manager once per process
// with the daemon's environment, adapts it as notifier, serves the tile download request (a type the
// manager does not keep is a broken invariant of the caller) and runs the cell positioning's work with
// the manager on its silo.
#include "Daemon/Shared/Tiles/QJCellTilesManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJCellTilesManager;
class QJCoarseCellTilesManager;

template <class Manager>
class QJCellTileManagerAdapter : public QJNotifierServiceAdapter, public virtual QJCellTilesManagerProtocol {
public:
    QJCellTileManagerAdapter();
    ~QJCellTileManagerAdapter() override;
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    Manager* adaptee() const { return fManager.get(); }

    void requestCellTileDownloadByType(int32_t tileType, double latitude, double longitude,
                                       uint64_t secKey) override;
    bool syncgetDoSyncOnCellTilesManager(QJCellTilesManagerBlock block) override;

private:
    std::shared_ptr<Manager> fManager;
};

using QJCellTilesManagerAdapter = QJCellTileManagerAdapter<QJCellTilesManager>;
using QJCoarseCellTilesManagerAdapter = QJCellTileManagerAdapter<QJCoarseCellTilesManager>;

extern template class QJCellTileManagerAdapter<QJCellTilesManager>;
extern template class QJCellTileManagerAdapter<QJCoarseCellTilesManager>;
