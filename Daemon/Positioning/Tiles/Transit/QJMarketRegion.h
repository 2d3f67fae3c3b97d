#pragma once
// QJMarketRegion: one transit market of the region preload manifest, its corners (degrees) and the
// Wi-Fi tiles to preload there, each by its south-west corner and whether it may come over cellular
// data. A plain value.
#include <cstdint>
#include <string>
#include <vector>

struct QJDaemonLocation;

struct QJMarketRegionTile {
    double latitude = 0;
    double longitude = 0;
    int32_t isAllowOverCellular = 0;
};

struct QJMarketRegion {
    double nwLat = 0;
    double nwLon = 0;
    double seLat = 0;
    double seLon = 0;
    std::vector<QJMarketRegionTile> tiles;

    // Inside the corners, borders included; no wrap at the 180th meridian.
    bool contains(const QJDaemonLocation& location) const;
    // "Market, Bounds, nwLat, ..., nwLon, ..., seLat, ..., seLon, ..." (%13.8lf each).
    std::string toString() const;
};
