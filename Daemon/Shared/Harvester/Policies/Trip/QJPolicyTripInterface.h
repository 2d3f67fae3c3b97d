#pragma once
// The trip policy's road to the daemon: the client manager's location clients, the telephony service's
// serving cells and the maximum trip duration setting. Tests give a double.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/Harvester/Common/QJTracksHarvestDataType.h"

#include <vector>

class QJPolicyTripInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // The non-system location client into bundleId and the location clients as pretty-printed JSON
        // array text into bundleIds; each left unchanged when there is none.
        virtual void applyBundleId(QJTracksHarvestDataType::HarvestData& data) = 0;
        virtual bool getServingCells(std::vector<QJCell>& cells, bool addNeighborCells) = 0;
        // Setting "MaxTripDuration" (seconds): false, and out untouched, when absent.
        virtual bool getMaxTripDuration(double& out) = 0;
    };
};
