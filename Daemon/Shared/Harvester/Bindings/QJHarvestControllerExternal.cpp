#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifierProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Daemon/Shared/Harvester/QJHarvestController.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <optional>
#include <string>
#include <map>

namespace {

using LP = QJLocationProvider_Type::Notification;
constexpr const char* kEntityName = "QJHarvestControllerExternal";
constexpr int kAppSageAuthorizationNotification = 14;
constexpr const char* kNoMapSuffix = "_nomap";

// The telephony service publishes the server's notifications under their names.
const char* telephonyName(QJHarvestControllerInterface::TelephonyNotification n) {
    switch (n) {
    case QJHarvestControllerInterface::kTelephonyCallStatusChange:
        return kYVCallStatusChangeNotification;
    case QJHarvestControllerInterface::kTelephonyCellMonitorUpdate:
        return kYVCellMonitorUpdateNotification;
    case QJHarvestControllerInterface::kTelephonyRegistrationCellChange:
        return kYVRegistrationCellChangedNotification;
    case QJHarvestControllerInterface::kTelephonyNewServingNetwork:
        return kYVRegistrationNewServingNetworkNotification;
    }
    return nullptr;
}

QJHarvestControllerExternal& external(void* context) {
    return *static_cast<QJHarvestControllerExternal*>(context);
}

void onTelephony(int client, const QJTelephonyService_Type::Notification& n,
                 const QJTelephonyService_Type::NotificationData& data, void* context) {
    auto& e = external(context);
    // Names the entry to the profiling hook, checks the silo and opens its log activity.
    const QJNotificationEntry entry("QJHarvestControllerExternal::onTelephonyNotification", e.silo(), &e);
    const std::string name = QJTelephonyService_Type::notificationName(n);
    for (auto kind : {QJHarvestControllerInterface::kTelephonyCallStatusChange,
                      QJHarvestControllerInterface::kTelephonyCellMonitorUpdate,
                      QJHarvestControllerInterface::kTelephonyRegistrationCellChange,
                      QJHarvestControllerInterface::kTelephonyNewServingNetwork}) {
        if (name == telephonyName(kind)) {
            e.onTelephonyNotification(client, kind, &data);
            return;
        }
    }
    // The service's own connected, disconnected and reset notifications come to every client.
}
void onStatus(int client, const QJDaemonStatus_Type::Notification& n,
              const QJDaemonStatus_Type::NotificationData& data, void* context) {
    auto& e = external(context);
    const QJNotificationEntry entry("QJHarvestControllerExternal::onStatusNotification", e.silo(), &e);
    if (e.controller())
        e.controller()->onStatusNotification(client, n, data);
}
void onManager(int client, const QJClientManager_Type::Notification& n,
               const QJClientManager_Type::NotificationData& data, void* context) {
    auto& e = external(context);
    const QJNotificationEntry entry("QJHarvestControllerExternal::onManagerNotification", e.silo(), &e);
    if (e.controller())
        e.controller()->onManagerNotification(client, n, &data);
}
void onDataProtection(int client, const QJDataProtectionManager_Type::Notification& n,
                      const QJDataProtectionManager_Type::NotificationData& data, void* context) {
    auto& e = external(context);
    const QJNotificationEntry entry("QJHarvestControllerExternal::onDataProtectionNotification", e.silo(), &e);
    if (e.controller())
        e.controller()->onDataProtectionNotification(client, n, static_cast<int>(data.availability));
}
void onLocation(int client, const LP& n, const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto& e = external(context);
    const QJNotificationEntry entry("QJHarvestControllerExternal::onLocationNotification", e.silo(), &e);
    e.onLocationNotification(client, static_cast<int>(n), &data, data.active);
}
void onGnss(int, const LP& n, const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto& e = external(context);
    const QJNotificationEntry entry("QJHarvestControllerExternal::onGnssNotification", e.silo(), &e);
    e.onGnssNotification(static_cast<int>(n), data.active);
}
void onMotionState(int client, const QJMotionState_Type::Notification& n,
                   const QJMotionState_Type::NotificationData& data, void* context) {
    auto& e = external(context);
    const QJNotificationEntry entry("QJHarvestControllerExternal::onMotionStateNotification", e.silo(), &e);
    if (e.controller())
        e.controller()->onMotionStateNotification(client, n, data);
}
void onAppSage(int, const LP& n, const QJLocationProvider_Type::NotificationData&, void* context) {
    auto& e = external(context);
    const QJNotificationEntry entry("QJHarvestControllerExternal::onAppSageHarvestingProviderNotification", e.silo(), &e);
    e.onAppSageHarvestingProviderNotification(static_cast<int>(n));
}

// One notifier client per service, existing exactly while some notification of it is registered.
template <class ClientT, class NotificationT> struct Registrations {
    std::unique_ptr<ClientT> client;
    std::set<int> numbers;

    template <class Make> void add(int n, Make&& make) {
        if (numbers.empty())
            client = make();
        if (numbers.insert(n).second && client)
            client->registerForNotification(static_cast<NotificationT>(n));
    }
    // True when the client went.
    bool remove(int n) {
        if (!numbers.erase(n))
            return false;
        if (client)
            client->unregisterForNotification(static_cast<NotificationT>(n));
        if (!numbers.empty())
            return false;
        client.reset();
        return true;
    }
};

} // namespace

