/*
 * Stores gyro biases in one SQL table and works on them through an in-memory cache; fCached tells
 * whether the cache stands for the table. The first client or the first query loads the rows,
 * inserts change the cache and publish the new fit, and the table is rewritten whole when the last
 * client leaves, at shutdown, or after each insert once write-through is on. The cache operations
 * lock the notifier's mutex and call helpers that lock it again, so it has to be recursive. The
 * base class supplies the connection, the file choice, the factory records and the plausibility
 * check.
 */
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocal.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationLog.h"

#include <sqlite3.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

namespace {

#define GYRO_LOG(type, format, ...)                                                                          \
    QJ_COMMON_LOG(QJGyroCalibrationLog(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

const QJSqliteDatabase::ColumnInfo kColumns[] = {
    {"Temperature", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Time", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasX", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasY", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"BiasZ", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, 0, false, false},
};
// This order fixes the bind positions 1 to 5 in writeCacheToDatabase, so a column moved here must
// move there too. The null ends the list.
const char* const kColumnNames[] = {"Temperature", "Time", "BiasX", "BiasY", "BiasZ", nullptr};

float axis(const QJMotionTypeRotationRate& v, int i) {
    return i == 0 ? v.x : i == 1 ? v.y : v.z;
}

bool settingFlag(const char* key) {
    // Stays false when the setting is absent.
    bool value = false;
    QJDaemonSettings::instance()->getExact(key, value);
    return value;
}

} // namespace

// ---- the shared base ----

QJGyroCalibrationDatabaseLocalBase::QJGyroCalibrationDatabaseLocalBase(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJGyroCalibrationDatabase(universe), fDatabase(std::make_unique<QJSqliteDatabase>(getSqlProperties())) {
}

QJGyroCalibrationDatabaseLocalBase::~QJGyroCalibrationDatabaseLocalBase() = default;

QJSqliteDatabase::SqliteProperties QJGyroCalibrationDatabaseLocalBase::getSqlProperties() {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceGyroCal;
    std::string file;
    // A setting that is present but empty counts as not set, which leaves the path empty and so
    // selects the default database.
    if (QJDaemonSettings::instance()->getExact("GyroCalDbFile", file) && !file.empty()) {
        GYRO_LOG(kPVLogTypeDefault, "Using gyroCal database file: %s.", file.c_str());
        properties.path = file;
    } else {
        GYRO_LOG(kPVLogTypeDefault,
                 "No gyroCal database file set in preferences. Using the default database.");
    }
    return properties;
}

// A GYTTOverride setting, when present, is handed to the table reader; otherwise the reader gets a
// null. The reader's result is dropped, so callers work with whatever records came out, and with
// none they end up with an empty cache and no fit.
void QJGyroCalibrationDatabaseLocalBase::readFactoryData(QJGyroFactoryRecords& out) {
    PVTypeRef override;
    QJDaemonSettings::instance()->getExact("GYTTOverride", override);
    (void)QJGyroFactoryTable::read(override, out);
}

bool QJGyroCalibrationDatabaseLocalBase::isBiasPlausible(const QJMotionTypeRotationRate& bias) {
    // NaN compares false, so a non-number is never plausible.
    return std::fabs(bias.x) <= kMaximumBias && std::fabs(bias.y) <= kMaximumBias &&
           std::fabs(bias.z) <= kMaximumBias;
}

std::optional<std::string> QJGyroCalibrationDatabaseLocalBase::dumpDatabase(const std::string& suffix) {
    GYRO_LOG(kPVLogTypeDefault, "Dumping gyro calibration database");
    QJSqliteDatabase::SqliteProperties properties = getSqlProperties();
    // Emptied so that the copy's place is worked out as if no GyroCalDbFile were set. The content
    // still comes from the open database, as last written: biases that are only in a cache are not
    // part of it.
    properties.path.clear();
    return fDatabase->backupBeside(QJSqliteDatabase::getDatabasePath(properties), suffix);
}

// ---- the single-table database ----

QJGyroCalibrationDatabaseLocal::QJGyroCalibrationDatabaseLocal(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJGyroCalibrationDatabaseLocalBase(universe) {
    QJSqliteDatabase& db = database();
    // The outlier pass is due once, for a table that no version of this software has checked yet. A table
    // this very version checked before had it then (or was made by it); that matters where the platform
    // gives no version number, since the "" every check records reads as older than any version.
    std::string checkedBy, serialNumber;
    // Asked before createTableIfNecessary, so that the answer describes the table as it was found.
    const bool checkedByThisVersion = db.getTableInfo(kTable, checkedBy, serialNumber) &&
                                      checkedBy == QJSqliteEnvironment::current().softwareVersion();
    const bool outdated = !checkedByThisVersion && db.tableVersionIsOlderThan(kTable, kOutlierVersion);
    const bool created =
        db.createTableIfNecessary(kTable, kColumns, nullptr, !settingFlag("SensorReplayMode"));
    MutexLock lock(mutex());
    // A new table is seeded with the factory records. They pass through the cache only to reuse
    // its write routine, and the cache is emptied afterwards because a later load adds rows to
    // what is there and would count each record twice. fCached is not set on this path, so the
    // first client or query reads the table.
    if (created) {
        QJGyroFactoryRecords records;
        readFactoryData(records);
        for (const auto& [temperature, bias] : records)
            fCache.insert(bias, temperature);
        writeCacheToDatabase();
        fCache.clear();
    } else if (outdated) {
        GYRO_LOG(kPVLogTypeDefault, "Removing outliers from database.");
        cacheAllEntries(fCache);
        fCache.removeOutliers();
        writeCacheToDatabase();
        // Records that the pass was done, so that it does not run again at the next start.
        db.recordTableVersion(kTable);
        fCache.clear();
        fCached = false;
    }
}

QJGyroCalibrationDatabaseLocal::~QJGyroCalibrationDatabaseLocal() = default;

bool QJGyroCalibrationDatabaseLocal::insert(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3&,
                                            float temperature, double) {
    MutexLock lock(mutex());
    if (!fCached)
        GYRO_LOG(kPVLogTypeError, "Insert into uncached database.");
    // Both refusals come before the cache is touched, so a rejected sample changes neither the
    // sums nor the bins and publishes nothing.
    if (!isBiasPlausible(bias))
        return false;
    // A temperature that is not a number would poison the running sums for good.
    if (!std::isfinite(temperature)) {
        GYRO_LOG(kPVLogTypeError, "Refusing a gyro bias at a temperature that is not a number");
        return false;
    }
    // Write-through rewrites the whole table from the cache: after the last client's flush emptied it,
    // the table is read back first, or the rewrite would keep this insert alone.
    if (!fCached && fWriteThrough)
        cacheAllEntries(fCache);
    fCache.insert(bias, temperature);
    GYRO_LOG(
        kPVLogTypeDefault,
        "QJGyroCalibrationDatabaseLocal insert x,%{public}f,y,%{public}f,z,%{public}f,temperature,%{public}f",
        double(bias.x), double(bias.y), double(bias.z), double(temperature));
    // Must follow the cache insert, since the table is rewritten from the cache and would
    // otherwise lack this sample.
    if (fWriteThrough)
        writeCacheToDatabase();
    publishFit();
    return true;
}

// Loads the table on demand, so a fit can be had without a registered client. That load also
// publishes the fit, and the cache then stays loaded until a flush.
bool QJGyroCalibrationDatabaseLocal::getBiasFit(QJMotionTypeGyroBiasFit& fit) {
    MutexLock lock(mutex());
    if (!fCached)
        cacheAllEntries(fCache);
    return fCache.getBiasFit(fit);
}

// Marks the emptied cache as loaded, so the next query does not bring the old rows back from the
// table. No SQL runs here: the rows are replaced by the next write that finds samples in the
// cache.
bool QJGyroCalibrationDatabaseLocal::wipeDatabase() {
    MutexLock lock(mutex());
    fCached = true;
    fCache.clear();
    return true;
}

int32_t QJGyroCalibrationDatabaseLocal::getNumTemperatures() {
    MutexLock lock(mutex());
    if (!fCached)
        cacheAllEntries(fCache);
    // Counts whole-degree bins and not samples: biases at 24.6 and 25.2 degrees share bin 25 and
    // count as one.
    return int32_t(fCache.numberOfTemperatures());
}

void QJGyroCalibrationDatabaseLocal::startFactoryGYTT() {
    MutexLock lock(mutex());
    // From here on each accepted insert rewrites the table at once; no method here turns this off
    // again. The cache is loaded as well, so that the first rewrite carries the existing rows
    // along.
    fWriteThrough = true;
    if (!fCached)
        cacheAllEntries(fCache);
}

bool QJGyroCalibrationDatabaseLocal::getGyroStats(QJMotionTypeRotationRate& bias,
                                                  QJMotionTypeRotationRate& slope,
                                                  QJMotionTypeRotationRate& l2Error, bool dynamic) {
    MutexLock lock(mutex());
    // The factory statistics come from a temporary cache, so the live samples and their fit are
    // not disturbed.
    QJGyroCalibrationCache factory;
    if (!dynamic) {
        QJGyroFactoryRecords records;
        readFactoryData(records);
        for (const auto& [temperature, value] : records)
            factory.insert(value, temperature);
    }
    // The dynamic side takes fCache as it stands and does not load the table; with no valid fit in
    // it the answer is false.
    const QJGyroCalibrationCache& source = dynamic ? fCache : factory;
    QJMotionTypeGyroBiasFit fit;
    if (!source.getBiasFit(fit))
        return false;
    slope = {fit.slope[0], fit.slope[1], fit.slope[2]};
    // The reported bias is the fitted line's value at 25 degrees: slope 0.02 and intercept -0.3
    // give 0.5 - 0.3 = 0.2.
    bias = {fit.slope[0] * 25.0f + fit.intercept[0], fit.slope[1] * 25.0f + fit.intercept[1],
            fit.slope[2] * 25.0f + fit.intercept[2]};
    return source.meanSquaredResidual(l2Error);
}

// Tells factory values by their grid: each axis must be a multiple of 1/256 within a small
// tolerance. 0.25 scales to 64 with fraction 0 and fits, while 0.3 scales to 76.8 with fraction
// 0.8 and does not. The upper bound catches values that rounding left just under a whole number. A
// zero bias counts as a factory value, and a NaN does not.
bool QJGyroCalibrationDatabaseLocal::isFactoryValue(const QJMotionTypeRotationRate& bias) {
    for (int i = 0; i < 3; ++i) {
        const double scaled = std::fabs(double(axis(bias, i))) * 256.0;
        const double fraction = scaled - std::floor(scaled);
        if (!(fraction < 0.001 || fraction > 0.999))
            return false;
    }
    return true;
}

int32_t QJGyroCalibrationDatabaseLocal::getMaxDynamicTemperature() {
    MutexLock lock(mutex());
    int32_t highest = INT_MIN;
    // The entries' temperatures are the sensor's, read back from the database: clamped (NaN counts as none).
    for (const auto& entry : fCache.entries())
        if (const int32_t t = PVSaturateToInteger<int32_t>(entry.temperature, INT_MIN);
            !isFactoryValue(entry.bias) && t > highest)
            highest = t;
    // Still INT_MIN when the cache is empty or holds factory values alone.
    return highest;
}

void QJGyroCalibrationDatabaseLocal::shutdown() {
    MutexLock lock(mutex());
    // Written only while the cache stands for the table; otherwise the rewrite would replace the
    // stored rows with whatever the cache happens to hold. It comes before the base class shuts
    // down.
    if (fCached)
        writeCacheToDatabase();
    QJGyroCalibrationDatabaseLocalBase::shutdown();
}

bool QJGyroCalibrationDatabaseLocal::registerForNotificationInternal(Type::Notification n) {
    if (n != Type::kNotificationBiasFit)
        return true;
    MutexLock lock(mutex());
    GYRO_LOG(kPVLogTypeDefault, "Client registered, caching database");
    // The load publishes the fit, if there is one. A cache that an earlier query has already
    // loaded is kept, and nothing is published again here.
    if (!fCached)
        cacheAllEntries(fCache);
    return true;
}

bool QJGyroCalibrationDatabaseLocal::unregisterForNotificationInternal(Type::Notification n) {
    if (n != Type::kNotificationBiasFit)
        return true;
    MutexLock lock(mutex());
    GYRO_LOG(kPVLogTypeDefault, "No more clients, flushing cache to database");
    if (!fCached) {
        GYRO_LOG(kPVLogTypeError, "Database should be cached");
        return true;
    }
    // The write has to come before the clear, because writeCacheToDatabase refuses an empty cache
    // and the changes would be lost. Clearing fCached last makes the next client or query read the
    // table again.
    writeCacheToDatabase();
    fCache.clear();
    fCached = false;
    return true;
}

// Callers must pass fCache: the flag set and the fit published below belong to the member,
// whichever cache was filled. Rows are added to what the cache already holds, hence the message
// when it is not empty.
void QJGyroCalibrationDatabaseLocal::cacheAllEntries(QJGyroCalibrationCache& cache) {
    MutexLock lock(mutex());
    if (cache.sampleCount() != 0 || cache.entryCount() != 0)
        GYRO_LOG(kPVLogTypeError, "Reading database into non-empty cache.");
    // The smallest positive normal float: rows at or below zero degrees are never read.
    cacheEntriesBetweenTemperatures(FLT_MIN, FLT_MAX, cache);
    fCached = true;
    publishFit();
}

void QJGyroCalibrationDatabaseLocal::cacheEntriesBetweenTemperatures(float low, float high,
                                                                     QJGyroCalibrationCache& cache) {
    MutexLock lock(mutex());
    QJSqliteDatabase& db = database();
    // Time holds the running number given by writeCacheToDatabase, so this order restores oldest
    // first within a degree, and a full bin goes on dropping the right bias after a reload.
    auto statement = db.createStatement("SELECT Temperature, Time, BiasX, BiasY, BiasZ FROM GyroCalibration "
                                        "WHERE Temperature>=? AND Temperature<=? ORDER BY Temperature,Time");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // Bind positions count from 1, while the column reads below count from 0. Time, column 1, is
    // used for sorting and not read.
    if (!s || !QJSqliteDatabase::bind(s, 1, double(low)) || !QJSqliteDatabase::bind(s, 2, double(high))) {
        if (db.isOpen()) {
            // The error text belongs to the connection, where another statement could replace it,
            // so the lock is held until the message has been copied.
            db.lock();
            const std::string message = db.getCurrentErrorMessage();
            db.unlock();
            GYRO_LOG(kPVLogTypeError, "SQL error: %{public}s", message.c_str());
        } else {
            GYRO_LOG(kPVLogTypeError, "SQL error: %{public}s", "the gyro calibration database is not open");
        }
        return;
    }
    int rc;
    while ((rc = db.step(s)) == QJSqliteDatabase::kResultRow) {
        const QJMotionTypeRotationRate bias{float(sqlite3_column_double(s, 2)),
                                            float(sqlite3_column_double(s, 3)),
                                            float(sqlite3_column_double(s, 4))};
        // Going through insert rebuilds the sums, the fit and the bins together. The stored
        // temperature is the bin's whole degree, so a sample taken at 24.6 counts as 25 in the
        // sums after a flush and a reload.
        cache.insert(bias, float(sqlite3_column_double(s, 0)));
    }
    if (rc != QJSqliteDatabase::kResultDone)
        GYRO_LOG(kPVLogTypeError, "SQL error: %{public}s", db.getCurrentErrorMessage().c_str());
}

void QJGyroCalibrationDatabaseLocal::writeCacheToDatabase() {
    MutexLock lock(mutex());
    // An empty cache is not written, since that would delete the stored rows and put nothing in
    // their place. Clearing fCached makes the next query load the table again.
    if (fCache.sampleCount() == 0) {
        GYRO_LOG(kPVLogTypeError, "Attempting to write zero entries to Gyro database.");
        fCached = false;
        return;
    }
    QJSqliteDatabase& db = database();
    if (db.beginTransaction() != QJSqliteDatabase::kResultOk) {
        if (db.transactionCount() > 0)
            db.rollback();
        GYRO_LOG(kPVLogTypeError, "SQL error: %{public}s", "could not begin the gyro calibration write");
        return;
    }
    // The old rows go and the new ones come in one transaction, so a failure at any step below can
    // bring the old table back.
    if (!db.executeSql("DELETE FROM GyroCalibration")) {
        db.rollback();
        GYRO_LOG(kPVLogTypeError, "SQL error: %{public}s", "could not clear the gyro calibration table");
        return;
    }
    auto insert = db.createInsertStatement(kTable, kColumnNames, false);
    sqlite3_stmt* s = insert ? insert->getStatement() : nullptr;
    if (!s) {
        // Ending the transaction here would commit the DELETE and lose every row: roll it back.
        GYRO_LOG(kPVLogTypeError, "Could not prepare cached insert statement");
        db.rollback();
        return;
    }
    // Numbers the rows 0, 1, 2 and so on across the whole cache and goes into the Time column. It
    // is a position and not a clock reading; what matters is that it rises within a degree.
    double counter = 0.0;
    for (const auto& entry : fCache.entries()) {
        // The chain stops at the first bind that fails, so a row with a missing value is not
        // executed.
        const bool written = QJSqliteDatabase::bind(s, 1, double(entry.temperature)) &&
                             QJSqliteDatabase::bind(s, 2, counter) &&
                             QJSqliteDatabase::bind(s, 3, double(entry.bias.x)) &&
                             QJSqliteDatabase::bind(s, 4, double(entry.bias.y)) &&
                             QJSqliteDatabase::bind(s, 5, double(entry.bias.z)) && db.executeStatement(s);
        if (!written) {
            // Committing now would leave the table with part of the cache: keep the old rows instead.
            insert.reset();
            db.rollback();
            GYRO_LOG(kPVLogTypeError, "SQL error: %{public}s", "a gyro calibration row was not written");
            return;
        }
        counter += 1.0;
    }
    // Gives up the statement before the commit, as the failure path above does before its
    // rollback; s must not be used after this.
    insert.reset();
    if (db.endTransaction() != QJSqliteDatabase::kResultOk) {
        // A failed END may leave the transaction open, holding the connection: give it up.
        if (db.transactionCount() > 0)
            db.rollback();
        GYRO_LOG(kPVLogTypeError, "SQL error: %{public}s", "the gyro calibration write was not committed");
        return;
    }
    db.reduceFreePages(INT64_MAX);
}

void QJGyroCalibrationDatabaseLocal::publishFit() {
    MutexLock lock(mutex());
    QJMotionTypeGyroBiasFit fit;
    // kind and lastMiniCalibrationTime are filled in first because the cache sets the kind, slope
    // and intercept but leaves the time alone. The lowest double stands for no known mini
    // calibration.
    fit.kind = 1;
    fit.lastMiniCalibrationTime = -DBL_MAX;
    // Without a valid fit nothing is sent, so clients keep the last one they received.
    if (fCache.getBiasFit(fit))
        notifyClientsWithData(Type::kNotificationBiasFit, fit, true);
}
