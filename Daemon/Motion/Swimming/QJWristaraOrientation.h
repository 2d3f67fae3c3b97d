#pragma once
// QJWristaraOrientation: how the watch is worn, the wrist it is on and the side its crown faces, as the
// watch-orientation settings give them. A plain record copied by value.
#include <cstdint>

struct QJWristaraOrientation {
    int32_t wrist = 0;
    int32_t crown = 1;
};
