#pragma once
// QJWifiService: the working object of the Wi-Fi service and the daemon's only link to the platform's
// Wi-Fi manager (Platform/WiFi). It attaches to the manager and its first device, tracks power, Wi-Fi
// tracking, wake-on-WLAN, association, link changes and roams, recovers from manager restarts, runs scans
// one at a time from its scanning queue, keeps the background-scan cache and the entry, exit and dummy
// background networks programmed, ranges with peers, and publishes all of it as notifications 0 to 13
// (QJWifiServiceTypes.h).
//
// Threads: every operation runs on the service's silo ("QJWifiServiceSilo") except the pending scans
// and quiesce requests, which run on the serial queue "QJWifiService scanning". The manager calls back on
// the main run loop (QJCommonGetRunLoop); each callback hops synchronously onto the silo (device
// attachment asynchronously), so nothing on the silo may wait for the main run loop. Locks: the notifier
// mutex first, then fInternalStateMutex (both recursive); the scanning queue takes only the second.
//
// Other silos never hold this object: they reach it through the service object QJWifiServiceAdapter
// (proxy of "QJWifiService") or the facade QJWifiServiceClient. Notes: docs/WiFi.md.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/Bluetooth/QJRangingPeerInternal.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Log/PVLog.h"
#include "Platform/WiFi/PVWiFi.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PVDispatchQueue;
class PVRunLoopSource;

class QJWifiService : public QJWifiService_Type::Notifier {
public:
    using Type = QJWifiService_Type;
    using AccessPoint = Type::AccessPoint;
    using Notifier = QJWifiService_Type::Notifier;

    // The one platform call the service reaches through an owned object (so that the background-network
    // hand-over can be replaced).
    class IExternal {
    public:
        virtual ~IExternal() = default;
        virtual int setBackgroundScanNetworks(const WiFiNetworkListRef& networks) = 0;
    };

    enum GetAccessPointQueryType { kQueryTypeNetwork = 0, kQueryTypeHostedNetwork = 1 };

    QJWifiService(std::shared_ptr<QJIntersiloUniverse> universe, std::unique_ptr<IExternal> external);
    ~QJWifiService() override;

    // ---- notifier ----
    void shutdown() override;
    bool registerForNotificationNumber(int client, int notification, const QJNotifierDataRef& info) override;
    bool unregisterForNotificationNumber(int client, int notification) override;
    void removeClient(int client) override;
    std::string notificationName(Type::Notification n) override;
    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    // ---- own virtual operations ----
    virtual bool isSimulationEnabled() { return false; }
    virtual bool getPower(bool& power);
    virtual void getScanResult(std::vector<AccessPoint>& out, double& time);
    virtual void getBackgroundEntryScanResult(std::vector<AccessPoint>& out, double& time);
    virtual void getBackgroundScanCacheResult(std::vector<AccessPoint>& out, double& time);
    virtual bool startScan(Type::ScanType type, bool lowPriority, bool passive);

    // ---- manager link and power ----
    void allocateWifiManager();
    void processTrackingAndPower();
    bool queryPowerState(bool& power);
    bool setPower(bool on);
    bool setAutoJoin(bool enable);
    void quiesceWifi(bool quiesce);
    void doQuiesceWifi(bool quiesce);
    void onDpcSource();
    bool isWifiTrackingAvailable() const { return fIsWifiTrackingAvailable; }
    bool hasDevice();

    // ---- association ----
    bool getAccessPoint(const WiFiNetworkRef& network, AccessPoint& out, GetAccessPointQueryType type) const;
    bool queryAssociatedNetwork(AccessPoint& out);
    bool isAssociated();
    bool getAssociatedNetwork(AccessPoint& out) const;
    bool getHostedNetwork(AccessPoint& out) const;
    static bool isBadRssi(int32_t rssi) { return rssi < -128 || rssi > 0; }

