// QJWifiService: construction, the manager link, power and tracking, wake-on-WLAN, quiesce, the deferred
// call, restarts, notification registration, shutdown, and association. Scanning, background scans and
// ranging live in the files beside this one.
#include "Daemon/Shared/WifiService/QJWifiService.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <cmath>

namespace {

// Process-wide state: written only on the silo by the single instance.
std::optional<QJMacAddress> gBlackListedAP;
std::optional<bool> gTrackingCapability;
bool gRetryArmed = false;
std::optional<bool> gScanBufferSupportOverride;

constexpr double kUnixEpochAbsoluteTime = -978307200.0;
const char* const kDummyAddressTexts[3] = {"02:5a:91:4f:51:1d", "02:5a:91:4d:cd:6f", "02:5a:91:4f:51:1c"};

std::string textProperty(const WiFiNetworkRef& network, const char* key) {
    auto text = PVCast<PVString>(WiFiNetworkGetProperty(network, key));
    return text ? text->str() : std::string();
}

bool intProperty(const WiFiNetworkRef& network, const char* key, int32_t& out) {
    auto n = PVCast<PVNumber>(WiFiNetworkGetProperty(network, key));
    return n && n->getSInt32(out);
}

bool hasProperty(const WiFiNetworkRef& network, const char* key) {
    return WiFiNetworkGetProperty(network, key) != nullptr;
}

} // namespace

bool QJWifiServiceScanBufferSupported() {
    return gScanBufferSupportOverride ? *gScanBufferSupportOverride
                                      : QJPlatformInfo::supportsWifiScanBuffer();
}

std::optional<QJMacAddress> QJWifiService::blackListedAP() {
    return gBlackListedAP;
}

void QJWifiService::resetProcessStateForTesting() {
    gTrackingCapability.reset();
    gRetryArmed = false;
    gBlackListedAP.reset();
}

void QJWifiService::setScanBufferSupportForTesting(std::optional<bool> supported) {
    gScanBufferSupportOverride = supported;
}

// ---- callback dispatch ----

template <class F> void QJWifiService::dispatchSync(const char* name, F&& handler) {
    std::string identifier = std::string("QJWifiService::") + name;
    QJCallbackProfilerSetName(identifier.c_str());
    const auto& silo = universe()->silo();
    silo->assertOutside();
    std::unique_ptr<PVTraceActivity> activity;
    if (PVLogTypeEnabled(QJWifiServiceLog::notifier(), kPVLogTypeDebug)) {
        activity = std::make_unique<PVTraceActivity>("QJ: " + identifier);
        PVLOG_DEBUG(QJWifiServiceLog::notifier(),
                    "{\"msg%{public}.0s\":\"%{public}s\", \"event\":\"activity\", \"this\":\"%{public}p\"}",
                    "", identifier.c_str(), this);
    }
    silo->sync([&handler] { handler(); });
}

// The platform calls these on the main run loop with the service as context.
struct QJWifiServiceTrampolines {
    static QJWifiService* of(void* context) { return static_cast<QJWifiService*>(context); }

    static void restart(const WiFiManagerClientRef&, void* c) {
        of(c)->dispatchSync("onWiFiManagerRestartCallback",
                            [s = of(c)] { s->onWiFiManagerRestartCallback(); });
    }
    static void wow(const WiFiManagerClientRef&, bool, void* c) {
        of(c)->dispatchSync("onWiFiManagerClientWowStateChangedCallback",
                            [s = of(c)] { s->onWiFiManagerClientWowStateChangedCallback(); });
    }
    // Device attachment is handed over asynchronously, the handles kept until the handler is done.
    static void attached(const WiFiManagerClientRef& manager, const WiFiDeviceClientRef& device, void* c) {
        QJWifiService* s = of(c);
        std::weak_ptr<bool> alive = s->fAlive;
        s->universe()->silo()->async([s, alive, manager, device] {
            if (alive.lock())
                s->onWiFiDeviceClientAttachedCallback(manager, device);
        });
    }
    static void backgroundScan(const WiFiManagerClientRef&, const WiFiDeviceClientRef&,
                               const WiFiNetworkListRef& networks, void* c) {
        of(c)->dispatchSync("onWiFiManagerBackgroundScanCallback",
                            [s = of(c), &networks] { s->onWiFiManagerBackgroundScanCallback(networks); });
    }
    static void backgroundScanCache(const WiFiManagerClientRef&, const WiFiDeviceClientRef&,
                                    const WiFiNetworkListRef& networks, void* c) {
        of(c)->dispatchSync("onWiFiManagerBackgroundScanCacheCallback", [s = of(c), &networks] {
            s->onWiFiManagerBackgroundScanCacheCallback(networks);
        });
    }
    static void power(const WiFiDeviceClientRef&, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientPowerCallback",
                            [s = of(c)] { s->onWiFiDeviceClientPowerCallback(); });
    }
    static void resumeScan(const WiFiDeviceClientRef&, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientResumeScanCallback",
                            [s = of(c)] { s->onWiFiDeviceClientResumeScanCallback(); });
    }
    static void link(const WiFiDeviceClientRef&, const WiFiDeviceLinkEventRef& event, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientLinkExtendedCallback",
                            [s = of(c), &event] { s->onWiFiDeviceClientLinkExtendedCallback(event); });
    }
    static void bssid(const WiFiDeviceClientRef&, const WiFiNetworkRef& network, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientBssidChangeCallback",
                            [s = of(c), &network] { s->onWiFiDeviceClientBssidChangeCallback(network); });
    }
    static void bgSuspend(const WiFiDeviceClientRef&, bool suspended, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientBgScanSuspendResumeCallback", [s = of(c), suspended] {
            s->onWiFiDeviceClientBgScanSuspendResumeCallback(suspended);
        });
    }
    static void scanUpdate(const WiFiDeviceClientRef&, const PVDictionaryRef& info,
                           const WiFiNetworkListRef& networks, int error, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientScanCacheCallback", [s = of(c), &info, &networks, error] {
            s->onWiFiDeviceClientScanCacheCallback(info, networks, error);
        });
    }
    static void scan(const WiFiDeviceClientRef&, const WiFiNetworkListRef& networks, int error, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientScanCallback", [s = of(c), &networks, error] {
            s->onWiFiDeviceClientScanCallback(networks, error);
        });
    }
    static void ranging(const WiFiDeviceClientRef&, const PVArrayRef& results, int error, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientRangingCallback", [s = of(c), &results, error] {
            s->onWiFiDeviceClientRangingCallback(results, error);
        });
    }
    static void rangingReport(const WiFiDeviceClientRef&, const PVArrayRef& results, void* c) {
        of(c)->dispatchSync("onWiFiDeviceClientRangingReportCallback",
                            [s = of(c), &results] { s->onWiFiDeviceClientRangingReportCallback(results); });
    }
    static void dpc(QJWifiService* s) {
        s->dispatchSync("onDpcSource", [s] { s->onDpcSource(); });
    }
};

