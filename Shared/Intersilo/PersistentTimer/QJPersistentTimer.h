#pragma once
// A named timer for deadlines minutes to days ahead (region monitoring, downloads, tile managers, the
// cell and network providers, ranging, awareness, harvest control...): it fires its callback on the
// owner's silo, keeps time while the device sleeps and may wake it.
//
// The owner creates, uses and deletes a QJPersistentTimer on its silo; every operation asserts that.
// The platform timer under it (PVWakeTimer, on the boot clock) fires into the main run loop, from where
// QJPersistentTimerInternal hops back to the owner's silo and drops firings of a timer that was
// cancelled or replaced meanwhile.
#include "Platform/Log/PVLogOnChange.h"
#include "Platform/Time/PVTime.h"

#include <limits>
#include <memory>
#include <string>

class PVWakeTimer;
class QJSilo;
class QJPersistentTimerInternal;

// Never: as a fire time, not scheduled; as an interval, no repetition.
constexpr double kQJPersistentTimerNever = std::numeric_limits<double>::max();

class QJPersistentTimer {
public:
    using Callback = void (*)(QJPersistentTimer* timer, void* context);

    // Must be created on silo. fireTime: an absolute time (never: not started until setNextFireDate), or
    // a negative value to fire first after interval. interval: the repetition (never: one shot).
    // minimumEarlyFireProportion is handed to every platform timer; wakeDevice allows it to wake the
    // system.
    QJPersistentTimer(const std::string& identifier, Callback callback, void* context,
                      PVAbsoluteTime fireTime, PVTimeInterval interval, double minimumEarlyFireProportion,
                      std::shared_ptr<QJSilo> silo, bool wakeDevice);
    // Cancels the timer; its callback is not called afterwards.
    ~QJPersistentTimer();

    QJPersistentTimer(const QJPersistentTimer&) = delete;
    QJPersistentTimer& operator=(const QJPersistentTimer&) = delete;

    // (Re)arms for date (never: stops it; a past date: fires about a second later).
    void setNextFireDate(PVAbsoluteTime date);
    // Stops it; setNextFireDate starts it again.
    void invalidate();
    std::string getIdentifier() const;
    // Called by the internal object on the silo: calls the callback.
    void timerFired();

    const std::shared_ptr<QJPersistentTimerInternal>& internal() const { return fInternal; }

private:
    std::shared_ptr<QJPersistentTimerInternal> fInternal;
    Callback fCallback;
    void* fContext;
    QJSilo* fSilo; // not retained: the internal object keeps it
    std::string fIdentifier;
    PVLogOnChange fSetLog;
};

// Drives the platform timer for one QJPersistentTimer. Every operation but bounceTimerFired (main run
// loop) runs on the owner's silo; firings in flight keep the object alive until they have run.
class QJPersistentTimerInternal : public std::enable_shared_from_this<QJPersistentTimerInternal> {
    struct Passkey {};

public:
    // Arms the first firing: at fireTime when it is 0 or more, else after timeInterval.
    static std::shared_ptr<QJPersistentTimerInternal>
    initWithFireTime(double fireTime, double timeInterval, const char* serviceIdentifier, bool wakeDevice,
                     QJPersistentTimer* clTimer, std::shared_ptr<QJSilo> silo,
                     double minimumEarlyFireProportion);
    QJPersistentTimerInternal(Passkey, double timeInterval, const char* serviceIdentifier, bool wakeDevice,
                              QJPersistentTimer* clTimer, std::shared_ptr<QJSilo> silo,
                              double minimumEarlyFireProportion);
    // The owner has invalidated first, so no platform timer is left.
    ~QJPersistentTimerInternal();

    void setNextFireTime(PVAbsoluteTime time);
    // Cancels any platform timer and arms a new one interval seconds ahead (0 or less: 1 s; never: none).
    void setTimerWithInterval(PVTimeInterval interval);
    // The platform timer's action, on the main run loop: hops to the silo.
    void bounceTimerFired(const std::shared_ptr<PVWakeTimer>& timer);
    // On the silo: a firing of the current platform timer re-arms a repeating timer, then calls the owner.
    void timerFired(const std::shared_ptr<PVWakeTimer>& timer);
    // Takes the platform timer out and has it invalidated on the main silo.
    void invalidate();

    // The platform timer in place, or null (on the silo).
    const std::shared_ptr<PVWakeTimer>& platformTimer() const { return _pcTimer; }

private:
    std::shared_ptr<PVWakeTimer> _pcTimer;
    QJPersistentTimer* _clTimer;
    std::shared_ptr<QJSilo> _silo;
    std::string _strIdentifier;
    PVLogOnChange fRequestLog, fOutcomeLog;
    std::string _serviceIdentifier;
    bool _wakeDevice;
    double _timeInterval;
    double _minimumEarlyFireProportion;
};
