#pragma once
// QJTilesManager: the downloaded tiles of the three tile types that serve neither Wi-Fi nor cell
// positioning: elevation (1, "dem"), app recommendations (8, "app") and the region preload manifest (9).
// One QJTilesSet each, filled by indexing the type's root directory after the first unlock; it answers
// the tile file of a location, the apps recommended around a point, the elevation download count,
// deletes one tile file, and ages, limits and forgets tiles.
//
// Root directories come from settings but always lie below the daemon's cache directory: indexing deletes
// every file in a root that is not a tile's, so a root elsewhere would let a setting delete any file the
// daemon can reach (such a setting is refused with a fault line and the default is used).
//
// The manager is its own recursive mutex (the notifier base), bound to "QJTilesManagerSilo": every
// operation runs there, taking the mutex; the indexing and the per-set aging are posted to the silo.
// Its service object is QJTilesManagerAdapter; its surroundings are reached through
// QJITilesManagerExternal only.
#include "Daemon/Positioning/Tiles/Manager/QJITilesManagerExternal.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocolTypes.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDemTileAvailability.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileDownloadChannel.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QJFileDownload;
class QJPersistentTimer;

class QJTilesManager : public QJTilesManager_Type::Notifier {
public:
    using DownloadList = std::map<TileId, std::unique_ptr<QJTileFile>>;
    using DownloadFactory = QJTileDownloadChannel::Factory;
    // One download channel: "Small" may use cellular data, "Large" may not.
    using DownloadState = QJTileDownloadChannel;
    using TileType = QJTilesManager_Type::TileType;
    using AppAvailability = QJTilesManagerAppAvailability;
    // Not consulted by the app availability query.
    struct SearchContext {};
    using TraverseTilesSetBlock = std::function<void(QJTilesSet&)>;
    // (absolute path, ordinal of the regular file from 1, the set's protection switch) -> result.
    using FilesListerBlock = std::function<bool(const std::string&, unsigned, bool)>;

    // The process-wide defaults of the three server URLs and root directories: each its built-in value
    // until the settings are read, then the setting's (a root only when it lies below the cache).
    struct ProcessDefaults {
        std::string demTilesServerUrl;
        std::string demTilesRootDirectory;
        std::string appTilesServerUrl;
        std::string appTilesRootDirectory;
        std::string tilePreloadManifestServerUrl;
        std::string tilePreloadManifestRootDirectory;
    };
    static ProcessDefaults& processDefaults();

