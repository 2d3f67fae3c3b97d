/*
 * Keeps the tile maps of a cell tile manager in step with the files on disk and the downloads in
 * flight. Notifications update lock, reachability, service and companion state, and an unlock
 * triggers the one-time index that fills the maps. A schedule check hands the next tile to the one
 * file download; its completion is posted to the silo, where the tile is unpacked, stored and the
 * next check made. finishConstruction has to run before any of this, since it makes the
 * downloader. Methods call each other with the mutex held, so it must stay recursive.
 */
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerCore.h"

#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCacheBase.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {
// The URL-loading code of a file the server does not have.
constexpr int32_t kFileDoesNotExist = -1100;
constexpr const char* kDefaultServer = "https://tiles.veltrix.com";

// A file that can't be examined counts as 0 bytes, so the traffic counters need no error path of
// their own.
uint32_t fileSize(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? uint32_t(s.st_size) : 0;
}
} // namespace

QJCellTilesManagerCore::QJCellTilesManagerCore(Kind kind,
                                               const std::shared_ptr<QJIntersiloUniverse>& universe,
                                               std::unique_ptr<QJICellTilesManagerExternal> external)
    : QJCellTilesManager_Type::Notifier(kind.notifierName, universe), fKind(std::move(kind)),
      fExternal(std::move(external)), fDownloadPolicy(universe->silo().get()) {
    QJDaemonSettings::instance()->getExact("AncientTilesThreshold", fMaxTileDataAge);
    TILE_DEBUG("TILE: fMaxTileDataAge, %.1lf", fMaxTileDataAge);
    // The presence of a cell provider is the default, and the setting read next may replace it.
    // The order matters: swapped, the provider would overwrite the setting.
    fCellTilesActive = fExternal->hasCellProvider();
    QJDaemonSettings::instance()->getExact("CellTilesActive", fCellTilesActive);
    TILE_DEFAULT("%{public}s, isActive, %{public}d", fKind.label, fCellTilesActive);
}

QJCellTilesManagerCore::~QJCellTilesManagerCore() {
    // Inside a destructor this call resolves to this class's shutdown, even though the method is
    // virtual. A derived override that stops its own timers or work has to be run by the derived
    // class before this point.
    shutdown();
}

// Second half of construction, for when the tile sets exist. It needs the collection complete,
// because the downloader made here receives the address of the member it is moved into. That
// member, the download policy and the external object therefore have to outlive the downloader.
void QJCellTilesManagerCore::finishConstruction(QJTilesSetCollection collection,
                                                const QJTileDownloaderPolicy& policy,
                                                DownloadFactory factory) {
    fTilesSetCollection = std::move(collection);
    double period = 10800;
    QJDaemonSettings::instance()->getExact("MTimeModificationPeriod", period);
    TILE_DEBUG("TILE: MTimeModificationPeriod, %.1lf", period);
    // An empty factory means the real file download. Either kind gets this object as the callback
    // context, which tileDownloadCallback casts back to QJCellTilesManagerCore, so another pointer
    // must not be passed.
    if (!factory)
        factory = [](const std::shared_ptr<QJSilo>& silo, QJFileDownload::Callback callback, void* context) {
            return std::make_unique<QJFileDownload>(silo, callback, context);
        };
    fFileDownload = factory(universe()->silo(), &tileDownloadCallback, this);
    fTileDownloader = std::make_unique<QJTileDownloader>(policy, &fTileDownloaderExternal,
                                                         &fTilesSetCollection, &fDownloadPolicy);
    // The downloader otherwise learns the lock state from a data protection notification, so it is
    // given the current value before the first one arrives.
    fTileDownloader->setLockState(fDataProtectionEnabled);
    // Background activity is registered on a watch only. Posting makes the registration later silo
    // work, and it is dropped if the manager is gone by then.
    if (fExternal->isWatch())
        post([this] { registerForCts(); });
}

// Turns a setting in minutes into an interval and a grace period in seconds. Below 1 minute, which
// includes an unset value of 0, the result is 7 hours with 30 minutes of grace. Otherwise the
// grace is an eighth of the interval but at least 900 s: 240 minutes give 14400 and 1800, while 60
// minutes give 3600 and 900, as 3600 / 8 is only 450.
std::pair<double, double> QJCellTilesManagerCore::ctsIntervalAndGrace(int64_t minutes) {
    if (minutes < 1)
        return {25200, 1800};
    const double interval = double(minutes) * 60;
    // "TileCtsInterval" minutes as seconds may pass 64 bits: clamped, never cast out of range.
    const double eighth = double(PVSaturateToInteger<int64_t>(interval) / 8);
    return {interval, eighth > 900 ? eighth : 900};
}

std::string QJCellTilesManagerCore::rootDirectory() {
    std::string root = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "tiles_cell";
    std::error_code error;
    std::filesystem::create_directories(root, error);
    // The mode is also applied to a directory that already existed, so it ends up open to its
    // owner alone. If creating it failed, chmod is skipped and that error is logged instead. The
    // path is returned in both cases, and a failure shows up later when a set's directory can't be
    // opened.
    const int ret = error ? error.value() : ::chmod(root.c_str(), 0700);
    TILE_DEBUG("TILE: mkdir, %s, ret, %d", root.c_str(), ret);
    return root;
}

// The built-in address stands unless the CellTilesServerUrl setting replaces it. The flag reports
// which of the two was used, and buildProductionCollection copies it into each set.
std::string QJCellTilesManagerCore::defaultServerUrl(bool* overridden) {
    std::string url = kDefaultServer;
    *overridden = QJDaemonSettings::instance()->getExact("CellTilesServerUrl", url);
    TILE_DEFAULT("TILE: fDefaultCellTilesServerUrl, %{private}s, overridden, %{public}d", url.c_str(),
                 *overridden);
    return url;
}

