/*
 * Holds a session with the platform's Bluetooth server and turns the server's callbacks into
 * notifications for clients on other silos. Attaching is asynchronous: the constructor asks for a
 * session, and the session event then creates the discovery agent, registers the other callbacks,
 * reconciles the device tables and reads the power state. Device reports pass through
 * notifyClientsWithData, which updates the two address-keyed tables before clients are called. The
 * tables, session and flags are shared under the notifier's mutex, and platform callbacks must
 * arrive on the service's silo. The adapter at the end gives protocol clients access to one
 * process-wide working object.
 */
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

using Type = QJBluetoothService_Type;

// A record whose connectedServices has this value leaves both device tables untouched, since its
// bits say nothing about single services.
constexpr uint32_t kAllServices = 0xFFFFFFFFu;
constexpr size_t kMaxAFHChannels = 10;
// Channels run from 0 to 78, one bit each: 78 / 8 = 9 remainder 6, so the highest is bit 6 of byte
// 9.
constexpr uint32_t kHighestAFHChannel = 78;
constexpr double kFirstReattachDelay = 1.0;
constexpr double kLongestReattachDelay = 60.0;

// Each platform callback names itself to the profiling hook, checks its silo and runs inside an
// activity with its entry line.
class CallbackEntry {
public:
    // Handlers construct this as their first step after the silo assertion and before taking the
    // mutex, so the entry line appears even when the handler then has to wait for the lock.
    CallbackEntry(const char* handler, const char* activity, const QJBluetoothService* self)
        : fActivity(activity) {
        QJCallbackProfilerSetName(handler);
        PVLOG_DEBUG(QJNotifierDetail::log(),
                    "{\"msg%{public}.0s\":\"%{public}s\", \"event\":%{public, location:escape_only}s, "
                    "\"this\":\"%{public}p\"}",
                    "", handler, "activity", static_cast<const void*>(self));
    }

private:
    // Being a member, the activity lasts as long as the entry object, which is why handlers keep
    // it in a named local: a temporary would end the activity before the handler's work began.
    PVTraceActivity fActivity;
};

// Each byte becomes two hexadecimal digits and a space, so 0x7f gives "7f "; with the terminator
// that fills the four-character buffer exactly.
std::string mapText(const QJBluetoothService::AFHMap& map) {
    std::string text;
    char byte[4];
    for (uint8_t b : map) {
        std::snprintf(byte, sizeof byte, "%02x ", b);
        text += byte;
    }
    return text;
}

// The mask is passed separately from the record because it names the services this event concerns,
// which may differ from the device's own connectedServices. Fields not set here keep their
// defaults.
Type::NotificationData deviceData(const Type::Device& device, uint32_t mask, int32_t result) {
    Type::NotificationData data;
    data.device = device;
    data.serviceMask = mask;
    data.result = result;
    return data;
}

} // namespace

// ---- construction and shutdown ----

QJBluetoothService::QJBluetoothService(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJBluetoothService_Type::Notifier(Type::kServiceName, universe) {
    // The object must be constructed on its universe's silo, the same one the session callbacks
    // assert.
    universe->silo()->assertInside();
    attach();
}

// After an explicit shutdown this second run finds the timer and session already reset and skips
// them.
QJBluetoothService::~QJBluetoothService() {
    shutdown();
}

// Clearing fRunning makes attach, scheduleReattach and updatePowerState return early, and makes a
// session event that arrives late give its session back instead of storing it.
void QJBluetoothService::shutdown() {
    MutexLock lock(mutex());
    QJBluetoothService_Type::Notifier::shutdown();
    fRunning = false;
    if (fReattachTimer) {
        // The timer's handler captures a raw this, so the timer must not outlive the object.
        fReattachTimer->invalidate();
        fReattachTimer.reset();
    }
    if (fSession)
        BTSessionDetachWithQueue(&fSession);
    fSession.reset();
    fDiscoveryAgent.reset();
}

// The name is the kind's number in decimal; 16 characters hold any 32-bit int with its sign and
// terminator.
std::string QJBluetoothService::notificationName(Type::Notification n) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", int(n));
    return text;
}

// No kind needs switching on for its first client: the platform callbacks are registered when the
// session attaches, whoever is listening.
bool QJBluetoothService::registerForNotificationInternal(Type::Notification) {
    return true;
}

bool QJBluetoothService::unregisterForNotificationInternal(Type::Notification) {
    return true;
}

// Goes by the table that device connections fill; a device reported only by a service connection
// is not counted.
bool QJBluetoothService::hasConnectedDevices() {
    MutexLock lock(mutex());
    return !fConnectedDevices.empty();
}

// Returns a copy made under the lock, so the caller can walk it while callbacks go on changing the
// table.
std::map<std::string, QJBluetoothService::Device> QJBluetoothService::connectedDevices() {
    MutexLock lock(mutex());
    return fConnectedDevices;
}

