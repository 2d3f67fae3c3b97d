/*
 * Simulates the WiFi manager and device client calls in process, with no radio behind them. Client
 * calls and the controls in pvsim::WiFi work on one shared state under one mutex, and the main
 * client requests are noted in a journal. Events and completions go to the run loop of a manager,
 * where a registered callback is looked up under the mutex and called without it. A client
 * therefore has to create a manager, schedule it, copy the device and register before it hears
 * device events. A serial queue times fixture scans and ordinary scan completions, and a
 * generation number retires a replaced fixture.
 */
#include "Platform/WiFi/PVWiFi.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Platform/WiFi/PVWiFiSim.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cmath>
#include <mutex>
#include <set>

namespace {

PVLogRef wifiLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "WiFi");
    return log;
}

// A registered callback with its context. A null callback means nothing is registered. The context
// is a plain pointer that is handed back and never owned, so the client keeps it valid while
// registered.
template <class F> struct Slot {
    F callback = nullptr;
    void* context = nullptr;
};

} // namespace

// The simulated interface as a client holds it: its name and the callbacks registered on it. Radio
// state such as power and the current network lives in Sim and is shared by the devices of all
// managers.
class WiFiDeviceClient {
public:
    // Weak, because the manager holds its device strongly; a strong pointer back would keep both
    // alive forever. Completions lock it to learn whether the client still has its manager.
    std::weak_ptr<WiFiManagerClient> manager;
    std::string interfaceName = "en0";
    Slot<WiFiDeviceClientCallback> power, resumeScan;
    Slot<WiFiDeviceClientExtendedLinkCallback> link;
    Slot<WiFiDeviceClientBssidChangeCallback> bssid;
    Slot<WiFiDeviceClientBgScanSuspendResumeCallback> bgSuspend;
    Slot<WiFiDeviceClientScanUpdateCallback> scanUpdate;
    Slot<WiFiDeviceClientRangingReportCallback> rangingReport;
};

// A client's connection: the run loop it wants its callbacks on, its manager callbacks and the
// device it was given. The client's references keep it alive, as the simulation lists it weakly.
// Its fields are read and written under the mutex of Sim.
class WiFiManagerClient {
public:
    // Null until the client schedules the manager and again after it unschedules; while null,
    // deliveries are dropped, not kept for later.
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    Slot<WiFiManagerClientServerRestartCallback> restart;
    Slot<WiFiManagerClientWowStateChangedCallback> wow;
    Slot<WiFiManagerClientDeviceAttachmentCallback> attachment;
    Slot<WiFiManagerClientBackgroundScanCallback> backgroundScan, backgroundScanCache;
    // Made at the first successful copy of the devices and kept from then on, so later copies
    // return the same object with its registrations.
    WiFiDeviceClientRef device;
};

namespace {

// The whole simulated system, guarded by mutex. The initial values here are repeated in reset(),
// so a new field needs its value in both places or it leaks from one test into the next.
struct Sim {
    std::mutex mutex;
    std::vector<std::weak_ptr<WiFiManagerClient>> managers;
    bool present = true;
    bool createFails = false;
    // Counts down: with 2, the next two device copies return null and the third succeeds.
    int copyDevicesFailures = 0;
    bool powered = false;
    // When false, a client's power request is noted in the journal but changes nothing and raises
    // no callback.
    bool powerFollows = true;
    bool wow = false;
    bool autoJoin = true;
    bool quiesced = false;
    WiFiNetworkRef currentNetwork;
    std::vector<pvsim::WiFi::FixtureAccessPoint> hosted;
    std::vector<int> supportedChannels{1,  2,  3,  4,  5,  6,  7,   8,   9,   10, 11,
                                       12, 13, 36, 40, 44, 48, 149, 153, 157, 161};
    std::vector<pvsim::WiFi::FixtureAccessPoint> air;
    // Seconds from the start of a scan to its completion.
    double scanTime = 0.2;
    int scanStartError = 0;
    int scanCompletionError = 0;
    // Makes a scan deliver its completion on the run loop while the start call is still waiting,
    // to exercise callers that expect the start to return first.
    bool scanCompletesBeforeStartReturns = false;
    PVDictionaryRef bgCacheState;
    WiFiNetworkListRef bgNetworks;
    std::map<std::string, PVDictionaryRef> deviceProperties;
    bool networkCreateFails = false;
    int rangingStartError = 0;
    int rangeableError = 0;
    std::function<PVArrayRef(const PVArrayRef&, int&)> rangingResponder;
    PVArrayRef lastRangingRequest;
    // -1 until a ranging request has been accepted.
    double lastRangingTimeout = -1;
    bool rangeable = false;
    PVArrayRef rangeablePeers;
    std::vector<pvsim::WiFi::Call> journal;
    // Goes up whenever a fixture starts or stops and at reset. A play carries the number it
    // started with and ends once the two differ. It must never go back, or an old pending scan
    // could match again.
    uint64_t fixtureGeneration = 0;
    bool profileFixtureChecked = false;
};

// Allocated once and never deleted, so work still running on a queue at process exit finds it
// intact.
Sim& sim() {
    static Sim* s = new Sim;
    return *s;
}

// Serial, so fixture scans and timed scan completions that run here do so one after the other.
PVDispatchQueueRef simQueue() {
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("pvsim.wifi");
    return queue;
}

// Adds a call to the journal. The caller must hold the mutex, since this takes no lock itself. The
// client calls note themselves before testing for a simulated error, so a refused call is found in
// the journal too.
void note(Sim& s, std::string name, PVTypeRef argument = nullptr, int64_t value = 0) {
    // The journal keeps the latest 4096 calls: at the limit the oldest entry goes before the new
    // one is added.
    if (s.journal.size() >= 4096)
        s.journal.erase(s.journal.begin());
    s.journal.push_back({std::move(name), std::move(argument), value});
}

// Turns the weak list into strong references and drops the entries whose manager is gone. The
// caller must hold the mutex, because the list is edited while it is walked.
std::vector<WiFiManagerClientRef> liveManagers(Sim& s) {
    std::vector<WiFiManagerClientRef> out;
    for (auto it = s.managers.begin(); it != s.managers.end();) {
        if (auto m = it->lock()) {
            out.push_back(std::move(m));
            ++it;
        } else {
            it = s.managers.erase(it);
        }
    }
    return out;
}

// Runs work on the manager's run loop, when it is scheduled on one. The work reads the callback it calls
// there, so a callback unregistered in between is not called.
void post(const WiFiManagerClientRef& manager, PVBlock work) {
    PVRunLoopRef loop;
    PVRunLoopMode mode;
    {
        // The loop and mode are copied together under the lock, so a client scheduling at the same
        // moment cannot give a mixed pair. The block is handed over after the lock is released.
        std::lock_guard<std::mutex> lock(sim().mutex);
        loop = manager->runLoop;
        mode = manager->mode;
    }
    if (loop)
        loop->performBlock(mode, std::move(work));
}

// Runs work with each live manager on that manager's run loop.
template <class Work> void onEachManagerLoop(Work work) {
    // The strong references are collected under the lock, but posting happens after it, because
    // post takes the same non-recursive mutex.
    std::vector<WiFiManagerClientRef> managers;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        managers = liveManagers(sim());
    }
    for (const auto& manager : managers) {
        // The queued block holds the manager weakly: a client that lets go of its manager before
        // the loop gets to the block is not called, and the block does not prolong the manager's
        // life.
        std::weak_ptr<WiFiManagerClient> weak = manager;
        post(manager, [weak, work] {
            if (auto m = weak.lock())
                work(m);
        });
    }
}

