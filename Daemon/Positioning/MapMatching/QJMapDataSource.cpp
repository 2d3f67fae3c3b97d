/*
 * Road and building queries run over vector tiles that cache hints keep in memory. A client's hint
 * names the tile keys it wants; changing it calls back into the sources holding it, which drop
 * tiles no longer wanted and request missing ones from the platform loader. Loaded tiles come back
 * through callbacks and are stored only while a hint still wants them. A query turns coordinate
 * and distance into a tile range, takes the tiles from that cache or from the loader's decoded
 * tiles, and filters their records. Where both locks are needed, the source's is taken before the
 * hint's.
 */
#include "Daemon/Positioning/MapMatching/QJMapDataSource.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MapMatching/QJMapDataFeature.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Daemon/Shared/MapTiles/QJMapTiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Fields of the key that mark a tile-set style of their own kind.
bool keyNeedsFlag(uint32_t field) {
    return field == 2 || field == 3 || field == 4 || field == 12 || field == 25 || field == 26;
}

constexpr int64_t kMaximumZoomLevel = 26; // the rows and columns of a key and an identifier

} // namespace

// ---- the cache hint ----

std::shared_ptr<QJMapDataCacheHint> QJMapDataCacheHint::create() {
    return std::make_shared<QJMapDataCacheHint>();
}

PVTileKeyList QJMapDataCacheHint::tileKeys() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fTileKeys;
}

// The new keys are not compared with the old ones: even an equal list notifies, which makes the
// sources ask again for wanted tiles that failed to load. The inner braces end the lock first,
// because notify() takes the same non-recursive mutex and would otherwise deadlock.
void QJMapDataCacheHint::setTileKeys(PVTileKeyList keys) {
    {
        std::lock_guard<std::mutex> lock(fLock);
        fTileKeys = std::move(keys);
    }
    notify("tileKeys");
}

int32_t QJMapDataCacheHint::policy() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fPolicy;
}

void QJMapDataCacheHint::setPolicy(int32_t policy) {
    {
        std::lock_guard<std::mutex> lock(fLock);
        fPolicy = policy;
    }
    notify("policy");
}

double QJMapDataCacheHint::priority() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fPriority;
}

void QJMapDataCacheHint::setPriority(double priority) {
    {
        std::lock_guard<std::mutex> lock(fLock);
        fPriority = priority;
    }
    notify("priority");
}

size_t QJMapDataCacheHint::changeCount() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fChanges;
}

void QJMapDataCacheHint::addObserver(const std::shared_ptr<QJMapDataSourceBase>& source) {
    std::lock_guard<std::mutex> lock(fLock);
    fObservers.push_back(source);
}

// Entries whose source is already gone are swept out together with the given one, so expired weak
// pointers stay only until the next removal.
void QJMapDataCacheHint::removeObserver(const QJMapDataSourceBase* source) {
    std::lock_guard<std::mutex> lock(fLock);
    fObservers.erase(std::remove_if(fObservers.begin(), fObservers.end(),
                                    [&](const std::weak_ptr<QJMapDataSourceBase>& o) {
                                        auto locked = o.lock();
                                        return !locked || locked.get() == source;
                                    }),
                     fObservers.end());
}

// Observers are called without the hint's lock: a source takes its own lock and reads the hint back.
void QJMapDataCacheHint::notify(const char* property) {
    // The strong references keep the sources alive through their hintChanged() calls, and the
    // copied list lets observers be added or removed meanwhile without disturbing the loop.
    // fChanges rises even when nobody observes.
    std::vector<std::shared_ptr<QJMapDataSourceBase>> observers;
    {
        std::lock_guard<std::mutex> lock(fLock);
        ++fChanges;
        for (const auto& o : fObservers)
            if (auto locked = o.lock())
                observers.push_back(locked);
    }
    for (const auto& source : observers)
        source->hintChanged(*this, property);
}