struct QJHarvestControllerExternal::Clients {
    Registrations<QJDataProtectionManager_Type::Client, QJDataProtectionManager_Type::Notification> dataProtection;
    Registrations<QJLocationProvider_Type::Client, LP> location;
    std::unique_ptr<QJLocationProvider_Type::Client> gnss;
    Registrations<QJClientManager_Type::Client, QJClientManager_Type::Notification> manager;
    Registrations<QJMotionState_Type::Client, QJMotionState_Type::Notification> motion;
    Registrations<QJDaemonStatus_Type::Client, QJDaemonStatus_Type::Notification> status;
    // Telephony notifications are names; the set holds the controller's kinds.
    std::unique_ptr<QJTelephonyService_Type::Client> telephony;
    std::set<int> telephonyKinds;
    std::unique_ptr<QJLocationProvider_Type::Client> appSage;
};

// --- Companions ----------------------------------------------------------------------------------------

const qjp::QJPMeta& QJPMetaInitializers::meta() {
    static const qjp::QJPMeta shared = [] {
        qjp::QJPMeta m;
        m.set_productid(QJPlatformInfo::getHwModel());
        m.set_softwareversion(QJPlatformInfo::getOsVersionString());
        return m;
    }();
    return shared;
}

std::shared_ptr<QJHarvestRoutineAdapter>
QJHarvestRoutineAdapter::initWithHarvesterExternal(QJHarvestControllerExternal* external) {
    if (!external)
        return nullptr;
    return std::shared_ptr<QJHarvestRoutineAdapter>(new QJHarvestRoutineAdapter(external));
}

void QJHarvestRoutineAdapter::onVisit(QJSignificantVisit visit) {
    if (fValid)
        fExternal->onVisit(visit);
}

QJPersistentTimerWrapper::QJPersistentTimerWrapper(std::unique_ptr<QJPersistentTimer> timer,
                                                   std::shared_ptr<void> context)
    : fContext(std::move(context)), fTimer(std::move(timer)) {}
QJPersistentTimerWrapper::~QJPersistentTimerWrapper() = default;
void QJPersistentTimerWrapper::invalidate() {
    fTimer->invalidate();
}
void QJPersistentTimerWrapper::setNextFireDate(double absoluteTime) {
    fTimer->setNextFireDate(absoluteTime);
}

// --- Construction --------------------------------------------------------------------------------------

