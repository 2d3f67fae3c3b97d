#pragma once
// QJWifiTilesManager ("QJWifiTilesManager" on "QJWifiTilesManagerSilo"): the Wi-Fi tiles of the device.
// It lists the tiles wanted around passive fixes (the 7 x 7 block around the fix's tile), downloads them
// over two channels ("Small" may use cellular data, "Large" is Wi-Fi only; none on a watch, whose tiles
// come from the paired phone or lie in the tiles directory), imports each tile's access points into the
// Wi-Fi tile database of the access-point location service, keeps one tile file object per stored tile
// in its tiles set, ages and limits the store and tells its clients when a download ended.
//
// Everything runs on the manager's silo under the notifier's recursive mutex; the environment
// (QJIWifiTilesManagerExternal) is its only way to the rest of the daemon, so tests give a double.
//
// Differences from a plain reading of the rules, each deliberate:
// - The tiles directory ("WifiTilesRootDirectory") must lie below the daemon's cache directory, since
//   upkeep deletes whatever in it is not a tile's: a setting elsewhere is refused (fault line) and the
//   default is used.
// - A completion whose list entry went meanwhile (aged, cleaned, cancelled) still frees its channel;
//   otherwise that channel stayed taken until a reset.
#include "Daemon/Positioning/Tiles/Scheduling/QJTileDownloadScheduling.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileDownloadChannel.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Positioning/Tiles/Wifi/QJITileSyncManager.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager_Type.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJFileDownload;
class QJWifiAccessPointLocationService;
class QJWifiTileHeaderEntry;

// What the Wi-Fi tiles manager needs of the daemon, called on its silo.
class QJIWifiTilesManagerExternal {
public:
    virtual ~QJIWifiTilesManagerExternal() = default;
    virtual bool isWifiPowerOn() = 0;
    virtual bool isDataProtected() = 0;
    virtual bool isBroadConnection() = 0;
    // Forgets the tiles the location server's answers pointed at.
    virtual void clearServerResponseTiles() = 0;
    virtual bool areLocationServicesEnabled() = 0;
    virtual double getCurrentTime() = 0;
    virtual bool isWatch() = 0;
    // The device is the phone side of a watch pairing.
    virtual bool isWatchCompanion() = 0;
    // Makes sure a background download opportunity will come (onScheduledTileDownloadsCallback).
    virtual void scheduleTileDownloadIfNecessary() = 0;
};

// The Wi-Fi tiles manager as other tile code reaches it.
class QJITilesManager {
public:
    virtual ~QJITilesManager() = default;
    virtual QJTilesSet& getTilesSet(int32_t tileType) = 0;
    virtual bool isTilesIndexed() const = 0;
    virtual bool isCurrentTile(QJTileFile& tile) = 0;
    virtual void clearLocationInformation() = 0;
    virtual QJDaemonLocation getLastLocation() const = 0;
    virtual QJTileFile* addTileFromHeader(const QJWifiTileHeaderEntry& header, PVAbsoluteTime now) = 0;
    virtual void deleteAgedTiles(PVAbsoluteTime now) = 0;
    virtual void removeAllTiles(bool deleteFiles, int32_t tileType) = 0;
};