void QJMapDataCacheHint::cacheTilesForCenter(double latitude, double longitude, double radius, int32_t tileSetStyle,
                                             int64_t zoomLevel) {
    const QJMapDataTileRange range = QJMapDataTileRange::around(latitude, longitude, radius, zoomLevel);
    // A refused square leaves the previous keys in place, so the sources go on caching the last
    // usable area.
    if (!range.valid) {
        QJMM_DEFAULT("#Warning QJMM, cache hint,square refused,zoom,%{public}lld,radius,%{public}f",
                     (long long)zoomLevel, radius);
        return;
    }
    const PVTileKeyList current = tileKeys();
    PVTileKeyList fresh;
    size_t kept = 0, added = 0;
    for (int64_t c = range.columnFrom; c <= range.columnTo; ++c)
        for (int64_t r = range.rowFrom; r <= range.rowTo; ++r) {
            const PVTileKey key = QJMapDataSourceBase::makeKey(uint32_t(c), uint32_t(r), zoomLevel, tileSetStyle);
            fresh.push_back(key);
            if (PVTileKeyListContains(current, key))
                ++kept;
            else
                ++added;
        }
    // Both conditions are needed. Moving the square brings added keys, but shrinking it brings
    // none: with 4 current keys and a new square covering 2 of them, added is 0 and kept is 2,
    // which differs from 4, so the list is replaced. Order plays no part in the comparison.
    if (added > 0 || kept != current.size())
        setTileKeys(std::move(fresh));
}

// ---- the query square ----

QJMapDataTileRange QJMapDataTileRange::around(double latitude, double longitude, double distance,
                                              int64_t zoomLevel) {
    QJMapDataTileRange range;
    // Unusable input returns the default range, whose columnTo of -1 lies below columnFrom of 0,
    // so looping over it visits no tile. The zoom limit also keeps columns and rows below 2^26, so
    // the callers' casts to uint32_t lose nothing.
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(distance) || distance < 0 ||
        zoomLevel < 1 || zoomLevel > kMaximumZoomLevel)
        return range;
    const QJPlanePoint p = QJMapTileProjectLatLon(latitude, longitude);
    range.x = p.x;
    range.y = p.y;
    // Metres become map units by the scale at the query's own latitude. The tile range, the bounds
    // test and the distance to a road line are all measured against this r.
    range.r = planeUnitsPerMetre(latitude, 0).first * distance;
    // Finite input can still give non-finite results here, and converting those to an integer tile
    // number below would be undefined.
    if (!std::isfinite(range.x) || !std::isfinite(range.y) || !std::isfinite(range.r))
        return range;
    // The world is 1 map unit wide, so a tile at zoom 15 measures 1/32768. With x = 0.5 and r =
    // 0.00001 the edges divide to about 16383.67 and 16384.33, giving columns 16383 to 16384. A
    // square reaching past the world's edge is clamped to the edge tile, not wrapped to the other
    // side.
    const double side = std::ldexp(1.0, -int(zoomLevel));
    const double last = std::ldexp(1.0, int(zoomLevel)) - 1;
    // Truncation toward zero as the tiles count; the range then stays inside the world.
    auto tile = [&](double v) { return int64_t(std::clamp(std::trunc(v / side), 0.0, last)); };
    range.columnFrom = tile(range.x - range.r);
    range.columnTo = tile(range.x + range.r);
    // Map y grows northward while rows count from the north, hence 1 - y, and the northern edge y
    // + r gives the first row. At zoom 1, y = 0.75 and r = 0.1 give 0.15 and 0.35, divided by 0.5
    // to 0.3 and 0.7, so both ends fall in row 0.
    range.rowFrom = tile(1 - (range.y + range.r));
    range.rowTo = tile(1 - (range.y - range.r));
    // This has to be set before the size check, since tileCount() answers 0 for an invalid range.
    // A range of 8 by 8 tiles just passes with 64; 9 by 8 makes 72 and is refused. Even the whole
    // world at zoom 26 is 2^52 tiles, which fits in int64_t.
    range.valid = true;
    if (range.tileCount() > kMaximumQueryTiles)
        range.valid = false;
    return range;
}

