// The tiles manager's upkeep: the periodic clean-up, protection classes that follow the lock state and
// the wearer's last location, the expired-location timer, touching the tiles around a location,
// forgetting everything, and the lock and client-manager changes that reach it.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCacheBase.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"

#include <cmath>
#include <limits>
#include <set>

namespace {
using T = QJTilesManager_Type;
// A location stamped further ahead of now than this counts as too old for keeping tiles readable.
constexpr double kFutureStampTolerance = 60;
// Rings of neighbour cells touched around an elevation tile: offsets -18 to 18 both ways give 37 x
// 37 cells, so 1368 neighbours besides the centre.
constexpr int kDemRelevancyRings = 18;
} // namespace

// The work is posted rather than done under the caller's lock, and the time is taken here once. A
// run that starts late still measures age from the moment of the request, with the same value for
// tiles, both caches and the download check.
void QJTilesManager::onCleanupAgedTiles() {
    MutexLock lock(mutex());
    if (fShutDown)
        return;
    TILE_DEBUG("TILE: onCleanupAgedTiles, %p", static_cast<void*>(this));
    const PVAbsoluteTime time = now();
    post([this, time] {
        deleteAgedTiles(time);
        traverseAllTilesSets("onCleanupAgedTiles", [this, time](QJTilesSet& set) {
            MutexLock inner(mutex());
            if (set.fKnownEntriesCache)
                set.fKnownEntriesCache->deleteAgedEntries(time);
            if (set.fUnknownEntriesCache)
                set.fUnknownEntriesCache->deleteAgedEntries(time);
        });
        // Each set's refresh is posted as a task of its own. It captures the type and looks the
        // set up again when it runs, so no reference from this traversal outlives it.
        traverseAllTilesSets("refreshTilesDataIfNeeded", [this](QJTilesSet& set) {
            const int32_t type = set.fTileType;
            post([this, type] { refreshTilesDataIfNeeded(getTilesSet(type)); });
        });
        checkDownloadSchedule(time);
    });
}

// The mutex is held for the whole change, and updateProtectionClass and the timer methods take it
// again on the same thread, so it has to be one that allows re-locking.
void QJTilesManager::onDataProtectionNotification(int notification, int availability) {
    TILE_DEBUG("TILE: onDataProtectionNotification, %p, notification, %d", static_cast<void*>(this),
               notification);
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    if (notification != 0)
        return;
    // Availability 1 alone means unlocked; any other value is treated as locked, which errs
    // towards protecting the tiles.
    const bool locked = availability != 1;
    TILE_DEBUG(
        "TILE: onDataProtectionNotification, kNotificationEncryptedDataAvailability, was, %d, now, %d, "
        "availability, %d",
        fDataProtectionEnabled, locked, availability);
    const bool changed = locked != fDataProtectionEnabled;
    // The new state has to be stored before the calls below, since updateProtectionClass returns
    // at once while this flag is false.
    fDataProtectionEnabled = locked;
    // The files are listed on each report of availability 1, even a repeated one. The steps under
    // changed run only on a real transition, so a second unlock report lists files and does
    // nothing more to the tiles.
    if (availability == 1)
        listAvailableFilesAllTypes(time);
    if (changed) {
        cleanUpDownloadList(time);
        if (locked) {
            // Passing true asks for the full pass over each lockable set, which builds the list of
            // readable tiles that later timer passes work from.
            updateProtectionClass("onDataProtectionNotification", fLastKnownLocation, true);
        } else {
            TILE_DEBUG("TILE: updateProtectionClass, skip on unlock");
            // The timer exists to protect tiles while locked, so an unlock has no use for it. No
            // tile is changed here.
            cancelExpiredLocationTimer();
            traverseAllTilesSets("onDataProtectionNotification.cleanUnknownCache", [](QJTilesSet& set) {
                if (set.fActive && set.fUnknownEntriesCache)
                    set.fUnknownEntriesCache->clear();
            });
        }
        checkDownloadSchedule(time);
    }
    TILE_DEFAULT("@TileEvent, all, locked, %{public}d", fDataProtectionEnabled);
}

