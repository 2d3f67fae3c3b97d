/*
 * Stores compass calibrations and their clusters in two SQLite tables and serves bounded, sorted
 * lists of them from memory. Setup creates a table and then prepares its statements, so it has to
 * run before the other calls can have an effect. Writes bind values to a prepared statement, run
 * it and mark the cached lists stale; the next read of a list runs its SELECT again, and further
 * reads return the same rows until another write. The column lists, the bind order and the row
 * readers depend on one another by position, so they must change together.
 */
#include "Daemon/Motion/Compass/QJCompassCalibrationTable.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassBiasClustering.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Platform/Time/PVTime.h"

#include <sqlite3.h>

#include <cstdint>
#include <limits>

namespace {

using DB = QJSqliteDatabase;

// __VA_OPT__ drops the comma when a message has no arguments.
#define TABLE_LOG(type, format, ...)                                                                         \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

// This order is a contract: INSERT binds its values in it, and the row reader takes its column
// numbers from it.
constexpr const char* kColumns =
    "Timestamp, MagneticX, MagneticY, MagneticZ, BiasX, BiasY, BiasZ, Level, Magnitude, Inclination";
// The first ten names repeat kColumns in the same order, which lets the cluster reader reuse the
// calibration reader. New cluster columns belong at the end.
constexpr const char* kClusterColumns =
    "Timestamp, MagneticX, MagneticY, MagneticZ, BiasX, BiasY, BiasZ, Level, "
    "Magnitude, Inclination, MagnitudeStd, InclinationStd, Count";

// Names and order match kColumns; the entry with a null name ends the list.
const DB::ColumnInfo kCalibrationColumns[] = {
    {"Timestamp", DB::kColumnTypeFloat, false, false}, {"MagneticX", DB::kColumnTypeFloat, false, false},
    {"MagneticY", DB::kColumnTypeFloat, false, false}, {"MagneticZ", DB::kColumnTypeFloat, false, false},
    {"BiasX", DB::kColumnTypeFloat, false, false},     {"BiasY", DB::kColumnTypeFloat, false, false},
    {"BiasZ", DB::kColumnTypeFloat, false, false},     {"Level", DB::kColumnTypeInteger, false, false},
    {"Magnitude", DB::kColumnTypeFloat, false, false}, {"Inclination", DB::kColumnTypeFloat, false, false},
    {nullptr, DB::kColumnTypeNull, false, false},
};
const DB::ColumnInfo kClusterColumnInfo[] = {
    {"Timestamp", DB::kColumnTypeFloat, false, false},
    {"MagneticX", DB::kColumnTypeFloat, false, false},
    {"MagneticY", DB::kColumnTypeFloat, false, false},
    {"MagneticZ", DB::kColumnTypeFloat, false, false},
    {"BiasX", DB::kColumnTypeFloat, false, false},
    {"BiasY", DB::kColumnTypeFloat, false, false},
    {"BiasZ", DB::kColumnTypeFloat, false, false},
    {"Level", DB::kColumnTypeInteger, false, false},
    {"Magnitude", DB::kColumnTypeFloat, false, false},
    {"Inclination", DB::kColumnTypeFloat, false, false},
    {"MagnitudeStd", DB::kColumnTypeFloat, false, false},
    {"InclinationStd", DB::kColumnTypeFloat, false, false},
    {"Count", DB::kColumnTypeInteger, false, false},
    {nullptr, DB::kColumnTypeNull, false, false},
};

// Table names come from our own code; the layer's identifier check guards the text all the same.
std::string sql(const std::string& table, const std::string& format) {
    // SQLite cannot bind a table name as a parameter, so the name is pasted into the text and has
    // to pass this check. A rejected name gives an empty string, which prepare turns into an empty
    // statement.
    if (!DB::isValidIdentifier(table.c_str()))
        return {};
    std::string out;
    // Replaces each %T with the table name: "DELETE FROM %T" with table Abc becomes "DELETE FROM
    // Abc". The extra increment skips the T.
    for (size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 2, "%T") == 0) {
            out += table;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

QJSqliteCachedStatement prepare(DB& database, const std::string& text) {
    if (text.empty() || !database.isOpen())
        return {};
    return database.getStatement(text.c_str());
}

// Returns a reference into the cache, not a copy. The rows under it are replaced by the next read
// that follows a write, so a caller that needs them longer must copy them.
template <class Row, class Reader>
const std::vector<Row>& refresh(DB& database, QJCompassRowCache<Row>& cache, Reader read) {
    if (!cache.stale)
        return cache.rows;
    // Cleared before the statement is requested, so if none can be made the result is an empty
    // list rather than outdated rows.
    cache.rows.clear();
    if (auto statement = cache.select.makeStatement()) {
        while (database.step(statement->getStatement()) == DB::kResultRow) {
            Row row;
            read(statement->getStatement(), row);
            cache.rows.push_back(row);
        }
    }
    // A failed step ends the refresh with the rows read so far (the layer has logged it).
    cache.stale = false;
    return cache.rows;
}

// Binds the parameters in order; false at the first that fails.
template <class... Values> bool bindAll(sqlite3_stmt* statement, Values... values) {
    int index = 0;
    return statement && (DB::bind(statement, ++index, values) && ...);
}

// Logs from its destructor, so a method's early returns are timed as well. The name pointer is
// kept without a copy and must outlive the object; callers pass string literals.
struct ElapsedLog {
    explicit ElapsedLog(const char* name) : name(name), begin(PVMachAbsoluteTime()) {}
    ~ElapsedLog() {
        const uint64_t end = PVMachAbsoluteTime();
        TABLE_LOG(kPVLogTypeDefault,
                  "{\"msg%{public}.0s\":\"%{public}s\", \"event\":\"elapsed\", \"begin_mach\":%{public}llu, "
                  "\"end_mach\":%{public}llu, \"elapsed_s\":\"%{public}.09f\"}",
                  "", name, static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end),
                  double(end - begin) / 1e9);
    }
    const char* name;
    uint64_t begin;
};

// The largest int64_t is passed so that the argument sets no practical limit.
void reduceFreePages(DB& database) {
    database.reduceFreePages(std::numeric_limits<int64_t>::max());
}

} // namespace

