// The notifier's Bluetooth side (the hands-free units it follows, the end of the Bluetooth start-up
// phase), the in-vehicle confirmation alert and the vehicle exit detection.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Daemon/Shared/VehicleConnection/QJVehicleConnectionNotifier.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cfloat>
#include <mutex>

namespace {

using BT = QJBluetoothService_Type;

// The cache entry under this key is a dictionary from device address to a boolean that is true
// when the user answered yes.
constexpr const char* kRepromptedAddressesKey = "InVehicleRepromptedAddress";
constexpr const char* kPromptedAddressesKey = "InVehiclePromptedAddress"; // obsolete
constexpr uint32_t kTypeHeadset = 16;
// This code and kTypeHandsfree have to stay equal to the 17 and 22 that
// QJBTHandsfreeWhitelist::isHandsfree switches on; any other type is turned down there.
constexpr uint32_t kTypeVehicle = 17;
constexpr uint32_t kTypeSpeaker = 19;
constexpr uint32_t kTypeHeadphone = 20;
constexpr uint32_t kTypeHandsfree = 22;
constexpr uint32_t kPedestrianTrigger = 13;
constexpr double kPedestrianDuration = 1.0;

// Alerts shown: id to the notifier's proxy. Filled on the notifier's silo, emptied on the main run loop.
struct AlertTable {
    // Guards the map, which two threads of control use. When the notifier's mutex is needed as
    // well, it is taken first, as showConfirmationDialogIfNeeded does.
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<QJVehicleConnectionNotifierProtocol>> alerts;
};
AlertTable& alertTable() {
    static AlertTable* table = new AlertTable; // answers may come while the process ends
    return *table;
}

// The main run loop's answer of an alert, handed to the notifier's silo.
void thunkDeliverPVUserNotification(uint64_t alert, uint32_t response) {
    std::shared_ptr<QJVehicleConnectionNotifierProtocol> proxy;
    {
        AlertTable& table = alertTable();
        std::lock_guard<std::mutex> hold(table.lock);
        auto it = table.alerts.find(alert);
        if (it != table.alerts.end()) {
            // The entry is taken out under the lock, so one alert is answered at most once; a
            // second answer with the same id ends in the fault below.
            proxy = std::move(it->second);
            table.alerts.erase(it);
        }
    }
    if (!proxy) {
        QJ_LEGACY_FAULT("PVUserNotification event delivery for unknown notification");
        return;
    }
    // Called after the table's lock is released, so nothing the proxy does can wait for a lock
    // held here.
    proxy->deliverAndReleaseNotification(alert, response);
}

const char* kindWord(uint32_t type) {
    switch (type) {
    case kTypeHeadset:
        return "headset";
    case kTypeSpeaker:
        return "speaker";
    case kTypeHeadphone:
        return "headphone";
    // Covers kTypeVehicle and any type without a word of its own.
    default:
        return "vehicle";
    }
}

} // namespace

// ---- Bluetooth hands-free tracking ----

void QJVehicleConnectionNotifier::onBluetoothNotificationTrampoline(int, const BT::Notification& n,
                                                                   const BT::NotificationData& data,
                                                                   void* context) {
    // The context has to be the notifier itself, as it is cast back without a check.
    static_cast<QJVehicleConnectionNotifier*>(context)->onBluetoothNotification(n, data);
}

