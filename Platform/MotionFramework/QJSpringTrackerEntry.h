#pragma once
// QJSpringTrackerEntry: one sleep-history event of spring tracking (the moment the wearer got up), the
// record the spring tracker's history stores and the motion framework's JXSleepData is made from.
#include <array>
#include <cstdint>

struct QJSpringTrackerEntry {
    uint64_t id = 0;                       // row id in "SleepHistory"; 0 before insertion
    std::array<uint8_t, 16> databaseId{};  // UUID of the database the event was read from
    std::array<uint8_t, 16> auxiliaryId{}; // zero in every event the daemon makes
    double startTime = 0;                  // absolute seconds
    int32_t eventType = 0;                 // spring tracking writes 0

    bool operator==(const QJSpringTrackerEntry&) const = default;
};