// Here each record's connectedServices is the mask accumulated from service connections and
// reduced by disconnections, not necessarily what the device itself last reported.
std::map<std::string, QJBluetoothService::Device> QJBluetoothService::serviceConnectedDevices() {
    MutexLock lock(mutex());
    return fServiceConnectedDevices;
}

bool QJBluetoothService::powered() {
    MutexLock lock(mutex());
    return fPowered;
}

// False between the request made by attach and the session event that answers it, because only a
// successful event stores the session.
bool QJBluetoothService::attached() {
    MutexLock lock(mutex());
    return fSession != nullptr;
}

// ---- attachment ----

void QJBluetoothService::attach() {
    MutexLock lock(mutex());
    if (!fRunning)
        return;
    // Process id and object address keep the names of sessions from different processes, or from
    // different live objects in one process, apart.
    char name[64];
    std::snprintf(name, sizeof name, "com.veltrix.vantaged-%d-%p\n", int(getpid()), static_cast<void*>(this));
    QJ_LEGACY_DEBUG("attach to bluetooth server with session name %s", name);
    // The server delivers its events on a dispatch queue, so only a dispatch silo will do; for
    // another kind the cast gives null and the fault branch is taken.
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe()->silo());
    // A success here means only that the request was accepted; the session itself arrives in
    // onBluetoothSession. The callback table is static so that its address stays valid after this
    // method returns.
    static const BTSessionCallbacks kCallbacks{&QJBluetoothService::sessionEventTrampoline};
    if (!silo || BTSessionAttachWithQueue(name, &kCallbacks, this, silo->queue()) != kBTSuccess)
        QJ_LEGACY_FAULT("could not attach bluetooth session");
}

// The delay doubles with each consecutive failure, in seconds: 1, 2, 4, 8, 16, 32, then 60, as the
// seventh failure computes 64 and is capped. The loop stops once the limit is reached, so a large
// count costs no more steps; a count of 0 also gives 1.
double QJBluetoothService::reattachDelay(unsigned failures) {
    double delay = kFirstReattachDelay;
    for (unsigned i = 1; i < failures && delay < kLongestReattachDelay; ++i)
        delay *= 2;
    return std::min(delay, kLongestReattachDelay);
}

// A server that keeps failing would otherwise be asked again at once, for ever, on this silo.
void QJBluetoothService::scheduleReattach() {
    if (!fRunning)
        return;
    // Counts failures in a row, lost sessions included; a successful attachment sets it back to 0.
    ++fAttachFailures;
    // One timer is created at the first failure and reused. Its handler goes through attach, which
    // tests fRunning again in case the service stopped while the delay ran.
    if (!fReattachTimer) {
        fReattachTimer = universe()->silo()->newTimer();
        fReattachTimer->setHandler([this] { attach(); });
    }
    fReattachTimer->setNextFireAfterDelay(reattachDelay(fAttachFailures));
}

// The platform takes plain function pointers, so each trampoline recovers the object from the
// context. Every registration passes this as that context, hence the object must stay alive while
// callbacks can still arrive.
void QJBluetoothService::sessionEventTrampoline(const BTSession& session, int event, BTResult result,
                                                void* context) {
    static_cast<QJBluetoothService*>(context)->onBluetoothSession(session, event, result);
}

void QJBluetoothService::serviceEventTrampoline(const BTDevice& device, uint32_t services, int eventType,
                                                int event, BTResult result, void* context) {
    static_cast<QJBluetoothService*>(context)->onBluetoothService(device, services, eventType, event, result);
}

void QJBluetoothService::agentStatusTrampoline(const BTDiscoveryAgent&, int status, const BTDevice&,
                                               BTResult result, void* context) {
    static_cast<QJBluetoothService*>(context)->onBluetoothDiscoveryAgentStatusEventCallback(status, result);
}

void QJBluetoothService::agentDiscoveryTrampoline(const BTDiscoveryAgent&, int event, const BTDevice& device,
                                                  uint32_t attributes, void* context) {
    static_cast<QJBluetoothService*>(context)->onBluetoothDiscoveryAgentDiscoveryEventCallback(event, device,
                                                                                              attributes);
}

void QJBluetoothService::localDeviceTrampoline(const BTLocalDevice&, int event, BTResult result,
                                               void* context) {
    static_cast<QJBluetoothService*>(context)->onBluetoothLocalDeviceStatusEvent(event, result);
}