void QJVehicleConnectionNotifier::onBluetoothNotification(BT::Notification n, const BT::NotificationData& data) {
    // The handlers called from here change shared state and rely on this lock; BTInitialized and
    // showConfirmationDialogIfNeeded assert that it is held.
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    if (n == BT::kNotificationAvailability) {
        QJ_LEGACY_DEFAULT("#fmc Received BT notification, %{public}d. Ready,%{public}d", int(n), data.available);
        // Loss of availability is only logged; devices and status stay as they are.
        if (data.available) {
            // The start-up phase is over for good: the time-out has nothing more to do.
            if (fBTAttachTimer) {
                fBTAttachTimer->invalidate();
                fBTAttachTimer.reset();
            }
            BTInitialized();
        }
        return;
    }
    const auto& device = data.device;
    QJ_LEGACY_DEFAULT("#fmc Received BT notification, %{public}d. Connect,%d,Disconnect,%d,DeviceType,%{public}d,"
                      "isVeltrixAudio,%d,Services,0x%{public}x,Address,%s,Oui,%{public}d,BTResult,%d",
                      int(n), n == BT::kNotificationServiceConnected,
                      n == BT::kNotificationDeviceDisconnected || n == BT::kNotificationConnectionLost,
                      int(device.deviceType), device.isVeltrixAudioDevice, data.serviceMask, device.address.c_str(),
                      int(QJBluetoothService::getOuiFromBtMacAddress(device.address)), int(data.result));
    // An event with a non-zero result changes nothing, the prompt queue included.
    if (data.result != 0)
        return;
    if (n != BT::kNotificationDeviceDisconnected && n != BT::kNotificationServiceConnected &&
        n != BT::kNotificationConnectionLost)
        return;
    // Comes before the tracking test because speakers and headphones are asked about although
    // their connections are not followed.
    queueForConfirmation(device);
    const bool tracked = device.deviceType == kTypeVehicle || device.deviceType == kTypeHandsfree ||
                         (device.deviceType == kTypeHeadset && fAllowBTHeadsetDevices);
    // A device that already has an entry is still updated when its reported type no longer
    // qualifies; otherwise its services would stay set after it disconnects.
    if (!tracked && !fDevices.count(device.address))
        return;
    updateDeviceServices(device, data.serviceMask, n);
}

void QJVehicleConnectionNotifier::updateDeviceServices(const BT::Device& device, uint32_t mask,
                                                       BT::Notification n) {
    // An event of a tracked device ends the start-up phase just as the time-out or availability
    // would. It has to be cleared before the refresh below, which does nothing while the phase
    // lasts.
    fBTInitializing = false;
    // A mask of all ones is not applied as a set of services: it ends the start-up phase but makes
    // no entry.
    if (mask == 0xFFFFFFFFu)
        return;
    // Only the first report fills in the record, so a name or type reported later does not replace
    // it.
    auto [it, inserted] = fDevices.try_emplace(device.address);
    if (inserted)
        it->second.device = device;
    QJBTDeviceEntry& entry = it->second;
    const uint32_t old = entry.services;
    uint32_t now;
    // A connection adds services and a disconnection removes those named: 0x5 with 0x2 connected
    // becomes 0x7, and with 0x4 then disconnected 0x3. A lost connection clears them all, whatever
    // the mask says.
    if (n == BT::kNotificationConnectionLost)
        now = 0;
    else if (n == BT::kNotificationServiceConnected)
        now = old | mask;
    else
        now = old & ~mask;
    entry.services = now;
    if (old != 0 && now == 0)
        entry.connectionTime = DBL_MAX;
    // The time is set only when the mask leaves 0. Further services of a connected device do not
    // move it, so the order in which devices connected is kept.
    if (old == 0 && now != 0)
        entry.connectionTime = PVAbsoluteTimeGetCurrent();
    refreshHandsfreeConnectionStatus();
}

void QJVehicleConnectionNotifier::refreshHandsfreeConnectionStatus() {
    if (fBTInitializing)
        return;
    std::string address;
    // The address is filled in only when a unit is connected and stays empty otherwise.
    const ConnectionStatus status = updateHandsfreeConnectionState(fDevices, address);
    // Only a change of status is passed on. When one of two connected units leaves, the status
    // stays 1 and the address of the other is not reported.
    if (status == fHandsfreeConnectionStatus)
        return;
    fHandsfreeConnectionStatus = status;
    updateVehicleConnectionState(fAutodockConnectionStatus, status, &address);
}