WiFiDeviceClientScanCallback QJWifiServiceScanCallback() {
    return &QJWifiServiceTrampolines::scan;
}
WiFiDeviceClientScanUpdateCallback QJWifiServiceScanUpdateCallback() {
    return &QJWifiServiceTrampolines::scanUpdate;
}
WiFiManagerClientBackgroundScanCallback QJWifiServiceBackgroundScanCacheCallback() {
    return &QJWifiServiceTrampolines::backgroundScanCache;
}
WiFiDeviceClientRangingCallback QJWifiServiceRangingCallback() {
    return &QJWifiServiceTrampolines::ranging;
}

#define WIFI_HANDLER_ACTIVITY(name)                                                                          \
    const QJWifiServiceActivity handlerActivity_(QJWifiServiceLog::general(), name,                          \
                                                 QJWifiServiceActivity::Line::kHandlerName)

// ---- construction ----

QJWifiService::QJWifiService(std::shared_ptr<QJIntersiloUniverse> universe,
                             std::unique_ptr<IExternal> external)
    : Notifier("QJWifiService", std::move(universe)), fLastScanErrorTime(kUnixEpochAbsoluteTime),
      fInternalStateMutex("QJWifiService internal state", true, true), fExternal(std::move(external)),
      fAlive(std::make_shared<bool>(true)) {
    for (size_t i = 0; i < fDummyNetworkAddresses.size(); ++i)
        fDummyNetworkAddresses[i] = QJMacAddress::parse(kDummyAddressTexts[i]);

    auto settings = QJDaemonSettings::instance();
    std::string blackListed;
    if (settings->getExact("WifiBlackListedAp", blackListed)) {
        WIFI_INFO("WIFI: gBlackListedAP = %{private}s", blackListed.c_str());
        // A setting is outside input: a value that is no hardware address is ignored, not fatal.
        try {
            gBlackListedAP = QJMacAddress::parse(blackListed);
        } catch (const QJMacAddressParseError&) {
            gBlackListedAP.reset();
            WIFI_ERROR("WifiService, WifiBlackListedAp is not a hardware address, ignored");
        }
    }

    fDispatchQueue = PVDispatchQueue::createSerial("QJWifiService scanning");
    PV_ASSERT(fDispatchQueue != nullptr);

    if (PVRunLoopRef loop = QJCommonGetRunLoop()) {
        std::weak_ptr<bool> alive = fAlive;
        fDpcSource = PVRunLoopSource::create(0, [this, alive] {
            if (alive.lock())
                QJWifiServiceTrampolines::dpc(this);
        });
        loop->addSource(fDpcSource, kPVRunLoopCommonModes);
    } else {
        WIFI_ERROR("WifiService, ctor, fDpcSource is NULL");
    }

    double maxAge = 5.0;
    if (settings->getExact("WifiMaxAge", maxAge)) {
        // A setting is outside input: as the bound no record would pass, and every scan would be empty.
        if (std::isnan(maxAge))
            WIFI_ERROR("WifiService, WifiMaxAge is not a number, %.1f s kept", fWifiMaxAge);
        else
            fWifiMaxAge = maxAge;
    }
    bool passive = false;
    if (settings->getExact("WifiPassiveScansOnly", passive) && passive) {
        fPassiveScansOnly = true;
        WIFI_WARNING("#Warning forcing to use passive WiFi scans only");
    }

    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    createScanOptions();
    allocateWifiManager();
    processTrackingAndPower();
}

QJWifiService::~QJWifiService() {
    shutdown();
    fExternal.reset();
}

void QJWifiService::publish(Type::Notification n, const Type::NotificationData& data, bool keep) {
    MutexLock lock(mutex());
    notifyClientsWithData(n, data, keep);
}

bool QJWifiService::hasDevice() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    return fWifiDevice != nullptr;
}

// ---- attaching to the manager ----

