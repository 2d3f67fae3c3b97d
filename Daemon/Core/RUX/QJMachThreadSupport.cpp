/*
 * Wraps a pthread mutex with its own record of owner and recursion depth, and ends the process
 * when the two disagree. Locking runs the silo check, the pthread call and then the bookkeeping;
 * unlocking runs the bookkeeping before the pthread call, so the record changes only while the
 * mutex is held. The debugging switch, the clock, the threshold and the legacy log hooks are
 * process-wide atomics shared by all mutexes. A slow wait or hold is reported through one routine
 * that feeds the unified log and those hooks.
 */
#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

// The assertion texts name the record's fields as the runtime always has; the function is the bare name.
#define QJ_RUX_ASSERT(cond, text)                                                                            \
    do {                                                                                                     \
        if (__builtin_expect(!(cond), 0))                                                                    \
            PVAssertFail(__FILE__, __LINE__, __func__, text);                                                \
    } while (0)

struct BasicMutex::Info {
    pthread_mutex_t mutex;
    std::shared_ptr<QJSilo> silo;
    // A dispatch silo's queue (the silo keeps it alive), asked directly at every operation: the silo's
    // own check is asked only once the queue says no, and fails with its message.
    const PVDispatchQueue* queue = nullptr;
    // Written only by the holder; atomic because the __assert... queries read them without the lock.
    std::atomic<int32_t> fCount{0};
    // The default id stands for no holder. It equals no running thread's id, so a free mutex
    // answers false to __assertOwned.
    std::atomic<std::thread::id> fOwner{};
    bool timingWarnings = false;
    // Overwritten by nested locks too, so a hold is measured from the latest lock: locks at 0 s
    // and 10 s with both unlocks at 10.5 s give 0.5 s each.
    std::atomic<uint64_t> acquireTime{0};
    // Whether the latest lock took its time: a hold that began while debugging was off has nothing to be
    // measured from (the daemon switches debugging on once other threads may already hold mutexes).
    std::atomic<bool> acquireTimed{false};
    char* name = nullptr;
};

namespace {
std::atomic<bool> gLockTimeDebugging{false};
std::atomic<BasicMutex::TickSource> gTickSource{nullptr};
// One second in Mach absolute time units, for both the wait and the hold threshold.
std::atomic<uint64_t> gThresholdTicks{0};

std::atomic<bool (*)(int)> gLegacyEnabled{nullptr};
std::atomic<void (*)(const char*, int, const char*, const char*)> gLegacyWrite{nullptr};
std::atomic<void (*)()> gLegacyBacktrace{nullptr};

uint64_t ticksNow() {
    BasicMutex::TickSource source = gTickSource.load(std::memory_order_relaxed);
    return source ? source() : PVMachAbsoluteTime();
}

// Converts to double before multiplying, so large tick counts cannot overflow 64 bits. With a
// timebase of 125/3, 24000000 ticks are 1e9 nanoseconds and give 1.0.
double ticksToSeconds(uint64_t ticks) {
    PVTimebaseInfo timebase = PVMachTimebase();
    return double(ticks) * timebase.numer / timebase.denom / 1e9;
}

PVLogRef warningLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}
} // namespace

void QJMutexSetLegacyLog(const QJMutexLegacyLog& hooks) {
    gLegacyEnabled = hooks.isEnabledAtLevel;
    gLegacyWrite = hooks.writeLine;
    gLegacyBacktrace = hooks.writeBacktrace;
}

BasicMutex::BasicMutex(const char* name, bool recursive, bool timingWarnings) {
    init(name, recursive, timingWarnings);
}

BasicMutex::BasicMutex(const char* name, bool recursive, std::shared_ptr<QJSilo> silo) {
    init(name, recursive, true);
    // Has to follow init, which allocates fInfo. A null silo leaves the mutex unbound and every
    // silo check passes.
    fInfo->silo = std::move(silo);
    // Any other kind of silo makes the cast null; queue then stays null and assertOnSilo asks the
    // silo itself each time.
    if (auto* dispatchSilo = dynamic_cast<const QJDispatchSilo*>(fInfo->silo.get()))
        fInfo->queue = dispatchSilo->queue().get();
    if (fInfo->silo)
        fInfo->silo->assertInside();
}

