/*
 * Computes geoid heights by loading a text grid once per resource path and interpolating between
 * the four grid points around a position. A query first brings the position into range, then
 * fetches the cached table under a lock, and reads it without the lock through a shared pointer.
 * Parsing is all or nothing, so a query sees either a complete grid or none.
 */
#include "Daemon/Positioning/GPS/Baseband/QJGeoidModel.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Platform/Root/PVResources.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

using Grid = QJGeoidModel::Grid;

constexpr const char* kGridResource = "GPS/DMA10by10Geoid.txt";

std::shared_ptr<const Grid> readGrid(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        GPS_LOG_ERROR("#Warning geoid grid %{public}s is missing", path.c_str());
        return nullptr;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto grid = QJGeoidModel::parseGrid(text);
    if (!grid) {
        GPS_LOG_FAULT("geoid grid %{public}s is not a grid of %d metres", path.c_str(), QJGeoidModel::kSize);
        return nullptr;
    }
    return std::make_shared<const Grid>(*grid);
}

// The grid of the current resources folder; a test that points the folder elsewhere gets that grid.
std::shared_ptr<const Grid> grid() {
    // The mutex guards both the path and the table. Callers get their own shared reference, so a
    // table in use survives a reload for another path. The optional starts empty, which makes the
    // first call load whatever the path is.
    static std::mutex mutex;
    static std::optional<std::string> loadedPath;
    static std::shared_ptr<const Grid> loaded;
    std::string path = PVResources::path(kGridResource);
    std::lock_guard<std::mutex> lock(mutex);
    // A grid that could not be read is not tried again (nor logged again) for the same folder.
    if (path != loadedPath) {
        loadedPath = path;
        loaded = readGrid(path);
    }
    return loaded;
}

} // namespace

std::optional<QJGeoidModel::Grid> QJGeoidModel::parseGrid(std::string_view text) {
    Grid grid{};
    size_t count = 0, i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (true) {
        while (i < text.size() && space(text[i]))
            ++i;
        if (i == text.size())
            break;
        // One number per pass: an optional sign, then at most four digits, which keeps value far
        // from overflow. A fifth digit, a lone sign or a stray letter fails the check below, as
        // does a 685th number before it could be written past the end.
        size_t start = i;
        if (text[i] == '-' || text[i] == '+')
            ++i;
        size_t digits = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 4)
            value = value * 10 + (text[i++] - '0');
        if (i == digits || (i < text.size() && !space(text[i])) || count == size_t(kSize))
            return std::nullopt;
        if (text[start] == '-')
            value = -value;
        // The range is tested after the sign is applied, so -128 passes and 128 does not.
        if (value < INT8_MIN || value > INT8_MAX)
            return std::nullopt;
        grid[count++] = int8_t(value);
    }
    if (count != size_t(kSize))
        return std::nullopt;
    return grid;
}

bool QJGeoidModel::_static_check_dma_index(int index) {
    if (index >= 0 && index < kSize)
        return true;
    GPS_LOG_FAULT("Bad index into kkDefenseMappingAgencyTenByTenGeoid.");
    return false;
}

bool QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(double latitude, double longitude,
                                                                    float& undulation) {
    undulation = 0;
    // Written as a negated range so that a NaN latitude is refused too.
    if (!(latitude >= -90 && latitude <= 90)) {
        GPS_LOG("#Warning Input latitude = %.9lf is out of possible range", latitude);
        return false;
    }
    // At most four turns are taken off, so the loops end even for an infinite longitude. 190
    // becomes -170, which gives x = 1.
    for (int i = 0; i < 4 && longitude < -180; ++i)
        longitude += 360;
    for (int i = 0; i < 4 && longitude >= 180; ++i)
        longitude -= 360;
    float x = float((longitude + 180) / 10);
    float y = float((90 - latitude) / 10);
    // A longitude just below 180 rounds to x = 36 in single precision: that is column 0 again.
    if (x == float(kColumns))
        x = 0;
    // A NaN longitude fails here as an invalid column.
    if (!(x >= 0 && x < float(kColumns))) {
        GPS_LOG_FAULT("longitude %.9lf is not valid.", longitude);
        return false;
    }
    int c = int(std::floor(x)), r = int(std::floor(y));
    if (r < 0 || r >= kRows) {
        GPS_LOG_FAULT("latitude %.9lf is not valid.", latitude);
        return false;
    }
    auto table = grid();
    if (!table)
        return false;
    auto at = [&](int row, int column, float& value) {
        int index = row * kColumns + column;
        if (!_static_check_dma_index(index))
            return false;
        value = float((*table)[size_t(index)]);
        return true;
    };
    // Row 18 is reached only at the south pole or so close that y rounds to 18. It has no row
    // below it to interpolate with, so a constant is returned.
    if (r == kRows - 1) {
        undulation = -30;
        return true;
    }
    // Columns wrap around: at longitude 175, x is 35.5 and the eastern neighbour of column 35 is
    // column 0.
    int east = c == kColumns - 1 ? 0 : c + 1;
    float nw = 0, ne = 0, sw = 0, se = 0;
    if (!at(r, c, nw) || !at(r, east, ne) || !at(r + 1, c, sw) || !at(r + 1, east, se))
        return false;
    // The fractions weight the corners. Latitude 45, longitude 5 gives x = 18.5 and y = 4.5, so
    // each corner counts a quarter.
    float fx = x - float(c), fy = y - float(r);
    undulation = (1 - fy) * ((1 - fx) * nw + fx * ne) + fy * ((1 - fx) * sw + fx * se);
    return true;
}
