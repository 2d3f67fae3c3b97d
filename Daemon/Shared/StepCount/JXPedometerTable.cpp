/*
 * Keeps bins over a walking range followed by a running range and answers look-ups from measured
 * bins, or by interpolating between them. Bins enter through the constructor or setBins, pass
 * binsFitTable unless they are the defaults, and end in useBinsUL, which rebuilds the two search
 * indexes and raises the version. A track measurement runs through updateBinsWithTrackValues and
 * updateBinsWithValueOut into setBins, which persists the bins and then calls logBins and
 * binsDidChange for the derived table. The boundaries stay fixed after construction, so only the
 * bins and their indexes need the lock.
 */
#include "Daemon/Shared/StepCount/JXPedometerTable.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Shared/StepCount/JXPedometerTableLog.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

JXPedometerTable::JXPedometerTable(std::string tableName, std::string valueInName, std::string valueOutName,
                                   double defaultValue, std::vector<double> walk, std::vector<double> run,
                                   bool testMode, QJPersistentStore* store)
    : fTableName(std::move(tableName)), fValueInName(std::move(valueInName)),
      fValueOutName(std::move(valueOutName)), fDefault(defaultValue), fWalk(std::move(walk)),
      fRun(std::move(run)), fTestMode(testMode), fStore(store) {
    // The leading 0 opens the first walking bin, and the first running bin begins at the last
    // walking boundary. With 6 walking and 20 running boundaries this makes 27 entries and so 26
    // bins.
    fBoundaries.push_back(0);
    fBoundaries.insert(fBoundaries.end(), fWalk.begin(), fWalk.end());
    fBoundaries.insert(fBoundaries.end(), fRun.begin(), fRun.end());
    fBoundariesRise = std::is_sorted(fWalk.begin(), fWalk.end()) && std::is_sorted(fRun.begin(), fRun.end());
    // Leaves before the store is looked up, so a table in test mode neither reads nor writes it
    // here.
    if (fTestMode) {
        useBinsUL(defaultBins());
        return;
    }
    QJPersistentStore* s = this->store();
    PVDataRef data;
    // With nothing stored the defaults are written at once, so the next start finds an archive.
    if (!s->get(PVString::create(fTableName), data) || !data) {
        useBinsUL(defaultBins());
        persistUL();
    } else {
        auto bins = JXPedometerBinsFromArchive(data->bytes(), data->length());
        if (bins && binsFitTable(*bins)) {
            useBinsUL(std::move(*bins));
        } else {
            PVLOG_FAULT(JXPedometerTableLog(),
                        "{\"msg%{public}.0s\":\"Pedometer calibration bins unusable, using defaults\", "
                        "\"tableName\":%{public}s}",
                        "", fTableName.c_str());
            // Unlike the case of no data, these defaults stay in memory: the stored archive is
            // replaced only by the next accepted setBins.
            useBinsUL(defaultBins());
        }
    }
    // An empty table needs both ranges to be empty, as the boundaries then hold only the 0.
    if (fBins.empty())
        PVLOG_FAULT(JXPedometerTableLog(),
                    "{\"msg%{public}.0s\":\"Pedometer Calibration Table Empty After Initialization\", "
                    "\"tableName\":%{private, location:escape_only}s}",
                    "", fTableName.c_str());
}

JXPedometerTable::~JXPedometerTable() = default;

QJPersistentStore* JXPedometerTable::store() const {
    return fStore ? fStore : QJDaemonCache::instance();
}

