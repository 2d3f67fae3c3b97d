#pragma once
// QJSubHarvesterWifi (identifier 1, request code 100): the access points seen from places with a good
// GNSS fix. A validated fix, once the harvest interval has passed since the last scan request, asks the
// Wi-Fi service for a low-priority passive scan of the next harvest scan type; the results of any scan
// (its own or another's) store one record per eligible access point with the GPS monitor's last fix in
// the location-aware archive (home, work, main), which uploads to the cell/Wi-Fi collection endpoint.
//
// Each access point is stored at most the configuration's per-source limit of times while the collector
// lives; its counts are kept for the last kMaxCountedAccessPoints distinct access points stored
// (QJHarvestSightingCounts.h). Hardware addresses, network names and coordinates are private in every
// line. Everything runs on the harvester's silo.
#include "Daemon/Shared/Harvester/Subharvesters/QJHarvestSightingCounts.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <memory>
#include <string>
#include <vector>

class QJHLocationAwareRequestArchive;
namespace qjp {
class QJPLocation;
}

class QJWifiHarvestInterface {
public:
    // The collector's road to the daemon: settings, scan requests and the application using location.
    class External {
    public:
        virtual ~External() = default;
        virtual bool getScanTypeSetting(int& out) = 0; // "HarvesterScanType"
        virtual bool getMaxHarvestWifis(int& out) = 0; // "MaxHarvestWifis"
        // false when the scan was refused.
        virtual bool startScan(QJWifiService_Type::ScanType type, bool lowPriority, bool passive) = 0;
        virtual std::string scanTypeToString(QJWifiService_Type::ScanType type) = 0;
        // Above 0 or below -128 (0 itself is a value).
        virtual bool isBadRssi(int rssi) = 0;
        // out stays unchanged when no application other than the system's uses location.
        virtual void getNonSystemLocationClientKey(std::string& out) = 0;
    };
};

class QJSubHarvesterWifi : public QJSubHarvester {
public:
    static constexpr int kDefaultMaxHarvestWifis = 2000;
    static constexpr int kDefaultScanType = QJWifiService_Type::kScanTypeLowPriority;
    // At 25 storings each, 4096 access points are far more than one upload's 2000 records; the counts
    // take at most about 300 KiB.
    static constexpr size_t kMaxCountedAccessPoints = 4096;
    // The provider bits: GNSS and Wi-Fi harvesting (both needed), and the 5 GHz scan cycle.
    static constexpr int kProviderWifi = 0x2;
    static constexpr int kProviderLocationGps = 0x8;
    static constexpr int kProvider5GhzHarvest = 0x80000;
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterWifi(std::shared_ptr<QJIntersiloUniverse> universe, std::shared_ptr<QJWifiHarvestInterface::External> external,
                       std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                       std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                       std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor, QJHNetworkController* networkController,
                       QJHRequestStore* requestStore);
    ~QJSubHarvesterWifi() override;

    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    // data: the validated fix (QJDaemonLocation).
    void onGpsLocationNotification(int client, int notification, const void* data) override;
    // data: the Wi-Fi notification's record (QJWifiService_Type::NotificationData); scans only.
    void onWifiNotification(int client, int notification, const void* data) override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;
    void uploadHarvestData() override;

    void harvestScan(const QJDaemonLocation& location, QJWifiService_Type::ScanType scanType);
    void harvestAccessPoints(const QJDaemonLocation& location, const std::vector<QJWifiService_Type::AccessPoint>& list);

    // Tests and introspection.
    double lastScanRequestTime() const { return fLastScanRequestTime; }
    double lastScanHarvestTime() const { return fLastScanHarvestTime; }
    uint32_t countForMac(uint64_t mac) const { return fPointsPerMac.count(mac); }
    size_t countedAccessPoints() const { return fPointsPerMac.size(); }
    QJHLocationAwareRequestArchive& store() { return *fStore; }

private:
    // The checks of one access point, in order: infrastructure mode, RSSI, opt-out, the per-source limit
    // (counting its earlier sightings in the same scan).
    bool admitAccessPoint(const QJWifiService_Type::AccessPoint& ap, uint32_t earlierInScan);
    QJWifiService_Type::ScanType nextScanType();

    std::shared_ptr<QJWifiHarvestInterface::External> fExternal;
    std::shared_ptr<QJHarvestMonitorInterface::Gps> fGpsMonitor;
    std::unique_ptr<QJHLocationAwareRequestArchive> fStore;
    int fMaxHarvestWifis = kDefaultMaxHarvestWifis;
    double fLastScanHarvestTime = 0;
    double fLastScanRequestTime = 0;
    int fScanType = kDefaultScanType;
    int fScanTypeIndex = 0;
    QJHarvestSightingCounts<uint64_t> fPointsPerMac{kMaxCountedAccessPoints};
};
