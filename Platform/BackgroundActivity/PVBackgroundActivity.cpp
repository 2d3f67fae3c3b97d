#include "Platform/BackgroundActivity/PVBackgroundActivity.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/DeviceState/PVDisplayState.h"
#include "Platform/DeviceState/PVPowerSources.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Time/PVTime.h"

#include <map>
#include <mutex>

namespace {

// While a due activity's data or network criteria do not hold, it looks again this often.
constexpr double kClassBRecheckSeconds = 60;

PVLogRef schedulerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform.backgroundactivity", "Scheduler");
    return log;
}

double number(const PVDictionaryRef& criteria, const char* key) {
    double value = 0;
    if (auto entry = criteria ? PVCast<PVNumber>(criteria->valueForKey(key)) : nullptr)
        entry->getDouble(value);
    return value;
}

bool flag(const PVDictionaryRef& criteria, const char* key) {
    auto entry = criteria ? PVCast<PVBoolean>(criteria->valueForKey(key)) : nullptr;
    return entry && entry->value();
}

// Whether the data-protection, network, power and screen criteria hold now.
bool criteriaHold(const PVDictionaryRef& criteria) {
    using namespace PVBackgroundActivityCriteria;
    if (flag(criteria, kRequiresClassB) && !PVKeyBag::isClassAvailable(kPVDataProtectionClassB))
        return false;
    if (flag(criteria, kRequiresClassC) && !PVKeyBag::isClassAvailable(kPVDataProtectionClassC))
        return false;
    const bool anyNetwork = flag(criteria, kRequireNetworkConnectivity);
    const bool inexpensive = flag(criteria, kRequireInexpensiveNetworkConnectivity);
    if (anyNetwork || inexpensive) {
        const PVNetworkReachabilityFlags f = pvsim::Reachability::flags();
        if (!(f & kPVNetworkReachabilityFlagsReachable))
            return false;
        if (inexpensive && (f & kPVNetworkReachabilityFlagsIsWWAN))
            return false;
    }
    auto allowBattery = criteria ? PVCast<PVBoolean>(criteria->valueForKey(kAllowBattery)) : nullptr;
    if (allowBattery && !allowBattery->value() && !PVPowerSources::isOnExternalPower())
        return false;
    if (flag(criteria, kRequireScreenSleep) && !PVDisplayState::isScreenAsleep())
        return false;
    return true;
}

} // namespace

struct PVBackgroundActivity::Impl {
    mutable std::mutex lock;
    int state = kPVBackgroundActivityStateCheckIn;
    PVDictionaryRef criteria = PVDictionary::create({});
    PVBackgroundActivityHandler handler;
    std::shared_ptr<PVDispatchTimerSource> timer;
    bool armedDuringRun = false;
    // The handler of a run is being called (a state set then is applied when it returns).
    bool inHandler = false;
    // Check-in calls queued and not yet returned: until the last returns, the handler sees the check-in
    // state whatever criteria another thread sets meanwhile (the daemon core declares an activity while
    // its service checks it in), and an arm in that time only shows as waiting afterwards.
    int checkInCalls = 0;
    bool armedDuringCheckIn = false;
};

