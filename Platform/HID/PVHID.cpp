/*
 * Simulates an event system inside the process: services hold properties and current events, and
 * clients get events, arrivals and resets as blocks on the run loop they are scheduled on. One
 * shared state behind one mutex holds both, and callbacks run after that mutex is released. A
 * sensor trace is played by ticks on a serial queue: a tick collects the samples due, delivers
 * them and schedules the next tick. Restarting or removing a service raises its play generation,
 * which makes ticks scheduled earlier return without effect. The first client created loads the
 * profile's services and trace, unless reset() ran before.
 */
#include "Platform/HID/PVHID.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace {

// Created on the first call and then kept; the language initialises such a static once even when
// threads race for it.
PVLogRef hidLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "HID");
    return log;
}

// A callback with the two pointers handed back to it, which the slot does not own. A slot is
// copied as a whole under the lock and called after it, so a callback is not paired with the
// pointers of another registration.
template <class F> struct Slot {
    F callback = nullptr;
    void* target = nullptr;
    void* refcon = nullptr;
};

// addService() counts up from here for services without a free identifier of their own, and
// reset() returns to it.
constexpr uint64_t kFirstRegistryID = 0x100000100ull;

} // namespace

// Serves both as a service and as a fast-path channel onto one. A channel has a parent and is not
// in the list of services, so it gets no deliveries and plays no trace itself.
class HIDServiceClient {
public:
    // The identifier and the usage pair are set before the handle is given out and not changed
    // later.
    uint64_t registryID = 0;
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    // The rest under the facility's lock.
    std::map<std::string, PVTypeRef, std::less<>> properties;
    // The newest event of each type, which HIDServiceClientCopyEvent() reads.
    std::map<HIDEventType, HIDEventRef> current;
    // The last event of the last delivery, whatever its type; the fast path reads this one.
    HIDEventRef latest;
    // Goes false on removal or reset and stays so. Clients may hold the handle longer, so calls
    // that depend on the service test this first.
    bool live = true;
    // A fast-path channel is a handle of its own: its service (parent), whether it is open and its client
    // identifier; a service keeps its channels to stamp the coprocessor's reports for each client.
    std::weak_ptr<HIDServiceClient> parent;
    bool fastPathOpen = false;
    // Numbers start at 1, so 0 marks a handle that is not a channel.
    uint32_t fastPathClient = 0;
    // Weak, since the channels belong to those who opened them; closed and expired entries are
    // cleared out when the next channel opens.
    std::vector<std::weak_ptr<HIDServiceClient>> channels;
    // Raised on each restart, stop and removal. A tick carries the number it was scheduled with
    // and does nothing when it no longer fits, so two chains of ticks do not run for one service.
    uint64_t playGeneration = 0;
    // While a trace plays to the service: its sample interval (ns, 0 when it does not play) and the time
    // of its next sample on the grid of the trace's start + k * interval.
    uint64_t playIntervalNs = 0;
    uint64_t playNext = 0;
    // Samples waiting for a whole batch. A restart of the play clears them, so they are then not
    // delivered.
    std::vector<HIDEventRef> pendingBatch;
};

// The shared state holds clients weakly: a client ends when its last holder lets go, and blocks
// already posted for it then do nothing.
class HIDEventSystemClient {
public:
    int type = 0;
    // Under the facility's lock.
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    Slot<HIDEventSystemClientEventCallback> event;
    Slot<HIDEventSystemClientResetCallback> reset;
    Slot<HIDEventSystemClientServiceCallback> matching;
    // Null matches every service, while an empty list matches none.
    PVArrayRef matchingList;
    std::map<std::string, PVTypeRef, std::less<>> properties;
};

namespace {

// A trace being played, from memory or, when file is set, from a file. The streams' sample
// pointers point into trace.samples, so that vector must not change once the streams are built.
struct PlayingTrace {
    // Per usage pair: the sensor's event type and its samples in offset order (a trace in memory), or
    // its sensors (a file read as it plays).
    struct Stream {
        // Sensors with the same usage pair share one stream, and the last one entered sets this
        // type.
        uint32_t eventType = 0;
        std::vector<const pvsim::HID::TraceSample*> samples;
        std::vector<size_t> sensors;
        // Where the trace declares the stream's first sensor: one instant's samples play in that order.
        size_t order = SIZE_MAX;
    };
    pvsim::HID::Trace trace;
    std::unique_ptr<pvsim::HID::TraceFile> file;
    std::map<std::pair<uint32_t, uint32_t>, Stream> streams;
    double duration = 0; // the offset at which the trace starts again
    uint64_t start = 0;  // machine time of the start
    bool failureLogged = false;

    // A service without a stream gets the largest order and so sorts behind the others at an equal
    // time.
    size_t streamOrder(const HIDServiceClient& service) const {
        auto found = streams.find({service.usagePage, service.usage});
        return found == streams.end() ? SIZE_MAX : found->second.order;
    }

