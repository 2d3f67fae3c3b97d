/*
 * Keeps the elevation, app and preload-manifest tiles: it configures one tile set per type,
 * indexes their files, answers queries from the index and removes old tiles. Construction reads
 * the settings and lock state, then queues indexing on the silo; while data is protected, indexing
 * is refused. Tile and app queries fail until the index exists. Indexing passes each file through
 * creation, which files it in its set's map, and then through the lock decision, which weighs
 * device lock, last location and grace period. The maps own the tiles, and the methods share them
 * under one mutex.
 */
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCacheBase.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJSpatialDataTileTemplate.h"
#include "Daemon/Positioning/Tiles/Transit/QJRegionPreloadManifestTile.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using T = QJTilesManager_Type;

constexpr double kDemMaxTileAge = 4233600; // 49 days, whatever "MaxTileAge" says
constexpr float kMinimumProtectionRadius = 30000;

// The abort keeps the noreturn promise even in a build where the assertion macro comes back.
[[noreturn]] void tileTypeAssertion(const char* condition) {
    TILE_FAULT("TileType Assertion failed, %{public}s", condition);
    PV_ASSERT_MSG(false, condition);
    std::abort();
}

void checkSupported(int32_t tileType, const char* condition = "isSupportedTileType(tileType)") {
    if (!QJTilesManager::isSupportedTileType(tileType))
        tileTypeAssertion(condition);
}

// The cache directory the daemon writes, with its trailing separator; empty when unknown.
std::string cacheDirectory() {
    return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
}

// A root directory from its setting, or the default; a refused setting is a fault line.
std::string rootDirectorySetting(const char* key, const std::string& fallback) {
    std::string value;
    if (!QJDaemonSettings::instance()->get(key, value))
        return fallback;
    if (!QJTilesManager::isAcceptableRootDirectory(value)) {
        TILE_FAULT("TileMgr, %{public}s, %{private}s, not below the cache directory, using %{private}s, "
                   "#CloneMe",
                   key, value.c_str(), fallback.c_str());
        return fallback;
    }
    TILE_DEFAULT("TILE: settings, %{public}s, %{public}s", key, value.c_str());
    return value;
}

// The value starts as the fallback, which is what is returned when the settings write nothing into
// it. The flag tells the tile set whether its server was chosen by a setting.
std::string serverUrlSetting(const char* key, const std::string& fallback, bool* overridden) {
    std::string value = fallback;
    *overridden = QJDaemonSettings::instance()->getExact(key, value);
    TILE_DEFAULT("TILE: settings, %{public}s, %{private}s", key, value.c_str());
    return value;
}

template <class V> void readSetting(const char* key, V& value) {
    QJDaemonSettings::instance()->getExact(key, value);
}

// Shared by the whole process, so a second manager does not repeat the protection pass over the
// files.
bool sProtectionPassDone = false;

} // namespace

namespace {
// The built-in values, below the cache directory of the current root.
QJTilesManager::ProcessDefaults builtInDefaults() {
    QJTilesManager::ProcessDefaults d;
    const std::string cache = cacheDirectory();
    d.demTilesServerUrl = "https://tiles.veltrix.com/3/v2";
    d.demTilesRootDirectory = cache + "adsf";
    d.appTilesServerUrl = "https://tiles.veltrix.com/";
    d.appTilesRootDirectory = cache + "tiles_app_v2";
    d.tilePreloadManifestServerUrl = "https://tiles.veltrix.com/9/v2";
    d.tilePreloadManifestRootDirectory = cache + "tiles_preload_manifest";
    return d;
}
} // namespace

QJTilesManager::ProcessDefaults& QJTilesManager::processDefaults() {
    // Built on first use and never freed, so the reference stays valid through process exit. The
    // contents are not fixed: building the production sets overwrites them.
    static auto* sDefaults = new ProcessDefaults(builtInDefaults()); // for the process
    return *sDefaults;
}

bool QJTilesManager::isSupportedTileType(int32_t tileType) {
    return tileType == T::DEM || tileType == T::App || tileType == T::PreloadManifest;
}

void QJTilesManager::resetProtectionPassForTesting() {
    sProtectionPassDone = false;
}