// ---- the base ----

PVTileKey QJMapDataSourceBase::makeKey(uint32_t column, uint32_t row, int64_t zoomLevel, int32_t tileSetStyle) {
    PVTileKey key = PVTileKeyMake(column, row, uint32_t(zoomLevel), tileSetStyle, 2, 0, 20, 0);
    // The bit is set or cleared explicitly, so it depends on the key's field alone. Hints and
    // queries both build their keys here; a key built otherwise could differ in this bit and miss
    // the cached tile when compared.
    if (keyNeedsFlag(key.field()))
        key.words[2] |= 1u << 24;
    else
        key.words[2] &= ~(1u << 24);
    return key;
}

// The cache limits go to the platform's loader objects, not to this source, so constructing any
// source applies them again for whoever else uses those loaders.
QJMapDataSourceBase::QJMapDataSourceBase(int32_t tileSetStyle, int64_t zoomLevel)
    : fTileSetStyle(tileSetStyle), fZoomLevel(zoomLevel) {
    // The platform loader's own memory cache is kept small: the sources hold what their hints want.
    PVMapTileLoader::current().setMemoryCacheCountLimit(1);
    PVMapTileLoader::current().setMemoryCacheCostLimit(102400);
    PVVectorTileLoader::shared().setMemoryCacheMinimumCapacity(0);
    PVVectorTileLoader::shared().registerDecoder();
}

QJMapDataSourceBase::~QJMapDataSourceBase() = default;

void QJMapDataSourceBase::addCacheHint(const QJMapDataCacheHintRef& hint) {
    if (!hint)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(fLock);
        if (std::find(fCacheHints.begin(), fCacheHints.end(), hint) != fCacheHints.end())
            return;
        fCacheHints.push_back(hint);
    }
    // Observing starts before the update below, so a change the hint makes in between is not lost:
    // it either notifies this source or is read by updateTileCache(). The call needs the source to
    // be owned by a shared_ptr, which the create() functions ensure. The source's lock is released
    // by now, as the hint takes its own.
    hint->addObserver(shared_from_this());
    updateTileCache();
}

void QJMapDataSourceBase::removeCacheHint(const QJMapDataCacheHintRef& hint) {
    {
        std::lock_guard<std::recursive_mutex> lock(fLock);
        auto it = std::find(fCacheHints.begin(), fCacheHints.end(), hint);
        // A null or unknown hint ends here, since addCacheHint() lets no null into the list; the
        // call through hint below is therefore never made on null.
        if (it == fCacheHints.end())
            return;
        fCacheHints.erase(it);
    }
    hint->removeObserver(this);
    updateTileCache();
}

void QJMapDataSourceBase::removeAllCacheHints() {
    std::vector<QJMapDataCacheHintRef> hints;
    {
        std::lock_guard<std::recursive_mutex> lock(fLock);
        // Swapping empties the member in one step under the lock, and the hints are then told
        // without it. The update that follows finds nothing wanted and drops the cached tiles,
        // unless a hint was added meanwhile.
        hints.swap(fCacheHints);
    }
    for (const auto& hint : hints)
        hint->removeObserver(this);
    updateTileCache();
}

void QJMapDataSourceBase::hintChanged(const QJMapDataCacheHint&, const std::string& property) {
    if (property == "tileKeys" || property == "policy" || property == "priority")
        updateTileCache();
}

void QJMapDataSourceBase::openConnections() {
    PVVectorTileLoader::shared().openTileDatabase();
    PVResourceManifest::shared().openServerConnection();
    QJMM_DEBUG("QJMM, opened connections");
}

void QJMapDataSourceBase::closeConnections() {
    PVVectorTileLoader::shared().closeTileDatabase();
    PVResourceManifest::shared().closeServerConnection();
    QJMM_DEBUG("QJMM, closed connections");
}

