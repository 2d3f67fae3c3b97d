#pragma once
// The trip policy's bindings: the client manager's location clients and the telephony service's serving
// cells through their proxies (synchronous calls into their silos), and the daemon setting. A service this
// daemon does not run answers nothing.
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTripInterface.h"

#include <memory>
#include <string>
#include <vector>

class QJIntersiloUniverse;

class QJPolicyTripExternal : public QJPolicyTripInterface::External {
public:
    explicit QJPolicyTripExternal(std::shared_ptr<QJIntersiloUniverse> universe);

    void applyBundleId(QJTracksHarvestDataType::HarvestData& data) override;
    bool getServingCells(std::vector<QJCell>& cells, bool addNeighborCells) override;
    bool getMaxTripDuration(double& out) override;

    // The keys as a pretty-printed JSON array of strings (two-space indent, one per line); false when a
    // key cannot be written.
    static bool prettyJsonArray(const std::vector<std::string>& keys, std::string& out, std::string& error);

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};
