/*
 * Maps latitude and longitude to the normalized plane and back, turns tile keys into plane bounds,
 * and answers scale and driving-side queries from two resource files. Each file is read on the
 * first query that needs it and kept in a function-local static, so a later change to the file is
 * not seen by a running process. A failed load is logged and leaves a fallback in place: a table
 * of NaN, or empty box sets. Anchor text passes through the parser, which builds a trial table
 * before accepting it, and then through the same builder for the table that is served.
 */
#include "Daemon/Shared/MapTiles/QJMapTiles.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {
const PVLogRef& tileLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

// Half-degree rows from 0 to 90 inclusive: row 180 is 180 * 0.5 = 90. The header spells the size
// out as 181, so the two must change together.
constexpr int kScaleRows = 181;

// Plane units per metre grow as the Mercator factor over the meridian radius of curvature,
// (1 - e^2 sin^2)^1.5 / cos, from the equator value; the rows of Resources/MapTiles/LatitudeScaleAnchors.txt
// anchor the table (a smooth correction between them keeps every anchor exact and the table monotonic),
// and from the last anchor the value stays at its limit.
constexpr double kEccentricitySquared = 0.00669437999014;

// Equals 1 at the equator and about 1.985 at 60 degrees. It grows without bound towards 90, which
// is why anchors must stay below the pole.
double mercatorOverMeridian(double degrees) {
    const double phi = degrees * M_PI / 180.0;
    const double s = std::sin(phi);
    return std::pow(1.0 - kEccentricitySquared * s * s, 1.5) / std::cos(phi);
}

// Needs at least two anchors, the first at 0 and degrees strictly growing; otherwise the element
// accesses or the division by the segment's width break down.
std::array<float, kScaleRows> buildScaleTable(const std::vector<QJLatitudeScaleAnchor>& anchors) {
    std::array<float, kScaleRows> table{};
    const double base = anchors[0].value;
    const QJLatitudeScaleAnchor& last = anchors.back();
    for (int i = 0; i < kScaleRows; ++i) {
        const double degrees = i * 0.5;
        if (degrees >= last.degrees) {
            table[size_t(i)] = float(last.value);
            continue;
        }
        // Finds the segment holding this row. An anchor that falls on the row starts the segment:
        // with anchors at 0, 10 and 89, row 20 (10.0 degrees) gets k = 1. The k + 2 bound keeps
        // anchors[k + 1] valid.
        size_t k = 0;
        while (k + 2 < anchors.size() && anchors[k + 1].degrees <= degrees)
            ++k;
        const QJLatitudeScaleAnchor& a = anchors[k];
        const QJLatitudeScaleAnchor& b = anchors[k + 1];
        // The ratio of each anchor to the formula, blended linearly between them. With anchors 0
        // -> 2.5 and 60 -> 5.0, ca is 1 and cb about 1.0076, so the row at 30 degrees is corrected
        // by about 1.0038.
        const double ca = a.value / (base * mercatorOverMeridian(a.degrees));
        const double cb = b.value / (base * mercatorOverMeridian(b.degrees));
        const double f = (degrees - a.degrees) / (b.degrees - a.degrees);
        const double correction = ca + (cb - ca) * f;
        table[size_t(i)] =
            degrees == a.degrees ? float(a.value) : float(base * mercatorOverMeridian(degrees) * correction);
    }
    return table;
}

std::array<float, kScaleRows> loadScaleTable() {
    std::array<float, kScaleRows> table;
    // Without anchors there is no scale: every row is NaN, so a tile range around a position touches no tile.
    table.fill(std::numeric_limits<float>::quiet_NaN());
    const std::string path = PVResources::path("MapTiles/LatitudeScaleAnchors.txt");
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<QJLatitudeScaleAnchor> anchors;
    std::string error;
    // Inserting rdbuf() leaves the state of the file stream alone, so this tests the opening only.
    // An empty file reaches the parser and is refused there for having fewer than two anchors.
    if (!in)
        error = "cannot be read";
    else if (QJMapTileParseLatitudeScaleAnchors(text.str(), anchors, error))
        return QJMapTileBuildLatitudeScaleTable(anchors);
    PVLOG_FAULT(tileLog(), "Latitude scale anchors %{public}s: %{public}s; no tile range has a scale",
                path.c_str(), error.c_str());
    return table;
}