void QJBluetoothService::onBluetoothSession(const BTSession& session, int event, BTResult result) {
    universe()->silo()->assertInside();
    CallbackEntry entry("QJBluetoothService::onBluetoothSession", "QJ: QJBluetoothService::onBluetoothSession",
                        this);
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("bluetooth session event %{public}d result %{public}d session %p", event, result,
                      static_cast<void*>(session.get()));
    if (!fRunning) {
        // An attachment asked for before the stop arrives after it: the server would otherwise keep the
        // session, and deliver its later events to this stopped (after a restart, released) object.
        if (event == kBTSessionAttached && result == kBTSuccess && session) {
            // The detach call takes a pointer to a handle, and the parameter is const, so a local
            // copy is handed over.
            BTSession late = session;
            BTSessionDetachWithQueue(&late);
        }
        return;
    }
    Type::NotificationData availability;
    // The range test relies on the numeric order of the event constants: everything from detached
    // to host reset counts as a lost session.
    if (event >= kBTSessionDetached && event <= kBTSessionHostReset) {
        QJ_LEGACY_DEFAULT("#Warning bluetooth session disconnected - event %d", event);
        // The session is dropped before clients are told, so a client that asks attached() from
        // its callback gets false. The device tables are left as they are; syncConnectedDevices
        // reconciles them after the next attachment.
        fSession.reset();
        fDiscoveryAgent.reset();
        availability.available = false;
        notifyClientsWithData(Type::kNotificationAvailability, availability, true);
        scheduleReattach();
        return;
    }
    if (event != kBTSessionAttached) {
        QJ_LEGACY_DEBUG("bluetooth session event %d", event);
        return;
    }
    // A refused attachment ends like a lost session: handles dropped, clients told that Bluetooth
    // is unavailable, and another attempt scheduled with a longer delay.
    if (result != kBTSuccess) {
        QJ_LEGACY_DEFAULT("#Warning bluetooth session attached with error %d - event %d", result, 0);
        fSession.reset();
        fDiscoveryAgent.reset();
        availability.available = false;
        notifyClientsWithData(Type::kNotificationAvailability, availability, true);
        scheduleReattach();
        return;
    }
    // Must be stored before the steps below, because the device refresh and the power setup both
    // return early without a session.
    fSession = session;
    fAttachFailures = 0;
    static const BTDiscoveryAgentCallbacks kAgentCallbacks{&QJBluetoothService::agentStatusTrampoline,
                                                           &QJBluetoothService::agentDiscoveryTrampoline};
    BTDiscoveryAgent agent;
    // A missing agent does not end the attachment: devices and power are still followed, and only
    // scan() refuses to run.
    if (BTDiscoveryAgentCreate(fSession, &kAgentCallbacks, this, &agent) != kBTSuccess || !agent)
        QJ_LEGACY_FAULT("could not create discovery agent");
    else
        fDiscoveryAgent = agent;
    BTLocalDevice local;
    if (BTLocalDeviceGetDefault(fSession, &local) != kBTSuccess || !local) {
        fLocalDevice.reset();
        QJ_LEGACY_FAULT("could not get local device");
        return;
    }
    // Stored before syncConnectedDevices, which lists the connected devices and registers for
    // power changes through this handle.
    fLocalDevice = local;
    if (BTServiceAddCallbacks(fSession, &QJBluetoothService::serviceEventTrampoline, this) != kBTSuccess)
        QJ_LEGACY_FAULT("could not register for service event callbacks");
    // Runs before availability is posted, so clients that react to it by asking for the connected
    // devices find the tables already reconciled.
    syncConnectedDevices();
    availability.available = true;
    notifyClientsWithData(Type::kNotificationAvailability, availability, true);
}

// ---- devices ----

bool QJBluetoothService::getBluetoothDevice(const BTDevice& device, Device& record) {
    // Only the address is indispensable, because it keys both tables: without it the method
    // returns false and the record must not be used. Any other property that cannot be read is
    // logged and replaced by an empty text, 0 or false.
    record.timestamp = PVAbsoluteTimeGetCurrent();
    char buffer[kBTNameBufferSize];
    if (BTDeviceGetAddressString(device, buffer, sizeof buffer) != kBTSuccess) {
        QJ_LEGACY_FAULT("BTDeviceGetAddressString failed");
        return false;
    }
    record.address = buffer;
    if (BTDeviceGetDefaultName(device, buffer, sizeof buffer) == kBTSuccess) {
        record.defaultName = buffer;
    } else {
        QJ_LEGACY_DEFAULT("#Warning BTDeviceGetDefaultName failed");
        record.defaultName.clear();
    }
    if (BTDeviceGetName(device, buffer, sizeof buffer) == kBTSuccess) {
        record.name = buffer;
    } else {
        QJ_LEGACY_DEFAULT("#Warning BTDeviceGetName failed");
        record.name.clear();
    }
    uint32_t value = 0;
    if (BTDeviceGetDeviceType(device, &value) == kBTSuccess) {
        record.deviceType = value;
    } else {
        QJ_LEGACY_DEFAULT("#Warning BTDeviceGetDeviceType failed");
        record.deviceType = 0;
    }
    value = 0;
    if (BTDeviceGetDeviceClass(device, &value) == kBTSuccess) {
        record.deviceClass = value;
    } else {
        QJ_LEGACY_DEFAULT("#Warning BTDeviceGetDeviceClass failed");
        record.deviceClass = 0;
    }
    uint32_t services = 0;
    if (BTDeviceGetConnectedServices(device, &services) != kBTSuccess) {
        QJ_LEGACY_DEFAULT("#Warning BTDeviceGetConnectedServices failed.");
        services = 0;
    }
    record.connectedServices = services;
    bool audio = false;
    if (BTDeviceIsVeltrixAudioDevice(device, &audio) != kBTSuccess) {
        QJ_LEGACY_DEFAULT("#Warning BTDeviceIsVeltrixAudioDevice failed.");
        audio = false;
    }
    record.isVeltrixAudioDevice = audio;
    // Attributes exist only for discovery events; that handler fills them in after this call.
    record.attributes = 0;
    return true;
}

