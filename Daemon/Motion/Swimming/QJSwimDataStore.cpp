/*
 * Holds the records, strokes and turns of a swim session in bounded queues over a persistent
 * history, and answers lap detection and live queries from them. startSession and
 * setFirstSampleTimestamp both have to come before anything is recorded: setupSessionPersistence
 * then reads the history and writes a start record, and until that succeeds strokes, turns and
 * laps are refused. Strokes, laps and distance in the records are running totals carried over from
 * the history, so the strokes of one lap are a difference of neighbours. While a pool's length is
 * unknown, its records wait in memory until updatePoolLength rewrites them.
 */
#include "Daemon/Motion/Swimming/QJSwimDataStore.h"

#include "Daemon/Motion/Swimming/QJSwimAlgLog.h"
#include "Daemon/Motion/Swimming/QJSwimPersistence.h"
#include "Daemon/Motion/Swimming/QJSwimStyleVotes.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kLoiKeep = 60.0;         // s before the session start a location of interest stays
constexpr int32_t kOpenWaterStrokes = 14; // more strokes than this since the newest record: write one
constexpr int32_t kHistoryReadCount = 200;

// Mean and median per style; the values are single-precision numbers widened.
constexpr float kDefaultMean[kQJSwimStyleCount] = {12.290323f, 12.290323f, 11.43f,
                                                   16.565218f, 12.560439f, 12.290323f};
constexpr float kDefaultMax[kQJSwimStyleCount] = {40, 40, 40, 72, 36, 40};

std::string uuidText(const QJSwimDataStore::Uuid& u) {
    return QJSwimPersistence::uuidString(u);
}

} // namespace

QJSwimDataStore::QJSwimDataStore(bool inMemoryOnly)
    : fHistory(std::make_unique<QJSwimPersistence>(inMemoryOnly)), fLap(this), fOpenWater(this) {
    for (int32_t s = 0; s < kQJSwimStyleCount; ++s)
        fCurrent[std::size_t(s)] = getDefaultDistribution(s);
}

QJSwimDataStore::~QJSwimDataStore() = default;

QJSwimDistanceEstimator& QJSwimDataStore::activeEstimator() {
    if (fActiveIsLap)
        return fLap;
    return fOpenWater;
}

// A style out of range keeps its number in the result but takes the figures of index 0, so callers
// get a usable distribution for any value.
QJSwimStrokesPerTurnDistribution QJSwimDataStore::getDefaultDistribution(int32_t style) const {
    QJSwimStrokesPerTurnDistribution d;
    const std::size_t i = validStyle(style) ? std::size_t(style) : 0;
    d.style = style;
    d.poolLength = kDefaultPoolLength;
    d.mean = d.median = double(kDefaultMean[i]);
    d.min = 3;
    d.max = double(kDefaultMax[i]);
    return d;
}

// Without a pool length the session still runs on the lap estimator unless it is open water, and a
// pool's records are deferred by persistSwimEntry. The result is false until a first sample time
// is known; later calls try again.
bool QJSwimDataStore::startSession(const Uuid& session, int32_t location, double poolLength,
                                   double startTime) {
    if (poolLength > 0 && location == kLocationPool) {
        fPoolLengthKnown = true;
        fPoolLength = float(poolLength);
        fSwimLocation = kLocationPool;
        fActiveIsLap = true;
    } else {
        fSwimLocation = location;
        fActiveIsLap = location != kLocationOpenWater;
    }
    // Starting the same session again keeps its strokes and turns, so counts and styles go on from
    // them.
    if (session != fSession) {
        fStrokes.clear();
        fTurns.clear();
        fHistorical.clear();
    }
    fSession = session;
    fSessionStart = startTime;
    // A location reported at 1000 s still holds for a session starting at 1050 s but is dropped
    // for one starting at 1061 s.
    if (fLoiTime + kLoiKeep < startTime) {
        fLoi = {};
        fLoiTime = 0;
    }
    if (location != kLocationOpenWater)
        for (int32_t s = 0; s < kQJSwimStyleCount; ++s) {
            // Cleared flags keep endSession from storing these defaults as if they had been
            // learned from the session.
            fUpdated[std::size_t(s)] = false;
            QJSwimStrokesPerTurnDistribution d = getDefaultDistribution(s);
            d.poolLength = fPoolLength;
            d.loiUuid = fLoi;
            d.uuid = fSession;
            fCurrent[std::size_t(s)] = d;
        }
    // Forces a fresh read, which also brings back the historical distributions cleared above and
    // the stroke count to continue from.
    fLoaded = false;
    return setupSessionPersistence();
}