// Indexing deletes files it does not recognise in a root, so a root must lie strictly below the
// cache directory. With a cache of "/c/", both "/c/tiles" and "/c/tiles/" pass, while "/c/"
// itself, "/c//x", "/c/a//b" and "/c/../x" are refused. An unknown cache directory refuses
// everything.
bool QJTilesManager::isAcceptableRootDirectory(const std::string& directory) {
    const std::string cache = cacheDirectory();
    if (cache.empty() || directory.size() <= cache.size() || directory.compare(0, cache.size(), cache) != 0)
        return false;
    // Every component after the cache directory is a plain name.
    size_t start = cache.size();
    // The bound includes start == size, so that the empty part after a final separator is looked
    // at: for "/c/tiles/" the last round has start and end at the end of the string and accepts
    // it.
    while (start <= directory.size()) {
        size_t end = directory.find('/', start);
        if (end == std::string::npos)
            end = directory.size();
        const std::string part = directory.substr(start, end - start);
        if (part.empty()) {
            if (end == directory.size() && start != cache.size())
                return true; // one trailing separator
            return false;
        }
        if (part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

QJTilesManager::QJTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                               std::unique_ptr<QJITilesManagerExternal> external,
                               std::optional<QJTilesSetCollection> collection,
                               DownloadFactory downloadFactory)
    : QJTilesManager_Type::Notifier("QJTilesManager", universe),
      fDefaultDisableTilesWhileLocked(QJPlatformInfo::isDisableTilesWhileLocked()),
      fExternal(std::move(external)), fDownloadPolicy(universe->silo().get()) {
    // Held for the whole construction, while methods called from here take the same mutex again.
    // The mutex must therefore let its owner enter repeatedly.
    MutexLock lock(mutex());
    readSettings();
    // A collection passed in bypasses the production set-up, including the settings read there, so
    // the built-in member defaults stay in force. The traversal below asks for the set of every
    // supported type.
    fTilesSetCollection = collection ? std::move(*collection) : initializeProductionTilesSetCollection();
    // Starts at the default and is only ever lowered here: a set with a longer period than the
    // default does not raise it.
    fMinEncryptionGracePeriod = fDefaultEncryptionGracePeriod;
    traverseAllTilesSets("initialize", [this](QJTilesSet& set) {
        if (set.fEncryptionGracePeriod < fMinEncryptionGracePeriod)
            fMinEncryptionGracePeriod = set.fEncryptionGracePeriod;
        TILE_DEBUG("TILE: registered, tilesSet, %s", set.fTileTypeName.c_str());
    });
    // Must be known before the listing below, which refuses to start while data is protected.
    fDataProtectionEnabled = fExternal->isDataProtected();
    TILE_DEFAULT("@TileEvent, all, locked, %{public}d", fDataProtectionEnabled);
    // Created unarmed, with both times set to never. It has to exist before tiles are indexed,
    // because the lock decision for an indexed tile may arm it.
    fExpiredLocationTimer = std::make_unique<QJPersistentTimer>(
        "ExpiredLocationTimer", &onPCTimerFired, this, kQJPersistentTimerNever, kQJPersistentTimerNever, 0.9,
        universe->silo(), true);
    listAvailableFilesAllTypes(now());
    if (!downloadFactory)
        downloadFactory = [](const std::shared_ptr<QJSilo>& silo, QJFileDownload::Callback callback,
                             void* context, bool allowsCellular) {
            auto download = std::make_unique<QJFileDownload>(silo, callback, context);
            download->setAllowsCellularAccess(allowsCellular);
            return download;
        };
    // Two separate transfers: the small one may use cellular, the large one may not. Both report
    // to the same completion callback.
    fSmallDownload.download = downloadFactory(universe->silo(), &_tileDownloadCompleted, this, true);
    fLargeDownload.download = downloadFactory(universe->silo(), &_tileDownloadCompleted, this, false);
}

QJTilesManager::~QJTilesManager() {
    shutdown();
}

void QJTilesManager::readSettings() {
    readSetting("MaxDownloadListSize", fDefaultMaxDownloadListSize);
    // The tile files read "MTimeModificationPeriod" themselves, once per process.
}

std::string QJTilesManager::notificationName(QJTilesManager_Type::Notification n) {
    return std::to_string(n);
}

// The destructor runs this too. The flag goes up first, then the timer and the running downloads
// are cancelled, and only after that are the download objects released, so nothing is cancelled
// through a freed object.
void QJTilesManager::shutdown() {
    MutexLock lock(mutex());
    TILE_DEFAULT("TILE: QJTilesManager::shutdown");
    fShutDown = true;
    if (fExpiredLocationTimer) {
        cancelExpiredLocationTimer();
        fExpiredLocationTimer.reset();
    }
    cancelAllDownloads();
    fLargeDownload.download.reset();
    fSmallDownload.download.reset();
    // The notifier's own shutdown is not run: clients may still register afterwards.
}

QJTilesSetCollection QJTilesManager::initializeProductionTilesSetCollection() {
    ProcessDefaults& d = processDefaults();
    // The defaults outlive a manager, so values that an earlier one read from settings are wiped
    // first. This also picks up a cache directory that changed since.
    d = builtInDefaults();
    // The service's answer is the starting value and the setting is read over it, so the order
    // decides which one wins.
    fAppTilesActive = fExternal->isSuggestedActionManagerEnabled();
    readSetting("AppTilesActive", fAppTilesActive);
    readSetting("TilePreloadManifestTilesActive", fTilePreloadManifestTilesActive);
    bool demOverridden = false, appOverridden = false, manifestOverridden = false;
    d.demTilesServerUrl = serverUrlSetting("DEMTilesServerUrl", d.demTilesServerUrl, &demOverridden);
    d.demTilesRootDirectory = rootDirectorySetting("DEMTilesRootDirectory", d.demTilesRootDirectory);
    d.appTilesServerUrl = serverUrlSetting("AppTilesServerUrl", d.appTilesServerUrl, &appOverridden);
    d.appTilesRootDirectory = rootDirectorySetting("AppTilesRootDirectory", d.appTilesRootDirectory);
    d.tilePreloadManifestServerUrl =
        serverUrlSetting("TilePreloadManifestServerUrl", d.tilePreloadManifestServerUrl, &manifestOverridden);
    d.tilePreloadManifestRootDirectory =
        rootDirectorySetting("TilePreloadManifestRootDirectory", d.tilePreloadManifestRootDirectory);
    readSetting("MaxTileAge", fDefaultMaxTileAge);
    readSetting("AncientTilesThreshold", fDefaultMaxTileDataAge);
    readSetting("EncryptionGracePeriod", fDefaultEncryptionGracePeriod);
    readSetting("MaxNumOfTiles", fMaxNumOfTiles);
    readSetting("DisableTilesWhileLocked", fDefaultDisableTilesWhileLocked);
    readSetting("NumOfSurroundingCirclesDEM", fDefaultNumOfSurroundingCirclesDEM);
    // Zero is a valid choice and stays; only a negative count falls back to 2.
    if (fDefaultNumOfSurroundingCirclesDEM < 0)
        fDefaultNumOfSurroundingCirclesDEM = 2;
    TILE_DEFAULT(
        "TILE: settings, fDefaultDEMTilesServerUrl, %{private}s, fDefaultDEMTilesRootDirectory, %s, "
        "fDefaultAppTilesServerUrl, %{private}s, fDefaultAppTilesRootDirectory, %s, "
        "fDefaultTilePreloadManifestServerUrl, %{private}s, fDefaultTilePreloadManifestRootDirectory, %s",
        d.demTilesServerUrl.c_str(), d.demTilesRootDirectory.c_str(), d.appTilesServerUrl.c_str(),
        d.appTilesRootDirectory.c_str(), d.tilePreloadManifestServerUrl.c_str(),
        d.tilePreloadManifestRootDirectory.c_str());
    TILE_DEFAULT(
        "TILE: settings, MaxTileAge, %.1lf, AncientTilesThreshold, %.1lf, EncryptionGracePeriod, %.1lf, "
        "MaxNumOfTiles, %d, DisableTilesWhileLocked, %d, NumOfSurroundingCirclesDEM, %d",
        fDefaultMaxTileAge, fDefaultMaxTileDataAge, fDefaultEncryptionGracePeriod, fMaxNumOfTiles,
        fDefaultDisableTilesWhileLocked, fDefaultNumOfSurroundingCirclesDEM);

    // The sets create their directories one level deep: the cache directory itself must exist.
    const std::string cache = cacheDirectory();
    if (!cache.empty())
        QJCommonMakeDirectories(cache.c_str(), geteuid(), getegid());

    QJTilesSetCollection collection;
    auto dem =
        std::make_unique<QJTilesSet>(T::DEM, d.demTilesRootDirectory, d.demTilesServerUrl, "QJDemTileServer");
    dem->fActive = true;
    dem->fServerUrlOverridden = demOverridden;
    dem->fMaxTileAge = kDemMaxTileAge;
    dem->fMaxTileDataAge = fDefaultMaxTileDataAge;
    dem->fEncryptionGracePeriod = fDefaultEncryptionGracePeriod;
    // The clamp comes before the cast because a negative setting would wrap: -1 would become
    // 4294967295 and in effect lift the limit. Clamped to 0, the set keeps no tile past an ageing
    // pass.
    dem->fMaxNumOfTiles = uint32_t(std::max(fMaxNumOfTiles, 0));
    dem->fNumOfSurroundingCircles = fDefaultNumOfSurroundingCirclesDEM;
    dem->fTileDeltaLatitude = dem->fTileDeltaLongitude = 0.1;
    dem->fDownloadCurrentTileOverCell = false;
    collection.addTilesSet(T::DEM, std::move(dem));

    auto app = std::make_unique<QJTilesSet>(T::App, d.appTilesRootDirectory, "", "QJAppTileServer");
    // The URL is composed from the process defaults, so this has to follow the reading of the app
    // server setting above.
    app->fServerUrl = composeFullAppTilesServerUrl();
    app->fActive = fAppTilesActive;
    app->fServerUrlOverridden = appOverridden;
    app->fMaxTileAge = fDefaultMaxTileAge;
    app->fMaxTileDataAge = fDefaultMaxTileDataAge;
    app->fEncryptionGracePeriod = fDefaultEncryptionGracePeriod;
    app->fMaxNumOfTiles = 100;
    app->fNumOfSurroundingCircles = 1;
    app->fTileDeltaLatitude = app->fTileDeltaLongitude = 0.5;
    // Half a degree split into 1000 cells gives 0.0005 degrees per cell, the span reported with
    // each app entry.
    app->fGridSize[0] = app->fGridSize[1] = 1000;
    app->fDownloadCurrentTileOverCell = true;
    collection.addTilesSet(T::App, std::move(app));

    auto manifest = std::make_unique<QJTilesSet>(T::PreloadManifest, d.tilePreloadManifestRootDirectory,
                                                 d.tilePreloadManifestServerUrl, "QJTransitTileServer");
    manifest->fActive = fTilePreloadManifestTilesActive;
    manifest->fServerUrlOverridden = manifestOverridden;
    manifest->fMaxTileAge = fDefaultMaxTileAge;
    manifest->fMaxTileDataAge = fDefaultMaxTileDataAge;
    manifest->fEncryptionGracePeriod = fDefaultEncryptionGracePeriod;
    manifest->fMaxNumOfTiles = 1;
    manifest->fNumOfSurroundingCircles = -1;
    // One tile of 180 by 360 degrees covers the globe, so any coordinate leads to the same
    // manifest, which fits the limit of a single tile.
    manifest->fTileDeltaLatitude = 180;
    manifest->fTileDeltaLongitude = 360;
    manifest->fDownloadCurrentTileOverCell = true;
    // Leaves the manifest readable while the device is locked: the protection pass removes its
    // protection, and the lock decision unlocks it before it looks at anything else.
    manifest->fLockable = false;
    collection.addTilesSet(T::PreloadManifest, std::move(manifest));
    return collection;
}

// Visits the supported types in ascending number and skips the rest, which getTilesSet() would
// answer with an abort. It takes no lock of its own.
void QJTilesManager::traverseAllTilesSets(const char* action, const TraverseTilesSetBlock& block) {
    for (int32_t type = 0; type < T::kNumberOfTileTypes; ++type) {
        if (!isSupportedTileType(type))
            continue;
        QJTilesSet& set = getTilesSet(type);
        TILE_DEBUG("TILE: performing, sAction, %s, tilesSet, %s", action, set.fTileTypeName.c_str());
        block(set);
    }
}

// An unsupported type ends the process here, so callers use the reference without a check.
QJTilesSet& QJTilesManager::getTilesSet(int32_t tileType) {
    checkSupported(tileType);
    return QJTilesManagerUtility::getTilesSet(tileType, fTilesSetCollection);
}

// ---- Queries ----

bool QJTilesManager::getAppAvailabilityForArea(double latitude, double longitude, float radius,
                                               SearchContext&, std::list<AppAvailability>& list,
                                               bool includeRegionalApps) {
    // False means that no answer is possible, since the index is not built or the set is inactive.
    // True with an empty list means the area was searched and held nothing.
    QJTilesSet& set = getTilesSet(T::App);
    list.clear();
    {
        MutexLock lock(mutex());
        if (!fIndexedAvailableFiles) {
            TILE_DEBUG("TILE: getAppAvailabilityForArea, index is not available until first unlock, "
                       "fDataProtectionEnabled, %d",
                       fDataProtectionEnabled);
            return false;
        }
    }
    if (!set.fActive) {
        TILE_DEBUG("TILE: getAppAvailabilityForArea, tiles, %d, %s, are not active on this device", T::App,
                   set.fTileTypeName.c_str());
        return false;
    }
    TILE_DEBUG("TILE: getAppAvailabilityForArea, loc, %.8lf, %.8lf, radius, %.3f", latitude, longitude,
               radius);
    TileId centre(T::App);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(centre, latitude, longitude, set.fTileDeltaLatitude,
                                                          set.fTileDeltaLongitude, TileId::kNoKey);
    double south = 0, west = 0, north = 0, east = 0;
    QJCommonGetBoundingBox(&south, &west, &north, &east, latitude, longitude, radius);
    const double latSpan = north - south, lonSpan = east - west;

    using Entries = std::list<T::AppRecommendationEntry>;
    // Collects the entries per tile and also serves as the record of tiles already searched. The
    // tile is kept beside its entries because cell positions can only be turned into coordinates
    // by the tile they came from.
    std::vector<std::pair<QJAppRecommendationTile*, Entries>> searched;
    auto search = [&](QJTileFile* file, bool regional) {
        auto* tile = dynamic_cast<QJAppRecommendationTile*>(file);
        if (!tile)
            return;
        searched.emplace_back(tile, Entries{});
        tile->getEntriesForArea(south, west, latSpan, lonSpan, true, regional, searched.back().second);
        // Only a tile that contributed entries is touched; one that was searched in vain keeps its
        // modification time.
        if (!searched.back().second.empty())
            QJTileFile::touchMTimeAt(*tile, now());
    };
    if (centre.hasValidIndexes()) {
        if (QJTileFile* tile = set.findTileFile(centre)) {
            TILE_DEBUG("TILE: getAppAvailabilityForArea, tile, %s", centre.toString().c_str());
            if (isAccessible(*tile)) {
                TILE_DEBUG("TILE: getAppAvailabilityForArea, ctile, %s", centre.toString().c_str());
                // The caller's wish for regional apps applies to the centre tile alone. Neighbours
                // are searched with false below, so regional entries never come from them.
                search(tile, includeRegionalApps);
            }
        }
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (dy == 0 && dx == 0)
                    continue;
                TileId id = centre;
                id.offset(dy, dx, float(set.fTileDeltaLatitude), float(set.fTileDeltaLongitude));
                // A step beyond the grid's edge yields an id without valid indexes, and that
                // neighbour is left out.
                if (!id.hasValidIndexes())
                    continue;
                QJTileFile* tile = set.findTileFile(id);
                if (!tile || !isAccessible(*tile))
                    continue;
                // Compares tile objects rather than ids: should two ids lead to the same object, a
                // second search would list its entries twice.
                bool already = false;
                for (auto& s : searched)
                    already = already || s.first == tile;
                if (already) {
                    TILE_DEBUG("TILE: already been searched");
                    continue;
                }
                TILE_DEBUG("TILE: getAppAvailabilityForArea, y, %d, x, %d, ntile, %s", dy, dx,
                           id.toString().c_str());
                search(tile, false);
            }
        }
    }
    list.clear();
    const double spanLat = set.fTileDeltaLatitude / set.fGridSize[0];
    const double spanLon = set.fTileDeltaLongitude / set.fGridSize[1];
    unsigned long count = 0;
    for (auto& [tile, entries] : searched) {
        for (const T::AppRecommendationEntry& e : entries) {
            AppAvailability a;
            // The rating sits in the low four bits of the flags: flags of 0x1C give 12, and the
            // upper bits are masked away.
            a.ageRating = uint8_t(e.flags & 0x0F);
            a.touristApp = e.touristApp();
            a.storeItemId = e.adamId;
            // The entry stores the radius in tens of metres, so a stored 25 becomes 250. Widening
            // to 32 bits first keeps the product from overflowing.
            a.effectiveRadiusMetersIfInstalled = uint32_t(e.radiusIns) * 10;
            a.heroAppRankInstalled = e.rankIns;
            a.heroAppRankUnInstalled = e.rankUnIns;
            tile->computeCellCenter(e.y, e.x, a.latitude, a.longitude);
            a.spanLat = spanLat;
            a.spanLon = spanLon;
            TILE_DEBUG(
                "TILE: getAppAvailabilityForArea, appRecommendation, %lu, %s, loc, %.10lf, %.10lf, span, "
                "%.10lf, %.10lf",
                ++count, e.toString().c_str(), a.latitude, a.longitude, a.spanLat, a.spanLon);
            list.push_back(a);
        }
    }
    return true;
}