// Degrees, with all four edges inclusive. Longitudes do not wrap, so an area across the 180 degree
// meridian takes two boxes.
struct Box {
    double latFrom, latTo, lonFrom, lonTo;
};
struct Regions {
    std::vector<Box> right, left, uncertain;
};

// Unlike the anchors, a bad line costs only itself: it is logged and the remaining boxes still
// count.
Regions loadRegions() {
    Regions regions;
    const std::string path = PVResources::path("MapTiles/DrivingSideRegions.txt");
    std::ifstream in(path);
    if (!in) {
        PVLOG_FAULT(tileLog(), "Driving-side regions unavailable, %{public}s", path.c_str());
        return regions;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string set;
        Box box{};
        if (!(fields >> set >> box.latFrom >> box.latTo >> box.lonFrom >> box.lonTo)) {
            PVLOG_FAULT(tileLog(), "Driving-side regions, bad line %d", number);
            continue;
        }
        if (set == "right")
            regions.right.push_back(box);
        else if (set == "left")
            regions.left.push_back(box);
        else if (set == "uncertain")
            regions.uncertain.push_back(box);
        else
            PVLOG_FAULT(tileLog(), "Driving-side regions, bad line %d", number);
    }
    return regions;
}

const Regions& regions() {
    static const Regions r = loadRegions();
    return r;
}

// A linear scan; the order of boxes within a set does not affect the result.
bool inside(const std::vector<Box>& boxes, double latitude, double longitude) {
    // NaN fails every comparison, so it lies in no box.
    for (const Box& b : boxes)
        if (latitude >= b.latFrom && latitude <= b.latTo && longitude >= b.lonFrom && longitude <= b.lonTo)
            return true;
    return false;
}
} // namespace

// The error string must come in empty: it is not reset here, and any text in it counts as a
// refusal.
bool QJMapTileParseLatitudeScaleAnchors(std::string_view text, std::vector<QJLatitudeScaleAnchor>& anchors,
                                        std::string& error) {
    anchors.clear();
    std::istringstream lines{std::string(text)};
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream fields(line);
        QJLatitudeScaleAnchor a{};
        std::string rest;
        // The second read succeeds only if a third field exists, which refuses the line. A
        // trailing carriage return is whitespace and passes.
        if (!(fields >> a.degrees >> a.value) || (fields >> rest)) {
            error = "bad line " + std::to_string(number);
            break;
        }
        const bool first = anchors.empty();
        if (!std::isfinite(a.degrees) || !std::isfinite(a.value) || a.value <= 0 ||
            a.value > std::numeric_limits<float>::max() || a.degrees >= 90 ||
            (first ? a.degrees != 0 : a.degrees <= anchors.back().degrees)) {
            error = "line " + std::to_string(number) + " out of order or out of range";
            break;
        }
        anchors.push_back(a);
    }
    if (error.empty() && anchors.size() < 2)
        error = "fewer than two anchors";
    if (error.empty()) {
        // Anchors far apart in size can still carry a row past a float or make the table fall.
        const std::array<float, kScaleRows> table = buildScaleTable(anchors);
        // Equal neighbours are allowed because the tail is flat. Anchors 0 -> 2.5 and 10 -> 2.0
        // are refused at row 1, which comes to about 2.47.
        for (int i = 0; i < kScaleRows && error.empty(); ++i)
            if (!std::isfinite(table[size_t(i)]) || table[size_t(i)] <= 0 ||
                (i > 0 && table[size_t(i)] < table[size_t(i - 1)]))
                error = "the table falls or leaves a float at row " + std::to_string(i);
    }
    if (!error.empty()) {
        anchors.clear();
        return false;
    }
    return true;
}

