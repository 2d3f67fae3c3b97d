#pragma once
// The motion thread: one dedicated high-priority thread running its own run loop, where the motion
// sources schedule their event sources and timers and where the motion notifiers keep their
// bookkeeping and deliver samples. QJMotionCore starts it on first use and lets other threads run work
// on it synchronously or asynchronously. A ping from the thread every 5 s re-arms a watchdog on the main
// queue; a thread that stays silent for 60 s is reported once (log and counters) and left alone.
//
// QJMotionCore has static operations only; its state is one process-wide record, created by the first
// call to instance() and never freed. Every operation may be called from any thread.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVFunction.h"

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PVRunLoop;
class QJSilo;
class QJIntersiloUniverse;

// The settings the motion components read: the daemon's settings in the daemon, the "com.veltrix.Kinetra"
// domain elsewhere. Reads only; shared by every thread.
class QJMotionSettings {
public:
    virtual ~QJMotionSettings() = default;
    // Reads an integer setting into value; a missing (or non-integer) key leaves value as it is and
    // returns false.
    virtual bool getInteger(const std::string& key, int64_t& value) const = 0;
    // The other typed reads: a boolean (or a number, true when not 0), a number as a double, a string.
    // Same contract: false and value untouched when the key is missing or of another kind.
    virtual bool getBool(const std::string& key, bool& value) const;
    virtual bool getDouble(const std::string& key, double& value) const;
    virtual bool getString(const std::string& key, std::string& value) const;
    virtual bool contains(const std::string& key) const;
    // Removes a key (obsolete settings are cleared this way); false when this source cannot.
    virtual bool clear(const std::string& key) const;
    // Writes a boolean (a decision that must outlive the process); false when this source cannot.
    virtual bool setBool(const std::string& key, bool value) const;
};

// Watches the motion thread from a queue (the main queue): every ping re-arms a one-shot timer of 60 s;
// when it fires, the stall is logged at default level with the number of pings so far and counted in
// the platform's aggregate statistics (PVAggregateStatistics).
// Nothing else happens. All operations on the watchdog's queue.
class QJMotionWatchdog {
public:
    static constexpr double kTimeoutSeconds = 60.0;

    explicit QJMotionWatchdog(PVDispatchQueueRef queue);
    ~QJMotionWatchdog();
    QJMotionWatchdog(const QJMotionWatchdog&) = delete;
    QJMotionWatchdog& operator=(const QJMotionWatchdog&) = delete;

    // One ping: creates the timer source on first use, counts the ping and arms the timer 60 s ahead.
    void pet();
    int32_t petCount() const { return fPetCount; }

private:
    void report();

    PVDispatchQueueRef fQueue;
    std::shared_ptr<PVDispatchTimerSource> fTimer;
    int32_t fPetCount = 0;
};

class QJMotionCore {
public:
    // The process-wide record. Fields other than the watchdog are written by the motion thread before
    // instance() returns and are read-only afterwards.
    struct Record {
        std::shared_ptr<PVRunLoop> runLoop;
        pthread_t thread{};
        bool inDaemon = false;
        std::shared_ptr<const QJMotionSettings> settings;
        // Main queue only.
        std::unique_ptr<QJMotionWatchdog> watchdog;
    };

    // Makes the settings of the motion thread: called once, on the motion thread as it starts, with
    // whether the process is the daemon. Until the daemon's settings object is available the default
    // provider gives settings without any key, so every setting keeps its default. Install it before the
    // first instance(); later installs are not seen by a thread already started.
    using SettingsProvider = std::function<std::shared_ptr<const QJMotionSettings>(bool inDaemon)>;
    static void setSettingsProvider(SettingsProvider provider);

    // The record; the first call starts the motion thread and returns once its run loop exists.
    static Record& instance();
    static std::shared_ptr<PVRunLoop> getRunLoop();
    // Runs block on the motion thread and returns when it has finished: at once when called on the
    // motion thread; from any other thread the caller waits, so the block must not wait for its caller.
    static void runSync(PVBlock block);
    // Queues block for a later turn of the motion run loop, in its default mode, and wakes it. The block
    // counts as work in flight until it has run, so a test drain waits for it.
    static void runAsync(PVBlock block);
    // Whether the calling thread is the motion thread. Inline: every motion sample asserts it.
    static bool isMotionThread() { return sOnMotionThread; }

    static bool isInDaemon();
    static std::shared_ptr<const QJMotionSettings> getSettings();
    static std::string getProgramName();
    static std::shared_ptr<QJSilo> mainSilo();
    // A universe on the main silo with the shared service vendor, created on first use and kept.
    static std::shared_ptr<QJIntersiloUniverse> sharedUniverse();

    // The motion thread's priority: the "MotionThreadPriority" setting when it is 1 or more, else the
    // larger of the policy's maximum and the current priority.
    static int priorityFor(int64_t setting, int policyMaximum, int currentPriority);
    // Applies that priority to the calling thread, keeping its policy. Where the scheduler does not
    // allow it (a priority outside the policy's range, no right to raise it) the thread keeps its
    // priority and the refusal is logged; returns whether the priority was set.
    static bool applyThreadPriority(int64_t setting);

    // Interval of the pings of the motion thread, and the delay of the first one.
    static constexpr double kPingIntervalSeconds = 5.0;
    static constexpr double kFirstPingSeconds = 1.0;

    // What isMotionThread answers: set by the motion thread as it starts, by nothing else.
    static constinit thread_local bool sOnMotionThread;
};
