/*
 * Turns a timer's next fire time and interval into settings of one dispatch timer source on the
 * silo's queue. reflectNextFireTime arms the source or, when a one-shot date moves later, just
 * notes the new date; sourceFired then arms it again for that date or lets the timer fire.
 */
#include "Shared/Intersilo/QJDispatchTimerScheduler.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

std::shared_ptr<QJDispatchTimerScheduler>
QJDispatchTimerScheduler::create(const std::shared_ptr<QJDispatchSilo>& silo) {
    auto scheduler = std::make_shared<QJDispatchTimerScheduler>(Passkey{});
    scheduler->fSource = PVDispatchTimerSource::create(silo->queue(), kPVTimerBackground);
    // Only weak references from the source: dropping the timer drops the scheduler and cancels the source.
    std::weak_ptr<QJDispatchTimerScheduler> weakScheduler = scheduler;
    scheduler->fSource->setEventHandler([weakScheduler] {
        auto strongScheduler = weakScheduler.lock();
        if (strongScheduler)
            strongScheduler->sourceFired();
    });
    // Set before resume, so the started source stays idle until a date is given.
    scheduler->fSource->setTimer(kPVDispatchTimeForever, kPVDispatchTimeForever, 0);
    scheduler->fSource->resume();
    return scheduler;
}

QJDispatchTimerScheduler::QJDispatchTimerScheduler(Passkey) {}

QJDispatchTimerScheduler::~QJDispatchTimerScheduler() {
    if (fSource)
        fSource->cancel();
}

void QJDispatchTimerScheduler::reflectNextFireTime(double nextFireTime, double fireInterval) {
    PV_ASSERT(fSource);
    // A NaN time gives a NaN delay, which never comes either.
    PVDispatchTime start = nextFireTime >= kQJTimerNever
                               ? kPVDispatchTimeForever
                               : QJDispatchTimeAfterSeconds(nextFireTime - PVAbsoluteTimeGetCurrent());
    const uint64_t interval = QJDispatchIntervalFromSeconds(fireInterval);
    const bool oneShot = interval == kPVDispatchTimeForever;
    // Armed for 10 and moved to 15, the source stays at 10, fires there and is armed again for 15.
    // A move to 7 falls through and is armed at once, since waiting until 10 would be late.
    if (oneShot && fArmed != kPVDispatchTimeForever && start != kPVDispatchTimeForever && start >= fArmed) {
        fWanted = start;
        return;
    }
    fArmed = oneShot ? start : kPVDispatchTimeForever;
    fWanted = start;
    fSource->setTimer(start, interval, 0);
}

void QJDispatchTimerScheduler::sourceFired() {
    if (fArmed != kPVDispatchTimeForever) {
        // The clock is read only when the date moved since the source was armed.
        if (fWanted != fArmed && fWanted > PVDispatchTimeAfter(0)) {
            fArmed = fWanted;
            fSource->setTimer(fWanted, kPVDispatchTimeForever, 0);
            return;
        }
        // Cleared before shouldFire, so that a new date set from there arms the source instead of
        // being measured against the one just spent.
        fArmed = kPVDispatchTimeForever;
    }
    if (auto timer = this->timer())
        timer->shouldFire();
}