// Calls a device callback (chosen by pick) of each manager's device, read when the delivery runs.
template <class Pick, class Call> void forEachDevice(Pick pick, Call call) {
    // pick selects a slot of the device and runs under the mutex, so it must not call anything
    // that locks. call runs after the mutex is released, so a client's callback may use any
    // function of this API.
    onEachManagerLoop([pick, call](const WiFiManagerClientRef& m) {
        WiFiDeviceClientRef device;
        // The expression inside decltype is never evaluated; it only names the slot type, so a
        // manager without a device does no harm here.
        decltype(pick(*m->device)) slot{};
        {
            std::lock_guard<std::mutex> lock(sim().mutex);
            device = m->device;
            // A manager that has not copied its devices yet has no device and so nothing
            // registered on one.
            if (!device)
                return;
            slot = pick(*device);
        }
        if (slot.callback)
            call(device, slot);
    });
}

// Calls a manager callback (chosen by pick) of each manager, with its device.
template <class Pick, class Call> void forEachManager(Pick pick, Call call) {
    // Differs from forEachDevice in that the manager is called even when it has no device yet; the
    // device passed on is then null.
    onEachManagerLoop([pick, call](const WiFiManagerClientRef& m) {
        decltype(pick(*m)) slot{};
        WiFiDeviceClientRef device;
        {
            std::lock_guard<std::mutex> lock(sim().mutex);
            slot = pick(*m);
            device = m->device;
        }
        if (slot.callback)
            call(m, device, slot);
    });
}

// A completion reaches its caller only while the device's manager still lives and is scheduled: a client
// that released its manager gets nothing more.
bool stillScheduled(const WiFiDeviceClientRef& device) {
    // The manager is declared before the lock, so the mutex is released first. Should this be the
    // last reference to the manager, it is destroyed with the mutex already free.
    auto manager = device->manager.lock();
    std::lock_guard<std::mutex> lock(sim().mutex);
    return manager && manager->runLoop;
}

// Builds the property dictionary of a scan record. The key strings are what clients look values up
// by, so they must match exactly.
PVDictionaryRef networkProperties(const pvsim::WiFi::FixtureAccessPoint& ap) {
    PVDictionary::Map entries;
    entries["BSSID"] = PVString::create(ap.bssid);
    // An access point with an empty name gets no SSID_STR entry at all, so clients have to cope
    // with the missing key and not just with an empty string.
    if (!ap.ssid.empty())
        entries["SSID_STR"] = PVString::create(ap.ssid);
    entries["RSSI"] = PVNumber::createSInt32(ap.rssi);
    entries["CHANNEL"] = PVNumber::createSInt32(ap.channel);
    // The fixture's age is scaled by 1000: an age of 1.5 is stored as 1500.
    entries["AGE"] = PVNumber::createDouble(ap.age * 1000.0);
    entries["AP_MODE"] = PVNumber::createSInt32(2);
    return PVDictionary::create(std::move(entries));
}

// Gives the journal a form of the network list it can keep as an argument. A null list becomes an
// empty array, and null entries are left out, so the array can be shorter than the list.
PVArrayRef networksAsArray(const WiFiNetworkListRef& networks) {
    std::vector<PVTypeRef> values;
    if (networks) {
        for (const auto& n : *networks) {
            if (n)
                values.push_back(n->properties());
        }
    }
    return PVArray::create(std::move(values));
}

// What a scan with these options finds in the air: the access points on the requested channels.
WiFiNetworkListRef scanAir(const PVDictionaryRef& options) {
    // Stays empty for null options, for options without SCAN_CHANNELS and when no entry holds a
    // readable channel. An empty set is later taken as no restriction.
    std::set<int> channels;
    if (options) {
        if (auto list = options->valueForKeyAs<PVArray>("SCAN_CHANNELS")) {
            for (const auto& entry : *list) {
                auto dict = PVCast<PVDictionary>(entry);
                int32_t channel = 0;
                if (dict) {
                    if (auto number = dict->valueForKeyAs<PVNumber>("CHANNEL");
                        number && number->getSInt32(channel))
                        channels.insert(channel);
                }
            }
        }
    }
    // The air is copied so that the records can be built without holding the mutex. It is the air
    // at completion, not the air at the time the scan was asked for.
    std::vector<pvsim::WiFi::FixtureAccessPoint> air;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        air = sim().air;
    }
    auto out = std::make_shared<WiFiNetworkList>();
    for (const auto& ap : air) {
        // With channels 1 and 6 requested, an access point on channel 11 is left out; with no
        // channels requested, it is found.
        if (channels.empty() || channels.count(ap.channel))
            out->push_back(pvsim::WiFi::makeNetwork(ap));
    }
    return out;
}

// A fixture at play: its scans, the length of a round (0: once) and the generation that plays it.
struct FixturePlay {
    std::vector<pvsim::WiFi::FixtureScan> scans;
    double period = 0;
    uint64_t generation = 0;
};

void playFrom(std::shared_ptr<const FixturePlay> play, size_t index, PVAbsoluteTime start);

// index: the next scan of the round that began at start (absolute time).
void scheduleScan(std::shared_ptr<const FixturePlay> play, size_t index, PVAbsoluteTime start) {
    const auto& scans = play->scans;
    // Past the last scan a one-time play ends, and so does a fixture without scans, which would
    // otherwise be indexed below. A repeating one moves on: a round begun at 100 with period 30 is
    // followed by one begun at 130, again from scan 0.
    if (index >= scans.size()) {
        if (play->period <= 0 || scans.empty())
            return;
        start += play->period;
        index = 0;
    }
    // The delay is worked out from the round's absolute start each time, so late timers do not add
    // up to a drift. A scan already overdue gives a negative value and is played at once.
    double due = start + scans[index].offset - PVAbsoluteTimeGetCurrent();
    simQueue()->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(std::max(0.0, due))),
                      [play, index, start] { playFrom(play, index, start); });
}

