/*
 * Moves tiles from a request to a finished file through a list of pending tile files and a
 * parallel map of request states, both keyed by tile id. requestTiles and shouldRefresh put tiles
 * on the list, downloadNextEligibleTile starts one of them, and downloadCompleted takes it off
 * again on success or leaves it listed for a later try. fDownloadStartTime doubles as the download
 * slot: nonzero means taken. A caller therefore asks areDownloadConditionsMet before
 * downloadNextEligibleTile, which doesn't look at the slot itself. deleteAgedDownloads and
 * cleanupDownloadList keep the list from growing without end.
 */
#include "Daemon/Positioning/Tiles/Cell/QJTileDownloader.h"

#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <deque>
#include <sstream>

// Writes the fields by hand as one line of name and value pairs, which the constructor logs. A
// field added to the policy shows up in the log once it is added here too.
std::string QJTileDownloaderPolicy::toString() const {
    std::ostringstream s;
    s << "QJTileDownloaderPolicy"
      << ", currentRequirement, " << currentRequirement << ", neighborRequirement, " << neighborRequirement
      << ", nonneighborRequirement, " << nonneighborRequirement << ", slowCell, " << (slowCell ? 1 : 0)
      << ", redownloadLocked, " << (redownloadLocked ? 1 : 0) << ", neighbors, " << neighbors << ", maxlist,"
      << maxlist << ", maxage," << maxage << ", cooloff, " << cooloff << ", refreshMultiplier, "
      << refreshMultiplier << ", decompress, " << (decompress ? 1 : 0);
    return s.str();
}

// On a watch the current tile needs large connectivity (1) and neighbours also wait for the
// background (0). Elsewhere the current tile may use any connectivity (2) and neighbours need a
// large one (1). Fields not set here keep the defaults of the struct.
QJTileDownloaderPolicy QJTileDownloaderPolicy::cell(bool isWatch) {
    QJTileDownloaderPolicy p;
    p.currentRequirement = isWatch ? 1 : 2;
    p.neighborRequirement = isWatch ? 0 : 1;
    p.neighbors = 1;
    return p;
}

// With neighbors at 0, requestTiles lists the requested tile alone. On a watch both requirements
// are 0, so coarse tiles download in the background only; elsewhere 1 allows the foreground too,
// still on large connectivity.
QJTileDownloaderPolicy QJTileDownloaderPolicy::coarse(bool isWatch) {
    QJTileDownloaderPolicy p;
    p.currentRequirement = isWatch ? 0 : 1;
    p.neighborRequirement = isWatch ? 0 : 1;
    p.neighbors = 0;
    return p;
}

// The answer depends on the device alone; the time is ignored.
bool QJTileDownloaderExternal::acceptsCompanionConnectivity(PVAbsoluteTime) {
    return QJPlatformInfo::isWatch();
}

bool QJTileDownloaderExternal::startDownload(QJTileFile& tile, const std::string& url,
                                             QJFileDownload* download, bool allowCellular) {
    // False tells downloadNextEligibleTile that nothing started, so it marks no state and leaves
    // the slot free.
    if (!download)
        return false;
    // Set for each start because the same file download serves one tile after another; without it,
    // the cellular choice made for the previous tile would carry over.
    download->setAllowsCellularAccess(allowCellular);
    // The watch may sleep in the middle of a transfer that nothing keeps it awake for.
    download->setHoldsPowerAssertion(true);
    return tile.startDownloading(url, download);
}