// Maps the radio technology of a cell to one of the three tile types the caller passes in. A
// result of -1 means there are no tiles for this cell, so callers must test for it before looking
// up a set.
int32_t QJCellTilesManagerCore::tileTypeOfCell(const QJCell& cell, int32_t gsm, int32_t cdma, int32_t lte,
                                               const char* prefix) {
    namespace Tel = QJTelephonyService_Type;
    const int32_t rat = cell.getRat();
    if (QJCell::isGsm(rat))
        return gsm;
    if (rat == Tel::kRatCDMA1x)
        return cdma;
    if (rat == Tel::kRatLTE)
        return lte;
    // SCDMA, EVDO and hybrid cells are expected here and have no tiles, so they are not logged as
    // errors. The remaining technologies are unexpected and are. Both groups give -1.
    if (rat == Tel::kRatSCDMA)
        TILE_DEBUG("TILE: no tiles for, %s", cell.toString().c_str());
    else if (rat != Tel::kRatCDMAEVDO && rat != Tel::kRatCDMAHybrid)
        TILE_ERROR("%{public}s, getLocationByCell, un-supported cell type, %{private}s, #CloneMe", prefix,
                   cell.toString().c_str());
    return -1;
}

QJTilesSetCollection
QJCellTilesManagerCore::buildProductionCollection(const std::vector<SetRow>& rows, double tileSize[2],
                                                  const std::function<void(QJTilesSet&)>& finish) {
    bool overridden = false;
    const std::string server = defaultServerUrl(&overridden);
    const std::string root = rootDirectory();
    QJTilesSetCollection collection;
    for (const SetRow& row : rows) {
        // The root and the built-in server address end without a slash and nothing is inserted
        // here, so a row's directory and path have to begin with one. For the directory, a missing
        // slash would create a sibling of the root instead of a folder inside it.
        auto set = std::make_unique<QJTilesSet>(row.type, root + row.directory, server + row.path, row.key);
        set->fServerUrlOverridden = overridden;
        set->fTileDeltaLatitude = tileSize[0];
        set->fTileDeltaLongitude = tileSize[1];
        set->fGridSize[0] = set->fGridSize[1] = 65536;
        // The callback sees the set with its address flag, tile size and grid already filled in,
        // and can still add to it, such as its entry caches. Afterwards the collection owns the
        // set.
        finish(*set);
        collection.addTilesSet(row.type, std::move(set));
    }
    return collection;
}

std::string QJCellTilesManagerCore::notificationName(QJCellTilesManager_Type::Notification n) {
    return std::to_string(n);
}

void QJCellTilesManagerCore::shutdown() {
    MutexLock lock(mutex());
    // Without a downloader finishConstruction has not run, so there is nothing registered or
    // running to stop.
    if (!fTileDownloader)
        return;
    TILE_DEFAULT("TILE: %{public}s::shutdown", fKind.notifierName);
    // The activity goes first, so the scheduler starts no new background run while the downloads
    // are being cancelled. The file download is released last, once the downloader has cancelled
    // its list. The downloader itself stays, since code running later still looks at it.
    PVBackgroundActivityScheduler::unregisterActivity(fKind.activity);
    fTileDownloader->cancelAllDownloads();
    fFileDownload.reset();
}

// Builds the answer for a cell found in a tile. The position is the centre of the grid cell given
// by subY and subX, not a measured point, so its precision is that of the grid and hUnc states the
// uncertainty.
QJDaemonLocation QJCellTilesManagerCore::hitLocation(QJTileFile& tile, unsigned subY, unsigned subX,
                                                     unsigned hUnc, int32_t type) {
    QJDaemonLocation hit;
    // The location record is packed: its fields take copies, never references.
    double latitude = 0, longitude = 0;
    tile.computeCellCenter(subY, subX, latitude, longitude);
    hit.coordinate.latitude = latitude;
    hit.coordinate.longitude = longitude;
    // A hUnc of 3 becomes an accuracy of 3000.
    hit.horizontalAccuracy = hUnc * 1000.0;
    hit.altitude = 0.0;
    // The negative value marks the altitude as not valid, so the 0 above must not be read as sea
    // level.
    hit.verticalAccuracy = -1.0;
    hit.timestamp = now();
    hit.lifespan = -1.0;
    hit.type = type;
    hit.integrity = 50;
    // A hit counts as a use of the tile, so the file's modification time moves to the time stamped
    // on the location. This is skipped when the lock state makes the file inaccessible.
    if (tile.isAccessible(fDataProtectionEnabled))
        QJTileFile::touchMTimeAt(tile, hit.timestamp);
    return hit;
}

// Queues work on the silo, even when called from the silo itself, so the caller's current work
// finishes first. The block holds only a weak reference to fAlive: queued work does not keep the
// manager alive, and it is dropped once fAlive is gone. Callers may therefore capture this.
void QJCellTilesManagerCore::post(std::function<void()> work) {
    std::weak_ptr<bool> alive = fAlive;
    universe()->silo()->async([alive, work = std::move(work)] {
        if (alive.lock())
            work();
    });
}

QJTilesSet& QJCellTilesManagerCore::getTilesSet(int32_t tileType) {
    return QJTilesManagerUtility::getTilesSet(tileType, fTilesSetCollection);
}

// Runs the block for each tile type of this manager, one after another, with the mutex held
// throughout. Long work is better posted from inside the block, as deleteAgedTiles does.
void QJCellTilesManagerCore::traverseAllTilesSets(const char* action, const TraverseTilesSetBlock& block) {
    MutexLock lock(mutex());
    for (int32_t type : fKind.types) {
        QJTilesSet& set = getTilesSet(type);
        TILE_DEBUG("TILE: performing, sAction, %s, tilesSet, %s", action, set.fTileTypeName.c_str());
        block(set);
    }
}

// ---- Notifications ----

void QJCellTilesManagerCore::onDataProtectionNotification(int notification, int availability) {
    MutexLock lock(mutex());
    if (notification != 0) {
        TILE_ERROR("%{public}s, unexpected, dataprotection, %{public}d", fKind.label, notification);
        return;
    }
    const PVAbsoluteTime time = now();
    const bool wasLocked = fDataProtectionEnabled;
    // Any availability other than 1 counts as locked, so an unknown value errs towards treating
    // files as unreadable.
    fDataProtectionEnabled = availability != 1;
    fTileDownloader->setLockState(fDataProtectionEnabled);
    // Not tied to a change of state, because a first notification about an already unlocked device
    // must still build the index. Repeats cost little, as the listing returns at once when it has
    // been done. It also comes before onLockStateChanged, so that hook works on filled maps.
    if (!fDataProtectionEnabled)
        listAvailableFilesAllTypes(time);
    const bool changed = wasLocked != fDataProtectionEnabled;
    TILE_DEFAULT("%{public}s, kNotificationEncryptedDataAvailability, %d, changed, %d", fKind.label,
                 fDataProtectionEnabled, changed);
    if (changed)
        onLockStateChanged(fDataProtectionEnabled, time);
    TILE_DEFAULT("@TileEvent, all, locked, %{public}d", fDataProtectionEnabled);
}

