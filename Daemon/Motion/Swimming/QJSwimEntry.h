#pragma once
// A swim record of the swim notifier ("QJSwimNotifier"); the start time is -1 when there is no entry.
#include <cstdint>

struct QJSwimEntry {
    double startTime = 0; // absolute time (s)
    int32_t strokeCount = 0;
    int32_t strokeStyle = 0;
};
