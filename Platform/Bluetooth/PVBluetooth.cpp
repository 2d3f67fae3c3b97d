/*
 * Answers the BT calls from a simulated radio held in one process-wide Sim behind one mutex. The
 * BT functions check their arguments, then read or change that state; the pvsim::Bluetooth
 * functions change it from tests or script lines and raise events. Events are gathered under the
 * lock but run later on the queue of the session concerned, where a session detached in the
 * meantime drops them. The first attachment or power reading applies the device profile, which can
 * start a script, unless a reset came before it.
 */
#include "Platform/Bluetooth/PVBluetooth.h"

#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/CarAccessory/PVGraniteManager.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Sim/PVSimScript.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace {

PVLogRef bluetoothLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Bluetooth");
    return log;
}

} // namespace

// One attached client. The session holds its agents and its local device strongly, while they
// point back weakly. name, callbacks, context and queue are filled in before the session is shared
// and are not changed here afterwards, so they are read without further care.
class BTSessionImpl {
public:
    std::string name;
    BTSessionCallbacks callbacks;
    void* context = nullptr;
    PVDispatchQueueRef queue;
    // Cleared by a detach (either side) or a failed attachment; deliveries check it on the queue.
    std::atomic<bool> live{true};
    // Guarded by the facility's lock.
    BTServiceEventCallback serviceCallback = nullptr;
    // Handed back to the callback as it came; it is not owned, so the client has to keep it valid
    // while events can arrive.
    void* serviceContext = nullptr;
    // Filled by BTDiscoveryAgentCreate and walked when a discovery event is raised. The agents
    // stay here as long as the session lives.
    std::vector<BTDiscoveryAgent> agents;
    // Null until the first BTLocalDeviceGetDefault, which makes it; later calls return the same
    // one.
    BTLocalDevice localDevice;
};

class BTDiscoveryAgentImpl {
public:
    // Weak because the session owns the agent: a strong pointer back would form a cycle and
    // neither would be freed.
    std::weak_ptr<BTSessionImpl> session;
    BTDiscoveryAgentCallbacks callbacks;
    void* context = nullptr;
};

class BTLocalDeviceImpl {
public:
    std::weak_ptr<BTSessionImpl> session;
    // False until BTLocalDeviceAddCallbacks succeeds. Status events pass the device over until
    // then, so callbacks is not read before it has been set.
    bool hasCallbacks = false;
    BTLocalDeviceCallbacks callbacks;
    void* context = nullptr;
};

// A snapshot of a device, copied when the handle is made. Later connects and disconnects do not
// change what it reports, and two handles for one device are different pointers, so devices are to
// be compared by address.
class BTDeviceImpl {
public:
    explicit BTDeviceImpl(pvsim::Bluetooth::DeviceSpec s) : spec(std::move(s)) {}
    const pvsim::Bluetooth::DeviceSpec spec;
};

