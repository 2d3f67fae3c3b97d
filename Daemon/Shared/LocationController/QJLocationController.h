#pragma once
// QJLocationController: the service ("QJLocationController") through which every fix of every location
// provider passes on its way to the daemon's components. It discovers the providers the device has
// (Wi-Fi 1, unified cell 2, GNSS 4, accessory 6, simulated 7), turns its clients' registrations into a
// required granularity (-1 none, 0 coarse, 1 fine, 2 full), starts providers along the ladder of
// granularities and stops them again, stops less desirable providers while a better one delivers,
// selects among their fixes and publishes one location stream (kinds 0, 9, 10, 11, 20 to 23 and 28).
//
// It is itself a location provider (name "controller"), but registrations go straight to the notifier
// template: LocationFine and LocationCoarse are kinds of their own here. Everything runs on
// "QJLocationControllerSilo" under the provider base's mutex; the unavailable timer and the two run-loop
// sources (technology status, active providers) live on the main run loop and hop synchronously onto the
// silo. Other silos reach it through QJLocationControllerAdapter and QJLocationController_Type::Client.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationController/PropagationDataHistory.h"
#include "Daemon/Shared/LocationController/QJLocationControllerFilter.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Log/PVLogOnChange.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class PVRunLoopSource;
class PVRunLoopTimer;
class QJHeronController;
class QJDavezadaZerivedSpeedEstimator;
class QJDaemonStatusProtocol;
struct QJWifiService_Type;
struct QJClientManager_Type;
struct QJDataProtectionManager_Type;
struct QJBluetoothService_Type;
struct QJCompanionNotifier_Type;

class QJLocationController : public QJLocationProvider {
public:
    enum LocationProvider : int32_t {
        kLocationProviderNone = 0,
        kLocationProviderWifi = 1,
        kLocationProviderCell = 2,
        kLocationProviderGnss = 4,
        kLocationProviderAccessory = 6,
        kLocationProviderSimulated = 7,
    };
    using Granularity = int8_t;
    static constexpr Granularity kGranularityNone = -1;
    static constexpr Granularity kGranularityCoarse = 0;
    static constexpr Granularity kGranularityFine = 1;
    static constexpr Granularity kGranularityFull = 2;
    // The ladder was climbed to its end without a provider to start.
    static constexpr Granularity kGranularityExhausted = 3;
    // Greater is more desirable; -1 takes no part.
    using DynamicLocationProvider = int8_t;

    struct LocationProviderInfo {
        LocationProvider provider = kLocationProviderNone;
        std::string name;
        std::string serviceName;
        QJDaemonLocation lastLocation;
        QJDaemonLocationPrivate lastLocationPrivate;
        int32_t technology = kQJLocationTypeUnknown;
        Granularity granularity = kGranularityNone;
        DynamicLocationProvider desirability = -1;
        bool unavailable = true;
        bool active = false;
    };

    enum NegativeEvent : int {
        kEventWifiOff = 0,
        kEventApSleep,
        kEventLocked,
        kEventNoReach,
        kEventUnassociated,
        kEventAirplane,
        kEventToggleOff,
        kEventBatterySaver,
        kEventBtOff,
        kEventBtDisconnect,
        kEventCWApart,
        kNegativeEventCount,
    };
    struct NegativeEventEntry {
        const char* name = "";
        bool state = false;
        double lastChange = 0;
    };

    static constexpr double kUnavailableTimeout = 15; // seconds
    static constexpr double kSnapshotInterval = 900;  // seconds between state snapshots
    static constexpr int kTriage = 7;

    // filter: the fix post-processing; null builds the controller's own (QJLocationControllerMakeFilter).
    explicit QJLocationController(std::shared_ptr<QJIntersiloUniverse> universe,
                                  std::unique_ptr<QJLocationControllerFilter> filter = nullptr);
    ~QJLocationController() override;

