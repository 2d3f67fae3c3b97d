// The notifier's construction, its service object, the car-accessory side, the combination of the two
// sides and the connection record.
#include "Daemon/Shared/VehicleConnection/QJVehicleConnectionNotifier.h"

#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Shared/Context/QJAccessoryObserverHelper.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/CarAccessory/PVGraniteManager.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <mutex>

namespace {

constexpr const char* kLastVehicleConnectionKey = "LastVehicleConnection";

void onWhitelistFileUpdated(QJFileUpdate* update, QJFileUpdate::UpdateStatus status, void* context) {
    static_cast<QJVehicleConnectionNotifier*>(context)->onBluetoothWhitelistFileUpdated(update, status);
}

std::mutex gSharedMutex;
std::weak_ptr<QJVehicleConnectionNotifier> gShared;

} // namespace

std::shared_ptr<QJVehicleConnectionNotifier>
QJVehicleConnectionNotifier::sharedNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    std::shared_ptr<QJVehicleConnectionNotifier> notifier = gShared.lock();
    // A notifier that was shut down refuses every client: a vendor started afresh gets a new one.
    if (!notifier || notifier->isShutdown()) {
        notifier = std::make_shared<QJVehicleConnectionNotifier>(universe);
        gShared = notifier;
    }
    return notifier;
}

namespace {
// Whether the connected accessory is a head unit the daemon rejects (the helper logs the rule that matched).
bool isBlockedAccessory(const PVGraniteManager::Identity& identity) {
    auto text = [](const std::optional<std::string>& s) -> QJAccessoryObserverHelper::Text {
        return s ? QJAccessoryObserverHelper::Text(*s) : std::nullopt;
    };
    return QJAccessoryObserverHelper::isBlackListedAccessory(
        text(identity.manufacturer), text(identity.name), text(identity.model), text(identity.serialNumber),
        text(identity.firmware), text(identity.hardwareRevision));
}
} // namespace

QJVehicleConnectionNotifier::QJVehicleConnectionNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJVehicleConnectionNotifier_Type::Notifier(QJVehicleConnectionNotifier_Type::kServiceName, universe) {
    fEnableBTVehicleConfirmation = QJPlatformInfo::isInternalBuild() && QJPlatformInfo::isPhone();
    fDialogRetryTimer = universe->silo()->newTimer();
    fDialogTimeoutTimer = universe->silo()->newTimer();
    fBTAttachTimer = universe->silo()->newTimer();
    fWhitelistVersionUpdate = std::make_unique<QJFileUpdate>(universe, &onWhitelistFileUpdated, this);
    fWhitelistUpdate = std::make_unique<QJFileUpdate>(universe, &onWhitelistFileUpdated, this);

    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("QJVehicleConnectionNotifier is being constructed");

    fBluetoothClient = QJBluetoothService_Type::Client::create(&onBluetoothNotificationTrampoline, this, universe);
    for (auto n : {QJBluetoothService_Type::kNotificationServiceConnected,
                   QJBluetoothService_Type::kNotificationDeviceDisconnected,
                   QJBluetoothService_Type::kNotificationConnectionLost,
                   QJBluetoothService_Type::kNotificationAvailability})
        fBluetoothClient->registerForNotification(n);
    fMotionStateClient = QJMotionState_Type::Client::create(&onMotionStateNotificationTrampoline, this, universe);

    readStoredConnection();

    fGraniteManager = PVGraniteManager::create(PVGraniteManager::kClassName);
    if (fGraniteManager) {
        const bool connected =
            fGraniteManager->isConnected() && !isBlockedAccessory(fGraniteManager->identity());
        setAutodockConnectionStatus(connected ? 1 : 0, nullptr);
        std::weak_ptr<int> alive = fAlive;
        QJSiloRef silo = universe->silo();
        fGraniteManager->setConnectionUpdateHandler(
            [this, alive, silo](bool connected, const std::string& id,
                                const PVGraniteManager::Identity& identity) {
                // A head unit on the block list is no car accessory: its connect counts as none.
                const bool accepted = connected && !isBlockedAccessory(identity);
                silo->async([this, alive, accepted, id] {
                    if (!alive.lock())
                        return;
                    MutexLock lock(mutex());
                    if (isShutdown())
                        return;
                    QJ_LEGACY_DEFAULT("#fmc Autodock connection status, %{public}d", accepted);
                    // The manager gives an empty identifier when the accessory gives none: that is no
                    // identifier, and leaves the record's device as it was.
                    setAutodockConnectionStatus(accepted ? 1 : 0, id.empty() ? nullptr : &id);
                });
            });
    } else {
        // Without a car-accessory manager no accessory can be connected: that side is known to be
        // disconnected, so that a hands-free disconnect still ends the vehicle connection.
        setAutodockConnectionStatus(0, nullptr);
    }

    readSettings();
    setUpWhitelistDownloads();

    std::weak_ptr<int> alive = fAlive;
    // A notifier that was shut down stores and follows nothing more.
    fDialogRetryTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        if (!isShutdown())
            showConfirmationDialogIfNeeded();
    });
    fDialogTimeoutTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        // An unanswered alert goes away; its answer (3) comes back as a time-out.
        if (fDialogAlert)
            PVAlerts::cancel(fDialogAlert);
    });
    fBTAttachTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        if (isShutdown())
            return;
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 0,
                      "Timed out waiting to attach to Bluehub");
        BTInitialized();
    });
    fBTAttachTimer->setNextFireAfterDelay(kBTAttachTimeout);

    loadHandsfreeWhitelist();
}