// Runs one protection step per lockable set and adds up the tiles left readable. That sum decides
// the timer: above zero, another pass is booked for when the location expires; at zero, a pending
// one is dropped. Called while unlocked, it changes neither tiles nor timer.
void QJTilesManager::updateProtectionClass(const char* reason, const QJDaemonLocation& location,
                                           bool isAboutToLock) {
    MutexLock lock(mutex());
    int unprotectedCount = 0;
    if (!fDataProtectionEnabled) {
        TILE_DEFAULT("#Warning TILE: updateProtectionClass, called on when not locked");
        return;
    }
    const PVAbsoluteTime time = now();
    traverseAllTilesSets("updateProtectionClass", [&](QJTilesSet& set) {
        if (!set.fLockable)
            return;
        // A location stamped ahead of now beyond the tolerance is treated as too old: its negative age
        // would keep nearby tiles readable while locked for as long as the stamp lies ahead.
        const double age = time - location.timestamp + 60;
        const bool future = time - location.timestamp < -kFutureStampTolerance;
        // Becomes the recent argument of updateSetProtection. When it is false the set's listed
        // tiles are all to be protected, wherever the location lies. A grace period of 0 never
        // passes, because a stamp within the tolerance gives an age of at least 0.
        const bool locationCheck =
            !future && set.fEncryptionGracePeriod > age && !fDefaultDisableTilesWhileLocked;
        std::string known;
        QJDaemonLocationToString(known, location);
        TILE_DEBUG(
            "TileMgr, updateProtectionClass, start, %s, reason, %s, isAboutToLock, %d, locationAge, %.1lf, "
            "doLocCheck, %d, sizes, %lu, %lu, knownLocation, %{private}s",
            set.fTileTypeName.c_str(), reason, isAboutToLock, age, locationCheck,
            (unsigned long)set.fTilesMap.size(), (unsigned long)set.getUnprotectedCount(), known.c_str());
        unprotectedCount += QJTilesManagerUtility::updateSetProtection(set, location, locationCheck,
                                                                       isAboutToLock, "TileMgr");
        TILE_DEBUG("TILE: updateProtectionClass, end, %s, total, %lu, numOfUnProtectedTiles, %d",
                   set.fTileTypeName.c_str(), (unsigned long)set.fTilesMap.size(), unprotectedCount);
    });
    TILE_DEBUG("TILE: updateProtectionClass, done, isAboutToLock, %d, numOfUnProtectedTiles, %d",
               isAboutToLock, unprotectedCount);
    if (fDataProtectionEnabled && unprotectedCount > 0)
        scheduleExpiredLocationTimer(reason);
    else
        cancelExpiredLocationTimer();
}

// Seconds until the next pass, or -1 without a valid location; with a grace period of zero or more
// the result itself is never negative, so the caller can tell the two apart. The clock difference
// is taken as an absolute value, so a stamp ahead of now shortens the delay like an old one.
double QJTilesManager::expiredLocationTimerDelay(PVAbsoluteTime time) const {
    if (fLastKnownLocation.horizontalAccuracy < 0)
        return -1;
    const double age = std::fabs(time - fLastKnownLocation.timestamp);
    const double grace = fMinEncryptionGracePeriod;
    const double floor = double(0.17f) * grace;
    // The extra 20 seconds put the pass just after expiry, and the floor stops it from firing in
    // quick succession when tiles stay readable past that. With a grace of 600, an age of 100
    // gives 520 seconds; an age of 590 would give 30 and is raised to about 102.
    return std::max(grace - age + 20, floor);
}

