/*
 * Finds the positions of Wi-Fi access points by their addresses, first in a store of received
 * answers and then in map tiles. It also keeps that store: it checks and saves new answers under
 * fence keys, trims it to a size limit and deletes by fence. Lookups and hits are reported to the
 * metrics, whose timer calls back into syncMetricsNow. The operations on this state hold one
 * mutex, and since some of them call others while holding it, it must allow the same thread to
 * lock it again.
 */
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Wifi1/Metrics/QJWifiMTX.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileCacheLogic.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileDataRepository.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileQueryLogic.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/QJVendorInstances.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {
PVLogRef apLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}
// The tile search's "@TileSearch" lines, beside the other position lines.
PVLogRef tileSearchLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}
} // namespace

// Accuracy must be -1 or lie between 0 and kMaxAccuracy, so -2 is refused. The coordinates are
// tested even when the accuracy is -1: latitude 90 passes, 90.1 does not. Altitude and timestamp
// need only be finite.
bool QJWifiAccessPointLocationService::isUsableAnswer(const QJPxrWifiAccessPoint& ap) {
    const QJDaemonLocation& l = ap.location;
    const double lat = l.coordinate.latitude, lon = l.coordinate.longitude;
    // An answer without a position carries accuracy -1; anything else must be a place on the globe.
    auto accuracyOk = [](double a) { return std::isfinite(a) && (a == -1 || (a >= 0 && a <= kMaxAccuracy)); };
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180 &&
           std::isfinite(l.altitude) && std::isfinite(l.timestamp) && accuracyOk(l.horizontalAccuracy) &&
           accuracyOk(l.verticalAccuracy);
}

namespace {
// Allocated once and not deleted, so the instances are not torn down by static destructors while
// other threads may still use them at exit.
QJVendorInstances<QJWifiAccessPointLocationService>& sharedInstances() {
    static auto* instances =
        new QJVendorInstances<QJWifiAccessPointLocationService>(QJVendorInstancesBase::Key::kVendorAndRoot);
    return *instances;
}
} // namespace

std::shared_ptr<QJWifiAccessPointLocationService>
QJWifiAccessPointLocationService::instance(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The externals are built on the universe handed to this lambda, not on the one the caller
    // passed in.
    return sharedInstances().instance(universe, [](const std::shared_ptr<QJIntersiloUniverse>& own) {
        return std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::External>(own), true,
            std::make_unique<QJWifiMTXDatabase::External>(own, QJWifiMTXDatabase::readSecondsPerDay()));
    });
}

void QJWifiAccessPointLocationService::releaseKeptInstanceForTesting() {
    sharedInstances().releaseKept();
}

QJWifiAccessPointLocationService::QJWifiAccessPointLocationService(
    std::unique_ptr<QJManagedDavezadaZatabaseBase::IExternal> external, bool withFactoryTable,
    std::unique_ptr<QJWifiMTXDatabase::IExternal> metricsExternal)
    : fMutex(std::make_unique<BasicMutex>("QJWifiAccessPointLocationService", true, true)) {
    QJDaemonSettings::instance()->getExact("WifiLocationSizeLimit", fWifiLocationSizeLimit);
    // Held to the end of the constructor: a sync started by the metrics' timer in the meantime
    // waits until the members are set.
    MutexLock lock(*fMutex);
    fStore = std::make_unique<QJManagedWifiDavezadaZatabase>("WifiLocation", withFactoryTable, std::string(),
                                                             std::move(external));
    fStore->deleteRowsWithoutMac();
    // The callback keeps a bare this, so the metrics must not outlive the service; the destructor
    // therefore resets them before anything else.
    fMetrics = std::make_unique<QJWifiMTX>(QJWifiMTXDatabase(std::move(metricsExternal)),
                                           [this](QJWifiMTX&) { syncMetricsNow(); });

    QJDaemonSettings::instance()->getExact("MaxTileAge", fMaxTileAccessAge);
    QJDaemonSettings::instance()->getExact("MaxNumOfTiles", fMaxTileCount);
    // Read into a long long of its own and copied only when getExact reports success, so the
    // default interval stays otherwise.
    long long interval = fAccessTimestampInterval;
    if (QJDaemonSettings::instance()->getExact("MTimeModificationPeriod", interval))
        fAccessTimestampInterval = interval;
    PVLOG_DEBUG(apLog(), "tiles defaults applied, maxTileAccessAge, %.0f, maxTileCount, %du",
                fMaxTileAccessAge, fMaxTileCount);
    fWifiTileDataRepository = std::make_unique<QJWifiTileDataRepository>(
        std::make_unique<QJWifiTileHeaderDatabase>("WifiTileHeader", std::string()));
    fWifiTileQueryLogic = std::make_unique<QJWifiTileQueryLogic>();
    fWifiTileCacheLogic = std::make_unique<QJWifiTileCacheLogic>(200);
    establishWifiTileDatabaseConnectionsIfNecessary();
}

