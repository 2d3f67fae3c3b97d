/*
 * Keeps gyro bias estimates by temperature and publishes a nonlinear bias fit made from them. An
 * accepted estimate waits in fPendingSamples until a flush thins the batch at random and writes
 * the rest to the table and to fStoredSamples, the in-memory copy of the active rows. Pruning
 * later retires stored samples by age and by crowding within a temperature bin, and the fit is
 * computed from the stored samples only. Timers drive flushing and pruning between calibration
 * runs, and the end of a run does both at once. The notifier mutex guards the samples and the fit;
 * the flush, prune, fit and publish steps assert that it is held.
 */
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalNonlinear.h"

#include "Daemon/Analytics/QJScalarMetricsDomain.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/GyroBiasEstimator/QJNonlinearGyroBiasFitter.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalMultiRun.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDeviceMotion.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

namespace {

PVLogRef gyroLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Gyro");
    return log;
}

#define NONLINEAR_LOG(type, format, ...) QJ_COMMON_LOG(gyroLog(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

using Nonlinear = QJGyroCalibrationDatabaseLocalNonlinear;
using Sample = Nonlinear::Sample;
using Fitter = QJNonlinearGyroBiasFitter;

// Active is 1 for rows in use. When keepAllRounds() holds, prune sets it to 0 instead of deleting
// the row, and loadFromDatabase skips such rows. The entry with the null name ends the list.
const QJSqliteDatabase::ColumnInfo kNonlinearColumns[] = {
    {"Id", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"Active", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"Timestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Temperature", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasX", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasY", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasZ", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, 0, false, false},
};
// Id is left out so that SQLite assigns it; flushPendingSamples reads it back after each insert.
// The values are bound there by position, so a change of order here needs the same change there.
const char* const kInsertColumns[] = {"Active", "Timestamp", "Temperature", "BiasX",
                                      "BiasY",  "BiasZ",     nullptr};

constexpr uint64_t kMiniCalibrationBit = 1ull << 9;
constexpr const char* kMetricsDomain = "com.veltrix.Kinetra.NonlinearGyro";

// The row id is dropped, since the fitter has no use for it. The copy takes its length from the
// fitter's array, so both bias arrays must keep the same element type and length.
Fitter::Sample fitterSample(const Sample& s) {
    Fitter::Sample out;
    out.temperature = s.temperature;
    std::memcpy(out.bias, s.bias, sizeof out.bias);
    out.time = s.timestamp;
    return out;
}

// True when no firing is scheduled. Callers arm a timer only when it is idle, so that steady
// activity can't keep pushing a deadline back. A missing timer also counts as idle, so the timers
// must exist before the first flush or insert.
bool isIdle(const std::shared_ptr<QJTimer>& timer) {
    return !timer || timer->nextFireTime() == kQJTimerNever;
}

} // namespace

// One generator serves both the thinning of pending samples and the fit's random selection. It is
// seeded from the clock in whole seconds; an environment with a fixed seed makes both repeatable.
Nonlinear::Environment Nonlinear::Environment::platform() {
    Environment e;
    e.capabilities = QJPlatformInfo::motionCaps().word;
    e.random.seed(uint32_t(std::time(nullptr)));
    e.settings = QJMotionCore::getSettings();
    e.deviceMotion = QJGyroCalibrationDeviceMotion::platformHook();
    return e;
}

