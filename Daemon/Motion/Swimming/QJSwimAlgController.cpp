/*
 * Turns fused motion samples, one at a time, into strokes, turns, laps and live entries in the
 * swim data store. Each sample enters a queue whose newest end feeds the classifier and the turn
 * detector, while the stroke counter reads 200 samples behind it. Counted strokes pass through
 * StrokeBuffer before they reach the store and the stroke-rate detector, whose verdict decides
 * whether a detected turn counts. An accepted turn goes through the store, the lap detector and
 * commitLaps. Session changes come in separately, and prepareSessionEnd has to run before the
 * session is ended if the last pool lap is to be committed.
 */
#include "Daemon/Motion/Swimming/QJSwimAlgController.h"

#include "Daemon/Motion/Swimming/QJSwimAlgLog.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kRunGap = 9.0; // s between strokes of one run
// Caps the run count and sizes the release array, which StrokeBuffer::add takes as a reference to
// exactly four strokes, so the two must change together.
constexpr int kRunLength = 4;
constexpr int kReleaseRun = 3;
constexpr double kSegmentGap = 10.0; // s between the latest entry and a lap that starts a new segment
constexpr uint32_t kMinimumStrokesForRefresh = 5;

// Statistics arrive as floats from components; a value that is no count becomes 0, a huge one saturates.
uint32_t roundedCount(double value) {
    // Written as a negation so that NaN, which fails the comparison, also gives 0.
    if (!(value > 0.0))
        return 0;
    if (value >= 4294967295.0)
        return UINT32_MAX;
    return uint32_t(std::lround(value));
}

struct UuidText {
    char text[37];
};
// Returned by value, so the text lives until the end of the log statement that uses it. The buffer
// holds 32 hex digits, four dashes and the terminator.
UuidText uuidText(const std::array<uint8_t, 16>& u) {
    UuidText out;
    std::snprintf(out.text, sizeof out.text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2],
                  u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return out;
}

// Strokes released over the process lifetime, for the log only.
std::atomic<unsigned long> sReleasedStrokes{0};

} // namespace

// Labels are arguments too, each followed by its value, so a label, its value and their two
// conversions have to be added or moved together.
void QJMetricCollectorBase::logStats(const QJSwimSessionStats& s) {
    QJ_SWIM_ALG_DEBUG(
        "SessionStats,%{public}s,%f,%{public}s,%f,%{public}s,%u,%{public}s,%u,%{public}s,%u,%{public}s,%f,"
        "%{public}s,%u,%{public}s,%u,%{public}s,%u,%{public}s,%u,%{public}s,%u,%{public}s,%u",
        "startTime", s.startTime, "endTime", s.endTime, "avgInterCalibrationTime",
        unsigned(s.avgInterCalibrationTime), "pctTurnsRejected", unsigned(s.pctTurnsRejected), "poolLength",
        unsigned(s.poolLength), "avgLapCorrection", double(s.avgLapCorrection), "numLaps",
        unsigned(s.numLaps), "numLapInsertions", unsigned(s.numLapInsertions), "numLapsForConvergence",
        unsigned(s.numLapsForConvergence), "pctStrokesFailCurvature", unsigned(s.pctStrokesFailCurvature),
        "pctStrokesFailMA", unsigned(s.pctStrokesFailMA), "pctStrokesFailAccel",
        unsigned(s.pctStrokesFailAccel));
}

// Only the height is used in this code: a positive default lets the lever-arm ratio be formed
// before real metrics arrive.
QJBodyMetrics QJSwimAlgController::defaultBodyMetrics() {
    return {.gender = 0,
            .heightM = 1.7f,
            .weightKg = 68.03f,
            .vo2max = 10.0f,
            .age = 30.0f,
            .hrmin = 65.0f,
            .hrmax = 180.0f,
            .hronset = 65.0f,
            .pal = 4.0f,
            .condition = 0,
            .runningVo2max = 0};
}

QJSwimAlgController::QJSwimAlgController(QJSwimDataStoreInterface* store, QJSwimAlgComponents components)
    : fStore(store), fComponents(std::move(components)) {
    fRotationRadius.initialize(6, 1);
    clearSessionState();
    fLastInputTime = 0;
}

QJSwimAlgController::~QJSwimAlgController() = default;