void QJMapDataSourceBase::downloadTilesForKeys(const PVTileKeyList& keys) {
    PVTileKeyList fresh;
    {
        std::lock_guard<std::recursive_mutex> lock(fLock);
        // Keys already on their way are left out, so repeated updates do not load a tile twice at
        // once. The new ones are marked pending before the load starts, because its callbacks take
        // them off again and may run before this method returns.
        fresh = PVTileKeyListDifference(keys, fPending);
        for (const PVTileKey& key : fresh) {
            QJMM_DEBUG("QJMM: requesting tile for key %{private}u, %{private}u", key.column(), key.row());
            fPending.push_back(key);
        }
    }
    // Only weak references go into the block and the callbacks, so neither a queued load nor a
    // running one keeps the source alive. A load whose source has gone by the time the block runs
    // is not started.
    std::weak_ptr<QJMapDataSourceBase> weak = weak_from_this();
    auto load = [weak, fresh] {
        auto self = weak.lock();
        if (!self)
            return;
        // The permission is read when the block runs, not when the tiles were asked for, so a
        // change made while it is queued still counts.
        const bool network = self->allowsNetworkUsage();
        QJMM_DEBUG("PLOS: _allowsNetworkUsage,%{public}d", int(network));
        PVVectorTileLoader::shared().loadTiles(
            fresh, network ? PVTileLoadSource::kCacheAndNetwork : PVTileLoadSource::kCacheOnly,
            [weak](const PVTileKey& key, const PVVectorTileRef& tile) {
                if (auto source = weak.lock())
                    source->tileArrived(key, tile);
            },
            [] {},
            [weak](const PVTileKeyList& failed, const PVMapError& error) {
                if (auto source = weak.lock())
                    source->tilesFailed(failed, error);
            });
    };
    // The load starts on the daemon's main run loop; without one (a tool, a test) it starts here.
    if (PVRunLoopRef loop = QJCommonGetRunLoop()) {
        loop->performBlock(kPVRunLoopCommonModes, load);
        loop->wakeUp();
    } else {
        load();
    }
}

void QJMapDataSourceBase::tileArrived(const PVTileKey& key, const PVVectorTileRef& tile) {
    if (!tile)
        return;
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fPending.erase(std::remove(fPending.begin(), fPending.end(), key), fPending.end());
    // The hints may have changed while the tile was loading, so they are asked again. A tile that
    // no hint with policy 1 still names is not added to fCache, though its key has already left
    // the pending list.
    bool wanted = false;
    for (const auto& hint : fCacheHints)
        if (hint->policy() == 1 && PVTileKeyListContains(hint->tileKeys(), key)) {
            wanted = true;
            break;
        }
    if (!wanted)
        return;
    // A tile with the same key is replaced, which keeps at most one tile per key in fCache.
    auto old = std::find_if(fCache.begin(), fCache.end(), [&](const PVVectorTileRef& t) { return t->key == key; });
    if (old != fCache.end())
        fCache.erase(old);
    fCache.push_back(tile);
    QJMM_DEBUG("QJMM: adding tile %p for key %{private}u, %{private}u", (const void*)tile.get(), key.column(),
               key.row());
}

void QJMapDataSourceBase::tilesFailed(const PVTileKeyList& keys, const PVMapError& error) {
    QJMM_DEBUG("QJMM, QJMapDataSource: Error downloading tiles %{private}ld\n%{private}s", long(error.code),
               PVTileKeyListDescription(keys).c_str());
    std::lock_guard<std::recursive_mutex> lock(fLock);
    // Failed keys stop being pending but are not retried here. The next updateTileCache(), started
    // by a hint change or by a query that misses a tile, requests them again if they are still
    // wanted.
    fPending = PVTileKeyListDifference(fPending, keys);
}

// This empties the shared loader's caches only. Tiles in fCache stay and go on answering queries
// until an update drops them.
void QJMapDataSourceBase::clearTileCache() {
    PVVectorTileLoader::shared().clearAllCaches();
}