// True says that a manifest tile is held, not that it could be read: if it is inaccessible or of
// another class, the result is true with an empty vector. The vector is emptied before any early
// return, so old contents do not survive.
bool QJTilesManager::getRegionPreloadManifest(std::vector<QJMarketRegion>* markets) {
    PV_ASSERT_MSG(markets != nullptr, "pMarkets != nullptr");
    QJTilesSet& set = getTilesSet(T::PreloadManifest);
    markets->clear();
    if (!set.fActive)
        return false;
    TILE_DEBUG("Get manifest tile, %lu", (unsigned long)set.fTilesMap.size());
    // Has to come before begin() is dereferenced below.
    if (set.fTilesMap.size() == 0)
        return false;
    // The set holds one tile; should it hold more, the first in id order answers.
    QJTileFile* tile = set.begin()->second.get();
    if (auto* manifest = dynamic_cast<QJRegionPreloadManifestTile*>(tile);
        manifest && isAccessible(*manifest))
        manifest->getMarketRegions(markets);
    return true;
}

// The pointer returned still belongs to the set and ends when the tile is deleted, aged out or
// cleared by a new indexing. A tile that is held but locked is returned as well, with
// isFileAccessible false. The path is written only when a tile is found.
QJTileFile* QJTilesManager::getRawTileFile(const TileType& tileType, const double& latitude,
                                           const double& longitude, std::string& path, bool& isFileAccessible,
                                           bool& isTileNotExistingOnServer) {
    checkSupported(tileType);
    isTileNotExistingOnServer = false;
    isFileAccessible = false;
    MutexLock lock(mutex());
    if (!fIndexedAvailableFiles) {
        TILE_DEBUG("TILE: getTileFile, index is not available until first unlock, fDataProtectionEnabled, %d",
                   fDataProtectionEnabled);
        return nullptr;
    }
    QJTilesSet& set = getTilesSet(tileType);
    TileId id(tileType);
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, latitude, longitude, set.fTileDeltaLatitude,
                                                          set.fTileDeltaLongitude, TileId::kNoKey);
    if (QJTileFile* tile = id.hasValidIndexes() ? set.findTileFile(id) : nullptr) {
        isFileAccessible = isAccessible(*tile);
        // An inaccessible tile is not touched, so asking for it while it is locked does not count
        // as a use.
        if (isFileAccessible)
            QJTileFile::touchMTimeAt(*tile, now());
        TILE_DEBUG("TILE: getTileFile, tile, %s, isAvailable, %d, isFileAccessible, %d",
                   id.toString().c_str(), 1, isFileAccessible);
        path = tile->getPath();
        return tile;
    }
    TILE_DEBUG("TILE: getTileFile, tileid, %s, not available", id.toString().c_str());
    // The flag is raised only when a listed download has already learnt that the server lacks the
    // tile. False can therefore also mean that nobody has asked the server yet.
    auto listed = fTilesToDownload.find(id);
    if (listed != fTilesToDownload.end() && listed->second && !listed->second->existsOnServer())
        isTileNotExistingOnServer = true;
    return nullptr;
}