void BasicMutex::init(const char* name, bool recursive, bool timingWarnings) {
    fInfo = std::make_unique<Info>();
    fInfo->name = name ? strdup(name) : nullptr;
    fInfo->timingWarnings = timingWarnings;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Error checking rather than a plain mutex: relocking by the holder asserts instead of hanging forever.
    pthread_mutexattr_settype(&attributes, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&fInfo->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // Computed by the first mutex built, hence ready before any lock compares against it. A
    // timebase of 125/3 gives 24000000 ticks. Constructors racing here store the same value, so no
    // lock is needed.
    if (gThresholdTicks.load(std::memory_order_relaxed) == 0) {
        PVTimebaseInfo timebase = PVMachTimebase();
        gThresholdTicks = 1000000000ull * timebase.denom / timebase.numer;
    }
}

BasicMutex::~BasicMutex() {
    // The mutex must be unlocked by now, since destroying a held pthread mutex is undefined.
    pthread_mutex_destroy(&fInfo->mutex);
    free(fInfo->name);
    if (fInfo->silo)
        fInfo->silo->assertInside();
}

// In each operation itself: it runs at every one of them.
[[gnu::always_inline]] inline void BasicMutex::assertOnSilo() const {
    // A set queue implies a set silo, because the queue was taken from it; the call below
    // therefore never meets a null silo.
    const Info& info = *fInfo;
    if (info.queue ? !info.queue->isCurrent() : info.silo != nullptr)
        info.silo->assertInside();
}

// Both callers hold the mutex while this runs, so other threads wait for it until the hooks
// return.
void BasicMutex::warn(const char* function, const char* text) const {
    PVLOG_DEFAULT(warningLog(), "%{public}s", text);
    // Each hook is loaded once into a local, so the pointer tested for null is the one called,
    // even if the hooks are replaced meanwhile.
    auto enabled = gLegacyEnabled.load();
    auto write = gLegacyWrite.load();
    if (enabled && write && enabled(2)) {
        std::string line = std::string(text) + "\n";
        write("Generic", 2, function, line.c_str());
    }
    // Depends on its own hook alone: the stack is requested even when the level test kept the line
    // out.
    if (auto backtrace = gLegacyBacktrace.load())
        backtrace();
}

void BasicMutex::lock() {
    Info* info = fInfo.get();
    assertOnSilo();
    // Read once for the whole call. If debugging came on during the wait and were read again, the
    // wait would be counted from a start of 0.
    const bool debugging = gLockTimeDebugging.load(std::memory_order_relaxed);
    const uint64_t start = debugging ? ticksNow() : 0;
    // An error-checking mutex returns EDEADLK when its holder locks it again, which the assertion
    // turns into a process end.
    int error = pthread_mutex_lock(&info->mutex);
    QJ_RUX_ASSERT(error == 0, "error == 0");
    if (debugging) {
        const uint64_t now = ticksNow();
        info->acquireTime = now;
        info->acquireTimed = true;
        if (info->timingWarnings && now - start > gThresholdTicks.load(std::memory_order_relaxed)) {
            char text[512];
            snprintf(text, sizeof text, "#Warning TIMEOUT: Waited %f seconds to aquire lock '%s' (%p)",
                     ticksToSeconds(now - start), info->name ? info->name : "<unnamed>", (void*)this);
            warn("virtual void BasicMutex::lock()", text);
        }
    }
    // Without this, the stamp of an earlier timed hold would be used for this one if debugging
    // came on before the unlock.
    if (!debugging)
        info->acquireTimed = false;
    const std::thread::id curThread = std::this_thread::get_id();
    const int32_t count = info->fCount.load(std::memory_order_relaxed);
    const std::thread::id owner = info->fOwner.load(std::memory_order_relaxed);
    // A first lock must find count 0 and no owner, and leaves 1 and this thread; a nested one
    // finds 1 and this thread, and leaves 2. Relaxed access is enough, as the pthread mutex orders
    // successive holders.
    QJ_RUX_ASSERT(count >= 0, "info->fCount >= 0");
    QJ_RUX_ASSERT(count == 0 || owner == curThread, "(info->fCount == 0) || (info->fOwner == curThread)");
    QJ_RUX_ASSERT(count > 0 || owner == std::thread::id(), "(info->fCount > 0) || (info->fOwner == __null)");
    info->fCount.store(count + 1, std::memory_order_relaxed);
    info->fOwner.store(curThread, std::memory_order_relaxed);
}

void BasicMutex::unlock() {
    Info* info = fInfo.get();
    assertOnSilo();
    if (gLockTimeDebugging.load(std::memory_order_relaxed) && info->timingWarnings &&
        info->acquireTimed.load(std::memory_order_relaxed)) {
        const uint64_t held = ticksNow() - info->acquireTime.load(std::memory_order_relaxed);
        if (held > gThresholdTicks.load(std::memory_order_relaxed)) {
            char text[512];
            snprintf(text, sizeof text, "#Warning TIMEOUT: Held lock '%s' (%p) for %f seconds",
                     info->name ? info->name : "<unnamed>", (void*)this, ticksToSeconds(held));
            warn("virtual void BasicMutex::unlock()", text);
        }
    }
    // Done before the pthread unlock, because the next holder may write these fields as soon as
    // the mutex is free.
    const int32_t count = info->fCount.load(std::memory_order_relaxed);
    QJ_RUX_ASSERT(count > 0, "info->fCount > 0");
    info->fCount.store(count - 1, std::memory_order_relaxed);
    // Only the outermost release clears the owner; going from 3 to 2 keeps it.
    if (count == 1)
        info->fOwner.store(std::thread::id(), std::memory_order_relaxed);
    int error = pthread_mutex_unlock(&info->mutex);
    // An unlock by a thread other than the holder passes the count test but gets EPERM from both
    // mutex types, and ends here.
    QJ_RUX_ASSERT(error == 0, "error == 0");
}

// Compares the depth whoever holds the mutex, so true does not mean that the caller is the holder.
bool BasicMutex::__assertLockCount(int count) const {
    assertOnSilo();
    return fInfo->fCount.load(std::memory_order_relaxed) == count;
}

bool BasicMutex::__assertOwned() const {
    assertOnSilo();
    return fInfo->fOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool BasicMutex::__assertNotOwned() const {
    assertOnSilo();
    return fInfo->fOwner.load(std::memory_order_relaxed) != std::this_thread::get_id();
}

// Locking through this handle bypasses the count, the owner, the silo check and the timing, so the
// queries do not see such a hold.
pthread_mutex_t* BasicMutex::nativeHandle() {
    return &fInfo->mutex;
}

const char* BasicMutex::name() const {
    return fInfo->name;
}

uint64_t BasicMutex::acquireTime() const {
    return fInfo->acquireTime.load(std::memory_order_relaxed);
}

void BasicMutex::setLockTimeDebugging(bool enabled) {
    gLockTimeDebugging = enabled;
}

bool BasicMutex::lockTimeDebugging() {
    return gLockTimeDebugging;
}

void BasicMutex::setTickSourceForTesting(TickSource source) {
    gTickSource = source;
}

DestructionAwareMutex::DestructionAwareMutex(Mutex& mutex)
    : _guts(std::make_shared<DestructionAwareMutexInternal>(mutex)) {}

DestructionAwareMutex::DestructionAwareMutex(std::shared_ptr<Mutex> mutex)
    : _guts(std::make_shared<DestructionAwareMutexInternal>(std::move(mutex))) {}

DestructionAwareMutex::~DestructionAwareMutex() {
    // Guarantees that a callback still holding a reference to the record finds valid false once
    // the facade is gone.
    QJ_RUX_ASSERT(!_guts->valid, "!_guts->valid");
}

void QJMutexLock(Mutex& mutex) {
    mutex.lock();
}

void QJMutexUnlock(Mutex& mutex) {
    mutex.unlock();
}

BasicCondition::BasicCondition() : fCondition(std::make_unique<pthread_cond_t>()) {
    pthread_cond_init(fCondition.get(), nullptr);
}

BasicCondition::~BasicCondition() {
    pthread_cond_destroy(fCondition.get());
}