// Brings fCache in line with the hints of policy 1. If they want A, B and C while B and D are
// cached, B is kept, D is dropped, and A and C are left to request. Keys wanted by several hints
// are collected once.
void QJMapDataSourceBase::updateTileCache() {
    PVTileKeyList wanted;
    {
        std::lock_guard<std::recursive_mutex> lock(fLock);
        for (const auto& hint : fCacheHints) {
            if (hint->policy() != 1)
                continue;
            for (const PVTileKey& key : hint->tileKeys())
                if (!PVTileKeyListContains(wanted, key))
                    wanted.push_back(key);
        }
        std::vector<PVVectorTileRef> kept;
        for (const PVVectorTileRef& tile : fCache) {
            auto it = std::find(wanted.begin(), wanted.end(), tile->key);
            if (it != wanted.end()) {
                // Taking a found key off the list leaves exactly the missing keys for the download
                // below.
                wanted.erase(it);
                kept.push_back(tile);
            }
        }
        fCache.swap(kept);
    }
    // Called after the lock's scope ends, because without a run loop the load starts inside this
    // call.
    downloadTilesForKeys(wanted);
}

PVVectorTileRef QJMapDataSourceBase::tileForKey(const PVTileKey& key) {
    {
        std::lock_guard<std::recursive_mutex> lock(fLock);
        for (auto it = fCache.rbegin(); it != fCache.rend(); ++it)
            if ((*it)->key == key)
                return *it;
    }
    // The loader is asked even for keys no hint names, so a query can succeed on tiles outside
    // fCache. What it returns is not added to fCache.
    return PVVectorTileLoader::shared().decodedTile(key);
}

// The record's bounds are fractions of its tile, ordered min x, min y, max x, max y, and are
// scaled to map units first. In a tile starting at x0 = 0.5 with side 0.25, a bound of 0.4 lies at
// 0.6. The comparisons are strict, so bounds that merely touch the square do not count. This tests
// the square, not the circle, and can accept records farther away than r.
bool QJMapDataSourceBase::boundsOverlap(const PVVectorTile& tile, const PVVectorLine& line,
                                        const QJMapDataTileRange& range) {
    const QJTileBounds b = QJMapTileKeyBounds(tile.key.tileID());
    const double side = b.x1 - b.x0;
    const double minX = b.x0 + side * line.bounds[0], maxX = b.x0 + side * line.bounds[2];
    const double minY = b.y0 + side * line.bounds[1], maxY = b.y0 + side * line.bounds[3];
    return maxY > range.y - range.r && minY < range.y + range.r && minX < range.x + range.r &&
           maxX > range.x - range.r;
}

bool QJMapDataSourceBase::allowsNetworkUsage() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fAllowsNetworkUsage;
}
void QJMapDataSourceBase::setAllowsNetworkUsage(bool allowed) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fAllowsNetworkUsage = allowed;
}
int32_t QJMapDataSourceBase::tileSetStyle() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fTileSetStyle;
}
void QJMapDataSourceBase::setTileSetStyle(int32_t style) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fTileSetStyle = style;
}
int64_t QJMapDataSourceBase::zoomLevel() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fZoomLevel;
}
void QJMapDataSourceBase::setZoomLevel(int64_t zoom) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fZoomLevel = zoom;
}
bool QJMapDataSourceBase::debug() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fDebug;
}
void QJMapDataSourceBase::setDebug(bool debug) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fDebug = debug;
}
PVTileKeyList QJMapDataSourceBase::cachedKeys() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    PVTileKeyList keys;
    for (const auto& tile : fCache)
        keys.push_back(tile->key);
    return keys;
}
PVTileKeyList QJMapDataSourceBase::pendingKeys() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fPending;
}

// ---- roads ----