// Packs the first three octets into 24 bits: "01:02:03:04:05:06" gives 0x010203, logged as 66051.
// A trailing character fills the seventh conversion, so sscanf returns 7 and the text is rejected.
// Malformed text gives 0, the same value as an address that begins with three zero octets.
uint32_t QJBluetoothService::getOuiFromBtMacAddress(const std::string& address) {
    unsigned int o[6] = {};
    char extra = 0;
    // Six hexadecimal fields and nothing after them.
    if (std::sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x%c", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &extra) !=
        6) {
        QJ_LEGACY_DEFAULT("#Warning Input BT MAC address %s is malformed.", address.c_str());
        return 0;
    }
    return ((o[0] & 0xFF) << 16) | ((o[1] & 0xFF) << 8) | (o[2] & 0xFF);
}

// Any earlier content is discarded first, so the list is empty after each early return as well as
// when nothing is connected.
void QJBluetoothService::refreshConnectedDevices(std::vector<Device>& devices) {
    devices.clear();
    if (!fSession) {
        QJ_LEGACY_FAULT("no session available - cannot get connected devices");
        return;
    }
    if (!fLocalDevice) {
        QJ_LEGACY_FAULT("could not get local device");
        return;
    }
    BTDevice handles[kBTMaxConnectedDevices];
    size_t count = 0;
    if (BTLocalDeviceGetConnectedDevices(fLocalDevice, handles, &count, kBTMaxConnectedDevices) != kBTSuccess) {
        QJ_LEGACY_FAULT("BTLocalDeviceGetConnectedDevices failed");
        return;
    }
    // Keeps the loop inside the handles array whatever count the call reported.
    count = std::min(count, kBTMaxConnectedDevices);
    QJ_LEGACY_DEFAULT("received %{public}zu connected devices", count);
    for (size_t i = 0; i < count; ++i) {
        Device record;
        // A device whose address cannot be read is left out; the others are still listed.
        if (!getBluetoothDevice(handles[i], record))
            continue;
        QJ_LEGACY_DEFAULT("connected device,address,%s,oui,%{public}d,services,0x%{public}x", record.address.c_str(),
                          int(getOuiFromBtMacAddress(record.address)), record.connectedServices);
        devices.push_back(std::move(record));
    }
}

// Brings clients and tables into line with the devices connected now, by posting the differences
// as ordinary notifications. onBluetoothSession calls this with the mutex already held, so the
// mutex has to allow nested locking by its owner.
void QJBluetoothService::syncConnectedDevices() {
    MutexLock lock(mutex());
    std::vector<Device> fresh;
    refreshConnectedDevices(fresh);
    // Walks a copy because each connection-lost notification may erase the device from
    // fServiceConnectedDevices, which would invalidate an iterator over the table itself.
    const std::map<std::string, Device> held = fServiceConnectedDevices;
    for (const auto& [address, entry] : held) {
        // An init-capture: clang before 16 captures no structured binding.
        const bool present = std::any_of(fresh.begin(), fresh.end(),
                                         [&address = address](const Device& d) { return d.address == address; });
        // The mask is the entry's own full set of services, so the table update clears every bit
        // and removes the entry.
        if (!present)
            notifyClientsWithData(Type::kNotificationConnectionLost, deviceData(entry, entry.connectedServices, 0),
                                  true);
    }
    // Devices already held are posted again too: their fConnectedDevices record is replaced, while
    // in the service table the mask is merged into the existing entry.
    for (const Device& device : fresh) {
        notifyClientsWithData(Type::kNotificationDeviceConnected, deviceData(device, device.connectedServices, 0),
                              true);
        notifyClientsWithData(Type::kNotificationServiceConnected,
                              deviceData(device, device.connectedServices, 0), true);
    }
    initializePowerState();
}