    // ---- the provider base's slots ----
    void shutdown() override;
    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    void notifyClientsWithData(Notification n, const NotificationData& data, bool retain, int client = -1,
                               bool simulated = false) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void start() override;
    bool updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) override;
    void setSimulationEnabled(bool enabled) override;

    // ---- providers and granularity ----
    static Granularity granularityForKind(Notification n);
    void startLocation(Granularity g);
    void stopLocation(Granularity g);
    void startLocation(LocationProvider p);
    void stopLocation(LocationProvider p);
    void stopLessDesirableProviders(DynamicLocationProvider d, bool keepGnss);
    void restartLessDesirableProviders(DynamicLocationProvider d);
    double getDesiredAccuracy();

    // ---- provider notifications, fix selection and publication ----
    void onProviderNotification(LocationProvider p, Notification n, const NotificationData& data);
    void onGpsNotification(Notification n, const NotificationData& data);
    void onAccessoryNotification(Notification n, const NotificationData& data);
    bool notifyLocation(LocationProvider p, const NotificationData& data);
    bool shouldNotify(double now, LocationProvider p, const NotificationData& data);
    static bool isLocationTypeSupported(int32_t type);
    double getComparisonRadius(const QJDaemonLocation& location) const;
    void notifyUnfilteredLocation(const NotificationData& data);
    void gpsOdometerHelper(const NotificationData& data);
    // Feeds a batch's fixes, in order, to the derived speed estimator; true when it took any of them.
    bool feedBatchedLocations(const std::shared_ptr<const QJBatchedLocations>& batch);
    void publishPropagatedCoordinates(NotificationData data);
    void onGpsActiveNotification(const QJLocationProvider_Type::TechnologyStatus& status);
    void onGpsSignalQualityNotification(QJLocationProvider_Type::SignalQuality quality);
    void onGpsPropagationNotification(const NotificationData& data);

    // ---- unavailability, technology status, events, other services ----
    bool notifyLocationUnavailable(LocationProvider p);
    void onLocationUnavailableTimer();
    void signalTechStatusChanged();
    void sendTechStatusNotification();
    void checkActiveProviders();
    bool getActiveTechs(std::set<int>& out);
    void handleStateEvent(NegativeEvent e, bool on);
    void checkStateLogging();
    void onStatusNotification(int32_t kind, const QJDaemonStatus_Type::NotificationData& data);
    void onWifiServiceNotification(int32_t kind, bool power, bool associated);
    void onClientNotification(int32_t kind, int32_t locationServicesState);
    void onDataProtectionNotification(int32_t kind, int32_t availability);
    void onBluetoothNotification(int32_t kind, bool power);
    void onCompanionNotification(int32_t kind, bool connected);
    void clearAllDavezadaZata();

    QJLocationControllerFilter& filter() { return *fFilter; }
    void setGpsAssistantHasClients(bool hasClients, int32_t notification);
    // The map matcher's attempts, misses and missing-data counts since the last call.
    void getMapMatchingMetrics(QJDaemonStats_Type::LocationMapMatching& record);

    // ---- state, for the service object and tests (under the mutex) ----
    Granularity requiredGranularity() const { return fRequiredLocationGranularity; }
    Granularity activeGranularity() const { return fActiveLocationGranularity; }
    const std::map<LocationProvider, LocationProviderInfo>& providers() const { return fProviders; }
    LocationProvider currentProvider() const { return fCurrentProvider; }
    LocationProvider mostConfidentProvider() const { return fMostConfidentProvider; }
    const NegativeEventEntry& event(NegativeEvent e) const { return fEvents[e]; }
    // The unavailable timer's next fire date; the largest double while disarmed.
    double unavailableTimerFireDate() const;
    static const char* providerName(LocationProvider p);

private:
    using ProviderClient = QJLocationProvider_Type::Client;
    struct ProviderContext {
        QJLocationController* controller;
        LocationProvider provider;
    };
    struct Settings {
        double rescalePipelinedRadius = 0;
        bool dynamicLocationProviders = true;
        double forcedHorizontalAccuracy = -1;
        bool disableIntegrityMonitoring = false;
        bool useLocationKFAsDefaultProvider = true;
        bool enableMapMatching = true;
        bool forceMapMatching = false;
        bool gpsConformanceTestMode = false;
        bool notifyAllLocations = false;
    };

    void readSettings();
    void createServiceClients();
    void createRunLoopObjects();
    void addProvider(LocationProvider p, std::string name);
    void propagateRegistration(bool onRegistration);
    // Registers (on) or unregisters a provider's client, or every provider's, for a kind without info.
    void forward(LocationProvider p, Notification n, bool on);
    void forwardToEveryProvider(Notification n, bool on);
    void updateGnssOperatingMode(Notification n);
    RegInfo providerRegInfo(QJLocationProvider_Type::OperatingMode mode);
    ProviderClient* providerClient(LocationProvider p);
    LocationProviderInfo* record(LocationProvider p);
    bool hasClients(Notification n);
    void setHeronForGranularity(Granularity g);
    // A provider's last fix with a lifespan that has not run out by now.
    static bool hasLiveFix(const LocationProviderInfo& r, double now);
    void logStillAvailable(const LocationProviderInfo& r, double now);
    void armUnavailableTimer(double fireDate);
    void disarmUnavailableTimer();
    bool isDeviceSleeping();
    void logFix(const char* tag, const NotificationData& data);
    void assertOwned(int line) const;

    static void onProviderCallback(int, const Notification& n, const NotificationData& data, void* context);

    Settings fSettings;
    QJDistanceCalc fDistanceCalc;
    std::unique_ptr<QJLocationControllerFilter> fFilter;
    PropagationDataHistory fPropagationHistory;
    std::unique_ptr<QJHeronController> fHeron;
    // Phones only: the speed from successive Wi-Fi fixes attached to published fixes.
    std::unique_ptr<QJDavezadaZerivedSpeedEstimator> fDerivedSpeed;
    // Expires with the controller: main-run-loop callbacks already waiting for the silo check it there.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);

    Granularity fRequiredLocationGranularity = kGranularityNone;
    Granularity fActiveLocationGranularity = kGranularityNone;
    LocationProvider fCurrentProvider = kLocationProviderNone;
    LocationProvider fMostConfidentProvider = kLocationProviderNone;
    std::map<LocationProvider, LocationProviderInfo> fProviders;
    std::map<LocationProvider, std::unique_ptr<QJLocationProvider_Type::Client>> fProviderClients;
    std::map<LocationProvider, std::unique_ptr<ProviderContext>> fProviderContexts;
    std::shared_ptr<QJLocationProviderProtocol> fGnssProxy;
    bool fDiscovered = false;
    bool fRunMapMatching = false;
    bool fGnssHardwareActive = false;
    bool fProvidersActive = false;

    std::shared_ptr<PVRunLoopTimer> fUnavailableTimer;
    std::shared_ptr<PVRunLoopSource> fTechStatusSource;
    std::shared_ptr<PVRunLoopSource> fCheckActiveSource;
    std::array<NegativeEventEntry, kNegativeEventCount> fEvents{};
    double fLastStateSnapshot = 0;

    struct ServiceClients;
    std::unique_ptr<ServiceClients> fServiceClients;
    std::shared_ptr<QJDaemonStatusProtocol> fDaemonStatusProxy;
    PVLogOnChange fRegistrationLog;
    PVLogOnChange fStoppingLog;
};