Nonlinear::QJGyroCalibrationDatabaseLocalNonlinear(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJGyroCalibrationDatabaseLocalNonlinear(universe, Environment::platform()) {}

// The base class reads environment.settings before the environment is moved into fEnvironment,
// which works because bases are initialized ahead of members. The body then reads the tunables,
// creates the timers, loads samples and publishes a first fit, in that order.
Nonlinear::QJGyroCalibrationDatabaseLocalNonlinear(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                   Environment environment)
    : QJSensorCalibrationDatabase(universe, environment.settings.get()),
      QJGyroCalibrationDatabaseLocalBase(universe), fEnvironment(std::move(environment)) {
    const QJMotionSettings* settings = fEnvironment.settings.get();
    fTargetExpirationAge =
        QJMotionDefaultsWrite<double>(settings, "GyroNonlinearTargetExpirationAge", 14400.0).value;
    fMaxExpirationAge =
        QJMotionDefaultsWrite<double>(settings, "GyroNonlinearMaxExpirationAge", 518400.0).value;
    // With the defaults, factory samples are dated three days back. That is past the target age of
    // four hours, so they survive only among a bin's youngest few, but within the maximum of six
    // days, so they can serve for about three days more.
    fFactoryDataAge = QJMotionDefaultsWrite<double>(settings, "GyroNonlinearFactoryDataAge", 259200.0).value;
    fFlushTimeout = QJMotionDefaultsWrite<double>(settings, "GyroNonlinearFlushTimeout", 600.0).value;
    fFirstPruneTimeout =
        QJMotionDefaultsWrite<double>(settings, "GyroNonlinearFirstPruneTimeout", 120.0).value;
    fPruneTimeout = QJMotionDefaultsWrite<double>(settings, "GyroNonlinearPruneTimeout", 3600.0).value;
    fFit.kind = 2;
    fFit.lastMiniCalibrationTime = 0.0;

    const std::shared_ptr<QJSilo> silo = QJGyroCalibrationDatabaseLocalBase::universe()->silo();
    // The handlers hold only a weak reference. Once the database is destroyed and fAlive released,
    // the lock fails and a late firing returns before it touches this.
    std::weak_ptr<bool> alive = fAlive;
    fFlushTimer = silo->newTimer();
    fFlushTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        // The flush comes first so that the fit includes the new samples. The fit is computed and
        // published even when thinning left nothing to store.
        MutexLock lock(mutex());
        flushPendingSamples();
        computeFit();
        notifyClientsWithBiasFit();
    });
    // Created before any loading, because loading factory data flushes and the flush arms this
    // timer. The handler doesn't schedule another firing; a later flush that has samples to store
    // does so once the timer is idle.
    fPruneTimer = silo->newTimer();
    fPruneTimer->setHandler([this, alive] {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        prune();
    });

    QJSqliteDatabase& db = database();
    if (db.isOpen())
        QJGyroCalibrationDatabaseLocalMultiRun::dropTableIfPresent(db);
    // Held from here to the end, as the flush, the fit and the publication below assert it.
    MutexLock lock(mutex());
    // A newly created table means there is no history, so the factory data seeds it. Otherwise the
    // active rows are read back and the factory data is not used again.
    if (db.createTableIfNecessary(kTable, kNonlinearColumns, nullptr, true)) {
        loadFromFactoryData();
        fUsingFactoryData = true;
        fFactoryTimer = silo->newTimer();
        // Only the out-of-box mark changes when this fires: the current fit is published again
        // without being recomputed, and later fits take the cleared flag.
        fFactoryTimer->setHandler([this, alive] {
            if (!alive.lock())
                return;
            MutexLock held(mutex());
            fUsingFactoryData = false;
            if (fFitValid) {
                fFit.outOfBox = false;
                notifyClientsWithBiasFit();
            }
        });
        fFactoryTimer->setNextFireAfterDelay(kFactoryDataPeriod);
    } else {
        loadFromDatabase();
    }
    // In the factory branch the flush has already armed this timer with the longer regular
    // timeout; this replaces it, so that the first prune after a start comes early (120 s by
    // default instead of 3600 s).
    fPruneTimer->setNextFireAfterDelay(fFirstPruneTimeout);
    computeFit();
    notifyClientsWithBiasFit();
}

Nonlinear::~QJGyroCalibrationDatabaseLocalNonlinear() {
    *fAlive = false;
    for (const std::shared_ptr<QJTimer>& timer : {fFlushTimer, fPruneTimer, fFactoryTimer})
        if (timer)
            timer->invalidate();
    // The dispatcher is owned by this object, so one still registered must be taken out before it
    // is destroyed.
    if (fDeviceMotionDispatcher && fEnvironment.deviceMotion)
        fEnvironment.deviceMotion(fDeviceMotionDispatcher.get(), false);
}

double Nonlinear::flushFireTime() const {
    return fFlushTimer ? fFlushTimer->nextFireTime() : kQJTimerNever;
}

