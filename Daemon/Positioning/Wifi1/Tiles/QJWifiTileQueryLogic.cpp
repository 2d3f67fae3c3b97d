/*
 * Sorts the stored tiles into those around the location and the rest, and counts the searches that
 * found nothing. The headers are first reduced to valid tile ids; a usable location then puts its
 * own tile and the stored neighbours in nearby and the absent neighbours in missingNearby. The
 * miss count affects only the list of other tiles, which is left empty once the count is above the
 * threshold. The caller drives that count through incrementScanMisses and resetScanMisses.
 */
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileQueryLogic.h"

#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTilesLog.h"

#include <set>

namespace {
// Used both to find the current tile and to step to its neighbours; the two must agree, or the
// neighbours would not fall on the same grid.
constexpr float kTileSize = 0.05f;
// (longitude steps, latitude steps)
constexpr int kNeighbourSteps[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {0, -1}};
} // namespace

QJWifiTileQueryLogic::TilesToSearch
QJWifiTileQueryLogic::getTilesToSearch(const std::vector<QJWifiTileHeaderEntry>& headers,
                                       const QJDaemonLocation& location, double now) const {
    TilesToSearch out;
    // The search line gives the three lists in the order they are answered: nearby, other, missing.
    std::vector<TileId> valid;
    // Keeps the order of the headers, which is also the order of the answer when the location is
    // not usable.
    valid.reserve(headers.size());
    for (const QJWifiTileHeaderEntry& header : headers) {
        const TileId id = header.getTileKey();
        if (id.isValid())
            valid.push_back(id);
        else
            WIFITILES_LOG_ERROR(
                "@TileSearch, wifi, skipping stored tile with invalid indexes, x, %{private}d, "
                "y, %{private}d",
                header.getTileX(), header.getTileY());
    }
    // Strictly above: after 25 misses the other tiles are still searched, after 26 they are not.
    const bool completeMiss = fScanMisses > kCompleteMissThreshold;
    const double age = now - location.timestamp;
    // An accuracy of 0 or less marks the location as unusable, and so does an age of exactly 1800.
    const bool usable = location.horizontalAccuracy > 0 && age < kLocationAgeLimit;
    // Without a location nothing counts as near, so the answer is every valid tile or, on a
    // complete miss, none.
    if (!usable) {
        if (!completeMiss)
            out.other = valid;
        else
            WIFITILES_LOG_INFO(
                "invalid location provided and complete miss, will not return any tiles to search");
        WIFITILES_LOG_INFO("@TileSearch, wifi, nrx, %{public}ld, %{public}ld, %{public}ld, havecurrent, 0, "
                           "completemiss, %{public}d",
                           long(out.nearby.size()), long(out.other.size()), long(out.missingNearby.size()),
                           int(completeMiss));
        return out;
    }
    // The set serves the membership tests below and gives the other tiles a sorted order without
    // duplicates. What goes into nearby is noted in listed, so that it does not appear again in
    // other.
    const std::set<TileId> stored(valid.begin(), valid.end());
    std::set<TileId> listed;
    TileId current(QJTilesManager_Type::WIFI_Location);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(current, location.coordinate.latitude,
                                                          location.coordinate.longitude, kTileSize, kTileSize,
                                                          TileId::kNoKey);
    // A valid current tile that is not stored ends up in no list; missingNearby names neighbours
    // only.
    const bool haveCurrent = current.isValid() && stored.count(current);
    if (haveCurrent) {
        out.nearby.push_back(current);
        listed.insert(current);
    }
    if (current.isValid()) {
        // The steps hold longitude first while offset is given latitude first, hence the swapped
        // indexes.
        for (const auto& step : kNeighbourSteps) {
            TileId neighbour = current;
            neighbour.offset(step[1], step[0], kTileSize, kTileSize);
            // Beyond the grid's south or west edge (or its far side): no tile there.
            if (!neighbour.isValid())
                continue;
            if (!stored.count(neighbour))
                out.missingNearby.push_back(neighbour);
            else if (listed.insert(neighbour).second)
                out.nearby.push_back(neighbour);
        }
    }
    // With 12 tiles stored, among them the current one and 3 of its 8 valid neighbours, nearby
    // gets 4, missingNearby 5 and other 8.
    if (!completeMiss)
        for (const TileId& id : stored)
            if (listed.insert(id).second)
                out.other.push_back(id);
    WIFITILES_LOG_INFO(
        "@TileSearch, wifi, nrx, %{public}ld, %{public}ld, %{public}ld, havecurrent, %{public}d, "
        "completemiss, %{public}d",
        long(out.nearby.size()), long(out.other.size()), long(out.missingNearby.size()), int(haveCurrent),
        int(completeMiss));
    return out;
}

// The count goes from 254 to 255, is logged as 255 and then returns to 0. The other tiles are thus
// left out for counts 26 to 254 and searched again after the rollover.
void QJWifiTileQueryLogic::incrementScanMisses() {
    ++fScanMisses;
    WIFITILES_LOG_INFO("@TileSearch, wifi, misscount, %{public}d", fScanMisses);
    if (fScanMisses >= kMissRollover)
        resetScanMisses("Rollover");
}

void QJWifiTileQueryLogic::resetScanMisses(const char* reason) {
    WIFITILES_LOG_INFO("@TileSearch, wifi, missreset, %{public}s", reason);
    fScanMisses = 0;
}
