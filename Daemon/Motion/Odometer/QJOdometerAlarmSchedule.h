#pragma once
// QJOdometerAlarmSchedule: the odometer alarm manager's bookkeeping. Alarms are kept sorted by target;
// the first one's target is what the GNSS odometer is asked to watch (registration of the GNSS
// provider's "Odometer" notification), and no alarm means no request. Odometer readings fire every
// alarm whose target they pass; a reading that goes backwards, or a GNSS odometer reset, fails them all
// and leaves the GNSS request as it is until the next reschedule.
// Every operation takes the schedule's lock; firings go through the fire queue.
#include "Daemon/Motion/Odometer/QJOdometerAlarm.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QJOdometerAlarmSchedule {
public:
    struct Hooks {
        std::function<void(double target)> requestOdometer; // register notification 16 with the target
        std::function<void()> cancelOdometer;               // unregister notification 16
        std::function<void(std::function<void()>)> fire;    // run a firing on the global queue
    };
    explicit QJOdometerAlarmSchedule(Hooks hooks);

    void addAlarm(const std::shared_ptr<QJOdometerAlarm>& alarm);
    void removeAlarm(const std::shared_ptr<QJOdometerAlarm>& alarm);
    // A delivered location: its own odometer (negative when absent) and the one of a separate record
    // (the same when there is none). The type names the location in the warning.
    void handleLocationOdometer(double recordOdometer, double locationOdometer, int32_t locationType);
    // The GNSS provider's odometer reading.
    void handleOdometerData(double odometer);
    void handleOdometer(double odometer);
    void reset();

    std::size_t alarmCount() const;
    double lastOdometer() const;
    const QJOdometerAlarm* currentlyScheduled() const;

private:
    void reschedule();

    Hooks fHooks;
    mutable std::recursive_mutex fLock;
    std::vector<std::shared_ptr<QJOdometerAlarm>> fAlarms;
    const QJOdometerAlarm* fCurrentlyScheduled = nullptr;
    bool fScheduledStale = false; // the scheduled alarm was failed by a reset
    double fLastOdometer = 0;
};