QJWifiAccessPointLocationService::~QJWifiAccessPointLocationService() {
    // The metrics' timer goes first (on its silo, without the mutex a firing would wait for).
    fMetrics.reset();
    // Taken only after the metrics are gone. It is released at the end of this body, before the
    // members, fMutex among them, are destroyed.
    MutexLock lock(*fMutex);
    fStore.reset();
    fWifiTileDataRepository.reset();
}

QJWifiAPLocationMap
QJWifiAccessPointLocationService::findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                              double now) {
    return findLocationsOfMacAddresses(macs, QJDaemonLocation(), now);
}

// Where both sources know an address, the store's answer wins and the tiles only fill gaps. With
// 10 addresses, 4 in the store, 6 in tiles and 1 of those in both, pxrCount is 4, inTiles is 6 and
// the result holds 9, provided the tile headers are there. The mutex is held throughout, so no
// save or deletion comes between the two searches.
QJWifiAPLocationMap
QJWifiAccessPointLocationService::findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                              const QJDaemonLocation& hint, double now) {
    MutexLock lock(*fMutex);
    QJWifiAPLocationMap found = findPxrLocationsOfMacAddresses(macs, now);
    const uint32_t pxrCount = static_cast<uint32_t>(found.size());
    uint32_t inTiles = 0;
    if (!macs.empty()) {
        QJDaemonLocation searchHint = hint;
        // The hint counts only with a positive accuracy and an age below the limit. Written as a
        // negated whole, the test also rejects NaN, since comparisons with NaN are false.
        if (!(hint.horizontalAccuracy > 0 &&
              now - hint.timestamp < QJWifiTileQueryLogic::kLocationAgeLimit)) {
            // Takes the first store answer in map order that is not moving and has a valid
            // position: it lies near the scan, which is enough to point the tile search. If none
            // qualifies, the caller's hint is passed on as it came.
            for (const auto& [mac, ap] : found) {
                if (!ap.isMoving() && ap.horizontalAccuracy() > 0 && ap.hasValidLocation()) {
                    searchHint = QJDaemonLocation();
                    searchHint.coordinate.latitude = ap.latitude();
                    searchHint.coordinate.longitude = ap.longitude();
                    searchHint.horizontalAccuracy = ap.horizontalAccuracy();
                    searchHint.timestamp = now;
                    PVLOG_INFO(tileSearchLog(), "@TileSearch, wifi, use PXR results for location hint");
                    break;
                }
            }
        }
        const auto tiles = fWifiTileCacheLogic->findCentroids(macs, searchHint, now, *this);
        // The loop below pairs tiles[i] with macs[i], so a result of another length would break
        // the pairing.
        if (tiles.size() != macs.size()) {
            PVLOG_FAULT(apLog(), "expecting equal length, input, %{public}lu, output, %{public}lu",
                        (unsigned long)macs.size(), (unsigned long)tiles.size());
            PV_ASSERT_MSG(tiles.size() == macs.size(), "input-output lengths are not equal");
        }
        // Keeps the headers read during this lookup, including the empty result for a missing one,
        // so a tile that holds many of the addresses costs one query.
        std::map<WifiTileXY, std::optional<QJWifiTileHeaderEntry>> headers;
        std::set<TileId> used;
        for (size_t i = 0; i < macs.size(); ++i) {
            if (!tiles[i])
                continue;
            // Counted before the store is consulted, so the figure includes addresses that both
            // sources know.
            ++inTiles;
            // Also catches an address listed twice: the second time it is already in found. A tile
            // whose entries are all skipped here is not stamped as used.
            if (found.count(macs[i]))
                continue;
            const auto& [entry, xy] = *tiles[i];
            // The tile counts as used also when its header has gone meanwhile: its stamp says so.
            used.insert(TileId(QJTilesManager_Type::WIFI_Location, xy.x, xy.y));
            auto it = headers.find(xy);
            if (it == headers.end())
                it = headers.emplace(xy, fWifiTileDataRepository->selectByTileXY(xy)).first;
            if (!it->second) {
                PVLOG_ERROR(apLog(), "tile header missing from returned mac, x, %{private}d, y, %{private}d",
                            xy.x, xy.y);
                continue;
            }
            found.emplace(macs[i], tileEntryToLocation(macs[i], entry, *it->second));
        }
        // Done once after the loop, with a set, so a tile is handed over once however many
        // addresses it answered.
        updateAccessTimestampsIfNecessary(used, now, fAccessTimestampInterval);
        PVLOG_INFO(tileSearchLog(),
                   "@TileSearch, wifi, results, searched, %{public}d, in_tiles, %{public}d, PXR, %{public}d",
                   int(macs.size()), int(inTiles), int(pxrCount));
    }
    // Outside the branch above, so a lookup with no addresses is recorded too, with zeros.
    fMetrics->recordScanLookup(static_cast<uint32_t>(macs.size()), pxrCount, inTiles, now);
    return found;
}

