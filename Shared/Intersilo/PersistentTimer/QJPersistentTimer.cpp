/*
 * Runs timers whose state and callbacks are confined to the owner's silo, on top of a platform
 * wake timer. The outer object checks the silo and passes the work to a shared inner object, which
 * holds at most one current platform timer. A firing goes from the platform callback to the main
 * run loop and then to the silo, where it counts only if its timer is still the current one; a
 * repeating timer is then armed again before the owner's callback runs. Cancelling forgets the
 * timer on the silo at once and invalidates it later on the main silo.
 */
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVWakeTimer.h"
#include "Shared/Intersilo/QJSilo.h"

#include <utility>

namespace {

// One log handle for the process, made on first use.
PVLogRef timerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

// Never, and anything beyond it (infinity), is not a time to wait for.
bool isNever(double value) {
    return value >= kQJPersistentTimerNever;
}

// The logs show never as -1.
double shown(double value) {
    return isNever(value) ? -1 : value;
}

} // namespace

// MARK: - QJPersistentTimer

QJPersistentTimer::QJPersistentTimer(const std::string& identifier, Callback callback, void* context,
                                     PVAbsoluteTime fireTime, PVTimeInterval interval,
                                     double minimumEarlyFireProportion, std::shared_ptr<QJSilo> silo,
                                     bool wakeDevice)
    : fCallback(callback), fContext(context), fSilo(silo.get()), fIdentifier(identifier) {
    // fSilo is a plain pointer taken before the shared one is moved below. The inner object owns
    // the silo, so fSilo stays valid as long as fInternal does.
    PV_ASSERT_MSG(silo, "a persistent timer needs its owner's silo");
    silo->assertInside();
    fInternal =
        QJPersistentTimerInternal::initWithFireTime(fireTime, interval, fIdentifier.c_str(), wakeDevice, this,
                                                    std::move(silo), minimumEarlyFireProportion);
}

// invalidate() has to come before the reset, because the inner destructor asserts that no platform
// timer is left. A firing already on its way may keep the inner object alive longer, but it finds
// no matching timer and returns before it uses the pointer to this object.
QJPersistentTimer::~QJPersistentTimer() {
    fSilo->assertInside();
    fInternal->invalidate();
    fInternal.reset();
}

void QJPersistentTimer::setNextFireDate(PVAbsoluteTime date) {
    fSilo->assertInside();
    // Owners re-arm (or cancel) their timers at every fix or scan: a date set again is a debug line.
    QJ_COMMON_LOG_ON_CHANGE(fSetLog, timerLog(), kPVLogTypeDefault, 2, "setNextFireDate, %{public}s, %.1lf",
                            fIdentifier.c_str(), shown(date));
    fInternal->setNextFireTime(date);
}

// Stops the current timer but not the object: a later setNextFireDate() arms it again.
void QJPersistentTimer::invalidate() {
    fSilo->assertInside();
    QJ_COMMON_LOG(timerLog(), kPVLogTypeDefault, 2, "Invalidate, %{public}s", fIdentifier.c_str());
    fInternal->invalidate();
}

std::string QJPersistentTimer::getIdentifier() const {
    fSilo->assertInside();
    return fIdentifier;
}

// The callback is the last step and no member is used after it.
void QJPersistentTimer::timerFired() {
    fSilo->assertInside();
    QJ_COMMON_LOG(timerLog(), kPVLogTypeDefault, 2, "timerFired, fIdentifier, %{public}s, f, %{public}p",
                  fIdentifier.c_str(), reinterpret_cast<void*>(fCallback));
    fCallback(this, fContext);
}

// MARK: - QJPersistentTimerInternal

std::shared_ptr<QJPersistentTimerInternal> QJPersistentTimerInternal::initWithFireTime(
    double fireTime, double timeInterval, const char* serviceIdentifier, bool wakeDevice,
    QJPersistentTimer* clTimer, std::shared_ptr<QJSilo> silo, double minimumEarlyFireProportion) {
    PV_ASSERT_MSG(silo, "a persistent timer needs its owner's silo");
    silo->assertInside();
    PV_ASSERT(clTimer);
    // Arming happens after construction, not in the constructor: it needs weak_from_this(), which
    // is empty until a shared_ptr owns the object.
    auto internal =
        std::make_shared<QJPersistentTimerInternal>(Passkey{}, timeInterval, serviceIdentifier, wakeDevice,
                                                    clTimer, std::move(silo), minimumEarlyFireProportion);
    // A negative fireTime means one interval from now. With the clock at 990, a fireTime of 1000
    // gives a delay of 10, and a fireTime of -1 with an interval of 60 gives 60. A time already
    // past gives a negative delay, which is floored when the timer is set.
    const double firstDelay = fireTime >= 0 ? fireTime - PVAbsoluteTimeGetCurrent() : timeInterval;
    internal->setTimerWithInterval(firstDelay);
    return internal;
}

QJPersistentTimerInternal::QJPersistentTimerInternal(Passkey, double timeInterval,
                                                     const char* serviceIdentifier, bool wakeDevice,
                                                     QJPersistentTimer* clTimer, std::shared_ptr<QJSilo> silo,
                                                     double minimumEarlyFireProportion)
    : _clTimer(clTimer), _silo(std::move(silo)), _strIdentifier(serviceIdentifier ? serviceIdentifier : ""),
      _serviceIdentifier(_strIdentifier), _wakeDevice(wakeDevice), _timeInterval(timeInterval),
      _minimumEarlyFireProportion(minimumEarlyFireProportion) {}

