/*
 * Keeps a table of clients and their jobs behind one mutex and decides by timer when a job's
 * callback is due. Adding a job stores it and arms its timer; the timer's handler runs on the
 * scheduler's serial queue, finds the job again by name, and then arms the timer once more,
 * reports the job satisfied, or reports it expired and erases it. Callbacks are posted to the
 * client's own queue, so client code does not run under the lock. A client has to be registered
 * before its jobs are added. The simulation controls at the end use the same finishing and
 * callback steps, without waiting for window or criteria.
 */
#include "Platform/BackgroundTask/PVBackgroundTaskScheduler.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVPowerSources.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace {

using namespace PVBackgroundTaskKeys;

// A job in its window whose criteria do not hold is looked at again this often.
constexpr double kRecheckSeconds = 60;

PVLogRef schedulerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform.backgroundtask", "Scheduler");
    return log;
}

// False for null criteria, a missing entry or one that gives no double. Callers go by the result,
// not by the value left in out.
bool number(const PVDictionaryRef& criteria, const char* key, double& out) {
    auto entry = criteria ? PVCast<PVNumber>(criteria->valueForKey(key)) : nullptr;
    return entry && entry->getDouble(out);
}

// Missing booleans take the given default.
bool flag(const PVDictionaryRef& criteria, const char* key, bool absent) {
    // Null criteria take the default too, as does an entry that the cast does not accept as a
    // boolean.
    auto entry = criteria ? PVCast<PVBoolean>(criteria->valueForKey(key)) : nullptr;
    return entry ? entry->value() : absent;
}

// The battery's charge in percent; 100 without a gauge or a readable source.
double batteryPercent() {
    if (!PVPowerSources::hasBatteryGauge())
        return 100;
    // The first source with a readable charge decides; later ones are not looked at.
    for (PVPowerSourceID source : PVPowerSources::matchingSources()) {
        PVDictionaryRef p = PVPowerSources::copyProperties(source);
        double current = 0, max = 0;
        // 45 of a maximum of 60 gives 75 percent. The check on max also keeps a zero from being
        // divided by.
        if (number(p, "CurrentCapacity", current) && number(p, "MaxCapacity", max) && max > 0)
            return current * 100 / max;
        // Without a usable maximum the current value is taken as a percentage already.
        if (number(p, "CurrentCapacity", current))
            return current;
    }
    return 100;
}

// Called with the scheduler's lock held, so nothing in here may call back into the scheduler: the
// mutex is not recursive.
bool criteriaHold(const PVDictionaryRef& criteria) {
    // Refusing cellular asks for a network by itself: a job with kCellularAllowed false fails
    // without a path even if kNetworkRequired is not set.
    if (flag(criteria, kNetworkRequired, false) || !flag(criteria, kCellularAllowed, true)) {
        const PVNetworkReachabilityFlags f = pvsim::Reachability::flags();
        if (!(f & kPVNetworkReachabilityFlagsReachable))
            return false;
        if (!flag(criteria, kCellularAllowed, true) && (f & kPVNetworkReachabilityFlagsIsWWAN))
            return false;
    }
    double level = 0;
    // Only a charge below the level fails: with a level of 20, 19 percent is refused and 20 is
    // enough. External power makes the charge irrelevant.
    if (number(criteria, kRequiredBatteryLevel, level) && !PVPowerSources::isOnExternalPower() &&
        batteryPercent() < level)
        return false;
    return true;
}

// Works on a copy, so the job's criteria stay free of status keys. Null criteria are allowed,
// since addJob also reports a job it was given none for.
PVDictionaryRef recordWith(const PVDictionaryRef& criteria, int64_t status, bool expired) {
    PVMutableDictionaryRef record =
        criteria ? PVMutableDictionary::createCopy(*criteria) : PVMutableDictionary::create();
    record->setValue(kStatus, PVNumber::createSInt64(status));
    record->setValue(kExpired, PVBoolean::create(expired));
    return PVDictionary::createCopy(*record);
}

struct ScheduledJob {
    PVDictionaryRef criteria;
    // What copyJob hands out: the criteria alone at first, then a new dictionary with the status
    // once the job is satisfied. It is replaced and not changed, so a record handed out earlier
    // keeps its contents.
    PVDictionaryRef record;
    double start = 0;
    // Finite and not before start; addJob stores no job otherwise.
    double end = 0;
    // Stays true once set. Adding the job again makes a new entry that starts at false.
    bool satisfied = false;
    // Null until the job is first armed, and again after dropTimer has moved it away.
    std::shared_ptr<PVDispatchTimerSource> timer;
};