void QJWifiAccessPointLocationService::syncMetricsNow() {
    // The metrics call this from their own timer, so the lock keeps a sync from running in the
    // middle of a lookup or a save.
    MutexLock lock(*fMutex);
    fMetrics->syncNow();
}

QJWifiAPLocationMap
QJWifiAccessPointLocationService::findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                                 double) {
    // Locks again when called from findLocationsOfMacAddresses, which already holds the mutex.
    MutexLock lock(*fMutex);
    QJWifiAPLocationMap out;
    for (const auto& [mac, r] : fStore->getLocations(macs))
        out.emplace(mac,
                    QJWifiAPLocation(mac, r.location.coordinate.latitude, r.location.coordinate.longitude,
                                     r.location.altitude, r.location.horizontalAccuracy,
                                     r.location.verticalAccuracy, r.location.timestamp, r.reach, r.channel,
                                     static_cast<int32_t>(r.infoMask), r.score));
    return out;
}

// Writes one row per usable answer and fence key but returns the number of usable answers: 3
// answers with 1 malformed and 2 fence keys give 4 rows and a result of 2. A store error gives 0
// and leaves the last save time as it was.
uint32_t
QJWifiAccessPointLocationService::savePxrAccessPoints(const std::vector<QJPxrWifiAccessPoint>& accessPoints,
                                                      const std::vector<int32_t>& fenceKeys, double now) {
    // Without a key the loop below would write nothing, yet the call would still report the
    // answers as saved.
    PV_ASSERT_MSG(fenceKeys.size() > 0, "Fence key vector must have content");
    MutexLock lock(*fMutex);
    // Server answers are outside input: a position off the globe or a number that is not one never
    // reaches the store (nor, through it, the calculator).
    std::vector<const QJPxrWifiAccessPoint*> usable;
    // Holds pointers into the caller's vector, which stays unchanged for the whole call, so no
    // answer is copied here.
    usable.reserve(accessPoints.size());
    for (const QJPxrWifiAccessPoint& ap : accessPoints) {
        if (isUsableAnswer(ap))
            usable.push_back(&ap);
        else
            PVLOG_ERROR(
                apLog(),
                "@WifiVuv, refused malformed answer, %{private}s, lat, %{private}f, lon, %{private}f, "
                "acc, %{public}f, vacc, %{public}f",
                ap.address.toString().c_str(), ap.location.coordinate.latitude,
                ap.location.coordinate.longitude, ap.location.horizontalAccuracy,
                ap.location.verticalAccuracy);
    }
    try {
        uint32_t was = 0, rows = 0;
        {
            // The inner block ends the transaction before the log line below counts the rows
            // again.
            auto transaction = fStore->openTransaction();
            was = fStore->count();
            // Room is made before the writes, for the rows about to be written: the limit holds after the
            // save, and the answer just received (what the fix in progress asked for) is never what goes.
            // An answer larger than the limit is kept whole and goes first at the next save.
            if (fWifiLocationSizeLimit >= 0) {
                // With a limit of 1000, 200 answers and 2 keys make 400 rows, so the store is
                // first cut to 600. Rows that only replace existing ones are counted too, so the
                // store can end up below the limit. The 64-bit product cannot overflow as a 32-bit
                // one might. A negative limit skips the trimming.
                const int64_t incoming = int64_t(usable.size()) * int64_t(fenceKeys.size());
                fStore->truncatePastLimit(std::max<int64_t>(0, fWifiLocationSizeLimit - incoming));
            }
            for (int32_t fenceKey : fenceKeys)
                for (const QJPxrWifiAccessPoint* answer : usable) {
                    const QJPxrWifiAccessPoint& ap = *answer;
                    QJWifiDavezadaZatabase::WifiRecord record;
                    record.mac = ap.address;
                    record.location = ap.location;
                    record.score = ap.score;
                    record.channel = ap.channel;
                    record.reach = ap.reach;
                    // Kept unsigned in the record and cast back to int32_t in
                    // findPxrLocationsOfMacAddresses, so the bits come back unchanged.
                    record.infoMask = static_cast<uint32_t>(ap.infoMask);
                    record.fenceForeignKey = fenceKey;
                    fStore->insertOrReplaceAccessPoints(record);
                    ++rows;
                }
        }
        PVLOG_INFO(apLog(),
                   "@WifiVuv, dbadd, %{public}lu, was, %{public}u, now, %{public}u, vuv, %{public}lu",
                   (unsigned long)rows, was, fStore->count(), (unsigned long)accessPoints.size());
    } catch (const QJSqliteError& error) {
        PVLOG_ERROR(apLog(), "sqlite error, %{private}s", error.what());
        return 0;
    } catch (const QJNoSqliteConnectionError&) {
        return 0;
    }
    // Reached only when the writes went through, but also when no answer was usable and nothing
    // was written.
    fLastPxrSaveTime = now;
    return static_cast<uint32_t>(usable.size());
}

