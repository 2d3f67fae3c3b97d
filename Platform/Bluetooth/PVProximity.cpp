/*
 * Simulates three kinds of proximity object, a state tracker, a device scanner and a zone tracker,
 * each with a mutex-guarded Impl built on PVProximityCore. attach() lists the Impl weakly in the
 * shared Sim and follows the module's power from the first object on. Registrations are stored in
 * the Impls; the controls near the end match simulated beacons and zone changes against them, and
 * post() carries each event to the delegate's queue. States come from stateOf(), and refreshKind()
 * reports changes. The Sim mutex and an Impl mutex are never held together.
 */
#include "Platform/Bluetooth/PVProximity.h"

#include "Platform/Bluetooth/PVBluetoothLESource.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVProximityPlay.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTextEncoding.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

// What the three objects share: the delegate (null once invalidated), its queue, the owner the delegate
// is told of and the state last reported.
template <class Delegate, class Owner> struct PVProximityCore {
    std::mutex mutex;
    Delegate* delegate = nullptr;
    Owner* owner = nullptr;
    PVDispatchQueueRef queue;
    // -1 stands for nothing reported yet, so the first refresh with any other value tells the
    // delegate.
    int reported = -1;
};

struct PVProximityStateTracker::Impl
    : PVProximityCore<PVProximityStateTrackerDelegate, PVProximityStateTracker> {};

struct PVProximityDeviceScanner::Impl
    : PVProximityCore<PVProximityDeviceScannerDelegate, PVProximityDeviceScanner> {
    // One set of type names per registration.
    std::vector<std::set<std::string>> registrations;
};

struct PVProximityZoneTracker::Impl
    : PVProximityCore<PVProximityZoneTrackerDelegate, PVProximityZoneTracker> {
    // entry and exit say which changes the delegate asked to hear, while inside is the simulated
    // position. The position is kept even when entry is false.
    struct Zone {
        bool entry = false;
        bool exit = false;
        bool inside = false;
    };
    // Keyed by the raw zone bytes, so registering the same data again updates one entry instead of
    // adding a second.
    std::map<std::vector<uint8_t>, Zone> zones;
};

namespace {

using pvsim::Bluetooth::ProximityObject;

PVLogRef proximityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Proximity");
    return log;
}

struct Sim {
    std::mutex mutex;
    std::vector<std::weak_ptr<PVProximityStateTracker::Impl>> stateTrackers;
    std::vector<std::weak_ptr<PVProximityDeviceScanner::Impl>> scanners;
    std::vector<std::weak_ptr<PVProximityZoneTracker::Impl>> zoneTrackers;
    // Indexed by int(ProximityObject), one slot per kind; an empty slot lets the module's power
    // decide.
    std::optional<int> pinned[3];
    std::optional<PVError> deviceFailure;
    std::optional<PVError> zoneFailure;
    std::vector<pvsim::Bluetooth::ProximityCall> journal;
    // Set by the first attach() and not cleared by a reset, so one power observer serves all
    // objects.
    bool observing = false;
    bool profileChecked = false;
    // Goes up with each new play and each reset; a play that holds an older number is out of date.
    uint64_t playGeneration = 0;
};

Sim& sim() {
    static auto* s = new Sim();
    return *s;
}

// The caller must hold the Sim mutex, as the list is pruned in place. The strong references
// returned let the caller release that mutex and still use the Impls.
template <class Impl> std::vector<std::shared_ptr<Impl>> live(std::vector<std::weak_ptr<Impl>>& list) {
    std::vector<std::shared_ptr<Impl>> out;
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    for (auto& weak : list)
        if (auto impl = weak.lock())
            out.push_back(std::move(impl));
    return out;
}

