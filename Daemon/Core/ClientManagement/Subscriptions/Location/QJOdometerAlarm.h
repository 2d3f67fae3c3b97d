#pragma once
// QJOdometerAlarm: an alarm on the odometer of the distance service ("QJOdometerAlarmManager"), as the
// location subscription's deferred updates ask for one. The distance service does not exist in this
// daemon yet, so initWithDistance gives none unless the vendor has that service; an alarm that is made
// keeps its target and handler until the service serves it, and never fires on its own.
#include <functional>
#include <memory>

class QJIntersiloUniverse;

class QJOdometerAlarm {
public:
    // (alarm, error code or 0, distance): on a queue of the alarm's own.
    using Handler = std::function<void(QJOdometerAlarm*, int error, double distance)>;

    static std::shared_ptr<QJOdometerAlarm>
    initWithDistance(double distance, const std::shared_ptr<QJIntersiloUniverse>& universe, Handler handler);
    QJOdometerAlarm(double distance, Handler handler) : fDistance(distance), fHandler(std::move(handler)) {}
    void invalidate() { fValid = false; }
    bool isValid() const { return fValid; }
    double distance() const { return fDistance; }
    // The service's firing; nothing once invalidated.
    void fire(int error, double distance);

private:
    double fDistance;
    Handler fHandler;
    bool fValid = true;
};