void QJBluetoothService::onBluetoothService(const BTDevice& device, uint32_t services, int eventType, int event,
                                            BTResult result) {
    universe()->silo()->assertInside();
    CallbackEntry entry("QJBluetoothService::onBluetoothService", "QJ: QJBluetoothService::onBluetoothService",
                        this);
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("service mask 0x%{public}x event type %{public}d event %{public}d result %{public}d",
                      services, eventType, event, result);
    // Filled by the lambda below, and only for events that are posted; the others cost no queries
    // to the device.
    Device record;
    // Combines a fresh reading of the device with the event's own mask and result. A nonzero
    // result still reaches clients but does not change the tables. If the address cannot be read,
    // nothing is posted.
    auto post = [&](Type::Notification kind, bool keep) {
        if (getBluetoothDevice(device, record))
            notifyClientsWithData(kind, deviceData(record, services, result), keep);
    };
    switch (eventType) {
    case kBTServiceConnect:
        QJ_LEGACY_DEBUG("BT: BT_SERVICE_CONNECT, event, %d", event);
        if (event == kBTServiceEventServiceConnected)
            post(Type::kNotificationServiceConnected, true);
        else if (event == kBTServiceEventDeviceConnected)
            post(Type::kNotificationDeviceConnected, true);
        break;
    // The mask names the services that ended. The notification is a device disconnection even when
    // other services stay up; the service table then keeps the device with its remaining bits.
    case kBTServiceDisconnect:
        QJ_LEGACY_DEBUG("BT: BT_SERVICE_DISCONNECT, event, %d", event);
        if (event == kBTServiceEventServiceDisconnected)
            post(Type::kNotificationDeviceDisconnected, true);
        break;
    case kBTServiceDependentEvent:
        QJ_LEGACY_DEBUG("BT: BT_SERVICE_DEPENDENT_EVENT, event, %d", event);
        // A voice command counts as audio starting, and its end as audio stopping. Neither kind is
        // cached, as they mark passing events that a client registering later should not be
        // handed.
        if (event == kBTServiceEventAudioConnected || event == kBTServiceEventVoiceCommandStarted) {
            QJ_LEGACY_DEBUG("BT: BT_SERVICE_DEPENDENT_EVENT, event, %d, AUDIO_CONNECTED|START_VOICE_COMMAND", event);
            post(Type::kNotificationAudioConnected, false);
        } else if (event == kBTServiceEventAudioDisconnected || event == kBTServiceEventVoiceCommandEnded) {
            QJ_LEGACY_DEBUG("BT: BT_SERVICE_DEPENDENT_EVENT, event, %d, AUDIO_DISCONNECTED|END_VOICE_COMMAND", event);
            post(Type::kNotificationAudioDisconnected, false);
        }
        break;
    default:
        break;
    }
}

// ---- discovery ----

void QJBluetoothService::onBluetoothDiscoveryAgentStatusEventCallback(int status, BTResult result) {
    universe()->silo()->assertInside();
    CallbackEntry entry("QJBluetoothService::onBluetoothDiscoveryAgentStatusEventCallback",
                        "QJ: QJBluetoothService::onBluetoothDiscoveryAgentStatusEventCallback", this);
    // The status is only logged and no member is read or changed, so the mutex is not taken.
    QJ_LEGACY_DEBUG("discovery status %d result %d", status, result);
}

void QJBluetoothService::onBluetoothDiscoveryAgentDiscoveryEventCallback(int event, const BTDevice& device,
                                                                         uint32_t attributes) {
    universe()->silo()->assertInside();
    CallbackEntry entry("QJBluetoothService::onBluetoothDiscoveryAgentDiscoveryEventCallback",
                        "QJ: QJBluetoothService::onBluetoothDiscoveryAgentDiscoveryEventCallback", this);
    MutexLock lock(mutex());
    Device record;
    if (!getBluetoothDevice(device, record))
        return;
    // Set after getBluetoothDevice, which zeroes the field.
    record.attributes = attributes;
    Type::Notification kind;
    if (event == kBTDiscoveryDeviceFound)
        kind = Type::kNotificationDiscoveryEvent0;
    else if (event == kBTDiscoveryDeviceLost)
        kind = Type::kNotificationDiscoveryEvent1;
    else if (event == kBTDiscoveryDeviceChanged)
        kind = Type::kNotificationDiscoveryEvent2;
    else
        return;
    // Mask and result keep their defaults. The discovery kinds match no branch of the table
    // update, so discovering a device does not make it a connected one.
    Type::NotificationData data;
    data.device = record;
    notifyClientsWithData(kind, data, true);
}

// ---- power ----