// addStroke, addTurn and addLap call this first, so a history that could not be read or a missing
// first sample time is retried with the next stroke, turn or lap. The load comes first because it
// clears fFirstEntrySet.
bool QJSwimDataStore::setupSessionPersistence() {
    if (!loadedStateFromPersistentStore())
        return false;
    if (fFirstEntrySet)
        return true;
    if (setFirstEntry()) {
        fFirstEntrySet = true;
        return true;
    }
    QJ_SWIM_LOG(kPVLogTypeDebug, "Cannot yet set first swim session entry");
    return false;
}

bool QJSwimDataStore::loadedStateFromPersistentStore() {
    if (fLoaded)
        return true;
    if (reloadStateFromPersistentStore()) {
        fLoaded = true;
        return true;
    }
    QJ_SWIM_LOG(kPVLogTypeError, "Did not successfully load state from db!");
    return false;
}

bool QJSwimDataStore::reloadStateFromPersistentStore() {
    std::vector<QJSwimEntry> read;
    const int32_t code = fHistory->getEntries(kHistoryReadCount, read);
    fEntries.clear();
    fFirstEntrySet = false;
    if (code != QJSwimPersistence::kResultDone)
        read.clear();
    for (const QJSwimEntry& e : read)
        queueEntry(e);
    if (code != QJSwimPersistence::kResultDone)
        return false;
    // Stroke indexes go on from the newest stored record, taken to be the last one read; with a
    // stored count of 340 the next stroke gets 341.
    fStrokeCount = read.empty() ? 0 : read.back().numberOfStrokes;
    fHistorical = fHistory->getDistributions();
    for (const QJSwimStrokesPerTurnDistribution& d : fHistorical)
        QJ_SWIM_LOG(kPVLogTypeDebug,
                    "Historical-Distributions, loiUuid, %s, style, %d, poolLength, %f, median, %f, mean, %f, "
                    "stddev, %f, min, %f, max, %f, samples, %d, prctile10, %f, prctile90, %f, uuid, %s",
                    uuidText(d.loiUuid).c_str(), int(d.style), d.poolLength, d.median, d.mean, d.stddev,
                    d.min, d.max, int(d.samples), d.prctile10, d.prctile90, uuidText(d.uuid).c_str());
    // Per session the largest sample count of each style; a session's turns are their sum.
    std::map<Uuid, std::array<int32_t, kQJSwimStyleCount>> perSession;
    for (const QJSwimStrokesPerTurnDistribution& d : fHistorical) {
        if (!validStyle(d.style))
            continue;
        auto& samples = perSession[d.uuid];
        samples[std::size_t(d.style)] = std::max(samples[std::size_t(d.style)], d.samples);
    }
    std::vector<double> totals;
    for (const auto& [session, samples] : perSession) {
        double total = 0;
        for (int32_t n : samples)
            total += n;
        totals.push_back(total);
    }
    if (totals.empty()) {
        fMedianTurns = -1;
    } else {
        std::sort(totals.begin(), totals.end());
        // The lower middle for an even count: four totals of 10, 20, 30 and 40 give index int(1.5)
        // = 1, so 20.
        fMedianTurns = float(totals[std::size_t(0.5 * double(totals.size() - 1))]);
    }
    QJ_SWIM_LOG(kPVLogTypeDebug, "Historical median turns per session, median, %f, Nsessions, %lu",
                double(fMedianTurns), (unsigned long)totals.size());
    return true;
}