double Nonlinear::pruneFireTime() const {
    return fPruneTimer ? fPruneTimer->nextFireTime() : kQJTimerNever;
}

// Gives 0 to bound - 1, both included: a bound of 5 gives 0 to 4. The bound must be at least 1,
// since 0 - 1 wraps to the largest 32-bit value.
uint32_t Nonlinear::uniformBelow(uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(fEnvironment.random);
}

// ---- loading and storing ----

void Nonlinear::loadFromFactoryData() {
    QJGyroFactoryRecords records;
    readFactoryData(records);
    // Factory samples count as old ones: fresh estimates soon replace them in every bin they share.
    const double timestamp = PVAbsoluteTimeGetCurrent() - fFactoryDataAge;
    // Factory samples take the same path as estimates, so they get rows and ids of their own; the
    // 0 is only a placeholder id until then. With nothing stored yet, thinning drops only those
    // whose temperature has no bin.
    for (const auto& [temperature, bias] : records)
        fPendingSamples.push_back({temperature, {bias.x, bias.y, bias.z}, timestamp, 0});
    flushPendingSamples();
}

// Replaces both sample lists with the active rows. If the statement can't be prepared the lists
// stay empty; if a step fails midway, the rows read so far are kept and the error is logged.
void Nonlinear::loadFromDatabase() {
    std::vector<Sample>().swap(fPendingSamples);
    std::vector<Sample>().swap(fStoredSamples);
    QJSqliteDatabase& db = database();
    auto select = db.createStatement("SELECT Id, Timestamp, Temperature, BiasX, BiasY, BiasZ FROM "
                                     "GyroNonlinearCalibration WHERE Active > 0");
    sqlite3_stmt* s = select ? select->getStatement() : nullptr;
    if (!s) {
        NONLINEAR_LOG(kPVLogTypeError, "Nonlinear gyro database load, SQL error: %{public}s",
                      db.getCurrentErrorMessage().c_str());
        return;
    }
    int rc;
    while ((rc = db.step(s)) == QJSqliteDatabase::kResultRow) {
        Sample sample;
        sample.id = sqlite3_column_int64(s, 0);
        sample.timestamp = sqlite3_column_double(s, 1);
        sample.temperature = float(sqlite3_column_double(s, 2));
        for (int axis = 0; axis < 3; ++axis)
            sample.bias[axis] = float(sqlite3_column_double(s, 3 + axis));
        fStoredSamples.push_back(sample);
    }
    if (rc != QJSqliteDatabase::kResultDone)
        NONLINEAR_LOG(kPVLogTypeError, "Nonlinear gyro database load, SQL error: %{public}s",
                      db.getCurrentErrorMessage().c_str());
}