void QJBluetoothService::initializePowerState() {
    if (!fSession)
        return;
    if (!fLocalDevice) {
        QJ_LEGACY_FAULT("could not get local device");
        return;
    }
    // Registers for changes before the first reading, so a power change that follows the reading
    // still arrives as an event.
    static const BTLocalDeviceCallbacks kLocalCallbacks{&QJBluetoothService::localDeviceTrampoline};
    if (BTLocalDeviceAddCallbacks(fLocalDevice, &kLocalCallbacks, this) != kBTSuccess) {
        QJ_LEGACY_FAULT("BTLocalDeviceAddCallbacks failed");
        return;
    }
    updatePowerState();
}

void QJBluetoothService::onBluetoothLocalDeviceStatusEvent(int event, BTResult) {
    universe()->silo()->assertInside();
    CallbackEntry entry("QJBluetoothService::onBluetoothLocalDeviceStatusEvent",
                        "QJ: QJBluetoothService::onBluetoothLocalDeviceStatusEvent", this);
    MutexLock lock(mutex());
    // The event serves only as a prompt: updatePowerState asks the device for the current value
    // instead of deducing it from the event.
    if (event == kBTLocalDeviceEventPowerChanged)
        updatePowerState();
}

// Reached both from the attachment and from power events. A failed query leaves fPowered at its
// previous value and posts nothing; a successful one posts even if the state is unchanged.
void QJBluetoothService::updatePowerState() {
    MutexLock lock(mutex());
    if (!fRunning) {
        QJ_LEGACY_DEFAULT("#Warning fDpcSource is NULL - shutting down?");
        return;
    }
    if (!fSession) {
        QJ_LEGACY_FAULT("no bluetooth session");
        return;
    }
    if (!fLocalDevice) {
        QJ_LEGACY_FAULT("could not get local device");
        return;
    }
    uint32_t state = 0;
    if (BTLocalDeviceGetModulePower(fLocalDevice, kBTModuleRadio, &state) != kBTSuccess) {
        QJ_LEGACY_FAULT("could not get module power");
        return;
    }
    // Every state other than on counts as off.
    fPowered = state == kBTModulePowerOn;
    Type::NotificationData data;
    data.powered = fPowered;
    notifyClientsWithData(Type::kNotificationPowerState, data, true);
    QJ_LEGACY_DEBUG("BluetoothSession, %p, power, %d", static_cast<void*>(fSession.get()), int(fPowered));
}

// ---- the tables ----

bool QJBluetoothService::registerForNotification(int client, Type::Notification n, const char& info) {
    MutexLock lock(mutex());
    // Must be read before the base class call, which registers the client and would make this test
    // false for everyone.
    const bool fresh = !clientRegistered(client, n);
    if (!QJBluetoothService_Type::Notifier::registerForNotification(client, n, info))
        return false;
    // A newly registered client gets one call per table entry, since a single kept notification
    // could describe just one device. The lock is held from registration to the last call, so no
    // update can slip in between. Registering again replays nothing.
    if (fresh && n == Type::kNotificationServiceConnected) {
        for (const auto& entry : fServiceConnectedDevices)
            invokeClientWithData(client, n,
                                 std::make_shared<QJNotifierValue<NotificationData>>(
                                     deviceData(entry.second, entry.second.connectedServices, 0)));
    }
    return true;
}

// Decides whether the kept notification still describes the present. The output may be filled even
// when false is returned, so callers must go by the result.
bool QJBluetoothService::getLastNotificationData(Type::Notification n, NotificationData& out) {
    MutexLock lock(mutex());
    if (!QJBluetoothService_Type::Notifier::getLastNotificationData(n, out))
        return false;
    const bool listed = fServiceConnectedDevices.count(out.device.address) != 0;
    // Service connections are handed device by device at registration; only a report of a device whose
    // services could not be read (all ones, kept out of the table) is handed as it was kept.
    if (n == Type::kNotificationServiceConnected)
        return out.device.connectedServices == kAllServices && !listed;
    // A kept disconnection is withheld while its device is in the service table, because it
    // reconnected or lost only some services: a device that drops 0x1 of 0x5 is still listed with
    // 0x4, and a late client should not hear that it has gone.
    const bool ended = n == Type::kNotificationDeviceDisconnected || n == Type::kNotificationConnectionLost;
    return !(ended && listed);
}

void QJBluetoothService::notifyClientsWithData(Type::Notification n, const NotificationData& data, bool cache,
                                               int client, bool final) {
    // The table update below takes no lock itself, so the caller must already hold the mutex.
    if (!mutex().__assertOwned())
        PV_ASSERT_MSG(false, "(fMutex).__assertOwned()");
    // Comes before the clients are called, so one that queries the tables from its callback sees
    // the state the notification describes.
    updateStatusOfConnectedDevices(n, data);
    QJBluetoothService_Type::Notifier::notifyClientsWithData(n, data, cache, client, final);
}