namespace {

struct Scheduler {
    std::mutex lock;
    std::map<std::string, PVDictionaryRef> declarations;
    std::map<std::string, PVBackgroundActivityRef> activities;
    std::map<std::string, std::shared_ptr<PVBackgroundActivity::Impl>> impls;
    bool shouldDefer = false;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.backgroundactivity");
};

Scheduler& scheduler() {
    static Scheduler* sScheduler = new Scheduler; // used by timers until the process ends
    return *sScheduler;
}

void runActivity(const std::string& identifier);

// Arms the activity's timer to fire after seconds (caller holds the activity's lock).
void armLocked(const std::string& identifier, PVBackgroundActivity::Impl& impl, double seconds) {
    if (!impl.timer) {
        impl.timer = PVDispatchTimerSource::create(scheduler().queue);
        impl.timer->setEventHandler([identifier] { runActivity(identifier); });
        impl.timer->resume();
    }
    impl.timer->setTimer(PVDispatchTimeAfter(PVSecondsToNanoseconds(seconds)), 0, 0);
    if (impl.state == kPVBackgroundActivityStateRun || impl.state == kPVBackgroundActivityStateContinue)
        impl.armedDuringRun = true;
    else if (impl.checkInCalls > 0)
        impl.armedDuringCheckIn = true;
    else
        impl.state = kPVBackgroundActivityStateWait;
}

// The first run after the criteria were set: the delay, else the interval; none without either.
void armFromCriteriaLocked(const std::string& identifier, PVBackgroundActivity::Impl& impl) {
    const double delay = number(impl.criteria, PVBackgroundActivityCriteria::kDelay);
    const double interval = number(impl.criteria, PVBackgroundActivityCriteria::kInterval);
    if (delay > 0 || interval > 0)
        armLocked(identifier, impl, delay > 0 ? delay : interval);
}

std::shared_ptr<PVBackgroundActivity::Impl> implOf(const std::string& identifier,
                                                   PVBackgroundActivityRef* activity) {
    Scheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto found = s.impls.find(identifier);
    if (found == s.impls.end())
        return nullptr;
    if (activity)
        *activity = s.activities[identifier];
    return found->second;
}

// The end of a run (caller holds the activity's lock): the next one by the criteria.
void finishRunLocked(const std::string& identifier, PVBackgroundActivity::Impl& impl, bool deferred) {
    impl.state = deferred ? kPVBackgroundActivityStateWait : kPVBackgroundActivityStateDone;
    if (impl.armedDuringRun) {
        // The handler's new criteria decide the next run.
        impl.armedDuringRun = false;
        impl.state = kPVBackgroundActivityStateWait;
        return;
    }
    const double interval = number(impl.criteria, PVBackgroundActivityCriteria::kInterval);
    if (deferred)
        armFromCriteriaLocked(identifier, impl);
    else if (interval > 0)
        armLocked(identifier, impl, interval);
}

// On the scheduler's queue.
void runNowOnQueue(const std::string& identifier, bool checkCriteria) {
    PVBackgroundActivityRef activity;
    auto impl = implOf(identifier, &activity);
    if (!impl)
        return;
    PVBackgroundActivityHandler handler;
    {
        std::lock_guard<std::mutex> lock(impl->lock);
        if (impl->state == kPVBackgroundActivityStateContinue)
            return; // the run before is still open
        if (checkCriteria && !criteriaHold(impl->criteria)) {
            armLocked(identifier, *impl, kClassBRecheckSeconds);
            return;
        }
        impl->state = kPVBackgroundActivityStateRun;
        impl->armedDuringRun = false;
        impl->inHandler = true;
        handler = impl->handler;
    }
    PVLOG_DEBUG(schedulerLog(), "running activity %{public}s", identifier.c_str());
    if (handler)
        handler(activity);
    std::lock_guard<std::mutex> lock(impl->lock);
    impl->inHandler = false;
    if (impl->state == kPVBackgroundActivityStateContinue)
        return; // open until the service sets it done or deferred
    finishRunLocked(identifier, *impl, impl->state == kPVBackgroundActivityStateDefer);
}

void runActivity(const std::string& identifier) {
    runNowOnQueue(identifier, true);
}

} // namespace

int PVBackgroundActivity::state() const {
    std::lock_guard<std::mutex> lock(fImpl->lock);
    return fImpl->state;
}

PVDictionaryRef PVBackgroundActivity::copyCriteria() const {
    std::lock_guard<std::mutex> lock(fImpl->lock);
    return PVDictionary::createCopy(*fImpl->criteria);
}

void PVBackgroundActivity::setCriteria(const PVDictionaryRef& criteria) {
    std::lock_guard<std::mutex> lock(fImpl->lock);
    fImpl->criteria = criteria ? PVDictionary::createCopy(*criteria) : PVDictionary::create({});
    armFromCriteriaLocked(fIdentifier, *fImpl);
}

bool PVBackgroundActivity::shouldDefer() const {
    std::lock_guard<std::mutex> lock(scheduler().lock);
    return scheduler().shouldDefer;
}

bool PVBackgroundActivity::setState(int state) {
    std::lock_guard<std::mutex> lock(fImpl->lock);
    const bool running =
        fImpl->state == kPVBackgroundActivityStateRun || fImpl->state == kPVBackgroundActivityStateContinue;
    if (!running || (state != kPVBackgroundActivityStateDefer &&
                     state != kPVBackgroundActivityStateContinue && state != kPVBackgroundActivityStateDone))
        return false;
    if (fImpl->inHandler || state == kPVBackgroundActivityStateContinue) {
        fImpl->state = state;
        return true;
    }
    // A continued run ends now.
    finishRunLocked(fIdentifier, *fImpl, state == kPVBackgroundActivityStateDefer);
    return true;
}