bool QJSwimDataStore::setFirstEntry() {
    if (!fLoaded || !(fSessionStart >= 0) || !(fFirstSampleTime >= 0))
        return false;
    // Starting from a copy of the newest record carries the running totals of distance, strokes,
    // laps and segments into the session; the times, id, kind, pool length and session are then
    // replaced.
    QJSwimEntry e = fEntries.empty() ? QJSwimEntry{} : fEntries.back();
    const double start = std::max(fSessionStart, e.endTime + kEpsilon);
    e.startTime = e.endTime = start;
    e.id = QJSwimEntry::kUnstoredId;
    e.timestamp = fFirstSampleTime;
    e.entryType = QJSwimEntry::kSessionStart;
    e.poolLength = fPoolLength;
    e.uuid = fSession;
    persistSwimEntry(e);
    if (fSwimLocation == kLocationOpenWater)
        fOpenWater.setFirstEntry(e);
    QJ_SWIM_LOG(kPVLogTypeDebug, "Set first session entry");
    return true;
}

bool QJSwimDataStore::setFirstSampleTimestamp(double t) {
    fFirstSampleTime = t;
    return setupSessionPersistence();
}

// The oldest record is dropped before the push, and only above the limit, so the queue settles at
// kMaxEntries + 1 records.
void QJSwimDataStore::queueEntry(const QJSwimEntry& record) {
    if (fEntries.size() > kMaxEntries)
        fEntries.pop_front();
    fEntries.push_back(record);
}

// The record is read back after the insert because the queue needs the stored copy with its id:
// updatePoolLength tells deferred records from stored ones by kUnstoredId. If the read-back fails,
// nothing is queued and later totals build on the record before.
void QJSwimDataStore::persistSwimEntry(const QJSwimEntry& record) {
    if (fSwimLocation != kLocationPool || fPoolLengthKnown) {
        fHistory->insertEntries({record});
        QJSwimEntry stored;
        if (fHistory->getMostRecentEntry(stored) == QJSwimPersistence::kResultDone)
            queueEntry(stored);
        else
            QJ_SWIM_LOG(kPVLogTypeError, "Failure to store lap due to database inaccessibility.");
        return;
    }
    queueEntry(record);
    QJ_SWIM_LOG(kPVLogTypeInfo, "Deferring lap persistence.");
}

bool QJSwimDataStore::addStroke(int32_t style, bool swimming, double t) {
    if (!setupSessionPersistence())
        return false;
    fStrokeRate.update(t);
    ++fStrokeCount;
    if (fStrokes.size() > kMaxStrokes)
        fStrokes.pop_front();
    // The estimator was given this store, so the stroke is queued, with a distance of 0 for now,
    // before estimate runs; the result is then written back for addLap's comparison.
    fStrokes.push_back({t, style, fStrokeCount, 0.0f, swimming});
    const float distance = activeEstimator().estimate().distance;
    fStrokes.back().distance = distance;
    return true;
}

bool QJSwimDataStore::addTurn(QJSwimDetectedTurn& turn, double t) {
    if (!setupSessionPersistence())
        return false;
    PV_ASSERT_MSG(fSwimLocation == kLocationPool, "fSwimLocation == kJXSwimWorkoutLocationPool");
    // The turn's style comes from the strokes since the previous turn, or since the newest record
    // or the first sample when no turn is queued yet.
    const double previous = !fTurns.empty()     ? fTurns.back().turn.timestamp
                            : !fEntries.empty() ? fEntries.back().timestamp
                                                : fFirstSampleTime;
    turn.timestamp = t;
    turn.strokeStyle = getDominantStyle(fStrokes.size(), previous, t);
    // The totals run on across laps: 112 at the previous turn and 124 now make 12 strokes. The
    // first turn has nothing to subtract from and gets 0.
    turn.totalStrokeCount = getStrokeCountAt(t);
    turn.strokesSinceLastTurn =
        fTurns.empty() ? 0 : turn.totalStrokeCount - fTurns.back().turn.totalStrokeCount;
    if (fTurns.size() > kMaxTurns)
        fTurns.pop_front();
    fTurns.push_back({turn, fPoolLength});
    return true;
}

