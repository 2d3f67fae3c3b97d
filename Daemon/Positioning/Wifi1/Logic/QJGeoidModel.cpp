/*
 * Blends the four grid points around a position by their distance in latitude and longitude, using
 * a table that is loaded on first need and then shared read-only.
 */
#include "Daemon/Positioning/Wifi1/Logic/QJGeoidModel.h"

#include "Platform/Root/PVResources.h"

#include <array>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>

namespace {

using Grid = std::array<std::array<float, 36>, 19>;

const std::optional<Grid>& grid() {
    // Loading is tried once. A missing file, or fewer than 684 finite numbers, leaves this empty
    // for good, because the table is stored only after the last value was read.
    static std::optional<Grid> loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        std::ifstream in(PVResources::path("GPS/DMA10by10Geoid.txt"));
        if (!in)
            return;
        Grid values{};
        for (auto& row : values)
            for (float& value : row)
                if (!(in >> value) || !std::isfinite(value))
                    return;
        loaded = values;
    });
    return loaded;
}

} // namespace

bool QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(double latitude, double longitude,
                                                                    float& undulation) {
    if (!(latitude >= -90 && latitude <= 90 && longitude >= -180 && longitude <= 360))
        return false;
    const auto& values = grid();
    if (!values)
        return false;
    double lon = std::fmod(longitude + 360, 360);
    double row = (90 - latitude) / 10, column = lon / 10;
    // Latitude -90 gives row 18, so r0 is held at 17 and fr becomes 1, which selects the last row.
    // Column 35 wraps to column 0.
    int r0 = std::min(int(row), 17), c0 = int(column) % 36, c1 = (c0 + 1) % 36;
    double fr = row - r0, fc = column - std::floor(column);
    const Grid& g = *values;
    double top = g[r0][c0] * (1 - fc) + g[r0][c1] * fc;
    double bottom = g[r0 + 1][c0] * (1 - fc) + g[r0 + 1][c1] * fc;
    undulation = float(top * (1 - fr) + bottom * fr);
    return true;
}
