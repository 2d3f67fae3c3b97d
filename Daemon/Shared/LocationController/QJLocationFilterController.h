#pragma once
// QJLocationFilterController: the location controller's post-processing of fixes. It filters coarse
// fixes through the dual-mode Kalman filter and keeps the last filtered location; feeds that filter with
// motion activity, device sleep and wake and the loss of the serving cell, which it hears as a notifier
// client; hosts map matching (the road and outdoor engines, their network permission, route hints and
// the foreground state of location applications); combines accessory vehicle speed with GNSS speed; and
// owns the integrity monitor, which it feeds with the motion activity and the sleep announcement.
//
// Owned by the location controller and used only on its silo; the notifier callbacks assert that.
#include "Daemon/Positioning/GPS/Integrity/QJIntegrityMonitor.h"
#include "Daemon/Positioning/MapMatching/QJMapMatcherNetworkUsage.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingEngine.h"
#include "Daemon/Positioning/MapMatching/QJMapRouteHintController.h"
#include "Daemon/Positioning/MapMatching/QJOutdoorMatchingEngine.h"
#include "Daemon/Positioning/MapMatching/QJVehicleSpeedFilter.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Daemon/Positioning/Utilities/QJKalmanFilter.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJTelephonyServiceProtocol;
namespace QJDaemonStats_Type {
struct LocationMapMatching;
}

class QJLocationFilterController {
public:
    // What the controller learns from the platform description. The daemon's answers come from
    // platform(); tests give their own. The telephony service and the client manager are asked through
    // the universe's vendor, the home-screen shell through the platform's application state.
    struct Environment {
        bool platformSupportsMapMatching = false;
        bool platformSupportsOutdoorMatching = false;
        bool hasMotionCoprocessor = false;
        // The map geometry by the name "MapMatchingGeometryType" gives (QJMapGeometry::create when unset).
        std::function<QJMapGeometryPtr(const std::string& name)> makeGeometry;

        // The platform description.
        static Environment platform();
    };

    static constexpr const char* kMapsBundleIdentifier = "com.veltrix.Vire";

    explicit QJLocationFilterController(std::shared_ptr<QJIntersiloUniverse> universe);
    QJLocationFilterController(std::shared_ptr<QJIntersiloUniverse> universe, Environment environment);
    ~QJLocationFilterController();
    QJLocationFilterController(const QJLocationFilterController&) = delete;
    QJLocationFilterController& operator=(const QJLocationFilterController&) = delete;

    void resetFilter();
    bool filterLocation(const QJDaemonLocation& in);
    // True when the last filtering left an estimate (horizontal accuracy not negative).
    bool getFilteredLocation(QJDaemonLocation& out) const;
    // The integrity check of an incoming fix, which the monitor may widen or raise. True: reject it.
    bool updateIM(QJDaemonLocation& location) { return fIntegrityMonitor.updateIM(location); }

    bool matchLocation(QJDaemonLocation& location, QJDaemonLocationPrivate& privatePart);
    bool matchPropagatedCoordinates(QJLocationProvider_Type::NotificationData& data);
    void startMapMatching();
    void stopMapMatching();
    void resetMapMatching();
    void setGpsSignalQuality(int32_t quality);
    void setGpsAssistantHasClients(int32_t notification, bool hasClients);
    void fillMapMatchingMetric(QJDaemonStats_Type::LocationMapMatching& record);
    void updateAirborneActivity(bool isAirborne);
    void setLocationApplicationIsForeground(bool isForeground, bool isMaps);

    void updateVehicleSpeedWithLocation(const QJDaemonLocation& location, bool& valid, double& speed);
    void updateVehicleSpeedFromAccessory(double time, double speed, bool& valid, double& outSpeed);