QJTileDownloader::QJTileDownloader(const QJTileDownloaderPolicy& policy, QJITileDownloaderExternal* external,
                                   QJTilesSetCollection* collection, QJTileDownloadPolicy* downloadPolicy)
    : fExternal(external), fPolicy(policy), fCollection(collection), fDownloadPolicy(downloadPolicy) {
    // A tile must not be easier to fetch as a neighbour than as the current one, so the stricter
    // value is raised to the looser: current 0 with neighbor 1 becomes current 1.
    if (fPolicy.currentRequirement < fPolicy.neighborRequirement) {
        TILE_ERROR("TileError, connectivity, current, %{public}d, neighbor, %{public}d",
                   fPolicy.currentRequirement, fPolicy.neighborRequirement);
        fPolicy.currentRequirement = fPolicy.neighborRequirement;
    }
    if (fPolicy.neighborRequirement < fPolicy.nonneighborRequirement) {
        TILE_ERROR("TileError, connectivity, neighbor, %{public}d, nonneighbor, %{public}d",
                   fPolicy.neighborRequirement, fPolicy.nonneighborRequirement);
        fPolicy.neighborRequirement = fPolicy.nonneighborRequirement;
    }
    // Logged after the adjustments, so the line shows the values in force rather than those passed
    // in.
    TILE_DEFAULT("TileQueue, policy, %{public}s", fPolicy.toString().c_str());
}

QJTileDownloader::~QJTileDownloader() = default;

// Worked out from the stored reachability and companion state on each call, so a change to either
// counts from the next decision without any notification.
bool QJTileDownloader::isLargeConnectivity() const {
    return QJTilesManagerUtility::isLargeConnectivity(fReachability, fCompanionConnected);
}

bool QJTileDownloader::isAnyConnectivity() const {
    return QJTilesManagerUtility::isAnyConnectivity(fReachability, fCompanionConnected);
}

// fFirstUnlockSeen is a latch: the first call with locked false sets it and a later lock doesn't
// clear it. fIsLocked follows each change. The two differ in effect: before the latch nothing can
// be listed, while a later lock holds back neighbours and changes how unreadable tiles are
// treated.
void QJTileDownloader::setLockState(bool locked) {
    if (!locked && !fFirstUnlockSeen) {
        TILE_DEFAULT("TileQueue, firstUnlock");
        fFirstUnlockSeen = true;
    }
    fIsLocked = locked;
}

// A refused state leaves the previous one in place, and the return value tells the caller whether
// the new one was taken.
bool QJTileDownloader::setCompanionConnected(bool connected, PVAbsoluteTime now) {
    const bool accepted = fExternal->acceptsCompanionConnectivity(now);
    if (accepted)
        fCompanionConnected = connected;
    return accepted;
}

// Finds or creates the state of a tile. The error flag changes just the log: callers pass true
// where an earlier step should already have made the state. The reference stays valid while other
// states are added, since a std::map doesn't move its elements, but not past cancelAllDownloads,
// which clears the map.
QJTileRequestState& QJTileDownloader::checkAndMakeState(const TileId& tileId, bool error,
                                                        const char* reason) {
    auto found = fRequestStates.find(tileId);
    if (found != fRequestStates.end())
        return found->second;
    QJTileRequestState& state = fRequestStates[tileId];
    if (error)
        TILE_ERROR(
            "@TileError, %{public}s, nostate, %s, llsw, %{private}.2lf, %{private}.2lf, nlist, %{public}ld, "
            "nstate, %{public}lu",
            QJTileTypeName(tileId.tileType), reason, tileId.latitude(), tileId.longitude(),
            long(fDownloadList.size()), static_cast<unsigned long>(fRequestStates.size()));
    else
        TILE_DEBUG(
            "@TileDl, %{public}s, makestate, %s, llsw, %{private}.2lf, %{private}.2lf, nlist, %{public}ld, "
            "nstate, %{public}lu",
            QJTileTypeName(tileId.tileType), reason, tileId.latitude(), tileId.longitude(),
            long(fDownloadList.size()), static_cast<unsigned long>(fRequestStates.size()));
    return state;
}

