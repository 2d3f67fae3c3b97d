#pragma once
// A timer of one silo: runs its handler there, steered by an absolute next fire time and a repeat
// interval. The waiting is done by a scheduler (QJTimerScheduler); obtain a timer with QJSilo::newTimer().
// Every operation is meant to be called on the timer's silo, where the handler runs too; the timer does
// not lock. Dropping the last reference stops it.
#include "Platform/Dispatch/PVFunction.h"

#include <limits>
#include <memory>

class QJSilo;
class QJTimer;

// The never value: a next fire time of never means not scheduled, an interval of never means one shot.
constexpr double kQJTimerNever = std::numeric_limits<double>::max();

// Arms whatever actually waits for a timer. The timer owns its scheduler; the scheduler only refers
// weakly back to the timer.
class QJTimerScheduler {
public:
    virtual ~QJTimerScheduler() = default;
    // Re-arms for a next fire time (absolute time, or never) and a repeat interval (seconds, or never),
    // replacing any earlier arming.
    virtual void reflectNextFireTime(double nextFireTime, double fireInterval) = 0;

    std::shared_ptr<QJTimer> timer() const { return fTimer.lock(); }
    void setTimer(const std::weak_ptr<QJTimer>& timer) { fTimer = timer; }

private:
    std::weak_ptr<QJTimer> fTimer;
};

class QJTimer : public std::enable_shared_from_this<QJTimer> {
    struct Passkey {};

public:
    // An idle timer (no handler, next fire time never, interval never) that becomes the scheduler's timer.
    static std::shared_ptr<QJTimer> create(const std::shared_ptr<QJSilo>& silo,
                                           std::shared_ptr<QJTimerScheduler> scheduler);
    QJTimer(Passkey, const std::shared_ptr<QJSilo>& silo, std::shared_ptr<QJTimerScheduler> scheduler);

    QJTimer(const QJTimer&) = delete;
    QJTimer& operator=(const QJTimer&) = delete;

    // Replaces the handler; nothing is rescheduled.
    void setHandler(PVBlock handler);
    bool hasHandler() const { return fHandler != nullptr; }

    // now + delay when delay > 0; 0, less, NaN or never leave the timer idle (to fire at once, set a time).
    void setNextFireAfterDelay(double delay);
    // time when it is later than now, else now (a past time or NaN fires at once); never stays never.
    void setNextFireTime(double time);
    // interval when > 0, else never (one shot).
    void setFireInterval(double interval);
    void setNextFireAfterDelay(double delay, double interval);
    void setNextFireTime(double time, double interval);
    // Drops the handler and makes the timer idle; it needs a new handler before it is scheduled again.
    void invalidate();
    // Hands the two fields to the scheduler.
    void updateScheduler();
    // Called by the scheduler on the silo when the timer is due: records the next expected firing and
    // runs the handler (which may replace itself, invalidate or reschedule the timer).
    void shouldFire();

    double nextFireTime() const { return fNextFireTime; }
    double fireInterval() const { return fFireInterval; }
    std::shared_ptr<QJSilo> silo() const { return fSilo.lock(); }
    const std::shared_ptr<QJTimerScheduler>& scheduler() const { return fScheduler; }

private:
    std::weak_ptr<QJSilo> fSilo;
    std::shared_ptr<PVBlock> fHandler;
    std::shared_ptr<QJTimerScheduler> fScheduler;
    double fNextFireTime = kQJTimerNever;
    double fFireInterval = kQJTimerNever;
};