// Plays one scan and arranges the next. The first call can come directly from playFixture on its
// caller's thread; the later ones come from the simulation queue.
void playFrom(std::shared_ptr<const FixturePlay> play, size_t index, PVAbsoluteTime start) {
    {
        // A timer cannot be taken back, so it checks here whether its fixture is still the current
        // one. The lock ends with the block because setAir and injectScanUpdate take it again.
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (play->generation != sim().fixtureGeneration)
            return;
    }
    const auto& scan = play->scans[index];
    // The air changes before the update is announced, so a client that answers the update with a
    // scan of its own finds the same access points.
    pvsim::WiFi::setAir(scan.accessPoints);
    pvsim::WiFi::injectScanUpdate(scan.accessPoints);
    scheduleScan(play, index + 1, start);
}

// The device profile's fixture, played once per process at the first manager client unless a test
// reset the simulation before.
void startProfileFixture() {
    // These defaults hold when the profile is silent. Power is on here although Sim starts with it
    // off, so a process using the profile begins with a powered radio.
    bool present = true;
    bool powered = true;
    std::string fixture = "WiFi/scans.txt";
    bool repeat = true;
    double period = 0;
    if (auto wifi = PVDevice::profile()->valueForKeyAs<PVDictionary>("WiFi")) {
        if (auto b = wifi->valueForKeyAs<PVBoolean>("Present"))
            present = b->value();
        if (auto b = wifi->valueForKeyAs<PVBoolean>("Powered"))
            powered = b->value();
        if (auto f = wifi->valueForKeyAs<PVString>("ScanFixture"))
            fixture = f->str();
        if (auto r = wifi->valueForKeyAs<PVBoolean>("ScanFixtureRepeats"))
            repeat = r->value();
        if (auto p = wifi->valueForKeyAs<PVNumber>("ScanFixturePeriod"))
            p->getDouble(period);
    }
    {
        // Written straight into the state: no power callback is raised for it. It comes before the
        // fixture checks, so the two settings count even when the fixture is empty or refused.
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().present = present;
        sim().powered = powered;
    }
    if (fixture.empty())
        return;
    // A name starting with a slash is taken as it is; any other is resolved as a resource and may
    // be refused with an empty path.
    std::string path = fixture[0] == '/' ? fixture : PVResources::path(fixture);
    if (path.empty()) {
        PVLOG_ERROR(wifiLog(), "scan fixture name refused: %{public}s", fixture.c_str());
        return;
    }
    pvsim::WiFi::FixtureParseResult parsed = pvsim::WiFi::loadScanFixture(path);
    if (!parsed.ok()) {
        PVLOG_ERROR(wifiLog(), "scan fixture %{public}s refused, line %{public}zu: %{public}s", path.c_str(),
                    parsed.errorLine, parsed.error.c_str());
        return;
    }
    PVLOG_DEFAULT(wifiLog(), "playing scan fixture %{public}s, %{public}zu scans, repeat %{public}d",
                  path.c_str(), parsed.scans.size(), repeat);
    // A period must be finite and longer than the last scan's offset, or the next round would
    // begin before this one is over. With the last scan at 60, a period of 60 is refused and 61 is
    // accepted. A refused value becomes 0 and is treated as not given.
    if (!std::isfinite(period) || period < 0 ||
        (period > 0 && !parsed.scans.empty() && period <= parsed.scans.back().offset)) {
        PVLOG_ERROR(wifiLog(), "scan fixture period %{public}f refused: it must lie after the last scan",
                    period);
        period = 0;
    }
    // Not repeating wins over any period. A repeating fixture without a usable period gets ten
    // seconds after its last scan, so a last offset of 60 gives a period of 70.
    if (!repeat)
        period = 0;
    else if (period == 0 && !parsed.scans.empty())
        period = parsed.scans.back().offset + 10.0;
    // A world's feeds share one clock; any other fixture plays from the first manager client on.
    pvsim::WiFi::playFixture(std::move(parsed.scans), period, pvsim::profileWorldClockStart());
}

} // namespace

// ---- manager ----

WiFiManagerClientRef WiFiManagerClientCreate(void*, int) {
    bool checkProfile = false;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        note(sim(), "WiFiManagerClientCreate");
        // A simulated failure returns before the profile is marked as checked, so the fixture
        // waits for the first manager that is really created.
        if (sim().createFails)
            return nullptr;
        // Test and mark happen under one lock, so of several threads creating managers at once
        // just one starts the fixture.
        checkProfile = !sim().profileFixtureChecked;
        sim().profileFixtureChecked = true;
    }
    // Runs without the mutex, since it takes the mutex itself and reads a file.
    if (checkProfile)
        startProfileFixture();
    auto manager = std::make_shared<WiFiManagerClient>();
    std::lock_guard<std::mutex> lock(sim().mutex);
    // The list gets a weak entry; the returned reference is what keeps the manager alive.
    sim().managers.push_back(manager);
    return manager;
}

void WiFiManagerClientScheduleWithRunLoop(const WiFiManagerClientRef& manager, const PVRunLoopRef& runLoop,
                                          const PVRunLoopMode& mode) {
    if (!manager)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    manager->runLoop = runLoop;
    manager->mode = mode;
}

void WiFiManagerClientUnscheduleFromRunLoop(const WiFiManagerClientRef& manager) {
    if (!manager)
        return;
    // Clears the loop but leaves the registrations in place, so scheduling again brings the
    // callbacks back. Completions already queued see the missing loop through stillScheduled and
    // stay silent.
    std::lock_guard<std::mutex> lock(sim().mutex);
    manager->runLoop.reset();
}

// Stores a callback and its context together under the mutex, so a delivery never pairs a new
// callback with an old context. The return inside leaves the calling function when the object is
// null, so this fits functions returning void. Registering a null callback unregisters.
#define PV_WIFI_REGISTER(object, slot, callbackValue, contextValue)                                          \
    do {                                                                                                     \
        if (!(object))                                                                                       \
            return;                                                                                          \
        std::lock_guard<std::mutex> lock(sim().mutex);                                                       \
        (object)->slot.callback = (callbackValue);                                                           \
        (object)->slot.context = (contextValue);                                                             \
    } while (0)

void WiFiManagerClientRegisterServerRestartCallback(const WiFiManagerClientRef& manager,
                                                    WiFiManagerClientServerRestartCallback callback,
                                                    void* context) {
    PV_WIFI_REGISTER(manager, restart, callback, context);
}
void WiFiManagerClientRegisterWowStateChangedCallback(const WiFiManagerClientRef& manager,
                                                      WiFiManagerClientWowStateChangedCallback callback,
                                                      void* context) {
    PV_WIFI_REGISTER(manager, wow, callback, context);
}
void WiFiManagerClientRegisterDeviceAttachmentCallback(const WiFiManagerClientRef& manager,
                                                       WiFiManagerClientDeviceAttachmentCallback callback,
                                                       void* context) {
    PV_WIFI_REGISTER(manager, attachment, callback, context);
}
void WiFiManagerClientRegisterBackgroundScanCallback(const WiFiManagerClientRef& manager,
                                                     WiFiManagerClientBackgroundScanCallback callback,
                                                     void* context) {
    PV_WIFI_REGISTER(manager, backgroundScan, callback, context);
}
void WiFiManagerClientRegisterBackgroundScanCacheCallback(const WiFiManagerClientRef& manager,
                                                          WiFiManagerClientBackgroundScanCallback callback,
                                                          void* context) {
    PV_WIFI_REGISTER(manager, backgroundScanCache, callback, context);
}