QJVehicleConnectionNotifier::ConnectionStatus
QJVehicleConnectionNotifier::updateHandsfreeConnectionState(std::map<std::string, QJBTDeviceEntry>& devices,
                                                            std::string& address) {
    double best = DBL_MAX;
    ConnectionStatus result = 0;
    // Each pass judges all entries anew and stores the verdict, so a changed whitelist or headset
    // setting takes effect at the next refresh. The keys must also be in fDevices, because
    // isHandsfreeDevice looks them up there and not in the map passed in.
    for (auto& [key, entry] : devices) {
        bool verdict = false;
        if (entry.services != 0 && entry.connectionTime != DBL_MAX) {
            const uint32_t type = entry.device.deviceType;
            if (type == kTypeVehicle || type == kTypeHandsfree)
                verdict = isHandsfreeDevice(key);
            else if (type == kTypeHeadset)
                verdict = fAllowBTHeadsetDevices;
        }
        entry.handsfree = verdict;
        if (verdict) {
            result = 1;
            // Among several units the one connected longest gives the address: of times 100 and
            // 250, the unit with 100. At equal times the first in address order stays, as the
            // comparison is strict.
            if (entry.connectionTime < best) {
                best = entry.connectionTime;
                address = key;
            }
        }
        QJ_LEGACY_DEFAULT("#fmc address,%s,oui,%{public}d,mask,0x%{public}x,type,%{public}d", key.c_str(),
                          int(QJBluetoothService::getOuiFromBtMacAddress(key)), entry.services, int(entry.device.deviceType));
    }
    return result;
}

bool QJVehicleConnectionNotifier::isHandsfreeDevice(const std::string& address) {
    auto it = fDevices.find(address);
    if (it == fDevices.end()) {
        QJ_LEGACY_DEFAULT("Cannot find the corresponding device entry for BT address %s", address.c_str());
        return false;
    }
    return fWhitelist.isHandsfree(it->second);
}

void QJVehicleConnectionNotifier::BTInitialized() {
    PV_ASSERT(mutex().__assertOwned());
    // The phase ends once. If a device event has ended it already, that event's refresh has dealt
    // with the status and nothing is repeated here.
    if (!fBTInitializing)
        return;
    QJ_LEGACY_DEFAULT("BT is initializing,fAutodockConnectionStatus,%d,fHandsfreeConnectionStatus,%d",
                      fAutodockConnectionStatus, fHandsfreeConnectionStatus);
    fBTInitializing = false;
    // -1 stands for a status not yet known. When start-up ends without a unit it becomes 0, not
    // connected, and is passed on without an address.
    if (fHandsfreeConnectionStatus == -1)
        fHandsfreeConnectionStatus = 0;
    updateVehicleConnectionState(fAutodockConnectionStatus, fHandsfreeConnectionStatus, nullptr);
}

// ---- the in-vehicle confirmation alert ----

void QJVehicleConnectionNotifier::loadPromptedAddresses() {
    QJDaemonCache* cache = QJDaemonCache::instance();
    PVTypeRef obsolete;
    // The old entry is removed, and the cache stored, only when it is there as a dictionary.
    if (cache->get(kPromptedAddressesKey, obsolete) && PVCast<PVDictionary>(obsolete)) {
        cache->clear(kPromptedAddressesKey, -1);
        cache->store();
    }
    PVTypeRef stored;
    auto answered = cache->get(kRepromptedAddressesKey, stored) ? PVCast<PVDictionary>(stored) : nullptr;
    // The answers are kept in a mutable copy, and a missing or mistyped entry gives an empty one.
    // This has to run before an alert can be answered, because the answer is written into this
    // dictionary.
    fRepromptedAddresses = answered ? PVMutableDictionary::createCopy(*answered) : PVMutableDictionary::create();
}

