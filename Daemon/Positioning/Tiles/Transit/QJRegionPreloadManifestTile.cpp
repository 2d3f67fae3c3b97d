/*
 * Turns a downloaded manifest file into the list of market regions that the preloader reads.
 * traverseTileFile collects the whole file in memory, decodes it as one protobuf message, checks
 * the required fields, and only then updates the tile's id and header state and rebuilds fMarkets.
 * getMarketRegions hands out copies of that list, and QJMarketRegion::contains tests a location
 * against one market. Every failing exit comes before the first change, so a bad file leaves the
 * earlier contents in place.
 */
#include "Daemon/Positioning/Tiles/Transit/QJRegionPreloadManifestTile.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/PB/PBReader.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdio>

namespace {
// The indexes of latitude 0, longitude 0 in 1e-4 degree units: (0 + 180) * 10000 and (0 + 90) *
// 10000.
constexpr int32_t kManifestTileX = 1800000, kManifestTileY = 900000;
constexpr double kUnixToAbsolute = 978307200;

// The degrees of a tile index (1e-4 degree units from origin). A tile manager turns the corner back into
// an index by truncating (degrees + origin) * 10000, and for some indexes (longitudes west of about -124,
// latitudes south of -65) the quotient and the sum round to just below the index, naming the neighbouring
// tile; such a corner is moved up by 1e-10 degree, which no log line's six decimals show.
double cornerDegrees(uint32_t index, double origin) {
    const double degrees = double(index) / 10000.0 - origin;
    // Repeats the tile manager's arithmetic to see whether the corner survives it. Index 1800000
    // with origin 180 gives 0 degrees and comes back as exactly 1800000, so it is returned
    // unchanged.
    if ((degrees + origin) * 10000.0 >= double(index))
        return degrees;
    return (double(index) + 1e-6) / 10000.0 - origin;
}
} // namespace

bool QJMarketRegion::contains(const QJDaemonLocation& location) const {
    const double lat = location.coordinate.latitude, lon = location.coordinate.longitude;
    // With nwLon 170 and seLon -170 no longitude passes both tests, so such a market contains
    // nothing. A NaN coordinate is also outside.
    return lat <= nwLat && lat >= seLat && lon >= nwLon && lon <= seLon;
}

std::string QJMarketRegion::toString() const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Market, Bounds, nwLat, %13.8lf, nwLon, %13.8lf, seLat, %13.8lf, seLon, %13.8lf", nwLat,
                  nwLon, seLat, seLon);
    return text;
}

QJRegionPreloadManifestTile::QJRegionPreloadManifestTile(QJTileDownloadPolicy* policy)
    : QJTileFile(QJTilesManager_Type::PreloadManifest, &sharedMutex(), policy) {}

QJRegionPreloadManifestTile::~QJRegionPreloadManifestTile() = default;

BasicMutex& QJRegionPreloadManifestTile::sharedMutex() {
    // Allocated once and never deleted, so the mutex outlives tiles destroyed late in process
    // exit.
    static auto* mutex = new BasicMutex("QJRegionPreloadManifestTile-Mutex", true, true);
    return *mutex;
}

std::string QJRegionPreloadManifestTile::toString() const {
    return "QJRegionPreloadManifestTile(super=" + QJTileFile::toString() +
           ", numMarkets=" + std::to_string(fMarkets.size()) + ")";
}

bool QJRegionPreloadManifestTile::getMarketRegions(std::vector<QJMarketRegion>* out) const {
    out->insert(out->end(), fMarkets.begin(), fMarkets.end());
    return true;
}