float QJSwimDataStore::lapStrokeLength(const QJSwimEntry& record) const {
    if (record.numberOfStrokes != 0)
        return float(record.poolLength / record.numberOfStrokes);
    const double mean = validStyle(record.style) ? fCurrent[std::size_t(record.style)].mean : 0.0;
    // A style without strokes per length has no stroke length.
    return mean > 0 ? float(1.0 / mean) : 0.0f;
}

bool QJSwimDataStore::addLap(const QJSwimDetectedLap& lap, double now) {
    if (!setupSessionPersistence())
        return false;
    PV_ASSERT_MSG(fSwimLocation == kLocationPool, "fSwimLocation == kJXSwimWorkoutLocationPool");
    const double absNow = PVAbsoluteTimeGetCurrent();
    // Lap times are on the clock of now; the records need absolute time. With now 500 and a lap
    // end of 497 the end becomes absNow - 3, and a time after now is held at absNow.
    auto toAbsolute = [&](double t) { return t < now ? absNow - (now - t) : absNow; };
    const bool hasLast = !fEntries.empty();
    const QJSwimEntry last = hasLast ? fEntries.back() : QJSwimEntry{};
    QJSwimEntry e;
    e.id = QJSwimEntry::kUnstoredId;
    e.uuid = fSession;
    e.startTime = toAbsolute(lap.start);
    e.endTime = toAbsolute(lap.end);
    e.timestamp = lap.end;
    e.poolLength = fPoolLength;
    e.distance = hasLast ? last.distance + fPoolLength : fPoolLength;
    // Counted at the lap's end, not at now: strokes made since belong to the next lap.
    e.numberOfStrokes = getStrokeCountAt(lap.end);
    e.totalLaps = hasLast ? last.totalLaps + 1 : 1;
    e.segment = (hasLast ? last.segment : 0) + (lap.segment ? 1 : 0);
    e.entryType = lap.paceSource == 0   ? QJSwimEntry::kLapKind0
                  : lap.paceSource == 1 ? QJSwimEntry::kLapKind1
                                        : QJSwimEntry::kLapOther;
    // The lap's duration is taken from the absolute times and laid back from its end on the motion
    // clock, where strokes are timed.
    e.style = getDominantStyle(fStrokes.size(), lap.end - std::fabs(e.endTime - e.startTime), lap.end);
    e.strokeLength = lapStrokeLength(e);
    persistSwimEntry(e);
    // Compares the distance estimated at the last stroke up to the lap's end with the distance the
    // lap establishes; one sample per lap, none if no queued stroke is that old.
    for (auto it = fStrokes.rbegin(); it != fStrokes.rend(); ++it)
        if (it->time <= e.timestamp) {
            ++fDiagnostics.count;
            fDiagnostics.total += std::fabs(double(it->distance) - e.distance);
            break;
        }
    return true;
}

void QJSwimDataStore::updateDistribution(int32_t style,
                                         const QJSwimStrokesPerTurnDistribution& distribution) {
    PV_ASSERT_MSG(style == distribution.style && validStyle(style), "swimStyle == distribution.style");
    fCurrent[std::size_t(style)] = distribution;
    fUpdated[std::size_t(style)] = true;
}

QJSwimStrokesPerTurnDistribution QJSwimDataStore::getDistribution(int32_t style) const {
    return validStyle(style) ? fCurrent[std::size_t(style)] : getDefaultDistribution(style);
}

