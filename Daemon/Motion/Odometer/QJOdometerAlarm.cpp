#include "Daemon/Motion/Odometer/QJOdometerAlarm.h"

#include "Daemon/Motion/Odometer/QJOdometerAlarmManagerProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

std::shared_ptr<QJOdometerAlarm>
QJOdometerAlarm::initWithDistance(double target, const std::shared_ptr<QJIntersiloUniverse>& universe,
                                  Handler handler) {
    if (!universe || !universe->vendor() || !universe->vendor()->isServiceEnabled("QJOdometerAlarmManager"))
        return nullptr;
    auto alarm = std::make_shared<QJOdometerAlarm>(target, std::move(handler));
    alarm->fManager =
        universe->vendor()->proxyForService<QJOdometerAlarmManagerProtocol>("QJOdometerAlarmManager");
    if (!alarm->fManager)
        return nullptr;
    alarm->fManager->addAlarm(alarm);
    return alarm;
}

QJOdometerAlarm::QJOdometerAlarm(double target, Handler handler)
    : fOdometerTarget(target), fHandler(std::move(handler)) {}

QJOdometerAlarm::~QJOdometerAlarm() {
    fHandler = nullptr;
    fManager.reset();
}

void QJOdometerAlarm::invalidate() {
    {
        std::lock_guard<std::mutex> lock(fLock);
        fInvalid = true;
    }
    if (fManager)
        fManager->removeAlarm(shared_from_this());
}

bool QJOdometerAlarm::invalid() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fInvalid;
}

void QJOdometerAlarm::fire(double odometer, int error) {
    if (invalid() || !fHandler)
        return;
    fHandler(this, error, odometer);
}
