// The region monitor's daemon side: the vendor's proxies and notifier clients of the location controller,
// the daemon status, the Wi-Fi service and its location provider, the routine monitor, the GNSS provider
// the Bluetooth service and the companion link. Services not in this daemon have no proxy: their clients hear
// nothing and their requests are dropped (no settled trigger: the 300 s fallback decides; no GNSS session).
// Where the routine monitor exists, its triggers come back through QJFenceMonitorAdapter.
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Fence/QJFenceMonitor.h"
#include "Daemon/Core/Fence/QJFenceMonitorAdapter.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderProtocol.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

using LP = QJLocationProvider_Type::Notification;
// Start and stop of the settled trigger both pass this name; if they differed, the stop would not
// name the client that started.
constexpr const char* kRoutineClientIdentifier = "com.veltrix.vantaged.FenceMonitor";

// Every client's callback: on the monitor's silo, named to the profiling hook and inside the handler's
// activity, as the monitor's own clients are.
template <class F> void enter(void* context, const char* name, F&& body) {
    // The context is the raw monitor pointer that attach gave each client. It is not owned, so the
    // clients have to be gone before the monitor is.
    auto* m = static_cast<QJFenceMonitor*>(context);
    // The entry is a local that lives until the body returns, so the whole handler runs within it.
    QJNotificationEntry entry(name, *m->universe()->silo(), m);
    body(*m);
}

void onLocation(int, const LP& n, const QJLocationProvider_Type::NotificationData& d, void* context) {
    enter(context, "QJFenceMonitor::onLocationNotification",
          [&](QJFenceMonitor& m) { m.onLocationNotification(static_cast<int32_t>(n), d.location); });
}
// A fix from the GNSS session is logged here and goes no further, and the context is not used. The
// locations that the monitor judges come through onLocation, from the location controller's
// client.
void onGps(int, const LP&, const QJLocationProvider_Type::NotificationData& d, void*) {
    QJ_FENCE_DEFAULT("Fence: got gps notification, %{private}.8lf, %{private}.8lf, %{private}.1lf",
                     d.location.coordinate.latitude, d.location.coordinate.longitude,
                     d.location.horizontalAccuracy);
}
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
              void* context) {
    enter(context, "QJFenceMonitor::onStatusNotification",
          [&](QJFenceMonitor& m) { m.onStatusNotification(static_cast<int32_t>(n), d); });
}
// Scan results and scan errors both arrive here and are told apart by the number alone. The data
// is not passed on; time and count of access points are fetched through scanResult.
void onWifiScan(int, const QJWifiService_Type::Notification& n, const QJWifiService_Type::NotificationData&,
                void* context) {
    enter(context, "QJFenceMonitor::onWifiNotificationScan",
          [&](QJFenceMonitor& m) { m.onWifiNotificationScan(static_cast<int32_t>(n)); });
}
void onWifiState(int, const QJWifiService_Type::Notification& n,
                 const QJWifiService_Type::NotificationData& d, void* context) {
    enter(context, "QJFenceMonitor::onWifiNotificationState",
          [&](QJFenceMonitor& m) { m.onWifiNotificationState(static_cast<int32_t>(n), d.power); });
}
void onBluetooth(int, const int32_t& n, const QJBluetoothService_Type::NotificationData& d, void* context) {
    enter(context, "QJFenceMonitor::onBluetoothNotification",
          [&](QJFenceMonitor& m) { m.onBluetoothNotification(n, d.device); });
}

void onCompanion(int, const QJCompanionNotifier_Type::Notification& n,
                 const QJCompanionNotifier_Type::NotificationData& d, void* context) {
    enter(context, "QJFenceMonitor::onCompanionNotification",
          [&](QJFenceMonitor& m) { m.onCompanionNotification(static_cast<int32_t>(n), d.connected != 0); });
}

// Holds the clients and proxies between attach and detach. Outside that span the pointers are
// null, and the methods that use them answer with false or zero or do nothing, so callers need no
// check of their own.
class DaemonExternal : public QJFenceMonitor::External {
public:
    explicit DaemonExternal(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}