// Needs the lock once the table is shared. For states 0, 2, 0, 1 the indexes become next = 1, 1,
// 3, 3, 4 and previous = -1, 1, 1, 3, where 4 and -1 mean none.
void JXPedometerTable::useBinsUL(std::vector<JXPedometerBin> bins) {
    fBins = std::move(bins);
    const long n = long(fBins.size());
    // The extra last entry lets a look-up begin its upward search one past the last bin without a
    // range test.
    fNextMeasured.assign(size_t(n + 1), n);
    fPrevMeasured.assign(size_t(n), -1);
    for (long i = n - 1; i >= 0; --i)
        fNextMeasured[size_t(i)] = fBins[size_t(i)].state > 0 ? i : fNextMeasured[size_t(i + 1)];
    for (long i = 0; i < n; ++i)
        fPrevMeasured[size_t(i)] = fBins[size_t(i)].state > 0 ? i : i > 0 ? fPrevMeasured[size_t(i - 1)] : -1;
    // Raised after the bins and indexes are in place. The constructor makes it 1, so a copy still
    // at version 0 is filled on its first look-up.
    fVersion.fetch_add(1, std::memory_order_release);
}

// Runs with the lock held, or from the constructor before the table is shared.
void JXPedometerTable::persistUL() {
    if (fTestMode)
        return;
    QJPersistentStore* s = store();
    s->set(PVString::create(fTableName), PVTypeRef(JXPedometerBinsCreateArchive(fBins)));
    s->store();
}

// State 0 marks a value nobody measured; the look-up indexes pass over such bins.
std::vector<JXPedometerBin> JXPedometerTable::defaultBins() const {
    std::vector<JXPedometerBin> bins;
    for (size_t i = 0; i + 1 < fBoundaries.size(); ++i)
        bins.push_back({fDefault, fBoundaries[i], fBoundaries[i + 1], 0});
    return bins;
}

bool JXPedometerTable::binsFitTable(const std::vector<JXPedometerBin>& bins) const {
    if (bins.size() + 1 != fBoundaries.size())
        return false;
    for (size_t i = 0; i < bins.size(); ++i) {
        const JXPedometerBin& b = bins[i];
        // The comparisons are written so that NaN fails them: a NaN interval end or value is
        // refused. The 1e-6 allows for rounding in the bin limits.
        if (!(std::fabs(b.begin - fBoundaries[i]) <= 1e-6 && std::fabs(b.end - fBoundaries[i + 1]) <= 1e-6) ||
            !std::isfinite(b.valueOut) || !(b.valueOut > 0) || b.state < 0)
            return false;
    }
    return true;
}

std::vector<JXPedometerBin> JXPedometerTable::copyBins() const {
    std::lock_guard<std::recursive_mutex> hold(fLock);
    return fBins;
}

bool JXPedometerTable::setBins(const std::vector<JXPedometerBin>& bins) {
    if (!binsFitTable(bins)) {
        PVLOG_FAULT(JXPedometerTableLog(),
                    "{\"msg%{public}.0s\":\"Pedometer calibration bins refused\", \"tableName\":%{public}s, "
                    "\"count\":%{public}zu}",
                    "", fTableName.c_str(), bins.size());
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(fLock);
        // Equal bins keep the version, so look-up copies stay current, but they are still
        // persisted, logged and announced.
        if (bins != fBins)
            useBinsUL(bins);
        persistUL();
    }
    // The lock of the block above is released here, yet when updateBinsWithValueOut is the caller
    // its own hold remains. Overrides may then run under the lock and can call copyBins because it
    // is recursive.
    logBins();
    binsDidChange();
    return true;
}

// The last walking boundary itself still counts as walking, and NaN is never in the run.
bool JXPedometerTable::isValueInRun(double x) const {
    return !fWalk.empty() && x > fWalk.back();
}

bool JXPedometerTable::isValueInValid(double x) const {
    return x >= 0 && x <= fBoundaries.back();
}