bool QJRegionPreloadManifestTile::traverseTileFile(FILE* file, const TraverseDetails&) {
    PV_ASSERT_MSG(file != nullptr, "pInput != nullptr");
    TILE_DEBUG("Traversing preload manifest file");
    std::vector<uint8_t> buffer;
    uint8_t chunk[1024];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, file);
        buffer.insert(buffer.end(), chunk, chunk + n);
        if (n == 0 || std::feof(file) || std::ferror(file))
            break;
        // A manifest is a few kilobytes; the download cap bounds what can arrive here.
        if (buffer.size() > kDecompressMaxBytes)
            return false;
    }
    // A partial read must not reach the decoder: bytes cut between two fields could decode as a
    // valid but shorter manifest.
    if (std::ferror(file))
        return false;
    TILE_DEBUG("Preload manifest tile size = %lu", (unsigned long)buffer.size());
    TRANSITPbRegionPreloadManifest manifest;
    PB::Reader reader(buffer.data(), buffer.size());
    if (!manifest.readFrom(reader)) {
        TILE_ERROR("failed to decode transit tile protobuf, encrypted=%{public}lu tile=%{public}s",
                   (unsigned long)buffer.size(), toString().c_str());
        return false;
    }
    // The generation time also becomes the tile's data time: a value that is no time since 1970 is
    // refused with the other missing fields rather than converted.
    const double generated = manifest.generationTimeSecs();
    // Presence is tested apart from the value because the getters answer 0 for a missing field.
    // The upper limit lies below 2^64 (about 1.845e19), which keeps the uint64_t conversion below
    // defined.
    if (!manifest.hasVersion() || !manifest.hasGenerationTimeSecs() || manifest.marketsCount() == 0 ||
        !std::isfinite(generated) || generated < 0 || generated > 1.8e19) {
        TILE_ERROR("failed to get fields in manifest");
        return false;
    }
    // Presence decides here, so an explicit age of 0 is kept and does not become the default.
    const int32_t age =
        manifest.hasExpirationAgeSecs() ? manifest.expirationAgeSecs() : kDefaultExpirationAge;
    {
        // The id and the header state change under one lock, so another holder of the mutex never
        // sees one without the other.
        MutexLock lock(mutex());
        TileId id = getTileId();
        id.tileX = kManifestTileX;
        id.tileY = kManifestTileY;
        id.skey = TileId::kNoKey;
        setTileId(id);
        // The Y index goes before the X index in this call. The cast drops any fraction of a
        // second.
        setHeaderState(manifest.version(), uint32_t(kManifestTileY), uint32_t(kManifestTileX), TileId::kNoKey,
                       uint64_t(generated), age);
    }
    TILE_DEBUG("ver,%d,x,%d,y,%d,generated,%.01lf,age,%.01f,ageThresh,%d", manifest.version(), kManifestTileX,
               kManifestTileY, generated - kUnixToAbsolute,
               PVAbsoluteTimeGetCurrent() - (generated - kUnixToAbsolute), age);
    // Replaces the markets of an earlier traversal instead of adding to them.
    fMarkets.clear();
    for (const auto& market : manifest.markets()) {
        // A missing corner would read as 0 degrees and stretch or move the market, so the whole
        // market is dropped.
        if (!market->hasNorthWestLatitude() || !market->hasNorthWestLongitude() ||
            !market->hasSouthEastLatitude() || !market->hasSouthEastLongitude())
            continue;
        QJMarketRegion region;
        region.nwLat = market->northWestLatitude();
        region.nwLon = market->northWestLongitude();
        region.seLat = market->southEastLatitude();
        region.seLon = market->southEastLongitude();
        TILE_DEBUG("Reading new market, {%.06lf,%.06lf}, {%.06lf,%.06lf}", region.nwLat, region.nwLon,
                   region.seLat, region.seLon);
        for (const auto& tile : market->tiles()) {
            if (!tile->hasTileType() || tile->tileType() != QJTilesManager_Type::WIFI_Location ||
                !tile->hasTileX() || !tile->hasTileY())
                continue;
            QJMarketRegionTile entry;
            // Y counts from the south pole and X from the 180th meridian: tileY 1277700 gives
            // about 37.77, tileX 575800 about -122.42.
            entry.latitude = cornerDegrees(tile->tileY(), 90.0);
            entry.longitude = cornerDegrees(tile->tileX(), 180.0);
            // Cellular use needs an explicit true; a missing flag gives 0.
            entry.isAllowOverCellular = tile->hasIsAllowOverCellular() && tile->isAllowOverCellular();
            TILE_DEBUG("Adding new tile to market, [%.06lf,%.06lf]", entry.latitude, entry.longitude);
            region.tiles.push_back(entry);
        }
        // A market without a usable Wi-Fi tile is left out, so the list can be shorter than the
        // manifest's, or empty, and the traversal still succeeds.
        if (!region.tiles.empty())
            fMarkets.push_back(std::move(region));
    }
    TILE_DEBUG("loaded transit tile %s with %lu regions", toString().c_str(), (unsigned long)fMarkets.size());
    return true;
}