void QJCellTilesManagerCore::onStatusNotification(int notification, int reachability) {
    MutexLock lock(mutex());
    if (notification != 6) {
        TILE_ERROR("%{public}s, unexpected, status, %{public}d", fKind.label, notification);
        return;
    }
    TILE_DEFAULT("%{public}s, kNotificationReachability, %{public}d, was, %{public}d", fKind.label,
                 reachability, fReachability);
    fReachability = reachability;
    fTileDownloader->setReachability(reachability);
}

void QJCellTilesManagerCore::onClientNotification(int notification, int status) {
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    bool cleared = false;
    if (notification == 4) {
        // Only status 1 counts as on. Any other value takes the branch that deletes the stored
        // tiles and forgets the location.
        fLocationServicesEnabled = status == 1;
        TILE_DEFAULT("%{public}s, kNotificationLocationServicesStatus, %{public}d", fKind.label,
                     fLocationServicesEnabled);
        if (fLocationServicesEnabled) {
            afterLocationServicesOn(time);
        } else {
            clearLocationInformation();
            cleared = true;
        }
    } else if (notification == 0) {
        TILE_DEFAULT("%{public}s, kNotificationReset", fKind.label);
        clearLocationInformation();
        cleared = true;
        // The hook runs after the clearing, so whatever it sets up again is not wiped by the same
        // reset.
        afterReset(time);
    } else {
        TILE_ERROR("%{public}s, unexpected, status, %{public}d", fKind.label, notification);
        return;
    }
    // Before the index exists the maps are empty, so the clearing above found no tile files to
    // delete. The flag makes the next listing clear again, once it knows the files. Without it,
    // tiles from before the reset would come back at the first unlock.
    if (cleared && !fIndexAvailable)
        fClearOnIndex = true;
}

void QJCellTilesManagerCore::onCompanionNotification(int notification, bool connected) {
    MutexLock lock(mutex());
    if (notification != 5) {
        TILE_ERROR("%{public}s, unexpected, companion, %{public}d", fKind.label, notification);
        return;
    }
    if (!fExternal->isWatch())
        return;
    const PVAbsoluteTime time = now();
    fCompanionConnected = connected;
    // The downloader has to know about the link before the check below, which asks it whether the
    // download conditions are met. A disconnect is passed on too but starts no check.
    fTileDownloader->setCompanionConnected(connected, time);
    if (connected)
        checkDownloadSchedule(time, false);
}

// Hooks for derived managers. The defaults do nothing, so a manager overrides just the events it
// cares about. They are called with the mutex held.
void QJCellTilesManagerCore::onLockStateChanged(bool, PVAbsoluteTime) {}
void QJCellTilesManagerCore::afterIndexing(PVAbsoluteTime) {}
void QJCellTilesManagerCore::afterReset(PVAbsoluteTime) {}
void QJCellTilesManagerCore::afterLocationServicesOn(PVAbsoluteTime) {}
void QJCellTilesManagerCore::lockTileIfNeeded(QJTileFile&, QJTilesSet&, PVAbsoluteTime, const char*) {}
void QJCellTilesManagerCore::onTileStored(QJTileFile&, QJTilesSet&, PVAbsoluteTime) {}
bool QJCellTilesManagerCore::isCurrentTileForNotification(QJTileFile&, QJTilesSet&, PVAbsoluteTime) {
    return false;
}
const QJDaemonLocation& QJCellTilesManagerCore::downloadLocation() const {
    // Static because the method returns a reference, which must stay valid after the call.
    static const QJDaemonLocation sNone;
    return sNone;
}

// ---- Indexing and the tile maps ----

void QJCellTilesManagerCore::listAvailableFilesAllTypes(PVAbsoluteTime time) {
    MutexLock lock(mutex());
    TILE_DEBUG("%{public}s, listAvailableFilesAllTypes, indexed, %{public}d", fKind.label, fIndexAvailable);
    // The directories are read once. Later changes reach the maps through downloads and deletions,
    // so a second scan is not needed.
    if (fIndexAvailable)
        return;
    traverseAllTilesSets("indexTiles", [&](QJTilesSet& set) { indexTiles(set, time); });
    fIndexAvailable = true;
    // A reset or a switch-off arrived before the files were known. Now that the maps list them,
    // they are deleted with the rest of the location data, and an aging pass would have nothing
    // left to do. The flag is dropped so that this happens once.
    if (fClearOnIndex) {
        TILE_DEFAULT("%{public}s, clear on index", fKind.label);
        clearLocationInformation();
        fClearOnIndex = false;
    } else {
        deleteAgedTiles(time);
    }
    // Called after the clearing or the aging request. The aging passes themselves are posted, so
    // the hook runs before they do and may still see tiles that are about to go.
    afterIndexing(time);
    TILE_DEBUG("%{public}s, listAvailableFilesAllTypes, done", fKind.label);
}

