/*
 * Decides which cell tiles stay readable while the device is locked, and which stored tiles are
 * kept at all. Passive locations and lock changes lead to updateProtectionClass, which passes over
 * the sets and arms a timer if readable tiles remain; when that timer fires the pass is repeated,
 * until none is left or the device is unlocked. Separately, locations refresh the modification
 * times of the tiles covering them, and a periodic clean-up deletes aged or corrupt ones. These
 * methods nest their locks on mutex(), so it has to be recursive.
 */
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {
// Minimum seconds between modification-time passes started by locations; a forced check ignores
// it.
constexpr double kRelevancyInterval = 600;
// Minimum seconds between protection passes started by locations while locked; a forced check
// ignores this one too.
constexpr double kProtectionInterval = 330;
constexpr double kRelevantLocationAge = 3600;
// Margin around the last known location within which a newly arrived tile may stay readable while
// locked.
constexpr float kLockTileDistance = 30000;

std::string locationText(const QJDaemonLocation& location) {
    std::string out;
    QJDaemonLocationToString(out, location);
    return out;
}
} // namespace

// Age of a location for the grace-period test, with 60 s added. A location stamped 100 s ago gives
// 160, one stamped 40 s ahead gives 20, and one stamped 61 s ahead gives -1 and so infinity, which
// no finite grace period exceeds.
double QJCellTilesManager::protectionAge(const QJDaemonLocation& location, PVAbsoluteTime time) const {
    const double age = time - location.timestamp + 60;
    // A location from the future (beyond the 60 s allowance) is no reason to leave tiles readable.
    return age < 0 ? std::numeric_limits<double>::infinity() : age;
}

void QJCellTilesManager::onLocationNotification(int notification, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    if (notification != 5) {
        TILE_ERROR("TileCell, unexpected, location, %{public}d, %{public}s", notification,
                   std::to_string(notification).c_str());
        return;
    }
    const QJDaemonLocation previous = fLastKnownLocation;
    // Stored before the index check, so that a lock, a timer or a finished tile can use the newest
    // location even if this call goes no further.
    fLastKnownLocation = location;
    if (!fIndexAvailable) {
        TILE_DEBUG("TILE: onLocationNotification, index is not available until first unlock, "
                   "fDataProtectionEnabled, "
                   "%d",
                   fDataProtectionEnabled);
        return;
    }
    // A clearly better location bypasses both intervals. Going from an accuracy of 500 to 50
    // forces the checks; going from 90 to 10 does not, because 90 was already within 100.
    const PVAbsoluteTime time = now();
    const bool forced =
        previous.horizontalAccuracy > 100 && previous.horizontalAccuracy > location.horizontalAccuracy;
    TILE_DEBUG(
        "TileCell, kNotificationLocationLeech, lastCheck, %.1lf, forced, %d, lastProtection, %.1lf, %s",
        fLastDownloadCheckTimestamp, forced, fLastLocationProtectionCheckTimestamp,
        locationText(location).c_str());
    // A negative or very coarse accuracy is kept out here even when forced. The timestamp moves on
    // only when the pass runs, so an unusable location does not use up the interval.
    if ((time - fLastDownloadCheckTimestamp >= kRelevancyInterval || forced) &&
        location.horizontalAccuracy >= 0 && location.horizontalAccuracy <= 5000) {
        updateTileLocationRelevancy(location);
        fLastDownloadCheckTimestamp = time;
    }
    if (fDataProtectionEnabled &&
        (time - fLastLocationProtectionCheckTimestamp >= kProtectionInterval || forced)) {
        updateProtectionClass("onLocationNotification", location, false);
        fLastLocationProtectionCheckTimestamp = time;
    }
}

