/*
 * Compares the strokes between successive wall turns with a band for their style and answers each
 * turn with zero, one or two laps. addTurn gets the band from getLapStrokeThreshold, keeps the
 * turn it believes in as fLastTurn and builds laps through makeLap, which chains each lap to
 * fLastLap. The first accepted turn yields no lap, because a lap is emitted only when a later turn
 * or flushPendingLap closes it. Accepting or flushing a turn also updates the store's pending-lap
 * flag, so a store must be set before turns have any effect.
 */
#include "Daemon/Motion/Swimming/QJSwimLapDetect.h"

#include "Daemon/Motion/Swimming/QJSwimAlgLog.h"
#include "Daemon/Motion/Swimming/QJSwimDataInterface.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kConvergenceTurns = 6;
constexpr double kConvergedStddev = 1.5;
constexpr int32_t kHistoryLaps = 8;
constexpr double kMissedTurnFactor = 1.8;
constexpr uint32_t kReplacementLaps = 6;
constexpr double kReplacementGain = 0.95;
constexpr double kHistoricalBand = 6;
constexpr int32_t kHistoricalSamples = 12;
constexpr double kMinimumStrokes = 3;
constexpr double kRestGap = 10.0; // s at the wall that end the final lap

// Only the stroke count, the pair's second member, enters the statistics; an empty list leaves
// them at zero.
QJSwimLapDetect::RunningStats statsOf(const std::vector<QJSwimDataInterface::LengthStrokes>& list) {
    QJSwimLapDetect::RunningStats s;
    for (const auto& item : list)
        s.add(double(item.second));
    return s;
}

} // namespace

void QJSwimLapDetect::RunningStats::add(double x) {
    const uint32_t n = count;
    const uint32_t next = n + 1;
    const double newMean = (mean * n + x) / next;
    // Updates the population variance without revisiting earlier values. Adding 14 after 10 gives
    // a mean of 12 and a variance of 0 * 1 / 2 + 2 * 2 / 1 = 4. The guard keeps the first value
    // from dividing by n = 0.
    if (next > 1)
        variance = variance * n / next + (x - newMean) * (x - newMean) / n;
    mean = newMean;
    count = next;
    values.push_back(x);
}

double QJSwimLapDetect::RunningStats::stddev() const {
    return std::sqrt(variance);
}