void QJWifiService::allocateWifiManager() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    using T = QJWifiServiceTrampolines;
    // Shut down is terminal: a retry or attachment queued before it attaches nothing afterwards.
    if (isShutdown()) {
        WIFI_WARNING("#Warning WifiMgr, shut down, not attaching");
        return;
    }
    if (fWifiNetwork) {
        WIFI_INFO("Free fWifiNetwork, %p", fWifiNetwork.get());
        fWifiNetwork.reset();
    }
    if (fWifiDevice) {
        WiFiDeviceClientRegisterPowerCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterResumeScanCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterExtendedLinkCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterBssidChangeCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterBgScanSuspendResumeCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterScanUpdateCallback(fWifiDevice, nullptr, 1, reinterpret_cast<void*>(-1));
        WiFiDeviceClientRegisterRangingReportCallback(fWifiDevice, nullptr, nullptr);
        abandonScanOfReleasedDevice();
        WIFI_INFO("Free fWifiDevice, %p", fWifiDevice.get());
        fWifiDevice.reset();
    }
    if (fWifiManager) {
        WiFiManagerClientRegisterBackgroundScanCallback(fWifiManager, nullptr, nullptr);
        WiFiManagerClientRegisterBackgroundScanCacheCallback(fWifiManager, nullptr, nullptr);
        WiFiManagerClientRegisterServerRestartCallback(fWifiManager, nullptr, nullptr);
        WiFiManagerClientRegisterWowStateChangedCallback(fWifiManager, nullptr, nullptr);
        WiFiManagerClientRegisterDeviceAttachmentCallback(fWifiManager, nullptr, nullptr);
        WiFiManagerClientUnscheduleFromRunLoop(fWifiManager);
        forgetWsbOfOldManager();
        WiFiManagerClientRef old = std::move(fWifiManager);
        fWifiManager.reset();
        // Released on the run loop's own thread, after whatever callback of it is running there.
        if (PVRunLoopRef loop = QJCommonGetRunLoop()) {
            loop->performBlock(kPVRunLoopCommonModes, [old]() mutable {
                WIFI_INFO("Freeing old WiFi manager %p", old.get());
                old.reset();
            });
            loop->wakeUp();
        }
    }

    WIFI_INFO("Calling WiFiManagerClientCreate");
    fWifiManager = WiFiManagerClientCreate(nullptr, 0);
    WIFI_INFO("WiFiManagerClientCreate fWifiManager, %p", fWifiManager.get());
    if (!fWifiManager) {
        WIFI_ERROR("WifiMgr, WiFiManagerClientCreate failed");
        return;
    }
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        WiFiManagerClientScheduleWithRunLoop(fWifiManager, loop, kPVRunLoopCommonModes);
    WiFiManagerClientRegisterServerRestartCallback(fWifiManager, &T::restart, this);
    WiFiManagerClientRegisterWowStateChangedCallback(fWifiManager, &T::wow, this);
    WiFiManagerClientRegisterDeviceAttachmentCallback(fWifiManager, &T::attached, this);

    WIFI_INFO("Calling WiFiManagerClientCopyDevices");
    WiFiDeviceListRef devices = WiFiManagerClientCopyDevices(fWifiManager);
    WIFI_INFO("WiFiManagerClientCopyDevices wifiDevices, %p", devices.get());
    if (!devices) {
        WIFI_ERROR("WifiMgr, WiFiManagerClientCopyDevices failed");
        if (!gRetryArmed) {
            gRetryArmed = true;
            std::weak_ptr<bool> alive = fAlive;
            universe()->silo()->afterInterval(5.0, [this, alive] {
                if (!alive.lock() || isShutdown())
                    return;
                MutexLock retryLock(mutex());
                MutexLock retryInternal(fInternalStateMutex);
                if (fWifiDevice) {
                    WIFI_INFO("WIFI: Retrieved wifi interface before timer expired");
                } else {
                    WIFI_INFO("WIFI: timer expired, try again to retrieve wifi interface");
                    allocateWifiManager();
                    processTrackingAndPower();
                }
            });
        }
        return;
    }
    if (devices->empty()) {
        WIFI_ERROR("WifiService, no wifi devices found");
        return;
    }
    WiFiDeviceClientRef device = devices->front();
    if (!device) {
        WIFI_ERROR("WifiService, could not get wifi device");
        return;
    }
    fWifiDevice = device;
    WIFI_INFO("wifi interface is %s", WiFiDeviceClientGetInterfaceName(fWifiDevice).c_str());

    WiFiDeviceClientRegisterPowerCallback(fWifiDevice, &T::power, this);
    WiFiDeviceClientRegisterResumeScanCallback(fWifiDevice, &T::resumeScan, this);
    WiFiDeviceClientRegisterExtendedLinkCallback(fWifiDevice, &T::link, this);
    WiFiDeviceClientRegisterBssidChangeCallback(fWifiDevice, &T::bssid, this);
    WiFiDeviceClientRegisterBgScanSuspendResumeCallback(fWifiDevice, &T::bgSuspend, this);
    WiFiDeviceClientRegisterScanUpdateCallback(fWifiDevice, &T::scanUpdate, 1, this);
    WiFiManagerClientRegisterBackgroundScanCallback(fWifiManager, &T::backgroundScan, this);

    bool powered = false;
    queryPowerState(powered);
    WIFI_INFO("queried wifi state is, %d", powered);

    fWifiNetwork = WiFiDeviceClientCopyCurrentNetwork(fWifiDevice);

    AccessPoint ap = AccessPoint::Uninitialized;
    queryAssociatedNetwork(ap);
    WIFI_INFO("queried wifi association network, mac, %{private}s, ssid, %{private}s, channel, %d",
              ap.fMac.toShortString().c_str(), ap.fSsid.c_str(), ap.fChannel);

    Type::NotificationData data;
    data.associatedState = ap;
    notifyClientsWithData(Type::kNotificationLinkStatus, data, true);
    WIFI_GENERAL("@QjxLink, associate, %{public}d, %{private}s", Type::isAssociated(data.associatedState),
              ap.fMac.toShortString().c_str());

    onWiFiManagerClientWowStateChangedCallback();
    createScanOptionsChannel();
    fLastScanError = 0;
    fLastScanErrorTime = kUnixEpochAbsoluteTime;
    resumeClientsOnNewDevice();
}

