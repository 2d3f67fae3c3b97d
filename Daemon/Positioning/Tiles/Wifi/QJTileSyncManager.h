#pragma once
// QJTileSyncManager: keeps the Wi-Fi tiles of a watch and its paired phone in step over the companion
// sync service "com.veltrix.private.channel.location.wifitilesync". On the phone (companion role) it
// offers a manifest of its tiles, takes the watch's request and sends one tile per change; on the watch
// it answers a manifest with the tiles it lacks or holds stale, applies each tile received (written,
// imported, indexed) and asks the phone for a manifest. It follows the paired-sync coordinator (initial
// and reunion sessions, the push restriction), pairing switches, location-services toggles and resets,
// the first unlock and the nearness of the phone, and counts its work in QJTileSyncMTX.
//
// Owned by the Wi-Fi tiles manager, on its silo and under its recursive mutex; platform callbacks come
// through QJTileSyncDelegate. Differences from a plain reading of the rules, each deliberate:
// - A queued tile with no stored header or bytes sends nothing (the previous change went out again).
// - Every change of an incoming batch is applied, not only the first.
// - A received tile whose id is not a valid Wi-Fi tile id is dropped before anything is written; the file
//   is named by the tiles manager from the id (never by the peer), inside the tiles directory, written
//   0600 through a temporary file and a rename.
// - Session metadata and changes are checked for kind, count and size (QJTileSyncYwSerializer) before
//   they are used; what fails is refused with a log line.
#include "Daemon/Positioning/Tiles/Wifi/QJITileSyncManager.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncMTX.h"
#include "Platform/Core/PVDictionary.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Daemon/Positioning/Tiles/QJTileId.h"

class Mutex;
class PVCompanionSyncService;
class PVPairedSyncCoordinator;
class PVInitialSyncStateObserver;
class PVTransaction;
class QJITilesManager;
class QJIntersiloUniverse;
class QJTileFile;
class QJTileSyncDelegate;
class QJTileSyncYwChange;
class QJTimer;
class QJWifiAccessPointLocationService;

class QJTileSyncManager final : public QJITileSyncManager {
public:
    static constexpr const char* kServiceName = "com.veltrix.private.channel.location.wifitilesync";
    static constexpr const char* kPairedSyncServiceName = "com.veltrix.twinlink.vantaged";

    class IExternal {
    public:
        virtual ~IExternal() = default;
        virtual bool isCompanion() = 0;
        virtual bool isWatch() = 0;
        virtual double getCurrentTime() = 0;
        virtual bool isPairingActive() = 0;
        virtual double getWatchInactiveTime() = 0;
        virtual bool areLocationServicesEnabled() = 0;
    };

    QJTileSyncManager(QJITilesManager* tilesManager, std::shared_ptr<QJIntersiloUniverse> universe,
                      Mutex& mutex, std::unique_ptr<IExternal> external,
                      std::shared_ptr<QJWifiAccessPointLocationService> service);
    ~QJTileSyncManager() override;

    // From the Wi-Fi tiles manager.
    void handleToggleReset(int kind) override;
    void handleFirstUnlock() override;
    void handleNearby() override;
    void handleTileAdded(const std::string& reason, double latitude, double longitude) override;
    void sendCompanionManifest(const std::string& reason) override;
    void getTileSyncStats(QJDaemonStats_Type::LocationWifiTileSync& record) override;

    // From the delegate.
    struct Enqueue {
        bool change = false;
        bool complete = true;
        bool large = false;
    };
    PVDictionaryRef handleStartSession(const PVDictionaryRef& metadataIn);
    Enqueue handleEnqueueChanges(const PVDictionaryRef& metadata);
    void handleApplyChanges(const QJTileSyncYwChange& change);
    bool handleSessionDidEnd(bool error);
    void handleServiceError();
    void handleWillSwitch(const std::string& newPairing);
    void handlePairingSwitch(bool oldMissing, bool newMissing);
    bool handleSyncTrapTurn(bool initial);
    void handleSyncTrapEnd();
    void handleRestrictionChange(bool restricted);

    // State (the delegate and tests).
    char syncState() const { return fSyncState; }
    char changeState() const { return fChangeState; }
    bool changePending() const { return fChangePending; }
    int32_t sessionErrorCount() const { return fSessionErrorCount; }
    const std::vector<TileId>& tileQueue() const { return fTileQueue; }
    const QJTileSyncYwChange& outgoingChange() const { return *fOutgoingChange; }
    const std::shared_ptr<PVCompanionSyncService>& service() const { return fService; }
    QJTimer& manifestTimer() const { return *fTimer; }
    const std::string& timerReason() const { return fTimerReason; }
    double toggleResetTime() const { return fToggleResetTime; }
    QJTileSyncMTX& metrics() { return fMetrics; }

private:
    bool csInitialize();
    bool psInitialize();
    void csResume();
    void csRelease();
    void setManifestFire(const std::string& reason, double delay);
    void onManifestTimer();
    void createManifestInYwChange(bool currentOnly);
    PVDictionaryRef handleStartSessionCompanion(const PVDictionaryRef& metadataIn);
    PVDictionaryRef handleStartSessionWristara(const PVDictionaryRef& metadataIn);
    PVDictionaryRef formRequestFromMetadata(const PVDictionaryRef& manifest);
    PVDictionaryRef requestForManifest();
    Enqueue handleEnqueueChangesCompanion(const PVDictionaryRef& metadata);
    void addTileSync(QJTileFile& tile);
    bool sendEventToWristara(const TileId& id);
    void addTile(const TileId& id, const PVDataRef& data, double syncTimestamp);
    void sendWristaraManifestRequest(const std::string& reason);
    void logSessionStart(const PVDictionaryRef& in, const PVDictionaryRef& out);
    double now() const;

    std::shared_ptr<PVCompanionSyncService> fService;
    std::shared_ptr<QJTileSyncDelegate> fDelegate;
    std::unique_ptr<QJTileSyncYwChange> fOutgoingChange;
    std::shared_ptr<PVPairedSyncCoordinator> fCoordinator;
    std::unique_ptr<PVInitialSyncStateObserver> fObserver;
    QJITilesManager* fTilesManager;
    std::unique_ptr<IExternal> fExternal;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Mutex& fMutex;
    bool fIsCompanion = false;
    bool fIsWatch = false;
    double fToggleResetTime = 0;
    bool fReclearPending = false;
    double fQuietSwitchPeriod = 259200;
    double fManifestRate = 18000;
    std::shared_ptr<QJTimer> fTimer;
    std::string fTimerReason;
    bool fExchanged = false;
    std::unique_ptr<PVTransaction> fSessionTransaction;
    bool fRestricted = true;
    std::shared_ptr<QJWifiAccessPointLocationService> fAccessPointService;
    char fSyncState = 'L';
    std::vector<TileId> fTileQueue;
    char fChangeState = 'X';
    bool fChangeReceived = false;
    int32_t fSessionErrorCount = 0;
    bool fChangePending = false;
    QJTileSyncMTX fMetrics;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

// The production environment: the device's role, the clock, the paired-device registry and the
// location-services state.
class QJTileSyncManagerExternal final : public QJTileSyncManager::IExternal {
public:
    bool isCompanion() override;
    bool isWatch() override;
    double getCurrentTime() override;
    bool isPairingActive() override;
    double getWatchInactiveTime() override;
    bool areLocationServicesEnabled() override;
};
