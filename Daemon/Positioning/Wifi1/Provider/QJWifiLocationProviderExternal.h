#pragma once
// The Wi-Fi location provider's link to the rest of the daemon: one notifier client per source it follows
// (the Wi-Fi service, the network location provider, the daemon status, the client manager, the companion
// notifier, the motion state, the location controller, the data-protection manager, the Wi-Fi tiles
// manager, the signal environment), each calling the provider's receiver on the provider's silo, and the provider's requests
// turned into calls on those services' proxies. A service the vendor does not have gets no client and
// answers as "nothing there" (no scan, no query, tag -1).
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProvider.h"

#include <memory>

class QJWifiLocationProviderExternal final : public QJWifiLocationProvider::IExternal {
public:
    QJWifiLocationProviderExternal(QJWifiLocationProvider& provider,
                                   std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJWifiLocationProviderExternal() override;

    bool isWatch() override;
    void shutdown() override;
    void registerForWifiNotification(int32_t n) override;
    void registerForMotionNotification(int32_t n) override;
    void registerForNetworkLocationNotification(int32_t n) override;
    void registerForStatusNotification(int32_t n) override;
    void unregisterForWifiNotification(int32_t n) override;
    void unregisterForMotionNotification(int32_t n) override;
    void unregisterForNetworkLocationNotification(int32_t n) override;
    void unregisterForStatusNotification(int32_t n) override;
    void notifyClients(QJLocationProvider_Type::Notification n, bool retain) override;
    void notifyClientsWithData(QJLocationProvider_Type::Notification n,
                               const QJLocationProvider_Type::NotificationData& data, bool retain) override;
    bool startWifiScan(QJWifiService_Type::ScanType type, bool lowPriority, bool passive) override;
    void getScanResult(std::vector<QJWifiService_Type::AccessPoint>& out, double& time) override;
    void getBackgroundScanCacheResult(std::vector<QJWifiService_Type::AccessPoint>& out,
                                      double& time) override;
    bool isEncryptedDataLocked() override;
    bool isEncryptedDataUnavailable() override;
    bool isAssociated() override;
    QJWifiService_Type::AssociationState getAssociatedState(bool powered) override;
    bool isLocationServicesEnabled() override;
    void resetNetworkLocationRetryCounters(const char* clientName) override;
    int32_t queryLocationsForWifis(const std::vector<QJMacAddress>& macs, bool useCache,
                                   bool isPiggybackNearbyWifis) override;
    bool setWifiPower(bool on) override;
    bool setAutoJoin(bool on) override;
    std::optional<bool> isWifiPowered() override;
    double getCurrentTime() override;
    bool hasMotionCapability() override;
    QJMotionActivity getMotionActivity() override;
    void requestTileDownload(const QJTileFileDownloadDetails& details, double latitude, double longitude) override;

private:
    struct Links;
    QJWifiLocationProvider& fProvider;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Links> fLinks;
};