namespace {

using pvsim::Bluetooth::DeviceSpec;

// The state behind the calls, guarded by mutex throughout. The mutex is not recursive: helpers
// ending in Locked, and note, expect it to be held, while queryFails, startPlay and checkProfile
// take it themselves and must be called without it.
struct Sim {
    std::mutex mutex;
    bool present = true;
    // Reaches the client through its session callback; the attach call itself still returns
    // success.
    int attachResult = 0;
    bool localDevicePresent = true;
    bool agentCreateFails = false;
    bool serviceCallbacksFail = false;
    bool localCallbacksFail = false;
    bool modulePowerFails = false;
    bool connectedDevicesFails = false;
    bool scanFails = false;
    uint32_t powerState = 0;
    std::vector<DeviceSpec> connected;
    // By device address, a mask of the queries that fail. An address without an entry answers all
    // of them.
    std::map<std::string, unsigned> queryFailures;
    std::vector<BTSession> sessions; // attached
    std::vector<pvsim::Bluetooth::Call> journal;
    // Set by the first profile reading or by a reset, whichever comes first.
    bool profileChecked = false;
    uint64_t generation = 0; // a reset ends the scripts playing
    std::map<uint64_t, std::function<void(uint32_t)>> powerObservers; // the LE scanners'
    // Raised before use, so ids start at 1 and are not handed out twice. A reset leaves it alone,
    // along with the observers.
    uint64_t lastPowerObserver = 0;
};

// Allocated once and not freed, so that a queue block running while the process exits still finds
// a valid mutex.
Sim& sim() {
    static auto* s = new Sim();
    return *s;
}

// Appends to the journal; the caller holds the lock. What first and second mean depends on the
// call, for a scan its mode and duration.
void note(Sim& s, const char* name, std::vector<uint8_t> bytes = {}, std::string text = {}, int64_t first = 0,
          int64_t second = 0) {
    pvsim::Bluetooth::Call call;
    call.name = name;
    call.bytes = std::move(bytes);
    call.text = std::move(text);
    call.first = first;
    call.second = second;
    s.journal.push_back(std::move(call));
}

// Runs deliver on the session's queue unless the session has been detached by then.
void post(const BTSession& session, std::function<void()> deliver) {
    if (!session || !session->queue)
        return;
    // The block holds the session strongly, so it stays alive until the delivery has run. live is
    // read when the block runs and not when it is posted, which is how a detach stops events
    // already queued.
    session->queue->async([session, deliver = std::move(deliver)] {
        if (session->live.load())
            deliver();
    });
}

// Returns a copy, so that a caller can empty the real list and still walk the sessions that were
// in it. The caller holds the lock.
std::vector<BTSession> attachedSessions(Sim& s) {
    return s.sessions;
}

BTDevice makeDevice(const DeviceSpec& spec) {
    return std::make_shared<BTDeviceImpl>(spec);
}

// Takes the lock itself and reads the device, so callers check for null first and do not hold the
// lock. A query fails if its bit is in the mask: a mask of 5 fails queries 1 and 4 but not 2.
bool queryFails(const BTDevice& device, unsigned query) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto it = sim().queryFailures.find(device->spec.address);
    return it != sim().queryFailures.end() && (it->second & query) != 0;
}

BTResult copyText(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return kBTErrorBadArgument;
    // Leaves room for the terminator and cuts longer text: "Radio" into a buffer of 4 gives "Rad".
    // A cut still counts as success, so the caller is not told.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return kBTSuccess;
}

// The session a handle belongs to, when it is still attached.
BTSession liveSession(const std::weak_ptr<BTSessionImpl>& weak) {
    // Hands back a strong pointer, so the session cannot go away while the caller works with it. A
    // session that was freed and one that was detached both give null.
    BTSession session = weak.lock();
    return session && session->live.load() ? session : nullptr;
}

// Posts one event to the sessions that registered a service callback. The caller holds the lock.
// The sessions share one device handle.
void raiseServiceEventLocked(Sim& s, const DeviceSpec& device, uint32_t services, int eventType, int event,
                             int result) {
    BTDevice handle = makeDevice(device);
    for (const BTSession& session : attachedSessions(s)) {
        // Copied now, under the lock, so the queued block does not read fields that another thread
        // may be replacing. A callback registered later hears later events only.
        BTServiceEventCallback callback = session->serviceCallback;
        void* context = session->serviceContext;
        if (!callback)
            continue;
        post(session, [=] { callback(handle, services, eventType, event, result, context); });
    }
}

void raiseLocalDeviceEventLocked(Sim& s, int event, int result) {
    for (const BTSession& session : attachedSessions(s)) {
        // The copy keeps the device handle alive inside the queued block, which passes it to the
        // callback.
        BTLocalDevice device = session->localDevice;
        if (!device || !device->hasCallbacks || !device->callbacks.statusEvent)
            continue;
        auto callback = device->callbacks.statusEvent;
        void* context = device->context;
        post(session, [=] { callback(device, event, result, context); });
    }
}

// Base 0 accepts decimal and 0x forms, and a leading zero means octal: "16" and "0x10" are both
// 16, "010" is 8. Text that is no number gives 0; the fallback is for a missing or empty value.
uint32_t numberOf(const pvsim::ScriptLine& line, const char* key, uint32_t fallback = 0) {
    const std::string text = line.text(key);
    if (text.empty())
        return fallback;
    return uint32_t(std::strtoul(text.c_str(), nullptr, 0));
}

