/*
 * Models gyro bias as a line over temperature for each axis, and stores the samples behind it in
 * the GyroMultiCalibration table, grouped into numbered rounds with the factory table as the
 * lowest. Samples offered between beginRun and endRun wait in fPendingPoints; endRun writes them
 * as a new round, drops the oldest run once the limit is reached, refits and publishes. Samples
 * arriving outside a run go into a bounded in-memory queue and move only the intercept. fPoints
 * mirrors the stored rounds and must stay sorted by round, because the fit, the numbering and the
 * removal all rely on that order.
 */
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalMultiRun.h"

#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDeviceMotion.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <ctime>
#include <set>

namespace {

// __VA_OPT__ drops the comma when a call passes a format and no arguments.
#define MULTI_LOG(type, format, ...)                                                                         \
    QJ_COMMON_LOG(QJGyroCalibrationLog(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

using Point = QJGyroCalibrationDatabaseLocalMultiRun::BiasTemperatureRound;
using Rate = QJMotionTypeRotationRate;

// The entry with a null name ends the list; the name arrays below end with a null pointer in the
// same way.
const QJSqliteDatabase::ColumnInfo kMultiRunColumns[] = {
    {"Round", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"Temperature", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasX", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasY", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasZ", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, 0, false, false},
};
// This order fixes the bind indices 1 to 5 in writePendingPoints, so a change here needs the same
// change there.
const char* const kMultiRunColumnNames[] = {"Round", "Temperature", "BiasX", "BiasY", "BiasZ", nullptr};
const char* const kIndexColumns[] = {"Round", nullptr};

constexpr uint64_t kMultiRunMiniCalibrationBit = 1ull << 9;
constexpr uint64_t kFactorySlopesBit = 1ull << 11;

// Truncation towards zero that saturates: a fit from two nearly equal temperatures can have a slope whose
// scaled value does not fit, and a last calibration of "never" gives an elapsed time that does not either.
int64_t truncated(double v) {
    // Both range checks are false for NaN, and casting NaN to an integer is undefined, so it is
    // handled first.
    if (std::isnan(v))
        return 0;
    // INT64_MAX has no exact double. This literal becomes 2^63 - 1024, the largest double below
    // 2^63, so whatever passes both checks fits the cast.
    if (v >= 9.2233720368547748e18)
        return INT64_MAX;
    if (v <= -9.2233720368547748e18)
        return INT64_MIN;
    return int64_t(v);
}

int32_t truncatedInt(float v) {
    if (std::isnan(v))
        return 0;
    // As a float this literal rounds to 2^31, the first value that no longer fits; the next float
    // below it, 2147483520, still converts exactly.
    if (v >= 2147483647.0f)
        return INT_MAX;
    if (v <= -2147483648.0f)
        return INT_MIN;
    return int32_t(v);
}

// The lower bound of an accepted temperature: these gyros read 20 degrees before they are usable.
float minimumTemperature(unsigned hardware) {
    switch (hardware) {
    case 113:
    case 115:
    case 117:
    case 119:
        return 20.0f;
    default:
        // FLT_MIN is the smallest positive normal float, not the most negative one. With the
        // strict comparison in insert, a temperature of 0 or below is refused on other hardware.
        return FLT_MIN;
    }
}

// The intercept each axis would need for the line with the fitted slope to pass through this
// point. A bias of 1.6 at 40 degrees with a slope of 0.03 gives 1.6 - 1.2 = 0.4.
Rate candidate(const Point& p, const QJMotionTypeGyroBiasFit& fit) {
    return {p.biasX - fit.slope[0] * p.temperature, p.biasY - fit.slope[1] * p.temperature,
            p.biasZ - fit.slope[2] * p.temperature};
}

} // namespace

QJGyroCalibrationDatabaseLocalMultiRun::Environment
QJGyroCalibrationDatabaseLocalMultiRun::Environment::platform() {
    // Gathers every outside input in one value: capability bits, hardware, random seed, settings
    // and the device motion hook. The second constructor takes that value, so a caller can supply
    // its own.
    Environment e;
    e.capabilities = QJPlatformInfo::motionCaps().word;
    e.hardware = QJPlatformInfo::getHardware();
    e.random.seed(uint32_t(std::time(nullptr)));
    e.settings = QJMotionCore::getSettings();
    e.deviceMotion = QJGyroCalibrationDeviceMotion::platformHook();
    return e;
}

QJGyroCalibrationDatabaseLocalMultiRun::QJGyroCalibrationDatabaseLocalMultiRun(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJGyroCalibrationDatabaseLocalMultiRun(universe, Environment::platform()) {}

// Restores or seeds the rounds, then fits and publishes, so a usable fit exists before the first
// run. The base initialiser reads environment.settings before fEnvironment takes the value over by
// move; this order holds because bases are initialised before members.
QJGyroCalibrationDatabaseLocalMultiRun::QJGyroCalibrationDatabaseLocalMultiRun(
    const std::shared_ptr<QJIntersiloUniverse>& universe, Environment environment)
    : QJSensorCalibrationDatabase(universe, environment.settings.get()),
      QJGyroCalibrationDatabaseLocalBase(universe), fEnvironment(std::move(environment)) {
    fFit.kind = 1;
    // Stands for "never calibrated" until fLastMiniCalibration is copied in below.
    fFit.lastMiniCalibrationTime = -DBL_MAX;
    if (const QJMotionSettings* settings = fEnvironment.settings.get()) {
        settings->getBool("LogGyro", fGyroLogging);
        // A positive logging interval turns logging on even when LogGyro is absent or false.
        double interval = 0;
        if (settings->getDouble("MotionLoggerGyroLoggingInterval", interval) && interval > 0)
            fGyroLogging = true;
    }
    QJSqliteDatabase& db = database();
    // The single-run table is not read by this class, and its rows are not carried over into
    // rounds. One left behind by the recorder of startFactoryGYTT is dropped here at the next
    // construction.
    if (db.isOpen() && db.tableExists(QJGyroCalibrationDatabaseLocal::kTable))
        db.dropTable(QJGyroCalibrationDatabaseLocal::kTable);
    // publish() takes this mutex again while it is held here, as it does from endRun and insert,
    // so the mutex has to allow recursive locking.
    MutexLock lock(mutex());
    // A true result means the table is new and needs the factory round; otherwise the stored
    // rounds are read back.
    if (db.createTableIfNecessary(kTable, kMultiRunColumns, kIndexColumns, true))
        initializeWithFactoryData();
    else
        loadFromDatabase();
    fFitValid = computeFullBias(fPoints, &fDynamicPoints, fFit, slopesFromFactoryOnly());
    fFit.lastMiniCalibrationTime = fLastMiniCalibration;
    publish();
}

QJGyroCalibrationDatabaseLocalMultiRun::~QJGyroCalibrationDatabaseLocalMultiRun() {
    // Covers destruction without an earlier teardown(). The hook is called while the dispatcher
    // still exists, since members are destroyed only after this body.
    if (fDeviceMotionDispatcher && fEnvironment.deviceMotion)
        fEnvironment.deviceMotion(fDeviceMotionDispatcher.get(), false);
}

void QJGyroCalibrationDatabaseLocalMultiRun::dropTableIfPresent(QJSqliteDatabase& db) {
    if (!db.tableExists(kTable))
        return;
    MULTI_LOG(kPVLogTypeDefault, "Dropping GyroMultiCalibration.");
    db.dropTable(kTable);
}

// With this capability the slopes come from the factory round alone, and later runs can shift only
// the intercept.
bool QJGyroCalibrationDatabaseLocalMultiRun::slopesFromFactoryOnly() const {
    return (fEnvironment.capabilities & kFactorySlopesBit) != 0;
}

// ---- the fit ----

QJMotionTypeRotationRate QJGyroCalibrationDatabaseLocalMultiRun::getMedians(std::vector<Rate> v) {
    // Takes the median of each axis on its own, so the result need not equal any one input vector.
    // The input must not be empty.
    PV_ASSERT_MSG(!v.empty(), "!v.empty()");
    // An even count takes the upper of the two middle values without averaging: for 1, 2, 3, 4 the
    // index is 2 and the result 3.
    const size_t middle = v.size() / 2;
    Rate out;
    for (float Rate::*axis : {&Rate::x, &Rate::y, &Rate::z}) {
        std::vector<float> values;
        values.reserve(v.size());
        for (const Rate& r : v)
            values.push_back(r.*axis);
        // Only the middle element has to land in its sorted place, which is cheaper than a full
        // sort.
        std::nth_element(values.begin(), values.begin() + long(middle), values.end());
        out.*axis = values[middle];
    }
    return out;
}

// The slope is the median over all pairs of points within a round, so a few bad samples barely
// move it. For biases 1.0, 1.2 and 1.6 at 20, 30 and 40 degrees the pairs give 0.02, 0.03 and
// 0.04, hence 0.03; computeIntercept then finds 0.4. When no pair is usable, fit is left untouched
// and the result is false.
bool QJGyroCalibrationDatabaseLocalMultiRun::computeFullBias(const Points& points,
                                                             const DynamicPoints* dynamic,
                                                             QJMotionTypeGyroBiasFit& fit,
                                                             bool slopesFromFactoryOnly) {
    if (points.empty())
        return false;
    std::vector<Rate> candidates;
    // Each pass handles one stretch of equal rounds. Unsorted points would split a round into
    // several stretches and lose pairs. Pairing within a round keeps a shift of the bias between
    // runs out of the slopes.
    for (size_t first = 0; first < points.size();) {
        size_t last = first;
        while (last < points.size() && points[last].round == points[first].round)
            ++last;
        const bool takes =
            last - first >= 2 && (!slopesFromFactoryOnly || points[first].round == kFactoryRound);
        for (size_t a = first; takes && a < last; ++a)
            for (size_t b = a + 1; b < last; ++b) {
                const float dt = points[a].temperature - points[b].temperature;
                // Equal temperatures say nothing about a slope and would divide by zero. Nearly
                // equal ones still pass and can give very steep candidates, which the median has
                // to absorb.
                if (dt == 0.0f)
                    continue;
                candidates.push_back({(points[a].biasX - points[b].biasX) / dt,
                                      (points[a].biasY - points[b].biasY) / dt,
                                      (points[a].biasZ - points[b].biasZ) / dt});
            }
        first = last;
    }
    // Happens when no eligible round holds two different temperatures.
    if (candidates.empty())
        return false;
    const Rate slope = getMedians(std::move(candidates));
    fit.slope[0] = slope.x, fit.slope[1] = slope.y, fit.slope[2] = slope.z;
    MULTI_LOG(kPVLogTypeDefault, "ComputeFullBias: x,%f,y,%f,z,%f", double(slope.x), double(slope.y),
              double(slope.z));
    return computeIntercept(points, dynamic, fit);
}

// Reads the slopes already in fit and replaces just the intercept, which lets insert react to a
// single sample without a new slope fit.
bool QJGyroCalibrationDatabaseLocalMultiRun::computeIntercept(const Points& points,
                                                              const DynamicPoints* dynamic,
                                                              QJMotionTypeGyroBiasFit& fit) {
    // Collects each distinct round once; comparing with the last entry is enough because equal
    // rounds are adjacent.
    std::vector<int32_t> rounds;
    for (const Point& p : points)
        if (rounds.empty() || rounds.back() != p.round)
            rounds.push_back(p.round);
    PV_ASSERT_MSG(std::is_sorted(rounds.begin(), rounds.end()),
                  "std::is_sorted(rounds.begin(), rounds.end())");
    std::vector<Rate> candidates;
    if (!rounds.empty()) {
        // Only the last kInterceptRounds rounds count, or all of them when there are fewer. The
        // factory round is counted like any other, so it drops out of the intercept once enough
        // runs are stored.
        const int32_t oldest =
            rounds[rounds.size() > kInterceptRounds ? rounds.size() - kInterceptRounds : 0];
        const int32_t newest = rounds.back();
        auto it =
            std::find_if(points.begin(), points.end(), [&](const Point& p) { return p.round == oldest; });
        for (; it != points.end(); ++it) {
            candidates.push_back(candidate(*it, fit));
            // Points of the newest round enter twice, which pulls the median towards the latest
            // run. Dynamic points below enter once each.
            if (it->round == newest)
                candidates.push_back(candidate(*it, fit));
        }
    }
    if (dynamic)
        for (const Point& p : *dynamic)
            candidates.push_back(candidate(p, fit));
    if (candidates.empty())
        return false;
    const Rate intercept = getMedians(std::move(candidates));
    fit.intercept[0] = intercept.x, fit.intercept[1] = intercept.y, fit.intercept[2] = intercept.z;
    MULTI_LOG(kPVLogTypeDefault, "ComputeIntercept: x,%f,y,%f,z,%f", double(intercept.x), double(intercept.y),
              double(intercept.z));
    return true;
}

// ---- the stored rounds ----

void QJGyroCalibrationDatabaseLocalMultiRun::initializeWithFactoryData() {
    PV_ASSERT_MSG(!fBuilding, "!fBuilding");
    // Leftover samples would otherwise be stored under the factory round.
    fPendingPoints.clear();
    fPoints.clear();
    fOfferedCount = 0;
    QJGyroFactoryRecords records;
    readFactoryData(records);
    for (const auto& [temperature, bias] : records)
        fPendingPoints.push_back({bias.x, bias.y, bias.z, temperature, kFactoryRound});
    // The table write must come before updatePoints, which empties fPendingPoints. The argument -1
    // means that no round is removed.
    writePendingPoints(-1);
    updatePoints(-1);
}

void QJGyroCalibrationDatabaseLocalMultiRun::loadFromDatabase() {
    QJSqliteDatabase& db = database();
    if (!db.isOpen()) {
        MULTI_LOG(kPVLogTypeError, "SQL error: %{public}s", "the gyro calibration database is not open");
        return;
    }
    int32_t highest = 0;
    // On an empty table MAX gives one row holding NULL, which sqlite3_column_int reads as 0.
    if (auto max = db.createStatement("SELECT MAX(Round) FROM GyroMultiCalibration")) {
        if (db.step(max->getStatement()) == QJSqliteDatabase::kResultRow)
            highest = sqlite3_column_int(max->getStatement(), 0);
    }
    // Loads the factory round and the newest kRoundLimit rounds. For a highest round h these are h
    // - kRoundLimit + 1 to h, so older rows kept in the file under keepAllRounds() stay out of
    // memory.
    auto select =
        db.createStatement("SELECT Round, Temperature, BiasX, BiasY, BiasZ FROM GyroMultiCalibration "
                           "WHERE Round = ? OR (Round > ? AND Round <= ?)");
    sqlite3_stmt* s = select ? select->getStatement() : nullptr;
    if (!s || !QJSqliteDatabase::bind(s, 1, int32_t(kFactoryRound)) ||
        !QJSqliteDatabase::bind(s, 2, int64_t(highest) - kRoundLimit) ||
        !QJSqliteDatabase::bind(s, 3, int32_t(highest))) {
        MULTI_LOG(kPVLogTypeError, "SQL error: %{public}s", db.getCurrentErrorMessage().c_str());
        return;
    }
    int rc;
    size_t skipped = 0;
    while ((rc = db.step(s)) == QJSqliteDatabase::kResultRow) {
        // The point lists the biases first, then temperature and round, while the query returns
        // round and temperature first. Column indices start at 0, bind indices at 1.
        const Point p{float(sqlite3_column_double(s, 2)), float(sqlite3_column_double(s, 3)),
                      float(sqlite3_column_double(s, 4)), float(sqlite3_column_double(s, 1)),
                      sqlite3_column_int(s, 0)};
        // Rounds below the factory round are never written; one in the file would break the run numbering
        // (and a round at the very top could not be followed by another).
        if (p.round < kFactoryRound || p.round == INT32_MAX) {
            ++skipped;
            continue;
        }
        fPoints.push_back(p);
    }
    // Rows read before an error are kept, and the fit works with those.
    if (rc != QJSqliteDatabase::kResultDone)
        MULTI_LOG(kPVLogTypeError, "SQL error: %{public}s", db.getCurrentErrorMessage().c_str());
    if (skipped)
        MULTI_LOG(kPVLogTypeError, "Ignoring %zu gyro calibration rows of an invalid round", skipped);
    // The query has no ORDER BY, and the fit, front() and back() all need the rounds in ascending
    // order.
    std::sort(fPoints.begin(), fPoints.end());
}

// Does the removal and the inserts in one transaction. Failures are logged but not returned, and
// with a closed database nothing happens; the caller updates the rounds in memory either way.
void QJGyroCalibrationDatabaseLocalMultiRun::writePendingPoints(int32_t roundToRemove) {
    QJSqliteDatabase& db = database();
    if (!db.isOpen())
        return;
    if (db.beginTransaction() != QJSqliteDatabase::kResultOk) {
        // A failed begin can still leave a transaction counted as open, and it has to be undone
        // before returning.
        if (db.transactionCount() > 0)
            db.rollback();
        MULTI_LOG(kPVLogTypeError, "SQL error: %{public}s", "could not begin the gyro calibration write");
        return;
    }
    if (roundToRemove >= 0 && !keepAllRounds()) {
        // Deletes every run up to this round, not just the round itself, so older rows that were
        // never loaded go too. The factory round is always spared.
        auto remove = db.createStatement("DELETE FROM GyroMultiCalibration WHERE Round <= ? AND Round <> ?");
        sqlite3_stmt* s = remove ? remove->getStatement() : nullptr;
        if (!s || !QJSqliteDatabase::bind(s, 1, roundToRemove) ||
            !QJSqliteDatabase::bind(s, 2, int32_t(kFactoryRound)) || !db.executeStatement(s))
            MULTI_LOG(kPVLogTypeError, "SQL error: %{public}s",
                      "old gyro calibration rounds were not removed");
    }
    auto insert = db.createInsertStatement(kTable, kMultiRunColumnNames, false);
    if (sqlite3_stmt* s = insert ? insert->getStatement() : nullptr) {
        for (const Point& p : fPendingPoints) {
            const bool written = QJSqliteDatabase::bind(s, 1, p.round) &&
                                 QJSqliteDatabase::bind(s, 2, double(p.temperature)) &&
                                 QJSqliteDatabase::bind(s, 3, double(p.biasX)) &&
                                 QJSqliteDatabase::bind(s, 4, double(p.biasY)) &&
                                 QJSqliteDatabase::bind(s, 5, double(p.biasZ)) && db.executeStatement(s);
            // A failed row is skipped and the rest of the round is still written.
            if (!written)
                MULTI_LOG(kPVLogTypeError, "SQL error: %{public}s", "a gyro calibration row was not written");
        }
    } else {
        MULTI_LOG(kPVLogTypeError, "Could not prepare the gyro calibration insert statement");
    }
    // The statement is given up before the commit, because SQLite can refuse to commit while a
    // statement is still in progress.
    insert.reset();
    if (db.endTransaction() != QJSqliteDatabase::kResultOk && db.transactionCount() > 0)
        db.rollback();
    db.reduceFreePages(INT64_MAX);
}

// Repeats in memory what writePendingPoints did in the table, and leaves the pending list empty
// for the next run.
void QJGyroCalibrationDatabaseLocalMultiRun::updatePoints(int32_t roundToRemove) {
    if (roundToRemove >= 0)
        std::erase_if(fPoints, [&](const Point& p) { return p.round == roundToRemove; });
    std::sort(fPendingPoints.begin(), fPendingPoints.end());
    // Pending points must all belong to later rounds than the stored ones; that is why appending
    // them keeps fPoints sorted without a merge.
    PV_ASSERT_MSG(fPendingPoints.empty() || fPoints.empty() ||
                      fPoints.rbegin()->round < fPendingPoints.begin()->round,
                  "fPendingPoints.empty() || fPoints.empty() || fPoints.rbegin()->round < "
                  "fPendingPoints.begin()->round");
    fPoints.insert(fPoints.end(), fPendingPoints.begin(), fPendingPoints.end());
    fPendingPoints.clear();
    fOfferedCount = 0;
}

// Gives -1 while there is room for another run. At the limit it returns the first non-negative
// round, which is the oldest run because of the sort order; the factory round is never chosen.
int32_t QJGyroCalibrationDatabaseLocalMultiRun::roundToRemove() {
    if (getNonFactoryRoundCount() < kRoundLimit)
        return -1;
    for (const Point& p : fPoints)
        if (p.round >= 0)
            return p.round;
    return -1;
}

// ---- the calibration controller's runs ----

void QJGyroCalibrationDatabaseLocalMultiRun::startCalibration(bool userInitiated) {
    // The dispatcher member passed here is the one teardown() hands to stop() and the destructor
    // checks.
    QJGyroCalibrationDeviceMotion::start(userInitiated, fDeviceMotionDispatcher,
                                         QJGyroCalibrationDatabaseLocalBase::universe()->silo(),
                                         fEnvironment.deviceMotion);
}

void QJGyroCalibrationDatabaseLocalMultiRun::teardown() {
    QJGyroCalibrationDeviceMotion::stop(fDeviceMotionDispatcher, fEnvironment.deviceMotion);
}

void QJGyroCalibrationDatabaseLocalMultiRun::beginRun(bool isUrgent) {
    MutexLock lock(mutex());
    // Runs do not nest: each beginRun must be closed by endRun or abortRun before the next.
    PV_ASSERT_MSG(!fBuilding, "!fBuilding");
    fPendingPoints.clear();
    fOfferedCount = 0;
    // Samples from before the run no longer count. insert adds none while building, so the refit
    // in endRun rests on stored rounds alone.
    fDynamicPoints.clear();
    fIsUrgentCal = isUrgent;
    if (fEnvironment.settings)
        fEnvironment.settings->getBool("GyroCalibrationForceDoubleEntry", fIsUrgentCal);
    fBuilding = true;
    if (fPoints.empty()) {
        fNextRound = 0;
    } else {
        PV_ASSERT_MSG(fPoints.back().round >= kFactoryRound, "fPoints.rbegin()->round >= kFactoryRound");
        // The last point carries the highest round, so the new run sorts after everything stored.
        fNextRound = fPoints.back().round + 1;
    }
    MULTI_LOG(kPVLogTypeDefault, "fNextRound,%d,fIsUrgentCal,%d", fNextRound, int(fIsUrgentCal));
}

// Discards the run's samples; the stored rounds and the current fit stay as they are. The dynamic
// points cleared by beginRun do not come back.
void QJGyroCalibrationDatabaseLocalMultiRun::abortRun() {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(fBuilding, "fBuilding");
    fPendingPoints.clear();
    fOfferedCount = 0;
    fBuilding = false;
    fNextRound = kDynamicRound;
}

void QJGyroCalibrationDatabaseLocalMultiRun::endRun() {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(fBuilding, "fBuilding");
    // A run without samples stores nothing; removing the oldest round for it would lose a stored run for
    // none.
    const bool storing = !fPendingPoints.empty();
    // Has to be decided before the new round joins fPoints, so that the oldest run leaves as the
    // new one enters.
    int32_t r = storing ? roundToRemove() : -1;
    MULTI_LOG(kPVLogTypeDefault, "nonFactoryRoundCount,%d,kRoundLimit,%d,roundToRemove,%d,fIsUrgentCal,%d",
              getNonFactoryRoundCount(), kRoundLimit, r, int(fIsUrgentCal));
    // updatePoints empties the pending list, and an urgent run needs the same samples a second
    // time.
    const Points pending = fPendingPoints;
    const int32_t offered = fOfferedCount;
    if (storing)
        writePendingPoints(r);
    updatePoints(r);
    // An urgent run is stored again under the next round number and so takes two of the limited
    // places. While both copies are within the intercept window its points count three times: once
    // for the first copy and twice for the second, now the newest.
    if (fIsUrgentCal && storing) {
        MULTI_LOG(kPVLogTypeDefault, "Ending UrgentCal run, double entering this round");
        // Asked again because the first copy may have filled the last free place.
        r = roundToRemove();
        fPendingPoints = pending;
        fOfferedCount = offered;
        const int32_t second = fPoints.back().round + 1;
        for (Point& p : fPendingPoints)
            p.round = second;
        MULTI_LOG(kPVLogTypeDefault,
                  "Double entry: nonFactoryRoundCount,%d,kRoundLimit,%d,roundToRemove,%d,secondRoundNum,%d",
                  getNonFactoryRoundCount(), kRoundLimit, r, second);
        writePendingPoints(r);
        updatePoints(r);
    }
    // The factory round sorts first, so checking the front point is enough. Its own fit goes into
    // a local variable and leaves fFit alone.
    if (!fPoints.empty() && fPoints.front().round == kFactoryRound) {
        Points factory;
        for (const Point& p : fPoints)
            if (p.round == kFactoryRound)
                factory.push_back(p);
        QJMotionTypeGyroBiasFit fit;
        fit.kind = 1;
        if (computeFullBias(factory, nullptr, fit, slopesFromFactoryOnly()))
            submitMetric(kFactoryMetric, fit);
    }
    // Must run before the refit, while fFit still holds the previous result, and before
    // fIsUrgentCal is cleared, since this metric reports the flag.
    submitMetric(kPreCalMetric, fFit);
    fFitValid = computeFullBias(fPoints, &fDynamicPoints, fFit, slopesFromFactoryOnly());
    fFit.lastMiniCalibrationTime = fLastMiniCalibration;
    submitMetric(kPostCalMetric, fFit);
    // Outside a run this value marks that no round number is assigned.
    fNextRound = kDynamicRound;
    fBuilding = false;
    fIsUrgentCal = false;
    publish();
}

void QJGyroCalibrationDatabaseLocalMultiRun::setLastMiniCalibration(double time) {
    MutexLock lock(mutex());
    fLastMiniCalibration = time;
    // The time travels inside the fit, so clients get the fit again with the new stamp. Without a
    // valid fit nothing is sent, and the time is kept for the next one.
    fFit.lastMiniCalibrationTime = time;
    publish();
}

// ---- the database ----

bool QJGyroCalibrationDatabaseLocalMultiRun::insert(const QJMotionTypeRotationRate& bias,
                                                    const QJMotionTypeVector3& variance, float temperature,
                                                    double timestamp) {
    MutexLock lock(mutex());
    // The recorder gets every sample, including those refused below, and its result does not
    // affect this one.
    if (fFactoryRecorder)
        (void)fFactoryRecorder->insert(bias, variance, temperature, timestamp);
    MULTI_LOG(kPVLogTypeDefault,
              "QJGyroCalibrationDatabaseLocalMultiRun insert x,%f,y,%f,z,%f,temperature,%f", double(bias.x),
              double(bias.y), double(bias.z), double(temperature));
    if (!isBiasPlausible(bias))
        return false;
    // An infinite temperature passes the minimum but would make every later fit a non-number.
    if (!(temperature > minimumTemperature(fEnvironment.hardware)) || !std::isfinite(temperature))
        return false;
    MULTI_LOG(kPVLogTypeDefault, "fBuilding,%d", int(fBuilding));
    const Point point{bias.x, bias.y, bias.z, temperature, fNextRound};
    if (fBuilding) {
        // Reservoir sampling keeps an even random choice of all samples offered in a run. The draw
        // includes its upper end, the number offered before: with room for 4, the fifth sample
        // draws from 0 to 4 and is kept with a chance of 4/5. True is returned even when the
        // sample is not kept.
        if (fPendingPoints.size() >= kReservoirSize) {
            std::uniform_int_distribution<int32_t> draw(0, fOfferedCount);
            const int32_t j = draw(fEnvironment.random);
            if (size_t(j) < kReservoirSize)
                fPendingPoints[size_t(j)] = point;
        } else {
            fPendingPoints.push_back(point);
        }
        ++fOfferedCount;
        return true;
    }
    // Written as a negated "all within the limit" so that a NaN variance is refused too. Samples
    // inside a run are not held to this limit.
    if (!(variance.x <= kMaxDynamicVariance && variance.y <= kMaxDynamicVariance &&
          variance.z <= kMaxDynamicVariance))
        return false;
    // The oldest sample makes room, so the queue follows recent conditions.
    if (fDynamicPoints.size() >= kMaxDynamicPoints)
        fDynamicPoints.pop_front();
    fDynamicPoints.push_back({bias.x, bias.y, bias.z, temperature, kDynamicRound});
    // Slopes stay as the last full fit left them. Without a valid full fit, dynamic samples alone
    // do not produce one.
    if (fFitValid)
        fFitValid = computeIntercept(fPoints, &fDynamicPoints, fFit);
    fFit.lastMiniCalibrationTime = fLastMiniCalibration;
    publish();
    return true;
}

bool QJGyroCalibrationDatabaseLocalMultiRun::getBiasFit(QJMotionTypeGyroBiasFit& fit) {
    MutexLock lock(mutex());
    if (!fFitValid)
        return false;
    // On failure the caller's fit is untouched; on success the query is also logged.
    fit = fFit;
    logFit();
    return true;
}

bool QJGyroCalibrationDatabaseLocalMultiRun::wipeDatabase() {
    MutexLock lock(mutex());
    // A run has already taken its round number from the stored points, so they must not vanish
    // beneath it.
    if (fBuilding) {
        MULTI_LOG(kPVLogTypeError, "Wipe database during a build.");
        return false;
    }
    fPoints.clear();
    fDynamicPoints.clear();
    // Blocks getBiasFit and publish until a full fit succeeds again. The factory round is wiped as
    // well, and a run begun on the empty list starts at round 0.
    fFitValid = false;
    QJSqliteDatabase& db = database();
    if (db.isOpen()) {
        db.executeSql("DELETE FROM GyroMultiCalibration");
        db.reduceFreePages(INT64_MAX);
    }
    return true;
}

int32_t QJGyroCalibrationDatabaseLocalMultiRun::getNumTemperatures() {
    MutexLock lock(mutex());
    // Temperatures are compared exactly and counted once, so the second copy of an urgent run adds
    // nothing. Samples of a run in progress are not included.
    std::set<float> temperatures;
    for (const Point& p : fPoints)
        temperatures.insert(p.temperature);
    for (const Point& p : fDynamicPoints)
        temperatures.insert(p.temperature);
    return int32_t(temperatures.size());
}

void QJGyroCalibrationDatabaseLocalMultiRun::startFactoryGYTT() {
    MULTI_LOG(kPVLogTypeDefault, "QJGyroCalibrationDatabaseLocalMultiRun startFactoryGYTT");
    // Destroys the previous recorder first; a plain assignment would construct the new one while
    // the old still had its database open.
    fFactoryRecorder.reset();
    fFactoryRecorder =
        std::make_unique<QJGyroCalibrationDatabaseLocal>(QJGyroCalibrationDatabaseLocalBase::universe());
    fFactoryRecorder->startFactoryGYTT();
}

// With dynamic set, measures the current fit against the stored runs; otherwise fits the factory
// round alone and measures it against its own points.
bool QJGyroCalibrationDatabaseLocalMultiRun::getGyroStats(QJMotionTypeRotationRate& bias,
                                                          QJMotionTypeRotationRate& slope,
                                                          QJMotionTypeRotationRate& l2Error, bool dynamic) {
    MutexLock lock(mutex());
    Points points;
    QJMotionTypeGyroBiasFit fit;
    fit.kind = 1;
    if (dynamic) {
        if (!fFitValid)
            return false;
        fit = fFit;
        for (const Point& p : fPoints)
            if (p.round >= 0)
                points.push_back(p);
    } else {
        for (const Point& p : fPoints)
            if (p.round == kFactoryRound)
                points.push_back(p);
        if (!computeFullBias(points, nullptr, fit, slopesFromFactoryOnly()))
            return false;
    }
    slope = {fit.slope[0], fit.slope[1], fit.slope[2]};
    // The bias is the fitted line read at 25 degrees: a slope of 0.03 and an intercept of 0.4 give
    // 1.15.
    bias = {fit.slope[0] * 25.0f + fit.intercept[0], fit.slope[1] * 25.0f + fit.intercept[1],
            fit.slope[2] * 25.0f + fit.intercept[2]};
    l2Error = {0, 0, 0};
    // Reached for a dynamic request with no stored run: bias and slope are already filled in, yet
    // the result is false.
    if (points.empty())
        return false;
    double sum[3] = {0, 0, 0};
    for (const Point& p : points) {
        const float b[3] = {p.biasX, p.biasY, p.biasZ};
        for (int i = 0; i < 3; ++i) {
            const double r = double(fit.intercept[i]) + double(fit.slope[i]) * p.temperature - b[i];
            sum[i] += r * r;
        }
    }
    const double n = double(points.size());
    // This is the mean of the squared residuals, with no root taken. Residuals of 0, 0.1 and 0
    // give about 0.0033.
    l2Error = {float(sum[0] / n), float(sum[1] / n), float(sum[2] / n)};
    return true;
}

int32_t QJGyroCalibrationDatabaseLocalMultiRun::getMaxDynamicTemperature() {
    MutexLock lock(mutex());
    // Looks at stored runs only, not at the factory round or the in-memory dynamic samples.
    // INT_MIN means there are none; otherwise the value is cut towards zero, so 41.9 gives 41.
    int32_t highest = INT_MIN;
    bool any = false;
    float top = 0;
    for (const Point& p : fPoints)
        if (p.round >= 0 && (!any || p.temperature > top))
            top = p.temperature, any = true;
    if (any)
        highest = truncatedInt(top);
    return highest;
}

bool QJGyroCalibrationDatabaseLocalMultiRun::supportsMiniCalibration() {
    return (fEnvironment.capabilities & kMultiRunMiniCalibrationBit) != 0;
}

bool QJGyroCalibrationDatabaseLocalMultiRun::getLastMiniCalibration(double& time) const {
    // Read from other silos through the service's sync call while the controller's silo may set it.
    MutexLock lock(const_cast<QJGyroCalibrationDatabaseLocalMultiRun*>(this)->mutex());
    MULTI_LOG(kPVLogTypeDefault, "QJGyroCalibrationDatabaseLocalMultiRun getLastMiniCalibration");
    time = fLastMiniCalibration;
    return true;
}

// Counts rounds rather than points, so an urgent run counts as two. Takes no lock itself; endRun
// calls it with the mutex held.
int32_t QJGyroCalibrationDatabaseLocalMultiRun::getNonFactoryRoundCount() {
    std::set<int32_t> rounds;
    for (const Point& p : fPoints)
        if (p.round >= 0)
            rounds.insert(p.round);
    return int32_t(rounds.size());
}

void QJGyroCalibrationDatabaseLocalMultiRun::shutdown() {
    // The recorder writes its cached samples back at shutdown, so it needs its own call before the
    // base closes down.
    if (fFactoryRecorder)
        fFactoryRecorder->shutdown();
    QJGyroCalibrationDatabaseLocalBase::shutdown();
}

bool QJGyroCalibrationDatabaseLocalMultiRun::registerForNotificationInternal(Type::Notification) {
    // The fit stays in memory whether or not anyone listens, so there is nothing to load or
    // release per client; only the lock is checked.
    PV_ASSERT(mutex().__assertOwned());
    return true;
}

bool QJGyroCalibrationDatabaseLocalMultiRun::unregisterForNotificationInternal(Type::Notification) {
    PV_ASSERT(mutex().__assertOwned());
    return true;
}

// ---- publishing, logging and metrics ----

void QJGyroCalibrationDatabaseLocalMultiRun::publish() {
    MutexLock lock(mutex());
    // Clients hear nothing when a fit becomes invalid and keep the last one they received.
    if (!fFitValid)
        return;
    logFit();
    notifyClientsWithData(Type::kNotificationBiasFit, fFit, true);
}

void QJGyroCalibrationDatabaseLocalMultiRun::logFit() const {
    PV_ASSERT_MSG(fFit.kind == 1, "fFit.kind == kQJMotionTypeGyroBiasFitKindLinear");
    MULTI_LOG(kPVLogTypeDebug, "GyroBiasFit: slope,%f,%f,%f,intercept,%f,%f,%f,seconds,%f",
              double(fFit.slope[0]), double(fFit.slope[1]), double(fFit.slope[2]), double(fFit.intercept[0]),
              double(fFit.intercept[1]), double(fFit.intercept[2]), fFit.lastMiniCalibrationTime);
    // The debug line above is always issued; the binary records are written only when the settings
    // asked for gyro logging.
    if (!fGyroLogging)
        return;
    // Read once so that both records carry the same time.
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::GyroBiasFit record;
    record.Time = now;
    record.slopeX = fFit.slope[0], record.slopeY = fFit.slope[1], record.slopeZ = fFit.slope[2];
    record.interceptX = fFit.intercept[0], record.interceptY = fFit.intercept[1];
    record.interceptZ = fFit.intercept[2];
    record.lastMiniCal = float(fFit.lastMiniCalibrationTime);
    QJBinaryLog::instance().write(record);
    if (JXMsl::Logger* logger = JXMsl::Logger::instance()) {
        JXMsl::Item item;
        // Optional fields need their presence flag set along with the value.
        item.cftime = now, item.has.cftime = 1;
        JXMsl::GyroBiasFit* fit = item.mutableGyroBiasFit();
        fit->slope.assign(fFit.slope, fFit.slope + 3);
        fit->intercept.assign(fFit.intercept, fFit.intercept + 3);
        fit->lastMiniCal = float(fFit.lastMiniCalibrationTime), fit->has.lastMiniCal = 1;
        logger->logItem(item);
    }
}

void QJGyroCalibrationDatabaseLocalMultiRun::submitMetric(int kind,
                                                          const QJMotionTypeGyroBiasFit& fit) const {
    const char* name = kind == kFactoryMetric   ? "com.veltrix.Kinetra.GyroCalibration.FactoryCal"
                       : kind == kPreCalMetric  ? "com.veltrix.Kinetra.GyroCalibration.PreCal"
                       : kind == kPostCalMetric ? "com.veltrix.Kinetra.GyroCalibration.PostCal"
                                                : "com.veltrix.Kinetra.GyroCalibration.UnknownCal";
    // Each domain holds the latest run's fit: the scalars are set, not summed over the runs since launch.
    QJScalarMetricsDomain metrics(name);
    const char* axes[] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i) {
        // Scalars are integers, so values are scaled to millionths first: a slope of 0.015625 is
        // reported as 15625.
        metrics.setValueForScalarKey(std::string("Intercept.") + axes[i],
                                     truncated(double(fit.intercept[i]) * 1e6));
        metrics.setValueForScalarKey(std::string("Slope.") + axes[i], truncated(double(fit.slope[i]) * 1e6));
    }
    // Only the fit from before the run still carries the previous calibration time, so the elapsed
    // time is reported with that metric alone.
    if (kind == kPreCalMetric) {
        metrics.setValueForScalarKey("TimeSinceLastCal",
                                     truncated(PVAbsoluteTimeGetCurrent() - fit.lastMiniCalibrationTime));
        metrics.setValueForScalarKey("UrgentFlag", fIsUrgentCal ? 1 : 0);
    }
}