// Null means the copy failed; an empty list means the call worked and there is no WiFi device.
// Clients have to treat the two differently.
WiFiDeviceListRef WiFiManagerClientCopyDevices(const WiFiManagerClientRef& manager) {
    if (!manager)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "WiFiManagerClientCopyDevices");
    if (sim().copyDevicesFailures > 0) {
        --sim().copyDevicesFailures;
        return nullptr;
    }
    auto list = std::make_shared<WiFiDeviceList>();
    if (!sim().present)
        return list;
    // The device is made once for each manager. A fresh object at each copy would lose the
    // callbacks registered on the earlier one.
    if (!manager->device) {
        manager->device = std::make_shared<WiFiDeviceClient>();
        manager->device->manager = manager;
    }
    list->push_back(manager->device);
    return list;
}

bool WiFiManagerClientGetWoWState(const WiFiManagerClientRef&) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().wow;
}

void WiFiManagerClientSetPower(const WiFiManagerClientRef& manager, bool on) {
    if (!manager)
        return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        note(sim(), "WiFiManagerClientSetPower", nullptr, on);
        // The callbacks are for changes: asking for the power state already in force is noted in
        // the journal and raises nothing.
        if (sim().powerFollows && sim().powered != on) {
            sim().powered = on;
            changed = true;
        }
    }
    // Done after the lock has ended, because the delivery takes it again. The callbacks are only
    // posted here, so this function can return before a client hears of the change.
    if (changed) {
        forEachDevice([](WiFiDeviceClient& d) { return d.power; },
                      [](const WiFiDeviceClientRef& d, const Slot<WiFiDeviceClientCallback>& s) {
                          s.callback(d, s.context);
                      });
    }
}

void WiFiManagerClientEnable(const WiFiManagerClientRef&) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "WiFiManagerClientEnable");
    sim().autoJoin = true;
}

void WiFiManagerClientDisable(const WiFiManagerClientRef&) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "WiFiManagerClientDisable");
    sim().autoJoin = false;
}

void WiFiManagerClientQuiesceWiFi(const WiFiManagerClientRef&, bool quiesce) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "WiFiManagerClientQuiesceWiFi", nullptr, quiesce);
    sim().quiesced = quiesce;
}

void WiFiManagerClientSetBackgroundScanCacheState(const WiFiManagerClientRef&, const PVDictionaryRef& state) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "WiFiManagerClientSetBackgroundScanCacheState", state);
    sim().bgCacheState = state;
}

int WiFiManagerClientSetBackgroundScanNetworks(const WiFiManagerClientRef&,
                                               const WiFiNetworkListRef& networks) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // The journal value is the length of the list as given, null entries included, whereas the
    // array argument leaves those out.
    note(sim(), "WiFiManagerClientSetBackgroundScanNetworks", networksAsArray(networks),
         networks ? static_cast<int64_t>(networks->size()) : 0);
    sim().bgNetworks = networks;
    return 0;
}

// ---- device ----

std::string WiFiDeviceClientGetInterfaceName(const WiFiDeviceClientRef& device) {
    return device ? device->interfaceName : std::string();
}

void WiFiDeviceClientRegisterPowerCallback(const WiFiDeviceClientRef& device,
                                           WiFiDeviceClientCallback callback, void* context) {
    PV_WIFI_REGISTER(device, power, callback, context);
}
void WiFiDeviceClientRegisterResumeScanCallback(const WiFiDeviceClientRef& device,
                                                WiFiDeviceClientCallback callback, void* context) {
    PV_WIFI_REGISTER(device, resumeScan, callback, context);
}
void WiFiDeviceClientRegisterExtendedLinkCallback(const WiFiDeviceClientRef& device,
                                                  WiFiDeviceClientExtendedLinkCallback callback,
                                                  void* context) {
    PV_WIFI_REGISTER(device, link, callback, context);
}
void WiFiDeviceClientRegisterBssidChangeCallback(const WiFiDeviceClientRef& device,
                                                 WiFiDeviceClientBssidChangeCallback callback,
                                                 void* context) {
    PV_WIFI_REGISTER(device, bssid, callback, context);
}
void WiFiDeviceClientRegisterBgScanSuspendResumeCallback(const WiFiDeviceClientRef& device,
                                                         WiFiDeviceClientBgScanSuspendResumeCallback callback,
                                                         void* context) {
    PV_WIFI_REGISTER(device, bgSuspend, callback, context);
}
void WiFiDeviceClientRegisterScanUpdateCallback(const WiFiDeviceClientRef& device,
                                                WiFiDeviceClientScanUpdateCallback callback, int,
                                                void* context) {
    PV_WIFI_REGISTER(device, scanUpdate, callback, context);
}
void WiFiDeviceClientRegisterRangingReportCallback(const WiFiDeviceClientRef& device,
                                                   WiFiDeviceClientRangingReportCallback callback,
                                                   void* context) {
    PV_WIFI_REGISTER(device, rangingReport, callback, context);
}

int WiFiDeviceClientGetPower(const WiFiDeviceClientRef&) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().powered ? 1 : 0;
}

WiFiNetworkRef WiFiDeviceClientCopyCurrentNetwork(const WiFiDeviceClientRef&) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().currentNetwork;
}

// Returns nonzero and leaves out untouched for a null device. Otherwise out always gets a list,
// which is empty when nothing is hosted.
int WiFiDeviceClientCopyHostedNetworks(const WiFiDeviceClientRef& device, WiFiNetworkListRef& out) {
    if (!device)
        return 1;
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto list = std::make_shared<WiFiNetworkList>();
    for (const auto& ap : sim().hosted) {
        PVDictionary::Map entries;
        // Hosted records carry no BSSID, signal or age, and unlike scan records they have SSID_STR
        // even when the name is empty.
        entries["SSID_STR"] = PVString::create(ap.ssid);
        entries["CHANNEL"] = PVNumber::createSInt32(ap.channel);
        entries["AP_MODE"] = PVNumber::createSInt32(2);
        list->push_back(std::make_shared<WiFiNetwork>(PVDictionary::create(std::move(entries)), false));
    }
    out = list;
    return 0;
}