std::shared_ptr<QJMapDataSource> QJMapDataSource::sharedDataSource() {
    // The static is built once, on the first call. Without an active tile group the zoom starts as
    // 0, meaning unknown, and mapMatchingZoomLevel() fills it in later.
    static std::shared_ptr<QJMapDataSource> source = [] {
        const PVResourceManifest& manifest = PVResourceManifest::shared();
        return create(manifest.mapMatchingTileSetStyle(),
                      manifest.hasActiveTileGroup() ? manifest.mapMatchingZoomLevel() : 0);
    }();
    return source;
}

std::shared_ptr<QJMapDataSource> QJMapDataSource::create(int32_t tileSetStyle, int64_t zoomLevel) {
    return std::shared_ptr<QJMapDataSource>(new QJMapDataSource(tileSetStyle, zoomLevel));
}

QJMapDataSource::QJMapDataSource(int32_t tileSetStyle, int64_t zoomLevel)
    : QJMapDataSourceBase(tileSetStyle, zoomLevel) {
    QJMM_DEBUG("QJMM, mapMatchingTileSetStyle, %{public}d, mapMatchingZoomLevel, %{public}ld", tileSetStyle,
               long(zoomLevel));
    auto settings = QJDaemonSettings::instance();
    // The direction codes can be set by the daemon's settings, so lines must be compared with
    // these members and not with the numbers in the header, which are just their initial values.
    settings->getExact("TravelDirectionBoth", fBoth);
    settings->getExact("TravelDirectionPositive", fPositive);
    settings->getExact("TravelDirectionNegative", fNegative);
    settings->getExact("TravelDirectionInvalid", fInvalid);
    settings->getExact("TravelDirectionUnknown", fUnknown);
    QJMM_DEBUG("QJMM, travelDirections, %{public}d, %{public}d, %{public}d, %{public}d, %{public}d", fBoth,
               fPositive, fNegative, fInvalid, fUnknown);
}

int64_t QJMapDataSource::mapMatchingZoomLevel() {
    // The manifest is consulted only while the zoom is 0. Once a level is known it stays until
    // setZoomLevel() changes it, and setting 0 makes the next call look it up again.
    if (zoomLevel() == 0 && PVResourceManifest::shared().hasActiveTileGroup()) {
        setZoomLevel(PVResourceManifest::shared().mapMatchingZoomLevel());
        QJMM_DEBUG("QJMM, mapMatchingZoomLevel, %{public}ld", long(zoomLevel()));
    }
    return zoomLevel();
}

