// The tile half of the access-point location service: the tile store's upkeep, the tile search it
// performs as the cache logic's delegate, and the reads and writes the Wi-Fi tiles manager and the tile
// sync use. Every operation holds the service's recursive mutex.
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileCacheLogic.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileDataRepository.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileQueryLogic.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTilesLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"

#include <algorithm>
#include <cmath>

namespace {
// Cells along each side of a tile; an entry's latitude and longitude indices count these cells
// from the southwest corner. In a tile 0.05 degrees high, one cell is about 0.0000122 degrees of
// latitude, a little over a metre.
constexpr double kGridCells = 4096;
constexpr const char* kSchemaTransaction = "upgrade-wifi-tiles-schema";

// Drops the tile type and key, since the repository's XY calls take only x and y. Writers that
// depend on the type therefore check it before converting.
WifiTileXY xyOf(const TileId& id) {
    return {id.tileX, id.tileY};
}

// A store error of the tile upkeep: the message and the error's own text.
void logStoreError(const char* message, const std::exception& error) {
    WIFITILES_LOG_ERROR("{\"msg%{public}.0s\":%{public, location:escape_only}s, \"error\":%{private, "
                        "location:escape_only}s}",
                        "", message, error.what());
}
} // namespace

QJWifiAPLocation
QJWifiAccessPointLocationService::tileEntryToLocation(const QJMacAddress& mac,
                                                      const QJTilesManager_Type::AccessPointEntry& record,
                                                      const QJWifiTileHeaderEntry& h) {
    // The record's packed location word yields both grid indices and the accuracy and reach codes;
    // everything else in the answer comes from the tile header.
    const QJWifiTileAccessPointEntry e(record.mac, record.locationWord);
    // Adding 0.5 places the access point in the middle of its cell, not on the southwest edge.
    // With a southwest latitude of 10, a delta of 0.05 and index 2048: 10 + 2048.5 * 0.05 / 4096 =
    // 10.025006.
    const double latitude =
        h.getSouthwestLatitude() + (e.getLatitudeIndex() + 0.5) * h.getDeltaLatitude() / kGridCells;
    const double longitude =
        h.getSouthwestLongitude() + (e.getLongitudeIndex() + 0.5) * h.getDeltaLongitude() / kGridCells;
    // Altitude, altitude spread (maximum minus minimum) and timestamp belong to the whole tile, so
    // entries of one tile share them. The time is when the tile was generated, not when it was
    // stored or last accessed.
    QJWifiAPLocation location(
        mac, latitude, longitude, h.getAltitude(), QJWifiTileParser::accuracyFromCode(e.getAccuracyCode()),
        std::fabs(h.getMaximumAltitude() - h.getMinimumAltitude()), h.getGenerationTimestamp(),
        int32_t(QJWifiTileParser::reachFromCode(e.getReachCode())), -1, 0, QJWifiAPLocation::kTileScore);
    location.setIsFromTile(true);
    return location;
}

void QJWifiAccessPointLocationService::establishWifiTileDatabaseConnectionsIfNecessary() {
    MutexLock lock(*fMutex);
    // Read before the attempt to open, because afterwards nothing here tells a connection just
    // made from one that was already there.
    const bool wasConnected = fWifiTileDataRepository->isConnected();
    fWifiTileDataRepository->establishConnectionIfNecessary();
    if (!fWifiTileDataRepository->isConnected()) {
        WIFITILES_LOG_ERROR(
            "failed to establish a valid database connection, expect wifi positioning accuracy to "
            "be significantly degraded");
        // Leaves the schema flag and any pending removal as they are, so a later call that does
        // get a connection still carries them out.
        return;
    }
    dropTilesIfWifiTilesHeaderSchemaChanged();
    if (fRemoveTilesOnConnection) {
        // Lowered before the removal, not after: errorOnRemainingAndDelete raises the flag again
        // if it finds no connection, and clearing it afterwards would lose that renewed request.
        fRemoveTilesOnConnection = false;
        WIFITILES_LOG_INFO("@TileHeader, wifi, removing the tiles cleared while the tables were closed");
        errorOnRemainingAndDelete();
    }
    // Lookups while the tables were closed saw no tile at all: the absences they cached are not to
    // stand now that the stored tiles can be searched.
    if (!wasConnected && fWifiTileCacheLogic->size() > 0)
        fWifiTileCacheLogic->clear();
}