    // ---- scanning ----
    bool startScan(Type::ScanParameters parameters);
    std::optional<Type::ScanParameters> toWifiScanParameters(Type::ScanType type, int32_t scanMode,
                                                             Type::ScanParameters::Priority priority);
    PVMutableDictionaryRef toWifiDeviceOptions(Type::ScanType type);
    PVMutableDictionaryRef toWifiDeviceOptions(const Type::ScanParameters& parameters);
    void createScanOptions();
    static PVMutableDictionaryRef createScanOptions(int32_t numScans, int32_t scanMode, int32_t phyMode,
                                                    const int32_t* channels, int64_t dwellTimeMs,
                                                    int64_t maxAgeS, bool lowPriority);
    void createScanOptionsChannel();
    void getSupportedChannels(std::vector<int32_t>& out, bool add2Ghz, bool add5Ghz);
    void performPendingScans();
    // The scan in flight on the device being released (a manager restart) fails: its completion cannot
    // come once the old manager is unscheduled. Both locks held.
    void abandonScanOfReleasedDevice();
    void addAccessPoints(const WiFiNetworkListRef& networks, double maxAge, std::vector<AccessPoint>& out,
                         const char* label);
    void logWifiScanResult(const std::vector<AccessPoint>& aps, Type::ScanType type, bool ignored);
    Type::ScanStats takeScanStats();

    // ---- background scans and networks ----
    void turnOnWsb();
    void turnOffWsb();
    void registerWsb(bool isReg);
    void forgetWsbOfOldManager();
    void setExitAndEntryScanNetworks(const std::vector<AccessPoint>& entry,
                                     const std::vector<AccessPoint>& exit);
    bool createBackgroundNetworks(const std::vector<AccessPoint>& aps, WiFiNetworkListRef& out, bool entry);
    bool createBackgroundNetwork(const AccessPoint& ap, WiFiNetworkRef& out, bool entry);
    void setBackgroundScanNetworksInternal();
    void programDummyNetworks(bool turnOn);
    bool replaceMatchingNetworks(const WiFiNetworkListRef& networks);
    static bool readBackgroundScanCacheRecord(const WiFiNetworkRef& record, double now, AccessPoint& ap);
    void setBackgroundExitScanCount(int32_t count);
    void programEntryScanNetworks(const std::vector<AccessPoint>& entry,
                                  const std::vector<AccessPoint>& exit);
    void setEntryScanNetworks(const std::vector<AccessPoint>& aps);
    void setExitScanNetworks(const std::vector<AccessPoint>& aps);
    void clearExitAndEntryScanNetworks(bool reset);
    int32_t programmedNetworkCount() const { return gfNetworks; }
    bool isDummyScan() const { return fIsDummyScan; }
    const std::array<QJMacAddress, 3>& dummyNetworkAddresses() const { return fDummyNetworkAddresses; }

    // ---- ranging ----
    bool startRanging(const std::vector<QJRangingPeerInternal>& peers, double timeout);
    bool allowBeingRanged(const std::vector<QJRangingPeerInternal>& peers, bool enable);
    static PVArrayRef createPVArrayOfPeers(const std::vector<QJRangingPeerInternal>& peers);
    static std::vector<QJWifiRangeResult> parseRangeResults(const PVArrayRef& results, bool isInitiator);

    // ---- handlers of the platform's callbacks (on the silo) ----
    void onWiFiManagerRestartCallback();
    void onWiFiManagerClientWowStateChangedCallback();
    void onWiFiDeviceClientAttachedCallback(const WiFiManagerClientRef& manager,
                                            const WiFiDeviceClientRef& device);
    void onWiFiDeviceClientPowerCallback();
    void onWiFiDeviceClientResumeScanCallback();
    void onWiFiDeviceClientLinkExtendedCallback(const WiFiDeviceLinkEventRef& event);
    void onWiFiDeviceClientBssidChangeCallback(const WiFiNetworkRef& network);
    void onWiFiDeviceClientBgScanSuspendResumeCallback(bool suspended);
    void onWiFiDeviceClientScanCallback(const WiFiNetworkListRef& networks, int error);
    void handleScanCompletion(const WiFiNetworkListRef& networks, int error);
    void onWiFiDeviceClientScanCacheCallback(const PVDictionaryRef& info, const WiFiNetworkListRef& networks,
                                             int error);
    void onWiFiManagerBackgroundScanCallback(const WiFiNetworkListRef& networks);
    void onWiFiManagerBackgroundScanCacheCallback(const WiFiNetworkListRef& networks);
    void onWiFiDeviceClientRangingCallback(const PVArrayRef& results, int error);
    void onWiFiDeviceClientRangingReportCallback(const PVArrayRef& results);

    // The manager client (for the external object).
    WiFiManagerClientRef manager() const { return fWifiManager; }
    Mutex& internalStateMutex() { return fInternalStateMutex; }

