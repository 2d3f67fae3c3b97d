/*
 * Makes an alarm only where the vendor offers the distance service, and hands a firing on to the
 * alarm's handler while it is valid.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJOdometerAlarm.h"

#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

std::shared_ptr<QJOdometerAlarm>
QJOdometerAlarm::initWithDistance(double distance, const std::shared_ptr<QJIntersiloUniverse>& universe,
                                  Handler handler) {
    if (!universe || !universe->vendor()->isServiceEnabled("QJOdometerAlarmManager"))
        return nullptr;
    return std::make_shared<QJOdometerAlarm>(distance, std::move(handler));
}

void QJOdometerAlarm::fire(int error, double distance) {
    // Calling an empty std::function would throw, hence the second test.
    if (fValid && fHandler)
        fHandler(this, error, distance);
}
