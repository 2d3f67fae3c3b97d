#pragma once
// QJCellTilesManagerCore: what the cell tiles manager (GSM, LTE, CDMA tiles) and the coarse-cell tiles
// manager (one world tile per radio family) share: a notifier on their own silo whose recursive mutex
// covers every operation; the tiles sets of their collection, indexed once at the first unlock; a tile
// downloader with its file download; the notification handlers their environment forwards; the
// repeating background download activity of the watch; the completion of a transfer; clearing; aged
// tile deletion in passes posted to the silo. The subclasses give the sets, the lookups and the
// per-kind rules (protection, limits, predownload).
//
// Every completion frees the downloader's slot, also one whose tile left the list meanwhile (aged, cleaned
// or cancelled during its transfer): otherwise the slot stayed taken and no cell tile was downloaded until
// the next reset.
#include "Daemon/Positioning/Tiles/Cell/QJTileDownloader.h"
#include "Daemon/Positioning/Tiles/Scheduling/QJTileDownloadScheduling.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QJCell;
class QJFileDownload;

// What a cell tile manager needs of the daemon, called on its silo. The production ones are
// QJCellTilesManagerExternal and QJCoarseCellTilesManagerExternal; tests give a double.
class QJICellTilesManagerExternal {
public:
    virtual ~QJICellTilesManagerExternal() = default;
    virtual double getCurrentTime() = 0;
    virtual bool isWatch() = 0;
    virtual bool hasCellProvider() = 0;
    // Makes sure a background download opportunity will come (onScheduledTileDownloadsCallback).
    virtual void scheduleTileDownloadIfNecessary() = 0;
};

class QJICoarseCellTilesManagerExternal : public QJICellTilesManagerExternal {};