void QJWifiAccessPointLocationService::recordPxrHits(int32_t count) {
    MutexLock lock(*fMutex);
    // Keeps zero and negative counts out: cast to unsigned, -1 would add an enormous number to
    // both counters.
    if (count > 0) {
        fPxrHits += static_cast<uint64_t>(count);
        fMetrics->recordPxrHits(static_cast<uint32_t>(count));
    }
}

void QJWifiAccessPointLocationService::clearPxrDatabaseEntriesOlderThan(double age) {
    MutexLock lock(*fMutex);
    fStore->clearLocationsOlderThan(age);
}

void QJWifiAccessPointLocationService::clearPxrDatabase() {
    MutexLock lock(*fMutex);
    fStore->clearAllLocations();
}

void QJWifiAccessPointLocationService::migratePxrDatabase() {
    MutexLock lock(*fMutex);
    // The store is told first; the call after it is the one that ends the constructor, repeated so
    // that tile databases left unconnected then get another chance.
    fStore->onDataAvailable();
    establishWifiTileDatabaseConnectionsIfNecessary();
}

uint32_t QJWifiAccessPointLocationService::countPxrAccessPoints() {
    MutexLock lock(*fMutex);
    return fStore->count();
}

std::vector<int32_t> QJWifiAccessPointLocationService::fenceKeysOf(const QJMacAddress& mac) {
    MutexLock lock(*fMutex);
    return fStore->fenceKeysOf(mac);
}

namespace {
// A store error of the region operations is logged and answers fallback.
template <class T, class F> T orOnStoreError(T fallback, F&& operation) {
    try {
        // Only the two store exceptions stop here; others go on to the caller. A missing
        // connection gives the fallback without a log line.
        return operation();
    } catch (const QJSqliteError& error) {
        PVLOG_ERROR(apLog(), "sqlite error, %{private}s", error.what());
    } catch (const QJNoSqliteConnectionError&) {
    }
    return fallback;
}
} // namespace