// The state of every object of a kind: its pinned value, else the module's power.
int stateOf(ProximityObject object) {
    // Power is read before the mutex is taken, so the radio is not called with it held.
    const bool powered = pvsim::Bluetooth::modulePowerState() != 0;
    std::lock_guard hold(sim().mutex);
    if (auto pinned = sim().pinned[int(object)])
        return *pinned;
    return powered ? kPVProximityStatePoweredOn : kPVProximityStatePoweredOff;
}

// A daemon that runs for days on the simulated radio keeps only the newest calls.
constexpr size_t kJournalCapacity = 1000;

void note(std::string name, PVDictionaryRef options) {
    std::lock_guard hold(sim().mutex);
    auto& journal = sim().journal;
    // Dropping half at a time avoids shifting the whole journal on each call once it is full: at
    // 1000 entries the oldest 500 go, and the new call makes 501.
    if (journal.size() >= kJournalCapacity)
        journal.erase(journal.begin(), journal.begin() + kJournalCapacity / 2);
    journal.push_back({std::move(name), std::move(options)});
}

// Runs call on the object's queue while it has a delegate; the delegate is read there, so invalidate()
// on the queue ends the calls.
template <class Impl, class Call> void post(const std::shared_ptr<Impl>& impl, Call call) {
    if (!impl->queue)
        return;
    // The weak capture lets an object be destroyed while calls are still queued; they do not
    // prolong its Impl.
    impl->queue->async([weak = std::weak_ptr(impl), call = std::move(call)] {
        auto impl = weak.lock();
        if (!impl)
            return;
        decltype(impl->delegate) delegate;
        decltype(impl->owner) owner;
        {
            std::lock_guard hold(impl->mutex);
            delegate = impl->delegate;
            owner = impl->owner;
        }
        // Called with the mutex released, because the delegate may register, unregister or
        // invalidate from the callback, and those lock the same non-recursive mutex.
        if (delegate && owner)
            call(*delegate, *owner);
    });
}

// Tells each object whose state differs from what it last reported.
template <class Impl, class Tell>
void refreshKind(std::vector<std::shared_ptr<Impl>> impls, ProximityObject object, Tell tell) {
    // One state serves the whole batch. It is read before any Impl mutex is taken, since stateOf()
    // locks the Sim.
    const int state = stateOf(object);
    for (auto& impl : impls) {
        {
            std::lock_guard hold(impl->mutex);
            // Comparing and storing under one lock means that two refreshes running together with
            // the same state tell the delegate once.
            if (!impl->delegate || impl->reported == state)
                continue;
            impl->reported = state;
        }
        tell(impl, state);
    }
}

void tellStateTracker(const std::shared_ptr<PVProximityStateTracker::Impl>& impl, int state) {
    post(impl, [state](PVProximityStateTrackerDelegate& d, PVProximityStateTracker& t) {
        d.closebandDidChangeState(t, state);
    });
}
// The callback carries no state, so a delegate that wants it asks state(), which is worked out
// afresh and may be newer than the change that caused the call.
void tellScanner(const std::shared_ptr<PVProximityDeviceScanner::Impl>& impl, int) {
    post(impl, [](PVProximityDeviceScannerDelegate& d, PVProximityDeviceScanner& s) {
        d.deviceScannerDidUpdateState(s);
    });
}
void tellZoneTracker(const std::shared_ptr<PVProximityZoneTracker::Impl>& impl, int) {
    post(impl, [](PVProximityZoneTrackerDelegate& d, PVProximityZoneTracker& t) {
        d.zoneTrackerDidUpdateState(t);
    });
}

void refreshStates() {
    std::vector<std::shared_ptr<PVProximityStateTracker::Impl>> trackers;
    std::vector<std::shared_ptr<PVProximityDeviceScanner::Impl>> scanners;
    std::vector<std::shared_ptr<PVProximityZoneTracker::Impl>> zones;
    {
        // The three lists are copied under one lock, and the refresh runs after its release
        // because stateOf() takes the same mutex.
        std::lock_guard hold(sim().mutex);
        trackers = live(sim().stateTrackers);
        scanners = live(sim().scanners);
        zones = live(sim().zoneTrackers);
    }
    refreshKind(trackers, ProximityObject::kStateTracker, tellStateTracker);
    refreshKind(scanners, ProximityObject::kDeviceScanner, tellScanner);
    refreshKind(zones, ProximityObject::kZoneTracker, tellZoneTracker);
}

