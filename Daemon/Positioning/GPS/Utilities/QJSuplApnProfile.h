#pragma once
// The SUPL APN profile the baseband positioning engine takes with its set-SUPL-APN-profiles request
// (the position-service manager sends it; this record is all of it that exists so far).
#include <string>

namespace QJQmiClientManager_Type {
struct SuplApnProfiles {
    int apn = 0;
    int pdnType = 0;
    std::string apnName;
};
} // namespace QJQmiClientManager_Type
