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
struct QJTelephonyBoolResult {
    bool ok = false;
    bool value = false; // false when the query failed
};
struct QJTelephonyCdmaCellResult {
    bool ok = false;
    QJTelephonyService_Type::CdmaCell cell; // the default record when there is none
};
// The serving cell's identity from the registration; a query that failed leaves -1 from there on.
struct QJTelephonyGsmCellResult {
    bool ok = false;
    int32_t mcc = -1, mnc = -1, lac = -1, ci = -1;
};
// The uplink as last reported (-1 until then); always ok.
struct QJTelephonyUplinkResult {
    bool ok = true;
    float frequency = -1.0f, bandwidth = -1.0f;
};