// Decides whether a tile may be fetched now from its last result and whether the server has it. It
// serves both tiles on disc (requestTiles) and tiles on the list (downloadNextEligibleTile,
// cleanupDownloadList). A tile with neither a success nor a place on the server falls through
// every case and is refused.
bool QJTileDownloader::canRequestBasedOnAttempts(QJTileFile& tile, PVAbsoluteTime now) {
    const TileId id = tile.getTileId();
    QJTileRequestState& state = checkAndMakeState(id, false, "attempts");
    const bool onServer = tile.existsOnServer();
    const bool succeeded = tile.getLastDownloadSuccess();
    const char* path = "Empty";
    bool result = false;
    // Tested first, so a tile being transferred is refused whatever its history says.
    if (state.isDownloadInProgress) {
        path = "DlProgress";
    } else if (!succeeded && onServer) {
        path = "1st/Re-Try";
        // With a cooloff of 600, an attempt at time 1000 blocks the tile at 1599 and lets it
        // through at 1600. The absolute difference keeps a clock that was set far back from
        // blocking the tile until it catches up.
        result = std::fabs(now - tile.getLastDownloadAttemptTime()) >= fPolicy.cooloff;
    } else if (succeeded && onServer) {
        path = "Refresh";
        result = tile.hasDataExpired(now, isLargeConnectivity(), fPolicy.refreshMultiplier);
    } else if (succeeded && !onServer) {
        path = "DoesntExist";
        // The last attempt succeeded in learning that the server has no such tile. It is asked for
        // again after expiry, with a plain factor of 1 in place of the policy's refreshMultiplier.
        result = tile.hasDataExpired(now, isLargeConnectivity(), 1.0f);
    }
    TILE_DEBUG("@TileDl, canRequest, path, %{public}s, result, %{public}d, %{private}s", path, result,
               id.toString().c_str());
    return result;
}

// Lists the tile if it needs fetching, then its missing neighbours. Nothing is started here. True
// means that at least one tile was added, which may be a neighbour while the requested tile itself
// was already listed or up to date.
bool QJTileDownloader::requestTiles(const TileId& tileId, PVAbsoluteTime now) {
    if (!fFirstUnlockSeen) {
        TILE_DEFAULT("TileDl, preindexskip, request, #CloneMe");
        return false;
    }
    QJTilesSet& set = QJTilesManagerUtility::getTilesSet(tileId.tileType, *fCollection);
    const bool onList = isOnList(tileId);
    QJTileFile* onDisc = set.findTileFile(tileId);
    bool eligible = false;
    if (onList) {
        TILE_DEBUG("@TileQueue, onlist, tileid, %{private}s", tileId.toString().c_str());
    } else if (onDisc && onDisc->isAccessible(fIsLocked)) {
        eligible = canRequestBasedOnAttempts(*onDisc, now);
    } else if (onDisc && fIsLocked) {
        // The file is there but can't be read while the device is locked. A second copy is worth
        // fetching on large connectivity, or on any if the policy has redownloadLocked.
        eligible = isLargeConnectivity() || fPolicy.redownloadLocked;
        TILE_DEFAULT("@TileQueue, unreadable, %{public}d, tileid, %{private}s", eligible,
                     tileId.toString().c_str());
    } else if (onDisc) {
        TILE_DEBUG("@TileQueue, downloaded, tileid, %{private}s", tileId.toString().c_str());
    } else {
        eligible = true;
        TILE_DEBUG("@TileQueue, queue, 1");
    }
    bool listed = false;
    if (eligible)
        if (auto tile = QJTilesManagerUtility::allocateTile(tileId.tileType, fDownloadPolicy)) {
            addToDownloadList(std::move(tile), tileId, now);
            listed = true;
        }

    // Walks the square of tiles around the requested one: neighbors 1 gives 3 x 3 less the centre,
    // so up to 8 tiles, and 0 gives none.
    const int n = fPolicy.neighbors;
    for (int i = -n; i <= n; ++i)
        for (int j = -n; j <= n; ++j) {
            if (i == 0 && j == 0)
                continue;
            TileId neighbour = tileId;
            // Each step is one tile size in latitude and longitude, taken from the set of the
            // requested tile's type.
            neighbour.offset(i, j, float(set.fTileDeltaLatitude), float(set.fTileDeltaLongitude));
            const bool valid = neighbour.isValid();
            const bool dled = valid && set.containsTile(neighbour);
            const bool pending = valid && isOnList(neighbour);
            // A neighbour has to be valid, absent from disc and not yet listed, and the device
            // unlocked. One already on disc is skipped without looking at its expiry, unlike the
            // requested tile. The pending test also keeps the assertion in addToDownloadList true.
            if (!valid || fIsLocked || dled || pending) {
                TILE_DEBUG("@TileDl, skipneighbor, %{private}.2lf, %{private}.2lf, locked, %{public}d, dled, "
                           "%{public}d, pending, %{public}d, outbounds, %{public}d",
                           neighbour.latitude(), neighbour.longitude(), fIsLocked, dled, pending, !valid);
                continue;
            }
            if (auto tile = QJTilesManagerUtility::allocateTile(neighbour.tileType, fDownloadPolicy)) {
                addToDownloadList(std::move(tile), neighbour, now);
                listed = true;
                TILE_DEBUG(
                    "@TileReq, %{public}s, onlist, llsw, %{private}.2lf, %{private}.2lf, neighbor, size, "
                    "%{public}ld",
                    set.fTileTypeName.c_str(), neighbour.latitude(), neighbour.longitude(),
                    long(fDownloadList.size()));
            }
        }
    return listed;
}