    // The latest sample of a stream at offset t of the loop; null for none.
    const pvsim::HID::TraceSample* sampleAt(const Stream& stream, double t) {
        if (file)
            return file->latest(stream.sensors, t);
        const auto& samples = stream.samples;
        if (samples.empty())
            return nullptr;
        // Finds the first sample later than t; the one before it is the latest at or before t.
        // With offsets 0, 10 and 20, t = 10 gives the sample at 10. The search needs the samples
        // in offset order.
        auto after =
            std::upper_bound(samples.begin(), samples.end(), t,
                             [](double at, const pvsim::HID::TraceSample* s) { return at < s->offset; });
        // Before the first sample the loop's last one still holds: with offsets 5 and 9, t = 2
        // gives the sample at 9, on the first pass too.
        return after == samples.begin() ? samples.back() : *(after - 1);
    }
};

// The state shared by all the functions here, guarded by its mutex. The tick lateness is atomic
// instead, because scheduleTick() reads it without the lock.
struct Sim {
    std::mutex mutex;
    std::vector<std::weak_ptr<HIDEventSystemClient>> clients;
    std::vector<HIDServiceClientRef> services; // live ones, in order of arrival
    // Keeps removed services as well until reset(), so an identifier is not given out twice and a
    // lookup still finds the dead handle.
    std::map<uint64_t, HIDServiceClientRef> allServices;
    uint64_t nextRegistryID = kFirstRegistryID;
    // Left alone by reset(), so a channel opened afterwards does not take the number of an earlier
    // one.
    uint32_t nextFastPathClient = 1;
    std::shared_ptr<PlayingTrace> trace; // its file's reading is guarded by the mutex
    bool clientCreateFails = false;
    bool writesRefused = false;
    bool fastPathFails = false;
    // Set by the first client that passes the creation check, and by reset(), so the profile is
    // loaded at most once through client creation.
    bool profileChecked = false;
    std::atomic<uint64_t> tickLatenessNs{0};
    // Keyed by the ending of the path a reader handles; reset() keeps them.
    std::map<std::string, pvsim::HID::TraceReader> readers;
    std::vector<pvsim::HID::Call> journal;
};

Sim& sim() {
    static Sim* s = new Sim; // reached from any thread until the process ends
    return *s;
}

// Serial, so ticks run one after another and a service's samples go out in order.
PVDispatchQueueRef simQueue() {
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("pvsim.hid");
    return queue;
}

// The caller holds the lock. The journal stays bounded by dropping its older half: with 8192
// entries present, the next call removes 4096 and leaves 4097.
void note(Sim& s, std::string name, uint64_t registryID = 0, std::string key = {},
          PVTypeRef value = nullptr) {
    if (s.journal.size() >= 8192)
        s.journal.erase(s.journal.begin(), s.journal.begin() + 4096);
    s.journal.push_back({std::move(name), registryID, std::move(key), std::move(value)});
}

// The caller holds the lock. Returns strong references, so the clients stay alive while they are
// used, and removes expired entries on the way.
std::vector<HIDEventSystemClientRef> liveClients(Sim& s) {
    std::vector<HIDEventSystemClientRef> out;
    for (auto it = s.clients.begin(); it != s.clients.end();) {
        if (auto c = it->lock()) {
            out.push_back(std::move(c));
            ++it;
        } else {
            it = s.clients.erase(it);
        }
    }
    return out;
}

// Under the lock.
bool matches(const HIDEventSystemClient& client, const HIDServiceClient& service) {
    // A client that set no list sees all services.
    if (!client.matchingList)
        return true;
    // The entries are alternatives, while the keys inside one entry must all be present with equal
    // values. An entry that is not a dictionary is passed over.
    for (const auto& item : *client.matchingList) {
        auto entry = PVCast<PVDictionary>(item);
        if (!entry)
            continue;
        // Stays true for an empty dictionary, which therefore matches any service.
        bool all = true;
        for (const auto& [key, value] : *entry) {
            auto found = service.properties.find(key);
            if (found == service.properties.end() || !PVEqual(found->second, value)) {
                all = false;
                break;
            }
        }
        if (all)
            return true;
    }
    return false;
}

// Runs work on the client's run loop, when it is scheduled on one.
void post(const HIDEventSystemClientRef& client, PVBlock work) {
    PVRunLoopRef loop;
    PVRunLoopMode mode;
    {
        // Loop and mode are copied together under the lock, and the loop is called after it is
        // released.
        std::lock_guard<std::mutex> lock(sim().mutex);
        loop = client->runLoop;
        mode = client->mode;
    }
    if (!loop)
        return;
    // Counted as work in flight, so a drain waits for the delivery.
    PVActivity::begin();
    // The count is raised before the block is queued and lowered after the work has run, so it
    // does not fall to zero between the two.
    loop->performBlock(mode, [work = std::move(work)] {
        work();
        PVActivity::end();
    });
}

// Records the events on the service, then posts one block with the whole list to each scheduled
// client that matches. The list runs from oldest to newest, and the caller must not hold the lock.
void deliverEvents(const HIDServiceClientRef& service, std::vector<HIDEventRef> events) {
    std::vector<HIDEventSystemClientRef> targets;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (!service->live || events.empty())
            return;
        // The newest event of each type becomes the current one. A batch is mostly of one type: an
        // event of the type just seen is passed over without a search.
        std::vector<HIDEventType> seen;
        // Zero could itself be a type, which is why the test below also asks whether anything has
        // been seen yet.
        HIDEventType previous = 0;
        // Walking from the back, the first event met of a type is its newest. For A1, A2, B1 the
        // walk stores B1, then A2, and passes over A1.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            const HIDEventType type = (*it)->type();
            if ((!seen.empty() && type == previous) ||
                std::find(seen.begin(), seen.end(), type) != seen.end()) {
                previous = type;
                continue;
            }
            seen.push_back(type);
            previous = type;
            service->current[type] = *it;
        }
        // Has to be read before the list is moved away below.
        service->latest = events.back();
        for (auto& client : liveClients(sim()))
            if (client->runLoop && matches(*client, *service))
                targets.push_back(std::move(client));
    }
    // One unchanging list serves all the blocks, so a large batch is not copied for each client.
    auto shared = std::make_shared<const std::vector<HIDEventRef>>(std::move(events));
    for (const auto& client : targets) {
        // Weak, so that a block waiting on a run loop does not keep a released client alive.
        std::weak_ptr<HIDEventSystemClient> weak = client;
        post(client, [weak, service, shared] {
            // One delivery: the callback as registered when it runs.
            auto c = weak.lock();
            if (!c)
                return;
            Slot<HIDEventSystemClientEventCallback> slot;
            {
                std::lock_guard<std::mutex> lock(sim().mutex);
                // A service removed between posting and running delivers nothing.
                if (!service->live)
                    return;
                // The copy lets the callback run without the lock, which is not recursive: a
                // callback may then call functions here that take it. The copied slot serves the
                // whole batch, even if the registration changes halfway.
                slot = c->event;
            }
            if (!slot.callback)
                return;
            for (const auto& event : *shared)
                slot.callback(slot.target, slot.refcon, service, event);
        });
    }
}

// Announces a service as it arrives. Services present before a client registered are not announced
// to it; HIDEventSystemClientCopyServices() lists those.
void raiseMatching(const HIDServiceClientRef& service) {
    std::vector<HIDEventSystemClientRef> targets;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        for (auto& client : liveClients(sim()))
            if (client->runLoop && matches(*client, *service))
                targets.push_back(std::move(client));
    }
    for (const auto& client : targets) {
        std::weak_ptr<HIDEventSystemClient> weak = client;
        post(client, [weak, service] {
            auto c = weak.lock();
            if (!c)
                return;
            Slot<HIDEventSystemClientServiceCallback> slot;
            {
                std::lock_guard<std::mutex> lock(sim().mutex);
                if (!service->live)
                    return;
                // Read when the block runs, so a callback unregistered in the meantime is not
                // called.
                slot = c->matching;
            }
            if (slot.callback)
                slot.callback(slot.target, slot.refcon, service);
        });
    }
}