std::string nameOf(const pvsim::ScriptLine& line, const char* key) {
    std::string text = line.text(key);
    // "My_Car" becomes "My Car". A name with a real underscore cannot be written in a script line.
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// Keys the line lacks give empty text or 0, the address included, so a caller that needs an
// address has to check for it.
DeviceSpec deviceOf(const pvsim::ScriptLine& line) {
    DeviceSpec d;
    d.address = line.text("address");
    d.name = nameOf(line, "name");
    d.defaultName = nameOf(line, "defaultName");
    d.deviceType = numberOf(line, "type");
    d.deviceClass = numberOf(line, "class");
    d.services = numberOf(line, "services");
    d.veltrixAudio = numberOf(line, "audio") != 0;
    return d;
}

// The identity strings a head unit reports when it connects as a car accessory as well; a key the line
// lacks is a string the unit does not report. Manufacturer, name and model are names ("_" for a space).
PVGraniteManager::Identity identityOf(const pvsim::ScriptLine& line) {
    PVGraniteManager::Identity identity;
    // Tests whether the key is there, not whether it has text, so a key with empty text gives an
    // empty string and a missing key gives no value.
    auto name = [&](const char* key) -> std::optional<std::string> {
        return line.values.count(key) ? std::optional<std::string>(nameOf(line, key)) : std::nullopt;
    };
    // Unlike the names, these keep their underscores, which may be part of a serial number or a
    // revision.
    auto text = [&](const char* key) -> std::optional<std::string> {
        return line.values.count(key) ? std::optional<std::string>(line.text(key)) : std::nullopt;
    };
    identity.manufacturer = name("manufacturer");
    identity.name = name("name");
    identity.model = name("model");
    identity.serialNumber = text("serial");
    identity.firmware = text("firmware");
    identity.hardwareRevision = text("hardware");
    return identity;
}

// The address of the connected device that is also the car accessory, if any (scripts play on one queue,
// tests may play lines from theirs).
struct AccessoryDevice {
    std::mutex mutex;
    std::string address;
};
AccessoryDevice& accessoryDevice() {
    static AccessoryDevice* device = new AccessoryDevice;
    return *device;
}

// Carries out one script line at once, on the calling thread. False means the line was logged and
// skipped. The bt functions lock the simulation themselves, so it must not be locked here.
bool playLine(const std::string& what, const pvsim::ScriptLine& line) {
    namespace bt = pvsim::Bluetooth;
    if (line.kind == "power") {
        // A power line without "on" reads as 0 and so turns the radio off.
        bt::setPowered(numberOf(line, "on") != 0);
    } else if (line.kind == "connect") {
        DeviceSpec d = deviceOf(line);
        // The address is what the connected list is keyed by, and a later disconnect line could
        // not name a device without one.
        if (d.address.empty()) {
            PVLOG_ERROR(bluetoothLog(), "%{public}s line at %.3f skipped: no address", what.c_str(), line.at);
            return false;
        }
        bt::connect(d);
        if (line.values.count("accessory")) {
            // Taken after bt::connect has returned. reset() locks the simulation first and this
            // mutex second; calling a bt function while holding this one would reverse that order
            // and could deadlock.
            std::lock_guard<std::mutex> lock(accessoryDevice().mutex);
            // One accessory is remembered at a time. If a second device connects as accessory, a
            // disconnect of the first no longer ends the accessory connection.
            accessoryDevice().address = d.address;
            pvsim::CarAccessory::setConnected(true, line.text("accessory"), identityOf(line));
        }
    } else if (line.kind == "disconnect") {
        bt::disconnect(line.text("address"));
        std::lock_guard<std::mutex> lock(accessoryDevice().mutex);
        // The test for an empty address matters: with no accessory, a disconnect line without an
        // address would otherwise match "" with "" and report an accessory disconnect.
        if (!accessoryDevice().address.empty() && accessoryDevice().address == line.text("address")) {
            accessoryDevice().address.clear();
            pvsim::CarAccessory::setConnected(false);
        }
    } else if (line.kind == "service") {
        // A connected device with the same address replaces what the line says, so the line need
        // give no more than the address. For a device that is not connected the line's own fields
        // are used.
        DeviceSpec d = deviceOf(line);
        for (const DeviceSpec& c : bt::connectedDevices())
            if (c.address == d.address)
                d = c;
        bt::raiseServiceEvent(d, numberOf(line, "services"), int(numberOf(line, "type")),
                              int(numberOf(line, "event")), int(numberOf(line, "result")));
    } else if (line.kind == "session") {
        bt::raiseSessionEvent(int(numberOf(line, "event")), int(numberOf(line, "result")));
    } else {
        PVLOG_ERROR(bluetoothLog(), "%{public}s line at %.3f skipped: unknown kind %{public}s", what.c_str(),
                    line.at, line.kind.c_str());
        return false;
    }
    return true;
}

bool startPlay(const std::string& name) {
    // A name starting with "/" is used as a path as it stands; another is looked up among the
    // resources, and an empty result counts as a refusal.
    const std::string path = !name.empty() && name[0] == '/' ? name : PVResources::path(name);
    if (path.empty()) {
        PVLOG_ERROR(bluetoothLog(), "Bluetooth script name refused: %{public}s", name.c_str());
        return false;
    }
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // Remembered at the start so that the play can tell when a reset has overtaken it. A play
        // begun at generation 3 ends once reset makes it 4.
        generation = sim().generation;
    }
    pvsim::ScriptPlay play;
    play.what = "Bluetooth script";
    play.current = [generation] {
        std::lock_guard<std::mutex> lock(sim().mutex);
        return sim().generation == generation;
    };
    // The result is dropped: a bad line has been logged by then and the rest of the script goes
    // on.
    play.post = [](const pvsim::ScriptLine& line) { playLine("Bluetooth script", line); };
    return pvsim::playScriptFile(path, std::move(play));
}