// Clients registered before this device came (none listed yet, or a device replaced at a restart) carry
// on with it: the ranging reports and the scan buffer were asked of a device and manager since gone, or
// of none.
void QJWifiService::resumeClientsOnNewDevice() {
    if (!copyRegistrationsFor(Type::kNotificationPeerRanging).empty()) {
        WIFI_RTT(kPVLogTypeDefault, "WRTT: registering for RangingReportCallback");
        WiFiDeviceClientRegisterRangingReportCallback(fWifiDevice, &QJWifiServiceTrampolines::rangingReport,
                                                      this);
    }
    // A ScanCache client that left while there was no device could not take the dummy networks down (the
    // registration is judged only with a device), and the restart handed them to the new manager: the
    // clients of the new device decide, so that no one's active background scanning runs on for nobody.
    bool wanted = false;
    for (const auto& [number, info] : copyRegistrationsFor(Type::kNotificationScanCache))
        wanted = wanted || info.active;
    if (fWsbActive && !wanted) {
        WIFI_POS("@WsbActive, NewDevice, none wanted");
        fWsbActive = false;
        programDummyNetworks(false);
    }
    if (countOfScanCacheClients() > 0 && QJWifiServiceScanBufferSupported()) {
        turnOnWsb();
        registerWsb(true);
    }
}

// ---- power and tracking ----

bool QJWifiService::queryPowerState(bool& power) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!fDpcSource) {
        WIFI_INFO("WifiService, queryPowerState, fDpcSource is NULL");
        return false;
    }
    if (!fWifiDevice) {
        WIFI_INFO("WifiService, queryPowerState, fWifiDevice is NULL");
        fIsWifiPowered = false;
        return false;
    }
    power = WiFiDeviceClientGetPower(fWifiDevice) != 0;
    fIsWifiPowered = power;
    WIFI_INFO("WifiMgr, WiFiDeviceClientGetPower, %{public}d", power);
    return true;
}

void QJWifiService::onWiFiDeviceClientPowerCallback() {
    WIFI_HANDLER_ACTIVITY("onWiFiDeviceClientPowerCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    fAssociatedAccessPoint.reset();
    bool powered = false;
    if (queryPowerState(powered)) {
        fIsWifiPowered = powered;
        WIFI_INFO("onWiFiDeviceClientPowerCallback, fIsWifiPowered, %d", fIsWifiPowered);
        processTrackingAndPower();
    } else {
        WIFI_ERROR("WifiService, could not retrieve power state");
        fIsWifiPowered = false;
    }
}

void QJWifiService::processTrackingAndPower() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    bool first = false;
    if (!gTrackingCapability) {
        gTrackingCapability = (QJPlatformInfo::getProviders() & (1u << 15)) != 0;
        first = true;
    }
    bool powered = false;
    queryPowerState(powered);
    const bool old = fIsWifiTrackingAvailable;
    fIsWifiTrackingAvailable = *gTrackingCapability;
    WIFI_INFO("WiFi tracking available now %d (was %d) (%d %d)", fIsWifiTrackingAvailable, old,
              *gTrackingCapability, fIsWifiPowered);
    if (!first && old != fIsWifiTrackingAvailable) {
        Type::NotificationData data;
        data.isEnabled = fIsWifiTrackingAvailable;
        notifyClientsWithData(Type::kNotificationTrackingAvailable, data, false);
    }
    WIFI_POS("WifiNotify, Scanner, %{public}s", fIsWifiPowered ? "Start" : "Stop");
    Type::NotificationData data;
    data.power = fIsWifiPowered;
    notifyClientsWithData(Type::kNotificationPower, data, true);
}

bool QJWifiService::setPower(bool on) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (fWifiManager)
        WiFiManagerClientSetPower(fWifiManager, on);
    bool powered = false;
    const bool read = queryPowerState(powered);
    const bool success = read && powered == on;
    if (read && powered != on)
        WIFI_FAULT("WifiMgr, WiFiManagerClientSetPower, fail, request, %{public}d, query, %{public}d", on,
                   powered);
    WIFI_INFO("WifiMgr, WiFiManagerClientSetPower, request, %{public}d, %{public}d", on, success);
    return true;
}

bool QJWifiService::getPower(bool& power) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!fDpcSource) {
        WIFI_ERROR("WifiService, getPower, fDpcSource is NULL");
        return false;
    }
    if (fWifiManager && fWifiDevice) {
        power = fIsWifiPowered;
        return true;
    }
    WIFI_ERROR("WifiService, getPower, device/manager is NULL, %{public}p, %{public}p", fWifiDevice.get(),
               fWifiManager.get());
    return false;
}