// Covers the counters and statistics only. Callers that begin a new input stream also zero
// fLastInputTime themselves, and they must have read the statistics before calling this.
void QJSwimAlgController::clearSessionState() {
    if (fComponents.lapDetector)
        fComponents.lapDetector->clearStatistics();
    if (fStore)
        fStore->clearCounters();
    if (fComponents.strokeCounter)
        fComponents.strokeCounter->clearStatistics();
}

// A last input time of 0 marks the first sample of a stream, whose timestamp the store is told
// before the sample is processed.
uint32_t QJSwimAlgController::feedFusion(const QJSwimFusionInput& sample, QJSwimEntry& entry) {
    if (!(fLastInputTime > 0) && fStore)
        fStore->setFirstSampleTimestamp(sample.timestamp);
    fLastInputTime = sample.timestamp;
    return processFusion(sample, entry);
}

uint32_t QJSwimAlgController::processFusion(const QJSwimFusionInput& sample, QJSwimEntry& entry) {
    uint32_t flags = kQJSwimAlgResultNone;
    fFusion.push(sample);
    const QJSwimFusionInput& newest = fFusion[fFusion.size() - 1];
    const QJSwimFusionInput& oldest = fFusion[0];

    fClassifier.feed(newest, oldest.wallTime, oldest.timestamp);
    fRotationRadius.update(newest, oldest.wallTime, oldest.timestamp);

    // Index size - 1 - 200 exists only from the 201st sample on. At 100 Hz the stroke counter thus
    // runs 2 s behind the newest sample.
    if (fComponents.strokeCounter && fFusion.size() > std::size_t(kStrokeCounterDelay)) {
        const QJSwimFusionInput& delayed = fFusion[fFusion.size() - 1 - kStrokeCounterDelay];
        // A height of zero gives a ratio of 0 instead of a division by zero. A radius of 0.68 m at
        // 1.7 m height gives 0.4.
        const float ratio =
            fBodyMetrics.heightM > 0 ? fRotationRadius.radiusEstimate() / fBodyMetrics.heightM : 0.0f;
        if (fComponents.strokeCounter->feed(delayed, oldest.wallTime, oldest.timestamp, ratio,
                                            fRotationRadius.rms(), fRotationRadius.lastSampleTime())) {
            // The counter's stroke times belong to the feed call that just returned true. The
            // classifier has already been fed the newest sample, so its answer rests on motion up
            // to 2 s past the delayed one.
            BufferedStroke stroke;
            stroke.timestamp = fComponents.strokeCounter->strokeTimestamp();
            stroke.startTime = fComponents.strokeCounter->strokeWallTime();
            // The classifier is given the time since the previous counted stroke, whether or not
            // the buffer ever released that one.
            stroke.style = fClassifier.classify(float(stroke.timestamp - fLastStrokeTime));
            fLastStrokeTime = stroke.timestamp;
            BufferedStroke released[kRunLength];
            const int count = fStrokeBuffer.add(stroke, released);
            for (int i = 0; i < count; ++i)
                releaseStroke(released[i]);
        }
    }

    if (fComponents.turnDetector && fStore && fStore->isPoolSession()) {
        // The turn is dated by the oldest queued sample unless the detector moves it; with a full
        // queue of 501 samples that is 5 s behind the newest.
        double turnTime = oldest.timestamp;
        if (fComponents.turnDetector->detect(newest, *fStore, turnTime, oldest.wallTime, oldest.timestamp)) {
            const bool swimming = fStrokeRate.isSwimming();
            QJ_SWIM_ALG_DEBUG("Turn detected,timestamp,%f,startTime,%f,isSwimming,%d", turnTime,
                              oldest.wallTime, int(swimming));
            // A turn without swimming before it is logged and dropped. After an accepted one the
            // rate is reset even if no lap was committed, so strokes from before the turn no
            // longer vouch for the next.
            if (swimming) {
                if (processTurn(turnTime))
                    flags |= kQJSwimAlgResultLapsCommitted;
                fStrokeRate.reset();
            }
        }
    }

    // An entry covers the 2.56 s up to the oldest queued sample, so the next comes once that sample has moved
    // on by 2.56 s: while the queue fills its oldest sample stays the first, and entries by the newest
    // sample's time would repeat the first entry unchanged.
    if (fStore && std::fabs(oldest.timestamp - fLastEntryTime) > kEntryInterval) {
        // The test above takes the absolute difference, so an oldest sample earlier than the last
        // entry also brings a new entry instead of a long wait.
        fStore->getLiveEntry(entry, oldest.timestamp, oldest.wallTime, kEntryInterval);
        fLastEntryTime = oldest.timestamp;
        flags |= kQJSwimAlgResultEntry;
    }

    if (fStore && !fStore->isPoolSession() &&
        sample.timestamp - fLastOpenWaterUpdateTime > kOpenWaterUpdateInterval) {
        // The interval is measured on the newest sample, but the update is persisted with the
        // times of the oldest.
        fLastOpenWaterUpdateTime = sample.timestamp;
        fStore->persistSwimUpdate(false, oldest.wallTime, oldest.timestamp);
    }
    return flags;
}

