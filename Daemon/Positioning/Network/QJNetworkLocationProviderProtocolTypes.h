#pragma once
// Values the network location provider's protocol carries: the lists of a location query, a cache
// lookup's result with its position, a best match with its level, the query statistics and a response
// listener's address (the listener is called on the provider's silo and must outlive its registration).
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <vector>

class QJNetworkLocationServerResponseListener;

using QJMacAddressVector = std::vector<QJMacAddress>;
using QJFenceKeyVector = std::vector<int32_t>;

struct QJNetworkLocationQuery {
    std::vector<QJTelephonyService_Type::Cell> gsm;
    std::vector<QJTelephonyService_Type::ScdmaCell> scdma;
    std::vector<QJTelephonyService_Type::CdmaCell> cdma;
    std::vector<QJTelephonyService_Type::LteCell> lte;
    QJMacAddressVector wifis;
    bool useCache = true;
    bool isPiggybackNearbyWifis = false;
    bool isPiggybackNearbyCells = false;
};

struct QJNetworkLocationLookup {
    bool found = false;
    QJDaemonLocation location;
};

struct QJNetworkLocationMatch {
    int32_t level = 0; // QJNetworkLocationProvider::BestMatchLevel
    QJDaemonLocation location;
};

// QJDaemonStats_Type::LocationNetworkQueries: the counts since the previous report.
struct QJNetworkLocationQueries {
    uint32_t cellsQueried = 0;
    uint32_t wifisQueried = 0;
    uint32_t locationsQueried = 0;
    uint32_t totalRequests = 0;
    uint32_t totalRequestsSuccessful = 0;
};

struct QJNetworkLocationListenerRef {
    QJNetworkLocationServerResponseListener* listener = nullptr;
};