bool QJWifiService::setAutoJoin(bool enable) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!fWifiManager) {
        WIFI_WARNING("#Warning no wifi interface available");
        return false;
    }
    if (enable)
        WiFiManagerClientEnable(fWifiManager);
    else
        WiFiManagerClientDisable(fWifiManager);
    return true;
}

void QJWifiService::onWiFiDeviceClientResumeScanCallback() {
    WIFI_HANDLER_ACTIVITY("onWiFiDeviceClientResumeScanCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (fScanBusySince >= 0) {
        WIFI_INFO("now ready to resume scan (blocked for %.3fs), kNotificationScanReady",
                  PVAbsoluteTimeGetCurrent() - fScanBusySince);
        fScanBusySince = -1;
    } else {
        WIFI_INFO("now ready to resume scan (no elapsed time calculation), kNotificationScanReady");
    }
    notifyClientsWithData(Type::kNotificationScanReady, Type::NotificationData{}, false);
}

void QJWifiService::onWiFiDeviceClientBgScanSuspendResumeCallback(bool suspended) {
    WIFI_HANDLER_ACTIVITY("onWiFiDeviceClientBgScanSuspendResumeCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    const double now = PVAbsoluteTimeGetCurrent();
    if (suspended) {
        if (fBackgroundScanSuspendedSince < 0) {
            WIFI_INFO("background ePNO scan is suspended");
            fBackgroundScanSuspendedSince = now;
        } else {
            WIFI_INFO("background ePNO scan is suspended again - last time %.3fs ago",
                      now - fBackgroundScanSuspendedSince);
        }
    } else if (fBackgroundScanSuspendedSince < 0) {
        WIFI_INFO("background ePNO scan is resumed");
    } else {
        WIFI_INFO("background ePNO scan is resumed - suspended for %.3fs",
                  now - fBackgroundScanSuspendedSince);
        fBackgroundScanSuspendedSince = -1;
    }
}

void QJWifiService::onWiFiManagerClientWowStateChangedCallback() {
    WIFI_HANDLER_ACTIVITY("onWiFiManagerClientWowStateChangedCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    const bool enabled = fWifiManager && WiFiManagerClientGetWoWState(fWifiManager);
    WIFI_INFO("Got onWiFiManagerClientWowStateChangedCallback callback, isEnabled, %d, refcon, %p", enabled,
              this);
    Type::NotificationData data;
    data.isEnabled = enabled;
    notifyClientsWithData(Type::kNotificationWow, data, true);
}

void QJWifiService::onWiFiDeviceClientAttachedCallback(const WiFiManagerClientRef& manager,
                                                       const WiFiDeviceClientRef& device) {
    WIFI_HANDLER_ACTIVITY("onWiFiDeviceClientAttachedCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!device) {
        WIFI_ERROR("WifiMgr, onWifiDeviceClientAttachedCallback, NULL device");
        return;
    }
    WIFI_INFO("fWifiDevice, %p, device, %p", fWifiDevice.get(), device.get());
    if (fWifiDevice) {
        WIFI_INFO("WifiMgr, prefer existing device, %s, ignoring %s",
                  WiFiDeviceClientGetInterfaceName(fWifiDevice).c_str(),
                  WiFiDeviceClientGetInterfaceName(device).c_str());
        return;
    }
    allocateWifiManager();
    WIFI_INFO("fWifiManager, %p, manager, %p, fWifiDevice, %p, device, %p", fWifiManager.get(), manager.get(),
              fWifiDevice.get(), device.get());
    if (fWifiManager && fWifiDevice) {
        notifyClientsWithData(Type::kNotificationAvailable, Type::NotificationData{}, false);
        onWiFiDeviceClientPowerCallback();
    } else {
        WIFI_ERROR("WifiMgr, allocate fail, manager, %{public}p, device, %{public}p", fWifiManager.get(),
                   fWifiDevice.get());
    }
}

void QJWifiService::onWiFiManagerRestartCallback() {
    WIFI_HANDLER_ACTIVITY("onWiFiManagerRestartCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    WIFI_POS("@WifiNotify, WifiManagerRestart");
    bool powered = false;
    if (!queryPowerState(powered))
        WIFI_WARNING("#Warning Failed to query power state");
    AccessPoint ap = AccessPoint::Uninitialized;
    if (!queryAssociatedNetwork(ap))
        WIFI_WARNING("#Warning Failed to query associated network");
    const bool hadDevice = fWifiDevice != nullptr;
    allocateWifiManager();
    setBackgroundScanNetworksInternal();
    registerWsb(true);
    // A restart that finds the device the service lacked announces it as a device attachment does, with
    // its power: the kept Power value was published without a device (off) and would stay so. The
    // association the attach just read is kept.
    if (!hadDevice && fWifiManager && fWifiDevice) {
        notifyClientsWithData(Type::kNotificationAvailable, Type::NotificationData{}, false);
        processTrackingAndPower();
    }
}

// ---- quiesce and the deferred call ----

void QJWifiService::quiesceWifi(bool quiesce) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (fDpcSource && fDispatchQueue) {
        WIFI_INFO("IMD: quiesceWifi, %d", quiesce);
        std::weak_ptr<bool> alive = fAlive;
        fDispatchQueue->async([this, alive, quiesce] {
            if (alive.lock())
                doQuiesceWifi(quiesce);
        });
    } else {
        WIFI_WARNING("#Warning IMD: ignore quiesceWifi configuration, shutdown");
    }
}

void QJWifiService::doQuiesceWifi(bool quiesce) {
    MutexLock internal(fInternalStateMutex);
    if (fWifiManager && fDpcSource) {
        WiFiManagerClientQuiesceWiFi(fWifiManager, quiesce);
        WIFI_INFO("IMD: doQuiesceWifi, %d", quiesce);
    }
}

void QJWifiService::onDpcSource() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (fDispatchQueue) {
        WIFI_INFO("WifiDpc, onDpcSource");
        std::weak_ptr<bool> alive = fAlive;
        fDispatchQueue->async([this, alive] {
            if (alive.lock())
                performPendingScans();
        });
    } else {
        WIFI_INFO("WifiDpc, null dispatch queue (shutdown?), #KvCheck");
    }
}

void QJWifiService::signalDpc() {
    if (!fDpcSource)
        return;
    WIFI_INFO("WifiDpc, signal");
    fDpcSource->signal();
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->wakeUp();
}

// ---- notification registration ----

std::string QJWifiService::notificationName(Type::Notification n) {
    return std::to_string(static_cast<int>(n));
}

int32_t QJWifiService::countOfScanCacheClients() {
    return static_cast<int32_t>(copyRegistrationsFor(Type::kNotificationScanCache).size());
}

bool QJWifiService::registerForNotificationNumber(int client, int notification,
                                                  const QJNotifierDataRef& info) {
    MutexLock lock(mutex());
    Notifier::registerForNotificationNumber(client, notification, info);
    if (notification != Type::kNotificationScanCache || isShutdown() || !QJWifiServiceScanBufferSupported())
        return true;
    MutexLock internal(fInternalStateMutex);
    const int32_t count = countOfScanCacheClients();
    if (count != fScanCacheClientCount) {
        Type::RegInfo registration;
        auto registrations = copyRegistrationsFor(Type::kNotificationScanCache);
        if (auto it = registrations.find(client); it != registrations.end())
            registration = it->second;
        WIFI_POS("@WsbReg, Plus, %{public}ld, rate, %{public}d, active, %{public}d, client, %{public}d",
                 static_cast<long>(count), registration.rate, registration.active, client);
        if (fWsbState == 0)
            turnOnWsb();
        registerWsb(true);
        fScanCacheClientCount = count;
    }
    return true;
}

bool QJWifiService::unregisterForNotificationNumber(int client, int notification) {
    MutexLock lock(mutex());
    Notifier::unregisterForNotificationNumber(client, notification);
    if (notification == Type::kNotificationScanCache)
        afterScanCacheUnregistration(client);
    return true;
}

// A client that goes away (forget, or gone without it) leaves every registration at once.
void QJWifiService::removeClient(int client) {
    MutexLock lock(mutex());
    const bool wasScanCacheClient = copyRegistrationsFor(Type::kNotificationScanCache).count(client) != 0;
    Notifier::removeClient(client);
    if (wasScanCacheClient)
        afterScanCacheUnregistration(client);
}

void QJWifiService::afterScanCacheUnregistration(int client) {
    if (isShutdown())
        return;
    MutexLock internal(fInternalStateMutex);
    const int32_t count = countOfScanCacheClients();
    if (fScanCacheClientCount != 0 && count != fScanCacheClientCount) {
        registerWsb(false);
        WIFI_POS("@WsbReg, Minus, %{public}ld, end, %{public}d, client, %{public}d", static_cast<long>(count),
                 !hasNotificationEntry(Type::kNotificationScanCache), client);
        fScanCacheClientCount = count;
    }
}

bool QJWifiService::registerForNotificationInternal(Type::Notification n) {
    if (n == Type::kNotificationPeerRanging) {
        MutexLock internal(fInternalStateMutex);
        WIFI_RTT(kPVLogTypeDefault, "WRTT: registering for RangingReportCallback");
        if (fWifiDevice)
            WiFiDeviceClientRegisterRangingReportCallback(fWifiDevice,
                                                          &QJWifiServiceTrampolines::rangingReport, this);
    }
    return true;
}

bool QJWifiService::unregisterForNotificationInternal(Type::Notification n) {
    if (n == Type::kNotificationPeerRanging)
        WIFI_RTT(kPVLogTypeDefault, "WRTT: no active listeners");
    return true;
}

// ---- shutdown ----

void QJWifiService::shutdown() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    Notifier::shutdown();
    if (fDpcSource) {
        fDpcSource->invalidate();
        fDpcSource.reset();
    }
    fWifiNetwork.reset();
    if (fWifiDevice) {
        WiFiDeviceClientSetRangeable(fWifiDevice, false, nullptr);
        WiFiDeviceClientRegisterRangingReportCallback(fWifiDevice, nullptr, nullptr);
        // Nothing of the device may reach a service that is shut down.
        WiFiDeviceClientRegisterPowerCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterResumeScanCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterExtendedLinkCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterBssidChangeCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterBgScanSuspendResumeCallback(fWifiDevice, nullptr, nullptr);
        WiFiDeviceClientRegisterScanUpdateCallback(fWifiDevice, nullptr, 1, nullptr);
        fWifiDevice.reset();
    }
    if (fWifiManager) {
        WiFiManagerClientUnscheduleFromRunLoop(fWifiManager);
        fWifiManager.reset();
    }
    fEntryNetworks.reset();
    fExitNetworks.reset();
    fScanOptionsFast.reset();
    fScanOptionsHarvest2GhzSet1.reset();
    fScanOptionsHarvest2GhzSet2.reset();
    fScanOptionsHarvest5GhzSet1.reset();
    fScanOptionsHarvest5GhzSet2.reset();
    fScanOptionsHarvest5GhzSet3.reset();
    fScanOptionsStage1.reset();
    fScanOptionsStage2.reset();
    fScanOptionsNormal.reset();
    fScanOptionsCached.reset();
    fScanOptionsLowPriority.reset();
    fScanOptionsChannel.reset();
    fDispatchQueue.reset();
}