// Bins include their upper boundary. With walking boundaries up to 2.4 in 6 bins and running ones
// from 2.8 and 3.25, 3.0 is in the run, finds 3.25 at position 1 and gives bin 6 + 1 = 7. Values
// at or below 0 fall in the first walking bin, those above the last boundary in the last bin.
size_t JXPedometerTable::binIndexForValueIn(double x) const {
    const size_t count = fBoundaries.size() - 1;
    if (fBoundariesRise) {
        // The first boundary at or above x; none for NaN, as in the scan below.
        const bool run = isValueInRun(x);
        const std::vector<double>& range = run ? fRun : fWalk;
        const auto it = std::lower_bound(range.begin(), range.end(), x);
        // The NaN test is needed because each comparison in lower_bound is false for NaN, which
        // would yield the first boundary instead of none.
        if (!std::isnan(x) && it != range.end())
            return (run ? fWalk.size() : 0) + size_t(it - range.begin());
        // A table without bins returns 0, which equals its bin count, so callers must compare the
        // index with the count.
        return count == 0 ? 0 : count - 1;
    }
    // Boundaries out of order rule out bisection; the scan takes the first one at or above x in
    // the order given.
    if (isValueInRun(x)) {
        for (size_t i = 0; i < fRun.size(); ++i)
            if (fRun[i] >= x)
                return fWalk.size() + i;
    } else {
        for (size_t i = 0; i < fWalk.size(); ++i)
            if (fWalk[i] >= x)
                return i;
    }
    return count == 0 ? 0 : count - 1;
}

std::pair<double, double> JXPedometerTable::binIntervalForValueIn(double x) const {
    // The negated test also turns NaN away. Zero has no interval here, although isValueInValid
    // accepts it.
    if (!(x > 0) || x > fBoundaries.back())
        return {-1, -1};
    for (size_t k = 1; k < fBoundaries.size(); ++k)
        if (fBoundaries[k] >= x)
            return {fBoundaries[k - 1], fBoundaries[k]};
    return {-1, -1};
}

// False for an index outside the table, so callers can pass the neighbours of the first and last
// bin. With 6 walking bins, 5 and 6 are adjacent but differ in activity.
bool JXPedometerTable::isBinSameActivityAsBin(long i, long j) const {
    const long count = long(fBoundaries.size()) - 1, w = long(fWalk.size());
    return i >= 0 && j >= 0 && i < count && j < count && ((i < w) == (j < w));
}

// State 1 does not count: it means the value came only from a neighbour's measurement.
bool JXPedometerTable::isNativeValueOutAvailable(size_t from, size_t length) const {
    std::lock_guard<std::recursive_mutex> hold(fLock);
    for (size_t i = from; i < from + length && i < fBins.size(); ++i)
        if (fBins[i].state > 1)
            return true;
    return false;
}

bool JXPedometerTable::isWalkNativeValueOutAvailable() const {
    return isNativeValueOutAvailable(0, fWalk.size());
}

bool JXPedometerTable::isRunNativeValueOutAvailable() const {
    return isNativeValueOutAvailable(fWalk.size(), fRun.size());
}

double JXPedometerTable::valueOutForValueIn(double x) const {
    std::lock_guard<std::recursive_mutex> hold(fLock);
    return valueOutFrom(fBins, fNextMeasured, fPrevMeasured, x);
}

double JXPedometerTable::valueOutForValueIn(double x, JXPedometerTableCopy& copy) const {
    // A version seen unchanged means the copy holds the bins as they are: an update still under way
    // counts as coming after this look-up, as it would had the look-up taken the lock first.
    if (copy.version != fVersion.load(std::memory_order_acquire)) {
        // The version is read under the same lock as the bins, so the two match; an update cannot
        // fall between them.
        std::lock_guard<std::recursive_mutex> hold(fLock);
        copy.version = fVersion.load(std::memory_order_relaxed);
        copy.bins = fBins;
        copy.nextMeasured = fNextMeasured;
        copy.previousMeasured = fPrevMeasured;
    }
    return valueOutFrom(copy.bins, copy.nextMeasured, copy.previousMeasured, x);
}

