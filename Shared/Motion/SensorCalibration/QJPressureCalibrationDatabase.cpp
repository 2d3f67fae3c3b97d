/*
 * Turns barometer samples into a temperature coefficient, stores one accepted result per round in
 * SQLite and publishes the median of the recent rounds. Construction restores earlier rounds and
 * the factory temperature, so a fit can go out before a run takes place. After that,
 * startCalibration attaches the barometer, beginRun picks a round number, samples flow into the
 * estimator, endRun judges and stores the result, and teardown detaches the barometer and resets
 * the estimator. endRun must therefore come before teardown. The silo serialises access to the
 * estimator, while the notifier mutex guards the rounds, the fit and the metric.
 */
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabase.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Juniper/Math/JXStatistics.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabaseProtocol.h"
#include "Shared/Motion/SensorCalibration/QJPressureFactoryData.h"
#include "Shared/Motion/SensorCalibration/QJPressureLog.h"

#include <sqlite3.h>

#include <cinttypes>
#include <random>

namespace {

// The null name ends the list, as the null pointers do in the two name lists below, so an added
// column goes before it.
const QJSqliteDatabase::ColumnInfo kColumns[] = {
    {"Round", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"TemperatureOffsetCoefficient", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"MedianAbsoluteDeviation", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, 0, false, false},
};
// The order here fixes the parameter numbers in store: Round is bound as 1, the coefficient as 2
// and the deviation as 3.
const char* const kColumnNames[] = {"Round", "TemperatureOffsetCoefficient", "MedianAbsoluteDeviation",
                                    nullptr};
const char* const kIndexColumns[] = {"Round", nullptr};

// Takes its own copy because the median is found in place and may reorder the values. Callers move
// in a scratch vector and have already checked that it holds at least kMinimumRounds values.
float medianOf(std::vector<float> values) {
    return getMedianInPlace(values.data(), values.data() + values.size());
}

} // namespace

QJPressureCalibrationDatabase::Environment QJPressureCalibrationDatabase::Environment::platform() {
    Environment e;
    // INT32_MAX on other devices is a bin count that no run can reach, so endRun stores nothing
    // there.
    e.minimumBins = QJPlatformInfo::isTablet() ? 8 : QJPlatformInfo::isPhone() ? 10 : INT32_MAX;
    e.settings = QJMotionCore::getSettings();
    // Without a barometer instance the call does nothing. Removal has to name the same
    // notification as the addition, or the dispatcher would stay registered.
    e.barometer = [](QJMotionNotifier::Dispatcher* dispatcher, bool add) {
        QJPressure* barometer = QJPressure::instance();
        if (!barometer)
            return;
        if (add)
            (void)barometer->addDispatcher(QJPressure::kNotificationRaw, dispatcher, 0.04);
        else
            barometer->removeDispatcher(QJPressure::kNotificationRaw, dispatcher);
    };
    e.seed = std::random_device{}();
    return e;
}