QJHarvestControllerExternal::QJHarvestControllerExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fClients(std::make_unique<Clients>()) {
    fAppSageProvider = std::make_shared<QJServiceLocationProvider>("AppSage", fUniverse);
    fRoutineAdapter = QJHarvestRoutineAdapter::initWithHarvesterExternal(this);
    auto vendor = fUniverse->vendor();
    // The vehicle connection notifier answers on this silo, where the adapter is registered.
    if (vendor->isServiceEnabled("QJVehicleConnectionNotifier"))
        fVehicle =
            vendor->proxyForService<QJVehicleConnectionNotifierProtocol>("QJVehicleConnectionNotifier");
    if (fVehicle) {
        fVehicle->registerDelegate(fRoutineAdapter, fUniverse->silo());
        fVehicle->setDelegateEntityName(kEntityName);
    }
    if (vendor->isServiceEnabled("QJRoutineMonitor"))
        fRoutine = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    if (fRoutine) {
        fRoutine->registerDelegate(fRoutineAdapter, fUniverse->silo());
        fRoutine->setDelegateEntityName(kEntityName);
    }
    fWifiClient = std::make_unique<QJWifiServiceClient>(fUniverse, static_cast<QJWifiServiceClient::IReceiver*>(this));
}

QJHarvestControllerExternal::~QJHarvestControllerExternal() {
    PVNotify::cancelAll(this);
    *fAlive = false;
    if (fRoutineAdapter)
        fRoutineAdapter->setValid(false);
    fVehicle.reset();
    fRoutine.reset();
    fRoutineAdapter.reset();
    fWifiClient.reset();
    fClients.reset();
    fAppSageProvider.reset();
}

// --- Plain answers -------------------------------------------------------------------------------------

double QJHarvestControllerExternal::getCurrentTime() {
    return PVAbsoluteTimeGetCurrent();
}

int QJHarvestControllerExternal::getProviders() {
    return static_cast<int>(QJPlatformInfo::getProviders());
}

bool QJHarvestControllerExternal::hasMotionActivity() {
    return QJPlatformInfo::motionCaps().bit(18);
}

bool QJHarvestControllerExternal::isInternalBuild() {
    return QJPlatformInfo::isInternalBuild();
}

void QJHarvestObserveSystemNotification(const std::shared_ptr<QJIntersiloUniverse>& universe, const std::string& name,
                                        std::weak_ptr<bool> alive, const void* owner, std::function<void()> handler) {
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
    if (!silo || !handler)
        return;
    PVNotify::observe(
        name, silo->queue(),
        [alive = std::move(alive), handler = std::move(handler)](PVNotifyToken) {
            if (alive.lock())
                handler();
        },
        owner);
}

void QJHarvestControllerExternal::observeSystemNotification(const std::string& name, std::function<void()> handler) {
    QJHarvestObserveSystemNotification(fUniverse, name, fAlive, this, std::move(handler));
}

bool QJHarvestControllerExternal::isLocationServicesEnabled() {
    return QJCommonGetLocationServicesEnabled() == 1;
}

bool QJHarvestControllerExternal::hasAuthorizedClients() {
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    return manager && manager->syncgetHasAuthorizedClients();
}

bool QJHarvestControllerExternal::isNavigationAppLocationClient() {
    // The client manager's query whether the navigation application is a non-system location client.
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    return manager && manager->syncgetZadivudEvIvovAZivIviverAzoderizOrodod();
}

int QJHarvestControllerExternal::getReachability() {
    auto status = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    return status ? status->syncgetReachability() : 0;
}

bool QJHarvestControllerExternal::getActiveCall(bool& out) {
    auto telephony = fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    if (!telephony)
        return false;
    QJTelephonyBoolResult result = telephony->syncgetActiveCall();
    if (result.ok)
        out = result.value;
    return result.ok;
}

int QJHarvestControllerExternal::getRegistrationStatus() {
    auto telephony = fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    return telephony ? static_cast<int>(telephony->syncgetRegistrationStatus()) : 0;
}

// --- Settings ------------------------------------------------------------------------------------------