void QJTilesManager::scheduleExpiredLocationTimer(const char* reason) {
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    const double delay = expiredLocationTimerDelay(time);
    // Returns before the fire date or the timer is touched, so whatever was booked earlier stays
    // as it was.
    if (delay < 0) {
        TILE_DEBUG("TILE: scheduleExpiredLocationTimer, no valid location");
        return;
    }
    std::string last;
    QJDaemonLocationToString(last, fLastKnownLocation);
    TILE_DEBUG("TILE: scheduleExpiredLocationTimer, reason, %s, locationAge, %.1lf, secondsFromNow, %.1lf, "
               "lastKnownLocation, %{private}s",
               reason, std::fabs(time - fLastKnownLocation.timestamp), delay, last.c_str());
    // The date is kept in the field even when there is no timer object to arm.
    fExpiredLocationTimerFireDate = time + delay;
    if (fExpiredLocationTimer)
        fExpiredLocationTimer->setNextFireDate(fExpiredLocationTimerFireDate);
}

void QJTilesManager::cancelExpiredLocationTimer() {
    MutexLock lock(mutex());
    TILE_DEBUG("TILE: cancelExpiredLocationTimer");
    fExpiredLocationTimerFireDate = kNeverFires;
    if (fExpiredLocationTimer)
        fExpiredLocationTimer->invalidate();
}

// The context is a bare pointer to the manager, so the manager has to outlive the timer's
// callbacks. The lock taken here also covers onExpiredLocationTimerFired, which takes none before
// it writes the fire date.
void QJTilesManager::onPCTimerFired(QJPersistentTimer* timer, void* context) {
    auto* self = static_cast<QJTilesManager*>(context);
    self->universe()->silo()->assertInside();
    PVTraceActivity activity("QJ: QJTilesManager::onPCTimerFired");
    MutexLock lock(self->mutex());
    TILE_DEBUG("TILE: onPCTimerFired");
    if (timer == self->fExpiredLocationTimer.get())
        self->onExpiredLocationTimerFired();
}

void QJTilesManager::onExpiredLocationTimerFired() {
    TILE_DEBUG("TILE: onExpiredLocationTimerFired, isLocked, %d", fDataProtectionEnabled);
    // The booking is used up, so it is cleared first; the pass below may then set a new date if
    // tiles are still readable.
    fExpiredLocationTimerFireDate = kNeverFires;
    if (fDataProtectionEnabled) {
        TILE_DEBUG("TILE: onExpiredLocationTimerFired");
        // False selects the short pass over the tiles already listed as readable. It can protect
        // tiles but does not make further ones readable.
        updateProtectionClass("onExpiredLocationTimerFired", fLastKnownLocation, false);
    }
}

// Sets the modification time of the tile under the location, in each active set, to now. For
// elevation tiles the surrounding cells get the same, so the neighbourhood keeps an equally recent
// time.
void QJTilesManager::updateTileLocationRelevancy(const QJDaemonLocation& location) {
    // Written as a negated comparison so that a NaN accuracy is reported too. This only logs and
    // flushes; the traversal still runs, and a negative accuracy is turned away there.
    if (!(location.horizontalAccuracy > 0.0)) {
        TILE_FAULT("Assert Failed, %s, %d, %s", "Daemon/Positioning/Tiles/QJTilesManager", __LINE__,
                   "location.horizontalAccuracy > 0.0");
        QJCommonLogFlush();
    }
    const PVAbsoluteTime time = now();
    traverseAllTilesSets("updateTileLocationRelevancy", [&](QJTilesSet& set) {
        MutexLock lock(mutex());
        if (!set.fActive) {
            TILE_DEBUG("TILE: tiles, %s, not active", set.fTileTypeName.c_str());
            return;
        }
        if (location.horizontalAccuracy < 0 || std::fabs(time - location.timestamp) > 3600) {
            TILE_DEBUG("TILE: location not relevant");
            return;
        }
        // Each set has its own cell size, so the id is worked out again for each one.
        TileId centre(TileType(set.fTileType));
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(
            centre, location.coordinate.latitude, location.coordinate.longitude, set.fTileDeltaLatitude,
            set.fTileDeltaLongitude, TileId::kNoKey);
        if (!centre.isValid()) {
            TILE_ERROR("TileMgr, Invalid tile id!, #CloneMe");
            return;
        }
        // A cell without a held tile, or with one that is not accessible, is passed over silently.
        // A failed touch shows only in the log line and does not stop the others.
        auto touch = [&](const TileId& id, bool neighbour) {
            QJTileFile* tile = set.findTileFile(id);
            if (!tile || !isAccessible(*tile))
                return;
            const bool touched = QJTileFile::touchMTimeAt(*tile, time);
            if (neighbour)
                TILE_DEBUG("TILE: updating dem neighbor mtime, %d, type, %d, tileid, %s", touched,
                           set.fTileType, id.toString().c_str());
            else
                TILE_DEBUG("TILE: updating mtime, %d, type, %d, tileid, %s", touched, set.fTileType,
                           id.toString().c_str());
        };
        touch(centre, false);
        if (set.fTileType != T::DEM)
            return;
        for (int i = -kDemRelevancyRings; i <= kDemRelevancyRings; ++i) {
            for (int j = -kDemRelevancyRings; j <= kDemRelevancyRings; ++j) {
                if (i == 0 && j == 0)
                    continue;
                // Starts from a fresh copy of the centre each time, so the offsets do not add up
                // from one step to the next.
                TileId id = centre;
                id.offset(i, j, float(set.fTileDeltaLatitude), float(set.fTileDeltaLongitude));
                if (!id.isValid()) {
                    TILE_DEBUG("Invalid dem neighbor tile id!");
                    continue;
                }
                touch(id, true);
            }
        }
    });
}

