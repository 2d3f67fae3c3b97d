#pragma once
// QJBTLEBeaconProviderConcrete: the working object of "QJBTLEBeaconProvider" on "QJBTLEBeaconProviderSilo",
// over the proximity bridge (QJYBBridge). It keeps the registry of proximity zones (reference counted, in
// zone order) and decides per zone whether entry and exit come from the background zone tracker or from
// its own short best-effort scans; it runs reference-counted beacon scans and posts what they saw once a
// second (kind 0, also when nothing was seen); it follows the availability of Bluetooth LE (kind 2, kept as
// last data); and it wakes on a persistent timer and on the daemon's wake notification to look at
// best-effort zones again. It also makes the device advertise as a beacon (the advertising half,
// QJBTLEBeaconProviderAdvertising.cpp), remembered in the setting "BeaconAdvertiserData".
//
// Best effort: a zone is inside on the first flush whose devices match it, and outside only once it has
// been missed for kExitThreshold seconds within one scan; a pass scans for kBestEffortScanDuration under a
// power assertion. A zone handed to the tracker that has no transition within kEntryTimeout is reported
// outside. Registrations start and stop nothing: scans and zones follow the explicit operations.
//
// The scan cache holds at most kMaxScanCacheDevices devices per one-second window: every nearby transmitter
// can add records, so beyond that the window's further devices are dropped (counted, logged at the post).
//
// Everything runs on the provider's silo under the notifier's recursive mutex; the bridge and the
// peripheral manager deliver on the silo's queue. Notes: docs/BeaconProvider.md.
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProvider.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Core/PVType.h"
#include "Platform/LocationFramework/QJBeaconRegion.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PVPeripheralManager;
class QJPersistentTimer;
class QJPeripheralManagerDelegate;
class QJPowerAssertion;
class QJTimer;
class QJYBBridge;
class QJYBZone;
class QJSilo;
struct PVError;

class QJBTLEBeaconProviderConcrete : public QJBTLEBeaconProvider {
public:
    struct ZoneEntry {
        bool bestEffort = false;
        bool trackerRegistered = false;
        bool exitPending = false;
        double firstExit = 0; // monotonic seconds
        int32_t state = QJBTLEBeaconProvider_Type::kZoneStateUndetermined;
        int32_t refCount = 0;
    };
    using Zones = std::map<QJBTLEBeaconProvider_Type::ProximityZone, ZoneEntry>;

    enum class DetectReason { kPowerOn, kZoneAdded, kWake, kTimer };

    static constexpr double kExitThreshold = 5.0;
    static constexpr double kEntryTimeout = 8.0;
    static constexpr double kBestEffortScanDuration = 6.299999952316284;
    static constexpr double kPowerAssertionTimeout = 10.299999952316284;
    static constexpr double kWakeMinimumInterval = 15.0;
    static constexpr double kRescheduleMinimumInterval = 120.0;
    static constexpr double kDefaultBestEffortInterval = 900.0;
    static constexpr size_t kMaxScanCacheDevices = 512;
    static constexpr const char* kZoneDetectionTimerIdentifier = "com.veltrix.vantaged.beaconprovider";
    static constexpr const char* kAdvertiserDataKey = "BeaconAdvertiserData";
    static constexpr const char* kAdvertisedRegionIdentifier = "com.veltrix.vantaged.demo";

    // What the platform answers unless given (tests): whether the zone tracker watches zones in the
    // background (provider bit 21), and whether best effort runs for tracked zones too.
    struct Options {
        std::optional<bool> backgroundZoneMonitoring;
        std::optional<bool> bestEffortAlways;
    };