// Column 0 is the ROWID that each SELECT puts in front of kColumns, so every table column sits one
// place later: Timestamp at 1, Inclination at 10. SQLite returns floating-point values as double,
// and all but the timestamp are narrowed to float. A NULL column reads as 0.
void QJCompassReadCalibrationRow(sqlite3_stmt* s, QJCompassDatabaseRecord& out) {
    out.rowid = sqlite3_column_int64(s, 0);
    out.timestamp = sqlite3_column_double(s, 1);
    out.magneticFieldX = float(sqlite3_column_double(s, 2));
    out.magneticFieldY = float(sqlite3_column_double(s, 3));
    out.magneticFieldZ = float(sqlite3_column_double(s, 4));
    out.biasX = float(sqlite3_column_double(s, 5));
    out.biasY = float(sqlite3_column_double(s, 6));
    out.biasZ = float(sqlite3_column_double(s, 7));
    out.level = sqlite3_column_int(s, 8);
    out.magnitude = float(sqlite3_column_double(s, 9));
    out.inclination = float(sqlite3_column_double(s, 10));
}

void QJCompassReadClusterRow(sqlite3_stmt* s, QJCompassClusterRecord& out) {
    // Fills result columns 0 to 10; the three cluster columns follow at 11 to 13.
    QJCompassReadCalibrationRow(s, out);
    out.magnitudeStd = float(sqlite3_column_double(s, 11));
    out.inclinationStd = float(sqlite3_column_double(s, 12));
    out.count = sqlite3_column_int(s, 13);
}