// The walk and run boundaries and the default are fixed at construction: read without the lock.
double JXPedometerTable::valueOutFrom(const std::vector<JXPedometerBin>& bins,
                                      const std::vector<long>& nextMeasured,
                                      const std::vector<long>& previousMeasured, double x) const {
    const long b = long(binIndexForValueIn(x));
    const long n = long(bins.size());
    // Covers a table without bins, for which the index is 0.
    if (bins.empty() || b >= n)
        return fDefault;
    const long w = long(fWalk.size());
    const bool run = isValueInRun(x);
    // Anchors are taken from the range of x alone, so running measurements never shape a walking
    // answer, nor the reverse.
    const long lo = run ? w : 0, hi = run ? n : std::min(w, n);
    const JXPedometerBin& bin = bins[b];
    if (bin.state >= 2)
        return bin.valueOut;
    // A bin with a blended value answers with it on the side facing a natively measured neighbour,
    // as far as the quartile on the other side. Beyond that quartile the search below looks for an
    // anchor further on.
    if (bin.state == 1 && ((b - 1 >= lo && bins[b - 1].state >= 2 && x <= bin.upperQuartile()) ||
                           (b + 1 < hi && bins[b + 1].state >= 2 && x > bin.lowerQuartile())))
        return bin.valueOut;
    // The nearest measured bins from where the search starts, kept inside [lo, hi).
    const long up = x > bin.upperQuartile() ? b + 1 : b, down = x <= bin.lowerQuartile() ? b - 1 : b;
    // up can be one past the last bin, which nextMeasured has an entry for; down can be -1, which
    // has none and is tested.
    const long next = nextMeasured[size_t(up)], previous = down >= 0 ? previousMeasured[size_t(down)] : -1;
    const long u = next < hi ? next : -1, l = previous >= lo ? previous : -1;
    // Both searches can meet only on this bin itself, when it has state 1 and x lies between its
    // quartiles.
    if (u >= 0 && u == l)
        return bin.valueOut;
    // With an anchor on one side only, its value is held flat; with none, the bin's own value
    // stands. Nothing is extrapolated.
    if (u < 0)
        return l >= 0 ? bins[l].valueOut : bin.valueOut;
    if (l < 0)
        return bins[u].valueOut;
    // A natively measured anchor holds its value up to its edge, a blended one only to its
    // quartile, and the line is drawn between those points.
    const double g = bins[l].state >= 2 ? bins[l].end : bins[l].upperQuartile();
    const double m = bins[u].state >= 2 ? bins[u].begin : bins[u].lowerQuartile();
    // With bin 0.4 to 0.8 measured at 1.0, bin 1.6 to 2.0 at 1.2 and the two between unmeasured, x
    // = 1.2 gives 1.0 + 0.4 * 0.2 / 0.8 = 1.1.
    return bins[l].valueOut + (x - g) * (bins[u].valueOut - bins[l].valueOut) / (m - g);
}

void JXPedometerTable::updateAdjacentBin(std::vector<JXPedometerBin>& bins, long index, double alpha,
                                         double valueOut, long nativeBin) const {
    // The activity test comes first because it also rejects an index outside the vector. A
    // neighbour whose state is above 10 moves only by its own measurements.
    if (!isBinSameActivityAsBin(index, nativeBin) || bins[index].state > 10)
        return;
    JXPedometerBin& bin = bins[index];
    bin.valueOut = alpha * valueOut + (1 - alpha) * bin.valueOut;
    // Raises 0 to 1 but leaves a natively measured bin's count alone.
    if (bin.state < 2)
        bin.state = 1;
}