// The caller holds the lock. A property that is missing or not a number reads as 0, which the play
// code takes as no interval.
int64_t integerProperty(const HIDServiceClient& service, std::string_view key) {
    auto found = service.properties.find(key);
    auto number = found == service.properties.end() ? nullptr : PVCast<PVNumber>(found->second);
    int64_t value = 0;
    if (number)
        number->getSInt64(value);
    return value;
}

// ---- trace play ----

// A sensor with a hardware FIFO keeps its rate whatever its reader does: the trace plays on each service's
// grid of sample times, each event stamped with its own time, and a tick that comes late (a busy machine)
// delivers the samples it missed together. A stall longer than this keeps only its latest samples, as an
// overflowing FIFO does, so that it cannot flood the clients.
constexpr uint64_t kMaxCatchUpNs = 1'000'000'000;
// The fastest rate a service plays at: a smaller "ReportInterval" (the orientation service's modes 1 and 2)
// plays at this one.
constexpr uint64_t kMinPlayIntervalNs = 1'000'000;

// Declared ahead because tick() and scheduleTick() call each other.
void scheduleTick(HIDServiceClientRef service, uint64_t generation, uint64_t at);

// Under the lock: the next sample of a playing service into its batch, which is appended to ready once it
// is whole.
void playSampleLocked(PlayingTrace& playing, const HIDServiceClientRef& service,
                      std::vector<std::pair<HIDServiceClientRef, std::vector<HIDEventRef>>>& ready) {
    const uint64_t at = service->playNext;
    // Moved on before any return: tick() repeats until this time has passed now, and would not end
    // if a sample that is missing left it in place.
    service->playNext += service->playIntervalNs;
    auto stream = playing.streams.find({service->usagePage, service->usage});
    if (stream == playing.streams.end())
        return;
    // Seconds since the trace's start; a time before the start counts as offset 0.
    double elapsed = at > playing.start ? double(at - playing.start) * 1e-9 : 0.0;
    // Wraps the time into the loop: with a duration of 10 s, 23 s after the start gives offset 3.
    if (playing.duration > 0)
        elapsed = std::fmod(elapsed, playing.duration);
    const pvsim::HID::TraceSample* sample = playing.sampleAt(stream->second, elapsed);
    if (playing.file && !playing.file->failed().empty() && !playing.failureLogged) {
        // A failed file would report the same error at each later sample, so it is logged once for
        // the trace.
        playing.failureLogged = true;
        PVLOG_ERROR(hidLog(), "sensor trace stopped: %{public}s", playing.file->failed().c_str());
    }
    if (!sample)
        return;
    // The event bears its time on the grid, neither the sample's offset nor the time of delivery,
    // so late ticks do not distort the intervals a client measures. A sample with a payload
    // becomes a vendor-defined event of the service's usage pair.
    service->pendingBatch.push_back(
        sample->payload.empty()
            ? HIDEventCreate(stream->second.eventType, at, sample->values)
            : HIDEventCreateVendorDefinedEvent(at, service->usagePage, service->usage, 0, sample->payload));
    // From microseconds to nanoseconds, with a negative value taken as 0. It is read for each
    // sample, so a change takes effect without restarting the play.
    const uint64_t batchNs =
        uint64_t(std::max<int64_t>(0, integerProperty(*service, "BatchInterval"))) * 1000;
    // Events per batch: a batch interval of 100000 µs at one sample every 10 ms gives 10. An
    // interval no longer than the sample interval delivers each sample alone.
    const size_t perBatch = batchNs > service->playIntervalNs
                                // A trace's batch interval is outside input: past size_t it is "never".
                                ? PVSaturateRoundToInteger<size_t>(double(batchNs) / double(service->playIntervalNs))
                                : size_t(1);
    // At least, not exactly: the batch interval may have been lowered while more samples than that
    // were already waiting.
    if (service->pendingBatch.size() >= perBatch) {
        ready.emplace_back(service, std::vector<HIDEventRef>());
        // The swap hands the batch over and leaves the service with an empty one.
        ready.back().second.swap(service->pendingBatch);
    }
}

// A tick of a service at its next sample time: every playing service's samples up to now, in the order
// of their times, so that a trace file is read forwards.
void tick(const HIDServiceClientRef& service, uint64_t generation) {
    // Filled under the lock and delivered after it, since deliverEvents() takes the lock itself.
    std::vector<std::pair<HIDServiceClientRef, std::vector<HIDEventRef>>> ready;
    uint64_t next = 0;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // The tick is out of date when the service was removed or its play restarted or stopped
        // after the scheduling. Returning here also ends its chain of ticks.
        if (!service->live || service->playGeneration != generation || !sim().trace ||
            !service->playIntervalNs)
            return;
        PlayingTrace& playing = *sim().trace;
        const uint64_t now = PVMachAbsoluteTime();
        std::vector<HIDServiceClientRef> due;
        // Samples due for other services are taken too. Their own ticks then find nothing left to
        // play and only schedule their next one.
        for (const auto& candidate : sim().services) {
            if (!candidate->playIntervalNs || candidate->playNext > now)
                continue;
            // Whole intervals since the next sample's time, so missed + 1 samples are due.
            const uint64_t missed = (now - candidate->playNext) / candidate->playIntervalNs;
            // At least one sample is kept, even when a single interval is longer than the catch-up
            // limit.
            const uint64_t kept = std::max<uint64_t>(1, kMaxCatchUpNs / candidate->playIntervalNs);
            if (missed >= kept) {
                PVLOG_DEFAULT(hidLog(),
                              "sensor trace play of service 0x%{public}llx came %{public}.3f s late: "
                              "its oldest %{public}llu samples dropped",
                              static_cast<unsigned long long>(candidate->registryID),
                              double(now - candidate->playNext) * 1e-9,
                              static_cast<unsigned long long>(missed - kept + 1));
                // Skips whole intervals, so the service stays on its grid. At 10 ms, 100 samples
                // are kept: 1.5 s late means 150 missed, 51 are skipped and exactly 100 remain
                // due.
                candidate->playNext += (missed - kept + 1) * candidate->playIntervalNs;
            }
            due.push_back(candidate);
        }
        while (!due.empty()) {
            // Merges the services by time, one sample per round; samples of the same time go in
            // the order the trace declares their sensors.
            auto first = std::min_element(due.begin(), due.end(), [&playing](const auto& a, const auto& b) {
                return a->playNext != b->playNext ? a->playNext < b->playNext
                                                  : playing.streamOrder(*a) < playing.streamOrder(*b);
            });
            playSampleLocked(playing, *first, ready);
            // A service stays in the list until it has caught up with now.
            if ((*first)->playNext > now)
                due.erase(first);
        }
        // Read after the loop, so it lies in the future, whether this tick or another service's
        // took the samples.
        next = service->playNext;
    }
    for (auto& [target, batch] : ready)
        deliverEvents(target, std::move(batch));
    // The old generation is passed on: if the play was restarted during the deliveries, this new
    // tick returns at once and the restart's own chain carries on.
    scheduleTick(service, generation, next);
}