void QJVehicleConnectionNotifier::queueForConfirmation(const BT::Device& device) {
    if (!fEnableBTVehicleConfirmation || device.isVeltrixAudioDevice)
        return;
    const uint32_t type = device.deviceType;
    // Devices of type kTypeHandsfree are not asked about, although their connections are followed.
    if (type != kTypeHeadset && type != kTypeVehicle && type != kTypeSpeaker && type != kTypeHeadphone)
        return;
    // One answer per address is enough, unless fIgnorePromptedAddresses asks for it again.
    if (fRepromptedAddresses && fRepromptedAddresses->containsKey(device.address) && !fIgnorePromptedAddresses)
        return;
    // A device already waiting is not queued twice, but its event still gives the queue a chance
    // to show its next alert.
    for (const auto& queued : fToBePromptedBTDevices)
        if (queued.address == device.address)
            return showConfirmationDialogIfNeeded();
    fToBePromptedBTDevices.push_back({device.address, device.name, type});
    showConfirmationDialogIfNeeded();
}

size_t QJVehicleConnectionNotifier::queuedDialogDevices() {
    MutexLock lock(mutex());
    return fToBePromptedBTDevices.size();
}

bool QJVehicleConnectionNotifier::dialogShown() {
    MutexLock lock(mutex());
    return fDialogAlert != 0;
}

void QJVehicleConnectionNotifier::showConfirmationDialogIfNeeded() {
    PV_ASSERT(mutex().__assertOwned());
    if (!fEnableBTVehicleConfirmation)
        return;
    // One alert is shown at a time. While it is up the queue is left alone and only the retry
    // timer is set.
    if (fDialogAlert) {
        fDialogRetryTimer->setNextFireAfterDelay(kDialogRetryDelay);
        return;
    }
    if (fToBePromptedBTDevices.empty())
        return;
    // The device stays at the front of the queue while its alert is up. New ones are added at the
    // back, so the pop in onConfirmationPopupDialogCb removes this same device.
    fCurrentDialogDevice = fToBePromptedBTDevices.front();
    QJ_LEGACY_DEFAULT("#fmc Ask user to confirm BT device %s", fCurrentDialogDevice.address.c_str());
    std::string message = "Is BT device \"" + fCurrentDialogDevice.name + "\" a " +
                          kindWord(fCurrentDialogDevice.deviceType) +
                          "?\n\n With your answer, we collect the accessory name and device type to improve "
                          "Bluetooth accessory detection. \n\n";
    PVAlerts::Alert alert;
    alert.header = "Veltrix Internal Data Collection";
    alert.message = std::move(message);
    alert.buttons = {"Cancel", "Yes", "No"};
    int error = 0;
    {
        // The table holds the alert before its answer can look for it.
        AlertTable& table = alertTable();
        std::lock_guard<std::mutex> hold(table.lock);
        const uint64_t id = PVAlerts::post(std::move(alert), &thunkDeliverPVUserNotification);
        // An id of 0 means that no alert was posted. fDialogAlert then stays 0 and the device
        // stays queued, so a later call tries again.
        if (id) {
            fDialogAlert = id;
            // The answer arrives on the main run loop; the proxy is what takes it to the
            // notifier's silo.
            table.alerts[id] = universe()->vendor()->proxyForService<QJVehicleConnectionNotifierProtocol>(
                QJVehicleConnectionNotifier_Type::kServiceName);
        } else {
            error = -1;
        }
    }
    if (fDialogAlert)
        fDialogTimeoutTimer->setNextFireAfterDelay(kDialogTimeout);
    QJ_LEGACY_DEFAULT("#fmc In vehicle confirmation dialog shown. %d", error);
}