// On locking, fDataProtectionEnabled must already be set, because updateProtectionClass returns
// early without it. On unlocking no tile's protection is changed; the pending timer is cancelled
// instead, as there is nothing to protect again until the next lock.
void QJCellTilesManager::onLockStateChanged(bool locked, PVAbsoluteTime time) {
    if (locked) {
        updateProtectionClass("onDataProtectionNotification", fLastKnownLocation, true);
        return;
    }
    fTileDownloader->cleanupDownloadList(time);
    TILE_DEBUG("TILE: updateProtectionClass, skip on unlock");
    cancelExpiredLocationTimer();
    // Tiles that could not be read while locked may be readable now, so remembered misses are
    // dropped and those cells can be looked up again.
    if (fCellTilesActive)
        traverseAllTilesSets("onDataProtectionNotification.cleanUnknownCache", [](QJTilesSet& set) {
            if (set.fUnknownEntriesCache)
                set.fUnknownEntriesCache->clear();
        });
}

void QJCellTilesManager::updateProtectionClass(const char* reason, const QJDaemonLocation& location,
                                               bool isAboutToLock) {
    MutexLock lock(mutex());
    if (!fDataProtectionEnabled) {
        TILE_DEFAULT("#Warning TILE: updateProtectionClass, called on when not locked");
        return;
    }
    const PVAbsoluteTime time = now();
    int count = 0;
    traverseAllTilesSets("updateProtectionClass", [&](QJTilesSet& set) {
        const double age = protectionAge(location, time);
        const bool recent = age < fEncryptionGracePeriod;
        TILE_DEBUG(
            "TILE: updateProtectionClass, start, %s, reason, %s, isAboutToLock, %d, locationAge, %.1lf, "
            "doLocCheck, %d, sizes, %lu, %lu, knownLocation, %s",
            set.fTileTypeName.c_str(), reason, isAboutToLock, age, recent,
            static_cast<unsigned long>(set.fTilesMap.size()),
            static_cast<unsigned long>(set.getUnprotectedCount()), locationText(location).c_str());
        // The count runs on across the sets, so the per-set end message reports a running total,
        // not that set's own number.
        count += QJTilesManagerUtility::updateSetProtection(set, location, recent, isAboutToLock, "CellTile");
        TILE_DEBUG("TILE: updateProtectionClass, end, %s, total, %lu, numOfUnProtectedTiles, %d",
                   set.fTileTypeName.c_str(), static_cast<unsigned long>(set.fTilesMap.size()), count);
        TILE_DEFAULT("@TileEvent, %{public}s, locking, %{public}d, readable, %{public}lu",
                     set.fTileTypeName.c_str(), isAboutToLock,
                     static_cast<unsigned long>(set.getUnprotectedCount()));
    });
    TILE_DEFAULT("TILE: updateProtectionClass, done, isAboutToLock, %d, numOfUnProtectedTiles, %d",
                 isAboutToLock, count);
    // This keeps the cycle going: the timer is armed again as long as any set reports a readable
    // tile, and is cancelled once the total is zero.
    if (fDataProtectionEnabled && count > 0)
        scheduleExpiredLocationTimer(reason);
    else
        cancelExpiredLocationTimer();
}

// Chooses the protection of a single tile. It stays readable if the device is locked, the last
// location is within the grace period and the tile lies near it; otherwise lockTile is told the
// current lock state.
void QJCellTilesManager::lockTileIfNeeded(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime time,
                                          const char* reason) {
    MutexLock lock(mutex());
    const bool recent = protectionAge(fLastKnownLocation, time) < fEncryptionGracePeriod;
    if (fDataProtectionEnabled && recent &&
        tile.doesLocationIntersectWithTile(fLastKnownLocation, kLockTileDistance)) {
        const bool unlocked = tile.unlockTile();
        const TileId id = tile.getTileId();
        // Listed whether or not unlocking succeeded; the result changes only the message.
        set.fTilesMap.unprotectedAdd(id);
        if (unlocked)
            TILE_DEBUG("TILE: tileDecompressionCompleted, added to unprotected list, tileid, %s, size, %lu",
                       id.toString().c_str(), static_cast<unsigned long>(set.getUnprotectedCount()));
        else
            TILE_DEBUG("TILE: tileDecompressionCompleted, unable to unlock, tileid, %s, size, %lu",
                       id.toString().c_str(), static_cast<unsigned long>(set.getUnprotectedCount()));
        TILE_DEFAULT(
            "@TileList, %{public}s, unprotect, llsw, %{private}.2lf, %{private}.2lf, %{public}s, size, "
            "%{public}lu",
            set.fTileTypeName.c_str(), id.latitude(), id.longitude(), reason,
            static_cast<unsigned long>(set.getUnprotectedCount()));
        // The tile is readable while locked only until the grace ends: the timer that protects it again
        // may have been cancelled when nothing else was readable.
        scheduleExpiredLocationTimer(reason);
        return;
    }
    tile.lockTile(fDataProtectionEnabled);
}