void QJBluetoothService::updateStatusOfConnectedDevices(Type::Notification n, const NotificationData& data) {
    // Failed events and records without a usable service mask are passed on to clients but are no
    // evidence of a connection or its end.
    if (data.device.connectedServices == kAllServices || data.result != 0)
        return;
    const Device& device = data.device;
    if (n == Type::kNotificationDeviceConnected) {
        fConnectedDevices[device.address] = device;
    } else if (n == Type::kNotificationDeviceDisconnected || n == Type::kNotificationConnectionLost) {
        // The device leaves this table on any disconnection, whichever services the mask names;
        // the service table below is reduced bit by bit.
        fConnectedDevices.erase(device.address);
        auto it = fServiceConnectedDevices.find(device.address);
        if (it == fServiceConnectedDevices.end())
            return;
        // With 0x5 held, a mask of 0x1 leaves 0x4 and the entry stays; a later 0x4 leaves 0 and
        // the entry is erased. Bits that were not held have no effect.
        it->second.connectedServices &= ~data.serviceMask;
        if (it->second.connectedServices == 0) {
            fServiceConnectedDevices.erase(it);
            QJ_LEGACY_DEBUG("disconnected from %s/%s @ %s of type %d - currently %lu connected device(s)",
                            device.name.c_str(), device.defaultName.c_str(), device.address.c_str(),
                            int(device.deviceType), static_cast<unsigned long>(fServiceConnectedDevices.size()));
        }
    } else if (n == Type::kNotificationServiceConnected) {
        auto it = fServiceConnectedDevices.find(device.address);
        if (it == fServiceConnectedDevices.end()) {
            Device entry = device;
            // The entry starts with the event's services only, replacing what the device reported
            // for itself, so that later disconnection masks can bring it down to 0.
            entry.connectedServices = data.serviceMask;
            fServiceConnectedDevices[device.address] = entry;
            QJ_LEGACY_DEBUG("connected to %s/%s @ %s of type %d - currently %lu connected device(s)",
                            device.name.c_str(), device.defaultName.c_str(), device.address.c_str(),
                            int(device.deviceType), static_cast<unsigned long>(fServiceConnectedDevices.size()));
        } else {
            // Only the mask grows; name, type and timestamp stay as they were when the entry was
            // made.
            it->second.connectedServices |= data.serviceMask;
        }
    }
}

// ---- channel maps and scans ----

QJBluetoothService::AFHMap QJBluetoothService::allowAllMap() {
    // A set bit allows a channel. The top bit of the last byte stays clear because no channel
    // corresponds to it.
    AFHMap map;
    map.fill(0xFF);
    map[kBTAFHMapSize - 1] = 0x7F;
    return map;
}

// Takes the channels to avoid and clears their bits in an allow-all map. Too many entries make the
// call fail with the map left at allow-all; a number out of range is skipped and the rest still
// count.
bool QJBluetoothService::getAFHBitmapFromIntArray(AFHMap& map, const uint32_t* channels, size_t count) {
    map = allowAllMap();
    if (count > kMaxAFHChannels) {
        QJ_LEGACY_FAULT("Max AFH channels cannot exceed %{public}d - input %{public}d", int(kMaxAFHChannels),
                        int(count));
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = channels[i];
        if (c > kHighestAFHChannel) {
            QJ_LEGACY_FAULT("AFH channel %{public}d cannot exceed %{public}d", int(c), int(kHighestAFHChannel));
            continue;
        }
        // Channel 37 is byte 4, bit 5, so that byte goes from 0xFF to 0xDF. A repeated channel
        // clears the same bit again, without further effect.
        map[c / 8] &= uint8_t(~(1u << (c % 8)));
    }
    return true;
}

// Sends the whole map, so avoidance set by an earlier call is replaced, not added to. Without a
// session the request is dropped and is not kept for a later attachment.
void QJBluetoothService::setAFHChannelAvoidance(const AFHMap& map) {
    MutexLock lock(mutex());
    if (!fSession)
        return;
    if (!fLocalDevice) {
        QJ_LEGACY_DEFAULT("#Warning could not get local device");
        return;
    }
    const BTResult result = BTLocalDeviceSetAFHMap(fLocalDevice, map.data());
    QJ_LEGACY_DEBUG("Setting AFH map: %{public}s - result: %d", mapText(map).c_str(), result);
}

// Undoes avoidance by sending the map that allows every channel; the nested call takes the same
// mutex again.
void QJBluetoothService::clearAFHSettings() {
    MutexLock lock(mutex());
    QJ_LEGACY_DEBUG("Clearing AFH map.");
    setAFHChannelAvoidance(allowAllMap());
}

