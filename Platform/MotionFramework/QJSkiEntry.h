#pragma once
// QJSkiEntry: one ski history entry, the record the ski notifier stores and publishes. The motion
// framework's JXSkiData is made from it and converted back to it field by field, so its layout is fixed:
// 96 bytes, in this order.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)
struct QJSkiEntry {
    uint64_t id = 0;                // row identifier; 0 when not read from the history
    uint8_t databaseId[16] = {};    // UUID of the database the entry was read from (zero in new entries)
    uint8_t sessionId[16] = {};     // UUID of the skiing session; zero outside a session
    double startTime = 0;           // absolute time (s)
    double endTime = 0;             // absolute time (s); equal to startTime in a session's first entry
    double runDistance = 0;         // m
    double runAvgSpeed = 0;         // m/s
    double runMaxSpeed = 0;         // m/s
    double runSlope = 0;            // rad
    double runElevationDescent = 0; // m
};
#pragma pack(pop)
static_assert(sizeof(QJSkiEntry) == 96);
static_assert(offsetof(QJSkiEntry, startTime) == 40 && offsetof(QJSkiEntry, runElevationDescent) == 88);