// The lateness moves only the moment the tick fires, not the sample grid, so samples come late and
// together but keep their own times. The queued block holds the service until it has run.
void scheduleTick(HIDServiceClientRef service, uint64_t generation, uint64_t at) {
    const uint64_t lateness = sim().tickLatenessNs.load(std::memory_order_relaxed);
    simQueue()->after(at + lateness,
                      [service = std::move(service), generation] { tick(service, generation); });
}

// Under the lock: (re)starts or stops the play of a service after its report interval changed or a
// trace arrived. Returns the time of its first sample, or 0 when it does not play (no interval, or no
// stream of its usage pair in the trace).
uint64_t restartPlayLocked(HIDServiceClient& service) {
    // Raised even when the service will not play, so that ticks already scheduled stop.
    ++service.playGeneration;
    service.pendingBatch.clear();
    service.playIntervalNs = 0;
    // In microseconds; zero, a negative value or a missing property leaves the service silent.
    const int64_t micros = integerProperty(service, "ReportInterval");
    if (micros <= 0 || !service.live || !sim().trace ||
        !sim().trace->streams.count({service.usagePage, service.usage}))
        return 0;
    // An interval of 500 µs, for example, becomes 1 ms.
    service.playIntervalNs =
        std::max(uint64_t(PVSecondsToNanoseconds(double(micros) * 1e-6)), kMinPlayIntervalNs);
    // One sensor clock for all services, as an IMU's: the grid runs from the trace's start, so services of
    // one rate sample the same instants (an accelerometer and a gyroscope sample of one time share it)
    // whenever their rate was set.
    const uint64_t now = PVMachAbsoluteTime();
    const uint64_t start = sim().trace->start;
    // The first grid time strictly after now. With a start of 0 and a 10 ms interval, 25 ms gives
    // 30 and 30 ms gives 40, so a sample already played at this instant is not played again.
    service.playNext =
        now < start ? start : start + ((now - start) / service.playIntervalNs + 1) * service.playIntervalNs;
    return service.playNext;
}

// Takes the lock itself, so it must be called without it.
void restartPlay(const HIDServiceClientRef& service) {
    uint64_t first = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        first = restartPlayLocked(*service);
        // Read under the same lock as the restart, so the time and the generation belong together.
        generation = service->playGeneration;
    }
    if (first)
        scheduleTick(service, generation, first);
}

// Gives an empty string for a null dictionary, a missing key or a value that is not a string.
std::string stringFor(const PVDictionaryRef& dictionary, std::string_view key) {
    auto value = dictionary ? dictionary->valueForKeyAs<PVString>(key) : nullptr;
    return value ? value->str() : std::string();
}

// Makes a service of each registry entry that names a usage page and a usage, both fitting 32
// bits; other entries are passed over.
void loadProfileServices() {
    for (const auto& entry : PVRegistry::entries()) {
        if (!entry->properties)
            continue;
        auto page = entry->properties->valueForKeyAs<PVNumber>("PrimaryUsagePage");
        auto usage = entry->properties->valueForKeyAs<PVNumber>("PrimaryUsage");
        int64_t pageValue = 0, usageValue = 0;
        if (!page || !usage || !page->getSInt64(pageValue) || !usage->getSInt64(usageValue) ||
            pageValue < 0 || usageValue < 0 || pageValue > UINT32_MAX || usageValue > UINT32_MAX)
            continue;
        pvsim::HID::ServiceDescription description;
        description.usagePage = uint32_t(pageValue);
        description.usage = uint32_t(usageValue);
        if (auto builtIn = entry->properties->valueForKeyAs<PVBoolean>("Built-In"))
            description.builtIn = builtIn->value();
        if (auto id = entry->properties->valueForKeyAs<PVNumber>("RegistryID"))
            id->getUInt64(description.registryID);
        // The whole dictionary goes along, so an entry's "ReportInterval" can start the play and
        // clients can match on its other keys.
        description.properties = entry->properties;
        pvsim::HID::addService(description);
    }
}