// Takes ownership of the tile, prepares it and files it under its id. Callers check isOnList
// first.
void QJTileDownloader::addToDownloadList(std::unique_ptr<QJTileFile> tile, const TileId& tileId,
                                         PVAbsoluteTime now) {
    if (!fFirstUnlockSeen) {
        TILE_DEFAULT("TileDl, preindexskip, addToDownloadList, #CloneMe");
        return;
    }
    tile->setTileId(tileId);
    // The details are read, changed and set back, so that the fields other than decompress keep
    // their values.
    QJTileFileDownloadDetails details = tile->getDownloadDetails();
    details.decompress = fPolicy.decompress;
    tile->setDownloadDetails(details);
    tile->generateUniqueFileName("t");
    QJTileRequestState& state = checkAndMakeState(tileId, false, "add");
    // Assigning over a listed entry would destroy its tile file, possibly in the middle of a
    // transfer.
    PV_ASSERT_MSG(fDownloadList.find(tileId) == fDownloadList.end(),
                  "fDownloadList.find(tileId) == fDownloadList.end()");
    fDownloadList[tileId] = std::move(tile);
    // The state may be left from an earlier listing of the same id, since leaving the list doesn't
    // erase it. Both fields are set anew; requestTime starts the age that deleteAgedDownloads
    // measures.
    state.isDownloadInProgress = false;
    state.requestTime = now;
}

bool QJTileDownloader::areDownloadConditionsMet() const {
    if (!fFirstUnlockSeen) {
        TILE_DEBUG("@TileDl, skipall, first unlock");
        return false;
    }
    if (!isAnyConnectivity()) {
        TILE_DEBUG("@TileDl, skipall, on connectivity");
        return false;
    }
    // A nonzero start time means that a transfer holds the single slot.
    if (fDownloadStartTime != 0) {
        TILE_DEBUG("@TileDl, skipall, in progress");
        return false;
    }
    return true;
}