// ---- calibrations ----

QJCompassCalibrationTable::QJCompassCalibrationTable(QJSqliteDatabase& database, std::string tableName)
    : fDatabase(&database), fTableName(std::move(tableName)) {}

// Creates the table before preparing, since SQLite compiles a statement against the existing
// schema and rejects an unknown table. With a closed database it returns early and prepares
// nothing.
void QJCompassCalibrationTable::setup(bool specificToSerialNumber) {
    TABLE_LOG(kPVLogTypeDefault, "%{public}s table creation.", fTableName.c_str());
    DB& db = *fDatabase;
    if (!db.isOpen())
        return;
    db.createTableIfNecessary(fTableName.c_str(), kCalibrationColumns, nullptr, specificToSerialNumber);
    const std::string columns = kColumns;
    fInsert = prepare(
        db, sql(fTableName, "INSERT INTO %T (" + columns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    fDeleteOlderThan = prepare(db, sql(fTableName, "DELETE FROM %T WHERE Timestamp <= ?"));
    fUpdateTimestamp = prepare(db, sql(fTableName, "UPDATE %T SET Timestamp = ? WHERE ROWID = ?"));
    // The three lists differ in sort key and limit: by ROWID for insertion order, by Timestamp for
    // recency. The two can disagree, because updateTimestamp makes an old row recent without
    // changing its ROWID.
    const std::string select = "SELECT ROWID, " + columns + " FROM %T ORDER BY ";
    fRecentByRow.select =
        prepare(db, sql(fTableName, select + "ROWID DESC LIMIT " + std::to_string(kRecentByRowLimit)));
    fRecentByTime.select =
        prepare(db, sql(fTableName, select + "Timestamp DESC LIMIT " + std::to_string(kRecentByTimeLimit)));
    fWiderRecentByTime.select = prepare(
        db, sql(fTableName, select + "Timestamp DESC LIMIT " + std::to_string(kWiderRecentByTimeLimit)));
    markStale();
}

void QJCompassCalibrationTable::insertEntry(float fieldX, float fieldY, float fieldZ, int32_t level,
                                            double time, float biasX, float biasY, float biasZ,
                                            float magnitude, float inclination) {
    auto statement = fInsert.makeStatement();
    // The bind order follows kColumns, not this method's parameters: time goes first and level
    // comes after the bias. If a bind fails, nothing is inserted and the caches stay valid.
    if (!statement ||
        !bindAll(statement->getStatement(), time, double(fieldX), double(fieldY), double(fieldZ),
                 double(biasX), double(biasY), double(biasZ), level, double(magnitude), double(inclination)))
        return;
    fDatabase->executeStatement(statement->getStatement());
    markStale();
}

void QJCompassCalibrationTable::clearBias(double maximumAge) {
    ElapsedLog elapsed("QJCompassCalibrationTable::clearBias");
    {
        auto statement = fDeleteOlderThan.makeStatement();
        // maximumAge is in seconds and gives an inclusive cutoff: at time 1000 with an age of 300,
        // rows stamped 700 or earlier go. An age of 0 removes everything stamped up to now.
        if (!statement || !bindAll(statement->getStatement(), PVAbsoluteTimeGetCurrent() - maximumAge))
            return;
        fDatabase->executeStatement(statement->getStatement());
    }
    // Runs after the inner scope has ended, so this method no longer holds its delete statement
    // when the pages are reduced.
    reduceFreePages(*fDatabase);
    markStale();
}

void QJCompassCalibrationTable::updateTimestamp(int64_t rowid) {
    // Stamps the row with the current time, which moves it up the by-time lists and shields it
    // from clearBias for longer. An unknown rowid matches no row and changes nothing.
    auto statement = fUpdateTimestamp.makeStatement();
    if (!statement || !bindAll(statement->getStatement(), PVAbsoluteTimeGetCurrent(), rowid))
        return;
    fDatabase->executeStatement(statement->getStatement());
    markStale();
}

const std::vector<QJCompassDatabaseRecord>& QJCompassCalibrationTable::recentByRow() {
    return refresh(*fDatabase, fRecentByRow, QJCompassReadCalibrationRow);
}

const std::vector<QJCompassDatabaseRecord>& QJCompassCalibrationTable::recentByTime() {
    return refresh(*fDatabase, fRecentByTime, QJCompassReadCalibrationRow);
}

const std::vector<QJCompassDatabaseRecord>& QJCompassCalibrationTable::widerRecentByTime() {
    return refresh(*fDatabase, fWiderRecentByTime, QJCompassReadCalibrationRow);
}

void QJCompassCalibrationTable::markStale() {
    // All three lists go stale together, as they read one table and even the by-row list carries
    // timestamps.
    fRecentByRow.stale = fRecentByTime.stale = fWiderRecentByTime.stale = true;
}

// ---- clusters ----

QJClusterCompassCalibrationTable::QJClusterCompassCalibrationTable(QJSqliteDatabase& database,
                                                                   std::string tableName)
    : fDatabase(&database), fTableName(std::move(tableName)) {}

// Follows the same order as the calibration table: create, prepare, mark stale. The 13
// placeholders match kClusterColumns and the values bound in insertCluster.
void QJClusterCompassCalibrationTable::setup(bool specificToSerialNumber) {
    TABLE_LOG(kPVLogTypeDefault, "%{public}s table creation.", fTableName.c_str());
    DB& db = *fDatabase;
    if (!db.isOpen())
        return;
    db.createTableIfNecessary(fTableName.c_str(), kClusterColumnInfo, nullptr, specificToSerialNumber);
    const std::string columns = kClusterColumns;
    fInsert = prepare(db, sql(fTableName, "INSERT INTO %T (" + columns +
                                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    fDeleteAll = prepare(db, sql(fTableName, "DELETE FROM %T"));
    // Largest clusters come first, so the limit cuts off those with the fewest members.
    fByCount.select =
        prepare(db, sql(fTableName, "SELECT ROWID, " + columns + " FROM %T ORDER BY Count DESC LIMIT " +
                                        std::to_string(kByCountLimit)));
    fByCount.stale = true;
}

// Flattens a cluster to one row: its newest timestamp, mean field and bias, highest level, spreads
// and member count. The members themselves are not written, so they cannot be recovered from this
// table.
void QJClusterCompassCalibrationTable::insertCluster(const QJCompassBiasCluster& cluster) {
    auto statement = fInsert.makeStatement();
    if (!statement ||
        !bindAll(statement->getStatement(), cluster.latestTimestamp, double(cluster.magneticFieldMean.x),
                 double(cluster.magneticFieldMean.y), double(cluster.magneticFieldMean.z),
                 double(cluster.biasMean.x), double(cluster.biasMean.y), double(cluster.biasMean.z),
                 cluster.maximumLevel, cluster.magnitudeMean, cluster.inclinationMean, cluster.magnitudeStd,
                 cluster.inclinationStd, int32_t(cluster.members.size())))
        return;
    fDatabase->executeStatement(statement->getStatement());
    fByCount.stale = true;
}

void QJClusterCompassCalibrationTable::deleteAll() {
    ElapsedLog elapsed("QJClusterCompassCalibrationTable::deleteAll");
    {
        // If no statement is available, the method returns with rows and cache untouched.
        auto statement = fDeleteAll.makeStatement();
        if (!statement)
            return;
        fDatabase->executeStatement(statement->getStatement());
    }
    reduceFreePages(*fDatabase);
    fByCount.stale = true;
}

const std::vector<QJCompassClusterRecord>& QJClusterCompassCalibrationTable::byCount() {
    return refresh(*fDatabase, fByCount, QJCompassReadClusterRow);
}