    // The notification handlers (the notifier callbacks reach them through the trampolines below).
    void onMotionNotification(int client, QJMotionState_Type::Notification notification,
                              const QJMotionActivity& activity);
    void onDaemonStatusNotification(int client, QJDaemonStatus_Type::Notification notification,
                                    const QJDaemonStatus_Type::NotificationData& data);
    void onSignalEnvironmentNotification(int client,
                                         QJSignalEnvironmentProvider_Type::Notification notification,
                                         const QJSignalEnvironmentProvider_Type::NotificationData& data);
    void onTelephonyNotification(int client, QJTelephonyService_Type::Notification notification,
                                 const QJTelephonyService_Type::NotificationData& data);
    void onAppNotification(int client, QJAppMonitor_Type::Notification notification,
                           const QJAppMonitor_Type::NotificationData& data);

    QJIntegrityMonitor& integrityMonitor() { return fIntegrityMonitor; }
    QJDualModeKalmanFilter& kalmanFilter() { return fKalmanFilter; }
    QJMapMatchingEngine* mapMatchingEngine() const { return fMapMatchingEngine.get(); }
    QJOutdoorMatchingEngine* outdoorMatchingEngine() const { return fOutdoorMatchingEngine.get(); }
    const QJMapMatcherNetworkUsage& networkUsage() const { return fNetworkUsage; }
    const QJVehicleSpeedFilter& vehicleSpeedFilter() const { return fVehicleSpeedFilter; }
    bool isSleeping() const { return fIsSleeping; }
    double lastFilteredTime() const { return fLastFilteredTime; }
    // The notifications the controller subscribes to, in order, as "<service>,<notification>" (a service
    // the vendor does not have gets no client; its entries stand all the same).
    const std::vector<std::string>& subscriptions() const { return fSubscriptions; }

private:
    static void motionTrampoline(int client, const QJMotionState_Type::Notification& notification,
                                 const QJMotionActivity& data, void* context);
    static void daemonStatusTrampoline(int client, const QJDaemonStatus_Type::Notification& notification,
                                       const QJDaemonStatus_Type::NotificationData& data, void* context);
    static void signalEnvironmentTrampoline(
        int client, const QJSignalEnvironmentProvider_Type::Notification& notification,
        const QJSignalEnvironmentProvider_Type::NotificationData& data, void* context);
    static void telephonyTrampoline(int client, const QJTelephonyService_Type::Notification& notification,
                                    const QJTelephonyService_Type::NotificationData& data, void* context);
    static void appTrampoline(int client, const QJAppMonitor_Type::Notification& notification,
                              const QJAppMonitor_Type::NotificationData& data, void* context);
    void applyNetworkPermission();
    bool isNonSystemLocationClient(const std::string& bundleIdentifier);
    // The client manager's keys of the location clients that are not system services (none without it).
    std::vector<std::string> nonSystemLocationClientKeys();

    QJIntegrityMonitor fIntegrityMonitor;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Environment fEnvironment;
    QJDualModeKalmanFilter fKalmanFilter;
    QJDaemonLocation fFilteredLocation;
    std::unique_ptr<QJMapMatchingEngine> fMapMatchingEngine;
    std::unique_ptr<QJOutdoorMatchingEngine> fOutdoorMatchingEngine;
    bool fPlatformSupportsMapMatching = false;
    bool fEnableNMEAMapMatching = false;
    bool fEnableVerboseMapMatching = true;
    bool fPlatformSupportsOutdoorMatching = false;
    QJVehicleSpeedFilter fVehicleSpeedFilter;
    QJDaemonLocation fLastMatchedLocation;
    double fAccessoryVehicleSpeed = -1;
    double fAccessoryVehicleSpeedTime = 0;
    double fSleepTime = 0;
    double fLastFilteredTime = 0;
    double fLastWakeTime = 0;
    bool fIsSleeping = false;
    bool fIgnoreSignalEnvironment = false;
    bool fIsAirborne = false;
    QJMapMatcherNetworkUsage fNetworkUsage;
    std::unique_ptr<QJMotionState_Type::Client> fMotionStateClient;
    std::unique_ptr<QJSignalEnvironmentProvider_Type::Client> fSignalEnvironmentClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
    std::shared_ptr<QJTelephonyServiceProtocol> fTelephonyService;
    std::unique_ptr<QJAppMonitor_Type::Client> fAppMonitorClient;
    // Held by the route-hint callback, which does nothing once the controller is gone.
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
    std::vector<std::string> fSubscriptions;
};