QJVehicleConnectionNotifier::~QJVehicleConnectionNotifier() {
    QJ_LEGACY_DEFAULT("QJVehicleConnectionNotifier is shutting down");
    fAlive.reset();
    fWhitelistUpdate.reset();
    fWhitelistVersionUpdate.reset();
    if (fDialogAlert)
        PVAlerts::cancel(fDialogAlert);
    if (fGraniteManager)
        fGraniteManager->setConnectionUpdateHandler(nullptr);
    fGraniteManager.reset();
    for (auto* timer : {&fDialogRetryTimer, &fDialogTimeoutTimer, &fBTAttachTimer})
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
    if (fPedestrianAlarm) {
        fPedestrianAlarm->invalidate();
        fPedestrianAlarm.reset();
    }
    shutdown();
    fMotionStateClient.reset();
    fBluetoothClient.reset();
}

std::string QJVehicleConnectionNotifier::notificationName(Notification n) {
    return std::to_string(int(n));
}

// The last published record is kept as the notification's last data, so every client that registers
// after a publication hears the current record at once, and none hears anything before one.
bool QJVehicleConnectionNotifier::registerForNotificationInternal(Notification) {
    PV_ASSERT(mutex().__assertOwned());
    return true;
}

bool QJVehicleConnectionNotifier::unregisterForNotificationInternal(Notification) {
    PV_ASSERT(mutex().__assertOwned());
    return true;
}

QJVehicleConnection QJVehicleConnectionNotifier::lastConnection() {
    MutexLock lock(mutex());
    return fLastConnection;
}

void QJVehicleConnectionNotifier::readSettings() {
    auto settings = QJDaemonSettings::instance();
    bool disable = false;
    settings->getExact("AllowBTHeadsetDevices", fAllowBTHeadsetDevices);
    settings->getExact("DisableBTVehicleConfirmation", disable);
    settings->getExact("IgnorePromptedAddresses", fIgnorePromptedAddresses);
    if (disable)
        fEnableBTVehicleConfirmation = false;
    QJ_LEGACY_DEFAULT("disableBTVehicleConfirmation, %d, fEnableBTVehicleConfirmation, %d", disable,
                      fEnableBTVehicleConfirmation);
    readWhitelistSettings();
}

