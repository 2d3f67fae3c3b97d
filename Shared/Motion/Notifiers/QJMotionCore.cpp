#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Metrics/PVPlatformStatistics.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimerService.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <semaphore>

namespace {

// The kernel keeps 15 characters of a thread name; "com.veltrix.Kinetra.MotionThread" is the thread's
// name in the daemon's own terms, this its last component.
constexpr const char* kMotionThreadKernelName = "MotionThread";
constexpr const char* kDaemonProgramName = "vantaged";
constexpr const char* kDeadlockCounter = "com.veltrix.Kinetra.ThreadDeadlockCount";

// Thread start and run lines go where the legacy lines of the runtime go; ping and watchdog lines to the
// motion log (QJMotionLogHandle).
PVLogRef threadLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

class NoSettings final : public QJMotionSettings {
public:
    bool getInteger(const std::string&, int64_t&) const override { return false; }
};

std::mutex gProviderLock;
QJMotionCore::SettingsProvider& provider() {
    static auto* p = new QJMotionCore::SettingsProvider;
    return *p;
}

struct Startup {
    QJMotionCore::Record* record;
    std::binary_semaphore started{0};
};

// The ping: a deadline of the timer service on the monotonic clock, handed to the motion run loop as a
// block in its common modes. The block counts as work in flight, so a drain on the virtual clock sees
// each ping through to its main-queue job. While one ping waits for a stalled thread no other is queued,
// so a thread that recovers gets one ping, not a pile of them.
std::atomic<bool> gPingQueued{false};

void pingReceivedOnMainQueue() {
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2, "Ping timer fired, resetting watchdog");
    auto& record = QJMotionCore::instance();
    if (!record.watchdog)
        record.watchdog = std::make_unique<QJMotionWatchdog>(PVDispatchQueue::main());
    record.watchdog->pet();
}

// Each ping arms the next one an interval after it fired: the clocks may have been switched (tests move
// to the virtual clock and back) since the previous deadline was computed.
void schedulePing(std::shared_ptr<PVRunLoop> loop, double delay) {
    const uint64_t deadline = PVMachAbsoluteTime() + uint64_t(PVSecondsToNanoseconds(delay));
    PVTimerService::schedule(PVClockKind::Monotonic, deadline, [loop] {
        if (!gPingQueued.exchange(true)) {
            PVActivity::begin();
            loop->performBlock(kPVRunLoopCommonModes, [] {
                gPingQueued = false;
                PVDispatchQueue::main()->async([] { pingReceivedOnMainQueue(); });
                PVActivity::end();
            });
        }
        schedulePing(loop, QJMotionCore::kPingIntervalSeconds);
    });
}

void* runMotionThread(void* argument) {
    auto* startup = static_cast<Startup*>(argument);
    QJMotionCore::Record& record = *startup->record;
    QJMotionCore::sOnMotionThread = true;

    record.inDaemon = QJMotionCore::getProgramName() == kDaemonProgramName;
    pthread_setname_np(pthread_self(), kMotionThreadKernelName);

    QJMotionCore::SettingsProvider make;
    {
        std::lock_guard<std::mutex> guard(gProviderLock);
        make = provider();
    }
    std::shared_ptr<const QJMotionSettings> settings = make ? make(record.inDaemon) : nullptr;
    record.settings = settings ? settings : std::make_shared<NoSettings>();

    int64_t priority = -1;
    record.settings->getInteger("MotionThreadPriority", priority);
    QJMotionCore::applyThreadPriority(priority);

    auto loop = PVRunLoop::current();
    record.runLoop = loop;

    // A source that never fires keeps the loop from running out of things to serve.
    auto keepAlive = PVRunLoopSource::create(0, [] {});
    if (keepAlive)
        loop->addSource(keepAlive, kPVRunLoopCommonModes);
    else
        QJ_COMMON_LOG(threadLog(), kPVLogTypeFault, 0, "could not create runloop source");

    // The first ping is armed before the starter goes on, so it counts from the moment the thread exists
    // (on the virtual clock, from the time the test started it, not from whenever this thread got here).
    schedulePing(loop, QJMotionCore::kFirstPingSeconds);
    startup->started.release(); // the starter may go on; startup is gone after this

    loop->run();
    QJ_COMMON_LOG(threadLog(), kPVLogTypeFault, 0, "Motion thread exiting");
    return nullptr;
}

QJMotionCore::Record* startMotionThread() {
    auto* record = new QJMotionCore::Record; // lives for the process
    Startup startup{record};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int policy = 0;
    sched_param parameters{};
    bool explicitScheduling = false;
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0) {
        explicitScheduling = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) == 0 &&
                             pthread_attr_setschedpolicy(&attributes, policy) == 0 &&
                             pthread_attr_setschedparam(&attributes, &parameters) == 0;
    } else {
        QJ_COMMON_LOG(threadLog(), kPVLogTypeFault, 0, "Could not get parent thread parameters");
    }

    pthread_t thread{};
    int error = pthread_create(&thread, &attributes, &runMotionThread, &startup);
    pthread_attr_destroy(&attributes);
    if (error != 0 && explicitScheduling) // the parent's policy may not be ours to give: inherit instead
        error = pthread_create(&thread, nullptr, &runMotionThread, &startup);
    PV_ASSERT_MSG(error == 0, "the motion thread could not be created");
    record->thread = thread;
    pthread_detach(thread);

    startup.started.acquire();
    if (!record->runLoop)
        QJ_COMMON_LOG(threadLog(), kPVLogTypeFault, 0, "Motion runloop ref still not set!");
    return record;
}

} // namespace

