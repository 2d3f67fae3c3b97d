#pragma once
// QJTileDownloader: the download list of a cell or coarse-cell tiles manager and the choice of its next
// download, one at a time, under the connectivity, lock and retry rules of its policy. It hands the
// chosen tile file, its server URL and the manager's file download to its environment; the transfer and
// its completion belong to the manager, which reports the result back (downloadCompleted), or, for a
// completion whose tile left the list meanwhile, frees the slot (releaseDownloadSlot).
//
// Nothing is listed or started before the first unlock. No lock: it lives on its manager's silo.
#include "Daemon/Positioning/Tiles/QJTileId.h"
#include "Platform/Time/PVTime.h"

#include <map>
#include <memory>
#include <string>

class QJFileDownload;
class QJTileDownloadPolicy;
class QJTileFile;
class QJTilesSetCollection;
struct QJDaemonLocation;

struct QJTileDownloaderPolicy {
    // 0: large connectivity and only in the background; 1: large connectivity; 2: any connectivity.
    int32_t currentRequirement = 1;
    int32_t neighborRequirement = 1;
    int32_t nonneighborRequirement = 0;
    bool slowCell = false;
    bool redownloadLocked = true;
    int32_t neighbors = 1;
    int32_t maxlist = 100;
    double maxage = 604800;
    double cooloff = 600;
    float refreshMultiplier = 0.5f;
    bool decompress = true;

    std::string toString() const;
    // The cell tiles manager's (watch or not) and the coarse-cell tiles manager's.
    static QJTileDownloaderPolicy cell(bool isWatch);
    static QJTileDownloaderPolicy coarse(bool isWatch);
};

struct QJTileRequestState {
    PVAbsoluteTime requestTime = 0;
    bool isDownloadInProgress = false;
};

class QJITileDownloaderExternal {
public:
    virtual ~QJITileDownloaderExternal() = default;
    // Whether the paired phone's connection state may count for downloads.
    virtual bool acceptsCompanionConnectivity(PVAbsoluteTime now) = 0;
    virtual bool startDownload(QJTileFile& tile, const std::string& url, QJFileDownload* download,
                               bool allowCellular) = 0;
};

// The daemon's: the watch takes the companion state; a download starts through the tile file, holding a
// power assertion while it runs.
class QJTileDownloaderExternal : public QJITileDownloaderExternal {
public:
    bool acceptsCompanionConnectivity(PVAbsoluteTime now) override;
    bool startDownload(QJTileFile& tile, const std::string& url, QJFileDownload* download,
                       bool allowCellular) override;
};

class QJTileDownloader {
public:
    using DownloadList = std::map<TileId, std::unique_ptr<QJTileFile>>;

    QJTileDownloader(const QJTileDownloaderPolicy& policy, QJITileDownloaderExternal* external,
                     QJTilesSetCollection* collection, QJTileDownloadPolicy* downloadPolicy);
    ~QJTileDownloader();

    void setLockState(bool locked);
    void setReachability(int32_t reachability) { fReachability = reachability; }
    bool setCompanionConnected(bool connected, PVAbsoluteTime now);

    bool requestTiles(const TileId& tileId, PVAbsoluteTime now);
    bool areDownloadConditionsMet() const;
    // The id of the started download, or the invalid id (type 10, indexes -1).
    TileId downloadNextEligibleTile(QJFileDownload* download, const QJDaemonLocation& location,
                                    PVAbsoluteTime now, bool background);
    QJTileFile* findTileFileForDownload(QJFileDownload* download) const;
    // The tile file on success (the caller owns it); null otherwise or when it is no longer listed.
    std::unique_ptr<QJTileFile> downloadCompleted(const TileId& tileId, bool success, bool doesNotExist,
                                                  PVAbsoluteTime now);
    // A completion that found no listed tile: its transfer has ended all the same.
    void releaseDownloadSlot();
    bool shouldRefresh(QJTileFile& tile, PVAbsoluteTime now);
    void deleteAgedDownloads(PVAbsoluteTime now);
    void cleanupDownloadList(PVAbsoluteTime now);
    void cancelAllDownloads();

    bool canRequestBasedOnAttempts(QJTileFile& tile, PVAbsoluteTime now);

    const QJTileDownloaderPolicy& policy() const { return fPolicy; }
    const DownloadList& downloadList() const { return fDownloadList; }
    const std::map<TileId, QJTileRequestState>& requestStates() const { return fRequestStates; }
    PVAbsoluteTime downloadStartTime() const { return fDownloadStartTime; }
    bool firstUnlockSeen() const { return fFirstUnlockSeen; }
    // Which transfer the slot runs: advanced at each start and at cancelAllDownloads, so that a completion
    // still queued from an earlier transfer of the manager's (reused) file download is told apart.
    uint64_t transfer() const { return fTransfer; }
    bool isLargeConnectivity() const;
    bool isAnyConnectivity() const;
    static TileId invalidTileId() { return TileId(10, -1, -1); }

private:
    void addToDownloadList(std::unique_ptr<QJTileFile> tile, const TileId& tileId, PVAbsoluteTime now);
    QJTileRequestState& checkAndMakeState(const TileId& tileId, bool error, const char* reason);
    bool isOnList(const TileId& id) const { return fDownloadList.count(id) != 0; }

    DownloadList fDownloadList;
    std::map<TileId, QJTileRequestState> fRequestStates;
    QJITileDownloaderExternal* fExternal;
    QJTileDownloaderPolicy fPolicy;
    int32_t fReachability = 0;
    bool fCompanionConnected = false;
    bool fIsLocked = true;
    bool fFirstUnlockSeen = false;
    PVAbsoluteTime fDownloadStartTime = 0;
    uint64_t fTransfer = 0;
    QJTilesSetCollection* fCollection;
    QJTileDownloadPolicy* fDownloadPolicy;
};
