#pragma once
// The mutexes of the objects that are reached from more than one thread (the motion thread, dispatch
// callbacks, the legacy log, databases, caches, the daemon core, every notifier). Work is otherwise
// serialized per silo; these are for what is not.
//
//   Mutex                  the interface every lock user holds by reference
//   BasicMutex             a named POSIX mutex, plain or recursive, with owner and recursion tracking,
//                          optional binding to a silo and optional lock-time warnings
//   DestructionAwareMutex  a facade whose shared inner state outlives it, so that a late callback can find
//                          out that its owner is gone and do nothing
//   MutexLock              scoped holder; QJMutexLock / QJMutexUnlock lock and unlock through the interface
//   BasicCondition         holder of a POSIX condition variable
//
// Broken invariants (unbalanced unlock, contradicting bookkeeping, a still-valid DestructionAwareMutex
// destroyed) end the process with "<file>:<line>: assertion failure in <lock|unlock|~DestructionAwareMutex>".
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

class QJSilo;

class Mutex {
public:
    virtual ~Mutex() = default;
    // Blocks until the calling thread holds the mutex.
    virtual void lock() = 0;
    // Releases one level of holding.
    virtual void unlock() = 0;
    // These answer and never abort; callers wrap them in an assertion: PV_ASSERT((fMutex).__assertOwned()).
    virtual bool __assertLockCount(int count) const = 0;
    virtual bool __assertOwned() const = 0;
    virtual bool __assertNotOwned() const = 0;
    virtual pthread_mutex_t* nativeHandle() = 0;
};

// Where lock-time warnings go besides the unified log. The legacy log installs these at start-up; until
// then (and for any hook left null) nothing is written.
struct QJMutexLegacyLog {
    // Whether the legacy log writes lines of this level (2 is "STATUS").
    bool (*isEnabledAtLevel)(int level) = nullptr;
    // Writes one line (text ends in "\n") under category at level, tagged with the writing function.
    void (*writeLine)(const char* category, int level, const char* function, const char* text) = nullptr;
    // Writes the calling thread's stack when the legacy log has an open file.
    void (*writeBacktrace)() = nullptr;
};
void QJMutexSetLegacyLog(const QJMutexLegacyLog& hooks);

// Usable from any thread; a silo-bound mutex only on its silo (every operation asserts it).
class BasicMutex final : public Mutex {
public:
    // name is copied (null stays unnamed, shown as "<unnamed>"). A non-recursive mutex that its holder
    // locks again fails the "error == 0" assertion instead of hanging.
    BasicMutex(const char* name, bool recursive, bool timingWarnings);
    // Timing warnings on, bound to silo; must be constructed (and destroyed) on that silo.
    BasicMutex(const char* name, bool recursive, std::shared_ptr<QJSilo> silo);
    ~BasicMutex() override;

    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() override;
    void unlock() override;
    bool __assertLockCount(int count) const override;
    bool __assertOwned() const override;
    bool __assertNotOwned() const override;
    pthread_mutex_t* nativeHandle() override;

    // The name given at construction, or null.
    const char* name() const;
    // Mach absolute time of the most recent lock while lock-time debugging was on; 0 before.
    uint64_t acquireTime() const;

    // Decided once at start ("EnableLockTimeDebugging"), before other threads run. When on, a wait to
    // acquire or a hold longer than one second is logged as a warning.
    static void setLockTimeDebugging(bool enabled);
    static bool lockTimeDebugging();

    // Tests replace the clock that lock and unlock read (null restores Mach absolute time).
    using TickSource = uint64_t (*)();
    static void setTickSourceForTesting(TickSource source);

private:
    struct Info;
    void init(const char* name, bool recursive, bool timingWarnings);
    void assertOnSilo() const;
    void warn(const char* function, const char* text) const;

    std::unique_ptr<Info> fInfo;
};

