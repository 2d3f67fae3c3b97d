#pragma once
// QJCellTilesManagerBlock: work the cell positioning hands to a cell tile manager ("QJCellTilesManager",
// "QJCoarseCellTilesManager") to run with the manager on the manager's silo (syncgetDoSyncOnCellTilesManager).
#include <functional>

class QJCellTilesManagerCore;

struct QJCellTilesManagerBlock {
    std::function<void(QJCellTilesManagerCore*)> run;
};
