#pragma once
// QJCachedLocationController ("CachedLocationController"): while a public-transit route is followed it
// keeps active Wi-Fi scanning and the dynamic Wi-Fi scan-buffer registration on (the scan mode), has the
// traffic bundle's own location provider deliver batched Wi-Fi fixes, and preloads transit tiles around
// the fixes it sees. It publishes its state, Off or Active, as notification 1, never retained. It goes
// Off when the route ends, when the debounce (max(1.5 x expected duration, expected duration + 600 s))
// runs out, or when an exception suspends it: location services off (1), the traffic bundle not
// authorized (2), the maps application "com.veltrix.Vire" terminated (4).
//
// Runs on "QJCachedLocationControllerSilo"; the service object QJCachedLocationControllerAdapter is
// supported only off the watch and the set-top box, on devices whose providers include Wi-Fi.
#include "Daemon/Core/ClientManagement/QJCachedLocationControllerTypes.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Positioning/Transit/QJCachedLocationControllerProtocol.h"
#include "Daemon/Positioning/Transit/QJRouteListener.h"
#include "Daemon/Positioning/Transit/QJTransitTilePreloader.h"
#include "Daemon/Positioning/Utilities/QJWifiScanner.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

class QJServiceLocationProvider;
class QJTimer;
class QJClientAuthorizationCacheProtocol;

// The scan mode: 0 off, 1 on (active Wi-Fi scans every 10 s, held off by good GNSS fixes, and the
// dynamic scan-buffer registration at rate 10).
class QJCachedLocationScanMode {
public:
    enum CachedLocationScanPowerMode : int32_t { kOff = 0, kOn = 1 };

    explicit QJCachedLocationScanMode(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJCachedLocationScanMode();

    // False when the mode is already the current one, and for a mode other than 0 or 1 (stored, with
    // nothing started or stopped).
    bool setScanMode(int32_t mode);
    int32_t mode() const { return fMode; }
    const QJOldWifiScanner& scanner() const { return *fScanner; }
    const QJTransitWsbClient& wsb() const { return *fWsb; }
    static const QJOldWifiScanner::ScanningPolicy& scanningPolicy();

private:
    int32_t fMode = kOff;
    std::unique_ptr<QJOldWifiScanner> fScanner;
    std::unique_ptr<QJTransitWsbClient> fWsb;
};

class QJCachedLocationController : public QJIRouteListener::INotifier,
                                   public QJCachedLocationController_Type::Notifier {
public:
    using Type = QJCachedLocationController_Type;
    using State = Type::CachedLocationState;
    enum CacheException : uint32_t {
        kExceptionLocationServicesDisabled = 1,
        kExceptionTrafficNotAuthorized = 2,
        kExceptionMapsTerminated = 4,
    };
    static constexpr double kNoDebounce = std::numeric_limits<double>::max();
    static constexpr double kInitialDebounce = 300;
    static constexpr const char* kMapsBundleIdentifier = "com.veltrix.Vire";
    // A platform path: its client key is made below the root (QJClientKeyForPlatformBundle).
    static constexpr const char* kTrafficBundle = "/System/Library/LocationBundles/Traffic.bundle";

    explicit QJCachedLocationController(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJCachedLocationController() override;

    static const char* stateToString(State state);

    void onStartTransitRoute(double expectedDuration, const QJClientLocationCoordinate& coordinate) override;
    void onEndTransitRoute() override;
    std::string notificationName(Type::Notification n) override { return std::to_string(n); }
    void shutdown() override;
    bool registerForNotificationInternal(Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(Type::Notification) override { return true; }

    // Callbacks, on the silo.
    void onLocationUpdateNotification(QJLocationProvider_Type::Notification n,
                                      const QJLocationProvider_Type::NotificationData& data);
    void onClientManagerNotification(QJClientManager_Type::Notification n,
                                     const QJClientManager_Type::NotificationData& data);
    void onAppMonitorNotification(QJAppMonitor_Type::Notification n,
                                  const QJAppMonitor_Type::NotificationData& data);
    void onTransitDebounceTimer();

    void setStateAndUpdateDebounceTimout(State state, double debounce);
    void suspendForException(uint32_t exception);
    void resumeForException(uint32_t exception);

    State state() const { return fState; }
    double debounce() const { return fDebounce; }
    uint32_t exceptions() const { return fExceptions; }
    double debounceFireTime() const;
    QJCachedLocationScanMode& scanMode() { return fScanMode; }
    QJRouteListener* routeListener() { return fRouteListener.get(); }
    QJTransitTilePreloader& preloader() { return fPreloader; }
    QJServiceLocationProvider* trafficProvider() { return fTrafficProvider.get(); }

private:
    void teardown();

    std::shared_ptr<QJServiceLocationProvider> fTrafficProvider;
    std::unique_ptr<QJLocationProvider_Type::Client> fTrafficClient;
    std::unique_ptr<QJClientManager_Type::Client> fManagerClient;
    std::unique_ptr<QJAppMonitor_Type::Client> fAppMonitorClient;
    std::shared_ptr<QJTimer> fDebounceTimer;
    State fState = Type::kOff;
    double fDebounce = kInitialDebounce;
    uint32_t fExceptions = 0;
    QJCachedLocationScanMode fScanMode;
    std::unique_ptr<QJTransitTilePreloaderExternal> fPreloaderExternal;
    QJTransitTilePreloader fPreloader;
    std::unique_ptr<QJRouteListener> fRouteListener;
    std::shared_ptr<QJClientAuthorizationCacheProtocol> fAuthorizationCache;
    bool fTornDown = false;
};

class QJCachedLocationControllerAdapter : public QJNotifierServiceAdapter,
                                          public virtual QJCachedLocationControllerProtocol {
public:
    QJCachedLocationControllerAdapter();
    ~QJCachedLocationControllerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Not on the watch or the set-top box; only with Wi-Fi positioning among the platform's providers.
    static bool isSupported();
    static void setSupportedForTesting(std::function<bool()> supported);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJCachedLocationController* adaptee() const { return fController.get(); }

private:
    std::shared_ptr<QJCachedLocationController> fController;
};