// Delay until the last location has outlived the grace period, plus 20 s. With a grace period of
// 1000 s and an age of 300 s the delay is 720 s; by then protectionAge gives 1080, so the location
// no longer counts as recent. At an age of 900 s the result would be 120 s, which is raised to the
// floor of about 170 s to keep repeated firings apart.
double QJCellTilesManager::expiredLocationTimerDelay(PVAbsoluteTime time) const {
    const double age = std::fabs(time - fLastKnownLocation.timestamp);
    double seconds = fEncryptionGracePeriod - age + 20;
    const double floor = double(0.17f) * fEncryptionGracePeriod;
    if (seconds <= floor)
        seconds = floor;
    return seconds;
}

void QJCellTilesManager::scheduleExpiredLocationTimer(const char* reason) {
    MutexLock lock(mutex());
    if (!fExpiredLocationTimer) {
        TILE_DEFAULT("TileTimer, skip, location, %{public}d", fLastKnownLocation.horizontalAccuracy < 0);
        return;
    }
    const PVAbsoluteTime time = now();
    const double seconds = expiredLocationTimerDelay(time);
    TILE_DEFAULT(
        "TileTimer, schedule, reason, %s, locationAge, %.1lf, secondsFromNow, %.1lf, lastKnownLocation, %s",
        reason, std::fabs(time - fLastKnownLocation.timestamp), seconds,
        locationText(fLastKnownLocation).c_str());
    // The date is kept in a member as well as in the timer, and both are replaced, so a later call
    // moves the pending firing instead of adding a second one.
    fExpiredLocationTimerFireDate = time + seconds;
    fExpiredLocationTimer->setNextFireDate(fExpiredLocationTimerFireDate);
}

void QJCellTilesManager::cancelExpiredLocationTimer() {
    MutexLock lock(mutex());
    // Reset even when there is no timer, so the stored date never suggests a pending firing.
    fExpiredLocationTimerFireDate = kNeverFires;
    if (fExpiredLocationTimer) {
        TILE_DEBUG("TileTimer, cancel");
        // The timer object is kept, as scheduleExpiredLocationTimer sets its next date on the same
        // object.
        fExpiredLocationTimer->invalidate();
    }
}

void QJCellTilesManager::onTimerFired(QJPersistentTimer* timer, void* context) {
    auto* self = static_cast<QJCellTilesManager*>(context);
    MutexLock lock(self->mutex());
    // The context must be the manager itself. Comparing pointers makes any timer other than the
    // expiry timer a logged no-op.
    const bool ours = timer == self->fExpiredLocationTimer.get();
    TILE_DEFAULT("TileCell, Timer, %{public}d, locked, %{public}d", ours, self->fDataProtectionEnabled);
    if (ours)
        self->onExpiredLocationTimerFired();
}

void QJCellTilesManager::onExpiredLocationTimerFired() {
    MutexLock lock(mutex());
    // Cleared before the pass, because updateProtectionClass may store a new date, which clearing
    // afterwards would wipe out.
    fExpiredLocationTimerFireDate = kNeverFires;
    if (fDataProtectionEnabled)
        updateProtectionClass("onExpiredLocationTimerFired", fLastKnownLocation, false);
}