std::vector<QJSwimStrokesPerTurnDistribution>
QJSwimDataStore::getHistoricalDistributions(int32_t style) const {
    std::vector<QJSwimStrokesPerTurnDistribution> ofPool, ofStyle;
    for (const QJSwimStrokesPerTurnDistribution& d : fHistorical)
        if (d.style == style) {
            ofStyle.push_back(d);
            if (d.loiUuid == fLoi)
                ofPool.push_back(d);
        }
    return fLoi == Uuid{} || ofPool.empty() ? ofStyle : ofPool;
}

// Settles the length of a pool session that began without one, then rewrites the deferred records
// with it. The negated test refuses NaN along with zero and negative lengths.
void QJSwimDataStore::updatePoolLength(const Uuid& session, int32_t location, double poolLength) {
    if (!(poolLength > 0) && location == kLocationPool) {
        QJ_SWIM_LOG(kPVLogTypeError, "Invalid pool length update.");
        return;
    }
    if (location != fSwimLocation) {
        QJ_SWIM_LOG(kPVLogTypeError, "Unsupported mid-session location change, %d, %d", int(fSwimLocation),
                    int(location));
        return;
    }
    if (fPoolLengthKnown && fPoolLength != float(poolLength))
        QJ_SWIM_LOG(kPVLogTypeError, "Unexpected mid-session pool length change, %f, %f", double(fPoolLength),
                    double(float(poolLength)));
    fSession = session;
    if (location != kLocationPool)
        return;
    fPoolLengthKnown = true;
    fPoolLength = float(poolLength);
    fActiveIsLap = true;
    for (QJSwimStrokesPerTurnDistribution& d : fCurrent) {
        d.poolLength = fPoolLength;
        d.uuid = fSession;
    }
    // Before the session's start record (no first sample yet, or the history not read) nothing of this
    // session is queued: the start record still to come carries the length. Writing one here would stamp
    // it with no first sample time and leave the session two start records.
    if (fEntries.empty() || !fFirstEntrySet)
        return;
    // Everything from the first unstored record on was deferred. These records leave the queue
    // here because persistSwimEntry queues each one again once it is stored.
    auto first = std::find_if(fEntries.begin(), fEntries.end(),
                              [](const QJSwimEntry& e) { return e.id == QJSwimEntry::kUnstoredId; });
    std::deque<QJSwimEntry> replay(first, fEntries.end());
    fEntries.erase(first, fEntries.end());

    QJSwimEntry stored;
    double running = 0;
    int32_t storedLaps = 0;
    if (fHistory->getMostRecentEntry(stored) == QJSwimPersistence::kResultDone) {
        // A new start record built on the newest stored one takes the place of the deferred start
        // record at the front of replay, which is therefore dropped.
        QJSwimEntry start = stored;
        start.id = QJSwimEntry::kUnstoredId;
        start.startTime = start.endTime = std::max(fSessionStart, stored.endTime + kEpsilon);
        start.entryType = QJSwimEntry::kSessionStart;
        start.timestamp = fFirstSampleTime;
        start.poolLength = fPoolLength;
        start.uuid = fSession;
        persistSwimEntry(start);
        if (!replay.empty())
            replay.pop_front();
        running = stored.distance;
        storedLaps = stored.totalLaps;
    }
    if (!replay.empty()) {
        QJSwimEntry& head = replay.front();
        // Fewer laps than the history already has would make the lap total run backwards.
        if (head.totalLaps < storedLaps) {
            QJ_SWIM_LOG(
                kPVLogTypeError,
                "Unexpected lap counts, skipping in-memory laps., persisted laps, %d, in-memory laps, %d",
                int(storedLaps), int(head.totalLaps));
            replay.clear();
        } else if (head.totalLaps - storedLaps > 1) {
            // The queue no longer held the laps before this one, so it stands for all of them from
            // the session's start: 10 stored laps, 14 here and a 25 m pool add 4 x 25 = 100 m to
            // running.
            head.startTime = fSessionStart;
            head.poolLength = fPoolLength;
            head.distance = running + double(fPoolLength) * (head.totalLaps - storedLaps);
            head.strokeLength = lapStrokeLength(head);
            head.uuid = fSession;
            persistSwimEntry(head);
            running = head.distance;
            replay.pop_front();
        }
    }
    // Each remaining lap adds one length to running: from 500 m in a 25 m pool 525, 550, 575.
    // Order matters, as each total builds on the one before.
    for (QJSwimEntry& e : replay) {
        running += fPoolLength;
        e.distance = running;
        e.poolLength = fPoolLength;
        e.strokeLength = lapStrokeLength(e);
        e.uuid = fSession;
        persistSwimEntry(e);
    }
}