// Collects the listed tiles that may be tried now, current ones in front, and starts the first
// that the connectivity and the environment accept. Before the first unlock the list is empty, so
// there is nothing to start.
TileId QJTileDownloader::downloadNextEligibleTile(QJFileDownload* download, const QJDaemonLocation& location,
                                                  PVAbsoluteTime now, bool background) {
    const bool large = isLargeConnectivity();
    // Gates the whole pass by the current tile's requirement. At 2 any connectivity will do, at 1
    // it must be large, and at 0 it must be large and the call a background one.
    bool allowed = large || (isAnyConnectivity() && fPolicy.currentRequirement >= 2);
    allowed = allowed && (fPolicy.currentRequirement != 0 || background);
    // The tile pointers are borrowed from fDownloadList; they hold because this method neither
    // adds nor erases entries there.
    std::deque<std::pair<QJTileFile*, bool>> candidates;
    size_t currentCount = 0;
    if (allowed)
        for (auto& [id, tile] : fDownloadList) {
            if (!tile || !canRequestBasedOnAttempts(*tile, now))
                continue;
            QJTilesSet& set = QJTilesManagerUtility::getTilesSet(id.tileType, *fCollection);
            const bool current =
                QJTilesManagerUtility::isCurrentTile(*tile, set.fEncryptionGracePeriod, location, now);
            if (current) {
                // Going to the front puts current tiles ahead of all others, which the break in
                // the loop below relies on.
                candidates.emplace_front(tile.get(), true);
                ++currentCount;
            } else {
                candidates.emplace_back(tile.get(), false);
            }
        }
    const bool neighboursAllowed = fPolicy.neighborRequirement > 0 || background;
    std::string where;
    QJDaemonLocationToString(where, location);
    TILE_DEBUG("@TileDl, check, list, %{public}lu, candidates, %{public}lu, current, %{public}lu, allowed, "
               "%{public}d, background, %{public}d, neighbors, %{public}d, %{private}s",
               static_cast<unsigned long>(fDownloadList.size()),
               static_cast<unsigned long>(candidates.size()), static_cast<unsigned long>(currentCount),
               allowed, background, neighboursAllowed, where.c_str());
    for (const auto& [tile, current] : candidates) {
        // Everything after the first tile that isn't current isn't current either, so the loop can
        // end rather than skip.
        if (!neighboursAllowed && !current)
            break;
        bool allowCellular = true;
        // Below 2, cellular is left to a current tile whose own requirement is 2. With current 2
        // and neighbor 1 and no large connectivity, the current tile starts over cellular and
        // neighbours are passed over; on large connectivity a neighbour starts with cellular
        // access turned off, so it can't slip onto cellular later.
        if (fPolicy.neighborRequirement < 2) {
            allowCellular = current && fPolicy.currentRequirement >= 2;
            if (!allowCellular && !large)
                continue;
        }
        const TileId id = tile->getTileId();
        QJTilesSet& set = QJTilesManagerUtility::getTilesSet(id.tileType, *fCollection);
        std::string url = set.fServerUrl;
        // The configured address for the server name takes precedence over the set's own, unless
        // that one was overridden; with nothing configured the set's own is used.
        if (!set.fServerUrlOverridden)
            if (std::optional<std::string> configured = PVCountryConfiguration::copyString(set.fServerName))
                url = *configured;
        // A failed start has changed no state here, so the next candidate can simply be tried.
        if (!fExternal->startDownload(*tile, url, download, allowCellular))
            continue;
        if (set.fDebugBytes) {
            // The byte counter is its own lock, held over both calls so that the count and its log
            // line belong together.
            MutexLock lock(*set.fDebugBytes);
            set.fDebugBytes->addRequests(1);
            set.fDebugBytes->log("startDownloading", large ? 2 : 1);
        }
        QJTilesManagerUtility::sendTileStartPowerEvent(*tile, nullptr, current, allowCellular);
        QJTileRequestState& state = checkAndMakeState(id, true, "downloading");
        state.isDownloadInProgress = true;
        // From here the slot is taken, until downloadCompleted, releaseDownloadSlot or
        // cancelAllDownloads sets it back to 0.
        fDownloadStartTime = now;
        ++fTransfer;
        TILE_DEFAULT("@TileReq, %{public}s, start, llsw, %{private}.2lf, %{private}.2lf, allowOverCellular, "
                     "%{public}d, isCurrentTile, %{public}d, %{private}s",
                     set.fTileTypeName.c_str(), id.latitude(), id.longitude(), allowCellular, current,
                     url.c_str());
        return id;
    }
    TILE_DEBUG("@TileDl, cell, skipall");
    return invalidTileId();
}