void checkProfile();

// Every object joins the simulation here: the module's power is followed from the first one on, and the
// device profile's script starts then.
template <class Impl, class Delegate, class Owner>
void attach(const std::shared_ptr<Impl>& impl, Delegate* delegate, Owner* owner, PVDispatchQueueRef queue,
            std::vector<std::weak_ptr<Impl>> Sim::*list) {
    // These writes need no lock: the Impl is not in a list yet, so no other thread can reach it.
    impl->delegate = delegate;
    impl->owner = owner;
    impl->queue = std::move(queue);
    bool observe = false;
    {
        std::lock_guard hold(sim().mutex);
        (sim().*list).push_back(impl);
        // Decided under the lock, so that when several threads create the first objects, just one
        // adds the observer. The adding itself waits until the mutex is free, as the observer's
        // callback locks it in refreshStates().
        observe = !sim().observing;
        sim().observing = true;
    }
    if (observe)
        pvsim::Bluetooth::addPowerObserver([](uint32_t) { refreshStates(); });
    checkProfile();
}

template <class Impl> void detach(const std::shared_ptr<Impl>& impl) {
    std::lock_guard hold(impl->mutex);
    // This is enough to end the calls: queued blocks read the delegate again, and refreshKind()
    // and transition() skip an Impl without one. The list entry stays until the Impl is gone and
    // live() prunes it.
    impl->delegate = nullptr;
}

bool isZoneData(const PVTypeRef& value) {
    auto data = PVCast<PVData>(value);
    // The accepted sizes are those zoneData() builds: 16 bytes of UUID, 18 with the major value,
    // 20 with major and minor.
    return data && (data->length() == 16 || data->length() == 18 || data->length() == 20);
}

bool flag(const PVDictionaryRef& options, const char* key) {
    // Null options, or no boolean under the key, read as false.
    auto value = options ? options->valueForKeyAs<PVBoolean>(key) : nullptr;
    return value && value->value();
}

std::vector<std::vector<uint8_t>> zoneList(const PVDictionaryRef& options) {
    std::vector<std::vector<uint8_t>> zones;
    auto list = options ? options->valueForKeyAs<PVArray>(kZTZonesArray) : nullptr;
    if (!list)
        return zones;
    for (const auto& value : *list) {
        // A bad entry is logged and skipped, so the good ones beside it still count.
        if (isZoneData(value))
            zones.push_back(PVCast<PVData>(value)->vector());
        else
            PVLOG_ERROR(proximityLog(), "Zone tracker: an entry of %{public}s is not zone data",
                        kZTZonesArray);
    }
    return zones;
}

std::set<std::string> typeList(const PVDictionaryRef& matching) {
    // An empty result still makes a registration: it matches no beacon in advertiseBeacon(), but
    // advertiseReport() accepts it. Entries that are not strings are dropped without a log line,
    // and duplicates merge.
    std::set<std::string> types;
    auto list = matching ? matching->valueForKeyAs<PVArray>(kPuckTypes) : nullptr;
    if (!list)
        return types;
    for (const auto& value : *list)
        if (auto text = PVCast<PVString>(value))
            types.insert(text->str());
    return types;
}

PVDataRef dataOf(const std::vector<uint8_t>& bytes) {
    return PVData::create(bytes);
}

