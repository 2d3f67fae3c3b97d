/*
 * An alarm is built by initWithDistance, which checks the service and the target, looks up the
 * manager's proxy and hands the alarm over. From then on the manager calls fire when the alarm is
 * due, until the owner calls invalidate. fLock guards only the invalid flag.
 */
#include "Daemon/Motion/Odometer/QJOdometerAlarm.h"

#include "Daemon/Motion/Odometer/QJOdometerAlarmManagerProtocol.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>

std::shared_ptr<QJOdometerAlarm>
QJOdometerAlarm::initWithDistance(double target, const std::shared_ptr<QJIntersiloUniverse>& universe,
                                  Handler handler) {
    if (!universe || !universe->vendor() || !universe->vendor()->isServiceEnabled("QJOdometerAlarmManager"))
        return nullptr;
    // The manager keeps its alarms in order of their targets and fires from the first: a target that
    // is not a number sorts nowhere and, once first, would hold back every other owner's alarm.
    if (std::isnan(target)) {
        static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Location", "Location");
        PVLOG_DEFAULT(log, "#Warning BATCH: odometer alarm target is not a number, no alarm set");
        return nullptr;
    }
    auto alarm = std::make_shared<QJOdometerAlarm>(target, std::move(handler));
    alarm->fManager =
        universe->vendor()->proxyForService<QJOdometerAlarmManagerProtocol>("QJOdometerAlarmManager");
    if (!alarm->fManager)
        return nullptr;
    // Registration happens here and not in the constructor, because the manager needs a shared
    // pointer, which does not exist until construction is complete.
    alarm->fManager->addAlarm(alarm);
    return alarm;
}

QJOdometerAlarm::QJOdometerAlarm(double target, Handler handler)
    : fOdometerTarget(target), fHandler(std::move(handler)) {}

QJOdometerAlarm::~QJOdometerAlarm() {
    fHandler = nullptr;
    fManager.reset();
}

// The alarm must be held by a shared pointer, or shared_from_this throws.
void QJOdometerAlarm::invalidate() {
    {
        std::lock_guard<std::mutex> lock(fLock);
        fInvalid = true;
    }
    // The lock is already released here, so the manager may query invalid() without deadlock.
    if (fManager)
        fManager->removeAlarm(shared_from_this());
}

bool QJOdometerAlarm::invalid() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fInvalid;
}

void QJOdometerAlarm::fire(double odometer, int error) {
    // invalid() takes and releases the lock, so the handler itself may call invalidate.
    if (invalid() || !fHandler)
        return;
    fHandler(this, error, odometer);
}