bool QJHarvestControllerExternal::getHarvestRuleOverrides(QJNameValuePair& out) {
    PVTypeRef value;
    if (!QJDaemonSettings::instance()->get("TrafficCrowdsourceRules", value))
        return false;
    auto dictionary = PVCast<PVDictionary>(value);
    if (!dictionary)
        return false;
    out = QJNameValuePair(dictionary);
    return true;
}
bool QJHarvestControllerExternal::getThermalLevelHighThreshold(int& out) {
    return QJDaemonSettings::instance()->getExact("HarvestingThermalLevelHighThreshold", out);
}
bool QJHarvestControllerExternal::getThermalLevelLowThreshold(int& out) {
    return QJDaemonSettings::instance()->getExact("HarvestingThermalLevelLowThreshold", out);
}
bool QJHarvestControllerExternal::getIsHarvestAllLocations(bool& out) {
    return QJDaemonSettings::instance()->getExact("IsHarvestAllLocations", out);
}
bool QJHarvestControllerExternal::getMaxHarvestAge(double& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestAge", out);
}
bool QJHarvestControllerExternal::getMaxHarvestPointsPer(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestPointsPer", out);
}
bool QJHarvestControllerExternal::getMaxHarvestPointsPerUpload(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestPointsPerUpload", out);
}
bool QJHarvestControllerExternal::getDefaultHarvestUploadInterval(double& out) {
    return QJDaemonSettings::instance()->getExact("DefaultHarvestUploadInterval", out);
}

bool QJHarvestControllerExternal::getNetworkHarvestRuleOverrides(QJNameValuePair& out) {
    auto rules = PVCast<PVDictionary>(PVCountryConfiguration::copyValue("QJTrafficCrowdsourceRules"));
    std::string text = "null";
    if (rules && !PVJSONWrite(rules, text))
        text = "\"(unprintable)\"";
    PVLOG_DEFAULT(QJHarvesterLog(), "{\"msg%{public}.0s\":\"networkSettings\", \"networkSettings\":%{public}s}", "",
                  text.c_str());
    if (!rules)
        return false;
    out = QJNameValuePair(rules);
    return true;
}

// --- Notifier clients ----------------------------------------------------------------------------------

void QJHarvestControllerExternal::registerForManagerNotification(int n) {
    fClients->manager.add(n, [&] { return QJClientManager_Type::Client::create(kEntityName, &onManager, this, fUniverse); });
}
void QJHarvestControllerExternal::unregisterForManagerNotification(int n) {
    fClients->manager.remove(n);
}
void QJHarvestControllerExternal::registerForStatusNotification(int n) {
    fClients->status.add(n, [&] { return QJDaemonStatus_Type::Client::create(&onStatus, this, fUniverse); });
}
void QJHarvestControllerExternal::unregisterForStatusNotification(int n) {
    fClients->status.remove(n);
}
void QJHarvestControllerExternal::registerForDataProtectionNotification(int n) {
    fClients->dataProtection.add(n, [&] { return QJDataProtectionManager_Type::Client::create(&onDataProtection, this, fUniverse); });
}
void QJHarvestControllerExternal::unregisterForDataProtectionNotification(int n) {
    fClients->dataProtection.remove(n);
}
void QJHarvestControllerExternal::registerForMotionStateNotification(int n) {
    // The motion-state service runs only on devices with a motion coprocessor.
    fClients->motion.add(n, [&]() -> std::unique_ptr<QJMotionState_Type::Client> {
        if (!fUniverse->vendor()->isServiceEnabled("QJMotionState"))
            return nullptr;
        return QJMotionState_Type::Client::create(&onMotionState, this, fUniverse);
    });
}
void QJHarvestControllerExternal::unregisterForMotionStateNotification(int n) {
    fClients->motion.remove(n);
}