// Cancels downloads and resets the remembered location and timestamps at once, under the lock,
// then posts the removal of tiles and cache entries. The data is therefore still present when this
// returns.
void QJTilesManager::clearLocationInformation() {
    auto transaction = std::make_shared<PVTransaction>("clearLocationInformation");
    TILE_DEBUG("TILE: clearLocationInformation");
    MutexLock lock(mutex());
    cancelAllDownloads();
    fLastKnownLocation = QJDaemonLocation();
    fLastDavezadaZownloadCheckTimestamp = 0;
    fLastLocationProtectionCheckTimestamp = 0;
    fDownloadPolicy.reset();
    // The capture creates a second transaction before the local one ends at return, so one is open
    // from the call until the posted removal is finished.
    post([this, transaction = std::make_shared<PVTransaction>("clearLocationInformation")] {
        MutexLock inner(mutex());
        traverseAllTilesSets("clearLocationInformation", [this](QJTilesSet& set) {
            removeAllTiles(true, set.fTileType);
            // Before the first unlock nothing is indexed: the tiles to forget are the files on disk, which
            // the unlock would otherwise index and use.
            if (!fIndexedAvailableFiles)
                listAvailableFilesByLister(
                    "clearLocationInformation", set, [](const std::string& path, unsigned, bool) {
                        QJCommonDeleteFileIfExists(path.c_str());
                        QJCommonDeleteFileIfExists((path + QJTileFile::plistExtension).c_str());
                        return true;
                    });
            if (set.fKnownEntriesCache)
                set.fKnownEntriesCache->clear();
            if (set.fUnknownEntriesCache)
                set.fUnknownEntriesCache->clear();
        });
    });
}

// Only two codes matter: 4 carries the location services status and clears when it is anything but
// 1, while 0 clears whatever the status. The codes are separate from those of
// onDataProtectionNotification, where 0 stands for a change of data availability.
void QJTilesManager::onClientNotification(int notification, int status) {
    TILE_DEBUG("TILE: onClientNotification, %p, notification, %d", static_cast<void*>(this), notification);
    MutexLock lock(mutex());
    if (notification == 4) {
        const bool enabled = status == 1;
        TILE_DEBUG("TILE: kNotificationLocationServicesStatus, areLocationServicesEnabled, %d", enabled);
        if (!enabled) {
            TILE_DEBUG("TILE: location services off, remove all the tiles");
            clearLocationInformation();
        }
    } else if (notification == 0) {
        TILE_DEBUG("TILE: kNotificationReset");
        clearLocationInformation();
    }
}