void QJSwimDataStore::setCurrentLOI(const std::vector<Uuid>& identifiers) {
    QJ_SWIM_LOG(kPVLogTypeDebug, "Got %d swimming LOIs.", int(identifiers.size()));
    if (identifiers.empty())
        return;
    // The match below needs the historical distributions; if they cannot be read, it works with
    // what fHistorical holds.
    loadedStateFromPersistentStore();
    bool matched = false;
    // Walked from the back without stopping at a match, so the earliest identifier in the list
    // that has stored distributions is the one left in fLoi.
    for (auto it = identifiers.rbegin(); it != identifiers.rend(); ++it) {
        QJ_SWIM_LOG(kPVLogTypeDebug, "Checking swimming LOI with id '%s'.", uuidText(*it).c_str());
        for (const QJSwimStrokesPerTurnDistribution& d : fHistorical)
            if (d.loiUuid == *it) {
                QJ_SWIM_LOG(kPVLogTypeDebug, "Found swimming distributions for LOI with id '%s'.",
                            uuidText(*it).c_str());
                // Once per distribution of that location, as the history is read.
                fLoi = *it;
                matched = true;
            }
    }
    if (!matched)
        fLoi = identifiers.front();
    fLoiTime = PVAbsoluteTimeGetCurrent();
    for (QJSwimStrokesPerTurnDistribution& d : fCurrent)
        d.loiUuid = fLoi;
}

// Pool sessions are recorded lap by lap, so this leaves them alone. Elsewhere each record starts
// where the previous one ended, and its style covers the strokes since then.
void QJSwimDataStore::persistSwimUpdate(bool force, double endTime, double t) {
    if (fSwimLocation == kLocationPool || !setupSessionPersistence())
        return;
    QJSwimEntry e;
    e.uuid = fSession;
    const bool hasLast = !fEntries.empty();
    if (hasLast) {
        e.startTime = fEntries.back().endTime;
        e.style = getDominantStyle(fStrokes.size(), fEntries.back().timestamp, t);
        e.totalLaps = fEntries.back().totalLaps;
    } else {
        e.startTime = fSessionStart;
    }
    e.endTime = endTime;
    e.timestamp = t;
    e.distance = activeEstimator().estimate().distance;
    e.entryType = QJSwimEntry::kPeriodic;
    e.numberOfStrokes = getStrokeCountAt(t);
    const int32_t previous = hasLast ? fEntries.back().numberOfStrokes : 0;
    // With 200 strokes in the newest record, 214 write nothing and 215 write one; force writes
    // regardless.
    if (force || e.numberOfStrokes - previous > kOpenWaterStrokes)
        persistSwimEntry(e);
}