// True means only that the scan was started. The devices it finds arrive later through the
// discovery callback and are posted as discovery notifications.
bool QJBluetoothService::scan() {
    MutexLock lock(mutex());
    if (!fSession || !fDiscoveryAgent) {
        QJ_LEGACY_FAULT("no session or agent available - cannot scan");
        return false;
    }
    if (BTDiscoveryAgentStartScan(fDiscoveryAgent, 0, -1) != kBTSuccess) {
        QJ_LEGACY_FAULT("BTDiscoveryAgentStartScan failed");
        return false;
    }
    return true;
}

// ---- the service object ----

namespace {

// The process-wide working object; made on the service's silo by the first beginService, and again after
// one was shut down (a shut-down notifier refuses every client).
std::shared_ptr<QJBluetoothService>& workingObject() {
    // Allocated once and not deleted, so no static destructor tears the service down while the
    // process exits.
    static auto* object = new std::shared_ptr<QJBluetoothService>();
    return *object;
}

} // namespace

QJBluetoothServiceAdapter::QJBluetoothServiceAdapter()
    : QJNotifierServiceAdapter(&QJBluetoothServiceProtocol::protocolDescriptor(),
                               &QJBluetoothServiceClientProtocol::protocolDescriptor()) {}

QJSiloRef QJBluetoothServiceAdapter::getSilo() {
    // The working object is bound to this silo, so every call must return the same one; the static
    // is initialised once even if several threads call first.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJBluetoothServiceSilo");
    return sSilo;
}

void QJBluetoothServiceAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJBluetoothServiceAdapter::forgetWorkingObjectForTesting() {
    std::shared_ptr<QJBluetoothService> old = std::move(workingObject());
    workingObject().reset();
    // The last reference may be this one, so it is dropped on the silo where the object's mutex is
    // bound; the call waits until that is done.
    if (old)
        getSilo()->sync([&old] { old.reset(); });
}

void QJBluetoothServiceAdapter::beginService() {
    auto& object = workingObject();
    // Adapters share a working object that is still running; only a missing or shut-down one is
    // replaced.
    if (!object || object->isShutdown()) {
        if (object) {
            // Released on its silo, where its mutex is bound.
            getSilo()->async([old = std::move(object)] {});
        }
        // The constructor asserts that it is on the silo, so this method has to run there.
        object = std::make_shared<QJBluetoothService>(universe());
    }
    // The adapter receives a plain pointer; ownership stays with the process-wide shared pointer.
    setAdaptedNotifier(object.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

// Shuts down the shared object but leaves it in place; the next beginService finds it shut down
// and makes a new one.
void QJBluetoothServiceAdapter::endService() {
    if (QJBluetoothService* service = adaptee())
        service->shutdown();
}

// The cast holds because beginService installs only this class. Callers test for null, which
// covers an adapter without a notifier.
QJBluetoothService* QJBluetoothServiceAdapter::adaptee() const {
    return static_cast<QJBluetoothService*>(notifier());
}

void QJBluetoothServiceAdapter::setAFHChannelAvoidance(PVDataRef channels) {
    QJBluetoothService* service = adaptee();
    if (!service)
        return;
    // Channel numbers are 32-bit words; a remainder of 1 to 3 bytes is not one.
    const size_t count = channels ? channels->length() / sizeof(uint32_t) : 0;
    // Copied instead of read in place because the data's bytes need not be aligned for 32-bit
    // words. Ten bytes give 2 channels; null or too short data gives none, which leads to the
    // allow-all map.
    std::vector<uint32_t> numbers(count);
    if (count)
        std::memcpy(numbers.data(), channels->bytes(), count * sizeof(uint32_t));
    QJBluetoothService::AFHMap map;
    // A list that is too long is refused as a whole, and the map in force stays unchanged.
    if (QJBluetoothService::getAFHBitmapFromIntArray(map, numbers.data(), count))
        service->setAFHChannelAvoidance(map);
}

void QJBluetoothServiceAdapter::clearAFHSettings() {
    if (QJBluetoothService* service = adaptee())
        service->clearAFHSettings();
}

// The result is dropped, so a client learns of a scan that could not start only by receiving no
// discoveries.
void QJBluetoothServiceAdapter::scan() {
    if (QJBluetoothService* service = adaptee())
        service->scan();
}

// The reply is called before this method returns, and an empty one is skipped.
void QJBluetoothServiceAdapter::fetchHasConnectedDevicesWithReply(QJReply<void(bool)> reply) {
    const bool connected = syncgetHasConnectedDevices();
    if (reply)
        reply(connected);
}

// Without a working object the answer is false, the same as when nothing is connected.
bool QJBluetoothServiceAdapter::syncgetHasConnectedDevices() {
    QJBluetoothService* service = adaptee();
    return service && service->hasConnectedDevices();
}

void QJBluetoothServiceRegisterService() {
    // Repeated or concurrent calls register the class once.
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJBluetoothServiceAdapter>("QJBluetoothService"); });
}