bool QJCellTilesManagerCore::indexTiles(QJTilesSet& set, PVAbsoluteTime time) {
    MutexLock lock(mutex());
    const std::string& directory = set.fRootDirectory;
    TILE_DEBUG("TileCoarse, indexTiles, rootDirectory, %{public}s, name, %{public}s", directory.c_str(),
               set.fTileTypeName.c_str());
    DIR* dir = ::opendir(directory.c_str());
    // Empties the map but leaves the files, which are about to be read again. It happens even when
    // the directory could not be opened, so a failed scan leaves an empty set, not entries from
    // before.
    removeAllTiles(false, set.fTileType);
    if (!dir) {
        TILE_ERROR("TileCoarse, indexTiles, can't open dir, %{public}s, #CloneMe", directory.c_str());
        return false;
    }
    int files = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string path = directory + "/" + name;
        TILE_DEBUG("TileCoarse, indexTiles, absoluteFilename, '%{public}s', d_type, %{public}d", path.c_str(),
                   int(entry->d_type));
        // Lets regular files through only, which also drops the "." and ".." entries and any
        // subdirectory.
        if (entry->d_type != DT_REG)
            continue;
        if (!QJTilesManagerUtility::isTileFileNameOrDelete(name, directory)) {
            TILE_DEBUG("TileCoarse, indexTiles, invalid filename  %{public}s", path.c_str());
            continue;
        }
        ++files;
        TILE_DEBUG("TileCoarse, convert to class C, first unlock, %{public}s, files, %{public}d",
                   path.c_str(), files);
        // The protection is changed before the file is examined and its header read.
        // lockTileIfNeeded decides further down whether the tile may stay that way.
        protectIndexedFile(path);
        struct stat status {};
        // The result itself is not used. The call weeds out a file that has vanished or can't be
        // reached, so that no tile object is made for it.
        if (::stat(path.c_str(), &status) != 0) {
            TILE_ERROR("TileCoarse, indexTiles, failed to stat file, %{public}s, ret, %{public}d, #CloneMe",
                       path.c_str(), errno);
            continue;
        }
        auto [ok, tile] = createTileFileObject(set.fTileType, directory, name, time);
        if (ok) {
            // Needs the finished tile object, so it comes after creation. The log line is written
            // last, when the tile already counts in the map's size.
            lockTileIfNeeded(*tile, set, time, "index");
            const TileId id = tile->getTileId();
            TILE_DEBUG(
                "@TileList, %{public}s, add, llsw, %{private}.2lf, %{private}.2lf, index, size, %{public}lu",
                set.fTileTypeName.c_str(), id.latitude(), id.longitude(),
                static_cast<unsigned long>(set.fTilesMap.size()));
        }
    }
    ::closedir(dir);
    TILE_DEFAULT("TileCoarse, indexTiles, done, %{public}s, size, %{public}lu, unprotected, %{public}lu",
                 set.fTileTypeName.c_str(), static_cast<unsigned long>(set.fTilesMap.size()),
                 static_cast<unsigned long>(set.getUnprotectedCount()));
    return true;
}

std::pair<bool, QJTileFile*> QJCellTilesManagerCore::createTileFileObject(int32_t type,
                                                                          const std::string& directory,
                                                                          const std::string& fileName,
                                                                          PVAbsoluteTime time) {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(isSupportedTileType(type), "isSupportedTileType(tileType)");
    QJTilesSet& set = getTilesSet(type);
    std::unique_ptr<QJTileFile> tile = QJTilesManagerUtility::allocateTile(type, &fDownloadPolicy);
    // Three things can fail: no object for the type, an id that can't be read from the file, or an
    // id with indexes out of range. In each case nothing has touched the map yet, and the unique
    // pointer frees the object on return.
    if (!tile ||
        !tile->extractTileIdFromFile(directory.c_str(), fileName.c_str(), QJTilesManager_Type::TileType(type),
                                     true, time) ||
        !tile->getTileId().hasValidIndexes()) {
        TILE_ERROR("@TileList, %{public}s, readerror, dir, %{public}s, file, %{public}s, #CloneMe",
                   set.fTileTypeName.c_str(), directory.c_str(), fileName.c_str());
        return {false, nullptr};
    }
    // Must run while the older tile with the same id is still in the map. The assignment below
    // replaces that entry, and the old object would then no longer be there to compare with.
    QJTilesManagerUtility::deleteIfDuplicate(*tile, set, "lister");
    // Taken before the map becomes the owner. The pointer returned to the caller is valid until
    // the tile is erased or its slot is assigned again.
    QJTileFile* raw = tile.get();
    const TileId id = raw->getTileId();
    set.tileFileSlot(id) = std::move(tile);
    if (set.fUnknownEntriesCache)
        set.fUnknownEntriesCache->clear();
    TILE_DEBUG("@TileList, %{public}s, create, llsw, %{private}.2lf, %{private}.2lf, size, %{public}lu",
               set.fTileTypeName.c_str(), id.latitude(), id.longitude(),
               static_cast<unsigned long>(set.fTilesMap.size()));
    return {true, raw};
}

void QJCellTilesManagerCore::removeAllTiles(bool deleteFiles, int32_t type) {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(isSupportedTileType(type), "isSupportedTileType(type)");
    const PVAbsoluteTime started = PVAbsoluteTimeGetCurrent();
    const auto beginTicks = std::chrono::steady_clock::now();
    QJTilesSet& set = getTilesSet(type);
    TILE_DEBUG("%{public}s, %{public}s, removeAllTiles, size, %{public}lu", fKind.label,
               set.fTileTypeName.c_str(), static_cast<unsigned long>(set.fTilesMap.size()));
    // Files go before the map is cleared, because the tile objects know their paths and are
    // destroyed with it. The size in these log lines stays the same, since entries are removed
    // together afterwards.
    if (deleteFiles)
        for (auto& [id, tile] : set.fTilesMap)
            if (tile) {
                tile->deleteFile();
                TILE_DEBUG("@TileList, %{public}s, delete, llsw, %{private}.2lf, %{private}.2lf, all, size, "
                           "%{public}lu",
                           set.fTileTypeName.c_str(), id.latitude(), id.longitude(),
                           static_cast<unsigned long>(set.fTilesMap.size()));
            }
    set.fTilesMap.clear();
    // The record of unprotected tiles is cleared by its own call. Left alone, getUnprotectedCount
    // could still report tiles that no longer exist.
    set.fTilesMap.clearUnprotected();
    const double elapsed = PVAbsoluteTimeGetCurrent() - started;
    // Wrapped in a string view so that the text is compared. A plain == with the label could
    // compare two addresses.
    if (std::string_view(fKind.label) == "TileCoarse") {
        TILE_DEBUG("TileCoarse, removeAllTiles, end, name, %{public}s, size, %{public}lu, unprot size, %{public}lu",
                   set.fTileTypeName.c_str(), static_cast<unsigned long>(set.fTilesMap.size()),
                   static_cast<unsigned long>(set.getUnprotectedCount()));
        TILE_DEBUG("TileCoarse, removeAllTiles, elapsed, %{public}.3lf", elapsed);
    } else {
        TILE_DEBUG("TILE: removeAllTiles, end, name, %s, size, %lu, unprot size, %lu, elapsed, %.3lf",
                   set.fTileTypeName.c_str(), static_cast<unsigned long>(set.fTilesMap.size()),
                   static_cast<unsigned long>(set.getUnprotectedCount()), elapsed);
    }
    // The timing record of the whole removal: monotonic clock ticks, elapsed seconds and the type.
    const auto endTicks = std::chrono::steady_clock::now();
    TILE_DEBUG("{\"msg\":\"%{public}s::removeAllTiles\", \"begin\":%lld, \"end\":%lld, \"elapsed_s\":%.6lf, "
               "\"tileType\":%d}",
               fKind.notifierName, static_cast<long long>(beginTicks.time_since_epoch().count()),
               static_cast<long long>(endTicks.time_since_epoch().count()),
               std::chrono::duration<double>(endTicks - beginTicks).count(), int(type));
}