struct DestructionAwareMutexInternal {
    explicit DestructionAwareMutexInternal(Mutex& inner) : mutex(inner) {}
    DestructionAwareMutexInternal(std::shared_ptr<Mutex> owned)
        : mutex(*owned), ownedMutex(std::move(owned)) {}

    std::atomic<bool> valid{true};
    Mutex& mutex;
    // Set when the record keeps its mutex alive itself (see the owning constructor).
    std::shared_ptr<Mutex> ownedMutex;
};

// A mutex facade for objects whose callbacks may arrive after they are gone: callbacks capture
// weakReference() and run through runIfValid(), which does nothing once the owner called invalidate().
// Owners call invalidate() first in their destructor, holding the mutex when a block may be running.
class DestructionAwareMutex final : public Mutex {
public:
    using WeakReference = std::weak_ptr<DestructionAwareMutexInternal>;

    // Over a mutex that the caller keeps alive longer than this facade and every weak reference.
    explicit DestructionAwareMutex(Mutex& mutex);
    // Over a mutex that the inner record keeps alive for as long as any runIfValid call uses it: the safe
    // form when the owner may be destroyed while a callback is on its way.
    explicit DestructionAwareMutex(std::shared_ptr<Mutex> mutex);
    // Ends the process unless invalidate() was called.
    ~DestructionAwareMutex() override;

    DestructionAwareMutex(const DestructionAwareMutex&) = delete;
    DestructionAwareMutex& operator=(const DestructionAwareMutex&) = delete;

    void lock() override { _guts->mutex.lock(); }
    void unlock() override { _guts->mutex.unlock(); }
    bool __assertLockCount(int count) const override { return _guts->mutex.__assertLockCount(count); }
    bool __assertOwned() const override { return _guts->mutex.__assertOwned(); }
    bool __assertNotOwned() const override { return _guts->mutex.__assertNotOwned(); }
    pthread_mutex_t* nativeHandle() override { return _guts->mutex.nativeHandle(); }

    void invalidate() { _guts->valid = false; }
    bool isValid() const { return _guts->valid; }
    WeakReference weakReference() const { return _guts; }

    // Runs block while holding the mutex if the owner is still there and valid; returns whether it ran.
    // Once the inner record is gone no mutex is touched.
    template <class Block> static bool runIfValid(const WeakReference& reference, Block&& block);

private:
    std::shared_ptr<DestructionAwareMutexInternal> _guts;
};

// Holds a lock for its scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : fMutex(&mutex) {
        fMutex->lock();
        fOwning = true;
    }
    explicit MutexLock(pthread_mutex_t* raw) : fRaw(raw), fRawHeld(true) {
        pthread_mutex_lock(fRaw);
        fOwning = true;
    }
    ~MutexLock() {
        if (!fOwning)
            return;
        if (fRawHeld)
            pthread_mutex_unlock(fRaw);
        else
            fMutex->unlock();
        fOwning = false;
    }

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* fMutex = nullptr;
    pthread_mutex_t* fRaw = nullptr;
    bool fRawHeld = false;
    bool fOwning = false;
};

// For releasing a held mutex around a blocking call and taking it again afterwards.
void QJMutexLock(Mutex& mutex);
void QJMutexUnlock(Mutex& mutex);

class BasicCondition {
public:
    BasicCondition();
    ~BasicCondition();

    BasicCondition(const BasicCondition&) = delete;
    BasicCondition& operator=(const BasicCondition&) = delete;

    pthread_cond_t* nativeHandle() { return fCondition.get(); }

private:
    std::unique_ptr<pthread_cond_t> fCondition;
};

template <class Block> bool DestructionAwareMutex::runIfValid(const WeakReference& reference, Block&& block) {
    std::shared_ptr<DestructionAwareMutexInternal> guts = reference.lock();
    if (!guts)
        return false;
    // valid is tested under the lock, so no block starts once invalidate (made under the lock) took effect.
    MutexLock hold(guts->mutex);
    if (!guts->valid)
        return false;
    std::forward<Block>(block)();
    return true;
}