void QJVehicleConnectionNotifier::onConfirmationPopupDialogCb(uint64_t alert, uint32_t flags) {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    // An answer counts only for the alert now up; a late one for an earlier alert would otherwise
    // be booked on the wrong device.
    if (!fDialogAlert || alert != fDialogAlert) {
        QJ_LEGACY_FAULT("PVUserNotification event delivery for unknown notification");
        return;
    }
    // The low two bits hold the response and higher bits are ignored: flags of 0x11 give 1. A 3 is
    // logged as a time-out.
    const uint32_t response = flags & 3;
    QJ_LEGACY_DEFAULT("#fmc IsVehicleConnectedDialog dismissed with state (%s), %u",
                      response == 3 ? "timeout" : "answered", response);
    // Of the buttons, the alternate one is taken as yes and the other one as no; only these two
    // are reported.
    if (response == PVAlerts::kResponseAlternate || response == PVAlerts::kResponseOther)
        logBTConnection(fCurrentDialogDevice, response == PVAlerts::kResponseAlternate);
    // Whatever the response, unless it is kResponseNone, the address is remembered and not asked
    // about again. Only yes is kept as true.
    if (response != PVAlerts::kResponseNone) {
        fRepromptedAddresses->setValue(fCurrentDialogDevice.address,
                                       PVBoolean::create(response == PVAlerts::kResponseAlternate));
        QJDaemonCache* cache = QJDaemonCache::instance();
        // The cache gets a copy of its own, because fRepromptedAddresses goes on changing with
        // later answers.
        cache->set(kRepromptedAddressesKey, PVTypeRef(PVDictionary::createCopy(*fRepromptedAddresses)));
        cache->store();
    }
    // Until this is 0 showConfirmationDialogIfNeeded posts nothing. The next device is not asked
    // about from here but at that method's next call.
    fDialogAlert = 0;
    // Disarmed, not invalidated: the next alert arms it again and needs its handler.
    fDialogTimeoutTimer->setNextFireTime(kQJTimerNever);
    // The device leaves the queue even without an answer. As its address was not remembered then,
    // its next event can queue it again.
    if (!fToBePromptedBTDevices.empty())
        fToBePromptedBTDevices.pop_front();
    QJ_LEGACY_DEFAULT("#fmc fToBePromptedBTDevices.size(), %lu", (unsigned long)fToBePromptedBTDevices.size());
}

void QJVehicleConnectionNotifier::logBTConnection(const QJBTDialogDeviceInfo& device, bool answeredYes) {
    QJ_LEGACY_DEFAULT("#fmc logBTConnection, deviceAddr, %s, deviceType, %u", device.address.c_str(),
                      device.deviceType);
    const uint32_t t = device.deviceType;
    // A yes is reported for any type, a no only for the types listed here.
    if (!answeredYes && t != kTypeHeadset && t != kTypeVehicle && t != kTypeSpeaker && t != kTypeHeadphone &&
        t != kTypeHandsfree)
        return;
    // The first eight characters are three pairs of hexadecimal digits with their two separators.
    const std::string oui = device.address.substr(0, 8);
    auto entry = PVDictionary::create({{"btOUI", PVString::create(oui)},
                                       {"btDeviceName", PVString::create(device.name)},
                                       {"btDeviceType", PVString::create(std::to_string(t))},
                                       {"isCorrectlyAdvertised", PVString::create(answeredYes ? "1" : "0")}});
    bool submitted = false;
    // The function is looked up by name while running. If it is not found, nothing is submitted
    // and the log line below shows success 0.
    auto submit = reinterpret_cast<PVDiagnosticLog::CreateForSubmissionFunction>(
        const_cast<void*>(PVDiagnosticLog::lookup(PVDiagnosticLog::kCreateForSubmissionSymbol)));
    std::string json;
    if (submit && PVJSONWrite(entry, json))
        submitted = submit("212", "VehicleConnection_NOT_A_CRASH", nullptr,
                           [&json](int fd) { PVWriteAll(fd, json.data(), json.size()); });
    QJ_LEGACY_DEFAULT("#fmc logBTConnection, btOUI, %s,success,%u", oui.c_str(), unsigned(submitted));
}

// ---- vehicle exit ----

bool QJVehicleConnectionNotifier::exitDetectionSupported() const {
    return (QJPlatformInfo::motionCaps().word & kExitDetectionCapability) != 0;
}