void QJCellTilesManagerCore::clearLocationInformation() {
    MutexLock lock(mutex());
    PVTransaction transaction("clearLocationInformation");
    TILE_DEFAULT("%{public}s, clearLocationInformation", fKind.label);
    // A cancelled transfer never reports its end: a background run waiting for it goes on (or ends) after
    // the current work, which may list the tiles again, or its activity stayed open for good.
    const bool inFlight = fFileDownload && fFileDownload->isDownloading();
    // The in-flight state was read above, before this cancel could change it.
    if (fFileDownload)
        fFileDownload->cancelDownload();
    if (inFlight && fCtsInProgress)
        post([this] {
            // The run may have ended between posting and now, so the flag is tested again under
            // the mutex. Marking an ended run as done a second time is avoided this way.
            MutexLock inner(mutex());
            if (fCtsInProgress)
                checkCtsDownloadRequest();
        });
    // Downloads and the remembered location go before the tiles, so no listed download survives
    // the clearing to bring back a tile of the old area. Resetting the policy also forgets earlier
    // failures, so they don't delay downloads after the clearing.
    fTileDownloader->cancelAllDownloads();
    forgetLocation();
    fDownloadPolicy.reset();
    traverseAllTilesSets("clearLocationInformation", [this](QJTilesSet& set) {
        removeAllTiles(true, set.fTileType);
        if (set.fKnownEntriesCache)
            set.fKnownEntriesCache->clear();
        if (set.fUnknownEntriesCache)
            set.fUnknownEntriesCache->clear();
    });
}

// ---- Downloads ----

bool QJCellTilesManagerCore::checkDownloadSchedule(PVAbsoluteTime time, bool background) {
    MutexLock lock(mutex());
    // Both gates must be open: location services on, and the downloader's own conditions, which it
    // derives from the states passed to it by the notification handlers.
    if (!fLocationServicesEnabled || !fTileDownloader->areDownloadConditionsMet()) {
        TILE_DEBUG("@TileDl, %{public}s, failed criteria", fKind.eventLabel);
        return false;
    }
    const QJDaemonLocation where = downloadLocation();
    // A valid id means a tile was chosen and its download begun. The background run relies on this
    // result to decide whether to wait for a completion or to finish.
    return fTileDownloader->downloadNextEligibleTile(fFileDownload.get(), where, time, background).isValid();
}

void QJCellTilesManagerCore::onScheduledTileDownloadsCallback(
    QJTileDownloadReachabilityRequirement requirement) {
    MutexLock lock(mutex());
    TILE_DEFAULT("@TileEvent, %{public}s, on scheduled download callback, requirement, %{public}ld",
                 fKind.eventLabel, long(requirement));
    // The requirement is logged but does not influence the choice. The check is an ordinary
    // foreground one and tests the current conditions afresh.
    checkDownloadSchedule(now(), false);
}

void QJCellTilesManagerCore::registerForCts() {
    int64_t minutes = 0;
    // With no setting the value stays 0, which ctsIntervalAndGrace turns into its defaults of 7
    // hours and 30 minutes.
    QJDaemonSettings::instance()->getExact("TileCtsInterval", minutes);
    const auto [interval, grace] = ctsIntervalAndGrace(minutes);
    TILE_DEFAULT("TileCts, %{public}s, registering, interval, %{public}.2f, grace, %{public}.2f",
                 fKind.ctsLabel, interval / 3600, grace / 60);
    using namespace PVBackgroundActivityCriteria;
    // The activity repeats, wants a network connection and is not allowed on battery, so
    // background downloads wait for a charging device.
    auto criteria = PVDictionary::create({
        {kRepeating, PVBoolean::trueValue()},
        {kInterval, PVNumber::createDouble(interval)},
        {kGracePeriod, PVNumber::createDouble(grace)},
        {kPriority, PVString::create(kPriorityMaintenance)},
        {kAllowBattery, PVBoolean::falseValue()},
        {kRequireNetworkConnectivity, PVBoolean::trueValue()},
    });
    std::weak_ptr<bool> alive = fAlive;
    const char* label = fKind.ctsLabel;
    PVBackgroundActivityScheduler::registerActivity(
        // The scheduler's thread touches only the activity and the silo: the manager may be gone.
        fKind.activity, criteria,
        [this, alive, label, silo = universe()->silo()](const PVBackgroundActivityRef& activity) {
            const int state = activity->state();
            if (state == kPVBackgroundActivityStateCheckIn) {
                TILE_DEFAULT("TileCts, %{public}s, state, CHECK_IN", label);
                return;
            }
            // Besides check-in, the run state is the only one acted on.
            if (state != kPVBackgroundActivityStateRun)
                return;
            TILE_DEFAULT("TileCts, %{public}s, state, RUN", label);
            silo->async([this, alive, activity] {
                // Tested before the mutex is taken, because the mutex belongs to the manager and
                // must not be touched once that is gone.
                if (!alive.lock())
                    return;
                MutexLock lock(mutex());
                // The flag and the activity are set before the check, which needs the activity to
                // mark it done if there is nothing to download. While the flag is set, a finished
                // download continues this run instead of a foreground check.
                fCtsInProgress = true;
                fCtsActivity = activity;
                checkCtsDownloadRequest();
            });
            TILE_DEFAULT("TileCts, %{public}s, setting, CONTINUE", label);
            // Tells the scheduler that the work goes on after this handler returns. Without it the
            // activity would count as finished at the return, although the silo work is still to
            // come.
            if (!activity->setState(kPVBackgroundActivityStateContinue))
                TILE_ERROR("TileCts, %{public}s, failed, CONTINUE, %{public}ld", label,
                           long(activity->state()));
        });
}

