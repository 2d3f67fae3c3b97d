#pragma once
// The scheduler of dispatch silos' timers: a Platform/Dispatch timer source delivering onto the silo's
// queue. Runs on the timer's silo; its destruction (with the timer's) cancels the source.
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/Intersilo/QJTimer.h"

class QJDispatchSilo;

class QJDispatchTimerScheduler final : public QJTimerScheduler,
                                       public std::enable_shared_from_this<QJDispatchTimerScheduler> {
    struct Passkey {};

public:
    // A started source, armed to never fire.
    static std::shared_ptr<QJDispatchTimerScheduler> create(const std::shared_ptr<QJDispatchSilo>& silo);
    explicit QJDispatchTimerScheduler(Passkey);
    ~QJDispatchTimerScheduler() override;

    // Start: never gives forever, a past time fires at once; interval: never gives one shot. No leeway.
    void reflectNextFireTime(double nextFireTime, double fireInterval) override;

    const std::shared_ptr<PVDispatchTimerSource>& source() const { return fSource; }

private:
    // The source fired: the timer's, or too early for a one-shot date moved later since it was armed.
    void sourceFired();

    std::shared_ptr<PVDispatchTimerSource> fSource;
    // A one-shot date moved later (as a timeout is at every event it waits for) leaves the source armed
    // for the earlier one, which arms it again for the date then: fArmed is the source's one-shot date
    // (forever when it repeats or is idle), fWanted the timer's. Both on the silo, as the timer is.
    PVDispatchTime fArmed = kPVDispatchTimeForever;
    PVDispatchTime fWanted = kPVDispatchTimeForever;
};