// Searches the list by the address of the active download. Null means that the tile has left the
// list, for instance by ageing out during its transfer; releaseDownloadSlot is for that case.
QJTileFile* QJTileDownloader::findTileFileForDownload(QJFileDownload* download) const {
    for (const auto& [id, tile] : fDownloadList)
        if (tile && tile->getActiveDownload() == download)
            return tile.get();
    return nullptr;
}

// Closes a transfer, frees the slot and, on success, passes the tile file to the caller.
std::unique_ptr<QJTileFile> QJTileDownloader::downloadCompleted(const TileId& tileId, bool success,
                                                                bool doesNotExist, PVAbsoluteTime now) {
    checkAndMakeState(tileId, true, "completed");
    std::unique_ptr<QJTileFile> tile;
    // After a failure the tile stays listed, and canRequestBasedOnAttempts lets it be tried again
    // once the cooloff has passed.
    if (success) {
        auto found = fDownloadList.find(tileId);
        if (found != fDownloadList.end()) {
            tile = std::move(found->second);
            fDownloadList.erase(found);
        }
    }
    // The round-trip time needs fDownloadStartTime, so this must come before the reset below.
    TILE_DEFAULT("@TileDl, completed, success, %{public}d, nlist, %{public}lu, nstate, %{public}lu, rtt, "
                 "%{public}.1lf",
                 success, static_cast<unsigned long>(fDownloadList.size()),
                 static_cast<unsigned long>(fRequestStates.size()), now - fDownloadStartTime);
    QJTileRequestState& state = fRequestStates[tileId];
    // A tile that the server doesn't have keeps its request time, as does a failed one, whose age
    // goes on counting towards maxage.
    if (success && !doesNotExist)
        state.requestTime = 0;
    state.isDownloadInProgress = false;
    fDownloadStartTime = 0;
    return tile;
}

// Frees the slot without touching any tile or state. When the slot is already free it does
// nothing, not even log.
void QJTileDownloader::releaseDownloadSlot() {
    if (fDownloadStartTime != 0)
        TILE_DEFAULT("@TileDl, completed, not listed, slot released");
    fDownloadStartTime = 0;
}

// Does more than answer: when the tile has expired it lists a new tile file for the same id and
// returns true. The tile passed in stays as it is.
bool QJTileDownloader::shouldRefresh(QJTileFile& tile, PVAbsoluteTime now) {
    if (!fFirstUnlockSeen) {
        TILE_DEFAULT("TileDl, preindexskip, refresh, #CloneMe");
        return false;
    }
    // Tiles absent from the server are left to requestTiles, which retries them by their own
    // expiry.
    if (!tile.existsOnServer())
        return false;
    const TileId id = tile.getTileId();
    const bool expired = tile.hasDataExpired(now, isLargeConnectivity(), fPolicy.refreshMultiplier);
    const bool onList = isOnList(id);
    TILE_DEBUG("@TileDl, checkRefresh, llsw, %{private}.2lf, %{private}.2lf, expired, %{public}d, onlist, "
               "%{public}d",
               id.latitude(), id.longitude(), expired, onList);
    if (!expired || onList)
        return false;
    auto fresh = QJTilesManagerUtility::allocateTile(id.tileType, fDownloadPolicy);
    if (!fresh)
        return false;
    // Done before the tile is handed over, since addToDownloadList takes ownership.
    fresh->copyExpiration(tile);
    addToDownloadList(std::move(fresh), id, now);
    return true;
}