// One step of a background run. If a download starts, the run stays open and its completion leads
// back here through checkCtsOnDownloadComplete. If none starts, the activity is marked done and
// the run ends, so the run lasts exactly as long as there are eligible tiles.
void QJCellTilesManagerCore::checkCtsDownloadRequest() {
    MutexLock lock(mutex());
    const bool started = checkDownloadSchedule(now(), true);
    const long state = fCtsActivity ? long(fCtsActivity->state()) : -1;
    TILE_DEFAULT("TileCts, %{public}s, request, %{public}d, state, %{public}ld", fKind.ctsLabel, started,
                 state);
    if (started)
        return;
    TILE_DEFAULT("TileCts, %{public}s, setting, DONE", fKind.ctsLabel);
    if (fCtsActivity && !fCtsActivity->setState(kPVBackgroundActivityStateDone))
        TILE_ERROR("TileCts, %{public}s, failed, DONE, %{public}ld", fKind.ctsLabel,
                   long(fCtsActivity->state()));
    fCtsInProgress = false;
}

void QJCellTilesManagerCore::checkCtsOnDownloadComplete() {
    MutexLock lock(mutex());
    TILE_DEFAULT("TileCts, %{public}s, complete, state, %{public}ld", fKind.ctsLabel,
                 fCtsActivity ? long(fCtsActivity->state()) : -1L);
    // The scheduler's wish to stop is honoured between two tiles, not during a transfer. Deferring
    // gives the activity back to be run later, and the cleared flag sends later completions down
    // the foreground path. No further tile is started here.
    if (fCtsActivity && fCtsActivity->shouldDefer()) {
        fCtsInProgress = false;
        TILE_DEFAULT("TileCts, %{public}s, setting, DEFER", fKind.ctsLabel);
        if (!fCtsActivity->setState(kPVBackgroundActivityStateDefer))
            TILE_ERROR("TileCts, %{public}s, failed, DEFER, %{public}ld", fKind.ctsLabel,
                       long(fCtsActivity->state()));
        return;
    }
    checkCtsDownloadRequest();
}

void QJCellTilesManagerCore::tileDownloadCallback(QJFileDownload* download, bool success, void* context) {
    auto* self = static_cast<QJCellTilesManagerCore*>(context);
    MutexLock lock(self->mutex());
    // Read when the transfer ends and compared again when the block runs. If transfer 7 finishes,
    // but the downloader's number is 8 by the time the block gets its turn, the completion belongs
    // to a cancelled transfer and is not applied to the tile now loading.
    const uint64_t transfer = self->fTileDownloader ? self->fTileDownloader->transfer() : 0;
    self->post([self, download, success, transfer] {
        MutexLock inner(self->mutex());
        TILE_DEFAULT("TileDl, tileDownloadedCallback, success, %{public}d", success);
        if (!self->fTileDownloader || self->fTileDownloader->transfer() != transfer) {
            // The list was cancelled after this transfer finished, and the (reused) download may run
            // another tile's transfer by now: this completion is not that one's.
            TILE_ERROR("TileDl, completion of a cancelled transfer, #CloneMe");
            // A background run that waited for it goes on, unless it now waits for the running one.
            if (self->fTileDownloader && self->fCtsInProgress &&
                self->fTileDownloader->downloadStartTime() == 0)
                self->checkCtsOnDownloadComplete();
            return;
        }
        self->tileDownloadCompleted(download, success);
    });
}