// Visits the tiles of the range, measures the distance from the query point to each suitable line,
// and makes one or two features for a line within reach. The answer is all or nothing: one missing
// tile discards the features found so far, so a caller never takes a partial road network for a
// complete one.
std::optional<std::vector<QJMapDataMultiPointFeatureRef>>
QJMapDataSource::multiPointFeaturesWithinDistance(double distance, double latitude, double longitude, double,
                                                  int32_t* status) {
    auto answer = [&](int32_t value) {
        if (status)
            *status = value;
    };
    const int64_t zoom = mapMatchingZoomLevel();
    const int32_t style = mapMatchingTileSetStyle();
    if (zoom == 0) {
        answer(1);
        return std::nullopt;
    }
    const QJMapDataTileRange range = QJMapDataTileRange::around(latitude, longitude, distance, zoom);
    if (!range.valid) {
        QJMM_DEFAULT("#Warning QJMM, road query,square refused,zoom,%{public}lld,distance,%{public}f",
                     (long long)zoom, distance);
        answer(1);
        return std::nullopt;
    }
    auto self = std::static_pointer_cast<QJMapDataSource>(shared_from_this());
    std::vector<QJMapDataMultiPointFeatureRef> features;
    for (int64_t c = range.columnFrom; c <= range.columnTo; ++c)
        for (int64_t row = range.rowFrom; row <= range.rowTo; ++row) {
            const PVVectorTileRef tile = tileForKey(makeKey(uint32_t(c), uint32_t(row), zoom, style));
            if (!tile) {
                // The request goes by the hints' keys, not by the key missing here. A hint with
                // policy 1 has to cover the square for the tile to be loaded by this.
                updateTileCache();
                answer(1);
                return std::nullopt;
            }
            const QJTileBounds b = QJMapTileKeyBounds(tile->key.tileID());
            const double side = b.x1 - b.x0;
            for (size_t i = 0; i < tile->lines.size(); ++i) {
                const PVVectorLine& line = tile->lines[i];
                // With exactly one section, the offset found below can count segments from that
                // section's first point without ambiguity. Lines of the invalid direction must go
                // here, since the railway case further down would otherwise accept them.
                if (line.sectionCount() != 1 || line.type != 1 || line.travelDirection == fInvalid)
                    continue;
                if (!boundsOverlap(*tile, line, range))
                    continue;
                // A line without a usable segment keeps this huge value and is then dropped by the
                // comparison with range.r.
                double best = double(std::numeric_limits<float>::max());
                double bestOffset = 0;
                for (const PVVectorSection& s : line.sections) {
                    // The sum is widened to 64 bits so that large values cannot wrap round and
                    // pass as a small index.
                    if (uint64_t(s.firstPoint) + s.pointCount > line.points.size())
                        continue; // the decoder refuses such tiles; never read beyond the points
                    // Written as k + 1 < pointCount because pointCount - 1 would wrap to a huge
                    // number for an empty section.
                    for (uint32_t k = 0; k + 1 < s.pointCount; ++k) {
                        const auto& pa = line.points[s.firstPoint + k];
                        const auto& pb = line.points[s.firstPoint + k + 1];
                        const double ax = b.x0 + side * pa[0], ay = b.y0 + side * pa[1];
                        const double bx = b.x0 + side * pb[0], by = b.y0 + side * pb[1];
                        const double abx = bx - ax, aby = by - ay, apx = range.x - ax, apy = range.y - ay;
                        const double ab2 = abx * abx + aby * aby;
                        // t is the foot of the perpendicular as a fraction of the segment. For a =
                        // (0,0), b = (4,0) and the point (1,3), t is 4 / 16 = 0.25, and the
                        // distance is the root of 1 + 9 - 0.0625 * 16 = 9, so 3. Outside 0 to 1
                        // the nearer end point is measured instead. A zero-length segment makes t
                        // NaN, which the check below skips before it is used.
                        double t = (apx * abx + apy * aby) / ab2;
                        double dist;
                        if (!(ab2 > 0))
                            continue; // a segment of zero length has no closest point of its own
                        if (t < 0) {
                            t = 0;
                            dist = std::sqrt(apx * apx + apy * apy);
                        } else if (t > 1) {
                            t = 1;
                            const double bpx = range.x - bx, bpy = range.y - by;
                            dist = std::sqrt(bpx * bpx + bpy * bpy);
                        } else {
                            // Rounding can make the radicand slightly negative for a point on the segment.
                            dist = std::sqrt(std::max(0.0, apx * apx + apy * apy - t * t * ab2));
                        }
                        if (dist < best) {
                            best = dist;
                            // The whole part is the segment and the fraction the place on it: a
                            // quarter of the way along the third segment gives k = 2 and t = 0.25,
                            // so 2.25.
                            bestOffset = double(k) + t;
                        }
                    }
                }
                if (best > range.r)
                    continue;
                const bool railway = line.railway;
                // With the header's initial codes, direction 1 yields the forward feature only, 2
                // the backward one only, and 0 both. A railway yields both whatever its code. Any
                // other code on a line that is no railway yields none.
                if (line.travelDirection == fBoth || line.travelDirection == fPositive || railway)
                    if (auto f = QJMapDataMultiPointFeature::create(tile, i, float(bestOffset), true, self))
                        features.push_back(f);
                if (line.travelDirection == fBoth || line.travelDirection == fNegative || railway)
                    if (auto f = QJMapDataMultiPointFeature::create(tile, i, float(bestOffset), false, self))
                        features.push_back(f);
            }
        }
    answer(0);
    return features;
}