// The device profile's radio, read once per process at the first attachment unless a test reset first.
void checkProfile() {
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (sim().profileChecked)
            return;
        // Set in the same locked section as the test, so one caller alone goes on to read the
        // profile. The lock is then released, because the profile and the script start are handled
        // without it.
        sim().profileChecked = true;
    }
    PVDictionaryRef profile = PVDevice::profile();
    auto bluetooth = profile ? profile->valueForKeyAs<PVDictionary>("Bluetooth") : nullptr;
    if (!bluetooth)
        return;
    // Copied out under the lock and played after it, since startPlay takes the same mutex and
    // would deadlock inside the block.
    std::string script;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // A key the profile lacks leaves the value as it was, by default a radio that is present
        // and off.
        if (auto b = bluetooth->valueForKeyAs<PVBoolean>("Present"))
            sim().present = b->value();
        if (auto b = bluetooth->valueForKeyAs<PVBoolean>("Powered"))
            sim().powerState = b->value() ? kBTModulePowerOn : 0;
        if (auto s = bluetooth->valueForKeyAs<PVString>("Script"))
            script = s->str();
    }
    if (!script.empty() && !startPlay(script))
        PVLOG_ERROR(bluetoothLog(), "Bluetooth script %{public}s could not be played", script.c_str());
}

} // namespace

// ---- session ----

BTResult BTSessionAttachWithQueue(const char* name, const BTSessionCallbacks* callbacks, void* context,
                                  const PVDispatchQueueRef& queue) {
    if (!callbacks || !queue)
        return kBTErrorBadArgument;
    // Has to come before the lock, which it takes itself, and before present is read, which the
    // profile may change.
    checkProfile();
    auto session = std::make_shared<BTSessionImpl>();
    session->name = name ? name : "";
    session->callbacks = *callbacks;
    session->context = context;
    session->queue = queue;
    int result;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // Noted before the check below, so an attachment refused for a missing radio is in the
        // journal as well.
        note(sim(), "BTSessionAttachWithQueue", {}, session->name);
        if (!sim().present)
            return kBTErrorNotAvailable;
        // A non-zero result keeps the session out of the list, so it hears no raised events, but
        // it still gets its one attached callback carrying the error.
        result = sim().attachResult;
        if (result == 0)
            sim().sessions.push_back(session);
    }
    auto callback = callbacks->sessionEvent;
    // live is true when this is queued and is cleared only after the callback, because post drops
    // blocks of a session that is not live. Clearing it here at once would lose the report of the
    // failure.
    post(session, [session, callback, context, result] {
        if (callback)
            callback(session, kBTSessionAttached, result, context);
        if (result != 0)
            session->live = false;
    });
    // Says that the request was accepted. Whether the attachment worked arrives in the callback's
    // result.
    return kBTSuccess;
}