// Strokes at 100, 102 and 104 s with only the third styled give runs of 1, 2 and 3: the first two
// calls return 0, the third returns all three. A stroke at 106 s then goes out alone, and one at
// 116 s, 10 s later, starts a new run.
int QJSwimAlgController::StrokeBuffer::add(const BufferedStroke& stroke, BufferedStroke (&released)[4]) {
    // A timestamp that goes backwards drops the held strokes, since the gap test below would
    // otherwise see a negative gap and extend the old run.
    if (stroke.timestamp < fLastTime) {
        fRun = 0;
        fLastTime = 0;
        fStrokes.clear();
        fReleased = false;
    }
    bool restarted = false;
    if (stroke.timestamp - fLastTime > kRunGap) {
        fRun = 1;
        fStrokes.clear();
        fReleased = false;
        restarted = true;
    } else if (fRun < kRunLength) {
        ++fRun;
    }
    // The styled test sees the strokes held before this one: a styled stroke keeps releasing the run's
    // later strokes for as long as it is among the last four.
    bool styled = stroke.style != kQJSwimStyleUnknown;
    if (!restarted)
        for (std::size_t i = 0; i < fStrokes.size(); ++i)
            styled = styled || fStrokes[i].style != kQJSwimStyleUnknown;
    fStrokes.push(stroke);
    fLastTime = stroke.timestamp;
    if (!styled || fRun < kReleaseRun)
        return 0;
    // The held strokes went out with the first release, so handing out the queue again would count
    // them twice.
    if (fReleased) {
        released[0] = stroke;
        return 1;
    }
    fReleased = true;
    // The queue holds at most four strokes, which is also the size of released.
    const int count = int(fStrokes.size());
    for (int i = 0; i < count; ++i)
        released[i] = fStrokes[std::size_t(i)];
    return count;
}

void QJSwimAlgController::releaseStroke(const BufferedStroke& stroke) {
    const unsigned long count = ++sReleasedStrokes;
    // The stroke is added before the verdict is asked for, so the flag stored with it already
    // takes it into account.
    fStrokeRate.addStroke({stroke.timestamp, int32_t(stroke.style)});
    const bool swimming = fStrokeRate.isSwimming();
    QJ_SWIM_ALG_DEBUG("Stroke detected,timestamp,%.3f,count,%lu,startTime,%f,isSwim,%d,style,%d",
                      stroke.timestamp, count, stroke.startTime, int(swimming), int(stroke.style));
    if (fStore)
        fStore->addStroke(int32_t(stroke.style), swimming, stroke.timestamp);
}

// Works on a copy and writes it back only when the lap detector reports a change; the log line
// comes either way. fStore is not checked here, so callers must have done so.
void QJSwimAlgController::refreshDistribution(int32_t style, double turnTimestamp, double turnStartTime) {
    QJSwimStrokesPerTurnDistribution distribution = fStore->getDistribution(style);
    if (fComponents.lapDetector && fComponents.lapDetector->updateDistribution(style, distribution))
        fStore->updateDistribution(style, distribution);
    logDistributionParameters(QJSwimStyleType(style), turnTimestamp, turnStartTime, distribution);
}

bool QJSwimAlgController::processTurn(double time) {
    if (!fStore || !fStore->isSessionActive())
        return false;
    // The store fills in the turn's style and stroke counts first, because both the lap detector
    // and the distribution refresh depend on them.
    QJSwimDetectedTurn turn;
    if (!fStore->addTurn(turn, time))
        return false;
    std::vector<QJSwimDetectedLap> laps;
    if (fComponents.lapDetector)
        laps = fComponents.lapDetector->addTurn(turn);
    refreshDistribution(turn.strokeStyle, turn.timestamp, time);
    // Without a lap detector the list is empty: the turn stays in the store, but the result is
    // false.
    return commitLaps(laps, time);
}

