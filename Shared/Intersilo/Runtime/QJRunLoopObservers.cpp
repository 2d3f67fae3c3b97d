/*
 * Hooks two independent jobs onto a run loop's activities. The first keeps a stack of scopes that
 * hold objects handed to QJDeferRelease and lets them go when the loop is about to sleep or exits.
 * The second times the gap between successive activities and logs a warning when the loop has been
 * busy for two seconds or more. Each job uses observers created once per process, so installing
 * them again finds them already present.
 */
#include "Shared/Intersilo/Runtime/QJRunLoopObservers.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <mutex>
#include <vector>

namespace {

using Scope = std::vector<std::shared_ptr<const void>>;
// The stack of open scopes (the main loop's thread only).
std::vector<Scope>& scopes() {
    // Allocated and never freed, so static destruction at exit does not release objects still held
    // in open scopes.
    static std::vector<Scope>* sScopes = new std::vector<Scope>();
    return *sScopes;
}

struct ReleaseObservers {
    PVRunLoopObserverRef entry;
    PVRunLoopObserverRef exit;
};

// The order arguments lie at opposite ends of the int range, so that a scope opens ahead of other
// observers' work and closes after it. The handler is told only the activity, so both observers
// share it.
const ReleaseObservers& releaseObservers() {
    static const ReleaseObservers sObservers = [] {
        ReleaseObservers o;
        o.entry = PVRunLoopObserver::create(
            kPVRunLoopEntry, true, -2147483647,
            [](PVRunLoopObserver&, PVRunLoopActivity a) { wrapRunLoopWithAutoreleasePoolHandler(a); });
        o.exit = PVRunLoopObserver::create(
            kPVRunLoopBeforeWaiting | kPVRunLoopExit, true, 2147483647,
            [](PVRunLoopObserver&, PVRunLoopActivity a) { wrapRunLoopWithAutoreleasePoolHandler(a); });
        return o;
    }();
    return sObservers;
}

// The legacy lines carry the signatures the daemon core's observer has always written, which readers of
// the legacy log match.
constexpr const char* kInstallSignature = "void QJDaemonCore::installProfileObserver(PVStringRef)";
constexpr const char* kCallbackSignature =
    "static void QJDaemonCore::profileObserverCallback(PVRunLoopObserverRef, PVRunLoopActivity, void *)";

PVLogRef legacyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

// One state serves every loop and mode the profile observer is installed on, hence the lock. The
// timebase starts at 1/1 so that the divisions are defined even before an install has read the
// real one.
struct ProfileState {
    std::mutex lock;
    bool started = false;
    uint64_t threshold = 0;
    uint64_t lastTime = 0;
    PVRunLoopActivity lastActivities = 0;
    PVTimebaseInfo timebase{1, 1};
};

ProfileState& profileState() {
    static ProfileState* sState = new ProfileState();
    return *sState;
}

// Created once: the daemon installs it for the life of the process.
const PVRunLoopObserverRef& profileObserver() {
    static const PVRunLoopObserverRef sObserver = PVRunLoopObserver::create(
        kPVRunLoopAllActivities, true, 0,
        [](PVRunLoopObserver&, PVRunLoopActivity a) { QJRunLoopProfileObserverCallback(a); });
    return sObserver;
}

double seconds(uint64_t ticks, const PVTimebaseInfo& timebase) {
    // Multiplies before dividing to keep precision. With a timebase of 125/3, 72000000 ticks
    // become 3000000000 ns, which is 3.0 seconds.
    return static_cast<double>(ticks * timebase.numer / timebase.denom) / 1e9;
}

} // namespace

void QJDaemonWrapRunLoopWithAutoreleasePool(const PVRunLoopMode& mode) {
    QJDaemonWrapRunLoopWithAutoreleasePool(PVRunLoop::main(), mode);
}

void QJDaemonWrapRunLoopWithAutoreleasePool(const PVRunLoopRef& loop, const PVRunLoopMode& mode) {
    const ReleaseObservers& observers = releaseObservers();
    // The entry observer stands for the pair, as the two are added together. The second check then
    // avoids adding them twice when mode is already covered.
    if (!loop->containsObserver(observers.entry, kPVRunLoopCommonModes)) {
        loop->addObserver(observers.entry, kPVRunLoopCommonModes);
        loop->addObserver(observers.exit, kPVRunLoopCommonModes);
    }
    if (loop->containsObserver(observers.entry, mode))
        return;
    loop->addObserver(observers.entry, mode);
    loop->addObserver(observers.exit, mode);
}

// A plain run goes: entry opens a scope (depth 1), before-waiting closes it and opens a new one
// (still 1), exit closes that (0). A nested run adds its own scope on top, so it releases only
// what was deferred inside it.
void wrapRunLoopWithAutoreleasePoolHandler(PVRunLoopActivity activity) {
    auto& stack = scopes();
    if (activity & (kPVRunLoopExit | kPVRunLoopBeforeWaiting)) {
        const size_t count = stack.size();
        // Fails if the loop's entry was not seen, so the observers must be installed before the
        // loop starts running.
        PV_ASSERT(count > 0);
        // Taken off the stack before it is cleared, because a destructor run by clear may itself
        // call QJDeferRelease. Such an object goes to the enclosing scope, or is let go at once if
        // there is none, and never into the vector being emptied.
        Scope closing = std::move(stack.back());
        stack.pop_back();
        closing.clear();
        if (activity & kPVRunLoopExit)
            return;
    }
    if (activity & (kPVRunLoopEntry | kPVRunLoopBeforeWaiting))
        stack.emplace_back();
}