// Builds a snapshot without storing it. tMotion and tAbs have to name the same moment on the two
// clocks: strokes are looked up by the first, the record is dated by the second.
void QJSwimDataStore::getLiveEntry(QJSwimEntry& out, double tMotion, double tAbs, double window) {
    out = QJSwimEntry{};
    out.uuid = fSession;
    out.startTime = tAbs - window;
    out.endTime = tAbs;
    const QJSwimDistanceEstimator::Estimates estimates = activeEstimator().estimate();
    out.distance = estimates.distance;
    out.poolLength = fPoolLength;
    out.numberOfStrokes = getStrokeCountAt(tMotion);
    out.strokeRate = float(fStrokeRate.getRate(tMotion));
    out.medianTurnsPerSession = fMedianTurns;
    out.windowStyle = getDominantStyle(fStrokes.size(), tMotion - window, tMotion);
    // The style of the strokes whose intervals give the rate.
    out.style = out.strokeRate > 0 ? getDominantStyle(fStrokeRate.intervals(), 0, tMotion) : 0;
    out.strokeLength = validStyle(out.style) ? estimates.strokeLengths[std::size_t(out.style)] : 0.0f;
    const bool hasLast = !fEntries.empty();
    out.segment = hasLast ? fEntries.back().segment : 0;
    out.totalLaps = (hasLast ? fEntries.back().totalLaps : 0) +
                    (fCountPendingLap && fSwimLocation != kLocationOpenWater ? 1 : 0);
}

// The last writes come before the fields are reset, because persistSwimUpdate may still need the
// session's times for a start record. Strokes and turns stay queued until startSession sees
// another session.
void QJSwimDataStore::endSession(double endTime, double t) {
    if (fSwimLocation == kLocationOpenWater) {
        persistSwimUpdate(true, endTime, t);
    } else {
        for (int32_t s = 0; s < kQJSwimStyleCount; ++s)
            if (fUpdated[std::size_t(s)])
                fHistory->storeDistribution(fCurrent[std::size_t(s)]);
    }
    fSessionStart = kNoTime;
    fFirstSampleTime = kNoTime;
    fPoolLength = kDefaultPoolLength;
    fPoolLengthKnown = false;
}

// Metres per compared lap: errors of 3 and 5 give 4; -1 means no lap was compared.
double QJSwimDataStore::getMeanDistanceError() const {
    return fDiagnostics.count ? fDiagnostics.total / fDiagnostics.count : -1.0;
}

std::vector<QJSwimEntry> QJSwimDataStore::queryUsingRecord(const QJSwimEntry& record) {
    std::vector<QJSwimEntry> out;
    fHistory->queryUsingRecord(record, out);
    return out;
}

void QJSwimDataStore::aggregateRecords(const QJAggregationRules& rules) {
    fHistory->aggregateRecords(rules);
}

void QJSwimDataStore::clearCalibrations() {
    fHistory->deleteAllDistributions();
    // The copy read at the session's start goes too: kept, the session would go on searching its turns
    // with the distributions just deleted and matching its pool by them.
    fHistorical.clear();
}

