#pragma once
// The Wi-Fi location provider ("wifi"): turns Wi-Fi scans into positions for the location controller and
// its other clients. It keeps no policy of its own: every notification, timer firing, request and client
// registration becomes one event of the Wi-Fi positioning logic (QJWifi1SystemLogic), and the provider
// carries the logic's decisions out (scans, server queries, the refresh timer, Location and
// LocationUnavailable). Lives on "QJWifiLocationProviderSilo"; every event cycle holds the notifier's
// recursive lock (decisions re-enter the cycle on the same thread).
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1SystemLogic.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

class QJIWifiAccessPointLocationService;
class PVRunLoopTimer;

class QJWifiLocationProvider : public QJLocationProvider {
public:
    // Everything the provider asks of the rest of the daemon (QJWifiLocationProviderExternal; tests
    // hand in their own).
    class IExternal : public QJ::Wifi1::IPlatformInfo {
    public:
        virtual void shutdown() = 0;
        virtual void registerForWifiNotification(int32_t n) = 0;
        virtual void registerForMotionNotification(int32_t n) = 0;
        virtual void registerForNetworkLocationNotification(int32_t n) = 0;
        virtual void registerForStatusNotification(int32_t n) = 0;
        virtual void unregisterForWifiNotification(int32_t n) = 0;
        virtual void unregisterForMotionNotification(int32_t n) = 0;
        virtual void unregisterForNetworkLocationNotification(int32_t n) = 0;
        virtual void unregisterForStatusNotification(int32_t n) = 0;
        virtual void notifyClients(QJLocationProvider_Type::Notification n, bool retain) = 0;
        virtual void notifyClientsWithData(QJLocationProvider_Type::Notification n,
                                           const QJLocationProvider_Type::NotificationData& data,
                                           bool retain) = 0;
        virtual bool startWifiScan(QJWifiService_Type::ScanType type, bool lowPriority, bool passive) = 0;
        virtual void getScanResult(std::vector<QJWifiService_Type::AccessPoint>& out, double& time) = 0;
        virtual void getBackgroundScanCacheResult(std::vector<QJWifiService_Type::AccessPoint>& out,
                                                  double& time) = 0;
        // Protected data: locked when the manager answers 0, unavailable when it answers anything but 1.
        virtual bool isEncryptedDataLocked() = 0;
        virtual bool isEncryptedDataUnavailable() = 0;
        virtual bool isAssociated() = 0;
        // The associated access point (asked only when powered; otherwise a fault line and none).
        virtual QJWifiService_Type::AssociationState getAssociatedState(bool powered) = 0;
        virtual bool isLocationServicesEnabled() = 0;
        virtual void resetNetworkLocationRetryCounters(const char* clientName) = 0;
        // The query's tag, -1 when none was sent.
        virtual int32_t queryLocationsForWifis(const std::vector<QJMacAddress>& macs, bool useCache,
                                               bool isPiggybackNearbyWifis) = 0;
        virtual bool setWifiPower(bool on) = 0;
        virtual bool setAutoJoin(bool on) = 0;
        // The radio's power as the Wi-Fi service holds it now; none without the service.
        virtual std::optional<bool> isWifiPowered() { return std::nullopt; }
        virtual double getCurrentTime() = 0;
        virtual bool hasMotionCapability() = 0;
        // The motion-state service's current activity (a fresh one without the service).
        virtual QJMotionActivity getMotionActivity() = 0;
        // Asks the Wi-Fi tiles manager for the tile around the coordinate (and its neighbours).
        virtual void requestTileDownload(const QJTileFileDownloadDetails&, double, double) {}
    };
    using ExternalFactory = std::function<std::shared_ptr<IExternal>(QJWifiLocationProvider&)>;

    struct HandleEventResults {
        bool didStartScan = false;
    };

    // The dependency object is made from the provider being built (it subscribes at once); positions come
    // from the access points' known locations.
    QJWifiLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe, const ExternalFactory& external,
                           std::shared_ptr<QJIWifiAccessPointLocationService> accessPoints);
    ~QJWifiLocationProvider() override;

    void shutdown() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    bool updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) override;

    HandleEventResults handleEvent(const QJ::Wifi1::Events::EventUnion& event);
    bool requestLocationUpdateInternal(const QJWifiLocationUpdateRequest& request, int32_t source);

    // Receivers of the dependency object's clients (on the provider's silo).
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data);
    void onNetworkLocationNotification(int32_t n, int32_t tag, int32_t wifisStored);
    void onStatusNotification(int32_t n, bool flag, int32_t previousReachability, int32_t reachability);
    void onClientNotification(int32_t n, int32_t locationServicesState);
    // The motion-state service's notification 0 (coarse movement) with its activity type.
    void onMotionNotification(int32_t n, int32_t activityType);
    // The location controller's notification 5 (LocationLeech): a location computed for others.
    void onLocationNotification(int32_t n, const QJDaemonLocation& location);
    void onCompanionNotification(int32_t n, bool nearby);
    void onSignalEnvironmentNotification(int32_t n, int32_t type);
    void onDataProtectionNotification(int32_t n, int32_t availability);
    // The Wi-Fi tiles manager's notification 0: a tile download ended.
    void onWifiTileDownloadNotification(int32_t n, bool succeeded);
    // A firing of the refresh timer, for the setting of the timer counted by timerMoves.
    void onWifiTimer(uint64_t timerMoves);
    void handleEmergencyStateChange(int32_t state);

    float getCombinedDesiredAccuracy();
    const QJ::Wifi1::Types::SystemState& state() const { return fState; }
    double timerFireTime() const { return fTimerFireTime; }

private:
    HandleEventResults handleLogicOutput(const QJ::Wifi1::Output& output);
    QJ::Wifi1::Types::SystemState updateStateFromSynchronousDependencies(QJ::Wifi1::Types::SystemState s);
    void scheduleNextTimer(double now, double delay);
    void errorOnDeprecatedDefaultWrites();

    std::shared_ptr<IExternal> fExternal;
    // The refresh timer: on the main run loop, hopping synchronously onto the provider's silo.
    std::shared_ptr<PVRunLoopTimer> fTimer;
    double fTimerFireTime = std::numeric_limits<double>::max();
    // Counts the settings of the timer: a firing that waited for the silo while a cycle set it again is
    // not the timer's any more.
    std::atomic<uint64_t> fTimerMoves{0};
    bool fReIssue = false;
    // Set once the logic has the radio's power: its kept notification and the emergency controller's
    // state come from two silos, and an emergency taken before it would find the default "on".
    bool fWifiPowerKnown = false;
    std::unique_ptr<QJWifi1SystemLogic> fLogic;
    QJ::Wifi1::Types::SystemState fState;
    // The peer whose message last shaped the location request in progress (PVLogPeerScope). The scans a
    // scan reply starts for that request are that peer's work, however long the reply's own way here was:
    // a client that subscribes and unsubscribes without end keeps the request restarting, and the scans
    // it asks for (and their results' lines) would otherwise log outside the client's budget.
    std::optional<PVLogPeer> fRequestPeer;
};