// Moves the pending samples that survive thinning into the table and fStoredSamples. The pending
// list ends up empty in every case, so a sample that couldn't be written is logged and not tried
// again.
void Nonlinear::flushPendingSamples() {
    PV_ASSERT((mutex()).__assertOwned());
    const double now = PVAbsoluteTimeGetCurrent();
    // The absolute value keeps the duration non-negative when the clock has been set back, as
    // thinPendingSamples requires.
    thinPendingSamples(std::fabs(now - fLastFlushTime));
    // Returning before fLastFlushTime is updated lets the next flush count the whole time since
    // samples were last left to store, which raises its keep rate.
    if (fPendingSamples.empty())
        return;
    fLastFlushTime = now;
    QJSqliteDatabase& db = database();
    size_t added = 0;
    // If no transaction can be started, the inserts still run, each on its own.
    const bool inTransaction = db.isOpen() && db.beginTransaction() == QJSqliteDatabase::kResultOk;
    auto insert = db.isOpen() ? db.createInsertStatement(kTable, kInsertColumns, false) : nullptr;
    sqlite3_stmt* s = insert ? insert->getStatement() : nullptr;
    for (Sample& sample : fPendingSamples) {
        const bool bound = s && QJSqliteDatabase::bind(s, 1, int32_t(1)) &&
                           QJSqliteDatabase::bind(s, 2, sample.timestamp) &&
                           QJSqliteDatabase::bind(s, 3, double(sample.temperature)) &&
                           QJSqliteDatabase::bind(s, 4, double(sample.bias[0])) &&
                           QJSqliteDatabase::bind(s, 5, double(sample.bias[1])) &&
                           QJSqliteDatabase::bind(s, 6, double(sample.bias[2]));
        if (!bound) {
            NONLINEAR_LOG(kPVLogTypeError, "flushPendingError: %{public}s",
                          db.getCurrentErrorMessage().c_str());
            continue;
        }
        // After a failed insert the last inserted row id is another row's: the sample is dropped, so that
        // no stored sample can later retire or delete a row that is not its own.
        if (!db.executeStatement(s)) {
            NONLINEAR_LOG(kPVLogTypeError, "flushPendingError: %{public}s",
                          db.getCurrentErrorMessage().c_str());
            continue;
        }
        sample.id = db.lastInsertRowId();
        fStoredSamples.push_back(sample);
        ++added;
    }
    // Released before the transaction ends, because a statement still in progress can keep SQLite
    // from committing.
    insert.reset();
    // A failed commit can leave the transaction open; the count tells whether there is still one
    // to roll back.
    if (inTransaction && db.endTransaction() != QJSqliteDatabase::kResultOk && db.transactionCount() > 0)
        db.rollback();
    NONLINEAR_LOG(kPVLogTypeDefault, "Nonlinear gyro database flushed, %zu samples added.", added);
    // Swapping with an empty vector also frees the memory, which clear() would keep.
    std::vector<Sample>().swap(fPendingSamples);
    if (!fStopped && isIdle(fPruneTimer))
        fPruneTimer->setNextFireAfterDelay(fPruneTimeout);
}

// Drops pending samples whose temperature has no bin, and thins the others at random where their
// bin is already well filled. The longer the time since the last flush, the more are kept.
void Nonlinear::thinPendingSamples(double duration) {
    PV_ASSERT_MSG(duration >= 0., "duration >= 0.");
    // Counted once, from stored samples only, so pending samples of the same batch don't affect
    // each other's chances.
    std::array<uint32_t, kBins> counts{};
    for (const Sample& s : fStoredSamples) {
        const int bin = Fitter::temperatureBin(s.temperature);
        if (bin != Fitter::kNoBin)
            ++counts[size_t(bin)];
    }
    // With the defaults, 600 s since the last flush gives 30 * 600 / 14400 = 1.25. The cap at the
    // prune timeout limits the rate to 7.5, however long the pause was.
    const float rate = float(30.0 * std::min(duration, fPruneTimeout) / fTargetExpirationAge);
    const size_t before = fPendingSamples.size();
    std::erase_if(fPendingSamples, [&](const Sample& s) {
        const int bin = Fitter::temperatureBin(s.temperature);
        if (bin == Fitter::kNoBin)
            return true;
        // Sparse bins take every sample. This test also keeps a count of zero from reaching the
        // division below.
        const uint32_t count = counts[size_t(bin)];
        if (count < kAlwaysKeptPerBin)
            return false;
        // Kept with probability rate / count (always when the rate reaches the count).
        const double threshold = double(rate) / double(count) * 4294967296.0;
        // A draw covers the full 32-bit range. At a rate of 1.25 and a count of 10 the threshold
        // is 536870912, so about one sample in eight stays.
        const uint32_t draw = uint32_t(fEnvironment.random());
        return threshold < double(draw);
    });
    const size_t after = fPendingSamples.size();
    NONLINEAR_LOG(kPVLogTypeDefault, "Nonlinear gyro pending samples thinned.  %zu samples reduced to %zu.",
                  before, after);
    QJScalarMetricsDomain metrics(kMetricsDomain);
    metrics.addValueForScalarKey("Thinned", int64_t(before - after));
    metrics.addValueForScalarKey("Inserted", int64_t(after));
}

