#pragma once
// QJBTLERangeManagerConcrete: ranges beacons for the clients of "QJBTLERangeManager". While some client
// has a region registered and Bluetooth LE is powered it keeps the beacon provider's scan running; each
// scan report updates a cache of beacons (one RSSI range calculator each, kept 10 s after the beacon's
// newest sample) and is answered with one report per registered region holding the cached beacons that
// belong to it. While Bluetooth LE is off every region is reported as not rangeable (status 1).
//
// The cache is keyed by whatever identifiers nearby transmitters advertise, so it is bounded: a new
// beacon beyond kMaxCachedBeacons evicts the least recently seen one.
//
// Runs on its universe's silo; every operation takes the notifier's (recursive) mutex.
#include "Daemon/Core/Fence/QJBTLERangeManager.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLERSSIRangeCalculator.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProvider_Type.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QJBTLEBeaconProviderProtocol;

class QJBTLERangeManagerConcrete : public QJBTLERangeManager {
public:
    using Region = QJBTLEBeaconRegion_Type::Region;
    using MonitoredRegions = QJBTLEBeaconRegion_Type::MonitoredRegions;
    using Notification = QJBTLERangeManager_Type::Notification;

    static constexpr size_t kMaxCachedBeacons = 256;
    static constexpr double kBeaconExpiry = 10.0; // seconds without a sample

    struct CachedBeacon {
        Region region;
        std::unique_ptr<QJBTLERSSIRangeCalculator> calculator;
        double lastSeen = 0;
        // The region's UUID in canonical form (none when it does not parse), kept with the region so that
        // each report's zone match parses nothing.
        std::optional<std::string> canonicalUUID;
        // The samples of the report being taken in, handed to the calculator together after it.
        std::vector<QJBTLERSSIRangeCalculator_Type::ScannedSample> pending;
        CachedBeacon();
        ~CachedBeacon();
        CachedBeacon(CachedBeacon&&) noexcept;
        CachedBeacon& operator=(CachedBeacon&&) noexcept;
    };

    struct RegisteredRegion : Region {
        int32_t count = 0;
        RegisteredRegion() = default;
        explicit RegisteredRegion(const Region& region) : Region(region) {}
    };

    enum RangingExceptions : uint32_t {
        kRangingExceptionBluetoothOff = 1,
    };

    explicit QJBTLERangeManagerConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJBTLERangeManagerConcrete() override;

    // Stops, lets go of the provider and motion clients and forgets the cache and the registered regions;
    // the notifier itself stays open.
    void shutdown() override;
    bool hasEnded() const { return fEnded; }
    using QJBTLERangeManager::registerForNotification;
    bool registerForNotification(int client, Notification n, const MonitoredRegions& regions) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    bool isRangingAvailable() override { return true; }

    void onBeaconNotification(QJBTLEBeaconProvider_Type::Notification n,
                              const QJBTLEBeaconProvider_Type::NotificationData& data);
    void onMotionStateNotification(QJMotionState_Type::Notification n,
                                   const QJMotionState_Type::NotificationData& data);

    // ---- state, for tests and benchmarks (under the mutex) ----
    bool isStarted();
    uint32_t exceptions();
    size_t cachedBeaconCount();
    bool isCached(const std::string& beaconId);
    // The count of the registered region with this description; 0 when none.
    int32_t registrationCount(const Region& region);
    size_t registeredRegionCount();

private:
    static void beaconTrampoline(int, const QJBTLEBeaconProvider_Type::Notification& n,
                                 const QJBTLEBeaconProvider_Type::NotificationData& data, void* context);
    static void motionTrampoline(int, const QJMotionState_Type::Notification& n,
                                 const QJMotionState_Type::NotificationData& data, void* context);

    bool hasException() const { return fExceptions != 0; }
    void unlockedStartIfInterested();
    void unlockedStopIfNotInterested();
    void unlockedStart();
    void unlockedStop();
    void unlockedSuspendForException(uint32_t exceptions);
    void unlockedResumeForException(uint32_t exceptions);
    void notifyUnavailable(const Region& region, int client);
    void updateCache(const std::vector<QJBTLEBeaconProvider_Type::ProximityDevice>& devices);
    void expireCache();
    void evictLeastRecentlySeen();
    void eraseCached(std::map<std::string, CachedBeacon>::iterator it);
    void postReports();
    static void logPowerEvent(const char* key, const MonitoredRegions& regions);

    std::shared_ptr<QJBTLEBeaconProviderProtocol> provider();

    std::shared_ptr<QJBTLEBeaconProviderProtocol> fProvider;
    std::unique_ptr<QJBTLEBeaconProvider_Type::Client> fBeaconClient;
    std::unique_ptr<QJMotionState_Type::Client> fMotionClient;
    std::map<std::string, CachedBeacon> fCache;
    // fCache's entries by their keys (views of the map's own, stable, key strings): a report's samples
    // are looked up by hash rather than by a walk of string comparisons.
    struct IdentifierHash {
        size_t operator()(std::string_view text) const noexcept;
    };
    std::unordered_map<std::string_view, std::map<std::string, CachedBeacon>::iterator, IdentifierHash>
        fCacheIndex;
    uint32_t fExceptions = 0;
    QJMotionActivity fActivity{};
    // By every field the region defines (its UUID by value): the text form drops a minor without a major.
    std::map<Region, RegisteredRegion> fRegistered;
    bool fStarted = false;
    std::atomic<bool> fEnded{false};
};
