#pragma once
// The metric records the statistics hub asks components to fill (header only; the hub sets the
// validity flag, time stamp and bundle identifier and submits them).
#include <cstdint>
#include <string>

namespace QJDaemonStats_Type {

// Metric id 0xA002A: how the cell location provider resolved its cell positions.
struct LocationCellTowerSources {
    static constexpr uint32_t kMetricId = 0xA002A;
    bool valid = false;
    double timestamp = 0;
    std::string bundleIdentifier;
    int32_t attempts = 0;
    int32_t network = 0;
    int32_t tiles = 0;
    int32_t unknown = 0;
    int32_t nPxr = 0;
    int32_t cellsPxr = 0;
    int32_t nCurrent = 0;
    int32_t kbCurrent = 0;
    int32_t nNeighbor = 0;
    int32_t kbNeighbor = 0;
};

} // namespace QJDaemonStats_Type