// Starts a scan whose result comes later through callback. A nonzero return means the scan did not
// start and the callback will not come. Zero is no promise of a callback: it is skipped if the
// manager is gone or unscheduled by then.
int WiFiDeviceClientScanAsync(const WiFiDeviceClientRef& device, const PVDictionaryRef& options,
                              WiFiDeviceClientScanCallback callback, void* context) {
    if (!device)
        return 1;
    double scanTime;
    bool early;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // The journal gets its own copy of the options, so a dictionary the caller reuses for its
        // next scan does not alter this entry.
        note(sim(), "WiFiDeviceClientScanAsync", options ? PVDictionary::createCopy(*options) : nullptr);
        if (sim().scanStartError)
            return sim().scanStartError;
        scanTime = sim().scanTime;
        early = sim().scanCompletesBeforeStartReturns;
    }
    // A timed scan holds the device weakly, so a client that has released everything during the
    // scan is not kept alive by it.
    std::weak_ptr<WiFiDeviceClient> weak = device;
    PVDictionaryRef frozen = options ? PVDictionary::createCopy(*options) : nullptr;
    if (early) {
        auto manager = device->manager.lock();
        if (!manager)
            return 0;
        // The completion error is read when the scan ends, so it can be set while a timed scan is
        // running. With an error the networks are null, not an empty list.
        int error;
        {
            std::lock_guard<std::mutex> lock(sim().mutex);
            error = sim().scanCompletionError;
        }
        WiFiNetworkListRef networks = error ? nullptr : scanAir(frozen);
        struct Delivery {
            std::mutex mutex;
            std::condition_variable delivered;
            bool done = false;
        };
        // Shared between this call and the posted block, because the block may still run after the
        // wait below has given up and this frame is gone.
        auto delivery = std::make_shared<Delivery>();
        WiFiDeviceClientRef d = device;
        post(manager, [d, networks, error, callback, context, delivery] {
            if (stillScheduled(d))
                callback(d, networks, error, context);
            // Marked as done even when the callback was skipped, so the waiting caller goes on at
            // once. The callback has already returned by then, without this mutex held.
            std::lock_guard<std::mutex> lock(delivery->mutex);
            delivery->done = true;
            delivery->delivered.notify_all();
        });
        std::unique_lock<std::mutex> lock(delivery->mutex);
        // The flag as the wait condition covers both a block that ran before the wait began and a
        // spurious wake-up. The ten-second limit lets the caller go on if the block does not run.
        delivery->delivered.wait_for(lock, std::chrono::seconds(10), [&] { return delivery->done; });
        return 0;
    }
    // The result passes through two queues: the simulation queue waits out the scan time and
    // gathers the networks, then the manager's run loop calls the client.
    simQueue()->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(scanTime)),
                      [weak, frozen, callback, context] {
                          auto d = weak.lock();
                          if (!d)
                              return;
                          auto manager = d->manager.lock();
                          if (!manager)
                              return;
                          int error;
                          {
                              std::lock_guard<std::mutex> lock(sim().mutex);
                              error = sim().scanCompletionError;
                          }
                          WiFiNetworkListRef networks = error ? nullptr : scanAir(frozen);
                          // The block keeps the device alive but not the manager, so the manager
                          // is checked once more on its run loop, just before the call.
                          post(manager, [d, networks, error, callback, context] {
                              if (stillScheduled(d))
                                  callback(d, networks, error, context);
                          });
                      });
    return 0;
}

// Answers the supported channels and null for any other property. The result is an array with one
// dictionary for each channel, so channels 1 and 36 give two entries with SUP_CHANNEL 1 and 36.
PVTypeRef WiFiDeviceClientCopyProperty(const WiFiDeviceClientRef& device, int property) {
    if (!device || property != kWiFiDevicePropertySupportedChannels)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    std::vector<PVTypeRef> values;
    for (int channel : sim().supportedChannels)
        values.push_back(PVDictionary::create({{"SUP_CHANNEL", PVNumber::createSInt32(channel)}}));
    return PVArray::create(std::move(values));
}

int WiFiDeviceClientSetProperty(const WiFiDeviceClientRef& device, const std::string& key,
                                const PVDictionaryRef& value) {
    if (!device)
        return 1;
    // The key becomes part of the journal name, so journalOf must be asked for the name with the
    // key appended. The last value set for a key replaces the earlier one.
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "WiFiDeviceClientSetProperty:" + key, value);
    sim().deviceProperties[key] = value;
    return 0;
}

int WiFiDeviceClientSetRangeable(const WiFiDeviceClientRef& device, bool enable, const PVArrayRef& peers) {
    if (!device)
        return 1;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "WiFiDeviceClientSetRangeable", peers, enable);
    // A simulated error leaves the earlier state and peers as they were, although the call is in
    // the journal.
    if (sim().rangeableError)
        return sim().rangeableError;
    sim().rangeable = enable;
    // Switching off forgets the peers, whatever list came with the call.
    sim().rangeablePeers = enable ? peers : nullptr;
    return 0;
}

// Starts a ranging request. The responder set by a test works out the answer before this returns,
// and the answer is then posted to the manager's run loop, so there is no simulated delay. The
// timeout is recorded and has no other effect.
int WiFiDeviceClientRangingStartAsync(const WiFiDeviceClientRef& device, const PVArrayRef& request,
                                      WiFiDeviceClientRangingCallback callback, void* context,
                                      double timeout) {
    if (!device)
        return 1;
    std::function<PVArrayRef(const PVArrayRef&, int&)> responder;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        note(sim(), "WiFiDeviceClientRangingStartAsync", request);
        // A refused start is in the journal but does not replace the last request or its timeout.
        if (sim().rangingStartError)
            return sim().rangingStartError;
        sim().lastRangingRequest = request;
        sim().lastRangingTimeout = timeout;
        responder = sim().rangingResponder;
    }
    auto manager = device->manager.lock();
    if (!manager)
        return 1;
    int error = 0;
    // The responder was copied and is called without the mutex, so it may use the simulation's
    // controls. Without a responder the client gets an empty array and error 0.
    PVArrayRef results = responder ? responder(request, error) : PVArray::create({});
    // The check happens when the block runs, so a client that unschedules its manager after
    // starting the request hears nothing.
    post(manager, [device, results, error, callback, context] {
        if (stillScheduled(device))
            callback(device, results, error, context);
    });
    return 0;
}

// ---- network records ----

WiFiNetworkRef WiFiNetworkCreate(const PVDictionaryRef& properties) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // Null properties are refused in the same way as the simulated failure, so a caller sees a
    // null network in both cases.
    if (!properties || sim().networkCreateFails)
        return nullptr;
    return std::make_shared<WiFiNetwork>(properties, false);
}

PVTypeRef WiFiNetworkGetProperty(const WiFiNetworkRef& network, std::string_view key) {
    if (!network || !network->properties())
        return nullptr;
    return network->properties()->valueForKey(key);
}

bool WiFiNetworkIsPersonalHotspot(const WiFiNetworkRef& network) {
    return network && network->isPersonalHotspot();
}

// ---- simulation controls ----