// Retires samples from the table and from memory, then refits and publishes if anything left. When
// the database is closed, the samples still leave memory.
void Nonlinear::prune() {
    PV_ASSERT((mutex()).__assertOwned());
    const double now = PVAbsoluteTimeGetCurrent();
    QJSqliteDatabase& db = database();
    const char* sql = keepAllRounds() ? "UPDATE GyroNonlinearCalibration SET Active = 0 WHERE Id = ?"
                                      : "DELETE FROM GyroNonlinearCalibration WHERE Id = ?";
    // Distance from now is used instead of plain age, so a timestamp in the future, as after a
    // clock change, also grows old and can expire.
    std::sort(fStoredSamples.begin(), fStoredSamples.end(), [now](const Sample& a, const Sample& b) {
        return std::fabs(now - a.timestamp) < std::fabs(now - b.timestamp);
    });
    QJScalarMetricsDomain metrics(kMetricsDomain);
    std::array<size_t, kBins> kept{};
    // Tested once each, youngest first, so that the samples a bin keeps (its six that only the maximum
    // age removes, and its 81 at most) are its youngest.
    auto stays = [&](const Sample& s) {
        const int bin = Fitter::temperatureBin(s.temperature);
        if (bin == Fitter::kNoBin)
            return false;
        const double age = std::fabs(now - s.timestamp);
        size_t& count = kept[size_t(bin)];
        // Checked before the counts, so even a bin's only sample goes once it passes the maximum
        // age. With the defaults, of seven samples in one bin that are all five hours old, six
        // stay and the seventh goes as a normal age-out.
        if (age > fMaxExpirationAge) {
            metrics.addValueForScalarKey("MaxAgeOut", 1);
            return false;
        }
        if (count >= kMaxPerBin) {
            metrics.addValueForScalarKey("Overpopulated", 1);
            return false;
        }
        if (count >= kAlwaysKeptPerBin && age > fTargetExpirationAge) {
            metrics.addValueForScalarKey("NormalAgeOut", 1);
            return false;
        }
        ++count;
        return true;
    };
    std::vector<char> keep;
    keep.reserve(fStoredSamples.size());
    for (const Sample& s : fStoredSamples)
        keep.push_back(stays(s) ? 1 : 0);
    std::vector<Sample> staying, leavingSamples;
    for (size_t i = 0; i < fStoredSamples.size(); ++i)
        (keep[i] ? staying : leavingSamples).push_back(fStoredSamples[i]);
    fStoredSamples = std::move(staying);
    const size_t remaining = fStoredSamples.size();
    // The leaving samples are put back behind the staying ones, so that one vector serves the span
    // below, the row updates and the final erase. The iterator is taken after the insert, which
    // may reallocate.
    fStoredSamples.insert(fStoredSamples.end(), leavingSamples.begin(), leavingSamples.end());
    const auto leaving = fStoredSamples.begin() + ptrdiff_t(remaining);
    // Measured over staying and leaving samples together; 0 when there are none.
    double span = 0;
    if (!fStoredSamples.empty()) {
        const auto [low, high] = std::minmax_element(
            fStoredSamples.begin(), fStoredSamples.end(),
            [](const Sample& a, const Sample& b) { return a.temperature < b.temperature; });
        span = double(high->temperature) - double(low->temperature);
    }
    metrics.pushValueForDistributionKey("TemperatureSpan", span);
    const size_t gone = size_t(fStoredSamples.end() - leaving);
    NONLINEAR_LOG(kPVLogTypeDefault, "Nonlinear gyro database prune, deleted %zu samples, %zu remain.", gone,
                  fStoredSamples.size() - gone);
    // This call changed nothing in the stored set, so it neither refits nor publishes.
    if (gone == 0)
        return;
    if (db.isOpen()) {
        const bool inTransaction = db.beginTransaction() == QJSqliteDatabase::kResultOk;
        auto statement = db.createStatement(sql);
        if (sqlite3_stmt* s = statement ? statement->getStatement() : nullptr) {
            for (auto it = leaving; it != fStoredSamples.end(); ++it)
                if (!QJSqliteDatabase::bind(s, 1, int64_t(it->id)) || !db.executeStatement(s))
                    NONLINEAR_LOG(kPVLogTypeError, "Nonlinear gyro database prune, SQL error: %{public}s",
                                  db.getCurrentErrorMessage().c_str());
        }
        statement.reset();
        if (inTransaction && db.endTransaction() != QJSqliteDatabase::kResultOk && db.transactionCount() > 0)
            db.rollback();
        db.reduceFreePages(INT64_MAX);
    }
    fStoredSamples.erase(leaving, fStoredSamples.end());
    computeFit();
    notifyClientsWithBiasFit();
}