// Turns a finished transfer into a stored tile and then starts the next one. The order is fixed:
// find the tile, count the traffic, unpack, tell clients, then hand ownership from the download
// list to the map.
void QJCellTilesManagerCore::tileDownloadCompleted(QJFileDownload* download, bool success) {
    MutexLock lock(mutex());
    const PVAbsoluteTime time = now();
    if (QJTileFile* tile = fTileDownloader->findTileFileForDownload(download)) {
        const TileId id = tile->getTileId();
        const int32_t code = download ? download->resultCode() : 0;
        const bool doesNotExist = code == kFileDoesNotExist;
        // An answer that the tile does not exist shows that the server was reached, so it clears
        // the failure record just like a success. Other errors are recorded as failures with their
        // time.
        if (success || doesNotExist)
            fDownloadPolicy.reset();
        else
            fDownloadPolicy.recordFailure(time);
        QJTilesSet& set = getTilesSet(id.tileType);
        TILE_DEFAULT(
            "@TileReq, %{public}s, downloaded, llsw, %{private}.2lf, %{private}.2lf, success, %{public}d, "
            "error, %{public}d",
            set.fTileTypeName.c_str(), id.latitude(), id.longitude(), success, code);
        // Traffic is what came over the network, whether or not it then unpacks into a tile.
        const uint32_t received = success ? fileSize(tile->getTempPath()) : 0;
        // Counted before unpacking, while the temporary file still has its transferred size. A set
        // without counters skips this.
        if (success && set.fDebugBytes) {
            MutexLock counters(*set.fDebugBytes);
            set.fDebugBytes->addBytesReceived(int32_t(received));
            set.fDebugBytes->addResponses(1);
            set.fDebugBytes->log("tileDownloadCompleted", fReachability);
        }
        unsigned size = 0;
        // From here on success means transferred and unpacked. After a failed transfer decompress
        // is not called and the size stays 0. The failure record above is not revisited, so a tile
        // that fails to unpack does not count as a network failure.
        success = success && tile->decompress(size);
        TILE_DEFAULT(
            "@TileDl, tileDecompressionCompleted, %{private}s, success, %{public}d, error, %{public}d, "
            "doesNotExist, %{public}d, reach, %{public}d, valid, %{public}d, locked, %{public}d, size, "
            "%{public}u",
            id.toString().c_str(), success, code, doesNotExist, fReachability, id.isValid(),
            fDataProtectionEnabled, size);
        if (!id.isValid())
            TILE_ERROR("@TileError, DecompressionID");
        // The tile is told about a missing server file as well as about success. Its own verdict,
        // not the success flag, decides below whether it is stored.
        const bool processed = tile->onDownloadCompleted(success, doesNotExist, time);
        // Sent before the download list gives up the tile, since the pointer found above is still
        // valid here. Clients also hear about tiles that were not accepted, with tileHeaderParsed
        // false.
        sendNotificationTileWasDownloaded(processed, *tile, set, size);
        QJTilesManagerUtility::sendTileCompletionPowerEvent(*tile, processed, fDataProtectionEnabled);
        if (processed) {
            // The older tile with this id has to be dealt with before its slot is overwritten
            // below.
            QJTilesManagerUtility::deleteIfDuplicate(*tile, set, "download");
            if (std::unique_ptr<QJTileFile> owned =
                    fTileDownloader->downloadCompleted(id, true, doesNotExist, time)) {
                // The raw pointer is needed because the next line moves ownership into the map,
                // and the tile is used afterwards.
                QJTileFile* stored = owned.get();
                set.tileFileSlot(id) = std::move(owned);
                // A new tile starts out as just used. Otherwise a file with an old time could be
                // picked as the idlest one in the aging pass requested below.
                QJTileFile::touchMTimeAt(*stored, time);
                onTileStored(*stored, set, time);
                if (set.fUnknownEntriesCache)
                    set.fUnknownEntriesCache->clear();
                // The coarse manager's tile list has its own line for a stored download.
                if (std::string_view(fKind.label) == "TileCoarse")
                    TILE_DEFAULT(
                        "@TileList, %{public}s, add, llsw, %{private}.2lf, %{private}.2lf, download, size, "
                        "%{public}lu",
                        set.fTileTypeName.c_str(), id.latitude(), id.longitude(),
                        static_cast<unsigned long>(set.fTilesMap.size()));
                TILE_DEFAULT(
                    "@TileReq, %{public}s, add, llsw, %{private}.2lf, %{private}.2lf, download, size, "
                    "%{public}lu",
                    set.fTileTypeName.c_str(), id.latitude(), id.longitude(),
                    static_cast<unsigned long>(set.fTilesMap.size()));
                ++set.fDownloadCount;
                if (!QJTilesManagerUtility::isLargeConnectivity(fReachability, fCompanionConnected))
                    ++set.fSmallConnectivityDownloadCount;
            }
            // A new tile may take the set over its limit, so an aging pass follows each accepted
            // download. It is posted and runs after this method has returned.
            deleteAgedTiles(time);
        } else {
            fTileDownloader->downloadCompleted(id, false, doesNotExist, time);
        }
    } else {
        TILE_ERROR("@TileError, tile not on download list, #CloneMe");
        // The completion matches no listed tile, but the slot it occupied must be freed, or no
        // further download could start.
        fTileDownloader->releaseDownloadSlot();
    }
    // Both branches look for the next tile, so one completion leads to the next download until
    // nothing is eligible. During a background run the scheduler is asked first whether to stop.
    if (fCtsInProgress)
        checkCtsOnDownloadComplete();
    else
        checkDownloadSchedule(time, false);
}

void QJCellTilesManagerCore::sendNotificationTileWasDownloaded(bool tileHeaderParsed, QJTileFile& tile,
                                                               QJTilesSet& set, uint32_t size) {
    MutexLock lock(mutex());
    QJCellTilesManager_Type::NotificationData data;
    data.tileHeaderParsed = tileHeaderParsed;
    data.tileType = set.fTileType;
    data.serverUrl = set.fServerUrl;
    data.serverFilename = tile.getTileId().getServerFileName();
    data.absoluteLocalFilename = tile.getPath();
    data.tileSize = int32_t(size);
    // Left to the derived manager, as this class does not know which tile covers the current
    // position. Its default answer is false.
    data.isCurrent = isCurrentTileForNotification(tile, set, now());
    TILE_DEFAULT(
        "@TileDl, kNotificationTileWasDownloaded, tileid, %{private}s, tileHeaderParsed, %{public}d, "
        "tileType, %{public}d, serverUrl, %{private}s, serverFilename, %{private}s, absoluteLocalFilename, "
        "%{private}s, size, %{public}d, current, %{public}d",
        tile.getTileId().toString().c_str(), tileHeaderParsed, data.tileType, data.serverUrl.c_str(),
        data.serverFilename.c_str(), data.absoluteLocalFilename.c_str(), data.tileSize, data.isCurrent);
    notifyClientsWithData(QJCellTilesManager_Type::kNotificationTileWasDownloaded, data, true);
}

// ---- Aged tiles ----

void QJCellTilesManagerCore::deleteAgedTiles(PVAbsoluteTime time) {
    MutexLock lock(mutex());
    // Each set gets its own posted block, so other silo work can run between the sets. The
    // captured set pointer stays good because the collection owns the sets through pointers and
    // post drops the block when the manager is gone.
    traverseAllTilesSets("deleteAgedTiles", [this, time](QJTilesSet& set) {
        TILE_DEBUG("%{public}s, deleteAgedTiles, dispatch, %{public}s", fKind.label,
                   set.fTileTypeName.c_str());
        QJTilesSet* target = &set;
        post([this, target, time] {
            MutexLock inner(mutex());
            TILE_DEBUG("%{public}s, deleteAgedTiles, start, name, %{public}s, size, %{public}lu", fKind.label,
                       target->fTileTypeName.c_str(), static_cast<unsigned long>(target->fTilesMap.size()));
            // At least one pass runs, to remove aged tiles even when the set is small. A pass
            // through agedTilePass removes one surplus tile at most, so 53 tiles with a limit of
            // 50 and none aged need three passes: 52, 51, 50. Each pass must shrink an oversized
            // map, or this would not end.
            do {
                agedTileDeleter(*target, time);
            } while (target->fTilesMap.size() > tilesKeptPerSet());
        });
    });
    // Not posted, so old download entries are gone on return, while the tile passes are still
    // waiting.
    fTileDownloader->deleteAgedDownloads(time);
}

