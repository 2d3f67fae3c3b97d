#pragma once
// QJGnssWattlogger: turns the power measurements the GNSS engine reports into one composite power-log
// event "GnssPowerMetric" every 300 s, and at once when the system-wide trigger
// "com.veltrix.wattlog.gpslogtrigger" arrives (which also starts a new 300 s interval). Owned by the
// GNSS controller; runs on its silo (the trigger's queue waits there for the emission).
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"

#include <list>
#include <memory>

class QJIntersiloUniverse;
class QJSilo;
class QJTimer;
namespace GNSS {
struct PwrMeasurement;
}

class QJGnssWattlogger {
public:
    static constexpr double kPeriod = 300;
    static constexpr const char* kTrigger = "com.veltrix.wattlog.gpslogtrigger";

    explicit QJGnssWattlogger(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJGnssWattlogger();
    QJGnssWattlogger(const QJGnssWattlogger&) = delete;
    QJGnssWattlogger& operator=(const QJGnssWattlogger&) = delete;

    void start();
    void stop();
    void addMeasurement(const GNSS::PwrMeasurement& measurement);
    // The trigger's handler, called off the silo: the emission has run on the silo when it returns
    // (nothing is emitted once stopped).
    void onGnssWattlogNotification();

    size_t measurementCount() const { return fMeasurements.size(); }

private:
    void emit();
    static void emitOnSilo(const std::shared_ptr<QJSilo>& silo, std::weak_ptr<QJGnssWattlogger*> weak);

    std::shared_ptr<QJTimer> fTimer;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    double fIntervalStartTime = 0;
    std::list<GNSS::PwrMeasurement> fMeasurements;
    PVDispatchQueueRef fNotifyQueue;
    PVNotifyToken fToken = kPVNotifyTokenNone;
    std::shared_ptr<QJGnssWattlogger*> fSelf; // held weakly by the timer and the trigger
};