namespace PVBackgroundActivityScheduler {

void declare(const std::string& identifier, const PVDictionaryRef& criteria) {
    {
        std::lock_guard<std::mutex> lock(scheduler().lock);
        scheduler().declarations[identifier] = criteria ? criteria : PVDictionary::create({});
    }
    // A check-in that came first takes the declaration now.
    if (auto activity = PVBackgroundActivityScheduler::activity(identifier))
        activity->setCriteria(criteria);
}

void checkIn(const std::string& identifier, PVBackgroundActivityHandler handler) {
    Scheduler& s = scheduler();
    PVBackgroundActivityRef activity;
    std::shared_ptr<PVBackgroundActivity::Impl> impl;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        auto found = s.impls.find(identifier);
        if (found == s.impls.end()) {
            impl = std::make_shared<PVBackgroundActivity::Impl>();
            activity = std::make_shared<PVBackgroundActivity>(impl, identifier);
            s.impls[identifier] = impl;
            s.activities[identifier] = activity;
        } else {
            impl = found->second;
            activity = s.activities[identifier];
        }
    }
    {
        std::lock_guard<std::mutex> lock(impl->lock);
        impl->handler = std::move(handler);
        impl->state = kPVBackgroundActivityStateCheckIn;
        ++impl->checkInCalls;
    }
    // The check-in call, then the declared schedule. A declaration that arrives before the call returns
    // arms the activity but leaves it in the check-in state until then (armLocked); the declaration is
    // read again afterwards.
    s.queue->async([identifier, activity, impl] {
        PVBackgroundActivityHandler current;
        {
            std::lock_guard<std::mutex> lock(impl->lock);
            impl->state = kPVBackgroundActivityStateCheckIn;
            current = impl->handler;
        }
        if (current)
            current(activity);
        {
            std::lock_guard<std::mutex> lock(impl->lock);
            if (--impl->checkInCalls == 0 && impl->armedDuringCheckIn) {
                impl->armedDuringCheckIn = false;
                if (impl->state == kPVBackgroundActivityStateCheckIn)
                    impl->state = kPVBackgroundActivityStateWait;
            }
        }
        PVDictionaryRef declared;
        {
            std::lock_guard<std::mutex> lock(scheduler().lock);
            auto declaration = scheduler().declarations.find(identifier);
            if (declaration != scheduler().declarations.end())
                declared = declaration->second;
        }
        if (declared)
            activity->setCriteria(declared);
    });
}

void registerActivity(const std::string& identifier, const PVDictionaryRef& criteria,
                      PVBackgroundActivityHandler handler) {
    declare(identifier, criteria);
    checkIn(identifier, std::move(handler));
}

void unregisterActivity(const std::string& identifier) {
    std::shared_ptr<PVBackgroundActivity::Impl> impl;
    {
        std::lock_guard<std::mutex> lock(scheduler().lock);
        auto found = scheduler().impls.find(identifier);
        if (found == scheduler().impls.end())
            return;
        impl = found->second;
        scheduler().impls.erase(found);
        scheduler().activities.erase(identifier);
        scheduler().declarations.erase(identifier);
    }
    std::shared_ptr<PVDispatchTimerSource> timer;
    {
        std::lock_guard<std::mutex> lock(impl->lock);
        timer = std::move(impl->timer);
    }
    if (timer)
        timer->cancel();
}

PVBackgroundActivityRef activity(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(scheduler().lock);
    auto found = scheduler().activities.find(identifier);
    return found == scheduler().activities.end() ? nullptr : found->second;
}

bool runNow(const std::string& identifier) {
    if (!activity(identifier))
        return false;
    scheduler().queue->sync([identifier] { runNowOnQueue(identifier, false); });
    return true;
}

void setShouldDefer(bool shouldDefer) {
    std::lock_guard<std::mutex> lock(scheduler().lock);
    scheduler().shouldDefer = shouldDefer;
}

void reset() {
    std::map<std::string, std::shared_ptr<PVBackgroundActivity::Impl>> impls;
    {
        std::lock_guard<std::mutex> lock(scheduler().lock);
        impls.swap(scheduler().impls);
        scheduler().activities.clear();
        scheduler().declarations.clear();
        scheduler().shouldDefer = false;
    }
    for (auto& [identifier, impl] : impls) {
        std::shared_ptr<PVDispatchTimerSource> timer;
        {
            std::lock_guard<std::mutex> lock(impl->lock);
            timer = std::move(impl->timer);
            impl->handler = nullptr;
        }
        // Outside the lock: a cancel waits for a run in progress.
        if (timer)
            timer->cancel();
    }
}

} // namespace PVBackgroundActivityScheduler
