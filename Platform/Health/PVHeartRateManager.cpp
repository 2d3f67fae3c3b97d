/*
 * Feeds simulated heart-rate readings to the managers of this process. A script line or a test's
 * post becomes data, an error or neither, goes to each live manager, and is dropped or queued to
 * that manager's handler according to its delivery mode. One shared Sensor keeps the manager list,
 * journal and load state under its own mutex, and each manager guards its mode, queue and handler
 * with another; the two are taken in turn, not nested. Set the handler and queue before starting
 * updates, since starting may play samples that are already due.
 */
#include "Platform/Health/PVHeartRateManager.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Sim/PVSimScript.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace {

PVLogRef simLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Simulation", "HeartRate");
    return log;
}

constexpr size_t kMaxLineBytes = 4096;

// The simulated sensor: the live managers, the journal and the script being played, under one lock.
struct Sensor {
    std::mutex mutex;
    // Weak, so the list keeps no manager alive; liveManagers removes the expired entries.
    std::vector<std::weak_ptr<PVHeartRateManager>> managers;
    std::vector<std::string> journal;
    bool loaded = false;
    uint64_t generation = 0; // bumped by reset: a script of before plays no further
};

Sensor& sensor() {
    // Never deleted, so a thread still playing a script at process exit does not meet a destroyed
    // mutex.
    static Sensor* s = new Sensor;
    return *s;
}

void record(const std::string& entry) {
    std::lock_guard<std::mutex> lock(sensor().mutex);
    sensor().journal.push_back(entry);
}

// Hands out strong references gathered under the lock, so callers can deliver without holding it
// and no manager is destroyed halfway through its delivery.
std::vector<std::shared_ptr<PVHeartRateManager>> liveManagers() {
    std::vector<std::shared_ptr<PVHeartRateManager>> out;
    std::lock_guard<std::mutex> lock(sensor().mutex);
    auto& list = sensor().managers;
    for (auto it = list.begin(); it != list.end();) {
        if (auto m = it->lock()) {
            out.push_back(std::move(m));
            ++it;
        } else {
            it = list.erase(it);
        }
    }
    return out;
}

void deliverToAll(const std::optional<PVHeartRateData>& data, const std::optional<PVHeartRateError>& error,
                  bool fromScript) {
    for (const auto& m : liveManagers())
        m->deliver(data, error, fromScript);
}

// A script line as a sample (or an error, or a delivery without data): false, with why, for one the
// sensor does not know.
bool sampleOf(const pvsim::ScriptLine& line, pvsim::HeartRate::ScriptSample& out, std::string& why) {
    out.at = line.at;
    out.data.reset();
    out.error.reset();
    if (line.kind == "sample") {
        PVHeartRateData d;
        d.heartRate = line.number("hr");
        d.confidence = line.number("confidence");
        const double mode = line.values.count("mode") ? line.number("mode") : 1,
                     context = line.number("context");
        // The range tests are negated so that NaN, which fails every comparison, is refused too.
        // They must precede the casts, because converting an out-of-range double to int32_t is
        // undefined: a mode of 2147483648 is refused, while 2.9 becomes 2.
        if (!std::isfinite(d.heartRate) || !std::isfinite(d.confidence) ||
            !(mode >= INT32_MIN && mode <= INT32_MAX) || !(context >= INT32_MIN && context <= INT32_MAX)) {
            why = "a field is not a finite number";
            return false;
        }
        d.mode = int32_t(mode);
        d.context = int32_t(context);
        out.data = d;
    } else if (line.kind == "error") {
        const double code = line.number("code");
        const std::optional<long> whole = PVTruncateToInteger<long>(code);
        // A finite code that does not fit a long refuses the line; a non-finite one passes, and
        // becomes 0 if the conversion gives no value.
        if (std::isfinite(code) && !whole) {
            why = "the code is past a long";
            return false;
        }
        out.error = PVHeartRateError{whole.value_or(0), "simulated heart-rate error"};
    } else if (line.kind != "nodata") {
        why = "unknown kind " + line.kind;
        return false;
    }
    return true;
}