// Clears live first, so that blocks already queued do nothing, then drops the session from the
// list and empties the caller's handle. A session the other side has ended is no longer listed,
// and erasing it again does no harm.
BTResult BTSessionDetachWithQueue(BTSession* session) {
    if (!session || !*session)
        return kBTErrorBadArgument;
    (*session)->live = false;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        note(sim(), "BTSessionDetachWithQueue");
        auto& sessions = sim().sessions;
        sessions.erase(std::remove(sessions.begin(), sessions.end(), *session), sessions.end());
    }
    // Lets go of the caller's reference only; a queued block may keep the object a little longer.
    session->reset();
    return kBTSuccess;
}

// ---- discovery ----

BTResult BTDiscoveryAgentCreate(const BTSession& session, const BTDiscoveryAgentCallbacks* callbacks,
                                void* context, BTDiscoveryAgent* agent) {
    if (!session || !callbacks || !agent)
        return kBTErrorBadArgument;
    // Tested before the lock. live is atomic, so it can be read without it.
    if (!session->live.load())
        return kBTErrorNotAttached;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (sim().agentCreateFails)
        return kBTErrorFailed;
    auto created = std::make_shared<BTDiscoveryAgentImpl>();
    created->session = session;
    created->callbacks = *callbacks;
    created->context = context;
    // This list is how raised discovery events find the agent, and it keeps the agent alive even
    // if the caller drops its handle.
    session->agents.push_back(created);
    *agent = created;
    return kBTSuccess;
}

BTResult BTDiscoveryAgentStartScan(const BTDiscoveryAgent& agent, int mode, int duration) {
    if (!agent)
        return kBTErrorBadArgument;
    std::lock_guard<std::mutex> lock(sim().mutex);
    // Noted before the checks, so scans that fail or come after a detach are counted too. Starting
    // a scan raises no events; those come from raiseDiscoveryStatus and raiseDiscoveryEvent.
    note(sim(), "BTDiscoveryAgentStartScan", {}, {}, mode, duration);
    if (!liveSession(agent->session))
        return kBTErrorNotAttached;
    return sim().scanFails ? kBTErrorFailed : kBTSuccess;
}

// ---- local device ----

BTResult BTLocalDeviceGetDefault(const BTSession& session, BTLocalDevice* device) {
    if (!session || !device)
        return kBTErrorBadArgument;
    if (!session->live.load())
        return kBTErrorNotAttached;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!sim().localDevicePresent)
        return kBTErrorNoLocalDevice;
    // Made once per session, so callbacks added through an earlier handle also belong to the one
    // returned now.
    if (!session->localDevice) {
        session->localDevice = std::make_shared<BTLocalDeviceImpl>();
        session->localDevice->session = session;
    }
    *device = session->localDevice;
    return kBTSuccess;
}

BTResult BTLocalDeviceAddCallbacks(const BTLocalDevice& device, const BTLocalDeviceCallbacks* callbacks,
                                   void* context) {
    if (!device || !callbacks)
        return kBTErrorBadArgument;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!liveSession(device->session))
        return kBTErrorNotAttached;
    if (sim().localCallbacksFail)
        return kBTErrorFailed;
    // There is one set of callbacks per device, and a second call replaces the first. They are
    // written under the lock because raiseLocalDeviceEventLocked reads them there.
    device->hasCallbacks = true;
    device->callbacks = *callbacks;
    device->context = context;
    return kBTSuccess;
}

BTResult BTLocalDeviceGetModulePower(const BTLocalDevice& device, int module, uint32_t* state) {
    if (!device || !state)
        return kBTErrorBadArgument;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!liveSession(device->session))
        return kBTErrorNotAttached;
    // The radio is the one module simulated; asking for another fails as if the query had.
    if (sim().modulePowerFails || module != kBTModuleRadio)
        return kBTErrorFailed;
    *state = sim().powerState;
    return kBTSuccess;
}

BTResult BTLocalDeviceGetConnectedDevices(const BTLocalDevice& device, BTDevice* devices, size_t* count,
                                          size_t capacity) {
    if (!device || !devices || !count)
        return kBTErrorBadArgument;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!liveSession(device->session))
        return kBTErrorNotAttached;
    if (sim().connectedDevicesFails)
        return kBTErrorFailed;
    // With three devices connected and room for two, the caller gets two handles and a count of 2,
    // with no sign of the third. On failure the count is left untouched.
    const size_t n = std::min(capacity, sim().connected.size());
    for (size_t i = 0; i < n; ++i)
        devices[i] = makeDevice(sim().connected[i]);
    *count = n;
    return kBTSuccess;
}