bool QJTilesManager::deleteTileFile(const TileType& tileType, const char* localPath) {
    checkSupported(tileType);
    MutexLock lock(mutex());
    QJTilesSet& set = getTilesSet(tileType);
    const std::string wanted = localPath ? localPath : "";
    TILE_ERROR(
        "TileMgr, deleteTileFile, tileType, %{public}d, %{private}s, localPathToFile, %{public}s, #CloneMe",
        int(tileType), set.fTileTypeName.c_str(), wanted.c_str());
    for (auto it = set.begin(); it != set.end(); ++it) {
        // The path must match the stored one character for character. A null argument was turned
        // into an empty string above, so it is compared like any other path.
        if (!it->second || it->second->getPath() != wanted)
            continue;
        TILE_DEBUG("TILE: deleteTileFile, deleting, tileid, %s", it->first.toString().c_str());
        // The file goes first, since erasing the entry destroys the tile object that deletes it.
        // The method returns at once because the erased iterator must not be advanced.
        it->second->deleteFile();
        set.fTilesMap.erase(it);
        return true;
    }
    return false;
}

void QJTilesManager::getTileStats(QJTilesManagerTileStats& stats) {
    MutexLock lock(mutex());
    // Read before the counters are cleared. The reset covers all sets although only the elevation
    // count is reported, so each call counts from the one before it.
    stats.demTilesDownloaded = getTilesSet(T::DEM).fDownloadCount;
    TILE_DEBUG("TILE: stats: getTileStats, demTilesDownloaded, %d", stats.demTilesDownloaded);
    traverseAllTilesSets("resetStats", [](QJTilesSet& set) {
        set.fDownloadCount = 0;
        set.fSmallConnectivityDownloadCount = 0;
    });
}