struct SchedulerClient {
    PVDispatchQueueRef queue;
    PVBackgroundTaskCallback callback;
    std::map<std::string, ScheduledJob> jobs;
};

struct TaskScheduler {
    // Guards clients and everything reached through it. Functions whose names end in Locked expect
    // it to be held.
    std::mutex lock;
    std::map<std::string, SchedulerClient> clients;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.backgroundtask");
};

TaskScheduler& scheduler() {
    static TaskScheduler* sScheduler = new TaskScheduler; // reached by timers until the process ends
    return *sScheduler;
}

// Hands the record to the client on its queue (caller holds the lock).
void callBackLocked(SchedulerClient& client, const std::string& jobName, PVDictionaryRef record) {
    if (!client.queue || !client.callback)
        return;
    // The callback is copied into the block, so registering the client again does not alter a call
    // already under way. Posting it also lets the callback use the scheduler itself without
    // meeting a lock held by its caller.
    client.queue->async([callback = client.callback, jobName, record = std::move(record)] {
        callback(jobName, record);
    });
}

void check(const std::string& clientName, const std::string& jobName);

void armLocked(const std::string& clientName, const std::string& jobName, ScheduledJob& job, double seconds) {
    if (!job.timer) {
        job.timer = PVDispatchTimerSource::create(scheduler().queue);
        // Captures the names and not the job, whose entry may have been erased or replaced by the
        // time the timer fires.
        job.timer->setEventHandler([clientName, jobName] { check(clientName, jobName); });
        job.timer->resume();
    }
    // A window that opened 5 seconds ago gives -5, which becomes 0: the job is looked at without
    // delay.
    job.timer->setTimer(PVDispatchTimeAfter(PVSecondsToNanoseconds(std::max(0.0, seconds))), 0, 0);
}

void dropTimer(ScheduledJob& job) {
    if (!job.timer)
        return;
    // Disarmed here and released on the scheduler's queue after whatever runs there now: cancelling
    // under the lock would wait for a handler that waits for the lock.
    job.timer->setTimer(kPVDispatchTimeForever, 0, 0);
    // The empty block exists only to own the timer; the reference goes when the block does.
    scheduler().queue->async([timer = std::move(job.timer)] {});
}

// Satisfied (2) or expired (3) now; the expired job is gone afterwards (caller holds the lock).
void finishLocked(SchedulerClient& client, const std::string& jobName, bool satisfied) {
    auto found = client.jobs.find(jobName);
    if (found == client.jobs.end())
        return;
    ScheduledJob& job = found->second;
    dropTimer(job);
    if (satisfied) {
        job.satisfied = true;
        job.record = recordWith(job.criteria, kPVBackgroundTaskStatusSatisfied, false);
        callBackLocked(client, jobName, job.record);
        return;
    }
    // Built before the erase, which ends the life of job. jobName is still read after it, so
    // callers must not pass a reference to the table's own key.
    PVDictionaryRef record = recordWith(job.criteria, kPVBackgroundTaskStatusExpired, true);
    client.jobs.erase(found);
    callBackLocked(client, jobName, std::move(record));
}

// On the scheduler's queue: the job's window opened, a minute passed, or its window ended.
void check(const std::string& clientName, const std::string& jobName) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto client = s.clients.find(clientName);
    if (client == s.clients.end())
        return;
    auto found = client->second.jobs.find(jobName);
    // A handler may already have been waiting for the lock when the job was removed or satisfied,
    // so both are checked here.
    if (found == client->second.jobs.end() || found->second.satisfied)
        return;
    ScheduledJob& job = found->second;
    const double now = PVAbsoluteTimeGetCurrent();
    // Also catches a handler left over from a job since replaced under the same name: it finds the
    // new window still closed and just arms the timer again.
    if (now < job.start) {
        armLocked(clientName, jobName, job, job.start - now);
        return;
    }
    // Tested before the end of the window, so a job whose criteria hold at its very last look is
    // satisfied and not expired.
    if (criteriaHold(job.criteria)) {
        finishLocked(client->second, jobName, true);
        return;
    }
    if (now >= job.end) {
        finishLocked(client->second, jobName, false);
        return;
    }
    // The last wait is cut to the window's end: for a window from 5 to 300 that stays unmet, looks
    // at 5, 65, 125, 185 and 245 are followed by one at 300.
    armLocked(clientName, jobName, job, std::min(kRecheckSeconds, job.end - now));
}

} // namespace

void PVBackgroundTaskScheduler::registerClient(const std::string& clientName, PVDispatchQueueRef queue,
                                               PVBackgroundTaskCallback callback) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    // Finds the client or creates it. Jobs it already has are kept and will use the new queue and
    // callback.
    SchedulerClient& client = s.clients[clientName];
    client.queue = std::move(queue);
    client.callback = std::move(callback);
}