namespace pvsim::WiFi {

// Puts the system back to its initial values and clears the journal. Managers that still live stay
// listed with their callbacks, and no event is raised for the changes.
void reset() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    Sim& s = sim();
    // Set to true, not back to false: after a reset the profile's fixture is not started by the
    // next manager, so a test has just the air it sets itself.
    s.profileFixtureChecked = true;
    // Retires a fixture still playing. It is counted up and not cleared, since a pending scan
    // could otherwise carry a number that comes into use again.
    ++s.fixtureGeneration;
    s.present = true;
    s.createFails = false;
    s.copyDevicesFailures = 0;
    s.powered = false;
    s.powerFollows = true;
    s.wow = false;
    s.autoJoin = true;
    s.quiesced = false;
    s.currentNetwork.reset();
    s.hosted.clear();
    s.supportedChannels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 36, 40, 44, 48, 149, 153, 157, 161};
    s.air.clear();
    s.scanTime = 0.2;
    s.scanStartError = 0;
    s.scanCompletionError = 0;
    s.scanCompletesBeforeStartReturns = false;
    s.bgCacheState.reset();
    s.bgNetworks.reset();
    s.deviceProperties.clear();
    s.networkCreateFails = false;
    s.rangingStartError = 0;
    s.rangeableError = 0;
    s.rangingResponder = nullptr;
    s.lastRangingRequest.reset();
    s.lastRangingTimeout = -1;
    s.rangeable = false;
    s.rangeablePeers.reset();
    s.journal.clear();
}

void setPresent(bool present) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().present = present;
}
void setManagerCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().createFails = fails;
}
void setCopyDevicesFailures(int count) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().copyDevicesFailures = count;
}

// Changes the power as the system would, without a client's request: it ignores the follow setting
// and leaves no journal entry. Setting the same state again raises nothing.
void setPowered(bool powered) {
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (sim().powered == powered)
            return;
        sim().powered = powered;
    }
    forEachDevice([](WiFiDeviceClient& d) { return d.power; },
                  [](const WiFiDeviceClientRef& d, const Slot<WiFiDeviceClientCallback>& s) {
                      s.callback(d, s.context);
                  });
}
void setPowerFollowsRequests(bool follows) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().powerFollows = follows;
}
bool powered() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().powered;
}
// Unlike setPowered, this calls the managers even when the value is unchanged. The value is
// captured, so two quick changes are heard as two callbacks with their own values.
void setWowEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().wow = enabled;
    }
    forEachManager([](WiFiManagerClient& m) { return m.wow; },
                   [enabled](const WiFiManagerClientRef& m, const WiFiDeviceClientRef&,
                             const Slot<WiFiManagerClientWowStateChangedCallback>& s) {
                       s.callback(m, enabled, s.context);
                   });
}
void setHostedNetworks(const std::vector<FixtureAccessPoint>& networks) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().hosted = networks;
}
void setSupportedChannels(const std::vector<int>& channels) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().supportedChannels = channels;
}
bool autoJoinEnabled() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().autoJoin;
}
bool quiesced() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().quiesced;
}

void raiseLinkEvent(const WiFiDeviceLinkEventRef& event) {
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // The current network is updated before the event goes out, so a callback that copies it
        // sees the network of this event. A null event clears it and is still delivered.
        sim().currentNetwork = event ? event->network : nullptr;
    }
    forEachDevice([](WiFiDeviceClient& d) { return d.link; },
                  [event](const WiFiDeviceClientRef& d, const Slot<WiFiDeviceClientExtendedLinkCallback>& s) {
                      s.callback(d, event, s.context);
                  });
}

void associate(const FixtureAccessPoint& ap) {
    auto event = std::make_shared<WiFiDeviceLinkEvent>();
    event->network = makeNetwork(ap);
    event->isLinkDown = false;
    event->linkDownIsInvoluntary = false;
    raiseLinkEvent(event);
}

// The event carries no network, so raising it also clears the current network.
void disassociate(bool involuntary) {
    auto event = std::make_shared<WiFiDeviceLinkEvent>();
    event->isLinkDown = true;
    event->linkDownIsInvoluntary = involuntary;
    raiseLinkEvent(event);
}

// Raises the callback alone and leaves the current network as it is; roam is the call that changes
// both.
void raiseBssidChange(const WiFiNetworkRef& network) {
    forEachDevice(
        [](WiFiDeviceClient& d) { return d.bssid; },
        [network](const WiFiDeviceClientRef& d, const Slot<WiFiDeviceClientBssidChangeCallback>& s) {
            s.callback(d, network, s.context);
        });
}

// Moves to another access point without a link event: the client hears a BSSID change, and the
// current network already is the new one by then.
void roam(const FixtureAccessPoint& ap) {
    WiFiNetworkRef network = makeNetwork(ap);
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().currentNetwork = network;
    }
    raiseBssidChange(network);
}

void restartManager() {
    forEachManager([](WiFiManagerClient& m) { return m.restart; },
                   [](const WiFiManagerClientRef& m, const WiFiDeviceClientRef&,
                      const Slot<WiFiManagerClientServerRestartCallback>& s) { s.callback(m, s.context); });
}

void attachDevice() {
    forEachManager([](WiFiManagerClient& m) { return m.attachment; },
                   [](const WiFiManagerClientRef& m, const WiFiDeviceClientRef&,
                      const Slot<WiFiManagerClientDeviceAttachmentCallback>& s) {
                       // The new device is known to the callback alone. It does not replace the
                       // manager's own device, so it disappears unless the callback keeps it, and
                       // later device events still go to the earlier one.
                       auto fresh = std::make_shared<WiFiDeviceClient>();
                       fresh->manager = m;
                       fresh->interfaceName = "en1";
                       s.callback(m, fresh, s.context);
                   });
}

void raiseResumeScan() {
    forEachDevice([](WiFiDeviceClient& d) { return d.resumeScan; },
                  [](const WiFiDeviceClientRef& d, const Slot<WiFiDeviceClientCallback>& s) {
                      s.callback(d, s.context);
                  });
}

void raiseBgScanSuspendResume(bool suspended) {
    forEachDevice([](WiFiDeviceClient& d) { return d.bgSuspend; },
                  [suspended](const WiFiDeviceClientRef& d,
                              const Slot<WiFiDeviceClientBgScanSuspendResumeCallback>& s) {
                      s.callback(d, suspended, s.context);
                  });
}

// Sets what later scans find and tells nobody; injectScanUpdate is what announces records to the
// clients.
void setAir(const std::vector<FixtureAccessPoint>& air) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().air = air;
}
void setScanTime(double seconds) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().scanTime = seconds;
}
void setScanStartError(int code) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().scanStartError = code;
}
void setScanCompletionError(int code) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().scanCompletionError = code;
}
void setScanCompletesBeforeStartReturns(bool early) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().scanCompletesBeforeStartReturns = early;
}

