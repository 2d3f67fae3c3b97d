#pragma once
// QJFenceMonitor: decides for every fence the region manager hands it whether the device is inside or
// outside, and tells its clients (the region manager) when that changes (notification 0) or when a fence
// wants fresh access-point data (7). It chooses per fence the cheapest technology that can decide it,
// judges every location the location controller produces, asks for Wi-Fi scans and, as a last resort, a
// GNSS session when a decision is due, and keeps wake timers and outside events (car Bluetooth, charger,
// airplane mode, paired phone, motion) that say when a new look is worth its power. It embeds the cell
// and Wi-Fi sub-monitors and listens to them.
//
// Not a service: a member of the region manager on its silo; every operation takes the notifier's
// recursive mutex. What it asks of other services goes through External (the daemon's proxies by
// default), so that tests stand in for the location controller, Wi-Fi, GNSS and the routine monitor.
#include "Daemon/Core/Fence/QJFenceMonitorTypes.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Log/PVLogOnChange.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class JXActivityAlarmLocal;
class QJFenceMonitorCell;
class QJFenceMonitorWifi;
class QJIFenceAccessPoints;
class QJPersistentTimer;
class QJPowerAssertion;
class QJTimer;
class QJWifiLocationUpdateRequest;
class PVLocationShifter;

class QJFenceMonitor : public QJFenceMonitor_Type::Notifier {
public:
    using Fence = QJFenceManager_Type::Fence;
    using Record = QJFenceMonitorLogic::FenceMonitoringStatus;
    using Tech = QJFenceMonitorLogic::MonitoringTechOptions;

    static constexpr double kMaxRadius = 2128000;
    static constexpr double kMaxSpeed = 45;
    static constexpr double kTriggerHorizon = 855;
    static constexpr double kTrackingHorizon = 1800;
    static constexpr double kSecondsBetweenGPSSessions = 3600;
    static constexpr double kSettledFallback = 300;
    static constexpr int32_t kSettledTriggerType = 128;

    // Recent-event bits (getRecentEvents).
    enum EventBit : int {
        kEventCarBluetooth = 0,
        kEventTrackingWake = 1,
        kEventWatchdog = 5,
        kEventGnss = 6,
        kEventTether = 9,
        kEventCellLocation = 10,
        kEventWifiLocation = 11,
        kEventGpsLocation = 12,
    };