void QJDeferRelease(std::shared_ptr<const void> object) {
    auto& stack = scopes();
    // With no scope open, the reference simply ends with this call, so the object may be destroyed
    // right here.
    if (!stack.empty())
        stack.back().push_back(std::move(object));
}

size_t QJDeferredReleaseScopeDepth() {
    return scopes().size();
}

std::string QJRunLoopActivityNames(PVRunLoopActivity activities) {
    static const std::pair<PVRunLoopActivity, const char*> kNames[] = {
        {kPVRunLoopEntry, " kPVRunLoopEntry"},
        {kPVRunLoopBeforeTimers, " kPVRunLoopBeforeTimers"},
        {kPVRunLoopBeforeSources, " kPVRunLoopBeforeSources"},
        {kPVRunLoopBeforeWaiting, " kPVRunLoopBeforeWaiting"},
        {kPVRunLoopAfterWaiting, " kPVRunLoopAfterWaiting"},
        {kPVRunLoopExit, " kPVRunLoopExit"},
    };
    std::string names;
    // Names come out in table order, each with its leading space: before-waiting and exit together
    // give " kPVRunLoopBeforeWaiting kPVRunLoopExit". Unknown bits are skipped, and zero gives an
    // empty string.
    for (const auto& [bit, name] : kNames) {
        if (activities & bit)
            names += name;
    }
    return names;
}

void QJInstallRunLoopProfileObserver(const PVRunLoopRef& loop, const PVRunLoopMode& mode) {
    ProfileState& state = profileState();
    {
        // Held only while the timebase is read and checked, and released before the loop is
        // touched.
        std::lock_guard<std::mutex> guard(state.lock);
        state.timebase = PVMachTimebase();
        // Both values are used as divisors later, numer for the threshold and denom for the
        // seconds, so with either at zero no observer is installed.
        if (state.timebase.numer == 0 || state.timebase.denom == 0) {
            QJ_COMMON_LOG_SIGNED(kInstallSignature, legacyLog(), kPVLogTypeFault, 0,
                                 "Can't read mach_timebase_info = %{public}d", -1);
            return;
        }
        QJ_COMMON_LOG_SIGNED(kInstallSignature, legacyLog(), kPVLogTypeDebug, 2,
                             "sTimebaseInfo.denom %d sTimebaseInfo.numer %d", int(state.timebase.denom),
                             int(state.timebase.numer));
    }
    const PVRunLoopObserverRef& observer = profileObserver();
    if (!loop->containsObserver(observer, kPVRunLoopCommonModes))
        loop->addObserver(observer, kPVRunLoopCommonModes);
    // Checked apart from the common modes, so a later call can add a further mode.
    if (!loop->containsObserver(observer, mode))
        loop->addObserver(observer, mode);
}

void QJRemoveRunLoopProfileObserverForTesting(const PVRunLoopRef& loop, const PVRunLoopMode& mode) {
    const PVRunLoopObserverRef& observer = profileObserver();
    loop->removeObserver(observer, mode);
    loop->removeObserver(observer, kPVRunLoopCommonModes);
}

void QJRunLoopProfileObserverCallback(PVRunLoopActivity activity) {
    ProfileState& state = profileState();
    std::lock_guard<std::mutex> guard(state.lock);
    // The first callback only sets the baseline: the gap measured just below is close to zero, so
    // nothing is logged.
    if (!state.started) {
        state.started = true;
        // Two seconds expressed in ticks, the inverse of the conversion in seconds(). With a
        // timebase of 125/3 that is 3 * 2000000000 / 125 = 48000000 ticks.
        state.threshold = uint64_t(state.timebase.denom) * 2000000000ull / state.timebase.numer;
        state.lastTime = PVMachAbsoluteTime();
    }
    const uint64_t now = PVMachAbsoluteTime();
    // The sleep between before-waiting and after-waiting is not busy time.
    if (!(activity & kPVRunLoopAfterWaiting) && now - state.lastTime >= state.threshold) {
        QJ_COMMON_LOG_SIGNED(
            kCallbackSignature, legacyLog(), kPVLogTypeDefault, 2,
            "#Warning OBSERVER: TIMEOUT: %{public}s => %{public}s RunLoop is really busy time(%.8lf) "
            "tdiff(%.8lf)",
            QJRunLoopActivityNames(state.lastActivities).c_str(), QJRunLoopActivityNames(activity).c_str(),
            seconds(state.lastTime, state.timebase), seconds(now - state.lastTime, state.timebase));
    }
    // Updated on after-waiting too, so the next gap is measured from the wake-up and not from
    // before the sleep.
    state.lastTime = now;
    state.lastActivities = activity;
}

void QJRunLoopProfileObserverResetForTesting() {
    ProfileState& state = profileState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Makes the next callback set the threshold and start time afresh from the timebase read here.
    state.started = false;
    state.lastActivities = 0;
    state.timebase = PVMachTimebase();
}