// ---- Indexing ----

bool QJTilesManager::listTilesDirectory(const std::string& directory, TileType tileType,
                                        PVAbsoluteTime time) {
    checkSupported(tileType);
    MutexLock lock(mutex());
    TILE_DEBUG("TILE: listTilesDirectory, tileType, %d, %s", int(tileType), QJTileTypeName(tileType));
    // Indexing deletes every file of the directory that is not a tile's: only the set's own root.
    QJTilesSet& set = getTilesSet(tileType);
    // The comparison is by text, so the right directory with an added trailing separator is
    // refused too.
    if (directory != set.fRootDirectory) {
        TILE_ERROR("TileMgr, listTilesDirectory, %{private}s, not the root of %{public}s, #CloneMe",
                   directory.c_str(), set.fTileTypeName.c_str());
        return false;
    }
    return listAvailableFiles(directory, tileType, time);
}

// Works in two stages: the protection pass runs within the call, the indexing itself is queued on
// the silo. True thus means that the index is built or on its way; fIndexedAvailableFiles tells
// when it can be used. A refusal while locked changes nothing, so the call can be repeated after
// an unlock.
bool QJTilesManager::listAvailableFilesAllTypes(PVAbsoluteTime time) {
    MutexLock lock(mutex());
    TILE_DEBUG("TILE: listAvailableFilesAllTypes, start");
    if (fDataProtectionEnabled) {
        TILE_DEBUG("TILE: listAvailableFilesAllTypes, can't list tiles while locked, wait for unlock");
        return false;
    }
    if (fIndexedAvailableFiles)
        return true;
    if (!sProtectionPassDone) {
        traverseAllTilesSets("listerSetClass", [this](QJTilesSet& set) {
            listAvailableFilesByLister(
                "listerSetClass", set, [](const std::string& path, unsigned, bool lockable) {
                    // Lockable sets get their files protected and the others get protection
                    // removed, which brings files written under different rules into line before
                    // they are indexed.
                    if (lockable) {
                        TILE_DEBUG("TILE: convert to class A, first unlock, %s", path.c_str());
                        QJTileFile::applyProtection(path.c_str());
                    } else {
                        TILE_DEBUG("TILE: convert to class C, first unlock, %s", path.c_str());
                        QJTileFile::removeProtection(path.c_str());
                    }
                    return true;
                });
        });
        sProtectionPassDone = true;
    }
    post([this, time] {
        MutexLock lock(mutex());
        // Checked again because several calls may each have queued a block before the first one
        // ran; the later blocks must not rebuild a map that is already in use.
        if (fIndexedAvailableFiles)
            return;
        traverseAllTilesSets("listAvailableFilesAllTypes", [this, time](QJTilesSet& set) {
            listAvailableFiles(set.fRootDirectory, TileType(set.fTileType), time);
            TILE_INFO("@TileEvent, %{public}s, indexed, %{public}lu", set.fTileTypeName.c_str(),
                      (unsigned long)set.fTilesMap.size());
        });
        // Set only after every set was listed and under the same lock, so a query that takes the
        // mutex sees either no index or the whole one.
        fIndexedAvailableFiles = true;
        deleteAgedTiles(time);
    });
    TILE_DEBUG("TILE: listAvailableFilesAllTypes, done");
    return true;
}

// The work captures a raw this, so it is paired with a weak reference to fAlive. A block that
// reaches the front of the silo's queue after the token was released finds it expired and does
// nothing.
void QJTilesManager::post(std::function<void()> work) {
    std::weak_ptr<bool> alive = fAlive;
    universe()->silo()->async([alive, work = std::move(work)] {
        if (alive.lock())
            work();
    });
}