    // On the universe's silo: reads the settings, registers for the wake notification, posts kind 2 (not
    // powered), makes the bridge and resumes remembered advertising.
    explicit QJBTLEBeaconProviderConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                          const Options& options = {});
    ~QJBTLEBeaconProviderConcrete() override;

    // Drops the persistent timer, the daemon-status client, the flush timer, the bridge and a held power
    // assertion; zones, cache and advertising stay as they are.
    void shutdown() override;

    bool registerForNotificationInternal(QJBTLEBeaconProvider_Type::Notification n) override;
    bool unregisterForNotificationInternal(QJBTLEBeaconProvider_Type::Notification n) override;

    bool addProximityZone(const QJBTLEBeaconProvider_Type::ProximityZone& zone) override;
    bool removeProximityZone(const QJBTLEBeaconProvider_Type::ProximityZone& zone) override;
    void removeAllProximityZones() override;
    void requestScan(double duration) override;
    void startScan() override;
    void stopScan() override;
    bool advertiseSelfAsBeaconForRegion(const std::shared_ptr<QJBeaconRegion>& region,
                                        int32_t power) override;
    bool startBeaconAdvertising() override;
    // Expects the mutex held.
    void stopBeaconAdvertising();

    // Callbacks (on the silo).
    void onZoneDetectionTimer();
    void onDaemonStatusNotification(QJDaemonStatus_Type::Notification n);

    // What tests look at (on the silo).
    const Zones& zones() const { return fZones; }
    int32_t scanReferenceCount() const { return fScanReferenceCount; }
    int32_t bestEffortZoneCount() const { return fBestEffortZoneCount; }
    bool bluetoothPowered() const { return fBluetoothPowered; }
    size_t scanCacheSize() const { return fScanCache.size(); }
    double lastZoneDetectionSchedule() const { return fLastZoneDetectionSchedule; }
    double lastBestEffortScan() const { return fLastBestEffortScan; }
    double bestEffortInterval() const { return fBestEffortInterval; }
    bool bestEffortScheduleEnabled() const { return fBestEffortScheduleEnabled; }
    bool supportsBackgroundZoneMonitoring() const { return fSupportsBackgroundZoneMonitoring; }
    bool powerAssertionHeld() const;
    const std::optional<QJBeaconRegion>& advertisedRegion() const { return fAdvertisedRegion; }
    int32_t advertisedPower() const { return fAdvertisedPower; }
    bool hasPeripheralManager() const { return fPeripheralManager != nullptr; }

    // The ProximityZone of the bridge's parts (each present part sets its flag); none for a major without
    // a UUID or a minor without a major.
    static std::optional<QJBTLEBeaconProvider_Type::ProximityZone>
    convertBridgeRegion(const std::optional<std::string>& uuid, const std::optional<uint16_t>& major,
                        const std::optional<uint16_t>& minor);
    // The bridge's zone of a registry zone: its identifier joins the UUID text, the major and the minor with
    // dots, an absent part written "nil".
    static QJYBZone bridgeZone(const QJBTLEBeaconProvider_Type::ProximityZone& zone);
    // The device of one scanner record; none (with the log line) when the record is not used.
    static std::optional<QJBTLEBeaconProvider_Type::ProximityDevice>
    deviceFromRecord(const PVDictionaryRef& record);

private:
    friend class QJPeripheralManagerDelegate;

    void unlockedStartScan();
    void unlockedStopScan();
    void unlockedPostAndClearScanCache();
    void unlockedPerformZoneDetectionWithCache();
    void unlockedDetectBestEffortZones(DetectReason reason);
    void unlockedResetBestEffortExitState();
    void unlockedScheduleZoneDetectionTimer(bool force);
    int32_t unlockedCountTrackedZones() const;
    void unlockedDropZoneDetectionTimer();
    void unlockedPostZoneState(const QJBTLEBeaconProvider_Type::ProximityZone& zone, int32_t state);
    // The registry entry of the zone, or of the same identity written in another letter case.
    Zones::iterator findZone(const QJBTLEBeaconProvider_Type::ProximityZone& zone);

    void onBridgeState(int32_t state);
    void onScanRecord(const PVDictionaryRef& record, const PVError* error);
    void onZoneTransition(const QJYBZone& zone, int32_t trackerState, const PVError* error);
    void onRegionEntryTimeout(const QJBTLEBeaconProvider_Type::ProximityZone& zone);

    void beaconAdvertiseFromDefaults();

    // Runs block on the silo after delay while this provider lives.
    void later(double delay, std::function<void()> block);

    std::shared_ptr<QJSilo> fSilo;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
    std::unique_ptr<QJYBBridge> fBridge;
    bool fBluetoothPowered = false;
    bool fBridgeStateKnown = false; // the bridge has reported a state other than its first "not ready"
    int32_t fScanReferenceCount = 0;
    std::shared_ptr<QJTimer> fScanFlushTimer;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    std::unique_ptr<QJPersistentTimer> fZoneDetectionTimer;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    int32_t fBestEffortZoneCount = 0;
    bool fSupportsBackgroundZoneMonitoring = false;
    std::optional<bool> fBestEffortAlways;
    double fBestEffortInterval = kDefaultBestEffortInterval;
    bool fBestEffortScheduleEnabled = true;
    double fLastZoneDetectionSchedule = 0;
    double fLastBestEffortScan = 0;
    std::vector<QJBTLEBeaconProvider_Type::ProximityDevice> fScanCache;
    size_t fScanCacheDropped = 0;
    Zones fZones;

    // Advertising.
    std::shared_ptr<PVPeripheralManager> fPeripheralManager;
    std::unique_ptr<QJPeripheralManagerDelegate> fPeripheralDelegate;
    std::optional<QJBeaconRegion> fAdvertisedRegion;
    int32_t fAdvertisedPower = -1;
};