std::vector<QJSwimDataInterface::LengthStrokes> QJSwimDataStore::getStrokesPerLap(int32_t style,
                                                                                  int32_t max) const {
    std::vector<LengthStrokes> out;
    auto isLap = [](const QJSwimEntry& e) {
        return e.entryType == QJSwimEntry::kLapKind0 || e.entryType == QJSwimEntry::kLapKind1;
    };
    // Strokes of a lap are the difference between two running counts, 112 and 124 giving 12, so
    // the record before has to be a lap as well; the first lap after a start record is left out.
    // Going newest first lets max keep the most recent laps, and the reverse restores time order.
    for (std::size_t i = fEntries.size(); i-- > 1;) {
        const QJSwimEntry& e = fEntries[i];
        const QJSwimEntry& before = fEntries[i - 1];
        if (isLap(e) && (style == kQJSwimStyleMixed || e.style == style) && e.uuid == fSession &&
            isLap(before)) {
            out.push_back({e.poolLength, e.numberOfStrokes - before.numberOfStrokes});
            if (max > 0 && out.size() >= std::size_t(max))
                break;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<QJSwimDataInterface::LengthStrokes> QJSwimDataStore::getStrokesPerTurn(int32_t style,
                                                                                   int32_t max) const {
    std::vector<LengthStrokes> out;
    for (std::size_t i = fTurns.size(); i-- > 1;) {
        const StoredTurn& t = fTurns[i];
        // Turns without a stroke between them are left out, so no pair has a count of 0 or less.
        const int32_t strokes = t.turn.totalStrokeCount - fTurns[i - 1].turn.totalStrokeCount;
        if ((style == kQJSwimStyleMixed || t.turn.strokeStyle == style) && strokes > 0) {
            out.push_back({t.poolLength, strokes});
            if (max > 0 && out.size() >= std::size_t(max))
                break;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

bool QJSwimDataStore::recentLapTotals(int32_t style, uint32_t maxLaps, double& distance,
                                      uint32_t& strokes) const {
    const std::vector<LengthStrokes> laps = getStrokesPerLap(style, int32_t(maxLaps));
    if (laps.empty())
        return false;
    distance = 0;
    int64_t total = 0;
    for (const LengthStrokes& l : laps) {
        distance += l.first;
        total += l.second;
    }
    // A negative sum would turn into a huge unsigned number, so it is held at 0.
    strokes = uint32_t(std::max<int64_t>(total, 0));
    return true;
}

int32_t QJSwimDataStore::getStrokeCountAt(double t) const {
    if (fStrokes.empty())
        return fStrokeCount;
    for (auto it = fStrokes.rbegin(); it != fStrokes.rend(); ++it)
        if (it->time <= t)
            return it->index;
    return 0;
}

// Walks back from the newest stroke and stops at the first one before t0, which relies on strokes
// being queued in time order. Strokes after t1 are passed over without using up n.
int32_t QJSwimDataStore::getDominantStyle(std::size_t n, double t0, double t1) const {
    QJSwimStyleVotes votes;
    std::size_t taken = 0;
    for (auto it = fStrokes.rbegin(); it != fStrokes.rend() && taken < n; ++it) {
        if (it->time < t0)
            break;
        if (it->time <= t1) {
            votes.addVote(it->style);
            ++taken;
        }
    }
    return votes.majorityStyle();
}

bool QJSwimDataStore::getStrokeByIndex(int32_t n, double& time, int32_t& index) const {
    for (const QJSwimStrokeEntry& s : fStrokes)
        if (s.index >= n) {
            time = s.time;
            index = s.index;
            return true;
        }
    return false;
}

std::vector<QJSwimStrokeEntry> QJSwimDataStore::getStrokesBetween(double t0, double t1) const {
    std::vector<QJSwimStrokeEntry> out;
    for (const QJSwimStrokeEntry& s : fStrokes)
        if (s.time >= t0 && s.time <= t1)
            out.push_back(s);
    return out;
}

std::vector<QJSwimStrokeEntry> QJSwimDataStore::getStrokesSince(double after) const {
    std::vector<QJSwimStrokeEntry> out;
    for (const QJSwimStrokeEntry& s : fStrokes)
        if (s.time > after)
            out.push_back(s);
    return out;
}

bool QJSwimDataStore::newestStrokeTimeAfter(double after, double& newest) const {
    if (fStrokes.empty() || !(fStrokes.back().time > after))
        return false;
    newest = fStrokes.back().time;
    return true;
}

// A restart of the same session keeps its older strokes; the time test leaves out those before the
// current first sample.
uint32_t QJSwimDataStore::strokeCount(int32_t style) const {
    return uint32_t(std::count_if(fStrokes.begin(), fStrokes.end(), [&](const QJSwimStrokeEntry& s) {
        return s.style == style && s.time >= fFirstSampleTime;
    }));
}

bool QJSwimDataStore::getLastEntry(QJSwimEntry& entry) const {
    if (fEntries.empty())
        return false;
    entry = fEntries.back();
    return true;
}

int32_t QJSwimDataStore::getTurnCount(int32_t style) const {
    return int32_t(std::count_if(fTurns.begin(), fTurns.end(),
                                 [&](const StoredTurn& t) { return t.turn.strokeStyle == style; }));
}

// Includes the laps of earlier records, since a start record carries the total over; the pending
// lap of getLiveEntry is not in it.
int32_t QJSwimDataStore::getTotalLaps() const {
    return fEntries.empty() ? 0 : fEntries.back().totalLaps;
}
