/*
 * Tracks power assertions in one mutex-guarded table keyed by ID. An entry leaves the table by
 * release or by time-out, and whichever comes first erases it; the other finds nothing and does
 * nothing. Timers capture only the ID, never a pointer into the table, so a late callback is
 * harmless. Timers are cancelled with the mutex released, since a running callback may be waiting
 * for it.
 */
#include "Platform/Device/PVPower.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimerService.h"

#include <cmath>
#include <map>
#include <mutex>

namespace {

PVLogRef powerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Power");
    return log;
}

struct Assertion {
    std::string name;
    double timeout = 0;
    PVTimerToken timer = kPVTimerTokenNone;
};

struct PowerState {
    std::mutex mutex;
    std::map<PVPowerAssertionID, Assertion> held; // ids grow, so this is creation order
    PVPowerAssertionID nextID = 1;
    bool creationFails = false;
    size_t timedOut = 0;
};

PowerState& powerState() {
    static PowerState* s = new PowerState; // reached from any thread until the process ends
    return *s;
}

// Runs on the timer thread: only the table changes.
void timeOut(PVPowerAssertionID id) {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.held.find(id);
    // The assertion was released before the callback got the lock, so it is not counted as timed
    // out.
    if (found == s.held.end())
        return;
    PVLOG_DEFAULT(powerLog(), "power assertion %{public}s timed out after %.1fs", found->second.name.c_str(),
                  found->second.timeout);
    s.held.erase(found);
    ++s.timedOut;
}

} // namespace

namespace PVPower {

bool createAssertion(const std::string& name, double timeoutSeconds, PVPowerAssertionID& id) {
    id = kPVPowerAssertionNull;
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.creationFails)
        return false;
    id = s.nextID++;
    // The counter is unsigned and wraps: after ID 4294967295 it becomes 0, the null ID, so it
    // moves on to 1.
    if (s.nextID == kPVPowerAssertionNull)
        s.nextID = 1;
    Assertion& assertion = s.held[id];
    assertion.name = name;
    // An infinite time-out is treated as none, because converting infinity to uint64_t is
    // undefined. Such an assertion is held until it is released.
    if (timeoutSeconds > 0 && std::isfinite(timeoutSeconds)) {
        assertion.timeout = timeoutSeconds;
        // The timer takes an absolute time: 1.5 seconds becomes the present time plus
        // 1,500,000,000 nanoseconds.
        const uint64_t deadline = PVMachAbsoluteTime() + uint64_t(PVSecondsToNanoseconds(timeoutSeconds));
        // The mutex is still held here, so a timer thread that fires at once waits in timeOut()
        // until the token is stored in the entry.
        assertion.timer = PVTimerService::schedule(PVClockKind::Monotonic, deadline, [id] { timeOut(id); });
    }
    return true;
}

bool releaseAssertion(PVPowerAssertionID id) {
    PVTimerToken timer = kPVTimerTokenNone;
    {
        PowerState& s = powerState();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto found = s.held.find(id);
        if (found == s.held.end())
            return false;
        // Copied out first, as erasing the entry destroys it along with its token.
        timer = found->second.timer;
        s.held.erase(found);
    }
    // Outside the lock: a time-out racing with us waits in its callback for the lock.
    if (timer != kPVTimerTokenNone)
        PVTimerService::cancel(timer);
    return true;
}

bool isHeld(PVPowerAssertionID id) {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.held.count(id) != 0;
}

size_t count() {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.held.size();
}

size_t count(const std::string& name) {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t n = 0;
    for (const auto& [id, assertion] : s.held)
        n += assertion.name == name;
    return n;
}

std::vector<std::string> names() {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> result;
    for (const auto& [id, assertion] : s.held)
        result.push_back(assertion.name);
    return result;
}

} // namespace PVPower

namespace pvsim::Power {

void setCreationFails(bool fails) {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.creationFails = fails;
}

size_t timedOutCount() {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.timedOut;
}

// Collects the IDs first because releaseAssertion() takes the same mutex and erases from the map
// being walked. Going through it also cancels each timer. The ID counter carries on, so an old ID
// does not soon name a new assertion.
void reset() {
    std::vector<PVPowerAssertionID> ids;
    {
        PowerState& s = powerState();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto& [id, assertion] : s.held)
            ids.push_back(id);
        s.creationFails = false;
        s.timedOut = 0;
    }
    for (PVPowerAssertionID id : ids)
        PVPower::releaseAssertion(id);
}

} // namespace pvsim::Power
