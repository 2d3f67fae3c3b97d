/*
 * Matches the magnetic field seen now against past compass calibrations and answers with the bias
 * of the best fit. A calibration enters through setBias, which caches it, adds it to the
 * calibration table and now and then rebuilds the cluster table from recent rows. lookupBias tries
 * a fresh cache first, then the clusters, then single rows, and a Match carries the best candidate
 * from step to step. An answer from the tables can renew the timestamp of one calibration row,
 * while clearBias drops rows by age, so rows that keep proving useful stay. Cache, novelty count
 * and lookup history are shared by these methods without a lock, so calls must not overlap.
 */
#include "Daemon/Motion/Compass/QJCompassDatabaseController.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassBiasClustering.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <limits>

namespace {

// __VA_OPT__ drops the comma when a message has no arguments, so plain text and formatted messages
// both compile.
#define DB_LOG(type, format, ...)                                                                            \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

// Starting score of a search: every finite score below it wins against it, so the first acceptable
// candidate is taken.
constexpr float kLargestFloat = std::numeric_limits<float>::max();
constexpr double kDegreesPerRadian = 57.29577951308232;

QJSqliteDatabase::SqliteProperties consolidatedProperties() {
    QJSqliteDatabase::SqliteProperties p;
    p.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated;
    return p;
}

float length(float x, float y, float z) {
    return std::sqrt(x * x + y * y + z * z);
}

// The angle between two vectors in radians; 0 when either has no length.
double angleBetween(float ax, float ay, float az, float bx, float by, float bz) {
    const float la = length(ax, ay, az);
    const float lb = length(bx, by, bz);
    if (la == 0 || lb == 0)
        return 0;
    // The sum is formed in float and only then widened, so parallel vectors can come out slightly
    // above 1; the next test turns that into an angle of 0 rather than a NaN.
    const double cosine = double(ax * bx + ay * by + az * bz) / (double(la) * double(lb));
    if (cosine > 1)
        return 0;
    // Rounding may also carry an anti-parallel pair below -1, where the arc cosine has no value.
    return std::acos(std::max(cosine, -1.0));
}

// Overwrites a default with a setting. Numbers pass through a double and are written back only
// when getDouble reports success, so a missing key leaves the field's initial value; null settings
// leave every value as it was.
template <class T> void readSetting(const QJMotionSettings* settings, const char* key, T& value) {
    if (!settings)
        return;
    if constexpr (std::is_same_v<T, bool>) {
        settings->getBool(key, value);
    } else {
        double read = double(value);
        if (settings->getDouble(key, read))
            value = T(read);
    }
}

// Takes any type with x, y and z, which lets setBias check the field and the bias with the same
// code.
bool finite3(const auto& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

// Both tables are built on *fDatabase, so fDatabase must stay declared before them in the class:
// members are initialised in the order of declaration, not in the order of this list.
QJCompassDatabaseController::QJCompassDatabaseController(std::shared_ptr<QJIntersiloUniverse> universe,
                                                         const QJMotionSettings* settings)
    : fUniverse(std::move(universe)), fDatabase(std::make_unique<QJSqliteDatabase>(consolidatedProperties())),
      fCalibrationTable(std::make_unique<QJCompassCalibrationTable>(*fDatabase, "CompassCalibration")),
      fClusterTable(
          std::make_unique<QJClusterCompassCalibrationTable>(*fDatabase, "ClusterCompassCalibration")),
      fClustering(std::make_shared<QJCompassBiasClustering>(kMinimumClusterSize)) {
    // This local keeps the shared settings alive while init reads them through a raw pointer. The
    // pointer isn't kept, so later changes to the settings don't reach this controller.
    const auto motionSettings = QJMotionCore::getSettings();
    init(settings ? settings : motionSettings.get());
}

// The order matters. The timer holds a raw pointer to this object and its callback uses the
// calibration table, so it goes first; the tables refer to the database, so it goes last. The
// implicit order, the reverse of declaration, would destroy the tables before the timer.
QJCompassDatabaseController::~QJCompassDatabaseController() {
    fClearBiasTimer.reset();
    fClusterTable.reset();
    fCalibrationTable.reset();
    fClustering.reset();
    fDatabase.reset();
}

// Settings are read before anything uses them, and the tables are set up before clearBias touches
// one of them. The timer comes last, when all that its callback needs is in place.
void QJCompassDatabaseController::init(const QJMotionSettings* settings) {
    readSetting(settings, "CompassDatabaseMaximumMagnitudeDifference", fMaximumMagnitudeDifference);
    readSetting(settings, "CompassDatabaseMaximumInclinationDifference", fMaximumInclinationDifference);
    readSetting(settings, "CompassBiasClusteringRadius", fClusteringRadius);
    readSetting(settings, "CompassBiasClusteringEnabled", fClusteringEnabled);
    readSetting(settings, "CompassBiasTemporalVarianceCheck", fTemporalVarianceCheck);
    readSetting(settings, "CompassCachedEntryLifetime", fCachedEntryLifetime);
    DB_LOG(
        kPVLogTypeDefault,
        "Max magnitude difference (%f), Max inclination difference (%f), CompassBiasClusteringEnabled (%d), "
        "CompassBiasTemporalVarianceCheck (%d)",
        double(fMaximumMagnitudeDifference), double(fMaximumInclinationDifference), int(fClusteringEnabled),
        int(fTemporalVarianceCheck));
    bool replay = false;
    readSetting(settings, "SensorReplayMode", replay);
    fCalibrationTable->setup(!replay);
    fClusterTable->setup(!replay);
    clearBias();
    fClearBiasTimer = std::make_unique<QJPersistentTimer>(
        "CompassDatabaseDaemonClearBiasTimer", &QJCompassDatabaseController::onClearBiasTimer, this,
        PVAbsoluteTimeGetCurrent() + kClearBiasFirstDelay, kClearBiasInterval, kClearBiasEarlyFireProportion,
        fUniverse->silo(), false);
}

// Only invalidates the timer; the object itself stays owned until the destructor.
void QJCompassDatabaseController::stopTimer() {
    if (fClearBiasTimer)
        fClearBiasTimer->invalidate();
}

// Ages out calibration rows only. Clusters derived from a dropped row stay until the next
// clustering run, and the cached bias is not touched either.
void QJCompassDatabaseController::clearBias() {
    DB_LOG(kPVLogTypeDefault, "Clearing obsolete bias entries");
    fCalibrationTable->clearBias(kMaximumEntryAge);
}

// The context is the this pointer that init handed to the timer, so the controller must outlive
// the timer. The entry object is a local and lasts until clearBias has returned.
void QJCompassDatabaseController::onClearBiasTimer(QJPersistentTimer*, void* context) {
    auto* self = static_cast<QJCompassDatabaseController*>(context);
    QJNotificationEntry entry("QJCompassDatabaseController::onClearBiasTimer", *self->fUniverse->silo(), self);
    self->clearBias();
}

// Removes the record's bias from the field and compares what remains with the magnitude and
// inclination stored in the record. Example: field (35, 0, -40) less bias (5, 0, 0) is (30, 0,
// -40), magnitude 50; with acceleration (0, 0, -1) the angle is 36.87 degrees and the inclination
// 53.13. A record with magnitude 48 and inclination 50 gives differences of 2 and 3.13, and the
// result is 3.13.
float QJCompassDatabaseController::compareCalibration(const QJMotionTypeMagneticField& field,
                                                      const QJMotionTypeAcceleration& acceleration,
                                                      bool useInclination,
                                                      const QJCompassDatabaseRecord& record, double now,
                                                      float& magnitudeDifference,
                                                      float& inclinationDifference) const {
    const float vx = field.x - record.biasX, vy = field.y - record.biasY, vz = field.z - record.biasZ;
    const float estimatedMagnitude = length(vx, vy, vz);
    magnitudeDifference = std::fabs(record.magnitude - estimatedMagnitude);
    // Parallel vectors give 90 degrees, perpendicular ones 0 and opposite ones -90. A vector
    // without length counts as angle 0 and so also gives 90.
    const float estimatedInclination = float(
        90.0 + angleBetween(vx, vy, vz, acceleration.x, acceleration.y, acceleration.z) * -kDegreesPerRadian);
    inclinationDifference = std::fabs(record.inclination - estimatedInclination);
    DB_LOG(kPVLogTypeDebug,
           "search comparison: db level (%d) db age (%.3f), db mag (%.3f) est mag (%.3f) delta mag (%.3f), "
           "db inc "
           "(%.3f) est inc (%.3f) delta inc (%.3f)",
           record.level, now - record.timestamp, double(record.magnitude), double(estimatedMagnitude),
           double(magnitudeDifference), double(record.inclination), double(estimatedInclination),
           double(inclinationDifference));
    // The worse of the two differences is the score for single entries. The cluster search ignores
    // this result and adds the differences instead.
    return useInclination ? std::max(magnitudeDifference, inclinationDifference) : magnitudeDifference;
}

// The caller's now must come from the same clock as PVAbsoluteTimeGetCurrent, since it is compared
// with the time setBias recorded. On failure bias and level stay zero, even when a candidate was
// found and then rejected by the temporal check.
bool QJCompassDatabaseController::lookupBias(const QJMotionTypeMagneticField& field,
                                             const QJMotionTypeAcceleration& acceleration, double now,
                                             QJMotionTypeVector3& bias, int32_t& level, bool& noResults) {
    bias = {};
    level = 0;
    noResults = false;
    Match match{QJCompassDatabaseRecord(), kLargestFloat};
    const bool useInclination = true;
    DB_LOG(kPVLogTypeDefault, "CompassBiasDB, begin lookups");
    // The cached bias is returned whatever the field looks like, and such answers neither pass the
    // temporal check nor enter its history. The initial -1 means nothing is cached. The absolute
    // value matters when the clock is set back: with a bias stored at 1000 and a lifetime of 120,
    // a lookup at 1090 uses it, but one at 800 doesn't, though -200 is below 120.
    if (fLastSetBiasTime > 0 && std::fabs(now - fLastSetBiasTime) < fCachedEntryLifetime) {
        bias = fCachedBias;
        level = fCachedLevel;
        DB_LOG(kPVLogTypeDefault,
               "Compass recently calibrated.  Using cached bias: (%f, %f, %f) with level: (%d).",
               double(bias.x), double(bias.y), double(bias.z), level);
        return true;
    }
    bool isCluster =
        fClusteringEnabled && lookupBiasByCluster(field, acceleration, useInclination, now, match);
    // Single entries are searched only if clustering is off or no cluster fits. A failed cluster
    // search leaves the score in match at its starting value, so this search begins unbiased.
    const bool found = isCluster || lookupBiasIndividually(field, acceleration, useInclination, now, match);
    // With nothing examined there is no candidate to judge, so the check and its history are left
    // alone.
    if (fTemporalVarianceCheck && match.examined > 0 &&
        !temporalBiasVarianceCheckPassed(now, found, match.record)) {
        noResults = true;
        return false;
    }
    if (!found) {
        DB_LOG(kPVLogTypeDefault, "search complete failure: no results from %d entries", match.examined);
        noResults = true;
        return false;
    }
    const QJCompassDatabaseRecord& r = match.record;
    DB_LOG(
        kPVLogTypeDefault,
        "search found: bestfit (%+.3f/%+.3f/%+.3f) bias (%+.3f/%+.3f/%+.3f) level (%d) using magneticField "
        "(%+.3f/%+.3f/%+.3f) acceleration (%+.3f/%+.3f/%+.3f) from %d entries. No: %llu. IsCluster: %d, 2D "
        "Check,%d",
        double(match.score), double(r.magnitude), double(r.inclination), double(r.biasX), double(r.biasY),
        double(r.biasZ), r.level, double(field.x), double(field.y), double(field.z), double(acceleration.x),
        double(acceleration.y), double(acceleration.z), match.examined,
        static_cast<unsigned long long>(r.rowid), int(isCluster), 0);
    bias = {r.biasX, r.biasY, r.biasZ};
    level = r.level;
    // Stays -1 when no calibration row was picked. The renewed timestamp keeps clearBias from
    // dropping a row that still helps to answer lookups.
    if (match.rowToRefresh >= 0)
        fCalibrationTable->updateTimestamp(match.rowToRefresh);
    return true;
}

// Takes the cluster with the smallest sum of differences among those within both tolerances. The
// rowid in match.record then belongs to the cluster table, so the calibration row to renew has to
// be found separately.
bool QJCompassDatabaseController::lookupBiasByCluster(const QJMotionTypeMagneticField& field,
                                                      const QJMotionTypeAcceleration& acceleration,
                                                      bool useInclination, double now, Match& match) {
    bool matched = false;
    for (const QJCompassClusterRecord& cluster : fClusterTable->byCount()) {
        float magnitudeDifference = 0, inclinationDifference = 0;
        compareCalibration(field, acceleration, useInclination, cluster, now, magnitudeDifference,
                           inclinationDifference);
        ++match.examined;
        const float score =
            useInclination ? magnitudeDifference + inclinationDifference : magnitudeDifference;
        // The tolerance follows the spread of the cluster but never falls below 7. With the
        // default factor of 1, a deviation of 4 gives 7 and one of 9 gives 9.
        const float magnitudeTolerance = std::max(float(factor()) * cluster.magnitudeStd, kClusterTolerance);
        const float inclinationTolerance =
            std::max(float(factor()) * cluster.inclinationStd, kClusterTolerance);
        const bool better = score < match.score && std::fabs(magnitudeDifference / magnitudeTolerance) < 1 &&
                            (!useInclination || std::fabs(inclinationDifference / inclinationTolerance) < 1);
        if (better) {
            match.record = cluster;
            match.score = score;
            // A match beyond the cluster's own spread is accepted but reported as level 3,
            // whatever level the cluster has. With a deviation of 2, a magnitude difference of 1.5
            // keeps the level and one of 3 sets it to 3. Only the copy in match changes.
            if (magnitudeDifference > std::min(cluster.magnitudeStd, kClusterTolerance))
                match.record.level = 3;
            matched = true;
        }
        DB_LOG(
            kPVLogTypeDebug,
            "CompassBiasDB, lookup, rowid, %llu, bias, %.3f, %.3f, %.3f, mag, %.3f, %.3f, incl, %.3f, %.3f, "
            "magDiff, %.3f, inclDiff, %.3f, score, %.3f, betterMatch, %d",
            static_cast<unsigned long long>(cluster.rowid), double(cluster.biasX), double(cluster.biasY),
            double(cluster.biasZ), double(cluster.magnitude), double(cluster.magnitudeStd),
            double(cluster.inclination), double(cluster.inclinationStd), double(magnitudeDifference),
            double(inclinationDifference), double(score), int(better));
    }
    // A cluster is not a calibration row, so the closest single row is renewed in its place.
    if (matched)
        findClosestEntry(field, acceleration, useInclination, now, match.rowToRefresh);
    return matched;
}

// Keeps one best entry while walking the rows. Since a higher level may displace a better fit, but
// a lower level never displaces a higher one, the result can depend on the order of the rows.
bool QJCompassDatabaseController::lookupBiasIndividually(const QJMotionTypeMagneticField& field,
                                                         const QJMotionTypeAcceleration& acceleration,
                                                         bool useInclination, double now, Match& match) {
    DB_LOG(kPVLogTypeDefault, "CompassBiasDB, lookupBiasIndividually");
    match.record = QJCompassDatabaseRecord();
    // Counting restarts so that the total covers single entries only; with an empty table it stays
    // 0 and lookupBias skips the temporal check.
    match.examined = 0;
    bool taken = false;
    for (const QJCompassDatabaseRecord& entry : fCalibrationTable->recentByRow()) {
        float magnitudeDifference = 0, inclinationDifference = 0;
        const float score = compareCalibration(field, acceleration, useInclination, entry, now,
                                               magnitudeDifference, inclinationDifference);
        ++match.examined;
        // Each difference must be below its own limit, 7 by default. The combined score alone
        // can't decide this, as the two limits can be set apart.
        const bool qualifies = magnitudeDifference < fMaximumMagnitudeDifference &&
                               (!useInclination || inclinationDifference < fMaximumInclinationDifference);
        if (!qualifies)
            continue;
        // A higher level wins over a slightly better fit.
        const bool replaces =
            (entry.level > match.record.level && score < match.score + kLevelPreferenceMargin) ||
            (entry.level == match.record.level && score < match.score);
        // Example: with a level 2 entry of score 3.0 held, a level 4 entry of score 3.5 replaces
        // it, being below 3.75, while one of 3.8 doesn't.
        if (replaces) {
            match.record = entry;
            match.score = score;
            match.rowToRefresh = entry.rowid;
            taken = true;
        }
    }
    return taken;
}

// Picks the nearest calibration row without any limit on how far off it may be, and leaves row
// unchanged when there are no rows. Each difference is divided by the largest one of its kind, so
// neither axis dominates through its scale. Example: (1, 10) and (4, 5) have maxima 4 and 10 and
// score 1.0625 and 1.25, so the first wins, although its raw distance is larger.
void QJCompassDatabaseController::findClosestEntry(const QJMotionTypeMagneticField& field,
                                                   const QJMotionTypeAcceleration& acceleration,
                                                   bool useInclination, double now, int64_t& row) {
    struct Candidate {
        int64_t row;
        float magnitudeDifference;
        float inclinationDifference;
    };
    // All candidates are kept because the maxima are known only after the first pass. The list no
    // longer grows in the second pass, so the winner pointer stays valid.
    std::vector<Candidate> candidates;
    float largestMagnitude = 0, largestInclination = 0;
    for (const QJCompassDatabaseRecord& entry : fCalibrationTable->widerRecentByTime()) {
        Candidate c{entry.rowid, 0, 0};
        compareCalibration(field, acceleration, useInclination, entry, now, c.magnitudeDifference,
                           c.inclinationDifference);
        largestMagnitude = std::max(largestMagnitude, c.magnitudeDifference);
        largestInclination = std::max(largestInclination, c.inclinationDifference);
        candidates.push_back(c);
    }
    float best = kLargestFloat;
    const Candidate* winner = nullptr;
    for (const Candidate& c : candidates) {
        const float m = c.magnitudeDifference / largestMagnitude;
        const float i = c.inclinationDifference / largestInclination;
        // 0/0 (every difference 0 along an axis) is no distance at all.
        const float dm = std::isnan(m) ? 0 : m;
        const float di = std::isnan(i) ? 0 : i;
        const float distance = useInclination ? dm * dm + di * di : dm;
        // Strictly smaller, so the earliest row wins a tie.
        if (distance < best) {
            best = distance;
            winner = &c;
        }
    }
    if (!winner)
        return;
    row = winner->row;
    DB_LOG(kPVLogTypeDefault, "Best fit values (will update timestamp): %llu, %f, %f",
           static_cast<unsigned long long>(winner->row), double(winner->magnitudeDifference),
           double(winner->inclinationDifference));
}

// Judges the biases of earlier lookups, not the one just found, which joins the history only after
// the check has passed. A failure therefore rejects the present answer because the preceding ones
// were scattered.
bool QJCompassDatabaseController::temporalBiasVarianceCheckPassed(double now, bool found,
                                                                  const QJCompassDatabaseRecord& record) {
    // Biases from before a long pause say nothing about jumps within a short time, so the history
    // starts again.
    if (fLookupIntervalStats.count() >= 1 && now - fLastLookupTime > kTemporalHistoryGap) {
        fLookupIntervalStats.clear();
        fLookupBiasStats.clear();
    }
    if (fLookupIntervalStats.count() >= fLookupIntervalStats.capacity()) {
        const double meanInterval = fLookupIntervalStats.sum() / double(fLookupIntervalStats.count());
        // Scatter counts only when lookups follow closely; biases found far apart in time may
        // differ for good reason.
        if (meanInterval < kTemporalMeanInterval) {
            float largest = 0;
            for (const QJRunningBufferStats<float>* axis :
                 {&fLookupBiasStats.x(), &fLookupBiasStats.y(), &fLookupBiasStats.z()}) {
                const float n = float(axis->count());
                if (axis->count() < 2)
                    continue;
                // Sample variance per axis from running sums. The values 0, 0, 12 give (3 * 144 -
                // 144) / 6 = 48, above the limit of 36; 0, 6, 12 give exactly 36 and still pass.
                // Rounding can make the numerator slightly negative, which counts as 0.
                const float numerator = n * axis->sumOfSquares() - axis->sum() * axis->sum();
                largest = std::max(largest, numerator < 0 ? 0.0f : numerator / (n * (n - 1)));
            }
            if (largest > kTemporalMaximumVariance) {
                DB_LOG(kPVLogTypeDefault,
                       "search complete failure: too much variation in bias within a short time period, mean "
                       "(%.3f) max (%.3f)",
                       meanInterval, double(largest));
                // Clearing lets later lookups succeed again; otherwise the same scattered values
                // would fail every following check within the time window.
                fLookupIntervalStats.clear();
                fLookupBiasStats.clear();
                return false;
            }
        }
    }
    if (found) {
        // The first successful lookup has no predecessor, so it adds a bias but no interval.
        if (fLastLookupTime != -1.0)
            fLookupIntervalStats.update(now - fLastLookupTime);
        fLookupBiasStats.update(record.biasX, record.biasY, record.biasZ);
        fLastLookupTime = now;
    }
    return true;
}

void QJCompassDatabaseController::setBias(const QJMotionTypeMagneticField& field,
                                          const QJMotionTypeVector3& bias, int32_t level, float magnitude,
                                          float inclination) {
    // Refusing before any change keeps NaN and infinity out of the cache and both tables, where
    // they would spoil later comparisons and cluster averages.
    if (!finite3(field) || !finite3(bias) || !std::isfinite(magnitude) || !std::isfinite(inclination) ||
        level < 1 || level > 5) {
        DB_LOG(kPVLogTypeError, "CompassBiasDB, setBias refused: level (%d) or values not usable", level);
        return;
    }
    clearBias();
    const double now = PVAbsoluteTimeGetCurrent();
    fLastSetBiasTime = now;
    fCachedBias = bias;
    fCachedLevel = level;
    fCalibrationTable->insertEntry(field.x, field.y, field.z, level, now, bias.x, bias.y, bias.z, magnitude,
                                   inclination);
    if (!fClusteringEnabled)
        return;
    // Every accepted bias has been stored by now; novelty only decides when to cluster again.
    // Novel biases needn't follow one another, since one that isn't novel leaves the count as it
    // is.
    if (isNovelBias(bias, magnitude, inclination, fClusteringRadius)) {
        ++fNovelEntryCount;
        DB_LOG(kPVLogTypeDefault, "CompassBiasDB, setBias has novel information, countdown to clustering: %d",
               fNovelEntriesBeforeClustering - fNovelEntryCount);
    } else {
        DB_LOG(kPVLogTypeDefault, "CompassBiasDB, setBias is not novel.");
    }
    if (fNovelEntryCount >= fNovelEntriesBeforeClustering) {
        fNovelEntryCount = 0;
        clusterBiasEntries();
    }
}

// A bias is novel unless some cluster already covers it, so with an empty cluster table every bias
// is novel. The comparisons are strict: a cluster whose magnitude or inclination deviation is 0
// covers nothing.
bool QJCompassDatabaseController::isNovelBias(const QJMotionTypeVector3& bias, float magnitude,
                                              float inclination, float radius) {
    QJCompassDatabaseRecord candidate;
    candidate.biasX = bias.x;
    candidate.biasY = bias.y;
    candidate.biasZ = bias.z;
    for (const QJCompassClusterRecord& cluster : fClusterTable->byCount()) {
        const bool inside =
            QJClusterDistance(candidate, cluster) < radius &&
            std::fabs(inclination - cluster.inclination) < float(factor()) * cluster.inclinationStd &&
            std::fabs(magnitude - cluster.magnitude) < float(factor()) * cluster.magnitudeStd &&
            cluster.level > candidate.level;
        if (inside)
            return false;
    }
    return true;
}

void QJCompassDatabaseController::clusterBiasEntries() {
    DB_LOG(kPVLogTypeDefault, "CompassBiasDB, clusteralgo, started");
    const std::vector<QJCompassDatabaseRecord>& recent = fCalibrationTable->recentByTime();
    fClustering->setRecords(recent);
    std::vector<std::shared_ptr<QJCompassBiasCluster>> clusters;
    fClustering->cluster(clusters, fClusteringRadius);
    DB_LOG(kPVLogTypeDefault, "CompassBiasDB, clusteralgo, finished, numbers of clusters found, %zu,  %d",
           clusters.size(), int(recent.size()));
    // The old clusters go only after the new ones are computed, and the table then holds the
    // result of this run alone. If the run found no cluster, the table ends up empty and lookups
    // fall back to single entries.
    fClusterTable->deleteAll();
    for (const auto& cluster : clusters)
        fClusterTable->insertCluster(*cluster);
}

// Calibrations and clusters share one database, so a single copy holds both.
std::optional<std::string> QJCompassDatabaseController::dumpDatabase(const std::string& suffix) {
    DB_LOG(kPVLogTypeDefault, "Dumping compass database");
    return fDatabase->backupBeside(fDatabase->getPath(), suffix);
}