// ---- association ----

bool QJWifiService::getAccessPoint(const WiFiNetworkRef& network, AccessPoint& out,
                                   GetAccessPointQueryType type) const {
    out = AccessPoint::Uninitialized;
    const std::string bssid = textProperty(network, "BSSID");
    if (bssid.empty())
        WIFI_ERROR("WifiMgr, error, bssid invalid, %{private}s, #CloneMe", bssid.c_str());
    const bool hasMode = hasProperty(network, "AP_MODE");
    const bool hasChannel = hasProperty(network, "CHANNEL");
    const bool hasSsid = hasProperty(network, "SSID_STR");
    const bool isEpno = !hasMode && !hasChannel && !hasSsid;
    int32_t rssi = AccessPoint::Uninitialized.fRssi;
    int32_t mode = AccessPoint::Uninitialized.fMode;
    int32_t channel = AccessPoint::Uninitialized.fChannel;
    std::string ssid;
    if (!isEpno) {
        if (!intProperty(network, "AP_MODE", mode))
            mode = -1;
        if (!intProperty(network, "CHANNEL", channel))
            channel = -1;
        ssid = textProperty(network, "SSID_STR");
    }
    if (!intProperty(network, "RSSI", rssi))
        rssi = -1;
    double age = -1;
    if (auto n = PVCast<PVNumber>(WiFiNetworkGetProperty(network, "AGE"))) {
        double ms = 0;
        if (n->getDouble(ms))
            age = ms / 1000.0;
    }
    const bool hotspot = WiFiNetworkIsPersonalHotspot(network);
    bool valid =
        isEpno ? !bssid.empty() : (channel >= 1 && channel <= 165 && (!bssid.empty() || !ssid.empty()));

    QJMacAddress mac;
    if (type == kQueryTypeNetwork) {
        // The manager's text is outside input: a record whose address does not parse keeps address 0 and
        // is not a valid access point (a scan entry needs its address).
        try {
            mac = QJMacAddress::parse(bssid);
        } catch (const QJMacAddressParseError&) {
            valid = false;
        }
    } else if (!bssid.empty()) {
        WIFI_WARNING("#Warning WIFI: getAccessPoint, hosted network carries a BSSID, %{private}s, ignored",
                     bssid.c_str());
    }
    if (!valid) {
        WIFI_WARNING(
            "#Warning WIFI: getAccessPoint, invalid-network, mac, %{private}s, ssid, %{private}s, channel, "
            "%d, mode, 0x%x, rssi, %d, age, %.1lf, isEPNONetwork, %d, m, %p, c, %p, s, %p",
            bssid.c_str(), ssid.c_str(), channel, mode, rssi, age, isEpno,
            WiFiNetworkGetProperty(network, "AP_MODE").get(),
            WiFiNetworkGetProperty(network, "CHANNEL").get(),
            WiFiNetworkGetProperty(network, "SSID_STR").get());
    }
    out.fMac = mac;
    out.fSsid = ssid;
    out.fRssi = rssi;
    out.fMode = mode;
    out.fChannel = channel;
    out.fAge = age;
    out.fIsVeltrixPersonalHotspot = hotspot;
    return valid;
}