// Finds the trace the profile names and starts it. An ending with a registered reader is read into
// memory at once; any other path is opened as a text trace.
void loadProfileTrace() {
    auto hid = PVDevice::profile()->valueForKeyAs<PVDictionary>("HID");
    const std::string name = stringFor(hid, "SensorTrace");
    // Past this point hid cannot be null, since a null dictionary gives an empty name; the
    // period's lookup below relies on that.
    if (name.empty())
        return;
    // A leading slash means the path is used as it stands; otherwise the name is looked up among
    // the resources, and an empty result is a refusal.
    const std::string path = name[0] == '/' ? name : PVResources::path(name);
    if (path.empty()) {
        PVLOG_ERROR(hidLog(), "sensor trace name refused: %{public}s", name.c_str());
        return;
    }
    pvsim::HID::TraceReader reader = nullptr;
    {
        // The reader is copied under the lock and called after it. When several endings fit the
        // path, the last in the map's order is taken.
        std::lock_guard<std::mutex> lock(sim().mutex);
        for (const auto& [extension, candidate] : sim().readers)
            if (path.size() > extension.size() &&
                path.compare(path.size() - extension.size(), extension.size(), extension) == 0)
                reader = candidate;
    }
    // A world's feeds share one clock; any other trace plays from the first client on. A period names the
    // length of a loop whose samples thin out (a night's few).
    const uint64_t start = pvsim::profileWorldClockStart();
    double period = 0;
    // The test is written as a negation so that NaN is refused along with infinity, zero and
    // negative numbers. A refused period becomes 0, which leaves the trace its own length.
    if (auto value = hid->valueForKeyAs<PVNumber>("SensorTracePeriod");
        value && value->getDouble(period) && !(std::isfinite(period) && period > 0)) {
        PVLOG_ERROR(hidLog(), "sensor trace period refused: a positive number of seconds is needed");
        period = 0;
    }
    pvsim::HID::TraceParseResult parsed;
    if (reader) {
        // Gives the refusal logged below a reason when the reader named none.
        if (!reader(path, parsed.trace, parsed.error) && parsed.error.empty())
            parsed.error = "unreadable";
        if (parsed.ok()) {
            PVLOG_DEFAULT(hidLog(), "playing sensor trace %{public}s, %{public}zu samples", path.c_str(),
                          parsed.trace.samples.size());
            pvsim::HID::playTrace(std::move(parsed.trace), start, period);
            return;
        }
    } else if (auto file = pvsim::HID::TraceFile::open(path, parsed)) {
        // A text trace is read as it plays.
        PVLOG_DEFAULT(hidLog(), "playing sensor trace %{public}s, %{public}zu samples", path.c_str(),
                      file->sampleCount());
        // A period that ended at or before the last sample would wrap the loop before reaching it,
        // so the file's own length is used instead.
        if (period > 0 && period <= file->lastOffset()) {
            PVLOG_ERROR(hidLog(), "sensor trace period %{public}f refused: it must lie after the last sample",
                        period);
            period = 0;
        }
        pvsim::HID::playTrace(std::move(file), start, period);
        return;
    }
    // Reached when the reader or the opening of the file failed; both left their reason in parsed.
    PVLOG_ERROR(hidLog(), "sensor trace %{public}s refused, line %{public}zu: %{public}s", path.c_str(),
                parsed.errorLine, parsed.error.c_str());
}

// Depth first, the event itself before its children, so the outermost match on a branch wins. The
// search ends eight levels below the root. The result points into the event and lasts only as long
// as it does.
const HIDEvent* findEventOfType(const HIDEvent& event, HIDEventType type, int depth = 0) {
    if (event.type() == type)
        return &event;
    if (depth >= 8)
        return nullptr;
    for (const auto& child : event.children())
        if (const HIDEvent* found = findEventOfType(*child, type, depth + 1))
            return found;
    return nullptr;
}

} // namespace

// ---- events ----

HIDEventRef HIDEventCreate(HIDEventType type, uint64_t timestamp, std::vector<double> values) {
    // Events are const once made, because one object is shared by the service's record and the
    // lists of several clients.
    return std::make_shared<const HIDEvent>(type, timestamp, std::move(values));
}

HIDEventRef HIDEventCreateVendorDefinedEvent(uint64_t timestamp, uint32_t usagePage, uint32_t usage,
                                             uint32_t version, std::vector<uint8_t> bytes) {
    // Built as a changeable object, since the bytes are set after construction, and handed out as
    // const. Page, usage and version are also the event's first three values, so they can be read
    // as fields.
    auto event =
        std::make_shared<HIDEvent>(kHIDEventTypeVendorDefined, timestamp,
                                   std::vector<double>{double(usagePage), double(usage), double(version)});
    event->setVendorData({usagePage, usage, version, std::move(bytes)});
    return event;
}

// A field holds the event type in its upper 16 bits and the value's index in the lower 16:
// 0x000D0001 asks for value 1 of type 13. A null event, an absent type and an index past the end
// all give 0, which a caller cannot tell from a real 0.
double HIDEventGetFloatValueOfChild(const HIDEventRef& event, HIDEventField field) {
    if (!event)
        return 0;
    const HIDEvent* holder = findEventOfType(*event, field >> 16);
    const size_t index = field & 0xFFFFu;
    if (!holder || index >= holder->values().size())
        return 0;
    return holder->values()[index];
}

// Looks at the event and then at its direct children only, less deep than the search by type. The
// pointer belongs to the event that holds the data.
const HIDEvent::VendorData* HIDEventGetVendorDefinedData(const HIDEventRef& event) {
    if (!event)
        return nullptr;
    if (event->vendorData())
        return event->vendorData();
    for (const auto& child : event->children())
        if (child && child->vendorData())
            return child->vendorData();
    return nullptr;
}

// ---- event-system client ----

HIDEventSystemClientRef HIDEventSystemClientCreateWithType(void*, int clientType, const PVDictionaryRef&) {
    bool checkProfile = false;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        note(sim(), "HIDEventSystemClientCreateWithType", 0, {}, PVNumber::createSInt32(clientType));
        // Returns before the profile is marked as checked, so a later creation that succeeds still
        // loads it.
        if (sim().clientCreateFails)
            return nullptr;
        checkProfile = !sim().profileChecked;
        // Marked before the loading, so a client created meanwhile on another thread does not load
        // the profile a second time.
        sim().profileChecked = true;
    }
    // Loading adds services and starts the trace, which take the lock themselves, so it runs
    // between the two locked parts.
    if (checkProfile)
        pvsim::HID::loadProfile();
    auto client = std::make_shared<HIDEventSystemClient>();
    client->type = clientType;
    std::lock_guard<std::mutex> lock(sim().mutex);
    // Entered only after the loading, so the profile's services are not announced to this client;
    // it finds them by copying the services.
    sim().clients.push_back(client);
    return client;
}

int HIDEventSystemClientGetType(const HIDEventSystemClientRef& client) {
    return client ? client->type : 0;
}

// A client has one run loop: scheduling again replaces it, while blocks already posted stay on the
// earlier one.
void HIDEventSystemClientScheduleWithRunLoop(const HIDEventSystemClientRef& client,
                                             const PVRunLoopRef& runLoop, const PVRunLoopMode& mode) {
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    client->runLoop = runLoop;
    client->mode = mode;
}