// Does its work once per service object; later calls return at the flag. The tile tables must
// already be open, which is why the connection method calls this only after its own check.
void QJWifiAccessPointLocationService::dropTilesIfWifiTilesHeaderSchemaChanged() {
    MutexLock lock(*fMutex);
    if (fTileSchemaUpgraded)
        return;
    PV_ASSERT_MSG(fWifiTileDataRepository->isConnected(), "invalid #tile header table connection.");
    PVTransaction keepAlive(kSchemaTransaction);
    // Counted before anything is dropped, to have a figure to compare with the number of headers
    // removed.
    const int existing = fWifiTileDataRepository->countTileHeaders();
    WIFITILES_LOG_INFO("unconditionally removing all #tile tables in favor of new schema");
    // Headers are removed only when at least one legacy table was really dropped; a store without
    // legacy tables keeps its tiles.
    if (fWifiTileDataRepository->dropLegacyTileTables() > 0) {
        WIFITILES_LOG_INFO(
            "Detected that we had legacy tile tables. Unconditionally dropping all tile headers as "
            "well");
        int removed = 0;
        try {
            // The transaction object lives until the end of the try block, so the whole header
            // removal happens while it is open.
            auto transaction = fWifiTileDataRepository->openTransaction();
            removed = fWifiTileDataRepository->removeAllTileHeaders();
        } catch (const std::exception& error) {
            WIFITILES_LOG_ERROR("@TileHeader, wifi, removing headers failed, %{private}s", error.what());
            // A failed removal counts as zero headers, so the mismatch is also logged below unless
            // there were no headers to begin with.
            removed = 0;
        }
        if (removed != existing)
            WIFITILES_LOG_ERROR("{\"msg%{public}.0s\":\"@TileHeader, wifi, failed to remove some headers\", "
                                "\"existing\":%{public}d, \"removed\":%{public}d}",
                                "", existing, removed);
    }
    // Also reached after a header removal that failed and was logged, so that failure does not
    // make the next connection repeat the upgrade.
    fTileSchemaUpgraded = true;
}

bool QJWifiAccessPointLocationService::isTileSchemaConfirmed() {
    MutexLock lock(*fMutex);
    return fTileSchemaUpgraded;
}

std::optional<QJWifiTileHeaderEntry>
QJWifiAccessPointLocationService::saveWifiTileAccessPointEntries(const std::string& path, double now) {
    MutexLock lock(*fMutex);
    PVTransaction keepAlive(kSchemaTransaction);
    // Timed whatever its outcome, a tile that does not parse included.
    QJElapsedTimeLogger elapsed([now](uint64_t begin, uint64_t end) {
        WIFITILES_LOG_INFO(
            "{\"msg%{public}.0s\":\"QJWifiAccessPointLocationService::saveWifiTileAccessPointEntries\", "
            "\"event\":%{public, location:escape_only}s, \"begin_mach\":%{public}llu, "
            "\"end_mach\":%{public}llu, \"elapsed_s\":\"%{public}.09f\", \"now_s\":\"%{public}.09f\"}",
            "", "elapsed", (unsigned long long)begin, (unsigned long long)end,
            QJCommonMachTicksToSeconds(end - begin), now);
    });
    std::optional<QJWifiTileHeaderEntry> header;
    try {
        // The three error types caught below become an empty result, while a parsing error leaves
        // through the caller. Either way the miss count and the cached answers stay unchanged,
        // since no new tile was reported as stored.
        header = fWifiTileDataRepository->saveWifiTileAccessPointEntries(path, now);
    } catch (const QJSqliteError& error) {
        WIFITILES_LOG_ERROR("sqlite error, %{private}s", error.what());
        return std::nullopt;
    } catch (const QJMemoryMappedFileError& error) {
        WIFITILES_LOG_ERROR("memory mapped error, %{private}s", error.what());
        return std::nullopt;
    } catch (const QJNoSqliteConnectionError& error) {
        WIFITILES_LOG_ERROR("no sqlite connection, %{private}s", error.what());
        return std::nullopt;
    }
    // Reached only after a successful save. The new tile may hold addresses that the cache
    // remembers as absent, and the earlier misses say nothing about it, so both start afresh.
    fWifiTileQueryLogic->resetScanMisses("NewTile");
    fWifiTileCacheLogic->clear();
    return header;
}

