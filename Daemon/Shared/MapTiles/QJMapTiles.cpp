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

constexpr int kScaleRows = 181;

// Plane units per metre grow as the Mercator factor over the meridian radius of curvature,
// (1 - e^2 sin^2)^1.5 / cos, from the equator value; the rows below anchor the table (a smooth
// correction between them keeps every anchor exact and the table monotonic), and from 89 degrees the
// value stays at its limit.
struct Anchor {
    double degrees;
    double value;
};
constexpr Anchor kAnchors[] = {
    {0.0, 2.512169361114502},   {0.5, 2.512263059616089},   {10.0, 2.5501532554626465},
    {30.0, 2.8935492038726807}, {45.0, 3.5350120067596436}, {60.0, 4.986928939819336},
    {80.0, 14.338067054748535}, {89.0, 156.5512237548828},
};
constexpr double kEccentricitySquared = 0.00669437999014;

double mercatorOverMeridian(double degrees) {
    const double phi = degrees * M_PI / 180.0;
    const double s = std::sin(phi);
    return std::pow(1.0 - kEccentricitySquared * s * s, 1.5) / std::cos(phi);
}

std::array<float, kScaleRows> buildScaleTable() {
    std::array<float, kScaleRows> table{};
    const double base = kAnchors[0].value;
    for (int i = 0; i < kScaleRows; ++i) {
        const double degrees = i * 0.5;
        if (degrees >= 89.0) {
            table[size_t(i)] = float(kAnchors[std::size(kAnchors) - 1].value);
            continue;
        }
        size_t k = 0;
        while (k + 2 < std::size(kAnchors) && kAnchors[k + 1].degrees <= degrees)
            ++k;
        const Anchor& a = kAnchors[k];
        const Anchor& b = kAnchors[k + 1];
        const double ca = a.value / (base * mercatorOverMeridian(a.degrees));
        const double cb = b.value / (base * mercatorOverMeridian(b.degrees));
        const double f = (degrees - a.degrees) / (b.degrees - a.degrees);
        const double correction = ca + (cb - ca) * f;
        table[size_t(i)] =
            degrees == a.degrees ? float(a.value) : float(base * mercatorOverMeridian(degrees) * correction);
    }
    return table;
}

struct Box {
    double latFrom, latTo, lonFrom, lonTo;
};
struct Regions {
    std::vector<Box> right, left, uncertain;
};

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

bool inside(const std::vector<Box>& boxes, double latitude, double longitude) {
    // NaN fails every comparison, so it lies in no box.
    for (const Box& b : boxes)
        if (latitude >= b.latFrom && latitude <= b.latTo && longitude >= b.lonFrom && longitude <= b.lonTo)
            return true;
    return false;
}
} // namespace

const float* QJMapTileLatitudeScaleTable() {
    static const std::array<float, kScaleRows> table = buildScaleTable();
    return table.data();
}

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
    if (std::isnan(latitude))
        return {std::numeric_limits<double>::quiet_NaN(), passThrough};
    const double a = std::min(std::fabs(latitude), 90.0);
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
    b.y0 = s * (n - row - 1);
    b.y1 = b.y0 + s;
    return b;
}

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

QJDrivingSide drivingSideAt(double latitude, double longitude) {
    if (inRightDrivingRegion(latitude, longitude))
        return kQJDrivingSideRight;
    if (inLeftDrivingRegion(latitude, longitude))
        return kQJDrivingSideLeft;
    if (inUncertainDrivingRegion(latitude, longitude))
        return kQJDrivingSideUndetermined;
    return kQJDrivingSideRight;
}