// The loop and mode passed in are not compared with the scheduled ones. Blocks posted before this
// call can still run.
void HIDEventSystemClientUnscheduleFromRunLoop(const HIDEventSystemClientRef& client, const PVRunLoopRef&,
                                               const PVRunLoopMode&) {
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    client->runLoop.reset();
}

// Replaces the earlier callback, also for deliveries already posted, because the slot is read when
// the block runs.
void HIDEventSystemClientRegisterEventCallback(const HIDEventSystemClientRef& client,
                                               HIDEventSystemClientEventCallback callback, void* target,
                                               void* refcon) {
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    client->event = {callback, target, refcon};
}

// Unregistering is registering a null callback, which the posted blocks skip.
void HIDEventSystemClientUnregisterEventCallback(const HIDEventSystemClientRef& client) {
    HIDEventSystemClientRegisterEventCallback(client, nullptr, nullptr, nullptr);
}

void HIDEventSystemClientRegisterResetCallback(const HIDEventSystemClientRef& client,
                                               HIDEventSystemClientResetCallback callback, void* target,
                                               void* refcon) {
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    client->reset = {callback, target, refcon};
}

void HIDEventSystemClientUnregisterResetCallback(const HIDEventSystemClientRef& client) {
    HIDEventSystemClientRegisterResetCallback(client, nullptr, nullptr, nullptr);
}

void HIDEventSystemClientRegisterDeviceMatchingCallback(const HIDEventSystemClientRef& client,
                                                        HIDEventSystemClientServiceCallback callback,
                                                        void* target, void* refcon) {
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    client->matching = {callback, target, refcon};
}

void HIDEventSystemClientUnregisterDeviceMatchingCallback(const HIDEventSystemClientRef& client) {
    HIDEventSystemClientRegisterDeviceMatchingCallback(client, nullptr, nullptr, nullptr);
}

// Affects deliveries made from now on; a block already posted is not matched again. A null list
// lifts the restriction.
void HIDEventSystemClientSetMatchingMultiple(const HIDEventSystemClientRef& client,
                                             const PVArrayRef& matching) {
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "HIDEventSystemClientSetMatchingMultiple", 0, {}, matching);
    client->matchingList = matching;
}

// A snapshot in order of arrival, empty for a null client.
std::vector<HIDServiceClientRef> HIDEventSystemClientCopyServices(const HIDEventSystemClientRef& client) {
    std::vector<HIDServiceClientRef> out;
    if (!client)
        return out;
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (const auto& service : sim().services)
        if (service->live && matches(*client, *service))
            out.push_back(service);
    return out;
}

// A null value is refused, so a property can be replaced but not removed here. The stored values
// are only read back and do not influence deliveries.
bool HIDEventSystemClientSetProperty(const HIDEventSystemClientRef& client, std::string_view key,
                                     const PVTypeRef& value) {
    if (!client || !value)
        return false;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "HIDEventSystemClientSetProperty", 0, std::string(key), value);
    client->properties[std::string(key)] = value;
    return true;
}

PVTypeRef HIDEventSystemClientCopyProperty(const HIDEventSystemClientRef& client, std::string_view key) {
    if (!client)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto found = client->properties.find(key);
    return found == client->properties.end() ? nullptr : found->second;
}

// ---- service client ----

uint64_t HIDServiceClientGetRegistryID(const HIDServiceClientRef& service) {
    return service ? service->registryID : 0;
}

// Answers for a removed service too, since its properties stay with the handle.
PVTypeRef HIDServiceClientCopyProperty(const HIDServiceClientRef& service, std::string_view key) {
    if (!service)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto found = service->properties.find(key);
    return found == service->properties.end() ? nullptr : found->second;
}

bool HIDServiceClientSetProperty(const HIDServiceClientRef& service, std::string_view key,
                                 const PVTypeRef& value) {
    if (!service || !value)
        return false;
    bool replay = false;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // Noted before the checks, so the journal also holds writes that are then refused.
        note(sim(), "HIDServiceClientSetProperty", service->registryID, std::string(key), value);
        if (!service->live || sim().writesRefused)
            return false;
        service->properties[std::string(key)] = value;
        // Only this key moves the sample grid. Writing it again with the same value also restarts
        // the play and drops a batch in progress.
        replay = key == "ReportInterval";
    }
    // Called outside the block above because it takes the lock again.
    if (replay)
        restartPlay(service);
    return true;
}

// The newest event of the type, or null when there is none or the service was removed; reading
// does not use it up.
HIDEventRef HIDServiceClientCopyEvent(const HIDServiceClientRef& service, HIDEventType type,
                                      const PVDictionaryRef&, uint32_t) {
    if (!service)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "HIDServiceClientCopyEvent", service->registryID);
    auto found = service->current.find(type);
    return service->live && found != service->current.end() ? found->second : nullptr;
}

// ---- fast path ----

HIDServiceClientRef HIDServiceClientFastPathInit(const HIDServiceClientRef& service,
                                                 const PVDictionaryRef& properties) {
    if (!service)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "HIDServiceClientFastPathInit", service->registryID, {}, properties);
    // A handle whose parent still exists is itself a channel, and no channel is opened on a
    // channel.
    if (!service->live || !service->parent.expired() || sim().fastPathFails)
        return nullptr;
    // The channel takes over the identifier and usage pair but starts with empty properties of its
    // own.
    auto channel = std::make_shared<HIDServiceClient>();
    channel->registryID = service->registryID;
    channel->usagePage = service->usagePage;
    channel->usage = service->usage;
    channel->parent = service;
    channel->fastPathOpen = true;
    channel->fastPathClient = sim().nextFastPathClient++;
    std::erase_if(service->channels, [](const std::weak_ptr<HIDServiceClient>& c) {
        auto held = c.lock();
        return !held || !held->fastPathOpen;
    });
    service->channels.push_back(channel);
    return channel;
}

namespace {
// Under the facility's lock: the channel's service while the channel is open and the service live.
HIDServiceClientRef openChannelService(const HIDServiceClient& channel) {
    // Null as well for a handle that is not a channel, since its parent is empty. The returned
    // reference keeps the service alive while the caller uses it.
    auto service = channel.parent.lock();
    return channel.fastPathOpen && service && service->live ? service : nullptr;
}
} // namespace

// A closed channel is not opened again; a client needs a new one, which gets a new number.
void HIDServiceClientFastPathInvalidate(const HIDServiceClientRef& channel) {
    if (!channel)
        return;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "HIDServiceClientFastPathInvalidate", channel->registryID);
    channel->fastPathOpen = false;
}