    // ---- process-wide state ----
    static std::optional<QJMacAddress> blackListedAP();
    // Tests: forget the tracking capability and the retry token; override the scan-buffer support.
    static void resetProcessStateForTesting();
    static void setScanBufferSupportForTesting(std::optional<bool> supported);

private:
    friend struct QJWifiServiceTrampolines;
    // Runs a handler on the silo from the main run loop's thread (the callback dispatch steps).
    template <class F> void dispatchSync(const char* name, F&& handler);
    void publish(Type::Notification n, const Type::NotificationData& data, bool keep);
    void signalDpc();
    void registerScanUpdateCallback(bool on);
    void resumeClientsOnNewDevice();
    int32_t countOfScanCacheClients();
    void afterScanCacheUnregistration(int client);

    // Owned here (manager link and power).
    bool fPassiveScansOnly = false;
    std::array<QJMacAddress, 3> fDummyNetworkAddresses;
    int32_t fScanCacheClientCount = 0;
    std::shared_ptr<PVRunLoopSource> fDpcSource;
    WiFiManagerClientRef fWifiManager;
    WiFiDeviceClientRef fWifiDevice;
    WiFiNetworkRef fWifiNetwork;
    bool fIsWifiTrackingAvailable = false;
    double fWifiMaxAge = 5.0;
    double fScanBusySince = -1;
    double fBackgroundScanSuspendedSince = -1;
    bool fIsWifiPowered = false;
    std::optional<AccessPoint> fAssociatedAccessPoint;
    std::shared_ptr<PVDispatchQueue> fDispatchQueue;

    // Scanning.
    PVMutableDictionaryRef fScanOptionsFast, fScanOptionsHarvest2GhzSet1, fScanOptionsHarvest2GhzSet2,
        fScanOptionsHarvest5GhzSet1, fScanOptionsHarvest5GhzSet2, fScanOptionsHarvest5GhzSet3,
        fScanOptionsStage1, fScanOptionsStage2, fScanOptionsNormal, fScanOptionsCached,
        fScanOptionsLowPriority, fScanOptionsChannel;
    // A request waits behind the scan in flight and is handed over from that one's completion, on the
    // daemon's own: it keeps the peer whose message asked for it (PVLogPeerScope), and so does the scan in
    // flight, whose completion and result lines are that peer's work.
    struct PendingScan {
        Type::ScanParameters parameters;
        std::optional<PVLogPeer> peer;
    };
    std::deque<PendingScan> fPendingScans;
    std::optional<PVLogPeer> fScanPeer;
    Type::ScanType fScanTypeInFlight = Type::kScanTypeNone;
    bool fScanReplyPending = false;
    double fLastScanStartTime = 0;
    std::weak_ptr<WiFiDeviceClient> fScanDevice; // the device the scan in flight was handed to
    Type::ScanType fLastScanType = Type::kScanTypeNone;
    double fScanResultsTime = 0;
    std::vector<AccessPoint> fScanResults;
    int32_t fLastScanError = 0;
    double fLastScanErrorTime;
    Type::ScanStats fScanStats;

    // Background scans and networks.
    int32_t fWsbState = 0;
    int32_t fWsbRate = 3600;
    bool fWsbActive = false;
    bool fWsbRollover = false;
    bool fIsDummyScan = false;
    int32_t gfNetworks = 0;
    int32_t fDummyNetworkMatchCount = 0;
    WiFiNetworkListRef fEntryNetworks, fExitNetworks;
    std::vector<AccessPoint> fBackgroundEntryResults;
    double fBackgroundEntryResultsTime = 0;
    std::vector<AccessPoint> fBackgroundScanCacheResults;
    double fBackgroundScanCacheResultsTime = 0;

    BasicMutex fInternalStateMutex;
    std::unique_ptr<IExternal> fExternal;
    std::shared_ptr<bool> fAlive;
};

// The external object of the service: hands the background networks to the manager client.
// Whether the device has the background scan buffer (the platform's answer, unless a test set it).
bool QJWifiServiceScanBufferSupported();

class QJWifiServiceExternal : public QJWifiService::IExternal {
public:
    explicit QJWifiServiceExternal(QJWifiService* service) : fService(service) {}
    int setBackgroundScanNetworks(const WiFiNetworkListRef& networks) override;
    void setService(QJWifiService* service) { fService = service; }

private:
    QJWifiService* fService;
};
