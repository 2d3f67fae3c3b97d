/*
 * Keeps pending odometer alarms in target order and turns odometer readings into firings through
 * three hooks. Adding or removing an alarm ends in reschedule(), which requests the first target
 * or cancels the request. Location and GNSS readings are checked by their own entry points and
 * then share handleOdometer(), while a reading that runs backwards goes to reset(). The lock is
 * recursive because these entry points call further methods that take it again.
 */
#include "Daemon/Motion/Odometer/QJOdometerAlarmSchedule.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>

namespace {
PVLogRef batchLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Location", "Location");
    return log;
}
} // namespace

QJOdometerAlarmSchedule::QJOdometerAlarmSchedule(Hooks hooks) : fHooks(std::move(hooks)) {}

void QJOdometerAlarmSchedule::addAlarm(const std::shared_ptr<QJOdometerAlarm>& alarm) {
    if (!alarm)
        return;
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fAlarms.push_back(alarm);
    // The sort is stable, so alarms with equal targets keep the order in which they were added. A
    // target that the last reading has already passed does not fire here; it waits for the next
    // reading.
    std::stable_sort(fAlarms.begin(), fAlarms.end(),
                     [](const auto& a, const auto& b) { return a->odometerTarget() < b->odometerTarget(); });
    reschedule();
}

void QJOdometerAlarmSchedule::removeAlarm(const std::shared_ptr<QJOdometerAlarm>& alarm) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fAlarms.erase(std::remove(fAlarms.begin(), fAlarms.end(), alarm), fAlarms.end());
    reschedule();
}

void QJOdometerAlarmSchedule::reschedule() {
    const QJOdometerAlarm* first = fAlarms.empty() ? nullptr : fAlarms.front().get();
    // With 100 scheduled, adding 250 leaves the same alarm in front and calls no hook, while
    // adding 50 requests 50.
    if (first == fCurrentlyScheduled && !fScheduledStale)
        return;
    fScheduledStale = false;
    if (first) {
        if (fHooks.requestOdometer)
            fHooks.requestOdometer(first->odometerTarget());
    } else if (fHooks.cancelOdometer) {
        fHooks.cancelOdometer();
    }
    fCurrentlyScheduled = first;
}

void QJOdometerAlarmSchedule::handleLocationOdometer(double a, double b, int32_t type) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    // NaN is the one value unequal to itself, so the second test catches it. A reading rejected
    // here changes neither the alarms nor the last odometer.
    if (a < 0 || !(a == a)) {
        if (!fAlarms.empty())
            PVLOG_DEFAULT(
                batchLog(),
                "#Warning BATCH: Received a location (%s) without an odometer while odometer alarm was set",
                QJLocationTypeToString(type));
        return;
    }
    PVLOG_DEBUG(batchLog(), "BATCH: received locations w/ odometer: %f, %f", a, b);
    if (a < fLastOdometer) {
        PVLOG_DEFAULT(batchLog(), "#Warning BATCH: odometer ran from %f to %f", fLastOdometer, a);
        // The lower reading is not kept: reset() puts the last odometer at 0, so the next location
        // is accepted from whatever value it has.
        reset();
        return;
    }
    // The location's own reading; when it has none the notification's stands in, rather than taking
    // -1 as the last odometer.
    handleOdometer(b >= 0 ? b : a);
}

void QJOdometerAlarmSchedule::handleOdometerData(double x) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    // Written as a negated comparison so that NaN is handled as a reset too, along with 0 and
    // negative values.
    if (!(x > 0)) {
        PVLOG_DEFAULT(batchLog(), "#Warning BATCH: odometer reset: %.2f", x);
        reset();
        return;
    }
    PVLOG_DEBUG(batchLog(), "BATCH: received odometer: %f", x);
    handleOdometer(x);
}

void QJOdometerAlarmSchedule::handleOdometer(double x) {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    // The comparison is strict: with targets 100 and 250, a reading of 100 fires nothing, 101
    // fires the first and 260 fires both, lowest first. The closure holds its own reference, so
    // the alarm outlives its removal from the list.
    while (!fAlarms.empty() && x > fAlarms.front()->odometerTarget()) {
        std::shared_ptr<QJOdometerAlarm> alarm = fAlarms.front();
        fAlarms.erase(fAlarms.begin());
        if (fHooks.fire)
            fHooks.fire([alarm, x] { alarm->fire(x, 0); });
    }
    fLastOdometer = x;
    reschedule();
}

void QJOdometerAlarmSchedule::reset() {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    for (const auto& alarm : fAlarms)
        if (fHooks.fire)
            fHooks.fire([alarm] { alarm->fire(-1, QJOdometerAlarm::kErrorOdometerReset); });
    fAlarms.clear();
    fLastOdometer = 0;
    // The GNSS odometer request stays until the next reschedule, which withdraws it or moves it to a new
    // alarm. The scheduled alarm is gone, so that reschedule must act even when a new alarm takes the
    // old one's address.
    fScheduledStale = fCurrentlyScheduled != nullptr;
}

std::size_t QJOdometerAlarmSchedule::alarmCount() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fAlarms.size();
}

double QJOdometerAlarmSchedule::lastOdometer() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fLastOdometer;
}

const QJOdometerAlarm* QJOdometerAlarmSchedule::currentlyScheduled() const {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    return fCurrentlyScheduled;
}