// Zone events of one tracker: entered (true) or exited (false), the info of an entry when rssi is given.
void tellZone(const std::shared_ptr<PVProximityZoneTracker::Impl>& impl, const std::vector<uint8_t>& data,
              bool entered, std::optional<int16_t> rssi) {
    auto zone = dataOf(data);
    // An exit has one callback; an entry queues two, first the zone alone and then the info
    // dictionary.
    if (!entered) {
        post(impl, [zone](PVProximityZoneTrackerDelegate& d, PVProximityZoneTracker& t) {
            d.zoneTrackerExitedZone(t, zone);
        });
        return;
    }
    post(impl, [zone](PVProximityZoneTrackerDelegate& d, PVProximityZoneTracker& t) {
        d.zoneTrackerEnteredZone(t, zone);
    });
    PVDictionary::Map info{{"ZTZoneData", zone}};
    // Without a reading the key is left out, so a delegate can tell a missing value from a reading
    // of 0.
    if (rssi)
        info.emplace("ZTZoneRSSI", PVNumber::createSInt16(*rssi));
    post(impl, [info = PVDictionary::create(std::move(info))](PVProximityZoneTrackerDelegate& d,
                                                              PVProximityZoneTracker& t) {
        d.zoneTrackerEnteredZoneInfo(t, info);
    });
}

std::vector<std::shared_ptr<PVProximityZoneTracker::Impl>> liveZoneTrackers() {
    std::lock_guard hold(sim().mutex);
    return live(sim().zoneTrackers);
}

std::vector<std::shared_ptr<PVProximityDeviceScanner::Impl>> liveScanners() {
    std::lock_guard hold(sim().mutex);
    return live(sim().scanners);
}

// Zones of every tracker whose data the identity starts with (prefix) or equals (exact), entered or
// exited as the simulation says.
void transition(const std::vector<uint8_t>& identity, bool prefix, bool entered,
                std::optional<int16_t> rssi) {
    for (auto& impl : liveZoneTrackers()) {
        // The matching bytes are copied out under the Impl mutex and told after its release, so
        // they stay valid even if the zone is unregistered in between.
        std::vector<std::vector<uint8_t>> told;
        {
            std::lock_guard hold(impl->mutex);
            if (!impl->delegate)
                continue;
            for (auto& [data, zone] : impl->zones) {
                // With prefix, the zone's data must be the start of the identity: a 20-byte
                // identity matches zones of 16, 18 and 20 bytes with the same leading bytes, but a
                // 16-byte identity does not match an 18-byte zone. The size test comes first
                // because std::equal reads data.size() bytes from the identity.
                const bool matches = prefix ? identity.size() >= data.size() &&
                                                  std::equal(data.begin(), data.end(), identity.begin())
                                            : identity == data;
                if (!matches)
                    continue;
                if (entered) {
                    // Being inside already means no second event, so a beacon advertised ten times
                    // in a row enters once.
                    if (zone.inside)
                        continue;
                    zone.inside = true;
                    if (zone.entry)
                        told.push_back(data);
                } else {
                    // Unlike an entry, an exit does not depend on the old position: with the exit
                    // flag set it is told even if no entry came before.
                    zone.inside = false;
                    if (zone.exit)
                        told.push_back(data);
                }
            }
        }
        for (const auto& data : told)
            tellZone(impl, data, entered, rssi);
    }
}

} // namespace

// ---- UUIDs ----

std::optional<PVProximityUUID> PVProximityUUIDFromText(std::string_view text) {
    return PVUUIDBytesFromText(text);
}

std::string PVProximityUUIDText(const PVProximityUUID& uuid) {
    return PVUUIDBytesText(uuid);
}

// ---- state tracker ----

PVProximityStateTracker::PVProximityStateTracker() : fImpl(std::make_shared<Impl>()) {}