// Plays a script on the simulation's shared player from startNs (0: now); a reset ends it.
bool startPlay(const std::string& name, uint64_t startNs) {
    const std::string path = !name.empty() && name[0] == '/' ? name : PVResources::path(name);
    // The play remembers the generation it began in: started in 0, it stops being current once
    // reset has made it 1. The lock ends with this block because the callbacks below take the same
    // non-recursive mutex.
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(sensor().mutex);
        generation = sensor().generation;
    }
    pvsim::ScriptPlay play;
    play.what = "heart-rate script";
    play.startNs = startNs;
    play.current = [generation] {
        std::lock_guard<std::mutex> lock(sensor().mutex);
        return sensor().generation == generation;
    };
    play.post = [name](const pvsim::ScriptLine& line) {
        pvsim::HeartRate::ScriptSample sample;
        std::string why;
        if (!sampleOf(line, sample, why)) {
            PVLOG_ERROR(simLog(), "heart-rate script %{public}s line at %.3f skipped: %{public}s",
                        name.c_str(), line.at, why.c_str());
            return;
        }
        deliverToAll(sample.data, sample.error, true);
    };
    return pvsim::playScriptFile(path, std::move(play));
}

// The framework's loading: once per process (until a reset), playing the profile's script. The sensor
// starts with the first manager that starts updates, so the samples a script has due then (at the
// world's clock) reach that manager, whichever thread plays them first.
void loadOnce() {
    {
        std::lock_guard<std::mutex> lock(sensor().mutex);
        if (sensor().loaded)
            return;
        // Set in the same locked section as the test, so of two managers starting together just
        // one loads. It stays set even when the profile names no script. The lock must be gone
        // before startPlay, which takes it again.
        sensor().loaded = true;
        sensor().journal.push_back("load");
    }
    auto heartRate =
        PVDevice::profile() ? PVDevice::profile()->valueForKeyAs<PVDictionary>("HeartRate") : nullptr;
    auto script = heartRate ? heartRate->valueForKeyAs<PVString>("Script") : nullptr;
    if (script && !script->str().empty())
        startPlay(script->str(), pvsim::profileWorldClockStart());
}

bool isNonUI() {
    auto type = PVCast<PVString>(PVDevice::copyAnswer("ReleaseType"));
    return type && type->str() == "NonUI";
}

} // namespace

// Returns null when the device's ReleaseType is NonUI, so callers have to check.
std::shared_ptr<PVHeartRateManager> PVHeartRateManager::create() {
    if (isNonUI())
        return nullptr;
    auto manager = std::make_shared<PVHeartRateManager>(Passkey{});
    std::lock_guard<std::mutex> lock(sensor().mutex);
    sensor().managers.push_back(manager);
    return manager;
}

PVHeartRateManager::~PVHeartRateManager() = default;

// Handler and queue are kept, so a later start delivers to them again. Blocks already queued still
// run after this returns.
int PVHeartRateManager::stopUpdates() {
    record("stop");
    std::lock_guard<std::mutex> lock(fMutex);
    fDelivery = kDeliveryStopped;
    return 0;
}

void PVHeartRateManager::startOpportunisticUpdates() {
    record("opportunistic");
    {
        // The mode is set before loading because deliver drops whatever reaches a stopped manager.
        // The lock is released first, since a delivery during loading would take it again.
        std::lock_guard<std::mutex> lock(fMutex);
        fDelivery = kDeliveryOpportunistic;
    }
    loadOnce();
}

// The options go into the journal and change nothing else here. This mode skips the interval check
// in deliver.
void PVHeartRateManager::startStreamingUpdates(uint32_t options) {
    record("streaming options=" + std::to_string(options));
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fDelivery = kDeliveryStreaming;
    }
    loadOnce();
}

void PVHeartRateManager::setDeliveryQueue(PVDispatchQueueRef queue) {
    record("queue");
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue = std::move(queue);
}