    class External {
    public:
        virtual ~External() = default;
        // Subscribes the monitor to the daemon status, Wi-Fi, Bluetooth and companion notifications.
        virtual void attach(QJFenceMonitor& monitor) = 0;
        virtual void detach() = 0;
        // The location controller's LocationBystander (4), LocationSpectator (3), LocationUnavailable (9).
        virtual void setLocationRegistration(bool registered) = 0;
        virtual bool currentLocation(QJDaemonLocation& out) = 0;
        virtual int locationServicesState() = 0;
        virtual uint32_t providers() = 0;
        virtual bool isWifiTrackingAvailable() = 0;
        // False when the state is not known.
        virtual bool airplaneMode(bool& airplane) = 0;
        virtual bool reachable() = 0;
        // The Wi-Fi service's last scan result: its time and number of access points.
        virtual void scanResult(double& time, size_t& count) = 0;
        virtual void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& request) = 0;
        // The routine monitor's settled trigger (type 128).
        virtual void setSettledTriggerMonitoring(bool on) = 0;
        virtual bool isGnssSupported() = 0;
        // A GNSS provider client registered for its Location and LocationUnavailable; false when none
        // could be made.
        virtual bool startGnssSession() = 0;
        virtual void stopGnssSession() = 0;
        virtual bool isWatch() = 0;
    };
    static std::unique_ptr<External> makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJFenceMonitor(std::shared_ptr<QJIntersiloUniverse> universe,
                            std::unique_ptr<External> external = nullptr,
                            std::shared_ptr<QJIFenceAccessPoints> accessPoints = nullptr);
    ~QJFenceMonitor() override;

    // ---- the region manager's operations ----
    void startMonitoringFences(const std::vector<Fence>& fences);
    void stopMonitoringFences(const std::vector<Fence>& fences);
    void stopMonitoringAllFences();
    static bool canPerformMonitoringForFence(const Fence& fence, Fence& suggested);
    int32_t requestRegionState(const Fence& fence);
    void handleMonitoringDataChanged(const Fence& fence);
    void shutdown() override;

    // ---- technologies and the settled state ----
    Tech getAvailableTech();
    Tech getRequiredTechLevel(const Fence& fence, const Record& record, const QJDaemonLocation& location);
    void adjustTechLevel(const Fence& fence, Record& record, Tech newSet, bool statusChanged);
    bool setSettledNeed(const Fence& fence);
    bool clearSettledNeed(const Fence& fence);
    void setSettledWatching(bool on);
    void onScenarioTrigger(const std::string& triggerClass);
    void onSettledTimerExpired();
    void handleSettled();

    // ---- location judging ----
    void onLocationNotification(int32_t notification, const QJDaemonLocation& location);
    void handleLocation(const QJDaemonLocation& location);
    void handleLocationFence(const QJDaemonLocation& location, const Fence& fence);
    bool shiftLocationForFence(const Fence& fence, QJDaemonLocation& location);
    uint32_t getRecentEvents();

    // ---- scans, watchdog, GNSS ----
    void triggerReceived(const char* reason, bool watchdogNeeded);
    void onConsolidatedTrigger();
    void triggerReceivedNow();
    void requestScan();
    void onLocationWatchdogExpired();
    void handleNoWifiVuvArea();
    void onWifiNotificationState(int32_t notification, bool power);
    void onWifiNotificationScan(int32_t notification);

    // ---- wakes and outside events ----
    void engageContinuousTrackingIfNeeded();
    void scheduleNextTrackingWake();
    void onContinousTrackingTimer();
    void scheduleNextTriggerWake(const char* reason, bool resetCount, double t);
    void onDelayedTriggerTimer();
    void scheduleNextDeassociationDelayedTrigger(double t);
    void onDeAssTriggerTimer();
    // Car kits are known by the platform's device type (17 or 22), not by their class of device.
    void onBluetoothNotification(int32_t notification, const QJBluetoothService_Type::Device& device);
    // The daemon status: battery (7) and airplane mode (8); others are warned about.
    void onStatusNotification(int32_t notification, const QJDaemonStatus_Type::NotificationData& data);
    void onBatteryNotification(double level, bool charged, bool connected, bool wasConnected);
    void onAirplaneModeNotification(bool airplane);
    void onCompanionNotification(int32_t notification, bool connected);
    void onCellMonitorNotification(QJFenceMonitor_Type::Notification n,
                                   const QJFenceMonitor_Type::NotificationData& d);
    void onWifiMonitorNotification(QJFenceMonitor_Type::Notification n,
                                   const QJFenceMonitor_Type::NotificationData& d);

    std::string notificationName(QJFenceMonitor_Type::Notification n) override;
    bool registerForNotificationInternal(QJFenceMonitor_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJFenceMonitor_Type::Notification) override { return true; }

    // ---- diagnostics and tests ----
    bool getRecord(const Fence& fence, Record& out);
    size_t monitoredFenceCount();
    int32_t settledState();
    bool isSettledWatching();
    int32_t watchdogStage();
    int32_t scanRetryCounter();
    bool isConsolidatedTriggerPending();
    bool isContinuousTrackingEngaged();
    double nextTrackingWake();
    int32_t delayedTriggerCount();
    bool isGnssSessionRunning();
    void setMinDistanceToFence(double distance, double timestamp);
    QJFenceMonitorWifi& wifiMonitor() { return *fWifi; }