// Returns the service's last delivered event of whatever type, and the same one again until
// another delivery.
HIDEventRef HIDServiceClientFastPathCopyEvent(const HIDServiceClientRef& channel, const PVDictionaryRef&,
                                              uint32_t) {
    if (!channel)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "HIDServiceClientFastPathCopyEvent", channel->registryID);
    auto service = openChannelService(*channel);
    return service ? service->latest : nullptr;
}

PVTypeRef HIDServiceClientFastPathCopyProperty(const HIDServiceClientRef& channel, std::string_view key) {
    if (!channel)
        return nullptr;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!openChannelService(*channel))
        return nullptr;
    // Answered from the channel's number ahead of any stored property of that name, as four bytes
    // with the lowest first: 258 gives 2, 1, 0, 0. fastPathClients() reports the same number.
    if (key == "client") {
        const uint32_t id = channel->fastPathClient;
        const uint8_t bytes[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
        return PVData::create(bytes, sizeof bytes);
    }
    auto found = channel->properties.find(key);
    return found == channel->properties.end() ? nullptr : found->second;
}

bool HIDServiceClientFastPathSetProperty(const HIDServiceClientRef& channel, std::string_view key,
                                         const PVTypeRef& value) {
    if (!channel || !value)
        return false;
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), "HIDServiceClientFastPathSetProperty", channel->registryID, std::string(key), value);
    if (!openChannelService(*channel) || sim().writesRefused)
        return false;
    // Stored on the channel alone: the service and its other channels do not see it, and a
    // "ReportInterval" written here does not change the play.
    channel->properties[std::string(key)] = value;
    return true;
}

// ---- simulation ----

namespace pvsim::HID {

// Returns the services, the trace, the failure switches and the journal to their start. Clients
// keep their registrations, and trace readers stay set.
void reset() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (const auto& service : sim().services) {
        // Handles still held outside turn dead, and raising the generation below stops their
        // ticks.
        service->live = false;
        ++service->playGeneration;
    }
    sim().services.clear();
    sim().allServices.clear();
    sim().nextRegistryID = kFirstRegistryID;
    sim().trace.reset();
    sim().clientCreateFails = false;
    sim().writesRefused = false;
    sim().fastPathFails = false;
    sim().tickLatenessNs.store(0, std::memory_order_relaxed);
    // True, not false: a client created after a reset does not load the profile, which then takes
    // a call to loadProfile().
    sim().profileChecked = true;
    sim().journal.clear();
}

// The services come first, so that starting the trace puts all of them into play in one step.
void loadProfile() {
    loadProfileServices();
    loadProfileTrace();
}

// Adds the service, announces it to matching clients and starts its play if it has an interval and
// the trace a stream for it.
HIDServiceClientRef addService(const ServiceDescription& description) {
    auto service = std::make_shared<HIDServiceClient>();
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        uint64_t id = description.registryID;
        // An identifier of 0, or one already used even by a removed service, is replaced by the
        // next free one.
        if (id == 0 || sim().allServices.count(id)) {
            while (sim().allServices.count(sim().nextRegistryID))
                ++sim().nextRegistryID;
            id = sim().nextRegistryID++;
        }
        service->registryID = id;
        service->usagePage = description.usagePage;
        service->usage = description.usage;
        if (description.properties)
            for (const auto& [key, value] : *description.properties)
                service->properties[key] = value;
        // These three are set after the description's own properties and override them, so that
        // matching agrees with the fields.
        service->properties["PrimaryUsagePage"] = PVNumber::createSInt64(description.usagePage);
        service->properties["PrimaryUsage"] = PVNumber::createSInt64(description.usage);
        service->properties["Built-In"] = PVBoolean::create(description.builtIn);
        sim().services.push_back(service);
        sim().allServices[id] = service;
    }
    // Outside the lock, which raiseMatching() and restartPlay() each take.
    raiseMatching(service);
    // A device that reports at its own rate (its description names a "ReportInterval", as a digitizer's
    // does) plays the trace without a client asking for a rate.
    restartPlay(service);
    return service;
}

void removeService(uint64_t registryID) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto found = sim().allServices.find(registryID);
    if (found == sim().allServices.end())
        return;
    // The service stays known by its identifier but leaves the list, so it is no longer matched or
    // played.
    found->second->live = false;
    ++found->second->playGeneration;
    auto& list = sim().services;
    list.erase(std::remove(list.begin(), list.end(), found->second), list.end());
}

// Finds removed services as well; only an unknown identifier gives null.
HIDServiceClientRef service(uint64_t registryID) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    auto found = sim().allServices.find(registryID);
    return found == sim().allServices.end() ? nullptr : found->second;
}

// The numbers of the channels still open, in the order they were opened; none for a removed
// service.
std::vector<uint32_t> fastPathClients(const HIDServiceClientRef& service) {
    std::vector<uint32_t> out;
    if (!service)
        return out;
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!service->live)
        return out;
    for (const auto& weak : service->channels)
        if (auto channel = weak.lock(); channel && channel->fastPathOpen)
            out.push_back(channel->fastPathClient);
    return out;
}

// The earliest arrival wins when several live services share the usage pair.
HIDServiceClientRef serviceForUsage(uint32_t usagePage, uint32_t usage) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (const auto& service : sim().services)
        if (service->usagePage == usagePage && service->usage == usage)
            return service;
    return nullptr;
}

// Searches from the newest call back, across service and channel writes alike. Refused writes
// count too, and a write the journal has already dropped is not found.
PVTypeRef writtenProperty(uint64_t registryID, const std::string& key) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (auto it = sim().journal.rbegin(); it != sim().journal.rend(); ++it)
        if (it->registryID == registryID && it->key == key &&
            (it->name == "HIDServiceClientSetProperty" || it->name == "HIDServiceClientFastPathSetProperty"))
            return it->value;
    return nullptr;
}

void postEvent(uint64_t registryID, const HIDEventRef& event) {
    postEvents(registryID, {event});
}