// ---- buildings ----

std::shared_ptr<QJBuildingDataSource> QJBuildingDataSource::sharedDataSource() {
    static std::shared_ptr<QJBuildingDataSource> source = [] {
        const PVResourceManifest& manifest = PVResourceManifest::shared();
        return create(kBuildingTileSetStyle,
                      manifest.hasActiveTileGroup() ? manifest.maximumZoomLevel(kBuildingTileSetStyle, 0) : 0);
    }();
    return source;
}

std::shared_ptr<QJBuildingDataSource> QJBuildingDataSource::create(int32_t tileSetStyle, int64_t zoomLevel) {
    return std::shared_ptr<QJBuildingDataSource>(new QJBuildingDataSource(tileSetStyle, zoomLevel));
}

QJBuildingDataSource::QJBuildingDataSource(int32_t tileSetStyle, int64_t zoomLevel)
    : QJMapDataSourceBase(tileSetStyle, zoomLevel) {
    QJMM_DEBUG("QJMM, tileSetStyle, %{public}d, zoomLevel, %{public}ld", tileSetStyle, long(zoomLevel));
}

int64_t QJBuildingDataSource::mapMatchingZoomLevel() {
    if (zoomLevel() == 0 && PVResourceManifest::shared().hasActiveTileGroup()) {
        // The level is stored in the source, so the manifest is asked again only if the zoom goes
        // back to 0.
        setZoomLevel(PVResourceManifest::shared().maximumZoomLevel(kBuildingTileSetStyle, 0));
        QJMM_DEBUG("QJMM, mapMatchingZoomLevel, %{public}ld", long(zoomLevel()));
    }
    return zoomLevel();
}

// Works like the road query but accepts gaps: status 0 means the query ran, not that every tile of
// the square was at hand. Only an unknown zoom or a refused square gives status 1 and no list.
std::optional<std::vector<QJMapDataBuildingFeatureRef>>
QJBuildingDataSource::buildingsWithinDistance(double distance, double latitude, double longitude, int32_t* status) {
    auto answer = [&](int32_t value) {
        if (status)
            *status = value;
    };
    const int64_t zoom = mapMatchingZoomLevel();
    const int32_t style = mapMatchingTileSetStyle();
    if (zoom == 0) {
        QJMM_DEBUG("PLOS: zoomLevel is 0!");
        answer(1);
        return std::nullopt;
    }
    const QJMapDataTileRange range = QJMapDataTileRange::around(latitude, longitude, distance, zoom);
    if (!range.valid) {
        QJMM_DEFAULT("#Warning QJMM, building query,square refused,zoom,%{public}lld,distance,%{public}f",
                     (long long)zoom, distance);
        answer(1);
        return std::nullopt;
    }
    QJMM_DEBUG("PLOS:tileXFrom,%{private}ld,tileYFrom,%{private}ld,tileXTo,%{private}ld,tileYTo,%{private}ld",
               long(range.columnFrom), long(range.rowFrom), long(range.columnTo), long(range.rowTo));
    auto self = shared_from_this();
    std::vector<QJMapDataBuildingFeatureRef> features;
    for (int64_t c = range.columnFrom; c <= range.columnTo; ++c)
        for (int64_t row = range.rowFrom; row <= range.rowTo; ++row) {
            const PVVectorTileRef tile = tileForKey(makeKey(uint32_t(c), uint32_t(row), zoom, style));
            if (!tile) {
                updateTileCache();
                QJMM_DEBUG("PLOS:nil footprints tile for tileX,%{private}ld,tileY,%{private}ld", long(c), long(row));
                continue;
            }
            for (size_t i = 0; i < tile->footprints.size(); ++i)
                if (boundsOverlap(*tile, tile->footprints[i].outline, range))
                    if (auto f = QJMapDataBuildingFeature::create(tile, i, self))
                        features.push_back(f);
        }
    answer(0);
    return features;
}