bool QJWifiAccessPointLocationService::deleteByTileId(const TileId& tileId) {
    MutexLock lock(*fMutex);
    return fWifiTileDataRepository->deleteByTileId(tileId);
}

// Sorts the headers out in three passes: access age, then generation age, then number. The count
// limit applies only to tiles that passed both ages, so expired tiles do not push out good ones.
std::vector<QJWifiTileHeaderEntry> QJWifiAccessPointLocationService::getTilesExceedingLimits(double now) {
    MutexLock lock(*fMutex);
    std::vector<QJWifiTileHeaderEntry> out, rest;
    for (const QJWifiTileHeaderEntry& h : fWifiTileDataRepository->selectAll()) {
        // The absolute difference also expires a tile stamped too far in the future, as after the
        // clock was set back. The comparison is strict: with the default limit of 604800 seconds
        // (7 days), a tile accessed exactly that long ago stays.
        if (std::fabs(now - h.getAccessTimestamp()) > fMaxTileAccessAge)
            out.push_back(h);
        else
            rest.push_back(h);
    }
    std::vector<QJWifiTileHeaderEntry> kept;
    for (const QJWifiTileHeaderEntry& h : rest) {
        if (std::fabs(now - h.getGenerationTimestamp()) > fMaxTileGenerationAge)
            out.push_back(h);
        else
            kept.push_back(h);
    }
    // With 203 tiles left and a limit of 200, the three least recently accessed go. The guard also
    // keeps the unsigned subtraction below from wrapping when there are fewer tiles than the
    // limit.
    if (kept.size() > fMaxTileCount) {
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return a.getAccessTimestamp() < b.getAccessTimestamp();
        });
        out.insert(out.end(), kept.begin(), kept.begin() + std::ptrdiff_t(kept.size() - fMaxTileCount));
    }
    for (const QJWifiTileHeaderEntry& h : out)
        fWifiTileDataRepository->deleteByTileId(h.getTileKey());
    return out;
}

std::tuple<int, int> QJWifiAccessPointLocationService::errorOnRemainingAndDelete() {
    MutexLock lock(*fMutex);
    try {
        auto transaction = fWifiTileDataRepository->openTransaction();
        const int headersRemoved = fWifiTileDataRepository->removeAllTileHeaders();
        // Counted before clearing, because the number is part of the answer and cannot be had
        // afterwards.
        const int pxrRows = int(fStore->count());
        if (pxrRows != 0) {
            WIFITILES_LOG_DEBUG("remaining entries in pxr db, deleting, %{private}d", pxrRows);
            fStore->clearAllLocations();
        }
        return {headersRemoved, pxrRows};
    } catch (const QJSqliteError& error) {
        logStoreError("sqlite error deleting remaining tiles.", error);
    } catch (const QJNoSqliteConnectionError& error) {
        // Only a missing connection postpones the removal; the other errors are logged and not
        // retried from here. The connection method calls this method again once the tables are
        // open.
        logStoreError("no database connection.", error);
        // The rows stay in the closed tables; the unlock that opens them would index and search them.
        fRemoveTilesOnConnection = true;
    } catch (const std::runtime_error& error) {
        logStoreError("runtime error deleting tile.", error);
    }
    // Failure gives the same pair as an empty store, so callers cannot tell the two apart from the
    // result.
    return {0, 0};
}