void QJHarvestControllerExternal::registerForLocationNotification(int n) {
    fClients->location.add(n, [&] {
        // The GNSS provider's simulation state comes with the location client.
        if (fUniverse->vendor()->isServiceEnabled("QJGnssProvider")) {
            fClients->gnss = QJLocationProvider_Type::Client::create("QJGnssProvider", fUniverse, &onGnss, this);
            fClients->gnss->registerForNotification(QJLocationProvider_Type::kNotificationSimulation);
        }
        return QJLocationProvider_Type::Client::create("QJLocationController", fUniverse, &onLocation, this);
    });
}
void QJHarvestControllerExternal::unregisterForLocationNotification(int n) {
    if (fClients->location.remove(n)) {
        fClients->gnss.reset();
        fLocationSimulation = false;
        // Nothing tells this flag again until the GNSS client is back, which needs an open gate: a kept
        // true would keep the gate shut for good once the simulation ended.
        fGpsSimulation = false;
    }
}

void QJHarvestControllerExternal::registerForTelephonyNotification(QJHarvestControllerInterface::TelephonyNotification n) {
    const char* name = telephonyName(n);
    if (!name || fClients->telephonyKinds.count(n))
        return;
    if (fClients->telephonyKinds.empty())
        fClients->telephony = QJTelephonyService_Type::Client::create(&onTelephony, this, fUniverse);
    fClients->telephonyKinds.insert(n);
    fClients->telephony->registerForNotification(name);
}
void QJHarvestControllerExternal::unregisterForTelephonyNotification(QJHarvestControllerInterface::TelephonyNotification n) {
    if (!fClients->telephonyKinds.erase(n))
        return;
    fClients->telephony->unregisterForNotification(QJTelephonyService_Type::Notification(telephonyName(n)));
    if (fClients->telephonyKinds.empty())
        fClients->telephony.reset();
}

void QJHarvestControllerExternal::assertOnSilo() const {
    fUniverse->silo()->assertInside();
}

const QJSilo& QJHarvestControllerExternal::silo() const {
    return *fUniverse->silo();
}

bool QJHarvestControllerExternal::hasLocationClient() const {
    return fClients->location.client != nullptr;
}
bool QJHarvestControllerExternal::hasGnssClient() const {
    return fClients->gnss != nullptr;
}
bool QJHarvestControllerExternal::hasMotionStateClient() const {
    return fClients->motion.client != nullptr;
}
bool QJHarvestControllerExternal::hasAppSageClient() const {
    return fClients->appSage != nullptr;
}

// --- Notification entries ------------------------------------------------------------------------------

void QJHarvestControllerExternal::onLocationNotification(int client, int kind, const void* data, bool simulationFlag) {
    assertOnSilo();
    if (kind == QJLocationProvider_Type::kNotificationSimulation)
        fLocationSimulation = simulationFlag;
    if (fController)
        fController->onLocationNotification(client, kind, data);
}

void QJHarvestControllerExternal::onTelephonyNotification(int client,
                                                          QJHarvestControllerInterface::TelephonyNotification kind,
                                                          const void* data) {
    assertOnSilo();
    ++fTelephonyHeard[kind];
    if (fController)
        fController->onTelephonyNotification(client, kind, data);
}

void QJHarvestControllerExternal::onGnssNotification(int kind, bool simulationFlag) {
    assertOnSilo();
    if (kind == QJLocationProvider_Type::kNotificationSimulation) {
        const bool changed = fGpsSimulation != simulationFlag;
        fGpsSimulation = simulationFlag;
        // The GPS monitor's own client of the provider asks the gate again when it hears the change, and
        // it may hear it before this client: the gate is asked once more with the flag in place.
        if (changed && fController)
            fController->updateHarvestingState();
    } else
        QJ_COMMON_LOG(QJHarvesterLog(), kPVLogTypeFault, 0, "Sent unhandled notification 0x%04X (%d)", kind,
                      kind);
}

void QJHarvestControllerExternal::onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                                                     const QJWifiService_Type::NotificationData& data) {
    QJCallbackProfilerSetName("QJ: QJHarvestControllerExternal::onWifiNotification");
    if (fController)
        fController->onWifiNotification(client, static_cast<int>(n), &data);
}

// --- Wi-Fi ---------------------------------------------------------------------------------------------