double QJSwimLapDetect::RunningStats::prctile(double p) const {
    PV_ASSERT_MSG(0.0 <= p && p <= 1.0, "0.f <= val && val <= 1.f");
    if (values.empty())
        return 0;
    // Works on a copy because nth_element reorders its range and values must stay as they were.
    // With eight values the median is at trunc(0.5 * 7) = 3, the lower of the two middle ones.
    std::vector<double> sorted = values;
    const std::size_t at = std::size_t(p * double(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(at), sorted.end());
    return sorted[at];
}

const char* QJSwimLapDetect::resultName(TurnResult result) {
    switch (result) {
    case kAccepted:
        return "Accepted";
    case kRejected:
        return "Rejected";
    case kReplaced:
        return "Replaced";
    case kAcceptedAndInsertMissing:
        return "AcceptedAndInsertMissing";
    }
    return "Unknown";
}

void QJSwimLapDetect::setDataInterface(QJSwimDataInterface* store) {
    fDataStore = store;
    if (fDataStore)
        fDataStore->setCountPendingLap(fLastTurn.timestamp > 0.0); // false for NaN
}

bool QJSwimLapDetect::isConverged(int32_t style) const {
    if (!fDataStore)
        return false;
    const auto turns = fDataStore->getStrokesPerTurn(style, kConvergenceTurns);
    // Fewer than six turns never count as converged, however regular they are. Counts of 14, 14,
    // 15, 16, 16 and 15 have a deviation of about 0.82 and pass.
    return turns.size() == std::size_t(kConvergenceTurns) && statsOf(turns).stddev() <= kConvergedStddev;
}

void QJSwimLapDetect::computeDistribution(int32_t style, QJSwimStrokesPerTurnDistribution& d,
                                          int32_t count) const {
    if (!fDataStore)
        return;
    const RunningStats s = statsOf(fDataStore->getStrokesPerTurn(style, count));
    d.mean = s.mean;
    d.stddev = s.stddev();
    d.median = s.prctile(0.5);
    d.samples = int32_t(s.count);
    d.prctile10 = s.prctile(0.1);
    d.prctile90 = s.prctile(0.9);
    // The half-width has a floor, so very regular swimming does not shrink the band to nothing. A
    // mean of 16 with a deviation of 1 gives 10 to 22; a mean of 24 with a deviation of 5 gives 14
    // to 34. A low mean such as 7 would put the minimum at 1, which is raised to 3.
    const double spread = std::max(2 * d.stddev, s.mean <= 20 ? 6.0 : 8.0);
    d.min = std::max(s.mean - spread, kMinimumStrokes);
    d.max = s.mean + spread;
}

bool QJSwimLapDetect::getConvergedDistribution(int32_t style, QJSwimStrokesPerTurnDistribution& d) const {
    if (!isConverged(style))
        return false;
    computeDistribution(style, d, kConvergenceTurns);
    return true;
}

// Needs a store, which addTurn has checked. The caller's distribution is written only on success,
// and then only its min and max.
bool QJSwimLapDetect::convergedHistoricalSessionTurns(const QJSwimDetectedTurn& turn,
                                                      QJSwimStrokesPerTurnDistribution& d) const {
    const int32_t style = turn.strokeStyle;
    const auto turns = fDataStore->getStrokesPerTurn(style, kConvergenceTurns);
    if (turns.empty())
        return false;
    const double searchMedian = statsOf(turns).prctile(0.5);
    const auto historical = fDataStore->getHistoricalDistributions(style);
    if (historical.empty())
        return false;
    RunningStats low, high;
    int32_t samples = 0;
    std::size_t matching = 0;
    // Keeps the past distributions whose 10th to 90th percentile range overlaps the band of 6
    // strokes around this session's median. For a median of 15 the band is 9 to 21: a range of 18
    // to 26 matches, one of 22 to 28 does not.
    for (const QJSwimStrokesPerTurnDistribution& h : historical)
        if (h.prctile10 <= searchMedian + kHistoricalBand &&
            h.prctile90 >= std::max(searchMedian - kHistoricalBand, kMinimumStrokes)) {
            low.add(h.prctile10);
            high.add(h.prctile90);
            samples += h.samples;
            ++matching;
        }
    if (matching == 0)
        return false;
    QJ_SWIM_LOG(
        kPVLogTypeDebug,
        "searchMedian, %f, historicalDistributionCount, %lu, historicalMatchingDistributionCount, %lu",
        searchMedian, (unsigned long)historical.size(), (unsigned long)matching);
    // The samples are summed over the matching distributions, so several small ones can reach the
    // limit together.
    if (samples < kHistoricalSamples)
        return false;
    // The limits can widen the band around the median but not narrow it, apart from the floor of
    // 3. With a median of 15, typical percentiles of 11 and 19 still give 9 to 21, while 7 and 25
    // give 7 to 25.
    d.min = std::max(kMinimumStrokes, std::min(searchMedian - kHistoricalBand, low.prctile(0.5)));
    d.max = std::max(high.prctile(0.5), searchMedian + kHistoricalBand);
    return true;
}

// Takes the band from the best source there is: the style's own distribution once converged, then
// matching past sessions, then whatever distribution the store holds. Only a converged style
// brings its own lower limit; otherwise the minimum is fixed at 3, and just the upper limit
// depends on the data.
std::pair<float, float> QJSwimLapDetect::getLapStrokeThreshold(const QJSwimDetectedTurn& turn) const {
    const int32_t style = turn.strokeStyle;
    QJSwimStrokesPerTurnDistribution d = fDataStore->getDefaultDistribution(style);
    if (isConverged(style)) {
        d = fDataStore->getDistribution(style);
        QJ_SWIM_LOG(kPVLogTypeDebug, "distribution,localLimits,min,%f,max,%f", d.min, d.max);
        return {float(d.min), float(d.max)};
    }
    if (convergedHistoricalSessionTurns(turn, d)) {
        QJ_SWIM_LOG(kPVLogTypeDebug, "distribution,historicalSessionLimits,min,%d,max,%f", 3, d.max);
        return {float(kMinimumStrokes), float(d.max)};
    }
    d = fDataStore->getDistribution(style);
    QJ_SWIM_LOG(kPVLogTypeDebug, "distribution,lastGood-populationLimits,min,%d,max,%f", 3, d.max);
    return {float(kMinimumStrokes), float(d.max)};
}

// The cumulative stroke count at the newest entry, used as the baseline for strokes swum since;
// without an entry counting starts at 0.
int32_t QJSwimLapDetect::entryStrokes() const {
    QJSwimEntry entry;
    return fDataStore->getLastEntry(entry) ? entry.numberOfStrokes : 0;
}

void QJSwimLapDetect::acceptTurn(const QJSwimDetectedTurn& turn) {
    fLastTurn = turn;
    fDataStore->setCountPendingLap(turn.timestamp > 0.0);
}

std::vector<QJSwimDetectedLap> QJSwimLapDetect::addTurn(const QJSwimDetectedTurn& turn) {
    std::vector<QJSwimDetectedLap> laps;
    // Leaves before any counter moves, so such a turn does not show in the statistics either. Past
    // this point the style is a valid index into the per-style arrays.
    if (!fDataStore || !validStyle(turn.strokeStyle))
        return laps;
    const int32_t style = turn.strokeStyle;
    TurnResult result = kRejected;
    float since = 0;
    // Written as a negation so that a NaN time also counts as having no earlier turn.
    // flushPendingLap sets the time to -1, which makes the next turn a first turn again, counted
    // from the newest entry.
    if (!(fLastTurn.timestamp >= 0)) {
        since = float(turn.totalStrokeCount - entryStrokes());
        const auto [min, max] = getLapStrokeThreshold(turn);
        (void)max;
        // The comparison is strict: with a minimum of 3, three strokes reject the turn and four
        // accept it. No lap comes out yet, as the turn still waits for the next one to confirm it.
        if (min < since) {
            acceptTurn(turn);
            result = kAccepted;
        }
    } else {
        since = float(turn.totalStrokeCount - fLastTurn.totalStrokeCount);
        const auto [min, max] = getLapStrokeThreshold(turn);
        if (since > max) {
            // Must run before acceptTurn below, which overwrites the turn that ends this lap.
            laps.push_back(makeLap(kLapAtTurn, fLastTurn.timestamp, false));
            result = kAccepted;
            const RunningStats history = statsOf(fDataStore->getStrokesPerLap(style, kHistoryLaps));
            if (history.count > 0 && double(since) >= kMissedTurnFactor * history.mean) {
                // Places the missed turn one average length after the last turn. With a mean of
                // 15, a last turn at stroke 60 and this one at 90, the 30 strokes exceed 1.8 * 15
                // = 27, so the inserted lap ends at the time of stroke 75.
                const int32_t index = int32_t(history.mean + double(fLastTurn.totalStrokeCount));
                double time = 0;
                int32_t found = 0;
                // Without the stroke in the queue no lap is inserted; the turn is still accepted.
                if (fDataStore->getStrokeByIndex(index, time, found)) {
                    laps.push_back(makeLap(kLapInserted, time, false));
                    ++fLapInsertions;
                    result = kAcceptedAndInsertMissing;
                }
            }
            acceptTurn(turn);
        } else {
            const auto historyList = fDataStore->getStrokesPerLap(style, kHistoryLaps);
            const int32_t baseline = entryStrokes();
            // Tries both turns as the end of the current lap and sees which one fits the history
            // better. With six laps of 15 strokes, a baseline of 60, a last turn at 68 and this
            // one at 75, the deviation is 0 with this turn and about 2.45 with the last, so this
            // turn replaces it.
            RunningStats with = statsOf(historyList), without = with;
            with.add(double(turn.totalStrokeCount - baseline));
            without.add(double(fLastTurn.totalStrokeCount - baseline));
            if (historyList.size() >= kReplacementLaps &&
                kReplacementGain * without.stddev() > with.stddev() &&
                turn.strokeStyle == fLastTurn.strokeStyle) {
                // No lap is emitted: the earlier turn is dropped and its strokes go to the lap
                // that the new turn will end.
                acceptTurn(turn);
                result = kReplaced;
            } else if (min <= since) {
                laps.push_back(makeLap(kLapAtTurn, fLastTurn.timestamp, false));
                acceptTurn(turn);
                result = kAccepted;
            }
            QJ_SWIM_LOG(kPVLogTypeDebug,
                        "(stddev samples) w/ turn, %f, %d, w/o turn, %f, %d, threshold, %f, %f",
                        with.stddev(), int(with.count), without.stddev(), int(without.count), double(min),
                        double(max));
        }
    }
    QJ_SWIM_LOG(
        kPVLogTypeDebug, "Turn, %s, Time, %f, Total Strokes, %d, Current Strokes, %d, Style, %d, Result, %d",
        resultName(result), turn.timestamp, int(turn.totalStrokeCount), int(since), int(style), int(result));
    ++fTurns;
    // A replacement counts as a rejection too, because one of the two turns is discarded.
    if (result == kRejected || result == kReplaced)
        ++fTurnsRejected;
    if (!laps.empty()) {
        // Has to look at fLaps before the new laps are added. Styles converged at this moment get
        // -1, which keeps the check below from recording a lap count for them.
        if (fLaps == 0)
            for (int32_t s = 0; s < kStyleCount; ++s)
                fConvergence[std::size_t(s)] = isConverged(s) ? -1 : 0;
        fLaps += int32_t(laps.size());
        if (style != kQJSwimStyleUnknown && style != kQJSwimStyleMixed) {
            fLapsPerStyle[std::size_t(style)] += int32_t(laps.size());
            // Only a 0 is overwritten, so the first convergence stands; the count includes the
            // laps just emitted.
            if (fConvergence[std::size_t(style)] == 0 && isConverged(style))
                fConvergence[std::size_t(style)] = fLapsPerStyle[std::size_t(style)];
        }
        QJ_SWIM_LOG(kPVLogTypeDebug, "Converged,freestyle,%d,backstroke,%d,breaststroke,%d,butterfly,%d",
                    int(fConvergence[1]), int(fConvergence[2]), int(fConvergence[3]), int(fConvergence[4]));
    }
    return laps;
}

std::vector<QJSwimStrokeEntry> QJSwimLapDetect::getStrokesInLap(double& cadence,
                                                                const QJSwimDetectedLap& lap) const {
    std::vector<QJSwimStrokeEntry> strokes = fDataStore->getStrokesBetween(lap.start, lap.end);
    if (strokes.size() >= 2) {
        RunningStats intervals;
        for (std::size_t i = 1; i < strokes.size(); ++i)
            intervals.add(strokes[i].time - strokes[i - 1].time);
        // The median keeps a single pause from lowering the cadence: gaps of 1.2, 1.2 and 5.6 s
        // give 1.2 s, or about 0.83 strokes per second.
        const double median = intervals.prctile(0.5);
        // Strokes at one instant have no cadence; their times stand unrefined.
        cadence = median > 0 ? 1.0 / median : 0.0;
        if (cadence > 0)
            return strokes;
    }
    QJ_SWIM_LOG(kPVLogTypeError, "lap detected with one or less strokes,strokes,%lu,lapType,%d",
                (unsigned long)strokes.size(), int(lap.paceSource));
    cadence = 0;
    // An empty list goes with a cadence of 0, which lets makeLap divide by the cadence whenever it
    // gets strokes.
    strokes.clear();
    return strokes;
}

QJSwimDetectedLap QJSwimLapDetect::makeLap(int32_t kind, double end, bool final) {
    QJSwimEntry entry;
    const bool hasEntry = fDataStore->getLastEntry(entry);
    QJSwimDetectedLap lap;
    lap.end = end;
    // A provisional start, used to fetch the strokes; it stands if the strokes give no cadence.
    lap.start = fLastLap.start > 0 ? fLastLap.end
                : hasEntry         ? entry.timestamp
                                   : fDataStore->getFirstSampleTimestamp();
    lap.paceSource = kind;
    lap.segment = false;

    double cadence = 0;
    const std::vector<QJSwimStrokeEntry> strokes = getStrokesInLap(cadence, lap);
    if (!strokes.empty()) {
        const double period = 1.0 / cadence;
        double start = strokes.front().time - period;
        // When the lap opens with strokes not marked as swimming, the start is taken four periods
        // before the first that is: with a period of 1.2 s and that stroke at 50 s, at 45.2 s.
        if (!strokes.front().swimming)
            for (std::size_t i = 1; i + 1 < strokes.size(); ++i)
                if (strokes[i].swimming) {
                    start = strokes[i].time - 4 * period;
                    break;
                }
        const double floor = fLastLap.end > 0 ? fLastLap.end : hasEntry ? entry.timestamp : -1.0;
        // Keeps the lap from reaching back into the previous lap or entry.
        lap.start = std::max(start, floor);
        if (!final) {
            const QJSwimStrokeEntry* last = &strokes.back();
            for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
                if (it->swimming) {
                    last = &*it;
                    break;
                }
            // Replaces the turn's time by one period after the last swimming stroke, or after the
            // last stroke if none is marked as swimming.
            lap.end = last->time + period;
        } else {
            const QJSwimStrokeEntry* last = &strokes.back();
            for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
                if (it->swimming && it->style != kQJSwimStyleUnknown) {
                    last = &*it;
                    break;
                }
            lap.end = last->time + 1.5 * period;
            // Searches backwards for the latest gap of more than 10 s and ends the lap no later
            // than the stroke before it. Strokes at 90, 91 and 103 s cap the end at 91 s.
            for (std::size_t i = strokes.size() - 1; i > 0; --i)
                if (strokes[i].time - strokes[i - 1].time > kRestGap) {
                    lap.end = std::min(lap.end, strokes[i - 1].time);
                    break;
                }
        }
    }
    // The refined lap is the anchor for the next one, so laps have to be made in time order.
    fLastLap = lap;
    return lap;
}

std::vector<QJSwimDetectedLap> QJSwimLapDetect::flushPendingLap() {
    std::vector<QJSwimDetectedLap> laps;
    if (!fDataStore || !(fLastTurn.timestamp > 0))
        return laps;
    laps.push_back(makeLap(kLapAtTurn, fLastTurn.timestamp, true));
    // Marks the turn as used, so a second flush returns nothing.
    fLastTurn.timestamp = -1.0;
    fDataStore->setCountPendingLap(false);
    return laps;
}

QJSwimLapDetectInterface::Statistics QJSwimLapDetect::statistics() const {
    Statistics s;
    s.turnsRejected = uint32_t(fTurnsRejected);
    s.turns = uint32_t(fTurns);
    s.laps = uint32_t(fLaps);
    s.lapInsertions = uint32_t(fLapInsertions);
    // The session's figure is freestyle's. Converged already at the first lap (-1) took no laps: 0, not
    // -1 wrapped into the unsigned count.
    s.lapsForConvergence = uint32_t(std::max(0, fConvergence[std::size_t(kQJSwimStyleFreestyle)]));
    return s;
}

void QJSwimLapDetect::clearStatistics() {
    // The last turn and lap are kept, so detection goes on undisturbed. With fLaps at 0 the next
    // lap again marks the styles that have already converged.
    fTurns = fTurnsRejected = fLaps = fLapInsertions = 0;
    fLapsPerStyle.fill(0);
    fConvergence.fill(0);
}
