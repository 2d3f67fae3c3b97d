#pragma once
// QJOdometerAlarm: tells its owner when the device has travelled to a given odometer reading. The
// location subscription makes one while it defers a client's locations until a distance is covered. The
// alarm adds itself to the service "QJOdometerAlarmManager" (through the vendor), which fires it once
// (odometer, no error) when the odometer passes the target, or fails it (odometer -1, error 11) when the
// odometer runs backwards or is reset. Handlers run on a global queue, never on the owner's silo; an
// invalidated alarm's handler is never called, even when its firing is already queued.
#include <functional>
#include <memory>
#include <mutex>

class QJIntersiloUniverse;
class QJOdometerAlarmManagerProtocol;

class QJOdometerAlarm : public std::enable_shared_from_this<QJOdometerAlarm> {
public:
    static constexpr int kErrorOdometerReset = 11; // kQJErrorDomain

    // (alarm, error code or 0, odometer).
    using Handler = std::function<void(QJOdometerAlarm*, int error, double odometer)>;

    // Null when the vendor reports the manager not enabled or the target is not a number; else the alarm,
    // already sent to the manager.
    static std::shared_ptr<QJOdometerAlarm>
    initWithDistance(double target, const std::shared_ptr<QJIntersiloUniverse>& universe, Handler handler);
    QJOdometerAlarm(double target, Handler handler);
    ~QJOdometerAlarm();

    // Never fires afterwards; removes itself from the manager.
    void invalidate();
    // Calls the handler (outside the alarm's lock) unless invalidated.
    void fire(double odometer, int error);

    double odometerTarget() const { return fOdometerTarget; }
    bool invalid() const;

private:
    double fOdometerTarget;
    Handler fHandler;
    mutable std::mutex fLock;
    bool fInvalid = false;
    std::shared_ptr<QJOdometerAlarmManagerProtocol> fManager;
};