// Delivers records as an update the client did not ask for, leaving the air untouched. Networks
// and error are passed on as given, so a test can send a null list, null entries or an error
// together with records.
void injectScanUpdateRecords(const WiFiNetworkListRef& networks, int error) {
    PVDictionaryRef info = PVDictionary::create({{"SCAN_RESULTS_SOURCE", PVString::create("other")}});
    forEachDevice([](WiFiDeviceClient& d) { return d.scanUpdate; },
                  [info, networks, error](const WiFiDeviceClientRef& d,
                                          const Slot<WiFiDeviceClientScanUpdateCallback>& s) {
                      s.callback(d, info, networks, error, s.context);
                  });
}

void injectScanUpdate(const std::vector<FixtureAccessPoint>& aps) {
    injectScanUpdateRecords(makeNetworks(aps), 0);
}

void playFixture(std::vector<FixtureScan> scans, bool repeat) {
    // Worked out before the scans are moved away below. Scans at 0 and 20 give a period of 30. The
    // check for an empty list keeps back() from being called on one.
    const double period = repeat && !scans.empty() ? scans.back().offset + 10.0 : 0.0;
    playFixture(std::move(scans), period, 0);
}

// Plays scans against a clock that began at startNs, in the time of PVMachAbsoluteTime; 0 means
// begin now. A period of 0 or less plays them once. Starting a fixture ends the one before.
void playFixture(std::vector<FixtureScan> scans, double period, uint64_t startNs) {
    auto play = std::make_shared<FixturePlay>();
    play->scans = std::move(scans);
    play->period = period > 0 ? period : 0.0;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // The play takes its number before anything is scheduled. From here on pending scans of an
        // earlier fixture no longer match and stop by themselves.
        play->generation = ++sim().fixtureGeneration;
    }
    const uint64_t nowNs = PVMachAbsoluteTime();
    const PVAbsoluteTime now = PVAbsoluteTimeGetCurrent();
    // A start of 0 or in the future has no missed scans. A start 3 s ahead puts the round at now
    // plus 3. The comparison also keeps the unsigned subtraction from wrapping around.
    if (!startNs || startNs >= nowNs) {
        scheduleScan(play, 0, now + (startNs > nowNs ? double(startNs - nowNs) * 1e-9 : 0.0));
        return;
    }
    // Started after its clock: the round and scan of the moment, the air of the latest scan due.
    double elapsed = double(nowNs - startNs) * 1e-9;
    PVAbsoluteTime roundStart = now - elapsed;
    if (play->period > 0) {
        // Whole rounds already over are skipped. With period 30 and 70 s elapsed, two rounds are
        // over: the current one began 10 s ago and elapsed becomes 10.
        const double rounds = std::floor(elapsed / play->period);
        roundStart += rounds * play->period;
        elapsed -= rounds * play->period;
    }
    const auto& list = play->scans;
    size_t next = 0;
    // Finds the first scan still to come. With offsets 0, 10 and 20 and 10 s elapsed, next is 2,
    // so scan 1 is played at once and scan 2 follows in 10 s. If nothing is due yet, the first
    // scan is scheduled and the air stays as it was.
    while (next < list.size() && list[next].offset <= elapsed)
        ++next;
    if (next > 0)
        playFrom(std::shared_ptr<const FixturePlay>(play), next - 1, roundStart);
    else
        scheduleScan(play, 0, roundStart);
}

void stopFixture() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // Pending scans end when they notice the new number. The air last set stays, so scans keep
    // finding it.
    ++sim().fixtureGeneration;
}

void raiseBackgroundScanCache(const WiFiNetworkListRef& networks) {
    forEachManager([](WiFiManagerClient& m) { return m.backgroundScanCache; },
                   [networks](const WiFiManagerClientRef& m, const WiFiDeviceClientRef& d,
                              const Slot<WiFiManagerClientBackgroundScanCallback>& s) {
                       s.callback(m, d, networks, s.context);
                   });
}

// Reaches the managers with a background scan callback. A list of networks stands for an entry and
// null for an exit, as the two helpers further down use it.
void raiseBackgroundScan(const WiFiNetworkListRef& networks) {
    forEachManager([](WiFiManagerClient& m) { return m.backgroundScan; },
                   [networks](const WiFiManagerClientRef& m, const WiFiDeviceClientRef& d,
                              const Slot<WiFiManagerClientBackgroundScanCallback>& s) {
                       s.callback(m, d, networks, s.context);
                   });
}

PVDictionaryRef backgroundScanCacheState() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().bgCacheState;
}
WiFiNetworkListRef backgroundScanNetworks() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().bgNetworks;
}
PVDictionaryRef deviceProperty(const std::string& key) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto it = sim().deviceProperties.find(key);
    // Null can mean that the key was never set or that it was set to null.
    return it == sim().deviceProperties.end() ? nullptr : it->second;
}
void setNetworkCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().networkCreateFails = fails;
}

namespace {
// Lists the BSSIDs of the programmed networks that carry the given flag, in the order the client
// programmed them. Nothing programmed gives an empty result.
std::vector<std::string> programmedNetworks(const char* kind) {
    std::vector<std::string> out;
    for (const WiFiNetworkRef& network :
         backgroundScanNetworks() ? *backgroundScanNetworks() : WiFiNetworkList{}) {
        auto flag = PVCast<PVBoolean>(WiFiNetworkGetProperty(network, kind));
        auto bssid = PVCast<PVString>(WiFiNetworkGetProperty(network, "BSSID"));
        // The flag has to be present and true, and a network without a BSSID string is passed over
        // even if it is flagged.
        if (flag && flag->value() && bssid)
            out.push_back(bssid->str());
    }
    return out;
}
} // namespace

std::vector<std::string> programmedEntryNetworks() {
    return programmedNetworks("ENTRY_NETWORK");
}
std::vector<std::string> programmedExitNetworks() {
    return programmedNetworks("EXIT_NETWORK");
}
int64_t backgroundExitScanCount() {
    PVDictionaryRef params = deviceProperty("IO80211InterfaceBGScanParams");
    auto count = params ? params->valueForKeyAs<PVNumber>("IO80211InterfaceBGScanLostNetTO") : nullptr;
    // Stays -1 when the parameters were never set or hold no such number, so a test can tell that
    // from a count of 0.
    int64_t value = -1;
    if (count)
        count->getSInt64(value);
    return value;
}
// Builds a record for each access point seen. An empty vector gives an empty list, which is not
// the null that signals an exit.
void raiseBackgroundEntry(const std::vector<FixtureAccessPoint>& seen) {
    raiseBackgroundScan(makeNetworks(seen));
}
void raiseBackgroundExit() {
    raiseBackgroundScan(nullptr);
}

