#pragma once
// Values the telephony service's protocol carries: a query's result with its out-value.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"

#include <cstdint>
#include <string>

struct QJTelephonyCellsResult {
    bool ok = false;
    QJCellVector cells;
};
struct QJTelephonyCountResult {
    bool ok = false;
    uint32_t count = 0;
};
struct QJTelephonyIntResult {
    bool ok = false;
    int32_t value = 0;
};
struct QJTelephonyStringResult {
    bool ok = false;
    std::string value; // empty when the query failed
};