std::shared_ptr<PVProximityStateTracker>
PVProximityStateTracker::create(PVProximityStateTrackerDelegate* delegate, PVDispatchQueueRef queue) {
    std::shared_ptr<PVProximityStateTracker> tracker(new PVProximityStateTracker);
    attach(tracker->fImpl, delegate, tracker.get(), std::move(queue), &Sim::stateTrackers);
    // Queues the first state report. It follows attach() so that a power change in between is not
    // missed, and the reported field keeps the same state from being told twice.
    refreshKind(std::vector{tracker->fImpl}, ProximityObject::kStateTracker, tellStateTracker);
    return tracker;
}

PVProximityStateTracker::~PVProximityStateTracker() {
    // Clears the delegate first, so blocks still queued find nobody to call.
    invalidate();
    pvbluetooth::forgetOwner(*fImpl);
}

int PVProximityStateTracker::state() const {
    // Worked out on each call, so it can be ahead of the state the delegate was last told, and it
    // still answers after invalidate().
    return stateOf(ProximityObject::kStateTracker);
}

void PVProximityStateTracker::invalidate() {
    detach(fImpl);
}

// ---- device scanner ----

PVProximityDeviceScanner::PVProximityDeviceScanner() : fImpl(std::make_shared<Impl>()) {}

std::shared_ptr<PVProximityDeviceScanner>
PVProximityDeviceScanner::create(PVProximityDeviceScannerDelegate* delegate, PVDispatchQueueRef queue) {
    std::shared_ptr<PVProximityDeviceScanner> scanner(new PVProximityDeviceScanner);
    attach(scanner->fImpl, delegate, scanner.get(), std::move(queue), &Sim::scanners);
    refreshKind(std::vector{scanner->fImpl}, ProximityObject::kDeviceScanner, tellScanner);
    return scanner;
}

PVProximityDeviceScanner::~PVProximityDeviceScanner() {
    invalidate();
    pvbluetooth::forgetOwner(*fImpl);
}

int PVProximityDeviceScanner::state() const {
    return stateOf(ProximityObject::kDeviceScanner);
}

void PVProximityDeviceScanner::registerForDevicesMatching(const PVDictionaryRef& matching,
                                                          const PVDictionaryRef& options) {
    // Journaled before the failure check, so refused registrations are listed too.
    note("registerForDevicesMatching", matching);
    (void)options;
    std::optional<PVError> failure;
    {
        std::lock_guard hold(sim().mutex);
        failure = sim().deviceFailure;
    }
    // A simulated failure stores nothing and hands the same matching dictionary back to the
    // delegate.
    if (failure) {
        post(fImpl,
             [matching, error = *failure](PVProximityDeviceScannerDelegate& d, PVProximityDeviceScanner& s) {
                 d.scannerDidFailToRegisterDevices(s, matching, error);
             });
        return;
    }
    std::lock_guard hold(fImpl->mutex);
    // After invalidate() a registration is dropped, which keeps the cleared list empty. Otherwise
    // registrations add up: registering twice keeps two sets until all are unregistered.
    if (fImpl->delegate)
        fImpl->registrations.push_back(typeList(matching));
}

void PVProximityDeviceScanner::unregisterAllDeviceChanges() {
    note("unregisterAllDeviceChanges", nullptr);
    std::lock_guard hold(fImpl->mutex);
    fImpl->registrations.clear();
}

void PVProximityDeviceScanner::invalidate() {
    bool was;
    {
        std::lock_guard hold(fImpl->mutex);
        // The old delegate shows whether this call ended anything, so the destructor's call after
        // an explicit invalidate() adds no second journal entry. The entry is written after
        // unlocking because note() takes the Sim mutex.
        was = fImpl->delegate != nullptr;
        fImpl->delegate = nullptr;
        fImpl->registrations.clear();
    }
    if (was)
        note("invalidateScanner", nullptr);
}

// ---- zone tracker ----

PVProximityZoneTracker::PVProximityZoneTracker() : fImpl(std::make_shared<Impl>()) {}