void setRangingStartError(int code) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().rangingStartError = code;
}
void setRangeableError(int code) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().rangeableError = code;
}
void setRangingResponder(std::function<PVArrayRef(const PVArrayRef&, int&)> responder) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().rangingResponder = std::move(responder);
}
namespace {
// "aa:bb:cc:dd:ee:ff" from six octets, and back (false unless six two-digit hexadecimal octets).
std::string macText(const uint8_t* bytes) {
    // Seventeen characters and the terminating zero. The digits come out in lower case, which
    // makes the result usable as a key for comparing addresses.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}
bool macOctets(const std::string& text, uint8_t out[6]) {
    // Six pairs of digits and five separators make 17 characters, so the indexing below stays
    // inside the text. On a failure further down, out may already be partly written and must not
    // be used.
    if (text.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = text[size_t(i * 3 + j)];
            // Upper and lower case are both accepted: "1F" and "1f" give 1 * 16 + 15 = 31. The
            // casts matter because the character functions are undefined for negative char values.
            const int digit = std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::isxdigit(static_cast<unsigned char>(c))
                                        ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                        : -1;
            if (digit < 0)
                return false;
            value = value * 16 + unsigned(digit);
        }
        // Separators sit at positions 2, 5, 8, 11 and 14; the last pair has none after it, hence
        // the test on i.
        if (i < 5 && text[size_t(i * 3 + 2)] != ':')
            return false;
        out[i] = uint8_t(value);
    }
    return true;
}
} // namespace

// Builds the dictionary of one ranging answer. The address goes in as text, whereas a request
// holds it as six octets of data, so rangingPeersOf cannot read an answer back.
PVDictionaryRef makeRangingBurst(const RangingBurst& burst) {
    std::vector<PVTypeRef> measurements;
    measurements.reserve(burst.measurements.size());
    for (const RangingMeasurement& m : burst.measurements)
        measurements.push_back(PVDictionary::create(
            {{"RANGING_RSSI", PVNumber::createSInt32(m.rssi)}, {"RANGING_RTT", PVNumber::createSInt32(m.rtt)}}));
    // The valid count is taken from the number of measurements, so a test cannot make the two
    // disagree through this function.
    return PVDictionary::create(
        {{"STATION_MAC", PVString::create(burst.mac)},
         {"RANGING_STATUS", PVNumber::createSInt32(burst.status)},
         {"RANGING_DISTANCE", PVNumber::createDouble(burst.distance)},
         {"RANGING_SD", PVNumber::createDouble(burst.standardDeviation)},
         {"RANGING_FLAGS", PVNumber::createSInt16(burst.flags)},
         {"RANGING_FEATURES", PVNumber::createSInt16(burst.features)},
         {"RANGING_VALID_COUNT", PVNumber::createSInt32(int32_t(burst.measurements.size()))},
         {"RANGING_RESULTS", PVArray::create(std::move(measurements))}});
}

PVArrayRef makeRangingBursts(const std::vector<RangingBurst>& bursts) {
    std::vector<PVTypeRef> list;
    list.reserve(bursts.size());
    for (const RangingBurst& burst : bursts)
        list.push_back(makeRangingBurst(burst));
    return PVArray::create(std::move(list));
}

// Reads the peers out of a client's request. It takes no lock, which lets the getters below call
// it while they hold the mutex. A null request gives an empty list.
std::vector<RangingPeer> rangingPeersOf(const PVArrayRef& request) {
    std::vector<RangingPeer> out;
    const size_t n = request ? request->count() : 0;
    for (size_t i = 0; i < n; ++i) {
        auto peer = PVCast<PVDictionary>(request->valueAt(i));
        auto mac = peer ? peer->valueForKeyAs<PVData>("STATION_MAC") : nullptr;
        // Entries that are no dictionary, or whose address is not exactly six octets of data, are
        // skipped, so the result can be shorter than the request.
        if (!mac || mac->length() != 6)
            continue;
        RangingPeer one;
        one.mac = macText(mac->bytes());
        // A missing key or measurement count leaves the default value of the field in place and
        // does not drop the peer.
        if (auto key = peer->valueForKeyAs<PVData>("RANGING_PMK"))
            one.key = key->vector();
        if (auto count = peer->valueForKeyAs<PVNumber>("RANGING_NUM_MEASUREMENTS"))
            count->getSInt32(one.measurements);
        out.push_back(std::move(one));
    }
    return out;
}

// Installs a responder that answers for the given peers, replacing the one set before. Addresses
// are brought to one lower-case form first, so "AA:BB:CC:DD:EE:FF" matches a request for the same
// octets. The answer keeps the spelling the test gave.
void setRangingPeers(std::vector<SimulatedRangingPeer> peers) {
    std::vector<std::pair<std::string, SimulatedRangingPeer>> inRange;
    for (auto& peer : peers) {
        uint8_t octets[6];
        // An address that does not parse is never asked for.
        if (macOctets(peer.burst.mac, octets))
            inRange.emplace_back(macText(octets), std::move(peer));
    }
    setRangingResponder([inRange = std::move(inRange)](const PVArrayRef& request, int& error) {
        error = 0;
        std::vector<RangingBurst> answered;
        // Answers follow the order of the request, and a peer that is not in range is simply
        // absent from them. A simulated peer with an empty key answers whatever key is asked with;
        // otherwise the keys must be equal.
        for (const RangingPeer& asked : rangingPeersOf(request))
            for (const auto& [mac, peer] : inRange)
                if (mac == asked.mac && (peer.key.empty() || peer.key == asked.key)) {
                    answered.push_back(peer.burst);
                    // The first match answers alone. A second entry with the same address is
                    // reached only when the first one's key did not match.
                    break;
                }
        return makeRangingBursts(answered);
    });
}

std::vector<RangingPeer> lastRangingRequest() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return rangingPeersOf(sim().lastRangingRequest);
}
double lastRangingTimeout() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().lastRangingTimeout;
}
bool rangeable() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().rangeable;
}
// Empty after ranging was switched off as well as when it was enabled without peers; rangeable()
// tells the two apart.
std::vector<RangingPeer> rangeablePeers() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return rangingPeersOf(sim().rangeablePeers);
}

void raiseRangingReport(const PVArrayRef& results) {
    forEachDevice(
        [](WiFiDeviceClient& d) { return d.rangingReport; },
        [results](const WiFiDeviceClientRef& d, const Slot<WiFiDeviceClientRangingReportCallback>& s) {
            s.callback(d, results, s.context);
        });
}

std::vector<Call> journal() {
    // The caller gets a copy, so calls made afterwards do not change what it is looking at.
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().journal;
}
std::vector<Call> journalOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    std::vector<Call> out;
    for (const auto& c : sim().journal) {
        if (c.name == name)
            out.push_back(c);
    }
    return out;
}
void clearJournal() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().journal.clear();
}

// Takes no lock, so it can be used with or without the mutex held.
WiFiNetworkRef makeNetwork(const FixtureAccessPoint& ap) {
    return std::make_shared<WiFiNetwork>(networkProperties(ap), false);
}

WiFiNetworkListRef makeNetworks(const std::vector<FixtureAccessPoint>& aps) {
    auto list = std::make_shared<WiFiNetworkList>();
    for (const auto& ap : aps)
        list->push_back(makeNetwork(ap));
    return list;
}

} // namespace pvsim::WiFi