// Needs the store's session to be still active, as processTurn refuses the closing turn otherwise.
// Distributions are refreshed first, then the closing turn is processed, and last the lap still
// held for confirmation is committed.
void QJSwimAlgController::prepareSessionEnd(double time) {
    if (!fStore || !fStore->isPoolSession())
        return;
    for (int32_t style = 0; style < kQJSwimStyleCount; ++style)
        if (fStore->strokeCount(style) >= kMinimumStrokesForRefresh)
            refreshDistribution(style, time, time);
    processTurn(time);
    commitPendingLaps(time);
}

void QJSwimAlgController::commitPendingLaps(double time) {
    if (!fComponents.lapDetector)
        return;
    std::vector<QJSwimDetectedLap> pending = fComponents.lapDetector->pendingLaps();
    commitLaps(pending, time);
}

bool QJSwimAlgController::commitLaps(std::vector<QJSwimDetectedLap>& laps, double timestamp) {
    if (laps.empty() || !fStore)
        return false;
    for (std::size_t i = 0; i < laps.size(); ++i) {
        // Marked before it is added, because markSegment compares the lap with the store's latest
        // entry. For the second lap of a batch that is the first one, just added.
        markSegment(laps[i]);
        fStore->addLap(laps[i], timestamp);
        QJSwimEntry e;
        fStore->getLastEntry(e);
        // The last lap of a batch is the one logged as not inserted: of three laps, the first two
        // show inserted 1.
        QJ_SWIM_ALG_DEBUG(
            "New lap entry, identifier, %llu, uuid, %s, sourceId, %s, startTime, %f, endTime, %f, "
            "timestamp, %f, pace, %f, distance, %f, paceSource, %d, style, %d, numberOfStrokes, %d, "
            "totalLaps, %d, inserted, %d, segment, %d",
            static_cast<unsigned long long>(e.id), uuidText(e.uuid).text, uuidText(e.dbUuid).text,
            e.startTime, e.endTime, e.timestamp, e.pace, e.distance, int(e.entryType), int(e.style),
            int(e.numberOfStrokes), int(e.totalLaps), int(i + 1 < laps.size()), int(e.segment));
    }
    return true;
}

void QJSwimAlgController::markSegment(QJSwimDetectedLap& lap) {
    QJSwimEntry latest;
    if (!fStore || !fStore->getLastEntry(latest)) {
        lap.segment = true;
        return;
    }
    // With the latest entry at 100 s, a lap starting at 105 or 110 s continues the segment, while
    // one starting at 111 s, or at 99 s before that entry, begins a new one.
    lap.segment = latest.timestamp > lap.start || lap.start > latest.timestamp + kSegmentGap;
}

void QJSwimAlgController::logDistributionParameters(QJSwimStyleType style, double turnTimestamp,
                                                    double turnStartTime,
                                                    const QJSwimStrokesPerTurnDistribution& d) const {
    // Moves the logged time back by as much as the turn lies before turnStartTime: last input 500,
    // start 495 and turn 492 give 497. A later turn moves nothing.
    const double behind = turnStartTime - turnTimestamp;
    const double current = fLastInputTime - (behind > 0 ? behind : 0.0);
    QJ_SWIM_ALG_DEBUG(
        "style,%d,currentTimestamp,%f,turnTimestamp,%f,turnStartTime,%f,mean,%f,stddev,%f,min,%f,"
        "max,%f,median,%f,samples,%d,prctile10,%f,prctile90,%f",
        int(style), current, turnTimestamp, turnStartTime, double(d.mean), double(d.stddev), double(d.min),
        double(d.max), double(d.median), int(d.samples), double(d.prctile10), double(d.prctile90));
}