void PVBackgroundTaskScheduler::addJob(const std::string& clientName, const std::string& jobName,
                                       const PVDictionaryRef& criteria) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto client = s.clients.find(clientName);
    if (client == s.clients.end()) {
        PVLOG_ERROR(schedulerLog(), "job %{public}s of unknown client %{public}s", jobName.c_str(),
                    clientName.c_str());
        return;
    }
    auto& jobs = client->second.jobs;
    // The old job goes before the new criteria are examined, so adding a job again with a bad
    // window leaves none of that name.
    if (auto old = jobs.find(jobName); old != jobs.end()) {
        dropTimer(old->second);
        jobs.erase(old);
    }
    double start = 0, end = 0;
    // Null criteria end up here as well. A window whose end equals its start is accepted and gets
    // a single deciding look.
    if (!number(criteria, kWindowStartTime, start) || !number(criteria, kWindowEndTime, end) ||
        !std::isfinite(start) || !std::isfinite(end) || end < start) {
        PVLOG_ERROR(schedulerLog(), "job %{public}s not created: no valid window", jobName.c_str());
        callBackLocked(client->second, jobName, recordWith(criteria, kPVBackgroundTaskStatusNotCreated, false));
        return;
    }
    ScheduledJob& job = jobs[jobName];
    // A copy, so later changes to the caller's dictionary do not reach the job. Null has been
    // ruled out by the window check.
    job.criteria = PVDictionary::createCopy(*criteria);
    job.record = job.criteria;
    job.start = start;
    job.end = end;
    // Even a window that is already open goes through the timer, so the satisfied callback is not
    // decided inside this call.
    armLocked(clientName, jobName, job, start - PVAbsoluteTimeGetCurrent());
}

PVDictionaryRef PVBackgroundTaskScheduler::copyJob(const std::string& clientName, const std::string& jobName) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto client = s.clients.find(clientName);
    if (client == s.clients.end())
        return nullptr;
    auto found = client->second.jobs.find(jobName);
    return found == client->second.jobs.end() ? nullptr : found->second.record;
}

PVDictionaryRef PVBackgroundTaskScheduler::copyJobs(const std::string& clientName) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto client = s.clients.find(clientName);
    // An unknown client and one without jobs look the same to the caller.
    if (client == s.clients.end() || client->second.jobs.empty())
        return nullptr;
    PVDictionary::Map table;
    for (const auto& [name, job] : client->second.jobs)
        table[name] = job.record;
    return PVDictionary::create(std::move(table));
}

// Makes no callback of its own, but one already posted to the client's queue still arrives.
void PVBackgroundTaskScheduler::removeJob(const std::string& clientName, const std::string& jobName) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto client = s.clients.find(clientName);
    if (client == s.clients.end())
        return;
    auto found = client->second.jobs.find(jobName);
    if (found == client->second.jobs.end())
        return;
    dropTimer(found->second);
    client->second.jobs.erase(found);
}

namespace {
// Looks at neither window nor criteria. A job already satisfied can be finished again: satisfying
// it repeats the callback, expiring it erases the job.
bool finishNow(const std::string& clientName, const std::string& jobName, bool satisfied) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto client = s.clients.find(clientName);
    if (client == s.clients.end() || !client->second.jobs.count(jobName))
        return false;
    finishLocked(client->second, jobName, satisfied);
    return true;
}
} // namespace

bool pvsim::BackgroundTasks::satisfy(const std::string& clientName, const std::string& jobName) {
    return finishNow(clientName, jobName, true);
}

bool pvsim::BackgroundTasks::expire(const std::string& clientName, const std::string& jobName) {
    return finishNow(clientName, jobName, false);
}

bool pvsim::BackgroundTasks::deliver(const std::string& clientName, const std::string& jobName,
                                     const PVDictionaryRef& record) {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    auto client = s.clients.find(clientName);
    if (client == s.clients.end())
        return false;
    // The record is passed on as given and the job table is left alone.
    callBackLocked(client->second, jobName, record);
    return true;
}

void pvsim::BackgroundTasks::reset() {
    TaskScheduler& s = scheduler();
    std::lock_guard<std::mutex> lock(s.lock);
    for (auto& [name, client] : s.clients) {
        // Callbacks posted earlier are not withdrawn, so a caller that needs quiet has to drain
        // its queue afterwards.
        for (auto& [jobName, job] : client.jobs)
            dropTimer(job);
        client.jobs.clear();
    }
}