QJPressureCalibrationDatabase::QJPressureCalibrationDatabase(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJPressureCalibrationDatabase(universe, Environment::platform()) {}

// The base class gets a raw settings pointer before environment is moved from, and fEnvironment
// then keeps the shared settings alive. fEnvironment must stay declared ahead of fEstimator, which
// reads the seed from it during initialisation.
QJPressureCalibrationDatabase::QJPressureCalibrationDatabase(
    const std::shared_ptr<QJIntersiloUniverse>& universe, Environment environment)
    : QJSensorCalibrationDatabase(universe, environment.settings.get()), Type::Notifier(Type::kServiceName,
                                                                                        universe),
      fEnvironment(std::move(environment)), fDatabase(std::make_unique<QJSqliteDatabase>(getSqlProperties())),
      fEstimator(kMinimumTemperature, kMaximumTemperature, fEnvironment.seed) {
    if (!fDatabase->createTableIfNecessary(kTable, kColumns, kIndexColumns, true))
        loadFromDatabase();
    // This sets just the reference temperature and the median below sets just the coefficient, so
    // fFit is complete after both. refit later repeats the second step alone.
    readFactoryData(fFit);
    fFitValid = computeMedianTemperatureOffsetCoefficient(fPoints, fFit);
    fMetric = computeTemperatureOffsetCoefficientDrift(fPoints);
    // Nothing above needs the lock, but notifyClientsWithBiasFit asserts that the mutex is owned.
    MutexLock lock(mutex());
    notifyClientsWithBiasFit();
}

// The barometer was given a raw pointer to the dispatcher, so it is removed there before the
// member is destroyed.
QJPressureCalibrationDatabase::~QJPressureCalibrationDatabase() {
    if (fPressureDispatcher && fEnvironment.barometer)
        fEnvironment.barometer(fPressureDispatcher.get(), false);
    fEstimator.reset();
}

QJPressureCalibrationDatabase*
QJPressureCalibrationDatabase::instance(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The object is never deleted, so the pointer stays valid until the process ends. Later calls
    // ignore their universe argument.
    static QJPressureCalibrationDatabase* sInstance = new QJPressureCalibrationDatabase(universe);
    return sInstance;
}

void QJPressureCalibrationDatabase::doSync(QJPressureCalibrationDatabaseBlock block) {
    auto vendor = QJServiceVendor::sharedInstance();
    auto proxy = vendor ? vendor->proxyForService<QJPressureCalibrationDatabaseProtocol>(Type::kServiceName)
                        : nullptr;
    if (proxy)
        proxy->syncgetDoSyncOnPressureCalibrationDatabase(std::move(block));
}

QJSqliteDatabase::SqliteProperties QJPressureCalibrationDatabase::getSqlProperties() {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceGyroCal;
    return properties;
}

// The inner query picks the newest kRoundLimit round numbers and the outer one sorts them upwards.
// With rounds 0 to 149 in the table, 50 to 149 are loaded. The rest of the class relies on this
// order: the front of fPoints is the oldest round and the back is the newest.
void QJPressureCalibrationDatabase::loadFromDatabase() {
    QJSqliteDatabase& db = *fDatabase;
    auto select = db.createStatement(
        "SELECT Round, TemperatureOffsetCoefficient, MedianAbsoluteDeviation FROM PressureCalibration WHERE "
        "Round "
        "IN (SELECT DISTINCT Round FROM PressureCalibration ORDER BY Round DESC LIMIT ?) ORDER BY Round");
    sqlite3_stmt* s = select ? select->getStatement() : nullptr;
    if (!s || !QJSqliteDatabase::bind(s, 1, int32_t(kRoundLimit))) {
        QJ_PRESSURE_ERROR("SQL error: %{public}s", db.getCurrentErrorMessage().c_str());
        return;
    }
    int rc;
    size_t skipped = 0;
    while ((rc = db.step(s)) == QJSqliteDatabase::kResultRow) {
        // The struct ends with the round while the query starts with it, hence the column order 1,
        // 2, 0.
        const TemperatureOffsetCoefficientRound r{
            float(sqlite3_column_double(s, 1)), float(sqlite3_column_double(s, 2)), sqlite3_column_int(s, 0)};
        // The daemon writes rounds from 0 up; a negative one (a damaged table) would end the process at
        // the next run, and one at the very top could never be followed.
        if (r.round < 0 || r.round == INT32_MAX) {
            ++skipped;
            continue;
        }
        fPoints.push_back(r);
    }
    // A step that fails midway is logged, and the rows read so far stay in fPoints.
    if (rc != QJSqliteDatabase::kResultDone)
        QJ_PRESSURE_ERROR("SQL error: %{public}s", db.getCurrentErrorMessage().c_str());
    if (skipped)
        QJ_PRESSURE_ERROR("Ignoring %zu pressure calibration rows of an invalid round", skipped);
}

// When there is no usable record, the reference temperature keeps the value it had on entry.
void QJPressureCalibrationDatabase::readFactoryData(QJMotionTypePressureBiasFit& fit) {
    QJPressureFactoryData::readFactoryTemperature(fit.referenceTemperature);
}

bool QJPressureCalibrationDatabase::computeMedianTemperatureOffsetCoefficient(
    const Rounds& rounds, QJMotionTypePressureBiasFit& fit) {
    if (rounds.size() < kMinimumRounds) {
        QJ_PRESSURE_DEFAULT(
            "size of tco list (%lu) is less than minimum (%d) required for median computation",
            static_cast<unsigned long>(rounds.size()), int(kMinimumRounds));
        fit.temperatureOffsetCoefficient = 0;
        return false;
    }
    std::vector<float> coefficients;
    // Rounds are in ascending order, so the tail holds the newest. With 25 rounds the loop covers
    // indexes 15 to 24; with 7 it starts at 0 and takes them all.
    for (size_t i = rounds.size() > kFitRounds ? rounds.size() - kFitRounds : 0; i < rounds.size(); ++i)
        coefficients.push_back(rounds[i].temperatureOffsetCoefficient);
    fit.temperatureOffsetCoefficient = medianOf(std::move(coefficients));
    return true;
}

QJMotionBarometerCalibrationMetric
QJPressureCalibrationDatabase::computeTemperatureOffsetCoefficientDrift(const Rounds& rounds) {
    QJMotionBarometerCalibrationMetric metric;
    // The count is filled in even when there are too few rounds for a median; the other figures
    // then stay 0.
    metric.numCalibrations = uint32_t(rounds.size());
    if (rounds.size() < kMinimumRounds) {
        QJ_PRESSURE_DEFAULT(
            "size of tco list (%lu) is less than minimum (%d) required for median computation",
            static_cast<unsigned long>(rounds.size()), int(kMinimumRounds));
    } else {
        // The seed is a fixed 0 here, unlike the random one that the platform environment gives
        // the run estimator.
        QJRobustSlopeEstimator drift(kMinimumTemperature, kMaximumTemperature, 0);
        std::vector<float> coefficients;
        for (size_t k = 0; k < rounds.size(); ++k) {
            // The coefficient takes the place of the pressure and the position in the list,
            // counted from 1, that of the temperature. The slope is thus the coefficient's change
            // per stored round, and gaps in the round numbers have no effect on it.
            const QJPressure::Sample sample{0, rounds[k].temperatureOffsetCoefficient, float(k + 1)};
            drift.insertPoint(&sample);
            coefficients.push_back(rounds[k].temperatureOffsetCoefficient);
        }
        const QJPressureStats stats = drift.computeStats(int32_t(kMinimumRounds));
        // This median covers all the rounds given, up to 100 from fPoints, whereas the published
        // fit uses the last 10.
        metric.medianCalibrationValue = medianOf(std::move(coefficients));
        metric.slope = stats.slope;
        metric.residual = stats.medianAbsoluteDeviation;
    }
    QJ_PRESSURE_DEFAULT("TocMedian,%f,TocDrift,%f,TocDriftMAD,%f,TocCount,%u",
                        double(metric.medianCalibrationValue), double(metric.slope), double(metric.residual),
                        metric.numCalibrations);
    return metric;
}

void QJPressureCalibrationDatabase::startCalibration(bool userInitiated) {
    QJ_PRESSURE_DEFAULT("Starting pressure calibration, user initiated, %d", int(userInitiated));
    // An existing dispatcher means that calibration is already running. Replacing it would destroy
    // an object that the barometer still points to, so a second start is refused until teardown.
    if (fPressureDispatcher) {
        QJ_PRESSURE_ERROR("Pressure dispatcher was expected to be null.");
        return;
    }
    // The callback gets this object as a raw context pointer and runs on the universe's silo, the
    // one that onPressureData asserts. The dispatcher must be removed before the object goes away.
    fPressureDispatcher = std::make_unique<SiloDispatcher<QJPressure::Sample>>(
        universe()->silo(),
        [](const QJPressure::Sample* sample, void* context) {
            static_cast<QJPressureCalibrationDatabase*>(context)->onPressureData(sample);
        },
        this);
    if (fEnvironment.barometer)
        fEnvironment.barometer(fPressureDispatcher.get(), true);
}

// Takes no mutex, since being on the silo keeps it from overlapping with endRun's statistics.
// Samples are added whether or not a round is open.
void QJPressureCalibrationDatabase::onPressureData(const QJPressure::Sample* sample) {
    universe()->silo()->assertInside();
    QJ_PRESSURE_DEBUG("pressure,%f,temperature,%f,timestamp,%f", double(sample->pressure),
                      double(sample->temperature), sample->timestamp);
    fEstimator.addPoint(sample);
}

void QJPressureCalibrationDatabase::beginRun(bool) {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(fPoints.empty() || fPoints.rbegin()->round >= 0,
                  "fPoints.empty() || fPoints.rbegin()->round >= 0");
    // Only a damaged table gets there; the next number would overflow.
    if (!fPoints.empty() && fPoints.rbegin()->round == INT32_MAX) {
        QJ_PRESSURE_ERROR("Pressure calibration round %d is the last one; no round follows", INT32_MAX);
        fCurrentRound = -1;
        return;
    }
    // Numbering continues from the newest stored round: after round 41 comes 42, and an empty list
    // starts at 0. The number is not used up until endRun accepts the run, so a rejected one is
    // handed out again.
    fCurrentRound = fPoints.empty() ? 0 : fPoints.rbegin()->round + 1;
}

// Closes the round, so that a following endRun stores nothing. Samples already collected stay in
// the estimator until teardown.
void QJPressureCalibrationDatabase::abortRun() {
    MutexLock lock(mutex());
    fCurrentRound = -1;
}

// This database keeps no time of a mini calibration, so the value is ignored.
void QJPressureCalibrationDatabase::setLastMiniCalibration(double) {}

void QJPressureCalibrationDatabase::teardown() {
    QJ_PRESSURE_DEFAULT("Stopped pressure calibration");
    if (fPressureDispatcher) {
        // Detach first and destroy second, because the barometer holds just a raw pointer.
        // Clearing the member also lets startCalibration run again.
        if (fEnvironment.barometer)
            fEnvironment.barometer(fPressureDispatcher.get(), false);
        fPressureDispatcher.reset();
    }
    fEstimator.reset();
}

void QJPressureCalibrationDatabase::endRun() {
    MutexLock lock(mutex());
    const QJPressureStats stats = fEstimator.computeStats(fEnvironment.minimumBins);
    // The pending point is overwritten even by a run that is rejected below; it counts for nothing
    // until store and updatePoints use it.
    fPendingPoint = {stats.slope, stats.medianAbsoluteDeviation, fCurrentRound};
    QJ_PRESSURE_DEFAULT(
        "temperatureOffsetCoefficient,%f,medianAbsoluteDeviation,%f,minTemp,%d,maxTemp,%d,valid,%d",
        double(stats.slope), double(stats.medianAbsoluteDeviation), int(stats.minimumBin),
        int(stats.maximumBin), int(stats.valid));
    // A NaN deviation does not reject (the comparison is false).
    if (!stats.valid || stats.medianAbsoluteDeviation > kMaximumDeviation)
        return;
    // endRun without an open round (aborted, or never begun) would store round -1, which the next
    // beginRun could not follow.
    if (fCurrentRound < 0) {
        QJ_PRESSURE_ERROR("Pressure calibration run ended without an open round; nothing stored");
        return;
    }
    // Has to be worked out before updatePoints changes the list. With rounds 5 to 104 in memory
    // the limit of 100 is reached and round 5 goes; below the limit, -1 means that nothing is
    // dropped.
    const int32_t roundToDrop = fPoints.size() < kRoundLimit ? -1 : fPoints.front().round;
    store(roundToDrop);
    // Runs whatever the outcome of store, which reports its errors to the log alone. The fit in
    // memory therefore includes the new round even if the table could not be written.
    updatePoints(roundToDrop);
    refit();
    fCurrentRound = -1;
    notifyClientsWithBiasFit();
}

void QJPressureCalibrationDatabase::store(int32_t roundToDrop) {
    QJSqliteDatabase& db = *fDatabase;
    if (db.beginTransaction() != QJSqliteDatabase::kResultOk) {
        // A failed begin still holds the connection, which the gyro databases share from their silos.
        if (db.transactionCount() > 0)
            db.rollback();
        QJ_PRESSURE_ERROR("SQL error: %{public}s", "could not begin the pressure calibration transaction");
        return;
    }
    if (roundToDrop >= 0 && !keepAllRounds()) {
        // Deletes up to and including the round, not just that one, because the table can hold
        // older rounds than memory does, for example from a time when all rounds were kept.
        auto remove = db.createStatement("DELETE FROM PressureCalibration WHERE Round <= ?");
        sqlite3_stmt* s = remove ? remove->getStatement() : nullptr;
        if (!s || !QJSqliteDatabase::bind(s, 1, roundToDrop) || !db.executeStatement(s))
            QJ_PRESSURE_ERROR("Could not remove old pressure calibration rounds");
    }
    auto insert = db.createInsertStatement(kTable, kColumnNames, false);
    sqlite3_stmt* s = insert ? insert->getStatement() : nullptr;
    if (!s || !QJSqliteDatabase::bind(s, 1, fPendingPoint.round) ||
        !QJSqliteDatabase::bind(s, 2, double(fPendingPoint.temperatureOffsetCoefficient)) ||
        !QJSqliteDatabase::bind(s, 3, double(fPendingPoint.medianAbsoluteDeviation)) ||
        !db.executeStatement(s))
        QJ_PRESSURE_ERROR("Could not store pressure calibration round %d", int(fPendingPoint.round));
    // Releases the insert statement before the transaction ends; the delete statement has already
    // gone with its block.
    insert.reset();
    // If the end fails with the transaction still counted as open, the rollback gives the shared
    // connection back.
    if (db.endTransaction() != QJSqliteDatabase::kResultOk && db.transactionCount() > 0)
        db.rollback();
    db.reduceFreePages(INT64_MAX);
}

void QJPressureCalibrationDatabase::updatePoints(int32_t roundToDrop) {
    if (roundToDrop >= 0)
        std::erase_if(fPoints, [roundToDrop](const TemperatureOffsetCoefficientRound& r) {
            // Equality is enough here because roundToDrop is the front of the list, its lowest
            // round. One goes and one comes, so a full list stays at 100.
            return r.round == roundToDrop;
        });
    PV_ASSERT_MSG(fPoints.empty() || fPoints.rbegin()->round < fPendingPoint.round,
                  "fPoints.empty() || fPoints.rbegin()->round < fPendingPoint.round");
    fPoints.push_back(fPendingPoint);
}

// Recomputes both results from the same rounds. The caller holds the mutex, so the getters cannot
// see a new fit next to an old metric.
void QJPressureCalibrationDatabase::refit() {
    fFitValid = computeMedianTemperatureOffsetCoefficient(fPoints, fFit);
    fMetric = computeTemperatureOffsetCoefficientDrift(fPoints);
}

bool QJPressureCalibrationDatabase::getBiasFit(QJMotionTypePressureBiasFit& out) {
    MutexLock lock(mutex());
    // When there is no valid fit, out is left untouched, so callers must check the result.
    if (!fFitValid)
        return false;
    out = fFit;
    return true;
}

void QJPressureCalibrationDatabase::getBarometerCalibrationMetric(QJMotionBarometerCalibrationMetric& out) {
    MutexLock lock(mutex());
    out = fMetric;
}

void QJPressureCalibrationDatabase::notifyClientsWithBiasFit() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    // With fewer than kMinimumRounds rounds nothing is sent, so clients do not receive the
    // placeholder coefficient 0.
    if (fFitValid)
        notifyClientsWithData(Type::kNotificationBiasFit, fFit, true);
}

std::string QJPressureCalibrationDatabase::notificationName(Type::Notification n) {
    return std::to_string(int(n));
}

// Registration does not start the barometer; that depends on startCalibration and teardown alone.
bool QJPressureCalibrationDatabase::registerForNotificationInternal(Type::Notification) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    return true;
}

bool QJPressureCalibrationDatabase::unregisterForNotificationInternal(Type::Notification) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    return true;
}