// Calls the lister for each tile file in the set's root. The result is that of the last call, not
// of all of them together, and it is true when the directory holds no tile file.
bool QJTilesManager::listAvailableFilesByLister(const char* reason, QJTilesSet& set,
                                                const FilesListerBlock& lister) {
    MutexLock lock(mutex());
    TILE_DEBUG("TILE: listAvailableFilesByLister, reason, %s, rootDirectory, %s, name, %s", reason,
               set.fRootDirectory.c_str(), set.fTileTypeName.c_str());
    DIR* dir = ::opendir(set.fRootDirectory.c_str());
    if (!dir) {
        TILE_ERROR(
            "TileMgr, listAvailableFilesByLister, reason, %{public}s, can't open dir, %{public}s, #CloneMe",
            reason, set.fRootDirectory.c_str());
        return false;
    }
    bool result = true;
    unsigned files = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = set.fRootDirectory + "/" + name;
        TILE_DEBUG("TILE: listAvailableFilesByLister, found tile file, filesNum, %u, absoluteFilename, '%s', "
                   "d_type, %d",
                   files, path.c_str(), int(entry->d_type));
        // This must precede the name check, which deletes what it does not recognise:
        // subdirectories and links are passed over here and never reach it.
        if (entry->d_type != DT_REG)
            continue;
        const bool isTile = QJTilesManagerUtility::isTileFileNameOrDelete(name, set.fRootDirectory);
        // Counts every regular file, including those the name check has just rejected, so the
        // number given to the lister can have gaps.
        ++files;
        if (isTile)
            result = lister(path, files, set.fLockable);
    }
    ::closedir(dir);
    return result;
}

bool QJTilesManager::listAvailableFiles(const std::string& directory, TileType tileType,
                                        PVAbsoluteTime time) {
    MutexLock lock(mutex());
    QJTilesSet& set = getTilesSet(tileType);
    // Empties the map but leaves the files, which are about to be read again. It happens before
    // the directory is opened, so a directory that cannot be opened leaves the set empty.
    removeAllTiles(false, tileType);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        TILE_ERROR("TileMgr, listAvailableFiles, can't open dir, %{public}s", directory.c_str());
        return false;
    }
    TILE_DEBUG("TILE: listAvailableFiles, start");
    unsigned entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = directory + "/" + name;
        TILE_DEBUG(
            "TILE: listAvailableFiles, found tile file, filesNum, %u, absoluteFilename, '%s', d_type, %d",
            ++entries, path.c_str(), int(entry->d_type));
        // The type test comes first and short-circuits, so only regular files are handed to the
        // check that may delete them.
        if (entry->d_type != DT_REG || !QJTilesManagerUtility::isTileFileNameOrDelete(name, directory))
            continue;
        struct stat status {};
        // A file that disappeared after the directory entry was read is skipped, and the listing
        // goes on with the next one.
        if (::lstat(path.c_str(), &status) != 0) {
            TILE_ERROR(
                "TileMgr, listAvailableFiles, failed to stat file, %{public}s, ret, %{public}d, #CloneMe",
                path.c_str(), errno);
            continue;
        }
        auto [ok, tile] = createTileFileObject(tileType, directory, name, time);
        // Every indexed tile passes through the lock decision, so files found on disc end up under
        // the same rules as the present lock state demands.
        if (ok)
            lockTileIfNeeded(tile, set, "index", time);
    }
    ::closedir(dir);
    TILE_DEBUG("TILE: listAvailableFiles, end");
    return true;
}

// Builds a tile from a file and files it in its set. The id comes from the file, and a tile that
// cannot be read or lies off the grid is dropped and reported as false with a null pointer. On
// success the set owns the tile and the pointer is only borrowed.
std::pair<bool, QJTileFile*> QJTilesManager::createTileFileObject(TileType tileType,
                                                                  const std::string& directory,
                                                                  const std::string& fileName,
                                                                  PVAbsoluteTime time) {
    checkSupported(tileType);
    MutexLock lock(mutex());
    QJTilesSet& set = getTilesSet(tileType);
    std::unique_ptr<QJTileFile> tile = QJTilesManagerUtility::allocateTile(tileType, &fDownloadPolicy);
    if (tile && tile->extractTileIdFromFile(directory.c_str(), fileName.c_str(), tileType, true, time) &&
        tile->getTileId().hasValidIndexes()) {
        // Taken before the tile is moved into the map, after which the local pointer is empty.
        QJTileFile* raw = tile.get();
        TileId key = raw->getTileId();
        if (tileType == T::PreloadManifest) {
            // Requests name the manifest by its server path on the grid, and a download is filed under
            // the request's id, but the file itself names the grid's centre and no path: filed under
            // that, a manifest on disk would never be found held and would be fetched again.
            key = TileId(T::PreloadManifest);
            key.path = QJRegionPreloadManifestTile::kServerPath;
            QJTileFileUtility::initTileIdWithLatitudeAndLongitude(key, 0.0, 0.0, set.fTileDeltaLatitude,
                                                                  set.fTileDeltaLongitude, TileId::kNoKey);
        }
        // Assigning to the slot replaces, and so destroys, a tile already held under this key;
        // pointers to that earlier tile end here.
        set.tileFileSlot(key) = std::move(tile);
        // What was noted as unknown was judged without this tile, so the notes are dropped rather
        // than letting them hide its entries.
        if (set.fUnknownEntriesCache)
            set.fUnknownEntriesCache->clear();
        return {true, raw};
    }
    TILE_ERROR("@TileList, %{public}s, readerror, dir, %{public}s, file, %{public}s, #CloneMe",
               set.fTileTypeName.c_str(), directory.c_str(), fileName.c_str());
    return {false, nullptr};
}