// Drops entries listed for at least maxage, 604800 seconds or 7 days by default, and deletes their
// files. It doesn't touch fDownloadStartTime, so a transfer whose tile ages out goes on holding
// the slot until its completion is reported.
void QJTileDownloader::deleteAgedDownloads(PVAbsoluteTime now) {
    const PVAbsoluteTime started = PVAbsoluteTimeGetCurrent();
    TILE_DEBUG("TileQueue, deleteAgedDownloads, start, size, %{public}lu",
               static_cast<unsigned long>(fDownloadList.size()));
    unsigned removed = 0;
    for (auto it = fDownloadList.begin(); it != fDownloadList.end();) {
        QJTileRequestState& state = checkAndMakeState(it->first, true, "aged");
        // The absolute difference also ages out entries whose request time lies far ahead after
        // the clock was set back.
        if (std::fabs(now - state.requestTime) >= fPolicy.maxage) {
            if (it->second)
                it->second->deleteFile();
            state.requestTime = 0;
            state.isDownloadInProgress = false;
            // erase returns the next entry; the loop must not advance a second time.
            it = fDownloadList.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    TILE_DEBUG(
        "TileQueue, deleteAgedDownloads, removed, %{public}u, size, %{public}lu, elapsed, %{public}.3lf",
        removed, static_cast<unsigned long>(fDownloadList.size()), PVAbsoluteTimeGetCurrent() - started);
}

// Deletes the files of the listed tiles and forgets list, states and slot together. Unlike the
// other ways off the list, this also loses the request states.
void QJTileDownloader::cancelAllDownloads() {
    TILE_DEBUG("TileQueue, cancelAllDownloads, size, %{public}lu",
               static_cast<unsigned long>(fDownloadList.size()));
    for (auto& [id, tile] : fDownloadList)
        if (tile) {
            // The files go first, because clearing the list destroys the tile objects that know
            // them.
            tile->deleteFile();
            tile->deleteTempFile();
        }
    fDownloadStartTime = 0;
    // Advancing the number lets the manager recognise a late completion of the cancelled transfer
    // as stale.
    ++fTransfer;
    fDownloadList.clear();
    fRequestStates.clear();
}

// First empties an overlong list, then drops single entries that have nothing left to do.
void QJTileDownloader::cleanupDownloadList(PVAbsoluteTime now) {
    TILE_DEFAULT("TileQueue, cleanupList, start, size, %{public}lu, thresh, %{public}d",
                 static_cast<unsigned long>(fDownloadList.size()), fPolicy.maxlist);
    // With maxlist 100, 99 entries stay and 100 are all cancelled, a running transfer included. A
    // negative maxlist counts as 0, which even an empty list reaches.
    if (fDownloadList.size() >= size_t(std::max(fPolicy.maxlist, 0)))
        cancelAllDownloads();
    unsigned cleaned = 0;
    for (auto it = fDownloadList.begin(); it != fDownloadList.end();) {
        QJTilesSet& set = QJTilesManagerUtility::getTilesSet(it->first.tileType, *fCollection);
        const bool onDisc = set.containsTile(it->first);
        const bool retry = onDisc && it->second && canRequestBasedOnAttempts(*it->second, now);
        QJTileRequestState& state = checkAndMakeState(it->first, false, "cleanup");
        const bool onServer = it->second && it->second->existsOnServer();
        // An entry goes when its tile is on disc, the server has it, no transfer runs and no retry
        // is due. A tile not yet on disc therefore stays, however often it failed, until it ages
        // out or the list is cancelled.
        if (!state.isDownloadInProgress && !retry && onServer && onDisc) {
            state.requestTime = 0;
            it = fDownloadList.erase(it);
            ++cleaned;
            continue;
        }
        TILE_DEBUG(
            "@TileReq, %{public}s, keeplist, llsw, %{private}.2lf, %{private}.2lf, reasons, dl, %{public}d, "
            "retry, %{public}d, onserver, %{public}d, ondisc, %{public}d",
            set.fTileTypeName.c_str(), it->first.latitude(), it->first.longitude(),
            state.isDownloadInProgress, retry, !onServer, !onDisc);
        ++it;
    }
    TILE_DEFAULT("TileQueue, cleanupList, done, size, %{public}lu, cleanedFiles, %{public}u",
                 static_cast<unsigned long>(fDownloadList.size()), cleaned);
}