PVLogRef QJMotionLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// MARK: - Watchdog

QJMotionWatchdog::QJMotionWatchdog(PVDispatchQueueRef queue) : fQueue(std::move(queue)) {}

QJMotionWatchdog::~QJMotionWatchdog() {
    if (fTimer)
        fTimer->cancel();
}

void QJMotionWatchdog::pet() {
    if (!fTimer) {
        fTimer = PVDispatchTimerSource::create(fQueue);
        if (!fTimer) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeError, 0, "Failed to create watchdog timer");
            return;
        }
        fTimer->setEventHandler([this] { report(); });
        fTimer->resume();
    }
    ++fPetCount;
    fTimer->setTimer(PVDispatchTimeAfter(PVSecondsToNanoseconds(kTimeoutSeconds)), kPVDispatchTimeForever,
                     1000000);
}

void QJMotionWatchdog::report() {
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                  "Motion thread deadlock watchdog after %d petting", fPetCount);
    PVAggregateStatistics::addValueForScalarKey(kDeadlockCounter, 1);
    PVAggregateStatistics::addValueForScalarKey(
        std::string(kDeadlockCounter) + "." + QJMotionCore::getProgramName(), 1);
}

// MARK: - Motion core

void QJMotionCore::setSettingsProvider(SettingsProvider settingsProvider) {
    std::lock_guard<std::mutex> guard(gProviderLock);
    provider() = std::move(settingsProvider);
}

QJMotionCore::Record& QJMotionCore::instance() {
    static Record* record = startMotionThread();
    return *record;
}

std::shared_ptr<PVRunLoop> QJMotionCore::getRunLoop() {
    return instance().runLoop;
}

void QJMotionCore::runAsync(PVBlock block) {
    PVActivity::begin();
    getRunLoop()->performBlock(kPVRunLoopDefaultMode, [block = std::move(block)] {
        block();
        PVActivity::end();
    });
}

void QJMotionCore::runSync(PVBlock block) {
    if (isMotionThread()) {
        block();
        return;
    }
    std::binary_semaphore done{0};
    runAsync([&] {
        block();
        done.release();
    });
    done.acquire();
}

constinit thread_local bool QJMotionCore::sOnMotionThread = false;

bool QJMotionCore::isInDaemon() {
    return instance().inDaemon;
}

bool QJMotionSettings::getBool(const std::string& key, bool& value) const {
    int64_t v = 0;
    if (!getInteger(key, v))
        return false;
    value = v != 0;
    return true;
}

bool QJMotionSettings::getDouble(const std::string& key, double& value) const {
    int64_t v = 0;
    if (!getInteger(key, v))
        return false;
    value = static_cast<double>(v);
    return true;
}

bool QJMotionSettings::getString(const std::string&, std::string&) const {
    return false;
}

bool QJMotionSettings::contains(const std::string& key) const {
    int64_t v = 0;
    return getInteger(key, v);
}

bool QJMotionSettings::clear(const std::string&) const {
    return false;
}

bool QJMotionSettings::setBool(const std::string&, bool) const {
    return false;
}

std::shared_ptr<const QJMotionSettings> QJMotionCore::getSettings() {
    return instance().settings;
}

std::string QJMotionCore::getProgramName() {
    return program_invocation_short_name ? program_invocation_short_name : "";
}

std::shared_ptr<QJSilo> QJMotionCore::mainSilo() {
    return QJSilo::main();
}

std::shared_ptr<QJIntersiloUniverse> QJMotionCore::sharedUniverse() {
    static auto* universe =
        new std::shared_ptr<QJIntersiloUniverse>(QJIntersiloUniverse::newSharedVendorUniverse(mainSilo()));
    return *universe;
}

int QJMotionCore::priorityFor(int64_t setting, int policyMaximum, int currentPriority) {
    if (setting >= 1)
        return int(std::min<int64_t>(setting, INT_MAX));
    return std::max(policyMaximum, currentPriority);
}

bool QJMotionCore::applyThreadPriority(int64_t setting) {
    int policy = 0;
    sched_param parameters{};
    int error = pthread_getschedparam(pthread_self(), &policy, &parameters);
    if (error != 0) {
        QJ_COMMON_LOG(threadLog(), kPVLogTypeFault, 0,
                      "Could not get scheduling parameters for motion thread, error = %{public}d", error);
        return false;
    }
    const int priority = priorityFor(setting, sched_get_priority_max(policy), parameters.sched_priority);
    if (priority == parameters.sched_priority)
        return true;
    parameters.sched_priority = priority;
    error = pthread_setschedparam(pthread_self(), policy, &parameters);
    if (error != 0) {
        PVLOG_ERROR(threadLog(),
                    "Could not set motion thread priority %d under scheduling policy %d, error = %{public}d",
                    priority, policy, error);
        return false;
    }
    return true;
}