// ---- the fit ----

void Nonlinear::computeFit() {
    // The window fit uses a random selection spread over strata, so two fits of the same samples
    // can differ. The error codes for age are then worked out from all stored samples, not just
    // the selected ones.
    PV_ASSERT((mutex()).__assertOwned());
    const double now = PVAbsoluteTimeGetCurrent();
    std::vector<Fitter::Sample> all;
    all.reserve(fStoredSamples.size());
    for (const Sample& s : fStoredSamples)
        all.push_back(fitterSample(s));
    Fitter::Fit fit;
    Fitter::windowFit(fit,
                      Fitter::stratifiedRandomSample(all, [this](uint32_t n) { return uniformBelow(n); }));
    Fitter::ageErrorCodes(fit, all, now);
    const std::vector<uint8_t> bytes = fit.toBytes();
    // The fit is published as a fixed block of bytes; a size mismatch would make the copy below
    // overrun that block or leave old bytes in it.
    PV_ASSERT_MSG(bytes.size() == fFit.nonlinear.size(), "sizeof(QJNonlinearGyroBiasFit) == 246");
    std::copy(bytes.begin(), bytes.end(), fFit.nonlinear.begin());
    fFit.kind = 2;
    fFit.outOfBox = fUsingFactoryData;
    fFit.lastMiniCalibrationTime = fLastMiniCalibration;
    NONLINEAR_LOG(kPVLogTypeDefault, "Nonlinear gyro database computed fit.");
    fFitValid = true;
}

// Does nothing while there is no valid fit, as after a wipe until the next computeFit.
void Nonlinear::notifyClientsWithBiasFit() {
    PV_ASSERT((mutex()).__assertOwned());
    if (!fFitValid)
        return;
    ++fPublications;
    notifyClientsWithData(Type::kNotificationBiasFit, fFit, true);
}

// ---- the calibration controller's runs ----

void Nonlinear::startCalibration(bool userInitiated) {
    QJGyroCalibrationDeviceMotion::start(userInitiated, fDeviceMotionDispatcher,
                                         QJGyroCalibrationDatabaseLocalBase::universe()->silo(),
                                         fEnvironment.deviceMotion);
}

void Nonlinear::teardown() {
    QJGyroCalibrationDeviceMotion::stop(fDeviceMotionDispatcher, fEnvironment.deviceMotion);
}

// A run needs no preparation: insert collects estimates in the same way inside and outside runs,
// and urgency makes no difference.
void Nonlinear::beginRun(bool) {}

// An aborted run keeps its estimates, since each was checked on its own when it was inserted.
void Nonlinear::abortRun() {
    endRun();
}

void Nonlinear::endRun() {
    MutexLock lock(mutex());
    flushPendingSamples();
    prune();
    // The timers are silenced only after the flush, which may itself arm the prune timer. The next
    // accepted estimate arms the flush timer again, and that flush the prune timer.
    fFlushTimer->setNextFireTime(kQJTimerNever);
    fPruneTimer->setNextFireTime(kQJTimerNever);
}

// Updates the time inside the current fit and publishes it again without recomputing the bias.
void Nonlinear::setLastMiniCalibration(double time) {
    MutexLock lock(mutex());
    fLastMiniCalibration = time;
    getLastMiniCalibration(fFit.lastMiniCalibrationTime);
    notifyClientsWithBiasFit();
}

// ---- the database ----

