#pragma once
// QJITileSyncManager: what the Wi-Fi tiles manager tells the tile sync with the paired device, on the
// manager's silo under its mutex. A device outside a watch pairing gets the no-op.
#include <memory>
#include <string>

class Mutex;
class QJIntersiloUniverse;
class QJWifiAccessPointLocationService;
class QJWifiTilesManager;
namespace QJDaemonStats_Type {
struct LocationWifiTileSync;
}

class QJITileSyncManager {
public:
    virtual ~QJITileSyncManager() = default;
    // Location services off (0) or on (1), or location data reset (2).
    virtual void handleToggleReset(int kind) = 0;
    // The Wi-Fi tiles set was built from the tile database (once protected data became available).
    virtual void handleFirstUnlock() = 0;
    // The paired phone came near.
    virtual void handleNearby() = 0;
    // A tile was added here (downloaded or side-loaded); its south-west corner in degrees.
    virtual void handleTileAdded(const std::string& reason, double latitude, double longitude) = 0;
    virtual void sendCompanionManifest(const std::string& reason) = 0;
    // Fills the daemon's tile sync metric (the metrics hub, through the tiles manager).
    virtual void getTileSyncStats(QJDaemonStats_Type::LocationWifiTileSync& record) = 0;

    // The tile sync manager on a watch or its phone, else the no-op.
    static std::unique_ptr<QJITileSyncManager>
    createProduction(QJWifiTilesManager* manager, std::shared_ptr<QJIntersiloUniverse> universe, Mutex& mutex,
                     std::shared_ptr<QJWifiAccessPointLocationService> service);
};

class NoopTileSyncManager final : public QJITileSyncManager {
public:
    void handleToggleReset(int) override {}
    void handleFirstUnlock() override {}
    void handleNearby() override {}
    void handleTileAdded(const std::string&, double, double) override {}
    void sendCompanionManifest(const std::string&) override {}
    void getTileSyncStats(QJDaemonStats_Type::LocationWifiTileSync&) override {}
};
