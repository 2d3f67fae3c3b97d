/*
 * Runs each heart-rate sample through the filter and appends the records that are due to the
 * caller's queue. fLastGood links the methods: it is the left end of each interpolated line and
 * the value held after a timeout, so an accepted sample first fills the waiting slots and then
 * replaces it. Starting or stopping a session puts the default rate back into it. The time that
 * decides the timeout is kept apart in fLastGoodTime, which session changes leave alone.
 */
#include "Daemon/Motion/Marigold/QJMarigoldInterpolator.h"

#include "Daemon/Motion/Marigold/QJMarigoldLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <limits>

namespace {
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kDefaultHeartRate = 70;

double machineSeconds() {
    return double(PVMachAbsoluteTime()) * 1e-9;
}
} // namespace

// With fLastGoodTime at minus infinity the timeout counts as passed until a sample is accepted, so
// early rejected samples are held at once and no slot waits. interpolatedAt therefore never meets
// this default's infinite start time, which would turn its weight into no number.
QJMarigoldInterpolator::QJMarigoldInterpolator(double initialHeartRate, double timeout)
    : fTimeout(timeout), fLastGoodTime(-kInfinity) {
    const bool given = initialHeartRate != -1;
    fDefault.dataSource = given ? 1 : 0;
    fDefault.interpolation = 2;
    fDefault.heartRate = given ? initialHeartRate : kDefaultHeartRate;
    fDefault.confidence = 1.0;
    fDefault.error = false;
    fDefault.timestamp = -kInfinity;
    fDefault.startTime = -kInfinity;
    fDefault.staleness = kInfinity;
    fDefault.mode = 0;
    fDefault.context = 0;
    fLastGood = fDefault;
}

void QJMarigoldInterpolator::setTimeout(double seconds) {
    fTimeout = seconds;
    QJ_HR_DEBUG("HR Interpolated Set timeout to %.3f", seconds);
}

void QJMarigoldInterpolator::logReturn(const QJMarigoldData& r) {
    QJ_HR_INFO("return,marigold,%.0f,dataSource,%d,interpolation,%d,staleness,%.3f", r.heartRate,
               r.dataSource, r.interpolation, r.staleness);
}

QJMarigoldData QJMarigoldInterpolator::interpolatedAt(double slot, const QJMarigoldData& s) const {
    const QJMarigoldData& last = fLastGood;
    QJMarigoldData r;
    r.dataSource = std::max(last.dataSource, s.dataSource);
    r.interpolation = 1;
    r.confidence = 1.0;
    r.error = false;
    // Two neighbours at one instant give no line between them: the slot takes the newer value.
    const double span = s.startTime - last.startTime;
    // With 60 bpm at 100 s and 80 bpm at 110 s, a slot at 104 s has weight 0.4 and gets 0.6 * 60 +
    // 0.4 * 80 = 68 bpm.
    const double w = span != 0 ? (slot - last.startTime) / span : 1.0;
    r.heartRate = (1 - w) * last.heartRate + w * s.heartRate;
    // The slot is known in absolute time only; the new sample's offset between its two clocks
    // carries it over to machine time.
    r.timestamp = slot + s.timestamp - s.startTime;
    r.startTime = slot;
    r.staleness = (slot - last.startTime) + last.staleness;
    r.mode = 0;
    r.context = 0;
    return r;
}

void QJMarigoldInterpolator::onWSMarigoldData(const QJMarigoldData& s, MarigoldQueue& out) {
    QJ_HR_INFO("onHRMarigoldData-marigold,%.0f,confidence,%.6f,error,%d", s.heartRate, s.confidence,
               int(s.error));
    const double now = PVAbsoluteTimeGetCurrent();
    const bool sessionActive = fSessionActive;
    if (fFilter.checkMarigold(s, fSessionType, sessionActive) == kQJMarigoldFilterAccept) {
        // The slots must be filled before fLastGood changes below, because interpolatedAt reads it
        // as the older neighbour.
        while (!fPending.empty()) {
            out.push_back(interpolatedAt(fPending.front(), s));
            fPending.pop_front();
            logReturn(out.back());
        }
        out.push_back(s);
        out.back().staleness = 0;
        out.back().interpolation = 2;
        logReturn(out.back());
        fLastGoodTime = now;
        fLastGood = s;
        fLastGood.interpolation = 2;
        fLastGood.staleness = 0;
        QJ_HR_INFO("lastGoodMarigold,marigold,%.0f,timestamp,%.6f,startTime,%.6f,dataSource,%d",
                   fLastGood.heartRate, fLastGood.timestamp, fLastGood.startTime, fLastGood.dataSource);
        return;
    }
    fPending.push_back(s.startTime);
    // The comparison is strict: with a timeout of 30 s and the last acceptance at 1000, a sample
    // rejected at 1030 still waits, and one at 1031 releases the whole queue.
    if (!(now > fLastGoodTime + fTimeout))
        return;
    QJ_HR_DEBUG("Timeout exceded, notifying clients with %lu marigold samples",
                (unsigned long)fPending.size());
    while (!fPending.empty()) {
        const double slot = fPending.front();
        QJMarigoldData held;
        held.dataSource = fLastGood.dataSource;
        held.interpolation = 0;
        held.heartRate = fLastGood.heartRate;
        held.confidence = 0;
        held.error = false;
        held.timestamp = slot + s.timestamp - s.startTime;
        held.startTime = slot;
        held.staleness = slot - fLastGood.startTime + fLastGood.staleness;
        held.mode = 0;
        held.context = 0;
        out.push_back(held);
        fPending.pop_front();
        logReturn(held);
    }
}

// The start time becomes now, not the default's minus infinity, so that later weights stay finite.
// The infinite staleness carries into the records derived from this value and marks them as
// resting on no measurement.
void QJMarigoldInterpolator::resetLastGood(double timestamp) {
    fLastGood.timestamp = timestamp;
    fLastGood.dataSource = fDefault.dataSource;
    fLastGood.interpolation = fDefault.interpolation;
    fLastGood.heartRate = fDefault.heartRate;
    fLastGood.staleness = kInfinity;
    fLastGood.startTime = PVAbsoluteTimeGetCurrent();
}

void QJMarigoldInterpolator::startSession(QJMotionActivity::Type type) {
    fSessionActive = true;
    const double ts = machineSeconds();
    fSessionStartTimestamp = ts;
    fSessionType = type;
    resetLastGood(ts);
    fFilter.startSession();
    QJ_HR_DEBUG("sessionType,%d,lastGoodMarigold,%.0f,timestamp,%.6f,startTime,%.6f,dataSource,%d,"
                "interpolation,%d,staleness=%.6f",
                int(type), fLastGood.heartRate, fLastGood.timestamp, fLastGood.startTime,
                fLastGood.dataSource, fLastGood.interpolation, fLastGood.staleness);
}

void QJMarigoldInterpolator::stopSession() {
    const auto type = fSessionType;
    fSessionActive = false;
    fSessionType = QJMotionActivity::Type(0);
    fSessionStartTimestamp = 0;
    resetLastGood(0);
    fFilter.stopSession();
    QJ_HR_DEBUG("QJMarigoldInterpolator stopped session type %d", int(type));
}