void QJSwimAlgController::feedOdometer(const QJOdometerNotifier_Type::NotificationData& data) {
    const QJOdometerEntry& o = data.odometer;
    QJ_SWIM_ALG_DEBUG(
        "[SwimOdom] Received an odometer update,distance,%lf,accuracy,%lf,speed,%lf,rawspeed,%lf,"
        "odometer,%lf,gpsSpeedAccuracy,%lf,timestampGps,%lf",
        o.distance, o.accuracy, o.gpsSpeed, o.rawSpeed, o.odometer, o.gpsSpeedAccuracy, o.timestampGps);
    // A distance from the phone's odometry is outside input: an infinite one would make the open-water
    // distance infinite for the rest of the session.
    if (o.distance > 0 && std::isfinite(o.distance) && fStore)
        fStore->addOdometerDistance(o.distance);
}

// Returns true, with stats filled in, only when a running session ends; in the other cases stats
// is left untouched. A start during a running session updates the pool length if the location is
// the same, and otherwise closes the old session and opens a new one.
bool QJSwimAlgController::QJSwimSessionUpdate(
    const QJMotionStateMediator_Type::MotionOverride& motionOverride, QJSwimSessionStats& stats, double now) {
    const bool running = fSession.state == 1;
    const QJMotionStateMediator_Type::WorkoutSettings& next = motionOverride.settings;
    if (motionOverride.state == 1 && fStore) {
        fLastEntryTime = 0;
        if (running && next.location == fSession.settings.location) {
            fStore->updatePoolLength(next.sessionId, next.location, next.poolLength);
            QJ_SWIM_ALG_DEBUG("Updating swim session,location,%d,poolLength,%f", int(next.location),
                              next.poolLength);
        } else if (running) {
            // The old session's last lap goes to the old session while it is still the store's; kept in
            // the lap detector, the new session's first pool turn would close it there instead.
            if (fStore->isPoolSession())
                commitPendingLaps(fLastInputTime);
            // endSession needs the old stream's last input time, so it comes before the reset.
            // Zeroing that time makes the next sample count as the new session's first.
            fStore->endSession(now, fLastInputTime);
            clearSessionState();
            fLastInputTime = 0;
            fSessionEndTime = -1;
            fSessionStartTime = now;
            fStore->startSession(next.sessionId, next.location, next.poolLength, now);
            QJ_SWIM_ALG_DEBUG("Re-initializing swim session,location,%d,poolLength,%f", int(next.location),
                              next.poolLength);
        } else {
            fSessionStartTime = now;
            fStore->startSession(next.sessionId, next.location, next.poolLength, now);
            QJ_SWIM_ALG_DEBUG("Starting swim session,location,%d,poolLength,%f", int(next.location),
                              next.poolLength);
        }
    }
    if (!(running && motionOverride.state == 0)) {
        fSession = motionOverride;
        return false;
    }

    fSessionEndTime = now;
    // The store forgets the session's pool length when it ends the session: read it first.
    const double poolLength = fStore ? fStore->getPoolLength() : 0;
    if (fStore)
        fStore->endSession(now, fLastInputTime);
    stats = QJSwimSessionStats();
    stats.startTime = fSessionStartTime;
    stats.endTime = fSessionEndTime;
    if (fComponents.lapDetector) {
        const QJSwimLapDetectInterface::Statistics laps = fComponents.lapDetector->statistics();
        // Three rejected turns of eight give 37.5, rounded to 38. Without turns the share is 0
        // rather than a division by zero.
        stats.pctTurnsRejected = laps.turns > 0 ? roundedCount(100.0 * laps.turnsRejected / laps.turns) : 0;
        stats.numLaps = laps.laps;
        stats.numLapInsertions = laps.lapInsertions;
        stats.numLapsForConvergence = laps.lapsForConvergence;
    }
    if (fStore) {
        // Kept in tenths of the store's unit: a length of 22.86 becomes 229.
        stats.poolLength = roundedCount(10.0 * poolLength);
        stats.avgLapCorrection = fStore->getMeanDistanceError();
    }
    if (fComponents.strokeCounter) {
        const QJSwimStrokeCounterInterface::Statistics counts = fComponents.strokeCounter->statistics();
        stats.pctStrokesFailCurvature = roundedCount(counts.pctStrokesFailCurvature);
        stats.pctStrokesFailMA = roundedCount(counts.pctStrokesFailMA);
        stats.pctStrokesFailAccel = roundedCount(counts.pctStrokesFailAccel);
    }
    // Comes after the statistics have been copied, because it clears them in the components and
    // the store.
    clearSessionState();
    fLastInputTime = 0;
    fSessionStartTime = -1;
    fSessionEndTime = -1;
    return true;
}