void PVHeartRateManager::setDataHandler(PVHeartRateDataHandler handler) {
    record("handler");
    std::lock_guard<std::mutex> lock(fMutex);
    // Shared, so that blocks already queued keep the handler they were made with when it is
    // replaced. An empty function is stored as null, which deliver tests for.
    fHandler = handler ? std::make_shared<PVHeartRateDataHandler>(std::move(handler)) : nullptr;
}

// Leaves a journal entry such as "workout activity=5 indoor=1"; delivery is not affected.
void PVHeartRateManager::setUserWorkoutSession(int32_t activityCode, bool indoor) {
    record("workout activity=" + std::to_string(activityCode) + " indoor=" + (indoor ? "1" : "0"));
}

PVHeartRateManager::Delivery PVHeartRateManager::delivery() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDelivery;
}

void PVHeartRateManager::deliver(const std::optional<PVHeartRateData>& data,
                                 const std::optional<PVHeartRateError>& error, bool fromScript) {
    std::shared_ptr<PVHeartRateDataHandler> handler;
    PVDispatchQueueRef queue;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fDelivery == kDeliveryStopped || !fHandler)
            return;
        // Thins script entries, errors and empty ones included, to one per kOpportunisticInterval;
        // test posts bypass this and do not touch the time. The flag lets the first entry through
        // whatever the clock says. A dropped entry leaves fLastOpportunistic alone, so after a
        // delivery at 100 s the wait counts from 100 s however many are dropped.
        if (fDelivery == kDeliveryOpportunistic && fromScript) {
            const double now = double(PVMachAbsoluteTime()) * 1e-9;
            if (fDeliveredOpportunistic && now - fLastOpportunistic < kOpportunisticInterval)
                return;
            fDeliveredOpportunistic = true;
            fLastOpportunistic = now;
        }
        handler = fHandler;
        queue = fQueue ? fQueue : PVDispatchQueue::global();
    }
    // Queued after the lock is released and with everything copied, so the handler may call back
    // into the manager, and the block does not depend on the manager still existing.
    queue->async([handler, data, error] { (*handler)(data, error); });
}

namespace pvsim::HeartRate {

std::vector<std::string> journal() {
    std::lock_guard<std::mutex> lock(sensor().mutex);
    return sensor().journal;
}

void clearJournal() {
    std::lock_guard<std::mutex> lock(sensor().mutex);
    sensor().journal.clear();
}

void post(const PVHeartRateData& data) {
    deliverToAll(data, std::nullopt, false);
}

void postError(long code, const std::string& description) {
    deliverToAll(std::nullopt, PVHeartRateError{code, description}, false);
}

void postNoData() {
    deliverToAll(std::nullopt, std::nullopt, false);
}

// Leaves the loaded flag untouched, so the profile's script can still be played by the first start
// of updates.
bool playScript(const std::string& script) {
    return startPlay(script, 0);
}

bool parseScriptLine(const std::string& line, ScriptSample& out, std::string& why) {
    // A line of 4096 bytes passes and one of 4097 does not. The message spells the number out, so
    // it must change together with kMaxLineBytes.
    if (line.size() > kMaxLineBytes) {
        why = "longer than 4096 bytes";
        return false;
    }
    pvsim::ScriptLine parsed;
    // Qualified because this function's own name hides the outer one.
    if (!pvsim::parseScriptLine("heart-rate script", line, parsed)) {
        why = "no time (0 to 1e6 s) and kind";
        return false;
    }
    return sampleOf(parsed, out, why);
}

size_t managerCount() {
    return liveManagers().size();
}

// Managers stay listed with their mode, queue and handler. Clearing the loaded flag makes the next
// start of updates play the profile's script again.
void reset() {
    std::lock_guard<std::mutex> lock(sensor().mutex);
    ++sensor().generation;
    sensor().journal.clear();
    sensor().loaded = false;
}

} // namespace pvsim::HeartRate
