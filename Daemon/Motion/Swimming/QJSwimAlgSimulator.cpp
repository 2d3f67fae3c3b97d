/*
 * Replaces the sensor-driven steps of QJSwimAlgController with made-up strokes and turns at
 * regular intervals, using only the times of each incoming sample. The constructor derives the
 * pace of the turns from the store's distribution for the simulated style. Turns still go through
 * the inherited processTurn, so the real store and lap detector do their usual work on them.
 */
#include "Daemon/Motion/Swimming/QJSwimAlgSimulator.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/Swimming/QJSwimAlgLog.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

namespace {

constexpr float kMinimumPoolLength = 1.1920929e-7f;

} // namespace

// The result is positive for NaN, zero and negative lengths too, so it can serve as a divisor.
float QJSwimAlgSimulator::lapLength(double poolLength) {
    return poolLength > double(kMinimumPoolLength) ? float(poolLength) : kFallbackLapLength;
}

QJSwimAlgSimulator::QJSwimAlgSimulator(QJSwimDataStoreInterface* store, QJSwimAlgComponents components)
    : QJSwimAlgController(store, std::move(components)) {
    QJ_SWIM_ALG_LOG(kPVLogTypeDebug, "QJSwimAlgSimulator Instantiated");
    if (auto settings = QJDaemonSettings::instance()) {
        long long style = fSimulatedStyle;
        settings->getExact("SimulateSwimmingStyle", style);
        // Checked as long long before narrowing, so a huge setting cannot wrap into a valid style.
        if (style >= kQJSwimStyleUnknown && style < kQJSwimStyleCount) {
            fSimulatedStyle = int32_t(style);
        } else {
            QJ_SWIM_ALG_LOG(kPVLogTypeError, "SimulateSwimmingStyle %lld is no swim style, simulating %d",
                            static_cast<long long>(style), int(fSimulatedStyle));
        }
        settings->getExact("SimulateSwimmingLapInsertion", fLapInsertion);
    }
    // A distribution without a pool length would make the factor infinite and no turn would ever come:
    // such a distribution stands for the same fallback lap as a session without a pool length.
    if (store) {
        const QJSwimStrokesPerTurnDistribution d = store->getDistribution(fSimulatedStyle);
        // Time per unit of pool length: a mean of 10 strokes over 25 m gives 0.4 stroke periods
        // per metre, so a 50 m pool turns every 20 periods.
        fLapFactor = kStrokePeriod * double(d.mean) / double(lapLength(d.poolLength));
    }
}

uint32_t QJSwimAlgSimulator::processFusion(const QJSwimFusionInput& sample, QJSwimEntry& entry) {
    QJSwimDataStoreInterface* s = store();
    if (!s || !s->isSessionActive())
        return kQJSwimAlgResultNone;
    uint32_t flags = kQJSwimAlgResultNone;
    const double t = sample.timestamp;

    if (std::fabs(t - fLastSimulatedStrokeTime) > kStrokePeriod) {
        // Bypasses the base class's stroke buffer, so each stroke counts at once.
        strokeRate().addStroke({t, fSimulatedStyle});
        s->addStroke(fSimulatedStyle, strokeRate().isSwimming(), t);
        QJ_SWIM_ALG_LOG(kPVLogTypeDebug, "Simulated stroke");
        fLastSimulatedStrokeTime = t;
    }

    if (std::fabs(t - lastEntryTime()) > kEntryInterval) {
        s->getLiveEntry(entry, t, PVAbsoluteTimeGetCurrent(), kEntryInterval);
        setLastEntryTime(t);
        flags |= kQJSwimAlgResultEntry;
    }

    if (s->isPoolSession() &&
        std::fabs(t - fLastSimulatedTurnTime) > double(lapLength(s->getPoolLength())) * fLapFactor) {
        // A countdown at 2 lets three turns through (2, 1, 0) and skips those at -1 and -2.
        // Skipped turns still move the turn time, so the next processed one comes three lap times
        // after the last, as if two turns had been missed.
        if (fLapInsertion && fTurnCountdown <= -1) {
            fLastSimulatedTurnTime = t;
        } else {
            QJ_SWIM_ALG_LOG(kPVLogTypeDebug, "Simulated turn");
            if (processTurn(t))
                flags |= kQJSwimAlgResultLapsCommitted;
            strokeRate().reset();
            fLastSimulatedTurnTime = t;
        }
        if (fLapInsertion)
            fTurnCountdown = fTurnCountdown == -2 ? kTurnCountdown : fTurnCountdown - 1;
    }

    if (!s->isPoolSession() && t - lastOpenWaterUpdateTime() > kOpenWaterUpdateInterval) {
        setLastOpenWaterUpdateTime(t);
        s->persistSwimUpdate(false, sample.wallTime, t);
    }
    return flags;
}

void QJSwimAlgSimulator::markSegment(QJSwimDetectedLap& lap) {
    // Every fourth lap starts a segment; the first lap of a session, before any entry, starts one too.
    QJSwimEntry latest;
    QJSwimDataStoreInterface* s = store();
    if (!s || !s->getLastEntry(latest)) {
        lap.segment = true;
        return;
    }
    // Runs before the lap is stored, hence the + 1: three laps so far make this the fourth, which
    // starts a segment.
    lap.segment = (int64_t(latest.totalLaps) + 1) % 4 == 0;
}