    // With no collection the three production sets are built from the settings.
    QJTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                   std::unique_ptr<QJITilesManagerExternal> external,
                   std::optional<QJTilesSetCollection> collection = std::nullopt,
                   DownloadFactory downloadFactory = {});
    ~QJTilesManager() override;

    static bool isSupportedTileType(int32_t tileType);
    // A root directory a setting may name: an absolute path strictly below the daemon's cache directory
    // with no empty, "." or ".." component.
    static bool isAcceptableRootDirectory(const std::string& directory);
    // The protection-class pass over the tile files runs once per process; tests start it afresh.
    static void resetProtectionPassForTesting();

    // Notifier.
    std::string notificationName(QJTilesManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJTilesManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJTilesManager_Type::Notification) override { return true; }
    void shutdown() override;

    QJTilesSetCollection initializeProductionTilesSetCollection();
    void traverseAllTilesSets(const char* action, const TraverseTilesSetBlock& block);
    QJTilesSet& getTilesSet(int32_t tileType);

    // Queries.
    bool getAppAvailabilityForArea(double latitude, double longitude, float radius, SearchContext& context,
                                   std::list<AppAvailability>& list, bool includeRegionalApps);
    bool getRegionPreloadManifest(std::vector<QJMarketRegion>* markets);
    QJTileFile* getRawTileFile(const TileType& tileType, const double& latitude, const double& longitude,
                               std::string& path, bool& isFileAccessible, bool& isTileNotExistingOnServer);
    bool deleteTileFile(const TileType& tileType, const char* localPath);
    void getTileStats(QJTilesManagerTileStats& stats);

    // Indexing.
    bool listTilesDirectory(const std::string& directory, TileType tileType, PVAbsoluteTime time);
    bool listAvailableFilesAllTypes(PVAbsoluteTime time);
    bool listAvailableFilesByLister(const char* reason, QJTilesSet& set, const FilesListerBlock& lister);
    bool listAvailableFiles(const std::string& directory, TileType tileType, PVAbsoluteTime time);
    std::pair<bool, QJTileFile*> createTileFileObject(TileType tileType, const std::string& directory,
                                                      const std::string& fileName, PVAbsoluteTime time);
    // With the mutex held.
    void lockTileIfNeeded(QJTileFile* tile, QJTilesSet& set, const char* reason, PVAbsoluteTime time);

    // App tiles: server URL and switch.
    std::string composeFullAppTilesServerUrl();
    void storeFrontDidChange();
    void enableAppTilesDownload(bool enable);

    // Download requests and the download list.
    bool requestDownload(TileType tileType, double latitude, double longitude, sec_key_t key,
                         const std::string& path, const QJTileFileDownloadDetails& details,
                         PVAbsoluteTime now);
    bool addToDownloadList(std::unique_ptr<QJTileFile> tile, const TileId& id,
                           const QJTileFileDownloadDetails& details);
    void cleanUpDownloadList(PVAbsoluteTime now);
    void cancelAllDownloads();
    void deleteAgedDownloadItems(DownloadList& list, PVAbsoluteTime now);
    void refreshTilesDataIfNeeded(QJTilesSet& set);
    // The location controller's passive locations (notification 5, "LocationLeech").
    void onLocationNotification(int notification, const QJDaemonLocation& location);
    const DownloadList& downloadList() const { return fTilesToDownload; }

    // Scheduling and completion.
    void checkDownloadSchedule(PVAbsoluteTime now);
    unsigned getNumOfActiveDownloads();
    DownloadList::iterator findDownloadListEntry(QJFileDownload* download);
    static void _tileDownloadCompleted(QJFileDownload* download, bool success, void* context);
    void tileDownloadCompleted(QJFileDownload* download, bool success);
    void tileDecompressionCompleted(QJFileDownload* download, bool tileDownloadWasSuccessful,
                                    PVAbsoluteTime now);
    void sendNotificationTileWasDownloaded(bool tileHeaderParsed, const QJTileFile& tile,
                                           const QJTilesSet& set);
    static std::string getDefaultDEMTilesServerUrl();
    const DownloadState& smallDownload() const { return fSmallDownload; }
    const DownloadState& largeDownload() const { return fLargeDownload; }

    // Notifications the manager receives (its environment forwards them).
    void onStatusNotification(int notification, int reachability);
    void onCompanionNotification(int notification, bool connected);
    // The data-protection manager's notification 0: 1 when protected data is readable.
    void onDataProtectionNotification(int notification, int availability);
    // The client manager's 0 (reset) and 4 (location services status, 1 on).
    void onClientNotification(int notification, int status);

    // Protection, relevancy and forgetting.
    void onCleanupAgedTiles();
    void updateProtectionClass(const char* reason, const QJDaemonLocation& location, bool isAboutToLock);
    // The delay the expired-location timer is armed with for the last location (negative: none valid).
    double expiredLocationTimerDelay(PVAbsoluteTime now) const;
    void scheduleExpiredLocationTimer(const char* reason);
    void cancelExpiredLocationTimer();
    static void onPCTimerFired(QJPersistentTimer* timer, void* context);
    void onExpiredLocationTimerFired();
    // When the expired-location timer is armed for, or never.
    PVAbsoluteTime expiredLocationTimerFireDate() const { return fExpiredLocationTimerFireDate; }
    void updateTileLocationRelevancy(const QJDaemonLocation& location);
    void clearLocationInformation();

    // Maintenance.
    void deleteAgedTiles(PVAbsoluteTime time);
    void deleteAgedTilesForTilesSet(QJTilesSet& set, PVAbsoluteTime time);
    // One pass; returns the number of tiles removed.
    unsigned agedTileDeleter(QJTilesSet& set, PVAbsoluteTime time);
    void removeAllTiles(bool deleteFiles, int32_t tileType);

    // State, for the service and tests.
    bool isIndexedAvailableFiles() const { return fIndexedAvailableFiles; }
    bool isDataProtectionEnabled() const { return fDataProtectionEnabled; }
    void setDataProtectionEnabled(bool enabled) { fDataProtectionEnabled = enabled; }
    int reachability() const { return fReachability; }
    bool isCompanionConnected() const { return fIsCompanionConnected; }
    const QJDaemonLocation& lastKnownLocation() const { return fLastKnownLocation; }
    void setLastKnownLocation(const QJDaemonLocation& location) { fLastKnownLocation = location; }
    bool isAppTilesEnabled() const { return fAppTilesEnabled; }
    QJTileDownloadPolicy& downloadPolicy() { return fDownloadPolicy; }
    double minEncryptionGracePeriod() const { return fMinEncryptionGracePeriod; }
    bool defaultDisableTilesWhileLocked() const { return fDefaultDisableTilesWhileLocked; }
    PVAbsoluteTime now() { return fExternal->getCurrentTime(); }