std::vector<QJWifiAPLocation>
QJWifiAccessPointLocationService::getNearbyWifisForFence(int32_t fenceKey, int32_t scoreFilter,
                                                         double latitude, double longitude, double radius,
                                                         double accuracyLimit, bool acceptUnknownChannel) {
    MutexLock lock(*fMutex);
    // An empty list can therefore mean a store error as well as no neighbours. The type is spelled
    // out because T comes from the fallback.
    return orOnStoreError(std::vector<QJWifiAPLocation>{}, [&] {
        return fStore->getNearbyWifisForFence(latitude, longitude, radius, fenceKey, scoreFilter,
                                              acceptUnknownChannel, accuracyLimit);
    });
}

std::map<QJMacAddress, std::pair<QJWifiService_Type::AccessPoint, QJWifiAPLocation>>
QJWifiAccessPointLocationService::findLocationsOfAccessPoints(
    const std::vector<QJWifiService_Type::AccessPoint>& accessPoints, const QJDaemonLocation& hint, double now) {
    MutexLock lock(*fMutex);
    std::vector<QJMacAddress> macs;
    macs.reserve(accessPoints.size());
    for (const auto& ap : accessPoints)
        macs.push_back(ap.fMac);
    std::map<QJMacAddress, std::pair<QJWifiService_Type::AccessPoint, QJWifiAPLocation>> out;
    for (auto& [mac, location] : findLocationsOfMacAddresses(macs, hint, now)) {
        // Looks up the scanned entry for an address that came from this same list, which the
        // dereference below relies on. If the scan lists an address twice, the first entry is the
        // one paired. The capture is written as [&mac = mac] because a structured binding cannot
        // be captured directly before C++20.
        auto scanned = std::find_if(accessPoints.begin(), accessPoints.end(),
                                    [&mac = mac](const auto& ap) { return ap.fMac == mac; });
        out.emplace(mac, std::make_pair(*scanned, std::move(location)));
    }
    return out;
}

int QJWifiAccessPointLocationService::halveScoreInPXRDatabase(const QJMacAddress& mac) {
    MutexLock lock(*fMutex);
    // A 0 stands both for a false from the store and for a store error.
    return orOnStoreError(false, [&] { return fStore->halveScore(mac); }) ? 1 : 0;
}

bool QJWifiAccessPointLocationService::deleteByFenceForeignKeyFromPXRDatabase(int32_t fenceKey) {
    MutexLock lock(*fMutex);
    return orOnStoreError(false, [&] {
        // Both counts and the deletion share one transaction, so the difference between was and
        // now is what this call removed. The line is logged while the transaction is still open.
        auto transaction = fStore->openTransaction();
        const uint32_t was = fStore->count();
        const bool deleted = fStore->deleteByFenceForeignKey(fenceKey);
        PVLOG_DEFAULT(apLog(), "@WifiVuv, dbdel, was, %{public}u, now, %{public}u", was, fStore->count());
        return deleted;
    });
}

bool QJWifiAccessPointLocationService::cleanOutOldFencesFromPXRDatabase(
    const std::vector<int32_t>& fenceKeysInUse) {
    MutexLock lock(*fMutex);
    return orOnStoreError(false, [&] {
        auto transaction = fStore->openTransaction();
        const uint32_t was = fStore->count();
        // The list names the fences to keep, the opposite of the deletion by one key above.
        const bool deleted = fStore->deleteByFenceForeignKeysNotIn(fenceKeysInUse);
        PVLOG_DEFAULT(apLog(), "@WifiVuv, dbclean, was, %{public}u, now, %{public}u", was, fStore->count());
        return deleted;
    });
}

double QJWifiAccessPointLocationService::lastPxrSaveTime() {
    MutexLock lock(*fMutex);
    // This is the now passed to the last save that succeeded, so it follows the callers' clock.
    return fLastPxrSaveTime;
}

uint64_t QJWifiAccessPointLocationService::pxrHits() {
    MutexLock lock(*fMutex);
    // Counts the hits recorded since this object was built; the metrics receive the same numbers
    // separately.
    return fPxrHits;
}

bool QJWifiAccessPointLocationService::isStoreInMemory() {
    MutexLock lock(*fMutex);
    return fStore->cacheTable().isInMemory();
}