// Takes the lock itself, while stopListeningForPedestrian expects it to be held. Two sources are
// armed, the motion state notification and the activity alarm; the first to report walking posts
// the exit and disarms both.
void QJVehicleConnectionNotifier::startListeningForPedestrian() {
    MutexLock lock(mutex());
    if (!exitDetectionSupported())
        return;
    // Set before the alarm is armed, because setPedestrianAlarm does nothing while it is false.
    fListeningForPedestrian = true;
    if (fMotionStateClient)
        fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationContextSpectator);
    setPedestrianAlarm();
}

void QJVehicleConnectionNotifier::stopListeningForPedestrian() {
    PV_ASSERT(mutex().__assertOwned());
    if (!exitDetectionSupported())
        return;
    // Clearing the flag also silences a notification or alarm already on its way, as both handlers
    // test it under the lock.
    fListeningForPedestrian = false;
    if (fMotionStateClient)
        fMotionStateClient->unregisterForNotification(QJMotionState_Type::kNotificationContextSpectator);
    if (fPedestrianAlarm) {
        fPedestrianAlarm->invalidate();
        fPedestrianAlarm.reset();
    }
}

void QJVehicleConnectionNotifier::setPedestrianAlarm() {
    PV_ASSERT(mutex().__assertOwned());
    // Without activity alarms the motion state notification remains the only source.
    if (!fListeningForPedestrian || !JXActivityAlarmLocal::activityAlarmAvailable())
        return;
    // The old alarm is ended before its pointer is replaced; afterwards nothing here could reach
    // it to stop it.
    if (fPedestrianAlarm)
        fPedestrianAlarm->invalidate();
    // The alarm's handler holds only a weak reference, so it does not keep the notifier alive and
    // can tell that it is gone before it touches this.
    std::weak_ptr<int> alive = fAlive;
    fPedestrianAlarm = JXActivityAlarmLocal::initWithTrigger(
        kPedestrianTrigger, kPedestrianDuration, universe()->silo(),
        [this, alive](const std::shared_ptr<JXActivityAlarmLocal>& alarm, int32_t) {
            if (!alive.lock())
                return;
            MutexLock lock(mutex());
            if (isShutdown())
                return;
            // Only the alarm armed now counts: one fired after the watch was disarmed does nothing.
            if (fListeningForPedestrian && alarm == fPedestrianAlarm)
                postVehicleExitNotification();
        });
}

void QJVehicleConnectionNotifier::onMotionStateNotificationTrampoline(int, const QJMotionState_Type::Notification& n,
                                                                     const QJMotionState_Type::NotificationData& data,
                                                                     void* context) {
    static_cast<QJVehicleConnectionNotifier*>(context)->onMotionStateNotification(n, data);
}

void QJVehicleConnectionNotifier::onMotionStateNotification(QJMotionState_Type::Notification n,
                                                            const QJMotionState_Type::NotificationData& data) {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    // The flag is tested along with the type, so a pedestrian report outside a watch does not post
    // an exit.
    if (n == QJMotionState_Type::kNotificationContextSpectator && QJMotionActivity::isTypePedestrian(data.type) &&
        fListeningForPedestrian)
        postVehicleExitNotification();
}

void QJVehicleConnectionNotifier::postVehicleExitNotification() {
    PV_ASSERT(mutex().__assertOwned());
    // Disarming comes first: with the flag cleared, the second source cannot post the same exit
    // again, and one start gives at most one exit.
    stopListeningForPedestrian();
    QJ_LEGACY_DEFAULT("#fmc Posting notification upon vehicle exit");
    PVNotify::post(kJXVehicleExitNotification);
    // The time is set before the record is stored and the clients are told, so that both carry
    // this exit.
    fLastConnection.exitTime = PVAbsoluteTimeGetCurrent();
    storeLastVehicleConnection();
    notifyClients();
    QJ_LEGACY_DEFAULT("#fmc startTime,%f,endTime,%f,exitTime,%f", fLastConnection.startTime,
                      fLastConnection.endTime, fLastConnection.exitTime);
}