// Decides in a fixed order, first match wins. A set that is not lockable is unlocked; with the
// device unlocked the tile gets lockTile(false); with tiles disabled while locked it gets
// lockTile(true). Only then can a recent location close to the tile keep it readable. Everything
// else is locked.
void QJTilesManager::lockTileIfNeeded(QJTileFile* tile, QJTilesSet& set, const char* reason,
                                      PVAbsoluteTime time) {
    if (!tile)
        return;
    const bool near = tile->doesLocationIntersectWithTile(fLastKnownLocation, kMinimumProtectionRadius);
    const TileId id = tile->getTileId();
    if (!set.fLockable) {
        const bool unlocked = tile->unlockTile();
        TILE_DEBUG("TILE: tileDecompressionCompleted, unlocked tile type, tileid, %s, unlocked, %d",
                   id.toString().c_str(), unlocked);
        return;
    }
    if (!fDataProtectionEnabled) {
        tile->lockTile(false);
        return;
    }
    if (fDefaultDisableTilesWhileLocked) {
        tile->lockTile(true);
        return;
    }
    // A location stamped ahead of now (beyond a small tolerance) counts as too old: its negative age
    // would otherwise keep tiles readable while locked for as long as the stamp lies ahead.
    const double age = time - fLastKnownLocation.timestamp + 60;
    // The added 60 seconds are the tolerance and also shorten the grace by as much. With a grace
    // of 600, a fix 100 seconds old gives 160 and is fresh, while one 540 seconds old gives 600
    // and is not. A stamp 70 seconds ahead gives -10 and fails the first test.
    const bool fresh = age > 0 && set.fEncryptionGracePeriod > std::fabs(age);
    if (fresh && near) {
        const bool unlocked = tile->unlockTile();
        // The id is recorded even when the unlock failed, which is only logged. It is the tile's
        // own id, and that equals the map key for every type but the manifest, whose set is not
        // lockable and has returned above.
        set.fTilesMap.unprotectedAdd(id);
        const unsigned long count = (unsigned long)set.getUnprotectedCount();
        TILE_DEBUG("TILE: tileDecompressionCompleted, added to unprotected list, tileid, %s, size, %lu",
                   id.toString().c_str(), count);
        if (!unlocked)
            TILE_DEBUG("TILE: tileDecompressionCompleted, unable to unlock, tileid, %s, size, %lu",
                       id.toString().c_str(), count);
        TILE_INFO("@TileList, %{public}s, add, llsw, %{private}.2lf, %{private}.2lf, %{public}s, size, "
                  "%{public}lu, ",
                  set.fTileTypeName.c_str(), id.latitude(), id.longitude(), reason, count);
        // Readable while locked only until the grace runs out: with nothing readable before, no timer is
        // armed to lock it then, and no later fix may come to arm one.
        if (fExpiredLocationTimerFireDate == kNeverFires)
            scheduleExpiredLocationTimer(reason);
        return;
    }
    tile->lockTile(true);
}

// ---- App tiles: server URL and switch ----

std::string QJTilesManager::composeFullAppTilesServerUrl() {
    std::string storeFront = "143441";
    if (std::optional<std::string> given = fExternal->getStoreFront(); given && !given->empty()) {
        // Only the leading digits count: "143441-1,29" becomes "143441". With the server's base in
        // front, a device that is not a tablet then gets the path "1/143441/v1". Without a store
        // front, or with an empty one, the default above is used.
        size_t digits = 0;
        while (digits < given->size() && (*given)[digits] >= '0' && (*given)[digits] <= '9')
            ++digits;
        storeFront = given->substr(0, digits);
    }
    const std::string url = processDefaults().appTilesServerUrl + (QJPlatformInfo::isTablet() ? "2" : "1") +
                            "/" + storeFront + "/v1";
    TILE_DEBUG("TILE: fullAppTilesServerUrl, %s", url.c_str());
    return url;
}

void QJTilesManager::storeFrontDidChange() {
    MutexLock lock(mutex());
    const std::string url = composeFullAppTilesServerUrl();
    QJTilesSet& set = getTilesSet(T::App);
    // A notice that leaves the URL as it was must not cost the tiles on disc. With a new URL they
    // belong to another store front, so the files are deleted along with the map entries.
    if (url == set.fServerUrl)
        return;
    set.fServerUrl = url;
    removeAllTiles(true, T::App);
    TILE_DEBUG("TILE: onStoreFrontDidChangeNotification, new fServerUrl, %s", url.c_str());
}

void QJTilesManager::enableAppTilesDownload(bool enable) {
    MutexLock lock(mutex());
    if (enable == fAppTilesEnabled)
        return;
    TILE_DEBUG("TILE: shouldEnableAppTiles, %d, fAppTilesEnabled, %d", enable, fAppTilesEnabled);
    QJTilesSet& set = getTilesSet(T::App);
    // Nothing is deleted at this point. A limit of 0 makes the next ageing pass evict the app
    // tiles one by one, and until then queries may still find them, since fActive is left alone.
    set.fMaxNumOfTiles = enable ? 100 : 0;
    set.fDownloadCurrentTileOverCell = enable;
    set.fNumOfSurroundingCircles = enable ? 1 : -1;
    fAppTilesEnabled = enable;
}

// ---- Maintenance ----

void QJTilesManager::deleteAgedTiles(PVAbsoluteTime time) {
    traverseAllTilesSets("deleteAgedTiles", [this, time](QJTilesSet& set) {
        TILE_DEBUG("TILE: dispatch, deleteAgedTiles, for, %s", set.fTileTypeName.c_str());
        const int32_t type = set.fTileType;
        // One block per set, so other work on the silo can run between them. The block carries the
        // type and looks up the set when it runs. The download list, by contrast, is aged within
        // this call.
        post([this, type, time] { deleteAgedTilesForTilesSet(getTilesSet(type), time); });
    });
    TILE_DEBUG("TILE: deleteAgedTiles, fTilesToDownload");
    deleteAgedDownloadItems(fTilesToDownload, time);
}

void QJTilesManager::deleteAgedTilesForTilesSet(QJTilesSet& set, PVAbsoluteTime time) {
    MutexLock lock(mutex());
    TILE_DEBUG("TILE: deleteAgedTiles, start, name, %s, size, %lu", set.fTileTypeName.c_str(),
               (unsigned long)set.fTilesMap.size());
    // Each pass evicts at most one tile for the limit, hence the loop: with a limit of 100 and 103
    // tiles left after ageing, three passes run. At least one pass always runs, so that old tiles
    // go even when the set is within its limit.
    do {
        agedTileDeleter(set, time);
    } while (set.fTilesMap.size() > set.fMaxNumOfTiles);
}