std::vector<std::pair<TileId, bool>>
QJWifiAccessPointLocationService::updateAccessTimestampsIfNecessary(const std::set<TileId>& tiles, double now,
                                                                    int64_t interval) {
    MutexLock lock(*fMutex);
    // One pair per tile handled. False means that the tile is not stored, that its stamp is still
    // recent, or that the write did not succeed. After a store error the pairs gathered so far are
    // returned, so the list can be shorter than the set.
    std::vector<std::pair<TileId, bool>> out;
    if (tiles.empty())
        return out;
    try {
        auto transaction = fWifiTileDataRepository->openTransaction();
        for (const TileId& tile : tiles) {
            // The lookup goes by x and y alone, so a tile of another type would otherwise touch
            // the Wi-Fi tile at the same position.
            if (tile.tileType != QJTilesManager_Type::WIFI_Location)
                PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                             "tileId.tileType == QJTilesManager_Type::TileType::WIFI_Location", "Invalid tile type");
            const auto stamp = fWifiTileDataRepository->selectAccessTimestampByTileXY(xyOf(tile));
            if (!stamp) {
                WIFITILES_LOG_ERROR(
                    "attempted to update timestamp for tile that does not exist, x, %{private}d, y, "
                    "%{private}d",
                    tile.tileX, tile.tileY);
                out.emplace_back(tile, false);
                continue;
            }
            const double age = std::fabs(now - *stamp);
            // The first test catches NaN, infinity and ages too large for int64_t, whose
            // conversion would be undefined. The cast drops fractions: with an interval of 10800,
            // an age of 10799.9 becomes 10799 and is left alone, while 10800 is written.
            if (!(age < 9.2e18) || int64_t(age) < interval)
                out.emplace_back(tile, false);
            else
                out.emplace_back(tile,
                                 fWifiTileDataRepository->updateAccessTimestampByTileXY(xyOf(tile), now));
        }
    } catch (const QJSqliteError& error) {
        logStoreError("sqlite error updating access timestamps", error);
    } catch (const QJNoSqliteConnectionError& error) {
        logStoreError("no database connection while updating timestamps", error);
    } catch (const std::runtime_error& error) {
        logStoreError("runtime error while updating access timestamps", error);
    }
    return out;
}

std::vector<QJWifiTileHeaderEntry>
QJWifiAccessPointLocationService::touchTilesNearLocation(const QJDaemonLocation& location, double now,
                                                         int64_t interval) {
    MutexLock lock(*fMutex);
    const auto headers = fWifiTileDataRepository->selectAll();
    const auto tiles = fWifiTileQueryLogic->getTilesToSearch(headers, location, now);
    std::vector<QJWifiTileHeaderEntry> out;
    // Only the nearby tiles are touched, not the remaining ones the query logic also lists. Each
    // header is read again after its update, so the returned copy carries the new access time
    // instead of the one selected above.
    for (const auto& [tile, updated] : updateAccessTimestampsIfNecessary(
             std::set<TileId>(tiles.nearby.begin(), tiles.nearby.end()), now, interval))
        if (updated)
            if (auto header = fWifiTileDataRepository->selectByTileXY(xyOf(tile)))
                out.push_back(*header);
    return out;
}

std::optional<QJWifiTileHeaderEntry>
QJWifiAccessPointLocationService::selectTileHeader(const TileId& tileId) {
    MutexLock lock(*fMutex);
    return fWifiTileDataRepository->selectByTileXY(xyOf(tileId));
}

