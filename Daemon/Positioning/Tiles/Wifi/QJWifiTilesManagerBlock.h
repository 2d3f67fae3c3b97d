#pragma once
// Work run with the Wi-Fi tiles manager on its silo, waited for (syncgetDoSyncOnWifiTilesManager).
#include <functional>

class QJWifiTilesManager;

struct QJWifiTilesManagerBlock {
    std::function<void(QJWifiTilesManager*)> run;
};