bool Nonlinear::insert(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance,
                       float temperature, double timestamp) {
    MutexLock lock(mutex());
    // After the service's end no flush would write an estimate (and its timers are gone).
    if (fStopped)
        return false;
    // The factory database gets each estimate before the checks below, so it also sees those
    // rejected here.
    if (fFactoryGyttDatabase)
        (void)fFactoryGyttDatabase->insert(bias, variance, temperature, timestamp);
    if (!isBiasPlausible(bias))
        return false;
    // Written as a negated "all within the limit" so that a NaN variance, for which every
    // comparison is false, is rejected too.
    if (!(variance.x <= kMaxVariance && variance.y <= kMaxVariance && variance.z <= kMaxVariance))
        return false;
    // A non-finite time or temperature would never age out and poison every later fit.
    if (!std::isfinite(timestamp) || !std::isfinite(temperature))
        return false;
    // Only the newest pending sample is compared, and a new one is dropped only when it is close
    // in both time and temperature. Right after a flush there is nothing to compare with.
    if (!fPendingSamples.empty()) {
        const Sample& last = fPendingSamples.back();
        if (std::fabs(last.timestamp - timestamp) < kMinSpacing &&
            std::fabs(last.temperature - temperature) < kMinTemperatureSpacing)
            return false;
    }
    fPendingSamples.push_back({temperature, {bias.x, bias.y, bias.z}, timestamp, 0});
    // The timeout runs from the first estimate of a batch: with 600 s, estimates at 0 s and 300 s
    // are both flushed at 600 s, not at 900 s.
    if (isIdle(fFlushTimer))
        fFlushTimer->setNextFireAfterDelay(fFlushTimeout);
    // True means accepted as pending; thinning may still drop the sample at the flush.
    return true;
}

// Leaves the argument untouched when it returns false.
bool Nonlinear::getBiasFit(QJMotionTypeGyroBiasFit& fit) {
    MutexLock lock(mutex());
    if (fFitValid)
        fit = fFit;
    return fFitValid;
}

bool Nonlinear::wipeDatabase() {
    MutexLock lock(mutex());
    // Clients asking for a fit get none until the next computeFit. The rows are deleted but the
    // table stays.
    fFitValid = false;
    std::vector<Sample>().swap(fStoredSamples);
    QJSqliteDatabase& db = database();
    if (db.isOpen()) {
        db.executeSql("DELETE FROM GyroNonlinearCalibration");
        db.reduceFreePages(INT64_MAX);
    }
    return true;
}

// Counts distinct exact values among the stored samples, not bins: 25.0 and 25.1 count as two.
// Pending samples are left out.
int32_t Nonlinear::getNumTemperatures() {
    MutexLock lock(mutex());
    std::set<float> temperatures;
    for (const Sample& s : fStoredSamples)
        temperatures.insert(s.temperature);
    return int32_t(temperatures.size());
}

void Nonlinear::startFactoryGYTT() {
    NONLINEAR_LOG(kPVLogTypeDefault, "Start factory GYTT");
    auto database =
        std::make_unique<QJGyroCalibrationDatabaseLocal>(QJGyroCalibrationDatabaseLocalBase::universe());
    fFactoryGyttDatabase = std::move(database);
    fFactoryGyttDatabase->startFactoryGYTT();
}

bool Nonlinear::supportsMiniCalibration() {
    return (fEnvironment.capabilities & kMiniCalibrationBit) != 0;
}

// Returns true even when no mini calibration time has been set.
bool Nonlinear::getLastMiniCalibration(double& time) const {
    time = fLastMiniCalibration;
    return true;
}

// Stops the timers, then writes what is still pending so that the last estimates aren't lost.
// fStopped has to be set before that flush, which would otherwise arm the prune timer again.
void Nonlinear::shutdown() {
    if (fFactoryGyttDatabase)
        fFactoryGyttDatabase->shutdown();
    MutexLock lock(mutex());
    for (const std::shared_ptr<QJTimer>& timer : {fFlushTimer, fPruneTimer, fFactoryTimer})
        if (timer)
            timer->invalidate();
    // An invalidated timer has no handler: re-armed, it would end the process when it fired.
    fStopped = true;
    flushPendingSamples();
    QJGyroCalibrationDatabaseLocalBase::shutdown();
}

// Accepts each notification type without any set-up; the caller must already hold the mutex.
bool Nonlinear::registerForNotificationInternal(Type::Notification) {
    PV_ASSERT((mutex()).__assertOwned());
    return true;
}

bool Nonlinear::unregisterForNotificationInternal(Type::Notification) {
    PV_ASSERT((mutex()).__assertOwned());
    return true;
}
