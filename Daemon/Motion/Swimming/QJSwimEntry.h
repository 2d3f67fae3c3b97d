#pragma once
// A swim record of the swim notifier ("QJSwimNotifier"); the start time is -1 when there is no entry.
// strokeCount is the cumulative number of strokes and strokeStyle the style (0 when none); the swim
// data store builds the entries, the swim algorithm controller copies them whole to its caller.
#include <array>
#include <cstdint>

struct QJSwimEntry {
    double startTime = 0; // absolute time (s)
    int32_t strokeCount = 0;
    int32_t strokeStyle = 0;
    uint64_t identifier = 0;
    std::array<uint8_t, 16> uuid{};
    std::array<uint8_t, 16> sourceId{};
    double endTime = 0;   // absolute time (s)
    double timestamp = 0; // motion-clock time of the entry's end (s)
    double pace = 0;
    double distance = 0; // m
    int32_t paceSource = 0;
    int32_t totalLaps = 0;
    int32_t segment = 0;
};