std::unique_ptr<std::vector<uint8_t>>
QJWifiAccessPointLocationService::getWifiTileData(const TileId& tileId) {
    MutexLock lock(*fMutex);
    // The header decides whether a tile counts as stored; without one, no bytes are read.
    if (!fWifiTileDataRepository->selectByTileXY(xyOf(tileId)))
        return nullptr;
    return fWifiTileDataRepository->serializeTileDataForXY(xyOf(tileId));
}

std::unique_ptr<std::vector<QJTilesManager_Type::AccessPointEntry>>
QJWifiAccessPointLocationService::selectTileAccessPoints(const TileId& tileId) {
    MutexLock lock(*fMutex);
    const auto header = fWifiTileDataRepository->selectByTileXY(xyOf(tileId));
    if (!header)
        return nullptr;
    auto out = std::make_unique<std::vector<QJTilesManager_Type::AccessPointEntry>>();
    const auto bytes = fWifiTileDataRepository->serializeTileDataForXY(xyOf(tileId));
    const uint64_t offset = header->getBlobsEntry().getTileDataOffsetBytes();
    constexpr size_t kRecord = QJTilesManager_Type::AccessPointEntry::kSize;
    // Starts at the offset the header gives and reads whole records only. If records were 10
    // bytes, an offset of 100 in 125 bytes would give reads at 100 and 110, and the last 5 bytes
    // would be ignored. Missing bytes give an empty list, whereas a missing header gives null.
    for (uint64_t at = offset; bytes && at + kRecord <= bytes->size(); at += kRecord)
        out->push_back(QJWifiTileParser::readAccessPointEntry(bytes->data() + at));
    return out;
}

bool QJWifiAccessPointLocationService::updateWristaraSyncTimestampForTile(const TileId& tileId, double time) {
    if (tileId.tileType != QJTilesManager_Type::WIFI_Location)
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                     "tileId.tileType == QJTilesManager_Type::TileType::WIFI_Location", "Invalid tile type");
    MutexLock lock(*fMutex);
    return fWifiTileDataRepository->updateWristaraSyncTimestampByTileXY(xyOf(tileId), time);
}

int QJWifiAccessPointLocationService::numberOfInputVuvUsedInWifiTileForCoordinate(double latitude,
                                                                                  double longitude) {
    MutexLock lock(*fMutex);
    TileId tile(QJTilesManager_Type::WIFI_Location);
    // Finds the tile on a grid of 0.05 by 0.05 degrees; stored tiles must use that same grid for
    // the x and y to match.
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(tile, latitude, longitude, 0.05, 0.05,
                                                          TileId::kNoKey);
    const auto header = fWifiTileDataRepository->selectByTileXY(xyOf(tile));
    if (!header) {
        WIFITILES_LOG_DEBUG(
            "#warning, tile does not exists to query num inputs, x, %{private}d, y, %{private}d", tile.tileX,
            tile.tileY);
        // Negative, so that a missing tile differs from a stored one that reports zero input
        // points.
        return -1;
    }
    return header->getNumberOfInputPoints();
}

std::vector<QJWifiTileHeaderEntry> QJWifiAccessPointLocationService::getAllTileHeaders() {
    MutexLock lock(*fMutex);
    return fWifiTileDataRepository->selectAll();
}

void QJWifiAccessPointLocationService::resetTileScanMisses(const char* reason) {
    MutexLock lock(*fMutex);
    fWifiTileQueryLogic->resetScanMisses(reason);
}

void QJWifiAccessPointLocationService::clearTileSearchCache() {
    MutexLock lock(*fMutex);
    fWifiTileCacheLogic->clear();
}

int QJWifiAccessPointLocationService::tileScanMisses() {
    MutexLock lock(*fMutex);
    return fWifiTileQueryLogic->scanMisses();
}

uint64_t QJWifiAccessPointLocationService::tileBlobSearches() {
    MutexLock lock(*fMutex);
    return fTileBlobSearches;
}