    // Must run before the other operations have any effect, and must be paired with detach,
    // because the clients made here keep the monitor's address.
    void attach(QJFenceMonitor& monitor) override {
        fMonitor = &monitor;
        auto vendor = fUniverse->vendor();
        // The location client is created without any registration. setLocationRegistration adds it
        // later, so having the client does not by itself bring locations in.
        fLocation =
            QJLocationProvider_Type::Client::create("QJLocationController", fUniverse, &onLocation, &monitor);
        fStatus = QJDaemonStatus_Type::Client::create(&onStatus, &monitor, fUniverse);
        fStatus->registerForNotification(QJDaemonStatus_Type::kNotificationBattery);
        fStatus->registerForNotification(QJDaemonStatus_Type::kNotificationAirplaneMode);
        // Scans and power state use two clients of the same service because a client is bound to
        // one callback, and the two callbacks hand on different things.
        fWifiScan = QJWifiService_Type::Client::create(&onWifiScan, &monitor, fUniverse);
        fWifiScan->registerForNotification(QJWifiService_Type::kNotificationScan);
        fWifiScan->registerForNotification(QJWifiService_Type::kNotificationScanError);
        fWifiState = QJWifiService_Type::Client::create(&onWifiState, &monitor, fUniverse);
        fWifiState->registerForNotification(QJWifiService_Type::kNotificationPower);
        fBluetooth = QJBluetoothService_Type::Client::create(&onBluetooth, &monitor, fUniverse);
        fBluetooth->registerForNotification(QJBluetoothService_Type::kNotificationDeviceConnected);
        fBluetooth->registerForNotification(QJBluetoothService_Type::kNotificationDeviceDisconnected);
        fCompanion = QJCompanionNotifier_Type::Client::create(&onCompanion, &monitor, fUniverse);
        fCompanion->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
        fWifiService = vendor->proxyForService<QJWifiServiceProtocol>("QJWifiService");
        fDaemonStatus = vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        // With the service disabled the pointer stays null, which requestWifiLocationUpdate tests
        // before each request.
        if (vendor->isServiceEnabled("QJWifiLocationProvider"))
            fWifiProvider = vendor->proxyForService<QJWifiLocationProviderProtocol>("QJWifiLocationProvider");
        if (vendor->isServiceEnabled("QJRoutineMonitor"))
            fRoutine = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
        if (fRoutine) {
            // Settled triggers come back through the adapter on the monitor's silo.
            fRoutineDelegate = QJFenceMonitorAdapter::initWithFenceMonitor(&monitor);
            // Until this point fRoutine was null and setSettledTriggerMonitoring did nothing, so
            // within this class the delegate is in place before a trigger is asked for.
            fRoutine->registerDelegate(fRoutineDelegate, fUniverse->silo());
            fRoutine->setDelegateEntityName("QJFenceMonitor");
        }
    }
    // Drops the callbacks' clients first, then the proxies, and forgets the monitor last. A second
    // call finds null pointers and changes nothing.
    void detach() override {
        fGnss.reset();
        fLocation.reset();
        fStatus.reset();
        fWifiScan.reset();
        fWifiState.reset();
        fBluetooth.reset();
        fCompanion.reset();
        fWifiService.reset();
        fDaemonStatus.reset();
        fWifiProvider.reset();
        // The flag has to be cleared while the adapter is still reachable from here. Another
        // holder may keep the adapter alive after the reset below, and its monitor pointer is not
        // cleared, so the flag is what stops a late trigger.
        if (fRoutineDelegate)
            fRoutineDelegate->setValid(false);
        fRoutine.reset();
        fRoutineDelegate.reset();
        fMonitor = nullptr;
    }
    void setLocationRegistration(bool registered) override {
        if (!fLocation)
            return;
        // One list serves both directions, so whatever was registered is also unregistered. A kind
        // added for one direction alone would keep arriving after the monitor had asked for
        // silence.
        for (LP n : {QJLocationProvider_Type::kNotificationLocationBystander,
                     QJLocationProvider_Type::kNotificationLocationSpectator,
                     QJLocationProvider_Type::kNotificationLocationUnavailable}) {
            if (registered)
                fLocation->registerForNotification(n);
            else
                fLocation->unregisterForNotification(n);
        }
    }
    // Leaves `out` untouched when it returns false, which happens without a client, without a
    // provider proxy or when the controller has no location. The caller must not read `out` then.
    bool currentLocation(QJDaemonLocation& out) override {
        auto proxy = fLocation ? fLocation->providerProxy() : nullptr;
        if (!proxy)
            return false;
        auto location = proxy->syncgetLocation();
        if (!location)
            return false;
        out = *location;
        return true;
    }
    int locationServicesState() override { return QJCommonGetLocationServicesEnabled(); }
    uint32_t providers() override { return QJPlatformInfo::getProviders(); }
    // A missing Wi-Fi service and a service that cannot track look the same to the caller: both
    // give false.
    bool isWifiTrackingAvailable() override {
        return fWifiService && fWifiService->syncgetIsWifiTrackingAvailable();
    }
    // The return value says whether the state is known, not whether airplane mode is on. On false
    // the argument keeps its old value.
    bool airplaneMode(bool& airplane) override {
        if (!fDaemonStatus)
            return false;
        airplane = fDaemonStatus->syncgetAirplaneMode();
        return true;
    }
    // Any reachability above 0 counts as reachable; without a status proxy the answer is no.
    bool reachable() override { return fDaemonStatus && fDaemonStatus->syncgetReachability() > 0; }
    // Both outputs are zeroed first, so a missing service reads as no access points at time 0 and
    // not as the caller's old values.
    void scanResult(double& time, size_t& count) override {
        time = 0;
        count = 0;
        if (!fWifiService)
            return;
        // Time and count are taken from one fetched result, so they belong to the same scan; two
        // fetches could straddle a new one.
        auto result = fWifiService->syncgetScanResult();
        time = result.time;
        count = result.accessPoints.size();
    }
    // The caller is not told when the request is dropped; the log line is the one trace of it. A
    // decision that waits for the update therefore needs its own timeout.
    void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& request) override {
        if (fWifiProvider)
            fWifiProvider->requestLocationUpdateWithParameters(request);
        else
            QJ_FENCE_DEFAULT("Fence: no QJWifiLocationProvider for the update request");
    }
    // Type and client identifier must be the same in both branches, or the stop would not match
    // the start.
    void setSettledTriggerMonitoring(bool on) override {
        if (!fRoutine)
            return;
        if (on)
            fRoutine->startMonitoringScenarioTriggerOfTypeForClient(QJFenceMonitor::kSettledTriggerType,
                                                                    kRoutineClientIdentifier, nullptr);
        else
            fRoutine->stopMonitoringScenarioTriggerOfTypeForClient(QJFenceMonitor::kSettledTriggerType,
                                                                   kRoutineClientIdentifier, nullptr);
    }
    // Says that the service is enabled, not that a session can be had: startGnssSession may still
    // return false.
    bool isGnssSupported() override { return fUniverse->vendor()->isServiceEnabled("QJGnssProvider"); }
    // Needs attach to have set fMonitor. If a session is already running, the assignment replaces
    // its client with the new one.
    bool startGnssSession() override {
        fGnss = QJLocationProvider_Type::Client::create("QJGnssProvider", fUniverse, &onGps, fMonitor);
        // A client without a provider behind it would hear nothing, so it is dropped at once. On
        // false no session is held and stopGnssSession has nothing to end.
        if (!fGnss || !fGnss->providerProxy()) {
            fGnss.reset();
            return false;
        }
        fGnss->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
        fGnss->registerForNotification(QJLocationProvider_Type::kNotificationLocationUnavailable);
        return true;
    }
    // Destroying the client is what ends the session on this side; there is no separate
    // unregistering. Without a session this does nothing.
    void stopGnssSession() override { fGnss.reset(); }
    bool isWatch() override { return QJPlatformInfo::isWatch(); }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    // Not owned; set from attach to detach and kept so that startGnssSession can pass it as
    // context.
    QJFenceMonitor* fMonitor = nullptr;
    // fLocation lives from attach to detach, fGnss just from a successful start to the next stop
    // or detach.
    std::unique_ptr<QJLocationProvider_Type::Client> fLocation, fGnss;
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatus;
    std::unique_ptr<QJWifiService_Type::Client> fWifiScan, fWifiState;
    std::unique_ptr<QJBluetoothService_Type::Client> fBluetooth;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fCompanion;
    std::shared_ptr<QJWifiServiceProtocol> fWifiService;
    std::shared_ptr<QJDaemonStatusProtocol> fDaemonStatus;
    std::shared_ptr<QJWifiLocationProviderProtocol> fWifiProvider;
    std::shared_ptr<QJRoutineMonitorProtocol> fRoutine;
    // Held here so that detach can mark it invalid; stays null when there is no routine monitor.
    std::shared_ptr<QJFenceMonitorAdapter> fRoutineDelegate;
};

} // namespace

// The constructor is private, which std::make_shared could not reach, hence the plain new inside a
// member.
std::shared_ptr<QJFenceMonitorAdapter> QJFenceMonitorAdapter::initWithFenceMonitor(QJFenceMonitor* monitor) {
    if (!monitor)
        return nullptr;
    return std::shared_ptr<QJFenceMonitorAdapter>(new QJFenceMonitorAdapter(monitor));
}

void QJFenceMonitorAdapter::onScenarioTrigger(std::string triggerClass) {
    // The flag is tested before fMonitor is used, since the pointer keeps its value after the
    // monitor has gone.
    if (!fValid || !fMonitor) {
        QJ_FENCE_DEFAULT("Fence: scenario trigger after the monitor went, %{private}s", triggerClass.c_str());
        return;
    }
    // Checks that the trigger came in on the silo given to registerDelegate. It has to follow the
    // test above because it goes through the monitor.
    fMonitor->universe()->silo()->assertInside();
    fMonitor->onScenarioTrigger(triggerClass);
}

// Builds the object and nothing else: no client or proxy exists until attach is called.
std::unique_ptr<QJFenceMonitor::External>
QJFenceMonitor::makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<DaemonExternal>(universe);
}