BTResult BTLocalDeviceSetAFHMap(const BTLocalDevice& device, const uint8_t* map) {
    if (!device || !map)
        return kBTErrorBadArgument;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!liveSession(device->session))
        return kBTErrorNotAttached;
    // Reads kBTAFHMapSize bytes, so the caller's map must be at least that long. They are copied,
    // and afhMaps() finds them again by this name.
    note(sim(), "BTLocalDeviceSetAFHMap", std::vector<uint8_t>(map, map + kBTAFHMapSize));
    return kBTSuccess;
}

// ---- service events ----

BTResult BTServiceAddCallbacks(const BTSession& session, BTServiceEventCallback callback, void* context) {
    if (!session || !callback)
        return kBTErrorBadArgument;
    if (!session->live.load())
        return kBTErrorNotAttached;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (sim().serviceCallbacksFail)
        return kBTErrorFailed;
    // One callback per session, the last one added. Events already queued keep the callback they
    // were raised with.
    session->serviceCallback = callback;
    session->serviceContext = context;
    return kBTSuccess;
}

// ---- devices ----

BTResult BTDeviceGetAddressString(const BTDevice& device, char* buffer, size_t size) {
    // The null test comes first because queryFails reads the device's address.
    if (!device)
        return kBTErrorBadArgument;
    if (queryFails(device, pvsim::Bluetooth::kQueryAddress))
        return kBTErrorFailed;
    return copyText(device->spec.address, buffer, size);
}

BTResult BTDeviceGetName(const BTDevice& device, char* buffer, size_t size) {
    if (!device)
        return kBTErrorBadArgument;
    if (queryFails(device, pvsim::Bluetooth::kQueryName))
        return kBTErrorFailed;
    return copyText(device->spec.name, buffer, size);
}

BTResult BTDeviceGetDefaultName(const BTDevice& device, char* buffer, size_t size) {
    if (!device)
        return kBTErrorBadArgument;
    if (queryFails(device, pvsim::Bluetooth::kQueryDefaultName))
        return kBTErrorFailed;
    return copyText(device->spec.defaultName, buffer, size);
}

namespace {
// Shared by the getters of plain values: the output is written on success alone. The value is
// worked out by the caller before the checks here run, so the caller must allow for a null device.
template <class T>
BTResult readValue(const BTDevice& device, unsigned query, T* out, T value) {
    if (!device || !out)
        return kBTErrorBadArgument;
    if (queryFails(device, query))
        return kBTErrorFailed;
    *out = value;
    return kBTSuccess;
}
} // namespace

BTResult BTDeviceGetDeviceType(const BTDevice& device, uint32_t* type) {
    // The fallback 0 is not handed out; it just keeps the argument from reading a null device
    // before readValue refuses it.
    return readValue(device, pvsim::Bluetooth::kQueryType, type, device ? device->spec.deviceType : 0);
}

BTResult BTDeviceGetDeviceClass(const BTDevice& device, uint32_t* deviceClass) {
    return readValue(device, pvsim::Bluetooth::kQueryClass, deviceClass, device ? device->spec.deviceClass : 0);
}

BTResult BTDeviceGetConnectedServices(const BTDevice& device, uint32_t* services) {
    return readValue(device, pvsim::Bluetooth::kQueryServices, services, device ? device->spec.services : 0);
}

BTResult BTDeviceIsVeltrixAudioDevice(const BTDevice& device, bool* audio) {
    return readValue(device, pvsim::Bluetooth::kQueryAudio, audio, device ? device->spec.veltrixAudio : false);
}

// ---- simulation ----

namespace {
// Sets one field of Sim under the lock, the field given as a pointer to member. T is deduced from
// both arguments, so the value's type must be exactly the field's.
template <class T> void setSwitch(T Sim::*field, T value) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().*field = value;
}
} // namespace