std::map<QJMacAddress, std::optional<QJWifiTileCentroid>>
QJWifiAccessPointLocationService::searchTilesForMacs(const std::vector<TileId>& tiles,
                                                     const std::vector<QJMacAddress>& macs) {
    std::map<QJMacAddress, std::optional<QJWifiTileCentroid>> results;
    // Seeds an empty answer for each address, so the result has a key even for those never found;
    // a repeated address collapses into one key.
    for (const QJMacAddress& mac : macs)
        results.emplace(mac, std::nullopt);
    WIFITILES_LOG_INFO("#tilesearch, num tiles, %{public}d", int(tiles.size()));
    // The order of the tiles is their priority: the first tile that knows an address settles it,
    // and later tiles are asked only about the rest. With three addresses and one found in the
    // first tile, the second tile is searched for two.
    for (const TileId& tile : tiles) {
        std::vector<QJMacAddress> remaining;
        for (const auto& [mac, answer] : results)
            if (!answer)
                remaining.push_back(mac);
        if (remaining.empty())
            break;
        // A negative row id means there is no blob to search; such a tile is passed over and not
        // counted as a blob search.
        const auto row = fWifiTileDataRepository->selectBlobRowByTileXY(xyOf(tile));
        if (row.rowId < 0)
            continue;
        ++fTileBlobSearches;
        const auto found =
            fWifiTileDataRepository->findMacAddresses(remaining, row.rowId, row.dataOffset, row.dataSize);
        // Answers are matched to addresses by position alone, so a list of another length would
        // assign centroids to the wrong address or read past the end. Both lengths are logged
        // before the assertion.
        if (found.size() != remaining.size()) {
            WIFITILES_LOG_FAULT("expecting equal length, input, %{public}lu, output, %{public}lu",
                                (unsigned long)remaining.size(), (unsigned long)found.size());
            PV_ASSERT_MSG(found.size() == remaining.size(), "input-output lengths are not equal");
        }
        for (size_t i = 0; i < remaining.size(); ++i)
            if (found[i])
                results[remaining[i]] = QJWifiTileCentroid(*found[i], xyOf(tile));
    }
    return results;
}

QJWifiTileSearchResult
QJWifiAccessPointLocationService::findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                       const QJDaemonLocation& location,
                                                       uint32_t knownInTiles, double now) {
    MutexLock lock(*fMutex);
    const auto tiles =
        fWifiTileQueryLogic->getTilesToSearch(fWifiTileDataRepository->selectAll(), location, now);
    auto found = searchTilesForMacs(tiles.nearby, macs);
    // Captures by reference, so the second call below also sees what the search of the remaining
    // tiles added.
    auto anyFound = [&found] {
        return std::any_of(found.begin(), found.end(), [](const auto& kv) { return kv.second.has_value(); });
    };
    // A nonzero knownInTiles means other addresses of this lookup are already known from tiles, so
    // the wider search is skipped even when nothing turns up nearby.
    if (knownInTiles == 0 && anyFound()) {
        fWifiTileQueryLogic->resetScanMisses("Hit");
    } else {
        if (knownInTiles == 0) {
            WIFITILES_LOG_INFO("No Mac addresses found in neighbor list, will search remaining tiles");
            // Counts the nearby miss before the wider search. A hit there resets the count again;
            // if that search fails too, the lookup increments a second time below. With
            // knownInTiles above zero, a fruitless lookup increments once.
            fWifiTileQueryLogic->incrementScanMisses();
            for (auto& [mac, answer] : searchTilesForMacs(tiles.other, macs))
                if (answer && !found[mac])
                    found[mac] = answer;
        }
        if (anyFound())
            fWifiTileQueryLogic->resetScanMisses("Hit");
        else
            fWifiTileQueryLogic->incrementScanMisses();
    }
    QJWifiTileSearchResult result;
    result.entries.reserve(macs.size());
    // Built from the request and not from the map, so entries line up with macs by position, and a
    // repeated address gets its answer each time.
    for (const QJMacAddress& mac : macs)
        result.entries.push_back(found[mac]);
    return result;
}