private:
    static constexpr PVAbsoluteTime kNeverFires = 1.7976931348623157e308;
    void readSettings();
    // Runs work on the manager's silo later, unless the manager is gone by then.
    void post(std::function<void()> work);
    bool isAccessible(QJTileFile& tile) { return tile.isAccessible(fDataProtectionEnabled); }
    bool isLargeConnectivity() const;
    void requestNeighbours(QJTilesSet& set, const TileId& centre, const QJTileFileDownloadDetails& details,
                           bool& schedule);
    void predownloadTilesForLocation(QJTilesSet& set, PVAbsoluteTime now);
    DownloadState* channelOf(QJFileDownload* download);
    // The transfer the channel of download runs (0: no channel's); whether a completion taken at transfer
    // belongs to a transfer cancelled since (logged for step).
    uint64_t transferOf(QJFileDownload* download);
    bool isStaleCompletion(QJFileDownload* download, uint64_t transfer, const char* step);
    bool startTransfer(QJTileFile& tile, QJTilesSet& set, DownloadState& channel, bool cell);

    bool fDataProtectionEnabled = true;
    // Set by shutdown: the manager's own timers run nothing after it (a retired service's manager lives on).
    bool fShutDown = false;
    bool fIndexedAvailableFiles = false;
    double fDefaultMaxTileAge = 604800;
    double fDefaultMaxTileDataAge = 8035200;
    double fDefaultEncryptionGracePeriod = 10800;
    double fMinEncryptionGracePeriod = 10800;
    std::unique_ptr<QJPersistentTimer> fExpiredLocationTimer;
    PVAbsoluteTime fExpiredLocationTimerFireDate = kNeverFires;
    DownloadList fTilesToDownload;
    DownloadState fSmallDownload{"Small"};
    DownloadState fLargeDownload{"Large"};
    QJDaemonLocation fLastKnownLocation;
    double fLastDavezadaZownloadCheckTimestamp = 0;
    double fLastLocationProtectionCheckTimestamp = 0;
    int fReachability = 0;
    int fMaxNumOfTiles = 200;
    int fDefaultMaxDownloadListSize = 400;
    bool fDefaultDisableTilesWhileLocked = false;
    int fDefaultNumOfSurroundingCirclesDEM = 2;
    bool fForceDownloadDEMTiles = false;
    bool fAppTilesEnabled = true;
    bool fAppTilesActive = false;
    bool fTilePreloadManifestTilesActive = true;
    std::unique_ptr<QJITilesManagerExternal> fExternal;
    QJTileDownloadPolicy fDownloadPolicy;
    bool fIsCompanionConnected = false;
    QJTilesSetCollection fTilesSetCollection;
    QJDemTileAvailability fDemTileAvailability{"qjdavl.avl"};
    // Work posted to the silo holds this weakly: the manager may be destroyed before it runs.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

// The service object on "QJTilesManagerSilo", created by the vendor for "QJTilesManager".
class QJTilesManagerAdapter : public QJNotifierServiceAdapter, public virtual QJTilesManagerProtocol {
public:
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class with the vendor's registry; idempotent.
    static void registerServiceClass();

    QJTilesManagerAdapter();
    ~QJTilesManagerAdapter() override;
    void beginService() override;
    void endService() override;
    QJTilesManager* adaptee() const;

    void requestTileDownloadByType(int32_t tileType, double latitude, double longitude, uint64_t seckey,
                                   QJTileFileDownloadDetails details) override;
    void requestTileDownloadByPath(int32_t tileType, std::string path,
                                   QJTileFileDownloadDetails details) override;
    void enableAppTilesDownload(bool enable) override;
    QJTilesManagerTileStats syncgetTileStats() override;
    QJTilesManagerTileFilePath syncgetTileFilePath(int32_t tileType, double latitude,
                                                   double longitude) override;
    bool syncgetDeleteTileFile(int32_t tileType, std::string path) override;
    QJTilesManagerAppAnswer syncgetAppAvailabilityForLocation(QJTilesManagerAppQuery query) override;
    bool syncgetListTilesDirectory(std::string directory, int32_t tileType, double time) override;
    QJTilesManagerRegionManifest syncgetRegionPreloadManifest() override;

private:
    std::shared_ptr<QJTilesManager> fManager;
};