// The owner must have invalidated the timer before the last reference goes.
QJPersistentTimerInternal::~QJPersistentTimerInternal() {
    PV_ASSERT(!_pcTimer);
    PV_ASSERT(_clTimer);
}

void QJPersistentTimerInternal::setNextFireTime(PVAbsoluteTime time) {
    _silo->assertInside();
    // never - now rounds back to never, so a never date leaves the timer stopped.
    setTimerWithInterval(time - PVAbsoluteTimeGetCurrent());
}

// Replaces whatever was armed before. The old timer is dropped first, so a firing of it that is
// still in flight no longer matches.
void QJPersistentTimerInternal::setTimerWithInterval(PVTimeInterval interval) {
    _silo->assertInside();
    QJ_COMMON_LOG_ON_CHANGE(fRequestLog, timerLog(), kPVLogTypeDefault, 2,
                            "setTimerWithInterval, %{public}s, interval, %.1lf", _strIdentifier.c_str(),
                            shown(interval));
    invalidate();
    // A date 5 s in the past gives -5 and so fires about 1 s from now, not within this call.
    if (!(interval > 0)) { // NaN from a broken date is floored like any other non-positive delay
        interval = 1.0;
        QJ_COMMON_LOG(timerLog(), kPVLogTypeDefault, 2,
                      "interval, %{public}s, %.5lf, flooring to 1.0, interval", _strIdentifier.c_str(),
                      interval);
    }
    // invalidate() has already cleared _pcTimer, so returning here leaves the timer stopped until
    // a new time is set.
    if (isNever(interval)) {
        QJ_COMMON_LOG_ON_CHANGE(fOutcomeLog, timerLog(), kPVLogTypeDefault, 2,
                                "setTimerWithInterval, %{public}s, interval, DBL_MAX",
                                _strIdentifier.c_str());
        return;
    }
    QJ_COMMON_LOG_ON_CHANGE(fOutcomeLog, timerLog(), kPVLogTypeDefault, 2,
                            "setTimerWithInterval, %{public}s, interval, %.1lf", _strIdentifier.c_str(),
                            interval);
    // The platform timer refers weakly to us: a firing after we are gone finds nobody.
    std::weak_ptr<QJPersistentTimerInternal> weak = weak_from_this();
    _pcTimer =
        PVWakeTimer::create(interval, _serviceIdentifier, [weak](const std::shared_ptr<PVWakeTimer>& timer) {
            auto self = weak.lock();
            if (!self)
                return;
            // First hop, to the main run loop. From here the block holds a strong reference, so
            // the inner object lives until the firing is handled.
            PVRunLoop::main()->performBlock(kPVRunLoopCommonModes,
                                            [self, timer] { self->bounceTimerFired(timer); });
        });
    _pcTimer->setMinimumEarlyFireProportion(_minimumEarlyFireProportion);
    _pcTimer->setAllowsSystemWake(_wakeDevice);
    _pcTimer->schedule();
}

// Second hop, to the owner's silo. The owner may cancel or re-arm between the hops, so the
// platform timer travels along to be compared on arrival.
void QJPersistentTimerInternal::bounceTimerFired(const std::shared_ptr<PVWakeTimer>& timer) {
    _silo->async([self = shared_from_this(), timer] { self->timerFired(timer); });
}

void QJPersistentTimerInternal::timerFired(const std::shared_ptr<PVWakeTimer>& timer) {
    _silo->assertInside();
    QJ_COMMON_LOG(timerLog(), kPVLogTypeDefault, 2,
                  "timerFired: timer, _clTimer, %{public}s, %{public}p, %{public}p", _strIdentifier.c_str(),
                  static_cast<void*>(timer.get()), static_cast<void*>(_clTimer));
    // If timer A fires and the owner sets a new date before A reaches the silo, _pcTimer is
    // already B and A is dropped. After a cancel it is null, with the same result.
    if (timer != _pcTimer)
        return; // cancelled or replaced after it fired
    // Armed before the callback, so a date set or a cancel made inside the callback has the last
    // word. The interval counts from this moment: with 60 s and a firing handled 2 s late, the
    // next is due 62 s after the previous due time. An interval of 0 is not never, so it repeats
    // with the 1 s floor.
    if (!isNever(_timeInterval))
        setTimerWithInterval(_timeInterval);
    _clTimer->timerFired();
}

// Calling this with nothing armed does nothing.
void QJPersistentTimerInternal::invalidate() {
    _silo->assertInside();
    if (!_pcTimer)
        return;
    std::shared_ptr<PVWakeTimer> timer = std::move(_pcTimer);
    _pcTimer = nullptr;
    QJ_COMMON_LOG(timerLog(), kPVLogTypeDefault, 2, "Scheduling invalidation, %{public}s, %{public}p",
                  _strIdentifier.c_str(), static_cast<void*>(timer.get()));
    // Captures the timer and a copy of the identifier but not this object, which may be gone when
    // the block runs. Until then the platform timer can still fire, and the comparison in
    // timerFired() discards that firing.
    QJSilo::main()->async([timer, identifier = _strIdentifier] {
        QJ_COMMON_LOG(timerLog(), kPVLogTypeDefault, 2, "invalidate, %{public}s, %{public}p",
                      identifier.c_str(), static_cast<void*>(timer.get()));
        timer->invalidate();
    });
}