std::array<float, 181> QJMapTileBuildLatitudeScaleTable(const std::vector<QJLatitudeScaleAnchor>& anchors) {
    return buildScaleTable(anchors);
}

const float* QJMapTileLatitudeScaleTable() {
    static const std::array<float, kScaleRows> table = loadScaleTable();
    return table.data();
}

// Latitude 45 gives log(tan(22.5 degrees)) = -0.881, so y = 0.640. Nothing is clamped: beyond
// about 85.05 degrees y leaves [0, 1].
QJPlanePoint QJMapTileProjectLatLon(double latitude, double longitude) {
    QJPlanePoint p;
    p.x = longitude / 360.0 + 0.5;
    p.y = std::log(std::tan((M_PI / 2 - latitude * M_PI / 180.0) / 2)) / (-2 * M_PI) + 0.5;
    return p;
}

std::pair<double, double> planeToGeographic(double x, double y) {
    const double latitude = (M_PI / 2 - 2 * std::atan(std::exp((1 - y - 0.5) * 2 * M_PI))) * 180.0 / M_PI;
    return {latitude, (x - 0.5) * 360.0};
}

std::pair<double, double> planeUnitsPerMetre(double latitude, double passThrough) {
    // Must come before the index is computed, since converting NaN to int is undefined.
    if (std::isnan(latitude))
        return {std::numeric_limits<double>::quiet_NaN(), passThrough};
    const double a = std::min(std::fabs(latitude), 90.0);
    // For 10.25 degrees 2 * a is 20.5, so row 20 and row 21 each weigh one half. At 90 degrees i
    // is 180 and has no next row, so it is paired with itself.
    const int i = int(2 * a);
    const float* table = QJMapTileLatitudeScaleTable();
    const double c = table[i];
    const double n = i == kScaleRows - 1 ? c : table[i + 1];
    return {((2 * a - i) * (n - c) + c) * 1e-8, passThrough};
}

QJTileBounds QJMapTileKeyBounds(uint64_t key) {
    const int z = int(key & 0x3f);
    const double n = std::ldexp(1.0, z);
    const double s = 1.0 / n;
    const double column = double((key >> 6) & 0x3ffffff);
    const double row = double((key >> 32) & 0x3ffffff);
    QJTileBounds b;
    b.x0 = s * column;
    b.x1 = b.x0 + s;
    // Rows count from the north while y grows northwards, hence the flip: at zoom 1, row 0 starts
    // at 0.5 * (2 - 0 - 1) = 0.5. Columns and rows too large for the zoom are not rejected and
    // give bounds outside the plane.
    b.y0 = s * (n - row - 1);
    b.y1 = b.y0 + s;
    return b;
}

// Here v = 0 is the southern edge of the tile and v = 1 the northern one; fractions outside [0, 1]
// extrapolate.
QJPlanePoint tilePointToPlane(uint64_t key, float u, float v) {
    const QJTileBounds b = QJMapTileKeyBounds(key);
    QJPlanePoint p;
    p.x = b.x0 + (b.x1 - b.x0) * double(u);
    p.y = b.y0 + (b.y1 - b.y0) * double(v);
    return p;
}

bool inRightDrivingRegion(double latitude, double longitude) {
    return inside(regions().right, latitude, longitude);
}
bool inLeftDrivingRegion(double latitude, double longitude) {
    return inside(regions().left, latitude, longitude);
}
bool inUncertainDrivingRegion(double latitude, double longitude) {
    return inside(regions().uncertain, latitude, longitude);
}

// The sets may overlap, so the order of these tests decides. NaN, or an empty region table, falls
// through to right.
QJDrivingSide drivingSideAt(double latitude, double longitude) {
    if (inRightDrivingRegion(latitude, longitude))
        return kQJDrivingSideRight;
    if (inLeftDrivingRegion(latitude, longitude))
        return kQJDrivingSideLeft;
    if (inUncertainDrivingRegion(latitude, longitude))
        return kQJDrivingSideUndetermined;
    return kQJDrivingSideRight;
}