class QJWifiTilesManager : public QJWifiTilesManager_Type::Notifier,
                           public QJITilesManager,
                           public QJITileDownloadSchedulingClientDelegate {
public:
    using DownloadList = std::map<TileId, std::unique_ptr<QJTileFile>>;
    using DownloadFactory = QJTileDownloadChannel::Factory;
    using DownloadState = QJTileDownloadChannel;
    // 0 lets only the small channel start, 1 the large one too.
    enum DownloadPriority : int { kPrioritySmallOnly = 0, kPriorityAny = 1 };
    struct TileStats {
        int32_t wifiTilesDownloaded = 0;
        int32_t wifiTilesDownloaded3G = 0;
        int32_t wifiTilesCached = 0;
    };

    // With no collection the production set is built from the settings; with no sync manager the
    // production choice is made.
    QJWifiTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                       std::unique_ptr<QJIWifiTilesManagerExternal> external,
                       std::shared_ptr<QJWifiAccessPointLocationService> service,
                       std::optional<QJTilesSetCollection> collection = std::nullopt,
                       std::unique_ptr<QJITileSyncManager> syncManager = nullptr,
                       DownloadFactory downloadFactory = {});
    ~QJWifiTilesManager() override;

    // Notifier.
    std::string notificationName(QJWifiTilesManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJWifiTilesManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJWifiTilesManager_Type::Notification) override { return true; }
    void shutdown() override;

    QJTilesSetCollection initializeProductionTilesSetCollection();
    // The tiles directory a setting names, or the default below the cache directory.
    static std::string rootDirectoryFromSettings();

    // QJITilesManager.
    QJTilesSet& getTilesSet(int32_t tileType = QJTilesManager_Type::WIFI_Location) override;
    bool isTilesIndexed() const override { return fIndexAvailable; }
    bool isCurrentTile(QJTileFile& tile) override;
    void clearLocationInformation() override;
    QJDaemonLocation getLastLocation() const override { return fLastLocation; }
    QJTileFile* addTileFromHeader(const QJWifiTileHeaderEntry& header, PVAbsoluteTime now) override;
    void deleteAgedTiles(PVAbsoluteTime now) override;
    void removeAllTiles(bool deleteFiles, int32_t tileType) override;

    // Events the environment forwards.
    void onLocationNotification(int notification, const QJDaemonLocation& location);
    void onStatusNotification(int notification, int reachability);
    // The data-protection manager's 0: 1 when protected data is readable.
    void onDataProtectionNotification(int notification, int availability);
    // The client manager's 0 (reset) and 4 (location services status, 1 on).
    void onClientNotification(int notification, int status);
    void onCompanionNotification(int notification, bool connected);
    void onScheduledTileDownloadsCallback(QJTileDownloadReachabilityRequirement requirement) override;
    void onCleanupAgedTiles();
    TileStats getTileStats();
    // The tile sync's metric (the metrics hub collects it).
    void getTileSyncStats(QJDaemonStats_Type::LocationWifiTileSync& record);
    int numberOfInputVuvUsedInWifiTileForCoordinate(double latitude, double longitude);

    // Requests and the download list.
    bool requestDownload(int32_t tileType, double latitude, double longitude, const std::string& path,
                         const QJTileFileDownloadDetails& details, PVAbsoluteTime now);
    void requestDownloadsAroundLocation(const QJDaemonLocation& location, PVAbsoluteTime now);
    bool addToDownloadList(std::unique_ptr<QJTileFile> tile, const TileId& id,
                           const QJTileFileDownloadDetails& details);
    unsigned getNumOfActiveDownloads();
    // 0 none usable, 1 the small channel, 2 the large one.
    int getDownloadConnectionType(QJTileFile& tile);
    void checkDownloadSchedule(DownloadPriority priority, PVAbsoluteTime now);
    void refreshTilesDataIfNeeded();
    void cleanUpDownloadList(PVAbsoluteTime now);
    void cancelAllDownloads();
    DownloadList::iterator findTileForDownload(QJFileDownload* download);

    // Completion and import.
    static void _tileDownloadCompleted(QJFileDownload* download, bool success, void* context);
    void tileDownloadCompleted(QJFileDownload* download, bool success);
    void tileDecompressionCompleted(QJFileDownload* download, bool decompressed, PVAbsoluteTime now);
    void sendNotificationTileWasDownloaded(bool tileHeaderParsed, const QJTileFile& tile,
                                           const QJTilesSet& set);
    static std::optional<QJWifiTileHeaderEntry>
    saveWifiTileAccessPoints(QJWifiAccessPointLocationService& service, const std::string& path,
                             double accessTime);
    bool updateTileFileObject(std::unique_ptr<QJTileFile> tile, const QJWifiTileHeaderEntry& header,
                              PVAbsoluteTime now);
    void addAnyRawWifiTilesToDatabaseThenDelete(PVAbsoluteTime now);
    void addAnyRawWifiTilesToDatabaseThenDeleteRecursive(PVAbsoluteTime now, std::vector<std::string> names);
    void addWifiTileToDatabaseAndDelete(const std::string& path, PVAbsoluteTime now);
    static bool isRawWifiTileFileName(const std::string& name);
    static void deleteRawTileFiles(const std::string& path);
    // The file name a received tile of the id is written under (empty when none is free).
    static std::string makeRawTilePath(const TileId& id);

    // Upkeep.
    void populateTilesSet(PVAbsoluteTime now);
    bool reindexTiles(int32_t tileType, PVAbsoluteTime now);
    std::map<TileId, QJTileFile*> discoverWifiTilesAvailable(PVAbsoluteTime now);
    void lockAllOnDiskWifiTiles();
    void deleteStrayFiles();
    void deleteAgedDownloadItems(DownloadList& list, PVAbsoluteTime now);
    void deleteTilesExceedingLimits(PVAbsoluteTime now);
    static std::vector<std::string> listFilesInDirectory(const std::string& path);
    void touchMTime(PVAbsoluteTime now, QJTileFile& tile, bool& touched);
    void updateTileLocationRelevancy(const QJDaemonLocation& location);

    // State, for the service and tests.
    bool isDataProtectionEnabled() const { return fDataProtectionEnabled; }
    bool isSideLoading() const { return fSideLoading; }
    int reachability() const { return fReachability; }
    const std::string& rootDirectory() const { return fRootDirectory; }
    const DownloadList& downloadList() const { return fTilesToDownload; }
    const DownloadState& smallDownload() const { return fSmallDownload; }
    const DownloadState& largeDownload() const { return fLargeDownload; }
    QJTileDownloadPolicy& downloadPolicy() { return fDownloadPolicy; }
    QJITileSyncManager& tileSyncManager() { return *fTileSyncManager; }
    QJWifiAccessPointLocationService& accessPointService() { return *fWifiAccessPointLocationService; }
    PVAbsoluteTime now() { return fExternal->getCurrentTime(); }

private:
    void post(std::function<void()> work);
    DownloadState* channelOf(QJFileDownload* download);
    void openTileDatabases();

    DownloadList fTilesToDownload;
    DownloadState fSmallDownload{"Small"};
    DownloadState fLargeDownload{"Large"};
    bool fDataProtectionEnabled = true;
    bool fIndexAvailable = false;
    double fEncryptionGracePeriod = 10800;
    QJDaemonLocation fLastLocation;
    double fLastDownloadCheckTimestamp = 0;
    double fLastLocationProtectionCheckTimestamp = 0;
    int fReachability = 0;
    int fDefaultMaxDownloadListSize = 400;
    double fMTimeModificationPeriod = 10800;
    std::string fRootDirectory;
    std::unique_ptr<QJIWifiTilesManagerExternal> fExternal;
    QJTileDownloadPolicy fDownloadPolicy;
    std::shared_ptr<QJWifiAccessPointLocationService> fWifiAccessPointLocationService;
    std::unique_ptr<QJITileSyncManager> fTileSyncManager;
    bool fSideLoading = false;
    QJTilesSetCollection fTilesSetCollection;
    // Work posted to the silo holds this weakly: the manager may be gone by then.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