void QJVehicleConnectionNotifier::readStoredConnection() {
    PVArrayRef items;
    if (!QJDaemonCache::instance()->get(PVString::create(kLastVehicleConnectionKey), items))
        return;
    if (!items || items->count() < 2)
        return;
    auto number = [&](size_t i, double& out) {
        if (auto n = PVCast<PVNumber>(items->valueAt(i)))
            n->getDouble(out);
    };
    number(0, fLastConnection.startTime);
    number(1, fLastConnection.endTime);
    if (items->count() >= 3)
        if (auto id = PVCast<PVString>(items->valueAt(2)))
            fLastConnection.setDeviceId(id->str());
    if (items->count() >= 4) {
        number(3, fLastConnection.exitTime);
        // A connection ended before the last shutdown and no exit was seen: watch for it again.
        if (fLastConnection.startTime > 0 && fLastConnection.exitTime < 0 && fLastConnection.endTime > 0)
            startListeningForPedestrian();
    }
}

void QJVehicleConnectionNotifier::setAutodockConnectionStatus(ConnectionStatus status,
                                                              const std::string* identifier) {
    QJ_LEGACY_DEFAULT("AutodockConnectionStatus,%d,HandsfreeConnectionStatus,%d,current VehicleConnectionStatus,%d",
                      status, fHandsfreeConnectionStatus, fVehicleConnectionStatus);
    if (status == fAutodockConnectionStatus)
        return;
    fAutodockConnectionStatus = status;
    updateVehicleConnectionState(fAutodockConnectionStatus, fHandsfreeConnectionStatus, identifier);
}

bool QJVehicleConnectionNotifier::setVehicleConnectionStatus(ConnectionStatus autodock,
                                                             ConnectionStatus handsfree) {
    ConnectionStatus status;
    if (autodock == 1 || handsfree == 1)
        status = 1;
    else if (autodock == 0 && handsfree == 0)
        status = 0;
    else
        return false;
    QJ_LEGACY_DEFAULT("AutodockConnectionStatus,%d,HandsfreeConnectionStatus,%d,current "
                      "VehicleConnectionStatus,%d,new VehicleConnectionStatus,%d",
                      autodock, handsfree, fVehicleConnectionStatus, status);
    if (status == fVehicleConnectionStatus)
        return false;
    fVehicleConnectionStatus = status;
    return true;
}

void QJVehicleConnectionNotifier::updateVehicleConnectionState(ConnectionStatus autodock,
                                                               ConnectionStatus handsfree,
                                                               const std::string* identifier) {
    if (!setVehicleConnectionStatus(autodock, handsfree))
        return;
    const bool connected = fVehicleConnectionStatus == 1;
    // A connect that finds the record open (a restart during a drive) continues it; a disconnect that
    // finds none open has nothing to close.
    if (fLastConnection.isOpen() != connected)
        postVehicleConnectionChange(connected, identifier);
}

void QJVehicleConnectionNotifier::postVehicleConnectionChange(bool connected, const std::string* identifier) {
    PV_ASSERT(mutex().__assertOwned());
    if (connected) {
        QJ_LEGACY_DEFAULT("#fmc Posting notification upon vehicle connect");
        PVNotify::post(kJXVehicleConnectedNotification);
        updateLastConnection(true, identifier);
        stopListeningForPedestrian();
    } else {
        QJ_LEGACY_DEFAULT("#fmc Posting notification upon vehicle disconnect");
        PVNotify::post(kJXVehicleDisconnectedNotification);
        updateLastConnection(false, identifier);
        startListeningForPedestrian();
    }
}

void QJVehicleConnectionNotifier::updateLastConnection(bool connected, const std::string* identifier) {
    const double now = PVAbsoluteTimeGetCurrent();
    if (connected) {
        fLastConnection.exitTime = -1;
        fLastConnection.endTime = -1;
        fLastConnection.startTime = now;
        if (identifier)
            fLastConnection.setDeviceId(*identifier);
    } else {
        fLastConnection.endTime = now;
    }
    storeLastVehicleConnection();
    notifyClients();
}

