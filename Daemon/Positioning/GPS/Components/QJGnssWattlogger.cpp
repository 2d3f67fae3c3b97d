/*
 * Gathers power measurements in a list and folds them into one log line and one event, after which
 * the list is emptied and a new interval begins. Two paths lead to emit: the timer's handler calls
 * it directly, while the notification goes through emitOnSilo to get onto the silo first. Both
 * hold the logger through a weak reference to fSelf, so neither keeps it alive. Each emission
 * re-arms the timer, so one start keeps the reports coming until stop.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssWattlogger.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

QJGnssWattlogger::QJGnssWattlogger(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fSelf(std::make_shared<QJGnssWattlogger*>(this)) {
    SATD_LOG("initializing QJGnssWattlogger");
    // The timer gets its handler here but no fire time; start sets the first one.
    fTimer = fUniverse->silo()->newTimer();
    std::weak_ptr<QJGnssWattlogger*> weak = fSelf;
    fTimer->setHandler([weak] {
        if (auto self = weak.lock())
            (*self)->emit();
    });
}

QJGnssWattlogger::~QJGnssWattlogger() {
    if (fToken != kPVNotifyTokenNone)
        PVNotify::cancel(fToken);
    // Once fSelf is reset, locking a weak reference to it fails, so a handler that still runs
    // during or after the teardown below finds no logger to call.
    fSelf.reset();
    fTimer->invalidate();
    fTimer.reset();
    fMeasurements.clear();
}

void QJGnssWattlogger::start() {
    // A second start keeps the existing observation but still restarts the timer and the interval.
    if (fToken == kPVNotifyTokenNone) {
        if (!fNotifyQueue)
            fNotifyQueue = PVDispatchQueue::createSerial("com.veltrix.vantaged.gnss.wattlogtrigger");
        // The handler runs on the notification queue: it reaches the logger only on the silo, where the
        // logger is destroyed, so a delivery racing the destructor finds it gone.
        std::weak_ptr<QJGnssWattlogger*> weak = fSelf;
        // The handler carries the silo itself, because it must get there before it may touch the
        // logger.
        std::shared_ptr<QJSilo> silo = fUniverse->silo();
        fToken = PVNotify::observe(kTrigger, fNotifyQueue,
                                   [weak, silo](PVNotifyToken) { emitOnSilo(silo, weak); });
    }
    fTimer->setNextFireAfterDelay(kPeriod);
    fIntervalStartTime = PVAbsoluteTimeGetCurrent();
    SATD_LOG("QJGnssWattlogger,start");
}

void QJGnssWattlogger::stop() {
    if (fToken != kPVNotifyTokenNone) {
        PVNotify::cancel(fToken);
        // Clearing the token matters beyond the cancel: emitOnSilo reads it to tell whether the
        // logger is running, and start reads it to decide whether to observe again.
        fToken = kPVNotifyTokenNone;
    }
    SATD_LOG("QJGnssWattlogger,stop");
    fTimer->setNextFireTime(kQJTimerNever);
}

void QJGnssWattlogger::addMeasurement(const GNSS::PwrMeasurement& measurement) {
    fMeasurements.push_back(measurement);
}

void QJGnssWattlogger::onGnssWattlogNotification() {
    emitOnSilo(fUniverse->silo(), fSelf);
}

void QJGnssWattlogger::emitOnSilo(const std::shared_ptr<QJSilo>& silo,
                                  std::weak_ptr<QJGnssWattlogger*> weak) {
    // Cancelling the observation does not wait for a delivery already running, so one may reach the silo
    // after stop: it emits nothing, or it would re-arm the stopped timer.
    silo->sync([weak] {
        // Both checks are made inside the block, on the silo, so that neither result can go stale
        // before emit runs.
        if (auto self = weak.lock(); self && (*self)->fToken != kPVNotifyTokenNone)
            (*self)->emit();
    });
}

void QJGnssWattlogger::emit() {
    double active = 0, current = 0, power = 0;
    // The device's power report carries no current and no time split; those sums stay 0.
    const double run = 0, osc = 0, sleep = 0, cpu = 0, cop = 0, search = 0, track = 0, rpc = 0;
    // Measurements of 10 s and 20 s give an active time of 30 s. With an empty list the sums stay
    // 0 and the event is still sent.
    for (const GNSS::PwrMeasurement& m : fMeasurements) {
        active += m.measIntervalSec;
        power += m.avgPowerMw;
    }
    SATD_LOG("{\"msg%{public}.0s\":\"composite power log\", \"start\":\"%{public}f\", "
             "\"epoch_sec\":\"%{public}f\", "
             "\"active_sec\":\"%{public}f\", \"avg_cur_mA\":\"%{public}f\", \"avg_pwr_mW\":\"%{public}f\", "
             "\"run_time\":\"%{public}f\", \"osc_time\":\"%{public}f\", \"sleep_time\":\"%{public}f\", "
             "\"cpu_time\":\"%{public}f\", \"cop_time\":\"%{public}f\", \"search_time\":\"%{public}f\", "
             "\"track_time\":\"%{public}f\", \"rpc_time\":\"%{public}f\"}",
             "", fIntervalStartTime, kPeriod, active, current / kPeriod, power / kPeriod, run, osc, sleep,
             cpu, cop, search, track, rpc);
    auto event = PVMutableDictionary::create();
    event->setValue("intervalStartTime", PVNumber::createDouble(fIntervalStartTime));
    event->setValue("measuredInterval", PVNumber::createDouble(kPeriod));
    event->setValue("activeInterval", PVNumber::createDouble(active));
    event->setValue("averageCurrent", PVNumber::createDouble(current / kPeriod));
    event->setValue("averagePower", PVNumber::createDouble(power / kPeriod));
    event->setValue("status", PVNumber::createSInt32(0));
    event->setValue("runTimeSec", PVNumber::createDouble(run));
    event->setValue("oscTimeSec", PVNumber::createDouble(osc));
    event->setValue("sleepTimeSec", PVNumber::createDouble(sleep));
    event->setValue("cpuTimeSec", PVNumber::createDouble(cpu));
    event->setValue("copTimeSec", PVNumber::createDouble(cop));
    event->setValue("searchTimeSec", PVNumber::createDouble(search));
    event->setValue("trackTimeSec", PVNumber::createDouble(track));
    event->setValue("rpcTimeSec", PVNumber::createDouble(rpc));
    QJWattlogLogEventDictionary(event, "GnssPowerMetric");
    // The delay counts from this emission, so one that was triggered early is followed by a full
    // period. The list is emptied along with it, or its measurements would be counted again in the
    // next event.
    fTimer->setNextFireAfterDelay(kPeriod);
    fIntervalStartTime = PVAbsoluteTimeGetCurrent();
    fMeasurements.clear();
}