// Deletes the tiles the verdict condemns, then the idlest remaining one if the set is still over
// its limit. The verdict returns true to delete and sets its second argument if the tile is
// corrupt, which changes just the reason in the log.
unsigned QJCellTilesManagerCore::agedTilePass(QJTilesSet& set, PVAbsoluteTime time,
                                              const std::function<bool(QJTileFile&, bool&)>& verdict) {
    MutexLock lock(mutex());
    const PVAbsoluteTime started = PVAbsoluteTimeGetCurrent();
    const auto beginTicks = std::chrono::steady_clock::now();
    unsigned deleted = 0;
    TileId idlest;
    bool haveIdlest = false;
    // Below any possible idle time, so a tile used this very moment, with 0, can still be chosen.
    double idlestAge = -1;
    for (auto it = set.fTilesMap.begin(); it != set.fTilesMap.end();) {
        QJTileFile* tile = it->second.get();
        bool corrupt = false;
        if (tile && verdict(*tile, corrupt)) {
            // Copied, because erasing the entry destroys the key that the log line still needs.
            const TileId id = it->first;
            tile->deleteFile();
            // Erasing invalidates the iterator, so the loop goes on from the one returned and
            // skips the increment at its end.
            it = set.fTilesMap.erase(it);
            ++deleted;
            TILE_DEFAULT(
                "@TileList, %{public}s, delete, llsw, %{private}.2lf, %{private}.2lf, %{public}s, size, "
                "%{public}lu",
                set.fTileTypeName.c_str(), id.latitude(), id.longitude(), corrupt ? "corrupt" : "age",
                static_cast<unsigned long>(set.fTilesMap.size()));
            continue;
        }
        // A later tile with an equal idle time replaces the earlier one.
        const double idle = tile ? std::fabs(tile->getTimeSinceLastUse(time)) : 0;
        // The idle time is an absolute value: a tile stamped 500 s in the future counts as idle
        // for 500 s, not as the freshest of all. Empty slots are never candidates here.
        if (tile && idle >= idlestAge) {
            idlestAge = idle;
            idlest = it->first;
            haveIdlest = true;
        }
        ++it;
    }
    if (set.fTilesMap.size() > tilesKeptPerSet()) {
        if (!haveIdlest)
            idlest = set.fTilesMap.begin()->first; // only empty slots: one goes, so the passes end
        QJTileFile* tile = set.findTileFile(idlest);
        TILE_DEBUG("TILE: deleteAgedTiles, too many tiles, %lu, tile, %s",
                   static_cast<unsigned long>(set.fTilesMap.size()), tile ? tile->toString().c_str() : "");
        // A tile known to be absent from the server is dropped from the map without deleting a
        // file, and it is not counted as deleted.
        if (tile && tile->existsOnServer()) {
            tile->deleteFile();
            ++deleted;
        }
        // Outside the condition on purpose of the loop in deleteAgedTiles: the map shrinks by one
        // whatever the slot held. The id is a copy, so it can still be logged afterwards.
        set.fTilesMap.erase(idlest);
        TILE_DEFAULT(
            "@TileList, %{public}s, delete, llsw, %{private}.2lf, %{private}.2lf, limits, size, %{public}lu",
            set.fTileTypeName.c_str(), idlest.latitude(), idlest.longitude(),
            static_cast<unsigned long>(set.fTilesMap.size()));
    }
    if (std::string_view(fKind.notifierName) == "QJCellTilesManager") {
        // The cell manager's end line, then the pass's timing record: monotonic ticks, elapsed seconds
        // and the time of the pass.
        TILE_DEBUG("TILE: deleteAgedTiles, end, numOfDeletedTiles, %u, remain, %lu, name, %s", deleted,
                   static_cast<unsigned long>(set.fTilesMap.size()), set.fTileTypeName.c_str());
        const auto endTicks = std::chrono::steady_clock::now();
        TILE_DEBUG("{\"msg\":\"QJCellTilesManager::agedTileDeleter\", \"begin\":%lld, \"end\":%lld, "
                   "\"elapsed_s\":%.6lf, \"now_s\":%.1lf}",
                   static_cast<long long>(beginTicks.time_since_epoch().count()),
                   static_cast<long long>(endTicks.time_since_epoch().count()),
                   std::chrono::duration<double>(endTicks - beginTicks).count(), time);
    } else {
        TILE_DEBUG("%{public}s, deleteAgedTiles, end, numOfDeletedTiles, %{public}u, remain, %{public}lu, name, "
                   "%{public}s, elapsed, %.3lf, now, %.1lf",
                   fKind.label, deleted, static_cast<unsigned long>(set.fTilesMap.size()),
                   set.fTileTypeName.c_str(), PVAbsoluteTimeGetCurrent() - started, time);
        // The pass's timing record, as the cell manager's, under this manager's own name.
        const auto endTicks = std::chrono::steady_clock::now();
        TILE_DEBUG("{\"msg\":\"%{public}s::agedTileDeleter\", \"begin\":%lld, \"end\":%lld, "
                   "\"elapsed_s\":%.6lf, \"now_s\":%.1lf}",
                   fKind.notifierName, static_cast<long long>(beginTicks.time_since_epoch().count()),
                   static_cast<long long>(endTicks.time_since_epoch().count()),
                   std::chrono::duration<double>(endTicks - beginTicks).count(), time);
    }
    // Counts aged and corrupt tiles plus a surplus tile whose file was deleted. The map may have
    // shrunk by one more than this number.
    return deleted;
}

void QJCellTilesManagerCore::refreshTilesDataIfNeeded() {
    MutexLock lock(mutex());
    traverseAllTilesSets("refreshTilesDataIfNeeded", [this](QJTilesSet& set) {
        QJTilesSet* target = &set;
        // One block per set, so a large set does not hold up the caller. The time is read when the
        // block runs, so ages are right even after a long wait in the queue.
        post([this, target] {
            MutexLock inner(mutex());
            const PVAbsoluteTime time = now();
            bool queued = false;
            // The loop does not stop at the first match, so shouldRefresh sees each tile of the
            // set. However many match, a download is requested once for the set, after the loop.
            for (auto& [id, tile] : target->fTilesMap)
                if (tile && fTileDownloader->shouldRefresh(*tile, time))
                    queued = true;
            if (queued)
                fExternal->scheduleTileDownloadIfNecessary();
        });
    });
}