private:
    struct Clients;
    struct Settings {
        bool useCell = true, useWifi = true, useGps = true, usePipeline = true, issueDelayedTriggers = true;
        double trackingInterval = 900;
        int32_t delayedTriggerCountMax = 3;
        double delayedTriggerInterval = 100;
        bool consolidate = true;
        double consolidateInterval = 2.0;
        bool trackingWakes = true, triggerOnTether = true, useActivityAlarm = false;
    };

    void readSettings();
    void startMonitoring(const Fence& fence, const Record& record);
    void startMonitoringNow(const Fence& fence, const Record& record);
    void stopMonitoringAFence(const Fence& fence);
    void stopMonitoringAFenceNow(const Fence& fence);
    void restartMonitoringForAllFences();
    void adjustLocationRegistration(size_t before, size_t after);
    void handleLocationMonitoredFence(const QJDaemonLocation& location, const Fence& fence, Record& record);
    void checkPostponeContinuousTracking(int32_t type, bool force);
    void requestWifiLocationUpdate(const char* reason);
    void scheduleLocationWatchdog(double interval);
    void cancelLocationWatchdog();
    void startGps(double now);
    void stopGps();
    void cancelTrackingWake();
    void cancelTriggerWake();
    void cancelDeassociationDelayedTrigger();
    void scheduleSettledTimer();
    void cancelSettledTimer();
    void cancelAll();
    void createActivityAlarm(const char* reason);
    void releaseActivityAlarm(const char* reason);
    bool mayMonitor();
    bool mayMonitorFence(const Fence& fence) const;
    double projectedDistance(double t, double horizon) const;
    void assertOwned();

    std::unique_ptr<External> fExternal;
    std::map<Fence, Record> fMonitoredFences;
    std::set<Fence> fNearbyAllowedFences;
    QJDaemonLocation fLastLocation;
    QJDaemonLocation fLastHandledLocation;
    std::unique_ptr<QJFenceMonitorCell> fCell;
    std::unique_ptr<QJFenceMonitorWifi> fWifi;
    std::unique_ptr<Clients> fClients;
    Settings fSettings;
    bool fContinuousTrackingEngaged = false;
    std::unique_ptr<QJPersistentTimer> fTriggerTimer, fDeAssTimer, fTrackingTimer, fWatchdogTimer,
        fSettledTimer;
    double fNextTrackingWake = 0;
    double fLastScanTime = 0;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    bool fNeedWatchdog = false;
    double fLastCellConfirmation = 0;
    bool fGnssRunning = false;
    double fLastGnssSessionStart = 0;
    int32_t fIsWaitingForLocationCount = 0;
    int32_t fScanRetryCounter = 0;
    double fLastWatchdogExpiry = 0;
    double fPreviousWatchdogCall = 0;
    double fPreviousTrackingCall = 0;
    double fPreviousDelayedCall = 0;
    int32_t fDelayedTriggerCount = 0;
    bool fIsAirplaneMode = false;
    bool fIsCompanionConnected = false;
    bool fHasNearbyAllowedFences = false;
    double fMinDistanceToFence = 0;
    double fMinDistanceToFenceTimestamp = 0;
    bool fIsWifiPowered = false;
    std::shared_ptr<QJTimer> fConsolidatedTrigger;
    bool fIsConsolidatedTriggerPending = false;
    double fLastTriggerTime = 0;
    bool fIsSettledWatching = false;
    int32_t fSettledState = QJFenceMonitorLogic::kSettledStateUnknown;
    double fEventTimes[13] = {};
    // One motion alarm at a time while continuous tracking is engaged; fAlive outlives no handler it queued.
    std::shared_ptr<JXActivityAlarmLocal> fActivityAlarm;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
    QJDistanceCalc fDistanceCalc;
    std::unique_ptr<PVLocationShifter> fShifter;
    bool fShutdown = false;
    // Lines of every location or scan that say the same again: written when they change.
    PVLogOnChange fCancelForLocationLog, fCancelWatchdogLog, fTrackingDisabledLog, fCancelTrackingLog;
};