void QJCellTilesManager::updateTileLocationRelevancy(const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    if (!(location.horizontalAccuracy > 0.0))
        TILE_ERROR("Assert Failed, %s, %d, %s", __FILE__, __LINE__, "location.horizontalAccuracy > 0.0");
    const PVAbsoluteTime time = now();
    traverseAllTilesSets("updateTileLocationRelevancy", [&](QJTilesSet& set) {
        if (!fCellTilesActive) {
            TILE_DEBUG("TILE: tiles, %s, not active", set.fTileTypeName.c_str());
            return;
        }
        // Age counts in both directions: a location 3601 s old or 3601 s ahead is skipped, one
        // exactly 3600 s off is used. The return leaves only this set's callback.
        if (location.horizontalAccuracy < 0 || std::fabs(time - location.timestamp) > kRelevantLocationAge) {
            TILE_DEBUG("TILE: location not relevant");
            return;
        }
        // Tiles are stored under their operator area's key: every tile of the set covering the location
        // counts.
        TileId probe{QJTilesManager_Type::TileType(set.fTileType)};
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(
            probe, location.coordinate.latitude, location.coordinate.longitude, set.fTileDeltaLatitude,
            set.fTileDeltaLongitude, TileId::kNoKey);
        if (!probe.isValid()) {
            TILE_ERROR("CellTile, Invalid tile id!, #CloneMe");
            return;
        }
        // The probe carries no key, so a direct lookup would miss tiles stored under one. The
        // whole map is scanned instead, comparing just the X and Y indices.
        for (auto& [id, tile] : set.fTilesMap) {
            if (!tile || id.tileX != probe.tileX || id.tileY != probe.tileY ||
                !tile->isAccessible(fDataProtectionEnabled))
                continue;
            const bool touched = QJTileFile::touchMTimeAt(*tile, time);
            TILE_DEBUG("TILE: updating mtime, %d, type, %d, tileid, %s", touched, set.fTileType,
                       id.toString().c_str());
        }
    });
}

// A tile goes if it has been unused too long, if its data is too old or if it is corrupt; reaching
// a limit exactly is enough. Corruption is also reported through the reference, so agedTilePass
// can tell it from plain ageing.
unsigned QJCellTilesManager::agedTileDeleter(QJTilesSet& set, PVAbsoluteTime time) {
    return agedTilePass(set, time, [&](QJTileFile& tile, bool& corrupt) {
        // The absolute value makes a last use stamped in the future count by its distance, so a
        // clock set back does not keep a tile indefinitely.
        const double age = std::fabs(tile.getTimeSinceLastUse(time));
        const double dataAge = tile.getDataAge(time);
        corrupt = tile.isCorrupt();
        const bool remove = age >= fMaxTileSecurityAge || dataAge >= fMaxTileDataAge || corrupt;
        TILE_DEBUG(
            "TILE: deleteAgedTiles, age, %.1lf, %.1lf, tileDataAge, %.1lf, %.1lf, corrupt, %d, isDelete, %d, "
            "tile, %s",
            age, fMaxTileSecurityAge, dataAge, fMaxTileDataAge, corrupt, remove, tile.toString().c_str());
        return remove;
    });
}

void QJCellTilesManager::onCleanupAgedTiles() {
    MutexLock lock(mutex());
    TILE_DEFAULT("TileCell, Cleanup");
    // The work is posted, so the caller does not wait for file deletions, and the job takes the
    // lock itself because the outer one may be released by then.
    post([this] {
        MutexLock inner(mutex());
        const PVAbsoluteTime time = now();
        deleteAgedTiles(time);
        traverseAllTilesSets("onCleanupAgedTiles", [time](QJTilesSet& set) {
            if (set.fKnownEntriesCache)
                set.fKnownEntriesCache->deleteAgedEntries(time);
            if (set.fUnknownEntriesCache)
                set.fUnknownEntriesCache->deleteAgedEntries(time);
        });
        // Comes last so that it sees the sets after the deletions.
        refreshTilesDataIfNeeded();
    });
}