// The service is looked up first and the lock released again; deliverEvents() then checks once
// more that it is live. A list of nulls alone ends up empty and delivers nothing.
void postEvents(uint64_t registryID, const std::vector<HIDEventRef>& events) {
    auto target = service(registryID);
    if (!target || events.empty())
        return;
    // Null events are left out; a batch without one (the usual case) is copied whole.
    std::vector<HIDEventRef> list;
    if (std::find(events.begin(), events.end(), nullptr) == events.end()) {
        list = events;
    } else {
        list.reserve(events.size());
        for (const auto& event : events)
            if (event)
                list.push_back(event);
    }
    deliverEvents(target, std::move(list));
}

// Goes to every scheduled client, without regard to its matching list, since a reset concerns no
// single service.
void raiseReset() {
    std::vector<HIDEventSystemClientRef> targets;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        targets = liveClients(sim());
    }
    for (const auto& client : targets) {
        std::weak_ptr<HIDEventSystemClient> weak = client;
        post(client, [weak] {
            auto c = weak.lock();
            if (!c)
                return;
            Slot<HIDEventSystemClientResetCallback> slot;
            {
                std::lock_guard<std::mutex> lock(sim().mutex);
                slot = c->reset;
            }
            if (slot.callback)
                slot.callback(slot.target, slot.refcon);
        });
    }
}

namespace {

// Starts a trace: offset 0 at start (machine time), the services' play restarted.
void startPlaying(std::shared_ptr<PlayingTrace> playing, uint64_t start) {
    // A start of 0 means now. It is set before the trace is published under the lock, where ticks
    // can reach it.
    playing->start = start ? start : PVMachAbsoluteTime();
    std::vector<std::pair<HIDServiceClientRef, std::pair<uint64_t, uint64_t>>> restarts;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // Replaces a trace already playing; the restarts below raise the generations, so ticks of
        // the earlier one end.
        sim().trace = std::move(playing);
        for (const auto& service : sim().services)
            if (const uint64_t first = restartPlayLocked(*service))
                restarts.push_back({service, {service->playGeneration, first}});
    }
    for (auto& [service, play] : restarts)
        scheduleTick(service, play.first, play.second);
}

// The offset at which a trace starts again: a sample's step after its last one.
double loopDuration(size_t count, double first, double last) {
    // The step is the mean distance between samples: five samples from 0 to 4 s give a step of 1
    // and a loop of 5 s. Without it the last and first samples would fall on the same instant. A
    // single sample, or samples all at one offset, get a step of 1 s.
    if (count == 0)
        return 0;
    const double step = count > 1 ? (last - first) / double(count - 1) : 1.0;
    return last + (step > 0 ? step : 1.0);
}

} // namespace

// Plays a trace held in memory, whose samples must be in offset order for the search and for the
// loop's length.
void playTrace(Trace trace, uint64_t start, double period) {
    auto playing = std::make_shared<PlayingTrace>();
    // Moved into its final place first, because the streams below keep pointers to the samples.
    playing->trace = std::move(trace);
    for (const auto& sample : playing->trace.samples) {
        // A sample naming a sensor the trace does not declare is left out of the streams.
        if (sample.sensor >= playing->trace.sensors.size())
            continue;
        const TraceSensor& sensor = playing->trace.sensors[sample.sensor];
        auto& stream = playing->streams[{sensor.usagePage, sensor.usage}];
        stream.eventType = sensor.eventType;
        stream.order = std::min(stream.order, sample.sensor);
        stream.samples.push_back(&sample);
    }
    const auto& samples = playing->trace.samples;
    if (!samples.empty())
        playing->duration = loopDuration(samples.size(), samples.front().offset, samples.back().offset);
    // A given period replaces the computed length: with the last sample at 100 s and a period of
    // 500 s, that sample holds until the loop starts again.
    if (period > 0)
        playing->duration = period;
    startPlaying(std::move(playing), start);
}

// Plays a file that is read along the way, so the streams hold sensor indices instead of samples.
void playTrace(std::unique_ptr<TraceFile> file, uint64_t start, double period) {
    if (!file)
        return;
    auto playing = std::make_shared<PlayingTrace>();
    const auto& sensors = file->sensors();
    for (size_t i = 0; i < sensors.size(); ++i) {
        auto& stream = playing->streams[{sensors[i].usagePage, sensors[i].usage}];
        stream.eventType = sensors[i].eventType;
        stream.order = std::min(stream.order, i);
        stream.sensors.push_back(i);
    }
    // Computed before the file is moved into the playing trace, as it reads from it.
    playing->duration =
        period > 0 ? period : loopDuration(file->sampleCount(), file->firstOffset(), file->lastOffset());
    playing->file = std::move(file);
    startPlaying(std::move(playing), start);
}

// A null reader removes the entry. Readers are consulted when the profile's trace is loaded, so a
// trace already playing is not affected.
void setTraceReader(const std::string& extension, TraceReader reader) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (reader)
        sim().readers[extension] = reader;
    else
        sim().readers.erase(extension);
}

void stopTrace() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // Cleared before the loop, so each restart finds no trace and leaves its service stopped.
    // Events already recorded stay readable.
    sim().trace.reset();
    for (const auto& service : sim().services)
        restartPlayLocked(*service);
}

void setClientCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().clientCreateFails = fails;
}

// Covers writes to services and channels; properties of a client are still accepted.
void setPropertyWritesRefused(bool refused) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().writesRefused = refused;
}

// Only the opening of new channels fails; those already open go on working.
void setFastPathFails(bool fails) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().fastPathFails = fails;
}

// Applies to ticks scheduled from now on. Zero, a negative number and NaN all switch the lateness
// off.
void setTickLateness(double seconds) {
    sim().tickLatenessNs.store(seconds > 0 ? uint64_t(PVSecondsToNanoseconds(seconds)) : 0,
                               std::memory_order_relaxed);
}

std::vector<Call> journal() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().journal;
}

// Works on the copy journal() returns, so entries can be moved out without the lock and the
// journal itself stays whole.
std::vector<Call> journalOf(const std::string& name) {
    std::vector<Call> out;
    for (auto& call : journal())
        if (call.name == name)
            out.push_back(std::move(call));
    return out;
}

void clearJournal() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().journal.clear();
}

// Lets callers elsewhere enter a call in sequence with those made here, under the same bound on
// the journal's length.
void recordCall(Call call) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    note(sim(), std::move(call.name), call.registryID, std::move(call.key), std::move(call.value));
}

} // namespace pvsim::HID