bool QJWifiService::queryAssociatedNetwork(AccessPoint& out) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    out = AccessPoint::Uninitialized;
    fAssociatedAccessPoint.reset();
    if (!fWifiDevice || !fWifiNetwork)
        return false;
    const bool valid = getAccessPoint(fWifiNetwork, out, kQueryTypeNetwork);
    if (valid) {
        fAssociatedAccessPoint = out;
        fAssociatedAccessPoint->fAge = 0;
    } else {
        WIFI_INFO("failed to getAccessPoint, result, %d", valid);
    }
    WIFI_INFO("WIFI: queryAssociatedNetwork, associated, %d, mac, '%{private}s', channel, %d, rssi, %d", valid,
              out.fMac.toShortString().c_str(), out.fChannel, out.fRssi);
    return valid;
}

bool QJWifiService::isAssociated() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!fWifiManager || !fWifiDevice)
        return false;
    const bool associated = fScanOptionsChannel && fAssociatedAccessPoint &&
                            fAssociatedAccessPoint->fChannel >= 1 && fAssociatedAccessPoint->fChannel <= 165;
    WIFI_INFO("WIFI: associated, %d, mac, '%{private}s', channel, %d", associated,
              associated ? fAssociatedAccessPoint->fMac.toShortString().c_str() : "",
              associated ? fAssociatedAccessPoint->fChannel : -1);
    return associated;
}