bool QJHarvestControllerExternal::isWifiPowerOn() {
    return fWifiClient && fWifiClient->isPowerOn();
}
void QJHarvestControllerExternal::registerForWifiNotification(int n) {
    fWifiClient->registerForNotification(static_cast<QJWifiService_Type::Notification>(n));
}
void QJHarvestControllerExternal::unregisterForWifiNotification(int n) {
    fWifiClient->unregisterForNotification(static_cast<QJWifiService_Type::Notification>(n));
}

void QJHarvestControllerExternal::removeOptedOutNetworks(std::vector<QJWifiService_Type::AccessPoint>& accessPoints) {
    const std::string suffix = kNoMapSuffix;
    std::erase_if(accessPoints, [&](const QJWifiService_Type::AccessPoint& ap) {
        const std::string& name = ap.ssid();
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

void QJHarvestControllerExternal::getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& accessPoints,
                                                     double& scanTime) {
    scanTime = 0;
    accessPoints.clear();
    auto wifi = fUniverse->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    if (!wifi)
        return;
    QJWifiService_Type::ScanResult result = wifi->syncgetScanResult();
    scanTime = result.time;
    accessPoints = std::move(result.accessPoints);
    removeOptedOutNetworks(accessPoints);
}

// --- Vehicle, visits, AppSage, Passora -----------------------------------------------------------------

void QJHarvestControllerExternal::fetchMostRecentVehicleConnection(std::function<void(double, double)> reply) {
    if (!fVehicle || !reply)
        return;
    // The answer comes later on this silo: dropped once these bindings or their controller are gone.
    std::weak_ptr<bool> alive = fAlive;
    fVehicle->fetchMostRecentConnectionWithReply(QJReply<void(QJVehicleConnection)>(
        [this, alive, reply = std::move(reply)](QJVehicleConnection record) {
            if (!alive.lock() || !fController)
                return;
            reply(record.startTime, record.endTime);
        }));
}

void QJHarvestControllerExternal::startLeechingVisits() {
    if (fRoutine)
        fRoutine->startLeechingVisitsForClient(fRoutineAdapter);
}
void QJHarvestControllerExternal::stopLeechingVisits() {
    if (fRoutine)
        fRoutine->stopLeechingVisitsForClient(fRoutineAdapter);
}

void QJHarvestControllerExternal::onVisit(const QJSignificantVisit& visit) {
    if (!fRoutine)
        return;
    QJRoutineLocation location;
    location.latitude = visit.latitude;
    location.longitude = visit.longitude;
    location.horizontalAccuracy = visit.horizontalAccuracy;
    // The place the routine service has at the visit's coordinate; a place merely near it is another
    // place, whose type the visit must not take. The reply comes back on this silo (the adapter's); it is
    // dropped once the adapter is invalid.
    std::weak_ptr<QJHarvestRoutineAdapter> alive = fRoutineAdapter;
    fRoutine->fetchLocationOfInterestAtLocationWithReply(
        location, QJReply<void(QJRoutineLocationOfInterestAt, std::string)>(
                      [this, alive, visit](QJRoutineLocationOfInterestAt place, std::string error) {
                          auto adapter = alive.lock();
                          if (!adapter || !adapter->valid())
                              return;
                          if (!error.empty()) {
                              QJ_COMMON_LOG(QJHarvesterLog(), kPVLogTypeError, 0,
                                            "Received error when fetching LOI at location: %@",
                                            error.c_str());
                              return;
                          }
                          // No place there: nothing to fan out, as for a place of type 0.
                          if (!place || !fController)
                              return;
                          fController->onLocationOfInterest(&visit, place->type);
                      }));
}

void QJHarvestControllerExternal::registerForAppSageAuthorizationNotification() {
    if (fAppSageRegistered)
        return;
    fClients->appSage = std::make_unique<QJLocationProvider_Type::Client>(*fAppSageProvider, fUniverse, &onAppSage, this);
    ++fAppSageClientsMade;
    fClients->appSage->registerForNotification(static_cast<LP>(kAppSageAuthorizationNotification));
    fAppSageRegistered = true;
    refreshAppSageAuthorizationStatus();
}

void QJHarvestControllerExternal::unregisterForAppSageAuthorizationNotification() {
    if (!fAppSageRegistered)
        return;
    fClients->appSage->unregisterForNotification(static_cast<LP>(kAppSageAuthorizationNotification));
    fClients->appSage.reset();
    fAppSageRegistered = false;
    fAppSageAuthorizationStatus = 0;
}

void QJHarvestControllerExternal::onAppSageHarvestingProviderNotification(int kind) {
    assertOnSilo();
    if (kind == kAppSageAuthorizationNotification)
        refreshAppSageAuthorizationStatus();
    else
        PVLOG_FAULT(QJHarvesterLog(), "Harvester received an non-authorization app sage notification: %d",
                    kind);
}

void QJHarvestControllerExternal::refreshAppSageAuthorizationStatus() {
    const int status = fAppSageProvider ? fAppSageProvider->authorizationStatus() : 0;
    if (status == fAppSageAuthorizationStatus)
        return;
    fAppSageAuthorizationStatus = status;
    if (fController)
        fController->onAppSageAuthorizationChanged(status);
}

bool QJHarvestControllerExternal::retrieveAppSageLocation(QJDaemonLocation& out) {
    return fAppSageProvider && fAppSageProvider->retrieveLocation(&out);
}

namespace {
// Hands the monitor's reports to the controller as payment-pass notifications; the monitor holds it
// weakly, so one the binding has dropped is never called.
class PassoraForwarder : public QJHarvestPassoraNotificationRegistrant {
public:
    explicit PassoraForwarder(QJHarvestControllerExternal* external) : fExternal(external) {}
    void onPassoraNotification(QJHarvestPassoraNotificationType type,
                               const std::shared_ptr<QJHarvestPassoraNotification>& n) override {
        if (fExternal->passoraRegistrations().count(int(type)) && fExternal->controller())
            fExternal->controller()->onPassoraNotification(0, int(type), n.get());
    }

private:
    QJHarvestControllerExternal* fExternal;
};
} // namespace

// The payment-pass service's reports come through the usage monitor; a kind is delivered while it is
// registered.
void QJHarvestControllerExternal::registerForPassoraNotification(int n) {
    if (n != 0 && n != 1)
        return;
    fPassora.insert(n);
    if (!fPassoraMonitor) {
        fPassoraMonitor = QJHarvestPassoraUsageMonitor::create(fUniverse->silo());
        fPassoraRegistrant = std::make_shared<PassoraForwarder>(this);
    }
    fPassoraMonitor->addRegistrant(n, fPassoraRegistrant);
}
void QJHarvestControllerExternal::unregisterForPassoraNotification(int n) {
    fPassora.erase(n);
    if (fPassoraMonitor)
        fPassoraMonitor->removeRegistrant(n, fPassoraRegistrant);
}

// --- Timers --------------------------------------------------------------------------------------------

namespace {
struct TimerContext {
    std::function<void()> callback;
    std::string entryName;
    std::shared_ptr<QJSilo> silo;
};
void timerTrampoline(QJPersistentTimer*, void* context) {
    auto* c = static_cast<TimerContext*>(context);
    std::optional<QJNotificationEntry> entry;
    if (!c->entryName.empty())
        entry.emplace(c->entryName.c_str(), *c->silo, context);
    if (c->callback)
        c->callback();
}
} // namespace

std::shared_ptr<QJHarvestSystemInterface::Timer>
QJHarvestControllerExternal::createPersistentTimer(const char* name, const char* entryName,
                                                   std::function<void()> callback, double firstFireTime,
                                                   double interval) {
    auto context = std::make_shared<TimerContext>(
        TimerContext{std::move(callback), entryName ? entryName : "", fUniverse->silo()});
    auto timer = std::make_unique<QJPersistentTimer>(name ? name : "", &timerTrampoline, context.get(), firstFireTime,
                                                     interval, 0.9, fUniverse->silo(), false);
    return std::make_shared<QJPersistentTimerWrapper>(std::move(timer), context);
}