class QJCellTilesManagerCore : public QJCellTilesManager_Type::Notifier,
                               public QJITileDownloadSchedulingClientDelegate {
public:
    using TraverseTilesSetBlock = std::function<void(QJTilesSet&)>;
    using DownloadFactory = std::function<std::unique_ptr<QJFileDownload>(
        const std::shared_ptr<QJSilo>& silo, void (*callback)(QJFileDownload*, bool, void*), void* context)>;

    struct Kind {
        const char* notifierName;   // "QJCellTilesManager"
        const char* label;          // "TileCell" / "TileCoarse" in the log
        const char* ctsLabel;       // "cell" / "coarsecell"
        const char* eventLabel;     // "cell" / "coarse_cell"
        const char* activity;       // the background activity's identifier
        std::vector<int32_t> types; // in traversal order
    };

    QJCellTilesManagerCore(Kind kind, const std::shared_ptr<QJIntersiloUniverse>& universe,
                           std::unique_ptr<QJICellTilesManagerExternal> external);
    ~QJCellTilesManagerCore() override;

    // The interval and grace period of the background activity for "TileCtsInterval" minutes.
    static std::pair<double, double> ctsIntervalAndGrace(int64_t minutes);
    // The cell tiles root: the writable store path with "tiles_cell" (created 0700).
    static std::string rootDirectory();
    static std::string defaultServerUrl(bool* overridden);
    // The tile type of the cell's technology (GSM kinds, CDMA 1x, LTE) among the three given, or -1: the CDMA
    // EV-DO and hybrid kinds quietly, SCDMA with "TILE: no tiles for", the others with the unsupported line
    // of the manager (prefix "CellTile" or "CoarseTile").
    static int32_t tileTypeOfCell(const QJCell& cell, int32_t gsm, int32_t cdma, int32_t lte,
                                  const char* prefix);
    // One tiles set of a production collection: its type, directory below the root, server path and the
    // country configuration's key.
    struct SetRow {
        QJTilesManager_Type::TileType type;
        const char* directory;
        const char* path;
        const char* key;
    };
    // The sets of rows below the root with the server URL of the settings, tiles of the given size and a
    // grid of 65536 x 65536; finish completes each set.
    static QJTilesSetCollection buildProductionCollection(const std::vector<SetRow>& rows, double tileSize[2],
                                                          const std::function<void(QJTilesSet&)>& finish);

    std::string notificationName(QJCellTilesManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJCellTilesManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJCellTilesManager_Type::Notification) override { return true; }
    void shutdown() override;

    virtual bool isSupportedTileType(int32_t tileType) const = 0;
    void traverseAllTilesSets(const char* action, const TraverseTilesSetBlock& block);
    QJTilesSet& getTilesSet(int32_t tileType);

    // Notifications the environment forwards.
    // The data-protection manager's 0: 1 when protected data is readable.
    void onDataProtectionNotification(int notification, int availability);
    void onStatusNotification(int notification, int reachability);
    // The client manager's 0 (reset) and 4 (location services status, 1 on).
    void onClientNotification(int notification, int status);
    void onCompanionNotification(int notification, bool connected);
    virtual void onCleanupAgedTiles() = 0;
    void onScheduledTileDownloadsCallback(QJTileDownloadReachabilityRequirement requirement) override;

    // Indexing and the tile maps.
    void listAvailableFilesAllTypes(PVAbsoluteTime now);
    bool indexTiles(QJTilesSet& set, PVAbsoluteTime now);
    std::pair<bool, QJTileFile*> createTileFileObject(int32_t type, const std::string& directory,
                                                      const std::string& fileName, PVAbsoluteTime now);
    void removeAllTiles(bool deleteFiles, int32_t type);
    void clearLocationInformation();

    // Downloads.
    bool checkDownloadSchedule(PVAbsoluteTime now, bool background);
    void registerForCts();
    void checkCtsDownloadRequest();
    void checkCtsOnDownloadComplete();
    static void tileDownloadCallback(QJFileDownload* download, bool success, void* context);
    void tileDownloadCompleted(QJFileDownload* download, bool success);
    void sendNotificationTileWasDownloaded(bool tileHeaderParsed, QJTileFile& tile, QJTilesSet& set,
                                           uint32_t size);

    // Aged tiles: passes posted per set, repeated while the set holds more than its limit.
    void deleteAgedTiles(PVAbsoluteTime now);
    virtual unsigned agedTileDeleter(QJTilesSet& set, PVAbsoluteTime now) = 0;
    void refreshTilesDataIfNeeded();

    // State, for the services and tests.
    PVAbsoluteTime now() { return fExternal->getCurrentTime(); }
    bool isIndexAvailable() const { return fIndexAvailable; }
    bool isDataProtectionEnabled() const { return fDataProtectionEnabled; }
    bool isActive() const { return fCellTilesActive; }
    bool locationServicesEnabled() const { return fLocationServicesEnabled; }
    bool clearOnIndex() const { return fClearOnIndex; }
    bool isCtsInProgress() const { return fCtsInProgress; }
    int reachability() const { return fReachability; }
    QJTileDownloader& downloader() { return *fTileDownloader; }
    QJTileDownloadPolicy& downloadPolicy() { return fDownloadPolicy; }
    QJFileDownload* fileDownload() const { return fFileDownload.get(); }
    QJICellTilesManagerExternal& external() { return *fExternal; }
    double maxTileDataAge() const { return fMaxTileDataAge; }

protected:
    // Set up after the subclass made its collection (the downloader needs it).
    void finishConstruction(QJTilesSetCollection collection, const QJTileDownloaderPolicy& policy,
                            DownloadFactory factory);
    void post(std::function<void()> work);
    // A hit in tile: the centre of grid cell (subY, subX), hUnc km as metres, stamped now, of the type;
    // the tile's use is recorded while it is readable.
    QJDaemonLocation hitLocation(QJTileFile& tile, unsigned subY, unsigned subX, unsigned hUnc, int32_t type);
    // One ageing pass over set: deletes the tiles verdict condemns (setting corrupt for a corrupt one), then,
    // when more than tilesKeptPerSet remain, the one idle longest (its file only when it is on the server).
    unsigned agedTilePass(QJTilesSet& set, PVAbsoluteTime now,
                          const std::function<bool(QJTileFile& tile, bool& corrupt)>& verdict);
    // Hooks of the kinds.
    virtual size_t tilesKeptPerSet() const = 0;
    virtual bool protectIndexedFile(const std::string& path) = 0;
    virtual void lockTileIfNeeded(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime now, const char* reason);
    virtual void onLockStateChanged(bool locked, PVAbsoluteTime now);
    virtual void afterIndexing(PVAbsoluteTime now);
    virtual void afterReset(PVAbsoluteTime now);
    virtual void afterLocationServicesOn(PVAbsoluteTime now);
    virtual bool isCurrentTileForNotification(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime now);
    virtual void onTileStored(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime now);
    virtual void forgetLocation() {}
    virtual const QJDaemonLocation& downloadLocation() const;

    Kind fKind;
    std::unique_ptr<QJFileDownload> fFileDownload;
    bool fDataProtectionEnabled = true;
    bool fIndexAvailable = false;
    double fMaxTileDataAge = 8035200;
    bool fCellTilesActive = false;
    int fReachability = 0;
    bool fLocationServicesEnabled = false;
    bool fCompanionConnected = false;
    std::unique_ptr<QJICellTilesManagerExternal> fExternal;
    std::unique_ptr<QJTileDownloader> fTileDownloader;
    QJTileDownloaderExternal fTileDownloaderExternal;
    QJTileDownloadPolicy fDownloadPolicy;
    QJTilesSetCollection fTilesSetCollection;
    bool fClearOnIndex = false;
    PVBackgroundActivityRef fCtsActivity;
    bool fCtsInProgress = false;
    // Work posted to the silo holds this weakly: the manager may be gone by then.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