std::shared_ptr<PVProximityZoneTracker>
PVProximityZoneTracker::create(PVProximityZoneTrackerDelegate* delegate, PVDispatchQueueRef queue) {
    std::shared_ptr<PVProximityZoneTracker> tracker(new PVProximityZoneTracker);
    attach(tracker->fImpl, delegate, tracker.get(), std::move(queue), &Sim::zoneTrackers);
    refreshKind(std::vector{tracker->fImpl}, ProximityObject::kZoneTracker, tellZoneTracker);
    return tracker;
}

PVProximityZoneTracker::~PVProximityZoneTracker() {
    invalidate();
    pvbluetooth::forgetOwner(*fImpl);
}

int PVProximityZoneTracker::state() const {
    return stateOf(ProximityObject::kZoneTracker);
}

void PVProximityZoneTracker::registerForZoneChangesMatching(const PVDictionaryRef& options) {
    note("registerForZoneChangesMatching", options);
    std::optional<PVError> failure;
    {
        std::lock_guard hold(sim().mutex);
        failure = sim().zoneFailure;
    }
    if (failure) {
        post(fImpl,
             [options, error = *failure](PVProximityZoneTrackerDelegate& d, PVProximityZoneTracker& t) {
                 d.zoneTrackerDidFailToRegisterZones(t, options, error);
             });
        return;
    }
    // Both flags come from the one dictionary and apply to each zone in it. With neither set, the
    // zones are tracked but their changes are not told.
    const bool entry = flag(options, kZTZoneEntry), exit = flag(options, kZTZoneExit);
    std::lock_guard hold(fImpl->mutex);
    if (!fImpl->delegate)
        return;
    for (auto& data : zoneList(options)) {
        // Registering a known zone replaces its flags and keeps inside. A tracker already inside
        // hears of no entry until the zone has been exited and entered again.
        auto& zone = fImpl->zones[data];
        zone.entry = entry;
        zone.exit = exit;
    }
}

void PVProximityZoneTracker::unregisterForZoneChanges(const PVDictionaryRef& options) {
    note("unregisterForZoneChanges", options);
    std::lock_guard hold(fImpl->mutex);
    // Erasing forgets the position too, so a zone registered again starts outside and its next
    // entry counts. Data that was not registered is ignored.
    for (auto& data : zoneList(options))
        fImpl->zones.erase(data);
}

void PVProximityZoneTracker::unregisterAllZoneChanges() {
    note("unregisterAllZoneChanges", nullptr);
    std::lock_guard hold(fImpl->mutex);
    fImpl->zones.clear();
}

void PVProximityZoneTracker::invalidate() {
    bool was;
    {
        std::lock_guard hold(fImpl->mutex);
        // As in the device scanner, only a call that actually clears a delegate is journaled.
        was = fImpl->delegate != nullptr;
        fImpl->delegate = nullptr;
        fImpl->zones.clear();
    }
    if (was)
        note("invalidateZoneTracker", nullptr);
}

// ---- simulation ----

