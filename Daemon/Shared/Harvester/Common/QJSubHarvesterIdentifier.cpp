#include "Daemon/Shared/Harvester/Common/QJSubHarvesterIdentifier.h"

namespace {
struct Identity {
    const char* name;
    uint32_t requestCode;
};
constexpr Identity kIdentities[] = {
    {"QJSubHarvesterCell", 100},  {"QJSubHarvesterWifi", 100},   {"QJSubHarvesterTracks", 101},
    {"QJSubHarvesterRealtime", 101}, {"QJSubHarvesterApp", 102}, {"QJSubHarvesterPass", 103},
    {"QJSubHarvesterIndoor", 105}, {"QJSubHarvesterPressure", 106}, {"QJSubHarvesterPoi", 108},
    {"QJSubHarvesterTrace", 109}, {"Unknown", 0},
};
const Identity& identity(int32_t identifier) {
    if (identifier < 0 || identifier > kQJSubHarvesterIdentifierUnknown)
        return kIdentities[kQJSubHarvesterIdentifierApp];
    return kIdentities[identifier];
}
} // namespace

const char* QJSubHarvesterIdentifierName(int32_t identifier) {
    return identity(identifier).name;
}

uint32_t QJSubHarvesterRequestCode(int32_t identifier) {
    return identity(identifier).requestCode;
}

#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"

const char* QJHarvestNotificationTypeToString(int32_t type) {
    static const char* kNames[kQJHarvestNotificationTypeCount] = {
        "kQJHarvestStatus",    "kQJHarvestLocation",      "kQJHarvestGpsLocation",
        "kQJHarvestMotionState", "kQJHarvestTelephony",   "kQJHarvestAppSageAuthorization",
        "kQJHarvestPassora",   "kQJHarvestLeechedVisit",  "kQJHarvestWifi"};
    return type >= 0 && type < kQJHarvestNotificationTypeCount ? kNames[type] : "UNKNOWN";
}