namespace pvsim::Bluetooth {

// Puts the radio's state, switches and journal back to their defaults. Attached sessions and power
// observers stay, and they are not told that the power state went to 0.
void reset() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    Sim& s = sim();
    s.present = true;
    s.attachResult = 0;
    s.localDevicePresent = true;
    s.agentCreateFails = s.serviceCallbacksFail = s.localCallbacksFail = false;
    s.modulePowerFails = s.connectedDevicesFails = s.scanFails = false;
    s.powerState = 0;
    s.connected.clear();
    s.queryFailures.clear();
    s.journal.clear();
    // Marked as read, so that a later attachment does not lay the device profile over what a test
    // has set.
    s.profileChecked = true;
    // A playing script compares this with the value it started with, finds them different and
    // ends.
    ++s.generation;
    // Locked while the simulation's mutex is held, so the order is simulation first, accessory
    // second. Other code that needs both must keep to it.
    std::lock_guard<std::mutex> accessory(accessoryDevice().mutex);
    accessoryDevice().address.clear();
}

void setPresent(bool present) {
    setSwitch(&Sim::present, present);
}

void setAttachResult(int result) {
    setSwitch(&Sim::attachResult, result);
}

void setLocalDevicePresent(bool present) {
    setSwitch(&Sim::localDevicePresent, present);
}

void setAgentCreateFails(bool fails) {
    setSwitch(&Sim::agentCreateFails, fails);
}

void setServiceCallbacksFail(bool fails) {
    setSwitch(&Sim::serviceCallbacksFail, fails);
}

void setLocalDeviceCallbacksFail(bool fails) {
    setSwitch(&Sim::localCallbacksFail, fails);
}

void setModulePowerFails(bool fails) {
    setSwitch(&Sim::modulePowerFails, fails);
}

void setConnectedDevicesFails(bool fails) {
    setSwitch(&Sim::connectedDevicesFails, fails);
}

void setScanFails(bool fails) {
    setSwitch(&Sim::scanFails, fails);
}

// Replaces the mask for the address and does not add to it; 0 makes its queries work again.
void setDeviceQueryFailures(const std::string& address, unsigned queries) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (queries == 0)
        sim().queryFailures.erase(address);
    else
        sim().queryFailures[address] = queries;
}

void raiseSessionEvent(int event, int result) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // A copy taken before the list is emptied, so the sessions being ended still hear the event
    // that ends them.
    std::vector<BTSession> sessions = attachedSessions(sim());
    // Events from kBTSessionDetached to kBTSessionHostReset count as the end of the session, so a
    // constant given a value in that range ends sessions as well.
    const bool gone = event >= kBTSessionDetached && event <= kBTSessionHostReset;
    if (gone)
        sim().sessions.clear();
    for (const BTSession& session : sessions) {
        auto callback = session->callbacks.sessionEvent;
        void* context = session->context;
        // live is cleared after the callback, inside the block. Clearing it before posting would
        // make post drop this very event.
        post(session, [session, callback, context, event, result, gone] {
            if (callback)
                callback(session, event, result, context);
            if (gone)
                session->live = false;
        });
    }
}

size_t attachedSessions() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().sessions.size();
}

size_t sessionsHearingServiceEvents() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return size_t(std::count_if(sim().sessions.begin(), sim().sessions.end(),
                                [](const BTSession& session) { return session->serviceCallback != nullptr; }));
}

// Setting the state it already has does nothing. Otherwise sessions hear of it on their queues,
// while the observers are called directly on this thread.
void setModulePowerState(uint32_t state) {
    std::vector<std::function<void(uint32_t)>> observers;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (sim().powerState == state)
            return;
        sim().powerState = state;
        raiseLocalDeviceEventLocked(sim(), kBTLocalDeviceEventPowerChanged, 0);
        // Observers are copied here and called after the lock is released, so one may call back
        // into the simulation, to remove itself for example. An observer removed between the copy
        // and the call is still called once.
        for (auto& [id, observer] : sim().powerObservers)
            observers.push_back(observer);
    }
    for (auto& observer : observers)
        observer(state);
}

uint32_t modulePowerState() {
    // Applies the profile first, so a reader that comes before the first attachment sees the
    // profile's power state.
    checkProfile();
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().powerState;
}

// The observer hears changes from now on and is not called with the present state. Keep the id,
// which removePowerObserver needs.
uint64_t addPowerObserver(std::function<void(uint32_t state)> observer) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    const uint64_t id = ++sim().lastPowerObserver;
    sim().powerObservers.emplace(id, std::move(observer));
    return id;
}