namespace pvsim::Bluetooth {

void resetProximity() {
    {
        std::lock_guard hold(sim().mutex);
        for (auto& pinned : sim().pinned)
            pinned.reset();
        sim().deviceFailure.reset();
        sim().zoneFailure.reset();
        sim().journal.clear();
        // Set to true, not false: after a reset, creating an object does not start the profile's
        // script. The new generation puts a play already under way out of date.
        sim().profileChecked = true;
        ++sim().playGeneration;
    }
    // Live objects keep their delegates and stay attached; they lose only their registrations, and
    // zones they were inside give no exit event.
    for (auto& impl : liveScanners()) {
        std::lock_guard hold(impl->mutex);
        impl->registrations.clear();
    }
    for (auto& impl : liveZoneTrackers()) {
        std::lock_guard hold(impl->mutex);
        impl->zones.clear();
    }
    // With the pins gone, objects whose last reported state differs from the module's power are
    // told now.
    refreshStates();
}

void setProximityState(ProximityObject object, std::optional<int> state) {
    {
        std::lock_guard hold(sim().mutex);
        // An empty value removes the pin and hands the kind back to the module's power.
        sim().pinned[int(object)] = state;
    }
    refreshStates();
}

void setDeviceRegistrationFailure(std::optional<PVError> error) {
    std::lock_guard hold(sim().mutex);
    sim().deviceFailure = std::move(error);
}

void setZoneRegistrationFailure(std::optional<PVError> error) {
    std::lock_guard hold(sim().mutex);
    sim().zoneFailure = std::move(error);
}

std::vector<uint8_t> zoneData(const PVProximityUUID& uuid, std::optional<uint16_t> major,
                              std::optional<uint16_t> minor) {
    std::vector<uint8_t> data(uuid.begin(), uuid.end());
    // Values are written high byte first: major 258 gives the bytes 1 and 2. A minor without a
    // major is left out, because the length alone tells which parts are present and 16 + 2 bytes
    // would read as a major.
    if (major) {
        data.push_back(uint8_t(*major >> 8));
        data.push_back(uint8_t(*major & 0xFF));
        if (minor) {
            data.push_back(uint8_t(*minor >> 8));
            data.push_back(uint8_t(*minor & 0xFF));
        }
    }
    return data;
}

void advertiseBeacon(const BeaconAdvertisement& beacon) {
    PVDictionary::Map report;
    // An empty device name leaves the id out of the report, and the delegate is then given no
    // device either.
    if (!beacon.device.empty())
        report.emplace(kPuckID, PVString::create(beacon.device));
    std::vector<PVTypeRef> types;
    for (const auto& type : beacon.types)
        types.push_back(PVString::create(type));
    // Present even when there are no types, as an empty array, while the fields below are added
    // only when given.
    report.emplace(kPuckTypes, PVArray::create(std::move(types)));
    if (beacon.rssi)
        report.emplace(kPuckRSSI, PVNumber::createSInt16(*beacon.rssi));
    if (beacon.tx)
        report.emplace(kPuckTx, PVNumber::createSInt16(*beacon.tx));
    if (beacon.channel)
        report.emplace(kPuckAdvertisingChannel, PVNumber::createSInt16(*beacon.channel));
    if (beacon.uuid)
        report.emplace(kPuckCompanyUUID, PVString::create(PVProximityUUIDText(*beacon.uuid)));
    // Major and minor are stored as 32-bit numbers, since an unsigned 16-bit value such as 40000
    // does not fit a signed 16-bit one, which ends at 32767.
    if (beacon.major)
        report.emplace(kPuckCompanyMajor, PVNumber::createSInt32(*beacon.major));
    if (beacon.minor)
        report.emplace(kPuckCompanyMinor, PVNumber::createSInt32(*beacon.minor));
    auto dictionary = PVDictionary::create(std::move(report));
    std::optional<std::string> device;
    if (!beacon.device.empty())
        device = beacon.device;

    for (auto& impl : liveScanners()) {
        // One shared type is enough and gives one call, however many types or registrations agree.
        bool matches = false;
        {
            std::lock_guard hold(impl->mutex);
            for (const auto& registration : impl->registrations)
                for (const auto& type : beacon.types)
                    matches = matches || registration.count(type) != 0;
        }
        if (matches)
            post(impl,
                 [device, dictionary](PVProximityDeviceScannerDelegate& d, PVProximityDeviceScanner& s) {
                     d.scannerFoundDevice(s, device, dictionary);
                 });
    }
    // A beacon without a UUID reaches scanners only. With one, its identity is matched as a
    // prefix, so a beacon with major and minor also enters a zone registered for the UUID alone.
    if (beacon.uuid)
        transition(zoneData(*beacon.uuid, beacon.major, beacon.major ? beacon.minor : std::nullopt), true,
                   true, beacon.rssi);
}

void advertiseReport(const std::optional<std::string>& device, const PVDictionaryRef& report) {
    for (auto& impl : liveScanners()) {
        {
            std::lock_guard hold(impl->mutex);
            // The report's types are not looked at, so one registration of any kind is enough to
            // receive it.
            if (impl->registrations.empty())
                continue;
        }
        post(impl, [device, report](PVProximityDeviceScannerDelegate& d, PVProximityDeviceScanner& s) {
            d.scannerFoundDevice(s, device, report);
        });
    }
}

void enterZone(const std::vector<uint8_t>& data) {
    // An exact match: it enters the zone registered with these very bytes, not the wider zones
    // they begin with.
    transition(data, false, true, std::nullopt);
}

void exitZone(const std::vector<uint8_t>& data) {
    transition(data, false, false, std::nullopt);
}

void enterZonesOf(const std::vector<uint8_t>& identity) {
    transition(identity, true, true, std::nullopt);
}

void exitZonesOf(const std::vector<uint8_t>& identity) {
    // A prefix match: a 20-byte identity also exits the 16-byte and 18-byte zones it begins with.
    transition(identity, true, false, std::nullopt);
}

void raiseZoneTransition(const std::vector<uint8_t>& data, bool entered) {
    // Goes past the zone maps: no registration or flag is needed, and inside stays as it was, so
    // later transitions behave as if this one had not happened.
    for (auto& impl : liveZoneTrackers())
        tellZone(impl, data, entered, std::nullopt);
}

std::vector<std::vector<uint8_t>> trackedZones() {
    // The set merges a zone held by several trackers into one entry and returns the zones in byte
    // order.
    std::set<std::vector<uint8_t>> zones;
    for (auto& impl : liveZoneTrackers()) {
        std::lock_guard hold(impl->mutex);
        for (const auto& [data, zone] : impl->zones)
            zones.insert(data);
    }
    return {zones.begin(), zones.end()};
}

std::vector<std::string> scannedBeaconTypes() {
    std::set<std::string> types;
    for (auto& impl : liveScanners()) {
        std::lock_guard hold(impl->mutex);
        // Types from all registrations of all live scanners are merged and come out sorted; an
        // empty registration adds nothing.
        for (const auto& registration : impl->registrations)
            types.insert(registration.begin(), registration.end());
    }
    return {types.begin(), types.end()};
}

std::vector<ProximityCall> proximityJournal() {
    std::lock_guard hold(sim().mutex);
    return sim().journal;
}

std::vector<std::string> proximityJournalNames() {
    std::vector<std::string> names;
    // Works on a copy of the journal, which the range-for keeps alive, so the mutex is not held
    // while the names are gathered.
    for (const auto& call : proximityJournal())
        names.push_back(call.name);
    return names;
}

void clearProximityJournal() {
    std::lock_guard hold(sim().mutex);
    sim().journal.clear();
}

} // namespace pvsim::Bluetooth

namespace pvsim::Bluetooth::detail {
uint64_t newProximityPlay() {
    std::lock_guard hold(sim().mutex);
    // A new play puts the earlier ones out of date: if the first gets 1, a second play or a reset
    // moves the number to 2 and proximityPlayIsCurrent(1) turns false.
    return ++sim().playGeneration;
}
bool proximityPlayIsCurrent(uint64_t generation) {
    std::lock_guard hold(sim().mutex);
    return sim().playGeneration == generation;
}
} // namespace pvsim::Bluetooth::detail

namespace {
void checkProfile() {
    {
        std::lock_guard hold(sim().mutex);
        if (sim().profileChecked)
            return;
        // Set before the script starts, so it is played once even when several objects are created
        // together or the script itself leads to another attach().
        sim().profileChecked = true;
    }
    // Called with the mutex released, as newProximityPlay() locks it and std::mutex is not
    // recursive.
    pvsim::Bluetooth::detail::playProfileProximityScript();
}
} // namespace