// Deletes every tile that is too old or corrupt and remembers the least recently used one it
// keeps. If the set is still over its limit, that one goes as well. Returns the number of tiles
// deleted.
unsigned QJTilesManager::agedTileDeleter(QJTilesSet& set, PVAbsoluteTime time) {
    MutexLock lock(mutex());
    const PVAbsoluteTime start = PVAbsoluteTimeGetCurrent();
    unsigned deleted = 0;
    auto oldest = set.end();
    // Below any real age, so even a tile used at this very moment can become the candidate.
    double oldestAge = -1;
    for (auto it = set.begin(); it != set.end();) {
        QJTileFile* tile = it->second.get();
        if (!tile) {
            TILE_ERROR("TileMgr, tile ptr is NULL, #CloneMe");
            it = set.fTilesMap.erase(it);
            continue;
        }
        // The absolute value makes a stamp in the future count by its distance: five days ahead
        // ages a tile like five days ago, so a wrong clock cannot keep it for good.
        const double age = std::fabs(tile->getTimeSinceLastUse(time));
        const double dataAge = std::fabs(tile->getDataAge(time));
        const bool corrupt = tile->isCorrupt();
        // Any one reason is enough, and both limits are inclusive: a tile exactly at the maximum
        // age goes.
        const bool isDelete = age >= set.fMaxTileAge || dataAge >= set.fMaxTileDataAge || corrupt;
        TILE_DEBUG(
            "TILE: deleteAgedTiles, age, %.1lf, %.1lf, tileDataAge, %.1lf, %.1lf, corrupt, %d, isDelete, %d, "
            "tile, %s",
            age, set.fMaxTileAge, dataAge, set.fMaxTileDataAge, corrupt, isDelete, tile->toString().c_str());
        if (!isDelete) {
            // With equal ages the later tile in map order becomes the candidate. Its iterator is
            // used after the loop, so it must survive the erasing of other entries.
            if (age >= oldestAge) {
                oldestAge = age;
                oldest = it;
            }
            ++it;
            continue;
        }
        tile->deleteFile();
        TILE_DEBUG("TILE: deleteAgedTiles, delete, age, %.1lf, %.1lf, tileDataAge, %.1lf, %.1lf, tile, %s",
                   age, set.fMaxTileAge, dataAge, set.fMaxTileDataAge, tile->toString().c_str());
        // The list line goes out before the tile leaves the map: its size still counts the tile.
        TILE_INFO("@TileList, %{public}s, delete, llsw, %{private}.2lf, %{private}.2lf, %{public}s, size, %{public}lu",
                  set.fTileTypeName.c_str(), it->first.latitude(), it->first.longitude(),
                  corrupt ? "corrupt" : "age", (unsigned long)set.fTilesMap.size());
        it = set.fTilesMap.erase(it);
        ++deleted;
    }
    if (oldest != set.end() && set.fTilesMap.size() > set.fMaxNumOfTiles) {
        TILE_DEBUG("TILE: deleteAgedTiles, too many tiles, %lu, tile, %s",
                   (unsigned long)set.fTilesMap.size(), oldest->second->toString().c_str());
        // Only a tile that exists on the server has its file deleted and is counted. The entry
        // itself is erased below in either case, which is what brings the caller's loop to an end.
        if (oldest->second->existsOnServer()) {
            oldest->second->deleteFile();
            ++deleted;
        }
        TILE_INFO(
            "@TileList, %{public}s, delete, llsw, %{private}.2lf, %{private}.2lf, limits, size, %{public}lu",
            set.fTileTypeName.c_str(), oldest->first.latitude(), oldest->first.longitude(),
            (unsigned long)set.fTilesMap.size());
        set.fTilesMap.erase(oldest);
    } else if (oldest == set.end() && set.fTilesMap.size() > set.fMaxNumOfTiles) {
        // Nothing kept and still over the limit cannot happen: every tile was deleted above.
    }
    TILE_DEBUG("TILE: deleteAgedTiles, end, numOfDeletedTiles, %u, remain, %lu, name, %s", deleted,
               (unsigned long)set.fTilesMap.size(), set.fTileTypeName.c_str());
    TILE_DEBUG("PERF: QJTilesManager::agedTileDeleter, %.3lf, deleted, %u",
               PVAbsoluteTimeGetCurrent() - start, deleted);
    return deleted;
}

// With deleteFiles false only the map is emptied, as a new indexing needs; with true the files go
// too. The list of pending downloads is left as it is in both cases.
void QJTilesManager::removeAllTiles(bool deleteFiles, int32_t tileType) {
    checkSupported(tileType, "isSupportedTileType(type)");
    MutexLock lock(mutex());
    const PVAbsoluteTime start = PVAbsoluteTimeGetCurrent();
    QJTilesSet& set = getTilesSet(tileType);
    TILE_DEBUG("TILE: removeAllTiles, cleaning map, %d, %s", tileType, set.fTileTypeName.c_str());
    if (deleteFiles) {
        for (auto& [id, tile] : set) {
            if (tile)
                tile->deleteFile();
            // The entries leave the map together after the loop, so each of these lines shows the
            // same full size.
            TILE_INFO(
                "@TileList, %{public}s, delete, llsw, %{private}.2lf, %{private}.2lf, all, size, %{public}lu",
                set.fTileTypeName.c_str(), id.latitude(), id.longitude(),
                (unsigned long)set.fTilesMap.size());
        }
    }
    // Destroys the tile objects, so pointers handed out earlier by getRawTileFile() for this set
    // end here.
    set.fTilesMap.clear();
    TILE_DEBUG("TILE: removeAllTiles, end, name, %s, size, %lu, unprot size, %lu, downloadSize, %lu",
               set.fTileTypeName.c_str(), (unsigned long)set.fTilesMap.size(),
               (unsigned long)set.getUnprotectedCount(), (unsigned long)fTilesToDownload.size());
    TILE_DEBUG("PERF: QJTilesManager::removeAllTiles, %.3lf, type, %d", PVAbsoluteTimeGetCurrent() - start,
               tileType);
}