void removePowerObserver(uint64_t id) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().powerObservers.erase(id);
}

void setPowered(bool powered) {
    setModulePowerState(powered ? kBTModulePowerOn : 0);
}

void raiseLocalDeviceEvent(int event, int result) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    raiseLocalDeviceEventLocked(sim(), event, result);
}

void connect(const DeviceSpec& device) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto& list = sim().connected;
    // Removing the same address first keeps one entry per device: connecting again replaces its
    // details and moves it to the end.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const DeviceSpec& d) { return d.address == device.address; }),
               list.end());
    list.push_back(device);
    // Sessions get two events, the device and then its services, even if the device was already
    // connected.
    raiseServiceEventLocked(sim(), device, device.services, kBTServiceConnect, kBTServiceEventDeviceConnected, 0);
    raiseServiceEventLocked(sim(), device, device.services, kBTServiceConnect, kBTServiceEventServiceConnected,
                            0);
}

void disconnect(const std::string& address) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto& list = sim().connected;
    auto it = std::find_if(list.begin(), list.end(), [&](const DeviceSpec& d) { return d.address == address; });
    if (it == list.end())
        return;
    // Copied before the erase, which makes the iterator invalid; the event still needs the
    // device's details.
    DeviceSpec device = *it;
    list.erase(it);
    raiseServiceEventLocked(sim(), device, device.services, kBTServiceDisconnect,
                            kBTServiceEventServiceDisconnected, 0);
}

// Changes the list as connect does but raises no event, as for a device that was there before the
// client began to listen.
void addConnectedDevice(const DeviceSpec& device) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto& list = sim().connected;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const DeviceSpec& d) { return d.address == device.address; }),
               list.end());
    list.push_back(device);
}

// The silent counterpart of disconnect; an unknown address changes nothing.
void removeConnectedDevice(const std::string& address) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto& list = sim().connected;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const DeviceSpec& d) { return d.address == address; }),
               list.end());
}

std::vector<DeviceSpec> connectedDevices() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().connected;
}

// Raises the event without touching the connected list, so the device described need not be
// connected.
void raiseServiceEvent(const DeviceSpec& device, uint32_t services, int eventType, int event, int result) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    raiseServiceEventLocked(sim(), device, services, eventType, event, result);
}

void raiseDiscoveryStatus(int status, int result) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // attachedSessions() without arguments hides the helper of the same name in this namespace;
    // the Sim argument is what lets the compiler find the helper.
    for (const BTSession& session : attachedSessions(sim())) {
        for (const BTDiscoveryAgent& agent : session->agents) {
            auto callback = agent->callbacks.statusEvent;
            void* context = agent->context;
            if (callback)
                post(session, [=] { callback(agent, status, nullptr, result, context); });
        }
    }
}

void raiseDiscoveryEvent(const DeviceSpec& device, int event, uint32_t attributes) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // One handle serves the agents of all the sessions, so they receive the same pointer.
    BTDevice handle = makeDevice(device);
    for (const BTSession& session : attachedSessions(sim())) {
        for (const BTDiscoveryAgent& agent : session->agents) {
            auto callback = agent->callbacks.discoveryEvent;
            void* context = agent->context;
            if (callback)
                post(session, [=] { callback(agent, event, handle, attributes, context); });
        }
    }
}

bool playScript(const std::string& path) {
    return startPlay(path);
}

// Plays the line at once whatever time it gives. False means that it could not be parsed or that
// playLine skipped it.
bool playScriptLine(const std::string& text) {
    pvsim::ScriptLine line;
    return pvsim::parseScriptLine("Bluetooth script", text, line) && playLine("Bluetooth script", line);
}

std::vector<Call> journal() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().journal;
}

std::vector<Call> journalOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    std::vector<Call> calls;
    for (const Call& call : sim().journal)
        if (call.name == name)
            calls.push_back(call);
    return calls;
}

std::vector<std::vector<uint8_t>> afhMaps() {
    std::vector<std::vector<uint8_t>> maps;
    // journalOf locks and returns a copy, so no lock is taken here; holding it would deadlock.
    for (const Call& call : journalOf("BTLocalDeviceSetAFHMap"))
        maps.push_back(call.bytes);
    return maps;
}

void clearJournal() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().journal.clear();
}

} // namespace pvsim::Bluetooth