bool JXPedometerTable::updateBinsWithValueOut(double valueOut, double valueIn, double alpha) {
    // Held from the copy to the end of setBins, so no other update is lost in between. setBins
    // locks again, which needs the recursive mutex.
    std::lock_guard<std::recursive_mutex> hold(fLock);
    const size_t i = binIndexForValueIn(valueIn);
    if (i >= fBins.size()) {
        PVLOG_FAULT(JXPedometerTableLog(), "binIndex %{public}lu invalid", static_cast<unsigned long>(i));
        return false;
    }
    // The changes go to a copy, since setBins may still refuse them.
    std::vector<JXPedometerBin> bins = fBins;
    const JXPedometerBin old = bins[i];
    // With alpha 0.4, an old value of 1.0 and a measurement of 1.1, the bin becomes 0.44 + 0.6 =
    // 1.04.
    bins[i].valueOut = alpha * valueOut + (1 - alpha) * old.valueOut;
    // The first native update takes state 0 or 1 to 2 and each later one adds 1, so the state
    // tells how often the bin was measured.
    bins[i].state = std::max<int64_t>(old.state + 1, 2);
    updateAdjacentBin(bins, long(i) - 1, alpha, valueOut, long(i));
    updateAdjacentBin(bins, long(i) + 1, alpha, valueOut, long(i));
    // Bins the table refuses (a value that is no longer finite and positive) leave it as it was: nothing
    // was updated, so nothing says so.
    if (!setBins(bins))
        return false;
    PVLOG_DEFAULT(
        JXPedometerTableLog(),
        "%s,Updated,With,%s,%0.4f,%s,%0.4f,Alpha,%0.4f,NativeBinIndex,%lu,OldBinStatus,%s,NewBinStatus,%s",
        fTableName.c_str(), fValueInName.c_str(), valueIn, fValueOutName.c_str(), valueOut, alpha,
        static_cast<unsigned long>(i), old.description().c_str(), bins[i].description().c_str());
    return true;
}

std::string JXPedometerTable::description() const {
    const std::vector<JXPedometerBin> bins = copyBins();
    std::string out;
    char line[512];
    for (size_t i = 0; i < bins.size(); ++i) {
        // The retrieved value is a look-up at the bin's centre, so an unmeasured bin shows what
        // callers get there, not its own value.
        snprintf(line, sizeof line, "ValueInName,%s,ValueOutName,%s,Bin,%02lu,%s,RetrievedValueOut,%f\n",
                 fValueInName.c_str(), fValueOutName.c_str(), static_cast<unsigned long>(i),
                 bins[i].description().c_str(), valueOutForValueIn(bins[i].center()));
        out += line;
    }
    return out;
}

void JXPedometerTable::logDescriptionLines() const {
    std::istringstream lines(description());
    for (std::string line; std::getline(lines, line);)
        PVLOG_DEFAULT(JXPedometerTableLog(), "%s", line.c_str());
}

bool JXPedometerTable::logsBinaryTables() {
    // The static keeps the first answer, so a changed setting counts only after the process
    // restarts.
    static const bool binary =
        QJMotionDefaultsWrite<bool>("LogBinaryPedometerCalibrationTables", false).value;
    return binary;
}

bool JXPedometerTable::updateBinsWithTrackValues(double valueOut, double valueIn, bool divisorsPositive,
                                                 double distanceGps, const std::string& description) {
    // Callers divide before this check, so a zero divisor arrives as infinity or NaN. The flag is
    // still needed: a negative duration gives a finite negative input that would land in the first
    // bin.
    if (!divisorsPositive || !std::isfinite(valueOut) || !(valueOut > 0) || !std::isfinite(valueIn)) {
        PVLOG_ERROR(JXPedometerTableLog(), "%s,Ignored,Track,%s,%f,%s,%f,gpsDistance,%f", fTableName.c_str(),
                    fValueInName.c_str(), valueIn, fValueOutName.c_str(), valueOut, distanceGps);
        return false;
    }
    // A 100 m track gives alpha 0.1; from 400 m on it stays at 0.4, so one track never replaces a
    // value outright.
    const double alpha = 0.4 * std::min(distanceGps / 400.0, 1.0);
    if (!updateBinsWithValueOut(valueOut, valueIn, alpha))
        return false;
    PVLOG_DEFAULT(JXPedometerTableLog(), "%s,Updated,With,%s,%0.4f,%s,%0.4f,Alpha,%0.4f,%s",
                  fTableName.c_str(), fValueInName.c_str(), valueIn, fValueOutName.c_str(), valueOut, alpha,
                  description.c_str());
    return true;
}