bool QJWifiService::getAssociatedNetwork(AccessPoint& out) const {
    if (!fWifiDevice || !fWifiManager) {
        WIFI_WARNING("#Warning no device / manager");
        return false;
    }
    if (fAssociatedAccessPoint && fAssociatedAccessPoint->fChannel > 0) {
        out = *fAssociatedAccessPoint;
        out.fTimestamp = PVAbsoluteTimeGetCurrent();
        WIFI_INFO("getAssociatedNetwork, mac, %{private}s, ssid, %{private}s, channel, %d, rssi, %d",
                  out.fMac.toShortString().c_str(), out.fSsid.c_str(), out.fChannel, out.fRssi);
        return true;
    }
    WIFI_INFO("getAssociatedNetwork, no association network");
    return false;
}

bool QJWifiService::getHostedNetwork(AccessPoint& out) const {
    if (!fWifiDevice || !fWifiManager) {
        WIFI_WARNING("#Warning no device / manager");
        return false;
    }
    WiFiNetworkListRef hosted;
    if (WiFiDeviceClientCopyHostedNetworks(fWifiDevice, hosted) != 0 || !hosted || hosted->empty() ||
        !hosted->front())
        return false;
    return getAccessPoint(hosted->front(), out, kQueryTypeHostedNetwork);
}

void QJWifiService::onWiFiDeviceClientLinkExtendedCallback(const WiFiDeviceLinkEventRef& event) {
    WIFI_HANDLER_ACTIVITY("onWiFiDeviceClientLinkExtendedCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (fWifiNetwork) {
        WIFI_INFO("Free fWifiNetwork, %p", fWifiNetwork.get());
        fWifiNetwork.reset();
    }
    if (event) {
        fWifiNetwork = event->network;
        if (fWifiNetwork)
            WIFI_INFO("Caching fWifiNetwork, %p", fWifiNetwork.get());
    }
    createScanOptionsChannel();
    Type::NotificationData data;
    if (isAssociated()) {
        AccessPoint ap = AccessPoint::Uninitialized;
        if (getAssociatedNetwork(ap))
            data.associatedState = ap;
    }
    if (event) {
        data.linkDownIsInvoluntary = event->linkDownIsInvoluntary.value_or(false);
        // Without the flag the event counts as a link-down exactly when the service finds an association,
        // so such an event is never published as associated.
        const bool isLinkDown = event->isLinkDown.value_or(Type::isAssociated(data.associatedState));
        if (isLinkDown) {
            data.associatedState.reset();
        } else if (!Type::isAssociated(data.associatedState)) {
            // The platform reported a link-up the service cannot confirm: published as not associated.
            WIFI_WARNING("#Warning WifiMgr, link up without an associated access point");
        }
        WIFI_INFO("linkChangedEventDataDict, LINK_CHANGED_NETWORK, %p, LINKDOWN_IS_INVOL, %d, "
                  "LINK_CHANGED_IS_LINKDOWN, "
                  "%d",
                  event->network.get(), data.linkDownIsInvoluntary, isLinkDown);
    } else {
        WIFI_ERROR("WifiMgr, onWiFiDeviceClientLinkExtendedCallback, linkChangedEventDataDict null");
    }
    const bool associated = Type::isAssociated(data.associatedState);
    const std::string mac = associated ? data.associatedState->fMac.toShortString() : "N/A";
    WIFI_INFO("got association change, associated, %d, isInvoluntaryLinkDown, %d, ap, %{private}s, %d, %d",
              associated, data.linkDownIsInvoluntary, mac.c_str(),
              associated ? data.associatedState->fChannel : -1,
              associated ? data.associatedState->fRssi : -1);
    WIFI_GENERAL("@QjxLink, associate, %{public}d, %{private}s", associated, mac.c_str());
    notifyClientsWithData(Type::kNotificationLinkStatus, data, true);
}

void QJWifiService::onWiFiDeviceClientBssidChangeCallback(const WiFiNetworkRef& network) {
    WIFI_HANDLER_ACTIVITY("onWiFiDeviceClientBssidChangeCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    createScanOptionsChannel();
    Type::NotificationData data;
    AccessPoint current = AccessPoint::Uninitialized;
    const bool associated = getAssociatedNetwork(current);
    if (associated)
        data.associatedState = current;
    AccessPoint target = AccessPoint::Uninitialized;
    if (getAccessPoint(network, target, kQueryTypeNetwork)) {
        data.associatedState = target;
        WIFI_INFO(
            "Got BSSID changed to MAC, %{private}s,SSID, %{private}s, Channel,%d,RSSI,%d,Associated,%d,",
            target.fMac.toShortString().c_str(), target.fSsid.c_str(), target.fChannel, target.fRssi,
            associated);
    } else {
        data.associatedState.reset();
        WIFI_ERROR("WifiMgr, onWiFiDeviceClientBssidChangeCallback, invalid roam network");
    }
    const bool roamed = data.associatedState.has_value();
    WIFI_INFO("roaming, associated, %d, ap, '%{private}s', ssid, '%{private}s', %d, %d", roamed,
              roamed ? data.associatedState->fMac.toShortString().c_str() : "",
              roamed ? data.associatedState->fSsid.c_str() : "", roamed ? data.associatedState->fChannel : -1,
              roamed ? data.associatedState->fRssi : -1);
    notifyClientsWithData(Type::kNotificationRoam, data, false);
}

int QJWifiServiceExternal::setBackgroundScanNetworks(const WiFiNetworkListRef& networks) {
    if (!fService || !fService->manager())
        return -1;
    return WiFiManagerClientSetBackgroundScanNetworks(fService->manager(), networks);
}