void QJVehicleConnectionNotifier::storeLastVehicleConnection() {
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(kLastVehicleConnectionKey,
               PVTypeRef(PVArray::create({PVNumber::createDouble(fLastConnection.startTime),
                                          PVNumber::createDouble(fLastConnection.endTime),
                                          PVString::create(fLastConnection.deviceIdText()),
                                          PVNumber::createDouble(fLastConnection.exitTime)})));
    cache->store();
}

void QJVehicleConnectionNotifier::notifyClients() {
    PV_ASSERT(mutex().__assertOwned());
    const QJVehicleConnection record = fLastConnection;
    notifyClientsWithData(QJVehicleConnectionNotifier_Type::kNotificationVehicleConnection, record, true);
    fLastNotifiedConnection = record;
}

int32_t QJVehicleConnectionNotifier::whitelistVersion() {
    MutexLock lock(mutex());
    return fWhitelist.version();
}

QJVehicleConnectionNotifier::ConnectionStatus QJVehicleConnectionNotifier::autodockConnectionStatus() {
    MutexLock lock(mutex());
    return fAutodockConnectionStatus;
}
QJVehicleConnectionNotifier::ConnectionStatus QJVehicleConnectionNotifier::handsfreeConnectionStatus() {
    MutexLock lock(mutex());
    return fHandsfreeConnectionStatus;
}
QJVehicleConnectionNotifier::ConnectionStatus QJVehicleConnectionNotifier::vehicleConnectionStatus() {
    MutexLock lock(mutex());
    return fVehicleConnectionStatus;
}
bool QJVehicleConnectionNotifier::btInitializing() {
    MutexLock lock(mutex());
    return fBTInitializing;
}
bool QJVehicleConnectionNotifier::listeningForPedestrian() {
    MutexLock lock(mutex());
    return fListeningForPedestrian;
}
std::map<std::string, QJBTDeviceEntry> QJVehicleConnectionNotifier::devices() {
    MutexLock lock(mutex());
    return fDevices;
}

// ---- the service object ----

QJVehicleConnectionNotifierAdapter::QJVehicleConnectionNotifierAdapter()
    : QJNotifierServiceAdapter(&QJVehicleConnectionNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJVehicleConnectionNotifierAdapter::~QJVehicleConnectionNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it goes there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

QJSiloRef QJVehicleConnectionNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJVehicleConnectionNotifierSilo");
    return silo;
}

void QJVehicleConnectionNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJVehicleConnectionNotifierAdapter::beginService() {
    fNotifier = QJVehicleConnectionNotifier::sharedNotifier(universe());
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT(nullptr != notifier());
}

void QJVehicleConnectionNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

QJVehicleConnectionNotifier* QJVehicleConnectionNotifierAdapter::adaptee() const {
    return fNotifier.get();
}

void QJVehicleConnectionNotifierAdapter::fetchMostRecentConnectionWithReply(
    QJReply<void(QJVehicleConnection)> reply) {
    const QJVehicleConnection record = fNotifier ? fNotifier->lastConnection() : QJVehicleConnection{};
    if (reply)
        reply(record);
}

QJVehicleConnection QJVehicleConnectionNotifierAdapter::syncgetMostRecentVehicleConnection() {
    return fNotifier ? fNotifier->lastConnection() : QJVehicleConnection{};
}

QJVehicleConnection QJVehicleConnectionNotifierAdapter::syncgetMostRecentInVehicle() {
    return fNotifier ? fNotifier->lastConnection() : QJVehicleConnection{};
}

void QJVehicleConnectionNotifierAdapter::deliverAndReleaseNotification(uint64_t alert, uint32_t flags) {
    if (fNotifier)
        fNotifier->onConfirmationPopupDialogCb(alert, flags);
}

void QJVehicleConnectionNotifierRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJVehicleConnectionNotifierAdapter>("QJVehicleConnectionNotifierAdapter");
    });
}
